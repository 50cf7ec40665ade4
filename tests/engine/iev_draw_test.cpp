// Vector-object and layers-and-objects files drawn through the Qt renderer: the objects' extent,
// painted and unpainted pixels, pictures, and conversions whose pages show the objects.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

#include "imageio/iev.h"
#include "codecs/tgapsd_fixtures.h"
#include "engine/imagemanager.h"
#include "imageio/imageio.h"
#include "imageio/librarystartup.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "drawing/ievrender_qt.h"
#include "testutil.h"
#include "pdfjob.h"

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

// The shapes as Pillow's ImageDraw draws them (tests/data/make_iev_fixtures.py): wherever Pillow's
// drawing is the same over a 5 x 5 neighbourhood - inside fills and wide outlines, in the empty
// space around, under a translucent box, in a stretched picture - the drawn image has its colour
// and coverage. Texts are left out (the expected image marks them with one colour).
TEST(IevDrawing, ShapesMatchPillowsDrawing) {
  testutil::TempDir dir;
  TImageIO io;
  io.LoadFromFile(IevFixture("shapes.iev"));
  ASSERT_FALSE(io.Aborting());
  const int32_t w = io.IEBitmap()->Width(), h = io.IEBitmap()->Height();
  const tgapsdtest::Bytes want = tgapsdtest::PillowRgba(dir, IevFixture("shapes.expected.png"));
  ASSERT_EQ(want.size(), size_t(w) * size_t(h) * 4);
  const tgapsdtest::Bytes got = tgapsdtest::ImageRgba(*io.IEBitmap());
  auto at = [w](const tgapsdtest::Bytes& v, int32_t x, int32_t y) { return &v[(size_t(y) * size_t(w) + size_t(x)) * 4]; };
  const uint8_t ignored[4] = {1, 2, 3, 4};
  int compared = 0, painted = 0, wrong = 0;
  std::string first;
  for (int32_t y = 2; y < h - 2; ++y)
    for (int32_t x = 2; x < w - 2; ++x) {
      const uint8_t* e = at(want, x, y);
      bool uniform = std::memcmp(e, ignored, 4) != 0;
      for (int32_t dy = -2; uniform && dy <= 2; ++dy)
        for (int32_t dx = -2; uniform && dx <= 2; ++dx) uniform = std::memcmp(at(want, x + dx, y + dy), e, 4) == 0;
      if (!uniform) continue;
      ++compared;
      painted += e[3] > 0;
      const uint8_t* g = at(got, x, y);
      bool same = std::abs(g[3] - e[3]) <= 2;
      for (int i = 0; same && e[3] >= 128 && i < 3; ++i) same = std::abs(g[i] - e[i]) <= 3;
      if (!same && wrong++ == 0)
        first = testing::PrintToString(std::vector<int>{x, y, g[0], g[1], g[2], g[3], e[0], e[1], e[2], e[3]});
    }
  EXPECT_EQ(wrong, 0) << "first at x, y, drawn RGBA, Pillow's RGBA: " << first;
  EXPECT_GT(compared, w * h / 2);
  EXPECT_GT(painted, 15000);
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
    const TConvertInfo info = PdfJob(dir.Path().string(), {QString::fromStdString(IevFixture(name))}, pdf);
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

namespace {

// Objects drawn straight through the installed renderer onto a transparent canvas.
struct Canvas {
  int32_t W, H;
  std::vector<uint32_t> Px;
  Canvas(const TIEVectorView& View, int32_t Width, int32_t Height)
      : W(Width), H(Height), Px(size_t(Width) * size_t(Height), 0) {
    IEVObjectRenderer()->Draw(View, W, H, 0, H, Px.data());
  }
  uint32_t At(int32_t x, int32_t y) const { return Px[size_t(y) * size_t(W) + size_t(x)]; }
  static int A(uint32_t c) { return int(c >> 24); }
  static int R(uint32_t c) { return int((c >> 16) & 0xFF); }
  static int G(uint32_t c) { return int((c >> 8) & 0xFF); }
  static int B(uint32_t c) { return int(c & 0xFF); }
};

TIEVObject Shaped(TIEVObjectKind Kind, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  TIEVObject o;
  o.Kind = Kind;
  o.x1 = x1, o.y1 = y1, o.x2 = x2, o.y2 = y2;
  o.PenStyle = 5;    // no outline
  o.BrushStyle = 1;  // clear
  return o;
}

void SetFontHeight(TIEVObject& o, int32_t Height) {
  o.HasFont = true;
  std::memcpy(o.LogFont.data(), &Height, 4);
}

}  // namespace

// A soft shadow lies beneath its object, moved by its offset, blurred at its edge and tinted with its
// colour; without the switch nothing is drawn there, and radii beyond reason are clamped.
TEST(IevDrawing, SoftShadowsDarkenBesideTheirObjects) {
  const struct {
    bool Enabled;
    double Radius;
    int32_t Intensity;
  } cases[] = {{true, 2, 100}, {true, 1e300, 100}, {true, NAN, 100}, {true, 2, 50}, {false, 2, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Enabled << " " << c.Radius << " " << c.Intensity);
    TIEVObject box = Shaped(iekBOX, 20, 20, 40, 40);
    box.BrushStyle = 0;
    box.BrushColor = 0xFFFFFF;
    box.softShadow.Enabled = c.Enabled;
    box.softShadow.Radius = c.Radius;
    box.softShadow.OffsetX = 10, box.softShadow.OffsetY = 12;
    box.softShadow.Intensity = c.Intensity;
    box.softShadow.ShadowColor[2] = 200;  // blue
    TIEVectorView v;
    v.AddObjectRecord(box);
    const Canvas cv(v, 120, 120);
    EXPECT_EQ(cv.At(30, 30), 0xFFFFFFFFu);  // the object over its own shadow
    EXPECT_EQ(Canvas::A(cv.At(10, 10)), 0);  // nothing on the far side
    const uint32_t shadow = cv.At(45, 47);  // offset from the object, outside it
    if (!c.Enabled) {
      EXPECT_EQ(Canvas::A(shadow), 0);
      continue;
    }
    const int full = c.Intensity * 255 / 100;
    if (c.Radius <= 32 && !std::isnan(c.Radius)) {
      EXPECT_NEAR(Canvas::A(shadow), full, 3);
      EXPECT_EQ(Canvas::R(shadow), 0);
      EXPECT_NEAR(Canvas::B(shadow), 200 * full / 255, 3);  // premultiplied
      // The blurred edge: partly covered just past the shadow's corner of the object's box.
      const int edge = Canvas::A(cv.At(51, 40));
      EXPECT_GT(edge, 0);
      EXPECT_LT(edge, full);
    } else {
      EXPECT_GT(Canvas::A(shadow), 0);  // drawn with the largest blur (or none), not skipped
    }
  }
}

// A memo's characters take the formats their references name: two runs in two colours, in order.
TEST(IevDrawing, MemoRunsTakeTheirFormats) {
  TIEVObject memo = Shaped(iekMEMO, 0, 0, 400, 60);
  SetFontHeight(memo, -30);
  memo.Text = "MMMMMMMM";
  memo.TextFormatRef = {0, 0, 0, 0, 1, 1, 1, 1, 0};
  memo.TextFormat.resize(2);
  const uint32_t colors[2] = {0x0000FF, 0xFF0000};  // red, blue (red in the low byte)
  for (size_t i = 0; i < 2; ++i) {
    const int32_t height = 30;
    std::memcpy(memo.TextFormat[i].data() + 260, &height, 4);
    memo.TextFormat[i][264] = 1;  // bold
    std::memcpy(memo.TextFormat[i].data() + 268, &colors[i], 4);
  }
  TIEVectorView v;
  v.AddObjectRecord(memo);
  const Canvas cv(v, 400, 60);
  int reds = 0, blues = 0, lastRed = -1, firstBlue = 400;
  for (int32_t y = 0; y < cv.H; ++y)
    for (int32_t x = 0; x < cv.W; ++x) {
      const uint32_t c = cv.At(x, y);
      if (Canvas::A(c) < 200) continue;
      if (Canvas::R(c) > 200 && Canvas::B(c) < 60) ++reds, lastRed = std::max(lastRed, x);
      if (Canvas::B(c) > 200 && Canvas::R(c) < 60) ++blues, firstBlue = std::min(firstBlue, x);
    }
  EXPECT_GT(reds, 50);
  EXPECT_GT(blues, 50);
  EXPECT_LT(lastRed, firstBlue);  // the first run, then the second
}

// A text or a line label with a curve follows it: down a vertical curve it is drawn tall and
// narrow, where without a curve the text lies across its box and the label across the line's end.
TEST(IevDrawing, CurvedTextFollowsItsCurve) {
  for (const TIEVObjectKind kind : {iekTEXT, iekLINELABEL})
  for (const bool curved : {true, false}) {
    SCOPED_TRACE(testing::Message() << int(kind) << " " << curved);
    TIEVObject text = Shaped(kind, 0, 0, 200, 200);
    text.LabelBrushStyle = 1;  // no box behind a label
    text.LabelPosition = 1;    // at the line's end
    SetFontHeight(text, -20);
    text.Text = "MMMMMM";
    if (curved) text.CurvedPos = {{0.5, 0.0}, {0.5, 1.0}};
    TIEVectorView v;
    v.AddObjectRecord(text);
    const Canvas cv(v, 200, 200);
    int32_t left = 200, right = -1, top = 200, bottom = -1;
    for (int32_t y = 0; y < cv.H; ++y)
      for (int32_t x = 0; x < cv.W; ++x)
        if (Canvas::A(cv.At(x, y)) > 0)
          left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    ASSERT_GE(right, 0);
    const int32_t w = right - left + 1, h = bottom - top + 1;
    if (curved) {
      EXPECT_GT(h, 2 * w);
      EXPECT_NEAR((left + right) / 2.0, 100, 15);  // around the curve
    } else {
      EXPECT_GT(w, 2 * h);
      if (kind == iekLINELABEL) {
        EXPECT_GT(bottom, 190);  // around the line's end
      }
    }
  }
}

// A ruler shows its length in its unit at the view's resolution, beside its middle, its beginning
// or its end as its type says.
TEST(IevDrawing, RulersShowTheirLengthWhereTheirTypeSays) {
  TIEVectorView v;
  v.DpiX = 100, v.DpiY = 50;
  TIEVObject ruler = Shaped(iekRULER, 20, 100, 320, 100);
  const struct {
    uint8_t Unit;
    int32_t x2, y2;
    const char* Label;
  } labels[] = {{0, 320, 100, "300.0 px"}, {1, 320, 100, "3.00 in"}, {5, 320, 100, "76.20 mm"},
                {1, 20, 200, "2.00 in"},   {8, 320, 100, "0.25 ft"}, {2, 320, 100, "0.00 km"},
                {200, 320, 100, "0.00 mi"}};  // a unit beyond the list: the last one
  for (const auto& l : labels) {
    ruler.RulerUnit = l.Unit, ruler.x2 = l.x2, ruler.y2 = l.y2;
    EXPECT_EQ(RulerLabel(v, ruler).toStdString(), l.Label) << int(l.Unit);
  }
  ruler.x2 = 380, ruler.y2 = 100, ruler.PenStyle = 0;
  const struct {
    uint8_t Type;
    double LabelX;
  } places[] = {{0, 200}, {1, 20}, {2, 200}, {3, 380}};
  for (const auto& pl : places) {
    SCOPED_TRACE(int(pl.Type));
    ruler.RulerType = pl.Type;
    TIEVectorView one;
    one.AddObjectRecord(ruler);
    const Canvas cv(one, 420, 140);
    // The label lies above the ticks (at most 6 pixels above the line for the 12-pixel font).
    double sum = 0;
    int n = 0, ticks = 0;
    for (int32_t y = 0; y < 92; ++y)
      for (int32_t x = 0; x < cv.W; ++x)
        if (Canvas::A(cv.At(x, y)) > 128) sum += x, ++n;
    for (int32_t x = 0; x < cv.W; ++x) ticks += Canvas::A(cv.At(x, 97)) > 40;  // a 1-pixel pen: 2 pixels
    ASSERT_GT(n, 20);
    EXPECT_NEAR(sum / n, pl.LabelX, 12);
    EXPECT_GE(ticks, pl.Type == 0 ? 11 : 2);  // the tenths only on a plain ruler
    EXPECT_LE(ticks, pl.Type == 0 ? 11 * 3 : 2 * 3);
  }
}

// A memo's border takes the memo's border pen, not the colour of its text; its picture lies under
// its text.
TEST(IevDrawing, MemoBorderAndPictureUnderText) {
  TIEVectorView v;
  TIEBitmap white;
  white.Allocate(4, 4, ie24RGB);
  white.Fill(255);
  TIEVObject memo = Shaped(iekMEMO, 10, 10, 110, 50);
  memo.PenStyle = 0, memo.PenColor = 0xFF0000;  // blue text
  memo.MemoBorderColor = 0x0000FF, memo.PenWidth = 4;  // red border
  SetFontHeight(memo, -30);
  memo.Text = "MMM";
  memo.MemoHasBitmap = true;
  const int32_t h = v.AddObjectRecord(memo);
  v.SetObjBitmap(h, &white);
  const Canvas cv(v, 120, 60);
  const uint32_t border = cv.At(10, 30);
  EXPECT_EQ(Canvas::R(border), 255);
  EXPECT_EQ(Canvas::B(border), 0);
  int blue = 0;
  for (int32_t y = 12; y < 48; ++y)
    for (int32_t x = 12; x < 108; ++x) blue += Canvas::B(cv.At(x, y)) > 200 && Canvas::R(cv.At(x, y)) < 60;
  EXPECT_GT(blue, 50);  // the text shows over the white picture
}

namespace {

// The view drawn through the installed renderer in bands of Band rows over a
// half-transparent grey background, their middles joined into one image.
std::vector<uint32_t> DrawnInBands(const TIEVectorView& View, int32_t W, int32_t H, int32_t Band) {
  std::vector<uint32_t> px(size_t(W) * size_t(H));
  for (int32_t top = 0; top < H; top += Band) {
    const int32_t rows = std::min(Band, H - top);
    std::vector<uint32_t> band(size_t(W) * size_t(rows), 0x80404040u);
    IEVObjectRenderer()->Draw(View, W, H, top, rows, band.data());
    std::copy(band.begin(), band.end(), px.begin() + std::ptrdiff_t(top) * W);
  }
  return px;
}

}  // namespace

// Drawn band by band, the objects are what they are drawn at once: shapes, dashes, hatches, arrows,
// texts, a memo and soft shadows (one cast from beyond the image's edge, one blurred as far as
// shadows go) that cross the bands' edges. Nothing differs by more than one level.
TEST(IevDrawing, BandsDrawWhatTheWholeImageShows) {
  TIEVectorView v;
  TIEVObject box = Shaped(iekBOX, 5, 3, 90, 40);
  box.PenStyle = 0, box.PenWidth = 3, box.BrushStyle = 0, box.BrushColor = 0x30A0F0;
  box.softShadow.Enabled = true, box.softShadow.Radius = 6, box.softShadow.OffsetX = 7, box.softShadow.OffsetY = 9;
  box.softShadow.Intensity = 80, box.softShadow.ShadowColor[2] = 200;
  v.AddObjectRecord(box);
  TIEVObject ellipse = Shaped(iekELLIPSE, 20, 25, 110, 70);
  ellipse.PenStyle = 1, ellipse.PenWidth = 2, ellipse.BrushStyle = 6, ellipse.BrushColor = 0x0000FF;
  ellipse.Transparency = 128;
  v.AddObjectRecord(ellipse);
  TIEVObject line = Shaped(iekLINE, 0, 79, 119, 0);
  line.PenStyle = 0, line.PenWidth = 2, line.BeginShape = 1, line.EndShape = 1, line.ShapeWidth = 8, line.ShapeHeight = 10;
  v.AddObjectRecord(line);
  TIEVObject arc = Shaped(iekARC, 30, 10, 100, 60);
  arc.PenStyle = 0, arc.PenWidth = 5, arc.a1 = 0.3, arc.a2 = 4;
  v.AddObjectRecord(arc);
  TIEVObject poly = Shaped(iekPOLYLINE, 40, 5, 115, 75);
  poly.PenStyle = 0, poly.PenWidth = 4, poly.BrushStyle = 0, poly.PolyClosed = true;
  poly.PolyPoints = {{40, 5}, {115, 40}, {60, 75}, {80, 30}};
  v.AddObjectRecord(poly);
  TIEVObject text = Shaped(iekTEXT, 8, 44, 119, 79);
  SetFontHeight(text, -19);
  text.Text = "Band seams";
  v.AddObjectRecord(text);
  TIEVObject memo = Shaped(iekMEMO, 60, 50, 118, 78);
  memo.PenStyle = 0, memo.BrushStyle = 0;
  SetFontHeight(memo, -11);
  memo.Text = "wrapped memo text";
  v.AddObjectRecord(memo);
  TIEVObject outside = Shaped(iekELLIPSE, -30, 50, 15, 100);  // its shadow falls inside
  outside.BrushStyle = 0;
  outside.softShadow.Enabled = true, outside.softShadow.Radius = 32, outside.softShadow.OffsetX = 20;
  outside.softShadow.OffsetY = -25;
  v.AddObjectRecord(outside);
  const int32_t W = 120, H = 80;
  const std::vector<uint32_t> whole = DrawnInBands(v, W, H, H);
  int painted = 0;
  for (const uint32_t c : whole) painted += c != 0x80404040u;
  EXPECT_GT(painted, W * H / 2);
  for (const int32_t band : {1, 7, 32}) {
    SCOPED_TRACE(band);
    const std::vector<uint32_t> banded = DrawnInBands(v, W, H, band);
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        const size_t i = size_t(y) * size_t(W) + size_t(x);
        int d = 0;
        for (int shift = 0; shift < 32; shift += 8)
          d = std::max(d, std::abs(int((whole[i] >> shift) & 0xFF) - int((banded[i] >> shift) & 0xFF)));
        EXPECT_LE(d, 1) << x << "," << y;
      }
  }
}

