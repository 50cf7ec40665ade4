// Vector-object and layers-and-objects files drawn through the Qt renderer: the objects' extent,
// painted and unpainted pixels, pictures, and conversions whose pages show the objects.
#include <gtest/gtest.h>

#include <QString>
#include <filesystem>
#include <random>
#include <set>

#include "codecs/iev.h"
#include "engine/imagemanager.h"
#include "imageio/imageio.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "testutil.h"

namespace {

std::string IevFixture(const std::string& Name) { return testutil::DataFile("iev/" + Name); }

struct Rgba {
  int r, g, b, a;
};
Rgba At(TIEBitmap& b, int32_t x, int32_t y) {
  const TRGB c = b.Pixels(x, y);
  return {c.r, c.g, c.b, b.HasAlphaChannel() ? b.AlphaChannel()->Pixels_ie8(x, y) : 255};
}

}  // namespace

// Objects alone: an image of their extent, painted where they are, transparent elsewhere.
TEST(IevDrawing, ObjectsPaintTheirPlaces) {
  for (const char* name : {"v1.iev", "vR.iev"}) {
    SCOPED_TRACE(name);
    TImageIO io;
    io.LoadFromFile(IevFixture(name));
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(io.Params().FileType, 25);
    ASSERT_EQ(b.Width(), 141);
    ASSERT_EQ(b.Height(), 121);
    ASSERT_TRUE(b.HasAlphaChannel());
    const struct {
      int32_t x, y;
      Rgba Want;
    } pixels[] = {
        {60, 20, {0, 255, 0, 255}},   // inside the box: its green brush
        {30, 65, {0, 255, 0, 255}},   // inside the ellipse
        {70, 30, {255, 0, 0, 255}},   // the box's right edge: the red pen (red in the low byte)
        {130, 5, {0, 0, 0, 0}},       // nothing there
        {85, 60, {0, 0, 0, 0}},       // inside the arc's box, away from its curve
    };
    for (const auto& p : pixels) {
      const Rgba got = At(b, p.x, p.y);
      EXPECT_EQ(got.a, p.Want.a) << p.x << "," << p.y;
      if (p.Want.a == 255) {
        EXPECT_EQ(got.r, p.Want.r) << p.x << "," << p.y;
        EXPECT_EQ(got.g, p.Want.g) << p.x << "," << p.y;
        EXPECT_EQ(got.b, p.Want.b) << p.x << "," << p.y;
      }
    }
    // The shared picture, drawn at its own size, is the table's picture where it is opaque enough
    // for its colour to survive premultiplication.
    TIEVectorView v;
    TIEWideFileStream f(IevFixture(name), fmOpenRead);
    ASSERT_TRUE(v.LoadFromStreamIEV(f));
    TIEBitmap& pic = *v.Pictures()[0].Bitmap;
    for (int32_t y = 0; y < pic.Height(); ++y)
      for (int32_t x = 0; x < pic.Width(); ++x) {
        const Rgba want = At(pic, x, y), got = At(b, 100 + x, 5 + y);
        EXPECT_NEAR(got.a, want.a, 1);
        if (want.a >= 128) {
          EXPECT_NEAR(got.r, want.r, 2);
          EXPECT_NEAR(got.g, want.g, 2);
          EXPECT_NEAR(got.b, want.b, 2);
        }
      }
  }
}

// Layers and objects: the objects over the merged layers, on the background layer's size.
TEST(IevDrawing, AllFileDrawsOverItsLayers) {
  TImageIO io;
  io.LoadFromFile(IevFixture("two_layers.all"));
  ASSERT_FALSE(io.Aborting());
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_EQ(b.Width(), 150);
  ASSERT_EQ(b.Height(), 130);
  EXPECT_FALSE(b.HasAlphaChannel());  // an opaque background stays opaque
  const Rgba box = At(b, 60, 20);
  EXPECT_EQ(box.g, 255);
  EXPECT_EQ(box.r, 0);
  // Beside the objects the background layer shows (its gradient at 145, 125).
  const Rgba bg = At(b, 145, 125);
  EXPECT_EQ(bg.r, (145 * 37 + 125 * 11) % 256);
}

// Converted, the pages pass qpdf and show the objects.
TEST(IevDrawing, ConvertedPagesShowTheObjects) {
  for (const char* name : {"vR.iev", "two_layers.all"}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    TPdfFormatInfo pdf;
    pdf.Compression = 0;
    TConvertInfo info;
    info.DesFolder = QString::fromStdString(dir.Path().string());
    info.EdtName = "out";
    info.ImageCount = 1;
    info.Format = ifPdf;
    info.SrcFiles << QString::fromStdString(IevFixture(name));
    info.PFormatInfo = &pdf;
    info.InOneDoc = true;
    TZarnImageManager manager;
    EXPECT_EQ(manager.ConvertImages(info).Converted, 1);
    const std::string out = dir.File("out.pdf");
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    const auto r = testutil::RunCommand("pdftoppm -r 20 -gray " + testutil::ShellQuote(out) + " " +
                                        testutil::ShellQuote(dir.File("p")));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    std::vector<uint8_t> pgm;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      if (e.path().extension() == ".pgm") pgm = testutil::ReadFileBytes(e.path().string());
    ASSERT_GT(pgm.size(), 20u);
    const std::set<uint8_t> levels(pgm.begin() + 15, pgm.end());
    EXPECT_GT(levels.size(), 3u);  // not a blank page
  }
}

// Damaged copies drawn through the renderer: no crash, no hang, and a drawn image is whole.
TEST(IevDrawing, DamagedCopiesDraw) {
  std::vector<std::vector<uint8_t>> sources;
  for (const char* name : {"v1.iev", "v7.iev", "v_lt.iev", "vR.iev", "two_layers.all"})
    sources.push_back(testutil::ReadFileBytes(IevFixture(name)));
  std::mt19937 rng(2828);
  SetIEPixelLimit(int64_t(1) << 20);
  for (int round = 0; round < 600; ++round) {
    const std::vector<uint8_t> d = testutil::Damaged(sources[size_t(round) % sources.size()], rng, 4);
    TIEMemStream s(d.data(), int64_t(d.size()));
    TImageIO io;
    io.LoadFromStreamFormat(s, round % sources.size() == 4 ? 27 : 25);
    if (!io.Aborting()) {
      EXPECT_FALSE(io.IEBitmap()->IsEmpty());
    }
  }
  SetIEPixelLimit(IEMaxPixels);
}
