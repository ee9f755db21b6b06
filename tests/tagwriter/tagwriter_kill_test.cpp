// lumora-tagwriter killed with SIGKILL half way through replacing a large image: the photo is
// never damaged, and the temp file the killed run left behind is gone after the next run,
// which applies the line the killed run never answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tagwriter/image_file.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> TempFiles(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) found.push_back(name);
    }
    return found;
}

TEST(TagWriterKillTest, AKilledWriteLeavesThePhotoWholeAndTheNextRunClearsItsTempFile) {
    test::ScopedTempDir dir{"lum_tagwriter_kill_"};
    const fs::path root = dir.path();
    fs::create_directories(root / "logs");
    fs::create_directories(root / "images");
    ASSERT_TRUE(fixtures::WriteFile((root / "lumora.cfg").string(), "imagefolder images/\n"));
    const std::string name = "large.tif";
    const fs::path image = root / "images" / name;
    // Large enough that reading, writing and syncing its copy take a while.
    ASSERT_TRUE(fixtures::WriteTiff(image.string(), 4000, 4000, 7));
    const std::string prefix = tagwriter::TempFilePrefix(name);
    const fs::path txLog = root / "logs/tx.log";
    const fs::path built = test::BuiltProgram("lumora-tagwriter");
    ASSERT_FALSE(built.empty());

    // A kill lands while the temp file exists; the write may still win the race, so each
    // attempt asks for a new title until one kill leaves the temp file behind.
    std::string title;
    std::string killedBytes;
    bool left = false;
    for (int attempt = 0; attempt < 20 && !left; ++attempt) {
        const std::string before = test::ReadFileBytes(image);
        title = "Killed " + std::to_string(attempt);
        {
            std::ofstream log(txLog, std::ios::binary | std::ios::app);
            log << image.string() << '|' << title << "|.|.|.|.|.|.|0|\n";
            ASSERT_TRUE(log.flush());
        }
        test::RunningProgram writer;
        ASSERT_EQ(writer.Start({{built.string(), txLog.string(), (root / "lumora.cfg").string()},
                                root.string(),
                                {}}),
                  0);
        const bool seen =
            writer.WaitFor([&] { return !TempFiles(image.parent_path(), prefix).empty(); });
        writer.Signal(SIGKILL);
        ASSERT_TRUE(writer.WaitForExit());
        // Whole, either as it was or as written: never a part of the new file.
        const std::string after = test::ReadFileBytes(image);
        EXPECT_TRUE(after == before || after.find(title) != std::string::npos)
            << "the photo is neither the old file nor the written one";
        left = seen && !TempFiles(image.parent_path(), prefix).empty();
        killedBytes = after;
    }
    if (!left) GTEST_SKIP() << "no kill landed while the temp file existed";
    // Killed before its rename: the photo is the file as it was before that run.
    EXPECT_GT(killedBytes.size(), size_t{40'000'000});

    test::RunningProgram next;
    ASSERT_EQ(next.Start({{built.string(), txLog.string(), (root / "lumora.cfg").string()},
                          root.string(),
                          {}}),
              0);
    ASSERT_TRUE(next.WaitForExit());
    EXPECT_EQ(next.ExitCode(), 0) << next.Output();
    EXPECT_TRUE(TempFiles(image.parent_path(), prefix).empty());
    // The line the killed run never answered is applied now.
    const std::string output = next.Output();
    EXPECT_NE(output.find(std::to_string(fs::file_size(txLog)) + " applied"), std::string::npos)
        << output;
    const std::string written = test::ReadFileBytes(image);
    EXPECT_NE(written.find(title), std::string::npos);
}

}  // namespace
}  // namespace lum