namespace {

// Writes File with the fixture script's generator of large files: Count shapes over Width x Height
// and a picture of Picture ("(w, h)") shown three times.
void WriteLargeIev(const std::string& File, int32_t Width, int32_t Height, int32_t Count, const char* Picture) {
  const auto made = testutil::RunCommand(
      "/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import make_iev_fixtures as m; "
      "m.write_large_iev(sys.argv[2], " + std::to_string(Width) + ", " + std::to_string(Height) + ", " +
      std::to_string(Count) + ", " + Picture + ")' " + testutil::ShellQuote(testutil::DataFile("")) + " " +
      testutil::ShellQuote(File));
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
}

}  // namespace

// A large file is drawn in bands of rows: loaded, it is the objects drawn at once, its pictures and
// shapes whole across the bands' edges.
TEST(IevDrawing, LargeFileDrawsAcrossBands) {
  testutil::TempDir dir;
  const std::string file = dir.File("wide.iev");
  ASSERT_NO_FATAL_FAILURE(WriteLargeIev(file, 16384, 600, 300, "(300, 200)"));
  TImageIO io;
  io.LoadFromFile(file);
  ASSERT_FALSE(io.Aborting());
  TIEBitmap& b = *io.IEBitmap();
  ASSERT_EQ(b.Width(), 16384);
  ASSERT_EQ(b.Height(), 600);  // more than one band of rows
  TIEVectorView v;
  TIEWideFileStream f(file, fmOpenRead);
  ASSERT_TRUE(v.LoadFromStreamIEV(f));
  const std::vector<uint32_t> whole = DrawnInBands(v, 16384, 600, 600);
  // The white box under everything leaves every pixel opaque.
  int worst = 0;
  for (int32_t y = 0; y < 600; ++y)
    for (int32_t x = 0; x < 16384; ++x) {
      const uint32_t c = whole[size_t(y) * 16384 + size_t(x)];
      const Rgba got = At(b, x, y);
      ASSERT_EQ(got.a, 255) << x << "," << y;
      const int d = std::max({std::abs(got.r - Canvas::R(c)), std::abs(got.g - Canvas::G(c)), std::abs(got.b - Canvas::B(c))});
      worst = std::max(worst, d);
    }
  EXPECT_LE(worst, 1);
  EXPECT_FALSE(b.HasAlphaChannel());
}

