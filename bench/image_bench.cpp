// Image benchmark: 24-megapixel JPEGs (6000 x 4000, quality 92, with Exif, half of them turned
// and half carrying an Adobe RGB profile) made in a work folder, then per file, in one run:
// our view pipeline (decode into a 1000 x 1000 box at a reduced scale, fit, turn upright,
// convert to sRGB, encode at quality 75) against "vipsthumbnail --size 1000x1000" over the same
// files in one warm batch, and against "djpeg -scale 1/4" decoding each file. Then the same
// through the web server: "GET /image?path=...&x=1000&y=1000" over 127.0.0.1, its latency with
// one client and its throughput with 8, against the same peers.
//
//   image_bench [WORK_DIR] [FILES=8] [RUNS=5] [REQUESTS=20]
//
// For timing one build against another (or against djpeg) from outside, as whole processes:
//   image_bench --make WORK_DIR [FILES=8]        makes the files in WORK_DIR/in and keeps them
//   image_bench --views WORK_DIR [REQUESTS=24]   one client asks the server, set up as LumServer
//                                                sets it up, for views of those files in turn;
//                                                prints processor time and minor page faults
//                                                per request after one warm view of each file
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "core/config.h"
#include "core/web.h"
#include "imagekit/color.h"
#include "imagekit/exif.h"
#include "imagekit/image.h"
#include "server/dispatch.h"
#include "server/engine.h"
#include "server/server_shell.h"
#include "tests/imagekit/kit_helpers.h"
#include "tests/support/fixtures.h"
#include "webapp/image_delivery.h"

namespace fs = std::filesystem;
using lum::image::Format;
using lum::image::Image;
using Bytes = std::vector<uint8_t>;

using lum::bench::MakePhoto;
using lum::bench::Median;
using lum::bench::Now;
using lum::bench::RunSeconds;

