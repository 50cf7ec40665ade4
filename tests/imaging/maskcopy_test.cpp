// Whole-image operations of TIEBitmap beside the raw form: copies through a mask, merging another
// image with both alpha channels, the pixel digest, and palette copies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/testutil.h"
#include "imaging/hash.h"
#include "imaging/iebitmap.h"
#include "imaging/mask.h"
#include "imaging/pixelops.h"
#include "imagetestutil.h"

namespace {

using namespace imagetest;

TEST(TIEBitmapMaskCopies, CopyWithMask1CutsTheBoxOut) {
  for (int32_t bits : {1, 8}) {
    SCOPED_TRACE(bits);
    TIEMask m;
    MaskInto(m, {"......", ".#.#..", "..##..", "......"}, bits);  // box (1, 1)..(3, 2)
    auto src = RandomImage(6, 4, ie24RGB, 1);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) src->SetAlpha(x, y, uint8_t(10 * x + y));
    TIEMask& mask = m;

    TIEBitmap cut;
    ASSERT_TRUE(src->CopyWithMask1(cut, mask, 0x0000FF));  // red background
    ASSERT_EQ(cut.Width(), 3);
    ASSERT_EQ(cut.Height(), 2);
    EXPECT_EQ(cut.PixelFormat(), ie24RGB);
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 3; ++x) {
        const bool set = m.GetPixel(x + 1, y + 1) != 0;
        EXPECT_EQ(cut.Pixels(x, y), set ? src->Pixels(x + 1, y + 1) : CreateRGB(255, 0, 0)) << x << "," << y;
        EXPECT_EQ(cut.Alpha(x, y), set ? src->Alpha(x + 1, y + 1) : 255) << x << "," << y;
      }

    // Without a background the box rectangle comes along whole.
    TIEBitmap whole;
    ASSERT_TRUE(src->CopyWithMask1(whole, mask));
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(whole.Pixels(x, y), src->Pixels(x + 1, y + 1)) << x << "," << y;
  }
  // A palette image keeps its palette in the cut.
  auto pal = RandomImage(4, 4, ie8p, 2);
  pal->SetPalette(7, CreateRGB(1, 2, 3));
  static_cast<uint8_t*>(pal->ScanLine(2))[2] = 7;
  TIEMask one;
  MaskInto(one, {"....", "....", "..#.", "...."}, 8);
  TIEBitmap cut;
  ASSERT_TRUE(pal->CopyWithMask1(cut, one, 0));
  EXPECT_EQ(cut.PixelFormat(), ie8p);
  EXPECT_EQ(cut.Pixels(0, 0), CreateRGB(1, 2, 3));
  TIEMask empty;
  ASSERT_TRUE(empty.AllocateBits(4, 4, 8));
  EXPECT_FALSE(pal->CopyWithMask1(cut, empty, 0));
  EXPECT_FALSE(pal->CopyWithMask1(cut, empty));
  EXPECT_EQ(cut.Width(), 1);  // untouched
}

TEST(TIEBitmapMaskCopies, CopyWithMask2PastesTheCutBack) {
  for (bool inFile : {false, true}) {
    SCOPED_TRACE(inFile);
    TIEMask m;
    MaskInto(m, {"......", ".#.#..", "..##..", "......"}, 8);
    TIEMask& mask = m;
    auto piece = RandomImage(3, 2, ie24RGB, 3, inFile);
    auto dest = RandomImage(6, 4, ie24RGB, 4, inFile);
    auto before = RandomImage(6, 4, ie24RGB, 4);
    ASSERT_TRUE(piece->CopyWithMask2(*dest, mask));
    EXPECT_FALSE(dest->HasAlphaChannel());  // the piece has none
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x)
        EXPECT_EQ(dest->Pixels(x, y), m.GetPixel(x, y) ? piece->Pixels(x - 1, y - 1) : before->Pixels(x, y))
            << x << "," << y;
    // With an alpha channel the alpha goes the same way, and the destination's is no longer full.
    piece->AlphaChannel()->Fill(40);
    ASSERT_TRUE(piece->CopyWithMask2(*dest, mask));
    ASSERT_TRUE(dest->HasAlphaChannel());
    EXPECT_EQ(dest->Alpha(1, 1), 40);
    EXPECT_EQ(dest->Alpha(0, 0), 255);
    EXPECT_FALSE(dest->AlphaChannel()->Full());
    TIEMask empty;
    ASSERT_TRUE(empty.AllocateBits(6, 4, 8));
    EXPECT_FALSE(piece->CopyWithMask2(*dest, empty));
  }
}

// The merge rule written out from its definition, channel by channel.
uint8_t Merged(double s, double d, double as, double c, double A) {
  return uint8_t(std::clamp(std::nearbyint((s * as + d * c) / A), 0.0, 255.0));
}

