// Tag writes through the real LumServer with a real tag-writer script: a stop signal during a
// write that takes a second waits for it, the history survives a restart in keywords.dat, an
// empty perlexif is warned about once, and a kill -9 in the middle of a batch of writes
// leaves every slot of database.dat whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue.h"
#include "tests/support/program_harness.h"

namespace lum::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A record of 48 fields for an image: path, file time, size, then empty fields.
std::string PlainRecord(const std::string& path) {
    std::string record = path + "|1|10|";
    for (int field = 3; field < kFieldCount; ++field) record += '|';
    return record;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class TaggingProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(BuiltProgram("LumServer").empty()) << "LumServer is not built";
        // The tag writer takes a second and then leaves its mark.
        app_.WriteFile("tw.sh", "#!/bin/sh\nsleep 1\necho applied >> '" +
                                    app_.Path("applied").string() + "'\n");
        fs::permissions(app_.Path("tw.sh"), fs::perms::owner_all);
    }

    // n images with plain records as the catalogue; their paths.
    std::vector<std::string> Catalogue(int n) {
        std::vector<std::string> paths;
        std::string content;
        for (int i = 0; i < n; ++i) {
            const std::string relative = "images/i" + std::to_string(i) + ".jpg";
            app_.WriteFile(relative, "not really a jpeg");
            paths.push_back(app_.Path(relative).string());
            AppendSlot(content, PlainRecord(paths.back()));
        }
        app_.WriteFile("database.dat", content);
        return paths;
    }

    TempAppFolder app_;
};

TEST_F(TaggingProgram, StopSignalsWaitForARunningTagWriteAndTheHistoryOutlivesIt) {
    const std::vector<std::string> paths = Catalogue(2);
    app_.WriteConfig("perlexif " + app_.Path("tw.sh").string() + "\n");
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        fs::remove(app_.Path("applied"));
        fs::remove(app_.Path("logs/tx.log"));
        fs::remove(app_.Path("keywords.dat"));
        RunningProgram server;
        ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
        GetReply reply;
        std::thread write([&] {
            reply = HttpGet(app_.Port(), "/lum?c=ts&file=" + paths[1] + "&hl=Harbour%20at%20dawn",
                            20s, kWriteProof);
        });
        // The line is written before the tag writer starts; stop the program while it runs.
        // (Not an assertion: the writing thread must be joined below whatever happens.)
        EXPECT_TRUE(server.WaitFor([&] { return app_.ReadFile("logs/tx.log") != ""; }));
        server.Signal(signal);
        write.join();
        ASSERT_TRUE(server.WaitForExit()) << server.Output();
        EXPECT_EQ(server.ExitCode(), 0) << server.Output();
        EXPECT_NE(reply.body.find("X200 OK " + paths[1] + "\r\n"), std::string::npos) << reply.body;
        EXPECT_EQ(app_.ReadFile("applied"), "applied\n");
        const std::string database = app_.ReadFile("database.dat");
        // The script wrote nothing an image reader can read, so once the write ended the
        // record was left for the next rescan: its file time is emptied.
        EXPECT_EQ(database.substr(kSlotSize, paths[1].size() + 5), paths[1] + "||10|");
        EXPECT_EQ(database.size(), 2 * kSlotSize);
        EXPECT_NE(app_.ReadFile("keywords.dat").find("Harbour at dawn\r\n"), std::string::npos);
        // A tag writer is configured: no warning about one.
        EXPECT_EQ(app_.ReadFile("logs/server.log").find("No tag writer configured"),
                  std::string::npos);
    }
    {
        // After a restart the title is still offered: it came back from keywords.dat.
        RunningProgram server;
        ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
        const GetReply reply = HttpGet(app_.Port(), "/lum?c=ts", 5s, kWriteProof);
        EXPECT_NE(reply.body.find("\r\nHarbour At Dawn\r\n"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("X204 NO DATA\r\n"), std::string::npos);
        server.Signal(SIGTERM);
        ASSERT_TRUE(server.WaitForExit()) << server.Output();
    }
}

TEST_F(TaggingProgram, EmptyTagWriterIsWarnedAboutOnceAndEditsStillReachTheCatalogue) {
    const std::vector<std::string> paths = Catalogue(1);
    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    for (const char* title : {"One", "Two"}) {
        const GetReply reply =
            HttpGet(app_.Port(), "/lum?c=us&file=" + paths[0] + "&rad1=3&hl=" + title, 5s,
                    kWriteProof);
        EXPECT_EQ(reply.body, "X200 OK " + paths[0] + "\r\n");
    }
    EXPECT_NE(app_.ReadFile("database.dat").find("|Two|"), std::string::npos);
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(Count(app_.ReadFile("logs/server.log"), "No tag writer configured"), 1u);
    EXPECT_FALSE(app_.Exists("applied"));
}

TEST_F(TaggingProgram, KillDuringABatchOfWritesLeavesEverySlotWhole) {
    const std::vector<std::string> paths = Catalogue(16);
    // A quick tag writer, so slots are being rewritten when the kill comes.
    app_.WriteFile("quick.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(app_.Path("quick.sh"), fs::perms::owner_all);
    app_.WriteConfig("perlexif " + app_.Path("quick.sh").string() + "\n");
    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) {
                HttpGet(app_.Port(),
                        "/lum?c=ts&file=" + paths[i] + "&hl=T" + std::to_string(round) + "&kw=" +
                            std::string(static_cast<size_t>(10 * round), 'k'),
                        2s, kWriteProof);
            }
        });
    }
    ASSERT_TRUE(server.WaitFor([&] { return Count(app_.ReadFile("logs/tx.log"), "\n") >= 40; }));
    server.Signal(SIGKILL);
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(server.WaitForExit());

    const std::string database = app_.ReadFile("database.dat");
    ASSERT_EQ(database.size(), 16 * kSlotSize);
    for (size_t slot = 0; slot < 16; ++slot) {
        const std::string text = database.substr(slot * kSlotSize, kSlotSize);
        EXPECT_EQ(text.find('\n'), kSlotSize - 1) << "slot " << slot;
        EXPECT_EQ(text.substr(0, paths[slot].size() + 1), paths[slot] + "|") << "slot " << slot;
        const std::string record = text.substr(0, text.find_last_not_of(" \n") + 1);
        EXPECT_EQ(Count(record, "|"), static_cast<size_t>(kFieldCount)) << record;
    }
}

}  // namespace
}  // namespace lum::test
