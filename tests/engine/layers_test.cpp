// The layer list's order and current layer, and drawing through the Qt canvas onto the image rows.
#include <gtest/gtest.h>

#include <QPainter>
#include <QTransform>
#include <algorithm>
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
  bool CursorInRect(float, float y) override { return y < rows_; }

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
  // Below every band: no current layer, and no layer left marked selected.
  m.SelectLayer(1, 50);
  EXPECT_EQ(m.CurrentLayer(), -1);
  EXPECT_EQ(m.LayerCurrent(), nullptr);
  for (int i = 0; i < m.Count(); ++i) EXPECT_FALSE(m.LayerObject(i)->FLayer->Selected()) << i;
  m.SelectLayer(1, 1);
  EXPECT_EQ(m.CurrentLayer(), 2);
  for (int i = 0; i < m.Count(); ++i) EXPECT_EQ(m.LayerObject(i)->FLayer->Selected(), i == 2) << i;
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

namespace {

// A picture layer without a picture, placed at (100, 100), 100 x 50, ratio 2.
class EditLayer : public TZarnImageLayer {
 public:
  explicit EditLayer(bool aspect = false, double rotate = 0) {
    SetRatio(2);
    SetAspectRatio(false);
    SetWidth(100);
    SetHeight(50);
    Move(100.0f, 100.0f);
    SetAspectRatio(aspect);
    SetRotate(rotate);
  }
  // Where a point of the unrotated frame appears on the page.
  QPointF OnPage(QPointF p) const {
    QTransform t;
    t.translate(Axis().x(), Axis().y());
    t.rotate(Rotate());
    t.translate(-Axis().x(), -Axis().y());
    return t.map(p);
  }
};

void ExpectNear(QPointF a, QPointF b) {
  EXPECT_NEAR(a.x(), b.x(), 1e-3);
  EXPECT_NEAR(a.y(), b.y(), 1e-3);
}

TEST(LayerEditing, CursorInTrackerFindsEachHandle) {
  struct Case {
    double rotate;
    float x, y;
    TTrackerNode node;
  };
  const Case cases[] = {
      {0, 100, 100, tnLeftTop},   {0, 150, 100, tnTop},        {0, 203, 97, tnRightTop},
      {0, 200, 125, tnRight},     {0, 200, 150, tnRightBottom}, {0, 150, 153, tnBottom},
      {0, 100, 150, tnLeftBottom}, {0, 97, 125, tnLeft},        {0, 150, 72, tnRotate},
      {0, 150, 125, tnNone},      {0, 150, 90, tnNone},        {0, 105, 100, tnNone},
      // Turned a quarter clockwise about its centre (150, 125): the top edge faces right.
      {90, 203, 125, tnRotate},   {90, 175, 125, tnTop},       {90, 175, 75, tnLeftTop},
      {90, 150, 72, tnLeft},
  };
  for (const Case& c : cases) {
    EditLayer layer(false, c.rotate);
    EXPECT_EQ(layer.CursorInTracker(c.x, c.y), c.node) << c.rotate << " " << c.x << "," << c.y;
  }
}

TEST(LayerEditing, ResizeByHandleKeepsTheOppositeSide) {
  struct Case {
    TTrackerNode node;
    bool aspect;
    int cx, cy;
    QRectF want;
  };
  const Case cases[] = {
      {tnRightBottom, false, 250, 180, {100, 100, 150, 80}},
      {tnLeftTop, false, 50, 60, {50, 60, 150, 90}},
      {tnTop, false, 170, 80, {100, 80, 100, 70}},
      {tnRight, false, 120, 400, {100, 100, 20, 50}},
      // Past the opposite side: the smallest size (2 x 1 for a ratio of 2), the right side kept.
      {tnLeft, false, 260, 0, {198, 100, 2, 50}},
      {tnBottom, false, 0, 10, {100, 100, 100, 1}},
      // Width and height together: a corner follows the side that grew the more.
      {tnRightBottom, true, 300, 110, {100, 100, 200, 100}},
      {tnLeftTop, true, 180, 0, {-100, 0, 300, 150}},
      // An edge handle sets its side; the other one stays centred.
      {tnBottom, true, 0, 200, {50, 100, 200, 100}},
      {tnRotate, false, 0, 0, {100, 100, 100, 50}},
  };
  for (const Case& c : cases) {
    EditLayer layer(c.aspect);
    layer.Resize(c.node, c.cx, c.cy);
    EXPECT_EQ(QRectF(layer.X(), layer.Y(), layer.Width(), layer.Height()), c.want) << int(c.node);
    ExpectNear(layer.Axis(), c.want.center());
  }
}

TEST(LayerEditing, ResizeOfATurnedLayerKeepsTheOppositeCornerOnThePage) {
  EditLayer layer(false, 180);
  // Turned half round, the bottom-right handle shows at the page's (100, 100).
  EXPECT_EQ(layer.CursorInTracker(100, 100), tnRightBottom);
  const QPointF fixed = layer.OnPage(QPointF(layer.X(), layer.Y()));
  layer.Resize(tnRightBottom, 50, 80);
  EXPECT_FLOAT_EQ(layer.Width(), 150);
  EXPECT_FLOAT_EQ(layer.Height(), 70);
  ExpectNear(layer.OnPage(QPointF(layer.X(), layer.Y())), fixed);
  ExpectNear(layer.OnPage(QPointF(layer.X() + layer.Width(), layer.Y() + layer.Height())), QPointF(50, 80));
  EXPECT_TRUE(layer.CursorInRect(60, 90));
}

TEST(LayerEditing, MoveByCursorDragsByTheCursorsMovement) {
  EditLayer layer;
  layer.SetCursorOrigin(QPoint(10, 10));
  layer.Move(QPoint(15, 30));
  EXPECT_FLOAT_EQ(layer.X(), 105);
  EXPECT_FLOAT_EQ(layer.Y(), 120);
  ExpectNear(layer.Axis(), QPointF(155, 145));
  EXPECT_EQ(layer.CursorOrigin(), QPoint(15, 30));
  layer.Move(QPoint(5, 30));
  EXPECT_FLOAT_EQ(layer.X(), 95);
  EXPECT_FLOAT_EQ(layer.Y(), 120);
}

QImage RenderedOnWhite(TZarnLayer& layer) {
  QImage img(300, 260, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter g(&img);
  g.setClipRect(QRect(100, 100, 100, 50));  // the page area: the frame is drawn beyond it
  layer.Render(g, QPointF(0, 0));
  g.end();
  return img;
}

TEST(LayerEditing, TheSelectedLayerDrawsItsTracker) {
  EditLayer layer;
  const QRgb white = qRgb(255, 255, 255);
  // Not selected: a layer without picture draws nothing.
  QImage img = RenderedOnWhite(layer);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ASSERT_EQ(img.pixel(x, y), white);
  layer.SetSelected(true);
  img = RenderedOnWhite(layer);
  // The rotate handle's fill, above the top edge and outside the page's clip.
  const QColor rotate = QColor(img.pixel(150, 72));
  EXPECT_EQ(rotate.rgb(), qRgb(0xAD, 0xFF, 0x2F));
  // The handles: white inside, a dark border; the outline joins them.
  EXPECT_EQ(img.pixel(200, 150), white);
  EXPECT_LT(std::min(qGray(img.pixel(203, 150)), qGray(img.pixel(204, 150))), 200);
  int outline = 255;
  for (int y = 98; y <= 101; ++y) outline = std::min(outline, qGray(img.pixel(125, y)));
  EXPECT_LT(outline, 160);
  EXPECT_EQ(img.pixel(150, 125), white);
  // Turned a quarter: the rotate handle is to the right of the layer.
  layer.SetRotate(90);
  img = RenderedOnWhite(layer);
  EXPECT_EQ(QColor(img.pixel(203, 125)).rgb(), qRgb(0xAD, 0xFF, 0x2F));
  EXPECT_EQ(img.pixel(150, 72), white);
  // Not selectable: no frame.
  layer.SetSelectable(false);
  img = RenderedOnWhite(layer);
  EXPECT_EQ(img.pixel(203, 125), white);
}

}  // namespace
