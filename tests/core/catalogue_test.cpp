// The catalogue file: slot layout, the loader with its folder tables, file-time and size
// texts, the writers' lock and the atomic whole-file write.
#include "core/catalogue.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "tests/support/fixtures.h"
#include "tests/support/test_util.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

// Also notes, per message, whether another thread could take CatalogueLock meanwhile.
class CatalogueLogCapture : public test::LogCapture {
public:
    void OnLogMessage(int kind, const std::string& text) override {
        catalogueUnlocked.push_back(std::async(std::launch::async, [] {
                                        if (!CatalogueLock.try_lock()) return false;
                                        CatalogueLock.unlock();
                                        return true;
                                    }).get());
        test::LogCapture::OnLogMessage(kind, text);
    }
    std::vector<bool> catalogueUnlocked;  // one entry per message
};

// A slot built independently of AppendSlot: text, blanks to 1,023 bytes, a line feed.
std::string Slot(const std::string& record) {
    return record + std::string(kMaxRecordLength - record.size(), ' ') + "\n";
}

class CatalogueFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImageFolder = "/pics/";
        SetMainDialog(&log_);
    }
    void TearDown() override {
        SetMainDialog(nullptr);
        ImageFolder.clear();
    }
    // Names in the folder other than the ones given, e.g. leftover temp files.
    std::vector<std::string> OtherNames(const fs::path& dir, std::vector<std::string> known) {
        std::vector<std::string> others;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
        }
        return others;
    }

    // In this order so the tests leave the folder before it is removed.
    test::ScopedTempDir folder_{"lum-catalogue-"};
    test::ScopedChdir inFolder_{folder_.path()};
    CatalogueLogCapture log_;
};

TEST(AppendSlotTest, EveryRecordTakesExactlyOneSlot) {
    const std::string longRecord(1500, 'r');
    const struct {
        std::string record;
        std::string kept;  // the record text as it stands in the slot
    } cases[] = {
        {"", ""},
        {"/pics/a.jpg|1|", "/pics/a.jpg|1|"},
        {std::string(kMaxRecordLength, 'r'), std::string(kMaxRecordLength, 'r')},
        // Cut rather than let it push every later record off its slot.
        {longRecord, longRecord.substr(0, kMaxRecordLength)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.size());
        std::string out = "previous";
        AppendSlot(out, c.record);
        ASSERT_EQ(out.size(), 8 + kSlotSize);
        EXPECT_EQ(out.substr(0, 8), "previous");
        EXPECT_EQ(out.substr(8), Slot(c.kept));
    }
}

TEST_F(CatalogueFileTest, SlotNumbersStayRecordNumbers) {
    // A stray line break inside a slot must not split it into two records.
    const std::string file = Slot("/pics/a.jpg|1|") + Slot("/pics/x\ny.jpg|2|") + Slot("  \t  ") +
                             Slot("/pics/b c.jpg|  |") + Slot("/pics/\rd.jpg|\t\v\f") +
                             Slot("/pics/e.jpg|\n");
    ASSERT_TRUE(fixtures::WriteFile("cat.dat", file));
    CArrayEx<std::string> records{"stale"};
    bool shortLastSlot = true;
    ASSERT_TRUE(ReadCatalogueSlots("cat.dat", records, shortLastSlot));
    EXPECT_FALSE(shortLastSlot);
    EXPECT_EQ(records,
              (CArrayEx<std::string>{"/pics/a.jpg|1|", "/pics/x y.jpg|2|", "", "/pics/b c.jpg|  |",
                                     "/pics/ d.jpg|", "/pics/e.jpg|"}));
}