TEST(TIEBitmapMerge, MergeWithAlphaBlendsBothAlphaChannels) {
  struct Case {
    const char* name;
    int32_t srcAlpha;  // -1: no alpha channel
    int32_t dstAlpha;  // -1: no alpha channel
    int32_t transparency;
    TIERenderOperation op;
  };
  const Case cases[] = {
      {"opaque over opaque", -1, -1, 255, ielNormal},
      {"half over opaque", 128, -1, 255, ielNormal},
      {"opaque capped by the transparency", -1, -1, 100, ielNormal},
      {"half over half", 128, 100, 255, ielNormal},
      {"transparent over transparent", 0, 0, 255, ielNormal},
      {"added", 200, 150, 255, ielAdd},
      {"darkest", 255, 50, 255, ielMIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dst = RandomImage(5, 4, ie24RGB, 10);
    auto orig = RandomImage(5, 4, ie24RGB, 10);
    auto src = RandomImage(2, 2, ie24RGB, 11);
    if (c.srcAlpha >= 0) src->AlphaChannel()->Fill(c.srcAlpha);
    if (c.dstAlpha >= 0) dst->AlphaChannel()->Fill(c.dstAlpha);
    // Scaled to 4 x 4 at (-1, 1): source pixel (sx, sy) covers destination columns 2sx-1..2sx and
    // rows 2sy+1..2sy+2, cut at the left and bottom edges.
    ASSERT_TRUE(dst->MergeWithAlpha(*src, -1, 1, 4, 4, c.transparency, rfNone, c.op));
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 5; ++x) {
        const bool covered = x <= 2 && y >= 1;
        const TRGB d = orig->Pixels(x, y);
        if (!covered) {
          EXPECT_EQ(dst->Pixels(x, y), d) << x << "," << y;
          EXPECT_EQ(dst->Alpha(x, y), c.dstAlpha >= 0 ? c.dstAlpha : 255) << x << "," << y;
          continue;
        }
        const TRGB s = src->Pixels((x + 1) / 2, (y - 1) / 2);
        const double as = std::min(c.srcAlpha >= 0 ? c.srcAlpha : 255, c.transparency) / 255.0;
        const double ad = (c.dstAlpha >= 0 ? c.dstAlpha : 255) / 255.0;
        const double cc = (1 - as) * ad, A = as + cc;
        TRGB combined = d;
        if (c.op == ielAdd)
          combined = CreateRGB(uint8_t(std::min(255, s.r + d.r)), uint8_t(std::min(255, s.g + d.g)),
                               uint8_t(std::min(255, s.b + d.b)));
        else if (c.op == ielMIN)
          combined = CreateRGB(std::min(s.r, d.r), std::min(s.g, d.g), std::min(s.b, d.b));
        else
          combined = s;
        const TRGB expected = A == 0 ? combined
                                     : CreateRGB(Merged(combined.r, d.r, as, cc, A), Merged(combined.g, d.g, as, cc, A),
                                                 Merged(combined.b, d.b, as, cc, A));
        EXPECT_EQ(dst->Pixels(x, y), expected) << x << "," << y;
        EXPECT_EQ(dst->Alpha(x, y), uint8_t(std::nearbyint(A * 255))) << x << "," << y;
      }
  }
  // A grey source is read as colour; sizes -1 keep the source's; placing beyond the image draws
  // nothing; only a 24-bit destination is drawn on.
  auto dst = RandomImage(3, 3, ie24RGB, 12);
  auto grey = RandomImage(2, 2, ie8g, 13);
  ASSERT_TRUE(dst->MergeWithAlpha(*grey, 1, 1, -1, -1, 255, rfNone, ielNormal));
  EXPECT_EQ(dst->Pixels(2, 2), grey->Pixels(1, 1));
  const TRGB kept = dst->Pixels(0, 0);
  EXPECT_TRUE(dst->MergeWithAlpha(*grey, 5, 5, -1, -1, 255, rfNone, ielNormal));
  EXPECT_EQ(dst->Pixels(0, 0), kept);
  EXPECT_FALSE(grey->MergeWithAlpha(*dst, 0, 0, -1, -1, 255, rfNone, ielNormal));
  EXPECT_FALSE(dst->MergeWithAlpha(*dst, 0, 0, -1, -1, 255, rfNone, ielNormal));
}

