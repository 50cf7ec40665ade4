// The TIFF reader against libtiff's tiff2rgba and Pillow on the fixtures of
// tests/data/make_tiff_fixtures.sh, on hand-made malformed files, and the imaging annotations.
#include "codecs/tiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <zlib.h>

#include "codecs/ccitt.h"
#include "codecs/detect.h"
#include "codecs/jpeg.h"
#include "codecs/lzw.h"
#include "common/testutil.h"
#include "imageio/imageio.h"
#include "imaging/ioparams.h"
#include "imaging/rowcolor.h"
#include "imaging/dib.h"
#include "imaging/iebitmap.h"
#include "imaging/imagingannot.h"
#include "imaging/metadata.h"
#include "imaging/streams.h"

namespace {

using Bytes = std::vector<uint8_t>;
std::string Q(const std::string& s) { return testutil::ShellQuote(s); }
std::string Fixture(const std::string& name) { return testutil::DataFile("tiff/" + name + ".tif"); }

struct Decoded {
  TIEBitmap Image;
  std::unique_ptr<TIEBitmap> Mask;
  TIOParamsVals Params;
  int32_t PageCount = 0;
  bool Aborted = false;
  int32_t LastProgress = -1;
  std::vector<int32_t> Progress;  // every value reported
};

struct Options {
  int32_t page = 0;
  bool native = false, preview = false, ignoreAlpha = false, thumbnail = false;
  int32_t tile = -1;          // TIFF_GetTile
  int32_t subIndex = -1;      // TIFF_SubIndex
  int64_t at = 0;             // stream position of the structure (offsets relative to it)
  TIEBitmap* into = nullptr;  // decode into this image instead of a new one
  int32_t cancelAt = -1;      // the caller's abort flag is set once progress reaches this
};

std::unique_ptr<Decoded> Decode(const Bytes& file, const Options& o) {
  auto d = std::make_unique<Decoded>();
  TMemoryStream s;
  if (!file.empty()) s.WriteBuffer(file.data(), int64_t(file.size()));
  s.SetPosition(o.at);
  d->Params.SetTIFF_ImageIndex(o.page);
  d->Params.IsNativePixelFormat = o.native;
  d->Params.TIFF_GetTile = o.tile;
  d->Params.TIFF_SubIndex = o.subIndex;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  Decoded* raw = d.get();
  const int32_t cancelAt = o.cancelAt;
  progress.fOnProgress = [raw, cancelAt, &aborting](void*, int32_t p) {
    raw->LastProgress = p;
    raw->Progress.push_back(p);
    if (cancelAt >= 0 && p >= cancelAt) aborting = true;
  };
  ReadTIFFStream(o.into ? o.into : &d->Image, s, d->PageCount, &d->Params, progress, o.preview, d->Mask, true,
                 o.ignoreAlpha, o.thumbnail);
  d->Aborted = aborting;
  return d;
}

std::unique_ptr<Decoded> Decode(const Bytes& file, int32_t page = 0, bool native = false) {
  Options o;
  o.page = page;
  o.native = native;
  return Decode(file, o);
}

// The image as red, green, blue, alpha bytes (alpha 255 without a mask).
Bytes Rgba(Decoded& d) {
  const int32_t w = d.Image.Width(), h = d.Image.Height();
  Bytes out(size_t(w) * h * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = d.Image.Pixels(x, y);
      uint8_t* p = &out[(size_t(y) * w + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = d.Mask ? static_cast<uint8_t*>(d.Mask->ScanLine(y))[x] : 255;
    }
  return out;
}

// Reference pixels of a page as RGBA: "tiff2rgba" (libtiff's RGBA interface, alpha dropped) or
// "pillow" (with its alpha).
std::map<std::string, Bytes> References(const std::vector<std::tuple<std::string, std::string, int>>& cases) {
  testutil::TempDir dir;
  std::string list;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, tool, page] = cases[i];
    std::string src = Fixture(name);
    if (tool == "tiff2rgba") {
      const std::string conv = dir.File(std::to_string(i) + ".tif");
      const auto r = testutil::RunCommand("tiff2rgba -c none -n " + Q(src) + " " + Q(conv));
      EXPECT_EQ(r.ExitCode, 0) << name << r.Output;
      src = conv;
    }
    list += src + "\t" + dir.File(std::to_string(i) + ".rgba") + "\t" + std::to_string(page) + "\n";
  }
  testutil::WriteFileBytes(dir.File("list.txt"), list);
  testutil::WriteFileBytes(dir.File("ref.py"),
                           "import sys\nfrom PIL import Image\n"
                           "for line in open(sys.argv[1]):\n"
                           "    src, dst, page = line.rstrip('\\n').split('\\t')\n"
                           "    im = Image.open(src); im.seek(int(page))\n"
                           "    open(dst, 'wb').write(im.convert('RGBA').tobytes())\n");
  const auto r =
      testutil::RunCommand(testutil::SystemPython() + " " + Q(dir.File("ref.py")) + " " + Q(dir.File("list.txt")));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  std::map<std::string, Bytes> out;
  for (size_t i = 0; i < cases.size(); ++i)
    out[std::get<0>(cases[i]) + "#" + std::to_string(std::get<2>(cases[i]))] =
        testutil::ReadFileBytes(dir.File(std::to_string(i) + ".rgba"));
  return out;
}

struct FixtureCase {
  const char* name;
  const char* tool;
  int page;
  int tolerance;  // per sample; JPEG only
};

const FixtureCase kCases[] = {
    {"rgb_none", "tiff2rgba", 0, 0},
    {"rgb_lzw", "tiff2rgba", 0, 0},
    {"rgb_lzw_2", "tiff2rgba", 0, 0},
    {"rgb_zip", "tiff2rgba", 0, 0},
    {"rgb_zip_2", "tiff2rgba", 0, 0},
    {"rgb_packbits", "tiff2rgba", 0, 0},
    {"rgb_lzw_be", "tiff2rgba", 0, 0},
    {"rgb_lzw_le", "tiff2rgba", 0, 0},
    {"rgb_lzw_strips", "tiff2rgba", 0, 0},
    {"rgb_planar_lzw", "tiff2rgba", 0, 0},
    {"rgb_planar_none", "tiff2rgba", 0, 0},
    {"rgb_tiled_lzw", "tiff2rgba", 0, 0},
    {"rgb_jpeg", "pillow", 0, 3},
    {"rgb_jpeg_strips", "pillow", 0, 3},
    {"rgb_tiled_jpeg", "pillow", 0, 3},
    {"rgb_jpeg_rgb", "pillow", 0, 3},
    {"grey_none", "tiff2rgba", 0, 0},
    {"grey_lzw_2", "tiff2rgba", 0, 0},
    {"grey_tiled_zip", "tiff2rgba", 0, 0},
    {"grey16_none", "tiff2rgba", 0, 0},
    {"grey16_be", "tiff2rgba", 0, 0},
    {"grey4_none", "tiff2rgba", 0, 0},
    {"grey2_none", "tiff2rgba", 0, 0},
    {"rgb16_lzw", "tiff2rgba", 0, 0},
    {"rgb16_zip_2_be", "tiff2rgba", 0, 0},
    {"pal8_packbits", "tiff2rgba", 0, 0},
    {"pal4_none", "tiff2rgba", 0, 0},
    {"rgba_unassoc_lzw", "pillow", 0, 0},
    {"rgba_assoc", "pillow", 0, 1},
    {"greyalpha_zip", "pillow", 0, 0},
    {"bw_minisblack_none", "tiff2rgba", 0, 0},
    {"bw_minisblack_lzw", "tiff2rgba", 0, 0},
    {"bw_minisblack_packbits", "tiff2rgba", 0, 0},
    {"bw_minisblack_g3", "tiff2rgba", 0, 0},
    {"bw_minisblack_g3_2d", "tiff2rgba", 0, 0},
    {"bw_minisblack_g4", "tiff2rgba", 0, 0},
    {"bw_miniswhite_none", "tiff2rgba", 0, 0},
    {"bw_miniswhite_lzw", "tiff2rgba", 0, 0},
    {"bw_miniswhite_packbits", "tiff2rgba", 0, 0},
    {"bw_miniswhite_g3", "tiff2rgba", 0, 0},
    {"bw_miniswhite_g3_2d", "tiff2rgba", 0, 0},
    {"bw_miniswhite_g4", "tiff2rgba", 0, 0},
    {"bw_g4_lsb2msb", "tiff2rgba", 0, 0},
    {"bw_g4_strips", "tiff2rgba", 0, 0},
    {"bw_tiled", "tiff2rgba", 0, 0},
    {"multi3", "tiff2rgba", 0, 0},
    {"multi3", "tiff2rgba", 1, 0},
    {"multi3", "tiff2rgba", 2, 0},
    // FillOrder 2: the bits of every byte of the coded data reversed, whatever the depth and coding.
    {"grey16_fill2", "tiff2rgba", 0, 0},
    {"grey16_lzw_2_fill2", "tiff2rgba", 0, 0},
    {"grey_tiled_lzw_fill2", "tiff2rgba", 0, 0},
    {"rgb_lzw_fill2", "tiff2rgba", 0, 0},
    {"rgb_zip_2_fill2", "tiff2rgba", 0, 0},
    {"rgb_packbits_fill2", "tiff2rgba", 0, 0},
    // 1-bit palettes: two colours, black and white with index 0 black, and with index 0 white.
    {"pal1_none", "tiff2rgba", 0, 0},
    {"pal1_g4", "tiff2rgba", 0, 0},
    {"pal1_bw_none", "tiff2rgba", 0, 0},
    {"pal1_wb_g4", "tiff2rgba", 0, 0},
};

TEST(TiffReader, FixturesMatchIndependentDecoders) {
  std::vector<std::tuple<std::string, std::string, int>> list;
  for (const FixtureCase& c : kCases) list.emplace_back(c.name, c.tool, c.page);
  const auto refs = References(list);
  for (const FixtureCase& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " page " + std::to_string(c.page));
    auto d = Decode(testutil::ReadFileBytes(Fixture(c.name)), c.page);
    ASSERT_FALSE(d->Aborted);
    EXPECT_GE(d->LastProgress, 96);
    ASSERT_EQ(d->Image.Width(), 45);
    ASSERT_EQ(d->Image.Height(), 31);
    const Bytes got = Rgba(*d);
    const Bytes& ref = refs.at(std::string(c.name) + "#" + std::to_string(c.page));
    ASSERT_EQ(got.size(), ref.size());
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      // Colours under full transparency carry nothing.
      if (ref[i | 3] == 0 && (i & 3) != 3) continue;
      const int diff = std::abs(int(got[i]) - int(ref[i]));
      if (diff > worst) {
        worst = diff;
        at = i;
      }
    }
    EXPECT_LE(worst, c.tolerance) << "first worst sample " << at << " (pixel " << at / 4 << ")";
    if (std::string(c.name) == "multi3") {
      EXPECT_EQ(d->PageCount, 3);
    }
  }
}

