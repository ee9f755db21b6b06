// The tag writer as LumServer runs it: lumora-tagwriter configured in lumora.cfg as the install
// does, a tag write and updates through /lum requests, then `Lumora scan` reads the new tags
// back from the files; a request from another site changes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "tests/support/fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/program_harness.h"
#include "tests/support/small_mount.h"
#include "tests/support/tag_runs.h"
#include "tests/support/test_util.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;
using Records = std::map<std::string, std::vector<std::string>>;

class TagWriterServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(BuiltProgram("LumServer").empty());
        ASSERT_FALSE(BuiltProgram("lumora-tagwriter").empty());
        WriteConfig(TagWriterConfigLine(app_));
        ASSERT_TRUE(fixtures::WriteJpeg(Image("a.jpg"), 32, 24, 1));
        ASSERT_TRUE(fixtures::AddTags(
            Image("a.jpg"), fixtures::ImageTags()
                                .Iptc("Iptc.Application2.Headline", "Old")
                                .Exif("Exif.GPSInfo.GPSVersionID", "2 2 0 0", "Byte")
                                .Exif("Exif.GPSInfo.GPSLatitudeRef", "S", "Ascii")
                                .Exif("Exif.GPSInfo.GPSLatitude", "1/1 0/1 0/1", "Rational")
                                .Exif("Exif.GPSInfo.GPSLongitudeRef", "E", "Ascii")
                                .Exif("Exif.GPSInfo.GPSLongitude", "2/1 0/1 0/1", "Rational")));
        ASSERT_TRUE(fixtures::WriteTiff(Image("b.tif"), 32, 24, 2));
        ASSERT_TRUE(fixtures::WritePng(Image("c.png"), 32, 24, 3));
        ASSERT_NO_FATAL_FAILURE(ScanAppFolder(app_));
    }

    void WriteConfig(const std::string& tagWriterLine) {
        app_.WriteConfig(
            "extensions    jpg, png, tif\n"
            "copyright     (c) Studio\n" +
            tagWriterLine +
            "gpslatituderef N\n"
            "gpslatitude   59.913868\n"
            "gpslongituderef W\n"
            "gpslongitude  10.752245\n");
    }

    // Ends the server as SIGTERM does; it must end cleanly.
    static void StopServing(RunningProgram& server) {
        server.Signal(SIGTERM);
        ASSERT_TRUE(server.WaitForExit()) << server.Output();
        EXPECT_EQ(server.ExitCode(), 0);
    }

    // The records the server left, then the ones a scan without a catalogue reads from the
    // files alone.
    void WrittenAndScanned(Records& written, Records& scanned) {
        written = CatalogueRecords(app_);
        std::filesystem::remove(app_.Path(kDatabaseFileName));
        ASSERT_NO_FATAL_FAILURE(ScanAppFolder(app_));
        scanned = CatalogueRecords(app_);
    }

    std::string Image(const std::string& name) const {
        return app_.Path("images/" + name).string();
    }

    TempAppFolder app_{"lum_tagserver_"};
};

