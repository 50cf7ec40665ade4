#include "codecs/png.h"
#include "codecs/detect.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>

#include "gifpng_fixtures.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

using namespace gifpngtest;

namespace {

struct PngRead {
  bool Aborted = false;
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
};

PngRead ReadPng(const Bytes& data, TIOParamsVals& params, bool preview = false, TIEBitmap* into = nullptr) {
  PngRead r;
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  ReadPNGStream(s, into ? *into : *r.Bitmap, params, progress, preview);
  r.Aborted = aborting;
  return r;
}

// The pixel format the reader gives a PNG layout.
TIEPixelFormat ExpectedFormat(const Manifest::Png& c, bool native) {
  if (c.ColorType == 0 && c.BitDepth == 1 && !c.Trns) return ie1g;
  if (native && (c.BitDepth == 8 || c.BitDepth == 16)) {
    if (c.ColorType == 3) return ie8p;
    if (c.ColorType == 0) return c.BitDepth == 16 ? ie16g : ie8g;
  }
  return ie24RGB;
}

// The image's samples as the fixture's .native file holds them: indexes, grey bytes, or
// little-endian 16-bit grey.
Bytes NativeSamples(TIEBitmap& b) {
  Bytes out;
  const int32_t bytes = b.PixelFormat() == ie16g ? 2 * b.Width() : b.Width();
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    out.insert(out.end(), row, row + bytes);
  }
  return out;
}

uint32_t Crc(const uint8_t* p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Offset of the first chunk of this type (its length field), or 0.
size_t FindChunk(const Bytes& png, const char* type) {
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = uint32_t(png[pos]) << 24 | uint32_t(png[pos + 1]) << 16 | uint32_t(png[pos + 2]) << 8 | png[pos + 3];
    if (std::memcmp(&png[pos + 4], type, 4) == 0) return pos;
    pos += 12 + len;
  }
  return 0;
}

}  // namespace

TEST(PngReader, FixturesPassPngcheck) {
  std::string files;
  for (const auto& c : Cases().Pngs) files += " " + testutil::ShellQuote(File(c.Name + ".png"));
  for (const char* f : {"meta72.png", "meta96.png", "phys_nounit.png", "bkgd_rgb8.png", "bkgd_rgb16.png",
                        "bkgd_pal.png", "p1_one_entry.png", "p1bw.png", "p1wb_i.png"})
    files += " " + testutil::ShellQuote(File(f));
  const auto r = testutil::RunCommand("pngcheck -q" + files);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
}

// Every colour type and bit depth, with and without tRNS, and each Adam7 twin, against Pillow in both
// pixel-format modes.
TEST(PngReader, EveryLayoutDecodesLikePillow) {
  ASSERT_GT(Cases().Pngs.size(), 40u);
  for (const auto& c : Cases().Pngs) {
    const Bytes data = Read(c.Name + ".png");
    const Bytes ref = Read(c.Name + ".rgba");
    for (bool native : {false, true}) {
      SCOPED_TRACE(c.Name + (native ? " native" : ""));
      TIOParamsVals params;
      params.IsNativePixelFormat = native;
      PngRead r = ReadPng(data, params);
      ASSERT_FALSE(r.Aborted);
      TIEBitmap& b = *r.Bitmap;
      const TIEPixelFormat pf = ExpectedFormat(c, native);
      ASSERT_EQ(b.PixelFormat(), pf);
      ASSERT_EQ(b.Width(), c.Width);
      ASSERT_EQ(b.Height(), c.Height);
      EXPECT_EQ(params.BitsPerSample, c.BitDepth);
      EXPECT_EQ(params.SamplesPerPixel, c.ColorType == 2 ? 3 : c.ColorType == 4 ? 2 : c.ColorType == 6 ? 4 : 1);
      EXPECT_EQ(params.PNG_Interlaced, c.Interlaced);
      EXPECT_EQ(params.ImageCount(), 1);
      EXPECT_EQ(params.ColorMapCount(), c.ColorType == 3 ? 1 << c.BitDepth : 0);
      // Alpha from the file's alpha samples, or from tRNS when the image becomes colour (1-bit
      // images with tRNS too); otherwise no alpha channel.
      const bool alpha = c.ColorType == 4 || c.ColorType == 6 || (c.Trns && pf == ie24RGB);
      EXPECT_EQ(b.HasAlphaChannel(), alpha);
      if (alpha) {
        EXPECT_FALSE(b.AlphaChannel()->Full());
      }
      if (pf == ie8p || pf == ie8g || pf == ie16g) {
        EXPECT_EQ(NativeSamples(b), Read(c.Name + ".native"));
        if (pf == ie8p) {
          EXPECT_EQ(b.PaletteUsed(), 256);
          EXPECT_EQ(Opaque(ToRgba(b)), Opaque(ref));
        }
      } else {
        EXPECT_EQ(ToRgba(b), alpha ? ref : Opaque(ref));
      }
    }
  }
}

