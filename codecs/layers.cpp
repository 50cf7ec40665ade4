// One layer of an image: its defaults, its copy and its identity.
#include "codecs/layers.h"

#include <cstring>
#include <random>

namespace {

// A random (version 4) GUID.
TIELayerGUID NewGUID() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  TIELayerGUID g;
  for (size_t i = 0; i < g.size(); i += 8) {
    const uint64_t v = generator();
    std::memcpy(g.data() + i, &v, 8);
  }
  g[6] = uint8_t((g[6] & 0x0F) | 0x40);
  g[8] = uint8_t((g[8] & 0x3F) | 0x80);
  return g;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIELayer

TIELayer::TIELayer() : GUID(NewGUID()) {}

TIELayer::TIELayer(std::unique_ptr<TIEBitmap> Image) : Bitmap(std::move(Image)), GUID(NewGUID()) {}

TIELayer::~TIELayer() {
  if (!FreeBitmapOnDestroy) (void)Bitmap.release();
}

std::unique_ptr<TIELayer> TIELayer::LikeImage(TIEBitmap& Template) {
  auto layer = std::make_unique<TIELayer>();
  // The new image is placed where the template's pixels are: in memory, in a temporary file, or in
  // a platform bitmap of its own (the image owns it and frees it with the layer).
  layer->Bitmap->SetLocation(Template.Location());
  if (!Template.IsEmpty()) layer->Bitmap->Allocate(Template.Width(), Template.Height(), Template.PixelFormat());
  return layer;
}

void TIELayer::SetDefaults() {
  ResizedWidth = ResizedHeight = 0;
  Visible = VisibleBox = Selectable = true;
  Transparency = 255;
  PosX = PosY = 0;
  Cropped = Locked = IsMask = DrawOuter = false;
  Magnify = TIELayerMagnification{};
  Operation = ielNormal;
  UserData.clear();
  Rotate = 0;
  RotateCenterX = RotateCenterY = 0.5;
  ClientAreaBox = TRect{0, 0, 0, 0};
  CachedLayerMask.reset();
  DrawingInfo.fill(0);
}

void TIELayer::Assign(TIELayer& Source) {
  if (&Source == this) return;
  ResizedWidth = Source.ResizedWidth;
  ResizedHeight = Source.ResizedHeight;
  Bitmap->Assign(Source.Bitmap.get());
  Visible = Source.Visible;
  VisibleBox = Source.VisibleBox;
  Selectable = Source.Selectable;
  Transparency = Source.Transparency;
  PosX = Source.PosX;
  PosY = Source.PosY;
  ClientAreaBox = Source.ClientAreaBox;
  Cropped = Source.Cropped;
  Locked = Source.Locked;
  Magnify = Source.Magnify;
  Operation = Source.Operation;
  UserData = Source.UserData;
  ResampleFilter = Source.ResampleFilter;
  UseResampleFilter = Source.UseResampleFilter;
  Name = Source.Name;
  IsMask = Source.IsMask;
  DrawOuter = Source.DrawOuter;
}