// Objects that cover the whole extent again and again, with or without soft shadows, charge the
// page's drawing budget: a few are drawn whole, up to the blue box drawn last; thousands end where
// the budget runs out, long before it, and the page keeps what was drawn.
TEST(IevDrawing, RepeatedObjectsEndWhereTheDrawingBudgetRunsOut) {
  testutil::TempDir dir;
  const struct {
    int32_t Count, Shadow;
    bool Whole;
  } cases[] = {{3000, 0, false}, {300, 10, false}, {20, 0, true}, {1, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Count << " boxes, shadow " << c.Shadow);
    const std::string file = dir.File("boxes.iev");
    const auto made = testutil::RunCommand(
        "/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import make_iev_fixtures as m; "
        "m.write_boxes(sys.argv[2], " + std::to_string(c.Count) + ", 200, " + std::to_string(c.Shadow) + ")' " +
        testutil::ShellQuote(testutil::DataFile("")) + " " + testutil::ShellQuote(file));
    ASSERT_EQ(made.ExitCode, 0) << made.Output;
    TImageIO io;
    io.LoadFromFile(file);
    ASSERT_FALSE(io.Aborting());
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.Width(), 201);
    const Rgba middle = At(b, 100, 100), edge = At(b, 20, 20);
    EXPECT_EQ(middle.b == 255 && middle.r == 0, c.Whole);
    EXPECT_EQ(edge.r, 255);  // the red boxes beneath
    EXPECT_EQ(io.Params().ReadNote, c.Whole ? "" : TIEDrawBudget::kSpentNote);  // a page cut short says why
  }
}

