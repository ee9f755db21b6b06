// Reading and replacing an image file: no link followed from the image folder down, even one
// swapped in after the read, the temp files a killed writer left, and names of any length.
#include "tagwriter/image_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum::tagwriter {
namespace {

namespace fs = std::filesystem;

class ImageFileTest : public ::testing::Test {
protected:
    // Reads path below the image folder and replaces it by text; true when it was replaced.
    bool Replace(const fs::path& path, const std::string& text, FileIdentity* written = nullptr) {
        ImageFile image;
        FileProblem problem;
        if (!ReadImageFile(path.string(), root_.string(), image, problem)) {
            ADD_FAILURE() << "read: " << problem.detail;
            return false;
        }
        const bool done = ReplaceImageFile(image, text.data(), text.size(), problem, written);
        if (!done) reason_ = problem.detail;
        return done;
    }

    test::ScopedTempDir dir_{"lum_image_file_"};
    const fs::path base_ = fs::canonical(dir_.path());
    const fs::path root_ = base_ / "images";
    std::string reason_;
};

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Regression: a folder swapped for a link between the check and the write led the write
// outside the image folder.
TEST_F(ImageFileTest, AFolderSwappedForALinkAfterTheReadLeadsNowhere) {
    fs::create_directories(root_ / "trip");
    fs::create_directories(base_ / "outside");
    const fs::path image = root_ / "trip/a.jpg";
    ASSERT_TRUE(fixtures::WriteFile(image.string(), "old"));
    // The outside name is the same file, so nothing but the path tells them apart.
    fs::create_hard_link(image, base_ / "outside/a.jpg");

    ImageFile read;
    FileProblem problem;
    ASSERT_TRUE(ReadImageFile(image.string(), root_.string(), read, problem)) << problem.detail;
    fs::rename(root_ / "trip", root_ / "trip.old");
    fs::create_directory_symlink(base_ / "outside", root_ / "trip");
    FileIdentity written;
    ASSERT_TRUE(ReplaceImageFile(read, "new", 3, problem, &written)) << problem.detail;

    EXPECT_EQ(test::ReadFileBytes(base_ / "outside/a.jpg"), "old");
    EXPECT_EQ(Names(base_ / "outside"), std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(test::ReadFileBytes(root_ / "trip.old/a.jpg"), "new");
    struct stat now {};
    ASSERT_EQ(::stat((root_ / "trip.old/a.jpg").c_str(), &now), 0);
    EXPECT_EQ(written.device, now.st_dev);
    EXPECT_EQ(written.inode, now.st_ino);
    EXPECT_NE(written.inode, read.status.st_ino);
}

// Regression: a writer killed half way left its temp file for good, and a name longer than
// about 237 bytes could never be tagged (the temp name did not fit).
TEST_F(ImageFileTest, StaleTempFilesGoAndLongNamesGetATempFile) {
    const std::string longName = std::string(251, 'x') + ".jpg";  // the longest a name may be
    const std::string utf8Name = std::string(236, 'y') + "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4.jpg";
    for (const std::string& name : {std::string("a.jpg"), longName, utf8Name}) {
        SCOPED_TRACE(name.substr(0, 12));
        fs::remove_all(root_);
        fs::create_directories(root_);
        const fs::path image = root_ / name;
        ASSERT_TRUE(fixtures::WriteFile(image.string(), "old"));
        const std::string temp = TempFilePrefix(name);
        EXPECT_LE(temp.size() + 6, size_t{NAME_MAX});
        // Left by a killed writer: removed.
        ASSERT_TRUE(fixtures::WriteFile((root_ / (temp + "Ab12Cd")).string(), "stale"));
        // Held by a writer that is still at work: kept.
        const fs::path live = root_ / (temp + "Ef34Gh");
        ASSERT_TRUE(fixtures::WriteFile(live.string(), "live"));
        const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        // Not of this pattern: kept.
        std::vector<std::string> others = {temp + "short", ".other.jpg.tagwriter-Ab12Cd"};
        if (temp.size() + 10 <= NAME_MAX) others.push_back(temp + "Ab12Cd.jpg");
        for (const std::string& other : others)
            ASSERT_TRUE(fixtures::WriteFile((root_ / other).string(), "other"));

        ASSERT_TRUE(Replace(image, "new")) << reason_;
        ::close(held);
        EXPECT_EQ(test::ReadFileBytes(image), "new");
        std::vector<std::string> expected = others;
        expected.push_back(name);
        expected.push_back(live.filename().string());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(root_), expected);
    }
}

}  // namespace
}  // namespace lum::tagwriter
