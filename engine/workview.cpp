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

void TWorkView::RemoveAlphaChannel(bool Merge) {
  if (!FBitmap->HasAlphaChannel()) return;
  if (Merge && FBitmap->PixelFormat() != ie24RGB && FBitmap->PixelFormat() != ienull) {
    FBitmap->SetPixelFormat(ie24RGB);
  }
  FBitmap->RemoveAlphaChannel(Merge, TColor(FBackground));
}

bool TWorkView::Rotate(double Angle) {
  return RotateAnyFormat(*FBitmap, Angle, true, PackRGB(TColorToTRGB(TColor(FBackground))));
}

void TWorkView::SetViewDpi(int32_t DpiX, int32_t DpiY) {
  FDpiX = DpiX;
  FDpiY = DpiY;
}
