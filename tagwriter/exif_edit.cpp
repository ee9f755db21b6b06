#include "tagwriter/exif_edit.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace lum::tagwriter {

namespace {

constexpr uint16_t kCopyrightTag = 0x8298;
constexpr uint16_t kGpsPointerTag = 0x8825;
constexpr uint16_t kLongType = 4;
// Marks the start of what an edit wrote after the camera's bytes, so that the next edit
// knows the room as its own. Nothing refers to it.
constexpr std::string_view kRoomMark("ExifEdit", 8);

// An entry of a new IFD: the 12 bytes of an old entry as they were (their value stays where
// it lies), or a new entry whose value is placed with the IFD.
struct Slot {
    uint16_t tag = 0;
    std::string copied;  // 12 bytes, or empty for a new entry
    IfdEntry fresh;
};

bool CheckEntry(const IfdEntry& entry, std::string& error) {
    const size_t size = TiffTypeSize(entry.type);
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
                 const TiffBytes& order) {
    Align(out);
    const size_t at = out.size();
    size_t valueAt = at + 2 + kIfdEntrySize * slots.size() + 4;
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
    size_t size = 1 + 2 + kIfdEntrySize * slots.size() + 4;
    for (const Slot& slot : slots)
        if (slot.copied.empty() && slot.fresh.value.size() > 4) size += slot.fresh.value.size() + 1;
    return size;
}

void Insert(std::vector<Slot>& slots, const IfdEntry& entry) {
    const auto at = std::find_if(slots.begin(), slots.end(),
                                 [&](const Slot& slot) { return slot.tag > entry.tag; });
    slots.insert(at, Slot{entry.tag, std::string(), entry});
}

// The entry at entry as a new one, its value read where it lies (the caller has checked that
// it lies in the block).
IfdEntry ReadEntry(const TiffBytes& tiff, size_t entry) {
    const TiffBytes::Value value = *tiff.ValueOf(entry);
    return {static_cast<uint16_t>(tiff.U16(entry)), static_cast<uint16_t>(tiff.U16(entry + 2)),
            tiff.U32(entry + 4), std::string(tiff.Data().substr(value.at, value.size))};
}

// Adds to ranges the GPS directory at gps (its table and the values kept outside it), each
// as what. False when it runs past the block or into the header. With entries, its entries
// are read too, and false when one has a type a block cannot hold.
bool GpsRanges(const TiffBytes& tiff, size_t gps, const std::string& what,
               std::vector<TiffRange>& ranges, std::vector<IfdEntry>* entries = nullptr) {
    if (!tiff.IfdFits(gps)) return false;
    const size_t count = tiff.Count(gps);
    ranges.push_back({gps, gps + 2 + kIfdEntrySize * count + 4, what});
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = TiffBytes::EntryAt(gps, i);
        const std::optional<TiffBytes::Value> value = tiff.ValueOf(entry);
        if (!value) return false;
        if (!value->inEntry) ranges.push_back({value->at, value->at + value->size, what});
        if (entries == nullptr) continue;
        if (TiffTypeSize(static_cast<uint16_t>(tiff.U16(entry + 2))) == 0) return false;
        entries->push_back(ReadEntry(tiff, entry));
    }
    return true;
}

bool Overlap(const TiffRange& a, const TiffRange& b) {
    return a.begin < b.end && b.begin < a.end;
}

// An entry IFD0 keeps: copied as it is, or, when its value lies in the room the edit
// writes over, written again with that value.
struct Kept {
    size_t entry = 0;
    std::optional<TiffRange> value;  // a value kept outside the entry
};

}  // namespace

