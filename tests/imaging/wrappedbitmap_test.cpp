// An image that wraps a caller's platform bitmap: size, format and copies keep the caller's bitmap
// as the image's storage; formats it cannot hold move the image to memory without losing pixels;
// the ownership flags and the platform-bitmap property hand storage over as they say.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/iebitmap.h"
#include "imagetestutil.h"

namespace {

using WrappedBitmapTest = imagetest::TempFolderTest;
using imagetest::AllPixels;
using imagetest::FillRandom;

// The pixel bytes of every row (padding left out).
std::vector<std::vector<uint8_t>> Rows(TIEBitmap& b) {
  std::vector<std::vector<uint8_t>> rows;
  const size_t n = size_t((int64_t(b.Width()) * b.BitCount() + 7) / 8);
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* r = static_cast<const uint8_t*>(b.ScanLine(y));
    rows.emplace_back(r, r + n);
  }
  b.ReleaseRows();
  return rows;
}

// The same of a platform bitmap, read through its own rows.
std::vector<std::vector<uint8_t>> Rows(PlatformBitmap& pb) {
  std::vector<std::vector<uint8_t>> rows;
  const size_t n = size_t((int64_t(pb.Width()) * pb.BitsPerPixel() + 7) / 8);
  for (int32_t y = 0; y < pb.Height(); ++y) rows.emplace_back(pb.ScanLine(y), pb.ScanLine(y) + n);
  return rows;
}

void FillBitmap(PlatformBitmap& pb, TPixelFormat pf, int32_t w, int32_t h, uint32_t seed) {
  pb.SetPixelFormat(pf);
  pb.SetSize(w, h);
  // Pixel bytes only: the padding stays zero, as in a new image.
  const int64_t n = (int64_t(w) * pb.BitsPerPixel() + 7) / 8;
  uint32_t v = seed;
  for (int32_t y = 0; y < h; ++y)
    for (int64_t i = 0; i < n; ++i) pb.ScanLine(y)[i] = uint8_t((v = v * 1103515245u + 12345u) >> 16);
}

// Each operation on an image that wraps a 24-bit bitmap, with what the image then holds. The
// expected pixels come from the same operation on a copy held in memory.
struct WrappedCase {
  const char* name;
  std::function<bool(TIEBitmap&)> op;
  TIEPixelFormat format;  // the image's format afterwards
};

TEST_F(WrappedBitmapTest, OperationsKeepTheCallersBitmapAsTheStorage) {
  TIEBitmap src8p(3, 6, ie8p), src32(6, 2, ie32RGB);
  FillRandom(src8p, 11);
  for (int i = 0; i < 256; ++i) src8p.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  FillRandom(src32, 12);
  const std::vector<WrappedCase> cases = {
      {"wider", [](TIEBitmap& b) { return b.SetWidth(9); }, ie24RGB},
      {"narrower", [](TIEBitmap& b) { return b.SetWidth(2); }, ie24RGB},
      {"taller", [](TIEBitmap& b) { return b.SetHeight(7); }, ie24RGB},
      {"lower", [](TIEBitmap& b) { return b.SetHeight(1); }, ie24RGB},
      {"to ie1g", [](TIEBitmap& b) { return b.SetPixelFormat(ie1g); }, ie1g},
      {"to ie8g", [](TIEBitmap& b) { return b.SetPixelFormat(ie8g); }, ie8g},
      {"to ie8p", [](TIEBitmap& b) { return b.SetPixelFormat(ie8p); }, ie8p},
      {"to ie32RGB", [](TIEBitmap& b) { return b.SetPixelFormat(ie32RGB); }, ie32RGB},
      {"Assign ie8p", [&](TIEBitmap& b) { return b.Assign(&src8p); }, ie8p},
      {"AssignImage ie32RGB", [&](TIEBitmap& b) { return b.AssignImage(&src32); }, ie32RGB},
  };
  for (const WrappedCase& c : cases) {
    for (TIEBitmapOrigin origin : {ieboBOTTOMLEFT, ieboTOPLEFT}) {
      SCOPED_TRACE(std::string(c.name) + (origin == ieboTOPLEFT ? ", top-left origin" : ""));
      PlatformBitmap pb;
      FillBitmap(pb, pf24bit, 5, 4, 7);
      TIEBitmap expected;
      expected.SetOrigin(origin);
      expected.SetLocation(ieMemory);
      {
        TIEBitmap b;
        b.EncapsulateTBitmap(&pb, true);
        b.SetOrigin(origin);
        ASSERT_TRUE(expected.Assign(&b));
        ASSERT_TRUE(c.op(expected));
        ASSERT_TRUE(c.op(b));
        EXPECT_EQ(b.TBitmap(), &pb);
        EXPECT_TRUE(b.EncapsulatedFromTBitmap());
        EXPECT_EQ(b.Location(), ieTBitmap);
        EXPECT_EQ(b.PixelFormat(), c.format);
        EXPECT_EQ(b.PaletteLength(), c.format == ie8p ? 256 : 0);
        ASSERT_EQ(b.Width(), expected.Width());
        ASSERT_EQ(b.Height(), expected.Height());
        EXPECT_EQ(pb.Width(), b.Width());
        EXPECT_EQ(pb.Height(), b.Height());
        // The caller's bitmap shows the image, whatever the row order of the image.
        EXPECT_EQ(Rows(b), Rows(expected));
        EXPECT_EQ(AllPixels(b), AllPixels(expected));
        if (origin == ieboBOTTOMLEFT) {
          EXPECT_EQ(Rows(pb), Rows(expected));
        }
      }
      // The image is gone; the caller's bitmap is still there (the sanitizer sees any misuse).
      EXPECT_EQ(pb.Width(), expected.Width());
    }
  }
}

