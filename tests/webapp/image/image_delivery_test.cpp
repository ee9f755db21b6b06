// "/image" over 127.0.0.1 on the in-process server: views fitted into the box and turned
// upright, colour conversion, palette images, raw previews, downloads, and refused paths.
#include "webapp/image_delivery.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/catalogue.h"
#include "core/config.h"
#include "core/datafiles.h"
#include "imagekit/budget.h"
#include "imagekit/color.h"
#include "imagekit/image.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/limits.h"
#include "tests/imagekit/kit_helpers.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/program_harness.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_util.h"
#include "webapp/handlers.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using image::Bgr;
using image::Format;
using image::Image;
using image::test::Bytes;
using test::HttpReply;

// A flat-coloured JPEG, encoded by the kit at a high quality so colours survive.
Bytes FlatJpeg(int width, int height, Bgr colour) {
    Image picture = image::test::MakeImage(width, height, [colour](int, int) { return colour; });
    picture.SetJpegQuality(98);
    Bytes out;
    picture.Encode(Format::Jpeg, out);
    return out;
}

// A TIFF-based raw file as cameras write them: a small grey main image, JPEG previews in two
// sub-IFDs and a JPEG thumbnail in IFD1. Little-endian, offsets from the file start.
class RawFileBuilder {
public:
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };

    // Without previews the file has no sub-IFDs, without a thumbnail no IFD1.
    Bytes Build(const Bytes& thumbnail, const std::vector<Bytes>& previews) {
        const uint32_t subCount = static_cast<uint32_t>(previews.size());
        const uint32_t ifd0 = 8;
        const uint32_t subArray = ifd0 + IfdSize(subCount ? 11 : 10);
        const uint32_t firstSub = subArray + 4 * subCount;
        const uint32_t ifd1 = firstSub + subCount * IfdSize(4);
        uint32_t data = ifd1 + (thumbnail.empty() ? 0 : IfdSize(3));
        const uint32_t mainPixels = data;
        data += 64;
        std::vector<uint32_t> previewAt;
        for (const Bytes& p : previews) {
            previewAt.push_back(data);
            data += static_cast<uint32_t>(p.size());
        }
        const uint32_t thumbAt = data;

        out_ = {'I', 'I', 42, 0};
        Put32(ifd0);
        std::vector<Entry> main = {{0x00FE, 4, 1, 0},          {0x0100, 4, 1, 8}, {0x0101, 4, 1, 8},
                                   {0x0102, 3, 1, 8},          {0x0103, 3, 1, 1}, {0x0106, 3, 1, 1},
                                   {0x0111, 4, 1, mainPixels}, {0x0115, 3, 1, 1}, {0x0116, 4, 1, 8},
                                   {0x0117, 4, 1, 64}};
        if (subCount) main.push_back({0x014A, 4, subCount, subArray});
        WriteIfd(main, thumbnail.empty() ? 0 : ifd1);
        for (uint32_t i = 0; i < subCount; ++i) Put32(firstSub + i * IfdSize(4));
        for (uint32_t i = 0; i < subCount; ++i)
            WriteIfd({{0x00FE, 4, 1, 1},
                      {0x0103, 3, 1, 6},
                      {0x0201, 4, 1, previewAt[i]},
                      {0x0202, 4, 1, static_cast<uint32_t>(previews[i].size())}},
                     0);
        if (!thumbnail.empty())
            WriteIfd({{0x0103, 3, 1, 6},
                      {0x0201, 4, 1, thumbAt},
                      {0x0202, 4, 1, static_cast<uint32_t>(thumbnail.size())}},
                     0);
        out_.insert(out_.end(), 64, 0x80);
        for (const Bytes& p : previews) out_.insert(out_.end(), p.begin(), p.end());
        out_.insert(out_.end(), thumbnail.begin(), thumbnail.end());
        return out_;
    }

private:
    static uint32_t IfdSize(uint32_t entries) { return 2 + 12 * entries + 4; }
    void Put16(uint32_t v) {
        out_.push_back(v & 255);
        out_.push_back((v >> 8) & 255);
    }
    void Put32(uint32_t v) {
        Put16(v & 0xFFFF);
        Put16(v >> 16);
    }
    void WriteIfd(const std::vector<Entry>& entries, uint32_t next) {
        Put16(static_cast<uint32_t>(entries.size()));
        for (const Entry& e : entries) {
            Put16(e.tag);
            Put16(e.type);
            Put32(e.count);
            if (e.type == 3 && e.count == 1) {
                Put16(e.value);
                Put16(0);
            } else {
                Put32(e.value);
            }
        }
        Put32(next);
    }
    Bytes out_;
};