TEST_F(CatalogueFileTest, ShortLastSlotIsReadAndReported) {
    ASSERT_TRUE(fixtures::WriteFile("cat.dat", Slot("/pics/a.jpg|") + "/pics/b.jpg|   "));
    CArrayEx<std::string> records;
    bool shortLastSlot = false;
    ASSERT_TRUE(ReadCatalogueSlots("cat.dat", records, shortLastSlot));
    EXPECT_TRUE(shortLastSlot);
    EXPECT_EQ(records, (CArrayEx<std::string>{"/pics/a.jpg|", "/pics/b.jpg|"}));

    EXPECT_FALSE(ReadCatalogueSlots("missing.dat", records, shortLastSlot));
    EXPECT_TRUE(records.empty());

    fs::rename("cat.dat", kDatabaseFileName);
    EXPECT_EQ(LoadDatabase(), 0);
    EXPECT_EQ(CatalogueRecords.size(), 2u);
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0].first, LogWarning);
    EXPECT_NE(log_.messages[0].second.find("database.dat"), std::string::npos);
}

// Another program truncating the catalogue during a load: a mapped file would end the process
// with SIGBUS; a read only comes out short.
TEST_F(CatalogueFileTest, TruncatedWhileLoadingReadsShortInsteadOfFaulting) {
    std::string whole;
    for (int i = 0; i < 4000; ++i) whole += Slot("/pics/" + std::to_string(i) + ".jpg|1|2|");
    ASSERT_TRUE(fixtures::WriteFile(kDatabaseFileName, whole));
    std::atomic<bool> stop{false};
    std::thread truncator([&] {
        int fd = ::open(kDatabaseFileName, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (size_t round = 0; !stop; ++round) {
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(round % 5) * 4096 + 100), 0);
            ASSERT_EQ(::pwrite(fd, whole.data(), whole.size(), 0),
                      static_cast<ssize_t>(whole.size()));
        }
        ::close(fd);
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(LoadDatabase(), 0);
        ASSERT_LE(CatalogueRecords.size(), 4000u);
    }
    stop = true;
    truncator.join();
}

// A folder in the catalogue's place is the missing-file case, not an empty catalogue.
TEST_F(CatalogueFileTest, FolderNamedLikeTheCatalogueIsAMissingFile) {
    fs::create_directory(kDatabaseFileName);
    EXPECT_EQ(LoadDatabase(), 1);
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0], std::make_pair(int(LogFatal), std::string("Cannot open database: database.dat")));
}

TEST_F(CatalogueFileTest, FolderCountsCoverAncestorsAndListSortsWithoutCase) {
    ASSERT_TRUE(fixtures::WriteFile(kDatabaseFileName,
                                    Slot("/pics/a.jpg|1|2|") + Slot("/pics/2010/May/b.jpg|") +
                                        Slot("/pics/2010/May/c.jpg|") + Slot("/pics/B/x.jpg|") +
                                        Slot("/pics/a/y.jpg|") + Slot("/pics/a/z.jpg")));
    EXPECT_EQ(LoadDatabase(), 0);
    EXPECT_TRUE(log_.messages.empty());
    ASSERT_EQ(CatalogueRecords.size(), 6u);
    EXPECT_EQ(CatalogueRecords[1], "/pics/2010/May/b.jpg|");
    EXPECT_EQ((std::map<std::string, int>(FolderCounts.begin(), FolderCounts.end())),
              (std::map<std::string, int>{{"/pics/", 1},
                                          {"/pics/2010/", 0},
                                          {"/pics/2010/May/", 2},
                                          {"/pics/B/", 1},
                                          {"/pics/a/", 2}}));
    // Case is ignored: "a" comes before "B" although 'B' < 'a' in byte order.
    EXPECT_EQ(FolderList, (CArrayEx<std::string>{"/pics/", "/pics/2010/", "/pics/2010/May/",
                                                 "/pics/a/", "/pics/B/"}));
}

