// The raw pixel data reader, against the picture its fixtures were made from
// (tests/data/make_rawpixel_fixtures.py), decoded by Pillow.
#include "codecs/rawpixels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "codecs/bmp.h"
#include "imaging/helpers.h"
#include "imaging/streams.h"
#include "raster_fixtures.h"

namespace {

using namespace rastertest;

std::string Data(const std::string& Name) { return testutil::DataFile("rawpixels/" + Name); }

struct TLayout {
  int32_t Width = 13, Height = 7, Bits = 8, Samples = 3;
  TIOBMPRAWChannelOrder Order = coRGB;
  TIOBMPRAWPlanes Planes = plInterleaved;
  int32_t Align = 8, Header = 0;
  TIOBMPRAWDataFormat Format = dfBinary;
};

TLayout Layout(int32_t Bits, int32_t Samples, TIOBMPRAWChannelOrder Order = coRGB,
               TIOBMPRAWPlanes Planes = plInterleaved, int32_t Align = 8, int32_t Header = 0,
               TIOBMPRAWDataFormat Format = dfBinary) {
  TLayout l;
  l.Bits = Bits;
  l.Samples = Samples;
  l.Order = Order;
  l.Planes = Planes;
  l.Align = Align;
  l.Header = Header;
  l.Format = Format;
  return l;
}

void Describe(TIOParamsVals& P, const TLayout& L, bool Native) {
  P.Width = L.Width;
  P.Height = L.Height;
  P.BitsPerSample = L.Bits;
  P.SamplesPerPixel = L.Samples;
  P.BMPRAW_ChannelOrder = L.Order;
  P.BMPRAW_Planes = L.Planes;
  P.BMPRAW_RowAlign = L.Align;
  P.BMPRAW_HeaderSize = L.Header;
  P.BMPRAW_DataFormat = L.Format;
  P.IsNativePixelFormat = Native;
}

struct TRawRead : ReadResult {
  std::unique_ptr<TIEBitmap> Alpha;
  std::unique_ptr<TIOParamsVals> Owned = std::make_unique<TIOParamsVals>(nullptr);
  TIOParamsVals& Params = *Owned;
};

// Reads Bytes as raw pixel data of layout L from a stream positioned after Skip bytes of others.
TRawRead ReadRaw(const Bytes& Data, const TLayout& L, bool Native = false, size_t Skip = 0, bool Preview = false) {
  TRawRead r;
  Describe(r.Params, L, Native);
  TMemoryStream m;
  const Bytes before(Skip, 0x5A);
  if (Skip) m.WriteBuffer(before.data(), int64_t(Skip));
  if (!Data.empty()) m.WriteBuffer(Data.data(), int64_t(Data.size()));
  m.SetPosition(int64_t(Skip));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  ReadRawPixelsStream(m, *r.Bitmap, r.Params, progress, Preview, r.Alpha);
  r.Aborted = aborting;
  return r;
}

// A 16-bit reference PNM read with its 16-bit samples kept.
std::unique_ptr<TIEBitmap> Native16(const std::string& File) {
  auto b = std::make_unique<TIEBitmap>();
  TIOParamsVals p(nullptr);
  p.IsNativePixelFormat = true;
  TIEWideFileStream f(Data(File), fmOpenRead);
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  ReadPXMStream(f, *b, p, progress, false);
  EXPECT_FALSE(aborting);
  return b;
}

int32_t BytesPerPixel(TIEPixelFormat F) { return F == ie48RGB ? 6 : F == ie16g ? 2 : F == ie8g ? 1 : 3; }

// The rows of two images of the same format, byte for byte.
bool SameRows(TIEBitmap& A, TIEBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat()) return false;
  const size_t n = size_t(A.Width()) * BytesPerPixel(A.PixelFormat());
  for (int32_t y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.ScanLine(y), B.ScanLine(y), n) != 0) return false;
  return true;
}

}  // namespace

