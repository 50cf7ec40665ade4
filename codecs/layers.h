// One layer of a layered image: its image, where it lies on the canvas, how it is drawn, its name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/iebitmap.h"

struct TIELayer {
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();  // with the layer's alpha channel
  int32_t PosX = 0;  // left edge on the canvas
  int32_t PosY = 0;  // top edge on the canvas
  int32_t Transparency = 255;  // 0 transparent .. 255 opaque
  std::string Name;
  bool Visible = true;
  bool Cropped = false;
  bool IsMask = false;  // a mask of the layer before it, not drawn
};

using TIELayerList = std::vector<std::unique_ptr<TIELayer>>;
