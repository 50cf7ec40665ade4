/*
 * Runs the PSD reader over fixture files and over files put together in memory, and compares
 * pixels, parameters and layers with ImageMagick, Pillow or values worked out by hand. A test
 * fills in the inputs held in a PsdRead, passes it with the file's bytes to ReadPsd and then
 * inspects the same object, where failure shows as its abort flag. The hand-made files join a
 * header, three length-prefixed sections, a compression word and the samples, in that order. Tests
 * that cover the whole load path go through TImageIO instead.
 */
#include "codecs/psd.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codecs/jpeg.h"
#include "codecs/tgapsd_fixtures.h"
#include "imaging/iccprofile.h"
#include "imaging/metadata.h"
#include "imageio/imageio.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

using namespace tgapsdtest;

namespace {

// One object serves one read. Params works both ways: switches such as IsNativePixelFormat must be
// set before ReadPsd, and the values found in the file are there afterwards.
struct PsdRead {
  TIEBitmap Bitmap;
  TIOParamsVals Params;
  TIELayerList Layers;
  // ReadPsd does not clear this flag, so an object used again after a failed read would still
  // report the failure.
  std::atomic<bool> Aborting{false};
};

// WithImage false passes a null bitmap, which asks for the parameters alone; WithList false
// likewise passes no layer list. LoadLayers asks for the layers in place of the merged image.
void ReadPsd(const Bytes& File, PsdRead& r, bool LoadLayers = false, bool WithList = true, bool WithImage = true) {
  TIEMemStream s(File.data(), int64_t(File.size()));
  TProgressRec progress;
  // The progress record dies with this call, so it points at the caller's flag and the outcome can
  // still be read afterwards.
  progress.Aborting = &r.Aborting;
  ReadPSDStream(s, WithImage ? &r.Bitmap : nullptr, r.Params, progress, LoadLayers, WithList ? &r.Layers : nullptr);
}

// PSD numbers are big-endian. The casts keep the low bits only, so a value above 65535 would lose
// its top half here.
Bytes BE16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Builds the 26 header bytes, height before width. The version takes bytes 4 and 5, so a test can
// change it by writing h[5]. The six reserved bytes need parentheses: Bytes{6, 0} would be two
// bytes, 6 and 0.
Bytes PsdHeader(uint16_t Channels, uint32_t Height, uint32_t Width, uint16_t Depth, uint16_t Mode) {
  return Bytes{'8', 'B', 'P', 'S'} + BE16(1) + Bytes(6, 0) + BE16(Channels) + BE32(Height) + BE32(Width) +
         BE16(Depth) + BE16(Mode);
}

// The image's samples in the order of ImageMagick's raw output: grey bytes or little-endian words,
// RGB(A) bytes or words, CMYK ink amounts, 0 or 255 for bits.
Bytes Samples(TIEBitmap& b, bool WithAlpha) {
  Bytes out;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    for (int32_t x = 0; x < b.Width(); ++x) {
      switch (b.PixelFormat()) {
        // One-bit pixels are packed, so they are read through the accessor and not by indexing the
        // row.
        case ie1g: out.push_back(b.Pixels_ie1g(x, y) ? 255 : 0); break;
        case ie8g: out.push_back(row[x]); break;
        case ie16g: out.insert(out.end(), {row[2 * x], row[2 * x + 1]}); break;
        case ie48RGB: out.insert(out.end(), row + 6 * x, row + 6 * x + 6); break;
        case ieCMYK:
          // The bitmap holds CMYK inverted against ImageMagick's ink amounts: a stored 255 is no
          // ink and comes out as 0.
          for (int i = 0; i < 4; ++i) out.push_back(uint8_t(255 - row[4 * x + i]));
          break;
        default: {
          // Going through the colour keeps the result in red, green, blue order whatever the byte
          // order of the row.
          const TRGB c = b.Pixels(x, y);
          out.insert(out.end(), {c.r, c.g, c.b});
          break;
        }
      }
      if (WithAlpha) out.push_back(b.AlphaChannel()->Pixels_ie8(x, y));
    }
  }
  return out;
}

}  // namespace

