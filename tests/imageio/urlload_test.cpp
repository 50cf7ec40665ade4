// Loads of web addresses, served by a small HTTP server of the test on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpserver.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "loadedpixels.h"
#include "platform/download.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testutil::HttpAnswer;

using loadtest::PixelsOf;
using loadtest::RawData;
using loadtest::TCountingIO;
using loadtest::TPixels;

}  // namespace

// A web address is downloaded into memory and read by its content: the pictures come out as
// loading the files themselves gives them; every failure of the download fails the load.
TEST(UrlLoads, LoadFromFile) {
  const std::string png = RawData("ref_rgba.png");
  const std::string jpeg = testutil::DataFile("exif/base.jpg");
  const Bytes pngBytes = testutil::ReadFileBytes(png), jpegBytes = testutil::ReadFileBytes(jpeg);
  ASSERT_FALSE(pngBytes.empty());
  ASSERT_FALSE(jpegBytes.empty());
  testutil::LoopbackHttpServer server([&](const std::string& Path) {
    HttpAnswer a;
    if (Path == "/pictures/a.png")
      a.Body.assign(pngBytes.begin(), pngBytes.end());
    else if (Path == "/photo")  // no extension: the content decides
      a.Body.assign(jpegBytes.begin(), jpegBytes.end());
    else if (Path == "/text.png")
      a.Body = "<html>not a picture</html>";
    else if (Path == "/empty.jpg")
      a.Body.clear();
    else if (Path == "/huge.png")
      a.DeclaredLength = kDownloadMaxBytes + 1;  // refused on the declared length alone
    else
      a.Status = 404;
    return a;
  });
  const struct {
    std::string Url;
    std::string SameAs;  // the file the load must equal; empty: the load fails
  } cases[] = {
      {server.Url("/pictures/a.png"), png},
      {"HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/photo", jpeg},
      {server.Url("/missing.png"), ""},
      {server.Url("/text.png"), ""},
      {server.Url("/empty.jpg"), ""},
      {server.Url("/huge.png"), ""},
      {"http://127.0.0.1:" + std::to_string(testutil::UnusedLoopbackPort()) + "/a.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Url);
    TCountingIO io;
    io.LoadFromFile(c.Url);
    EXPECT_EQ(io.Finished, 1);
    EXPECT_EQ(io.Aborting(), c.SameAs.empty());
    if (c.SameAs.empty()) continue;
    TImageIO local;
    local.LoadFromFile(c.SameAs);
    ASSERT_FALSE(local.Aborting());
    EXPECT_EQ(PixelsOf(*io.IEBitmap()), PixelsOf(*local.IEBitmap()));
    EXPECT_EQ(io.Params().FileType, local.Params().FileType);
    EXPECT_EQ(io.Params().FileName, c.Url);
  }
}

// Aborting stops a web load as it stops the other loads, both while the server keeps silent and
// while a picture is arriving (the flag is raised when the request reaches the server, so the
// download is under way; a load that ignored it would read the picture). A later load of the same
// component starts afresh.
TEST(UrlLoads, AbortStopsTheDownload) {
  const std::string png = RawData("ref_rgba.png");
  Bytes padded = testutil::ReadFileBytes(png);
  ASSERT_FALSE(padded.empty());
  padded.resize(padded.size() + (size_t(8) << 20), 0);  // after the picture's end: read past, not into
  TCountingIO io;
  testutil::LoopbackHttpServer server([&](const std::string& Path) {
    HttpAnswer a;
    if (Path == "/silent.png") {
      io.SetAborting(true);
      a.What = HttpAnswer::Silent;
    } else if (Path == "/stopped.png") {
      io.SetAborting(true);
      a.Body.assign(padded.begin(), padded.end());
    } else {
      a.Body.assign(padded.begin(), padded.end());
    }
    return a;
  });
  for (const char* path : {"/silent.png", "/stopped.png"}) {
    SCOPED_TRACE(path);
    io.Finished = 0;
    io.LoadFromFile(server.Url(path));
    EXPECT_EQ(io.Finished, 1);
    EXPECT_TRUE(io.Aborting());
  }
  io.Finished = 0;
  io.LoadFromFile(server.Url("/whole.png"));
  EXPECT_EQ(io.Finished, 1);
  EXPECT_FALSE(io.Aborting());
  TImageIO local;
  local.LoadFromFile(png);
  EXPECT_EQ(PixelsOf(*io.IEBitmap()), PixelsOf(*local.IEBitmap()));
}
