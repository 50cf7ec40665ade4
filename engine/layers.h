// Watermark layers drawn on a page image, and the manager that keeps them in drawing order.
#pragma once

#include <QPointF>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/records.h"

class QPainter;

// One layer: something drawn on the page at a place of its own.
class TZarnLayer {
 public:
  virtual ~TZarnLayer() = default;
  // Draws the layer (nothing when it is hidden). Origin: the page's top-left corner on the surface.
  virtual void Render(QPainter& Graphics, QPointF Origin) = 0;
  // Draws the layer as a single picture whatever its wrap mode.
  virtual void Render(QPainter& Graphics) { Render(Graphics, QPointF(0, 0)); }
  virtual void UpdateAxis() {}

  bool Visible() const { return FVisible; }
  void SetVisible(bool Value) { FVisible = Value; }
  bool Selectable() const { return FSelectable; }
  void SetSelectable(bool Value) { FSelectable = Value; }
  bool Selected() const { return FSelected; }
  void SetSelected(bool Value) { FSelected = Value; }
  // Whether the point lies on the layer.
  virtual bool CursorInRect(float /*X*/, float /*Y*/) { return false; }

 private:
  bool FVisible = true;
  bool FSelectable = true;
  bool FSelected = false;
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
  // Makes current the last selectable layer under the point (none: -1).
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

// Makes a layer of the type; nullptr while the type has no layer class.
std::unique_ptr<TZarnLayer> CreateZarnLayer(TLayerType LyrType);