// Every ImageMagick fixture, read in its own pixel format through the load, equals the merged image
// as ImageMagick decodes it, or as Pillow does where ImageMagick cannot read the file (indexed) or
// changes the colours (it takes the merged colours of a transparent image as matted).
TEST(PsdReader, MatchesImageMagickInTheNativeFormat) {
  testutil::TempDir dir;
  const struct {
    const char* Name;
    TIEPixelFormat Format;
    const char* Map;  // nullptr: Pillow's RGBA
    // Depth asked of ImageMagick, which can differ from the bitmap's: cmyk16_raw.psd is read into
    // 8-bit ieCMYK but compared with 16-bit output.
    int Depth;
    bool Alpha;
  } cases[] = {
      {"grey8.psd", ie8g, "gray", 8, false},       {"grey16_raw.psd", ie16g, "gray", 16, false},
      {"rgb8.psd", ie24RGB, "rgb", 8, false},      {"rgb8_raw.psd", ie24RGB, "rgb", 8, false},
      {"rgb16.psd", ie48RGB, "rgb", 16, false},    {"rgba8.psd", ie24RGB, nullptr, 8, true},
      {"cmyk8.psd", ieCMYK, "cmyk", 8, false},     {"cmyk16_raw.psd", ieCMYK, "cmyk", 16, false},
      {"indexed8.psd", ie8p, nullptr, 8, false},   {"layers3.psd", ie24RGB, nullptr, 8, true},
      {"bitmap10.psd", ie1g, "gray", 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Fixture(c.Name);
    TImageIO io;
    // Must come before the load, otherwise the 16-bit and CMYK files would arrive as ie24RGB and
    // the format check would fail.
    io.SetNativePixelFormat(true);
    io.LoadFromFilePSD(path);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(b.PixelFormat(), c.Format);
    EXPECT_EQ(b.HasAlphaChannel(), c.Alpha);
    if (!c.Map) {
      const Bytes ours = ImageRgba(b), expected = PillowRgba(dir, path);
      EXPECT_TRUE(ours == expected) << FirstDifference(ours, expected);
      continue;
    }
    Bytes expected = MagickRaw(dir, path, c.Map, c.Depth);
    if (c.Format == ieCMYK && c.Depth == 16) {  // the high byte of each sample
      Bytes high;
      // The words are little-endian, so the high byte is the second of each pair: bytes 34 12
      // (hex) give 12. Hence the start at 1.
      for (size_t i = 1; i < expected.size(); i += 2) high.push_back(expected[i]);
      expected = high;
    }
    const Bytes ours = Samples(b, c.Alpha);
    EXPECT_TRUE(ours == expected) << FirstDifference(ours, expected);
  }
}

// Without the native switch, CMYK and 16-bit grey are converted to ie24RGB while a bitmap stays at
// one bit. Pixels are compared for the RGBA file only; the others are checked for format.
TEST(PsdReader, ColourImagesBecomeRgbWithTheirAlpha) {
  testutil::TempDir dir;
  for (const char* name : {"rgba8.psd", "cmyk8.psd", "grey16_raw.psd", "bitmap10.psd"}) {
    SCOPED_TRACE(name);
    TImageIO io;
    io.LoadFromFilePSD(Fixture(name));
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(b.PixelFormat(), std::strcmp(name, "bitmap10.psd") == 0 ? ie1g : ie24RGB);
    if (std::strcmp(name, "rgba8.psd") == 0) {
      const Bytes ours = ImageRgba(b), expected = PillowRgba(dir, Fixture(name));
      EXPECT_TRUE(ours == expected) << FirstDifference(ours, expected);
    }
  }
}

TEST(PsdReader, ResourcesAndHandMadeLayouts) {
  // Resolution 72 dpi and transparent index 5.
  PsdRead idx;
  ReadPsd(testutil::ReadFileBytes(Fixture("indexed_transparent.psd")), idx);
  ASSERT_FALSE(idx.Aborting);
  EXPECT_EQ(idx.Params.DpiX(), 72);
  EXPECT_EQ(idx.Params.DpiY(), 72);
  ASSERT_TRUE(idx.Bitmap.HasAlphaChannel());
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      // The pattern the fixture was drawn with. At (2, 1) the index is 5, so the pixel must be
      // transparent, though its palette colour (5, 250, 15) is still expected.
      const int index = (x + y * 3) % 8;
      EXPECT_EQ(idx.Bitmap.AlphaChannel()->Pixels_ie8(x, y), index == 5 ? 0 : 255);
      EXPECT_EQ(idx.Bitmap.Pixels_ie24RGB(x, y), CreateRGB(uint8_t(index), uint8_t(255 - index), uint8_t(index * 3)));
    }

  // No resolution resource: 96 dpi. A 1-bit image of width 10 fills every column, 1 bits black.
  PsdRead bits;
  ReadPsd(testutil::ReadFileBytes(Fixture("bitmap10.psd")), bits);
  ASSERT_FALSE(bits.Aborting);
  EXPECT_EQ(bits.Params.DpiX(), 96);
  EXPECT_EQ(bits.Params.BitsPerSample, 1);
  EXPECT_TRUE(bits.Bitmap.Pixels_ie1g(8, 0));  // second byte 0x40: column 8 white, column 9 black
  EXPECT_FALSE(bits.Bitmap.Pixels_ie1g(9, 0));
  EXPECT_FALSE(bits.Bitmap.Pixels_ie1g(8, 1));  // second byte 0xC0: both black
  EXPECT_FALSE(bits.Bitmap.Pixels_ie1g(9, 1));

  // 16-bit Lab: the high bytes, a and b centred on 0.
  PsdRead lab;
  lab.Params.IsNativePixelFormat = true;
  ReadPsd(testutil::ReadFileBytes(Fixture("lab16.psd")), lab);
  ASSERT_FALSE(lab.Aborting);
  ASSERT_EQ(lab.Bitmap.PixelFormat(), ieCIELab);
  // L, a, b of each pixel in row order. L stays unsigned, while a high byte h of a or b becomes h
  // - 128, so 0x00 gives -128 and 0xFF gives 127.
  const int expected[4][3] = {{0x00, 0, 0}, {0x80, -128, 127}, {0xFF, 127, -112}, {0x40, 16, -16}};
  for (int i = 0; i < 4; ++i) {
    // The image is two pixels wide, so entry 2 is at (0, 1).
    const TCIELab p = lab.Bitmap.Pixels_ieCIELab(i % 2, i / 2);
    EXPECT_EQ(p.l, expected[i][0]);
    EXPECT_EQ(p.a, expected[i][1]);
    EXPECT_EQ(p.b, expected[i][2]);
  }
}

