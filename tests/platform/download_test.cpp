#include "platform/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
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
  // The server's address without "http://" is not taken for an http address.
  const std::string schemeless = silent.Url("/b.png").substr(7);
  for (const std::string& url : {silent.Url("/a.png"), nobody, std::string("file:///etc/hostname"),
                                 std::string("gopher://127.0.0.1/"), std::string("not an address"), std::string(),
                                 schemeless}) {
    SCOPED_TRACE(url);
    std::vector<uint8_t> data{1};
    const TDownloadResult r = DownloadToMemory(url, 1 << 20, 1500ms, data);
    EXPECT_FALSE(r.Ok);
    EXPECT_FALSE(r.Error.empty());
    EXPECT_TRUE(data.empty());
  }
  EXPECT_EQ(silent.Requests(), 1);
}

// A set cancel flag stops the download whatever the server does, also one that never answers:
// the timeout is long, so only the flag can end these. The server sets the flag itself when the
// request arrives, so the transfer is under way when it is raised.
TEST(DownloadToMemory, CancelStops) {
  std::atomic<bool> cancel{false};
  testutil::LoopbackHttpServer server([&](const std::string& Path) {
    HttpAnswer a;
    cancel = true;
    a.What = Path == "/silent" ? HttpAnswer::Silent : HttpAnswer::Endless;
    return a;
  });
  const struct {
    const char* Path;
    bool SetBefore;  // raised before the call: no request is made
    int Requests;    // the server's count after the call
  } cases[] = {
      {"/silent", false, 1},
      {"/endless", false, 2},
      {"/silent", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    cancel = c.SetBefore;
    std::vector<uint8_t> data{1};
    const TDownloadResult r = DownloadToMemory(server.Url(c.Path), int64_t(1) << 30, 300s, data, &cancel);
    EXPECT_FALSE(r.Ok);
    EXPECT_TRUE(r.Cancelled) << r.Error;
    EXPECT_FALSE(r.Error.empty());
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(server.Requests(), c.Requests);
  }
}

// Progress follows the body against the announced size, or with a total of 0 when none was
// announced; a failing progress report stops the download as a failure.
TEST(DownloadToMemory, Progress) {
  const std::string body = Pattern(300000);
  testutil::LoopbackHttpServer server([&](const std::string& Path) {
    HttpAnswer a;
    if (Path == "/endless")
      a.What = HttpAnswer::Endless;
    else
      a.Body = body;
    return a;
  });
  std::vector<std::pair<int64_t, int64_t>> seen;
  const TDownloadProgress record = [&](int64_t Received, int64_t Total) { seen.emplace_back(Received, Total); };
  std::vector<uint8_t> data;
  TDownloadResult r = DownloadToMemory(server.Url("/file.bin"), 1 << 20, 20s, data, nullptr, record);
  ASSERT_TRUE(r.Ok) << r.Error;
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
  EXPECT_EQ(seen.back(), std::make_pair(int64_t(body.size()), int64_t(body.size())));

  seen.clear();
  r = DownloadToMemory(server.Url("/endless"), 1 << 20, 20s, data, nullptr, record);
  EXPECT_FALSE(r.Ok);
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s.second, 0);

  r = DownloadToMemory(server.Url("/file.bin"), 1 << 20, 20s, data, nullptr,
                       [](int64_t, int64_t) { throw std::runtime_error("no"); });
  EXPECT_FALSE(r.Ok);
  EXPECT_FALSE(r.Cancelled);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_TRUE(data.empty());
}
