// The scan's records by path: each record's path and stored text lie back to back in a few
// large blocks, and an open-addressing index finds them, so loading an old catalogue of many
// records and looking records up allocate nothing per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace lum {

class RecordTable {
public:
    using Id = uint32_t;
    static constexpr Id kNone = UINT32_MAX;

    RecordTable() = default;
    RecordTable(const RecordTable&) = delete;
    RecordTable& operator=(const RecordTable&) = delete;

    // Drops every record and gives the blocks back.
    void Clear();
    // Room for this many records without growing the index.
    void Reserve(size_t records);
    // Gives path the stored text text (the fields after the path, each with its '|'): a new
    // record, or a new text for the record the path has. Returns the record's id; ids count up
    // from 0 in the order paths were first given, and a path keeps its id.
    Id Set(std::string_view path, std::string_view text);
    // The record of path, or kNone.
    Id Find(std::string_view path) const;
    // Takes path's record out: Find no longer finds it (its id stays counted in Ids).
    void Erase(std::string_view path);

    // Every id given so far is below Ids(), erased ones included.
    size_t Ids() const { return records_.size(); }
    bool Erased(Id id) const { return records_[id].erased; }
    // Views into the table: valid until Clear.
    std::string_view Path(Id id) const { return {records_[id].path, records_[id].pathLength}; }
    std::string_view Text(Id id) const { return {records_[id].text, records_[id].textLength}; }

private:
    struct Record {
        const char* path;
        const char* text;
        uint32_t pathLength;
        uint32_t textLength;
        uint32_t hash;
        bool erased;
    };

    const char* Keep(std::string_view bytes);
    void Grow(size_t slots);
    size_t SlotOf(std::string_view path, uint32_t hash) const;

    std::vector<Record> records_;
    std::vector<Id> index_;  // kNone where free; size a power of two, at most half full
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t blockUsed_ = 0;
    size_t blockSize_ = 0;
};

}  // namespace lum