TEST(PsdReader, ThumbnailIptcXmpAndProfileResources) {
  TIEBitmap small(16, 8, ie24RGB);
  small.Fill(0x204080);
  TIOParamsVals jpegParams;
  std::atomic<bool> failed{false};
  TProgressRec progress;
  progress.Aborting = &failed;
  TMemoryStream jpeg;
  WriteJpegStream(jpeg, small, jpegParams, progress);
  ASSERT_FALSE(failed);
  // One image resource: signature, id, an empty name padded to two bytes, the data's length and
  // the data. The length leaves out the padding byte that follows odd data: the 33-byte XMP text
  // is stored in 34 bytes, and a reader that forgot this would look for the next signature one
  // byte early.
  auto resource = [](uint16_t Id, const Bytes& Data) {
    return Bytes{'8', 'B', 'I', 'M'} + BE16(Id) + Bytes{0, 0} + BE32(uint32_t(Data.size())) + Data +
           Bytes(Data.size() & 1, 0);
  };
  // The JPEG starts after a 28-byte thumbnail header. The header is all zeros here, so the
  // expected width of 16 can come only from the JPEG.
  const Bytes thumb = Bytes(28, 0) + Bytes(jpeg.Bytes().begin(), jpeg.Bytes().end());
  // One IPTC dataset: the 0x1C marker, record 2, dataset 5, a two-byte length of 5 and the text.
  const Bytes iptc = {0x1C, 2, 5, 0, 5, 'T', 'i', 't', 'l', 'e'};
  const std::string xmp = "<x:xmpmeta><rdf:RDF/></x:xmpmeta>";
  // Not a real profile: the test wants the bytes kept at their full length and not marked as
  // applied.
  const Bytes icc(200, 0x33);
  const Bytes resources = resource(1036, thumb) + resource(1028, iptc) + resource(1060, Bytes(xmp.begin(), xmp.end())) +
                          resource(1039, icc);
  // A grey image of 3 by 2, so the raw data is six samples. The colour mode and layer sections are
  // empty but still need their zero lengths.
  const Bytes file = PsdHeader(1, 2, 3, 8, 1) + BE32(0) + BE32(uint32_t(resources.size())) + resources + BE32(0) +
                     BE16(0) + Bytes(6, 100);
  PsdRead r;
  ReadPsd(file, r);
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Bitmap.Width(), 3);
  ASSERT_NE(r.Params.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(r.Params.EXIF_Bitmap()->Width(), 16);
  EXPECT_EQ(r.Params.IPTC_Info().Count(), 1);
  EXPECT_EQ(r.Params.XMP_Info, xmp);
  EXPECT_EQ(r.Params.InputICCProfile().RawLength(), 200);
  EXPECT_FALSE(r.Params.InputICCProfile().IsApplied());
  // Asked for the thumbnail: it becomes the image.
  PsdRead t;
  // The thumbnail is 16 by 8 and the merged image 3 by 2, so the size alone tells which one was
  // delivered.
  t.Params.SetGetThumbnail(true);
  ReadPsd(file, t);
  ASSERT_FALSE(t.Aborting);
  EXPECT_EQ(t.Bitmap.Width(), 16);
  EXPECT_EQ(t.Bitmap.Height(), 8);
}

