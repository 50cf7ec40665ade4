/*
 * Feeds icon and cursor fixtures, and cut or altered copies of them, to ReadICOStream and
 * ReadCURStream, then checks the pixels, mask, parameters and abort flag that come back. Every
 * read goes through ReadIcon, which sets up the stream and progress record and gathers the results
 * in an IconRead. ExpectIcon compares such a result with an RGBA picture decoded by an outside
 * tool, after adjusting the colours wanted for transparent pixels. The parameter object belongs to
 * the test, so a field set before one read still holds for the next read that uses it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "codecs/bmp.h"
#include "codecs/raster_fixtures.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// Icons and cursors laid out by tests/data/make_bmp_pcx_fixtures.py (1 to 32 bits with AND masks,
// a PNG entry, a 256-pixel entry, cursors with hotspots), compared with winicontopam and Pillow.

namespace {

using rastertest::Bytes;
using rastertest::Fixture;
using rastertest::Rgba;

// Bitmap exists from the start because the readers fill it by reference. Mask stays null unless
// the reader creates one, and that null is itself a result the tests check.
struct IconRead {
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
  std::unique_ptr<TIEBitmap> Mask;
  bool Aborted = false;
};

struct Options {
  bool Cursor = false;
  bool Preview = false;
  bool Native = false;
  bool IgnoreAlpha = false;
  int32_t Index = 0;
};

// Params goes both ways: settings such as ICO_Background or IsResource must be set before the
// call, and the sizes, depths and hotspots found are read from it afterwards. An exception from
// the reader passes straight through, so the caller then gets no IconRead. Png is used for icons
// only.
IconRead ReadIcon(const Bytes& Data, TIOParamsVals& Params, const Options& o = {},
                  const TIEEmbeddedPNGReader& Png = nullptr) {
  IconRead r;
  TIEMemStream s(Data.data(), int64_t(Data.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  // Both fields are overwritten on every call, so a Params object used again can't carry over the
  // index or native setting of an earlier read. Tests choose them through Options.
  Params.IsNativePixelFormat = o.Native;
  Params.SetImageIndex(o.Index);
  if (o.Cursor)
    ReadCURStream(s, *r.Bitmap, Params, o.Preview, progress, r.Mask, o.IgnoreAlpha);
  else
    ReadICOStream(s, *r.Bitmap, Params, o.Preview, progress, r.Mask, o.IgnoreAlpha, Png);
  // The flag is a local that the progress record points to, so its value has to be copied out
  // before returning.
  r.Aborted = aborting;
  return r;
}

// What the reader gives for a reference decoding: opaque pixels as they are; transparent ones
// with mask 0 and, in palette images, the white background (1 bit: the colour bit inverted).
void ExpectIcon(const IconRead& r, const Rgba& ref, int Bits, bool Cursor) {
  // A size mismatch leaves the helper here, before the loops index both pictures with the
  // reference's dimensions.
  ASSERT_EQ(r.Bitmap->Width(), ref.W);
  ASSERT_EQ(r.Bitmap->Height(), ref.H);
  bool anyTransparent = false;
  for (size_t i = 3; i < ref.Px.size(); i += 4) anyTransparent = anyTransparent || ref.Px[i] != 255;
  // The mask must be there exactly when it is needed: an icon with no transparent pixel must give
  // none, while a cursor must give one even if it is fully opaque.
  EXPECT_EQ(r.Mask != nullptr, anyTransparent || Cursor);
  const Rgba got = rastertest::FromBitmap(*r.Bitmap, r.Mask.get());
  int64_t bad = 0;
  for (int32_t y = 0; y < ref.H; ++y)
    for (int32_t x = 0; x < ref.W; ++x) {
      const uint8_t* e = ref.At(x, y);
      const uint8_t* g = got.At(x, y);
      uint8_t want[4] = {e[0], e[1], e[2], e[3]};
      // At 24 and 32 bits no case applies, so a transparent pixel must keep the colour the
      // reference gives it.
      if (e[3] == 0 && (Bits == 4 || Bits == 8)) want[0] = want[1] = want[2] = 255;
      // One channel stands for all three because these entries are black and white: a transparent
      // black pixel (0) is wanted as 255, a white one as 0. Entries with other colours have to be
      // compared with Bits 8 instead.
      if (e[3] == 0 && Bits == 1) want[0] = want[1] = want[2] = uint8_t(255 - e[0]);
      // The count goes up only on a mismatch, and just the first three are printed. The check
      // after the loops still reports the total.
      if (std::memcmp(g, want, 4) != 0 && bad++ < 3)
        ADD_FAILURE() << x << "," << y << ": " << int(g[0]) << " " << int(g[1]) << " " << int(g[2]) << " "
                      << int(g[3]) << " want " << int(want[0]) << " " << int(want[1]) << " " << int(want[2]) << " "
                      << int(want[3]);
    }
  EXPECT_EQ(bad, 0);
}

Rgba Winicontopam(const std::string& File, int Image = 0) {
  return rastertest::PamDecode("winicontopam -image=" + std::to_string(Image) + " " + testutil::ShellQuote(File));
}

TEST(IcoTest, EntriesMatchWinicontopamAndPillow) {
  struct Case {
    const char* File;
    int Index, Bits;
    bool Pillow;  // Pillow takes 32-bit transparency from the alpha bytes even when all are 0
  } cases[] = {
      {"ico_1.ico", 0, 1, true},  {"ico_4.ico", 0, 4, true},        {"ico_8.ico", 0, 8, true},
      {"ico_24.ico", 0, 24, true}, {"ico_32.ico", 0, 32, true},      {"ico_32_and.ico", 0, 32, false},
      {"ico_4_odd.ico", 0, 4, true}, {"ico_multi.ico", 1, 4, false}, {"ico_multi.ico", 2, 24, false},
      {"ico_256bmp.ico", 0, 1, true}, {"ico_256bmp.ico", 1, 24, false},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) files.push_back(Fixture(c.File));
  // Files with two cases are listed twice, but the result is looked up by path and holds one
  // picture per file. No entry index can be passed, unlike with Winicontopam.
  const auto pillow = rastertest::PillowDecode(files);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.File) + " #" + std::to_string(c.Index));
    TIOParamsVals params;
    Options o;
    o.Index = c.Index;
    IconRead r = ReadIcon(testutil::ReadFileBytes(Fixture(c.File)), params, o);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(r.Bitmap->PixelFormat(), c.Bits == 1 ? ie1g : ie24RGB);
    // The parameters describe the entry and not the bitmap made from it: a 4-bit entry reports 4
    // bits and 1 sample although its bitmap is ie24RGB, and a 32-bit entry reports 8 bits and 4
    // samples.
    EXPECT_EQ(params.BitsPerSample, c.Bits > 8 ? 8 : c.Bits);
    EXPECT_EQ(params.SamplesPerPixel, c.Bits == 32 ? 4 : c.Bits == 24 ? 3 : 1);
    ExpectIcon(r, Winicontopam(Fixture(c.File), c.Index), c.Bits, false);
    if (c.Pillow) ExpectIcon(r, pillow.at(Fixture(c.File)), c.Bits, false);
  }
}

TEST(IcoTest, DirectoryParametersAndPngEntries) {
  TIOParamsVals params;
  Options o;
  o.Index = 1;
  IconRead r = ReadIcon(testutil::ReadFileBytes(Fixture("ico_multi.ico")), params, o);
  ASSERT_FALSE(r.Aborted);
  // Entry 0 (a PNG whose size bytes are 0) is not listed.
  EXPECT_EQ(params.ICO_Sizes[0].cx, 0);
  EXPECT_EQ(params.ICO_Sizes[1].cx, 16);
  EXPECT_EQ(params.ICO_Sizes[2].cy, 16);
  EXPECT_EQ(params.ICO_BitCount[1], 4);
  EXPECT_EQ(params.ICO_BitCount[2], 24);
  EXPECT_EQ(params.ICO_BitCount[3], 0);
  // The PNG entry is handed over as exactly its bytes, with the preview flag.
  const Bytes file = testutil::ReadFileBytes(Fixture("ico_multi.ico"));
  // Starts at a size no stream can have, so the comparison below fails if the PNG reader is never
  // called.
  int64_t handedSize = -1;
  bool handedPreview = false;
  uint8_t first[8] = {};
  // Stands in for a PNG decoder: it records what it was given and allocates a small image. Its
  // return value tells the icon reader whether the entry was decoded.
  TIEEmbeddedPNGReader png = [&](TStream& s, TIEBitmap& b, TIOParamsVals&, TProgressRec&, bool preview) {
    handedSize = s.Size();
    handedPreview = preview;
    s.Read(first, 8);
    return b.Allocate(2, 2, ie24RGB);
  };
  o.Index = 0;
  o.Preview = true;
  r = ReadIcon(file, params, o, png);
  EXPECT_FALSE(r.Aborted);
  EXPECT_TRUE(handedPreview);
  // The directory header takes 6 bytes, and the entry's byte count lies 8 bytes into the entry.
  // Equality shows that the stream ends with the entry and not with the file.
  EXPECT_EQ(handedSize, int64_t(rastertest::LE32At(file, 6 + 8)));
  // A PNG signature has the letter P as its second byte, so the stream must start at the entry's
  // first byte.
  EXPECT_EQ(first[1], 'P');
  EXPECT_FALSE(r.Mask);
  // A PNG reader that fails, or none: the entry fails cleanly.
  o.Preview = false;
  r = ReadIcon(file, params, o, [](TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&, bool) { return false; });
  EXPECT_TRUE(r.Aborted);
  r = ReadIcon(file, params, o);
  EXPECT_TRUE(r.Aborted);
  EXPECT_TRUE(r.Bitmap->IsEmpty());
}

TEST(IcoTest, NativeFormatsKeepIndexes) {
  for (const char* f : {"ico_4.ico", "ico_8.ico"}) {
    SCOPED_TRACE(f);
    TIOParamsVals params;
    Options o;
    o.Native = true;
    IconRead r = ReadIcon(testutil::ReadFileBytes(Fixture(f)), params, o);
    ASSERT_FALSE(r.Aborted);
    // Both depths come out with one byte per pixel; 4-bit indexes are not kept packed.
    ASSERT_EQ(r.Bitmap->PixelFormat(), ie8p);
    ASSERT_TRUE(r.Mask);
    const Rgba ref = Winicontopam(Fixture(f));
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        if (ref.At(x, y)[3] == 0) {
          // Under a transparent pixel only the mask is checked, since the colour there depends on
          // how the reader paints it.
          EXPECT_EQ(r.Mask->Pixels_ie8(x, y), 0);
          continue;
        }
        const TRGB c = r.Bitmap->Pixels(x, y);
        EXPECT_EQ(c.r, ref.At(x, y)[0]);
        EXPECT_EQ(c.b, ref.At(x, y)[2]);
      }
  }
}

TEST(IcoTest, BackgroundAndBitmapsThroughTheIconEntry) {
  // A non-white background keeps 1-bit colour bits and paints transparent palette pixels.
  TIOParamsVals params;
  // The members are in the order blue, green, red, so this is red 30 and blue 10, as the checks
  // below expect.
  params.ICO_Background = TRGB{10, 20, 30};
  IconRead r = ReadIcon(testutil::ReadFileBytes(Fixture("ico_4.ico")), params);
  const Rgba ref = Winicontopam(Fixture("ico_4.ico"));
  // The painting checks mean something only if this corner pixel is transparent in the fixture.
  ASSERT_EQ(ref.At(0, 0)[3], 0);
  EXPECT_EQ(r.Bitmap->Pixels(0, 0).r, 30);
  EXPECT_EQ(r.Bitmap->Pixels(0, 0).b, 10);
  r = ReadIcon(testutil::ReadFileBytes(Fixture("ico_1.ico")), params);
  const Rgba ref1 = Winicontopam(Fixture("ico_1.ico"));
  // The background set above still applies. The pixel must equal the reference's own colour,
  // without the inversion ExpectIcon wants under the default background.
  EXPECT_EQ(r.Bitmap->Pixels(0, 0).r, ref1.At(0, 0)[0]);
  // A stream that starts with "BM" is a bitmap file.
  TIOParamsVals p2;
  r = ReadIcon(testutil::ReadFileBytes(Fixture("bmp_im4_argb32.bmp")), p2);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.Bitmap->Width(), 13);
  EXPECT_TRUE(r.Mask);
  // A resource image: the entry's bytes alone.
  const Bytes file = testutil::ReadFileBytes(Fixture("ico_8.ico"));
  TIOParamsVals p3;
  p3.IsResource = true;
  // Skips the 6-byte header and the single 16-byte entry, 22 bytes in all. The offset holds only
  // for a file with one entry.
  r = ReadIcon(Bytes(file.begin() + 22, file.end()), p3);
  ASSERT_FALSE(r.Aborted);
  ExpectIcon(r, Winicontopam(Fixture("ico_8.ico")), 8, false);
  // With no directory to read, the size has to come from the image data itself.
  EXPECT_EQ(p3.ICO_Sizes[0].cx, 16);
}

TEST(CurTest, CursorsKeepHotspotsAndAlwaysAMask) {
  struct Case {
    const char* File;
    const char* Twin;  // the icon of the same entry data
    int Bits, HotX, HotY;
  } cases[] = {{"cur_1.cur", "ico_1.ico", 1, 3, 5}, {"cur_8.cur", "ico_8.ico", 8, 7, 9},
               {"cur_bad2col.cur", "ico_8.ico", 8, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    TIOParamsVals params;
    Options o;
    o.Cursor = true;
    IconRead r = ReadIcon(testutil::ReadFileBytes(Fixture(c.File)), params, o);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(params.CUR_XHotSpot, c.HotX);
    EXPECT_EQ(params.CUR_YHotSpot, c.HotY);
    // A cursor's directory entry holds the hotspot where an icon's has planes and bit count, so
    // the depth must come from the image header. For cur_8.cur the directory would give 9 instead
    // of 8.
    EXPECT_EQ(params.BitsPerSample, c.Bits);
    EXPECT_EQ(r.Bitmap->PixelFormat(), c.Bits == 1 ? ie1g : ie24RGB);
    ExpectIcon(r, Winicontopam(Fixture(c.Twin)), c.Bits, true);
  }
  // An opaque cursor still returns its mask; an opaque icon none.
  Bytes opaque = testutil::ReadFileBytes(Fixture("cur_8.cur"));
  // A 16-pixel AND row takes 2 bytes, padded to 4, so the mask is the last 64 bytes of the file.
  // Zeros there make every pixel opaque.
  const size_t andStart = opaque.size() - 16 * 4;
  std::fill(opaque.begin() + long(andStart), opaque.end(), 0);
  TIOParamsVals params;
  Options o;
  o.Cursor = true;
  EXPECT_TRUE(ReadIcon(opaque, params, o).Mask);
  // Byte 2 is the low byte of the type: 2 for cursors, 1 for icons. The entry keeps its hotspot
  // values, now in the place of planes and bit count, and must still be read.
  opaque[2] = 1;
  o.Cursor = false;
  IconRead r = ReadIcon(opaque, params, o);
  ASSERT_FALSE(r.Aborted);
  EXPECT_FALSE(r.Mask);
}

// 1-bit entries of other colours than black and white come through in colour, their transparent
// pixels painted with the background as in 4- and 8-bit entries; white then black stays bilevel.
TEST(IcoTest, OneBitEntriesKeepTheirColours) {
  struct Case {
    const char* File;
    const char* Twin;  // the icon of the same entry data
    bool Cursor, Bilevel;
  } cases[] = {{"ico_1_colours.ico", "ico_1_colours.ico", false, false},
               {"ico_1_wb.ico", "ico_1_wb.ico", false, true},
               {"cur_1_colours.cur", "ico_1_colours.ico", true, false}};
  const auto pillow = rastertest::PillowDecode({Fixture("ico_1_colours.ico"), Fixture("ico_1_wb.ico")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    TIOParamsVals params;
    Options o;
    o.Cursor = c.Cursor;
    IconRead r = ReadIcon(testutil::ReadFileBytes(Fixture(c.File)), params, o);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(params.BitsPerSample, 1);
    EXPECT_EQ(r.Bitmap->PixelFormat(), c.Bilevel ? ie1g : ie24RGB);
    // Passing 8 for the coloured entries makes ExpectIcon want white under transparent pixels;
    // passing 1 would make it want the inverted red value.
    const int paint = c.Bilevel ? 1 : 8;  // how ExpectIcon paints transparent pixels
    ExpectIcon(r, Winicontopam(Fixture(c.Twin)), paint, c.Cursor);
    if (!c.Cursor) ExpectIcon(r, pillow.at(Fixture(c.File)), paint, false);
    if (c.Cursor) continue;
    // Native: the indexes with the two colours as palette.
    o.Native = true;
    IconRead n = ReadIcon(testutil::ReadFileBytes(Fixture(c.File)), params, o);
    ASSERT_FALSE(n.Aborted);
    // A black and white entry is ie1g with or without the native setting, so only the coloured one
    // has a palette to check.
    ASSERT_EQ(n.Bitmap->PixelFormat(), c.Bilevel ? ie1g : ie8p);
    if (c.Bilevel) continue;
    EXPECT_EQ(n.Bitmap->PaletteUsed(), 2);
    const Rgba ref = Winicontopam(Fixture(c.File));
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x) {
        if (ref.At(x, y)[3] == 0) continue;
        EXPECT_EQ(n.Bitmap->Pixels(x, y), CreateRGB(ref.At(x, y)[0], ref.At(x, y)[1], ref.At(x, y)[2]));
      }
  }
}

TEST(IcoTest, BadDirectoriesAndUnsupportedDepths) {
  const Bytes ico8 = testutil::ReadFileBytes(Fixture("ico_8.ico"));
  // The cuts follow the layout of ico_8.ico: 22 bytes of directory, a 40-byte image header, 1024
  // bytes of palette, then 16-byte rows. Keeping 15 bytes ends inside the directory entry, 40
  // leaves 18 bytes of the image header, and the last case stops one byte short of the first row.
  struct Case {
    const char* Name;
    Bytes File;
    int Index;
    bool Cursor;
  } cases[] = {
      {"empty directory", {0, 0, 1, 0, 0, 0}, 0, false},
      {"empty cursor directory", {0, 0, 2, 0, 0, 0}, 0, true},
      {"index beyond the directory", ico8, 1, false},
      {"negative index", ico8, -1, true},
      {"directory cut", Bytes(ico8.begin(), ico8.begin() + 15), 0, false},
      {"entry past the end", Bytes(ico8.begin(), ico8.begin() + 40), 0, false},
      {"pixels cut before a whole row", Bytes(ico8.begin(), ico8.begin() + 22 + 40 + 1024 + 15), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParamsVals params;
    Options o;
    o.Index = c.Index;
    o.Cursor = c.Cursor;
    IconRead r = ReadIcon(c.File, params, o);
    EXPECT_TRUE(r.Aborted);
  }
  // Colour rows cut: the image holds the whole rows present, the bottom ones.
  {
    TIOParamsVals p;
    IconRead whole = ReadIcon(ico8, p);
    // The entry ends with 256 bytes of colour rows and 64 of AND rows. Taking away 300 leaves 20,
    // which is one whole row of 16 and a partial one that is dropped.
    IconRead r = ReadIcon(Bytes(ico8.begin(), ico8.end() - 300), p);
    ASSERT_FALSE(r.Aborted);
    ASSERT_EQ(r.Bitmap->Height(), 1);
    // Rows are stored bottom first, so the one that survives is row 15 of the full image.
    for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(r.Bitmap->Pixels(x, 0), whole.Bitmap->Pixels(x, 15));
  }
  // 32 bits with every alpha byte 0 and the AND rows cut off: opaque, not invisible.
  {
    Bytes cut = testutil::ReadFileBytes(Fixture("ico_32_and.ico"));
    cut.resize(cut.size() - 16 * 4);
    TIOParamsVals p;
    IconRead r = ReadIcon(cut, p);
    ASSERT_FALSE(r.Aborted);
    EXPECT_FALSE(r.Mask);
    EXPECT_EQ(r.Bitmap->Width(), 16);
  }
  // A 2-bit entry: native raises, otherwise the read fails with the image empty.
  Bytes two = ico8;
  // The image header starts at 22 and its bit count lies 14 bytes in; the low byte changes the
  // depth from 8 to 2.
  two[22 + 14] = 2;
  TIOParamsVals params;
  Options o;
  o.Native = true;
  EXPECT_THROW(ReadIcon(two, params, o), Exception);
  // EXPECT_THROW checks only the type, so the read is repeated to compare the message.
  try {
    ReadIcon(two, params, o);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported pixel format");
  }
  o.Native = false;
  IconRead r = ReadIcon(two, params, o);
  EXPECT_TRUE(r.Aborted);
  EXPECT_TRUE(r.Bitmap->IsEmpty());
}

TEST(IcoTest, DamagedCopiesNeverCrash) {
  std::vector<Bytes> sources;
  for (const char* f : {"ico_1.ico", "ico_4_odd.ico", "ico_8.ico", "ico_24.ico", "ico_32.ico", "ico_multi.ico",
                        "cur_1.cur", "cur_bad2col.cur", "ico_1_colours.ico"})
    sources.push_back(testutil::ReadFileBytes(Fixture(f)));
  rastertest::DamagedCopies(sources, 600, 99, [](const Bytes& d) {
    TIOParamsVals params;
    Options o;
    // The length is tested first because a damaged copy may be too short to have a type byte.
    o.Cursor = d.size() > 2 && d[2] == 2;
    // Derives an index from 0 to 2 from the length, so a run is repeatable and can reach the later
    // entries of ico_multi.ico. A copy of 1406 bytes gives 2, which is past the end for a file
    // with one entry and must then abort.
    o.Index = int32_t(d.size() % 3);
    // A damaged copy may end in three ways: aborted, read with an image that isn't empty, or an
    // Exception with exactly this message.
    try {
      IconRead r = ReadIcon(d, params, o);
      if (!r.Aborted) {
        EXPECT_FALSE(r.Bitmap->IsEmpty());
      }
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Unsupported pixel format");
    }
  });
}

}  // namespace
