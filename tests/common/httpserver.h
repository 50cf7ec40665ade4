// A tiny HTTP server for the tests of downloads: it listens on 127.0.0.1 (a port the system
// chooses), answers one connection at a time on a thread of its own, and stops when destroyed.
// What it answers to each path comes from the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace testutil {

struct HttpAnswer {
  enum Kind {
    Normal,    // the status, the headers and the body, then the connection is closed
    Silent,    // reads the request and never answers (until the client gives up)
    Endless,   // a body without a length that goes on until the client stops reading it
  };
  Kind What = Normal;
  int Status = 200;
  std::string Body;
  std::string Headers;          // further header lines, each ending in "\r\n"
  int64_t DeclaredLength = -1;  // the Content-Length sent when not -1 (otherwise the body's)
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpAnswer(const std::string& Path)>;
  explicit LoopbackHttpServer(Handler Answer);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:<port>" followed by Path.
  std::string Url(const std::string& Path) const;
  int Port() const { return fPort; }
  // Requests answered (or left unanswered) so far.
  int Requests() const { return fRequests; }

 private:
  void Serve();
  void Answer(int Client);

  Handler fHandler;
  int fListen = -1;
  int fStopPipe[2] = {-1, -1};
  int fPort = 0;
  std::atomic<int> fRequests{0};
  std::thread fThread;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
int UnusedLoopbackPort();

}  // namespace testutil