// Every layout against the picture it was made from: colours (and alpha) exactly, as 8-bit images
// and in the native formats, from a stream that does not start at 0.
TEST(RawPixels, LayoutsGiveTheirPicture) {
  const struct {
    const char* File;
    TLayout L;
    const char* Colours;  // reference picture of the colours
    bool Alpha;           // the alpha samples are the reference alpha
    const char* Wide;     // reference of the 16-bit samples
  } cases[] = {
      {"rgb8.raw", Layout(8, 3), "ref_rgb.png", false, nullptr},
      {"rgb8_bgr_a32_h17.raw", Layout(8, 3, coBGR, plInterleaved, 32, 17), "ref_rgb.png", false, nullptr},
      {"rgb8_planar_a24.raw", Layout(8, 3, coRGB, plPlanar, 24), "ref_rgb.png", false, nullptr},
      {"rgba8.raw", Layout(8, 4), "ref_rgb.png", true, nullptr},
      {"rgba8_bgr_planar_a64_h5.raw", Layout(8, 4, coBGR, plPlanar, 64, 5), "ref_rgb.png", true, nullptr},
      {"grey8_a16_h3.raw", Layout(8, 1, coRGB, plInterleaved, 16, 3), "ref_grey.png", false, nullptr},
      {"grey8_a12.raw", Layout(8, 1, coBGR, plInterleaved, 12), "ref_grey.png", false, nullptr},
      {"greya8_planar.raw", Layout(8, 2, coRGB, plPlanar), "ref_grey.png", true, nullptr},
      {"bilevel.raw", Layout(1, 1), "ref_bilevel.png", false, nullptr},
      {"bilevel_a1.raw", Layout(1, 1, coRGB, plInterleaved, 1), "ref_bilevel.png", false, nullptr},
      {"bilevel_a32_h2.raw", Layout(1, 1, coRGB, plPlanar, 32, 2), "ref_bilevel.png", false, nullptr},
      {"rgb16.raw", Layout(16, 3), "ref_rgb.png", false, "ref_rgb16.ppm"},
      {"rgb16_bgr_planar_a32.raw", Layout(16, 3, coBGR, plPlanar, 32), "ref_rgb.png", false, "ref_rgb16.ppm"},
      {"grey16_a24.raw", Layout(16, 1, coRGB, plInterleaved, 24), "ref_grey.png", false, "ref_grey16.pgm"},
      // Text: the row alignment does not apply (32 is ignored).
      {"rgb8_dec.raw", Layout(8, 3, coRGB, plInterleaved, 32, 0, dfTextDecimal), "ref_rgb.png", false, nullptr},
      {"rgba8_bgr_planar_h4_hex.raw", Layout(8, 4, coBGR, plPlanar, 8, 4, dfTextHex), "ref_rgb.png", true, nullptr},
      {"grey16_dec.raw", Layout(16, 1, coRGB, plInterleaved, 8, 0, dfTextDecimal), "ref_grey.png", false,
       "ref_grey16.pgm"},
      {"bilevel_hex.raw", Layout(1, 1, coRGB, plInterleaved, 8, 0, dfTextHex), "ref_bilevel.png", false, nullptr},
      {"rgb16_planar_hex.raw", Layout(16, 3, coRGB, plPlanar, 8, 0, dfTextHex), "ref_rgb.png", false,
       "ref_rgb16.ppm"},
  };
  std::vector<std::string> refs = {Data("ref_rgb.png"), Data("ref_grey.png"), Data("ref_bilevel.png"),
                                   Data("ref_alpha.png")};
  const auto pillow = PillowDecode(refs);
  ASSERT_EQ(pillow.size(), refs.size()) << "Pillow could not decode the references";
  const Rgba& alpha = pillow.at(Data("ref_alpha.png"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const Bytes raw = testutil::ReadFileBytes(Data(c.File));
    ASSERT_FALSE(raw.empty());
    for (bool native : {false, true}) {
      SCOPED_TRACE(native ? "native" : "8-bit");
      TRawRead r = ReadRaw(raw, c.L, native, 3);
      ASSERT_FALSE(r.Aborted);
      const TIEPixelFormat expected = c.L.Bits == 1                            ? ie1g
                                      : !native || c.Alpha                     ? ie24RGB
                                      : c.L.Samples == 1                       ? (c.L.Bits == 8 ? ie8g : ie16g)
                                      : c.L.Bits == 16                         ? ie48RGB
                                                                               : ie24RGB;
      EXPECT_EQ(r.Bitmap->PixelFormat(), expected);
      EXPECT_EQ(r.Params.OriginalWidth, 13);
      EXPECT_EQ(r.Params.OriginalHeight, 7);
      EXPECT_EQ(ColourDifferences(FromBitmap(*r.Bitmap), pillow.at(Data(c.Colours))), 0);
      ASSERT_EQ(r.Alpha != nullptr, c.Alpha);
      if (c.Alpha) {
        int64_t wrong = 0;
        for (int32_t y = 0; y < 7; ++y)
          for (int32_t x = 0; x < 13; ++x) wrong += r.Alpha->Pixels_ie8(x, y) != alpha.At(x, y)[0];
        EXPECT_EQ(wrong, 0);
      }
      if (c.Wide && native) {
        auto ref = Native16(c.Wide);
        EXPECT_TRUE(SameRows(*r.Bitmap, *ref));
      }
    }
  }
}

// Data that ends early or turns bad keeps what was read: the rows before are the picture, the row
// where it stopped keeps the samples it had, the rest is zero, and the read fails.
TEST(RawPixels, ShortDataKeepsTheRowsRead) {
  const Rgba rgb = PillowDecode({Data("ref_rgb.png")}).at(Data("ref_rgb.png"));
  const Bytes binary = testutil::ReadFileBytes(Data("rgb8.raw"));
  const Bytes planar = testutil::ReadFileBytes(Data("rgb8_planar_a24.raw"));
  Bytes text = testutil::ReadFileBytes(Data("rgb8_dec.raw"));
  // The first sample of row 3 (the 118th number of the text) becomes no number.
  size_t row3 = 0;
  for (int numbers = 0;; ++row3) {
    const bool starts = std::isdigit(text[row3]) && (row3 == 0 || !std::isdigit(text[row3 - 1]));
    if (starts && numbers++ == 3 * 39) break;
  }
  text[row3] = 'q';
  const struct {
    const char* Name;
    Bytes Data;
    TLayout L;
    int32_t WholeRows;  // rows equal to the picture
    int32_t PartPixels;  // pixels of the next row that are
  } cases[] = {
      {"binary cut in row 2", Bytes(binary.begin(), binary.begin() + 2 * 39 + 18), Layout(8, 3), 2, 6},
      {"binary cut after row 6's first pixel", Bytes(binary.begin(), binary.begin() + 6 * 39 + 3), Layout(8, 3), 6, 1},
      {"text with a bad sample in row 3", text, Layout(8, 3, coRGB, plInterleaved, 8, 0, dfTextDecimal), 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawRead r = ReadRaw(c.Data, c.L);
    EXPECT_TRUE(r.Aborted);
    ASSERT_EQ(r.Bitmap->Width(), 13);
    ASSERT_EQ(r.Bitmap->Height(), 7);
    const Rgba got = FromBitmap(*r.Bitmap);
    for (int32_t y = 0; y < 7; ++y)
      for (int32_t x = 0; x < 13; ++x) {
        const bool kept = y < c.WholeRows || (y == c.WholeRows && x < c.PartPixels);
        const uint8_t* want = rgb.At(x, y);
        const uint8_t zero[3] = {0, 0, 0};
        ASSERT_EQ(0, std::memcmp(got.At(x, y), kept ? want : zero, 3)) << x << "," << y;
      }
  }
  // Data that hold a sixteenth of a taller layout keep their rows too.
  TLayout tall = Layout(8, 3);
  tall.Height = 112;
  TRawRead t = ReadRaw(binary, tall);
  EXPECT_TRUE(t.Aborted);
  ASSERT_EQ(t.Bitmap->Height(), 112);
  const Rgba tallGot = FromBitmap(*t.Bitmap);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 13; ++x) ASSERT_EQ(0, std::memcmp(tallGot.At(x, y), rgb.At(x, y), 3)) << x << "," << y;
  // Planar data cut in the blue plane: red and green are whole, blue only in the rows read.
  TRawRead r = ReadRaw(Bytes(planar.begin(), planar.begin() + 2 * 7 * 15 + 3 * 15), Layout(8, 3, coRGB, plPlanar, 24));
  EXPECT_TRUE(r.Aborted);
  const Rgba got = FromBitmap(*r.Bitmap);
  for (int32_t y = 0; y < 7; ++y)
    for (int32_t x = 0; x < 13; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_EQ(got.At(x, y)[0], rgb.At(x, y)[0]);
      EXPECT_EQ(got.At(x, y)[1], rgb.At(x, y)[1]);
      EXPECT_EQ(got.At(x, y)[2], y < 3 ? rgb.At(x, y)[2] : 0);
    }
}

// Sizes and layouts it cannot read are refused before anything is allocated: the image the caller
// passed keeps its size and pixels.
TEST(RawPixels, RefusedBeforeAllocation) {
  const Bytes rgb = testutil::ReadFileBytes(Data("rgb8.raw"));
  auto sized = [](int32_t W, int32_t H, TLayout L = Layout(8, 3)) {
    L.Width = W;
    L.Height = H;
    return L;
  };
  auto header = [](int32_t Header) { return Layout(8, 3, coRGB, plInterleaved, 8, Header); };
  auto order = [](int V) { return Layout(8, 3, TIOBMPRAWChannelOrder(V)); };
  auto planes = [](int V) { return Layout(8, 3, coRGB, TIOBMPRAWPlanes(V)); };
  auto format = [](int V) { return Layout(8, 3, coRGB, plInterleaved, 8, 0, TIOBMPRAWDataFormat(V)); };
  const struct {
    const char* Name;
    TLayout L;
  } cases[] = {
      {"width 0", sized(0, 7)},
      {"height 0", sized(13, 0)},
      {"negative width", sized(-13, 7)},
      {"past the pixel limit", sized(1 << 20, 1 << 11)},
      {"a side past the pixel limit", sized(int32_t(IEMaxPixels + 1), 1)},
      {"large, and data that cannot give a row", sized(1 << 20, 1 << 9)},
      {"text that cannot give a row", sized(100, 7, Layout(8, 3, coRGB, plInterleaved, 8, 0, dfTextDecimal))},
      // Data that give the first rows but hold less than a sixteenth of the layout, in every kind
      // of layout (273 bytes of data; 16 x 273 bytes would be 112 rows of 39).
      {"colour, a row past a sixteenth", sized(13, 113)},
      {"colour, far short", sized(13, 1 << 20)},
      {"grey and alpha, far short", sized(13, 1 << 20, Layout(8, 2))},
      {"colour and alpha, far short", sized(13, 1 << 20, Layout(8, 4))},
      {"planar colour and alpha, far short", sized(13, 1 << 20, Layout(8, 4, coBGR, plPlanar, 32))},
      {"16-bit, far short", sized(13, 1 << 20, Layout(16, 3))},
      {"1-bit, far short", sized(13, 1 << 23, Layout(1, 1))},
      {"text, far short", sized(13, 1 << 20, Layout(8, 4, coRGB, plInterleaved, 8, 0, dfTextHex))},
      {"4 bits", Layout(4, 1)},
      {"2 bits", Layout(2, 1)},
      {"12 bits", Layout(12, 3)},
      {"32 bits", Layout(32, 1)},
      {"0 samples", Layout(8, 0)},
      {"5 samples", Layout(8, 5)},
      {"1-bit colour", Layout(1, 3)},
      {"row alignment 0", Layout(8, 3, coRGB, plInterleaved, 0)},
      {"negative row alignment", Layout(8, 3, coRGB, plInterleaved, -8)},
      {"row alignment past its bound", Layout(8, 3, coRGB, plInterleaved, 1 << 20)},
      {"negative header", header(-1)},
      {"header past the data", header(int32_t(rgb.size()))},
      {"unknown channel order", order(2)},
      {"unknown planes", planes(-1)},
      {"unknown data format", format(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawRead r;
    Describe(r.Params, c.L, false);
    r.Bitmap->Allocate(2, 3, ie8g);
    r.Bitmap->Fill(77);
    TMemoryStream m;
    m.WriteBuffer(rgb.data(), int64_t(rgb.size()));
    m.SetPosition(0);
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    ReadRawPixelsStream(m, *r.Bitmap, r.Params, progress, false, r.Alpha);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(r.Bitmap->Width(), 2);
    EXPECT_EQ(r.Bitmap->Height(), 3);
    EXPECT_EQ(r.Bitmap->Pixels_ie8(1, 2), 77);
    EXPECT_EQ(r.Alpha, nullptr);
  }
  // A read of the parameters checks the layout and allocates nothing.
  TRawRead p = ReadRaw(rgb, Layout(8, 3), false, 0, true);
  EXPECT_FALSE(p.Aborted);
  EXPECT_TRUE(p.Bitmap->IsEmpty());
  EXPECT_EQ(p.Params.OriginalWidth, 13);
  EXPECT_TRUE(ReadRaw(rgb, Layout(8, 6), false, 0, true).Aborted);
}

// Text samples: what one number may look like, for a 1 x 1 grey image of 8 bits.
TEST(RawPixels, TextNumbers) {
  const struct {
    const char* Text;
    TIOBMPRAWDataFormat Format;
    int Value;  // -1: the read fails
  } cases[] = {
      {"7", dfTextDecimal, 7},
      {" \t, ,\r\n255,, ", dfTextDecimal, 255},
      {"0000000000000000000000000000000000000000000000000000000042", dfTextDecimal, 42},
      {"256", dfTextDecimal, -1},
      {"99999999999999999999999999999999999999999999", dfTextDecimal, -1},
      {"-1", dfTextDecimal, -1},
      {"+1", dfTextDecimal, -1},
      {"1e2", dfTextDecimal, -1},
      {"12;", dfTextDecimal, -1},
      {"ff", dfTextDecimal, -1},
      {"", dfTextDecimal, -1},
      {", ,", dfTextDecimal, -1},
      {"ff", dfTextHex, 255},
      {"0xA0", dfTextHex, 160},
      {"0X0000000000000000000000000000000b", dfTextHex, 11},
      {"0", dfTextHex, 0},
      {"00", dfTextHex, 0},
      {"0x", dfTextHex, -1},
      {"0x,", dfTextHex, -1},
      {"x1", dfTextHex, -1},
      {"100", dfTextHex, -1},
      {"0xfffffffffffffffffffffffffff", dfTextHex, -1},
      {"1g", dfTextHex, -1},
      {"0x1 trailing garbage", dfTextHex, 1},  // the image is whole before the garbage
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TLayout l = Layout(8, 1, coRGB, plInterleaved, 8, 0, c.Format);
    l.Width = l.Height = 1;
    // The 1 x 1 image needs one character of text: too little data is refused before allocation.
    TRawRead r = ReadRaw(testutil::S(c.Text), l, true);
    EXPECT_EQ(r.Aborted, c.Value < 0);
    if (c.Value >= 0) {
      EXPECT_EQ(r.Bitmap->Pixels_ie8(0, 0), c.Value);
    }
  }
}

// Damaged text and binary data, a seeded and bounded number of rounds, under the sanitizers.
TEST(RawPixels, DamagedDataNeverCrashes) {
  const struct {
    const char* File;
    TLayout L;
  } sources[] = {
      {"rgb8_dec.raw", Layout(8, 3, coRGB, plInterleaved, 8, 0, dfTextDecimal)},
      {"rgba8_bgr_planar_h4_hex.raw", Layout(8, 4, coBGR, plPlanar, 8, 4, dfTextHex)},
      {"rgb16_planar_hex.raw", Layout(16, 3, coRGB, plPlanar, 8, 0, dfTextHex)},
      {"bilevel_a1.raw", Layout(1, 1, coRGB, plInterleaved, 1)},
      {"rgb16_bgr_planar_a32.raw", Layout(16, 3, coBGR, plPlanar, 32)},
  };
  int rounds = 0;
  for (const auto& s : sources) {
    DamagedCopies({testutil::ReadFileBytes(Data(s.File))}, 150, 1234u + rounds, [&](const Bytes& d) {
      TRawRead r = ReadRaw(d, s.L);
      ++rounds;
      if (!r.Aborted) {
        EXPECT_EQ(r.Bitmap->Width(), 13);
        EXPECT_EQ(r.Bitmap->Height(), 7);
      }
    });
  }
  // Random text of digits, letters and separators, of random lengths.
  std::mt19937 rng(99);
  const std::string alphabet = "0123456789abcdefxX ,\n\t-+;.";
  for (int i = 0; i < 300; ++i) {
    std::string t(rng() % 400, ' ');
    for (char& ch : t) ch = alphabet[rng() % alphabet.size()];
    ReadRaw(Bytes(t.begin(), t.end()), Layout(i % 2 ? 16 : 8, 3, coRGB, plPlanar, 8, 0, i % 3 ? dfTextHex : dfTextDecimal));
  }
  EXPECT_EQ(rounds, 750);
}
