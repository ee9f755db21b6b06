// Search benchmark: a catalogue of generated records (48 fields, realistic texts) loaded by the
// web server in process; the Search page for each kind of search (a keyword pattern, four set
// boxes, a date, a pathname pattern) requested over HTTP, against a `grep -P` pipeline that
// counts the same records in the same catalogue file. Prints medians, their ratio (ours /
// grep; below 1 means the page is faster), the Browse page of the image folder and of one
// folder, and pages per second of the four-box search with concurrent clients.
//
//   search_bench WORKDIR [RECORDS] [RUNS] [CLIENTS] [SECONDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/page_server.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "server/engine.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// ---- Generated catalogue -------------------------------------------------------------------

const char* const kEvents[] = {"Beach Day", "Old Town", "Hiking Trip", "Garden",
                               "Concert",   "Market",   "Snow Day",    "Harbour"};
// Each row is city, region and country; MakeRecord puts the city into the folder name of the path,
// and all three into fields 7 to 9 of tagged records.
const char* const kPlaces[][3] = {
    {"Sydney", "New South Wales", "Australia"},  {"Zurich", "Zurich", "Switzerland"},
    {"Reykjavik", "Capital Region", "Iceland"},  {"Kyoto", "Kyoto", "Japan"},
    {"Edinburgh", "Scotland", "United Kingdom"}, {"Cape Town", "Western Cape", "South Africa"},
    {"Vancouver", "British Columbia", "Canada"}, {"Lisbon", "Lisboa", "Portugal"}};
const char* const kKeywords[] = {
    "beach",  "sunset", "portrait", "street", "night",    "architecture", "friends", "family",
    "food",   "boats",  "mountain", "forest", "snow",     "river",        "bridge",  "market",
    "music",  "dog",    "cat",      "birds",  "flowers",  "city",         "sea",     "clouds",
    "travel", "museum", "church",   "park",   "festival", "train",        "car",     "lake"};
const char* const kCameras[][2] = {{"NIKON CORPORATION", "NIKON D750"},
                                   {"Canon", "Canon EOS R6"},
                                   {"FUJIFILM", "X-T3"},
                                   {"SONY", "ILCE-7M3"},
                                   {"OLYMPUS CORPORATION", "E-M1MarkII"}};
const char* const kLenses[] = {"24.0-70.0 mm f/2.8", "50.0 mm f/1.8", "70.0-200.0 mm f/4.0",
                               "16.0-35.0 mm f/4.0", "35.0 mm f/1.4"};
const int kIsos[] = {100, 200, 400, 800, 1600, 3200, 6400};
const char* const kShutters[] = {"1/30 s", "1/60 s", "1/125 s", "1/250 s", "1/500 s", "1/1000 s"};
const char* const kApertures[] = {"F1.8", "F2.8", "F4", "F5.6", "F8", "F11"};

template <class T, size_t N>
const T& Pick(std::mt19937& random, const T (&items)[N]) {
    // The bound N comes from the array type, so each entry is drawn with equal chance, from index
    // 0 to N-1.
    return items[std::uniform_int_distribution<size_t>(0, N - 1)(random)];
}

