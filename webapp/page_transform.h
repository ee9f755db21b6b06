// The catalogue pages turned into HTML on the server, with the same stylesheets of www/ that a
// browser applies, for browsers that no longer run XSLT themselves.
#pragma once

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

// Applies the stylesheet file webFolder/stylesheet to the XML page and leaves the HTML in
// html. The parsed stylesheet is shared by every thread and parsed again when its file (or a
// file it includes) changes. Stylesheets and the documents they read must lie below webFolder;
// writing files, creating folders and network access are refused. On any failure html is
// empty, the error is in error, and false is returned; a failure is logged once per stylesheet
// version and message.
bool TransformPage(std::string_view xml, const std::string& webFolder,
                   const std::string& stylesheet, std::string& html, std::string& error);

}  // namespace lum
