/*
 * Checks the TGA reader by comparing decoded pixels with Pillow, netpbm or stored RGBA files, and
 * by feeding it small files built byte by byte. Two routes lead into the reader: TImageIO loads a
 * fixture by path and leaves alpha on the bitmap, while ReadTga calls the stream reader directly
 * and leaves bitmap, parameters, alpha mask and abort flag in a TgaRead. The helpers bring decoder
 * output to the reader's own form before the comparison. The later tests cover refused headers,
 * oversized dimensions, truncated files and damaged copies.
 */
#include "codecs/tga.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include "codecs/tgapsd_fixtures.h"
#include "imageio/imageio.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

using namespace tgapsdtest;

namespace {

// Everything one read leaves behind. The abort flag starts false and ReadTga does not clear it, so
// each read takes a fresh record; the atomic member also rules out copying, which is why records
// are passed by reference.
struct TgaRead {
  TIEBitmap Bitmap;
  TIOParamsVals Params;
  std::unique_ptr<TIEBitmap> Alpha;
  std::atomic<bool> Aborting{false};
};

// Stands in for the current date, so that a file without a usable date gives a value the tests can
// compare. It differs from the 44391 of the dated fixture, which shows which of the two was taken.
TDateTime FixedToday() { return 44000; }

// The stream is built on File's own bytes and the progress record points at r.Aborting, so both
// must outlive the call. The mask arrives in r.Alpha, apart from the bitmap, and stays null when
// there is none.
void ReadTga(const Bytes& File, TgaRead& r, bool Preview = false) {
  TIEMemStream s(File.data(), int64_t(File.size()));
  TProgressRec progress;
  progress.Aborting = &r.Aborting;
  ReadTGAStream(s, r.Bitmap, r.Params, progress, Preview, r.Alpha, false, FixedToday);
}

// Builds the 18-byte TGA header, with 16-bit fields low byte first. The leading ID length is 0, so
// a test appends the colour map, if any, and then the pixels directly behind it. Descriptor 0
// means the bottom row is stored first; 0x20 means the top row is.
Bytes Header(uint8_t Type, uint16_t W, uint16_t H, uint8_t Depth, uint8_t Descriptor = 0, uint8_t MapType = 0,
             uint16_t MapFirst = 0, uint16_t MapLength = 0, uint8_t EntrySize = 0) {
  return {0,         MapType,       Type, uint8_t(MapFirst), uint8_t(MapFirst >> 8), uint8_t(MapLength),
          uint8_t(MapLength >> 8), EntrySize, 0, 0,        0,                      0,
          uint8_t(W), uint8_t(W >> 8), uint8_t(H), uint8_t(H >> 8), Depth, Descriptor};
}

// Pillow's 5-bit channels as this reader widens them: Pillow scales by 255 / 31 and truncates,
// the reader repeats the 5 bits below them (v << 3 | v >> 2). Both keep the 5-bit value.
Bytes FiveBitLevels(Bytes Rgba) {
  for (size_t i = 0; i < Rgba.size(); ++i)
    if (i % 4 != 3) {
      // Adding 127 rounds to the nearest level and so undoes the truncation. Level 16 comes from
      // Pillow as 131; (131 * 31 + 127) / 255 gives 16 again, which widens to 128 | 4 = 132. Alpha
      // bytes are left out because they do not have 5-bit levels.
      const int v = (Rgba[i] * 31 + 127) / 255;
      Rgba[i] = uint8_t(v << 3 | v >> 2);
    }
  return Rgba;
}

// The samples of a binary PNM file (header skipped).
Bytes PnmSamples(const Bytes& f) {
  // Starts behind the two magic characters and steps over width, height and maxval. Header
  // comments are not handled, so the input must have none.
  size_t pos = 2;
  for (int field = 0; field < 3; ++field) {
    while (pos < f.size() && std::isspace(f[pos])) ++pos;
    while (pos < f.size() && std::isdigit(f[pos])) ++pos;
  }
  // Exactly one whitespace byte ends the header; skipping more could swallow samples whose value
  // happens to be that of a space or newline. The min keeps the start inside the file, so empty
  // input gives an empty result.
  return Bytes(f.begin() + long(std::min(pos + 1, f.size())), f.end());
}

// netpbm's decoding as RGBA (ImageMagick turns run-length colour-mapped files upside down, Pillow
// cannot read 32-bit colour maps).
Bytes NetpbmRgba(const testutil::TempDir& Dir, const std::string& Path) {
  // One run of tgatoppm writes both files, colours to c.ppm and alpha to a.pgm, so the alpha can
  // be read only after this call.
  const Bytes rgb = PnmSamples(ToolOutput(Dir,
                                          "tgatoppm --alphaout=" + testutil::ShellQuote(Dir.File("a.pgm")) + " " +
                                              testutil::ShellQuote(Path) + " > " + testutil::ShellQuote(Dir.File("c.ppm")),
                                          "c.ppm"));
  const Bytes alpha = PnmSamples(testutil::ReadFileBytes(Dir.File("a.pgm")));
  Bytes out;
  // Stops at the shorter of the two planes. If the tool produced nothing, the result is empty and
  // the caller's comparison fails instead of reading out of range.
  for (size_t i = 0; i < alpha.size() && 3 * i + 2 < rgb.size(); ++i)
    out.insert(out.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alpha[i]});
  return out;
}

}  // namespace