TEST(PngReader, OneEntryPaletteReadsBlackForTheSecondIndex) {
  TIOParamsVals params;
  PngRead r = ReadPng(Read("p1_one_entry.png"), params);
  ASSERT_FALSE(r.Aborted);
  ASSERT_EQ(r.Bitmap->PixelFormat(), ie24RGB);
  EXPECT_EQ(params.ColorMapCount(), 1);
  for (int32_t x = 0; x < 9; ++x)
    EXPECT_EQ(r.Bitmap->Pixels_ie24RGB(x, 1), (x & 1) ? CreateRGB(0, 0, 0) : CreateRGB(250, 128, 7)) << x;
}

TEST(PngReader, OneBitBlackAndWhitePalettesStayBilevel) {
  for (const char* name : {"p1bw", "p1bw_i", "p1wb", "p1wb_i"}) {
    for (bool native : {false, true}) {
      SCOPED_TRACE(std::string(name) + (native ? " native" : ""));
      TIOParamsVals params;
      params.IsNativePixelFormat = native;
      PngRead r = ReadPng(Read(std::string(name) + ".png"), params);
      ASSERT_FALSE(r.Aborted);
      ASSERT_EQ(r.Bitmap->PixelFormat(), ie1g);
      EXPECT_EQ(params.ColorMapCount(), 2);
      EXPECT_FALSE(r.Bitmap->HasAlphaChannel());
      EXPECT_EQ(ToRgba(*r.Bitmap), Opaque(Read(std::string(name) + ".rgba")));
    }
  }
}

TEST(PngReader, ResolutionTextsAndBackground) {
  struct Case {
    const char* file;
    int32_t dpi;
  } dpis[] = {{"meta72.png", 72}, {"meta96.png", 96}, {"phys_nounit.png", 300}, {"g8.png", 300}};
  for (const auto& c : dpis) {
    TIOParamsVals params;
    ASSERT_FALSE(ReadPng(Read(c.file), params).Aborted) << c.file;
    EXPECT_EQ(params.DpiX(), c.dpi) << c.file;
    EXPECT_EQ(params.DpiY(), c.dpi) << c.file;
  }

  TIOParamsVals params;
  ASSERT_FALSE(ReadPng(Read("meta72.png"), params).Aborted);
  // tEXt and zTXt are Latin-1, iTXt UTF-8; all are kept as UTF-8.
  const std::vector<std::string> keys{"Title", "Comment", "Author"};
  const std::vector<std::string> values{"Plain caf\xc3\xa9", [] {
                                          std::string s;
                                          for (int i = 0; i < 20; ++i) s += "Compressed ";
                                          return s;
                                        }(),
                                        "\xc3\x85sa \xe2\x9c\x93"};
  EXPECT_EQ(params.PNG_TextKeys, keys);
  EXPECT_EQ(params.PNG_TextValues, values);
  // A file without texts clears the lists.
  ASSERT_FALSE(ReadPng(Read("g8.png"), params).Aborted);
  EXPECT_TRUE(params.PNG_TextKeys.empty());
  EXPECT_TRUE(params.PNG_TextValues.empty());

  // bKGD: 8-bit components as they stand, 16-bit high bytes, a palette entry's colour; no bKGD
  // leaves the caller's colour.
  struct Bk {
    const char* file;
    TRGB colour;
  } backgrounds[] = {{"bkgd_rgb8.png", CreateRGB(255, 0, 0)},
                     {"bkgd_rgb16.png", CreateRGB(255, 0, 0)},
                     {"bkgd_pal.png", CreateRGB(200, 100, 50)},
                     {"g8.png", CreateRGB(1, 2, 3)}};
  for (const auto& c : backgrounds) {
    TIOParamsVals p;
    p.PNG_Background = CreateRGB(1, 2, 3);
    ASSERT_FALSE(ReadPng(Read(c.file), p).Aborted) << c.file;
    EXPECT_EQ(p.PNG_Background, c.colour) << c.file;
  }
}

