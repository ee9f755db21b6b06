// Folder tagging on the headless host: the click, the confirmation, the run's lines, file
// times and result, the texts read per image, the refusals, and a second writer of tx.log
// during a long run.
#include "cataloguer/folder_tagging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/image_metadata.h"
#include "cataloguer/shell.h"
#include "core/config.h"
#include "core/text.h"
#include "core/tx_log.h"
#include "platform/thread.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

// The memory view with a hook on every read of the title box (one at the click, then one per
// image of the run), to act in the middle of a run.
class HookView : public MemoryView {
public:
    std::string GetItemText(int id) const override {
        if (id == IDC_TITLE && onTitleRead) onTitleRead(++titleReads);
        return MemoryView::GetItemText(id);
    }
    std::function<void(int)> onTitleRead;
    mutable int titleReads = 0;
};

void MakeFile(const std::string& path, std::time_t modified = 1600000000) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

std::time_t ModifiedTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// The names of a folder in the order the system lists them.
std::vector<std::string> ListingOrder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* entry = ::readdir(dir)) names.push_back(entry->d_name);
    ::closedir(dir);
    return names;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start + 1));
    return lines;
}

class FolderTaggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        Configure("");
        view_.SetItemText(IDC_TAG_FOLDER, "photos/f");
        view_.SetItemText(IDC_TITLE, "Harbour");
        view_.SetItemText(IDC_KEYWORDS, "sea, Boat");
        view_.SetItemText(IDC_CITY, "Porto");
        view_.SetItemText(IDC_STATE, "Norte");
        view_.SetItemText(IDC_COUNTRY, "Portugal");
        ASSERT_TRUE(dialog_.OnInitDialog({}));
    }
    void TearDown() override {
        dialog_.WaitForTagging();
        TagBusy = 0;
        UnattendedScan = 0;
        ThreadStartsAllowed = -1;
    }

    // The standard lines, then extra; read again by the next OnInitDialog or Reload.
    void Configure(const std::string& extra) {
        std::ofstream("lumora.cfg") << "imagefolder photos/\n"
                                       "extensions jpg, tif, png\n"
                                       "copyright (c) Ann | Co\n"
                                       "perlexif sh -c \"echo ran >> writer.txt\"\n"
                                    << extra;
    }
    void Reload(const std::string& extra) {
        Configure(extra);
        LoadConfiguration();
    }

    // Presses Tag Images and waits for the run's end.
    void TagImages() {
        dialog_.OnTagImages();
        dialog_.WaitForTagging();
    }

    std::string TxLog() { return test::ReadFileBytes("logs/tx.log"); }
    std::string EventLog() { return test::ReadFileBytes("logs/lumora.log"); }
    int WriterRuns() { return static_cast<int>(test::ReadFileBytes("writer.txt").size() / 4); }

    test::ScopedTempDir scratch_{"lum-foldertag-"};
    test::ScopedChdir here_{scratch_.path()};
    UiHost host_;
    HookView view_;
    CLumDlg dialog_{host_, &view_};
};

TEST_F(FolderTaggingTest, CancelStartsNothingAndTagImagesWorksAgain) {
    MakeFile("photos/f/a.jpg");
    view_.confirmAnswer = false;
    dialog_.OnTagImages();
    EXPECT_EQ(TagBusy.load(), 0);
    EXPECT_TRUE(view_.IsItemEnabled(IDC_TAG_IMAGES));
    EXPECT_FALSE(fs::exists("logs/tx.log"));
    EXPECT_EQ(WriterRuns(), 0);
    ASSERT_EQ(view_.confirmTexts.size(), 1u);

    view_.confirmAnswer = true;
    TagImages();
    EXPECT_EQ(Lines(TxLog()).size(), 1u);
    EXPECT_EQ(WriterRuns(), 1);
    EXPECT_TRUE(dialog_.OnClose());
}