TEST_F(CatalogueFileTest, EmptyFileReplacesEarlierTables) {
    ASSERT_TRUE(fixtures::WriteFile(kDatabaseFileName, Slot("/pics/2010/a.jpg|")));
    ASSERT_EQ(LoadDatabase(), 0);
    ASSERT_EQ(FolderList.size(), 2u);
    ASSERT_TRUE(fixtures::WriteFile(kDatabaseFileName, ""));
    EXPECT_EQ(LoadDatabase(), 0);
    EXPECT_TRUE(CatalogueRecords.empty());
    EXPECT_TRUE(FolderCounts.empty());
    EXPECT_TRUE(FolderList.empty());
    EXPECT_TRUE(log_.messages.empty());
}

// The tables must not outlive the records they were counted from.
TEST_F(CatalogueFileTest, MissingFileClearsRecordsAndFolderTables) {
    ASSERT_TRUE(fixtures::WriteFile(kDatabaseFileName, Slot("/pics/2010/a.jpg|")));
    ASSERT_EQ(LoadDatabase(), 0);
    ASSERT_FALSE(FolderCounts.empty());
    fs::remove(kDatabaseFileName);

    EXPECT_EQ(LoadDatabase(), 1);
    EXPECT_TRUE(CatalogueRecords.empty());
    EXPECT_TRUE(FolderCounts.empty());
    EXPECT_TRUE(FolderList.empty());
    ASSERT_EQ(log_.messages.size(), 1u);
    EXPECT_EQ(log_.messages[0].first, LogFatal);
    EXPECT_EQ(log_.messages[0].second, "Cannot open database: database.dat");
    EXPECT_TRUE(log_.catalogueUnlocked[0]);
}

TEST(FileTextTest, LowThirtyTwoBitsAsSignedDecimal) {
    const struct {
        int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1700000000, "1700000000"},
        {0x7FFFFFFF, "2147483647"},
        {3000000000, "-1294967296"},
        {0xFFFFFFFF, "-1"},
        {(int64_t{1} << 32) + 5, "5"},
    };
    for (const auto& c : cases) {
        struct stat st {};
        st.st_mtime = static_cast<time_t>(c.value);
        st.st_size = static_cast<off_t>(c.value);
        EXPECT_EQ(FileTimeText(st), c.text) << c.value;
        EXPECT_EQ(FileSizeText(st), c.text) << c.value;
    }
}

