#include "imaging/resample.h"

#include <gtest/gtest.h>


// By nearest pixel the format, palette and bits stay; every source pixel lands where its centre
// falls.
TEST(Resample, NearestKeepsTheFormat) {
  struct Case {
    TIEPixelFormat Format;
  } cases[] = {{ie1g}, {ie8p}, {ie8g}, {ie16g}, {ie24RGB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.Format));
    TIEBitmap b(4, 2, c.Format);
    for (int32_t y = 0; y < 2; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        const bool on = (x + y) % 2 == 1;
        if (c.Format == ie1g) b.SetPixels_ie1g(x, y, on);
        else if (c.Format == ie16g) b.SetPixels_ie16g(x, y, uint16_t(x * 1000 + y));
        else if (c.Format == ie24RGB) b.SetPixels_ie24RGB(x, y, TRGB{uint8_t(x), uint8_t(y), 9});
        else b.SetPixels_ie8(x, y, uint8_t(x * 10 + y));
      }
    if (c.Format == ie8p) b.SetPalette(12, TRGB{1, 2, 3});
    ASSERT_TRUE(IEResampleBitmap(b, 8, 4, rfNone));
    ASSERT_EQ(b.PixelFormat(), c.Format);
    ASSERT_EQ(b.Width(), 8);
    ASSERT_EQ(b.Height(), 4);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 8; ++x) {
        const int32_t sx = x / 2, sy = y / 2;
        int64_t got = 0, want = 0;
        if (c.Format == ie1g) {
          got = b.Pixels_ie1g(x, y), want = (sx + sy) % 2 == 1;
        } else if (c.Format == ie16g) {
          got = b.Pixels_ie16g(x, y), want = sx * 1000 + sy;
        } else if (c.Format == ie24RGB) {
          const TRGB p = b.Pixels_ie24RGB(x, y);
          got = p.b | p.g << 8 | p.r << 16, want = sx | sy << 8 | 9 << 16;
        } else {
          got = b.Pixels_ie8(x, y), want = sx * 10 + sy;
        }
        EXPECT_EQ(got, want) << x << "," << y;
      }
    if (c.Format == ie8p) {
      EXPECT_EQ(b.Palette(12), (TRGB{1, 2, 3}));
    }
  }
}

// Shrinking by a filter averages the pixels under the kernel: alternating black and white columns
// become grey inside (the edges weigh what lies within the image), while by nearest pixel one of the
// two colours survives.
TEST(Resample, FiltersAverageWhileNearestPicks) {
  TIEBitmap stripes(16, 3, ie8g);
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 16; ++x) stripes.SetPixels_ie8(x, y, x % 2 ? 255 : 0);
  TIEBitmap triangle(stripes), cubic(stripes), nearest(stripes);
  ASSERT_TRUE(IEResampleBitmap(triangle, 8, 3, rfTriangle));
  ASSERT_TRUE(IEResampleBitmap(cubic, 8, 3, rfBicubic));
  ASSERT_TRUE(IEResampleBitmap(nearest, 8, 3, rfNone));
  EXPECT_EQ(triangle.PixelFormat(), ie24RGB);  // filtered results are colour
  EXPECT_EQ(nearest.PixelFormat(), ie8g);
  for (int32_t x = 1; x < 7; ++x) {
    SCOPED_TRACE(x);
    // Weights 1/8, 3/8, 3/8, 1/8 over a black, white, black, white run: half of white.
    EXPECT_EQ(triangle.Pixels_ie24RGB(x, 1), (TRGB{128, 128, 128}));
    EXPECT_NEAR(cubic.Pixels_ie24RGB(x, 1).r, 128, 4);  // the cubic's lobes reach the edges
    EXPECT_EQ(nearest.Pixels_ie8(x, 1), 255);
  }
  // A constant picture stays constant through both filters, enlarged or shrunk.
  for (TResampleFilter f : {rfTriangle, rfBicubic})
    for (int32_t size : {5, 37}) {
      TIEBitmap flat(11, 7, ie24RGB);
      flat.Fill(double(0x204060));
      ASSERT_TRUE(IEResampleBitmap(flat, size, size, f));
      for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) ASSERT_EQ(flat.Pixels_ie24RGB(x, y), flat.Pixels_ie24RGB(0, 0));
    }
}

