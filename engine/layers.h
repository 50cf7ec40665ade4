// Watermark layers drawn on a page image, and the manager that keeps them in drawing order.
#pragma once

#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/records.h"

class QPainter;
class TZarnLayer;

// The handles of a layer's selection frame: the corners and edge midpoints clockwise from the
// top-left corner, then the rotate handle above the top edge.
enum TTrackerNode : int32_t {
  tnNone = 0,
  tnLeftTop,
  tnTop,
  tnRightTop,
  tnRight,
  tnRightBottom,
  tnBottom,
  tnLeftBottom,
  tnLeft,
  tnRotate
};

// The selection frame of a layer: its outline, eight square handles centred on the corners and
// edge midpoints, and a rotate handle centred above the top edge, its top 32 pixels above the
// layer. Drawn and hit-tested in the layer's rotated frame.
class TZarnTracker {
 public:
  explicit TZarnTracker(const TZarnLayer* Parent) : FParent(Parent) {}
  void Render(QPainter& Graphics) const;
  // The handle under the point (page coordinates), or tnNone.
  TTrackerNode CursorInNode(float X, float Y) const;
  // The handle's square in the layer's unrotated frame.
  QRectF NodeRect(TTrackerNode Node) const;

  bool FDrawLines = true;
  bool FDrawRotate = true;

 private:
  const TZarnLayer* FParent;
  float FPenWidth = 2.5f;
  uint32_t FRotateBrush = 0xFFADFF2F;  // ARGB
  uint32_t FResizeBrush = 0xFFFFFFFF;
  float FRectWidth = 8, FRectHeight = 8;
};

// One layer: a picture placed on the page at a place of its own, sized relative to the page,
// rotated about its centre, drawn with an opacity and an optional soft shadow, once or tiled over
// the whole clip area. Sizes are in pixels of the page image.
class TZarnLayer {
 public:
  TZarnLayer() = default;
  virtual ~TZarnLayer() = default;
  TZarnLayer(const TZarnLayer&) = delete;
  TZarnLayer& operator=(const TZarnLayer&) = delete;

  // Draws the layer (nothing when it is hidden or has no picture). Origin: the page's top-left
  // corner on the surface; a tiled layer starts its tiles there.
  virtual void Render(QPainter& Graphics, QPointF Origin);
  // Draws the layer as a single picture whatever its wrap mode.
  virtual void Render(QPainter& Graphics);
  // Moves the corner so that a picture whose size changed keeps its rotated position.
  virtual void UpdateAxis();
  // Whether the point lies on the (rotated) layer.
  virtual bool CursorInRect(float X, float Y);

  // Places the layer on a background of that size whose top-left corner is Origin.
  void Align(float BackWidth, float BackHeight, const TAlignInfo& Align, QPointF Origin);
  // Sizes the layer to Scale percent of the background, keeping the anchor Am where it was.
  virtual void Resize(TAlignMode Am, float Scale, float BackWidth, float BackHeight);
  // The tile size by the same rule.
  void ResizeUnitImage(float Scale, float BackWidth, float BackHeight);
  // Builds the tiles of the picture and of its shadow.
  void UpdateUnitImage();
  // Shadow settings; nullptr switches the shadow off.
  virtual void UpdateShadowInfo(const TShadowInfo* PShadow);
  // Sets the corner and centres the axis on the picture.
  void Move(float X, float Y);
  // Drags the layer by the cursor's movement since the cursor origin, which becomes Cursor.
  void Move(const QPoint& Cursor);
  // Drags a handle of the selection frame to the cursor: the side opposite the handle stays where
  // it is on the page, the size never goes below the smallest size, and with the aspect ratio on
  // width and height change together.
  virtual void Resize(TTrackerNode Node, int32_t CursorX, int32_t CursorY);
  // The handle of the selection frame under the point, or tnNone.
  TTrackerNode CursorInTracker(float X, float Y) const;
  QPoint CursorOrigin() const { return FCursorOrigin; }
  void SetCursorOrigin(const QPoint& Value) { FCursorOrigin = Value; }
  const TZarnTracker& Tracker() const { return FTracker; }
  void SetThumbSize(int32_t Width, int32_t Height);

