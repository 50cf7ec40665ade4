// The layer list's order and current layer, and drawing through the Qt canvas onto the image rows.
#include <gtest/gtest.h>

#include <QPainter>
#include <vector>

#include "engine/canvas_qt.h"
#include "engine/imagemanager.h"
#include "engine/layers.h"
#include "engine/workview.h"
#include "imaging/iebitmap.h"

namespace {

// A layer that records its drawing and paints a band across the top rows of the page.
class BandLayer : public TZarnLayer {
 public:
  BandLayer(int id, std::vector<int>* drawn, QColor color = Qt::red, int rows = 2)
      : id_(id), drawn_(drawn), color_(color), rows_(rows) {}
  void Render(QPainter& g, QPointF origin) override {
    if (!Visible()) return;
    if (drawn_) drawn_->push_back(id_);
    g.fillRect(QRectF(origin.x(), origin.y(), 10000, rows_), color_);
  }
  bool CursorInRect(float, float) override { return true; }

 private:
  int id_;
  std::vector<int>* drawn_;
  QColor color_;
  int rows_;
};

std::vector<int> Order(TZarnLayerManager& m, std::vector<int>& drawn, QPainter& g) {
  drawn.clear();
  m.Render(g, QPointF(0, 0));
  return drawn;
}

TEST(LayerManager, PictureLayersGoBeforeTextLayersAndTheNewLayerIsCurrent) {
  TZarnLayerManager m;
  std::vector<int> drawn;
  QImage scratch(4, 4, QImage::Format_RGB32);
  QPainter g(&scratch);
  EXPECT_EQ(m.AddLayer(ltText, std::make_unique<BandLayer>(1, &drawn)), 0);
  EXPECT_EQ(m.AddLayer(ltText, std::make_unique<BandLayer>(2, &drawn)), 1);
  EXPECT_EQ(m.AddLayer(ltImage, std::make_unique<BandLayer>(3, &drawn)), 0);
  EXPECT_EQ(m.AddLayer(ltImage, std::make_unique<BandLayer>(4, &drawn)), 1);
  EXPECT_EQ(Order(m, drawn, g), (std::vector<int>{3, 4, 1, 2}));
  EXPECT_EQ(m.CurrentLayer(), 1);
  for (int i = 0; i < m.Count(); ++i) EXPECT_EQ(m.LayerObject(i)->FLayer->Selected(), i == 1) << i;

  EXPECT_EQ(m.AddLayer(ltNone, std::make_unique<BandLayer>(5, &drawn)), -1);
  EXPECT_EQ(m.AddLayer(ltNone), -1);
  EXPECT_EQ(m.Count(), 4);

  // Hidden layers are skipped; removal out of range is ignored; removing the current one clears it.
  m.LayerObject(0)->FLayer->SetVisible(false);
  EXPECT_EQ(Order(m, drawn, g), (std::vector<int>{4, 1, 2}));
  m.RemoveLayer(7);
  m.RemoveLayer(-1);
  EXPECT_EQ(m.Count(), 4);
  m.RemoveLayer(1);
  EXPECT_EQ(m.CurrentLayer(), -1);
  EXPECT_EQ(m.LayerCurrent(), nullptr);
  m.SelectLayer(1, 1);  // every band is under the point: the last selectable one wins
  EXPECT_EQ(m.CurrentLayer(), 2);
  m.LayerObject(2)->FLayer->SetSelectable(false);
  EXPECT_EQ(m.LayerSelected(), nullptr);
  m.Deselection();
  EXPECT_EQ(m.CurrentLayer(), -1);
  m.RemoveAllLayer();
  EXPECT_EQ(m.Count(), 0);
}

TEST(LayerManager, EmptyListSetsTheDrawingModesAndDrawsNothing) {
  TZarnLayerManager m;
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(Qt::blue);
  const QImage before = img.copy();
  {
    QPainter g(&img);
    m.Render(g, QPointF(0, 0));
    EXPECT_TRUE(g.testRenderHint(QPainter::SmoothPixmapTransform));
    EXPECT_TRUE(g.testRenderHint(QPainter::Antialiasing));
  }
  EXPECT_EQ(img, before);
}

// Each storage format of the platform bitmap: a band over the top two rows lands on image rows 0
// and 1, whatever the block's row order; the rest keeps its pixels.
TEST(QtCanvas, DrawingLandsOnTheImageRows) {
  struct Case {
    TIEPixelFormat pf;
    double fill;  // the starting pixel value
  };
  for (const Case& c : {Case{ie24RGB, 0x000000}, Case{ie32RGB, 0x000000}, Case{ie8g, 0}, Case{ie1g, 0}}) {
    TIEBitmap bmp(30, 20, c.pf);
    bmp.Fill(c.fill);
    std::vector<int> drawn;
    {
      std::unique_ptr<TIECanvas> canvas = bmp.Canvas();
      auto* qt = dynamic_cast<TQtCanvas*>(canvas.get());
      ASSERT_NE(qt, nullptr) << c.pf;
      EXPECT_EQ(qt->Width(), 30);
      EXPECT_EQ(qt->Height(), 20);
      BandLayer band(1, &drawn, Qt::white, 2);
      band.Render(qt->Painter(), QPointF(0, 0));
    }
    EXPECT_EQ(bmp.Location(), ieTBitmap) << c.pf;
    EXPECT_EQ(bmp.PixelFormat(), c.pf);
    for (int y : {0, 1, 2, 19}) {
      const TRGB p = bmp.Pixels(15, y);
      const int expected = y < 2 ? 255 : 0;
      EXPECT_EQ(p.r, expected) << "format " << c.pf << " row " << y;
      EXPECT_EQ(p.b, expected) << "format " << c.pf << " row " << y;
    }
  }
}

TEST(QtCanvas, CanvasWithoutPaintingLeavesAPalettedImageAsItWas) {
  TIEBitmap bmp(9, 7, ie8g);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) bmp.SetPixels_ie8(x, y, uint8_t(x * 20 + y));
  {
    std::unique_ptr<TIECanvas> canvas = bmp.Canvas();
    auto* qt = dynamic_cast<TQtCanvas*>(canvas.get());
    ASSERT_NE(qt, nullptr);
    qt->Painter().setRenderHint(QPainter::Antialiasing);
  }
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(bmp.Pixels_ie8(x, y), uint8_t(x * 20 + y));
}

