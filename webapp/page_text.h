// How texts go into catalogue pages: XML text that is always well-formed UTF-8, and values in
// links and in the page state escaped so that they come back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace lum {

// Appends the text escaped for XML (as XmlEscape does) and made valid UTF-8: a byte that does
// not start a valid UTF-8 character is taken as Latin-1, and control characters other than
// TAB are dropped, so one odd catalogue text cannot make a page unreadable.
void AppendXmlText(std::string& out, std::string_view text);
std::string XmlText(std::string_view text);

// A value for a page link or the page state: '&', '"', '\'', '>', '<', '\\', '%', '+', '#',
// ';', control bytes and bytes outside valid UTF-8 as %XX, so that a folder name or query
// text comes back unchanged through the link's decoding and through the cookie.
std::string LinkEscape(std::string_view text);

// The thumbnail URL of an image path relative to the image folder, ready for an attribute.
// '%', '#', '?', control bytes and bytes outside valid UTF-8 are written as %XX so the
// browser asks for exactly that file.
std::string ThumbUrl(std::string_view relativePath);

// The length of the valid UTF-8 character (an XML character) that starts at text[at];
// 0 when the byte there does not start one.
size_t Utf8CharLength(std::string_view text, size_t at);

}  // namespace lum
