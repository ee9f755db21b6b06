// A JPEG's IPTC block as bytes: the datasets of the IPTC resource in its Photoshop segment,
// read one by one so that an edit can keep the bytes of every dataset it does not change
// (Exiv2 re-encodes what it reads: a time without a zone comes back with "+0000").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lum::tagwriter {

// One Photoshop image resource: its id and where its data lies in the bytes it was found in.
struct PhotoshopResource {
    uint32_t id = 0;
    size_t data = 0;  // offset of its data
    size_t size = 0;  // bytes of data, without the padding byte
};

// The resources in s from begin to end, in order, as far as they can be followed.
std::vector<PhotoshopResource> PhotoshopResources(std::string_view s, size_t begin, size_t end);

// Where a JPEG's first Photoshop segment lies: from its marker to its end, and where its
// resources begin. False when the JPEG has none or its segments cannot be followed.
bool FindPhotoshopSegment(std::string_view jpeg, size_t& begin, size_t& resources,
                          size_t& end);

// The data of the IPTC resource (0x0404) of a JPEG's first Photoshop segment; found is false
// when there is none.
struct IptcBlock {
    bool found = false;
    std::string_view bytes;
};
IptcBlock JpegIptcBlock(std::string_view jpeg);

// One IPTC dataset: its record and dataset numbers, its value, and its bytes as the block
// holds them (tag marker, numbers and length included).
struct IptcDataset {
    unsigned record = 0;
    unsigned number = 0;
    std::string_view value;
    std::string_view bytes;
};

// The datasets of an IPTC block in order. False when the block holds anything but whole
// datasets (a reader would then skip bytes, and the datasets cannot be told apart).
bool ReadIptcDatasets(std::string_view block, std::vector<IptcDataset>& datasets);

// Appends one dataset as a writer of IPTC encodes it: a length beyond 32,767 bytes in the
// extended form with four length bytes.
void AppendIptcDataset(std::string& block, unsigned record, unsigned number,
                       std::string_view value);

// Builds into out the JPEG jpeg with the data of the IPTC resource of its first Photoshop
// segment replaced by block; every other byte kept. False when it has no such resource, its
// segments cannot be followed, or the segment would outgrow the 64 KB a JPEG segment holds.
bool ReplaceJpegIptcBlock(std::string_view jpeg, std::string_view block, std::string& out);

}  // namespace lum::tagwriter