TEST(PngReader, PreviewFillsTheParametersAndLeavesTheImage) {
  TIEBitmap keep(3, 2, ie8g);
  TIOParamsVals params;
  PngRead r = ReadPng(Read("p4t_i.png"), params, true, &keep);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(keep.Width(), 3);
  EXPECT_EQ(keep.PixelFormat(), ie8g);
  EXPECT_EQ(params.Width, 13);
  EXPECT_EQ(params.OriginalHeight, 11);
  EXPECT_EQ(params.BitsPerSample, 4);
  EXPECT_EQ(params.SamplesPerPixel, 1);
  EXPECT_EQ(params.ColorMapCount(), 16);
  EXPECT_TRUE(params.PNG_Interlaced);
  EXPECT_EQ(params.DpiX(), 300);
}

// A cut file keeps the rows it decoded; the rest are zero even where the image held an earlier
// picture of the same size and format.
TEST(PngReader, TruncatedFileKeepsDecodedRowsAndZeroesTheRest) {
  const Bytes full = Read("big_rgba.png");
  TIOParamsVals params;
  PngRead whole = ReadPng(full, params);
  ASSERT_FALSE(whole.Aborted);
  const Bytes expected = ToRgba(*whole.Bitmap);
  const size_t idat = FindChunk(full, "IDAT");
  ASSERT_NE(idat, 0u);
  // The IDAT chunk of a 100 x 60 RGBA image of noise holds about 24000 bytes: cut at its middle.
  const uint32_t len = uint32_t(full[idat]) << 24 | uint32_t(full[idat + 1]) << 16 | uint32_t(full[idat + 2]) << 8 | full[idat + 3];
  const Bytes cut(full.begin(), full.begin() + long(idat + 8 + len / 2));
  TIEBitmap into;
  ASSERT_TRUE(into.Allocate(100, 60, ie24RGB));
  into.Fill(0xFFFFFF);
  PngRead r = ReadPng(cut, params, false, &into);
  EXPECT_FALSE(r.Aborted);
  ASSERT_EQ(into.Width(), 100);
  const Bytes got = ToRgba(into);
  const long rowBytes = 400;
  int32_t decodedRows = 0;
  while (decodedRows < 60 && std::equal(got.begin() + decodedRows * rowBytes, got.begin() + (decodedRows + 1) * rowBytes,
                                        expected.begin() + decodedRows * rowBytes))
    ++decodedRows;
  EXPECT_GT(decodedRows, 5);
  EXPECT_LT(decodedRows, 60);
  for (int32_t y = decodedRows + 1; y < 60; ++y)
    for (int32_t x = 0; x < 100; ++x) ASSERT_EQ(into.Pixels_ie24RGB(x, y), CreateRGB(0, 0, 0)) << x << "," << y;
}

