// LumServer behind a real nginx on the same host, as a home server is put on the internet:
// the Tag and Update pages' writes go through with the proxy passing no Host of the browser's
// (plain proxy_pass), the browser's Host without its port ($host), and the public https
// origin named in serveraliases; a write from another origin is still refused. Skipped where
// nginx is not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "tests/support/http_client.h"
#include "tests/support/program_harness.h"

namespace lum::test {
namespace {

namespace fs = std::filesystem;

std::string FindNginx() {
    for (const char* at : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(at, X_OK) == 0) return at;
    return std::string();
}

// nginx with a configuration and every file of its own in prefix, in the foreground, as one
// process (no workers, so no change of user), listening on port and passing everything to
// LumServer at upstream with the given extra proxy lines.
int StartNginx(RunningProgram& nginx, const std::string& program, const fs::path& prefix,
               int port, int upstream, const std::string& proxyLines) {
    fs::create_directories(prefix / "temp");
    const std::string p = prefix.string();
    std::string conf = "master_process off;\nerror_log " + p + "/error.log;\npid " + p +
                       "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
                       "  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf += std::string("  ") + temp + "_temp_path " + p + "/temp/" + temp + ";\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
            ";\n    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
            ";\n" + proxyLines + "    }\n  }\n}\n";
    const fs::path confFile = prefix / "nginx.conf";
    {
        std::FILE* out = std::fopen(confFile.c_str(), "w");
        if (out == nullptr) return errno;
        std::fputs(conf.c_str(), out);
        std::fclose(out);
    }
    return nginx.Start({{program, "-p", p + "/", "-e", p + "/error.log", "-c", confFile.string(),
                         "-g", "daemon off;"}});
}

// One exchange as a browser makes it: nginx takes a client that closes its sending side for
// one that went away, and drops its request.
HttpReply Ask(int port, const std::string& request) {
    const int fd = ConnectLocal(port);
    if (fd < 0) return HttpReply{};
    SendAll(fd, request);
    const std::string raw = ReadAll(fd, 30000);
    ::close(fd);
    return ParseReply(raw);
}

// A record of 48 fields for an image: path, file time, size, then empty fields.
std::string PlainRecord(const std::string& path) {
    std::string record = path + "|1|10|";
    for (int field = 3; field < kFieldCount; ++field) record += '|';
    return record;
}

TEST(ReverseProxy, WritesThroughNginxNeedOurOwnOrigin) {
    const std::string nginxProgram = FindNginx();
    if (nginxProgram.empty()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_FALSE(BuiltProgram("LumServer").empty()) << "LumServer is not built";
    TempAppFolder app;
    app.WriteConfig("serveraliases https://photos.example.org\n");
    const std::string image = app.Path("images/a.jpg").string();
    app.WriteFile("images/a.jpg", "not really a jpeg");
    std::string content;
    AppendSlot(content, PlainRecord(image));
    app.WriteFile("database.dat", content);
    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app, server));

    const struct {
        std::string name;
        std::string proxyLines;
    } proxies[] = {
        {"plain proxy_pass", ""},
        {"Host $host", "      proxy_set_header Host $host;\n"},
    };
    const std::string proof = "X-Lumora-Write: 1\r\n";
    int written = 0;
    for (const auto& proxy : proxies) {
        SCOPED_TRACE(proxy.name);
        const int port = FreeLocalPort();
        const std::string front = "127.0.0.1:" + std::to_string(port);
        RunningProgram nginx;
        ASSERT_EQ(StartNginx(nginx, nginxProgram, app.Path("nginx-" + std::to_string(port)), port,
                             app.Port(), proxy.proxyLines),
                  0);
        ASSERT_TRUE(nginx.WaitFor([&] {
            return Ask(port, "GET /Wait.xsl HTTP/1.0\r\nHost: " + front + "\r\n\r\n")
                       .statusLine == "HTTP/1.1 200 OK";
        })) << nginx.Output();

        const struct {
            std::string headers;  // what the browser sends to the proxy
            bool writes;
        } cases[] = {
            // The proxy's own address, as a browser on the machine reaches it.
            {"Host: " + front + "\r\n" + proof + "Origin: http://" + front + "\r\n",
             true},
            {"Host: " + front + "\r\n" + proof + "Referer: http://" + front +
                          "/lum?c=t\r\n",
             true},
            // The public https name, with the alias: the browser says same-origin there.
            {"Host: photos.example.org\r\nSec-Fetch-Site: same-origin\r\n"
                       "Origin: https://photos.example.org\r\n",
             true},
            {"Host: photos.example.org\r\n" + proof + "Origin: https://photos.example.org\r\n",
             true},
            // Other origins, through the same proxy.
            {"Host: " + front + "\r\n" + proof + "Origin: http://evil.example:" +
                            std::to_string(port) + "\r\n",
             false},
            {"Host: photos.example.org\r\n" + proof +
                            "Origin: https://photos.example.org.evil.example\r\n",
             false},
            {"Host: photos.example.org\r\n" + proof +
                            "Origin: http://photos.example.org\r\n",
             false},
        };
        for (const auto& c : cases) {
            for (const std::string command : {"ts", "us"}) {
                SCOPED_TRACE(command + " " + c.headers);
                const std::string title = "T" + std::to_string(++written);
                const std::string query = command == "ts"
                                              ? "c=ts&file=" + image + "&hl=" + title
                                              : "c=us&file=" + image + "&rad1=3&hl=" + title;
                const HttpReply reply =
                    Ask(port, "GET /lum?" + query + " HTTP/1.0\r\n" + c.headers + "\r\n");
                EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << reply.raw;
                const bool found =
                    app.ReadFile("database.dat").find("|" + title + "|") != std::string::npos;
                if (c.writes) {
                    EXPECT_TRUE(reply.body.ends_with("X200 OK " + image + "\r\n")) << reply.body;
                    EXPECT_TRUE(found);
                } else {
                    EXPECT_TRUE(reply.body.ends_with("X403 Cross-site request refused\r\n"))
                        << reply.body;
                    EXPECT_FALSE(found);
                }
            }
        }
        nginx.Signal(SIGTERM);
        ASSERT_TRUE(nginx.WaitForExit()) << nginx.Output();
        EXPECT_EQ(nginx.ExitCode(), 0) << nginx.Output();
    }
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    EXPECT_EQ(server.ExitCode(), 0) << server.Output();
}

}  // namespace
}  // namespace lum::test
