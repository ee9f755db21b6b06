// The real LumServer answering "/image": a view fitted into the box, a download of the
// original, and a path outside the image folder refused with a warning in its event log.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "imagekit/image.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_harness.h"

namespace lum::test {
namespace {

TEST(LumServerImages, ViewsDownloadsAndRefusals) {
    ASSERT_FALSE(BuiltProgram("LumServer").empty()) << "LumServer is not built";
    TempAppFolder app;
    app.WriteConfig("extensions    jpg\n");
    ASSERT_TRUE(fixtures::MakeFolders(app.Path("images/2024").string()));
    ASSERT_TRUE(fixtures::WriteJpeg(app.Path("images/2024/photo.jpg").string(), 400, 300));
    ASSERT_TRUE(fixtures::WriteJpeg(app.Path("outside.jpg").string(), 40, 30));
    RunningProgram server;
    ASSERT_NO_FATAL_FAILURE(StartServing(app, server));

    // The image folder as the catalogue links it (absolute) and as a path relative to the
    // server's own folder.
    for (const std::string& path :
         {app.Path("images/2024/photo.jpg").string(), std::string("images/2024/photo.jpg")}) {
        const GetReply view = HttpGet(app.Port(), "/image?path=" + path + "&x=500&y=100");
        ASSERT_EQ(view.status, 200) << path << "\n" << view.head;
        EXPECT_NE(view.head.find("Content-type: image/jpeg"), std::string::npos);
        image::Image picture;
        ASSERT_TRUE(picture.Decode(reinterpret_cast<const uint8_t*>(view.body.data()),
                                   view.body.size(), image::Format::Jpeg));
        EXPECT_EQ(picture.Width(), 133);
        EXPECT_EQ(picture.Height(), 100);
    }

    const GetReply download =
        HttpGet(app.Port(), "/image?attach=1&path=" + app.Path("images/2024/photo.jpg").string());
    EXPECT_EQ(download.status, 200);
    EXPECT_NE(download.head.find("Content-disposition: attachment; filename=\"photo.jpg\"; "
                                 "filename*=UTF-8''photo.jpg"),
              std::string::npos);
    EXPECT_EQ(download.body, app.ReadFile("images/2024/photo.jpg"));

    EXPECT_EQ(HttpGet(app.Port(), "/image?path=" + app.Path("outside.jpg").string()).status, 404);
    EXPECT_EQ(HttpGet(app.Port(), "/image?path=images/../outside.jpg&attach=1").status, 404);

    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit()) << server.Output();
    const std::string log = app.ReadFile("logs/server.log");
    EXPECT_NE(log.find("Image request refused, not a regular file inside the image folder: " +
                       app.Path("outside.jpg").string()),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace lum::test
