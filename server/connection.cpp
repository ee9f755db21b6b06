// The response header map's fixed order, and the presets of a new connection record.
#include "server/connection.h"

#include <algorithm>

namespace lum {

// Multiplies by 33 and adds each byte as a signed value, wrapping at 32 bits, then takes the
// remainder by 17; "a" gives 97, which lands in bucket 12.
unsigned ResponseHeaders::Bucket(std::string_view name) {
    uint32_t h = 0;
    for (char c : name)
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h % 17;
}

// A name already present keeps its entry and its added stamp, so only the line changes and its
// place on the wire stays.
void ResponseHeaders::Set(std::string_view name, std::string_view line) {
    for (auto& e : entries_) {
        if (e.name == name) {
            e.line = line;
            return;
        }
    }
    entries_.push_back(Entry{std::string(name), std::string(line), next_++});
}

void ResponseHeaders::Remove(std::string_view name) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.name == name; }),
                   entries_.end());
}

const std::string* ResponseHeaders::Find(std::string_view name) const {
    for (const auto& e : entries_)
        if (e.name == name) return &e.line;
    return nullptr;
}

// The pointers returned point into entries_ and stay valid only until the next Set, Remove or
// Clear.
std::vector<const ResponseHeaders::Entry*> ResponseHeaders::Ordered() const {
    std::vector<const Entry*> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(&e);
    std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) {
        unsigned ba = Bucket(a->name), bb = Bucket(b->name);
        if (ba != bb) return ba < bb;
        // Within one bucket the larger stamp sorts first, so the line added last goes out first;
        // stamps never repeat, since next_ only grows.
        return a->added > b->added;
    });
    return out;
}

// Clear leaves next_ counting, so lines set here get stamps above any set for an earlier request.
void tagHSCONNECTION::Preset() {
    dir = "/";
    header.clear();
    requestLine.clear();
    statusCode = 0;
    bytesSent = 0;
    parsed = 0;
    sendLength = 0;
    lastModified = 0;
    place = GuardedPlace{};
    placeSure = true;
    programHead = false;
    respHeaders.Clear();
    respHeaders.Set("server", std::string("Server: Lum/") + kServerVersion);
    respHeaders.Set("connection", "Connection: close");
}

}  // namespace lum
