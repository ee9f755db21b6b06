// The server's own names, addresses and origins: the Host check of every request and the
// origin check of every write. The machine's interface addresses come from getifaddrs, which
// this test binary takes over so that it can count the reads and change the addresses.
#include "server/own_host.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"

namespace {

// The addresses the fake getifaddrs reports while `faking` is set; otherwise the system's.
std::mutex fakeLock;
bool faking = false;
std::vector<std::string> fakeAddresses;
std::atomic<int> reads{0};

struct FakeNode {
    ifaddrs entry{};
    sockaddr_in address{};
};

}  // namespace

extern "C" int getifaddrs(ifaddrs** list) noexcept {
    ++reads;
    {
        std::lock_guard<std::mutex> hold(fakeLock);
        if (faking) {
            ifaddrs* head = nullptr;
            for (const std::string& text : fakeAddresses) {
                auto* node = new FakeNode;
                node->address.sin_family = AF_INET;
                ::inet_pton(AF_INET, text.c_str(), &node->address.sin_addr);
                node->entry.ifa_addr = reinterpret_cast<sockaddr*>(&node->address);
                node->entry.ifa_name = const_cast<char*>("fake0");
                node->entry.ifa_next = head;
                head = &node->entry;
            }
            // A list of ours starts with a marker node, so freeifaddrs knows it.
            auto* marker = new FakeNode;
            marker->entry.ifa_name = const_cast<char*>("fake-marker");
            marker->entry.ifa_next = head;
            *list = &marker->entry;
            return 0;
        }
    }
    using Real = int (*)(ifaddrs**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getifaddrs"));
    return real(list);
}

extern "C" void freeifaddrs(ifaddrs* list) noexcept {
    if (list != nullptr && list->ifa_name != nullptr &&
        std::string(list->ifa_name) == "fake-marker") {
        while (list != nullptr) {
            ifaddrs* next = list->ifa_next;
            delete reinterpret_cast<FakeNode*>(list);  // entry is the node's first member
            list = next;
        }
        return;
    }
    using Real = void (*)(ifaddrs*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "freeifaddrs"));
    real(list);
}

namespace lum {
namespace {

using namespace std::chrono_literals;

class OwnHostTest : public ::testing::Test {
protected:
    void SetUp() override { ServerConfig = tagHSSERVERCONFIG{}; }
    void TearDown() override {
        ServerConfig = tagHSSERVERCONFIG{};
        std::lock_guard<std::mutex> hold(fakeLock);
        faking = false;
    }
    static void Fake(std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> hold(fakeLock);
        faking = true;
        fakeAddresses = std::move(addresses);
    }
    // Polls until the condition holds; the limit only catches a hang.
    static bool Eventually(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

// A client that reaches the server by its LAN address must not cost a read of the machine's
// addresses per request; an address the machine takes later is ours soon after, and one it
// gave up is no longer.
TEST_F(OwnHostTest, InterfaceAddressesAreReadOnceInAWhile) {
    Fake({"192.0.2.44"});
    ASSERT_TRUE(Eventually([] { return IsOwnHostName("192.0.2.44"); }));
    reads = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([] {
            for (int i = 0; i < 250; ++i) {
                EXPECT_TRUE(IsOwnHostName("192.0.2.44:8080"));
                EXPECT_FALSE(IsOwnHostName("192.0.2.45"));
            }
        });
    }
    for (std::thread& client : clients) client.join();
    // One read each time the keep time runs out, however slow the run.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(reads.load(), 1 + took / std::chrono::seconds(1));
    Fake({"192.0.2.45"});
    EXPECT_TRUE(Eventually([] { return IsOwnHostName("192.0.2.45"); }));
    EXPECT_FALSE(IsOwnHostName("192.0.2.44"));
}

TEST_F(OwnHostTest, HostNamesAndOrigins) {
    Fake({"192.0.2.44"});
    ASSERT_TRUE(Eventually([] { return IsOwnHostName("192.0.2.44"); }));
    ServerConfig.host = "Photos.Lan";
    ServerConfig.aliases = {"fotos", "https://public.example.org", "http://proxy.example:8080"};
    const struct {
        std::string host;
        bool own;
    } hosts[] = {
        {"", true},
        {"photos.lan", true},
        {"PHOTOS.LAN.:5000", true},
        {"fotos:1", true},
        {"public.example.org", true},  // the host of an alias written as an origin
        {"proxy.example", true},
        {"localhost", true},
        {"127.0.0.9", true},
        {"[::1]:80", true},
        {"192.0.2.44", true},
        {"https", false},
        {"public.example", false},
        {"evil.example", false},
        {"192.0.2.45", false},
    };
    for (const auto& c : hosts) EXPECT_EQ(IsOwnHostName(c.host), c.own) << c.host;
    const struct {
        std::string url;
        bool own;
    } origins[] = {
        {"http://photos.lan:5000", true},
        {"https://photos.lan", true},
        {"http://PHOTOS.lan:9/lum?c=t", true},
        {"http://192.0.2.44:8080", true},
        {"http://[::1]:8080/", true},
        {"http://localhost", true},
        {"https://public.example.org", true},
        {"HTTPS://public.example.org:443/lum", true},
        {"https://public.example.org:8443", false},
        {"http://public.example.org", false},
        {"http://proxy.example:8080", true},
        {"http://proxy.example", false},
        // User information, a backslash or a percent sign: a browser may read another host
        // ("http://evil.example\\@fotos" is evil.example), so it is never ours.
        {"http://user@fotos/", false},
        {"http://fotos@evil.example/", false},
        {"http://evil.example\\@fotos/", false},
        {"http://evil.example:80\\@127.0.0.1/", false},
        {"http://fot%6Fs/", false},
        {"http://fotos:65536/", false},
        {"http://evil.example", false},
        {"http://192.0.2.45", false},
        {"null", false},
        {"", false},
        {"fotos", false},
        {"ftp://fotos", false},
        {"http://", false},
        {"http://fotos:http", false},
        {"http://fotos:123456", false},
    };
    for (const auto& c : origins) EXPECT_EQ(IsOwnOrigin(c.url), c.own) << c.url;
}

}  // namespace
}  // namespace lum
