// The raw image form and the whole-image queries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"

namespace {

// Fills only the bytes that hold pixels, rounding the bit count up: five 1-bit pixels give (5 + 7)
// / 8 = 1 byte. Row padding stays as it was, and the same seed gives the same bytes on each run.
void RandomRows(TIEBitmap& b, uint32_t Seed) {
  std::mt19937 rng(Seed);
  const int64_t n = (int64_t(b.Width()) * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    auto* row = static_cast<uint8_t*>(b.ScanLine(y));
    for (int64_t i = 0; i < n; ++i) row[i] = uint8_t(rng());
  }
  b.ReleaseRows();
}

// The pixel bytes of every row (padding excluded), alpha rows after them.
std::vector<uint8_t> PixelBytes(TIEBitmap& b) {
  std::vector<uint8_t> v;
  const int64_t n = (int64_t(b.Width()) * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    v.insert(v.end(), row, row + n);
  }
  b.ReleaseRows();
  // Asking first matters, because AlphaChannel() gives an image without alpha a channel, and a
  // mere comparison would then change the image it reads. The channel is itself a TIEBitmap, so
  // the same function collects its rows.
  if (b.HasAlphaChannel()) {
    const std::vector<uint8_t> a = PixelBytes(*b.AlphaChannel());
    v.insert(v.end(), a.begin(), a.end());
  }
  return v;
}

std::vector<uint8_t> Save(TIEBitmap& b) {
  TMemoryStream s;
  b.SaveRAWToBufferOrStream(nullptr, &s);
  std::vector<uint8_t> v(size_t(s.Size()));
  // Saving leaves the stream position at the end of the form, so it must go back to 0 before
  // reading.
  s.SetPosition(0);
  s.ReadBuffer(v.data(), s.Size());
  return v;
}

// An image of every format with display settings, odd sizes and, for some, an alpha channel.
std::unique_ptr<TIEBitmap> Sample(TIEPixelFormat pf, bool WithAlpha) {
  auto b = std::make_unique<TIEBitmap>(5, 3, pf);
  RandomRows(*b, uint32_t(pf));
  // The three colour bytes run differently so that swapped channels or shifted entries show. Entry
  // 100 is blue 100, green 300 - 256 = 44, red 155.
  for (int32_t i = 0; i < b->PaletteLength(); ++i) b->SetPalette(i, TRGB{uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
  // 1.5 and 200.25 are exact in binary floating point, so the round trip can be compared with
  // EXPECT_EQ.
  b->SetBlackValue(1.5);
  b->SetWhiteValue(200.25);
  b->SetChannelOffset(1, -7);
  b->SetEnableChannelOffset(true);
  b->SetContrast(-3);
  b->SetPaletteUsed(17);
  if (WithAlpha) {
    RandomRows(*b->AlphaChannel(), 99);
    // The flag is cleared by hand, so that the loaded channel can be checked for having taken it
    // from the form.
    b->AlphaChannel()->SetFull(false);
  }
  return b;
}

TEST(RawForm, RoundTripOfEveryFormatWithPaletteAndAlpha) {
  // Counting through the formats relies on the enumerators from ie1g to ie32RGB being consecutive.
  for (int pfi = ie1g; pfi <= ie32RGB; ++pfi) {
    for (bool withAlpha : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format " << pfi << (withAlpha ? " with alpha" : ""));
      auto b = Sample(TIEPixelFormat(pfi), withAlpha);
      const std::vector<uint8_t> form = Save(*b);
      // CalcRAWSize must match to the byte, since the caller of the buffer variant below allocates
      // exactly that much.
      ASSERT_EQ(int64_t(form.size()), b->CalcRAWSize());
      std::vector<uint8_t> buffer(size_t(b->CalcRAWSize()));
      b->SaveRAWToBufferOrStream(buffer.data(), nullptr);
      EXPECT_EQ(buffer, form);

      for (bool fromStream : {false, true}) {
        // The target starts with another size and format and with an alpha channel, so whatever
        // the load fails to replace shows up in the checks below.
        TIEBitmap r(2, 2, ie8g);
        r.AlphaChannel();  // a form without alpha removes this one
        TIEMemStream s(form.data(), int64_t(form.size()));
        ASSERT_TRUE(fromStream ? r.LoadRAWFromBufferOrStream(nullptr, 0, &s)
                               : r.LoadRAWFromBufferOrStream(form.data(), int64_t(form.size()), nullptr));
        EXPECT_EQ(r.PixelFormat(), pfi);
        EXPECT_EQ(r.Width(), 5);
        EXPECT_EQ(r.Height(), 3);
        EXPECT_EQ(r.HasAlphaChannel(), withAlpha);
        EXPECT_EQ(PixelBytes(r), PixelBytes(*b));
        EXPECT_EQ(r.PaletteLength(), b->PaletteLength());
        for (int32_t i = 0; i < b->PaletteLength(); ++i) EXPECT_EQ(r.Palette(i), b->Palette(i));
        EXPECT_EQ(r.BlackValue(), 1.5);
        EXPECT_EQ(r.WhiteValue(), 200.25);
        EXPECT_EQ(r.ChannelOffset(1), -7);
        EXPECT_TRUE(r.EnableChannelOffset());
        EXPECT_EQ(r.Contrast(), -3);
        EXPECT_EQ(r.PaletteUsed(), 17);
        if (withAlpha) {
          EXPECT_FALSE(r.AlphaChannel()->Full());
        }
      }
    }
  }
}

TEST(RawForm, LayoutOfASmallImage) {
  TIEBitmap b(3, 2, ie24RGB);
  EXPECT_EQ(b.CalcRAWSize(), 100);  // 75 + 2 rows of 12 bytes + the has-alpha byte
  const std::vector<uint8_t> form = Save(b);
  ASSERT_EQ(form.size(), 100u);
  EXPECT_EQ(std::string(form.begin(), form.begin() + 12), "TIEBITMAPRAW");
  EXPECT_EQ(form[28], ie24RGB);
  // The alignment is a 32-bit number at bytes 71 to 74, stored low byte first, so 32 appears in
  // byte 71 alone.
  EXPECT_EQ(form[71], 32);  // bit alignment
  EXPECT_EQ(form[99], 0);   // no alpha channel

  TIEBitmap p(1, 1, ie8p);
  // 75 fixed bytes and the has-alpha byte make 76, the 256 palette entries take 3 bytes each, and
  // the single pixel is padded to a 4-byte row: 848 in all.
  EXPECT_EQ(p.CalcRAWSize(), 76 + 3 * 256 + 4);
}

TEST(RawForm, RowsReadWithTheStoredRowLength) {
  // Rows stored 8-bit aligned read into an image that keeps its own alignment.
  TIEBitmap b;
  b.SetLocation(ieMemory);
  ASSERT_TRUE(b.SetBitAlignment(8));
  ASSERT_TRUE(b.Allocate(5, 4, ie24RGB));
  RandomRows(b, 5);
  const std::vector<uint8_t> form = Save(b);
  // Five 24-bit pixels fill 15 bytes, and 8-bit alignment adds no padding. With 32-bit rows the
  // form would be 76 + 16 * 4 bytes.
  EXPECT_EQ(int64_t(form.size()), 76 + 15 * 4);
  TIEBitmap r;  // a file-backed image keeps 32-bit rows
  r.SetMinFileSize(0);
  ASSERT_TRUE(r.LoadRAWFromBufferOrStream(form.data(), int64_t(form.size()), nullptr));
  // The loader has to advance 15 bytes per row in the form but 16 in the image. Using one length
  // for both would shift each row after the first.
  EXPECT_EQ(PixelBytes(r), PixelBytes(b));
}

TEST(RawForm, WrongMagicIsRefusedAndChangesNothing) {
  TIEBitmap b(2, 2, ie8g);
  std::vector<uint8_t> form = Save(b);
  for (size_t i = 0; i < 12; ++i) {
    std::vector<uint8_t> bad = form;
    // Flipping this bit only changes the case of a letter, 'T' to 't' for instance, so the
    // comparison must be case sensitive at each of the 12 positions.
    bad[i] ^= 0x20;
    TIEBitmap r(4, 4, ie24RGB);
    EXPECT_FALSE(r.LoadRAWFromBufferOrStream(bad.data(), int64_t(bad.size()), nullptr)) << i;
    EXPECT_EQ(r.Width(), 4);
  }
}

TEST(RawForm, TruncationAtEveryByteAndInvalidFieldsAreRefused) {
  auto b = Sample(ie8p, true);
  const std::vector<uint8_t> form = Save(*b);
  for (size_t n = 0; n < form.size(); ++n) {
    TIEBitmap r(2, 2, ie24RGB);
    ASSERT_FALSE(r.LoadRAWFromBufferOrStream(form.data(), int64_t(n), nullptr)) << n;
    // Short of a whole magic the image is left as it was. Once the magic has matched, a failed
    // load must leave it empty instead of half filled.
    if (n >= 12) {
      ASSERT_TRUE(r.IsEmpty()) << n;
    }
    TIEMemStream s(form.data(), int64_t(n));
    TIEBitmap r2;
    ASSERT_FALSE(r2.LoadRAWFromBufferOrStream(nullptr, 0, &s)) << n;
  }

  // memcpy is used because offset 71 is not a multiple of 4, so writing through an int32_t pointer
  // would be misaligned.
  auto put32 = [](std::vector<uint8_t>& v, size_t at, int32_t x) { std::memcpy(v.data() + at, &x, 4); };
  TIEBitmap small(3, 2, ie24RGB);
  const std::vector<uint8_t> ok = Save(small);
  // At is an offset into the saved form. Byte marks the pixel format, which is a single byte: a
  // 32-bit write there would also overwrite the three bytes after it.
  struct Case {
    const char* Name;
    size_t At;
    int32_t Value;
    bool Byte;
  } cases[] = {
      {"negative version", 12, -1, false},    {"negative palette", 16, -1, false},
      {"palette past the end", 16, 1000, false}, {"negative width", 20, -3, false},
      {"zero height", 24, 0, false},         {"huge width", 20, 1 << 30, false},
      {"pixel format 11", 28, 11, true},     {"pixel format null", 28, 0, true},
      {"alignment 7", 71, 7, false},         {"alignment 0", 71, 0, false},
      {"alignment huge", 71, 1 << 30, false},
  };
  // The large values test the size arithmetic: 1000 palette entries need 3000 bytes where the form
  // has 100, and a width of 1 << 30 at 3 bytes per pixel exceeds a signed 32-bit row length.
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = ok;
    if (c.Byte) bad[c.At] = uint8_t(c.Value);
    else put32(bad, c.At, c.Value);
    TIEBitmap r(1, 1, ie8g);
    EXPECT_FALSE(r.LoadRAWFromBufferOrStream(bad.data(), int64_t(bad.size()), nullptr)) << c.Name;
    EXPECT_TRUE(r.IsEmpty()) << c.Name;
  }
}

TEST(RawForm, SeededByteFlipsNeverCrash) {
  auto b = Sample(ie24RGB, true);
  const std::vector<uint8_t> form = Save(*b);
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> v = form;
    const int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) v[rng() % v.size()] = uint8_t(rng());
    v.resize(v.size() - rng() % 8);
    TIEBitmap r;
    // A changed form may still load, for example when only pixel bytes were hit, so success is
    // accepted. Just a refusal has a required result, an empty image.
    if (!r.LoadRAWFromBufferOrStream(v.data(), int64_t(v.size()), nullptr)) {
      EXPECT_TRUE(r.IsEmpty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole-image queries

TEST(WholeImage, FullAndAllBlackTestWholeBytes) {
  TIEBitmap b(10, 2, ie1g);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 10; ++x) b.SetPixels_ie1g(x, y, true);
  b.SyncFull();
  EXPECT_FALSE(b.Full());  // the second byte of each row holds two pixels and six clear bits
  TIEBitmap g(3, 3, ie8g);
  EXPECT_TRUE(g.IsAllBlack());
  g.Fill(255);
  // Clearing the flag first proves that SyncFull works it out from the pixels.
  g.SetFull(false);
  g.SyncFull();
  EXPECT_TRUE(g.Full());
  EXPECT_FALSE(g.IsAllBlack());
  g.SetPixels_ie8(2, 2, 254);
  g.SyncFull();
  EXPECT_FALSE(g.Full());
}

TEST(WholeImage, GrayScaleByFormat) {
  TIEBitmap cmyk(2, 2, ieCMYK);
  cmyk.Fill(0x0000FF);
  EXPECT_TRUE(cmyk.IsGrayScale());
  TIEBitmap rgb(2, 2, ie24RGB);
  rgb.Fill(0x404040);
  EXPECT_TRUE(rgb.IsGrayScale());
  rgb.SetPixels_ie24RGB(1, 1, CreateRGB(1, 1, 2));
  EXPECT_FALSE(rgb.IsGrayScale());
  TIEBitmap rgba(1, 1, ie32RGB);
  EXPECT_TRUE(rgba.IsGrayScale());
  TIEBitmap deep(2, 1, ie48RGB);
  // 300 and 301 share the high byte 1, so a test on values reduced to 8 bits would take this pixel
  // for grey.
  deep.SetPixels_ie48RGB(1, 0, TRGB48{300, 300, 301});
  EXPECT_FALSE(deep.IsGrayScale());
  TIEBitmap pal(1, 1, ie8p);
  for (int32_t i = 0; i < pal.PaletteLength(); ++i) pal.SetPalette(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
  EXPECT_TRUE(pal.IsGrayScale());
  // No pixel was set to entry 200, yet the answer must change: the palette decides, not the
  // colours in use.
  pal.SetPalette(200, CreateRGB(1, 2, 3));
  EXPECT_FALSE(pal.IsGrayScale());
}

TEST(WholeImage, AutoBlackAndWhiteValues) {
  TIEBitmap g(2, 1, ie8g);
  g.SetPixels_ie8(0, 0, 12);
  g.SetPixels_ie8(1, 0, 200);
  g.AutoCalcBWValues();
  EXPECT_EQ(g.BlackValue(), 12);
  EXPECT_EQ(g.WhiteValue(), 200);
  TIEBitmap w(2, 1, ie16g);
  w.SetPixels_ie16g(0, 0, 1000);
  w.SetPixels_ie16g(1, 0, 40000);
  w.AutoCalcBWValues();
  EXPECT_EQ(w.BlackValue(), 1000);
  EXPECT_EQ(w.WhiteValue(), 40000);
  TIEBitmap f(2, 1, ie32f);
  f.SetPixels_ie32f(0, 0, -0.5f);
  f.SetPixels_ie32f(1, 0, 3.25f);
  f.AutoCalcBWValues();
  EXPECT_EQ(f.BlackValue(), -0.5);
  EXPECT_EQ(f.WhiteValue(), 3.25);
  TIEBitmap c(1, 1, ie24RGB);
  // For colour the range spans all three channels together: 9 comes from red and 90 from green.
  c.SetPixels_ie24RGB(0, 0, CreateRGB(9, 90, 30));
  c.AutoCalcBWValues();
  EXPECT_EQ(c.BlackValue(), 9);
  EXPECT_EQ(c.WhiteValue(), 90);
  TIEBitmap k(1, 1, ieCMYK);
  k.AutoCalcBWValues();  // other formats are left unchanged
  EXPECT_EQ(k.BlackValue(), 0);
  EXPECT_EQ(k.WhiteValue(), 0);
}

TEST(WholeImage, FourthByteAndAlphaChannel) {
  TIEBitmap b(3, 1, ie32RGB);
  for (int32_t x = 0; x < 3; ++x) static_cast<uint8_t*>(b.ScanLine(0))[x * 4 + 3] = uint8_t(x == 1 ? 7 : 255);
  // True copies each pixel's fourth byte into the alpha channel, false copies the channel back.
  // Pixel x has its fourth byte at x * 4 + 3, hence row[7] and row[11] below.
  b.SynchronizeRGBA(true);
  EXPECT_EQ(b.Alpha(1, 0), 7);
  EXPECT_FALSE(b.AlphaChannel()->Full());
  b.SetAlpha(1, 0, 255);
  b.SetAlpha(2, 0, 33);
  b.SynchronizeRGBA(false);
  const auto* row = static_cast<const uint8_t*>(b.ScanLine(0));
  EXPECT_EQ(row[7], 255);
  EXPECT_EQ(row[11], 33);
}

TEST(WholeImage, OriginTurnsTheStorageNotThePicture) {
  TIEBitmap b;
  b.SetLocation(ieMemory);
  // The high file threshold keeps the pixels in memory, where the addresses of two rows can be
  // subtracted.
  b.SetMinFileSize(int64_t(1) << 40);
  ASSERT_TRUE(b.Allocate(2, 3, ie8g));
  for (int32_t y = 0; y < 3; ++y) b.SetPixels_ie8(0, y, uint8_t(y + 1));
  b.SetAlpha(0, 0, 9);
  const std::vector<uint8_t> before = PixelBytes(b);
  b.SetOrigin(ieboBOTTOMLEFT);  // its current value
  EXPECT_EQ(PixelBytes(b), before);
  auto* bottomFirst = static_cast<uint8_t*>(b.ScanLine(2));
  // With a bottom-left origin the last picture row has the lowest address, so row 0 lies two row
  // lengths above row 2. After the switch to top-left the same distance is measured the other way
  // round.
  EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(0)) - bottomFirst, 2 * b.RowLen());
  b.SetOrigin(ieboTOPLEFT);
  EXPECT_EQ(b.Origin(), ieboTOPLEFT);
  EXPECT_EQ(PixelBytes(b), before);
  EXPECT_EQ(static_cast<uint8_t*>(b.ScanLine(2)) - static_cast<uint8_t*>(b.ScanLine(0)), 2 * b.RowLen());
}

}  // namespace