  bool Visible() const { return FVisible; }
  void SetVisible(bool Value) { FVisible = Value; }
  bool Selectable() const { return FSelectable; }
  void SetSelectable(bool Value) { FSelectable = Value; }
  bool Selected() const { return FSelected; }
  void SetSelected(bool Value) { FSelected = Value; }

  float X() const { return FX; }
  float Y() const { return FY; }
  float Width() const { return FWidth; }
  float Height() const { return FHeight; }
  void SetWidth(float Value);
  void SetHeight(float Value);
  float UnitWidth() const { return FUnitWidth; }
  float UnitHeight() const { return FUnitHeight; }
  float ShadowX() const { return FShadowX; }
  float ShadowY() const { return FShadowY; }
  QPointF Axis() const { return FAxis; }
  // Maps a page point into the layer's unrotated frame.
  QPointF Unrotated(QPointF P) const;
  float Ratio() const { return FRatio; }
  int32_t Opacity() const { return FOpacity; }
  void SetOpacity(int32_t Value);
  double Rotate() const { return FRotate; }
  void SetRotate(double Value) { FRotate = Value; }
  TWrapMode WrapMode() const { return FWrapMode; }
  void SetWrapMode(TWrapMode Value);
  bool AspectRatio() const { return FAspectRatio; }
  void SetAspectRatio(bool Value) { FAspectRatio = Value; }
  bool Croped() const { return FCroped; }
  void SetCroped(bool Value) { FCroped = Value; }
  int32_t UnitGap() const { return FUnitGap; }
  void SetUnitGap(int32_t Value) { FUnitGap = Value; }
  bool ShadowEnable() const { return FShadowEnable; }
  void SetShadowAngle(double Value);
  void SetShadowDistance(int32_t Value);
  void SetShadowOpacity(int32_t Value) { FShadowOpacity = Value; }
  virtual void SetShadowBlur(double Value) { FShadowBlur = Value; }
  virtual void SetShadowColor(uint32_t Value) { FShadowColor = Value; }
  int32_t ThumbWidth() const { return FThumbWidth; }
  int32_t ThumbHeight() const { return FThumbHeight; }
  // The picture (null when none), its shadow and the tiles.
  const QImage& Picture() const { return FBmp; }
  const QImage& ShadowPicture() const { return FShadowBmp; }
  const QImage& UnitPicture() const { return FUnitBmp; }

 protected:
  // Sets the ratio and the smallest size that follows it.
  void SetRatio(float Value);
  void UpdateShadowPosition();
  // Picture scaled down into the thumb size when it reaches it (aspect kept).
  QImage ScaledToThumb(const QImage& Picture, float MinHeight) const;

  float FX = 0, FY = 0;
  float FWidth = 100, FHeight = 100;
  float FUnitWidth = 100, FUnitHeight = 100;
  int32_t FUnitGap = 0;
  float FShadowX = 0, FShadowY = 0;
  QPointF FAxis{50, 50};
  QPoint FCursorOrigin{0, 0};
  float FRatio = 1;
  bool FCroped = true;
  bool FAspectRatio = true;
  bool FShadowEnable = false;
  double FRotate = 0;
  int32_t FOpacity = 100;
  TWrapMode FWrapMode = wmManual;
  QImage FBmp, FShadowBmp, FUnitBmp, FUnitShadowBmp;
  float FMinWidth = 1, FMinHeight = 1;
  int32_t FThumbWidth = 1000, FThumbHeight = 1000;
  int32_t FShadowOpacity = 0;
  double FShadowAngle = 0;
  double FShadowBlur = 0;
  int32_t FShadowDistance = 0;
  uint32_t FShadowColor = 0;  // TColor
  bool FIsPre = false;

 private:
  void DrawPicture(QPainter& Graphics, QPointF Origin, bool Tiled);
  void DrawImage(QPainter& Graphics, QPointF Origin, bool Tiled);

  TZarnTracker FTracker{this};

  bool FVisible = true;
  bool FSelectable = true;
  bool FSelected = false;
};

// A picture layer: an image file.
class TZarnImageLayer : public TZarnLayer {
 public:
  // Loads the picture (a missing or undecodable file leaves the layer without picture); scaled
  // down into the thumb size when it reaches it. Whether a picture exists.
  bool UpdateSrcFile(const QString& FileName);
  QString SrcFile() const { return FSrcFile; }

