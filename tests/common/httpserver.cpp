/*
 * Answers HTTP requests on a loopback port, one connection after another, with whatever the test's
 * callback returns for the path. The constructor opens the listening socket and a pipe, then
 * starts a thread running Serve, which passes each accepted connection to Answer and closes it
 * afterwards. The callback runs on that thread, so state it shares with the test needs its own
 * synchronisation. Each poll watches the pipe beside a socket, so one byte from the destructor
 * ends the wait.
 */
#include "httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testutil {

namespace {

// The longest the server waits for a request, and the most an endless body sends, so that the
// server always ends by itself.
constexpr int kRequestWaitMs = 20000;
constexpr int64_t kEndlessCap = int64_t(64) << 20;

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that has hung up
// into a false result instead of a SIGPIPE that would kill the test process.
bool SendAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    const ssize_t n = ::send(Fd, Data, Size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    Data += n;
    Size -= size_t(n);
  }
  return true;
}

const char* Reason(int Status) {
  switch (Status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

sockaddr_in Loopback(int Port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler Answer) : fHandler(std::move(Answer)) {
  // Requests to this server never go through a proxy the environment may name.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into a.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fListen, 8) != 0 ||
      ::getsockname(fListen, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(fStopPipe) != 0)
    throw std::runtime_error("the test server cannot listen on 127.0.0.1");
  fPort = ntohs(a.sin_port);
  // Started last, because Serve uses the socket and the pipe at once.
  fThread = std::thread([this] { Serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Nobody reads this byte, so the pipe stays readable: a poll inside Answer returns, and the next
  // one in Serve sees it too. The descriptors are closed only after the join, when the thread no
  // longer uses them.
  const char stop = 1;
  (void)!::write(fStopPipe[1], &stop, 1);
  if (fThread.joinable()) fThread.join();
  ::close(fListen);
  ::close(fStopPipe[0]);
  ::close(fStopPipe[1]);
}

std::string LoopbackHttpServer::Url(const std::string& Path) const {
  return "http://127.0.0.1:" + std::to_string(fPort) + Path;
}

void LoopbackHttpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{fListen, POLLIN, 0}, {fStopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Answer(client);
    ::close(client);
  }
}

void LoopbackHttpServer::Answer(int Client) {
  // The request line and headers.
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd fds[2] = {{Client, POLLIN, 0}, {fStopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, kRequestWaitMs) <= 0 || fds[1].revents) return;
    const ssize_t n = ::recv(Client, buf, sizeof(buf), 0);
    if (n <= 0) return;
    request.append(buf, size_t(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4, "/a".
  const size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
  const std::string path = sp1 == std::string::npos || sp2 == std::string::npos ? "/" : request.substr(sp1 + 1, sp2 - sp1 - 1);
  ++fRequests;
  const HttpAnswer a = fHandler(path);
  if (a.What == HttpAnswer::Silent) {
    // Holds the connection until the client closes it or the server stops.
    for (;;) {
      pollfd fds[2] = {{Client, POLLIN, 0}, {fStopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, kRequestWaitMs) <= 0 || fds[1].revents) return;
      if (::recv(Client, buf, sizeof(buf), 0) <= 0) return;
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(a.Status) + " " + Reason(a.Status) + "\r\n" + a.Headers +
                     "Connection: close\r\n";
  // A DeclaredLength of 20 with a 10-byte body makes the client see the connection close halfway.
  // Endless sends no length, so only the close marks its end.
  if (a.What == HttpAnswer::Normal)
    head += "Content-Length: " + std::to_string(a.DeclaredLength >= 0 ? a.DeclaredLength : int64_t(a.Body.size())) +
            "\r\n";
  head += "\r\n";
  if (!SendAll(Client, head.data(), head.size())) return;
  if (a.What == HttpAnswer::Normal) {
    SendAll(Client, a.Body.data(), a.Body.size());
    return;
  }
  const std::string chunk(65536, 'x');
  // At most 1024 chunks of 65536 bytes, fewer once the client hangs up.
  for (int64_t sent = 0; sent < kEndlessCap; sent += int64_t(chunk.size()))
    if (!SendAll(Client, chunk.data(), chunk.size())) return;
}

// Binds to a system-chosen port, notes it and closes the socket without ever listening; returns 0
// on failure.
int UnusedLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

}  // namespace testutil