TEST_F(TagWriterServerTest, WritesThroughTheServerReachTheFilesAndTheNextScan) {
    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));

    const std::string a = Image("a.jpg");
    const std::string b = Image("b.tif");
    const std::string c = Image("c.png");
    GetReply reply =
        HttpGet(app_.Port(),
                "/lum?c=ts&file=" + a +
                    "&hl=Fjord%20at%20dawn&kw=sea,%20Boat&ur=2&ct=Oslo&st=Viken&cy=Norway",
                30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + a + "\r\n")) << reply.body;
    reply = HttpGet(app_.Port(), "/lum?c=us&file=" + a + "&delgps=1", 30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + a + "\r\n")) << reply.body;
    reply = HttpGet(app_.Port(), "/lum?c=us&file=" + b + "&addgps=1&addcopy=1&rad1=3&hl=Bay", 30s,
                    kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + b + "\r\n")) << reply.body;

    // From another site: refused, and neither the log nor the file changes.
    const std::string txLog = app_.ReadFile("logs/tx.log");
    const std::string cBytes = ReadFileBytes(c);
    const HttpReply refused =
        Exchange(app_.Port(),
                 "GET /lum?c=ts&file=" + c + "&hl=Evil HTTP/1.0\r\nHost: 127.0.0.1:" +
                     std::to_string(app_.Port()) + "\r\nOrigin: http://evil.example\r\n\r\n",
                 30000);
    EXPECT_NE(refused.body.find("X403 Cross-site request refused\r\n"), std::string::npos)
        << refused.raw;
    EXPECT_EQ(app_.ReadFile("logs/tx.log"), txLog);
    EXPECT_EQ(ReadFileBytes(c), cBytes);

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    const std::string writerLog = app_.ReadFile("logs/tagwriter.log");
    EXPECT_EQ(writerLog.find("Skipped"), std::string::npos) << writerLog;

    // The server rewrote the records with the files' new times and sizes, so a rescan would
    // keep them; without a catalogue every file is read again and only the files speak.
    std::filesystem::remove(app_.Path(kDatabaseFileName));
    ASSERT_NO_FATAL_FAILURE(ScanAppFolder(app_));
    auto records = CatalogueRecords(app_);
    ASSERT_EQ(records.size(), 3u);
    const std::vector<std::string>& fa = records[a];
    EXPECT_EQ(
        std::vector<std::string>(fa.begin() + FieldTitle, fa.begin() + FieldCountry + 1),
        (std::vector<std::string>{"Fjord at dawn", "Boat,Sea", "2", "Oslo", "Viken", "Norway"}));
    for (int field = FieldGpsVersion; field <= FieldGpsMapDatum; ++field)
        EXPECT_EQ(fa[field], "") << field;
    const std::vector<std::string>& fb = records[b];
    EXPECT_EQ(fb[FieldTitle], "Bay");
    EXPECT_EQ(fb[FieldCopyright], "(c) Studio");
    EXPECT_EQ(SixDecimals(fb[FieldGpsLatitude]), "59.913868");
    EXPECT_EQ(SixDecimals(fb[FieldGpsLongitude]), "-10.752245");
    EXPECT_EQ(records[c][FieldTitle], "");
}

// Control bytes typed into the texts are cleaned before anything is stored, as the scan
// cleans what it reads: the record the server writes is the record a fresh scan of the
// written file gives, and the transaction line holds no control byte.
TEST_F(TagWriterServerTest, ControlBytesInTypedTextsAreStoredAsAFreshScanReadsThem) {
    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    const std::string a = Image("a.jpg");
    const std::string b = Image("b.tif");
    GetReply reply = HttpGet(app_.Port(),
                             "/lum?c=ts&file=" + a +
                                 "&hl=Fjord%00at%01dawn%1B&kw=sea%7F,%0BBoat&ur=%0C2"
                                 "&ct=Os%1Blo&st=Vi%7Fken|x&cy=%01Norway%0B",
                             30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + a + "\r\n")) << reply.body;
    reply = HttpGet(app_.Port(), "/lum?c=us&file=" + b + "&rad1=3&hl=%07Bay%1B%00of%7Fseals&rad3=3"
                                 "&ct=%0CBergen",
                    30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + b + "\r\n")) << reply.body;
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0);

    const std::string txLog = app_.ReadFile("logs/tx.log");
    for (char c : txLog)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
            << static_cast<int>(c) << " in " << txLog;
    auto written = CatalogueRecords(app_);
    EXPECT_EQ(written[a][FieldTitle], "Fjord at dawn");
    EXPECT_EQ(written[a][FieldState], "Vi ken$x");
    EXPECT_EQ(written[b][FieldTitle], "Bay  of seals");
    std::filesystem::remove(app_.Path(kDatabaseFileName));
    ASSERT_NO_FATAL_FAILURE(ScanAppFolder(app_));
    auto scanned = CatalogueRecords(app_);
    for (const std::string& image : {a, b}) {
        for (int field = FieldTitle; field <= FieldCountry; ++field)
            EXPECT_EQ(written[image][field], scanned[image][field]) << image << " field " << field;
    }
}