TEST(PngReader, BrokenFilesSetTheAbortFlag) {
  const Bytes good = Read("rgb8.png");
  Bytes badCrc = good;
  badCrc[FindChunk(good, "IDAT") + 10] ^= 0x55;
  Bytes badSignature = good;
  badSignature[5] = 'X';
  // IHDR of 1000000 x 1000000 pixels (beyond the pixel limit) with its CRC fixed, and one of 2^31 - 1.
  auto withSize = [&](uint32_t w, uint32_t h) {
    Bytes d = good;
    PutBE32(&d[16], w);
    PutBE32(&d[20], h);
    PutBE32(&d[29], Crc(&d[12], 17));
    return d;
  };
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"signature only", Bytes(good.begin(), good.begin() + 8)},
      {"cut in IHDR", Bytes(good.begin(), good.begin() + 20)},
      {"cut before IDAT", Bytes(good.begin(), good.begin() + long(FindChunk(good, "IDAT")))},
      {"bad CRC", badCrc},
      {"bad signature byte 6", badSignature},
      {"huge IHDR", withSize(1000000, 1000000)},
      {"IHDR beyond 2^31", withSize(0x7FFFFFFF, 0x7FFFFFFF)},
  };
  {
    TIEMemStream s(badSignature.data(), int64_t(badSignature.size()));
    EXPECT_TRUE(IsPNGStream(s));  // only the first four bytes are tested
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int rc = testutil::InChildWithDeadline([&] {
      TIOParamsVals params;
      return ReadPng(c.data, params).Aborted ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
  }
}

// Compressed texts share one budget of inflated bytes for the file (8 MiB and 4 times its bytes):
// a text that would overrun it is dropped whole, and so is every compressed text after it, without
// being inflated; plain texts and the image are read all the same.
TEST(PngReader, CompressedTextsShareOneBudget) {
  const Bytes good = Read("g8.png");
  const size_t idat = FindChunk(good, "IDAT");
  auto chunk = [](const char* type, const std::string& body) {
    Bytes c(8);
    PutBE32(c.data(), uint32_t(body.size()));
    std::memcpy(&c[4], type, 4);
    c.insert(c.end(), body.begin(), body.end());
    c.resize(c.size() + 4);
    PutBE32(&c[c.size() - 4], Crc(&c[4], body.size() + 4));
    return c;
  };
  auto deflated = [](const std::string& text) {
    std::string out(compressBound(uLong(text.size())), '\0');
    uLongf size = uLongf(out.size());
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
              uLong(text.size()), 9);
    out.resize(size);
    return out;
  };
  const std::string mib(1 << 20, ' ');
  const std::string packed = deflated(mib);
  Bytes data(good.begin(), good.begin() + long(idat));
  auto add = [&](const char* type, const std::string& body) {
    const Bytes c = chunk(type, body);
    data.insert(data.end(), c.begin(), c.end());
  };
  // Twelve zTXt chunks of a MiB each, a small compressed iTXt, a plain tEXt.
  for (int i = 0; i < 12; ++i) add("zTXt", "Text" + std::to_string(i) + std::string(2, '\0') + packed);
  add("iTXt", std::string("Late") + '\0' + '\1' + std::string(3, '\0') + deflated("compressed"));
  add("tEXt", std::string("Plain") + '\0' + "kept");
  data.insert(data.end(), good.begin() + long(idat), good.end());

  PngReadCounters() = {};
  TIOParamsVals params;
  const PngRead r = ReadPng(data, params);
  ASSERT_FALSE(r.Aborted);
  TIOParamsVals plain;
  EXPECT_EQ(ToRgba(*r.Bitmap), ToRgba(*ReadPng(good, plain).Bitmap));
  const int64_t budget = (int64_t(8) << 20) + 4 * int64_t(data.size());
  // Eight MiB fit the budget, the ninth does not: it and the texts after it are dropped unread.
  const std::vector<std::string> keys{"Text0", "Text1", "Text2", "Text3", "Text4", "Text5", "Text6", "Text7", "Plain"};
  EXPECT_EQ(params.PNG_TextKeys, keys);
  ASSERT_EQ(params.PNG_TextValues.size(), keys.size());
  EXPECT_EQ(params.PNG_TextValues[0], mib);
  EXPECT_EQ(params.PNG_TextValues.back(), "kept");
  EXPECT_LE(PngReadCounters().TextBytesInflated, budget + 1);
  EXPECT_GT(PngReadCounters().TextBytesInflated, 8 * int64_t(mib.size()));
}

// What follows the last row does not take the rows back: a file cut before its closing chunk is
// the whole image.
TEST(PngReader, CutAfterTheLastRowIsTheWholeImage) {
  const Bytes good = Read("rgb8.png");
  TIOParamsVals params;
  PngRead whole = ReadPng(good, params);
  ASSERT_FALSE(whole.Aborted);
  PngRead cut = ReadPng(Bytes(good.begin(), good.begin() + long(FindChunk(good, "IEND"))), params);
  EXPECT_FALSE(cut.Aborted);
  EXPECT_EQ(ToRgba(*cut.Bitmap), ToRgba(*whole.Bitmap));
}

TEST(PngReader, DamagedCopiesNeverCrash) {
  std::vector<Bytes> sources;
  for (const char* f : {"big_rgba.png", "big_p4_i.png", "g16_i.png", "p1w9_i.png", "meta72.png", "ga8.png"})
    sources.push_back(Read(f));
  std::mt19937 rng(1906);
  LowPixelLimit limit(int64_t(1) << 22);
  for (int round = 0; round < 400; ++round) {
    Bytes d = sources[size_t(round) % sources.size()];
    if (rng() % 2 == 0) {
      d.resize(rng() % d.size());
    } else {
      const int flips = 1 + int(rng() % 4);
      for (int i = 0; i < flips; ++i) d[8 + rng() % (d.size() - 8)] ^= uint8_t(1 + rng() % 255);
    }
    TIOParamsVals params;
    params.IsNativePixelFormat = (round & 4) != 0;
    PngRead r = ReadPng(d, params);
    if (!r.Aborted) {
      EXPECT_FALSE(r.Bitmap->IsEmpty());
    }
  }
}

TEST(PngReader, CancelFromTheProgressEventStopsAfterTheRow) {
  const Bytes data = Read("big_rgba.png");
  TIEMemStream s(data.data(), int64_t(data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::vector<int32_t> seen;
  progress.fOnProgress = [&](void*, int32_t per) {
    seen.push_back(per);
    if (per >= 50) aborting = true;
  };
  TIEBitmap b;
  TIOParamsVals params;
  ReadPNGStream(s, b, params, progress, false);
  EXPECT_TRUE(aborting);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 50);
  EXPECT_EQ(progress.val, 30);  // row 30 of 60 reached 50 per cent
}
