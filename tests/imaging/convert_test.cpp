// Pixel-format conversions, rectangle copies, the alpha blend and the move into a platform bitmap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include "common/testutil.h"
#include "imaging/rowcolor.h"
#include "imaging/canvas.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"
#include "imaging/tempfile.h"
#include "imagetestutil.h"

namespace {

// Storage that a test asks for through Make. Running the same check on each kind shows that the
// result does not depend on where the rows live.
enum class Place { Memory, File, TBitmap };
const char* PlaceName(Place p) { return p == Place::Memory ? "memory" : p == Place::File ? "file" : "platform bitmap"; }

// Whole bytes per pixel. The division gives 0 for ie1g, so callers treat one-bit rows separately
// with SetBit and GetBit before using this as a pixel stride.
int32_t Bpp(TIEPixelFormat pf) { return IEBitsOf(pf) / 8; }

// True when the colour table is the full grey ramp, entry i being (i, i, i). A shorter table fails
// at once, so the loop reads entries 0 to 255 only when they exist.
bool IsGrayPaletteOf(const PlatformBitmap& b) {
  if (b.ColorTableCount() != 256) return false;
  for (int32_t i = 0; i < 256; ++i)
    if (!(b.ColorTableEntry(i) == CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i)))) return false;
  return true;
}

class ConvertTest : public imagetest::TempFolderTest {
 protected:
  // Storage is chosen before Allocate, so the pixels are created in the wanted place and need no
  // later move. A format that a platform bitmap cannot hold may end up elsewhere, so tests that
  // care check Location themselves.
  static std::unique_ptr<TIEBitmap> Make(Place p, int32_t w, int32_t h, TIEPixelFormat pf) {
    auto b = std::make_unique<TIEBitmap>();
    if (p == Place::File) {
      // With a threshold of zero bytes, even the tiny test images count as large enough for a
      // temporary file.
      b->SetMinFileSize(0);
    } else {
      // 2 to the power 40 bytes is far above the size of these images, so the size rule does not
      // send them to a file and SetLocation decides between memory and platform bitmap.
      b->SetMinFileSize(int64_t(1) << 40);
      b->SetLocation(p == Place::Memory ? ieMemory : ieTBitmap);
    }
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile
    // in a function that returns a pointer.
    EXPECT_TRUE(b->Allocate(w, h, pf));
    return b;
  }
};

// Writes the pixel bytes (for ie1g: {0} or {1}) into every pixel.
void FillPixel(TIEBitmap& b, const std::vector<uint8_t>& px) {
  for (int32_t y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < b.Width(); ++x) {
      // For ie1g just px[0] is read, as zero or non-zero. For the other formats px must hold
      // exactly one pixel, since its whole length is copied at each pixel offset; a longer one
      // would run past the end of the row at the last pixel.
      if (b.PixelFormat() == ie1g) SetBit(row, x, px[0] != 0);
      else std::memcpy(row + int64_t(x) * Bpp(b.PixelFormat()), px.data(), px.size());
    }
  }
  // The row pointers obtained above are not used after this call; code that needs the rows again
  // asks ScanLine anew.
  b.ReleaseRows();
}

// Takes ints so that the tables can list plain numbers without casts. Each value keeps its low 8
// bits, so entries should stay within 0 to 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }
std::vector<uint8_t> FloatBytes(float f) {
  std::vector<uint8_t> v(4);
  std::memcpy(v.data(), &f, 4);
  return v;
}
// Stores each 16-bit word low byte first, the memory order of a little-endian machine: 0x1234
// becomes 0x34, 0x12.
std::vector<uint8_t> WordBytes(std::initializer_list<int> words) {
  std::vector<uint8_t> v;
  for (int w : words) v.insert(v.end(), {uint8_t(w), uint8_t(w >> 8)});
  return v;
}
// The expected value comes from the library's own RgbToCieLab, so a Lab case checks that the image
// conversion agrees with that function and does not pin the Lab numbers by hand.
std::vector<uint8_t> LabBytes(TRGB c) {
  const TCIELab lab = RgbToCieLab(PackRGB(c));
  std::vector<uint8_t> v(3);
  std::memcpy(v.data(), &lab, 3);
  return v;
}

// Checks every pixel of b against the expected bytes (ie8p: the index then the palette entry b, g, r;
// ie32f: within a float's rounding).
::testing::AssertionResult AllPixelsAre(TIEBitmap& b, const std::vector<uint8_t>& want) {
  const TIEPixelFormat pf = b.PixelFormat();
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      // The row is fetched again for each pixel, so no pointer is kept across the Palette call or
      // from one row to the next.
      const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
      std::vector<uint8_t> got;
      if (pf == ie1g) {
        got = {uint8_t(GetBit(row, x) ? 1 : 0)};
      } else if (pf == ie8p) {
        const TRGB p = b.Palette(row[x]);
        // Four bytes are compared for a palette pixel, so both the chosen index and the colour
        // behind it must match. A correct colour at another index counts as a failure.
        got = {row[x], p.b, p.g, p.r};
      } else {
        got.assign(row + int64_t(x) * Bpp(pf), row + int64_t(x + 1) * Bpp(pf));
      }
      // Floats are rebuilt from their bytes and compared by value, because two correct
      // calculations may differ in the last bits.
      if (pf == ie32f) {
        float g, w;
        std::memcpy(&g, got.data(), 4);
        std::memcpy(&w, want.data(), 4);
        if (std::fabs(g - w) > 1e-6f) return ::testing::AssertionFailure() << "float " << g << " want " << w;
      } else if (got != want) {
        // The first differing pixel ends the check, and its message lists the got and wanted bytes
        // in the storage order of the format.
        std::string m = "pixel " + std::to_string(x) + "," + std::to_string(y) + " got";
        for (uint8_t v : got) m += " " + std::to_string(v);
        m += " want";
        for (uint8_t v : want) m += " " + std::to_string(v);
        return ::testing::AssertionFailure() << m;
      }
    }
  return ::testing::AssertionSuccess();
}

// One row of the table: a pixel of format from holding the bytes in must become the bytes out in
// format to. The bytes follow the memory layout: blue, green, red for 24-bit colour, and red,
// green, blue words for 48-bit colour.
struct ConvCase {
  TIEPixelFormat from, to;
  std::vector<uint8_t> in, out;
};

