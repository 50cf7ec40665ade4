// Helpers shared by the tests: temporary folders, whole-file reads and writes, running the
// independent tools the tests compare against, and the check every written PDF must pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace testutil {

// Puts another pixel limit in force for its lifetime. The library takes the limit only when it
// starts, so the library is shut down and started again (as often as it had been started) around
// each change; no other thread may use it meanwhile.
class ScopedPixelLimit {
 public:
  explicit ScopedPixelLimit(int64_t Limit);
  ~ScopedPixelLimit();
  ScopedPixelLimit(const ScopedPixelLimit&) = delete;
  ScopedPixelLimit& operator=(const ScopedPixelLimit&) = delete;

 private:
  int64_t fOld;
};

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return fPath; }
  std::string File(const std::string& name) const { return (fPath / name).string(); }

 private:
  std::filesystem::path fPath;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFileBytes(const std::string& path, const std::string& bytes);

struct CommandResult {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error together
};
// Runs a shell command line and collects what it prints.
CommandResult RunCommand(const std::string& commandLine);
// Quotes a path for the shell.
std::string ShellQuote(const std::string& s);
// The Python interpreter that has the system's Python packages (Pillow).
std::string SystemPython();

// Pillow's decoding of an image file as red, green, blue bytes (empty when Pillow fails).
std::vector<uint8_t> PillowRgb(const std::string& path);

// Runs "qpdf --check" on a PDF file; an empty string means the file passed, otherwise the text says
// what qpdf reported. Use as: EXPECT_EQ(testutil::QpdfCheck(path), "");
std::string QpdfCheck(const std::string& path);

// Runs transicc (perceptual intent, high-resolution precalculation, 16-bit output) with Args on one
// colour per line and returns the numbers of each output line.
std::vector<std::vector<long>> Transicc(const std::string& Args, const std::vector<std::string>& Lines);

// Runs Body in a forked child that must end within Seconds (a hang ends with SIGALRM); returns the
// child's exit code (Body's result), or -1 when it was killed or crashed.
int RunInChildWithDeadline(const std::function<int()>& Body, unsigned Seconds);
// The same within a minute.
inline int InChildWithDeadline(const std::function<int()>& Body) { return RunInChildWithDeadline(Body, 60); }

// A damaged copy of Data: one time in three cut to a random length, otherwise 1 to MaxFlips random
// bytes changed.
std::vector<uint8_t> Damaged(const std::vector<uint8_t>& Data, std::mt19937& Rng, int MaxFlips);

// Folder of the small fixture files.
std::string DataFile(const std::string& name);

// Byte strings for building inputs: B({0xFF, 0xD8}), S("text") (up to its first zero byte; pass a
// std::string with its length for more), Cat({a, b, c}).
std::vector<uint8_t> B(std::initializer_list<int> v);
std::vector<uint8_t> S(const std::string& s);
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts);

// The value of Key in the JSON output of "exiftool -j" (text without its quotes, numbers as
// written), "<missing>" when there is none.
std::string ExifToolValue(const std::string& Json, const std::string& Key);

}  // namespace testutil
