// Page benchmark: the catalogue pages as HTML, made by the server with the pages' stylesheets,
// against the same pages as XML (what the server sends when the browser applies the
// stylesheet), in one run over HTTP to the web server in process: a Browse page of a folder of
// 1,000 images and a Search page with 1,000 hits. Prints the median time of each, the ratio
// (HTML / XML; target at most 3.0), and pages per second with concurrent clients (target: at
// least 500 HTML pages per second with 8). The allocator is set up as LumServer sets it.
//
//   page_bench WORKDIR SOURCE [RUNS] [CLIENTS] [SECONDS]    SOURCE: the tree holding www/
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/page_server.h"
#include "core/catalogue.h"
#include "core/config.h"
#include "server/engine.h"
#include "server/server_shell.h"
#include "webapp/page.h"
#include "webapp/page_transform.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const char kNavigation[] =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8\r\n";

// A record with the fields a camera and a tagging session leave.
std::string MakeRecord(int n, const std::string& folder) {
    std::vector<std::string> f(lum::kFieldCount);
    f[0] = "/home/me/Pictures/" + folder + "IMG_" + std::to_string(10000 + n) + ".jpg";
    f[1] = std::to_string(1300000000 + n * 977);
    f[2] = std::to_string(2000000 + (n * 7919) % 9000000);
    f[3] = n % 3 ? "6000 x 4000" : "4000 x 6000";
    f[4] = "Harbour walk " + std::to_string(n);
    f[5] = n % 2 ? "boats,sea,harbour" : "sunset,sea";
    f[6] = std::to_string(1 + n % 5);
    f[7] = "Lisbon";
    f[8] = "Lisboa";
    f[9] = "Portugal";
    f[11] = "FUJIFILM";
    f[12] = "X-T3";
    f[14] = "35.0 mm f/1.4";
    f[15] = "2021:06:12 18:" + std::to_string(10 + n % 50) + ":00";
    f[16] = "400";
    f[17] = "1/250 s";
    f[18] = "F5.6";
    std::string record;
    for (int k = 0; k < lum::kFieldCount; ++k) {
        if (k) record += '|';
        record += f[k];
    }
    return record + '|';
}

std::string Get(int port, const std::string& target, const std::string& head) {
    return lum::bench::FetchLocal(port, target, head);
}

bool Complete(const std::string& answer, bool html) {
    if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) return false;
    return html ? answer.find("</html>") != std::string::npos
                : answer.find("<Shown>1000</Shown>") != std::string::npos;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double PagesPerSecond(int port, const std::string& target, const std::string& head, bool html,
                      int clients, double seconds) {
    return lum::bench::PagesPerSecond(clients, seconds,
                                      [&] { return Complete(Get(port, target, head), html); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: page_bench WORKDIR SOURCE [RUNS] [CLIENTS] [SECONDS]\n");
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const fs::path source = fs::absolute(argv[2]);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 21;
    const int clients = argc > 4 ? std::atoi(argv[4]) : 8;
    const double seconds = argc > 5 ? std::atof(argv[5]) : 5.0;

    lum::SetServerAllocator();  // as LumServer does
    fs::create_directories(work);
    fs::remove_all(work / "www");
    fs::copy(source / "www", work / "www", fs::copy_options::recursive);
    {
        std::ofstream config(work / "lumora.cfg");
        config << "imagefolder /home/me/Pictures/\nowner Bench\n";
        std::string content;
        // 1,000 images in one folder, and 3,000 more in others that the search does not find.
        for (int n = 0; n < 1000; ++n) lum::AppendSlot(content, MakeRecord(n, "2021/Lisbon/"));
        for (int n = 0; n < 3000; ++n) {
            std::string record = MakeRecord(n, "20" + std::to_string(10 + n % 10) + "/Other/");
            record.replace(record.find("Harbour walk"), 12, "Garden visit");
            lum::AppendSlot(content, record);
        }
        std::ofstream(work / lum::kDatabaseFileName, std::ios::binary) << content;
    }
    if (chdir(work.c_str()) != 0) return 1;
    const std::string www = (work / "www").string();
    int port = 0;
    if (const int failed = lum::bench::StartPageServer(www, port)) return failed;

    struct Page {
        const char* name;
        std::string target;
    };
    const Page pages[] = {
        {"Browse, 1,000 images", "/lum?d=2021/Lisbon/"},
        {"Search, 1,000 hits", "/lum?c=s&f1=5&o1=1&q1=harbour+walk"},
    };
    bool ok = true;
    for (const Page& page : pages) {
        const std::string xml = Get(port, page.target, "");
        const std::string html = Get(port, page.target, kNavigation);
        if (!Complete(xml, false) || !Complete(html, true)) {
            std::printf("%s: incomplete answer\n", page.name);
            ok = false;
            continue;
        }
        std::vector<double> xmlTimes, htmlTimes;
        for (int i = 0; i < runs; ++i) {
            Clock::time_point start = Clock::now();
            Get(port, page.target, "");
            xmlTimes.push_back(Seconds(start));
            start = Clock::now();
            Get(port, page.target, kNavigation);
            htmlTimes.push_back(Seconds(start));
        }
        const double xmlTime = Median(xmlTimes), htmlTime = Median(htmlTimes);
        std::printf("%s: XML %.2f ms (%zu bytes), HTML %.2f ms (%zu bytes), ratio %.2f\n",
                    page.name, xmlTime * 1e3, xml.size(), htmlTime * 1e3, html.size(),
                    htmlTime / xmlTime);
        // In process, without HTTP: the page writer alone, and the transform alone, in CPU time
        // of the thread (the machine may be shared).
        std::vector<double> writeTimes, transformTimes;
        const std::string query = page.target.substr(page.target.find('?') + 1);
        for (int i = 0; i < runs; ++i) {
            double start = ThreadSeconds();
            lum::tagHSCATALOGUE catalogue;
            const std::string& answer = lum::DoPage({"/lum", query, ""}, catalogue);
            writeTimes.push_back(ThreadSeconds() - start);
            const std::string_view body =
                std::string_view(answer).substr(answer.find("\r\n\r\n") + 4);
            std::string out, error;
            start = ThreadSeconds();
            (void)lum::TransformPage(body, www, lum::StylesheetOfPage(body), out, error);
            transformTimes.push_back(ThreadSeconds() - start);
        }
        std::printf("%s, in process, CPU: page writer %.2f ms, transform %.2f ms\n", page.name,
                    Median(writeTimes) * 1e3, Median(transformTimes) * 1e3);
        std::printf("%s, %d clients: XML %.0f pages/s, HTML %.0f pages/s\n", page.name, clients,
                    PagesPerSecond(port, page.target, "", false, clients, seconds),
                    PagesPerSecond(port, page.target, kNavigation, true, clients, seconds));
    }
    lum::StopWebServer();
    fs::remove_all(work);
    return ok ? 0 : 1;
}
