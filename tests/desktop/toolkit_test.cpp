// The desktop backend: the data locale after the toolkit's set-up, and sends from workers that
// must get through while the dialog thread sits in a modal box. The toolkit tests need a
// display and skip without one; the window test runs them under Xvfb.
#include "desktop/toolkit.h"

#include <gtest/gtest.h>
#include <wx/dialog.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/event_log.h"
#include "desktop/wx_host.h"

namespace lum {
namespace {

std::string Printed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.8f", value);
    return text;
}

void ExpectCLocaleForData() {
    EXPECT_EQ(Printed(51.5), "51.50000000");
    EXPECT_LT(std::strcoll("B", "a"), 0);  // byte order, not a dictionary's
    std::tm when{};
    when.tm_year = 110;
    when.tm_mon = 2;
    when.tm_mday = 2;
    when.tm_hour = 14;
    when.tm_min = 5;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    EXPECT_EQ(FormatLogTimeStamp(std::mktime(&when)), "14:05:09 Tue, Mar 02, 2010 ");
}

TEST(DesktopLocaleTest, DataStaysInTheCLocale) {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    ASSERT_EQ(Printed(0.5), "0,50000000");  // the locale is in force
    KeepCLocaleForData();
    ExpectCLocaleForData();
    std::setlocale(LC_ALL, "C");
}

class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasGraphicalSession())
            GTEST_SKIP() << "needs a display (the window test runs it under Xvfb)";
        char name[] = "toolkit_test";
        char* argv[] = {name, nullptr};
        ASSERT_TRUE(StartToolkit(1, argv));
        started_ = true;
    }
    void TearDown() override {
        if (started_) StopToolkit();
    }
    bool started_ = false;
};

TEST_F(ToolkitTest, LocaleAfterStartAndSendsDuringAModalBox) {
    ExpectCLocaleForData();  // whatever LANG the process was given

    WxUiHost host;
    std::atomic<int> sent{0};
    host.Post([&] {
        wxDialog box(nullptr, wxID_ANY, "modal");
        // A worker sends twice while the box is up (the nested loop handles both); the last
        // one ends the box.
        std::thread worker([&] {
            host.Send([&] {
                ++sent;
                host.Send([&] { ++sent; });  // from the dialog thread: inline
            });
            host.Send([&] {
                ++sent;
                box.EndModal(0);
            });
        });
        box.ShowModal();
        worker.join();
        host.Quit(7);
    });
    EXPECT_EQ(host.Run(), 7);
    EXPECT_EQ(sent.load(), 3);

    // After the loop, a worker's send is answered while the dialog thread waits for it.
    std::thread late;
    host.Finish([&] {
        late = std::thread([&] { host.Send([&] { ++sent; }); });
        late.join();
    });
    EXPECT_EQ(sent.load(), 4);
}

}  // namespace
}  // namespace lum