// A large file reports its bands as they are drawn, in order up to 100; aborted from its progress,
// the drawing stops and the load fails without an image.
TEST(IevDrawing, DrawingReportsProgressAndStopsWhenAborted) {
  testutil::TempDir dir;
  const std::string file = dir.File("tall.iev");
  ASSERT_NO_FATAL_FAILURE(WriteLargeIev(file, 1000, 6000, 200, "(50, 50)"));
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    TImageIO io;
    std::vector<int32_t> seen;
    io.OnProgress = [&](void*, int32_t per) {
      seen.push_back(per);
      if (abort) io.SetAborting(true);
    };
    io.LoadFromFile(file);
    EXPECT_EQ(io.Aborting(), abort);
    EXPECT_EQ(io.IEBitmap()->Height(), abort ? 0 : 6000);
    ASSERT_GE(seen.size(), 2u);  // bands drawn, and the end of the work
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
  }
}

namespace {

// The box around the pixels that Keep accepts; Right < 0 when none.
template <typename F>
TRect Extent(const Canvas& cv, int32_t Top, int32_t Bottom, F Keep) {
  TRect r{cv.W, cv.H, -1, -1};
  for (int32_t y = Top; y < Bottom; ++y)
    for (int32_t x = 0; x < cv.W; ++x)
      if (Keep(cv.At(x, y))) {
        r.Left = std::min(r.Left, x), r.Right = std::max(r.Right, x);
        r.Top = std::min(r.Top, y), r.Bottom = std::max(r.Bottom, y);
      }
  return r;
}

// A memo of one format per paragraph: black text of 30 pixels, the format's brush colour and style,
// and its alignment.
TIEVObject FormattedMemo(const std::string& Text, const std::vector<int32_t>& Refs,
                         const std::vector<std::array<uint8_t, 3>>& BrushStyleAlignColour) {
  TIEVObject memo = Shaped(iekMEMO, 0, 0, 400, 100);
  memo.MemoBorderStyle = 5;  // no border
  SetFontHeight(memo, -30);
  memo.Text = Text;
  memo.TextFormatRef = Refs;
  memo.TextFormat.resize(BrushStyleAlignColour.size());
  for (size_t i = 0; i < BrushStyleAlignColour.size(); ++i) {
    auto& f = memo.TextFormat[i];
    const int32_t height = 30;
    std::memcpy(f.data() + 260, &height, 4);
    const uint32_t brush = uint32_t(BrushStyleAlignColour[i][2]) << 8;  // green
    std::memcpy(f.data() + 272, &brush, 4);
    f[276] = BrushStyleAlignColour[i][0];
    f[277] = BrushStyleAlignColour[i][1];
  }
  return memo;
}

bool Green(uint32_t c) { return Canvas::A(c) > 200 && Canvas::G(c) > 200 && Canvas::R(c) < 60 && Canvas::B(c) < 60; }
bool Ink(uint32_t c) { return Canvas::A(c) > 200 && Canvas::G(c) < 60 && Canvas::R(c) < 60 && Canvas::B(c) < 60; }

}  // namespace