TEST(TIEBitmapHash, KnownDigests) {
  struct Case {
    uint32_t alg;
    const char* abc;
    const char* empty;
  };
  const Case cases[] = {
      {CALG_MD5, "900150983cd24fb0d6963f7d28e17f72", "d41d8cd98f00b204e9800998ecf8427e"},
      {CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    auto h = TIEHash::Create(c.alg);
    ASSERT_NE(h, nullptr);
    h->Update("a", 1);
    h->Update("bc", 2);  // in pieces
    EXPECT_EQ(h->HexDigest(), c.abc);
    EXPECT_EQ(TIEHash::Create(c.alg)->HexDigest(), c.empty);
  }
  EXPECT_EQ(TIEHash::Create(0x8001), nullptr);
}

// The digest of an image is the digest of its rows from the bottom up (and its palette), checked
// against the system's own digest programs.
TEST(TIEBitmapHash, GetHashMatchesTheSystemTools) {
  testutil::TempDir dir;
  struct Tool {
    uint32_t alg;
    const char* program;
  };
  for (TIEPixelFormat pf : {ie1g, ie8p, ie24RGB, ie48RGB})
    for (bool inFile : {false, true}) {
      SCOPED_TRACE(testing::Message() << pf << (inFile ? " file" : " memory"));
      auto b = RandomImage(37, 23, pf, 5, inFile);  // rows across many 64-byte blocks
      std::vector<uint8_t> bytes;
      for (int32_t y = b->Height() - 1; y >= 0; --y) {
        const auto* row = static_cast<const uint8_t*>(b->ScanLine(y));
        bytes.insert(bytes.end(), row, row + b->RowLen());
      }
      if (pf == ie8p)
        for (int32_t i = 0; i < 256; ++i) {
          const TRGB c = b->Palette(i);
          bytes.insert(bytes.end(), {c.b, c.g, c.r});
        }
      const std::string file = dir.File("bytes.bin");
      testutil::WriteFileBytes(file, bytes);
      for (const Tool t : {Tool{CALG_MD5, "md5sum"}, Tool{CALG_SHA1, "sha1sum"}, Tool{CALG_SHA_256, "sha256sum"}}) {
        const auto r = testutil::RunCommand(std::string(t.program) + " " + testutil::ShellQuote(file));
        ASSERT_EQ(r.ExitCode, 0) << r.Output;
        EXPECT_EQ(b->GetHash(t.alg), r.Output.substr(0, r.Output.find(' '))) << t.program;
      }
    }
  auto p = RandomImage(4, 4, ie8p, 6);
  const std::string before = p->GetHash(CALG_MD5);
  p->SetPalette(255, CreateRGB(1, 1, 1));
  EXPECT_NE(p->GetHash(CALG_MD5), before);  // the palette is part of it
  EXPECT_EQ(p->GetHash(1234), "");
  EXPECT_EQ(TIEBitmap().GetHash(CALG_MD5), "");
}

TEST(TIEBitmapPalette, CopyPaletteToCarriesPaletteUsed) {
  auto a = RandomImage(2, 2, ie8p, 7);
  a->SetPaletteUsed(16);
  a->SetPalette(3, CreateRGB(9, 8, 7));
  TIEBitmap b(2, 2, ie8p);
  b.SetPaletteUsed(200);
  a->CopyPaletteTo(&b);
  EXPECT_EQ(b.PaletteUsed(), 16);
  EXPECT_EQ(b.PaletteLength(), 256);
  EXPECT_EQ(b.Palette(3), CreateRGB(9, 8, 7));
  // A source without palette leaves none, and the full colour count.
  TIEBitmap rgb(2, 2, ie24RGB);
  rgb.CopyPaletteTo(&b);
  EXPECT_EQ(b.PaletteLength(), 0);
  EXPECT_EQ(b.PaletteUsed(), 256);
  // A copy of an image carries it too.
  TIEBitmap copy;
  ASSERT_TRUE(copy.Assign(a.get()));
  EXPECT_EQ(copy.PaletteUsed(), 16);
}

}  // namespace

// A source of another size is resampled with the filter asked for before it is merged: the merged
// pixels are those of the resampler's result, and a smoothing filter differs from the nearest pixel.
TEST(TIEBitmapMerge, MergeWithAlphaResamplesWithTheFilter) {
  auto src = RandomImage(3, 3, ie24RGB, 21);
  src->SetAlpha(1, 1, 90);
  for (TResampleFilter f : {rfNone, rfBilinear, rfLanczos3}) {
    SCOPED_TRACE(int(f));
    auto dst = RandomImage(8, 8, ie24RGB, 22);
    auto under = RandomImage(8, 8, ie24RGB, 22);
    TIEBitmap scaled;
    ASSERT_TRUE(IEResampleTo(*src, scaled, 7, 5, f));
    ASSERT_TRUE(dst->MergeWithAlpha(*src, 1, 2, 7, 5, 255, f, ielNormal));
    // The same merge of the resampled copy at its own size gives the same pixels.
    ASSERT_TRUE(under->MergeWithAlpha(scaled, 1, 2, -1, -1, 255, rfNone, ielNormal));
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 8; ++x) {
        ASSERT_EQ(dst->Pixels(x, y), under->Pixels(x, y)) << x << "," << y;
        ASSERT_EQ(dst->Alpha(x, y), under->Alpha(x, y)) << x << "," << y;
      }
  }
  // Bilinear blends neighbours where the nearest pixel copies one.
  auto nearest = RandomImage(8, 8, ie24RGB, 22), smooth = RandomImage(8, 8, ie24RGB, 22);
  ASSERT_TRUE(nearest->MergeWithAlpha(*src, 0, 0, 8, 8, 255, rfNone, ielNormal));
  ASSERT_TRUE(smooth->MergeWithAlpha(*src, 0, 0, 8, 8, 255, rfBilinear, ielNormal));
  EXPECT_NE(nearest->GetHash(CALG_MD5), smooth->GetHash(CALG_MD5));
}
