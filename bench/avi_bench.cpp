// One frame of a large AVI video (4000 x 3000 MJPEG, 6 frames) decoded by the reader and by the
// ffmpeg tool extracting the same frame into raw BGR rows beside it. The file is made once per run
// in the temporary folder with the ffmpeg tool.
//
// Run each alone for its peak memory (the counter is the process's peak RSS, or the tool's own as
// wait4 reports it for that child):
//   imagelib_bench --benchmark_filter=BM_AviReadFrame
//   imagelib_bench --benchmark_filter=BM_AviFfmpegTool
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/childpeak.h"
#include "codecs/avi.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/ioparams.h"
#include "imaging/streams.h"

namespace {

constexpr int kFrame = 4;  // past the first, as a user's choice would be

const std::string& LargeAvi() {
  static const std::string path = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "avi_bench").string();
    const std::string avi = dir + "/large.avi";
    if (!std::filesystem::exists(avi)) {
      std::filesystem::create_directories(dir);
      const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=4000x3000:rate=5 -frames:v 6 "
                               "-c:v mjpeg -pix_fmt yuvj420p -q:v 3 " + avi;
      if (std::system(make.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", avi.c_str());
    }
    return avi;
  }();
  return path;
}

double PeakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

void BM_AviReadFrame(benchmark::State& state) {
  const std::string& file = LargeAvi();
  for (auto _ : state) {
    TIEWideFileStream in(file, fmOpenRead);
    TIEBitmap bitmap;
    TIOParamsVals params;
    params.SetImageIndex(kFrame);
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    ReadAVIStream(in, bitmap, params, progress, false);
    if (aborting) state.SkipWithError("the reader failed");
    benchmark::DoNotOptimize(bitmap.Width());
  }
  state.counters["peak_MB"] = PeakMegabytes();
}
BENCHMARK(BM_AviReadFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole run of the ffmpeg tool seeking to the same frame (by its time: frame 4 at 5 frames a
// second) and writing it as raw BGR rows to the temporary folder.
void BM_AviFfmpegTool(benchmark::State& state) {
  const std::string& file = LargeAvi();
  const std::string out = (std::filesystem::temp_directory_path() / "avi_bench" / "frame.bgr").string();
  const std::string cmd = "ffmpeg -v error -y -threads 1 -ss 0.8 -i " + file +
                          " -frames:v 1 -f rawvideo -pix_fmt bgr24 " + out;
  TChildResult r;
  for (auto _ : state) {
    r = Command(cmd);
    if (r.Code != 0) state.SkipWithError("the ffmpeg tool failed");
  }
  state.counters["peak_MB"] = r.PeakMB;
}
BENCHMARK(BM_AviFfmpegTool)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
