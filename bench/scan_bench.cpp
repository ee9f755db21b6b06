// Scan benchmark: the first scan of a generated collection against "exiv2 -pa" over the same
// files, and the rescan of a large unchanged tree against find printing time, size and path.
// Prints the medians and the ratios in one run.
//
//   scan_bench LUMORA_BINARY [WORK_DIR] [PHOTOS=4000] [TINY_FILES=100000] [RUNS=5]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

using lum::bench::Median;
using lum::bench::Now;
using lum::bench::RunSeconds;

namespace {



void WriteConfig(const fs::path& app, const fs::path& photos) {
    std::ofstream(app / "lumora.cfg") << "imagefolder " << photos.string() << "/\n"
                                      << "thumbfolder " << (app / "thumbs").string() << "/\n"
                                      << "extensions jpg, png, tif\n";
}

// Pairs the two commands A B A B ...; prepare runs before every A (untimed).
void Compare(const char* title, const std::string& ours, const std::string& theirs,
             const std::string& prepare, int runs) {
    std::vector<double> a, b, ratio;
    for (int i = 0; i < runs; ++i) {
        if (!prepare.empty()) std::system(prepare.c_str());
        a.push_back(RunSeconds(ours));
        b.push_back(RunSeconds(theirs));
        ratio.push_back(a.back() / b.back());
    }
    std::printf("%-42s lumora %8.3f s   peer %8.3f s   ratio %6.2f\n", title, Median(a), Median(b),
                Median(ratio));
}

// Runs "binary scan" in folder; returns the seconds it took and its peak resident memory.
std::pair<double, double> RunScanMeasured(const std::string& binary, const fs::path& folder) {
    std::fflush(stdout);  // or the child writes the buffered lines again
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        ::execl(binary.c_str(), binary.c_str(), "scan", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "warning: exit status %d from %s scan\n", status, binary.c_str());
    return {seconds, usage.ru_maxrss / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LUMORA_BINARY [WORK_DIR] [PHOTOS] [TINY_FILES] [RUNS]\n",
                     argv[0]);
        return 2;
    }
    std::string lumora = fs::absolute(argv[1]).string();
    fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "lumora-bench";
    int photos = argc > 3 ? std::atoi(argv[3]) : 4000;
    int tiny = argc > 4 ? std::atoi(argv[4]) : 100000;
    int runs = argc > 5 ? std::atoi(argv[5]) : 5;

    fs::remove_all(work);
    fs::path app1 = work / "first", app2 = work / "rescan";
    fs::create_directories(app1);
    fs::create_directories(app2);

    // Each comparison runs on 2 and on 8 processors (taskset), ours and the peer alike; the
    // peer gets as many processes as there are processors.
    const int cores[] = {2, 8};
    auto pinned = [](int n, const std::string& command) {
        return "taskset -c 0-" + std::to_string(n - 1) + " sh -c \"" + command + "\"";
    };

    // 1. First scan of a collection of photos with full metadata.
    fs::path collection = app1 / "photos";
    int made = lum::fixtures::MakeDemoCollection(collection.string(), photos, 7);
    WriteConfig(app1, collection);
    std::printf("first scan: %d photos\n", made);
    for (int n : cores) {
        const std::string title = "first scan vs xargs -P " + std::to_string(n) + " exiv2 -pa";
        Compare(title.c_str(),
                pinned(n, "cd '" + app1.string() + "' && '" + lumora + "' scan >/dev/null 2>&1"),
                pinned(n, "find '" + collection.string() + "' -type f -print0 | xargs -0 -P " +
                              std::to_string(n) + " -n 64 exiv2 -pa >/dev/null 2>&1"),
                "rm -f '" + (app1 / "database.dat").string() + "'", runs);
    }

    // 2. Rescan of a large unchanged tree of small image files.
    fs::path tree = app2 / "photos";
    int perFolder = 100;
    for (int i = 0; i < tiny; ++i) {
        fs::path folder = tree / ("y" + std::to_string(i / (perFolder * 20))) /
                          ("d" + std::to_string(i / perFolder));
        if (i % perFolder == 0) fs::create_directories(folder);
        lum::fixtures::WriteTinyJpeg((folder / ("IMG_" + std::to_string(i) + ".jpg")).string());
    }
    WriteConfig(app2, tree);
    std::printf("rescan: %d files\n", tiny);
    RunSeconds("cd '" + app2.string() + "' && '" + lumora + "' scan >/dev/null 2>&1");
    for (int n : cores) {
        const std::string title = "unchanged rescan vs find -printf, " + std::to_string(n) + " cpus";
        Compare(title.c_str(),
                pinned(n, "cd '" + app2.string() + "' && '" + lumora + "' scan >/dev/null 2>&1"),
                pinned(n, "find '" + tree.string() + "' -printf '%T@ %s %p\\\\n' >/dev/null"), "",
                runs);
    }

    // 3. First scan of the same large tree: time and peak memory (no catalogue yet, so every
    // file is read and every record written).
    std::vector<double> seconds, megabytes;
    for (int i = 0; i < runs; ++i) {
        fs::remove(app2 / "database.dat");
        auto [s, mb] = RunScanMeasured(lumora, app2);
        seconds.push_back(s);
        megabytes.push_back(mb);
    }
    std::printf("%-42s lumora %8.3f s   peak %8.1f MB\n", "first scan of the large tree",
                Median(seconds), Median(megabytes));

    fs::remove_all(work);
    return 0;
}