// Hand values of the conversion table. An ie8p source uses palette entry 7 = (r 10, g 20, b 30).
std::vector<ConvCase> ConversionCases() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Widening from 8 to 16 bits multiplies by 257 (200 gives 51400) and narrowing grey keeps the
  // high byte (0x1234 gives 0x12). Float scaling drops the fraction: 0.5 gives 127 and 32767. The
  // fourth byte of ie32RGB is written as 255 and ignored when read. Towards ie8p, a grey source
  // uses its level as the index, while an image of one single colour gets index 0.
  return {
      // 24-bit colour: pure red.
      {ie24RGB, ie8g, Bytes({0, 0, 255}), Bytes({53})},
      {ie24RGB, ie16g, Bytes({0, 0, 255}), WordBytes({13893})},
      {ie24RGB, ie32f, Bytes({0, 0, 255}), FloatBytes(0.2126f)},
      {ie24RGB, ie48RGB, Bytes({0, 0, 255}), WordBytes({65535, 0, 0})},
      {ie24RGB, ie32RGB, Bytes({0, 0, 255}), Bytes({0, 0, 255, 255})},
      {ie24RGB, ieCMYK, Bytes({0, 0, 255}), Bytes({255, 0, 0, 255})},
      {ie24RGB, ieCIELab, Bytes({30, 20, 10}), LabBytes(CreateRGB(10, 20, 30))},
      {ie24RGB, ie8p, Bytes({30, 20, 10}), Bytes({0, 30, 20, 10})},
      // 8-bit grey.
      {ie8g, ie16g, Bytes({200}), WordBytes({51400})},
      {ie8g, ie24RGB, Bytes({200}), Bytes({200, 200, 200})},
      {ie8g, ie32f, Bytes({51}), FloatBytes(0.2f)},
      {ie8g, ie48RGB, Bytes({200}), WordBytes({51400, 51400, 51400})},
      {ie8g, ie32RGB, Bytes({200}), Bytes({200, 200, 200, 255})},
      {ie8g, ie8p, Bytes({200}), Bytes({200, 200, 200, 200})},
      {ie8g, ieCMYK, Bytes({255}), Bytes({255, 255, 255, 255})},
      // 16-bit grey (no window).
      {ie16g, ie8g, WordBytes({0x1234}), Bytes({0x12})},
      {ie16g, ie24RGB, WordBytes({0x1234}), Bytes({0x12, 0x12, 0x12})},
      {ie16g, ie32f, WordBytes({13107}), FloatBytes(0.2f)},
      {ie16g, ie48RGB, WordBytes({0x1234}), WordBytes({0x1234, 0x1234, 0x1234})},
      {ie16g, ie32RGB, WordBytes({0x1234}), Bytes({0x12, 0x12, 0x12, 255})},
      {ie16g, ie8p, WordBytes({0x1234}), Bytes({0x12, 0x12, 0x12, 0x12})},
      // Float grey, clamped to 0..1 (NaN black).
      {ie32f, ie8g, FloatBytes(0.5f), Bytes({127})},
      {ie32f, ie16g, FloatBytes(0.5f), WordBytes({32767})},
      {ie32f, ie24RGB, FloatBytes(1.5f), Bytes({255, 255, 255})},
      {ie32f, ie24RGB, FloatBytes(-0.5f), Bytes({0, 0, 0})},
      {ie32f, ie8g, FloatBytes(nan), Bytes({0})},
      {ie32f, ie48RGB, FloatBytes(2.0f), WordBytes({65535, 65535, 65535})},
      {ie32f, ie32RGB, FloatBytes(0.5f), Bytes({127, 127, 127, 255})},
      {ie32f, ie8p, FloatBytes(7.0f), Bytes({255, 255, 255, 255})},
      // Black and white.
      {ie1g, ie8g, Bytes({1}), Bytes({255})},
      {ie1g, ie16g, Bytes({1}), WordBytes({65535})},
      {ie1g, ie24RGB, Bytes({1}), Bytes({255, 255, 255})},
      {ie1g, ie32f, Bytes({1}), FloatBytes(1.0f)},
      {ie1g, ie48RGB, Bytes({1}), WordBytes({65535, 65535, 65535})},
      {ie1g, ie32RGB, Bytes({1}), Bytes({255, 255, 255, 255})},
      {ie1g, ie8p, Bytes({1}), Bytes({1, 255, 255, 255})},
      {ie1g, ie8p, Bytes({0}), Bytes({0, 0, 0, 0})},
      {ie1g, ieCMYK, Bytes({1}), Bytes({255, 255, 255, 255})},
      {ie1g, ieCIELab, Bytes({0}), LabBytes(TRGB{})},
      // Palette.
      {ie8p, ie8g, Bytes({7}), Bytes({18})},
      {ie8p, ie16g, Bytes({7}), WordBytes({4787})},
      {ie8p, ie24RGB, Bytes({7}), Bytes({30, 20, 10})},
      {ie8p, ie48RGB, Bytes({7}), WordBytes({2570, 5140, 7710})},
      {ie8p, ie32RGB, Bytes({7}), Bytes({30, 20, 10, 255})},
      {ie8p, ie32f, Bytes({7}), FloatBytes(float((0.2126 * 10 + 0.7152 * 20 + 0.0722 * 30) / 255))},
      // 48-bit colour.
      {ie48RGB, ie8g, WordBytes({0x1234, 0x5678, 0x9ABC}), Bytes({77})},
      {ie48RGB, ie16g, WordBytes({0x1234, 0x5678, 0x9ABC}), WordBytes({19741})},
      {ie48RGB, ie24RGB, WordBytes({0x1234, 0x5678, 0x9ABC}), Bytes({0x9A, 0x56, 0x12})},
      {ie48RGB, ie32RGB, WordBytes({0x1234, 0x5678, 0x9ABC}), Bytes({0x9A, 0x56, 0x12, 255})},
      {ie48RGB, ie32f, WordBytes({0x1234, 0x5678, 0x9ABC}),
       FloatBytes(float((0.2126 * 0x1234 / 256 + 0.7152 * 0x5678 / 256 + 0.0722 * 0x9ABC / 256) / 255))},
      {ie48RGB, ie8p, WordBytes({0x1234, 0x5678, 0x9ABC}), Bytes({0, 0x9A, 0x56, 0x12})},
      // CMYK (bytes stored inverted): magenta-free, i.e. red and blue.
      {ieCMYK, ie24RGB, Bytes({255, 0, 255, 255}), Bytes({255, 0, 255})},
      {ieCMYK, ie32RGB, Bytes({255, 0, 255, 255}), Bytes({255, 0, 255, 255})},
      {ieCMYK, ie8g, Bytes({255, 0, 255, 255}), Bytes({73})},
      // CIE Lab and 32-bit colour.
      {ieCIELab, ie24RGB, Bytes({0, 0, 0}), Bytes({0, 0, 0})},
      {ieCIELab, ie32RGB, Bytes({0, 0, 0}), Bytes({0, 0, 0, 255})},
      {ie32RGB, ie24RGB, Bytes({1, 2, 3, 9}), Bytes({1, 2, 3})},
      {ie32RGB, ie8g, Bytes({1, 2, 3, 9}), Bytes({2})},
      {ie32RGB, ie16g, Bytes({0, 0, 255, 0}), WordBytes({13893})},
  };
}