TEST_F(WrappedBitmapTest, ResizingKeepsTheAlphaChannelMatching) {
  PlatformBitmap pb;
  FillBitmap(pb, pf8bit, 4, 3, 3);
  TIEBitmap b;
  b.EncapsulateTBitmap(&pb, true);
  b.SetAlpha(3, 2, 40);
  ASSERT_TRUE(b.SetWidth(6));
  ASSERT_TRUE(b.SetHeight(5));
  EXPECT_EQ(b.TBitmap(), &pb);
  ASSERT_EQ(b.AlphaChannel()->Width(), 6);
  ASSERT_EQ(b.AlphaChannel()->Height(), 5);
  EXPECT_EQ(b.Alpha(3, 2), 40);
  EXPECT_EQ(b.Alpha(5, 4), 255);  // new area is opaque
  ASSERT_TRUE(b.SetWidth(2));
  EXPECT_EQ(b.AlphaChannel()->Width(), 2);
  EXPECT_EQ(b.PaletteLength(), 256);  // the colour table of the 8-bit bitmap is kept
}

// Formats that a platform bitmap cannot hold go to memory with every sample; the caller's bitmap
// is let go of, untouched, and never freed by the image.
TEST_F(WrappedBitmapTest, FormatsTheBitmapCannotHoldMoveToMemory) {
  TIEBitmap cmyk(3, 2, ieCMYK);
  FillRandom(cmyk, 5);
  const std::vector<std::pair<const char*, std::function<bool(TIEBitmap&)>>> ops = {
      {"SetPixelFormat", [](TIEBitmap& b) { return b.SetPixelFormat(ie48RGB); }},
      {"Assign", [&](TIEBitmap& b) { return b.Assign(&cmyk); }},
      {"Allocate", [](TIEBitmap& b) { return b.Allocate(3, 2, ieCIELab); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    PlatformBitmap pb;
    FillBitmap(pb, pf24bit, 3, 2, 9);
    const auto before = Rows(pb);
    TIEBitmap b;
    b.EncapsulateTBitmap(&pb, true);
    const auto picture = AllPixels(b);
    ASSERT_TRUE(op(b));
    EXPECT_NE(b.Location(), ieTBitmap);
    EXPECT_EQ(b.TBitmap(), nullptr);
    EXPECT_FALSE(b.EncapsulatedFromTBitmap());
    EXPECT_EQ(Rows(pb), before);
    if (std::string(name) == "SetPixelFormat") {
      EXPECT_EQ(b.PixelFormat(), ie48RGB);
      EXPECT_EQ(AllPixels(b), picture);  // 48 bits hold every 24-bit colour
    }
    if (std::string(name) == "Assign") {
      EXPECT_EQ(Rows(b), Rows(cmyk));
    }
    // A later allocation leaves nothing of the memory placement behind (the leak check sees it).
    EXPECT_TRUE(b.Allocate(4, 4, ie8g));
  }
}

// A caller's bitmap of no pixels takes a new format as a filled one does: the image keeps it as
// its storage and both report the new format.
TEST_F(WrappedBitmapTest, AnEmptyBitmapTakesTheNewFormat) {
  const struct {
    TPixelFormat start;
    TIEPixelFormat to;
    TPixelFormat bitmap;  // the caller's bitmap afterwards
  } cases[] = {
      {pf24bit, ie1g, pf1bit}, {pf1bit, ie24RGB, pf24bit}, {pf24bit, ie8g, pf8bit},
      {pf24bit, ie8p, pf8bit}, {pf1bit, ie32RGB, pf32bit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "to " << c.to);
    PlatformBitmap pb;
    pb.SetPixelFormat(c.start);
    pb.SetSize(0, 0);
    TIEBitmap b;
    b.EncapsulateTBitmap(&pb, true);
    ASSERT_TRUE(b.SetPixelFormat(c.to));
    EXPECT_EQ(b.TBitmap(), &pb);
    EXPECT_TRUE(b.EncapsulatedFromTBitmap());
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_EQ(pb.PixelFormat(), c.bitmap);
    EXPECT_EQ(b.PixelFormat(), c.to);
    EXPECT_EQ(b.BitCount(), IEBitsOf(c.to));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.PaletteLength(), c.to == ie8p ? 256 : 0);
  }
}

TEST_F(WrappedBitmapTest, AllocateDropsThePaletteOfAWrappedPalettedBitmap) {
  PlatformBitmap pb;
  FillBitmap(pb, pf8bit, 4, 3, 1);
  TRGB red{0, 0, 255};
  pb.SetColorTable(1, 1, &red);
  TIEBitmap b;
  b.EncapsulateTBitmap(&pb, true);
  ASSERT_EQ(b.PixelFormat(), ie8p);
  ASSERT_TRUE(b.Allocate(4, 3, ie24RGB));
  EXPECT_EQ(b.TBitmap(), &pb);
  EXPECT_EQ(pb.PixelFormat(), pf24bit);
  EXPECT_EQ(b.PaletteLength(), 0);
  EXPECT_EQ(b.PaletteBuffer(), nullptr);
}

TEST_F(WrappedBitmapTest, TwoImagesWrappingOneBitmapCopyWithoutHarm) {
  PlatformBitmap pb;
  FillBitmap(pb, pf24bit, 4, 4, 2);
  const auto before = Rows(pb);
  TIEBitmap a, b;
  a.EncapsulateTBitmap(&pb, true);
  b.EncapsulateTBitmap(&pb, true);
  ASSERT_TRUE(a.Assign(&b));
  EXPECT_EQ(Rows(a), before);
  EXPECT_EQ(Rows(b), before);
}

// The ownership flags and the platform-bitmap property: who frees what is checked by the
// sanitizer's leak and double-free detection when the images go.
TEST_F(WrappedBitmapTest, OwnershipFlagsAndPlatformBitmapProperty) {
  // The image's own bitmap handed to the caller.
  PlatformBitmap* taken = nullptr;
  {
    TIEBitmap b(3, 2, ie24RGB);
    taken = b.VclBitmap();
    ASSERT_NE(taken, nullptr);
    b.SetEncapsulatedFromTBitmap(true);
    EXPECT_TRUE(b.EncapsulatedFromTBitmap());
  }
  EXPECT_EQ(taken->Width(), 3);
  delete taken;

  // A caller's bitmap handed to the image, which frees it.
  {
    auto* pb = new PlatformBitmap;
    FillBitmap(*pb, pf24bit, 2, 2, 4);
    TIEBitmap b;
    b.EncapsulateTBitmap(pb, true);
    b.SetEncapsulatedFromTBitmap(false);
    EXPECT_TRUE(b.SetWidth(5));
  }

  // The property: a new bitmap becomes the image's storage and is the image's to free.
  {
    TIEBitmap b(7, 7, ie8g);
    b.SetAlpha(0, 0, 3);
    auto* pb = new PlatformBitmap;
    FillBitmap(*pb, pf32bit, 3, 2, 6);
    b.SetVclBitmap(pb);
    EXPECT_EQ(b.TBitmap(), pb);
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_EQ(b.PixelFormat(), ie32RGB);
    EXPECT_EQ(b.Width(), 3);
    EXPECT_FALSE(b.EncapsulatedFromTBitmap());
    EXPECT_EQ(Rows(b), Rows(*pb));
    EXPECT_FALSE(b.HasAlphaChannel());  // it belonged to the old pixels
    b.SetVclBitmap(nullptr);
    EXPECT_TRUE(b.IsEmpty());
  }

  // A caller's memory block handed to the image, which frees it with free().
  {
    auto* mem = static_cast<uint8_t*>(std::calloc(8, 2));
    mem[0] = 9;
    TIEBitmap b;
    b.EncapsulateMemory(mem, 8, 2, ie8g, true, ieboTOPLEFT);
    EXPECT_TRUE(b.EncapsulatedFromMemory());
    b.SetEncapsulatedFromMemory(false);
    EXPECT_FALSE(b.EncapsulatedFromMemory());
    EXPECT_EQ(b.Pixels_ie8(0, 0), 9);
  }
  // The image's own block stays its own: nobody else could free it.
  {
    TIEBitmap b;
    b.SetLocation(ieMemory);
    ASSERT_TRUE(b.Allocate(4, 4, ie8g));
    b.SetEncapsulatedFromMemory(true);
    EXPECT_FALSE(b.EncapsulatedFromMemory());
  }
}

}  // namespace
