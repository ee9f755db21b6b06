// The guards of the tag writes: the request's proof of origin, the image file's place and kind,
// and the cleaning of typed texts.
#include "webapp/write_guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/config.h"
#include "core/image_files.h"
#include "core/log.h"
#include "core/text.h"
#include "server/own_host.h"

namespace lum {

bool IsWriteProven(std::string_view head, std::string* foreignSource) {
    std::string fetchSite, proof;
    bool hasFetchSite = false;
    std::vector<std::string> sources;  // every Origin and Referer value
    std::string line, name, value;
    while (!head.empty()) {
        const size_t end = head.find('\n');
        line.assign(head.substr(0, end));
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        name = line.substr(0, colon);
        value = line.substr(colon + 1);
        Trim(name);
        Trim(value);
        MakeLowerAscii(name);
        if (name == "origin" || name == "referer") {
            sources.push_back(value);
        } else if (name == "sec-fetch-site") {
            fetchSite = value;
            hasFetchSite = true;
        } else if (name == "x-lumora-write") {
            proof = value;
        }
    }
    // A browser that sends Sec-Fetch-Site says where the request comes from; only our own
    // origin may write. Without it, only our script's header is proof.
    if (hasFetchSite ? CompareNoCase(fetchSite, "same-origin") != 0 : proof != "1") return false;
    for (const std::string& source : sources) {
        if (IsOwnOrigin(source)) continue;
        if (foreignSource != nullptr) *foreignSource = source;
        return false;
    }
    return true;
}

ImageFileState CheckImageFile(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? ImageFileState::kMissing
                                                   : ImageFileState::kRefused;
    if (!S_ISREG(st.st_mode)) return ImageFileState::kRefused;
    return InsideImageFolder(RealPath(path)) ? ImageFileState::kPlain : ImageFileState::kRefused;
}

bool RefuseImageFile(const char* who, const std::string& path) {
    if (CheckImageFile(path) != ImageFileState::kRefused) return false;
    LogString(std::string(who) + " Refused, not a regular file inside the image folder: " +
                  EscapeControls(path),
              LogWarning);
    return true;
}

void CleanTypedText(std::string& text) {
    CleanFieldText(text);
    Trim(text);
}

}  // namespace lum