// A catalogued image replaced by a link to a file outside the image folder: the writes are
// refused and logged, and the outside file keeps its bytes and times. A file value that
// forges a log line gives one escaped line in the event log.
TEST_F(TagWriterServerTest, LinksOutOfTheImageFolderAndForgedLogLinesAreRefused) {
    const std::string outside = app_.Path("outside").string();
    std::filesystem::create_directory(outside);
    const std::string victim = outside + "/victim.jpg";
    ASSERT_TRUE(fixtures::WriteJpeg(victim, 32, 24, 4));
    ASSERT_TRUE(fixtures::AddTags(
        victim, fixtures::ImageTags().Iptc("Iptc.Application2.Headline", "Victim")));
    const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);
    const std::string victimBytes = ReadFileBytes(victim);
    const std::string b = Image("b.tif");
    std::filesystem::remove(b);
    std::filesystem::create_symlink(victim, b);

    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    for (const std::string& query : {"c=ts&file=" + b + "&hl=Evil&kw=evil&ct=Evil",
                                     "c=us&file=" + b + "&rad1=3&hl=Evil&addcopy=1"}) {
        const GetReply reply = HttpGet(app_.Port(), "/lum?" + query, 30s, kWriteProof);
        EXPECT_TRUE(reply.body.ends_with("X403 Not a regular file inside the image folder\r\n"))
            << reply.body;
    }
    const std::string forged = "/x.jpg%0A2026-12-14%2010:00:00%20Forged%20line";
    for (const char* c : {"ts", "us"}) {
        const GetReply reply = HttpGet(app_.Port(), std::string("/lum?c=") + c + "&file=" +
                                                        forged + "&hl=T&rad1=3",
                                       30s, kWriteProof);
        EXPECT_TRUE(reply.body.ends_with("X404 NOT FOUND /x.jpg\\x0A2026-12-14 10:00:00 Forged "
                                         "line\r\n"))
            << reply.body;
    }
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0);

    EXPECT_EQ(ReadFileBytes(victim), victimBytes);
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_EQ(app_.ReadFile("logs/tx.log"), "");
    const std::string log = app_.ReadFile("logs/server.log");
    for (const char* who : {"DoWriteTags", "DoUpdate"}) {
        EXPECT_NE(log.find(std::string(who) +
                           " Refused, not a regular file inside the image folder: " + b),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(std::string(who) + " File Not Found: /x.jpg\\x0A2026-12-14 10:00:00 "
                                              "Forged line\r\n"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(log.find("\n2026-12-14 10:00:00 Forged line"), std::string::npos) << log;
}

// Regression: one image on a full disk left its line pending, and every later write of every
// image was answered "exit status 75"; the run that later applied the line left its record
// with the old title for good. Now the pending write says why, other images are written, and
// the record is left for the next rescan, which reads the title the later run wrote.
TEST_F(TagWriterServerTest, APendingLineHoldsBackOnlyItsImageAndTheRescanReadsItsLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    SmallMount full(app_.Path("images/full").string(), "256k");
    if (!full.Mounted()) GTEST_SKIP() << "mount(2) is not allowed here";
    const std::string d = Image("full/d.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(d, 32, 24, 4));
    ASSERT_NO_FATAL_FAILURE(ScanAppFolder(app_));
    const std::string filler = Image("full/filler");
    ASSERT_TRUE(FillDisk(filler));

    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    const std::string a = Image("a.jpg");
    const std::string b = Image("b.tif");
    GetReply reply = HttpGet(app_.Port(), "/lum?c=ts&file=" + d + "&hl=Full%20disk", 30s,
                             kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X500 Not saved yet: no space left on the disk of " +
                                     Image("full") + "\r\n"))
        << reply.body;
    reply = HttpGet(app_.Port(), "/lum?c=ts&file=" + a + "&hl=Other%20image", 30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + a + "\r\n")) << reply.body;
    // Room again: the next write of another image runs the writer, which applies d's line.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    reply = HttpGet(app_.Port(), "/lum?c=us&file=" + b + "&rad1=3&hl=Bay", 30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + b + "\r\n")) << reply.body;
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0);

    ASSERT_NO_FATAL_FAILURE(ScanAppFolder(app_));
    auto records = CatalogueRecords(app_);
    EXPECT_EQ(records[d][FieldTitle], "Full disk");
    EXPECT_EQ(records[a][FieldTitle], "Other image");
    EXPECT_EQ(records[b][FieldTitle], "Bay");
}

