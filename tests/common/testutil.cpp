/*
 * Carries out the tests' chores: temporary folders, whole-file input and output, shell commands,
 * damaged inputs, forked runs and small parsers for tool output. RunCommand is the base of the
 * tool helpers: PillowRgb, QpdfCheck and Transicc build a command line, pass paths through
 * ShellQuote and interpret the exit code or text that comes back. PillowRgb and Transicc also
 * exchange data with their tool through files in a TempDir that disappears when they return. The
 * pixel limit is state of the whole process, so ScopedPixelLimit objects must end in the reverse
 * order of their creation.
 */
#include "testutil.h"

#include "imaging/ietypes.h"
#include "imageio/librarystartup.h"
#include "imaging/startup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <stdexcept>

namespace testutil {

namespace {
void RestartWithPixelLimit(int64_t Limit) {
  // Read once before the loops, so that the library is started exactly as often as it was shut
  // down. With a count of 0 only the limit is set.
  const int32_t starts = LibraryStartupCount();
  for (int32_t i = 0; i < starts; ++i) LibraryShutdown();
  SetIEPixelLimit(Limit);
  for (int32_t i = 0; i < starts; ++i) LibraryStartup();
}
}  // namespace

// fOld takes the current limit in the initializer, before the body replaces it; the destructor
// relies on that.
ScopedPixelLimit::ScopedPixelLimit(int64_t Limit) : fOld(IEPixelLimit()) { RestartWithPixelLimit(Limit); }
ScopedPixelLimit::~ScopedPixelLimit() { RestartWithPixelLimit(fOld); }

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // The process id separates test programs running side by side, the counter separates folders
    // within one process, and the random part avoids folders left by an earlier process with the
    // same id.
    auto candidate = base / ("picpdf-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                             std::to_string(rd() & 0xFFFFFF));
    std::error_code ec;
    // Returns false when the name already exists, so a folder is adopted only if this call created
    // it; otherwise the next name is tried.
    if (std::filesystem::create_directory(candidate, ec)) {
      fPath = candidate;
      break;
    }
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(fPath, ec);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

CommandResult RunCommand(const std::string& commandLine) {
  CommandResult r;
  FILE* p = popen((commandLine + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.Output.append(buf.data(), n);
  const int status = pclose(p);
  // pclose gives a wait status, not an exit code. A shell ended by a signal has no exit code and
  // yields -1, the same as a failed popen.
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

std::vector<uint8_t> Damaged(const std::vector<uint8_t>& Data, std::mt19937& Rng, int MaxFlips) {
  std::vector<uint8_t> d = Data;
  // Without this return, the remainders by d.size() below would divide by zero.
  if (d.empty()) return d;
  if (Rng() % 3 == 0) {
    // The new length is 0 to size - 1, so a cut copy is always shorter than Data.
    d.resize(Rng() % d.size());
  } else {
    const int flips = 1 + int(Rng() % uint32_t(std::max(MaxFlips, 1)));
    // The XOR value is 1 to 255, never 0, so each flip changes its byte. Two flips may still hit
    // the same position.
    for (int i = 0; i < flips; ++i) d[Rng() % d.size()] ^= uint8_t(1 + Rng() % 255);
  }
  return d;
}

int RunInChildWithDeadline(const std::function<int()>& Body, unsigned Seconds) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Set in the child, because a forked process does not inherit pending alarms.
    alarm(Seconds);
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would otherwise be output twice. Only the low 8 bits of the result reach the parent.
    _exit(Body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SystemPython() { return "/usr/bin/python3"; }

std::vector<uint8_t> PillowRgb(const std::string& path) {
  TempDir dir;
  const std::string out = dir.File("rgb.bin");
  const CommandResult r = RunCommand(SystemPython() + " -c " +
                                     ShellQuote("import sys; from PIL import Image; open(sys.argv[2], 'wb').write("
                                                "Image.open(sys.argv[1]).convert('RGB').tobytes())") +
                                     " " + ShellQuote(path) + " " + ShellQuote(out));
  if (r.ExitCode != 0) return {};
  return ReadFileBytes(out);
}

std::string QpdfCheck(const std::string& path) {
  const CommandResult r = RunCommand("qpdf --check " + ShellQuote(path));
  // Exit 0: no errors; 3: warnings only, which still mean the file is not clean.
  if (r.ExitCode == 0 && r.Output.find("No syntax or stream encoding errors found") != std::string::npos)
    return "";
  return "qpdf --check exit " + std::to_string(r.ExitCode) + ": " + r.Output;
}

std::vector<std::vector<long>> Transicc(const std::string& Args, const std::vector<std::string>& Lines) {
  TempDir dir;
  std::string input;
  for (const auto& l : Lines) input += l + "\n";
  WriteFileBytes(dir.File("in.txt"), input);
  const auto r = RunCommand("transicc -ew -n -t0 -c2 " + Args + " < " + ShellQuote(dir.File("in.txt")) + " 2>/dev/null");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  std::vector<std::vector<long>> result;
  std::istringstream text(r.Output);
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream nums(line);
    std::vector<long> v;
    long x;
    while (nums >> x) v.push_back(x);
    // Lines that do not begin with a number add no row, so blank lines do not upset the count
    // compared below.
    if (!v.empty()) result.push_back(v);
  }
  EXPECT_EQ(result.size(), Lines.size()) << r.Output;
  return result;
}

std::string DataFile(const std::string& name) { return std::string(PICPDF_TEST_DATA_DIR) + "/" + name; }

std::vector<uint8_t> B(std::initializer_list<int> v) {
  std::vector<uint8_t> r;
  for (int x : v) r.push_back(uint8_t(x));
  return r;
}

std::vector<uint8_t> S(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> r;
  for (const std::vector<uint8_t>& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

std::string ExifToolValue(const std::string& Json, const std::string& Key) {
  const std::string tag = "\"" + Key + "\": ";
  size_t at = Json.find(tag);
  if (at == std::string::npos) return "<missing>";
  at += tag.size();
  // For "Key": "abc", at is on the opening quote, and the text up to the next quote, abc, is
  // returned.
  if (Json[at] == '"') return Json.substr(at + 1, Json.find('"', at + 1) - at - 1);
  // An unquoted value ends at a comma or line end, so "Key": 12, gives 12.
  return Json.substr(at, Json.find_first_of(",\n", at) - at);
}

}  // namespace testutil
