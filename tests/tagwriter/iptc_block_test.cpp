// The IPTC block read as datasets, from hostile bytes too, and put back into a JPEG's
// Photoshop segment with every other resource and byte as it was.
#include "tagwriter/iptc_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lum::tagwriter {
namespace {

// Each int becomes one char, so header bytes such as 0x1c, 2, 105 can be written inline and text
// appended after them.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int value : values) out += static_cast<char>(value);
    return out;
}

TEST(IptcBlockTest, DatasetsAreReadWholeOrNotAtAll) {
    // A dataset head is marker 0x1c, record 2, dataset number, then a two-byte big-endian length:
    // here 0, 3, so the value is the three bytes "Sea".
    const std::string headline = Bytes({0x1c, 2, 105, 0, 3}) + "Sea";
    const std::string time = Bytes({0x1c, 2, 60, 0, 6}) + "143947";
    // The extended form: four length bytes.
    const std::string caption = Bytes({0x1c, 2, 120, 0x80, 4, 0, 0, 0, 2}) + "Hi";
    struct Case {
        const char* name;
        std::string block;
        bool read;
        std::vector<std::string> values;
    };
    // Only readable blocks list their values; for a block the reader refuses, the empty value list
    // is never compared.
    const Case cases[] = {
        {"plain", headline + time, true, {"Sea", "143947"}},
        {"extended length", caption + headline, true, {"Hi", "Sea"}},
        {"padded with zeros", headline + std::string(3, '\0'), true, {"Sea"}},
        {"empty", "", true, {}},
        {"a value past the end", headline + Bytes({0x1c, 2, 25, 0, 9}) + "abc", false, {}},
        {"a head cut short", headline + Bytes({0x1c, 2}), false, {}},
        {"a byte that starts no dataset", headline + "x" + time, false, {}},
        {"no length bytes", Bytes({0x1c, 2, 120, 0x80, 0}), false, {}},
        {"five length bytes", Bytes({0x1c, 2, 120, 0x80, 5, 0, 0, 0, 0, 1}) + "x", false, {}},
        {"a huge extended length", Bytes({0x1c, 2, 120, 0x80, 4, 0xff, 0xff, 0xff, 0xff}), false,
         {}},
    };
    // A refused block skips the value check, so only the return value counts there, not what may
    // have been put into datasets before the failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IptcDataset> datasets;
        EXPECT_EQ(ReadIptcDatasets(c.block, datasets), c.read);
        if (!c.read) continue;
        std::vector<std::string> values;
        std::string again;
        for (const IptcDataset& dataset : datasets) {
            values.emplace_back(dataset.value);
            // Joining every dataset's bytes and matching them against the block's start shows that
            // each dataset keeps its whole head and value and that none is skipped.
            again += dataset.bytes;
        }
        EXPECT_EQ(values, c.values);
        // The datasets' bytes are the block's, padding aside.
        EXPECT_EQ(again, c.block.substr(0, again.size()));
    }
    // The writer picks the form by size: "Hi" gets two length bytes, while 40000 gets the extended
    // form, 0x80 then 4 for four length bytes 0, 0, 0x9c, 0x40, as 0x9c * 256 + 0x40 = 40000.
    std::string written;
    AppendIptcDataset(written, 2, 120, "Hi");
    AppendIptcDataset(written, 2, 120, std::string(40000, 'a'));
    std::vector<IptcDataset> datasets;
    ASSERT_TRUE(ReadIptcDatasets(written, datasets));
    ASSERT_EQ(datasets.size(), 2u);
    EXPECT_EQ(datasets[0].bytes, Bytes({0x1c, 2, 120, 0, 2}) + "Hi");
    EXPECT_EQ(datasets[1].value.size(), 40000u);
    EXPECT_EQ(datasets[1].bytes.substr(0, 9), Bytes({0x1c, 2, 120, 0x80, 4, 0, 0, 0x9c, 0x40}));
}

// A JPEG whose Photoshop segment holds a named resource, the IPTC block (odd-sized, so padded)
// and a digest after it.
std::string JpegWithResources(const std::string& iptc) {
    // A resource is "8BIM", a two-byte id, a length-prefixed name padded to an even size ("res" is
    // 1 + 3 = 4 bytes, an empty name 1 + 1 pad), a size, then data padded to even.
    auto resource = [](int id, const std::string& name, const std::string& data) {
        std::string out = "8BIM" + Bytes({id >> 8, id & 0xff, static_cast<int>(name.size())}) + name;
        if ((name.size() + 1) % 2) out += '\0';
        // The four size bytes hold only the low 16 bits of the size, so data up to 65535 bytes,
        // which covers the blocks used here.
        out += Bytes({0, 0, static_cast<int>(data.size() >> 8), static_cast<int>(data.size() & 0xff)});
        out += data;
        if (data.size() % 2) out += '\0';
        return out;
    };
    const std::string payload = std::string("Photoshop 3.0", 14) + resource(0x03ed, "res", "ABCD") +
                                resource(0x0404, "", iptc) +
                                resource(0x0425, "", std::string(16, 'd'));
    // A segment's length counts its own two length bytes but not the 0xff 0xed marker.
    const size_t length = payload.size() + 2;
    // SOI, an APP0 of length 4 holding "JF", the Photoshop segment, a short scan and EOI, so
    // segments sit both before and after the one being replaced.
    return Bytes({0xff, 0xd8, 0xff, 0xe0, 0, 4, 'J', 'F'}) +
           Bytes({0xff, 0xed, static_cast<int>(length >> 8), static_cast<int>(length & 0xff)}) +
           payload + Bytes({0xff, 0xda, 0, 2, 1, 2, 3, 0xff, 0xd9});
}

TEST(IptcBlockTest, AReplacedBlockKeepsEveryOtherResourceAndByte) {
    const std::string old = Bytes({0x1c, 2, 105, 0, 3}) + "Sea";
    const std::string jpeg = JpegWithResources(old);
    ASSERT_EQ(JpegIptcBlock(jpeg).bytes, old);
    // A new block of a different size, an empty one and a 60000-byte one must each give exactly
    // the JPEG built around them, so the segment length and padding are recomputed and nothing
    // else moves.
    for (const std::string& block :
         {Bytes({0x1c, 2, 105, 0, 4}) + "Lake", std::string(), std::string(60000, 'x')}) {
        SCOPED_TRACE(block.size());
        std::string out;
        ASSERT_TRUE(ReplaceJpegIptcBlock(jpeg, block, out));
        EXPECT_EQ(out, JpegWithResources(block));
        const IptcBlock read = JpegIptcBlock(out);
        EXPECT_TRUE(read.found);
        EXPECT_EQ(read.bytes, block);
    }
    std::string out;
    // A 70000-byte block cannot fit the 16-bit segment length, so the replacement is refused; a
    // file cut after 20 bytes has no whole segment to replace or read.
    EXPECT_FALSE(ReplaceJpegIptcBlock(jpeg, std::string(70000, 'x'), out));
    EXPECT_FALSE(ReplaceJpegIptcBlock(jpeg.substr(0, 20), "x", out));
    EXPECT_FALSE(JpegIptcBlock(jpeg.substr(0, 20)).found);
}

}  // namespace
}  // namespace lum::tagwriter