// After an update the record holds what a fresh scan of the written file reads, field by
// field: a camera's own position without a GPS version entry stays in the file (and out of
// the record) under "add the position", and keywords added to an image without any hold no
// empty keyword. Removing and adding together still replaces the position, a camera's file's
// too (its maker note left where it lies).
TEST_F(TagWriterServerTest, AfterAnUpdateTheRecordIsWhatAFreshScanReads) {
    const std::filesystem::path camera = CameraFixture("nikon_coolpix_p6000_gps.jpg");
    if (camera.empty()) GTEST_SKIP() << "the camera files are not here";
    const std::string e = Image("camera.jpg");
    const std::string f = Image("a.jpg");  // a position without a maker note
    const std::string g = Image("camera-replaced.jpg");
    std::filesystem::copy_file(camera, e);
    std::filesystem::copy_file(camera, g);
    ASSERT_NO_FATAL_FAILURE(ScanAppFolder(app_));

    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    GetReply reply = HttpGet(app_.Port(),
                             "/lum?c=us&file=" + e + "&addgps=1&rad2=4&kw=Batch%20Four", 30s,
                             kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + e + "\r\n")) << reply.body;
    reply = HttpGet(app_.Port(), "/lum?c=us&file=" + f + "&delgps=1&addgps=1", 30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + f + "\r\n")) << reply.body;
    reply = HttpGet(app_.Port(), "/lum?c=us&file=" + g + "&delgps=1&addgps=1", 30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + g + "\r\n")) << reply.body;
    ASSERT_NO_FATAL_FAILURE(StopServing(server));
    Records written, scanned;
    ASSERT_NO_FATAL_FAILURE(WrittenAndScanned(written, scanned));
    EXPECT_EQ(written[e], scanned[e]);
    EXPECT_EQ(scanned[e][FieldKeywords], "Batch Four");
    EXPECT_EQ(scanned[e][FieldGpsLatitude], "");
    EXPECT_EQ(SixDecimals(scanned[f][FieldGpsLatitude]), "59.913868");
    EXPECT_EQ(written[g], scanned[g]);
    EXPECT_EQ(SixDecimals(scanned[g][FieldGpsLatitude]), "59.913868");
}

// Regression: Update with the position stored the configured texts ("N", "59.913868") where a
// fresh scan of the written file stores Exiv2's ("North", "59.91386800"), and "Add" keywords to
// an image without any stored ",Batch Four". The record is now read from the written file.
TEST_F(TagWriterServerTest, AfterAnUpdateWithThePositionTheRecordIsWhatAFreshScanReads) {
    const std::string d = Image("d.jpg");
    ASSERT_TRUE(fixtures::WriteJpeg(d, 40, 30, 5));
    ASSERT_TRUE(fixtures::AddTags(d, fixtures::ImageTags()
                                         .Iptc("Iptc.Application2.Headline", "Old")
                                         .Exif("Exif.Image.Model", "Test Cam", "Ascii")));
    const std::string b = Image("b.tif");
    ASSERT_NO_FATAL_FAILURE(ScanAppFolder(app_));

    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    for (const std::string& image : {d, b}) {
        const GetReply reply = HttpGet(
            app_.Port(), "/lum?c=us&file=" + image + "&addgps=1&addcopy=1&rad2=4&kw=Batch%20Four",
            30s, kWriteProof);
        EXPECT_TRUE(reply.body.ends_with("X200 OK " + image + "\r\n")) << reply.body;
    }
    ASSERT_NO_FATAL_FAILURE(StopServing(server));
    Records written, scanned;
    ASSERT_NO_FATAL_FAILURE(WrittenAndScanned(written, scanned));
    for (const std::string& image : {d, b}) {
        SCOPED_TRACE(image);
        for (int field = 0; field < kFieldCount; ++field)
            EXPECT_EQ(written[image][field], scanned[image][field]) << "field " << field;
        EXPECT_EQ(scanned[image][FieldKeywords], "Batch Four");
        EXPECT_EQ(scanned[image][FieldCopyright], "(c) Studio");
        EXPECT_EQ(SixDecimals(scanned[image][FieldGpsLatitude]), "59.913868");
        EXPECT_EQ(SixDecimals(scanned[image][FieldGpsLongitude]), "-10.752245");
    }
    EXPECT_EQ(scanned[d][FieldTitle], "Old");
}

