#include "tagwriter/exif_edit.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace lum::tagwriter {

namespace {

constexpr uint16_t kCopyrightTag = 0x8298;
constexpr uint16_t kGpsPointerTag = 0x8825;
constexpr uint16_t kLongType = 4;
constexpr size_t kEntrySize = 12;

// Bytes per value of each TIFF type (byte, ascii, short, long, rational, sbyte, undefined,
// sshort, slong, srational, float, double, ifd); 0 for a type this block cannot hold.
size_t TypeSize(uint16_t type) {
    constexpr std::array<uint8_t, 14> kSizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return type < kSizes.size() ? kSizes[type] : 0;
}

unsigned Byte(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]); }

class Order {
public:
    explicit Order(bool little) : little_(little) {}
    uint32_t U16(std::string_view s, size_t at) const {
        return little_ ? Byte(s, at) | Byte(s, at + 1) << 8 : Byte(s, at) << 8 | Byte(s, at + 1);
    }
    uint32_t U32(std::string_view s, size_t at) const {
        return little_ ? U16(s, at) | U16(s, at + 2) << 16 : U16(s, at) << 16 | U16(s, at + 2);
    }
    std::string Bytes16(uint32_t v) const { return Bytes(v, 2); }
    std::string Bytes32(uint32_t v) const { return Bytes(v, 4); }

private:
    std::string Bytes(uint32_t v, int size) const {
        std::string out(static_cast<size_t>(size), '\0');
        for (int i = 0; i < size; ++i)
            out[static_cast<size_t>(little_ ? i : size - 1 - i)] = static_cast<char>(v >> (8 * i));
        return out;
    }
    bool little_;
};

// An entry of a new IFD: the 12 bytes of an old entry as they were (their values stay where
// they lie), or a new entry whose value is placed with the IFD.
struct Slot {
    uint16_t tag = 0;
    std::string copied;  // 12 bytes, or empty for a new entry
    IfdEntry fresh;
};

bool CheckEntry(const IfdEntry& entry, std::string& error) {
    const size_t size = TypeSize(entry.type);
    if (size == 0 || entry.value.size() / size != entry.count || entry.value.size() % size != 0) {
        error = "an Exif entry to write has a type or size the file cannot hold";
        return false;
    }
    return true;
}

void Align(std::string& out) {
    if (out.size() % 2 != 0) out.push_back('\0');
}

// Appends an IFD of slots (in that order) and then the values that do not fit in an entry;
// returns its offset. The caller has checked that the result stays addressable.
size_t AppendIfd(std::string& out, const std::vector<Slot>& slots, uint32_t next,
                 const Order& order) {
    Align(out);
    const size_t at = out.size();
    size_t valueAt = at + 2 + kEntrySize * slots.size() + 4;
    std::string values;
    out += order.Bytes16(static_cast<uint32_t>(slots.size()));
    for (const Slot& slot : slots) {
        if (!slot.copied.empty()) {
            out += slot.copied;
            continue;
        }
        const IfdEntry& entry = slot.fresh;
        out += order.Bytes16(entry.tag);
        out += order.Bytes16(entry.type);
        out += order.Bytes32(entry.count);
        if (entry.value.size() <= 4) {
            // A short value lies in the entry, left-aligned.
            out += entry.value;
            out.append(4 - entry.value.size(), '\0');
            continue;
        }
        if ((valueAt + values.size()) % 2 != 0) values.push_back('\0');
        out += order.Bytes32(static_cast<uint32_t>(valueAt + values.size()));
        values += entry.value;
    }
    out += order.Bytes32(next);
    out += values;
    return at;
}

// At least as many bytes as AppendIfd adds for slots, alignment included.
size_t Bound(const std::vector<Slot>& slots) {
    size_t size = 1 + 2 + kEntrySize * slots.size() + 4;
    for (const Slot& slot : slots)
        if (slot.copied.empty() && slot.fresh.value.size() > 4) size += slot.fresh.value.size() + 1;
    return size;
}

void Insert(std::vector<Slot>& slots, const IfdEntry& entry) {
    const auto at = std::find_if(slots.begin(), slots.end(),
                                 [&](const Slot& slot) { return slot.tag > entry.tag; });
    slots.insert(at, Slot{entry.tag, std::string(), entry});
}

// Adds to ranges the GPS directory at gps (its table and the values kept outside it). False
// when it runs past the block or into the header.
bool OldGpsRanges(std::string_view tiff, const Order& order, size_t gps,
                  std::vector<std::pair<size_t, size_t>>& ranges) {
    if (gps < 8 || gps > tiff.size() || tiff.size() - gps < 6) return false;
    const size_t count = order.U16(tiff, gps);
    if ((tiff.size() - gps - 6) / kEntrySize < count) return false;
    ranges.emplace_back(gps, 2 + kEntrySize * count + 4);
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = gps + 2 + kEntrySize * i;
        const size_t size = TypeSize(static_cast<uint16_t>(order.U16(tiff, entry + 2)));
        const uint64_t bytes = uint64_t{size} * order.U32(tiff, entry + 4);
        if (bytes <= 4) continue;  // in the entry itself (or a type no reader takes)
        const size_t at = order.U32(tiff, entry + 8);
        if (at < 8 || at > tiff.size() || bytes > tiff.size() - at) return false;
        ranges.emplace_back(at, static_cast<size_t>(bytes));
    }
    return true;
}

}  // namespace

