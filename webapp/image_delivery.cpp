// The "/image" answer: the file located inside the image folder, then either streamed as a
// download or run through the view pipeline (Exif read, scaled decode, fit, turn, sRGB, JPEG).
#include "webapp/image_delivery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/image_files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/web.h"
#include "imagekit/color.h"
#include "imagekit/exif.h"
#include "imagekit/image.h"
#include "server/request.h"
#include "server/photo_folders.h"
#include "server/response.h"
#include "webapp/page_text.h"

namespace lum {

namespace {

// --- Where the file lies ------------------------------------------------------------------

enum class Where {
    Inside,   // a regular file inside the image folder
    Missing,  // nothing there, in a folder inside the image folder
    Refused,  // anything else: outside, not a regular file, unreadable path
};

struct Located {
    Where where = Where::Refused;
    std::string resolved;  // the real path, for Inside
};

// realpath(3) as a string; empty with errno kept in error on failure.
std::string RealPath(const std::string& path, int& error) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        error = errno;
        return std::string();
    }
    std::string out(real);
    std::free(real);
    return out;
}

// The extension of a path's file name, lower-cased: the text after its last '.', or the whole
// name when it has none, as the scan reads it.
std::string ExtensionOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return ToLowerAscii(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// Only what the scan would catalogue is delivered: a file of a configured image extension,
// by the name asked for and by the name of the file it leads to.
bool IsImageFileName(std::string_view path) {
    return CurrentSettings().imageExtensions.Contains(ExtensionOf(path));
}

// Resolves links, "." and ".." on the real file system and checks the result against the real
// image folder, so neither a ".." nor a symbolic link can lead outside it.
Located Locate(const std::string& path) {
    Located out;
    if (path.empty() || path.find('\0') != std::string::npos || !IsImageFileName(path)) return out;
    int error = 0;
    const std::string root = RealPath(CurrentSettings().imageFolder, error);
    if (root.empty()) return out;
    std::string real = RealPath(path, error);
    if (!real.empty()) {
        struct stat st {};
        if (IsBelowFolder(root, real) && IsImageFileName(real) && ::stat(real.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            out.where = Where::Inside;
            out.resolved = std::move(real);
        }
        return out;
    }
    if (error != ENOENT) return out;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string realFolder = RealPath(folder, error);
    if (!realFolder.empty() && (realFolder == root || IsBelowFolder(root, realFolder)))
        out.where = Where::Missing;
    return out;
}

void RefuseRequest(tagHSCONNECTION& c, const std::string& path) {
    LogString("Image request refused, not a regular file inside the image folder: " +
                  EscapeControls(path),
              LogWarning);
    SendResponseHeader(c, 404);
}

// --- Download -----------------------------------------------------------------------------

void SendDownload(tagHSCONNECTION& c, const std::string& path, const std::string& fileName) {
    const Located found = Locate(path);
    const int file = found.where == Where::Inside
                         ? ::open(found.resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)
                         : -1;
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0) ::close(file);
        RefuseRequest(c, path);
        return;
    }
    c.statusCode = 200;
    // The head goes out with the first block, as for static files. Whatever the file holds,
    // a browser saves it rather than showing it as a page of ours.
    const std::string* known = CurrentSettings().server.mimes.Find(ExtensionOf(found.resolved));
    const std::string type = "Content-type: " + (known != nullptr && !known->empty() &&
                                                         (*known)[0] != '!'
                                                     ? *known
                                                     : std::string("application/octet-stream"));
    const std::string disposition = "Content-disposition: " + ContentDisposition(fileName);
    SendFileAfterHead(c, ResponseHead("200 OK", {type, disposition, kNoSniffLine, kSandboxLine}),
                      file);
    ::close(file);
}

// --- View ---------------------------------------------------------------------------------

std::atomic<int64_t> decodeWaitMs{int64_t{kImageDecodeWaitSeconds} * 1000};