TEST(PsdReader, LayersAreReadWhenWantedOrSingle) {
  testutil::TempDir dir;
  const Bytes layered = testutil::ReadFileBytes(Fixture("layers3.psd"));
  // Asked for: both layers at their places, with their transparency; the merged image is not read.
  PsdRead wanted;
  wanted.Params.IsNativePixelFormat = true;
  ReadPsd(layered, wanted, true);
  ASSERT_FALSE(wanted.Aborting);
  ASSERT_EQ(wanted.Layers.size(), 2u);
  EXPECT_TRUE(wanted.Bitmap.IsEmpty());
  // Left, top, width and height of each layer.
  const int places[2][4] = {{5, 4, 20, 12}, {20, 10, 9, 7}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TIELayer& l = *wanted.Layers[i];
    EXPECT_EQ(l.PosX, places[i][0]);
    EXPECT_EQ(l.PosY, places[i][1]);
    EXPECT_EQ(l.Bitmap->Width(), places[i][2]);
    EXPECT_EQ(l.Bitmap->Height(), places[i][3]);
    EXPECT_TRUE(l.Visible);
    EXPECT_EQ(l.Transparency, 255);
    const Bytes ours = ImageRgba(*l.Bitmap);
    // ImageMagick's frame 0 is the merged image, so layer i is frame i + 1.
    const Bytes expected = MagickRaw(dir, Fixture("layers3.psd"), "rgba", 8, int(i + 1));
    EXPECT_TRUE(ours == expected) << FirstDifference(ours, expected);
  }
  // Not asked for: several layers are skipped, a single one is read beside the merged image.
  PsdRead several;
  ReadPsd(layered, several);
  EXPECT_TRUE(several.Layers.empty());
  EXPECT_FALSE(several.Bitmap.IsEmpty());
  PsdRead single;
  ReadPsd(testutil::ReadFileBytes(Fixture("rgba8.psd")), single);
  ASSERT_EQ(single.Layers.size(), 1u);
  EXPECT_TRUE(single.Layers[0]->Bitmap->HasAlphaChannel());
  EXPECT_FALSE(single.Bitmap.IsEmpty());
  // ZIP-compressed layer channels give nothing: the layer goes, the merged image stays.
  PsdRead zip;
  ReadPsd(testutil::ReadFileBytes(Fixture("rgb8.psd")), zip);
  EXPECT_FALSE(zip.Aborting);
  EXPECT_TRUE(zip.Layers.empty());
  EXPECT_FALSE(zip.Bitmap.IsEmpty());
  // Parameters only.
  PsdRead params;
  ReadPsd(layered, params, false, false, false);
  EXPECT_FALSE(params.Aborting);
  EXPECT_EQ(params.Params.Width, 37);
  // Three colours and the alpha.
  EXPECT_EQ(params.Params.SamplesPerPixel, 4);
  EXPECT_EQ(params.Params.BitsPerSample, 8);
}