TEST_F(FolderTaggingTest, OneLinePerImageFileOfTheFolderInListingOrder) {
    for (const char* name : {"a.jpg", "IMG_1.JPG", "c.tif", "jpg", "notes.txt", "sub/d.jpg",
                             "sub.png/e.jpg", "x|y.jpg", "line\nbreak.png"})
        MakeFile("photos/f/" + std::string(name));
    view_.SetItemChecked(IDC_ADD_GPS, true);
    TagImages();

    std::vector<std::string> want;
    for (const std::string& name : ListingOrder("photos/f"))
        if (name == "a.jpg" || name == "IMG_1.JPG" || name == "c.tif" || name == "jpg")
            want.push_back("photos/f/" + name + "|Harbour|Boat,Sea|3|Porto|Norte|Portugal|1|\n");
    EXPECT_EQ(Lines(TxLog()), want);

    ASSERT_EQ(view_.confirmTexts.size(), 1u);
    EXPECT_EQ(view_.confirmTexts[0],
              "Confirm Tagging\n"
              "Please Confirm Before Tagging 4 files:\n\nFolder: photos/f \n"
              "Headline: Harbour\nKeywords: sea, Boat \n"
              "City: Porto\nState: Norte\nCountry: Portugal\n"
              "GPS Default Coordinates will be written to each image\n");
    EXPECT_EQ(view_.GetItemText(IDC_TAG_RESULT), "Tagged 4 images in photos/f");
    const std::string log = EventLog();
    EXPECT_NE(log.find("Tagged 4 images in photos/f"), std::string::npos) << log;
    EXPECT_NE(log.find("Not tagged, its name holds '|' or a line break: photos/f/x|y.jpg"),
              std::string::npos);
    EXPECT_NE(log.find("photos/f/line\\x0Abreak.png"), std::string::npos);
    EXPECT_EQ(WriterRuns(), 1);
    EXPECT_EQ(TagBusy.load(), 0);
    EXPECT_TRUE(view_.IsItemEnabled(IDC_TAG_IMAGES));
    dialog_.OnTimer();
    EXPECT_EQ(view_.Progress(IDC_TAG_PROGRESS), 100);
}