class ImageDeliveryTest : public test::ServerFixture<> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        SetMainDialog(&log_);
        images_ = tmp_.path() / "images";
        outside_ = tmp_.path() / "outside";
        fs::create_directories(images_ / "sub");
        fs::create_directories(outside_);
        fs::create_directories(tmp_.path() / "www");

        ProcessSettings.imageFolder = images_.string() + "/";
        ProcessSettings.rawExtensions.clear();
        ProcessSettings.rawExtensions["nef"] = 1;
        // What the scan catalogues, so what /image delivers.
        for (const char* extension : {"jpg", "jpeg", "png", "tif", "tiff", "gif", "bmp", "nef"})
            ProcessSettings.imageExtensions[extension] = 1;
        fs::copy_file(test::SourceTree() / "scripts/app/mimes.dat", tmp_.path() / kMimesFileName);
        {
            test::ScopedChdir here(tmp_.path());
            ASSERT_EQ(LoadMimes(), 0);
        }
        ServeLocally((tmp_.path() / "access.log").string());
        AddDir("/", (tmp_.path() / "www").string());
        ServerLimits limits;
        limits.closeStepMs = 5;
        limits.closeSteps = 20;
        limits.stopStepMs = 20;
        SetServerLimits(limits);
        RegisterWebAppHandlers();
        Start();
    }

    void TearDown() override {
        ServerFixture::TearDown();
        ProcessSettings.imageFolder.clear();
        ProcessSettings.rawExtensions.clear();
        ProcessSettings.imageExtensions.clear();
    }

    std::string In(const std::string& name) const { return (images_ / name).string(); }

    // The answer to /image?query. It hides the fixture's Get: every request here is of /image.
    // The limit only catches a hang: a large view takes seconds in a sanitizer build on a
    // loaded machine.
    HttpReply Get(const std::string& query) {
        return test::Exchange(port_, "GET /image?" + query + " HTTP/1.0\r\n\r\n", 60000);
    }

    // The view answer decoded; fails the test when it is not a 200 JPEG answer.
    Image View(const std::string& query) {
        const HttpReply r = Get(query);
        Image picture;
        EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK") << query;
        EXPECT_EQ(r.Header("Content-type"), "image/jpeg") << query;
        EXPECT_TRUE(picture.Decode(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size(),
                                   Format::Jpeg))
            << query;
        return picture;
    }

    bool Logged(int kind, const std::string& text) const {
        for (const auto& m : log_.messages)
            if (m.first == kind && m.second.find(text) != std::string::npos) return true;
        return false;
    }

    test::ScopedTempDir tmp_{"lum-image-"};
    fs::path images_, outside_;
    test::LogCapture log_;
};

TEST_F(ImageDeliveryTest, ViewsAreFittedIntoTheBoxAndTurnedUpright) {
    ASSERT_TRUE(fixtures::WriteJpeg(In("big.jpg"), 4000, 3000));
    ASSERT_TRUE(fixtures::WriteTiff(In("turned.tif"), 3000, 4000));
    ASSERT_TRUE(fixtures::AddTags(In("turned.tif"),
                                  fixtures::ImageTags().Exif("Exif.Image.Orientation", "6")));
    ASSERT_TRUE(fixtures::WriteJpeg(In("left.jpg"), 400, 200));
    ASSERT_TRUE(fixtures::AddTags(In("left.jpg"),
                                  fixtures::ImageTags().Exif("Exif.Image.Orientation", "8")));
    ASSERT_TRUE(fixtures::WritePng(In("sub/small.png"), 300, 200));
    const std::string big = "path=" + In("big.jpg");
    const struct {
        std::string query;
        int width, height;
    } cases[] = {
        {big, 1000, 750},                                      // the default box
        {big + "&x=0&y=0", 1000, 750},                         // 0 means the default
        {big + "&x=500&y=100", 133, 100},                      // the height decides
        {big + "&x=600", 600, 450},                            // the width decides
        {big + "&x=&y=abc", 1000, 750},                        // empty and non-numeric
        {big + "&x=-300&y=-1", 1000, 750},                     // negative
        {big + "&x=1&y=1", 1, 1},                              // a fitted side of 0 becomes 1
        {big + "&x=5000&y=99999999999999999999", 4000, 3000},  // never enlarged, no overflow
        {"path=" + In("turned.tif") + "&x=800&y=600", 800, 600},
        {"path=" + In("left.jpg") + "&x=100&y=100", 50, 100},
        {"path=" + In("sub/small.png"), 300, 200},  // smaller than the box: its own size
        {"path=" + In("sub/../big.jpg") + "&x=200", 200, 150},
    };
    for (const auto& c : cases) {
        const Image picture = View(c.query);
        EXPECT_EQ(picture.Width(), c.width) << c.query;
        EXPECT_EQ(picture.Height(), c.height) << c.query;
    }

    const HttpReply r = Get(big + "&x=100");
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_TRUE(std::regex_match(r.headers[0], std::regex("Expires: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), "
                                                          "\\d\\d [A-Z][a-z][a-z] \\d{4} "
                                                          "\\d\\d:\\d\\d:\\d\\d GMT")))
        << r.headers[0];
    EXPECT_EQ(r.headers[1], "Content-type: image/jpeg");
    EXPECT_EQ(r.headers[2], "X-Content-Type-Options: nosniff");
    EXPECT_EQ(r.headers[3], "Content-Security-Policy: sandbox");
}

TEST_F(ImageDeliveryTest, TheTurnIsAppliedToThePixels) {
    // Left half red, right half blue; orientation 6 turns it clockwise: red on top.
    Image picture = image::test::MakeImage(80, 40, [](int x, int) {
        return x < 40 ? Bgr{0, 0, 255} : Bgr{255, 0, 0};
    });
    Bytes jpeg;
    ASSERT_TRUE(picture.Encode(Format::Jpeg, jpeg));
    ASSERT_TRUE(image::test::WriteAll(In("t.jpg"), jpeg));
    ASSERT_TRUE(
        fixtures::AddTags(In("t.jpg"), fixtures::ImageTags().Exif("Exif.Image.Orientation", "6")));
    const Image view = View("path=" + In("t.jpg"));
    ASSERT_EQ(view.Width(), 40);
    ASSERT_EQ(view.Height(), 80);
    EXPECT_GT(image::test::PixelAt(view, 20, 10).r, 200);
    EXPECT_GT(image::test::PixelAt(view, 20, 70).b, 200);
}