TEST_F(CatalogueFileTest, FileLockShutsOutASecondWriterUntilReleased) {
    std::atomic<bool> secondHeld{false};
    std::thread second;
    {
        CatalogueFileLock first(kDatabaseFileName);
        ASSERT_TRUE(first.Held());
        EXPECT_TRUE(fs::exists("database.dat.lock"));
        second = std::thread([&] {
            CatalogueFileLock lock(kDatabaseFileName);
            secondHeld = lock.Held();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(secondHeld);
    }
    second.join();
    EXPECT_TRUE(secondHeld);
}

TEST_F(CatalogueFileTest, AtomicWriteReplacesWholeFileWithUmaskPermissions) {
    ASSERT_TRUE(fixtures::WriteFile("out.txt", std::string(5000, 'o')));
    const mode_t oldMask = ::umask(027);
    std::string error;
    const bool written = WriteFileAtomically("out.txt", "new\n", error);
    ::umask(oldMask);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(test::ReadFileBytes("out.txt"), "new\n");
    EXPECT_EQ(fs::status("out.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(OtherNames(".", {"out.txt"}).empty());

    ASSERT_TRUE(WriteFileAtomically("empty.txt", "", error)) << error;
    EXPECT_EQ(fs::file_size("empty.txt"), 0u);
}

TEST_F(CatalogueFileTest, FailedAtomicWriteKeepsTheOldFileAndLeavesNoTemp) {
    std::string error;
    EXPECT_FALSE(WriteFileAtomically("no/such/folder/out.txt", "x", error));
    EXPECT_EQ(error, "No such file or directory");

    // Fails at the rename, after the temp file was written.
    fs::create_directory("taken");
    ASSERT_TRUE(fixtures::WriteFile("taken/inside", "old"));
    error.clear();
    EXPECT_FALSE(WriteFileAtomically("taken", "x", error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory("taken"));
    EXPECT_EQ(test::ReadFileBytes("taken/inside"), "old");
    EXPECT_TRUE(OtherNames(".", {"taken"}).empty());
}

TEST_F(CatalogueFileTest, AtomicWriteIntoReadOnlyFolderKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    fs::create_directory("locked");
    ASSERT_TRUE(fixtures::WriteFile("locked/out.txt", "old"));
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    std::string error;
    EXPECT_FALSE(WriteFileAtomically("locked/out.txt", "new", error));
    EXPECT_EQ(error, "Permission denied");
    fs::permissions("locked", fs::perms::owner_all);
    EXPECT_EQ(test::ReadFileBytes("locked/out.txt"), "old");
    EXPECT_TRUE(OtherNames("locked", {"out.txt"}).empty());
}

// A figure of /proc/self/status ("VmRSS", "VmHWM") in KiB, -1 when missing.
long StatusKiB(const std::string& field) {
    const std::string status = test::ReadFileBytes("/proc/self/status");
    const size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

// Resets VmHWM to the current VmRSS; false where the kernel does not allow it.
bool ResetPeak() {
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

// Regression: the load read the whole file and then copied it into the records, peaking at
// about three times what it then held, and each reload kept the old catalogue's memory. Measured
// in a child process, so nothing else of the test run counts.
TEST_F(CatalogueFileTest, LoadPeaksNearWhatItHoldsAndReloadsGiveMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory back on purpose";
#endif
    constexpr int kRecords = 40000;
    {
        std::string content;
        content.reserve(kRecords * kSlotSize);
        for (int i = 0; i < kRecords; ++i) {
            std::string record = "/pics/f" + std::to_string(i % 400) + "/img" + std::to_string(i) +
                                 ".jpg|1|2|" + std::string(850, static_cast<char>('a' + i % 26)) + "|";
            AppendSlot(content, record);
        }
        std::ofstream(kDatabaseFileName, std::ios::binary) << content;
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        SetMainDialog(nullptr);
        {
            std::unique_lock<std::shared_mutex> lock(CatalogueLock);
            CArrayEx<std::string>().swap(CatalogueRecords);
            CMapEx<std::string, int>().swap(FolderCounts);
            CArrayEx<std::string>().swap(FolderList);
        }
        ::malloc_trim(0);
        long figures[7] = {};  // base, held after the first load, its peak, 4 reload peaks
        figures[0] = StatusKiB("VmRSS");
        if (!ResetPeak()) ::_exit(77);
        if (LoadDatabase() != 0 || CatalogueRecords.size() != kRecords) ::_exit(3);
        figures[1] = StatusKiB("VmRSS");
        figures[2] = StatusKiB("VmHWM");
        for (int reload = 0; reload < 4; ++reload) {
            ResetPeak();
            if (LoadDatabase() != 0) ::_exit(3);
            figures[3 + reload] = StatusKiB("VmHWM");
        }
        long last = StatusKiB("VmRSS");
        long out[8];
        std::copy(figures, figures + 7, out);
        out[7] = last;
        ::_exit(::write(pipeFds[1], out, sizeof out) == sizeof out ? 0 : 4);
    }
    ::close(pipeFds[1]);
    long figures[8] = {};
    const ssize_t got = ::read(pipeFds[0], figures, sizeof figures);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the peak RSS cannot be reset here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof figures));

    const long base = figures[0];
    const double held = static_cast<double>(figures[1] - base);
    ASSERT_GT(held, 30000.0) << "the records alone take more than 30 MB";
    EXPECT_LE(figures[2] - base, 1.2 * held) << "first load, KiB held " << held;
    for (int reload = 0; reload < 4; ++reload)
        EXPECT_LE(figures[3 + reload] - base, 1.2 * held) << "reload " << reload + 1;
    // The same memory after four reloads as after the first load (a page of slack per MB).
    EXPECT_LE(figures[7] - base, held * 1.01 + 1024) << "after four reloads";
}

}  // namespace
}  // namespace lum
