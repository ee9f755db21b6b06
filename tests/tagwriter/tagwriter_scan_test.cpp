// The round trip a user sees: lines in logs/tx.log, the app folder's lumora-tagwriter, then
// `Lumora scan` shows the written tags in database.dat, read back from the files.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"
#include "tests/support/tag_runs.h"

namespace lum {
namespace {

using test::RunningProgram;
using test::SixDecimals;

TEST(TagWriterScanTest, LumoraScanShowsWhatTheTagWriterWrote) {
    test::TempAppFolder app("lum_tagscan_");
    app.WriteConfig(
        "extensions    jpg, png, tif\n"
        "gpslatituderef N\n"
        "gpslatitude   46.5586\n"
        "gpslongituderef West\n"
        "gpslongitude  -7.2245\n");
    const std::string images = app.Path("images").string();
    const std::vector<std::string> names = {"a.jpg", "b.tif", "c.png", "d.jpg"};
    ASSERT_TRUE(fixtures::WriteJpeg(images + "/a.jpg", 32, 24, 1));
    ASSERT_TRUE(fixtures::WriteTiff(images + "/b.tif", 32, 24, 2));
    ASSERT_TRUE(fixtures::WritePng(images + "/c.png", 32, 24, 3));
    ASSERT_TRUE(fixtures::WriteJpeg(images + "/d.jpg", 32, 24, 4));
    ASSERT_TRUE(fixtures::AddTags(
        images + "/d.jpg", fixtures::ImageTags()
                               .Iptc("Iptc.Application2.Headline", "Kept")
                               .Exif("Exif.GPSInfo.GPSVersionID", "2 2 0 0", "Byte")
                               .Exif("Exif.GPSInfo.GPSLatitudeRef", "N", "Ascii")
                               .Exif("Exif.GPSInfo.GPSLatitude", "1/1 0/1 0/1", "Rational")
                               .Exif("Exif.GPSInfo.GPSLongitudeRef", "E", "Ascii")
                               .Exif("Exif.GPSInfo.GPSLongitude", "2/1 0/1 0/1", "Rational")));
    // The server's line for three images and an update that only removes d's position.
    std::string lines;
    for (const char* name : {"a.jpg", "b.tif", "c.png"})
        lines += images + "/" + name + "|Harbour|Boat,Sea|4|Porto|Norte|Portugal|(c) Ann|1|\n";
    lines += images + "/d.jpg|.|.|.|.|.|.|.|-1|\n";
    app.WriteFile("logs/tx.log", lines);

    RunningProgram writer;
    ASSERT_EQ(app.Start(writer, "lumora-tagwriter", {},
                        {app.Path("logs/tx.log").string(), app.Path("lumora.cfg").string()}),
              0);
    ASSERT_TRUE(writer.WaitForExit(std::chrono::seconds(60)));
    ASSERT_EQ(writer.ExitCode(), 0) << app.ReadFile("logs/tagwriter.log");

    ASSERT_NO_FATAL_FAILURE(test::ScanAppFolder(app));

    std::map<std::string, std::vector<std::string>> records = test::CatalogueRecords(app);
    ASSERT_EQ(records.size(), names.size());
    for (const char* name : {"a.jpg", "b.tif", "c.png"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string>& f = records[images + "/" + name];
        ASSERT_FALSE(f.empty());
        const std::vector<std::string> tags(f.begin() + FieldTitle, f.begin() + FieldCopyright + 1);
        EXPECT_EQ(tags, (std::vector<std::string>{"Harbour", "Boat,Sea", "4", "Porto", "Norte",
                                                  "Portugal", "(c) Ann"}));
        EXPECT_EQ(SixDecimals(f[FieldGpsLatitude]), "46.558600");
        EXPECT_EQ(SixDecimals(f[FieldGpsLongitude]), "-7.224500");
    }
    const std::vector<std::string>& d = records[images + "/d.jpg"];
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[FieldTitle], "Kept");
    for (int field = FieldGpsVersion; field <= FieldGpsMapDatum; ++field)
        EXPECT_EQ(d[field], "") << field;
}

}  // namespace
}  // namespace lum
