// Tests of the file times a tag write leaves: the timestamps setting, and times set only on a
// regular file of the image folder itself, never through a link, with the failure said.
#include "core/image_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/config.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

TEST(TaggedFileTimeTest, ByTheTimestampsSetting) {
    const std::time_t t = 1600000000;
    const struct {
        int mode;
        std::optional<std::time_t> when;
    } cases[] = {{1, t}, {2, t + 5}, {0, std::nullopt}, {3, std::nullopt}, {-1, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(TaggedFileTime(t, c.mode), c.when) << c.mode;
}

class ImageFileTimesTest : public ::testing::Test {
protected:
    static constexpr std::time_t kOld = 1500000000;
    static constexpr std::time_t kTagged = 1600000000;

    void SetUp() override {
        saved_ = ProcessSettings;
        images_ = scratch_.path() / "img";
        fs::create_directories(images_ / "sub");
        fs::create_directories(scratch_.path() / "outside");
        ImageFolder = images_.string() + "/";
        for (const fs::path& file :
             {images_ / "a.jpg", images_ / "sub" / "b.jpg", scratch_.path() / "outside" / "v.jpg"})
            MakeFile(file);
        fs::create_directory(images_ / "folder.jpg");
        fs::create_symlink(scratch_.path() / "outside" / "v.jpg", images_ / "out-link.jpg");
        fs::create_symlink("sub/b.jpg", images_ / "in-link.jpg");
        fs::create_directory_symlink(scratch_.path() / "outside", images_ / "inner");
    }
    void TearDown() override { ProcessSettings = saved_; }

    static void MakeFile(const fs::path& file) {
        std::ofstream(file) << "x";
        const timespec times[2] = {{kOld, 0}, {kOld, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    static std::time_t Modified(const fs::path& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_mtime : -1;
    }

    Settings saved_;
    test::ScopedTempDir scratch_{"lum-filetimes-"};
    fs::path images_;
};

// The webapp's record names the file itself; the cataloguer hands over the real path of a
// link, as the tag writer wrote its target. Either way nothing outside the image folder moves.
TEST_F(ImageFileTimesTest, OnlyRegularFilesOfTheImageFolderThemselves) {
    const struct {
        fs::path path;
        bool set;
        fs::path changed;  // the file whose time moves when set
    } cases[] = {
        {images_ / "a.jpg", true, images_ / "a.jpg"},
        {images_ / "in-link.jpg", false, images_ / "sub" / "b.jpg"},
        {RealPath((images_ / "in-link.jpg").string()), true, images_ / "sub" / "b.jpg"},
        {images_ / "out-link.jpg", false, scratch_.path() / "outside" / "v.jpg"},
        {RealPath((images_ / "out-link.jpg").string()), false,
         scratch_.path() / "outside" / "v.jpg"},
        {images_ / "inner" / "v.jpg", false, scratch_.path() / "outside" / "v.jpg"},
        {images_ / "folder.jpg", false, images_ / "folder.jpg"},
        {images_ / "none.jpg", false, images_ / "none.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::time_t before = Modified(c.changed);
        EXPECT_EQ(RestoreTaggedFileTimes(c.path.string(), kTagged, 2), c.set);
        EXPECT_EQ(Modified(c.changed), c.set ? kTagged + 5 : before);
        if (c.set) {
            // Back for the next case that names the same file.
            MakeFile(c.changed);
        }
    }
}

// A setting that leaves the times is no failure, and touches nothing.
TEST_F(ImageFileTimesTest, ASettingThatLeavesTheTimesChangesNothing) {
    for (int mode : {0, 7}) {
        EXPECT_TRUE(RestoreTaggedFileTimes((images_ / "a.jpg").string(), kTagged, mode));
        EXPECT_TRUE(RestoreTaggedFileTimes((images_ / "out-link.jpg").string(), kTagged, mode));
        EXPECT_EQ(Modified(images_ / "a.jpg"), kOld);
        EXPECT_EQ(Modified(scratch_.path() / "outside" / "v.jpg"), kOld);
    }
    EXPECT_TRUE(RestoreTaggedFileTimes((images_ / "a.jpg").string(), kTagged, 1));
    EXPECT_EQ(Modified(images_ / "a.jpg"), kTagged);
}

}  // namespace
}  // namespace lum