// Joins lum::kFieldCount fields, unset ones left empty, with '|' after every field, the last one
// included. The draws from random happen in a fixed order per record, so the same seed and count
// always give the same catalogue.
std::string MakeRecord(std::mt19937& random, int n) {
    // The year cycles 2010 to 2021 with n, and the month moves on every 12 records: n = 30 gives
    // year 2016 and month 3.
    const int year = 2010 + n % 12;
    const int month = 1 + (n / 12) % 12;
    const char* event = Pick(random, kEvents);
    const auto& place = Pick(random, kPlaces);
    const auto& camera = Pick(random, kCameras);
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d", year, month);
    std::vector<std::string> f(lum::kFieldCount);
    // For n = 30 this is "/home/me/Pictures/2016/2016-03/<event> <city>/IMG_10030.jpg". When n is
    // a multiple of 9 the extension is .NEF, which the rawfiles line of the configuration names.
    f[0] = "/home/me/Pictures/" + std::to_string(year) + "/" + date + "/" + event + " " + place[0] +
           "/IMG_" + std::to_string(10000 + n) + (n % 9 == 0 ? ".NEF" : ".jpg");
    f[1] = std::to_string(1300000000 + n * 977);
    f[2] = std::to_string(2000000 + (n * 7919) % 9000000);
    f[3] = n % 3 ? "6000 x 4000" : "4000 x 6000";
    const bool tagged = n % 5 != 0;
    if (tagged) {
        f[4] = std::string(event) + " " + std::to_string(1 + n % 40);
        // From 2 to 6 keywords, and the same keyword may be drawn more than once.
        const int count = 2 + static_cast<int>(random() % 5);
        for (int k = 0; k < count; ++k) {
            if (k) f[5] += ',';
            f[5] += Pick(random, kKeywords);
        }
        f[6] = std::to_string(1 + random() % 5);
        f[7] = place[0];
        f[8] = place[1];
        f[9] = place[2];
        f[10] = "(c) Me";
    }
    f[11] = camera[0];
    f[12] = camera[1];
    f[13] = std::to_string(3000000 + random() % 999999);
    f[14] = Pick(random, kLenses);
    // Reuses the 32-byte buffer for a 19-character "YYYY:MM:DD hh:mm:ss": day 1 to 28, hour 7 to
    // 18.
    std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", year, month, 1 + n % 28,
                  7 + n % 12, n % 60, (n * 7) % 60);
    f[15] = date;
    f[16] = std::to_string(Pick(random, kIsos));
    f[17] = Pick(random, kShutters);
    f[18] = Pick(random, kApertures);
    f[19] = n % 4 ? "0 EV" : "-1/3 EV";
    f[20] = std::to_string(24 + n % 176) + ".0 mm";
    f[23] = n % 6 ? "No flash" : "Fired";
    f[25] = "Auto";
    f[26] = "Multi-segment";
    f[34] = "Auto";
    f[35] = "top, left";
    // Only records with odd n carry the GPS fields 38 to 47.
    if (n % 2) {
        f[38] = "2.2.0.0";
        f[39] = "North";
        f[40] = std::to_string(40 + n % 20) + "." + std::to_string(100000 + n % 899999);
        f[41] = "East";
        f[42] = std::to_string(n % 120) + "." + std::to_string(100000 + n % 899999);
        f[43] = "Above sea level";
        f[44] = std::to_string(n % 900) + " m";
        f[47] = "WGS-84";
    }
    std::string record;
    // Separator counting in the grep patterns depends on every field, empty or not, being followed
    // by exactly one '|'.
    for (int k = 0; k < lum::kFieldCount; ++k) {
        if (k) record += '|';
        record += f[k];
    }
    return record + '|';
}

// ---- HTTP ----------------------------------------------------------------------------------

std::string Get(int port, const std::string& target) {
    return lum::bench::FetchLocal(port, target);
}

int Hits(const std::string& page) {
    // The count is the number just after the first "<Hits>". A page without that tag gives -1,
    // which never equals grep's non-negative count, so it shows as DIFFERENT.
    const size_t at = page.find("<Hits>");
    return at == std::string::npos ? -1 : std::atoi(page.c_str() + at + 6);
}