TEST_F(ImageDeliveryTest, EveryOrientationStandsUprightInJpegAndTiff) {
    for (const char* extension : {"jpg", "tif"}) {
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE(std::string(extension) + " orientation " + std::to_string(o));
            // Upright 300 x 200, four coloured quadrants; stored turned and mirrored as o says.
            const Image stored = image::test::StoredQuadrants(o, 300, 200);
            const std::string path = In("q" + std::to_string(o) + "." + extension);
            if (std::string(extension) == "tif") {
                image::test::TiffLayout layout;
                ASSERT_TRUE(image::test::WriteTiffFile(
                    path, stored.Width(), stored.Height(), layout, [&](int y, uint8_t* out) {
                        const uint8_t* in = stored.TopRow(y);
                        for (int x = 0; x < stored.Width(); ++x) {
                            out[3 * x] = in[3 * x + 2];
                            out[3 * x + 1] = in[3 * x + 1];
                            out[3 * x + 2] = in[3 * x];
                        }
                    }));
            } else {
                Image copy = stored;
                copy.SetJpegQuality(95);
                Bytes jpeg;
                ASSERT_TRUE(copy.Encode(Format::Jpeg, jpeg));
                ASSERT_TRUE(image::test::WriteAll(path, jpeg));
            }
            ASSERT_TRUE(fixtures::AddTags(path, fixtures::ImageTags().Exif("Exif.Image.Orientation",
                                                                           std::to_string(o))));
            EXPECT_EQ(image::test::QuadrantsError(View("path=" + path), 300, 200, 24), "");
            // Fitted into a box on the upright sides.
            EXPECT_EQ(image::test::QuadrantsError(View("path=" + path + "&x=150&y=150"), 150, 100,
                                                  24),
                      "");
        }
    }
}

TEST_F(ImageDeliveryTest, OtherProfilesAreConvertedToSrgb) {
    const Bgr colour{60, 160, 90};
    const Bytes flat = FlatJpeg(64, 64, colour);
    ASSERT_TRUE(image::test::WriteAll(
        In("adobe.jpg"),
        image::test::WithIccMarkers(flat, {image::test::AdobeRgbProfileBytes()}, {1}, 1)));
    ASSERT_TRUE(image::test::WriteAll(
        In("srgb.jpg"),
        image::test::WithIccMarkers(flat, {image::test::SrgbProfileBytes()}, {1}, 1)));
    ASSERT_TRUE(image::test::WriteAll(
        In("grey.jpg"),
        image::test::WithIccMarkers(image::test::GreyJpeg(64, 64),
                                    {image::test::AdobeRgbProfileBytes()}, {1}, 1)));

    // What the file holds, and what Little CMS makes of it in sRGB.
    Image decoded;
    ASSERT_TRUE(decoded.Decode(flat.data(), flat.size(), Format::Jpeg));
    const Bgr held = image::test::PixelAt(decoded, 32, 32);
    const auto adobe = image::ColorProfile::FromMemory(image::test::AdobeRgbProfileBytes());
    const auto transform = image::ColorTransform::Create(adobe, image::ColorProfile::Srgb());
    ASSERT_TRUE(transform.Apply(decoded));
    const Bgr converted = image::test::PixelAt(decoded, 32, 32);
    ASSERT_GE(std::abs(converted.r - held.r) + std::abs(converted.g - held.g) +
                  std::abs(converted.b - held.b),
              15);

    auto near = [](Bgr a, Bgr b) {
        return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
    };
    const Bgr fromAdobe = image::test::PixelAt(View("path=" + In("adobe.jpg")), 32, 32);
    EXPECT_TRUE(near(fromAdobe, converted))
        << int(fromAdobe.r) << " " << int(fromAdobe.g) << " " << int(fromAdobe.b);
    const Bgr fromSrgb = image::test::PixelAt(View("path=" + In("srgb.jpg")), 32, 32);
    EXPECT_TRUE(near(fromSrgb, held))
        << int(fromSrgb.r) << " " << int(fromSrgb.g) << " " << int(fromSrgb.b);

    // One component: no transform, so the answer is still a grey JPEG.
    const Image grey = View("path=" + In("grey.jpg"));
    EXPECT_EQ(grey.GetJpegComponents(), 1);
}

TEST_F(ImageDeliveryTest, PaletteImagesAreSentWithTheirPicture) {
    const std::vector<Bgr> palette = {{0, 0, 255}, {255, 0, 0}};
    Bytes indices(40 * 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) indices[y * 40 + x] = x < 20 ? 0 : 1;
    ASSERT_TRUE(
        image::test::WriteAll(In("pal.gif"), image::test::MakeGif(40, 20, palette, indices)));
    ASSERT_TRUE(image::test::WriteAll(In("pal.bmp"),
                                      image::test::MakeBmpIndexed(40, 20, 8, palette, indices)));
    for (const char* name : {"pal.gif", "pal.bmp"}) {
        const Image view = View("path=" + In(name));
        ASSERT_EQ(view.Width(), 40) << name;
        EXPECT_GT(image::test::PixelAt(view, 5, 10).r, 200) << name;
        EXPECT_LT(image::test::PixelAt(view, 5, 10).b, 50) << name;
        EXPECT_GT(image::test::PixelAt(view, 35, 10).b, 200) << name;
    }
}

