// The catalogue pages turned into HTML on the server, with the same stylesheets of www/ that a
// browser applies, for browsers that no longer run XSLT themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace lum {

// Once, before client threads transform (thread set-up of libxml2 and libxslt, the security
// preferences, the document loader). TransformPage calls it too; calling it again is harmless.
void InitPageTransform();

// Whether an Accept header value lists text/html with a quality above 0, as the page
// navigation of every browser does. Several Accept headers may be joined with ','.
bool AcceptsHtml(std::string_view accept);

// The stylesheet file an XML page names in its xml-stylesheet instruction (for example
// "Browse.xsl"); empty when there is none or it is not a plain file name of the web folder.
std::string StylesheetOfPage(std::string_view xml);

// What page transforms may take. A transform waits for a place among the concurrent ones
// and for its share of the memory (the XML and trees libxml2 and libxslt allocate for it) for
// at most wait; one that runs longer than time, or alone needs more than memory, is stopped.
struct PageTransformLimits {
    unsigned concurrent = 0;  // 0: the number of cores
    size_t memory = 256u << 20;
    std::chrono::milliseconds wait{10000};
    std::chrono::milliseconds time{5000};
};

// Replaces the limits for transforms that start from now on.
void SetPageTransformLimits(const PageTransformLimits& limits);

enum class PageTransformResult {
    kDone,
    kFailed,  // the stylesheet or the page is at fault, or the transform passed a limit
    kBusy,    // no place or memory for it in time: the server is busy, try later
};

// Applies the stylesheet file webFolder/stylesheet to the XML page and leaves the HTML in
// html. The parsed stylesheet is shared by every thread and parsed again when its file (or a
// file it includes) changes. Stylesheets and the documents and entities they read must lie
// below webFolder; writing files, creating folders and network access are refused. On any
// failure html is empty and the error is in error; a failure is logged once per stylesheet
// version and message.
PageTransformResult TransformPage(std::string_view xml, const std::string& webFolder,
                                  const std::string& stylesheet, std::string& html,
                                  std::string& error);

}  // namespace lum