double Median(std::vector<double> values) {
    // Sorts a copy. For an even count it returns the upper of the two middle values: with 4
    // values, index 2.
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string RunShell(const std::string& command) {
    // Collects all of the command's standard output in 256-byte reads. When popen fails the result
    // is empty, and atoi reads that as 0.
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: search_bench WORKDIR [RECORDS] [RUNS] [CLIENTS] [SECONDS]\n");
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    // Defaults are 100,000 records, 15 timed runs, and 8 clients for 5 seconds.
    const int records = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 15;
    const int clients = argc > 4 ? std::atoi(argv[4]) : 8;
    const double seconds = argc > 5 ? std::atof(argv[5]) : 5.0;

    fs::create_directories(work);
    {
        std::ofstream config(work / "lumora.cfg");
        config << "imagefolder /home/me/Pictures/\nowner Bench\nrawfiles nef, cr2\n";
        // The fixed seed gives the same catalogue on every run, so hit counts and times can be
        // compared between runs.
        std::mt19937 random(42);
        std::string content;
        // Reserves room for one slot of lum::kSlotSize bytes per record before the slots are
        // appended.
        content.reserve(static_cast<size_t>(records) * lum::kSlotSize);
        for (int n = 0; n < records; ++n) lum::AppendSlot(content, MakeRecord(random, n));
        std::ofstream(work / lum::kDatabaseFileName, std::ios::binary) << content;
    }
    // After this, the server's configuration and catalogue loads and the relative "database.dat"
    // in the grep commands all resolve inside the work folder.
    if (chdir(work.c_str()) != 0) return 1;
    int port = 0;
    // The failure code from StartPageServer becomes the exit status: 1 when the catalogue did not
    // load, 3 when the server did not start.
    if (const int failed = lum::bench::StartPageServer(work.string(), port)) return failed;

    // Each kind of search, with a grep -P pipeline over the same file that counts the same
    // records (field n is the text after the n-th '|' of a slot's line; the search ignores
    // case, so the pipeline does too).
    struct Kind {
        const char* name;
        std::string target;
        std::string grep;
    };
    // In the query, a box's field number is the record field index plus one: f1=6 searches
    // keywords at index 5, which is {5} separators in grep. The ISO pattern takes numbers above
    // 400 followed by a non-digit, so 800 and 1600 match and 400 does not. The date search
    // "^2015:0[4-6]" finds April to June 2015, which are the records where n % 12 == 5.
    const Kind kinds[] = {
        {"keyword pattern", "/lum?c=s&f1=6&o1=1&q1=beach%7Csunset",
         "grep -c -P -i '^(?:[^|]*\\|){5}[^|]*(?:beach|sunset)' database.dat"},
        // Keywords matching beach|sunset, a title matching "old town <number>", camera make
        // equal to "nikon corporation", ISO above 400.
        {"four boxes",
         "/lum?c=s&f1=6&o1=1&q1=beach%7Csunset&f2=5&o2=1&q2=old+town+%5Cd&f3=12&o3=3"
         "&q3=NIKON+CORPORATION&f4=17&o4=6&q4=400",
         "grep -P -i '^(?:[^|]*\\|){5}[^|]*(?:beach|sunset)' database.dat"
         " | grep -P -i '^(?:[^|]*\\|){4}[^|]*old town \\d'"
         " | grep -P -i '^(?:[^|]*\\|){11}nikon corporation\\|'"
         " | grep -c -P "
         "'^(?:[^|]*\\|){16}\\s*\\+?0*(?:40[1-9]|4[1-9]\\d|[5-9]\\d\\d|[1-9]\\d{3,})\\D'"},
        {"date", "/lum?c=s&f1=16&o1=1&q1=%5E2015:0%5B4-6%5D",
         "grep -c -P '^(?:[^|]*\\|){15}2015:0[4-6]' database.dat"},
        {"pathname pattern", "/lum?c=s&f1=1&o1=1&q1=/2014-0%5B3-5%5D/.*harbour",
         "grep -c -P -i '^[^|]*/2014-0[3-5]/[^|]*harbour' database.dat"},
    };
    std::printf("catalogue: %d records, %.1f MB\n", records,
                static_cast<double>(fs::file_size(work / lum::kDatabaseFileName)) / 1e6);
    bool same = true;
    for (const Kind& kind : kinds) {
        // This first page fetch and grep run give the compared counts; they also warm the server
        // and the file cache before the timed runs.
        const int pageHits = Hits(Get(port, kind.target));
        const int grepHits = std::atoi(RunShell(kind.grep).c_str());
        same = same && pageHits == grepHits;
        std::vector<double> pageTimes, grepTimes;
        // Each run times one page and then one grep, so both see about the same load on the
        // machine.
        for (int i = 0; i < runs; ++i) {
            Clock::time_point start = Clock::now();
            Get(port, kind.target);
            pageTimes.push_back(Seconds(start));
            start = Clock::now();
            RunShell(kind.grep);
            grepTimes.push_back(Seconds(start));
        }
        const double page = Median(pageTimes), peer = Median(grepTimes);
        std::printf("%-17s hits %7d (grep %7d%s)  page %8.1f ms  grep -P %8.1f ms  ratio %.2f\n",
                    kind.name, pageHits, grepHits, pageHits == grepHits ? "" : " DIFFERENT",
                    page * 1e3, peer * 1e3, page / peer);
    }

    // The Browse page of the image folder and of one month's event folder.
    for (const char* target : {"/lum", "/lum?d=2015/2015-04/Harbour%20Lisbon/"}) {
        std::vector<double> times;
        size_t bytes = 0;
        // bytes keeps the size of the last answer. The sizes should all be equal because the page
        // and the catalogue do not change.
        for (int i = 0; i < runs; ++i) {
            const Clock::time_point start = Clock::now();
            bytes = Get(port, target).size();
            times.push_back(Seconds(start));
        }
        std::printf("browse %-40s %8.1f ms (%zu bytes)\n", target, Median(times) * 1e3, bytes);
    }

    // kinds[1] is the four-box search. A client fetch counts as a page only when its hit count
    // equals this first answer, so failed or wrong answers are not counted.
    const std::string target = kinds[1].target;
    const int pageHits = Hits(Get(port, target));
    std::printf("%d concurrent clients: %.1f pages/s\n", clients,
                lum::bench::PagesPerSecond(clients, seconds,
                                           [&] { return Hits(Get(port, target)) == pageHits; }));

    // The server is stopped before the work folder, with its catalogue, is removed.
    lum::StopWebServer();
    fs::remove_all(work);
    // The exit status is 0 only when every kind of search gave the same count as its grep
    // pipeline.
    return same ? 0 : 1;
}