TEST(TiffReader, PixelFormatsAndAlphaByLayout) {
  // Bilevel pages, black-and-white palettes among them, stay one bit; everything else is 24-bit
  // colour unless native formats are asked for.
  for (const char* bilevel : {"bw_miniswhite_g4", "pal1_bw_none", "pal1_wb_g4"})
    EXPECT_EQ(Decode(testutil::ReadFileBytes(Fixture(bilevel)))->Image.PixelFormat(), ie1g) << bilevel;
  for (const char* colour : {"grey_none", "pal1_none", "pal1_g4"})
    EXPECT_EQ(Decode(testutil::ReadFileBytes(Fixture(colour)))->Image.PixelFormat(), ie24RGB) << colour;
  const struct {
    const char* name;
    TIEPixelFormat native;
  } natives[] = {{"grey_none", ie8g},     {"grey16_none", ie16g}, {"rgb16_lzw", ie48RGB},
                 {"pal8_packbits", ie8p}, {"cmyk_none", ieCMYK},  {"cmyk_planar_lzw", ieCMYK}};
  for (const auto& n : natives) {
    auto d = Decode(testutil::ReadFileBytes(Fixture(n.name)), 0, true);
    EXPECT_FALSE(d->Aborted) << n.name;
    EXPECT_EQ(d->Image.PixelFormat(), n.native) << n.name;
  }
  // CMYK samples are kept complemented, as the image model stores them; Pillow gives the inks.
  auto cmyk = Decode(testutil::ReadFileBytes(Fixture("cmyk_none")), 0, true);
  auto planar = Decode(testutil::ReadFileBytes(Fixture("cmyk_planar_lzw")), 0, true);
  for (int32_t y = 0; y < 31; ++y)
    for (int32_t x = 0; x < 45; ++x) {
      const auto* p = static_cast<uint8_t*>(cmyk->Image.ScanLine(y)) + 4 * x;
      ASSERT_EQ(255 - p[0], (x * 5) % 256);
      ASSERT_EQ(255 - p[1], (y * 7) % 256);
      ASSERT_EQ(255 - p[2], (x * y) % 256);
      ASSERT_EQ(255 - p[3], (x + y) % 64);
      ASSERT_EQ(std::memcmp(p, static_cast<uint8_t*>(planar->Image.ScanLine(y)) + 4 * x, 4), 0);
    }
  // 16-bit samples keep every bit in ie16g and ie48RGB; big- and little-endian twins agree.
  auto g16 = Decode(testutil::ReadFileBytes(Fixture("grey16_none")), 0, true);
  auto g16be = Decode(testutil::ReadFileBytes(Fixture("grey16_be")), 0, true);
  for (int32_t y = 0; y < 31; ++y) ASSERT_EQ(std::memcmp(g16->Image.ScanLine(y), g16be->Image.ScanLine(y), 90), 0);
  auto c16 = Decode(testutil::ReadFileBytes(Fixture("rgb16_lzw")), 0, true);
  auto c16be = Decode(testutil::ReadFileBytes(Fixture("rgb16_zip_2_be")), 0, true);
  for (int32_t y = 0; y < 31; ++y) ASSERT_EQ(std::memcmp(c16->Image.ScanLine(y), c16be->Image.ScanLine(y), 270), 0);
  // RGBA: a mask from the fourth sample; with IgnoreAlpha the same colours and no mask.
  auto rgba = Decode(testutil::ReadFileBytes(Fixture("rgba_unassoc_lzw")));
  Options ignore;
  ignore.ignoreAlpha = true;
  auto noAlpha = Decode(testutil::ReadFileBytes(Fixture("rgba_unassoc_lzw")), ignore);
  ASSERT_TRUE(rgba->Mask);
  EXPECT_FALSE(noAlpha->Mask);
  EXPECT_EQ(static_cast<uint8_t*>(rgba->Mask->ScanLine(2))[5], (5 * 6 + 2 * 2) % 256);
  for (int32_t y = 0; y < 31; ++y) ASSERT_EQ(std::memcmp(rgba->Image.ScanLine(y), noAlpha->Image.ScanLine(y), 135), 0);
}

// ---------------------------------------------------------------------------------------------
// Hand-made files

// A little- or big-endian TIFF builder: directories of entries whose data is placed after them.
struct Entry {
  uint16_t tag, type;
  uint32_t count;
  Bytes data;  // count x type size bytes, in the file's byte order
};

struct Builder {
  bool le = true;
  Bytes f;
  void Put16(Bytes& b, uint32_t v) const {
    if (le)
      b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
    else
      b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
  }
  void Put32(Bytes& b, uint32_t v) const {
    if (le)
      b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    else
      b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  }
  Entry Short(uint16_t tag, std::vector<uint32_t> vals) const {
    Entry e{tag, 3, uint32_t(vals.size()), {}};
    for (uint32_t v : vals) Put16(e.data, v);
    return e;
  }
  Entry Long(uint16_t tag, std::vector<uint32_t> vals) const {
    Entry e{tag, 4, uint32_t(vals.size()), {}};
    for (uint32_t v : vals) Put32(e.data, v);
    return e;
  }
  Entry Rational(uint16_t tag, uint32_t num, uint32_t den) const {
    Entry e{tag, 5, 1, {}};
    Put32(e.data, num);
    Put32(e.data, den);
    return e;
  }
  Entry Raw(uint16_t tag, uint16_t type, const Bytes& b) const { return Entry{tag, type, uint32_t(b.size()), b}; }

  Builder(bool littleEndian = true) : le(littleEndian) {
    f = le ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
    Put32(f, 0);
  }
  // Appends bytes; returns their offset.
  uint32_t Blob(const Bytes& b) {
    const uint32_t at = uint32_t(f.size());
    f.insert(f.end(), b.begin(), b.end());
    if (f.size() & 1) f.push_back(0);
    return at;
  }
  // Appends a directory; returns its offset. The next-directory field is at offset + 2 + 12 n.
  uint32_t Ifd(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    std::vector<uint32_t> where;
    for (Entry& e : entries) where.push_back(e.data.size() > 4 ? Blob(e.data) : 0);
    const uint32_t at = uint32_t(f.size());
    Put16(f, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      Put16(f, e.tag);
      Put16(f, e.type);
      Put32(f, e.count);
      if (e.data.size() > 4) {
        Put32(f, where[i]);
      } else {
        Bytes v = e.data;
        v.resize(4, 0);
        f.insert(f.end(), v.begin(), v.end());
      }
    }
    Put32(f, 0);
    return at;
  }
  void SetFirst(uint32_t at) {
    Bytes b;
    Put32(b, at);
    std::copy(b.begin(), b.end(), f.begin() + 4);
  }
  void SetNext(uint32_t ifd, uint32_t next) {
    const uint32_t n = le ? uint32_t(f[ifd] | f[ifd + 1] << 8) : uint32_t(f[ifd] << 8 | f[ifd + 1]);
    Bytes b;
    Put32(b, next);
    std::copy(b.begin(), b.end(), f.begin() + ifd + 2 + 12 * n);
  }
};

// A grey 8-bit page of w x h uncompressed pixels (value x + y), with extra entries.
uint32_t GreyPage(Builder& b, uint32_t w, uint32_t h, std::vector<Entry> extra = {}) {
  Bytes px(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) px[y * w + x] = uint8_t(x + y);
  const uint32_t data = b.Blob(px);
  std::vector<Entry> e = {b.Long(256, {w}),  b.Long(257, {h}),  b.Short(258, {8}),
                          b.Short(259, {1}), b.Short(262, {1}), b.Long(273, {data}),
                          b.Short(277, {1}), b.Long(278, {h}),  b.Long(279, {uint32_t(px.size())})};
  for (Entry& x : extra) {
    auto it = std::find_if(e.begin(), e.end(), [&](const Entry& y) { return y.tag == x.tag; });
    if (it != e.end())
      *it = x;
    else
      e.push_back(x);
  }
  return b.Ifd(e);
}

TEST(TiffReader, ChainsPagesAndCycles) {
  // Three pages: the third is read, the count is 3; page 3 fails but still reports the count.
  Builder b;
  const uint32_t p0 = GreyPage(b, 4, 3), p1 = GreyPage(b, 5, 3), p2 = GreyPage(b, 6, 3);
  b.SetFirst(p0);
  b.SetNext(p0, p1);
  b.SetNext(p1, p2);
  auto third = Decode(b.f, 2);
  EXPECT_FALSE(third->Aborted);
  EXPECT_EQ(third->Image.Width(), 6);
  EXPECT_EQ(third->Params.ImageCount(), 3);
  auto beyond = Decode(b.f, 3);
  EXPECT_TRUE(beyond->Aborted);
  EXPECT_EQ(beyond->PageCount, 3);
  TMemoryStream s;
  s.WriteBuffer(b.f.data(), int64_t(b.f.size()));
  s.SetPosition(0);
  EXPECT_EQ(TIFFPageCount(s), 3);
  EXPECT_EQ(s.Position(), 0);

  // The same structure behind other bytes, its offsets counted from its own start (an EXIF block).
  Bytes behind = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  behind.insert(behind.end(), b.f.begin(), b.f.end());
  Options relative;
  relative.at = 10;
  relative.page = 2;
  EXPECT_EQ(Rgba(*Decode(behind, relative)), Rgba(*third));

  // TIFF_SubIndex reads a sub-directory of the page in its place.
  Builder sub;
  const uint32_t child = GreyPage(sub, 9, 2);
  sub.SetFirst(GreyPage(sub, 4, 3, {sub.Long(330, {child})}));
  Options first;
  first.subIndex = 0;
  auto subPage = Decode(sub.f, first);
  EXPECT_EQ(subPage->Image.Width(), 9);
  EXPECT_EQ(subPage->PageCount, 1);

  // A directory pointing to itself, and A -> B -> A, end the walk.
  Builder self;
  const uint32_t a = GreyPage(self, 4, 3);
  self.SetFirst(a);
  self.SetNext(a, a);
  EXPECT_EQ(Decode(self.f)->PageCount, 1);
  Builder loop;
  const uint32_t la = GreyPage(loop, 4, 3), lb = GreyPage(loop, 4, 3);
  loop.SetFirst(la);
  loop.SetNext(la, lb);
  loop.SetNext(lb, la);
  auto d = Decode(loop.f, 5);
  EXPECT_TRUE(d->Aborted);
  EXPECT_EQ(d->PageCount, 2);
}

TEST(TiffReader, BigEndianTwinReadsTheSame) {
  Builder le(true), be(false);
  for (Builder* b : {&le, &be}) b->SetFirst(GreyPage(*b, 7, 5, {b->Short(259, {1}), b->Short(274, {3})}));
  auto l = Decode(le.f), m = Decode(be.f);
  ASSERT_FALSE(l->Aborted);
  ASSERT_FALSE(m->Aborted);
  EXPECT_EQ(m->Params.TIFF_ByteOrder, ioBigEndian);
  EXPECT_EQ(m->Params.TIFF_Orientation(), 3);
  EXPECT_EQ(Rgba(*l), Rgba(*m));
}