TEST_F(ConvertTest, EveryTableEntryOnEveryStorage) {
  // The hand values of CMYK are those of the formulas, not of the CMYK profile.
  CmykThroughICC = false;
  // Restoring in a destructor covers the early returns of the ASSERT macros as well, so a failure
  // here does not leave the switch off for the tests that follow.
  struct Restore {
    ~Restore() { CmykThroughICC = true; }
  } restore;
  for (const ConvCase& c : ConversionCases())
    for (Place sp : {Place::Memory, Place::File, Place::TBitmap})
      for (Place dp : {Place::Memory, Place::File, Place::TBitmap})
        for (bool inPlace : {false, true}) {
          // An in-place conversion has a single image and thus a single storage, so it runs once
          // per source place and skips the mixed pairs.
          if (inPlace && dp != sp) continue;
          // An 8-bit platform bitmap with a grey-ramp colour table reports itself as ie8g.
          if (c.to == ie8p && dp == Place::TBitmap) continue;
          SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to << " source in " << PlaceName(sp)
                                          << ", destination in " << PlaceName(dp) << (inPlace ? ", in place" : ""));
          // Eleven pixels make a one-bit row end inside its second byte, so the handling of a
          // partly used byte is exercised too.
          auto src = Make(sp, 11, 3, c.from);
          // The entry is set before the pixels that refer to it. Index 7 then stands for (10, 20,
          // 30), the colour behind the expected values of the palette cases.
          if (c.from == ie8p) src->SetPalette(7, CreateRGB(10, 20, 30));
          FillPixel(*src, c.in);
          if (inPlace) {
            ASSERT_TRUE(src->SetPixelFormat(c.to));
            ASSERT_EQ(src->PixelFormat(), c.to);
            ASSERT_EQ(src->Width(), 11);
            EXPECT_TRUE(AllPixelsAre(*src, c.out));
            // A format that a platform bitmap cannot hold has gone to memory.
            if (sp == Place::TBitmap && IEPlatformBitmapHolds(c.from)) {
              // Holds in both directions: the image stays in the platform bitmap if the new format
              // fits there and leaves it otherwise. Sources whose own format does not fit are
              // excluded, as they cannot have started there.
              EXPECT_EQ(src->Location() == ieTBitmap, IEPlatformBitmapHolds(c.to));
            }
          } else {
            // The destination is allocated beforehand with the same size and the wanted format.
            // CopyAndConvertFormat takes the target format from it and must leave it unchanged.
            auto dst = Make(dp, 11, 3, c.to);
            ASSERT_TRUE(dst->CopyAndConvertFormat(*src));
            ASSERT_EQ(dst->PixelFormat(), c.to);
            EXPECT_TRUE(AllPixelsAre(*dst, c.out));
          }
        }
}

// A pair without a direct rule goes through ie24RGB by converting the source itself. The source is
// therefore not read-only for the caller: afterwards it is a 24-bit image, and what its old format
// held beyond that is gone.
TEST_F(ConvertTest, PairsWithoutARuleConvertTheSourceToColourFirst) {
  for (TIEPixelFormat from : {ieCMYK, ie1g, ie32RGB}) {
    auto src = Make(Place::Memory, 3, 2, from);
    // The target is picked so that the pair has no direct rule: Lab for a one-bit source, 8-bit
    // grey for CMYK and 32-bit colour.
    auto dst = Make(Place::Memory, 3, 2, from == ie1g ? ieCIELab : ie8g);
    ASSERT_TRUE(dst->CopyAndConvertFormat(*src));
    EXPECT_EQ(src->PixelFormat(), ie24RGB);
  }
  // Sizes that differ convert nothing and say so.
  auto a = Make(Place::Memory, 3, 2, ie24RGB), b = Make(Place::Memory, 3, 3, ie8g);
  EXPECT_FALSE(b->CopyAndConvertFormat(*a));
  // Equal formats copy the pixels.
  FillPixel(*a, Bytes({1, 2, 3}));
  // The copy goes from memory to a file, so equal formats are also tried across two kinds of
  // storage.
  auto c = Make(Place::File, 3, 2, ie24RGB);
  ASSERT_TRUE(c->CopyAndConvertFormat(*a));
  EXPECT_TRUE(AllPixelsAre(*c, Bytes({1, 2, 3})));
}

TEST_F(ConvertTest, SixteenBitWindowClampsToTheByteRange) {
  // A window from black to white, a 16-bit sample and the byte it must become in each channel.
  struct W {
    double black, white;
    int sample, want;
  };
  // Inside 1000..3000 the sample 2000 gives (2000 - 1000) / 2000 * 255 = 127.5, cut to 127.
  // Samples outside are clamped: 500 gives 0 and 4000 gives 255. The reversed and the very narrow
  // window must also give a byte without overflow or a division by zero. With both ends at 0 no
  // window applies, and 0xABCD gives its high byte 0xAB.
  for (W w : {W{1000, 3000, 500, 0}, W{1000, 3000, 2000, 127}, W{1000, 3000, 4000, 255}, W{1000, 3000, 3000, 255},
              W{3000, 1000, 2000, 255}, W{1000.9, 1001.1, 5000, 255}, W{0, 0, 0xABCD, 0xAB}}) {
    SCOPED_TRACE(testing::Message() << w.black << ".." << w.white << " sample " << w.sample);
    // The destination's window in a copy, the image's own in place.
    auto src = Make(Place::Memory, 2, 2, ie16g);
    FillPixel(*src, WordBytes({w.sample}));
    auto dst = Make(Place::File, 2, 2, ie24RGB);
    // The window is set on the destination alone while the source keeps its default, so the
    // expected byte can appear only if the copy reads the destination's window.
    dst->SetBlackValue(w.black);
    dst->SetWhiteValue(w.white);
    ASSERT_TRUE(dst->CopyAndConvertFormat(*src));
    EXPECT_TRUE(AllPixelsAre(*dst, Bytes({w.want, w.want, w.want})));
    // Here the same image is source and result, so its window must be set before SetPixelFormat,
    // which consumes the 16-bit samples.
    src->SetBlackValue(w.black);
    src->SetWhiteValue(w.white);
    ASSERT_TRUE(src->SetPixelFormat(ie24RGB));
    EXPECT_TRUE(AllPixelsAre(*src, Bytes({w.want, w.want, w.want})));
  }
}

