// Helpers of the tests of the simple raster readers (BMP, icons, PNM, WBMP, PCX): the fixture
// files made by tests/data/make_bmp_pcx_fixtures.py, images as RGBA bytes, decoding by Pillow and
// netpbm, and the seeded loop of damaged copies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "imaging/iebitmap.h"

namespace rastertest {

using Bytes = std::vector<uint8_t>;

inline uint32_t LE32At(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline std::string Fixture(const std::string& name) { return testutil::DataFile("bmppcx/" + name); }

// An image as red, green, blue, alpha bytes, rows top first.
struct Rgba {
  int32_t W = 0, H = 0;
  bool HasAlpha = false;
  Bytes Px;
  const uint8_t* At(int32_t x, int32_t y) const { return Px.data() + (size_t(y) * W + x) * 4; }
};

// The image's colours (alpha from Mask when given, else 255).
inline Rgba FromBitmap(TIEBitmap& b, TIEBitmap* Mask = nullptr) {
  Rgba r;
  r.W = b.Width();
  r.H = b.Height();
  r.HasAlpha = Mask != nullptr;
  r.Px.reserve(size_t(r.W) * r.H * 4);
  for (int32_t y = 0; y < r.H; ++y)
    for (int32_t x = 0; x < r.W; ++x) {
      const TRGB c = b.Pixels(x, y);
      r.Px.insert(r.Px.end(), {c.r, c.g, c.b, Mask ? Mask->Pixels_ie8(x, y) : uint8_t(255)});
    }
  return r;
}

// What a read of a reader under test left: the image and whether it failed.
struct ReadResult {
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
  bool Aborted = false;
};

// Decodes each file with Pillow (converted to RGBA; for icons the largest entry). Files Pillow
// cannot open are missing from the result.
inline std::map<std::string, Rgba> PillowDecode(const std::vector<std::string>& Files) {
  testutil::TempDir dir;
  std::string script =
      "import sys, warnings\nfrom PIL import Image\nwarnings.simplefilter('ignore')\nfor i, f in enumerate(sys.argv[1:]):\n"
      "  try:\n    im = Image.open(f)\n    im.load()\n  except Exception:\n    continue\n"
      "  a = 'A' in im.getbands() or 'transparency' in im.info\n"
      "  im = im.convert('RGBA')\n"
      "  open('" + dir.File("") + "%d.raw' % i, 'wb').write(im.tobytes())\n"
      "  print(i, im.size[0], im.size[1], int(a))\n";
  testutil::WriteFileBytes(dir.File("dec.py"), script);
  std::string cmd = testutil::SystemPython() + " " + testutil::ShellQuote(dir.File("dec.py"));
  for (const auto& f : Files) cmd += " " + testutil::ShellQuote(f);
  const testutil::CommandResult r = testutil::RunCommand(cmd);
  std::map<std::string, Rgba> out;
  std::istringstream in(r.Output);
  int i, w, h, a;
  while (in >> i >> w >> h >> a) {
    Rgba d;
    d.W = w;
    d.H = h;
    d.HasAlpha = a != 0;
    d.Px = testutil::ReadFileBytes(dir.File(std::to_string(i) + ".raw"));
    out[Files[size_t(i)]] = d;
  }
  return out;
}

// Decodes a file with a netpbm converter to a PNM (of any depth), read back as RGBA at 8 bits
// (samples scaled by their maxval with truncation, as the readers under test do).
inline Rgba NetpbmDecode(const std::string& Command) {
  const testutil::CommandResult r = testutil::RunCommand("(" + Command + " 2>/dev/null | pamtopnm 2>/dev/null)");
  Rgba d;
  const std::string& s = r.Output;
  if (s.size() < 3 || s[0] != 'P') return d;
  const char kind = s[1];
  size_t pos = 2;
  int64_t f[3] = {0, 0, 0};
  const int nf = kind == '4' ? 2 : 3;
  for (int k = 0; k < nf; ++k) {
    while (pos < s.size() && !std::isdigit(uint8_t(s[pos]))) ++pos;
    while (pos < s.size() && std::isdigit(uint8_t(s[pos]))) f[k] = f[k] * 10 + (s[pos++] - '0');
  }
  ++pos;
  d.W = int32_t(f[0]);
  d.H = int32_t(f[1]);
  const int64_t maxval = kind == '4' ? 1 : std::max<int64_t>(f[2], 1);
  const int ch = kind == '6' ? 3 : 1;
  const int bytes = maxval > 255 ? 2 : 1;
  for (int32_t y = 0; y < d.H; ++y)
    for (int32_t x = 0; x < d.W; ++x) {
      uint8_t c[3];
      if (kind == '4') {
        const size_t rowBytes = (size_t(d.W) + 7) / 8;
        const uint8_t b = uint8_t(s[pos + y * rowBytes + x / 8]);
        c[0] = c[1] = c[2] = (b >> (7 - x % 8)) & 1 ? 0 : 255;
      } else {
        for (int k = 0; k < ch; ++k) {
          const size_t at = pos + ((size_t(y) * d.W + x) * ch + k) * bytes;
          const int64_t v = bytes == 2 ? (uint8_t(s[at]) << 8 | uint8_t(s[at + 1])) : uint8_t(s[at]);
          c[k] = uint8_t(v * 255 / maxval);
        }
        if (ch == 1) c[1] = c[2] = c[0];
      }
      d.Px.insert(d.Px.end(), {c[0], c[1], c[2], 255});
    }
  return d;
}

// Runs a command that writes a PAM (P7, maxval 255) and reads it as RGBA.
inline Rgba PamDecode(const std::string& Command) {
  const testutil::CommandResult r = testutil::RunCommand("(" + Command + " 2>/dev/null)");
  Rgba d;
  const std::string& s = r.Output;
  const size_t end = s.find("ENDHDR\n");
  if (s.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return d;
  std::istringstream head(s.substr(3, end - 3));
  std::string key;
  int depth = 0, maxval = 0;
  while (head >> key) {
    if (key == "WIDTH") head >> d.W;
    else if (key == "HEIGHT") head >> d.H;
    else if (key == "DEPTH") head >> depth;
    else if (key == "MAXVAL") head >> maxval;
    else if (key == "TUPLTYPE") head >> key;
  }
  if (maxval != 255 || depth < 1 || depth > 4) return Rgba{};
  const size_t pos = end + 7;
  if (s.size() < pos + size_t(d.W) * d.H * depth) return Rgba{};
  d.HasAlpha = depth == 2 || depth == 4;
  for (size_t i = 0; i < size_t(d.W) * d.H; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + pos + i * depth);
    if (depth <= 2)
      d.Px.insert(d.Px.end(), {p[0], p[0], p[0], depth == 2 ? p[1] : uint8_t(255)});
    else
      d.Px.insert(d.Px.end(), {p[0], p[1], p[2], depth == 4 ? p[3] : uint8_t(255)});
  }
  return d;
}

// Counts pixels whose colour differs by more than Tolerance in a channel (alpha not compared).
inline int64_t ColourDifferences(const Rgba& a, const Rgba& b, int Tolerance = 0) {
  if (a.W != b.W || a.H != b.H || a.Px.size() != b.Px.size()) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < a.Px.size(); i += 4)
    for (int k = 0; k < 3; ++k)
      if (std::abs(int(a.Px[i + k]) - int(b.Px[i + k])) > Tolerance) {
        ++n;
        break;
      }
  return n;
}

// Truncations and byte flips of each source, a seeded and bounded number of rounds; Read must not
// crash (the sanitizers watch) and returns whether it reported failure.
inline void DamagedCopies(const std::vector<Bytes>& Sources, int Rounds, uint32_t Seed,
                          const std::function<void(const Bytes&)>& Read) {
  std::mt19937 rng(Seed);
  for (int round = 0; round < Rounds; ++round) {
    Bytes d = Sources[size_t(round) % Sources.size()];
    if (d.empty()) continue;
    if (rng() % 3 == 0) {
      d.resize(rng() % d.size());
    } else {
      const int flips = 1 + int(rng() % 6);
      for (int i = 0; i < flips; ++i) d[rng() % d.size()] ^= uint8_t(1 + rng() % 255);
    }
    Read(d);
  }
}

}  // namespace rastertest