TEST(TiffReader, ResolutionAndMetadata) {
  Builder b;
  Bytes comment = {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  Bytes unicode = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 'h', 0, 'i', 0};
  const uint32_t exif = b.Ifd({b.Raw(37510, 7, comment), b.Short(34855, {200}), b.Rational(33434, 1, 250)});
  const uint32_t gps = b.Ifd({b.Raw(0, 1, {2, 2, 0, 0}), b.Raw(1, 2, {'N', 0}), b.Short(5, {1})});
  Bytes xp = {'T', 0, 'i', 0, 't', 0, 0, 0};
  b.SetFirst(GreyPage(b, 4, 3,
                      {b.Short(296, {3}), b.Rational(282, 11811, 100), b.Rational(283, 300, 1),
                       b.Raw(270, 2, {'d', 'e', 's', 'c', 0, 'x'}), b.Raw(700, 1, {'<', 'x', '/', '>'}),
                       b.Raw(40091, 1, xp), b.Raw(33723, 7, {0x1C, 2, 120, 0, 5, 'h', 'e', 'l', 'l', 'o'}), b.Long(34665, {exif}), b.Long(34853, {gps})}));
  auto d = Decode(b.f);
  ASSERT_FALSE(d->Aborted);
  TIOParamsVals& p = d->Params;
  EXPECT_NEAR(p.EXIF_XResolution(), 299.9994, 1e-4);
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_EQ(p.EXIF_YResolution(), 300 * 2.54);
  EXPECT_EQ(p.TIFF_ImageDescription, "desc");
  EXPECT_EQ(p.EXIF_ImageDescription, "desc");
  EXPECT_EQ(p.XMP_Info, "<x/>");
  EXPECT_EQ(p.EXIF_XPTitle, u"Tit");
  ASSERT_EQ(p.IPTC_Info().Count(), 1);
  EXPECT_EQ(p.IPTC_Info().GetItemLength(0), 5);
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_UserCommentCode, std::string("ASCII\0\0\0", 8));
  EXPECT_EQ(p.EXIF_UserComment, u"hello");
  EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 200);
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime(), 1.0 / 250);
  EXPECT_EQ(p.EXIF_GPSVersionID, "2.2.0.0");
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
  EXPECT_EQ(p.EXIF_GPSAltitudeRef, "1");

  // A Unicode user comment; no resolution tags give 300.
  Builder u;
  const uint32_t ue = u.Ifd({u.Raw(37510, 7, unicode)});
  u.SetFirst(GreyPage(u, 4, 3, {u.Long(34665, {ue})}));
  auto e = Decode(u.f);
  EXPECT_EQ(e->Params.EXIF_UserComment, u"hi");
  EXPECT_EQ(e->Params.DpiX(), 300);
  EXPECT_EQ(e->Params.DpiY(), 300);
}

TEST(TiffReader, SingleTileYCbCrAndThumbnails) {
  // One tile of a tiled page is the tile's whole block, padding columns included.
  const Bytes tiled = testutil::ReadFileBytes(Fixture("rgb_tiled_lzw"));
  auto full = Decode(tiled);
  Options one;
  one.tile = 5;  // second row of tiles, third column: x 32, y 16
  auto part = Decode(tiled, one);
  ASSERT_FALSE(part->Aborted);
  TIEBitmap& tile = part->Image;
  ASSERT_EQ(tile.Width(), 16);
  ASSERT_EQ(tile.Height(), 16);
  for (int32_t y = 0; y < 15; ++y)
    for (int32_t x = 0; x < 13; ++x) ASSERT_EQ(tile.Pixels(x, y), full->Image.Pixels(32 + x, 16 + y)) << x << "," << y;

  // YCbCr sampled 2 x 1, uncompressed: groups Y1 Y2 Cb Cr become two pixels.
  Builder b;
  const Bytes ycc = {10, 200, 90, 160, 50, 60, 128, 128, 255, 0, 30, 220, 77, 88, 99, 111};
  const uint32_t data = b.Blob(ycc);
  b.SetFirst(
      b.Ifd({b.Long(256, {4}), b.Long(257, {2}), b.Short(258, {8, 8, 8}), b.Short(259, {1}), b.Short(262, {6}),
             b.Long(273, {data}), b.Short(277, {3}), b.Long(278, {2}), b.Long(279, {16}), b.Short(530, {2, 1})}));
  auto d = Decode(b.f);
  ASSERT_FALSE(d->Aborted);
  const Bytes pixels = {10,  90, 160, 200, 90, 160, 50, 128, 128, 60, 128, 128,
                        255, 30, 220, 0,   30, 220, 77, 99,  111, 88, 99,  111};
  uint8_t expected[24];
  ConvertRowColors(pixels.data(), 8, expected, nullptr, 8, 1);
  for (int32_t i = 0; i < 8; ++i) {
    const TRGB c = d->Image.Pixels(i % 4, i / 4);
    EXPECT_EQ(c.b, expected[3 * i]) << i;
    EXPECT_EQ(c.r, expected[3 * i + 2]) << i;
  }

  // Thumbnail directories: over 400 pixels a side fail.
  Builder big;
  big.SetFirst(GreyPage(big, 401, 1));
  Options thumb;
  thumb.thumbnail = true;
  EXPECT_TRUE(Decode(big.f, thumb)->Aborted);
  Builder small;
  small.SetFirst(GreyPage(small, 400, 1));
  EXPECT_FALSE(Decode(small.f, thumb)->Aborted);
}

// The library's JPEG encoding of Picture, and what the JPEG reader makes of it in Direct; empty
// when reading it back fails.
Bytes EncodeAndRead(TIEBitmap& Picture, TIEBitmap& Direct) {
  TIOParamsVals jp;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TMemoryStream encoded;
  WriteJpegStream(encoded, Picture, jp, progress);
  const Bytes jpeg(encoded.Memory(), encoded.Memory() + encoded.Size());
  encoded.SetPosition(0);
  ReadJpegStream(encoded, nullptr, Direct, jp, progress, false, false, false, false, true, false, -1, false);
  return aborting ? Bytes() : jpeg;
}

// Where a JPEG datastream's scan starts: after its start-of-scan segment.
size_t ScanStart(const Bytes& Jpeg) {
  size_t sos = 2;
  while (sos + 4 < Jpeg.size() && !(Jpeg[sos] == 0xFF && Jpeg[sos + 1] == 0xDA))
    sos += 2 + (Jpeg[sos + 2] << 8 | Jpeg[sos + 3]);
  return sos + 4 <= Jpeg.size() ? sos + 2 + (Jpeg[sos + 2] << 8 | Jpeg[sos + 3]) : Jpeg.size();
}

TEST(TiffReader, OldStyleJpegPages) {
  // A JPEG datastream made by the library's encoder, and what the JPEG reader makes of it.
  TIEBitmap picture(40, 24, ie24RGB);
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 40; ++x) picture.SetPixels_ie24RGB(x, y, TRGB{uint8_t(x * 6), uint8_t(y * 10), 90});
  TIEBitmap direct;
  const Bytes jpeg = EncodeAndRead(picture, direct);
  ASSERT_FALSE(jpeg.empty());
  const size_t scan = ScanStart(jpeg);
  ASSERT_LT(scan, jpeg.size());

  for (int layout = 0; layout < 3; ++layout) {
    Builder b;
    const uint32_t at = b.Blob(jpeg);
    std::vector<Entry> e = {b.Long(256, {40}), b.Long(257, {24}), b.Short(258, {8, 8, 8}), b.Short(259, {6}),
                            b.Short(262, {6}), b.Short(277, {3}), b.Long(278, {24}),       b.Long(513, {at})};
    if (layout == 0) {
      // The interchange format alone holds the datastream.
      e.push_back(b.Long(273, {at}));
    } else if (layout == 2) {
      // ... and the page has no strips at all.
      e.push_back(b.Long(514, {uint32_t(jpeg.size())}));
    } else {
      // The tables and headers in the interchange-format block, the scan in the strip.
      e.push_back(b.Long(514, {uint32_t(scan)}));
      e.push_back(b.Long(273, {at + uint32_t(scan)}));
      e.push_back(b.Long(279, {uint32_t(jpeg.size() - scan)}));
    }
    b.SetFirst(b.Ifd(e));
    auto d = Decode(b.f);
    EXPECT_FALSE(d->Aborted) << layout;
    ASSERT_EQ(d->Image.Width(), 40);
    for (int32_t y = 0; y < 24; ++y)
      for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(d->Image.Pixels(x, y), direct.Pixels(x, y)) << layout;
    if (layout == 0) {
      // As an EXIF thumbnail directory without size tags, at the datastream's size.
      Builder t;
      const uint32_t tat = t.Blob(jpeg);
      t.SetFirst(t.Ifd({t.Short(259, {6}), t.Long(513, {tat}), t.Long(514, {uint32_t(jpeg.size())})}));
      Options thumb;
      thumb.thumbnail = true;
      auto th = Decode(t.f, thumb);
      EXPECT_FALSE(th->Aborted);
      EXPECT_EQ(th->Image.Width(), 40);
      EXPECT_EQ(th->Image.Height(), 24);
    }
    // Cut short, it still ends.
    Bytes cut = b.f;
    cut.resize(at + scan + 20);
    EXPECT_TRUE(Decode(cut)->Aborted) << layout;
  }
}

