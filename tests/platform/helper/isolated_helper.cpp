// The helper of the tests of platform/isolated.h. The test sends one letter that says what to do.
#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/isolated.h"

namespace {

[[noreturn]] void Hang() {
  for (;;) ::pause();
}

// Which descriptors it holds, as one letter each: its standard input and output are /dev/null
// ('q'), it holds no descriptor but those and its end of the socket ('c'); then the device and inode
// of its standard error, after a line written there.
bool Describe(TIsolatedChannel& C) {
  struct stat null {}, in {}, out {}, err {};
  const bool quiet = ::stat("/dev/null", &null) == 0 && ::fstat(0, &in) == 0 && ::fstat(1, &out) == 0 &&
                     in.st_rdev == null.st_rdev && out.st_rdev == null.st_rdev && S_ISCHR(in.st_mode) &&
                     S_ISCHR(out.st_mode);
  int others = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != ".." && std::stoi(name) > kIsolatedChannelFd && std::stoi(name) != ::dirfd(d)) ++others;
    }
    ::closedir(d);
  }
  std::fputs("the isolated helper's standard error\n", stderr);
  std::fflush(stderr);
  uint64_t id[2] = {0, 0};
  if (::fstat(2, &err) == 0) {
    id[0] = uint64_t(err.st_dev);
    id[1] = uint64_t(err.st_ino);
  }
  const char report[2] = {quiet ? 'q' : '-', others == 0 ? 'c' : '-'};
  return C.Write(report, 2) && C.Write(id, sizeof id);
}

}  // namespace

int main(int argc, char** argv) {
  const int fd = IsolatedHelperStart(argc, argv);
  if (fd < 0) return 7;
  TIsolatedChannel c(fd);
  char what = 0;
  if (!c.Read(&what, 1)) return 8;
  switch (what) {
    case 'c': return c.Write("hello", 5) ? 0 : 1;  // completes
    case 'm': {  // sends more than is read (more than a socket holds)
      const std::string more(1 << 20, 'x');
      return c.Write("hello", 5) && c.Write(more.data(), more.size()) ? 0 : 1;
    }
    case 'f': return c.Write("hello", 5) ? 1 : 0;  // fails after its output
    case 'e': return c.Write("he", 2) ? 0 : 1;     // ends early
    case 'k':                                      // is killed
      c.Write("hel", 3);
      ::raise(SIGKILL);
      return 0;
    case 'h':  // hangs without a byte
      c.Write("h", 1);
      Hang();
    case 'a':  // hangs after its output
      c.Write("hello", 5);
      Hang();
    case 'r': {  // reads a length and that many bytes, then sees its input end; tells their sum
      uint64_t count = 0, sum = 0;
      if (!c.Read(&count, sizeof count)) return 1;
      uint8_t buffer[4096];
      for (uint64_t left = count; left > 0;) {
        const size_t n = left < sizeof buffer ? size_t(left) : sizeof buffer;
        if (!c.Read(buffer, n)) return 1;
        for (size_t i = 0; i < n; ++i) sum += buffer[i];
        left -= n;
      }
      const uint64_t ended = c.Read(buffer, 1) ? 0 : 1;
      const uint64_t reply[2] = {sum, ended};
      return c.Write(reply, sizeof reply) ? 0 : 1;
    }
    case 'p': {  // tells its pid, then waits
      const int32_t pid = int32_t(::getpid());
      c.Write(&pid, sizeof pid);
      Hang();
    }
    case 's': {  // starts a helper of its own that tells its pid, passes that on and is killed
      RunIsolated(argv[0], [&](TIsolatedChannel& Own) {
        int32_t pid = 0;
        if (Own.Write("p", 1) && Own.Read(&pid, sizeof pid)) c.Write(&pid, sizeof pid);
        ::raise(SIGKILL);
        return false;
      }, 3600);
      return 1;
    }
    case 'd': return Describe(c) ? 0 : 1;
    case 'w': {  // reads a count of MiB, touches that much memory, then sends its peak
      uint32_t mib = 0;
      if (!c.Read(&mib, sizeof mib)) return 1;
      const size_t bytes = size_t(mib) << 20;
      if (bytes > 0) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return 1;
        std::memset(p, 1, bytes);
        ::munmap(p, bytes);
      }
      return SendIsolatedPeak(c) ? 0 : 1;
    }
    default: return 9;
  }
}
