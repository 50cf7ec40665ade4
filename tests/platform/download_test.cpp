#include "platform/download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpserver.h"

using testutil::HttpAnswer;
using namespace std::chrono_literals;

namespace {

std::string Pattern(size_t Size) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = char((i * 131 + 7) % 251);
  return s;
}

}  // namespace

// What comes back for each kind of answer: the body whole, or a failure with nothing kept.
TEST(DownloadToMemory, Answers) {
  const std::string body = Pattern(300000);
  testutil::LoopbackHttpServer server([&](const std::string& Path) {
    HttpAnswer a;
    if (Path == "/file.bin") {
      a.Body = body;
    } else if (Path == "/empty") {
      a.Body.clear();
    } else if (Path == "/moved") {
      a.Status = 302;
      a.Headers = "Location: /file.bin\r\n";
    } else if (Path == "/to-local-file") {
      a.Status = 302;
      a.Headers = "Location: file:///etc/hostname\r\n";
    } else if (Path == "/error") {
      a.Status = 500;
      a.Body = "broken";
    } else if (Path == "/claims-too-much") {
      a.DeclaredLength = int64_t(1) << 40;  // says so, sends little
      a.Body = "x";
    } else if (Path == "/endless") {
      a.What = HttpAnswer::Endless;
    } else {
      a.Status = 404;
      a.Body = "not here";
    }
    return a;
  });
  const struct {
    const char* Path;
    int64_t MaxBytes;
    bool Ok;
    int32_t Status;
    size_t Size;
  } cases[] = {
      {"/file.bin", 1 << 20, true, 200, body.size()},
      {"/file.bin", int64_t(body.size()), true, 200, body.size()},  // exactly the bound
      {"/file.bin", int64_t(body.size()) - 1, false, 200, 0},       // one byte past it
      {"/moved", 1 << 20, true, 200, body.size()},
      {"/empty", 1 << 20, true, 200, 0},
      {"/missing.png", 1 << 20, false, 404, 0},
      {"/error", 1 << 20, false, 500, 0},
      {"/to-local-file", 1 << 20, false, 302, 0},
      {"/claims-too-much", 1 << 20, false, 200, 0},
      {"/endless", 1 << 20, false, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    std::vector<uint8_t> data{1, 2, 3};
    const TDownloadResult r = DownloadToMemory(server.Url(c.Path), c.MaxBytes, 20s, data);
    EXPECT_EQ(r.Ok, c.Ok) << r.Error;
    EXPECT_EQ(r.Error.empty(), c.Ok);
    EXPECT_EQ(r.HttpStatus, c.Status);
    ASSERT_EQ(data.size(), c.Size);
    if (c.Ok) {
      EXPECT_EQ(std::string(data.begin(), data.end()), body.substr(0, c.Size));
    }
  }
}

// Addresses that are not fetched, and servers that are not there or never answer: each returns
// with a failure (the silent server within the timeout the caller gave).
TEST(DownloadToMemory, FailsAndReturns) {
  testutil::LoopbackHttpServer silent([](const std::string&) {
    HttpAnswer a;
    a.What = HttpAnswer::Silent;
    return a;
  });
  const std::string nobody = "http://127.0.0.1:" + std::to_string(testutil::UnusedLoopbackPort()) + "/a.png";
  for (const std::string& url : {silent.Url("/a.png"), nobody, std::string("file:///etc/hostname"),
                                 std::string("gopher://127.0.0.1/"), std::string("not an address"), std::string()}) {
    SCOPED_TRACE(url);
    std::vector<uint8_t> data{1};
    const TDownloadResult r = DownloadToMemory(url, 1 << 20, 1500ms, data);
    EXPECT_FALSE(r.Ok);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_TRUE(data.empty());
  }
  EXPECT_EQ(silent.Requests(), 1);
}
