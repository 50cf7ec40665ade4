// The hidden work view of the image manager: the image being converted, the load/save component
// that loads it and writes it, the current layer of the view and the rotation of the image.
#pragma once

#include <cstdint>
#include <memory>

#include "imageio/imageio.h"
#include "imaging/iebitmap.h"

class TWorkView : public TIEView {
 public:
  TWorkView();
  ~TWorkView() override;
  TWorkView(const TWorkView&) = delete;
  TWorkView& operator=(const TWorkView&) = delete;

  TIEBitmap& IEBitmap() { return *FBitmap; }
  TImageIO& IO() { return *FIO; }

  // The colour behind the image (TColor: red in the low byte); alpha is merged onto it.
  uint32_t Background() const { return FBackground; }
  void SetBackground(uint32_t Value) { FBackground = Value; }
  bool LegacyBitmap() const { return FLegacyBitmap; }
  void SetLegacyBitmap(bool Value) { FLegacyBitmap = Value; }

  // The view has one layer, the image; selecting it is all that setting the index does.
  int32_t LayersCurrent() const { return FLayersCurrent; }
  void SetLayersCurrent(int32_t Value) { FLayersCurrent = Value; }

  // Frees the image's pixels and alpha channel: the next load starts from an empty image.
  void Clear();
  // Frees the alpha channel; with Merge, the pixels are first blended onto the background colour.
  // Images of other formats than 24-bit colour become 24-bit colour first, so the blend happens.
  // False when the blend could not be made (the pixels could not be converted or stored).
  bool RemoveAlphaChannel(bool Merge);
  // Rotates the image by Angle degrees (counter-clockwise), alpha channel included. Quarter turns
  // move the pixels as they are; other angles enlarge the image, smoothing the turned picture, and
  // fill the uncovered corners with the background colour. False, the image unchanged, when it
  // could not be turned.
  bool Rotate(double Angle);
  // The view shows the image as it is now (nothing to repaint: the view is hidden).
  void Update() {}

  // TIEView
  TIEBitmap* GetIEBitmap() override { return FBitmap.get(); }
  void ImageChanged() override {}
  void SetViewDpi(int32_t DpiX, int32_t DpiY) override;
  int32_t ViewDpiX() override { return FDpiX; }
  int32_t ViewDpiY() override { return FDpiY; }
  uint32_t ViewBackground() override { return FBackground; }
  void SetViewBackground(uint32_t Value) override { FBackground = Value; }

 private:
  std::unique_ptr<TIEBitmap> FBitmap;
  std::unique_ptr<TImageIO> FIO;
  uint32_t FBackground = 0xFFFFFF;
  bool FLegacyBitmap = false;
  int32_t FLayersCurrent = 0;
  int32_t FDpiX = 0;
  int32_t FDpiY = 0;
};