// Regression: an editor's save that renamed a new version over the image just before the tag
// writer ran left the record with the new file's time and size but the old pixel size, camera
// and title, and no rescan read it again. The record is what the file now at that path reads.
TEST_F(TagWriterServerTest, AFileSavedOverTheImageBeforeTheWriteIsWhatTheRecordReads) {
    const std::string a = Image("a.jpg");
    const std::string saved = app_.Path("saved.jpg").string();  // outside the image folder
    ASSERT_TRUE(fixtures::WriteJpeg(saved, 64, 48, 6));
    ASSERT_TRUE(fixtures::AddTags(saved, fixtures::ImageTags()
                                             .Iptc("Iptc.Application2.Headline", "Edited")
                                             .Iptc("Iptc.Application2.City", "Bergen")
                                             .Exif("Exif.Image.Model", "Other Cam", "Ascii")));
    // The editor saves once, as the tag writer starts.
    const std::string root = app_.Root().string();
    app_.WriteFile("save-then-write.sh",
                   "#!/bin/sh\nif [ -e '" + saved + "' ]; then mv -f '" + saved + "' '" + a +
                       "'; fi\nexec '" + root + "/lumora-tagwriter' \"$@\"\n");
    std::filesystem::permissions(app_.Path("save-then-write.sh"),
                                 std::filesystem::perms::owner_all);
    WriteConfig("perlexif      \"" + root + "/save-then-write.sh\" \"" + root +
                "/logs/tx.log\" \"" + root + "/lumora.cfg\"\n");

    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    const GetReply reply = HttpGet(app_.Port(), "/lum?c=us&file=" + a + "&rad1=3&hl=Fjord", 30s,
                                   kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + a + "\r\n")) << reply.body;
    ASSERT_NO_FATAL_FAILURE(StopServing(server));
    ASSERT_FALSE(std::filesystem::exists(saved));
    Records written, scanned;
    ASSERT_NO_FATAL_FAILURE(WrittenAndScanned(written, scanned));
    for (int field = 0; field < kFieldCount; ++field)
        EXPECT_EQ(written[a][field], scanned[a][field]) << "field " << field;
    EXPECT_EQ(scanned[a][FieldImageSize], "64 x 48");
    EXPECT_EQ(scanned[a][FieldTitle], "Fjord");
    EXPECT_EQ(scanned[a][FieldCity], "Bergen");
    EXPECT_EQ(scanned[a][FieldOfMetadataKey("Exiv2::model")], "Other Cam");
    EXPECT_EQ(scanned[a][FieldGpsLatitude], "");
}

// Regression: a line left for a later run (here the writer's first run stops with "try again")
// reached its file when the next write of another image ran the writer, but its record kept
// the old title until a rescan. The run that applies it brings the record along.
TEST_F(TagWriterServerTest, ALineALaterRunAppliesReachesItsRecordWithoutARescan) {
    const std::string a = Image("a.jpg");
    const std::string b = Image("b.tif");
    const std::string root = app_.Root().string();
    const std::string once = app_.Path("pending-once").string();
    app_.WriteFile("pending-once", "");
    app_.WriteFile("pending-once.sh", "#!/bin/sh\nif [ -e '" + once + "' ]; then rm -f '" + once +
                                          "'; exit 75; fi\nexec '" + root +
                                          "/lumora-tagwriter' \"$@\"\n");
    std::filesystem::permissions(app_.Path("pending-once.sh"), std::filesystem::perms::owner_all);
    WriteConfig("perlexif      \"" + root + "/pending-once.sh\" \"" + root + "/logs/tx.log\" \"" +
                root + "/lumora.cfg\"\n");

    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app_, server));
    GetReply reply = HttpGet(app_.Port(), "/lum?c=ts&file=" + a + "&hl=Later", 30s, kWriteProof);
    EXPECT_NE(reply.body.find("X500 Not saved yet: "), std::string::npos) << reply.body;
    reply = HttpGet(app_.Port(), "/lum?c=ts&file=" + b + "&hl=Bay", 30s, kWriteProof);
    EXPECT_TRUE(reply.body.ends_with("X200 OK " + b + "\r\n")) << reply.body;
    ASSERT_NO_FATAL_FAILURE(StopServing(server));
    Records written, scanned;
    ASSERT_NO_FATAL_FAILURE(WrittenAndScanned(written, scanned));
    for (const std::string& image : {a, b}) {
        SCOPED_TRACE(image);
        for (int field = 0; field < kFieldCount; ++field)
            EXPECT_EQ(written[image][field], scanned[image][field]) << "field " << field;
    }
    EXPECT_EQ(scanned[a][FieldTitle], "Later");
    EXPECT_EQ(scanned[b][FieldTitle], "Bay");
}

}  // namespace
}  // namespace lum::test