// Pages whose many strips share one large block of JPEG tables or headers (compression 7 with
// JPEGTables, old-style JPEG with its interchange-format block): the block is prepared once, so
// the decoder does not read it again for every strip, and the page decodes as before.
TEST(TiffReader, SharedJpegTablesAreNotReadAgainForEveryStrip) {
  TIEBitmap picture(16, 1, ie24RGB);
  for (int32_t x = 0; x < 16; ++x) picture.SetPixels_ie24RGB(x, 0, TRGB{uint8_t(x * 15), 40, uint8_t(200 - x * 9)});
  TIEBitmap direct;
  const Bytes jpeg = EncodeAndRead(picture, direct);
  ASSERT_FALSE(jpeg.empty());
  const size_t scan = ScanStart(jpeg);
  ASSERT_LT(scan, jpeg.size());
  // A megabyte of comments after the start of image, in front of the datastream's own segments.
  Bytes padding;
  for (int i = 0; i < 16; ++i) {
    padding.insert(padding.end(), {0xFF, 0xFE, 0xFF, 0xFF});
    padding.resize(padding.size() + 0xFFFD, uint8_t('c'));
  }
  auto padded = [&](size_t end) {
    Bytes b(jpeg.begin(), jpeg.begin() + 2);
    b.insert(b.end(), padding.begin(), padding.end());
    b.insert(b.end(), jpeg.begin() + 2, jpeg.begin() + long(end));
    return b;
  };
  const uint32_t strips = 300;
  for (const bool oldStyle : {false, true}) {
    SCOPED_TRACE(oldStyle ? "old-style JPEG" : "JPEG with tables");
    Builder b;
    Bytes shared;
    uint32_t stripAt = 0, stripLength = 0;
    if (oldStyle) {
      shared = padded(scan);  // everything up to the scan data, in the interchange-format block
      stripAt = b.Blob(Bytes(jpeg.begin() + long(scan), jpeg.end()));
      stripLength = uint32_t(jpeg.size() - scan);
    } else {
      // The quantisation and Huffman tables, which the strips repeat.
      shared = padded(2);
      for (size_t at = 2; at < scan && jpeg[at + 1] != 0xDA; at += 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]))
        if (jpeg[at + 1] == 0xDB || jpeg[at + 1] == 0xC4)
          shared.insert(shared.end(), jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + (jpeg[at + 2] << 8 | jpeg[at + 3])));
      shared.insert(shared.end(), {0xFF, 0xD9});
      stripAt = b.Blob(jpeg);
      stripLength = uint32_t(jpeg.size());
    }
    std::vector<Entry> e = {b.Long(256, {16}), b.Long(257, {strips}), b.Short(258, {8, 8, 8}),
                            b.Short(259, {oldStyle ? 6u : 7u}), b.Short(262, {6}), b.Short(277, {3}),
                            b.Long(278, {1}), b.Long(273, std::vector<uint32_t>(strips, stripAt)),
                            b.Long(279, std::vector<uint32_t>(strips, stripLength))};
    if (oldStyle) {
      const uint32_t at = b.Blob(shared);
      e.push_back(b.Long(513, {at}));
      e.push_back(b.Long(514, {uint32_t(shared.size())}));
    } else {
      e.push_back(b.Raw(347, 7, shared));
    }
    b.SetFirst(b.Ifd(e));
    JpegDecodeCounters() = {};
    auto d = Decode(b.f);
    EXPECT_FALSE(d->Aborted);
    ASSERT_EQ(d->Image.Width(), 16);
    ASSERT_EQ(d->Image.Height(), int32_t(strips));
    for (int32_t y = 0; y < int32_t(strips); y += 37)
      for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(d->Image.Pixels(x, y), direct.Pixels(x, 0)) << y;
    // Every strip read with the whole block would be 300 megabytes.
    EXPECT_LT(JpegDecodeCounters().BytesRead, int64_t(b.f.size()) * 2);
  }
}

// Old-style JPEG strips of their own scan data whose byte counts all run to the end of the file
// decode as with true counts: a count that runs over the strip after the next is cut where the next
// strip begins (read to the end of the file, these 300 strips 6 KB apart would hand their decoder
// 270 megabytes).
TEST(TiffReader, OldStyleJpegStripsWithCountsToTheEndDecodeWhole) {
  TIEBitmap picture(16, 1, ie24RGB);
  for (int32_t x = 0; x < 16; ++x) picture.SetPixels_ie24RGB(x, 0, TRGB{uint8_t(x * 15), 40, uint8_t(200 - x * 9)});
  TIEBitmap direct;
  const Bytes jpeg = EncodeAndRead(picture, direct);
  const size_t scan = ScanStart(jpeg);
  ASSERT_LT(scan, jpeg.size());
  const uint32_t strips = 300;
  Builder b;
  const uint32_t head = b.Blob(Bytes(jpeg.begin(), jpeg.begin() + long(scan)));
  std::vector<uint32_t> offsets;
  for (uint32_t k = 0; k < strips; ++k) {
    offsets.push_back(b.Blob(Bytes(jpeg.begin() + long(scan), jpeg.end())));
    b.f.resize(offsets.back() + 6000, 0);
  }
  auto page = [&](const std::vector<uint32_t>& Counts) {
    Builder p = b;
    p.SetFirst(p.Ifd({p.Long(256, {16}), p.Long(257, {strips}), p.Short(258, {8, 8, 8}), p.Short(259, {6}),
                      p.Short(262, {6}), p.Short(277, {3}), p.Long(278, {1}), p.Long(273, offsets),
                      p.Long(279, Counts), p.Long(513, {head}), p.Long(514, {uint32_t(scan)})}));
    return p.f;
  };
  const std::vector<uint32_t> counts(strips, uint32_t(jpeg.size() - scan));
  // The file's size does not depend on what the counts say.
  const size_t size = page(counts).size();
  std::vector<uint32_t> toEnd;
  for (const uint32_t o : offsets) toEnd.push_back(uint32_t(size) - o);
  for (const auto& c : {counts, toEnd}) {
    SCOPED_TRACE(c == counts ? "true counts" : "counts to the end of the file");
    auto d = Decode(page(c));
    EXPECT_FALSE(d->Aborted);
    ASSERT_EQ(d->Image.Height(), int32_t(strips));
    for (int32_t y = 0; y < int32_t(strips); ++y)
      for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(d->Image.Pixels(x, y), direct.Pixels(x, 0)) << x << "," << y;
  }
}

// Old-style JPEG strips of 16 rows, each strip's scan data right after the one before (bands coded
// one by one, behind one header that declares the whole page): a strip's data hold no end of their
// own, so with a count that runs on into the next strip the decoder would take that strip's data for
// the rows below its own, which smooth the colour of its last rows. Counts too long by tens of bytes
// give the page of the true counts.
TEST(TiffReader, OldStyleJpegStripsReadNoFurtherThanTheNextStrip) {
  const uint32_t w = 32, rps = 16, strips = 4;
  Bytes head;
  std::vector<Bytes> scans;
  for (uint32_t k = 0; k < strips; ++k) {
    TIEBitmap band(int32_t(w), int32_t(rps), ie24RGB);
    for (int32_t y = 0; y < int32_t(rps); ++y)
      for (int32_t x = 0; x < int32_t(w); ++x)
        band.SetPixels_ie24RGB(x, y, TRGB{uint8_t(30 + 60 * k + x * 4), uint8_t(220 - 50 * k), uint8_t(x * 7 + y * 9)});
    TIEBitmap direct;
    const Bytes jpeg = EncodeAndRead(band, direct);
    const size_t scan = ScanStart(jpeg);
    ASSERT_LT(scan + 2, jpeg.size());
    if (k == 0) {
      head.assign(jpeg.begin(), jpeg.begin() + long(scan));
      size_t sof = 2;
      while (sof + 8 < head.size() && !(head[sof] == 0xFF && head[sof + 1] == 0xC0))
        sof += 2 + (head[sof + 2] << 8 | head[sof + 3]);
      ASSERT_LT(sof + 8, head.size());
      head[sof + 5] = uint8_t((rps * strips) >> 8);
      head[sof + 6] = uint8_t(rps * strips);
    }
    scans.emplace_back(jpeg.begin() + long(scan), jpeg.end() - 2);  // without the end of image
  }
  Builder b;
  const uint32_t at = b.Blob(head);
  std::vector<uint32_t> offsets, counts, longer;
  for (const Bytes& scan : scans) {
    offsets.push_back(b.Blob(scan));
    counts.push_back(uint32_t(scan.size()));
    longer.push_back(uint32_t(scan.size()) + 64);
  }
  auto page = [&](const std::vector<uint32_t>& Counts) {
    Builder p = b;
    p.SetFirst(p.Ifd({p.Long(256, {w}), p.Long(257, {rps * strips}), p.Short(258, {8, 8, 8}), p.Short(259, {6}),
                      p.Short(262, {6}), p.Short(277, {3}), p.Long(278, {rps}), p.Long(273, offsets),
                      p.Long(279, Counts), p.Long(513, {at}), p.Long(514, {uint32_t(head.size())})}));
    return p.f;
  };
  auto truth = Decode(page(counts));
  auto d = Decode(page(longer));
  ASSERT_FALSE(truth->Aborted);
  ASSERT_FALSE(d->Aborted);
  ASSERT_EQ(d->Image.Height(), int32_t(rps * strips));
  for (int32_t y = 0; y < int32_t(rps * strips); ++y)
    for (int32_t x = 0; x < int32_t(w); ++x) ASSERT_EQ(d->Image.Pixels(x, y), truth->Image.Pixels(x, y)) << x << "," << y;
}

// The library's encoding of Picture at Quality, and the same datastream without its quantisation
// and Huffman tables (abbreviated, for a page whose JPEGTables hold them) with those tables apart.
struct EncodedJpeg {
  Bytes Full, Abbreviated, Tables;
};
EncodedJpeg EncodeJpeg(TIEBitmap& Picture, int32_t Quality) {
  TIOParamsVals jp;
  jp.JPEG_Quality = Quality;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TMemoryStream encoded;
  WriteJpegStream(encoded, Picture, jp, progress);
  EncodedJpeg e;
  e.Full.assign(encoded.Memory(), encoded.Memory() + encoded.Size());
  e.Abbreviated.assign(e.Full.begin(), e.Full.begin() + 2);
  e.Tables = e.Abbreviated;
  size_t at = 2;
  while (at + 4 < e.Full.size() && e.Full[at + 1] != 0xDA) {
    const size_t end = at + 2 + (e.Full[at + 2] << 8 | e.Full[at + 3]);
    Bytes& into = e.Full[at + 1] == 0xDB || e.Full[at + 1] == 0xC4 ? e.Tables : e.Abbreviated;
    into.insert(into.end(), e.Full.begin() + long(at), e.Full.begin() + long(end));
    at = end;
  }
  e.Abbreviated.insert(e.Abbreviated.end(), e.Full.begin() + long(at), e.Full.end());
  e.Tables.insert(e.Tables.end(), {0xFF, 0xD9});
  return e;
}

// What the JPEG reader makes of one datastream alone (with a table stream when Tables is set).
std::unique_ptr<TIEBitmap> DecodeAlone(const Bytes& Data, const Bytes* Tables = nullptr, bool InvertCMYK = false, bool Native = false) {
  TMemoryStream data, tables;
  data.WriteBuffer(Data.data(), int64_t(Data.size()));
  data.SetPosition(0);
  if (Tables) {
    tables.WriteBuffer(Tables->data(), int64_t(Tables->size()));
    tables.SetPosition(0);
  }
  auto out = std::make_unique<TIEBitmap>();
  TIOParamsVals params;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  ReadJpegStream(data, Tables ? &tables : nullptr, *out, params, progress, false, false, false, InvertCMYK, false, true,
                 -1, Native);
  EXPECT_FALSE(aborting);
  return out;
}

