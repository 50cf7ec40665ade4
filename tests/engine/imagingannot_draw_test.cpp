// TIFF imaging annotations drawn onto a page through the Qt vector-object renderer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "imageio/iev.h"
#include "imaging/iebitmap.h"
#include "imaging/imagingannot.h"

namespace {

std::unique_ptr<TIEImagingObject> Mark(int32_t Type, int32_t l, int32_t t, int32_t r, int32_t b, TRGB Color) {
  auto m = std::make_unique<TIEImagingObject>();
  m->attrib.uType = Type;
  m->attrib.lrBounds[0] = l, m->attrib.lrBounds[1] = t, m->attrib.lrBounds[2] = r, m->attrib.lrBounds[3] = b;
  m->attrib.bVisible = 1;
  m->attrib.uLineSize = 3;
  m->attrib.rgbColor1[0] = Color.b, m->attrib.rgbColor1[1] = Color.g, m->attrib.rgbColor1[2] = Color.r;
  return m;
}

// A white page.
void Page(TIEBitmap& b, TIEPixelFormat Format, int32_t W, int32_t H) {
  ASSERT_TRUE(b.Allocate(W, H, Format));
  b.Fill(Format == ie1g ? 1 : 0xFFFFFF);
}

const TRGB kWhite = CreateRGB(255, 255, 255);
const TRGB kRed = CreateRGB(255, 0, 0), kBlue = CreateRGB(0, 0, 255), kGreen = CreateRGB(0, 128, 0);

}  // namespace

TEST(ImagingAnnotDraw, MarksAppearWhereTheyAre) {
  TIEImagingAnnot a;
  a.AddMark(Mark(6, 10, 10, 30, 30, kRed));    // filled rectangle
  a.AddMark(Mark(5, 40, 10, 70, 40, kBlue));   // hollow rectangle, 3 pixels wide
  auto line = Mark(3, 10, 50, 90, 50, kGreen);  // a horizontal line
  line->points = {{0, 0}, {80, 0}};
  a.AddMark(std::move(line));
  auto picture = Mark(1, 80, 10, 100, 30, kWhite);  // a 2 x 2 picture stretched over 20 x 20
  picture->image = std::make_unique<TIEBitmap>();
  ASSERT_TRUE(picture->image->Allocate(2, 2, ie24RGB));
  picture->image->Fill(0);
  picture->image->SetPixels_ie24RGB(1, 1, CreateRGB(0, 200, 200));
  a.AddMark(std::move(picture));
  auto hidden = Mark(6, 0, 60, 20, 79, kRed);
  hidden->attrib.bVisible = 0;
  a.AddMark(std::move(hidden));
  auto note = Mark(10, 30, 60, 70, 79, CreateRGB(255, 255, 0));  // a yellow note
  note->text = "x";
  a.AddMark(std::move(note));

  // A bilevel page becomes colour to show them.
  TIEBitmap page;
  Page(page, ie1g, 110, 80);
  ASSERT_TRUE(a.DrawToBitmap(page, true));
  ASSERT_EQ(page.PixelFormat(), ie24RGB);
  const struct {
    int32_t x, y;
    TRGB Want;
  } pixels[] = {
      {20, 20, kRed},   {55, 25, kWhite},  {40, 25, kBlue}, {55, 10, kBlue},         {50, 50, kGreen},
      {50, 45, kWhite}, {85, 15, CreateRGB(0, 0, 0)},       {95, 25, CreateRGB(0, 200, 200)},
      {10, 70, kWhite},  // the hidden mark
      {60, 75, CreateRGB(255, 255, 0)}, {105, 70, kWhite},
  };
  for (const auto& p : pixels) EXPECT_EQ(page.Pixels(p.x, p.y), p.Want) << p.x << "," << p.y;
}

// Without anti-aliasing a slanted line has only its own colour and the page's; with it, its edges
// are blended.
TEST(ImagingAnnotDraw, Antialias) {
  TIEImagingAnnot a;
  auto line = Mark(3, 0, 0, 60, 40, CreateRGB(0, 0, 0));
  line->points = {{2, 3}, {57, 38}};
  a.AddMark(std::move(line));
  for (const bool smooth : {false, true}) {
    SCOPED_TRACE(smooth);
    TIEBitmap page;
    Page(page, ie24RGB, 60, 40);
    ASSERT_TRUE(a.DrawToBitmap(page, smooth));
    std::set<int> greys;
    for (int32_t y = 0; y < 40; ++y)
      for (int32_t x = 0; x < 60; ++x) greys.insert(page.Pixels(x, y).r);
    EXPECT_TRUE(greys.count(0) && greys.count(255));
    EXPECT_EQ(greys.size() > 2, smooth);
  }
}

TEST(ImagingAnnotDraw, NothingToDrawOn) {
  TIEImagingAnnot a;
  a.AddMark(Mark(6, 0, 0, 5, 5, kRed));
  TIEBitmap empty;
  EXPECT_FALSE(a.DrawToBitmap(empty, true));
  // Without a renderer nothing can draw the marks.
  TIEVObjectRenderer* renderer = IEVObjectRenderer();
  SetIEVObjectRenderer(nullptr);
  TIEBitmap page;
  Page(page, ie24RGB, 10, 10);
  EXPECT_FALSE(a.DrawToBitmap(page, true));
  SetIEVObjectRenderer(renderer);
  EXPECT_EQ(page.Pixels(2, 2), kWhite);
  ASSERT_TRUE(a.DrawToBitmap(page, true));
  EXPECT_EQ(page.Pixels(2, 2), kRed);
}