TEST_F(ConvertTest, BlackAndWhiteTargets) {
  // Threshold (the default): each grey against the grey of the average colour (138 here).
  auto g = Make(Place::File, 4, 1, ie8g);
  // The average is (0 + 100 + 200 + 255) / 4 = 138.75, cut to 138. So 0 and 100 turn black, 200
  // and 255 white.
  auto* row = static_cast<uint8_t*>(g->ScanLine(0));
  const uint8_t v[4] = {0, 100, 200, 255};
  std::memcpy(row, v, 4);
  g->ReleaseRows();
  auto bw = Make(Place::Memory, 4, 1, ie1g);
  ASSERT_TRUE(bw->CopyAndConvertFormat(*g));
  // The leftmost pixel is the highest bit, so black, black, white, white reads 0011, or 0x30. The
  // mask drops the four low bits, which lie beyond the image width.
  EXPECT_EQ(static_cast<uint8_t*>(bw->ScanLine(0))[0] & 0xF0, 0x30);
  // Ordered: the level (v shr 2 for grey) against the 8 x 8 matrix.
  for (TIEPixelFormat from : {ie8g, ie16g, ie24RGB, ie48RGB, ie32f}) {
    SCOPED_TRACE(from);
    auto src = Make(Place::Memory, 16, 16, ie8g);
    // x * 16 + y gives each grey from 0 to 255 exactly once over the 16 by 16 pixels, so all 64
    // levels meet the matrix.
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) static_cast<uint8_t*>(src->ScanLine(y))[x] = uint8_t(x * 16 + y);
    // The picture is built in 8-bit grey and then converted, so each source format starts from the
    // same greys and must lead to the same rule.
    ASSERT_TRUE(src->SetPixelFormat(from));
    auto dst = Make(Place::File, 16, 16, ie1g);
    // The dither method is read from the destination, like the window in a 16-bit conversion, and
    // has to be set before the copy.
    dst->SetDefaultDitherMethod(ieOrdered);
    ASSERT_TRUE(dst->CopyAndConvertFormat(*src));
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        const TRGB p = src->Pixels(x, y);
        const int32_t level = G8(p.r, p.g, p.b) >> 2;
        // The matrix is indexed by column first, then row, and the comparison is strict. At x = 4,
        // y = 0 the grey is 64 and the level 16, so the pixel is white only if the matrix entry is
        // below 16.
        ASSERT_EQ(dst->Pixels_ie1g(x, y), BayerMatrix8[x & 7][y & 7] < level) << x << "," << y;
      }
    dst->ReleaseRows();
  }
}

TEST_F(ConvertTest, PaletteQuantizerKeepsFewColoursExactlyAndBoundsMany) {
  auto src = Make(Place::Memory, 64, 64, ie24RGB);
  // A fixed seed makes the pictures the same on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  const TRGB few[5] = {CreateRGB(1, 2, 3), CreateRGB(250, 0, 7), CreateRGB(9, 9, 9), CreateRGB(0, 200, 100),
                       CreateRGB(255, 255, 255)};
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) src->SetPixels_ie24RGB(x, y, few[rng() % 5]);
  auto exact = Make(Place::Memory, 64, 64, ie24RGB);
  // Works on a copy, because src must keep the original colours for the comparison after the
  // in-place conversion.
  exact->Assign(src.get());
  ASSERT_TRUE(exact->SetPixelFormat(ie8p));
  // Pixels looks up the index in the palette, so this compares colours and leaves the quantizer
  // free to order its entries as it likes.
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(exact->Pixels(x, y), src->Pixels_ie24RGB(x, y));
  // Many colours: at most PaletteUsed entries, each pixel near its colour.
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) src->SetPixels_ie24RGB(x, y, CreateRGB(uint8_t(x * 4), uint8_t(y * 4), uint8_t(rng())));
  auto many = Make(Place::File, 64, 64, ie8p);
  // The limit belongs to the destination and must be set before the conversion builds the palette.
  many->SetPaletteUsed(16);
  ASSERT_TRUE(many->CopyAndConvertFormat(*src));
  int32_t maxIndex = 0;
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) maxIndex = std::max<int32_t>(maxIndex, many->Pixels_ie8(x, y));
  // Indexes start at 0, so a palette limited to 16 entries allows 15 as the largest index.
  EXPECT_LT(maxIndex, 16);
  many->ReleaseRows();
}

TEST_F(ConvertTest, RoundTripsOnMemoryAndFile) {
  for (Place p : {Place::Memory, Place::File}) {
    SCOPED_TRACE(PlaceName(p));
    std::mt19937 rng(11);
    // 8 <-> 16-bit grey, every value.
    auto g = Make(p, 256, 2, ie8g);
    for (int32_t x = 0; x < 256; ++x) g->SetPixels_ie8(x, 1, uint8_t(x));
    ASSERT_TRUE(g->SetPixelFormat(ie16g));
    // 257 spreads the byte over the full range: 0 stays 0 and 255 becomes 65535. As x * 257 is x *
    // 256 + x, its high byte is x again, which is why the way back is exact.
    for (int32_t x = 0; x < 256; ++x) ASSERT_EQ(g->Pixels_ie16g(x, 1), x * 257);
    ASSERT_TRUE(g->SetPixelFormat(ie8g));
    for (int32_t x = 0; x < 256; ++x) ASSERT_EQ(g->Pixels_ie8(x, 1), x);
    // 24 <-> 48 and 24 <-> 32.
    for (TIEPixelFormat mid : {ie48RGB, ie32RGB}) {
      // A 37-pixel row has 111 colour bytes, not a multiple of four, so row padding must not be
      // mistaken for pixels.
      auto c = Make(p, 37, 5, ie24RGB);
      std::vector<TRGB> want;
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 37; ++x) {
          want.push_back(CreateRGB(uint8_t(rng()), uint8_t(rng()), uint8_t(rng())));
          c->SetPixels_ie24RGB(x, y, want.back());
        }
      ASSERT_TRUE(c->SetPixelFormat(mid));
      ASSERT_TRUE(c->SetPixelFormat(ie24RGB));
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 37; ++x) ASSERT_EQ(c->Pixels_ie24RGB(x, y), want[size_t(y * 37 + x)]);
    }
    // 1 -> 24 -> 1.
    auto b = Make(p, 29, 6, ie1g);
    std::vector<bool> bits;
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 29; ++x) {
        bits.push_back(rng() & 1);
        b->SetPixels_ie1g(x, y, bits.back());
      }
    ASSERT_TRUE(b->SetPixelFormat(ie24RGB));
    // After the trip through colour the pixels are pure black or pure white. The threshold at the
    // average grey lies between the two, so it must return each bit unchanged.
    ASSERT_TRUE(b->SetPixelFormat(ie1g));
    for (int32_t y = 0; y < 6; ++y)
      for (int32_t x = 0; x < 29; ++x) ASSERT_EQ(b->Pixels_ie1g(x, y), bits[size_t(y * 29 + x)]);
    b->ReleaseRows();
  }
}