// Whether nobody can receive the view any more: the connection was reset, or the server shut
// it down (a stop whose grace has run out does that to every answer still running). A client
// that merely closed its sending side still gets its view.
bool ConnectionClosed(int sock) {
    if (sock < 0) return false;
    pollfd probe{sock, 0, 0};
    if (::poll(&probe, 1, 0) <= 0) return false;
    return (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Answers a view that could not be made: no room in the memory budget now is 503 (the client
// may ask again a little later); a stop sends nothing, as nobody would receive it; anything
// else is the given code with its log line.
void RefuseView(tagHSCONNECTION& c, const std::string& path, image::DecodeFailure failure,
                int code, const std::string& logLine) {
    if (failure == image::DecodeFailure::Stopped) {
        LogString("Image view given up, the connection was closed: " + EscapeControls(path),
                  LogWarning);
        return;
    }
    if (failure == image::DecodeFailure::Busy) {
        // Too many large views at once.
        LogString("Image decode memory busy, view refused: " + EscapeControls(path), LogWarning);
        c.respHeaders.Set("retry-after", "Retry-After: 5");
        SendResponseHeader(c, 503);
        return;
    }
    LogString(logLine + EscapeControls(path), LogError);
    SendResponseHeader(c, code);
}

void SendView(tagHSCONNECTION& c, const std::string& path, const std::string& extension, int x,
              int y) {
    const Located found = Locate(path);
    if (found.where == Where::Refused) {
        RefuseRequest(c, path);
        return;
    }
    const bool raw = CurrentSettings().rawExtensions.Find(extension) != nullptr;
    // A missing file gets Exiv2's own account of why it cannot be opened.
    const std::string& source = found.where == Where::Inside ? found.resolved : path;
    const image::ExifRead exif = image::ReadExif(source, raw);

    image::SetDecodeMemoryLimit(static_cast<uint64_t>(std::max(CurrentSettings().imageMemory, 1))
                                << 20);
    image::Image picture;
    picture.SetJpegDecodeSize(x, y);
    // Colours are converted to sRGB through the embedded profile while the rows are decoded.
    picture.SetConvertToSrgb(true);
    picture.SetDecodeWait(std::chrono::milliseconds(decodeWaitMs.load()));
    // Every step gives up between rows once nobody can receive the view, so a stop never
    // waits for a large one.
    const int sock = c.sock;
    picture.SetStopCheck([sock] { return ConnectionClosed(sock); });
    if (!exif.ok) {
        LogString("Exiv2 Error: " + EscapeControls(exif.error) + " File: " + EscapeControls(path),
                  LogWarning);
    } else if (found.where == Where::Inside) {
        if (raw) {
            if (exif.has_preview)
                picture.Decode(exif.preview.data(), exif.preview.size(), image::Format::Jpeg);
        } else {
            picture.Load(source, image::FormatForExtension(extension));
        }
    }
    if (!picture.Valid()) {
        RefuseView(c, path, picture.LastFailure(), 404, "Error making BMP from ");
        return;
    }

    // Each step reserves its new pixels in the memory budget, which the picture holds until
    // the answer has been sent.
    const int orientation = image::OrientationFromText(exif.orientation);
    const FittedSize size = FitIntoBox(picture.SourceWidth(), picture.SourceHeight(), x, y,
                                       image::OrientationSwapsSides(orientation));
    // A palette image is raised to 24 bits, so it is encoded rather than refused.
    const bool made = picture.Resample(size.width, size.height) && picture.Orient(orientation) &&
                      (picture.ConvertPendingToSrgb(), true) &&
                      (picture.Bpp() == 24 || picture.IsGrey() || picture.IncreaseBpp(24));
    if (!made) {
        RefuseView(c, path, picture.LastFailure(), 404, "Error making BMP from ");
        return;
    }
    picture.SetJpegQuality(kImageViewQuality);
    std::vector<uint8_t> jpeg;
    if (!picture.Encode(image::Format::Jpeg, jpeg)) {
        RefuseView(c, path, picture.LastFailure(), 500, "Error making JPEG from ");
        return;
    }
    const std::string expires =
        "Expires: " + FormatHttpDate(std::time(nullptr) + kImageViewExpirySeconds);
    std::string out = ResponseHead(
        "200 OK", {expires, "Content-type: image/jpeg", kNoSniffLine, kSandboxLine});
    // The answer is a copy of the encoded picture: reserved too, then only it is kept.
    if (!picture.ReserveMore(out.size() + jpeg.size())) {
        RefuseView(c, path, picture.LastFailure(), 500, "Error making JPEG from ");
        return;
    }
    out.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    std::vector<uint8_t>().swap(jpeg);
    picture.ClearKeepingReservation(out.size());
    c.statusCode = 200;
    SendAnswer(out, c);
}

}  // namespace

void SetImageDecodeWait(std::chrono::milliseconds wait) {
    decodeWaitMs = wait.count() < 0 ? int64_t{kImageDecodeWaitSeconds} * 1000 : wait.count();
}

int ParseBoxSide(const std::string& value) {
    const int side = LeadingInt(value);
    return side > 0 ? side : kDefaultImageBox;
}

FittedSize FitIntoBox(int64_t width, int64_t height, int64_t box_x, int64_t box_y, bool turned) {
    if (width <= 0 || height <= 0) return {1, 1};
    if (turned) std::swap(width, height);
    int64_t w = width, h = height;
    if (box_x < width) {
        w = box_x;
        h = height * box_x / width;
    }
    if (box_y < h) {
        w = width * box_y / height;
        h = box_y;
    }
    if (turned) std::swap(w, h);
    auto side = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 1, INT32_MAX)); };
    return {side(w), side(h)};
}

