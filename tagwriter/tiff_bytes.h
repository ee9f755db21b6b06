// The one reader of a TIFF block's bytes (a JPEG's Exif block, a TIFF file): its header, its
// directories and entries in the block's byte order, and the byte ranges they refer to, so
// that an edit can tell which bytes something else still uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lum::tagwriter {

constexpr size_t kIfdEntrySize = 12;

// Bytes per value of a TIFF type (1 to 13); 0 for a type a block cannot hold.
size_t TiffTypeSize(uint16_t type);

// Whether the TIFF block is little-endian ("II"); nullopt when it has no TIFF header.
std::optional<bool> TiffLittleEndian(std::string_view tiff);

// Bytes of a block that something refers to: [begin, end), and what refers to them.
struct TiffRange {
    size_t begin = 0;
    size_t end = 0;
    std::string what;
};

class TiffBytes {
public:
    // nullopt when tiff has no TIFF header. tiff must outlive the reader.
    static std::optional<TiffBytes> Open(std::string_view tiff);

    std::string_view Data() const { return tiff_; }
    size_t Size() const { return tiff_.size(); }
    bool Little() const { return little_; }
    uint32_t U16(size_t at) const;
    uint32_t U32(size_t at) const;
    std::string Bytes16(uint32_t value) const { return Bytes(value, 2); }
    std::string Bytes32(uint32_t value) const { return Bytes(value, 4); }

    // The first directory's offset, as the header says.
    size_t FirstIfd() const { return U32(4); }
    // Whether a directory at ifd lies past the header with its count, every entry and its
    // next-directory offset inside the block.
    bool IfdFits(size_t ifd) const;
    // For a directory that fits: its entry count, the offset of entry i, the next offset.
    size_t Count(size_t ifd) const { return U16(ifd); }
    static size_t EntryAt(size_t ifd, size_t i) { return ifd + 2 + kIfdEntrySize * i; }
    size_t NextIfd(size_t ifd) const { return U32(EntryAt(ifd, Count(ifd))); }
    // The entry of tag in the directory at ifd (as many entries as lie in the block); 0 when
    // none.
    size_t FindEntry(size_t ifd, uint16_t tag) const;

    // Where the value of the entry at entry lies: in the entry itself (size 4 or less) or at
    // its offset. nullopt when a value kept outside the entry does not lie whole in the block.
    struct Value {
        size_t at = 0;
        size_t size = 0;
        bool inEntry = true;
    };
    std::optional<Value> ValueOf(size_t entry) const;

    // Adds to ranges everything the directory at ifd refers to: its table, the values kept
    // outside its entries, the data that offset and length entries point at (a thumbnail),
    // the directories its pointer entries lead to, and with chain its next directories, all
    // in turn. What lies partly outside the block is clipped; what lies wholly outside it
    // holds no byte of it and is left out. Each directory is visited once.
    void AddReferenced(size_t ifd, const std::string& name, bool chain,
                       std::vector<TiffRange>& ranges) const;
    // Adds what one entry of a directory refers to (its value outside the entry, the data
    // it points at with its length entry in the same directory, the directory it leads to).
    // True when the entry points at data or a directory (it is not a plain value).
    bool AddEntryReferences(size_t ifd, size_t entry, const std::string& name,
                            std::vector<TiffRange>& ranges) const;

private:
    TiffBytes(std::string_view tiff, bool little) : tiff_(tiff), little_(little) {}
    std::string Bytes(uint32_t value, int size) const;
    void Walk(size_t ifd, const std::string& name, bool chain, std::vector<size_t>& seen,
              std::vector<TiffRange>& ranges) const;
    bool EntryReferences(size_t ifd, size_t entry, const std::string& name,
                         std::vector<size_t>& seen, std::vector<TiffRange>& ranges) const;
    void AddClipped(size_t at, uint64_t size, const std::string& what,
                    std::vector<TiffRange>& ranges) const;

    std::string_view tiff_;
    bool little_ = false;
};

}  // namespace lum::tagwriter