TEST_F(ConvertTest, AlphaChannelSurvivesConversionsAndMoves) {
  auto b = Make(Place::Memory, 9, 4, ie24RGB);
  // The values differ for each pixel, since y stays below 25, and reach 8 * 25 + 3 = 203. A
  // shifted, swapped or padded alpha row would therefore be noticed.
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 9; ++x) b->SetAlpha(x, y, uint8_t(x * 25 + y));
  // An ASSERT inside the lambda leaves only the lambda. The loop goes on, and the trace of the
  // current format tells the steps apart.
  auto check = [&] {
    ASSERT_TRUE(b->HasAlphaChannel());
    ASSERT_EQ(b->AlphaChannel()->Width(), 9);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 9; ++x) ASSERT_EQ(b->Alpha(x, y), x * 25 + y);
  };
  // Starts from ie24RGB and returns to it, passing through formats that lose colour. Only the
  // alpha values are compared, so those losses do not matter.
  const TIEPixelFormat chain[] = {ie8g, ie16g, ie48RGB, ieCMYK, ie1g, ie32f, ie8p, ie32RGB, ieCIELab, ie24RGB};
  int i = 0;
  for (TIEPixelFormat pf : chain) {
    SCOPED_TRACE(pf);
    ASSERT_TRUE(b->SetPixelFormat(pf));
    check();
    // The size threshold alternates with period 2 and the requested location with period 3, so the
    // ten steps cover all six combinations.
    b->SetMinFileSize(i % 2 ? 0 : int64_t(1) << 40);
    // The move must report success even when the format does not fit: step 3 asks for a platform
    // bitmap while the image is CMYK. Where the image ends up is not checked here, only that the
    // alpha channel came along.
    ASSERT_TRUE(b->SetLocation(i % 3 == 0 ? ieTBitmap : i % 3 == 1 ? ieFile : ieMemory));
    check();
    ++i;
  }
  // A conversion into another image copies the alpha channel too.
  auto d = Make(Place::File, 9, 4, ie8g);
  ASSERT_TRUE(d->CopyAndConvertFormat(*b));
  ASSERT_TRUE(d->HasAlphaChannel());
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 9; ++x) ASSERT_EQ(d->Alpha(x, y), x * 25 + y);
}

// A conversion that cannot be completed keeps the old pixels, format and alpha channel, however late
// it fails: memory is granted for the first few blocks only (none for row fragments or files), so
// that each step of the conversion, the one through ie24RGB included, fails in turn.
TEST_F(ConvertTest, FailedConversionKeepsTheOldPixels) {
  struct Case {
    TIEPixelFormat from, to;
    std::vector<uint8_t> px;
  };
  const Case cases[] = {
      {ie8g, ie48RGB, Bytes({77})},
      {ie48RGB, ieCMYK, WordBytes({1000, 30000, 65000})},
      {ie48RGB, ie8p, WordBytes({1000, 30000, 65000})},
      {ie16g, ieCIELab, WordBytes({40000})},
  };
  // The global switch is saved and put back after each attempt, since it affects images in other
  // tests as well.
  const bool savedFallback = FileFallbackEnabled;
  for (const Case& c : cases) {
    // Raising the budget one block at a time moves the point of failure one allocation further on.
    // Once the budget is sufficient the conversion succeeds, and the checks below accept either
    // outcome as long as it is complete.
    for (int granted = 0; granted <= 6; ++granted) {
      SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << ", blocks granted " << granted);
      auto b = Make(Place::Memory, 10, 3, c.from);
      FillPixel(*b, c.px);
      // Setting one alpha value creates the channel before the hooks are installed, so its memory
      // does not count against the budget. The pixels not set read as 255.
      b->SetAlpha(1, 1, 5);
      int left = granted;
      TIEMemoryHooks hooks;
      // The kind is tested first, so only block requests use up the budget. With granted = 2, left
      // goes 2, 1, 0: two blocks pass and the third is refused.
      hooks.AllowAlloc = [&left](TIEAllocKind k, int64_t) { return k == TIEAllocKind::Block && left-- > 0; };
      // Without this, a refused block could be replaced by a temporary file and the failure would
      // not happen.
      FileFallbackEnabled = false;
      SetIEMemoryHooks(&hooks);
      const bool ok = b->SetPixelFormat(c.to);
      // The hooks are local and captured by pointer, so they are removed right after the one call
      // under test. It also lets the checks below allocate as usual.
      SetIEMemoryHooks(nullptr);
      FileFallbackEnabled = savedFallback;
      EXPECT_EQ(b->Width(), 10);
      EXPECT_EQ(b->Height(), 3);
      EXPECT_EQ(b->PixelFormat(), ok ? c.to : c.from);
      if (!ok) {
        EXPECT_TRUE(AllPixelsAre(*b, c.px));
      }
      ASSERT_TRUE(b->HasAlphaChannel());
      EXPECT_EQ(b->Alpha(1, 1), 5);
      EXPECT_EQ(b->Alpha(0, 0), 255);
      if (granted == 0) {
        // With no block at all these conversions cannot build their result, which proves that the
        // hook really takes effect.
        EXPECT_FALSE(ok);
      }
    }
  }
}

TEST_F(ConvertTest, SourceRowsLostFromTheFileFailTheConversion) {
  // The quantizer (to ie8p) and the row table (to ie8g, ie48RGB) read a file-held source whose
  // temporary file lost its rows: the copy must not succeed with zero rows.
  for (const TIEPixelFormat df : {ie8g, ie8p, ie48RGB}) {
    // The run with an intact file must succeed, which shows that the failure of the other run
    // comes from the truncation alone.
    for (const bool truncated : {false, true}) {
      SCOPED_TRACE(std::to_string(int(df)) + (truncated ? " truncated" : ""));
      auto src = Make(Place::File, 20, 10, ie24RGB);
      FillPixel(*src, Bytes({10, 20, 30}));
      // The rows are given back before the file is cut, so the conversion has to read them from
      // the file again.
      src->ReleaseRows();
      if (truncated) {
        // Ten bytes are less than one row, which needs 20 * 3 = 60, so no complete row is left to
        // read.
        ASSERT_EQ(::truncate(src->FileBuffer().FileName().c_str(), 10), 0);
      }
      auto dst = Make(Place::Memory, 20, 10, df);
      EXPECT_EQ(dst->CopyAndConvertFormat(*src), !truncated);
    }
  }
}