// The alpha channel is resampled with the pixels, by the same rule.
TEST(Resample, AlphaFollowsThePixels) {
  for (TResampleFilter f : {rfNone, rfTriangle}) {
    SCOPED_TRACE(int(f));
    TIEBitmap b(4, 4, ie24RGB);
    b.Fill(0);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x) b.AlphaChannel()->SetPixels_ie8(x, y, x < 2 ? 0 : 255);
    ASSERT_TRUE(IEResampleBitmap(b, 8, 8, f));
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.AlphaChannel()->Width(), 8);
    EXPECT_EQ(b.AlphaChannel()->Pixels_ie8(0, 3), 0);
    EXPECT_EQ(b.AlphaChannel()->Pixels_ie8(7, 3), 255);
    EXPECT_FALSE(b.AlphaChannel()->Full());
  }
}

TEST(Resample, RefusesWhatItCannotMake) {
  TIEBitmap b(3, 2, ie24RGB);
  b.Fill(double(0x010203));
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, -1}, std::pair{1 << 30, 1 << 30}}) {
    EXPECT_FALSE(IEResampleBitmap(b, w, h, rfTriangle));
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.Height(), 2);
  }
  TIEBitmap empty;
  EXPECT_FALSE(IEResampleBitmap(empty, 4, 4, rfNone));
}

// One resampler behind both entry points: resizing an image in place and resampling it into
// another image give the same bytes, alpha channel included, for every filter, enlarging and
// reducing; and the filtered drawing of one image onto another draws exactly that picture.
TEST(Resample, InPlaceAndIntoAnotherImageAgreeForEveryFilter) {
  TIEBitmap src(13, 9, ie24RGB);
  for (int32_t y = 0; y < 9; ++y)
    for (int32_t x = 0; x < 13; ++x) {
      src.SetPixels_ie24RGB(x, y, TRGB{uint8_t(x * 19 + y * 7), uint8_t(255 - x * y * 2), uint8_t((x ^ y) * 17)});
      src.AlphaChannel()->SetPixels_ie8(x, y, uint8_t(x * 20));
    }
  const TResampleFilter filters[] = {rfNone,    rfTriangle, rfHermite,    rfBell,     rfBSpline,
                                     rfLanczos3, rfMitchell, rfNearest, rfLinear, rfFastLinear,
                                     rfBilinear, rfBicubic};
  for (TResampleFilter f : filters)
    for (auto [w, h] : {std::pair{29, 20}, std::pair{6, 4}, std::pair{13, 4}}) {
      SCOPED_TRACE(testing::Message() << int(f) << " to " << w << "x" << h);
      TIEBitmap inPlace(src), into;
      ASSERT_TRUE(IEResampleBitmap(inPlace, w, h, f));
      ASSERT_TRUE(IEResampleTo(src, into, w, h, f));
      ASSERT_EQ(inPlace.PixelFormat(), ie24RGB);
      ASSERT_EQ(into.PixelFormat(), ie24RGB);
      ASSERT_TRUE(inPlace.HasAlphaChannel() && into.HasAlphaChannel());
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          ASSERT_EQ(inPlace.Pixels_ie24RGB(x, y), into.Pixels_ie24RGB(x, y)) << x << "," << y;
          ASSERT_EQ(inPlace.AlphaChannel()->Pixels_ie8(x, y), into.AlphaChannel()->Pixels_ie8(x, y)) << x << "," << y;
        }
      if (f == rfNone || f == rfNearest) continue;  // drawing by nearest pixel goes through the tables
      // Drawn opaque at an offset onto a larger image: the resampled picture, and nothing else.
      TIEBitmap opaque(src);
      opaque.RemoveAlphaChannel();
      auto dst = std::make_unique<TIEBitmap>(w + 3, h + 2, ie24RGB);
      dst->Fill(0);
      opaque.RenderToTIEBitmapEx(*dst, 2, 1, w, h, 0, 0, 13, 9, 255, f, ielNormal);
      for (int32_t y = 0; y < h + 2; ++y)
        for (int32_t x = 0; x < w + 3; ++x) {
          const bool inside = x >= 2 && x < w + 2 && y >= 1 && y < h + 1;
          ASSERT_EQ(dst->Pixels_ie24RGB(x, y), inside ? into.Pixels_ie24RGB(x - 2, y - 1) : TRGB{}) << x << "," << y;
        }
    }
  // A constant picture stays constant through every filter.
  for (TResampleFilter f : filters) {
    TIEBitmap flat(11, 7, ie24RGB);
    flat.Fill(double(0x204060));
    ASSERT_TRUE(IEResampleBitmap(flat, 23, 5, f));
    for (int32_t y = 0; y < 5; ++y)
      for (int32_t x = 0; x < 23; ++x) ASSERT_EQ(flat.Pixels_ie24RGB(x, y), flat.Pixels_ie24RGB(0, 0)) << int(f);
  }
}