bool AppendExifEdit(std::string_view block, const ExifBlockEdit& edit, size_t maxSize,
                    std::string& out, std::string& error) {
    out.clear();
    const std::optional<TiffBytes> opened = TiffBytes::Open(block);
    if (!opened) {
        error = "the Exif block has no TIFF header";
        return false;
    }
    const TiffBytes& tiff = *opened;
    const size_t size = block.size();
    const size_t ifd0 = tiff.FirstIfd();
    if (ifd0 < 8 || ifd0 > size || size - ifd0 < 2) {
        error = "the Exif block's first directory lies outside it";
        return false;
    }
    if (!tiff.IfdFits(ifd0)) {
        error = "the Exif block's first directory runs past its end";
        return false;
    }
    const size_t count = tiff.Count(ifd0);
    if (edit.setCopyright && edit.copyright) {
        if (edit.copyright->tag != kCopyrightTag || !CheckEntry(*edit.copyright, error)) {
            if (error.empty()) error = "not a copyright entry";
            return false;
        }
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

    // What stays where it lies whatever the edit: the header and every directory but IFD0
    // and GPS, with everything they refer to (thumbnail, maker note, values).
    std::vector<TiffRange> fixed{{0, 8, "the header"}};
    const TiffRange oldTable{ifd0, ifd0 + 2 + kIfdEntrySize * count + 4, "the first directory"};
    std::vector<Kept> kept;
    // Old values the edit takes out: wiped where they lie, so a replaced or removed value
    // cannot be read from the file's bytes either.
    std::vector<TiffRange> removed;
    // A kept GPS directory, which is written again when it lies in the room the edit reuses.
    std::optional<size_t> keptGps;
    std::vector<TiffRange> gpsRanges;
    std::vector<IfdEntry> gpsEntries;
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = TiffBytes::EntryAt(ifd0, i);
        const auto tag = static_cast<uint16_t>(tiff.U16(entry));
        if (edit.setCopyright && tag == kCopyrightTag) {
            const std::optional<TiffBytes::Value> value = tiff.ValueOf(entry);
            if (value && value->size > 0)
                removed.push_back({value->at, value->at + value->size, "old copyright"});
            continue;
        }
        if (edit.setGps && tag == kGpsPointerTag) {
            if (!GpsRanges(tiff, tiff.U32(entry + 8), "old position", removed)) {
                error = "the Exif block's GPS directory cannot be followed, so its position "
                        "could not be replaced or removed";
                return false;
            }
            continue;
        }
        kept.push_back({entry, std::nullopt});
        if (tag == kGpsPointerTag && !keptGps) {
            std::vector<TiffRange> ranges;
            std::vector<IfdEntry> entries;
            if (GpsRanges(tiff, tiff.U32(entry + 8), "the GPS directory", ranges, &entries)) {
                keptGps = tiff.U32(entry + 8);
                gpsRanges = std::move(ranges);
                gpsEntries = std::move(entries);
                continue;
            }
        }
        if (tiff.AddEntryReferences(ifd0, entry, "the first directory", fixed)) continue;
        const std::optional<TiffBytes::Value> value = tiff.ValueOf(entry);
        if (value && !value->inEntry)
            kept.back().value =
                TiffRange{value->at, value->at + value->size, "a value of the first directory"};
    }
    const size_t next = tiff.NextIfd(ifd0);
    if (next != 0) tiff.AddReferenced(next, "IFD1", true, fixed);
    // exiftool takes the room of each directory after IFD0 to be at most what lies from
    // IFD0 to the block's end, and warns of a short directory when it is not.
    size_t chainTable = 0;
    for (size_t at = next, n = 0; at != 0 && n < 16 && tiff.IfdFits(at); at = tiff.NextIfd(at), ++n)
        chainTable = std::max(chainTable, 2 + kIfdEntrySize * tiff.Count(at) + 4);

    // The room to write over: what an earlier edit put after everything else, from its mark
    // on. The header points at the IFD0 right after the mark, and nothing but that IFD0's
    // values and GPS directory lies there, so none of it is the camera's.
    size_t room = size;
    if (ifd0 >= 8 + kRoomMark.size() && ifd0 % 2 == 0 &&
        block.substr(ifd0 - kRoomMark.size(), kRoomMark.size()) == kRoomMark) {
        room = ifd0 - kRoomMark.size();
        const auto before = [&](const TiffRange& range) { return range.end <= room; };
        const auto after = [&](const TiffRange& range) { return range.begin >= room; };
        bool ours = std::all_of(fixed.begin(), fixed.end(), before) &&
                    (std::all_of(gpsRanges.begin(), gpsRanges.end(), before) ||
                     std::all_of(gpsRanges.begin(), gpsRanges.end(), after));
        for (const Kept& entry : kept)
            if (entry.value && !before(*entry.value) && !after(*entry.value)) ours = false;
        if (!ours) room = size;
    }
    const bool gpsMoves = keptGps && !gpsRanges.empty() &&
                          std::all_of(gpsRanges.begin(), gpsRanges.end(),
                                      [&](const TiffRange& range) { return range.begin >= room; });

    // Everything that still refers to bytes before limit, which a wipe must leave alone.
    const auto wipe = [&](size_t limit, std::string& bytes) {
        std::vector<TiffRange> keep = fixed;
        for (const Kept& entry : kept)
            if (entry.value && entry.value->begin < limit) keep.push_back(*entry.value);
        if (!gpsMoves || limit == size) keep.insert(keep.end(), gpsRanges.begin(), gpsRanges.end());
        for (const TiffRange& range : removed) {
            const TiffRange cut{range.begin, std::min(range.end, limit), range.what};
            if (cut.begin >= cut.end) continue;
            for (const TiffRange& other : keep) {
                if (Overlap(cut, other)) {
                    error = "the Exif block's " + range.what + " shares its bytes with " +
                            other.what + ", so it could not be wiped";
                    return false;
                }
            }
        }
        for (const TiffRange& range : removed)
            if (range.begin < limit)
                bytes.replace(range.begin, std::min(range.end, limit) - range.begin,
                              std::min(range.end, limit) - range.begin, '\0');
        return true;
    };

    // The new IFD0: the kept entries in their order, those whose values lie in the room
    // written again with them, and the new copyright and GPS pointer in tag order.
    std::vector<Slot> ifd;
    bool fresh = false;
    for (const Kept& entry : kept) {
        const auto tag = static_cast<uint16_t>(tiff.U16(entry.entry));
        if (tag == kGpsPointerTag && gpsMoves && tiff.U32(entry.entry + 8) == *keptGps) {
            ifd.push_back(
                {tag, std::string(), {kGpsPointerTag, kLongType, 1, std::string(4, '\0')}});
            fresh = true;
            continue;
        }
        if (entry.value && entry.value->begin >= room) {
            ifd.push_back({tag, std::string(), ReadEntry(tiff, entry.entry)});
            fresh = true;
            continue;
        }
        ifd.push_back({tag, std::string(block.substr(entry.entry, kIfdEntrySize)), {}});
    }
    if (edit.setCopyright && edit.copyright) {
        Insert(ifd, *edit.copyright);
        fresh = true;
    }
    if (gpsMoves) {
        for (const IfdEntry& entry : gpsEntries) gps.push_back({entry.tag, std::string(), entry});
    } else if (!gps.empty()) {
        Insert(ifd, IfdEntry{kGpsPointerTag, kLongType, 1, std::string(4, '\0')});
        fresh = true;
    }
    if (ifd.size() > std::numeric_limits<uint16_t>::max()) {
        error = "the Exif block's first directory would hold too many entries";
        return false;
    }
    const size_t bound = room + 1 + kRoomMark.size() + Bound(ifd) + Bound(gps) + chainTable;
    if (bound > std::numeric_limits<uint32_t>::max()) {
        error = "the Exif block would grow past what its offsets can address";
        return false;
    }

    out.reserve(bound);
    out.assign(block.substr(0, room));
    if (!wipe(room, out)) {
        out.clear();
        return false;
    }
    Align(out);
    out += kRoomMark;
    const size_t newIfd0 = AppendIfd(out, ifd, static_cast<uint32_t>(next), tiff);
    if (!gps.empty()) {
        size_t pointer = 0;
        while (ifd[pointer].tag != kGpsPointerTag || !ifd[pointer].copied.empty()) ++pointer;
        const size_t gpsAt = AppendIfd(out, gps, 0, tiff);
        out.replace(TiffBytes::EntryAt(newIfd0, pointer) + 8, 4,
                    tiff.Bytes32(static_cast<uint32_t>(gpsAt)));
    }
    if (out.size() - newIfd0 < chainTable) out.append(chainTable - (out.size() - newIfd0), '\0');
    if (out.size() <= maxSize) {
        out.replace(4, 4, tiff.Bytes32(static_cast<uint32_t>(newIfd0)));
        return true;
    }
    out.clear();
    if (fresh || size > maxSize) {
        error = "the Exif block would grow past the " + std::to_string(maxSize) +
                " bytes a JPEG segment holds";
        return false;
    }
    // A removal adds nothing: with no room after the block, IFD0 loses its entries where it
    // lies, so a position can always be taken out.
    std::vector<TiffRange> stays = fixed;
    for (const Kept& entry : kept)
        if (entry.value) stays.push_back(*entry.value);
    for (const TiffRange& range : stays) {
        if (Overlap(oldTable, range)) {
            error = "the Exif block's first directory shares its bytes with " + range.what +
                    ", so it could not be rewritten";
            return false;
        }
    }
    out.assign(block);
    if (!wipe(size, out)) {
        out.clear();
        return false;
    }
    std::string table = tiff.Bytes16(static_cast<uint32_t>(ifd.size()));
    for (const Slot& slot : ifd) table += slot.copied;
    table += tiff.Bytes32(static_cast<uint32_t>(next));
    table.resize(oldTable.end - oldTable.begin, '\0');
    out.replace(ifd0, table.size(), table);
    return true;
}

}  // namespace lum::tagwriter