// A page's JPEG strips are decoded one after another by one decoder: a strip that brings its own
// tables does not change those the next strips take from the page, a tile that reaches past the
// page's edge is cut there, and every block comes out as it does decoded alone.
TEST(TiffReader, JpegBlocksDecodeAsTheyDoAlone) {
  TIEBitmap picture(24, 8, ie24RGB);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 24; ++x)
      picture.SetPixels_ie24RGB(x, y, TRGB{uint8_t(x * 10 + y * 7), uint8_t(200 - x * 5), uint8_t((x * y * 13) % 256)});
  const EncodedJpeg coarse = EncodeJpeg(picture, 15), fine = EncodeJpeg(picture, 95);
  const auto coarseAlone = DecodeAlone(coarse.Full), fineAlone = DecodeAlone(fine.Abbreviated, &fine.Tables);
  ASSERT_NE(coarseAlone->Width(), 0);
  ASSERT_NE(fineAlone->Width(), 0);
  // Strips 0 and 2 carry their own coarse tables; strips 1 and 3 take the page's fine ones.
  {
    Builder b;
    std::vector<uint32_t> offsets, counts;
    for (int i = 0; i < 4; ++i) {
      const Bytes& s = i % 2 ? fine.Abbreviated : coarse.Full;
      offsets.push_back(b.Blob(s));
      counts.push_back(uint32_t(s.size()));
    }
    b.SetFirst(b.Ifd({b.Long(256, {24}), b.Long(257, {32}), b.Short(258, {8, 8, 8}), b.Short(259, {7}),
                      b.Short(262, {6}), b.Short(277, {3}), b.Long(278, {8}), b.Long(273, offsets), b.Long(279, counts),
                      b.Raw(347, 7, fine.Tables)}));
    auto d = Decode(b.f);
    EXPECT_FALSE(d->Aborted);
    ASSERT_EQ(d->Image.Height(), 32);
    for (int32_t y = 0; y < 32; ++y)
      for (int32_t x = 0; x < 24; ++x)
        ASSERT_EQ(d->Image.Pixels(x, y), ((y / 8) % 2 ? fineAlone : coarseAlone)->Pixels(x, y % 8)) << x << "," << y;
  }
  // Tiles of 16 x 8 whose datastreams are 24 pixels wide: each is cut at the next tile, the last
  // at the page's edge of 40 pixels.
  {
    Builder b;
    const uint32_t at = b.Blob(coarse.Full);
    b.SetFirst(b.Ifd({b.Long(256, {40}), b.Long(257, {8}), b.Short(258, {8, 8, 8}), b.Short(259, {7}),
                      b.Short(262, {6}), b.Short(277, {3}), b.Long(322, {16}), b.Long(323, {8}),
                      b.Long(324, {at, at, at}), b.Long(325, std::vector<uint32_t>(3, uint32_t(coarse.Full.size())))}));
    auto d = Decode(b.f);
    EXPECT_FALSE(d->Aborted);
    ASSERT_EQ(d->Image.Width(), 40);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 40; ++x) ASSERT_EQ(d->Image.Pixels(x, y), coarseAlone->Pixels(x % 16, y)) << x << "," << y;
  }
}

// Many strips that point at the same large data: all the bytes handed to the decoder together are
// bounded by a multiple of the file's size; the strips within the bound decode, the rest are left.
TEST(TiffReader, JpegStripsSharingLargeDataAreBounded) {
  TIEBitmap picture(16, 1, ie24RGB);
  for (int32_t x = 0; x < 16; ++x) picture.SetPixels_ie24RGB(x, 0, TRGB{uint8_t(x * 15), 40, uint8_t(200 - x * 9)});
  const EncodedJpeg e = EncodeJpeg(picture, 90);
  const auto alone = DecodeAlone(e.Full);
  // Each strip is the datastream followed by 4 MB the decoder never gets to; 1,000 of them would
  // hand it 4 GB.
  Bytes data = e.Full;
  data.resize(data.size() + (size_t(4) << 20), 0x55);
  const uint32_t strips = 1000;
  Builder b;
  const uint32_t at = b.Blob(data);
  b.SetFirst(b.Ifd({b.Long(256, {16}), b.Long(257, {strips}), b.Short(258, {8, 8, 8}), b.Short(259, {7}),
                    b.Short(262, {6}), b.Short(277, {3}), b.Long(278, {1}),
                    b.Long(273, std::vector<uint32_t>(strips, at)),
                    b.Long(279, std::vector<uint32_t>(strips, uint32_t(data.size())))}));
  JpegDecodeCounters() = {};
  auto d = Decode(b.f);
  EXPECT_FALSE(d->Aborted);
  ASSERT_EQ(d->Image.Height(), int32_t(strips));
  for (int32_t x = 0; x < 16; ++x) ASSERT_EQ(d->Image.Pixels(x, 0), alone->Pixels(x, 0));
  EXPECT_LE(JpegDecodeCounters().BytesRead, 64 * int64_t(b.f.size()) + (int64_t(64) << 20));
  EXPECT_GT(JpegDecodeCounters().BytesRead, int64_t(b.f.size()));
  // The strips past the bound are not decoded: the page ends in empty rows.
  EXPECT_EQ(d->Image.Pixels(0, int32_t(strips) - 1), (TRGB{0, 0, 0}));
}

// CMYK JPEG pages, compression 7 and old-style, convert their rows through the page's own ICC
// profile (tag 34675): as the colour engine's tool converts the decoded samples, and otherwise
// than the same page without the tag. A page of one strip reports the progress of its rows.
TEST(TiffReader, CmykJpegPagesUseThePageProfile) {
  testutil::TempDir dir;
  const std::string icc = dir.File("light.icc");
  auto r = testutil::RunCommand(testutil::SystemPython() + " " + Q(testutil::DataFile("make_test_profile.py")) + " " +
                                Q(icc) + " light");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const Bytes profile = testutil::ReadFileBytes(icc);
  // A CMYK picture as a one-strip JPEG-compressed page (libtiff through Pillow), with and without
  // the profile, and as a JPEG datastream of its own.
  r = testutil::RunCommand(
      testutil::SystemPython() + " -c " +
      Q("import sys\nfrom PIL import Image\nd = sys.argv[1]\nw, h = 24, 40\n"
        "c = Image.new('CMYK', (w, h))\n"
        "c.putdata([((x * 9) % 256, (y * 6) % 256, (x * y) % 256, (x + y) % 80) for y in range(h) for x in range(w)])\n"
        "c.save(d + '/plain.tif', compression='jpeg')\n"
        "c.save(d + '/icc.tif', compression='jpeg', icc_profile=open(d + '/light.icc', 'rb').read())\n"
        "c.save(d + '/cmyk.jpg', quality=90)\n") +
      " " + Q(dir.Path().string()));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const Bytes jpeg = testutil::ReadFileBytes(dir.File("cmyk.jpg"));
  const size_t scan = ScanStart(jpeg);
  ASSERT_LT(scan, jpeg.size());

  struct Case {
    std::string Name;
    Bytes Plain, WithProfile;
    std::unique_ptr<TIEBitmap> Samples;  // the decoded CMYK samples (ieCMYK)
  };
  std::vector<Case> cases;
  {
    // Compression 7: the samples of its strip, decoded alone with the page's tables.
    Case c{"compression 7", testutil::ReadFileBytes(dir.File("plain.tif")), testutil::ReadFileBytes(dir.File("icc.tif")), {}};
    TMemoryStream s;
    s.WriteBuffer(c.Plain.data(), int64_t(c.Plain.size()));
    s.SetPosition(0);
    TTIFFVars v;
    ASSERT_TRUE(ReadTIFFPageVars(s, 0, v));
    ASSERT_EQ(v.Compression, 7);
    ASSERT_EQ(v.StripOffsets.size(), 1u);
    const Bytes strip(c.Plain.begin() + v.StripOffsets[0], c.Plain.begin() + v.StripOffsets[0] + v.StripByteCounts[0]);
    c.Samples = DecodeAlone(strip, &v.JPEGTables, true, true);
    cases.push_back(std::move(c));
  }
  for (const bool asIs : {true, false}) {
    // Old-style: the whole datastream at the interchange format, or its headers there and the scan
    // in the strip.
    Case c{asIs ? "old-style, one datastream" : "old-style, one strip", {}, {}, DecodeAlone(jpeg, nullptr, false, true)};
    for (const bool withProfile : {false, true}) {
      Builder b;
      const uint32_t at = b.Blob(jpeg);
      std::vector<Entry> e = {b.Long(256, {24}), b.Long(257, {40}), b.Short(258, {8, 8, 8, 8}), b.Short(259, {6}),
                              b.Short(262, {5}), b.Short(277, {4}), b.Long(278, {40}), b.Long(513, {at})};
      if (asIs) {
        e.push_back(b.Long(273, {at}));
      } else {
        e.push_back(b.Long(514, {uint32_t(scan)}));
        e.push_back(b.Long(273, {at + uint32_t(scan)}));
        e.push_back(b.Long(279, {uint32_t(jpeg.size() - scan)}));
      }
      if (withProfile) e.push_back(b.Raw(34675, 7, profile));
      b.SetFirst(b.Ifd(e));
      (withProfile ? c.WithProfile : c.Plain) = b.f;
    }
    cases.push_back(std::move(c));
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(c.Samples->PixelFormat(), ieCMYK);
    ASSERT_EQ(c.Samples->Width(), 24);
    ASSERT_EQ(c.Samples->Height(), 40);
    auto plain = Decode(c.Plain), managed = Decode(c.WithProfile);
    ASSERT_FALSE(plain->Aborted);
    ASSERT_FALSE(managed->Aborted);
    ASSERT_EQ(managed->Image.Width(), 24);
    ASSERT_EQ(managed->Image.Height(), 40);
    // transicc's conversion of the decoded samples (ink per cent) through the page's profile.
    std::vector<std::string> lines;
    for (int32_t y = 0; y < 40; ++y)
      for (int32_t x = 0; x < 24; ++x) {
        const auto* p = static_cast<const uint8_t*>(c.Samples->ScanLine(y)) + 4 * x;
        std::string l;
        for (int k = 0; k < 4; ++k) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.6f ", (255 - p[k]) * 257 * 100.0 / 65535.0);
          l += buf;
        }
        lines.push_back(l);
      }
    const auto want = testutil::Transicc("-i" + Q(icc), lines);
    ASSERT_EQ(want.size(), lines.size());
    int differing = 0;
    for (int32_t y = 0; y < 40; ++y)
      for (int32_t x = 0; x < 24; ++x) {
        const TRGB got = managed->Image.Pixels(x, y), other = plain->Image.Pixels(x, y);
        const auto& w = want[size_t(y) * 24 + x];
        ASSERT_EQ(w.size(), 3u);
        EXPECT_NEAR(got.r, w[0] >> 8, 2) << x << "," << y;
        EXPECT_NEAR(got.g, w[1] >> 8, 2) << x << "," << y;
        EXPECT_NEAR(got.b, w[2] >> 8, 2) << x << "," << y;
        differing += std::abs(got.r - other.r) + std::abs(got.g - other.g) + std::abs(got.b - other.b) > 12;
      }
    // The light profile's inks are half as strong as those of the profile used without one.
    EXPECT_GT(differing, 24 * 40 / 2);
    // One strip of 40 rows: the progress goes up with its rows, to 100.
    EXPECT_GE(managed->Progress.size(), 10u);
    EXPECT_TRUE(std::is_sorted(managed->Progress.begin(), managed->Progress.end()));
    EXPECT_EQ(managed->LastProgress, 100);
  }
}

