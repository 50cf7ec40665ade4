/*
 * Draws picture and text layers over a page, once or repeated as tiles, and lets one of them be
 * picked, dragged and resized through a frame with handles. A picture file or a text rendering
 * fills the source bitmap FBmp; position, size, rotation and shadow offset are applied at painting
 * time, while tiles are rendered ahead into FUnitBmp and FUnitShadowBmp. ResizeUnitImage sets the
 * tile size, and UpdateUnitImage must run after it for the tiles to follow. Size changes end in
 * UpdateAxis and UpdateShadowPosition, since the rotation centre and the shadow offset both depend
 * on the rectangle. The manager owns the layers in paint order, placing new pictures below texts,
 * and ties the current index to the selected mark.
 */
#include "engine/layers.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImageReader>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <cmath>

#include "engine/outputsize.h"
#include "engine/pathutils.h"
#include "imaging/helpers.h"
#include "imaging/ietypes.h"

namespace {

// The lowest byte is red and the third byte blue, so 0x0000FF gives pure red. The top byte is
// ignored; opacity comes from the second argument alone.
QColor FromTColor(uint32_t c, int alpha = 255) { return QColor(int(c & 255), int((c >> 8) & 255), int((c >> 16) & 255), alpha); }

// Zero is refused along with NaN and infinity, because callers divide by these values or use them
// as sides.
bool Usable(double v) { return std::isfinite(v) && v > 0; }

// Rounds a picture side that is known to be finite and positive to at least 1 pixel.
int32_t Side(double v) { return std::max(1, ClampRound(static_cast<long double>(v))); }

// Whether a bitmap of that size may be made: within the pixel limit and the largest side a
// watermark can have (the thumb size of the image manager, with room for a tile's gap).
bool BitmapSizeOk(int64_t W, int64_t H) { return W > 0 && H > 0 && W <= 32768 && H <= 32768 && IEPixelsWithinLimit(W, H); }

// The opacity percent as a painter opacity.
double OpacityOf(int32_t Percent) { return std::clamp(Percent, 0, 100) / 100.0; }

}  // namespace