TEST_F(ConvertTest, RemoveAlphaChannelBlendsWithTheFloorFormula) {
  // Pixel (x, y): every byte x, alpha y; three backgrounds, one per byte, cover negative
  // and positive differences.
  for (Place p : {Place::Memory, Place::File}) {
    // Width and height of 256 give each pair of colour byte and alpha value its own pixel, so the
    // formula is checked over its whole domain.
    auto b = Make(p, 256, 256, ie24RGB);
    for (int32_t y = 0; y < 256; ++y) {
      auto* row = static_cast<uint8_t*>(b->ScanLine(y));
      std::memset(row, 0, 256 * 3);
      for (int32_t x = 0; x < 256; ++x) row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = uint8_t(x);
    }
    b->ReleaseRows();
    for (int32_t y = 0; y < 256; ++y)
      for (int32_t x = 0; x < 256; ++x) b->SetAlpha(x, y, uint8_t(y));
    // A TColor keeps red in the lowest byte and blue in the third, the reverse of the byte order
    // in a 24-bit row, so bgs below lists the values the other way round.
    const TColor bg = 0 | 100 << 8 | 255 << 16;  // red 0, green 100, blue 255
    b->RemoveAlphaChannel(true, bg);
    EXPECT_FALSE(b->HasAlphaChannel());
    const int bgs[3] = {255, 100, 0};  // blue, green, red
    for (int32_t a = 0; a < 256; ++a)
      for (int32_t c = 0; c < 256; ++c) {
        const TRGB got = b->Pixels_ie24RGB(c, a);
        const uint8_t bytes[3] = {got.b, got.g, got.r};
        // The result is bg + floor(alpha * (c - bg) / 256). Rounding down matters for negative
        // differences: alpha 1, c 0 over 255 gives floor(-0.996) = -1, thus 254, where truncation
        // would give 255. Dividing by 256 also means that alpha 255 does not fully cover: white
        // over 0 gives 254.
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(bytes[k], bgs[k] + int(std::floor(a * double(c - bgs[k]) / 256.0))) << "alpha " << a << " c " << c;
      }
    b->ReleaseRows();
  }
  // White at half alpha over black is 127; other formats drop the alpha channel unblended.
  auto w = Make(Place::Memory, 1, 1, ie24RGB);
  w->SetPixels_ie24RGB(0, 0, TRGB{255, 255, 255});
  // 128 * 255 / 256 is 127.5, and the floor makes it 127.
  w->SetAlpha(0, 0, 128);
  w->RemoveAlphaChannel(true, 0);
  EXPECT_EQ(w->Pixels_ie24RGB(0, 0), (TRGB{127, 127, 127}));
  auto g = Make(Place::Memory, 1, 1, ie8g);
  g->SetPixels_ie8(0, 0, 200);
  // Alpha 0 would turn the pixel into the background if it were blended, so the unchanged 200
  // below proves that the grey format skips the blend.
  g->SetAlpha(0, 0, 0);
  g->RemoveAlphaChannel(true, 0);
  EXPECT_FALSE(g->HasAlphaChannel());
  EXPECT_EQ(g->Pixels_ie8(0, 0), 200);
}

TEST_F(ConvertTest, RectangleCopiesAreCutToBothImages) {
  struct R {
    int sx, sy, dx, dy, w, h;
  };
  // Source corner, destination corner and size. The list mixes partial overlaps, rectangles wholly
  // outside, empty and negative sizes, and extreme values for which adding a corner and a size in
  // 32 bits would overflow.
  const R rects[] = {{0, 0, 0, 0, 10, 6},   {2, 1, -3, 0, 6, 4},  {-2, -1, 1, 1, 5, 5},   {3, 2, 4, 3, 100, 100},
                     {0, 0, 20, 0, 5, 5},   {0, 0, -10, 0, 5, 5}, {-9, 0, 0, 0, 5, 5},    {1, 1, 1, 1, 0, 3},
                     {1, 1, 1, 1, -4, 3},   {9, 5, 0, 0, 3, 3},   {0, 0, 7, 4, 3, 3},     {INT32_MIN, 0, 0, 0, 5, 5},
                     {0, 0, 0, 0, INT32_MAX, INT32_MAX}};
  // Equal formats copy, and so does one-bit to 24-bit. The last pair, grey to 24-bit, has no copy
  // rule and must leave the destination as it was.
  const TIEPixelFormat formats[][2] = {{ie1g, ie1g},     {ie1g, ie24RGB},   {ie8g, ie8g},   {ie16g, ie16g},
                                       {ie24RGB, ie24RGB}, {ie32RGB, ie32RGB}, {ie48RGB, ie48RGB}, {ie8g, ie24RGB}};
  for (const auto& f : formats)
    for (const R& r : rects)
      for (Place p : {Place::Memory, Place::File}) {
        SCOPED_TRACE(testing::Message() << f[0] << "->" << f[1] << " rect " << r.sx << "," << r.sy << " to " << r.dx
                                        << "," << r.dy << " " << r.w << "x" << r.h << " " << PlaceName(p));
        auto src = Make(p, 10, 6, f[0]);
        auto dst = Make(Place::Memory, 8, 5, f[1]);
        std::mt19937 rng(3);
        for (int32_t y = 0; y < 6; ++y) {
          auto* row = static_cast<uint8_t*>(src->ScanLine(y));
          for (int32_t i = 0; i < src->RowLen(); ++i) row[i] = uint8_t(rng());
        }
        src->ReleaseRows();
        // A known pattern makes the destination differ from the random source, so a pixel written
        // outside the cut rectangle shows up.
        for (int32_t y = 0; y < 5; ++y) std::memset(dst->ScanLine(y), 0x5A, size_t(dst->RowLen()));
        // A full copy taken before the call supplies the expected colour of the pixels that must
        // not change.
        auto before = std::make_unique<TIEBitmap>(*dst);
        src->CopyRectTo(*dst, r.sx, r.sy, r.dx, r.dy, r.w, r.h);
        const bool copies = f[0] == f[1] || (f[0] == ie1g && f[1] == ie24RGB);
        for (int32_t y = 0; y < 5; ++y)
          for (int32_t x = 0; x < 8; ++x) {
            // The expected result is worked out per pixel in 64 bits, so INT32_MIN and INT32_MAX
            // cannot overflow here. For source (2, 1), destination (-3, 0), size 6 x 4,
            // destination pixel (0, 0) has i = 3 and j = 0 and must show source pixel (5, 1);
            // columns from 3 on have i >= 6 and stay unchanged.
            const int64_t i = int64_t(x) - r.dx, j = int64_t(y) - r.dy;
            const int64_t sx = int64_t(r.sx) + i, sy = int64_t(r.sy) + j;
            const bool inside = copies && i >= 0 && j >= 0 && i < r.w && j < r.h && sx >= 0 && sy >= 0 && sx < 10 && sy < 6;
            const TRGB want = inside ? src->Pixels(int32_t(sx), int32_t(sy)) : before->Pixels(x, y);
            ASSERT_EQ(dst->Pixels(x, y), want) << "at " << x << "," << y;
          }
        src->ReleaseRows();
      }
}

TEST_F(ConvertTest, MoveRegionAndMergeAlphaWithinClipping) {
  auto b = Make(Place::File, 6, 6, ie24RGB);
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) b->SetPixels_ie24RGB(x, y, CreateRGB(uint8_t(x), uint8_t(y), 0));
  // The first four numbers are corners, both included: columns and rows 0 to 3 move to 2 to 5. The
  // area the block leaves is filled with white.
  b->MoveRegion(0, 0, 3, 3, 2, 2, 0xFFFFFF, true);  // overlapping move down-right
  for (int32_t y = 0; y < 6; ++y)
    for (int32_t x = 0; x < 6; ++x) {
      TRGB want;
      // The destination is tested first because it overlaps the source in 2..3, where the moved
      // pixels must win over the fill. They must also be the original ones, so the move may not
      // read pixels it has already overwritten.
      if (x >= 2 && y >= 2) want = CreateRGB(uint8_t(x - 2), uint8_t(y - 2), 0);
      else if (x <= 3 && y <= 3) want = TRGB{255, 255, 255};
      else want = CreateRGB(uint8_t(x), uint8_t(y), 0);
      ASSERT_EQ(b->Pixels_ie24RGB(x, y), want) << x << "," << y;
    }
  b->ReleaseRows();
  auto s = Make(Place::Memory, 4, 4, ie24RGB), d = Make(Place::Memory, 4, 4, ie24RGB);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) {
      s->SetAlpha(x, y, uint8_t(x * 60));
      d->SetAlpha(x, y, uint8_t(100));
    }
  // The destination starts at -1, so its first column is cut off and the source start moves from 1
  // to 2. Columns 2 and 3 hold alpha 120 and 180; the source ends there, so destination columns 2
  // and 3 keep 100.
  s->MergeAlphaRectTo(*d, 1, 0, -1, 0, 4, 4);  // source columns 2..3 onto destination columns 0..1
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(d->Alpha(x, 2), x == 0 ? 120 : x == 1 ? 180 : 100) << x;
}