TEST(TiffReader, ContentTests) {
  // A big-endian header followed by 0xBA is no TIFF; a DNG version of 4 bytes makes a camera RAW.
  Builder be(false);
  be.SetFirst(GreyPage(be, 4, 3));
  auto test = [](const Bytes& f, bool (*probe)(TStream&)) {
    TMemoryStream s;
    s.WriteBuffer(f.data(), int64_t(f.size()));
    s.SetPosition(0);
    return probe(s);
  };
  EXPECT_TRUE(test(be.f, IsTIFFStream));
  be.f[8] = 0xBA;
  EXPECT_FALSE(test(be.f, IsTIFFStream));
  Builder dng;
  dng.SetFirst(GreyPage(dng, 4, 3, {dng.Raw(50706, 1, {1, 1, 0, 0})}));
  EXPECT_TRUE(test(dng.f, IsRAWTIFFStream));
  Builder plain;
  plain.SetFirst(GreyPage(plain, 4, 3));
  EXPECT_FALSE(test(plain.f, IsRAWTIFFStream));
}

// Pages the reader refuses fail before the image is allocated.
TEST(TiffReader, MalformedPagesFailWithAnEmptyImage) {
  struct Case {
    const char* what;
    std::function<void(Builder&)> make;
  };
  const Case cases[] = {
      {"unequal bits",
       [](Builder& b) {
         b.SetFirst(GreyPage(b, 4, 3, {b.Short(258, {8, 8, 16}), b.Short(277, {3}), b.Short(262, {2})}));
       }},
      {"colour map of the wrong size",
       [](Builder& b) {
         b.SetFirst(GreyPage(b, 4, 3, {b.Short(262, {3}), b.Short(320, std::vector<uint32_t>(3 * 255, 7))}));
       }},
      {"strip offsets counted past the end",
       [](Builder& b) {
         Entry e = b.Long(273, {8});
         e.count = 0x40000000;
         b.SetFirst(GreyPage(b, 4, 3, {e}));
       }},
      {"no samples", [](Builder& b) { b.SetFirst(GreyPage(b, 4, 3, {b.Short(277, {0})})); }},
      {"32 bits", [](Builder& b) { b.SetFirst(GreyPage(b, 4, 3, {b.Short(258, {32})})); }},
      {"3-bit grey", [](Builder& b) { b.SetFirst(GreyPage(b, 4, 3, {b.Short(258, {3})})); }},
      {"YCbCr 1x1 uncompressed",
       [](Builder& b) {
         b.SetFirst(GreyPage(b, 4, 3, {b.Short(262, {6}), b.Short(277, {3}), b.Short(530, {1, 1})}));
       }},
      {"tiled planar",
       [](Builder& b) {
         b.SetFirst(GreyPage(
             b, 4, 3, {b.Short(262, {2}), b.Short(277, {3}), b.Short(284, {2}), b.Long(322, {16}), b.Long(323, {16})}));
       }},
      {"unknown compression", [](Builder& b) { b.SetFirst(GreyPage(b, 4, 3, {b.Short(259, {34712})})); }},
      {"too large",
       [](Builder& b) {
         b.SetFirst(GreyPage(b, 4, 3, {b.Long(256, {1u << 20}), b.Long(257, {1u << 20})}));
       }},
      {"no width", [](Builder& b) { b.SetFirst(GreyPage(b, 4, 3, {b.Long(256, {0})})); }},
      {"old-style JPEG strips counted but without offsets",
       [](Builder& b) {
         const uint32_t at = b.Blob(Bytes(64, 0xFF));
         b.SetFirst(b.Ifd({b.Long(256, {4}), b.Long(257, {3}), b.Short(258, {8, 8, 8}), b.Short(259, {6}),
                           b.Short(262, {6}), b.Short(277, {3}), b.Long(278, {3}), b.Long(279, {64}),
                           b.Long(513, {at}), b.Long(514, {64})}));
       }},
  };
  for (const Case& c : cases) {
    Builder b;
    c.make(b);
    auto d = Decode(b.f);
    EXPECT_TRUE(d->Aborted) << c.what;
    EXPECT_TRUE(d->Image.IsEmpty()) << c.what;
  }
}

// 16-bit colours premultiplied by their alpha are divided by it before they are cut to 8 bits.
TEST(TiffReader, SixteenBitAssociatedAlphaIsDividedOutAtSixteenBits) {
  // One pixel: red 32378 and blue 57740 premultiplied by alpha 57740 (0.881): red 36749, blue 65535.
  // Cut to 8 bits first, red would be 126 (premultiplied) or 142 (126 x 255 / 225).
  Builder b;
  Bytes px;
  for (uint32_t w : {32378u, 0u, 57740u, 57740u}) b.Put16(px, w);
  const uint32_t data = b.Blob(px);
  b.SetFirst(b.Ifd({b.Long(256, {1}), b.Long(257, {1}), b.Short(258, {16, 16, 16, 16}), b.Short(259, {1}),
                    b.Short(262, {2}), b.Long(273, {data}), b.Short(277, {4}), b.Long(278, {1}), b.Long(279, {8}),
                    b.Short(338, {1})}));
  auto one = Decode(b.f);
  ASSERT_FALSE(one->Aborted);
  ASSERT_TRUE(one->Mask);
  EXPECT_EQ(Rgba(*one), (Bytes{143, 0, 255, 225}));

  // A whole page against libtiff, which keeps associated colours premultiplied: our colours
  // multiplied again by our alpha give libtiff's samples.
  testutil::TempDir dir;
  const std::string rgba = dir.File("r.tif"), raw = dir.File("r.raw");
  ASSERT_EQ(testutil::RunCommand("tiff2rgba -c none " + Q(Fixture("rgba16_assoc")) + " " + Q(rgba)).ExitCode, 0);
  testutil::WriteFileBytes(dir.File("raw.py"),
                           "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nf = open(sys.argv[1], 'rb').read()\n"
                           "open(sys.argv[2], 'wb').write(b''.join(f[o:o + n] for o, n in "
                           "zip(im.tag_v2[273], im.tag_v2[279])))\n");
  const auto r = testutil::RunCommand(testutil::SystemPython() + " " + Q(dir.File("raw.py")) + " " + Q(rgba) + " " + Q(raw));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const Bytes ref = testutil::ReadFileBytes(raw);
  auto d = Decode(testutil::ReadFileBytes(Fixture("rgba16_assoc")));
  ASSERT_FALSE(d->Aborted);
  const Bytes got = Rgba(*d);
  ASSERT_EQ(got.size(), ref.size());
  int worst = 0;
  for (size_t i = 0; i < got.size(); i += 4) {
    EXPECT_EQ(got[i + 3], ref[i + 3]) << "alpha of pixel " << i / 4;
    for (size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs((got[i + k] * got[i + 3] + 127) / 255 - ref[i + k]));
  }
  EXPECT_EQ(worst, 0);
}

// ---------------------------------------------------------------------------------------------
// Short and oversized data

// A one-strip page of w x h pixels (8-bit grey, or 1 bit for the fax codings) whose coded strip
// lies right after the directory, so that cutting the file cuts the strip.
Bytes StripFile(uint16_t Compression, uint32_t w, uint32_t h, const Bytes& Coded, uint32_t Bits = 8) {
  Builder b;
  b.SetFirst(b.Ifd({b.Long(256, {w}), b.Long(257, {h}), b.Short(258, {Bits}), b.Short(259, {Compression}),
                    b.Short(262, {Bits == 1 ? 0u : 1u}), b.Long(273, {122}), b.Short(277, {1}), b.Long(278, {h}),
                    b.Long(279, {uint32_t(Coded.size())})}));
  EXPECT_EQ(b.Blob(Coded), 122u);
  return b.f;
}

// Rows of w x h samples (bytes for 8-bit grey, packed rows for one bit) coded by a compression.
Bytes Code(uint16_t Compression, const Bytes& Rows, int32_t w, int32_t h) {
  TMemoryStream out;
  switch (Compression) {
    case 5: {
      void* id = nullptr;
      TIFFLZWCompress(Rows.data(), int64_t(Rows.size()), out, id);
      TIFFLZWCompress(nullptr, 0, out, id);
      break;
    }
    case 8: {
      Bytes z(compressBound(uLong(Rows.size())));
      uLongf n = uLongf(z.size());
      compress2(z.data(), &n, Rows.data(), uLong(Rows.size()), 9);
      out.WriteBuffer(z.data(), int64_t(n));
      break;
    }
    case 32773:
      // Each row as runs of equal bytes (one-byte runs as literals), at most 128 a packet.
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = Rows.data() + size_t(y) * size_t(w);
        for (int32_t x = 0; x < w;) {
          int32_t n = 1;
          while (x + n < w && n < 128 && row[x + n] == row[x]) ++n;
          const uint8_t packet[2] = {uint8_t(n == 1 ? 0 : 257 - n), row[x]};
          out.WriteBuffer(packet, 2);
          x += n;
        }
      }
      break;
    case 4: {
      uint8_t pending = 0;
      int32_t bits = 0;
      std::vector<uint8_t> ref;
      const size_t rowBytes = (size_t(w) + 7) / 8;
      for (int32_t y = 0; y < h; ++y)
        CCITTEncodeG4Row(Rows.data() + size_t(y) * rowBytes, w, out, pending, bits, ref, nullptr, 1);
      CCITTEncodeG4Row(nullptr, w, out, pending, bits, ref, nullptr, 1);
      break;
    }
    case 7: {
      TIEBitmap grey(w, h, ie24RGB);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          const uint8_t g = Rows[size_t(y) * size_t(w) + size_t(x)];
          grey.SetPixels_ie24RGB(x, y, TRGB{g, g, g});
        }
      TIOParamsVals params;
      std::atomic<bool> aborting{false};
      TProgressRec progress;
      progress.Aborting = &aborting;
      WriteJpegStream(out, grey, params, progress);
      break;
    }
    default:
      out.WriteBuffer(Rows.data(), int64_t(Rows.size()));
  }
  return Bytes(out.Memory(), out.Memory() + out.Size());
}

// The samples of a w x h page: grey ramps, or for one bit a pattern of black and white.
Bytes Samples(int32_t w, int32_t h, uint32_t Bits) {
  const size_t rowBytes = Bits == 1 ? (size_t(w) + 7) / 8 : size_t(w);
  Bytes rows(rowBytes * size_t(h));
  for (int32_t y = 0; y < h; ++y)
    for (size_t i = 0; i < rowBytes; ++i)
      rows[size_t(y) * rowBytes + i] = Bits == 1 ? uint8_t((y / 2 + i) % 3 == 0 ? 0xF0 : 0x00) : uint8_t(i * 3 + y * 5);
  return rows;
}

bool RowIsZero(TIEBitmap& Image, int32_t y) {
  const auto* row = static_cast<const uint8_t*>(Image.ScanLine(y));
  const int32_t bytes = Image.PixelFormat() == ie1g ? (Image.Width() + 7) / 8 : Image.Width() * 3;
  return std::all_of(row, row + bytes, [](uint8_t b) { return b == 0; });
}

