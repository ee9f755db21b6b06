// Scan benchmark: the first scan of a generated collection against "exiv2 -pa" over the same
// files, and the rescan of a large unchanged tree against find printing time, size and path
// (time, processor time and peak memory). Prints the medians and the ratios in one run.
//
//   scan_bench LUMORA_BINARY [WORK_DIR] [PHOTOS=4000] [TINY_FILES=100000] [RUNS=5]
#include <sched.h>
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

struct Measured {
    double seconds = 0;     // wall
    double cpu = 0;         // user and system, all threads
    double megabytes = 0;   // peak resident memory
};

// Runs argv in folder, pinned to the first cores processors (0: not pinned), its output thrown
// away; the times and peak memory from wait4.
Measured RunMeasured(const std::vector<std::string>& argv, const fs::path& folder, int cores) {
    std::fflush(stdout);  // or the child writes the buffered lines again
    const double start = Now();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (cores > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < cores; ++i) CPU_SET(i, &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
        }
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Measured m;
    m.seconds = Now() - start;
    m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.megabytes = usage.ru_maxrss / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "warning: exit status %d from %s\n", status, argv[0].c_str());
    return m;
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
    // Pairs A B A B ...: wall time, processor time (all threads, user and system) and peak
    // memory of each process, the ratios taken pair by pair.
    for (int n : cores) {
        std::vector<double> wall, peerWall, wallRatio, cpu, peerCpu, cpuRatio, peak;
        for (int i = 0; i < runs; ++i) {
            const Measured a = RunMeasured({lumora, "scan"}, app2, n);
            const Measured b = RunMeasured({"find", tree.string(), "-printf", "%T@ %s %p\n"}, app2, n);
            wall.push_back(a.seconds);
            peerWall.push_back(b.seconds);
            wallRatio.push_back(a.seconds / b.seconds);
            cpu.push_back(a.cpu);
            peerCpu.push_back(b.cpu);
            cpuRatio.push_back(a.cpu / b.cpu);
            peak.push_back(a.megabytes);
        }
        std::printf("unchanged rescan vs find -printf, %d cpus: lumora %.3f s   peer %.3f s   "
                    "ratio %.2f\n", n, Median(wall), Median(peerWall), Median(wallRatio));
        std::printf("  processor time: lumora %.3f s (%.2f us a file)   peer %.3f s (%.2f us)   "
                    "ratio %.2f   lumora peak %.1f MB\n",
                    Median(cpu), Median(cpu) * 1e6 / tiny, Median(peerCpu),
                    Median(peerCpu) * 1e6 / tiny, Median(cpuRatio), Median(peak));
    }

    // 3. First scan of the same large tree: time and peak memory (no catalogue yet, so every
    // file is read and every record written).
    std::vector<double> seconds, megabytes;
    for (int i = 0; i < runs; ++i) {
        fs::remove(app2 / "database.dat");
        const Measured m = RunMeasured({lumora, "scan"}, app2, 0);
        seconds.push_back(m.seconds);
        megabytes.push_back(m.megabytes);
    }
    std::printf("%-42s lumora %8.3f s   peak %8.1f MB\n", "first scan of the large tree",
                Median(seconds), Median(megabytes));

    fs::remove_all(work);
    return 0;
}