namespace {

// One APP2 ICC marker (the profile fits in one) right after the start of the file.
Bytes WithProfile(const Bytes& jpeg, const Bytes& profile) {
    const size_t length = 2 + 14 + profile.size();
    Bytes out = {0xFF,
                 0xD8,
                 0xFF,
                 0xE2,
                 static_cast<uint8_t>(length >> 8),
                 static_cast<uint8_t>(length & 255)};
    for (char c : std::string("ICC_PROFILE")) out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
    out.push_back(1);
    out.push_back(1);
    out.insert(out.end(), profile.begin(), profile.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The view pipeline on one file: what the image answer does between reading and sending.
size_t ViewPipeline(const std::string& path, int box_x, int box_y) {
    const lum::image::ExifRead exif = lum::image::ReadExif(path, false);
    Image image;
    image.SetJpegDecodeSize(box_x, box_y);
    image.SetConvertToSrgb(true);
    if (!exif.ok || !image.Load(path, Format::Jpeg)) return 0;
    const int orientation = lum::image::OrientationFromText(exif.orientation);
    const lum::FittedSize fit =
        lum::FitIntoBox(image.SourceWidth(), image.SourceHeight(), box_x, box_y,
                        lum::image::OrientationSwapsSides(orientation));
    image.Resample(fit.width, fit.height);
    image.Orient(orientation);
    image.ConvertPendingToSrgb();
    image.SetJpegQuality(75);
    Bytes out;
    image.Encode(Format::Jpeg, out);
    return out.size();
}

// Makes the benchmark's photos in folder: 6000 x 4000, Exif, every other one turned by a
// quarter and every other one carrying an Adobe RGB profile.
std::vector<std::string> MakePhotos(const fs::path& folder, int files) {
    fs::create_directories(folder);
    const Bytes profile = lum::image::test::AdobeRgbProfileBytes();
    std::vector<std::string> paths;
    std::printf("making %d files of 6000 x 4000 in %s\n", files, folder.c_str());
    for (int i = 0; i < files; ++i) {
        const std::string path = (folder / ("photo" + std::to_string(i) + ".jpg")).string();
        Bytes bytes = MakePhoto(static_cast<uint32_t>(i));
        if (i % 2 == 1) bytes = WithProfile(bytes, profile);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        lum::fixtures::AddTags(path, lum::fixtures::ImageTags()
                                         .Exif("Exif.Image.Make", "Bench")
                                         .Exif("Exif.Image.Model", "Camera 24")
                                         .Exif("Exif.Photo.DateTimeOriginal", "2024:05:01 10:00:00")
                                         .Exif("Exif.Image.Orientation", i % 4 < 2 ? "1" : "6"));
        paths.push_back(path);
    }
    return paths;
}

// One GET over 127.0.0.1; the number of bytes of the whole answer (0 on failure).
size_t Fetch(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t total = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                total += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return total;
}

std::string ViewTarget(const std::string& path) {
    return "/image?path=" + lum::UrlEncode(path) + "&x=1000&y=1000";
}

// The server in this process, answering /image for files under folder.
int StartImageServer(const fs::path& folder) {
    lum::ProcessSettings.imageFolder = folder.string() + "/";
    // /image delivers only files of the configured extensions.
    lum::ProcessSettings.imageExtensions["jpg"] = 1;
    lum::ServerConfig.address = "127.0.0.1";
    lum::ServerConfig.port = 0;
    lum::ServerConfig.logFile = (folder.parent_path() / "access.log").string();
    auto& root = lum::RulesByDir["/"];
    root.dir = "/";
    root.pathName = folder.string();
    lum::RegisterPathHandler("/image", lum::HandleImageRequest);
    return lum::StartWebServer() == 0 ? lum::WebServerPort() : 0;
}

double ProcessorSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Views of the files made by --make, one request at a time, through the server as LumServer
// runs it (its allocator settings included). Exit status 1 when a view does not come.
int ServeViews(const fs::path& work, int requests) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(work / "in"))
        if (entry.path().extension() == ".jpg") paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    if (paths.empty()) {
        std::fprintf(stderr, "no photos in %s: make them with --make\n", (work / "in").c_str());
        return 1;
    }
    lum::SetServerAllocator();
    const int port = StartImageServer(work / "in");
    if (port == 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    int failed = 0;
    for (const auto& p : paths) failed += Fetch(port, ViewTarget(p)) < 1000;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < requests; ++i)
        failed += Fetch(port, ViewTarget(paths[i % paths.size()])) < 1000;
    ::getrusage(RUSAGE_SELF, &after);
    lum::StopWebServer();
    std::printf("%d views: %.1f ms processor time and %.0f minor page faults per view\n", requests,
                (ProcessorSeconds(after) - ProcessorSeconds(before)) * 1e3 / requests,
                static_cast<double>(after.ru_minflt - before.ru_minflt) / requests);
    if (failed > 0) std::fprintf(stderr, "%d views did not come\n", failed);
    return failed > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "--make" || mode == "--views") && argc > 2) {
        const fs::path work = argv[2];
        const int count = argc > 3 ? std::max(1, std::atoi(argv[3])) : mode == "--make" ? 8 : 24;
        if (mode == "--views") return ServeViews(work, count);
        MakePhotos(work / "in", count);
        return 0;
    }
    const fs::path work =
        argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "lumora-image-bench";
    const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const int requests = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
    fs::create_directories(work / "in");
    fs::create_directories(work / "vips");

    std::vector<std::string> paths = MakePhotos(work / "in", files);
    std::printf("file size %.1f MB\n", static_cast<double>(fs::file_size(paths[0])) / 1e6);

    std::string all;
    for (const auto& p : paths) all += " '" + p + "'";
    const std::string vips =
        "vipsthumbnail --size 1000x1000 -o '" + (work / "vips").string() + "/%s.jpg[Q=75]'" + all;
    std::string djpeg = "for f in" + all + "; do djpeg -scale 1/4 -outfile /dev/null \"$f\"; done";

    // Warm everything once: the page cache and each tool.
    for (const auto& p : paths) ViewPipeline(p, 1000, 1000);
    RunSeconds(vips);
    RunSeconds(djpeg);

    std::vector<double> ours, theirs_vips, theirs_djpeg, ratio_vips, ratio_djpeg;
    for (int r = 0; r < runs; ++r) {
        const double start = Now();
        for (const auto& p : paths) ViewPipeline(p, 1000, 1000);
        ours.push_back((Now() - start) / files);
        theirs_vips.push_back(RunSeconds(vips) / files);
        theirs_djpeg.push_back(RunSeconds(djpeg) / files);
        ratio_vips.push_back(ours.back() / theirs_vips.back());
        ratio_djpeg.push_back(ours.back() / theirs_djpeg.back());
    }
    std::printf("per file, median of %d runs over %d files:\n", runs, files);
    std::printf("  lumora view pipeline        %7.1f ms\n", Median(ours) * 1e3);
    std::printf("  vipsthumbnail --size 1000   %7.1f ms   ratio %5.2f (target <= 1)\n",
                Median(theirs_vips) * 1e3, Median(ratio_vips));
    std::printf("  djpeg -scale 1/4            %7.1f ms   ratio %5.2f (target <= 1.5)\n",
                Median(theirs_djpeg) * 1e3, Median(ratio_djpeg));

    // Through the server: one client for the latency, 8 for the throughput.
    const int port = StartImageServer(work / "in");
    if (port == 0) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    constexpr int kClients = 8;
    for (const auto& p : paths)
        if (Fetch(port, ViewTarget(p)) < 1000) std::fprintf(stderr, "no image for %s\n", p.c_str());
    std::vector<double> latency, ratio_lat_vips, ratio_lat_djpeg, ours_rate, vips_rate, rate_ratio;
    for (int r = 0; r < runs; ++r) {
        std::vector<double> times;
        for (int i = 0; i < requests; ++i) {
            const double start = Now();
            Fetch(port, ViewTarget(paths[i % paths.size()]));
            times.push_back(Now() - start);
        }
        latency.push_back(Median(times));

        std::atomic<int> next{0};
        const int total = kClients * files;
        double start = Now();
        std::vector<std::thread> clients;
        for (int k = 0; k < kClients; ++k)
            clients.emplace_back([&] {
                for (int i; (i = next++) < total;) Fetch(port, ViewTarget(paths[i % paths.size()]));
            });
        for (auto& t : clients) t.join();
        ours_rate.push_back(total / (Now() - start));

        // The peers: one warm vipsthumbnail batch, djpeg per file, and 8 vipsthumbnail batches
        // side by side for the throughput.
        const double vips_file = RunSeconds(vips) / files;
        const double djpeg_file = RunSeconds(djpeg) / files;
        std::string parallel;
        for (int k = 0; k < kClients; ++k) {
            fs::create_directories(work / ("vips" + std::to_string(k)));
            parallel += "vipsthumbnail --size 1000x1000 -o '" +
                        (work / ("vips" + std::to_string(k))).string() + "/%s.jpg[Q=75]'" + all +
                        " & ";
        }
        parallel += "wait";
        vips_rate.push_back(total / RunSeconds(parallel));
        ratio_lat_vips.push_back(latency.back() / vips_file);
        ratio_lat_djpeg.push_back(latency.back() / djpeg_file);
        rate_ratio.push_back(ours_rate.back() / vips_rate.back());
    }
    lum::StopWebServer();
    std::printf("GET /image?x=1000&y=1000 over 127.0.0.1, median of %d runs:\n", runs);
    std::printf("  latency, one client, median of %d  %7.1f ms\n", requests, Median(latency) * 1e3);
    std::printf("    / vipsthumbnail per file (warm batch)   ratio %5.2f (target <= 1)\n",
                Median(ratio_lat_vips));
    std::printf("    / djpeg -scale 1/4 per file             ratio %5.2f (target <= 1.5)\n",
                Median(ratio_lat_djpeg));
    std::printf("  throughput, %d clients             %7.1f images/s\n", kClients,
                Median(ours_rate));
    std::printf("  %d vipsthumbnail batches at once   %7.1f images/s   ratio %5.2f (ours/theirs)\n",
                kClients, Median(vips_rate), Median(rate_ratio));
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