TEST(TiffReader, ShortDataKeepsTheRowsDecoded) {
  // An uncompressed strip whose byte count is too small is read with the rows' size; a count of 0
  // runs to the end of the stream.
  for (uint32_t count : {5u, 0u}) {
    Builder small;
    small.SetFirst(GreyPage(small, 8, 6, {small.Long(279, {count})}));
    auto whole = Decode(small.f);
    EXPECT_FALSE(whole->Aborted) << count;
    EXPECT_EQ(whole->Image.Pixels(7, 5).r, 12) << count;
  }

  // Uncompressed: a short file gives the rows it holds, decoded into an image that held other
  // pixels; a file that holds no whole row gives nothing.
  const Bytes grey = Samples(8, 6, 8);
  const Bytes file = StripFile(1, 8, 6, grey);
  Bytes cut(file.begin(), file.begin() + 122 + 8 * 3 + 5);
  TIEBitmap image(8, 6, ie24RGB);
  image.Fill(200);
  Options into;
  into.into = &image;
  auto three = Decode(cut, into);
  EXPECT_FALSE(three->Aborted);
  ASSERT_EQ(image.Height(), 3);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 8; ++x) ASSERT_EQ(image.Pixels(x, y).r, grey[size_t(y) * 8 + size_t(x)]);
  cut.resize(122 + 7);
  auto none = Decode(cut);
  EXPECT_TRUE(none->Aborted);
  EXPECT_TRUE(none->Image.IsEmpty());

  // Compressed: cut in the middle of the strip's coded rows, the rows decoded stay and the rows not
  // reached are zero (JPEG's own decoder makes up the rows its data lacks), and the page is not a
  // failure; cut before the strip, or with data that gives no row, the page fails.
  const struct {
    uint16_t compression;
    uint32_t bits;
  } codings[] = {{5, 8}, {8, 8}, {32773, 8}, {4, 1}, {7, 8}};
  const int32_t w = 64, h = 32;
  for (const auto& c : codings) {
    SCOPED_TRACE(c.compression);
    const Bytes whole = StripFile(c.compression, w, h, Code(c.compression, Samples(w, h, c.bits), w, h), c.bits);
    auto full = Decode(whole);
    ASSERT_FALSE(full->Aborted);
    // A JPEG datastream's tables come first: its scan is cut near its end.
    const size_t coded = whole.size() - 122;
    const size_t keep = c.compression == 7 ? coded - 40 : coded / 2;
    Bytes half(whole.begin(), whole.begin() + 122 + ptrdiff_t(keep));
    auto part = Decode(half);
    EXPECT_FALSE(part->Aborted);
    ASSERT_EQ(part->Image.Height(), h);
    for (int32_t x = 0; x < w; ++x) ASSERT_EQ(part->Image.Pixels(x, 0), full->Image.Pixels(x, 0)) << x;
    if (c.compression != 7) {
      EXPECT_TRUE(RowIsZero(part->Image, h - 1));
    }
    Bytes nothing(whole.begin(), whole.begin() + 122);
    auto empty = Decode(nothing);
    EXPECT_TRUE(empty->Aborted);
    EXPECT_TRUE(empty->Image.IsEmpty());
  }
  Bytes garbage(64);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(0xFF - i);
  EXPECT_TRUE(Decode(StripFile(8, w, h, garbage))->Aborted);

  // The user's cancel during the load still fails it.
  Options cancel;
  cancel.cancelAt = 1;
  EXPECT_TRUE(Decode(testutil::ReadFileBytes(Fixture("rgb_lzw_strips")), cancel)->Aborted);
}

// A compressed page is refused before anything is allocated when its data, at the compression's
// best ratio, cannot give its declared size; at that ratio exactly it is read.
TEST(TiffReader, DeclaredSizeIsBoundedByTheDataAtTheCompressionsBestRatio) {
  const struct {
    uint16_t compression;
    uint32_t bits;
    int64_t ratio;  // bytes of samples per byte of data (per byte of a row for the fax codings)
  } codings[] = {{5, 8, 2560}, {8, 8, 1032}, {32773, 8, 64}, {4, 1, 8}, {7, 8, 1366}};
  const int32_t w = 64, h = 8;
  for (const auto& c : codings) {
    SCOPED_TRACE(c.compression);
    const Bytes coded = Code(c.compression, Samples(w, h, c.bits), w, h);
    const int64_t rowBytes = c.bits == 1 ? w / 8 : w;
    // The most rows the data can give at the ratio.
    const int64_t rows = c.bits == 1 ? c.ratio * int64_t(coded.size()) : c.ratio * int64_t(coded.size()) / rowBytes;
    auto fits = Decode(StripFile(c.compression, w, uint32_t(rows), coded, c.bits));
    EXPECT_FALSE(fits->Aborted);
    EXPECT_EQ(fits->Image.Height(), rows);
    auto over = Decode(StripFile(c.compression, w, uint32_t(rows + 1), coded, c.bits));
    EXPECT_TRUE(over->Aborted);
    EXPECT_TRUE(over->Image.IsEmpty());
  }
  // The densest data of the codecs at hand stays within the bounds: a white fax page is about one
  // bit a row, zeros deflate to about 1000:1.
  const int32_t wide = 1024, tall = 1000;
  const Bytes white((size_t(wide) / 8) * tall, 0xFF), zeros(size_t(wide) * tall, 0);
  EXPECT_FALSE(Decode(StripFile(4, wide, tall, Code(4, white, wide, tall), 1))->Aborted);
  EXPECT_FALSE(Decode(StripFile(8, wide, tall, Code(8, zeros, wide, tall)))->Aborted);
  EXPECT_FALSE(Decode(StripFile(5, wide, tall, Code(5, zeros, wide, tall)))->Aborted);
}

// A page of Blocks strips of one row (or tiles of 16 x 16) of Width pixels, 8-bit grey or bilevel,
// whose blocks lie at Offsets with Counts (none when empty).
Bytes BlockPage(uint16_t Compression, uint32_t Bits, bool Tiled, uint32_t Width, uint32_t Blocks, Builder& b,
                const std::vector<uint32_t>& Offsets, const std::vector<uint32_t>& Counts) {
  std::vector<Entry> e = {b.Long(256, {Width}),        b.Long(257, {Blocks * (Tiled ? 16 : 1)}), b.Short(258, {Bits}),
                          b.Short(259, {Compression}), b.Short(262, {Bits == 1 ? 0u : 1u}),      b.Short(277, {1})};
  if (Tiled) {
    e.insert(e.end(), {b.Long(322, {Width}), b.Long(323, {16}), b.Long(324, Offsets)});
    if (!Counts.empty()) e.push_back(b.Long(325, Counts));
  } else {
    e.insert(e.end(), {b.Long(278, {1}), b.Long(273, Offsets)});
    if (!Counts.empty()) e.push_back(b.Long(279, Counts));
  }
  b.SetFirst(b.Ifd(e));
  return b.f;
}

const struct BlockCoding {
  uint16_t compression;
  uint32_t bits;
  bool tiled;
  int32_t Rows() const { return tiled ? 16 : 1; }  // of a block
  std::string Name() const { return std::to_string(compression) + (tiled ? " tiled" : ""); }
} kBlockCodings[] = {{5, 8, false}, {8, 8, false}, {32773, 8, false}, {4, 1, false}, {7, 8, false}, {5, 8, true}};

// Strips or tiles that all point at the same large data: the bytes the blocks hand their decoders
// together are bounded by a multiple of the file's size. The blocks within the bound decode, those
// past it are left zero, and the page is short but not failed.
TEST(TiffReader, BlocksSharingLargeDataAreBounded) {
  const int32_t w = 16;
  const uint32_t blocks = 200;
  for (const BlockCoding& c : kBlockCodings) {
    SCOPED_TRACE(c.Name());
    const int32_t rows = c.Rows();
    // One block's rows followed by a megabyte its decoding never reaches: 200 blocks hand over
    // 200 megabytes, more than the bound for a file of one.
    Bytes data = Code(c.compression, Samples(w, rows, c.bits), w, rows);
    data.resize(data.size() + (size_t(1) << 20), 0);
    Builder b;
    const uint32_t at = b.Blob(data);
    auto d = Decode(BlockPage(c.compression, c.bits, c.tiled, w, blocks, b, std::vector<uint32_t>(blocks, at),
                              std::vector<uint32_t>(blocks, uint32_t(data.size()))));
    EXPECT_FALSE(d->Aborted);
    ASSERT_EQ(d->Image.Height(), int32_t(blocks) * rows);
    ASSERT_FALSE(RowIsZero(d->Image, 0));
    // The blocks decoded come first, each as the first; the rest are zero.
    auto same = [&](uint32_t k) {
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = 0; x < w; ++x)
          if (d->Image.Pixels(x, int32_t(k) * rows + r) != d->Image.Pixels(x, r)) return false;
      return true;
    };
    uint32_t decoded = 1;
    while (decoded < blocks && same(decoded)) ++decoded;
    EXPECT_GT(decoded, 64u);
    EXPECT_LT(decoded, blocks);
    for (int32_t y = int32_t(decoded) * rows; y < d->Image.Height(); ++y) ASSERT_TRUE(RowIsZero(d->Image, y)) << y;
  }
}

// Many strips or tiles of their own data decode whole: with their byte counts, without them
// (each block reaches to the next), and with counts that all run to the end of the file (as some
// writers leave them; such a count is cut where the next block begins). Read to the end of the
// file, these 300 blocks of 6 KB would hand their decoders 270 megabytes, more than the bound for a
// file of 1.8. With true counts the page equals its samples as one strip, but for JPEG, which is
// lossy in blocks of 8 rows and so codes one-row strips otherwise. A block whose offset is damaged
// and points into another block's data (every count right) leaves that block whole: only the
// damaged block's rows differ.
TEST(TiffReader, ManyBlocksOfTheirOwnDataDecodeWhole) {
  const int32_t w = 16;
  const uint32_t blocks = 300;
  for (const BlockCoding& c : kBlockCodings) {
    SCOPED_TRACE(c.Name());
    const int32_t rows = c.Rows();
    const int32_t h = int32_t(blocks) * rows;
    const Bytes samples = Samples(w, h, c.bits);
    const size_t blockBytes = samples.size() / blocks;
    Builder b;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t k = 0; k < blocks; ++k) {
      const auto from = samples.begin() + long(k * blockBytes);
      const Bytes data = Code(c.compression, Bytes(from, from + long(blockBytes)), w, rows);
      counts.push_back(uint32_t(data.size()));
      offsets.push_back(b.Blob(data));
      b.f.resize(offsets.back() + 6000, 0);
    }
    auto page = [&](const std::vector<uint32_t>& Offsets, const std::vector<uint32_t>& Counts) {
      Builder p = b;
      return BlockPage(c.compression, c.bits, c.tiled, w, blocks, p, Offsets, Counts);
    };
    // The file's size does not depend on what the offsets and counts say.
    const size_t size = page(offsets, counts).size();
    std::vector<uint32_t> toEnd;
    for (const uint32_t o : offsets) toEnd.push_back(uint32_t(size) - o);
    // Block 200's offset damaged: one byte into the data of block 100.
    std::vector<uint32_t> damaged = offsets;
    damaged[200] = offsets[100] + 1;

    auto counted = Decode(page(offsets, counts));
    ASSERT_FALSE(counted->Aborted);
    ASSERT_EQ(counted->Image.Height(), h);
    // The rows of every block but Wrong (blocks: none) are the same.
    auto expectSame = [&](Decoded& d, Decoded& e, uint32_t Wrong) {
      for (int32_t y = 0; y < h; ++y) {
        if (uint32_t(y / rows) == Wrong) continue;
        for (int32_t x = 0; x < w; ++x) ASSERT_EQ(d.Image.Pixels(x, y), e.Image.Pixels(x, y)) << x << "," << y;
      }
    };
    if (c.compression != 7) {
      auto whole =
          Decode(StripFile(c.compression, uint32_t(w), uint32_t(h), Code(c.compression, samples, w, h), c.bits));
      ASSERT_FALSE(whole->Aborted);
      expectSame(*counted, *whole, blocks);
    }
    const struct {
      const char* name;
      std::vector<uint32_t> offsets, counts;
      uint32_t wrong;  // the block whose rows may differ (blocks: none)
    } variants[] = {{"without counts", offsets, {}, blocks},
                    {"counts to the end of the file", offsets, toEnd, blocks},
                    {"an offset into another block's data", damaged, counts, 200}};
    for (const auto& v : variants) {
      SCOPED_TRACE(v.name);
      auto d = Decode(page(v.offsets, v.counts));
      if (v.wrong == blocks) {
        EXPECT_FALSE(d->Aborted);
      }
      ASSERT_EQ(d->Image.Height(), h);
      expectSame(*d, *counted, v.wrong);
    }
  }
}

