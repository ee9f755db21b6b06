// Folder tagging end to end: a run of the dialog in an app folder laid out as installed, with
// lumora-tagwriter as the configured tag writer, then `Lumora scan` shows the new tags in every
// record of the folder and in none outside it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/image_metadata.h"
#include "cataloguer/shell.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "core/text.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"
#include "tests/support/tag_runs.h"

namespace lum {
namespace {

using test::SixDecimals;

TEST(FolderTaggingProgramTest, ARunThenARescanShowsTheTagsOfEveryImageOfTheFolder) {
    test::TempAppFolder app("lum_foldertag_app_");
    ASSERT_FALSE(test::BuiltProgram("lumora-tagwriter").empty());
    const std::string root = app.Root().string();
    app.WriteConfig(
        "extensions    jpg, png, tif\n"
        "copyright     (c) Ann Lee\n" +
        test::TagWriterConfigLine(app) +
        "gpslatituderef S\n"
        "gpslatitude   12.345678\n"
        "gpslongituderef E\n"
        "gpslongitude  98.765432\n");
    const std::string folder = root + "/images/trip";
    ASSERT_TRUE(fixtures::MakeFolders(folder));
    ASSERT_TRUE(fixtures::WriteJpeg(folder + "/a.jpg", 32, 24, 1));
    ASSERT_TRUE(fixtures::WriteTiff(folder + "/b.tif", 32, 24, 2));
    ASSERT_TRUE(fixtures::WritePng(folder + "/c.png", 32, 24, 3));
    ASSERT_TRUE(fixtures::MakeFolders(folder + "/inner"));
    ASSERT_TRUE(fixtures::WriteJpeg(folder + "/inner/d.jpg", 32, 24, 4));
    ASSERT_TRUE(fixtures::WriteJpeg(root + "/images/e.jpg", 32, 24, 5));
    // Files with a copyright of their own outside IPTC, which the record does not show: the
    // default copyright goes only where the file holds none.
    const std::map<std::string, fixtures::ImageTags> own = {
        {folder + "/own-exif.jpg", fixtures::ImageTags().Exif("Exif.Image.Copyright", "(c) Bo")},
        {folder + "/own-xmp.jpg", fixtures::ImageTags().Xmp("Xmp.dc.rights", "(c) Bo")},
    };
    for (const auto& [path, tags] : own) {
        ASSERT_TRUE(fixtures::WriteJpeg(path, 32, 24, 6));
        ASSERT_TRUE(fixtures::AddTags(path, tags));
    }

    {
        test::ScopedChdir here(app.Root());
        InitialiseExiv2();
        UiHost host;
        MemoryView view;
        auto dialog = std::make_unique<CLumDlg>(host, &view);
        ASSERT_TRUE(dialog->OnInitDialog({}));
        view.SetItemText(IDC_TAG_FOLDER, folder);
        view.SetItemText(IDC_TITLE, "Lagoon");
        view.SetItemText(IDC_KEYWORDS, "reef, boat");
        view.SetItemText(IDC_CITY, "Koror");
        view.SetItemText(IDC_STATE, "");
        view.SetItemText(IDC_COUNTRY, "Palau");
        view.SetItemChecked(IDC_ADD_GPS, true);
        view.SetItemChecked(IDC_ADD_COPYRIGHT, true);
        dialog->OnTagImages();
        dialog->WaitForTagging();
        EXPECT_EQ(view.GetItemText(IDC_TAG_RESULT), "Tagged 5 images in " + folder);
        dialog.reset();  // lets the scan below take the single-instance guard
    }
    EXPECT_EQ(app.ReadFile("logs/tagwriter.log").find("Skipped"), std::string::npos)
        << app.ReadFile("logs/tagwriter.log");

    ASSERT_NO_FATAL_FAILURE(test::ScanAppFolder(app));

    const std::map<std::string, std::vector<std::string>> records = test::CatalogueRecords(app);
    ASSERT_EQ(records.size(), 7u);
    for (const auto& [path, f] : records) {
        SCOPED_TRACE(path);
        const bool inFolder =
            path.rfind(folder + "/", 0) == 0 && path.find("/inner/") == std::string::npos;
        const std::vector<std::string> tags(f.begin() + FieldTitle, f.begin() + FieldCopyright + 1);
        if (inFolder) {
            // The record shows the IPTC copyright: none where the file kept its own.
            EXPECT_EQ(tags, (std::vector<std::string>{"Lagoon", "Boat,Reef", "3", "Koror", "",
                                                      "Palau",
                                                      own.count(path) ? "" : "(c) Ann Lee"}));
            EXPECT_EQ(SixDecimals(f[FieldGpsLatitude]), "-12.345678");
            EXPECT_EQ(SixDecimals(f[FieldGpsLongitude]), "98.765432");
        } else {
            EXPECT_EQ(tags, std::vector<std::string>(7, ""));
            EXPECT_EQ(f[FieldGpsLatitude], "");
        }
    }
    if (test::ExiftoolPath().empty()) return;
    EXPECT_EQ(test::Exiftool({"-s3", "-IFD0:Copyright", "-IPTC:CopyrightNotice", "-XMP-dc:Rights"},
                             folder + "/own-exif.jpg"),
              std::optional<std::string>("(c) Bo\n"));
    EXPECT_EQ(test::Exiftool({"-s3", "-IFD0:Copyright", "-IPTC:CopyrightNotice", "-XMP-dc:Rights"},
                             folder + "/own-xmp.jpg"),
              std::optional<std::string>("(c) Bo\n"));
}

}  // namespace
}  // namespace lum
