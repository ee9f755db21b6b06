// The scan's record table: records in large blocks, found through an open-addressing index.
#include "cataloguer/record_table.h"

#include <cstring>
#include <functional>

namespace lum {

namespace {

// Bytes of each block; a longer text gets a block of its own size.
constexpr size_t kBlockBytes = 1 << 20;

uint32_t HashOf(std::string_view path) {
    const size_t h = std::hash<std::string_view>{}(path);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

void RecordTable::Clear() {
    std::vector<Record>().swap(records_);
    std::vector<Id>().swap(index_);
    std::vector<std::unique_ptr<char[]>>().swap(blocks_);
    blockUsed_ = blockSize_ = 0;
}

void RecordTable::Reserve(size_t records) {
    records_.reserve(records);
    size_t slots = 16;
    while (slots < records * 2) slots *= 2;
    if (slots > index_.size()) Grow(slots);
}

const char* RecordTable::Keep(std::string_view bytes) {
    if (bytes.empty()) return "";
    if (blockSize_ - blockUsed_ < bytes.size()) {
        blockSize_ = std::max(kBlockBytes, bytes.size());
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(blockSize_));
        blockUsed_ = 0;
    }
    char* at = blocks_.back().get() + blockUsed_;
    std::memcpy(at, bytes.data(), bytes.size());
    blockUsed_ += bytes.size();
    return at;
}

void RecordTable::Grow(size_t slots) {
    index_.assign(slots, kNone);
    for (Id id = 0; id < records_.size(); ++id) {
        size_t slot = records_[id].hash & (slots - 1);
        while (index_[slot] != kNone) slot = (slot + 1) & (slots - 1);
        index_[slot] = id;
    }
}

// The slot that holds path's id, or the free slot where it would go.
size_t RecordTable::SlotOf(std::string_view path, uint32_t hash) const {
    const size_t mask = index_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const Id id = index_[slot];
        if (id == kNone) return slot;
        const Record& r = records_[id];
        if (r.hash == hash && r.pathLength == path.size() &&
            std::memcmp(r.path, path.data(), path.size()) == 0)
            return slot;
    }
}

RecordTable::Id RecordTable::Set(std::string_view path, std::string_view text) {
    if ((records_.size() + 1) * 2 > index_.size()) Grow(std::max<size_t>(16, index_.size() * 2));
    const uint32_t hash = HashOf(path);
    const size_t slot = SlotOf(path, hash);
    if (index_[slot] != kNone) {
        Record& r = records_[index_[slot]];
        // A text that fits where the old one lies goes there; the old bytes are not reused
        // otherwise (texts are replaced only for the few files read again).
        if (text.size() <= r.textLength)
            std::memcpy(const_cast<char*>(r.text), text.data(), text.size());
        else
            r.text = Keep(text);
        r.textLength = static_cast<uint32_t>(text.size());
        r.erased = false;
        return index_[slot];
    }
    const Id id = static_cast<Id>(records_.size());
    const char* kept = Keep(path);
    records_.push_back(Record{kept, Keep(text), static_cast<uint32_t>(path.size()),
                              static_cast<uint32_t>(text.size()), hash, false});
    index_[slot] = id;
    return id;
}

RecordTable::Id RecordTable::Find(std::string_view path) const {
    if (index_.empty()) return kNone;
    const Id id = index_[SlotOf(path, HashOf(path))];
    return id != kNone && !records_[id].erased ? id : kNone;
}

void RecordTable::Erase(std::string_view path) {
    if (index_.empty()) return;
    const Id id = index_[SlotOf(path, HashOf(path))];
    if (id != kNone) records_[id].erased = true;
}

}  // namespace lum