// An image drawn in grey levels: lines and fills of a new canvas paint the grey it was given.
TEST(QtCanvas, CanvasCurrentAlphaPaintsItsGreyLevel) {
  TIEBitmap bmp(12, 10, ie24RGB);
  bmp.Fill(0x000000);
  ASSERT_TRUE(bmp.SetCanvasCurrentAlpha(170));
  {
    std::unique_ptr<TIECanvas> canvas = bmp.Canvas();
    auto* qt = dynamic_cast<TQtCanvas*>(canvas.get());
    ASSERT_NE(qt, nullptr);
    qt->Painter().drawRect(2, 3, 5, 4);  // pen and brush as set: outline and inside alike
  }
  EXPECT_EQ(bmp.PixelFormat(), ie8g);
  EXPECT_EQ(bmp.Pixels_ie8(2, 3), 170);  // the outline
  EXPECT_EQ(bmp.Pixels_ie8(4, 5), 170);  // the fill
  EXPECT_EQ(bmp.Pixels_ie8(10, 8), 0);
}

TEST(ImageManagerLayers, PrepareAndRemoveLeaveTheListAsItWas) {
  TZarnImageManager manager;
  TWatermarkInfo wm;
  manager.PrepareLayers(&wm);
  manager.PrepareLayers(nullptr);
  manager.RemoveLayers();
  EXPECT_EQ(manager.LayerManager().Count(), 0);
  EXPECT_EQ(manager.LayerManager().CurrentLayer(), -1);
}

TEST(ImageManagerLayers, PagesAreDrawnThroughTheLayerList) {
  TZarnImageManager manager;
  std::vector<int> drawn;
  manager.LayerManager().AddLayer(ltImage, std::make_unique<BandLayer>(1, &drawn, Qt::white, 3));
  TIEBitmap& bmp = manager.WorkView().IEBitmap();
  bmp.Allocate(40, 30, ie24RGB);
  bmp.Fill(0);
  TConvertInfo info;
  // The watermark step draws and so does the layer step.
  manager.ProcessImage(0xF6, 0, info);
  EXPECT_EQ(drawn.size(), 2u);
  EXPECT_EQ(bmp.Pixels(20, 2).g, 255);
  EXPECT_EQ(bmp.Pixels(20, 3).g, 0);
  manager.LayerManager().RemoveAllLayer();
}

}  // namespace