// An unknown type gives null, which AddLayer of the manager turns into -1.
std::unique_ptr<TZarnLayer> CreateZarnLayer(TLayerType LyrType) {
  if (LyrType == ltImage) return std::make_unique<TZarnImageLayer>();
  if (LyrType == ltText) return std::make_unique<TZarnTextLayer>();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Layer

void TZarnLayer::SetRatio(float Value) {
  // The value is kept even when it is unusable, and the old minimums then stay; code that divides
  // by FRatio has to test it first.
  FRatio = Value;
  if (!(Value > 0) || !std::isfinite(Value)) return;
  // The shorter side may shrink to 1 pixel and the longer one follows the ratio: 4 gives a minimum
  // of 4 x 1, 0.25 gives 1 x 4.
  if (Value > 1) {
    FMinHeight = 1;
    FMinWidth = Value;
  } else {
    FMinWidth = 1;
    FMinHeight = 1 / Value;
  }
}

void TZarnLayer::SetThumbSize(int32_t Width, int32_t Height) {
  FThumbWidth = std::max(1, Width);
  FThumbHeight = std::max(1, Height);
}

void TZarnLayer::SetWidth(float Value) {
  if (!Usable(Value)) return;
  // The minimum is applied before the other side is derived, so both stay in proportion: with
  // ratio 2 a width of 0.5 becomes 2, and the height 1.
  FWidth = std::max(Value, FMinWidth);
  if (FAspectRatio && FRatio > 0) FHeight = FWidth / FRatio;
  UpdateAxis();
  UpdateShadowPosition();
}

void TZarnLayer::SetHeight(float Value) {
  if (!Usable(Value)) return;
  FHeight = std::max(Value, FMinHeight);
  if (FAspectRatio && FRatio > 0) FWidth = FHeight * FRatio;
  UpdateAxis();
  UpdateShadowPosition();
}

void TZarnLayer::SetOpacity(int32_t Value) {
  FOpacity = Value;
  // Tiles have the opacity painted into them and must be rebuilt; a layer drawn once reads
  // FOpacity at painting time.
  if (FWrapMode == wmTile) UpdateUnitImage();
}

void TZarnLayer::SetWrapMode(TWrapMode Value) {
  // A value out of range draws once.
  FWrapMode = Value == wmTile ? wmTile : wmManual;
  // Tiles cover the page: there is nothing to pick up.
  FSelectable = FWrapMode != wmTile;
  // The shadow offset is now measured against the tile size instead of the layer size. The tile
  // bitmaps are not made here but by UpdateUnitImage.
  if (FWrapMode == wmTile) UpdateShadowPosition();
}

void TZarnLayer::SetShadowAngle(double Value) {
  FShadowAngle = Value;
  UpdateShadowPosition();
}

void TZarnLayer::SetShadowDistance(int32_t Value) {
  FShadowDistance = Value;
  UpdateShadowPosition();
}

void TZarnLayer::UpdateShadowInfo(const TShadowInfo* PShadow) {
  // A null pointer switches the shadow off and leaves its other values as they were.
  FShadowEnable = PShadow != nullptr;
  if (!PShadow) return;
  FShadowOpacity = std::isfinite(PShadow->Opacity) ? ClampRound(PShadow->Opacity) : 0;
  FShadowBlur = std::isfinite(PShadow->Blur) ? PShadow->Blur : 0;
  FShadowColor = PShadow->Color;
  FShadowDistance = std::isfinite(PShadow->Distance) ? ClampRound(PShadow->Distance) : 0;
  // The angle is stored unchecked, since UpdateShadowPosition ignores one that is out of range or
  // not a number.
  FShadowAngle = PShadow->Angle;
  UpdateShadowPosition();
}

void TZarnLayer::UpdateShadowPosition() {
  // The distance is a percentage of the shorter side, so the shadow keeps its look when the layer
  // is resized. A distance of 10 on a 200 x 100 layer gives 10 pixels; at 90 degrees that is X 0
  // and Y 10, which is downwards.
  const double s = FWrapMode == wmTile ? std::min(FUnitWidth, FUnitHeight) : std::min(FWidth, FHeight);
  // Other angles (and not-a-number) keep the previous offset.
  if (!(FShadowAngle >= 0 && FShadowAngle <= 360)) return;
  const float a = float(FShadowAngle * M_PI / 180);
  const double d = FShadowDistance * s / 100;
  FShadowX = float(std::cos(a) * d);
  FShadowY = float(std::sin(a) * d);
}

// Moves the rotation centre to the middle of a changed rectangle without making the picture jump.
// The new middle is turned about the old axis to find where it appears on the page, and the
// rectangle is shifted to lie around that point. Example: a 100 x 100 layer at (0, 0), turned by
// 90 degrees, grows to width 200. Its middle (100, 50) maps to (50, 100), so X becomes -50 and Y
// 50, and the left top corner still shows at (100, 0).
void TZarnLayer::UpdateAxis() {
  const QPointF p(FX + FWidth / 2.0, FY + FHeight / 2.0);
  if (p == FAxis) return;
  QTransform t;
  t.translate(FAxis.x(), FAxis.y());
  t.rotate(FRotate);
  t.translate(-FAxis.x(), -FAxis.y());
  const QPointF q = t.map(p);
  FX += float(q.x() - p.x());
  FY += float(q.y() - p.y());
  FAxis = q;
}

void TZarnLayer::Move(float X, float Y) {
  FX = X;
  FY = Y;
  // The axis is set directly: UpdateAxis would turn the displacement by the layer's angle and the
  // layer would miss the requested position.
  FAxis = QPointF(FX + FWidth / 2.0, FY + FHeight / 2.0);
}

void TZarnLayer::Align(float BackWidth, float BackHeight, const TAlignInfo& Align, QPointF Origin) {
  // Offsets are percentages of the page and are added in the same direction for every alignment,
  // so a positive one moves a right-aligned layer further right.
  const double dx = std::nearbyint(double(Align.OffsetX) * BackWidth / 100);
  const double dy = std::nearbyint(double(Align.OffsetY) * BackHeight / 100);
  double h = 0, v = 0;
  const int32_t mode = int32_t(Align.ModeIdx);
  if (mode >= amTopLeft && mode <= amButtomRight) {
    // The modes run row by row through a 3 x 3 grid. On an 800 x 600 page a 200 x 100 layer with
    // mode 4 and offsets of 5 gets 40 + 300 = 340 and 30 + 250 = 280. A mode outside the grid puts
    // the layer at Origin without offsets.
    const int32_t col = mode % 3, row = mode / 3;
    h = dx + (col == 0 ? 0 : col == 1 ? std::nearbyint(BackWidth / 2.0 - FWidth / 2.0) : double(BackWidth) - FWidth);
    v = dy + (row == 0 ? 0 : row == 1 ? std::nearbyint(BackHeight / 2.0 - FHeight / 2.0) : double(BackHeight) - FHeight);
  }
  FX = float(Origin.x() + h);
  FY = float(Origin.y() + v);
  const double rotate = FRotate;
  // With the angle at zero, UpdateAxis simply takes the middle of the rectangle as the new axis.
  // With the real angle it would turn the move about the old axis and spoil the alignment.
  FRotate = 0;
  UpdateAxis();
  FRotate = float(rotate);
}

void TZarnLayer::Resize(TAlignMode Am, float Scale, float BackWidth, float BackHeight) {
  if (FRatio == 0 || FHeight == 0 || BackHeight == 0) return;
  if (!Usable(Scale) || !Usable(BackWidth) || !Usable(BackHeight) || !Usable(FRatio)) return;
  double w, h;
  // Scale is a percentage of the page side that limits the layer. On an 800 x 600 page (ratio
  // 1.33) a layer of ratio 2 is limited by the width, so 50 percent gives 400 x 200; one of ratio
  // 1 is limited by the height and gives 300 x 300.
  if (FRatio <= BackWidth / BackHeight) {
    h = double(BackHeight) * Scale / 100;
    w = FRatio * h;
  } else {
    w = double(BackWidth) * Scale / 100;
    h = w / FRatio;
  }
  // The growth is taken before the new size is stored, because the anchor needs both. If the width
  // grows by 40, X moves left by 20 in the middle column, by 40 in the right one and not at all in
  // the left one.
  const double dw = w - FWidth, dh = h - FHeight;
  const int32_t mode = int32_t(Am);
  if (mode >= amTopLeft && mode <= amButtomRight) {
    const int32_t col = mode % 3, row = mode / 3;
    FX -= float(col == 1 ? dw / 2 : col == 2 ? dw : 0);
    FY -= float(row == 1 ? dh / 2 : row == 2 ? dh : 0);
  }
  FWidth = float(w);
  FHeight = float(h);
  if (FWidth < FMinWidth) {
    FWidth = FMinWidth;
    FHeight = FWidth / FRatio;
  }
  if (FHeight < FMinHeight) {
    FHeight = FMinHeight;
    FWidth = FHeight * FRatio;
  }
  UpdateAxis();
  UpdateShadowPosition();
}

// Fits the tile to the page by the same rule as Resize, but changes the unit size alone; neither
// the layer's rectangle nor the tile bitmaps are touched.
void TZarnLayer::ResizeUnitImage(float Scale, float BackWidth, float BackHeight) {
  if (!Usable(Scale) || !Usable(BackWidth) || !Usable(BackHeight) || !Usable(FRatio)) return;
  if (FRatio <= BackWidth / BackHeight) {
    FUnitHeight = float(double(BackHeight) * Scale / 100);
    FUnitWidth = FRatio * FUnitHeight;
  } else {
    FUnitWidth = float(double(BackWidth) * Scale / 100);
    FUnitHeight = FUnitWidth / FRatio;
  }
  // Raises a tile that is too thin while keeping its ratio: with ratio 4, a height of 0.5 becomes
  // 4 x 1.
  if (FRatio > 1 && FUnitHeight < 1) {
    FUnitHeight = 1;
    FUnitWidth = FRatio;
  } else if (FRatio < 1 && FUnitWidth < 1) {
    FUnitWidth = 1;
    FUnitHeight = 1 / FRatio;
  }
  // Never a tile below one pixel.
  FUnitWidth = std::max(FUnitWidth, 1.0f);
  FUnitHeight = std::max(FUnitHeight, 1.0f);
}

void TZarnLayer::UpdateUnitImage() {
  // The old tiles go first, so that each early return leaves none and DrawImage paints nothing
  // instead of an outdated picture.
  FUnitBmp = QImage();
  FUnitShadowBmp = QImage();
  if (FBmp.isNull() || !Usable(FUnitWidth) || !Usable(FUnitHeight)) return;
  const double gap = std::max(0, FUnitGap);
  // The gap is a percentage of the tile size, halved here and added twice: 50 on a 100 x 40 unit
  // gives 25 and 10, hence a 150 x 60 bitmap.
  const double gx = gap * FUnitWidth / 200, gy = gap * FUnitHeight / 200;
  const double tw = std::nearbyint(FUnitWidth + 2 * gx), th = std::nearbyint(FUnitHeight + 2 * gy);
  // The bound is tested on the doubles, since converting one that does not fit into int64_t is
  // undefined. Written in this form, the test also refuses NaN.
  if (!(tw < 1e9 && th < 1e9) || !BitmapSizeOk(int64_t(tw), int64_t(th))) return;
  // The picture sits at the left top of the tile, so the whole gap lies to its right and below it.
  const QRectF target(0, 0, Side(FUnitWidth), Side(FUnitHeight));
  auto tile = [&](const QImage& Picture, int32_t Opacity) {
    QImage t(int(tw), int(th), QImage::Format_ARGB32_Premultiplied);
    if (t.isNull()) return t;
    t.fill(Qt::transparent);
    QPainter g(&t);
    g.setRenderHint(QPainter::SmoothPixmapTransform, true);
    g.setRenderHint(QPainter::Antialiasing, true);
    // The opacity goes into the tile itself, because the brush in DrawImage is painted without
    // setting one.
    g.setOpacity(OpacityOf(Opacity));
    g.drawImage(target, Picture);
    return t;
  };
  FUnitBmp = tile(FBmp, FOpacity);
  if (FShadowEnable && !FShadowBmp.isNull()) FUnitShadowBmp = tile(FShadowBmp, FShadowOpacity);
}

QImage TZarnLayer::ScaledToThumb(const QImage& Picture, float MinHeight) const {
  if (Picture.isNull()) return Picture;
  // A picture smaller than the thumb size on both sides is returned as it is, never enlarged.
  if (Picture.width() < FThumbWidth && Picture.height() < FThumbHeight) return Picture;
  int32_t w = Picture.width(), h = Picture.height();
  FitInside(Picture.width(), Picture.height(), FThumbWidth, FThumbHeight, w, h);
  // A MinHeight of 0 switches this lower bound off. The width is derived again from the source
  // picture, so the first fit's rounding is not carried over.
  if (MinHeight > 0 && h < MinHeight) {
    const double ratio = double(Picture.width()) / Picture.height();
    h = Side(MinHeight);
    w = Side(h * ratio);
    // Still never larger than the thumb size.
    if (w > FThumbWidth || h > FThumbHeight) FitInside(Picture.width(), Picture.height(), FThumbWidth, FThumbHeight, w, h);
  }
  return Picture.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Maps a page point into the layer's own unrotated frame by turning it back about the axis. Hit
// tests and handle drags can then work with plain upright rectangles.
QPointF TZarnLayer::Unrotated(QPointF P) const {
  QTransform t;
  t.translate(FAxis.x(), FAxis.y());
  t.rotate(360 - FRotate);
  t.translate(-FAxis.x(), -FAxis.y());
  return t.map(P);
}

bool TZarnLayer::CursorInRect(float X, float Y) {
  return QRectF(FX, FY, FWidth, FHeight).contains(Unrotated(QPointF(X, Y)));
}

TTrackerNode TZarnLayer::CursorInTracker(float X, float Y) const { return FTracker.CursorInNode(X, Y); }

void TZarnLayer::Move(const QPoint& Cursor) {
  // The step is counted from the previous cursor position, which is replaced below. FCursorOrigin
  // must therefore hold the starting point before the first call, or the layer jumps.
  const QPoint d = Cursor - FCursorOrigin;
  FX += float(d.x());
  FY += float(d.y());
  // The axis moves by the same step as the rectangle, so the angle plays no part and UpdateAxis is
  // not needed.
  FAxis += QPointF(d);
  FCursorOrigin = Cursor;
}

void TZarnLayer::Resize(TTrackerNode Node, int32_t CursorX, int32_t CursorY) {
  if (Node == tnNone || Node == tnRotate) return;
  const QPointF p = Unrotated(QPointF(CursorX, CursorY));
  const bool left = Node == tnLeftTop || Node == tnLeft || Node == tnLeftBottom;
  const bool right = Node == tnRightTop || Node == tnRight || Node == tnRightBottom;
  const bool top = Node == tnLeftTop || Node == tnTop || Node == tnRightTop;
  const bool bottom = Node == tnLeftBottom || Node == tnBottom || Node == tnRightBottom;
  // The edges before the drag; each new side is measured from the edge opposite the handle.
  const double x0 = FX, y0 = FY, x1 = double(FX) + FWidth, y1 = double(FY) + FHeight;
  double w = FWidth, h = FHeight;
  if (left) w = x1 - p.x();
  if (right) w = p.x() - x0;
  if (top) h = y1 - p.y();
  if (bottom) h = p.y() - y0;
  if (!std::isfinite(w) || !std::isfinite(h)) return;
  // Dragging a handle past the opposite edge gives a negative side, which ends at the minimum, so
  // the layer never flips over.
  w = std::max(w, double(FMinWidth));
  h = std::max(h, double(FMinHeight));
  if (FAspectRatio && FRatio > 0 && std::isfinite(FRatio)) {
    // An edge handle sets its own side; a corner follows the side that grew the more.
    const bool byWidth = (left || right) && (!(top || bottom) || w / FWidth >= h / FHeight);
    // Example for a corner: a 200 x 100 layer dragged towards 300 x 120 grows by 1.5 and 1.2, so
    // the width decides and the height becomes 150.
    if (byWidth)
      h = w / FRatio;
    else
      w = h * FRatio;
  }
  // The opposite side stays; a middle handle keeps the other axis centred.
  const double nx = left ? x1 - w : right ? x0 : x0 + (FWidth - w) / 2;
  const double ny = top ? y1 - h : bottom ? y0 : y0 + (FHeight - h) / 2;
  FX = float(nx);
  FY = float(ny);
  FWidth = float(w);
  FHeight = float(h);
  // The new position was worked out in the frame turned about the old axis. UpdateAxis carries it
  // over to the new centre, which keeps the fixed side in place on a rotated layer.
  UpdateAxis();
  UpdateShadowPosition();
}

void TZarnLayer::Render(QPainter& Graphics, QPointF Origin) { DrawPicture(Graphics, Origin, FWrapMode == wmTile); }

// Without an origin the layer is drawn once at its own rectangle, even in tile mode.
void TZarnLayer::Render(QPainter& Graphics) { DrawPicture(Graphics, QPointF(0, 0), false); }

void TZarnLayer::DrawPicture(QPainter& Graphics, QPointF Origin, bool Tiled) {
  if (!FVisible) return;
  if (!FBmp.isNull()) DrawImage(Graphics, Origin, Tiled);
  if (FSelectable && FSelected) {
    // The frame and its rotate handle may reach beyond the page's clip.
    Graphics.save();
    // This replaces the current clip, which is why the painter state is saved before and restored
    // after.
    Graphics.setClipRect(QRectF(0, 0, 6000, 6000));
    Graphics.setRenderHint(QPainter::Antialiasing, true);
    FTracker.Render(Graphics);
    Graphics.restore();
  }
}

void TZarnLayer::DrawImage(QPainter& Graphics, QPointF Origin, bool Tiled) {
  Graphics.save();
  Graphics.setRenderHint(QPainter::SmoothPixmapTransform, true);
  Graphics.setRenderHint(QPainter::Antialiasing, true);
  if (!Tiled) {
    // Turns the painter about the layer's axis: the last call acts first on the coordinates,
    // moving the axis to zero, then rotating, then moving it back.
    Graphics.translate(FAxis);
    Graphics.rotate(FRotate);
    Graphics.translate(-FAxis);
    // The shadow is painted first so that the picture covers it. Its offset applies inside the
    // turned frame, so it rotates with the layer.
    if (FShadowEnable && !FShadowBmp.isNull()) {
      Graphics.setOpacity(OpacityOf(FShadowOpacity));
      Graphics.drawImage(QRectF(FX + FShadowX, FY + FShadowY, FWidth, FHeight), FShadowBmp);
    }
    Graphics.setOpacity(OpacityOf(FOpacity));
    Graphics.drawImage(QRectF(FX, FY, FWidth, FHeight), FBmp);
  } else if (!FUnitBmp.isNull()) {
    // The tiles are laid over the clip area only (the whole surface without a clip).
    const QRectF clip =
        Graphics.hasClipping()
            ? Graphics.clipBoundingRect()
            : Graphics.transform().inverted().mapRect(QRectF(0, 0, Graphics.device()->width(), Graphics.device()->height()));
    // The pattern turns about a point half the clip size away from Origin.
    const QPointF c = Origin + QPointF(clip.width() / 2, clip.height() / 2);
    Graphics.translate(c);
    Graphics.rotate(FRotate);
    Graphics.translate(-c);
    // The clip area in the rotated frame: the rectangle that covers it.
    QTransform rot;
    rot.translate(c.x(), c.y());
    rot.rotate(FRotate);
    rot.translate(-c.x(), -c.y());
    // Filling the clip rectangle itself would leave its corners bare once the painter is turned.
    // For a 100 x 100 clip centred on c and turned by 45 degrees the area is about 141 x 141.
    const QRectF area = rot.inverted().mapRect(clip);
    if (FShadowEnable && !FUnitShadowBmp.isNull()) {
      QBrush shadow(FUnitShadowBmp);
      // The brush repeats from this point. Moving the shadow's start by the offset puts each
      // shadow at the same distance from its own tile.
      shadow.setTransform(QTransform::fromTranslate(Origin.x() + FShadowX, Origin.y() + FShadowY));
      Graphics.fillRect(area, shadow);
    }
    QBrush brush(FUnitBmp);
    brush.setTransform(QTransform::fromTranslate(Origin.x(), Origin.y()));
    Graphics.fillRect(area, brush);
  }
  Graphics.restore();
}


// ---------------------------------------------------------------------------------------------
// Selection frame

QRectF TZarnTracker::NodeRect(TTrackerNode Node) const {
  // Handle boxes are given in the layer's unrotated frame: Render turns the painter before drawing
  // them, and CursorInNode turns the cursor back before testing them.
  const float x = FParent->X(), y = FParent->Y(), w = FParent->Width(), h = FParent->Height();
  QPointF c;
  switch (Node) {
    case tnLeftTop: c = QPointF(x, y); break;
    case tnTop: c = QPointF(x + w / 2.0, y); break;
    case tnRightTop: c = QPointF(x + w, y); break;
    case tnRight: c = QPointF(x + w, y + h / 2.0); break;
    case tnRightBottom: c = QPointF(x + w, y + h); break;
    case tnBottom: c = QPointF(x + w / 2.0, y + h); break;
    case tnLeftBottom: c = QPointF(x, y + h); break;
    case tnLeft: c = QPointF(x, y + h / 2.0); break;
    // The rotate handle is centred over the top edge, with the top of its box 32 units above the
    // frame.
    case tnRotate: return QRectF(x + w / 2.0 - FRectWidth / 2.0, y - 32.0, FRectWidth, FRectHeight);
    default: return QRectF();
  }
  return QRectF(c.x() - FRectWidth / 2.0, c.y() - FRectHeight / 2.0, FRectWidth, FRectHeight);
}

TTrackerNode TZarnTracker::CursorInNode(float X, float Y) const {
  const QPointF p = FParent->Unrotated(QPointF(X, Y));
  // Handles are tested in the reverse of their drawing order, so where they overlap on a small
  // layer the one on top wins. Both loops need the node values from tnLeftTop to tnLeft to be
  // consecutive.
  for (int n = tnLeft; n >= tnLeftTop; --n)
    if (NodeRect(TTrackerNode(n)).contains(p)) return TTrackerNode(n);
  if (FDrawRotate && NodeRect(tnRotate).contains(p)) return tnRotate;
  return tnNone;
}

void TZarnTracker::Render(QPainter& Graphics) const {
  Graphics.save();
  const QPointF a = FParent->Axis();
  // The same turn as in DrawImage, so the frame lies exactly on the picture.
  Graphics.translate(a);
  Graphics.rotate(FParent->Rotate());
  Graphics.translate(-a);
  const QRectF frame(FParent->X(), FParent->Y(), FParent->Width(), FParent->Height());
  QPen dark(QColor(Qt::black), FPenWidth);
  if (FDrawLines) {
    // Dark, then dashed light over it, so that the outline shows on any picture.
    Graphics.setBrush(Qt::NoBrush);
    Graphics.setPen(dark);
    Graphics.drawRect(frame);
    QPen light(QColor(Qt::white), 1, Qt::DashLine);
    Graphics.setPen(light);
    Graphics.drawRect(frame);
  }
  if (FDrawRotate) {
    const QRectF r = NodeRect(tnRotate);
    Graphics.setPen(QPen(QColor(Qt::black), 1));
    Graphics.drawLine(QPointF(r.center().x(), r.bottom()), QPointF(r.center().x(), frame.top()));
    Graphics.setBrush(QColor::fromRgba(FRotateBrush));
    Graphics.drawEllipse(r);
  }
  Graphics.setPen(QPen(QColor(Qt::black), 1));
  Graphics.setBrush(QColor::fromRgba(FResizeBrush));
  for (int n = tnLeftTop; n <= tnLeft; ++n) Graphics.drawRect(NodeRect(TTrackerNode(n)));
  Graphics.restore();
}

// ---------------------------------------------------------------------------------------------
// Picture layer

bool TZarnImageLayer::UpdateSrcFile(const QString& FileName) {
  // If there is no such file the present picture stays, and the result tells whether there is one.
  // A file that exists but cannot be read drops the old picture and returns false.
  if (!QFileInfo(FileName).isFile()) return !FBmp.isNull();
  FSrcFile = FileName;
  QImageReader reader(FileName);
  // The size is asked for without decoding the picture. It may be invalid if the format does not
  // supply it, and the file is then read without this check.
  const QSize size = reader.size();
  QImage picture;
  // The declared size is checked before anything is decoded.
  if (size.isValid() && !IEPixelsWithinLimit(size.width(), size.height())) picture = QImage();
  else picture = reader.read();
  FBmp = QImage();
  if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) return false;
  FBmp = ScaledToThumb(picture.convertToFormat(QImage::Format_ARGB32_Premultiplied), 0);
  // The layer takes the size of the reduced bitmap. Axis and tiles are not renewed here; Move or
  // Align and UpdateUnitImage do that.
  FWidth = float(FBmp.width());
  FHeight = float(FBmp.height());
  SetRatio(float(double(FBmp.width()) / FBmp.height()));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text layer

struct TZarnTextLayer::TBlock {
  double LineHeight = 0;  // |h|
  double Ascent = 0;
  double Width = 0, Height = 0;
  // One entry per line of FText in the same order. TextPath uses the line number as index, so a
  // block is valid only for the text it was measured from.
  std::vector<double> LineWidths;
};

TZarnTextLayer::TZarnTextLayer() {
  FFont = QFont(QStringLiteral("Arial"));
  FFont.setPixelSize(72);
}

TZarnTextLayer::TBlock TZarnTextLayer::Measure() const {
  // Measured on a small scratch surface, as the text will be drawn.
  QImage scratch(30, 30, QImage::Format_ARGB32_Premultiplied);
  // Metrics depend on the resolution of the device when the font has a point size, as
  // FitFontToHeight sets it, so they are taken on an image like the one drawn to.
  const QFontMetricsF fm(FFont, &scratch);
  TBlock b;
  b.LineHeight = std::fabs(fm.height());
  b.Ascent = fm.ascent();
  double tallest = 0;
  for (const QString& line : FText) {
    const double w = fm.horizontalAdvance(line);  // trailing spaces count
    b.LineWidths.push_back(w);
    b.Width = std::max(b.Width, w);
    tallest = std::max(tallest, fm.height());
  }
  // The difference between "aa" and "a" is the advance one further letter adds; 0.4 of it serves
  // as the unit for outline width and line gap. An advance of 40 gives 16.
  const double e = 0.4 * (fm.horizontalAdvance(QStringLiteral("aa")) - fm.horizontalAdvance(QStringLiteral("a")));
  const auto n = double(FText.size());
  // Each line adds a gap of 0.4 * e, matching FEdgeHeight in TextPath. Two lines of height 80 with
  // e = 16 need 80 + 80 + 2 * 6.4 = 172.8.
  b.Height = n > 0 ? (n - 1) * b.LineHeight + tallest + n * 0.4 * e : 0;
  return b;
}

// Lays out the lines as one outline. FEdgeHeight must be up to date, which UpdateTextImage sees to
// before calling this.
QPainterPath TZarnTextLayer::TextPath(const TBlock& Block, double Scale) const {
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  for (qsizetype i = 0; i < FText.size(); ++i) {
    const double lw = Block.LineWidths[size_t(i)];
    const double x = FAlign == saCenter ? (Block.Width - lw) / 2 : FAlign == saRight ? Block.Width - lw : 0;
    // Line i has i line heights and i + 1 gaps above it; addText expects the baseline, hence the
    // ascent added below.
    const double y = double(i) * Block.LineHeight + double(i + 1) * FEdgeHeight;
    path.addText(QPointF(x, y + Block.Ascent), FFont, FText[i]);
  }
  // The finished outline is scaled rather than the font, so the small shadow has the same letter
  // shapes and line positions as the text.
  return Scale == 1 ? path : QTransform::fromScale(Scale, Scale).map(path);
}

void TZarnTextLayer::UpdateTextImage() {
  // Cleared first, so text without any extent or beyond the size limit leaves a layer that draws
  // no picture.
  FBmp = QImage();
  QImage scratch(30, 30, QImage::Format_ARGB32_Premultiplied);
  const QFontMetricsF fm(FFont, &scratch);
  const double e = 0.4 * (fm.horizontalAdvance(QStringLiteral("aa")) - fm.horizontalAdvance(QStringLiteral("a")));
  // The outline width is a percentage of e: a thickness of 50 with e = 16 gives 8. It is kept in a
  // field because UpdateTextShadow needs it too.
  FPenWidth = e * FPenThickness / 100;
  FEdgeHeight = float(0.4 * e);
  const TBlock b = Measure();
  if (!(b.Width > 0) || !(b.Height > 0)) return;
  const double w = std::nearbyint(b.Width), h = std::nearbyint(b.Height);
  if (!BitmapSizeOk(int64_t(w), int64_t(h))) return;
  QImage picture(int(w), int(h), QImage::Format_ARGB32_Premultiplied);
  if (picture.isNull()) return;
  picture.fill(Qt::transparent);
  {
    // The scope ends the painter before the finished image is read for scaling.
    QPainter g(&picture);
    g.setRenderHint(QPainter::Antialiasing, true);
    g.setRenderHint(QPainter::TextAntialiasing, true);
    QPainterPath path = TextPath(b, 1);
    // The outline is stroked before the fill, which then covers its inner half, so the letters
    // keep their full shape and the border shows outside.
    if (FEdgeEnable) {
      QPen pen(FromTColor(FPenColor), std::max(0.0, FPenWidth));
      pen.setJoinStyle(Qt::RoundJoin);
      g.strokePath(path, pen);
    }
    // With the odd-even rule, places where contours overlap would become holes.
    path.setFillRule(Qt::WindingFill);
    g.fillPath(path, FromTColor(FBrushColor));
  }
  // Half the layer's height is requested as a lower bound, so that long, flat text keeps some
  // detail when reduced.
  FBmp = ScaledToThumb(picture, FHeight / 2);
  UpdateTextShadow();
  SetRatio(float(double(FBmp.width()) / FBmp.height()));
}

void TZarnTextLayer::UpdateTextShadow() {
  if (!FShadowEnable || FBmp.isNull()) return;
  FShadowBmp = QImage();
  const TBlock b = Measure();
  if (!(b.Width > 0) || !(b.Height > 0)) return;
  // The shadow is drawn 200 pixels wide and stretched to the layer when painted. A block of 800 x
  // 200 gives k = 4 and a 200 x 50 bitmap; text and outline width are divided by k alike.
  const double k = b.Width / 200;
  const double h = std::nearbyint(b.Height / k);
  if (!BitmapSizeOk(200, int64_t(std::max(1.0, h)))) return;
  QImage shadow(200, int(std::max(1.0, h)), QImage::Format_ARGB32);
  shadow.fill(Qt::transparent);
  {
    QPainter g(&shadow);
    g.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath path = TextPath(b, 1 / k);
    const QColor c = FromTColor(FShadowColor);
    if (FEdgeEnable) g.strokePath(path, QPen(c, std::max(0.0, FPenWidth / k)));
    path.setFillRule(Qt::WindingFill);
    g.fillPath(path, c);
  }
  TZarnTextShadowPRoc().ShadowPRoc(shadow, FShadowBlur, FromTColor(FShadowColor).rgb(), 0);
  FShadowBmp = shadow;
  // Tiles hold their own scaled copy of the shadow and have to be made again.
  if (FWrapMode == wmTile) UpdateUnitImage();
  UpdateShadowPosition();
}

void TZarnTextLayer::FitFontToHeight() {
  if (FText.isEmpty()) return;
  // Divides the layer height among the lines: 300 with two lines gives 150. The clamp brings a
  // height of zero up to 24 and limits very tall layers to 256.
  const double size = std::isfinite(FHeight) ? std::nearbyint(double(FHeight) / double(FText.size())) : 24;
  FFont.setPointSizeF(std::clamp(size, 24.0, 256.0));
}

void TZarnTextLayer::SetText(const QStringList& Text) {
  FText = Text;
  FitFontToHeight();
  UpdateTextImage();
}

void TZarnTextLayer::SetFont(const QFont& Font) {
  FFont = Font;
  // The size of the given font is replaced as soon as there is text; its family and style stay.
  FitFontToHeight();
  UpdateTextImage();
}

void TZarnTextLayer::SetBrush(uint32_t Color) {
  FBrushColor = Color;
  UpdateTextImage();
}
void TZarnTextLayer::SetPenColor(uint32_t Color) {
  FPenColor = Color;
  UpdateTextImage();
}
void TZarnTextLayer::SetPenThickness(float Value) {
  FPenThickness = std::isfinite(Value) ? Value : 0;
  UpdateTextImage();
}
void TZarnTextLayer::SetEdgeEnable(bool Value) {
  FEdgeEnable = Value;
  UpdateTextImage();
}
void TZarnTextLayer::SetStringAlgin(TStringAlign Value) {
  // Values other than centre and right count as left.
  FAlign = Value == saCenter || Value == saRight ? Value : saLeft;
  UpdateTextImage();
}

void TZarnTextLayer::UpdateTextInfo(const TTextInfo& TextInfo) {
  // An empty text leaves the whole layer unchanged, including colours and outline.
  if (TextInfo.Text.isEmpty()) return;
  FText = TextInfo.Text;
  // If the family is not installed the previous font stays, with its own size and style.
  if (QFontDatabase::families().contains(TextInfo.FontName)) {
    QFont font(TextInfo.FontName);
    font.setPixelSize(72);
    // The style is a set of bits that may be combined: 5 means bold and underlined.
    font.setBold((TextInfo.FontStyle & 1) != 0);
    font.setItalic((TextInfo.FontStyle & 2) != 0);
    font.setUnderline((TextInfo.FontStyle & 4) != 0);
    font.setStrikeOut((TextInfo.FontStyle & 8) != 0);
    FFont = font;
  }
  FBrushColor = TextInfo.FontColor;
  FEdgeEnable = TextInfo.EdgeEnable;
  FPenThickness = std::isfinite(TextInfo.EdgeThickness) ? TextInfo.EdgeThickness : 0;
  FPenColor = TextInfo.EdgeColor;
  FAlign = TextInfo.FontAlign == saCenter || TextInfo.FontAlign == saRight ? TextInfo.FontAlign : saLeft;
  UpdateTextImage();
}

void TZarnTextLayer::UpdateShadowInfo(const TShadowInfo* PShadow) {
  // The base version goes first, because UpdateTextShadow reads the values it stores. After a null
  // pointer the bitmap is dropped and UpdateTextShadow returns at once.
  TZarnLayer::UpdateShadowInfo(PShadow);
  if (!PShadow) FShadowBmp = QImage();
  UpdateTextShadow();
}

void TZarnTextLayer::SetShadowBlur(double Value) {
  // Blur and colour are part of the shadow bitmap, so storing them is not enough; it has to be
  // drawn again.
  TZarnLayer::SetShadowBlur(Value);
  UpdateTextShadow();
}

void TZarnTextLayer::SetShadowColor(uint32_t Value) {
  TZarnLayer::SetShadowColor(Value);
  UpdateTextShadow();
}

// ---------------------------------------------------------------------------------------------
// Manager

int32_t TZarnLayerManager::AddLayer(TLayerType LyrType) {
  if (LyrType != ltImage && LyrType != ltText) return -1;
  return AddLayer(LyrType, CreateZarnLayer(LyrType));
}

// Takes ownership of the layer and returns its index, or -1 for an unknown type or a null layer.
int32_t TZarnLayerManager::AddLayer(TLayerType LyrType, std::unique_ptr<TZarnLayer> Layer) {
  if ((LyrType != ltImage && LyrType != ltText) || !Layer) return -1;
  auto obj = std::make_unique<TZarnLayerObject>();
  obj->FLayerType = LyrType;
  obj->FLayer = std::move(Layer);
  int32_t index = Count();
  // A picture goes in front of the first text in the list and is therefore painted below it: with
  // picture, text, text the new picture gets index 1. Indices from there on move up by one.
  if (LyrType == ltImage) {
    for (int32_t i = 0; i < Count(); ++i) {
      if (FLayerList[size_t(i)]->FLayerType == ltText) {
        index = i;
        break;
      }
    }
  }
  FLayerList.insert(FLayerList.begin() + index, std::move(obj));
  // The stored index may now name another layer: make the new one current in any case.
  FCurrentLayer = -1;
  SetCurrentLayer(index);
  return index;
}

void TZarnLayerManager::RemoveLayer(int32_t LyrIdx) {
  if (LyrIdx < 0 || LyrIdx >= Count()) return;
  FLayerList.erase(FLayerList.begin() + LyrIdx);
  // Removing the current layer leaves none current. Otherwise the index follows its layer, whose
  // selected mark is still right: with 3 current, removing 1 makes it 2.
  if (LyrIdx == FCurrentLayer) FCurrentLayer = -1;
  else if (LyrIdx < FCurrentLayer) --FCurrentLayer;  // the current layer moved down one place
}

void TZarnLayerManager::RemoveAllLayer() {
  FLayerList.clear();
  FCurrentLayer = -1;
}

void TZarnLayerManager::Render(QPainter& Graphic, QPointF Origin) {
  Graphic.setRenderHint(QPainter::SmoothPixmapTransform, true);
  Graphic.setRenderHint(QPainter::Antialiasing, true);
  // List order is paint order, so later layers cover earlier ones.
  for (auto& obj : FLayerList) obj->FLayer->Render(Graphic, Origin);
}

void TZarnLayerManager::Render(QPainter& Graphic) {
  Graphic.setRenderHint(QPainter::SmoothPixmapTransform, true);
  Graphic.setRenderHint(QPainter::Antialiasing, true);
  for (auto& obj : FLayerList) obj->FLayer->Render(Graphic);
}

// Looks at the visible flag alone; a layer whose bitmap is still empty counts as well.
bool TZarnLayerManager::AnyVisible() const {
  for (const auto& obj : FLayerList)
    if (obj->FLayer->Visible()) return true;
  return false;
}

void TZarnLayerManager::SelectLayer(float X, float Y) {
  // No layer stays marked unless it becomes current: a point over no layer leaves none selected.
  Deselection();
  int32_t found = -1;
  // Searches from the end of the list, so the layer painted on top wins. Tiled layers are passed
  // over because SetWrapMode makes them unselectable.
  for (int32_t i = Count() - 1; i >= 0; --i) {
    TZarnLayer& l = *FLayerList[size_t(i)]->FLayer;
    if (l.Selectable() && l.CursorInRect(X, Y)) {
      found = i;
      break;
    }
  }
  // Deselection has already set the index to -1, so a miss returns early and leaves nothing
  // marked.
  SetCurrentLayer(found);
}

void TZarnLayerManager::Deselection() {
  for (auto& obj : FLayerList) obj->FLayer->SetSelected(false);
  FCurrentLayer = -1;
}

void TZarnLayerManager::UpdateAxis() {
  for (auto& obj : FLayerList) obj->FLayer->UpdateAxis();
}

TZarnLayerObject* TZarnLayerManager::LayerObject(int32_t Index) {
  return Index >= 0 && Index < Count() ? FLayerList[size_t(Index)].get() : nullptr;
}

TZarnLayerObject* TZarnLayerManager::LayerSelected() {
  TZarnLayerObject* obj = LayerCurrent();
  // A tiled layer can be current without being selectable; the result is then null.
  return obj && obj->FLayer->Selectable() ? obj : nullptr;
}

void TZarnLayerManager::SetCurrentLayer(int32_t Value) {
  // Passing the present index does nothing, not even renew the marks. AddLayer therefore resets
  // the index to -1 before calling.
  if (Value == FCurrentLayer) return;
  for (auto& obj : FLayerList) obj->FLayer->SetSelected(false);
  FCurrentLayer = Value;
  // An index outside the list is stored too but marks no layer, which is how -1 clears the
  // selection.
  if (TZarnLayerObject* obj = LayerObject(Value)) obj->FLayer->SetSelected(true);
}