std::optional<bool> TiffLittleEndian(std::string_view tiff) {
    if (tiff.size() < 8) return std::nullopt;
    if (tiff.starts_with("II") && Byte(tiff, 2) == 42 && Byte(tiff, 3) == 0) return true;
    if (tiff.starts_with("MM") && Byte(tiff, 2) == 0 && Byte(tiff, 3) == 42) return false;
    return std::nullopt;
}

bool AppendExifEdit(std::string_view tiff, const ExifBlockEdit& edit, size_t maxSize,
                    std::string& out, std::string& error) {
    out.clear();
    const std::optional<bool> little = TiffLittleEndian(tiff);
    if (!little) {
        error = "the Exif block has no TIFF header";
        return false;
    }
    const Order order(*little);
    const size_t ifd0 = order.U32(tiff, 4);
    if (ifd0 < 8 || ifd0 > tiff.size() || tiff.size() - ifd0 < 2) {
        error = "the Exif block's first directory lies outside it";
        return false;
    }
    const size_t count = order.U16(tiff, ifd0);
    if (tiff.size() - ifd0 < 6 || (tiff.size() - ifd0 - 6) / kEntrySize < count) {
        error = "the Exif block's first directory runs past its end";
        return false;
    }

    // Copies of the old IFD0's entries keep pointing at their values where they lie.
    std::vector<Slot> ifd;
    std::vector<size_t> oldGps;
    for (size_t i = 0; i < count; ++i) {
        const size_t at = ifd0 + 2 + kEntrySize * i;
        const auto tag = static_cast<uint16_t>(order.U16(tiff, at));
        if (edit.setGps && tag == kGpsPointerTag) oldGps.push_back(order.U32(tiff, at + 8));
        if ((edit.setCopyright && tag == kCopyrightTag) || (edit.setGps && tag == kGpsPointerTag))
            continue;
        ifd.push_back(Slot{tag, std::string(tiff.substr(at, kEntrySize)), {}});
    }
    // Where the old position lies, to be wiped: a replaced or removed position must not stay
    // in the file, readable by anyone who looks at its bytes.
    std::vector<std::pair<size_t, size_t>> wipe;
    for (const size_t at : oldGps)
        if (!OldGpsRanges(tiff, order, at, wipe)) {
            error = "the Exif block's GPS directory cannot be followed, so its position could "
                    "not be replaced or removed";
            return false;
        }
    if (edit.setCopyright && edit.copyright) {
        if (edit.copyright->tag != kCopyrightTag || !CheckEntry(*edit.copyright, error)) {
            if (error.empty()) error = "not a copyright entry";
            return false;
        }
        Insert(ifd, *edit.copyright);
    }
    std::vector<Slot> gps;
    if (edit.setGps) {
        for (const IfdEntry& entry : edit.gps) {
            if (!CheckEntry(entry, error)) return false;
            Insert(gps, entry);
        }
        for (size_t i = 1; i < gps.size(); ++i) {
            if (gps[i].tag == gps[i - 1].tag) {
                error = "two GPS entries of one tag";
                return false;
            }
        }
    }
    // The pointer's value is known once the GPS IFD is placed; it takes the slot's place.
    if (!gps.empty()) Insert(ifd, IfdEntry{kGpsPointerTag, kLongType, 1, std::string(4, '\0')});
    if (ifd.size() > std::numeric_limits<uint16_t>::max()) {
        error = "the Exif block's first directory would hold too many entries";
        return false;
    }
    const size_t bound = tiff.size() + Bound(ifd) + (gps.empty() ? 0 : Bound(gps));
    if (bound > std::numeric_limits<uint32_t>::max()) {
        error = "the Exif block would grow past what its offsets can address";
        return false;
    }

    // The old IFD0 stays where it is, unreferenced: moving nothing keeps valid every offset
    // that a maker note, a thumbnail or a reader relies on. The old GPS directory and its
    // values, which nothing else refers to, become zeros where they lie.
    out.reserve(bound);
    out.assign(tiff);
    for (const auto& [at, size] : wipe) out.replace(at, size, size, '\0');
    if (!gps.empty()) {
        const size_t gpsAt = AppendIfd(out, gps, 0, order);
        for (Slot& slot : ifd)
            if (slot.tag == kGpsPointerTag && slot.copied.empty())
                slot.fresh.value = order.Bytes32(static_cast<uint32_t>(gpsAt));
    }
    const size_t newIfd0 =
        AppendIfd(out, ifd, order.U32(tiff, ifd0 + 2 + kEntrySize * count), order);
    if (out.size() > maxSize) {
        error = "the Exif block would grow past the " + std::to_string(maxSize) +
                " bytes a JPEG segment holds";
        out.clear();
        return false;
    }
    out.replace(4, 4, order.Bytes32(static_cast<uint32_t>(newIfd0)));
    return true;
}

}  // namespace lum::tagwriter
