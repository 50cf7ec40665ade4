// EXIF blocks: the APP1 block of a camera-like JPEG (the usual tags, GPS, texts and a 320 x 240
// JPEG thumbnail) parsed by the EXIF reader and, beside it, by Pillow: its EXIF parse of the same
// file (page, EXIF and GPS directories) plus the decode of the same thumbnail. Pillow runs in one
// Python process that times its own work; the figure reported is its mean time per block.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/ioparams.h"
#include "codecs/exif.h"
#include "imaging/iebitmap.h"

namespace {

// Makes a small JPEG with EXIF tags and an embedded thumbnail once per process, then times two
// parsers on it. Block builds the fixture on its first call and hands the same one to both
// benchmarks, so whichever runs first pays for the setup before its timed loop starts. The reader
// benchmark works on the EXIF bytes held in memory, while the Pillow benchmark passes the two file
// paths to a Python process. Both count the payload size as the bytes of one iteration, which
// keeps their throughput figures comparable.
struct Fixture {
  std::string Jpeg, Thumb;
  std::vector<uint8_t> Payload;
};

// Writes the file once per process and returns it with its EXIF payload.
const Fixture& Block() {
  static const Fixture f = [] {
    Fixture r;
    // The process id in the folder name keeps benchmark processes running at the same time from
    // overwriting each other's files.
    const std::string dir = (std::filesystem::temp_directory_path() / ("exif_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    r.Jpeg = dir + "/a.jpg";
    r.Thumb = dir + "/t.jpg";
    const std::string script =
        "import random,sys\nfrom PIL import Image, ImageFilter\n"
        "rnd = random.Random(5)\n"
        "small = Image.frombytes('RGB', (24, 16), rnd.randbytes(24 * 16 * 3))\n"
        "base = small.resize((320, 240), Image.BICUBIC)\n"
        "grain = Image.frombytes('RGB', base.size, rnd.randbytes(320 * 240 * 3)).filter(ImageFilter.GaussianBlur(1.2))\n"
        "Image.blend(base, grain, 0.2).save(sys.argv[2], quality=85)\n"
        "base.resize((64, 48)).save(sys.argv[1], quality=90)\n";
    const std::string py = dir + "/make.py";
    if (FILE* s = std::fopen(py.c_str(), "w")) {
      std::fputs(script.c_str(), s);
      std::fclose(s);
    }
    // The && runs exiftool only after the script has written both files. With -n the values are
    // taken as raw numbers, so Orientation=6 is the tag value itself, and the quotes around
    // -ThumbnailImage<= stop the shell from treating < as a redirection.
    const std::string cmd = "/usr/bin/python3 '" + py + "' '" + r.Jpeg + "' '" + r.Thumb +
                            "' && exiftool -q -overwrite_original -n -Make=Cam '-Model=Model X' -Orientation=6 "
                            "-ExposureTime=0.004 -FNumber=2.8 -ISO=200 '-DateTimeOriginal=2024:01:02 03:04:05' "
                            "-FocalLength=35 -GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=11.25 "
                            "-GPSLongitudeRef=E -GPSAltitude=520.5 -XPTitle=Title -UserComment=Hello "
                            "'-ThumbnailImage<=" + r.Thumb + "' '" + r.Jpeg + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "fixture failed\n");
    std::ifstream in(r.Jpeg, std::ios::binary);
    const std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Walks the JPEG segments from offset 2, just past the start marker. A segment's length counts
    // its own two bytes but not the two marker bytes: an APP1 at offset 20 with length 1000 gives
    // the payload 24 to 1021, 998 bytes starting at "Exif", and the next segment would start at
    // 1022. If the file could not be read, the loop does not run and Payload stays empty.
    for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
      const size_t len = size_t(jpeg[i + 2] << 8 | jpeg[i + 3]);
      if (jpeg[i + 1] == 0xE1 && len >= 8 && i + 2 + len <= jpeg.size() && std::memcmp(&jpeg[i + 4], "Exif", 4) == 0) {
        r.Payload.assign(jpeg.begin() + long(i) + 4, jpeg.begin() + long(i + 2 + len));
        break;
      }
      i += 2 + len;
    }
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(Block().Jpeg).parent_path()); });
    return r;
  }();
  return f;
}

void BM_ExifBlock_Reader(benchmark::State& state) {
  const Fixture& f = Block();
  for (auto _ : state) {
    TIOParamsVals params;
    // The stored thumbnail is 320 wide and 240 high, so a width of 240 shows that it was decoded
    // and also turned by a quarter for Orientation 6.
    if (!ExifLoadFromBuffer(f.Payload.data(), int32_t(f.Payload.size()), params) || !params.EXIF_Bitmap() ||
        params.EXIF_Bitmap()->Width() != 240)
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(params.EXIF_Make.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.Payload.size()));
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  state.counters["peak_rss_MB"] = double(use.ru_maxrss) / 1024;
}
BENCHMARK(BM_ExifBlock_Reader)->Unit(benchmark::kMicrosecond);

void BM_ExifBlock_Pillow(benchmark::State& state) {
  const Fixture& f = Block();
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time\nfrom PIL import Image\nn=200\nt=time.perf_counter()\n"
      "for i in range(n):\n  e=Image.open(sys.argv[1]).getexif(); e.get_ifd(0x8769); e.get_ifd(0x8825)\n"
      "  Image.open(sys.argv[2]).load()\n"
      "print((time.perf_counter()-t)/n)\" '" +
      f.Jpeg + "' '" + f.Thumb + "'";
  for (auto _ : state) {
    double seconds = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
      pclose(p);
    }
    if (seconds <= 0) state.SkipWithError("Pillow failed");
    // The script prints its mean seconds per block over 200 rounds, so starting Python and
    // importing Pillow are not counted.
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.Payload.size()));
}
BENCHMARK(BM_ExifBlock_Pillow)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
