// The PNG and GIF fixtures of the codec tests: made once per test run by
// tests/data/make_gifpng_fixtures.py into a temporary folder, with Pillow's and giftopnm's decodings
// beside them (the script says what each file holds).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace gifpngtest {

using Bytes = std::vector<uint8_t>;

struct Manifest {
  struct Png {
    std::string Name;
    int32_t Width = 0, Height = 0, ColorType = 0, BitDepth = 0;
    bool Interlaced = false, Trns = false;
  };
  struct Gif {
    std::string Name;
    int32_t Frames = 0, Decodable = 0;
  };
  std::vector<Png> Pngs;
  std::vector<Gif> Gifs;
};

// The folder of the fixtures, made on first use.
inline const std::string& Dir() {
  static testutil::TempDir* dir = [] {
    auto* d = new testutil::TempDir();  // lives for the whole run
    const auto r = testutil::RunCommand(testutil::SystemPython() + " " +
                                        testutil::ShellQuote(testutil::DataFile("make_gifpng_fixtures.py")) + " " +
                                        testutil::ShellQuote(d->Path().string()));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return d;
  }();
  static const std::string path = dir->Path().string();
  return path;
}

inline std::string File(const std::string& name) { return Dir() + "/" + name; }

inline bool Exists(const std::string& name) { return std::filesystem::exists(File(name)); }

inline Bytes Read(const std::string& name) { return testutil::ReadFileBytes(File(name)); }

inline const Manifest& Cases() {
  static const Manifest m = [] {
    Manifest out;
    std::istringstream in(std::string(reinterpret_cast<const char*>(Read("manifest.txt").data()),
                                      Read("manifest.txt").size()));
    std::string kind;
    while (in >> kind) {
      if (kind == "png") {
        Manifest::Png p;
        int il = 0, tr = 0;
        in >> p.Name >> p.Width >> p.Height >> p.ColorType >> p.BitDepth >> il >> tr;
        p.Interlaced = il != 0;
        p.Trns = tr != 0;
        out.Pngs.push_back(p);
      } else {
        Manifest::Gif g;
        in >> g.Name >> g.Frames >> g.Decodable;
        out.Gifs.push_back(g);
      }
    }
    return out;
  }();
  return m;
}

// Lowers the process's pixel limit for its lifetime: a flipped byte in a header may legally ask for
// a gigapixel, which the damaged-copy loops need not place in temporary files.
using LowPixelLimit = testutil::ScopedPixelLimit;

// The image as red, green, blue, alpha bytes (Pillow's RGBA layout); no alpha channel reads 255.
inline Bytes ToRgba(TIEBitmap& b) {
  Bytes out;
  const int32_t w = b.Width(), h = b.Height();
  TIEBitmap* alpha = b.HasAlphaChannel() ? b.AlphaChannel() : nullptr;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = b.Pixels(x, y);
      out.insert(out.end(), {c.r, c.g, c.b, alpha ? alpha->Pixels_ie8(x, y) : uint8_t(255)});
    }
  }
  return out;
}

// Sets every alpha byte of an RGBA buffer to 255.
inline Bytes Opaque(Bytes rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return rgba;
}

}  // namespace gifpngtest
