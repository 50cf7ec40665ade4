// Layers of an image: one layer (its image, where it lies on the canvas, how it is drawn, its
// name), a list of them, and the checked field reader of the layer and vector-object files.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/iebitmap.h"
#include "imaging/streams.h"

enum TIEMagnifyStyle : uint8_t { iemRectangle = 0, iemEllipse = 1 };
enum TIEMagnifySource : uint8_t { iemBackgroundLayer = 0, iemCanvas = 1 };

struct TIELayerMagnification {
  bool Enabled = false;
  double Rate = 2.0;
  TIEMagnifyStyle Style = iemRectangle;
  TIEMagnifySource Source = iemCanvas;
};

// A layer's identity (16 bytes, a random GUID).
using TIELayerGUID = std::array<uint8_t, 16>;

struct TIELayer {
  // A layer with an empty image. Every new layer gets a new GUID.
  TIELayer();
  // A layer that takes Image as its own.
  explicit TIELayer(std::unique_ptr<TIEBitmap> Image);
  // Frees the image unless FreeBitmapOnDestroy was cleared (its owner then keeps it).
  ~TIELayer();
  TIELayer(const TIELayer&) = delete;
  TIELayer& operator=(const TIELayer&) = delete;
  // A layer with a new image of Template's size and pixel format, in Template's storage location.
  static std::unique_ptr<TIELayer> LikeImage(TIEBitmap& Template);

  // Visible, outlined, opaque, at the origin, not resized, not turned, normal blend, no user data,
  // not a mask, no cached mask or drawing geometry.
  void SetDefaults();
  // Copies the settings and the image of Source (not its GUID, rotation, cached mask or drawing
  // geometry).
  void Assign(TIELayer& Source);

  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();  // with the layer's alpha channel
  int32_t ResizedWidth = 0;   // display size (0: the image's own)
  int32_t ResizedHeight = 0;
  int32_t PosX = 0;  // left edge on the canvas
  int32_t PosY = 0;  // top edge on the canvas
  int32_t Transparency = 255;  // 0 transparent .. 255 opaque
  std::string Name;
  bool Visible = true;
  bool VisibleBox = true;
  bool Cropped = false;
  bool Locked = false;
  bool Selectable = true;
  bool IsMask = false;  // a mask of the layer before it, not drawn
  bool DrawOuter = false;
  TIELayerMagnification Magnify;
  TIERenderOperation Operation = ielNormal;
  TResampleFilter ResampleFilter = rfNone;
  bool UseResampleFilter = false;
  std::vector<uint8_t> UserData;
  // Display state: the rotation (degrees) about its centre, a fraction of the layer's size; the
  // area the layer last occupied on screen; the cached mask and drawing geometry of the display.
  // Layer files do not hold them: a loaded layer has the defaults and an empty client area.
  double Rotate = 0;
  double RotateCenterX = 0.5, RotateCenterY = 0.5;
  TRect ClientAreaBox{0, 0, 0, 0};
  std::unique_ptr<TIEBitmap> CachedLayerMask;
  std::array<uint8_t, 64> DrawingInfo{};
  TIELayerGUID GUID{};
  // Whether the layer frees Bitmap when it goes (cleared when the image belongs to someone else).
  bool FreeBitmapOnDestroy = true;
};

// Reads fields of a file from a stream, each read checked; Failed() once any read fell short or a
// value was out of its range (the fields read after that are 0).
class TIECheckedReader final {
 public:
  explicit TIECheckedReader(TStream& S) : s_(S) {}
  template <typename T>
  T Get() {
    T v{};
    if (!failed_ && s_.Read(&v, sizeof v) != int64_t(sizeof v)) failed_ = true;
    return v;
  }
  bool Bool() { return Get<uint8_t>() != 0; }
  // A byte that must not exceed Last.
  uint8_t Enum(uint8_t Last) {
    const uint8_t v = Get<uint8_t>();
    if (v > Last) failed_ = true;
    return failed_ ? 0 : v;
  }
  // Count bytes, Count checked against the bytes left. They are read in pieces, so that a stream
  // whose size is only a bound (an inflating one) never makes the buffer larger than its data.
  std::vector<uint8_t> Bytes(int64_t Count) {
    std::vector<uint8_t> b;
    if (failed_ || Count < 0 || Count > Left()) {
      failed_ = true;
      return b;
    }
    constexpr int64_t kPiece = 1 << 16;
    while (int64_t(b.size()) < Count) {
      const size_t at = b.size();
      const int64_t n = std::min<int64_t>(Count - int64_t(at), kPiece);
      b.resize(at + size_t(n));
      if (s_.Read(b.data() + at, n) != n) {
        failed_ = true;
        return {};
      }
    }
    return b;
  }
  int64_t Left() { return std::max<int64_t>(s_.Size() - s_.Position(), 0); }
  bool Failed() const { return failed_; }
  void Fail() { failed_ = true; }

 private:
  TStream& s_;
  bool failed_ = false;
};

using TIELayerList = std::vector<std::unique_ptr<TIELayer>>;