TEST(PsdReader, SingleLayerAlphaIsPlacedOnTheCanvas) {
  TIELayer layer;
  layer.Bitmap->Allocate(3, 2, ie24RGB);
  // The alpha values run from 10 to 15, all different and none zero, so a shifted row or column
  // cannot pass for the right one or for the empty canvas.
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) layer.Bitmap->AlphaChannel()->SetPixels_ie8(x, y, uint8_t(10 + x + 3 * y));
  // Wholly inside, cut at the left edge, and overlapping the canvas only at its last pixel.
  const struct {
    int32_t PosX, PosY;
  } places[] = {{2, 1}, {-1, 0}, {5, 3}};
  for (const auto& p : places) {
    SCOPED_TRACE(std::to_string(p.PosX) + "," + std::to_string(p.PosY));
    layer.PosX = p.PosX;
    layer.PosY = p.PosY;
    auto canvas = PSDLayerAlphaOnCanvas(layer, 6, 4);
    ASSERT_NE(canvas, nullptr);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        // Canvas to layer coordinates. With the layer at (-1, 0), canvas pixel (0, 0) is layer
        // pixel (1, 0) and must hold 11.
        const int32_t lx = x - p.PosX, ly = y - p.PosY;
        const int expected = lx >= 0 && lx < 3 && ly >= 0 && ly < 2 ? 10 + lx + 3 * ly : 0;
        EXPECT_EQ(canvas->Pixels_ie8(x, y), expected) << x << "," << y;
      }
  }
}