// Every fixture decodes as the independent decoder does: pixels, alpha and the parameters.
TEST(TgaReader, MatchesPillowAndNetpbm) {
  testutil::TempDir dir;
  const struct {
    const char* Name;
    bool Netpbm;     // netpbm decodes it, else Pillow
    bool FiveBits;   // 5-bit channels
    bool Alpha;      // an alpha channel comes back
    // What the parameters must report, per sample and not per pixel: 5 and 3 for 16-bit colour, 8
    // and 2 for grey with alpha, and 8 and 1 for a colour map of 8-bit indices whatever the size
    // of its entries.
    int32_t Bits, Samples;
  } cases[] = {
      {"grey8.tga", false, false, false, 8, 1},           {"grey8_rle_top.tga", false, false, false, 8, 1},
      {"rgb24.tga", false, false, false, 8, 3},           {"rgb24_rle_top.tga", false, false, false, 8, 3},
      {"rgba32_top.tga", false, false, true, 8, 4},       {"rgba32_rle.tga", false, false, true, 8, 4},
      {"cmap24.tga", false, false, false, 8, 1},          {"cmap24_rle_top.tga", false, false, false, 8, 1},
      {"bits1.tga", false, false, false, 1, 1},           {"pamtotga_rle.tga", false, false, false, 8, 3},
      {"rgb24_rtl.tga", false, false, false, 8, 3},       {"rgba32_rtl_top.tga", false, false, true, 8, 4},
      {"rgb24_rle_across.tga", false, false, false, 8, 3}, {"rgb16.tga", false, true, false, 5, 3},
      {"rgb16_rle.tga", false, true, false, 5, 3},        {"cmap16.tga", false, true, false, 8, 1},
      {"cmap32_rle.tga", true, false, true, 8, 1},        {"cmap_first16.tga", false, false, false, 8, 1},
      {"rgb24_ext.tga", false, false, false, 8, 3},
      // Grey and alpha in 16 bits, raw and run-length, from each corner.
      {"greya16_bl.tga", false, false, true, 8, 2},       {"greya16_rle_bl.tga", false, false, true, 8, 2},
      {"greya16_br.tga", false, false, true, 8, 2},       {"greya16_rle_br.tga", false, false, true, 8, 2},
      {"greya16_tl.tga", false, false, true, 8, 2},       {"greya16_rle_tl.tga", false, false, true, 8, 2},
      {"greya16_tr.tga", false, false, true, 8, 2},       {"greya16_rle_tr.tga", false, false, true, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Fixture(c.Name);
    TImageIO io;
    io.LoadFromFileTGA(path);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    // Grey and colour-mapped pictures are also expanded to 24-bit RGB; among these cases only the
    // 1-bit one keeps its own format.
    EXPECT_EQ(b.PixelFormat(), c.Bits == 1 ? ie1g : ie24RGB);
    EXPECT_EQ(b.HasAlphaChannel(), c.Alpha);
    EXPECT_EQ(io.Params().BitsPerSample, c.Bits);
    EXPECT_EQ(io.Params().SamplesPerPixel, c.Samples);
    EXPECT_EQ(io.Params().Width, b.Width());
    // TGA stores no resolution, so the default has to be in place after a load.
    EXPECT_EQ(io.Params().DpiX(), DefaultDpiX);
    Bytes expected = c.Netpbm ? NetpbmRgba(dir, path) : PillowRgba(dir, path);
    if (c.FiveBits) expected = FiveBitLevels(expected);
    const Bytes ours = ImageRgba(b);
    EXPECT_TRUE(ours == expected) << FirstDifference(ours, expected);
  }
}

TEST(TgaReader, SixteenBitWhiteIsWhiteAndIgnoresTheTopBit) {
  // Pixels and 16-bit colour-map entries: 31 widens to 255, 16 to 132, 1 to 8.
  for (uint16_t v : {0x7FFF, 0xFFFF}) {
    // The two values differ only in bit 15, which must affect neither the colour nor the success
    // of the read.
    Bytes f = Header(2, 1, 1, 16);
    f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)});
    TgaRead r;
    ReadTga(f, r);
    ASSERT_FALSE(r.Aborting);
    EXPECT_EQ(r.Bitmap.Pixels_ie24RGB(0, 0), CreateRGB(255, 255, 255));
  }
  Bytes f = Header(1, 2, 1, 8, 0, 1, 0, 2, 16);
  // Red sits in bits 10 to 14, green in 5 to 9 and blue in 0 to 4, so the first entry is red 16,
  // green 1, blue 0 and widens to 132, 8, 0.
  const uint16_t entries[2] = {uint16_t(16 << 10 | 1 << 5), 0xFFFF};
  for (uint16_t e : entries) f.insert(f.end(), {uint8_t(e), uint8_t(e >> 8)});
  f.insert(f.end(), {0, 1});
  TgaRead r;
  ReadTga(f, r);
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Bitmap.Pixels_ie24RGB(0, 0), CreateRGB(132, 8, 0));
  EXPECT_EQ(r.Bitmap.Pixels_ie24RGB(1, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(r.Params.ColorMap()[1], CreateRGB(255, 255, 255));
}

TEST(TgaReader, GreyAndAlphaParameters) {
  TgaRead r;
  ReadTga(testutil::ReadFileBytes(Fixture("greya16_rle_tr.tga")), r);
  ASSERT_FALSE(r.Aborting);
  EXPECT_TRUE(r.Params.TGA_GrayLevel);
  EXPECT_TRUE(r.Params.TGA_Compressed);
  ASSERT_TRUE(r.Alpha);
  // Grey everywhere; alpha 0 everywhere is no transparency.
  for (int32_t x = 0; x < r.Bitmap.Width(); ++x) {
    const TRGB c = r.Bitmap.Pixels_ie24RGB(x, 5);
    EXPECT_TRUE(c.r == c.g && c.g == c.b) << x;
  }
  // Each pixel is a grey byte followed by its alpha byte: grey 40 and 90, both with alpha 0.
  Bytes clear = Header(3, 2, 1, 16) + Bytes{40, 0, 90, 0};
  TgaRead c;
  ReadTga(clear, c);
  ASSERT_FALSE(c.Aborting);
  EXPECT_EQ(c.Alpha, nullptr);
  EXPECT_EQ(c.Bitmap.Pixels_ie24RGB(1, 0), CreateRGB(90, 90, 90));
}

// 1-bit colour-mapped images keep their two colours; white then black stays bilevel.
TEST(TgaReader, OneBitColourMaps) {
  for (const char* name : {"cmap_bits1", "cmap_bits1_tr", "cmap_bits1_wb"}) {
    SCOPED_TRACE(name);
    TImageIO io;
    io.LoadFromFileTGA(Fixture(std::string(name) + ".tga"));
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(b.PixelFormat(), std::strcmp(name, "cmap_bits1_wb") == 0 ? ie1g : ie24RGB);
    EXPECT_EQ(io.Params().BitsPerSample, 1);
    // The reference is a stored file of RGBA bytes, so no outside decoder takes part here.
    const Bytes want = testutil::ReadFileBytes(Fixture(std::string(name) + ".rgba"));
    const Bytes ours = ImageRgba(b);
    EXPECT_TRUE(ours == want) << FirstDifference(ours, want);
  }
}

// The two fixtures differ in compression as well as row order, so this also ties the run-length
// path to the plain one.
TEST(TgaReader, BottomUpAndTopDownGiveTheSameImage) {
  TImageIO a, b;
  a.LoadFromFileTGA(Fixture("rgb24.tga"));
  b.LoadFromFileTGA(Fixture("rgb24_rle_top.tga"));
  ASSERT_FALSE(a.Aborting() || b.Aborting());
  EXPECT_TRUE(ImageRgba(*a.IEBitmap()) == ImageRgba(*b.IEBitmap()));
}

TEST(TgaReader, FooterAndExtensionArea) {
  TgaRead ext;
  // Preview is set: the footer and extension area must be read even when only the parameters are
  // wanted.
  ReadTga(testutil::ReadFileBytes(Fixture("rgb24_ext.tga")), ext, true);
  ASSERT_FALSE(ext.Aborting);
  EXPECT_DOUBLE_EQ(ext.Params.TGA_AspectRatio, 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(ext.Params.TGA_Gamma, 2.2);
  EXPECT_EQ(ext.Params.TGA_Author, "Test Author");
  EXPECT_EQ(ext.Params.TGA_ImageName, "Job Name");
  EXPECT_EQ(ext.Params.TGA_Background, CreateRGB(10, 20, 30));
  // 2021-07-14 13:45:30
  EXPECT_NEAR(ext.Params.TGA_Date, 44391 + (13 * 3600 + 45 * 60 + 30) / 86400.0, 1e-9);
  EXPECT_EQ(ext.Params.TGA_Descriptor, "fixture");
  EXPECT_EQ(ext.Params.TGA_XPos, 3);
  EXPECT_EQ(ext.Params.TGA_YPos, 4);
  EXPECT_FALSE(ext.Params.TGA_Compressed);

  // Pillow writes the signature without an extension area; no footer at all; an extension area
  // that would lie past the end; an invalid date.
  Bytes plain = testutil::ReadFileBytes(Fixture("rgb24.tga"));
  // The TGA footer is 26 bytes long, so this cuts off exactly that.
  Bytes noFooter(plain.begin(), plain.end() - 26);
  Bytes outside = testutil::ReadFileBytes(Fixture("rgb24_ext.tga"));
  const size_t footer = outside.size() - 26;
  outside[footer] = 0xF0;  // offset far beyond the end
  Bytes badDate = testutil::ReadFileBytes(Fixture("rgb24_ext.tga"));
  // The 495-byte extension area lies directly before the footer. Its date begins with the month at
  // byte 367, behind 2 bytes of size, 41 of author and 324 of comments.
  badDate[footer - 495 + 367] = 13;  // month 13
  for (const Bytes* f : {&plain, &noFooter, &outside, &badDate}) {
    TgaRead r;
    ReadTga(*f, r, true);
    ASSERT_FALSE(r.Aborting);
    // A bad date costs only the date: the author from the same area is kept. The other three files
    // yield no extension data and must show the defaults.
    if (f == &badDate) {
      EXPECT_EQ(r.Params.TGA_Author, "Test Author");
      EXPECT_EQ(r.Params.TGA_Date, 44000);
      continue;
    }
    EXPECT_EQ(r.Params.TGA_AspectRatio, 1.0);
    EXPECT_EQ(r.Params.TGA_Gamma, 2.2);
    EXPECT_EQ(r.Params.TGA_Date, 44000);
    EXPECT_EQ(r.Params.TGA_Author, "");
  }
}

TEST(TgaReader, ColourMaps) {
  // Eight entries from entry 16: the record's map is the first eight slots, still the colour cube.
  TgaRead r;
  ReadTga(testutil::ReadFileBytes(Fixture("cmap_first16.tga")), r);
  ASSERT_FALSE(r.Aborting);
  ASSERT_EQ(r.Params.ColorMapCount(), 8);
  EXPECT_EQ(r.Params.ColorMap()[5], CreateRGB(28, 28 + 32, 60 + 64));
  EXPECT_FALSE(r.Params.TGA_GrayLevel);

  // A map reaching past slot 255: the entries beyond are read past and the pixels stay in place.
  Bytes f = Header(1, 2, 1, 8, 0x20, 1, 250, 10, 24);
  for (int i = 0; i < 10; ++i) f.insert(f.end(), {uint8_t(i), uint8_t(i * 2), uint8_t(i * 3)});
  // Index 255 means entry 255 - 250 = 5, stored as 5, 10, 15 in blue, green, red order; index 250
  // means entry 0. The pixels follow all 10 entries, so a reader that stopped at slot 255 would
  // take the 12 bytes of entries 6 to 9 for pixels.
  f.insert(f.end(), {255, 250});
  TgaRead past;
  ReadTga(f, past);
  ASSERT_FALSE(past.Aborting);
  // The count stays as declared, although only six entries fit below slot 256.
  EXPECT_EQ(past.Params.ColorMapCount(), 10);
  EXPECT_EQ(past.Bitmap.Pixels_ie24RGB(0, 0), CreateRGB(15, 10, 5));
  EXPECT_EQ(past.Bitmap.Pixels_ie24RGB(1, 0), CreateRGB(0, 0, 0));
}

TEST(TgaReader, AlphaAllZeroGivesNoMask) {
  Bytes f = testutil::ReadFileBytes(Fixture("rgba32_top.tga"));
  // Byte 0 holds the length of the ID field that follows the 18-byte header; the pixels start
  // behind it as there is no colour map.
  const size_t start = 18 + f[0];
  // Alpha is the fourth byte of each uncompressed pixel. The loop ends before the 26-byte footer
  // to leave that intact.
  for (size_t i = start + 3; i < f.size() - 26; i += 4) f[i] = 0;
  TgaRead r;
  ReadTga(f, r);
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Alpha, nullptr);
}

TEST(TgaReader, RefusedLayouts) {
  const struct {
    const char* What;
    // Except in the last case, the body is long enough for the declared picture, so the refusal
    // must come from the header fields and not from missing data.
    Bytes File;
  } cases[] = {
      {"depth 4", Header(2, 4, 4, 4) + Bytes(64, 1)},
      {"run-length depth 1", Header(11, 8, 1, 1) + Bytes(8, 1)},
      {"depth 15", Header(2, 4, 4, 15) + Bytes(64, 1)},
      {"image type 4", Header(4, 4, 4, 8) + Bytes(64, 1)},
      {"colour map entries of 20 bits", Header(1, 4, 4, 8, 0, 1, 0, 2, 20) + Bytes(64, 1)},
      {"colour map type 2", Header(2, 4, 4, 24, 0, 2) + Bytes(64, 1)},
      {"width 0", Header(2, 0, 4, 24) + Bytes(64, 1)},
      {"header only", Header(2, 4, 4, 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TgaRead r;
    ReadTga(c.File, r);
    EXPECT_TRUE(r.Aborting);
    EXPECT_TRUE(r.Bitmap.IsEmpty());
  }
}

TEST(TgaReader, HugeDeclaredSizeFailsWithoutAllocating) {
  // Beyond the pixel limit, and within it but far more than 40 bytes can give.
  for (uint16_t side : {65535, 32000}) {
    // A run-length packet of 24-bit pixels takes 4 bytes and gives at most 128 pixels. The 22
    // bytes hold 5 whole packets, or 640 pixels, against the 1,024,000,000 declared by a side of
    // 32000.
    Bytes f = Header(10, side, side, 24) + Bytes(22, 0xFF);
    ASSERT_EQ(f.size(), 40u);
    TgaRead r;
    EXPECT_LT(LargestImageAllocation([&] { ReadTga(f, r); }), 1 << 20);
    EXPECT_TRUE(r.Aborting);
  }
}

TEST(TgaReader, ShortDataKeepsTheRowsDecoded) {
  for (const char* name : {"rgb24.tga", "rgb24_rle_top.tga"}) {
    SCOPED_TRACE(name);
    Bytes full = testutil::ReadFileBytes(Fixture(name));
    TgaRead whole;
    ReadTga(full, whole);
    // Halving removes the footer as well, so the reader has to manage with header and pixels
    // alone. Unlike a header without pixels, such a file still counts as a successful read.
    full.resize(full.size() / 2);
    TgaRead half;
    ReadTga(full, half);
    EXPECT_FALSE(half.Aborting);
    const size_t rowBytes = size_t(whole.Bitmap.Width()) * 3;
    if (std::strcmp(name, "rgb24.tga") == 0) {
      // Uncompressed and bottom-up: the image is the whole rows stored, the bottom ones.
      const int32_t h = half.Bitmap.Height(), offset = whole.Bitmap.Height() - h;
      EXPECT_GT(h, 0);
      EXPECT_LT(h, whole.Bitmap.Height());
      // The file stores the bottom row first, so what survives is the lower part of the picture:
      // row y of the short image is row y + offset of the whole one.
      for (int32_t y = 0; y < h; ++y)
        EXPECT_EQ(std::memcmp(half.Bitmap.ScanLine(y), whole.Bitmap.ScanLine(y + offset), rowBytes), 0) << y;
      continue;
    }
    // Run-length and top-down: the first rows are the same, the last one is blank.
    ASSERT_EQ(half.Bitmap.Height(), whole.Bitmap.Height());
    // Only the first and last rows are compared; the row where the data ran out lies between them
    // and is left unchecked.
    EXPECT_EQ(std::memcmp(half.Bitmap.ScanLine(0), whole.Bitmap.ScanLine(0), rowBytes), 0);
    const auto* blank = static_cast<const uint8_t*>(half.Bitmap.ScanLine(whole.Bitmap.Height() - 1));
    EXPECT_TRUE(std::all_of(blank, blank + rowBytes, [](uint8_t v) { return v == 0; }));
  }
}

TEST(TgaReader, DamagedCopiesNeverCrash) {
  const std::vector<Bytes> sources = AllFixtures(".tga");
  // Guards against a missing fixture directory, which would leave the loop of damaged copies with
  // little or nothing to do.
  ASSERT_GT(sources.size(), 10u);
  DamagedCopies(sources, 24, 600, [](TStream& s, std::atomic<bool>& aborting) {
    TIEBitmap b;
    TIOParamsVals params;
    std::unique_ptr<TIEBitmap> alpha;
    TProgressRec progress;
    progress.Aborting = &aborting;
    ReadTGAStream(s, b, params, progress, false, alpha, false);
    if (!aborting) {
      // Missing data may cost rows but never narrows the image, so the width must match exactly
      // while the height is only bounded.
      EXPECT_EQ(b.Width(), params.Width);
      EXPECT_LE(b.Height(), params.Height);  // a short file gives the rows it holds
    }
  });
}
