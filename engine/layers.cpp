#include "engine/layers.h"

#include <QPainter>

std::unique_ptr<TZarnLayer> CreateZarnLayer(TLayerType) {
  // The picture and text layers are not built yet.
  return nullptr;
}

int32_t TZarnLayerManager::AddLayer(TLayerType LyrType) {
  if (LyrType != ltImage && LyrType != ltText) return -1;
  return AddLayer(LyrType, CreateZarnLayer(LyrType));
}

int32_t TZarnLayerManager::AddLayer(TLayerType LyrType, std::unique_ptr<TZarnLayer> Layer) {
  if ((LyrType != ltImage && LyrType != ltText) || !Layer) return -1;
  auto obj = std::make_unique<TZarnLayerObject>();
  obj->FLayerType = LyrType;
  obj->FLayer = std::move(Layer);
  int32_t index = Count();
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
  for (auto& obj : FLayerList) obj->FLayer->Render(Graphic, Origin);
}

void TZarnLayerManager::Render(QPainter& Graphic) {
  Graphic.setRenderHint(QPainter::SmoothPixmapTransform, true);
  Graphic.setRenderHint(QPainter::Antialiasing, true);
  for (auto& obj : FLayerList) obj->FLayer->Render(Graphic);
}

bool TZarnLayerManager::AnyVisible() const {
  for (const auto& obj : FLayerList)
    if (obj->FLayer->Visible()) return true;
  return false;
}

void TZarnLayerManager::SelectLayer(float X, float Y) {
  FCurrentLayer = -1;
  int32_t found = -1;
  for (int32_t i = Count() - 1; i >= 0; --i) {
    TZarnLayer& l = *FLayerList[size_t(i)]->FLayer;
    if (l.Selectable() && l.CursorInRect(X, Y)) {
      found = i;
      break;
    }
  }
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
  return obj && obj->FLayer->Selectable() ? obj : nullptr;
}

void TZarnLayerManager::SetCurrentLayer(int32_t Value) {
  if (Value == FCurrentLayer) return;
  for (auto& obj : FLayerList) obj->FLayer->SetSelected(false);
  FCurrentLayer = Value;
  if (TZarnLayerObject* obj = LayerObject(Value)) obj->FLayer->SetSelected(true);
}