// Characters lie on their format's brush unless the format's or the memo's character brush is clear.
TEST(IevDrawing, MemoCharacterBackgrounds) {
  const struct {
    uint8_t FormatStyle, MemoStyle;
    bool Painted;
  } cases[] = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {4, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.FormatStyle) << " " << int(c.MemoStyle));
    TIEVObject memo = FormattedMemo("MMMM", {0, 0, 0, 0, 0}, {{c.FormatStyle, 0, 255}});
    memo.MemoCharsBrushStyle = c.MemoStyle;
    TIEVectorView v;
    v.AddObjectRecord(memo);
    const Canvas cv(v, 400, 100);
    const TRect green = Extent(cv, 0, cv.H, Green), ink = Extent(cv, 0, cv.H, Ink);
    ASSERT_GE(ink.Right, 0);
    EXPECT_EQ(green.Right >= 0, c.Painted);
    if (c.Painted) {
      EXPECT_LE(green.Left, ink.Left + 2);  // behind the characters, not the whole box
      EXPECT_LT(green.Right, 300);
    }
  }
}

// Each paragraph is aligned as the format of its first character says.
TEST(IevDrawing, MemoParagraphsTakeTheirAlignment) {
  // Paragraph one left (0), paragraph two right (1); the line break belongs to the first.
  TIEVObject memo = FormattedMemo("MM\r\nMM", {0, 0, 0, 0, 1, 1, 1}, {{1, 0, 0}, {1, 1, 0}});
  TIEVectorView v;
  v.AddObjectRecord(memo);
  const Canvas cv(v, 400, 100);
  const TRect first = Extent(cv, 0, 36, Ink), second = Extent(cv, 36, 100, Ink);
  ASSERT_GE(first.Right, 0);
  ASSERT_GE(second.Right, 0);
  EXPECT_LT(first.Right, 120);
  EXPECT_GT(second.Left, 280);
  EXPECT_GT(second.Top, first.Bottom - 5);  // one paragraph below the other, no stray line
  EXPECT_LT(second.Bottom, 80);
}