void HandleImageRequest(tagHSCONNECTION& c) {
    std::string path, attach, x, y;
    GetQueryParam(c.query, "path", path);
    UrlDecode(path);
    GetQueryParam(c.query, "attach", attach);
    GetQueryParam(c.query, "x", x);
    GetQueryParam(c.query, "y", y);

    std::string fileName = path;
    for (char& ch : fileName)
        if (ch == '\\') ch = '/';
    if (const size_t slash = fileName.rfind('/'); slash != std::string::npos)
        fileName.erase(0, slash + 1);
    const std::string extension = ExtensionOf(fileName);

    if (IsTrue(attach))
        SendDownload(c, path, fileName);
    else
        SendView(c, path, extension, ParseBoxSide(x), ParseBoxSide(y));
}

std::string ContentDisposition(std::string_view fileName) {
    static const char kHex[] = "0123456789ABCDEF";
    // The name as the pages show it: bytes that are not UTF-8 are taken as Latin-1.
    std::string utf8;
    for (size_t at = 0; at < fileName.size();) {
        const size_t length = Utf8CharLength(fileName, at);
        if (length > 0) {
            utf8.append(fileName, at, length);
            at += length;
        } else {
            const auto c = static_cast<unsigned char>(fileName[at++]);
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // The quoted form is for clients without RFC 5987: one '_' stands for each character
    // outside printable ASCII.
    std::string fallback;
    std::string encoded;
    for (size_t at = 0; at < utf8.size();) {
        const size_t length = Utf8CharLength(utf8, at);
        const auto c = static_cast<unsigned char>(utf8[at]);
        if (length == 1 && c >= 0x20 && c < 0x7F) {
            if (c == '"' || c == '\\') fallback += '\\';
            fallback += static_cast<char>(c);
        } else {
            fallback += '_';
        }
        for (size_t i = 0; i < std::max<size_t>(length, 1); ++i) {
            const auto b = static_cast<unsigned char>(utf8[at + i]);
            // The attr-char set of RFC 5987; everything else percent-encoded.
            if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                std::string_view("!#$&+-.^_`|~").find(static_cast<char>(b)) !=
                    std::string_view::npos) {
                encoded += static_cast<char>(b);
            } else {
                encoded += '%';
                encoded += kHex[b >> 4];
                encoded += kHex[b & 0x0F];
            }
        }
        at += std::max<size_t>(length, 1);
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace lum
