// JPEG 2000 decoding: time and peak memory of the reader and of opj_decompress (libopenjp2-tools)
// beside it, on a large photograph (8000 x 6000, lossy 9/7 wavelet at 1:20 as cameras and scanners
// write them) in one tile and in tiles of 1024 x 1024, and on code streams of a few dozen bytes
// that declare 16000 x 16000 and 30000 x 30000 grey without any coded data (bare, in a JP2 file and
// as a DICOM frame; tests/data/make_jpeg2000_empty.py). The files are made once in the temporary
// folder with Pillow and opj_compress.
//
// Every read runs in a child process of its own, so "peak_MB" is that read's peak resident memory
// alone; "image_MB" is the size of the decoded image (3 bytes a pixel).
//   imagelib_bench --benchmark_filter=Jpeg2000
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/childpeak.h"
#include "codecs/jpeg2000.h"
#include "imageio/imageio.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

const std::string& Folder() {
  static const std::string dir = [] {
    const std::string d = (std::filesystem::temp_directory_path() / "jpeg2000_bench").string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// The photograph, in one tile or in tiles of 1024 x 1024.
std::string Photo(bool Tiled) {
  const std::string jp2 = Folder() + (Tiled ? "/photo-tiled.jp2" : "/photo.jp2");
  if (!std::filesystem::exists(jp2)) {
    const std::string ppm = Folder() + "/photo.ppm";
    if (!std::filesystem::exists(ppm)) {
      const std::string make =
          "/usr/bin/python3 -c \"import random; from PIL import Image, ImageFilter; r = random.Random(7); "
          "s = Image.frombytes('RGB', (32, 24), r.randbytes(32 * 24 * 3)).resize((8000, 6000), Image.BICUBIC); "
          "g = Image.frombytes('RGB', (8000, 6000), r.randbytes(8000 * 6000 * 3)).filter(ImageFilter.GaussianBlur(1.2)); "
          "Image.blend(s, g, 0.3).save('" + ppm + "')\"";
      if (std::system(make.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", ppm.c_str());
    }
    const std::string compress = "opj_compress -I -r 20 " + std::string(Tiled ? "-t 1024,1024 " : "") + "-i " + ppm +
                                 " -o " + jp2 + " > /dev/null";
    if (std::system(compress.c_str()) != 0) std::fprintf(stderr, "could not make %s\n", jp2.c_str());
  }
  return jp2;
}

// A file of make_jpeg2000_empty.py, e.g. "empty-30000.jp2".
std::string Empty(const std::string& Name) {
  const std::string dir = Folder() + "/empty";
  if (!std::filesystem::exists(dir + "/" + Name)) {
    const std::string script = std::string(PICPDF_TEST_DATA_DIR) + "/make_jpeg2000_empty.py";
    const std::string make = "/usr/bin/python3 " + script + " --out " + dir;
    if (std::system(make.c_str()) != 0) std::fprintf(stderr, "could not run %s\n", script.c_str());
  }
  return dir + "/" + Name;
}

// Reads File with the reader (a DICOM file through the load/save component); true when it decoded.
bool ReadWithReader(const std::string& File, int64_t& Pixels) {
  if (File.ends_with(".dcm")) {
    TImageIO io;
    io.LoadFromFile(File);
    Pixels = int64_t(io.IEBitmap()->Width()) * io.IEBitmap()->Height();
    return !io.Aborting();
  }
  TIEWideFileStream in(File, fmOpenRead);
  TIEBitmap bitmap;
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  ReadJ2000Stream(in, bitmap, params, progress, false);
  Pixels = int64_t(bitmap.Width()) * bitmap.Height();
  return !aborting;
}

void ReaderOn(benchmark::State& state, const std::string& File, bool MustDecode) {
  TChildResult r;
  for (auto _ : state) {
    r = InChild([&] {
      int64_t pixels = 0;
      return ReadWithReader(File, pixels);
    });
    if (r.Code < 0 || (MustDecode && r.Code != 0)) state.SkipWithError("the reader failed");
  }
  state.counters["peak_MB"] = r.PeakMB;
  state.counters["refused"] = r.Code == 1;
}

void BM_Jpeg2000Read(benchmark::State& state, bool Tiled) {
  ReaderOn(state, Photo(Tiled), true);
  state.counters["image_MB"] = 8000.0 * 6000.0 * 3.0 / 1048576.0;
}
BENCHMARK_CAPTURE(BM_Jpeg2000Read, photo, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000Read, photo_tiled, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The whole run of opj_decompress writing a PPM to the temporary folder.
void BM_Jpeg2000OpjDecompress(benchmark::State& state, bool Tiled) {
  const std::string file = Photo(Tiled);
  TChildResult r;
  for (auto _ : state) {
    r = Command("opj_decompress -i " + file + " -o " + Folder() + "/out.ppm > /dev/null 2>&1");
    if (r.Code != 0) state.SkipWithError("opj_decompress failed");
  }
  state.counters["peak_MB"] = r.PeakMB;
  state.counters["image_MB"] = 8000.0 * 6000.0 * 3.0 / 1048576.0;
}
BENCHMARK_CAPTURE(BM_Jpeg2000OpjDecompress, photo, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000OpjDecompress, photo_tiled, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Code streams without coded data: refused ("refused" 1) at once.
void BM_Jpeg2000Empty(benchmark::State& state, const char* Name) {
  ReaderOn(state, Empty(Name), false);
}
BENCHMARK_CAPTURE(BM_Jpeg2000Empty, j2k_16000, "empty-16000.j2k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000Empty, jp2_16000, "empty-16000.jp2")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000Empty, dcm_16000, "empty-16000.dcm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000Empty, j2k_30000, "empty-30000.j2k")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000Empty, jp2_30000, "empty-30000.jp2")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Jpeg2000Empty, dcm_30000, "empty-30000.dcm")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