TEST_F(FolderTaggingTest, TheBoxesDecideTheLinesLastFields) {
    MakeFile("photos/f/a.jpg");
    struct Case {
        bool copyright, gps;
        const char* ending;
        size_t fields;
    };
    const Case cases[] = {
        {false, false, "|Portugal|0|\n", 8},
        {false, true, "|Portugal|1|\n", 8},
        // "2": only where the file holds no copyright of its own.
        {true, true, "|Portugal|(c) Ann $ Co|2|1|\n", 10},
        {true, false, "|Portugal|(c) Ann $ Co|2|0|\n", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        fs::remove("logs/tx.log");
        view_.SetItemChecked(IDC_ADD_COPYRIGHT, c.copyright);
        view_.SetItemChecked(IDC_ADD_GPS, c.gps);
        TagImages();
        const std::string line = TxLog();
        EXPECT_TRUE(line.ends_with(c.ending)) << line;
        EXPECT_EQ(static_cast<size_t>(std::count(line.begin(), line.end(), '|')), c.fields);
    }
}

TEST_F(FolderTaggingTest, TypedTextsAreCleanedForTheLine) {
    MakeFile("photos/f/a.jpg");
    struct Case {
        const char* folder;
        const char* title;
        const char* keywords;
        const char* line;
    };
    const Case cases[] = {
        {"photos/f", "Sun|set\r\nnow", "  Sunset,beach , BEACH,  palm   trees",
         "photos/f/a.jpg|Sun$set  now|Beach,Palm Trees,Sunset|3|Porto|Norte|Portugal|0|\n"},
        {"photos/f/", "T", "a, ,b", "photos/f/a.jpg|T|,A,B|3|Porto|Norte|Portugal|0|\n"},
        {"photos/f", "", ",b,a", "photos/f/a.jpg||,A,B|3|Porto|Norte|Portugal|0|\n"},
        {"photos/f", "T", "", "photos/f/a.jpg|T||3|Porto|Norte|Portugal|0|\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        fs::remove("logs/tx.log");
        view_.SetItemText(IDC_TAG_FOLDER, c.folder);
        view_.SetItemText(IDC_TITLE, c.title);
        view_.SetItemText(IDC_KEYWORDS, c.keywords);
        TagImages();
        EXPECT_EQ(TxLog(), c.line);
    }
    EXPECT_EQ(FolderFilePath("/", "a.jpg"), "/a.jpg");
    EXPECT_EQ(FolderFilePath("", "a.jpg"), "/a.jpg");
}

TEST_F(FolderTaggingTest, FileTimesFollowTheTimestampsSetting) {
    const std::time_t t = 1600000000;
    struct Case {
        const char* setting;
        std::time_t modified, accessed;
    };
    const Case cases[] = {{"", t + 5, t + 5},
                          {"timestamps 2\n", t + 5, t + 5},
                          {"timestamps 1\n", t, t},
                          {"timestamps 0\n", t, t + 50},
                          {"timestamps 7\n", t, t + 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Reload(c.setting);
        MakeFile("photos/f/a.jpg", t);
        const struct timespec times[2] = {{t + 50, 0}, {t, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, "photos/f/a.jpg", times, 0), 0);
        TagImages();
        struct stat st {};
        ASSERT_EQ(::stat("photos/f/a.jpg", &st), 0);
        EXPECT_EQ(st.st_mtime, c.modified);
        EXPECT_EQ(st.st_atime, c.accessed);
    }
}

TEST_F(FolderTaggingTest, ATitleChangedDuringARunReachesTheLaterLines) {
    for (int i = 0; i < 6; ++i) MakeFile("photos/f/" + std::to_string(i) + ".jpg");
    // Read 1 is the click's; reads 2 and 3 are the first two images'.
    view_.onTitleRead = [this](int read) {
        if (read == 4) view_.MemoryView::SetItemText(IDC_TITLE, "Changed");
    };
    TagImages();
    const std::vector<std::string> lines = Lines(TxLog());
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(i < 2 ? "|Harbour|" : "|Changed|"), std::string::npos) << i;
}

TEST_F(FolderTaggingTest, TwoRunsInARowAndTheTaggingBar) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
        MakeFile("photos/f/" + std::string(name));
    MakeFile("photos/g/a.jpg");
    MakeFile("photos/g/b.jpg");
    TagImages();
    dialog_.OnTimer();
    EXPECT_EQ(view_.Progress(IDC_TAG_PROGRESS), 100);

    view_.SetItemText(IDC_TAG_FOLDER, "photos/g");
    std::vector<int> bars;
    view_.onTitleRead = [&](int read) {
        if (read < 2) return;  // the click's read
        dialog_.OnTimer();
        bars.push_back(view_.Progress(IDC_TAG_PROGRESS));
    };
    view_.titleReads = 0;
    TagImages();
    dialog_.OnTimer();
    // Before the second run's first line the bar keeps the first run's end; then it follows.
    EXPECT_EQ(bars, (std::vector<int>{100, 50}));
    EXPECT_EQ(view_.Progress(IDC_TAG_PROGRESS), 100);
    EXPECT_EQ(dialog_.TagTotal.load(), 2);
    EXPECT_EQ(Lines(TxLog()).size(), 6u);
    EXPECT_EQ(WriterRuns(), 2);
}

TEST_F(FolderTaggingTest, ALineThatCannotBeWrittenEndsTheRunThere) {
    const std::time_t t = 1600000000;
    std::vector<std::string> order;
    for (int i = 0; i < 5; ++i) MakeFile("photos/f/" + std::to_string(i) + ".jpg", t);
    for (const std::string& name : ListingOrder("photos/f"))
        if (name.ends_with(".jpg")) order.push_back("photos/f/" + name);
    // Before the third image's line tx.log turns into something no line can be written to.
    view_.onTitleRead = [](int read) {
        if (read == 4) {
            fs::rename("logs/tx.log", "logs/tx.kept");
            fs::create_directories("logs/tx.log");
        }
    };
    TagImages();
    EXPECT_EQ(Lines(test::ReadFileBytes("logs/tx.kept")).size(), 2u);
    EXPECT_EQ(view_.GetItemText(IDC_TAG_RESULT), "Tagged 2 images in photos/f");
    const std::string log = EventLog();
    EXPECT_NE(log.find("FATAL ERROR: Error Opening Tx Log: logs/tx.log"), std::string::npos) << log;
    for (size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(ModifiedTime(order[i]), i < 2 ? t + 5 : t) << order[i];
    EXPECT_EQ(WriterRuns(), 1);  // the lines written are still applied
    EXPECT_EQ(TagBusy.load(), 0);
    EXPECT_TRUE(view_.IsItemEnabled(IDC_TAG_IMAGES));
}

TEST_F(FolderTaggingTest, NoRunWhereNoneMayStart) {
    MakeFile("photos/f/a.jpg");
    // Closing during a run is refused.
    bool closed = true;
    view_.onTitleRead = [&](int read) {
        if (read == 2) closed = dialog_.OnClose();
    };
    TagImages();
    EXPECT_FALSE(closed);
    view_.onTitleRead = nullptr;
    fs::remove("logs/tx.log");

    // The unattended run never tags.
    UnattendedScan = 1;
    dialog_.OnTagImages();
    EXPECT_EQ(view_.confirmTexts.size(), 1u);
    UnattendedScan = 0;

    // No thread: the click is undone.
    ThreadStartsAllowed = 0;
    dialog_.OnTagImages();
    EXPECT_EQ(TagBusy.load(), 0);
    EXPECT_TRUE(view_.IsItemEnabled(IDC_TAG_IMAGES));
    EXPECT_FALSE(fs::exists("logs/tx.log"));
    EXPECT_NE(EventLog().find("Failed to start TagFolderThread thread"), std::string::npos);

    // A folder that cannot be listed: no line, the result says 0, the tag writer still runs.
    ThreadStartsAllowed = -1;
    view_.SetItemText(IDC_TAG_FOLDER, "photos/none");
    TagImages();
    EXPECT_EQ(view_.GetItemText(IDC_TAG_RESULT), "Tagged 0 images in photos/none");
    EXPECT_FALSE(fs::exists("logs/tx.log"));
    EXPECT_EQ(WriterRuns(), 2);
}

// Cleaning '|' out of a folder's name would name another folder: such a folder is refused.
TEST_F(FolderTaggingTest, AFolderNameWithABarOrALineBreakIsRefused) {
    MakeFile("photos/p$q/a.jpg");
    MakeFile("photos/p q/a.jpg");
    const struct {
        std::string folder, shown;
    } cases[] = {{"photos/p|q", "photos/p|q"},
                 {"photos/p\nq", "photos/p\\x0Aq"},
                 {"photos/p\rq", "photos/p\\x0Dq"}};
    for (const auto& [folder, shown] : cases) {
        SCOPED_TRACE(folder);
        MakeFile(folder + "/b.jpg");
        view_.SetItemText(IDC_TAG_FOLDER, folder);
        TagImages();
        EXPECT_TRUE(view_.confirmTexts.empty());
        EXPECT_FALSE(fs::exists("logs/tx.log"));
        EXPECT_EQ(WriterRuns(), 0);
        const std::string refused =
            "Not tagged, the folder's name holds '|' or a line break: " + shown;
        EXPECT_EQ(view_.GetItemText(IDC_TAG_RESULT), refused);
        EXPECT_NE(EventLog().find(refused), std::string::npos);
        EXPECT_EQ(TagBusy.load(), 0);
        EXPECT_TRUE(view_.IsItemEnabled(IDC_TAG_IMAGES));
    }
}

// A link to an image of the same folder is the same file: one line, one time change.
TEST_F(FolderTaggingTest, ALinkToAnImageInTheSameFolderIsTaggedOnce) {
    const std::time_t t = 1600000000;
    MakeFile("photos/f/a.jpg", t);
    MakeFile("photos/f/c.jpg", t);
    MakeFile("photos/other/o.jpg", t);
    fs::create_symlink("a.jpg", "photos/f/0-link.jpg");
    fs::create_symlink("a.jpg", "photos/f/z-link.jpg");
    fs::create_hard_link("photos/f/c.jpg", "photos/f/c-hard.jpg");
    fs::create_symlink("../other/o.jpg", "photos/f/o-link.jpg");
    TagImages();
    std::vector<std::string> files;
    for (const std::string& line : Lines(TxLog())) files.push_back(line.substr(0, line.find('|')));
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u) << TxLog();
    EXPECT_EQ(files[0], "photos/f/a.jpg");  // its own name, not a link's
    EXPECT_TRUE(files[1] == "photos/f/c-hard.jpg" || files[1] == "photos/f/c.jpg") << files[1];
    EXPECT_EQ(files[2], "photos/f/o-link.jpg");
    EXPECT_EQ(ModifiedTime("photos/f/a.jpg"), t + 5);
    EXPECT_EQ(ModifiedTime("photos/f/c.jpg"), t + 5);
    EXPECT_EQ(ModifiedTime("photos/other/o.jpg"), t + 5);  // the file the tag writer wrote
    EXPECT_EQ(view_.GetItemText(IDC_TAG_RESULT), "Tagged 3 images in photos/f");
}

// The times follow a link only as far as the tag writer writes: to its target inside the image
// folder (o.jpg above), never out of it as the old time setter did; the refusal is logged.
TEST_F(FolderTaggingTest, FileTimesNeverFollowALinkOutOfTheImageFolder) {
    const std::time_t t = 1600000000;
    MakeFile("outside/v.jpg", t);
    fs::create_directories("photos/f");
    fs::create_symlink(fs::absolute("outside/v.jpg"), "photos/f/v-link.jpg");
    TagImages();
    EXPECT_EQ(Lines(TxLog()).size(), 1u) << TxLog();
    EXPECT_EQ(ModifiedTime("outside/v.jpg"), t);
    EXPECT_NE(EventLog().find("Image file times not set, not a regular file inside the image "
                              "folder: "),
              std::string::npos)
        << EventLog();
}

// The tag writer's word on each line: a file it did not write keeps its times, and the run
// says how many failed and why.
TEST_F(FolderTaggingTest, LinesTheTagWriterDidNotApplyAreReported) {
    const std::time_t t = 1600000000;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) MakeFile("photos/f/" + std::string(name), t);
    // Reports each line by its end offset; b.jpg's as failed.
    const fs::path script = scratch_.path() / "writer.sh";
    std::ofstream(script) << "#!/bin/sh\necho ran >> writer.txt\n"
                             "LC_ALL=C awk '{ n += length($0) + 1;"
                             " if ($0 ~ /b[.]jpg/) print n \" failed read-only folder\";"
                             " else print n \" applied\" }' logs/tx.log\nexit 3\n";
    fs::permissions(script, fs::perms::owner_all);
    Reload("perlexif " + script.string() + "\n");
    TagImages();
    EXPECT_EQ(Lines(TxLog()).size(), 3u);
    EXPECT_EQ(WriterRuns(), 1);
    EXPECT_EQ(view_.GetItemText(IDC_TAG_RESULT),
              "Tagged 3 images in photos/f; the tag writer failed on 1: read-only folder");
    const std::string log = EventLog();
    EXPECT_NE(log.find("Tag writer failed: photos/f/b.jpg: read-only folder"), std::string::npos)
        << log;
    EXPECT_EQ(ModifiedTime("photos/f/a.jpg"), t + 5);
    EXPECT_EQ(ModifiedTime("photos/f/b.jpg"), t);
    EXPECT_EQ(ModifiedTime("photos/f/c.jpg"), t + 5);
}

