// The "/image" answer: an image file of the image folder as a download, or decoded, turned
// upright, fitted into a box, converted to sRGB and sent as a JPEG.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/connection.h"

namespace lum {

// The side of the box a view is fitted into when the request names none (or a useless one).
inline constexpr int kDefaultImageBox = 1000;
// Quality of the JPEG a view is sent as.
inline constexpr int kImageViewQuality = 75;
// How long a browser may keep a view, in seconds.
inline constexpr int kImageViewExpirySeconds = 3600;
// How long a view waits for room in the decode memory budget before it is answered 503.
inline constexpr int kImageDecodeWaitSeconds = 10;
// Replaces that wait (tests shorten or lengthen it); a negative value restores the default.
void SetImageDecodeWait(std::chrono::milliseconds wait);

// Answers GET /image?path=...&x=..&y=..&attach=..: the whole answer goes out through
// SendResponseHeader and SendData. Only regular files inside ImageFolder (links resolved) are
// delivered; anything else is answered 404 with a warning in the event log.
void HandleImageRequest(tagHSCONNECTION& c);

// A box side from a query value: its leading decimal number; 1000 when there is none or it is
// 0 or negative. Very large values are held at INT32_MAX.
int ParseBoxSide(const std::string& value);

struct FittedSize {
    int width = 0;
    int height = 0;
};
// The size an image of width by height takes in the box box_x by box_y, keeping its aspect
// (truncating), never larger than the image and never with a side of 0. With turned, width
// and height are the unturned image's and so is the result: the fit is made on the turned
// image and swapped back.
FittedSize FitIntoBox(int64_t width, int64_t height, int64_t box_x, int64_t box_y, bool turned);

// The Content-disposition value of a download (RFC 6266): a quoted ASCII fallback name with '"'
// and '\' escaped, and the name in UTF-8, percent-encoded, as filename*. A name that is not
// valid UTF-8 is read as Latin-1, as the pages show it.
std::string ContentDisposition(std::string_view fileName);

}  // namespace lum
