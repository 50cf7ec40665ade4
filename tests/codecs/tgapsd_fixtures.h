// Helpers of the Targa and layered-document tests: the fixtures of tests/data/tgapsd (made by
// tests/data/make_tga_psd_fixtures.py), their decoding by Pillow and ImageMagick, loads through the
// load/save component, and the damaged-copies loop.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "imageio/imageio.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace tgapsdtest {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string Fixture(const std::string& Name) { return testutil::DataFile("tgapsd/" + Name); }

// Runs a command that writes Out and returns the bytes written there.
inline Bytes ToolOutput(const testutil::TempDir& Dir, const std::string& Command, const std::string& Out) {
  const auto r = testutil::RunCommand(Command);
  EXPECT_EQ(r.ExitCode, 0) << Command << "\n" << r.Output;
  return testutil::ReadFileBytes(Dir.File(Out));
}

// Pillow's decoding of a file as RGBA bytes, rows top first.
inline Bytes PillowRgba(const testutil::TempDir& Dir, const std::string& Path) {
  const std::string out = "pil.rgba";
  return ToolOutput(Dir,
                    testutil::SystemPython() + " -c \"import sys; from PIL import Image; "
                                               "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA')"
                                               ".tobytes())\" " +
                        testutil::ShellQuote(Path) + " " + testutil::ShellQuote(Dir.File(out)),
                    out);
}

// ImageMagick's decoding of image Index of a file as raw samples: Map is "gray", "rgb", "rgba" or
// "cmyk", Depth 8 or 16 (16-bit samples little-endian).
inline Bytes MagickRaw(const testutil::TempDir& Dir, const std::string& Path, const std::string& Map, int Depth,
                       int Index = 0) {
  const std::string out = "im." + Map;
  return ToolOutput(Dir,
                    "convert " + testutil::ShellQuote(Path + "[" + std::to_string(Index) + "]") + " -depth " +
                        std::to_string(Depth) +
                        " -endian LSB " + Map + ":" + testutil::ShellQuote(Dir.File(out)),
                    out);
}

// The image's pixels as RGBA (alpha 255 without an alpha channel).
inline Bytes ImageRgba(TIEBitmap& b) {
  Bytes out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels(x, y);
      out.insert(out.end(), {c.r, c.g, c.b, b.HasAlphaChannel() ? b.AlphaChannel()->Pixels_ie8(x, y) : uint8_t(255)});
    }
  return out;
}

// Index of the first differing byte and the values there, for a readable failure.
inline std::string FirstDifference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " and " + std::to_string(b[i]);
  return "equal";
}

// Every fixture whose name ends in Extension, in the order of their names.
inline std::vector<Bytes> AllFixtures(const std::string& Extension) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(testutil::DataFile("tgapsd")))
    if (e.path().extension() == Extension) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  std::vector<Bytes> files;
  for (const std::string& n : names) files.push_back(testutil::ReadFileBytes(n));
  return files;
}

// The largest memory block that the images of Run asked for.
inline int64_t LargestImageAllocation(const std::function<void()>& Run) {
  int64_t largest = 0;
  TIEMemoryHooks hooks;
  hooks.AllowAlloc = [&](TIEAllocKind, int64_t Size) {
    largest = std::max(largest, Size);
    return true;
  };
  SetIEMemoryHooks(&hooks);
  Run();
  SetIEMemoryHooks(nullptr);
  return largest;
}

// Copies of the sources, cut short or with a few bytes changed, each given to Read; the pixel limit
// is lowered meanwhile so that a changed size cannot make a copy fill gigabytes.
inline void DamagedCopies(const std::vector<Bytes>& Sources, uint32_t Seed, int Rounds,
                          const std::function<void(TStream&, std::atomic<bool>&)>& Read) {
  std::mt19937 rng(Seed);
  const testutil::ScopedPixelLimit limit(int64_t(1) << 20);
  for (int round = 0; round < Rounds; ++round) {
    Bytes d = Sources[size_t(round) % Sources.size()];
    if (rng() % 3 == 0) {
      d.resize(rng() % d.size());
    } else {
      const int flips = 1 + int(rng() % 4);
      for (int i = 0; i < flips; ++i) d[rng() % d.size()] ^= uint8_t(1 + rng() % 255);
    }
    TIEMemStream s(d.data(), int64_t(d.size()));
    std::atomic<bool> aborting{false};
    Read(s, aborting);
  }
}

}  // namespace tgapsdtest
