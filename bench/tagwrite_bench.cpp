// Tag-write benchmark on 24-megapixel JPEGs made at bench time: the real LumServer with
// lumora-tagwriter configured in a temporary app folder, against the exiv2 command line.
//   - one tag write: the latency of one "c=ts" request (one client; the answer comes after the
//     tag writer has rewritten the file), against one "exiv2 -M" command setting the same five
//     IPTC items (headline, keywords, urgency, city, country) on a copy of the same file, then
//     syncing that file and its folder as the tag writer does;
//   - an update of FILES images through the page's requests ("c=us", one after the other, as
//     the Update page sends them), against a loop of FILES such exiv2 commands.
//
//   tagwrite_bench [FILES=100] [RUNS=9]
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_photo.h"
#include "bench/bench_util.h"
#include "core/catalogue.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"

namespace fs = std::filesystem;
using lum::bench::Median;
using lum::bench::Now;
using lum::bench::RunSeconds;
using namespace std::chrono_literals;

namespace {

std::string PlainRecord(const std::string& path) {
    std::string record = path + "|1|10|";
    for (int field = 3; field < lum::kFieldCount; ++field) record += '|';
    return record;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// exiv2 leaves what it wrote to the page cache; a tag write is lasting before it is answered
// (the file and its folder synced), so the exiv2 command is followed by the same syncs.
std::string Exiv2Command(const std::string& path, int i) {
    const std::string n = std::to_string(i);
    return "exiv2 -M'set Iptc.Application2.Headline Harbour " + n +
           "' -M'set Iptc.Application2.Keywords Sea' -M'set Iptc.Application2.Urgency 3'"
           " -M'set Iptc.Application2.City Porto' -M'set Iptc.Application2.CountryName Portugal' " +
           Quoted(path) + " && sync " + Quoted(path) + " " +
           Quoted(fs::path(path).parent_path().string());
}

bool Answered(const lum::test::GetReply& reply, const std::string& path) {
    const bool ok = reply.body.ends_with("X200 OK " + path + "\r\n");
    if (!ok)
        std::fprintf(stderr, "unexpected answer for %s: %s\n", path.c_str(), reply.body.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    if (files < 1 || runs < 1 || lum::test::BuiltProgram("lumora-tagwriter").empty()) {
        std::fprintf(stderr,
                     "usage: tagwrite_bench [FILES=100] [RUNS=9] (needs LumServer and "
                     "lumora-tagwriter built)\n");
        return 2;
    }
    if (std::system("exiv2 --version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "exiv2 is not installed\n");
        return 2;
    }

    lum::test::TempAppFolder app("lum_tagbench_");
    const std::string root = app.Root().string();
    app.WriteConfig("perlexif \"" + root + "/lumora-tagwriter\" \"" + root + "/logs/tx.log\" \"" +
                    root + "/lumora.cfg\"\ncopyright (c) Bench\n");

    // One photo with camera Exif, copied: FILES for our writes, RUNS more for the single writes,
    // and the same again for exiv2.
    std::fprintf(stderr, "making a 24-megapixel JPEG ...\n");
    const std::vector<uint8_t> photo = lum::bench::MakePhoto(7);
    const std::string master = app.Path("master.jpg").string();
    lum::fixtures::WriteFile(master, std::string(photo.begin(), photo.end()));
    lum::fixtures::AddTags(master, lum::fixtures::ImageTags()
                                       .Exif("Exif.Image.Make", "Benchcam")
                                       .Exif("Exif.Image.Model", "B-24")
                                       .Exif("Exif.Photo.DateTimeOriginal", "2024:05:01 10:00:00"));
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
    std::string catalogue;
    for (int i = 0; i < files + runs; ++i) {
        ours.push_back(app.Path("images/o" + std::to_string(i) + ".jpg").string());
        theirs.push_back(app.Path("peer/p" + std::to_string(i) + ".jpg").string());
        fs::create_directories(fs::path(theirs.back()).parent_path());
        fs::copy_file(master, ours.back());
        fs::copy_file(master, theirs.back());
        lum::AppendSlot(catalogue, PlainRecord(ours.back()));
    }
    app.WriteFile("database.dat", catalogue);
    std::fprintf(stderr, "%d copies of %.1f MB each\n", files + runs,
                 static_cast<double>(fs::file_size(master)) / 1e6);
    std::system("sync");

    lum::test::RunningProgram server;
    if (app.Start(server, "LumServer") != 0 || !server.WaitFor([&] {
            return lum::test::HttpGet(app.Port(), "/Wait.xsl", 500ms).status == 200;
        })) {
        std::fprintf(stderr, "LumServer did not start: %s\n", server.Output().c_str());
        return 1;
    }

    // One tag write at a time: each request on a file of its own.
    std::vector<double> single;
    std::vector<double> singlePeer;
    for (int r = 0; r < runs; ++r) {
        const std::string& path = ours[static_cast<size_t>(files + r)];
        const double start = Now();
        const auto reply =
            lum::test::HttpGet(app.Port(),
                               "/lum?c=ts&file=" + path + "&hl=Harbour%20" + std::to_string(r) +
                                   "&kw=Sea&ur=3&ct=Porto&st=&cy=Portugal",
                               60s, lum::test::kWriteProof);
        single.push_back(Now() - start);
        if (!Answered(reply, path)) return 1;
        singlePeer.push_back(RunSeconds(Exiv2Command(theirs[static_cast<size_t>(files + r)], r)));
    }

    // The update: one request per image, one after the other.
    double start = Now();
    for (int i = 0; i < files; ++i) {
        const std::string& path = ours[static_cast<size_t>(i)];
        const auto reply = lum::test::HttpGet(
            app.Port(),
            "/lum?c=us&file=" + path + "&rad1=3&hl=Harbour%20" + std::to_string(i) +
                "&rad2=3&kw=Sea&rad3=3&ct=Porto&rad5=3&cy=Portugal",
            60s, lum::test::kWriteProof);
        if (!Answered(reply, path)) return 1;
    }
    const double update = Now() - start;
    const std::string script = app.Path("peer.sh").string();
    {
        std::ofstream out(script);
        for (int i = 0; i < files; ++i)
            out << Exiv2Command(theirs[static_cast<size_t>(i)], i) << "\n";
    }
    const double updatePeer = RunSeconds("sh " + Quoted(script));

    server.Signal(SIGTERM);
    server.WaitForExit();
    const std::string writerLog = app.ReadFile("logs/tagwriter.log");
    if (writerLog.find("Skipped") != std::string::npos) {
        std::fprintf(stderr, "the tag writer skipped lines:\n%s", writerLog.c_str());
        return 1;
    }

    const double oursSingle = Median(single);
    const double theirsSingle = Median(singlePeer);
    std::printf("| benchmark | Lumora | exiv2 | ratio |\n|---|---|---|---|\n");
    std::printf("| one tag write (median of %d), c=ts vs exiv2 -M and sync | %.1f ms | %.1f ms | %.2f |\n",
                runs, oursSingle * 1e3, theirsSingle * 1e3, oursSingle / theirsSingle);
    std::printf(
        "| update of %d images, c=us requests vs %d exiv2 commands and syncs | %.2f s | %.2f s | %.2f |\n",
        files, files, update, updatePeer, update / updatePeer);
    return 0;
}