 private:
  QString FSrcFile;
};

// A text layer: lines of outlined text.
class TZarnTextLayer : public TZarnLayer {
 public:
  TZarnTextLayer();
  // Lines (those of TextInfo.Text), font, colours, outline and alignment; nothing for no lines.
  void UpdateTextInfo(const TTextInfo& TextInfo);
  // Copies the lines; the font size becomes the layer height over the line count, 24 to 256 points.
  void SetText(const QStringList& Text);
  void SetFont(const QFont& Font);
  void SetBrush(uint32_t Color);
  void SetPenColor(uint32_t Color);
  void SetPenThickness(float Value);
  void SetEdgeEnable(bool Value);
  void SetStringAlgin(TStringAlign Value);
  void UpdateShadowInfo(const TShadowInfo* PShadow) override;
  void SetShadowBlur(double Value) override;
  void SetShadowColor(uint32_t Value) override;
  void UpdateTextShadow();
  const QFont& Font() const { return FFont; }
  const QStringList& Text() const { return FText; }

 private:
  struct TBlock;
  TBlock Measure() const;
  QPainterPath TextPath(const TBlock& Block, double Scale) const;
  void UpdateTextImage();
  // The font size from the layer height and the line count.
  void FitFontToHeight();

  float FEdgeHeight = 0;
  bool FEdgeEnable = true;
  float FPenThickness = 0;
  TStringAlign FAlign = saLeft;
  QStringList FText;
  QFont FFont;
  uint32_t FPenColor = 0xFFFFFF;  // TColor
  uint32_t FBrushColor = 0;       // TColor
  double FPenWidth = 1;
};

struct TZarnLayerObject {
  TLayerType FLayerType = ltNone;
  std::unique_ptr<TZarnLayer> FLayer;
};

// The layers in drawing order: every picture layer before every text layer, so text is drawn over
// pictures.
class TZarnLayerManager {
 public:
  TZarnLayerManager() = default;
  TZarnLayerManager(const TZarnLayerManager&) = delete;
  TZarnLayerManager& operator=(const TZarnLayerManager&) = delete;

  // Creates a layer of that type and adds it: a picture layer goes before the first text layer, a
  // text layer at the end. The new layer becomes current. Its index, -1 for ltNone or when no layer
  // of that type can be made.
  int32_t AddLayer(TLayerType LyrType);
  // Adds a layer made by the caller by the same rule.
  int32_t AddLayer(TLayerType LyrType, std::unique_ptr<TZarnLayer> Layer);
  // Deletes the layer at that index (nothing out of range); the current index is cleared when it
  // was the current one.
  void RemoveLayer(int32_t LyrIdx);
  void RemoveSelectedLayer() { RemoveLayer(FCurrentLayer); }
  void RemoveAllLayer();
  // Sets high-quality interpolation and anti-aliasing on the surface and draws every layer in list
  // order (each layer skips itself when hidden).
  void Render(QPainter& Graphic, QPointF Origin);
  void Render(QPainter& Graphic);
  // Makes current (and the only one selected) the last selectable layer under the point; none
  // under it: no current layer and none selected.
  void SelectLayer(float X, float Y);
  // Deselects every layer; no current layer.
  void Deselection();
  void UpdateAxis();

  int32_t Count() const { return int32_t(FLayerList.size()); }
  // Whether any layer would draw something (a shown layer).
  bool AnyVisible() const;
  TZarnLayerObject* LayerObject(int32_t Index);
  // The current object, nullptr when none.
  TZarnLayerObject* LayerCurrent() { return LayerObject(FCurrentLayer); }
  // The current object when its layer is selectable.
  TZarnLayerObject* LayerSelected();
  int32_t CurrentLayer() const { return FCurrentLayer; }
  void SetCurrentLayer(int32_t Value);

 private:
  std::vector<std::unique_ptr<TZarnLayerObject>> FLayerList;
  int32_t FCurrentLayer = -1;
};

// Makes a layer of the type: a picture layer for ltImage, a text layer for ltText, else nullptr.
std::unique_ptr<TZarnLayer> CreateZarnLayer(TLayerType LyrType);
