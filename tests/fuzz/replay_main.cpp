// Replays a fuzz target over files, as the ordinary test build runs it: every file of the folders
// given (a missing folder is empty) goes once through the target's entry, in a buffer of exactly its
// size. Folders after "--pdf-check" also have every PDF the target writes checked with qpdf. As in
// fuzzing, the process's peak memory must stay within kRssLimitMb.
//   replay_<target> [FOLDER|FILE]... [--pdf-check FOLDER|FILE...]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "harness.h"
#include "testutil.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace fs = std::filesystem;

namespace {
// The fuzzers' -rss_limit_mb.
constexpr long kRssLimitMb = 2048;

long PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

std::vector<fs::path> InputsOf(const fs::path& p) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) {
    files.push_back(p);
  } else if (fs::is_directory(p, ec)) {
    for (const auto& e : fs::directory_iterator(p, ec))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
  }
  return files;
}
}  // namespace

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  testutil::TempDir temp;
  std::string failures;
  int inputs = 0, pdfs = 0;
  bool checkPdf = false;
  std::string current;
  FuzzPdfSink = [&](const std::vector<uint8_t>& pdf) {
    if (!checkPdf) return;
    const std::string path = temp.File("page.pdf");
    testutil::WriteFileBytes(path, pdf);
    const std::string report = testutil::QpdfCheck(path);
    ++pdfs;
    if (!report.empty()) failures += current + ": " + report + "\n";
  };
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pdf-check") == 0) {
      checkPdf = true;
      continue;
    }
    for (const fs::path& file : InputsOf(argv[i])) {
      current = file.string();
      const std::vector<uint8_t> bytes = testutil::ReadFileBytes(current);
      // A copy of exactly the file's size, so that a read past the input is seen.
      std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
      if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
      std::fprintf(stderr, "%s\n", current.c_str());
      LLVMFuzzerTestOneInput(copy.get(), bytes.size());
      ++inputs;
      if (PeakRssMb() > kRssLimitMb) {
        std::fprintf(stderr, "%s: peak memory %ld MB, beyond %ld MB\n", current.c_str(), PeakRssMb(), kRssLimitMb);
        return 1;
      }
    }
  }
  std::printf("replayed %d inputs, %d PDF pages checked\n", inputs, pdfs);
  if (!failures.empty()) {
    std::fprintf(stderr, "qpdf --check failed:\n%s", failures.c_str());
    return 1;
  }
  return 0;
}
