// File helpers: whole reads that refuse folders, writes through symbolic links, the removal of
// killed writers' temp files, and the lock.
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
protected:
    // Each test gets its own temporary folder from dir_, and Path joins a bare name onto it, so
    // the tests never see each other's files.
    std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
    test::ScopedTempDir dir_{"lum-file-"};
};

TEST_F(FileTest, ReadWholeFileReadsFilesAndRefusesFolders) {
    std::ofstream(Path("a.txt")) << "abc\n";
    std::string out;
    // ReadWholeFile returns an errno value, with 0 for success.
    EXPECT_EQ(ReadWholeFile(Path("a.txt"), out), 0);
    EXPECT_EQ(out, "abc\n");
    fs::create_directory(Path("folder.dat"));
    // A folder is refused with EISDIR rather than read as empty.
    EXPECT_EQ(ReadWholeFile(Path("folder.dat"), out), EISDIR);
    EXPECT_EQ(ReadWholeFile(Path("missing"), out), ENOENT);
    // The failed reads leave out empty, not holding the earlier "abc\n".
    EXPECT_EQ(out, "");
}

TEST_F(FileTest, AtomicWriteReplacesTheLinkTargetAndKeepsTheLink) {
    fs::create_directory(Path("data"));
    std::ofstream(Path("data/real.dat")) << "old";
    fs::create_symlink("data/real.dat", Path("link.dat"));    // relative to the link's folder
    fs::create_symlink(Path("link.dat"), Path("link2.dat"));  // a chain of links
    std::string error;
    // The write follows the chain link2.dat to link.dat to data/real.dat: only the final file's
    // contents change, and both links stay links.
    ASSERT_TRUE(WriteFileAtomically(Path("link2.dat"), "new", error)) << error;
    EXPECT_TRUE(fs::is_symlink(Path("link.dat")));
    EXPECT_TRUE(fs::is_symlink(Path("link2.dat")));
    EXPECT_EQ(test::ReadFileBytes(Path("data/real.dat")), "new");
    // ResolveLinks resolves the relative link against its own folder, and a name that does not
    // exist comes back unchanged.
    EXPECT_EQ(ResolveLinks(Path("link2.dat")), Path("data/real.dat"));
    EXPECT_EQ(ResolveLinks(Path("plain")), Path("plain"));
}

TEST_F(FileTest, StaleTempFilesOfTheSameNameOnlyAreRemoved) {
    for (const char* name :
         {"db.dat.tmp.123.0", "db.dat.tmp.9.14", "db.dat", "db.dat.tmp.", "db.dat.tmp.1x.2",
          "db.dat.tmp.12", "other.dat.tmp.1.2", "xdb.dat.tmp.1.2", "db.dat.tmp.1.2.3"})
        std::ofstream(Path(name)) << "x";
    // Only names of the form db.dat.tmp.<digits>.<digits> go, such as db.dat.tmp.123.0. A single
    // number (db.dat.tmp.12), a non-digit (1x), three numbers, an empty tail, or another base name
    // (other.dat, xdb.dat) all stay.
    RemoveStaleTempFiles(Path("db.dat"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        left.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"db.dat", "db.dat.tmp.", "db.dat.tmp.1.2.3",
                                              "db.dat.tmp.12", "db.dat.tmp.1x.2",
                                              "other.dat.tmp.1.2", "xdb.dat.tmp.1.2"}));
}

TEST_F(FileTest, WriterWithoutCommitLeavesNothingAndFailuresAreReported) {
    {
        AtomicFileWriter writer;
        ASSERT_EQ(writer.Open(Path("out.dat")), 0);
        ASSERT_EQ(writer.Write("part"), 0);
    }
    // A writer dropped without Commit removes its temporary file, so the folder is empty again.
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    AtomicFileWriter writer;
    // Opening in a folder that does not exist fails with ENOENT, and the later Write and Commit on
    // that writer report errors.
    EXPECT_EQ(writer.Open(Path("no/such/out.dat")), ENOENT);
    EXPECT_NE(writer.Write("x"), 0);
    EXPECT_NE(writer.Commit(), 0);
}

TEST_F(FileTest, LockShutsOutASecondHolderUntilReleased) {
    FileLock first(Path("x.lock"));
    ASSERT_TRUE(first.Held());
    // With DontBlock the second lock returns at once, unheld and with EWOULDBLOCK, instead of
    // waiting for the first.
    FileLock second(Path("x.lock"), FileLock::Wait::DontBlock);
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(second.Error(), EWOULDBLOCK);
    first.Release();
    // After Release the same lock file can be taken again.
    FileLock third(Path("x.lock"), FileLock::Wait::DontBlock);
    EXPECT_TRUE(third.Held());
}

}  // namespace
}  // namespace lum