TEST(TiffReader, TruncationsAndByteFlipsNeverCrash) {
  const char* names[] = {"rgb_lzw",
                         "rgb_zip_2",
                         "rgb_packbits",
                         "rgb_tiled_jpeg",
                         "rgb_planar_lzw",
                         "bw_miniswhite_g4",
                         "bw_minisblack_g3_2d",
                         "grey16_be",
                         "pal4_none",
                         "rgba_assoc",
                         "multi3",
                         "rgb_jpeg"};
  std::mt19937 rng(1234);
  for (const char* n : names) {
    const Bytes good = testutil::ReadFileBytes(Fixture(n));
    for (int round = 0; round < 40; ++round) {
      Bytes f = good;
      if (round % 2 == 0) {
        f.resize(rng() % f.size());
      } else {
        for (int k = 0; k < 1 + int(rng() % 8); ++k) f[rng() % f.size()] ^= uint8_t(1 + rng() % 255);
      }
      auto d = Decode(f, int(rng() % 3));
      if (!d->Aborted) {
        EXPECT_FALSE(d->Image.IsEmpty()) << n << " round " << round;
      }
    }
  }
}

TEST(TiffReader, TwoPagesOnTwoThreads) {
  const Bytes multi = testutil::ReadFileBytes(Fixture("multi3"));
  Bytes a, c;
  std::thread t1([&] { a = Rgba(*Decode(multi, 0)); });
  std::thread t2([&] { c = Rgba(*Decode(multi, 2)); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, Rgba(*Decode(multi, 0)));
  EXPECT_EQ(c, Rgba(*Decode(multi, 2)));
  EXPECT_NE(a, c);
}

TEST(TiffReader, LoadDispatchReadsPagesAndCounts) {
  TImageIO io;
  io.Params().SetTIFF_ImageIndex(1);
  io.LoadFromFile(Fixture("multi3"));
  EXPECT_FALSE(io.Aborting());
  ASSERT_TRUE(io.IEBitmap());
  EXPECT_EQ(io.IEBitmap()->Width(), 45);
  EXPECT_EQ(io.Params().ImageCount(), 3);
  // Transparency of an RGBA page becomes the image's alpha channel.
  io.Params().SetTIFF_ImageIndex(0);
  io.LoadFromFile(Fixture("rgba_unassoc_lzw"));
  EXPECT_TRUE(io.IEBitmap()->HasAlphaChannel());
}

// ---------------------------------------------------------------------------------------------
// Imaging annotations

struct AnnotBlock {
  Bytes b;
  void Put32(uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  AnnotBlock() {
    Put32(0);
    Put32(1);  // 12-byte named-block headers
  }
  void Mark(int32_t type, int32_t fontHeight = 0) {
    Put32(5);
    Put32(164);
    OIAN_MARK_ATTRIBUTES a{};
    a.uType = type;
    a.lfFont.lfHeight = fontHeight;
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    b.insert(b.end(), p, p + 164);
  }
  void Named(const char* name, const Bytes& data, uint32_t declared = ~0u) {
    Put32(6);
    Put32(0);
    char n[8] = {};
    std::memcpy(n, name, std::min<size_t>(std::strlen(name), 8));
    b.insert(b.end(), n, n + 8);
    Put32(declared == ~0u ? uint32_t(data.size()) : declared);
    b.insert(b.end(), data.begin(), data.end());
  }
};

Bytes Le32s(std::vector<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v) b.insert(b.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
  return b;
}

TEST(ImagingAnnot, MarksFromTheBlock) {
  AnnotBlock blk;
  blk.Mark(3);
  blk.Named("OiAnoDat", Le32s({0, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
  for (uint32_t r : {7500u, 0u}) {
    blk.Mark(7, -30);
    Bytes t = Le32s({0, 1000, r, 3});
    t.insert(t.end(), {'a', 'b', 0});
    blk.Named("OiAnText", t);
  }
  // A DIB mark: a 2 x 1 24-bit bitmap.
  blk.Mark(1);
  Bytes dib = Le32s({40, 2, 1});
  dib.insert(dib.end(), {1, 0, 24, 0});
  Bytes rest = Le32s({0, 8, 0, 0, 0, 0});
  dib.insert(dib.end(), rest.begin(), rest.end());
  dib.insert(dib.end(), {10, 20, 30, 40, 50, 60, 0, 0});
  blk.Named("OiDIB", dib);
  // An oversized point count is bounded by its block; a block running past the buffer ends reading.
  blk.Mark(4);
  blk.Named("OiAnoDat", Le32s({0, 0x7FFFFFFF, 9, 9}));
  blk.Mark(3);
  blk.Named("OiAnoDat", Le32s({0, 1, 5, 5}), 1000);

  TIEImagingAnnot a;
  a.LoadFromStandardBuffer(blk.b.data(), int64_t(blk.b.size()));
  ASSERT_EQ(a.MarkCount(), 6);
  EXPECT_EQ(a.Mark(0).pointsLen(), 4);
  EXPECT_EQ(a.Mark(0).points[3].y, 8);
  EXPECT_EQ(a.Mark(1).text, "ab");
  EXPECT_EQ(a.Mark(1).attrib.lfFont.lfHeight, -30);  // R 7500 keeps the height
  EXPECT_EQ(a.Mark(2).attrib.lfFont.lfHeight, -30);  // so does R 0
  ASSERT_TRUE(a.Mark(3).image);
  EXPECT_EQ(a.Mark(3).image->Width(), 2);
  EXPECT_EQ(a.Mark(4).pointsLen(), 1);
  EXPECT_EQ(a.Mark(5).pointsLen(), 0);
  // Loads accumulate; Assign copies the image.
  a.LoadFromStandardBuffer(blk.b.data(), int64_t(blk.b.size()));
  EXPECT_EQ(a.MarkCount(), 12);
  TIEImagingAnnot copy;
  copy.Assign(a);
  ASSERT_EQ(copy.MarkCount(), 12);
  EXPECT_NE(copy.Mark(3).image.get(), a.Mark(3).image.get());
  EXPECT_EQ(copy.Mark(3).image->Pixels(1, 0).r, 60);
  a.LoadFromStandardBuffer(blk.b.data(), 0);
  EXPECT_EQ(a.MarkCount(), 12);

  // Through the reader into the parameter record, which drops them on ResetInfo.
  Builder b;
  b.SetFirst(GreyPage(b, 4, 3, {b.Raw(32932, 1, blk.b)}));
  auto d = Decode(b.f);
  EXPECT_EQ(d->Params.ImagingAnnot().MarkCount(), 6);
  TIOParamsVals other;
  other.Assign(d->Params);
  EXPECT_EQ(other.ImagingAnnot().MarkCount(), 6);
  d->Params.ResetInfo();
  EXPECT_FALSE(d->Params.HasImagingAnnot());
}

}  // namespace

// Tags that travel with a page without changing its pixels: the dot range, the transfer function
// (one curve given to all three, or three curves) and the per-sample old-style JPEG tables.
TEST(TiffPageVars, DotRangeTransferFunctionAndJpegTables) {
  auto vars = [](const char* name, TTIFFVars& v) {
    const std::vector<uint8_t> f = testutil::ReadFileBytes(testutil::DataFile(std::string("tiff/") + name));
    TIEMemStream s(f.data(), int64_t(f.size()));
    return ReadTIFFPageVars(s, 0, v);
  };
  TTIFFVars grey;
  ASSERT_TRUE(vars("grey2_dotrange_transfer.tif", grey));
  EXPECT_EQ(grey.DotRange[0], 16);
  EXPECT_EQ(grey.DotRange[1], 240);
  EXPECT_EQ(grey.DotRange[2], 0);
  ASSERT_EQ(grey.TransferFunction.size(), 4u);
  const uint16_t one[4] = {0, 100, 200, 65535};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(grey.TransferFunction[i].R, one[i]);
    EXPECT_EQ(grey.TransferFunction[i].G, one[i]);
    EXPECT_EQ(grey.TransferFunction[i].B, one[i]);
  }

  TTIFFVars rgb;
  ASSERT_TRUE(vars("rgb_transfer3.tif", rgb));
  ASSERT_EQ(rgb.TransferFunction.size(), 256u);
  EXPECT_EQ(rgb.TransferFunction[5].R, 5);
  EXPECT_EQ(rgb.TransferFunction[5].G, 256 + 5);
  EXPECT_EQ(rgb.TransferFunction[5].B, 512 + 5);
  EXPECT_EQ(rgb.DotRange[0], 0);

  TTIFFVars jpeg;
  ASSERT_TRUE(vars("rgb_ojpeg_tables.tif", jpeg));
  EXPECT_TRUE(jpeg.TransferFunction.empty());
  const int32_t want[5][3] = {{1, 2, 3}, {4, 5, 6}, {100, 200, 300}, {11, 12, 13}, {21, 22, 23}};
  const int32_t* got[5] = {jpeg.JPEGLosslessPredictors, jpeg.JPEGPointTransforms, jpeg.JPEGQTables, jpeg.JPEGDCTables,
                           jpeg.JPEGACTables};
  for (int t = 0; t < 5; ++t)
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got[t][i], i < 3 ? want[t][i] : 0) << t << " " << i;

  // The pixels are read as without these tags.
  for (const char* name : {"grey2_dotrange_transfer.tif", "rgb_transfer3.tif", "rgb_ojpeg_tables.tif"}) {
    TImageIO io;
    io.LoadFromFile(testutil::DataFile(std::string("tiff/") + name));
    EXPECT_FALSE(io.Aborting()) << name;
    EXPECT_EQ(io.IEBitmap()->Width(), 45) << name;
  }
}