TEST(PsdReader, RefusedLayoutsAndDamage) {
  // Zero lengths for the colour mode, resource and layer sections.
  const Bytes sections = BE32(0) + BE32(0) + BE32(0);
  // The cases about version, depth, mode, channels and ZIP carry as many sample bytes as their
  // header calls for, such as 48 for three channels of 2 by 2 at 32 bits, so they cannot fail
  // merely for being short. The remaining cases are short on purpose.
  const struct {
    const char* What;
    Bytes File;
  } cases[] = {
      {"version 2", [] { Bytes h = PsdHeader(3, 2, 2, 8, 3); h[5] = 2; return h; }() + sections + BE16(0) + Bytes(12, 1)},
      {"depth 32", PsdHeader(3, 2, 2, 32, 3) + sections + BE16(0) + Bytes(48, 1)},
      {"depth 16 indexed", PsdHeader(1, 2, 2, 16, 2) + sections + BE16(0) + Bytes(8, 1)},
      {"mode 5", PsdHeader(1, 2, 2, 8, 5) + sections + BE16(0) + Bytes(4, 1)},
      {"depth 8 bitmap mode", PsdHeader(1, 2, 2, 8, 0) + sections + BE16(0) + Bytes(4, 1)},
      {"ZIP merged data", PsdHeader(1, 2, 2, 8, 1) + sections + BE16(2) + Bytes(4, 1)},
      {"25 channels", PsdHeader(25, 2, 2, 8, 1) + sections + BE16(0) + Bytes(100, 1)},
      {"RGB in two channels", PsdHeader(2, 2, 2, 8, 3) + sections + BE16(0) + Bytes(8, 1)},
      {"resources past the end", PsdHeader(1, 2, 2, 8, 1) + BE32(0) + BE32(5000) + Bytes(8, 0)},
      {"layer section past the end", PsdHeader(1, 2, 2, 8, 1) + BE32(0) + BE32(0) + BE32(5000) + Bytes(8, 0)},
      {"PackBits table past the end", PsdHeader(1, 2, 2, 8, 1) + sections + BE16(1) + BE16(2)},
      {"run count past the end", PsdHeader(1, 2, 2, 8, 1) + sections + BE16(1) + BE16(2) + BE16(200) + Bytes(4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    PsdRead r;
    ReadPsd(c.File, r);
    EXPECT_TRUE(r.Aborting);
  }

  // A row whose runs would overflow it, and one whose copy runs past its bytes, stay in their rows;
  // the rows decoded before the damage are kept without failing.
  const Bytes overflow = PsdHeader(1, 2, 2, 8, 1) + sections + BE16(1) + BE16(3) + BE16(2) + Bytes{0xFD, 7, 0x7F, 9} +
                         Bytes{0x01, 4};
  PsdRead r;
  ReadPsd(overflow, r);
  ASSERT_EQ(r.Bitmap.Width(), 2);
  // 0xFD repeats the next byte 257 - 253 = 4 times, but the row has room for two. Its three bytes
  // end with 0x7F, a copy of 128 bytes with none left in the row.
  EXPECT_EQ(r.Bitmap.Pixels_ie8(1, 0), 7);
  EXPECT_FALSE(r.Aborting);
}

TEST(PsdReader, HugeDeclaredSizesFailWithoutAllocating) {
  // 24 channels x 30000 rows in 1 KB, PackBits and raw.
  for (uint16_t compression : {1, 0}) {
    SCOPED_TRACE(compression);
    // Header, sections and compression word take 40 bytes, leaving 984 after the resize. PackBits
    // would need a table of 24 x 30000 two-byte counts, 1440000 bytes, and raw data 30000 bytes
    // for a single row of one channel.
    Bytes f = PsdHeader(24, 30000, 30000, 8, 1) + BE32(0) + BE32(0) + BE32(0) + BE16(compression);
    f.resize(1024, 0x11);
    PsdRead r;
    // The read happens inside the measured call, so r is filled in before the next check. One
    // channel at the declared size would take 900 million bytes, against a limit of 1 MiB.
    EXPECT_LT(LargestImageAllocation([&] { ReadPsd(f, r); }), 1 << 20);
    EXPECT_TRUE(r.Aborting);
  }
}

TEST(PsdReader, DamagedCopiesNeverCrash) {
  const std::vector<Bytes> sources = AllFixtures(".psd");
  // Without enough sources the loop over damaged copies would pass while testing little.
  ASSERT_GT(sources.size(), 10u);
  DamagedCopies(sources, 24, 600, [](TStream& s, std::atomic<bool>& aborting) {
    TIEBitmap b;
    TIOParamsVals params;
    TIELayerList layers;
    TProgressRec progress;
    progress.Aborting = &aborting;
    // The parity of the size decides whether layers are asked for, so both paths get damaged
    // input.
    ReadPSDStream(s, &b, params, progress, (s.Size() & 1) != 0, &layers);
    // When layers are delivered the merged image may not have been read, so its size is compared
    // only without them.
    if (!aborting && layers.empty()) {
      EXPECT_EQ(b.Width(), params.Width);
      EXPECT_LE(b.Height(), params.Height);  // raw data cut short give the rows they hold
    }
  });
}

// A layer's blend mode key becomes its drawing operation; keys without one are drawn as normal.
TEST(PsdReader, LayerBlendModesBecomeOperations) {
  Bytes file = testutil::ReadFileBytes(Fixture("layers3.psd"));
  const std::string normal = "8BIMnorm";
  std::vector<size_t> at;
  // Adding on the left keeps memcmp inside the file and avoids the unsigned wrap that a
  // subtraction would give for a very short one.
  for (size_t i = 0; i + normal.size() <= file.size(); ++i)
    if (std::memcmp(&file[i], normal.data(), normal.size()) == 0) at.push_back(i);
  // Exactly one match for each layer; a chance match elsewhere would make the writes below damage
  // other data.
  ASSERT_EQ(at.size(), 2u);
  // Keys are four characters padded with spaces. "diss" has no operation of its own and falls back
  // to ielNormal.
  const struct {
    const char* First;
    const char* Second;
    TIERenderOperation Want[2];
  } cases[] = {
      {"over", "lum ", {ielOverlay, ielLuminosity}},
      {"mul ", "diff", {ielMul, ielSub}},
      {"diss", "norm", {ielNormal, ielNormal}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.First);
    // Skips the 8BIM signature and overwrites the key in place. The length does not change, so no
    // section size needs updating, and the positions stay valid for the next case.
    std::memcpy(&file[at[0] + 4], c.First, 4);
    std::memcpy(&file[at[1] + 4], c.Second, 4);
    PsdRead r;
    r.Params.IsNativePixelFormat = true;
    ReadPsd(file, r, true);
    ASSERT_FALSE(r.Aborting);
    ASSERT_EQ(r.Layers.size(), 2u);
    EXPECT_EQ(r.Layers[0]->Operation, c.Want[0]);
    EXPECT_EQ(r.Layers[1]->Operation, c.Want[1]);
  }
}
