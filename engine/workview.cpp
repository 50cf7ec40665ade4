#include "engine/workview.h"

#include <cmath>

#include "imaging/pixelops.h"

TWorkView::TWorkView() : FBitmap(std::make_unique<TIEBitmap>()), FIO(std::make_unique<TImageIO>()) {
  FIO->SetAttachedView(this);
}

TWorkView::~TWorkView() {
  // The component must not outlive the image it uses.
  FIO->ViewBitmapChanged(true);
  FIO.reset();
}

void TWorkView::Clear() { FBitmap->FreeImage(true); }

bool TWorkView::RemoveAlphaChannel(bool Merge) {
  if (!FBitmap->HasAlphaChannel()) return true;
  // A channel that does not cover the picture (a step that turned or resized the pixels alone)
  // cannot say how transparent each pixel is.
  TIEBitmap* alpha = FBitmap->AlphaChannel();
  if (Merge && (!alpha || alpha->Width() != FBitmap->Width() || alpha->Height() != FBitmap->Height())) return false;
  // Without the blend the transparent parts would show whatever colour lies under them.
  if (Merge && FBitmap->PixelFormat() != ie24RGB && FBitmap->PixelFormat() != ienull &&
      !FBitmap->SetPixelFormat(ie24RGB))
    return false;
  FBitmap->RemoveAlphaChannel(Merge, TColor(FBackground));
  return !FBitmap->StorageFailed();
}

bool TWorkView::Rotate(double Angle) {
  return RotateAnyFormat(*FBitmap, Angle, true, PackRGB(TColorToTRGB(TColor(FBackground))));
}

void TWorkView::SetViewDpi(int32_t DpiX, int32_t DpiY) {
  FDpiX = DpiX;
  FDpiY = DpiY;
}
