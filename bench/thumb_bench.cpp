// Thumbnail benchmark: the first thumbnail pass over 24-megapixel JPEGs against vipsthumbnail
// and against djpeg's 1/8 decode (the decode floor), each as parallel batches over the same
// files, in files per second; then an unchanged second pass over a large collection.
//
//   thumb_bench [WORK_DIR=/tmp/lumora-thumb-bench] [PHOTOS=200] [TINY=10000] [RUNS=3]
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_photo.h"
#include "bench/bench_util.h"
#include "cataloguer/scan.h"
#include "cataloguer/thumbnail_pass.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "imagekit/image.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;
using lum::image::Format;
using lum::image::Image;

using lum::bench::MakePhoto;
using lum::bench::Median;
using lum::bench::Now;
using lum::bench::RunSeconds;

namespace {

// Used both as the number of parallel shell loops for the peer tools and as Lumora's ThumbThreads,
// so every contender works with the same eight workers.
constexpr int kBatches = 8;
// Photo i takes sources[i % 8], so with 200 photos each distinct picture is written 25 times.
constexpr int kSources = 8;  // distinct pictures, copied round the photo files




// getloadavg returns how many samples it filled; anything short of all three gives "?". It is
// printed at the start and end so a busy machine shows up next to the figures.
std::string Load() {
    double avg[3] = {};
    if (getloadavg(avg, 3) != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
    return text;
}


// Catalogues paths as the scan would (file time first), for the pass to read.
void Catalogue(const std::vector<std::string>& paths) {
    // Clearing the scan lists and the record map first lets the second, tiny collection replace
    // the photo collection rather than add to it.
    lum::ScanPaths.clear();
    lum::ScanIds.clear();
    lum::RecordMap.Clear();
    for (const auto& path : paths) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        // The record is the file time, then 46 '|' characters and one more, so the pass sees the
        // remaining columns present but empty.
        const auto id = lum::RecordMap.Set(path, lum::FileTimeText(st) + std::string(46, '|') + "|");
        // The path is taken back from RecordMap by id, so ScanPaths holds the stored copy.
        lum::ScanPaths.push_back(lum::RecordMap.Path(id));
    }
}

double PassSeconds() {
    // Both counters are reset here, so ThumbsUpdated read after a call covers only that one pass.
    lum::ThumbsChecked = 0;
    lum::ThumbsUpdated = 0;
    const double start = Now();
    lum::MakeThumbnails();
    return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? argv[1] : "/tmp/lumora-thumb-bench";
    const int photos = argc > 2 ? std::atoi(argv[2]) : 200;
    const int tiny = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
    // Anything left from an earlier run is wiped, so old thumbnails or peer output cannot make a
    // pass look cheaper.
    fs::remove_all(work);
    const fs::path images = work / "photos", thumbs = work / "thumbs", peer = work / "peer";
    fs::create_directories(images);

    std::printf("load average at start: %s\n", Load().c_str());
    // The pictures, made in parallel, then copied round the files.
    std::vector<std::vector<uint8_t>> sources(kSources);
    {
        // Each thread fills only its own slot sources[i], with seed i + 1, so the threads share no
        // element and the eight pictures differ.
        std::vector<std::thread> makers;
        for (int i = 0; i < kSources; ++i)
            makers.emplace_back([&, i] { sources[i] = MakePhoto(static_cast<uint32_t>(i + 1)); });
        for (auto& t : makers) t.join();
    }
    std::vector<std::string> paths;
    for (int i = 0; i < photos; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
        const std::string path = (images / name).string();
        const auto& bytes = sources[i % kSources];
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        paths.push_back(path);
    }
    // The average is taken over the eight distinct sources, not the photo files; the two agree
    // when photos is a multiple of 8.
    std::printf("%d photos of 6000 x 4000, quality 92, %zu bytes on average\n", photos, [&] {
        size_t total = 0;
        for (const auto& s : sources) total += s.size();
        return total / sources.size();
    }());

    // The peers' batch commands: 8 shell loops at once, each over every 8th file.
    std::string vips = "bash -c '", djpeg = "bash -c '";
    // Batch b gets files b, b + 8, b + 16 and so on; with 200 photos batch 0 holds 0 to 192, 25
    // files. Each loop ends in '&' so all run at once, and the closing "wait" makes RunSeconds
    // time the slowest batch.
    for (int b = 0; b < kBatches; ++b) {
        std::string list;
        for (int i = b; i < photos; i += kBatches) list += " " + paths[i];
        vips += "vipsthumbnail --size 200 -o " + peer.string() + "/%s.jpg" + list + " & ";
        djpeg += "(for f in" + list + "; do djpeg -scale 1/8 -outfile /dev/null $f; done) & ";
    }
    vips += "wait'";
    djpeg += "wait'";

    // The pass reads these globals; both folders end in '/', and the thread count matches the
    // peers' batch count.
    lum::ImageFolder = images.string() + "/";
    lum::ThumbFolder = thumbs.string() + "/";
    lum::ThumbSize = 200;
    lum::ThumbThreads = kBatches;
    Catalogue(paths);

    // Warm the page cache so every contender reads from memory.
    RunSeconds("cat " + images.string() + "/*.jpg > /dev/null");

    std::vector<double> ours, theirs, floor;
    for (int r = 0; r < runs; ++r) {
        // With the thumbnail folder gone, each timed pass is a first pass that has to make every
        // thumbnail.
        fs::remove_all(thumbs);
        ours.push_back(PassSeconds());
        // vipsthumbnail writes into peer, so the folder is emptied and made again before each run.
        fs::remove_all(peer);
        fs::create_directories(peer);
        theirs.push_back(RunSeconds(vips));
        floor.push_back(RunSeconds(djpeg));
    }
    // Files per second come from the median times; 200 photos with a median of 4 s give 50
    // files/s.
    const double a = photos / Median(ours), v = photos / Median(theirs), d = photos / Median(floor);
    std::printf("first pass, %d photos, threads 8, thumbsize 200 (medians of %d):\n", photos, runs);
    std::printf("  Lumora pass                       %7.1f files/s\n", a);
    std::printf("  vipsthumbnail --size 200, 8 batches %5.1f files/s   ours/vips  %.2f\n", v,
                a / v);
    std::printf("  djpeg -scale 1/8, 8 batches       %7.1f files/s   ours/djpeg %.2f\n", d, a / d);
    std::printf("  thumbs updated in the last pass: %d\n", lum::ThumbsUpdated.load());

    // The unchanged second pass over a large collection.
    fs::remove_all(work);
    // Files go 100 to a subfolder named i / 100, made on the first file of each; i = 250 lands in
    // folder "2", created at i = 200.
    std::vector<std::string> many;
    for (int i = 0; i < tiny; ++i) {
        const fs::path folder = images / std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        const std::string path = (folder / ("p" + std::to_string(i) + ".jpg")).string();
        lum::fixtures::WriteTinyJpeg(path);
        many.push_back(path);
    }
    Catalogue(many);
    // The thumbnail folder went with work, so this first pass makes every tiny thumbnail.
    const double first = PassSeconds();
    std::vector<double> second;
    // Nothing changes between these passes, so they time only the checking; the printed
    // ThumbsUpdated is from the last of them.
    for (int r = 0; r < runs; ++r) second.push_back(PassSeconds());
    std::printf(
        "%d tiny images: first pass %.3f s, unchanged second pass %.3f s (median of %d, "
        "%d updated)\n",
        tiny, first, Median(second), runs, lum::ThumbsUpdated.load());
    std::printf("load average at end: %s\n", Load().c_str());
    fs::remove_all(work);
    return 0;
}