// A canvas provider that draws nothing and records what the image asks of it: which bitmap,
// whether flipped, and the colour set on the canvas. It must outlive the canvases it makes, as
// they write back into it.
class RecordingProvider : public TIECanvasProvider {
 public:
  struct Canvas : TIECanvas {
    explicit Canvas(RecordingProvider& p) : provider(p) {}
    void SetPenAndBrushColor(TRGB c) override {
      provider.colour = c;
      provider.colourSet = true;
    }
    RecordingProvider& provider;
  };
  std::unique_ptr<TIECanvas> CreateCanvas(PlatformBitmap& Bitmap, bool FlipVertically) override {
    last = &Bitmap;
    flipped = FlipVertically;
    // Cleared for each new canvas, so that colourSet tells whether this canvas received a colour
    // and not an earlier one.
    colourSet = false;
    return std::make_unique<Canvas>(*this);
  }
  PlatformBitmap* last = nullptr;
  // Starts as true so that a later false proves that CreateCanvas was called with that value.
  bool flipped = true;
  bool colourSet = false;
  TRGB colour;
};

TEST_F(ConvertTest, PixelsSurviveTheCanvasStepForEveryFormat) {
  RecordingProvider provider;
  SetIECanvasProvider(&provider);
  for (TIEPixelFormat pf : {ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab, ie32RGB})
    for (Place p : {Place::Memory, Place::File}) {
      SCOPED_TRACE(testing::Message() << pf << " " << PlaceName(p));
      auto b = Make(p, 13, 7, pf);
      std::mt19937 rng(static_cast<uint32_t>(pf));
      for (int32_t y = 0; y < 7; ++y) {
        auto* row = static_cast<uint8_t*>(b->ScanLine(y));
        for (int32_t i = 0; i < b->RowLen(); ++i) row[i] = uint8_t(rng());
        // Random bytes could form a NaN or a huge float, so float rows are overwritten with values
        // from 0 to 1.
        if (pf == ie32f)
          for (int32_t x = 0; x < 13; ++x) {
            const float f = float(rng() % 1000) / 999.0f;
            std::memcpy(row + x * 4, &f, 4);
          }
      }
      if (pf == ie8p)
        for (int i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(uint8_t(i * 3), uint8_t(255 - i), uint8_t(i * 7)));
      b->ReleaseRows();
      // The picture is remembered as colours and not as raw bytes, because the canvas step may
      // change the pixel format.
      std::vector<TRGB> before;
      for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 13; ++x) before.push_back(b->Pixels(x, y));
      // Asking for a canvas is what moves the image into a platform bitmap, so location and format
      // are examined after this call.
      auto canvas = b->Canvas();
      ASSERT_NE(canvas, nullptr);
      EXPECT_EQ(b->Location(), ieTBitmap);
      EXPECT_EQ(provider.last, b->TBitmap());
      EXPECT_FALSE(provider.flipped);
      // A format that does not fit is turned into ie24RGB, and the colours read through Pixels
      // must still be the same as before.
      EXPECT_EQ(b->PixelFormat(), IEPlatformBitmapHolds(pf) ? pf : ie24RGB);
      ASSERT_EQ(b->Width(), 13);
      ASSERT_EQ(b->Height(), 7);
      for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 13; ++x) ASSERT_EQ(b->Pixels(x, y), before[size_t(y * 13 + x)]) << x << "," << y;
      EXPECT_EQ(b->VclBitmap(), b->TBitmap());
    }
  // The provider is a local object, so it is unregistered before it goes out of scope.
  SetIECanvasProvider(nullptr);
  // Without a provider the image still moves, but no canvas is made.
  auto b = Make(Place::Memory, 2, 2, ie24RGB);
  EXPECT_EQ(b->Canvas(), nullptr);
  EXPECT_EQ(b->Location(), ieTBitmap);
}

TEST_F(ConvertTest, CopyFromPlatformBitmap) {
  PlatformBitmap pb;
  pb.SetPixelFormat(pf8bit);
  pb.SetSize(5, 2);
  const TRGB entry = CreateRGB(1, 2, 3);
  // Sets a single entry, number 9. Pixel (4, 1) refers to it while the others stay at index 0,
  // which is black.
  pb.SetColorTable(9, 1, &entry);
  pb.ScanLine(1)[4] = 9;
  for (Place p : {Place::Memory, Place::File, Place::TBitmap}) {
    // Size and format are deliberately different from the bitmap, so the copy has to replace both.
    auto b = Make(p, 1, 1, ie24RGB);
    ASSERT_TRUE(b->CopyFromTBitmap(pb));
    EXPECT_EQ(b->PixelFormat(), ie8p);
    EXPECT_EQ(b->Pixels(4, 1), entry);
    EXPECT_EQ(b->Pixels(0, 0), TRGB{});
  }
}