TEST_F(ImageDeliveryTest, RawFilesShowTheirWidestJpegPreview) {
    // Thumbnail 160 wide (red), previews 1616 wide (green) and one whose frame says width 0.
    const Bytes thumb = FlatJpeg(160, 120, {0, 0, 255});
    const Bytes wide = FlatJpeg(1616, 1080, {0, 255, 0});
    const Bytes zero = image::test::WithFrameSize(FlatJpeg(2000, 1500, {255, 0, 0}), 0, 1500);
    ASSERT_TRUE(
        image::test::WriteAll(In("camera.nef"), RawFileBuilder().Build(thumb, {wide, zero})));
    ASSERT_TRUE(image::test::WriteAll(In("bare.nef"), RawFileBuilder().Build({}, {})));
    {
        auto raw = Exiv2::ImageFactory::open(In("camera.nef"));
        raw->readMetadata();
        Exiv2::PreviewManager previews(*raw);
        std::multiset<uint32_t> widths;
        for (const auto& p : previews.getPreviewProperties())
            if (p.extension_ == ".jpg") widths.insert(p.width_);
        ASSERT_EQ(widths, (std::multiset<uint32_t>{0, 160, 1616}));
    }

    const Image view = View("path=" + In("camera.nef"));
    EXPECT_EQ(view.Width(), 1000);
    EXPECT_EQ(view.Height(), 668);
    EXPECT_GT(image::test::PixelAt(view, 500, 300).g, 200);
    EXPECT_LT(image::test::PixelAt(view, 500, 300).r, 50);

    // No JPEG preview at all: nothing to show.
    const HttpReply bare = Get("path=" + In("bare.nef"));
    EXPECT_EQ(bare.statusLine, "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(Logged(LogError, "Error making BMP from " + In("bare.nef")));
}

TEST_F(ImageDeliveryTest, DownloadsSendTheExactBytesWithTheFileName) {
    std::string bytes(20000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    ASSERT_TRUE(fixtures::WriteFile(In("sub/original.jpg"), bytes));
    ASSERT_TRUE(fixtures::WriteFile(In("back\\slash.jpg"), bytes.substr(0, 100)));
    ASSERT_TRUE(fixtures::WriteJpeg(In("view.jpg"), 64, 48));

    HttpReply r = Get("attach=1&path=" + In("sub/original.jpg"));
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    // Whatever the file holds, a browser saves it and never runs it as a page of ours.
    EXPECT_EQ(r.headers, (std::vector<std::string>{
                             "Content-type: image/jpeg",
                             "Content-disposition: attachment; filename=\"original.jpg\"; "
                             "filename*=UTF-8''original.jpg",
                             "X-Content-Type-Options: nosniff", "Content-Security-Policy: sandbox"}));
    EXPECT_EQ(r.body, bytes);

    r = Get("path=" + In("back%5Cslash.jpg") + "&attach=TRUE");
    EXPECT_EQ(r.Header("Content-disposition"),
              "attachment; filename=\"slash.jpg\"; filename*=UTF-8''slash.jpg");
    EXPECT_EQ(r.body, bytes.substr(0, 100));

    size_t viewBytes = 0;
    for (const char* no : {"no", "0", "false", ""}) {
        r = Get(std::string("attach=") + no + "&path=" + In("view.jpg"));
        EXPECT_EQ(r.Header("Content-type"), "image/jpeg") << no;
        EXPECT_EQ(r.Header("Content-disposition"), "") << no;
        viewBytes = r.body.size();
    }
    ASSERT_GT(viewBytes, 0u);

    // The access log counts the bytes of the body: the file's, or the scaled view's.
    StopWebServer();
    const std::string log = test::ReadFileBytes(tmp_.path() / "access.log");
    EXPECT_NE(log.find("original.jpg HTTP/1.0\" 200 20000 "), std::string::npos) << log;
    EXPECT_NE(log.find("view.jpg HTTP/1.0\" 200 " + std::to_string(viewBytes) + " "),
              std::string::npos)
        << log;
}

TEST_F(ImageDeliveryTest, HeadRequestsGetTheHeadAloneWithTheLength) {
    std::string bytes(300000, 'd');
    ASSERT_TRUE(fixtures::WriteFile(In("original.jpg"), bytes));
    ASSERT_TRUE(fixtures::WriteJpeg(In("view.jpg"), 640, 480));
    for (const std::string& query :
         {"attach=1&path=" + In("original.jpg"), "path=" + In("view.jpg") + "&x=100",
          "path=" + In("missing.jpg")}) {
        const HttpReply head =
            test::Exchange(port_, "HEAD /image?" + query + " HTTP/1.0\r\n\r\n", 20000);
        const HttpReply get = Get(query);
        EXPECT_EQ(head.statusLine, get.statusLine) << query;
        EXPECT_EQ(head.body, "") << query;
        EXPECT_EQ(head.Header("Content-length"), std::to_string(get.body.size())) << query;
        EXPECT_EQ(head.Header("Content-type"), get.Header("Content-type")) << query;
        EXPECT_EQ(head.Header("Content-disposition"), get.Header("Content-disposition")) << query;
    }
}

// A client that closes its sending side after the request (as HTTP/1.0 clients and some
// proxies do) is still there: it gets every byte of a download, however slowly it reads.
TEST_F(ImageDeliveryTest, HalfClosedClientGetsTheWholeDownload) {
    const std::string bytes(3'000'000, 'd');
    ASSERT_TRUE(fixtures::WriteFile(In("large.jpg"), bytes));
    const int fd = test::ConnectLocal(port_, 4096);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET /image?attach=1&path=" + In("large.jpg") + " HTTP/1.0\r\n\r\n"));
    ::shutdown(fd, SHUT_WR);
    const HttpReply got = test::ParseReply(test::ReadAll(fd, 60000));
    ::close(fd);
    EXPECT_EQ(got.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(got.body.size(), bytes.size());
}

// A folder and file name that are not valid UTF-8 (Latin-1 here): the View page shows them
// converted, and its image path carries the stored bytes, so view and download both answer.
TEST_F(ImageDeliveryTest, NamesThatAreNotUtf8AreViewedAndDownloaded) {
    const std::string path = In("caf\xE9/r\xF6" "d.jpg");
    fs::create_directories(images_ / "caf\xE9");
    ASSERT_TRUE(fixtures::WriteJpeg(path, 64, 48));
    const std::string bytes = test::ReadFileBytes(path);
    {
        test::ScopedChdir here(tmp_.path());
        std::string content;
        AppendSlot(content, path + std::string(kFieldCount, '|'));
        ASSERT_TRUE(fixtures::WriteFile(kDatabaseFileName, content));
        ASSERT_EQ(LoadDatabase(), 0);
    }
    const HttpReply page =
        test::Exchange(port_, "GET /lum?c=v HTTP/1.0\r\nCookie: LUM=d=caf%E9/\r\n\r\n");
    const std::smatch found = [&] {
        std::smatch m;
        std::regex_search(page.body, m, std::regex("<Rec [^>]*File=\"([^\"]*)\" Path=\"([^\"]*)\""));
        return m;
    }();
    {
        std::unique_lock<std::shared_mutex> lock(CatalogueLock);
        CatalogueRecords.clear();
    }
    ASSERT_EQ(found.size(), 3u) << page.body;
    EXPECT_EQ(found[1].str(), In("caf\xC3\xA9/r\xC3\xB6" "d.jpg"));  // shown converted
    const std::string link = found[2].str();
    EXPECT_EQ(link, In("caf%E9/r%F6d.jpg"));

    const Image view = View("path=" + link + "&x=32&y=32");
    EXPECT_EQ(view.Width(), 32);
    const HttpReply download = Get("path=" + link + "&attach=1");
    EXPECT_EQ(download.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(download.Header("Content-disposition"),
              "attachment; filename=\"r_d.jpg\"; filename*=UTF-8''r%C3%B6d.jpg");
    EXPECT_EQ(download.body, bytes);
}

// Download names as RFC 6266 has them: a quoted ASCII fallback, escapes for '"' and '\\', and
// the UTF-8 name percent-encoded; a name that is not UTF-8 is read as Latin-1.
TEST(ContentDispositionTest, Names) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"a.jpg", "attachment; filename=\"a.jpg\"; filename*=UTF-8''a.jpg"},
        {"x;y.jpg", "attachment; filename=\"x;y.jpg\"; filename*=UTF-8''x%3By.jpg"},
        {"say \"hi\".jpg",
         "attachment; filename=\"say \\\"hi\\\".jpg\"; filename*=UTF-8''say%20%22hi%22.jpg"},
        {"a\\b.jpg", "attachment; filename=\"a\\\\b.jpg\"; filename*=UTF-8''a%5Cb.jpg"},
        {"Z\xC3\xBCrich 100%.jpg",
         "attachment; filename=\"Z_rich 100%.jpg\"; filename*=UTF-8''Z%C3%BCrich%20100%25.jpg"},
        {"r\xF6" "d.jpg", "attachment; filename=\"r_d.jpg\"; filename*=UTF-8''r%C3%B6d.jpg"},
        {"a\r\nb.jpg", "attachment; filename=\"a__b.jpg\"; filename*=UTF-8''a%0D%0Ab.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.value) << c.name;
}

TEST_F(ImageDeliveryTest, OnlyRegularFilesInsideTheImageFolderAreDelivered) {
    ASSERT_TRUE(fixtures::WriteJpeg((outside_ / "secret.jpg").string(), 64, 48));
    ASSERT_TRUE(fixtures::WriteJpeg(In("inside.jpg"), 64, 48));
    fs::create_symlink(outside_ / "secret.jpg", images_ / "link_out.jpg");
    fs::create_symlink(images_ / "inside.jpg", images_ / "sub" / "link_in.jpg");
    fs::create_symlink(outside_, images_ / "door");
    ASSERT_EQ(::mkfifo(In("fifo.jpg").c_str(), 0600), 0);
    const std::string secret = (outside_ / "secret.jpg").string();
    // The image folder's own name as a prefix of another folder's must not pass.
    fs::create_directories(tmp_.path() / "images2");
    ASSERT_TRUE(fixtures::WriteJpeg((tmp_.path() / "images2" / "x.jpg").string(), 8, 8));

    const std::string refused[] = {
        secret,
        In("../outside/secret.jpg"),
        In("link_out.jpg"),
        In("door/secret.jpg"),
        In("sub"),
        images_.string(),
        In("fifo.jpg"),
        (tmp_.path() / "images2" / "x.jpg").string(),
        In("../outside/missing.jpg"),
        "/etc/passwd",
        "",
    };
    for (const std::string& path : refused) {
        for (const char* attach : {"", "&attach=1"}) {
            log_.messages.clear();
            const HttpReply r = Get("path=" + path + attach);
            EXPECT_EQ(r.statusLine, "HTTP/1.0 404 Not Found") << path << attach;
            EXPECT_TRUE(Logged(LogWarning, "Image request refused")) << path << attach;
            EXPECT_FALSE(Logged(LogWarning, "Exiv2 Error")) << path << attach;
        }
    }

    // A relative path is taken from the server's current folder.
    const std::string relative = fs::relative(images_ / "inside.jpg", fs::current_path()).string();
    ASSERT_NE(relative[0], '/');
    EXPECT_EQ(View("path=" + relative).Width(), 64);
    EXPECT_EQ(View("path=" + In("sub/link_in.jpg")).Width(), 64);
    EXPECT_EQ(View("path=" + In("inside.jpg")).Width(), 64);
}

// Only what the scan would catalogue is delivered: files of the configured image extensions,
// by the name asked for and by the file a link leads to; each with its own type, never run.
TEST_F(ImageDeliveryTest, OnlyFilesOfTheImageExtensionsAreDelivered) {
    fs::create_directories(images_ / ".hidden");
    for (const char* name : {".hidden/x.txt", "run.cgi", "page.html", "drawing.svg", "noext",
                             "x.jpg.html"})
        ASSERT_TRUE(fixtures::WriteFile(In(name), "<script>alert(1)</script>"));
    fs::create_symlink(images_ / "page.html", images_ / "disguised.jpg");
    fs::create_symlink(images_ / "run.cgi", images_ / "jpg");
    for (const char* name : {".hidden/x.txt", "run.cgi", "page.html", "drawing.svg", "noext",
                             "x.jpg.html", "disguised.jpg", "jpg"}) {
        for (const char* attach : {"", "&attach=1"}) {
            const HttpReply r = Get("path=" + In(name) + attach);
            EXPECT_EQ(r.statusLine, "HTTP/1.0 404 Not Found") << name << attach;
            EXPECT_EQ(r.body.find("<script>"), std::string::npos) << name << attach;
        }
    }
    const struct {
        std::string name;
        std::string type;
    } delivered[] = {
        {"UPPER.JPG", "image/jpeg"}, {"p.png", "image/png"}, {"t.tiff", "image/tiff"},
        {"raw.nef", "application/octet-stream"},  // no type listed for it
    };
    for (const auto& d : delivered) {
        ASSERT_TRUE(fixtures::WriteFile(In(d.name), "bytes"));
        const HttpReply r = Get("attach=1&path=" + In(d.name));
        EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK") << d.name;
        EXPECT_EQ(r.Header("Content-type"), d.type) << d.name;
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << d.name;
        EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox") << d.name;
        EXPECT_EQ(r.body, "bytes") << d.name;
    }
    // A view carries the same marks.
    ASSERT_TRUE(fixtures::WriteJpeg(In("view.jpg"), 64, 48));
    const HttpReply view = Get("path=" + In("view.jpg"));
    EXPECT_EQ(view.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(view.Header("Content-Security-Policy"), "sandbox");
}

TEST_F(ImageDeliveryTest, UndecodableFilesAnswer404WithBothLogLines) {
    ASSERT_TRUE(fixtures::WriteFile(In("junk.jpg"), std::string(5000, 'j')));
    // A frame of 65535 x 65535 is far beyond the pixel budget.
    ASSERT_TRUE(image::test::WriteAll(
        In("huge.jpg"), image::test::WithFrameSize(FlatJpeg(16, 16, {1, 2, 3}), 65535, 65535)));
    for (const char* name : {"missing.jpg", "sub/missing.png", "junk.jpg"}) {
        log_.messages.clear();
        const HttpReply r = Get("path=" + In(name));
        EXPECT_EQ(r.statusLine, "HTTP/1.0 404 Not Found") << name;
        ASSERT_EQ(log_.messages.size(), 2u) << name;
        EXPECT_EQ(log_.messages[0].first, LogWarning);
        EXPECT_EQ(log_.messages[0].second.rfind("Exiv2 Error: ", 0), 0u) << log_.messages[0].second;
        EXPECT_NE(log_.messages[0].second.find(" File: " + In(name)), std::string::npos);
        EXPECT_EQ(log_.messages[1],
                  std::make_pair(static_cast<int>(LogError), "Error making BMP from " + In(name)));
    }
    log_.messages.clear();
    EXPECT_EQ(Get("path=" + In("huge.jpg")).statusLine, "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(Logged(LogError, "Error making BMP from " + In("huge.jpg")));
}

TEST_F(ImageDeliveryTest, AnImageTheEncoderRefusesAnswers500BeforeAnyHead) {
    // Wider than a JPEG can be, and not shrunk: the box is wider still.
    ASSERT_TRUE(fixtures::WritePng(In("wide.png"), 70000, 2));
    const HttpReply r = Get("path=" + In("wide.png") + "&x=100000&y=100");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 500 Server Error");
    EXPECT_EQ(r.raw.find("HTTP/1.0 200"), std::string::npos);
    EXPECT_TRUE(Logged(LogError, "Error making JPEG from " + In("wide.png")));
}

TEST_F(ImageDeliveryTest, NoRoomForADecodeAnswers503AndOneOverTheWholeBudget404) {
    ProcessSettings.imageMemory = 64;
    // 6000 x 6000 progressive: about 100 MB of coefficients, more than the whole budget.
    ASSERT_TRUE(image::test::WriteProgressiveJpegFile(In("bomb.jpg"), 6000, 6000));
    HttpReply r = Get("path=" + In("bomb.jpg") + "&x=100&y=100");
    EXPECT_EQ(r.statusLine, "HTTP/1.0 404 Not Found");
    EXPECT_TRUE(Logged(LogError, "Error making BMP from " + In("bomb.jpg")));

    // Every byte of the budget held elsewhere: a plain view waits its bound, then 503.
    ASSERT_TRUE(fixtures::WriteJpeg(In("plain.jpg"), 400, 300));
    image::DecodeReservation held;
    ASSERT_EQ(held.Reserve(64u << 20, std::chrono::milliseconds(0)), image::ReserveResult::Ok);
    SetImageDecodeWait(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    r = Get("path=" + In("plain.jpg"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    SetImageDecodeWait(std::chrono::milliseconds(-1));
    EXPECT_EQ(r.statusLine, "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(r.Header("Retry-After"), "5");
    EXPECT_TRUE(Logged(LogWarning, "Image decode memory busy, view refused: " + In("plain.jpg")));
    held.Release();
    EXPECT_EQ(View("path=" + In("plain.jpg")).Width(), 400);
    ProcessSettings.imageMemory = 1024;
}

// Four views of a 6000 x 6000 progressive JPEG at once: each decode holds about 105 MiB of
// coefficients, so unbounded they would take some 420 MiB, and two at once more than the
// bound below; within a budget of 128 MiB they take turns, and the peak stays within the
// budget. (A picture of this size keeps the test's work small enough for a crowded machine.)
// The wait is lengthened so a slow machine still shows all four.
TEST_F(ImageDeliveryTest, ConcurrentDecodeBombsStayWithinTheBudget) {
    if (image::test::MemoryFiguresDistorted())
        GTEST_SKIP() << "peak memory means nothing under a sanitiser's allocator";
    ASSERT_TRUE(image::test::WriteProgressiveJpegFile(In("bomb.jpg"), 6000, 6000));
    const int savedMemory = ProcessSettings.imageMemory;
    ProcessSettings.imageMemory = 128;
    ::malloc_trim(0);
    if (!image::test::ResetPeakRss()) GTEST_SKIP() << "the kernel does not reset the peak RSS";
    const long before = image::test::RssKib();
    SetImageDecodeWait(std::chrono::minutes(4));
    std::vector<std::string> failures(4);
    std::atomic<int> shown{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k)
        clients.emplace_back([&, k] {
            const HttpReply r = test::Exchange(
                port_, "GET /image?path=" + In("bomb.jpg") + "&x=1000&y=1000 HTTP/1.0\r\n\r\n",
                240000);
            Image view;
            if (r.statusLine != "HTTP/1.0 200 OK" ||
                !view.Decode(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size(),
                             Format::Jpeg) ||
                view.Width() != 1000 || view.Height() != 1000)
                failures[k] = r.statusLine;
            else
                ++shown;
        });
    for (auto& t : clients) t.join();
    SetImageDecodeWait(std::chrono::milliseconds(-1));
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(shown.load(), 4);
    const long grown = image::test::PeakRssKib() - before;
    RecordProperty("peak_growth_kib", static_cast<int>(grown));
    EXPECT_LT(grown, 188L * 1024) << "peak grew by " << grown << " KiB";
    std::printf("peak grew by %ld MiB for %d views\n", grown / 1024, shown.load());
    EXPECT_EQ(image::DecodeMemoryInUse(), 0u);
    // The large decode buffers went back to the system when each decode ended.
    const long kept = image::test::RssKib() - before;
    EXPECT_LT(kept, 100L * 1024) << "still holding " << kept << " KiB";
    ProcessSettings.imageMemory = savedMemory;
}

// Whether the condition came true within the limit, looking every few milliseconds.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The status line of an answer read to its end, counting the bytes without keeping them, so
// the test's own memory stays out of the figures.
std::pair<std::string, size_t> StatusAndLength(int port, const std::string& query) {
    const int fd = test::ConnectLocal(port);
    if (fd < 0) return {"no connection", 0};
    std::string head;
    size_t length = 0;
    if (test::SendAll(fd, "GET /image?" + query + " HTTP/1.0\r\n\r\n")) {
        char block[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd, block, sizeof block, 0);
            if (n <= 0) break;
            if (head.size() < 64) head.append(block, std::min<size_t>(64, static_cast<size_t>(n)));
            length += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return {head.substr(0, head.find("\r\n")), length};
}

// Full-size views of a turned 12-megapixel picture, eight at once, with a 96 MiB budget:
// everything a view holds (pixels, the turned copy, output, the answer) is in the budget, so
// the process grows by little more than the budget, and the memory goes back afterwards.
TEST_F(ImageDeliveryTest, BurstsOfFullSizeViewsStayWithinTheBudgetAndGiveTheMemoryBack) {
    if (image::test::MemoryFiguresDistorted())
        GTEST_SKIP() << "memory figures mean nothing under a sanitiser's allocator";
    ASSERT_TRUE(image::test::WriteAll(In("big.jpg"), image::test::GradientJpeg(4000, 3000)));
    // Turned: a full-size view holds the decoded and the turned pixels for a while.
    ASSERT_TRUE(fixtures::AddTags(In("big.jpg"),
                                  fixtures::ImageTags().Exif("Exif.Image.Orientation", "6")));
    ProcessSettings.imageMemory = 96;
    SetImageDecodeWait(std::chrono::minutes(4));
    ::malloc_trim(0);
    if (!image::test::ResetPeakRss()) GTEST_SKIP() << "the kernel does not reset the peak RSS";
    const long before = image::test::RssKib();
    image::ResetDecodeMemoryPeak();
    std::vector<std::pair<std::string, size_t>> answers(8);
    std::vector<std::thread> clients;
    for (size_t k = 0; k < answers.size(); ++k)
        clients.emplace_back([&, k] {
            answers[k] = StatusAndLength(port_, "path=" + In("big.jpg") + "&x=9000&y=9000");
        });
    for (auto& t : clients) t.join();
    SetImageDecodeWait(std::chrono::milliseconds(-1));
    ProcessSettings.imageMemory = 1024;
    for (const auto& [status, length] : answers) {
        EXPECT_EQ(status, "HTTP/1.0 200 OK");
        EXPECT_GT(length, 10000u);
    }
    EXPECT_LE(image::DecodeMemoryPeak(), uint64_t{96} << 20);
    const long grown = image::test::PeakRssKib() - before;
    EXPECT_LT(grown, (96L + 32) * 1024) << "the peak grew by " << grown << " KiB";
    // The memory goes back (bounded wait for the condition).
    long kept = 0;
    EXPECT_TRUE(Eventually([&] {
        kept = image::test::RssKib() - before;
        return kept < 16L * 1024;
    }, std::chrono::seconds(60))) << "still holding " << kept << " KiB";
    EXPECT_EQ(image::DecodeMemoryInUse(), 0u);
}

// A view still running when the server stops gives up once the stop's grace is over: here it
// waits for memory that never comes, with a wait far longer than the test.
TEST_F(ImageDeliveryTest, AStopEndsAViewStillRunningAfterTheGrace) {
    ASSERT_TRUE(fixtures::WriteJpeg(In("plain.jpg"), 400, 300));
    ProcessSettings.imageMemory = 64;
    image::SetDecodeMemoryLimit(uint64_t{64} << 20);
    image::DecodeReservation everything;
    ASSERT_EQ(everything.Reserve(uint64_t{64} << 20, std::chrono::milliseconds(0)),
              image::ReserveResult::Ok);
    SetImageDecodeWait(std::chrono::minutes(30));
    const int fd = test::ConnectLocal(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::SendAll(fd, "GET /image?path=" + In("plain.jpg") + " HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(Eventually([] { return image::DecodeMemoryWaiters() == 1; },
                              std::chrono::seconds(60)));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        StopWebServer();
        stopped = true;
    });
    // A generous bound that only catches the hang of a view that never gives up.
    const bool ended = Eventually([&] { return stopped.load(); }, std::chrono::seconds(60));
    everything.Release();  // lets a hung view end, so the test can
    stopper.join();
    SetImageDecodeWait(std::chrono::milliseconds(-1));
    ProcessSettings.imageMemory = 1024;
    EXPECT_TRUE(ended);
    EXPECT_TRUE(Logged(LogWarning, "Image view given up, the connection was closed: " +
                                       In("plain.jpg")));
    EXPECT_EQ(test::ReadAll(fd, 5000).find("200 OK"), std::string::npos);
    ::close(fd);
    EXPECT_EQ(image::DecodeMemoryInUse(), 0u);
}

// The pixel limit is on what is decoded at the chosen scale: a 600-megapixel frame is viewed
// from its 1/8 decode.
TEST_F(ImageDeliveryTest, AHugeDeclaredJpegIsViewedFromItsScaledDecode) {
    ASSERT_TRUE(image::test::WriteAll(
        In("huge.jpg"), image::test::WithFrameSize(image::test::GreyJpeg(16, 16), 24000, 25000)));
    const Image view = View("path=" + In("huge.jpg") + "&x=1000&y=1000");
    EXPECT_EQ(view.Width(), 960);
    EXPECT_EQ(view.Height(), 1000);
}

TEST_F(ImageDeliveryTest, ManyClientsAtOnceEachGetTheirOwnView) {
    // Turned files, profiles and plain ones side by side: every answer must be its own file's.
    std::vector<std::pair<std::string, int>> files;  // path, expected width
    for (int i = 0; i < 6; ++i) {
        const std::string path = In("c" + std::to_string(i) + ".jpg");
        const int width = 200 + 40 * i;
        Bytes jpeg = FlatJpeg(width, 100, {static_cast<uint8_t>(40 * i), 120, 200});
        if (i % 3 == 1)
            jpeg = image::test::WithIccMarkers(jpeg, {image::test::AdobeRgbProfileBytes()}, {1}, 1);
        ASSERT_TRUE(image::test::WriteAll(path, jpeg));
        if (i % 2 == 1) {
            ASSERT_TRUE(
                fixtures::AddTags(path, fixtures::ImageTags().Exif("Exif.Image.Orientation", "6")));
        }
        files.emplace_back(path, i % 2 == 1 ? 100 : width);
    }
    std::vector<std::string> failures(8);
    std::vector<std::thread> clients;
    for (int k = 0; k < 8; ++k)
        clients.emplace_back([&, k] {
            for (int round = 0; round < 3; ++round) {
                const auto& [path, width] = files[(k + round) % files.size()];
                const HttpReply r = Get("path=" + path);
                Image view;
                if (!view.Decode(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size(),
                                 Format::Jpeg) ||
                    view.Width() != width)
                    failures[k] += path + " ";
            }
        });
    for (auto& t : clients) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// A side takes no blanks before its number, unlike a configuration value, and never wraps.
TEST(ImageBox, SidesAndFits) {
    const struct {
        const char* text;
        int side;
    } sides[] = {{"", 1000},   {"0", 1000},   {"-5", 1000}, {"abc", 1000},
                 {"640", 640}, {"12abc", 12}, {"+7", 7},    {"99999999999999", INT32_MAX},
                 {" 640", 1000}, {"--5", 1000}, {"-0", 1000}, {"4294967937", INT32_MAX},
                 {"-99999999999999999999999", 1000}};
    for (const auto& s : sides) EXPECT_EQ(ParseBoxSide(s.text), s.side) << s.text;

    const struct {
        int64_t w, h, x, y;
        bool turned;
        int fw, fh;
    } fits[] = {
        {4000, 3000, 1000, 1000, false, 1000, 750},
        {4000, 3000, 500, 100, false, 133, 100},
        {3000, 4000, 800, 600, true, 600, 800},
        {200, 100, 1000, 1000, false, 200, 100},
        {1'000'000, 1, 1000, 1000, false, 1000, 1},
        {1, 1'000'000, 1000, 1000, false, 1, 1000},
        {1'048'576, 1'048'576, INT32_MAX, 1, false, 1, 1},
    };
    for (const auto& f : fits) {
        const FittedSize got = FitIntoBox(f.w, f.h, f.x, f.y, f.turned);
        EXPECT_EQ(got.width, f.fw) << f.w << "x" << f.h << " in " << f.x << "x" << f.y;
        EXPECT_EQ(got.height, f.fh) << f.w << "x" << f.h << " in " << f.x << "x" << f.y;
    }
}

}  // namespace
}  // namespace lum