TEST_F(FolderTaggingTest, TheServersLinesLandDuringALongRun) {
    constexpr int kImages = 400;
    for (int i = 0; i < kImages; ++i) MakeFile("photos/f/" + std::to_string(i) + ".jpg");
    std::atomic<bool> done{false};
    std::atomic<int> appended{0};
    std::atomic<int> failed{0};
    // The server appends its own lines meanwhile; a run that held tx.log for its whole length
    // would make these wait past their short limit and fail.
    std::thread server([&] {
        while (!done) {
            const std::string line =
                "photos/x.jpg|Server " + std::to_string(appended) + "|.|.|.|.|.|.|0|\n";
            if (AppendTxLog(line, kTxLogPath, std::chrono::milliseconds(2000)) == 0) {
                ++appended;
            } else {
                ++failed;
            }
        }
    });
    TagImages();
    done = true;
    server.join();
    EXPECT_EQ(failed.load(), 0);
    int desktop = 0;
    int fromServer = 0;
    for (const std::string& line : Lines(TxLog())) {
        const auto bars = std::count(line.begin(), line.end(), '|');
        if (line.rfind("photos/f/", 0) == 0 && bars == 8 && line.ends_with("|0|\n")) ++desktop;
        if (line.rfind("photos/x.jpg|Server ", 0) == 0 && bars == 9) ++fromServer;
    }
    EXPECT_EQ(desktop, kImages);
    EXPECT_EQ(fromServer, appended.load());
    EXPECT_GT(appended.load(), 0);
}

}  // namespace
}  // namespace lum