// Every format a platform bitmap can show goes there and comes back with the same colours, on every
// storage; the three it cannot show raise with their messages and leave the bitmap alone.
TEST_F(ConvertTest, CopyToPlatformBitmapAndBack) {
  struct Case {
    TIEPixelFormat pf;
    TPixelFormat platform;
    TIEPixelFormat back;  // what CopyFromTBitmap makes of it
  };
  // Grey, 16-bit grey and float images all become 8-bit bitmaps with a colour table, so they come
  // back as ie8p: the colours survive, the original format does not.
  const Case cases[] = {
      {ie1g, pf1bit, ie1g},     {ie8p, pf8bit, ie8p},     {ie8g, pf8bit, ie8p},      {ie16g, pf8bit, ie8p},
      {ie24RGB, pf24bit, ie24RGB}, {ie32f, pf8bit, ie8p}, {ie32RGB, pf32bit, ie32RGB},
  };
  for (const Case& c : cases)
    for (Place p : {Place::Memory, Place::File, Place::TBitmap}) {
      SCOPED_TRACE(testing::Message() << c.pf << " " << PlaceName(p));
      auto b = Make(p, 11, 5, c.pf);
      std::mt19937 rng(static_cast<uint32_t>(c.pf) * 7u);
      for (int32_t y = 0; y < 5; ++y) {
        auto* row = static_cast<uint8_t*>(b->ScanLine(y));
        for (int32_t i = 0; i < b->RowLen(); ++i) row[i] = uint8_t(rng());
        if (c.pf == ie32f)
          for (int32_t x = 0; x < 11; ++x) {
            // The first two columns lie below 0 and above 1. The colour shown by the image and the
            // one that went through the bitmap must be limited in the same way.
            const float f = x == 0 ? -0.5f : x == 1 ? 2.0f : float(rng() % 1001) / 1000.0f;  // out of range too
            std::memcpy(row + x * 4, &f, 4);
          }
      }
      if (c.pf == ie8p)
        for (int i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(uint8_t(i), uint8_t(i * 5), uint8_t(255 - i)));
      b->ReleaseRows();
      PlatformBitmap pb;
      ASSERT_TRUE(b->CopyToTBitmap(pb));
      EXPECT_EQ(pb.PixelFormat(), c.platform);
      ASSERT_EQ(pb.Width(), 11);
      ASSERT_EQ(pb.Height(), 5);
      TIEBitmap back;
      ASSERT_TRUE(back.CopyFromTBitmap(pb));
      EXPECT_EQ(back.PixelFormat(), c.back);
      for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 11; ++x) ASSERT_EQ(back.Pixels(x, y), b->Pixels(x, y)) << x << "," << y;
      // These formats come back as themselves, so their raw rows are compared too. This catches
      // what the colour check cannot see, such as the fourth byte of ie32RGB or a different
      // palette index.
      if (c.pf == ie1g || c.pf == ie24RGB || c.pf == ie32RGB || c.pf == ie8p) {
        for (int32_t y = 0; y < 5; ++y) {
          const auto* p = static_cast<const uint8_t*>(b->ScanLine(y));
          // Only the bytes that hold pixels are compared, rounded up for one-bit rows: (11 + 7) /
          // 8 = 2 bytes, against 33 for 24-bit colour.
          std::vector<uint8_t> row(p, p + (11 * IEBitsOf(c.pf) + 7) / 8);
          EXPECT_EQ(std::memcmp(back.ScanLine(y), row.data(), row.size()), 0) << y;
        }
      }
    }
  struct Refused {
    TIEPixelFormat pf;
    const char* message;
  };
  for (const Refused r : {Refused{ieCMYK, "CMYK to TBitmap not supported"},
                          Refused{ie48RGB, "RGB48 to TBitmap not supported"},
                          Refused{ieCIELab, "CIELab to TBitmap not supported"}}) {
    auto b = Make(Place::Memory, 3, 3, r.pf);
    PlatformBitmap pb;
    // The bitmap gets a size and format of its own, so the checks after the exception can tell
    // whether the refused call touched it.
    pb.SetPixelFormat(pf24bit);
    pb.SetSize(2, 2);
    try {
      b->CopyToTBitmap(pb);
      ADD_FAILURE() << "no exception for " << r.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), r.message);
    }
    EXPECT_EQ(pb.Width(), 2);
    EXPECT_EQ(pb.PixelFormat(), pf24bit);
  }
  // An empty image empties the bitmap; a bitmap of another format takes the new one and its table.
  TIEBitmap empty;
  PlatformBitmap pb;
  pb.SetPixelFormat(pf1bit);
  pb.SetSize(4, 4);
  const TRGB red = CreateRGB(255, 0, 0);
  // Entry 0 is made red on purpose: the table must be replaced by the later one-bit copy, which
  // expects black there.
  pb.SetColorTable(0, 1, &red);
  ASSERT_TRUE(empty.CopyToTBitmap(pb));
  EXPECT_EQ(pb.Width(), 0);
  auto bw = Make(Place::Memory, 9, 1, ie1g);
  // Pixel 8 is the first bit of the second byte. Together with the unset pixel 7 it shows that the
  // bit order survives across the byte boundary.
  SetBit(static_cast<uint8_t*>(bw->ScanLine(0)), 8, true);
  ASSERT_TRUE(bw->CopyToTBitmap(pb));
  EXPECT_EQ(pb.ColorTableEntry(0), CreateRGB(0, 0, 0));
  EXPECT_EQ(pb.ColorTableEntry(1), CreateRGB(255, 255, 255));
  EXPECT_TRUE(GetBit(pb.ScanLine(0), 8));
  EXPECT_FALSE(GetBit(pb.ScanLine(0), 7));
}

TEST_F(ConvertTest, CanvasCurrentAlphaDrawsGreyLevels) {
  RecordingProvider provider;
  SetIECanvasProvider(&provider);
  for (Place p : {Place::Memory, Place::File}) {
    auto b = Make(p, 6, 4, ie24RGB);
    b->Fill(double(0x00402010));  // red 0x10, green 0x20, blue 0x40 as a TColor
    const uint8_t grey = uint8_t(G8(0x10, 0x20, 0x40));
    EXPECT_EQ(b->CanvasCurrentAlpha(), -1);
    // -1 while nothing is set changes nothing.
    ASSERT_TRUE(b->SetCanvasCurrentAlpha(-1));
    EXPECT_EQ(b->PixelFormat(), ie24RGB);
    EXPECT_EQ(b->Location(), p == Place::Memory ? ieMemory : ieFile);

    // Setting a level acts at once: the image is converted to grey and moved into a platform
    // bitmap before a canvas is requested.
    ASSERT_TRUE(b->SetCanvasCurrentAlpha(200));
    EXPECT_EQ(b->CanvasCurrentAlpha(), 200);
    EXPECT_EQ(b->Location(), ieTBitmap);
    EXPECT_EQ(b->PixelFormat(), ie8g);
    ASSERT_NE(b->TBitmap(), nullptr);
    EXPECT_EQ(b->TBitmap()->PixelFormat(), pf8bit);
    EXPECT_TRUE(IsGrayPaletteOf(*b->TBitmap()));
    EXPECT_EQ(b->Pixels_ie8(5, 3), grey);  // the picture in grey levels
    // The level reaches the canvas as its pen and brush colour, the grey (200, 200, 200), so
    // drawing on the picture writes that level.
    auto canvas = b->Canvas();
    ASSERT_NE(canvas, nullptr);
    EXPECT_TRUE(provider.colourSet);
    EXPECT_EQ(provider.colour, CreateRGB(200, 200, 200));
    canvas.reset();
    // Another level: the image is already grey and stays where it is.
    ASSERT_TRUE(b->SetCanvasCurrentAlpha(17));
    canvas = b->Canvas();
    EXPECT_EQ(provider.colour, CreateRGB(17, 17, 17));
    canvas.reset();
    // Turning the level off only stops the colour from being set on new canvases. The image stays
    // ie8g, and its original colours do not return.
    ASSERT_TRUE(b->SetCanvasCurrentAlpha(-1));
    canvas = b->Canvas();
    EXPECT_FALSE(provider.colourSet);
    EXPECT_EQ(b->PixelFormat(), ie8g);
  }
  SetIECanvasProvider(nullptr);
}

}  // namespace
