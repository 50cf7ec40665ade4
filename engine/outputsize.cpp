/*
 * Turns resize and border settings into pixel sizes and applies them to a work view's picture.
 * RawTarget computes the requested size, GetResizeTarget adds the limit rule, and GetResampleSize
 * derives from that the size the pixels are scaled to. ResizePicture scales and crops,
 * AddBorderEdges puts the border round the result, and PadPicture widens the canvas to the target
 * plus border. The sizes add up when these three run in that order, because the padded size
 * already counts the border. The text shadow blur at the end stands apart from this chain.
 */
#include "engine/outputsize.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/pathutils.h"
#include "engine/workview.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/ietypes.h"
#include "imaging/resample.h"
#include "platform/alphablur_qt.h"

namespace {

// Round half to even of a value known to be finite and within the pixel limit.
int32_t RoundSize(double Value) { return ClampRound(static_cast<long double>(Value)); }

bool UsablePositive(double Value) { return std::isfinite(Value) && Value > 0; }

// Mode decides what the untyped settings pointer refers to: 0 for a size, 1 for a percentage. The
// cast has no check of its own, so mode and pointer must be set together. Null settings or another
// mode give nullptr, which callers take as "not this kind".
const TResizeBySize* BySize(const TResizeInfo* Info) {
  return Info && Info->Mode == 0 ? static_cast<const TResizeBySize*>(Info->Info) : nullptr;
}
const TResizeByPercent* ByPercent(const TResizeInfo* Info) {
  return Info && Info->Mode == 1 ? static_cast<const TResizeByPercent*>(Info->Info) : nullptr;
}

// The target before the limit rule; false when the settings give no usable size.
bool RawTarget(int32_t W, int32_t H, const TResizeInfo* Info, int32_t& OutWidth, int32_t& OutHeight) {
  if (const TResizeByPercent* p = ByPercent(Info)) {
    if (p->Percent <= 0) return false;
    const double w = double(W) * p->Percent / 100, h = double(H) * p->Percent / 100;
    // The limit is tested on the sizes rounded up, so the rounding below cannot pass it. For
    // example, 333 pixels at 50 percent is 166.5: tested as 167, stored as 166.
    if (!IEPixelsWithinLimit(int64_t(std::ceil(w)), int64_t(std::ceil(h))) || w > INT32_MAX || h > INT32_MAX)
      return false;
    OutWidth = RoundSize(w);
    OutHeight = RoundSize(h);
    // A side can round to nothing: 1 pixel at 50 percent is 0.5 and becomes 0. That counts as no
    // usable size, and GetResizeTarget then keeps the original.
    return OutWidth > 0 && OutHeight > 0;
  }
  const TResizeBySize* s = BySize(Info);
  if (!s || !UsablePositive(s->Width) || !UsablePositive(s->Height)) return false;
  double factor = 1;
  // Unit 1 is inches and unit 2 millimetres, so both need a positive Dpi: 10 inches at 300 dpi, or
  // 254 mm, come to 3000 pixels. With any other unit the numbers are taken as pixels and Dpi is
  // ignored.
  if (s->Unit == 1 || s->Unit == 2) {
    if (s->Dpi <= 0) return false;
    factor = s->Unit == 1 ? double(s->Dpi) : double(s->Dpi) / 25.4;
  }
  const double w = double(s->Width) * factor, h = double(s->Height) * factor;
  // Sizes from settings are computed in double (exact for every 32-bit value) and refused beyond
  // the pixel limit before they become integers.
  if (!(w < double(IEMaxPixels)) || !(h < double(IEMaxPixels)) ||
      !IEPixelsWithinLimit(int64_t(std::nearbyint(w)), int64_t(std::nearbyint(h))))
    return false;
  OutWidth = RoundSize(w);
  OutHeight = RoundSize(h);
  if (OutWidth <= 0 || OutHeight <= 0) return false;
  // The box is turned before it is fitted: for a 4000 x 3000 picture a 600 x 800 box becomes 800 x
  // 600.
  if (s->AutoRotate && OrientationDiffers(W, H, OutWidth, OutHeight)) std::swap(OutWidth, OutHeight);
  // Method 0 replaces the box with the fitted size here, so the limit rule in GetResizeTarget
  // already judges the fitted size. Methods 2 and 3 keep the full box as target and are fitted in
  // GetResampleSize.
  if (s->Method == 0) FitInside(W, H, OutWidth, OutHeight, OutWidth, OutHeight);
  return true;
}

// The same rectangle of the image reached as 24-bit colour with alpha, as a QImage and back.
QImage ToArgb(TIEBitmap& Bmp) {
  const int32_t w = Bmp.Width(), h = Bmp.Height();
  QImage img(w, h, QImage::Format_ARGB32);
  if (img.isNull()) return img;
  TIEBitmap* alpha = Bmp.HasAlphaChannel() ? Bmp.AlphaChannel() : nullptr;
  for (int32_t y = 0; y < h; ++y) {
    // Rows are read as TRGB, so the bitmap must already be ie24RGB; ResampleBitmap converts it
    // before calling.
    const TRGB* src = static_cast<const TRGB*>(Bmp.ScanLine(y));
    const uint8_t* a = alpha ? static_cast<const uint8_t*>(alpha->ScanLine(y)) : nullptr;
    QRgb* dst = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int32_t x = 0; x < w; ++x) dst[x] = qRgba(src[x].r, src[x].g, src[x].b, a ? a[x] : 255);
  }
  return img;
}

// Builds the result in a separate bitmap and hands it to Bmp only in the last step, so a failed
// allocation or alpha channel leaves Bmp as it was.
bool FromArgb(TIEBitmap& Bmp, const QImage& Img, bool WithAlpha) {
  const int32_t w = Img.width(), h = Img.height();
  TIEBitmap next;
  if (!next.Allocate(w, h, ie24RGB)) return false;
  TIEBitmap* alpha = WithAlpha ? next.AlphaChannel() : nullptr;
  // A channel that could not be had whole is no place to write the alpha rows into.
  if (WithAlpha && (!alpha || alpha->Width() != w || alpha->Height() != h)) return false;
  for (int32_t y = 0; y < h; ++y) {
    TRGB* dst = static_cast<TRGB*>(next.ScanLine(y));
    uint8_t* a = alpha ? static_cast<uint8_t*>(alpha->ScanLine(y)) : nullptr;
    const QRgb* src = reinterpret_cast<const QRgb*>(Img.constScanLine(y));
    for (int32_t x = 0; x < w; ++x) {
      dst[x].r = uint8_t(qRed(src[x]));
      dst[x].g = uint8_t(qGreen(src[x]));
      dst[x].b = uint8_t(qBlue(src[x]));
      if (a) a[x] = uint8_t(qAlpha(src[x]));
    }
  }
  return Bmp.Assign(&next);
}

}  // namespace

// Scales by the larger of the two side ratios, so the box is covered and one side may stick out:
// 400 x 200 over a 100 x 100 box uses 0.5, not 0.25, and gives 200 x 100. With a size of zero or
// less the outputs are left untouched, so callers must set them beforehand.
void FitCover(int32_t W, int32_t H, int32_t BoxWidth, int32_t BoxHeight, int32_t& OutWidth, int32_t& OutHeight) {
  if (W <= 0 || H <= 0 || BoxWidth <= 0 || BoxHeight <= 0) return;
  const double k = std::max(double(BoxHeight) / H, double(BoxWidth) / W);
  OutWidth = std::max(1, ClampTrunc(static_cast<long double>(W) * k));
  OutHeight = std::max(1, ClampTrunc(static_cast<long double>(H) * k));
}

// A square on either side never differs, as both comparisons are strict.
bool OrientationDiffers(int32_t W, int32_t H, int32_t W2, int32_t H2) {
  return (W > H && W2 < H2) || (W < H && W2 > H2);
}

void GetResizeTarget(int32_t W, int32_t H, const TResizeInfo* Info, int32_t& OutWidth, int32_t& OutHeight) {
  OutWidth = W;
  OutHeight = H;
  // RawTarget may write its outputs and still fail, so it works on locals and the original size
  // stands until all the rules have passed.
  int32_t w = W, h = H;
  if (!RawTarget(W, H, Info, w, h)) return;
  if (const TResizeBySize* s = BySize(Info)) {
    // Limit 1 accepts a target only when neither side shrinks, limit 2 only when neither side
    // grows. A 1000 x 800 picture with target 1200 x 600 fails both and keeps its size.
    // Percentages have no limit rule.
    if (s->Limit == 1 && !(w >= W && h >= H)) return;
    if (s->Limit == 2 && !(W >= w && H >= h)) return;
  }
  OutWidth = w;
  OutHeight = h;
}

void GetResampleSize(int32_t W, int32_t H, const TResizeInfo* Info, int32_t& OutWidth, int32_t& OutHeight) {
  GetResizeTarget(W, H, Info, OutWidth, OutHeight);
  const TResizeBySize* s = BySize(Info);
  if (!s) return;
  const int32_t tw = OutWidth, th = OutHeight;
  // Method 2 scales into the target and leaves the rest for PadPicture to fill; method 3 scales
  // over it and ResizePicture cuts off the excess. For the other methods the target itself is the
  // scaled size.
  if (s->Method == 2) FitInside(W, H, tw, th, OutWidth, OutHeight);
  else if (s->Method == 3) FitCover(W, H, tw, th, OutWidth, OutHeight);
}

namespace {

// The loaded picture's size before any step: the parameter record's original size, or the image's
// when the reader left it unset.
void OriginalSize(TWorkView& View, int32_t& W, int32_t& H) {
  const TIOParamsVals& params = View.IO().Params();
  W = params.OriginalWidth;
  H = params.OriginalHeight;
  if (W <= 0 || H <= 0) {
    W = View.IEBitmap().Width();
    H = View.IEBitmap().Height();
  }
}

}  // namespace

void GetBorderedSize(const TResizeInfo* Info, const TBorderInfo* Border, TWorkView& View, int32_t& OutWidth,
                     int32_t& OutHeight) {
  int32_t W = 0, H = 0, w = 0, h = 0;
  OriginalSize(View, W, H);
  GetResizeTarget(W, H, Info, w, h);
  // Summed in 64 bits, since a side plus two border widths can pass INT32_MAX; the result is
  // capped there instead of overflowing.
  int64_t bw = w, bh = h;
  if (Border && Border->ApplyBorder) {
    bw += int64_t(std::max(0, Border->Left)) + std::max(0, Border->Right);
    bh += int64_t(std::max(0, Border->Top)) + std::max(0, Border->Bottom);
  }
  OutWidth = int32_t(std::min<int64_t>(bw, INT32_MAX));
  OutHeight = int32_t(std::min<int64_t>(bh, INT32_MAX));
}

bool ResampleBitmap(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, int32_t FilterIdx) {
  if (NewWidth <= 0 || NewHeight <= 0 || !IEPixelsWithinLimit(NewWidth, NewHeight)) return false;
  if (Bmp.Width() <= 0 || Bmp.Height() <= 0) return false;
  if (Bmp.PixelFormat() != ie24RGB && !Bmp.SetPixelFormat(ie24RGB)) return false;
  // Filter 2 is done by the imaging library directly on the bitmap. The others go through a
  // QImage: 1 scales smoothly, any other index uses Qt's fast transformation.
  if (FilterIdx == 2) return IEResampleBitmap(Bmp, NewWidth, NewHeight, rfBicubic);
  const bool withAlpha = Bmp.HasAlphaChannel();
  const QImage src = ToArgb(Bmp);
  if (src.isNull()) return false;
  const QImage out = src.scaled(NewWidth, NewHeight, Qt::IgnoreAspectRatio,
                                FilterIdx == 1 ? Qt::SmoothTransformation : Qt::FastTransformation)
                         .convertToFormat(QImage::Format_ARGB32);
  if (out.isNull() || out.width() != NewWidth || out.height() != NewHeight) return false;
  return FromArgb(Bmp, out, withAlpha);
}

// The new size may also be smaller: ResizePicture uses this to cut a cover-scaled picture down to
// its target. The alignments decide where the old picture sits on the new canvas.
bool GrowCanvas(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, uint32_t Color, int32_t HorizAlign,
                int32_t VertAlign) {
  if (NewWidth <= 0 || NewHeight <= 0 || !IEPixelsWithinLimit(NewWidth, NewHeight)) return false;
  if (Bmp.Width() <= 0 || Bmp.Height() <= 0) return false;
  // The canvas colour is a colour: grey, palette and bilevel pictures become 24-bit colour first.
  if (Bmp.PixelFormat() != ie24RGB && !Bmp.SetPixelFormat(ie24RGB)) return false;
  return Bmp.Resize(NewWidth, NewHeight, double(Color & 0xFFFFFFu), 255, TIEHAlign(HorizAlign),
                    TIEVAlign(VertAlign));
}

// True also means there was nothing to do: no usable settings, or a size equal to the present one.
// False is left for a step that failed.
bool ResizePicture(TWorkView& View, const TResizeInfo* Info) {
  if (!ByPercent(Info) && !BySize(Info)) return true;
  TIEBitmap& bmp = View.IEBitmap();
  const int32_t W = bmp.Width(), H = bmp.Height();
  int32_t w = W, h = H;
  GetResampleSize(W, H, Info, w, h);
  if (w == W && h == H) return true;
  if (const TResizeByPercent* p = ByPercent(Info)) return ResampleBitmap(bmp, w, h, p->FilterIdx);
  const TResizeBySize* s = BySize(Info);
  if (!ResampleBitmap(bmp, w, h, s->FilterIdx)) return false;
  if (s->Method != 3) return true;
  int32_t tw = W, th = H;
  // The target must come from W and H as read before resampling, since the bitmap has its new size
  // by now. For 400 x 200 and a 100 x 100 target, the scaled 200 x 100 loses 50 columns on each
  // side.
  GetResizeTarget(W, H, Info, tw, th);
  // Only the target out of the centre is kept; the cover size is never smaller than it.
  return GrowCanvas(bmp, tw, th, View.Background(), iehCenter, ievCenter);
}

namespace {

struct TBorderWidths {
  int32_t Left = 0, Right = 0, Top = 0, Bottom = 0;
};

// The border widths in pixels for a picture of that size (percentages of it with method 1);
// negative widths count as 0.
TBorderWidths BorderWidths(const TBorderInfo& Border, int32_t W, int32_t H) {
  auto pct = [](int32_t Size, int32_t Value) {
    // 5 percent of an 800 pixel side is 40. Left and right are measured on the width, top and
    // bottom on the height.
    return Value <= 0 ? 0 : ClampRound(static_cast<long double>(Size) / 100 * Value);
  };
  if (Border.BorderMethod == 1)
    return {pct(W, Border.Left), pct(W, Border.Right), pct(H, Border.Top), pct(H, Border.Bottom)};
  return {std::max(0, Border.Left), std::max(0, Border.Right), std::max(0, Border.Top), std::max(0, Border.Bottom)};
}

}  // namespace

// Gives the place of the picture's corner inside the border AddBorderEdges draws, if W and H are
// the size before the border. ApplyBorder is not looked at here, so the caller has to.
void BorderOffset(const TBorderInfo& Border, int32_t W, int32_t H, int32_t& Left, int32_t& Top) {
  const TBorderWidths b = BorderWidths(Border, W, H);
  Left = b.Left;
  Top = b.Top;
}

bool PadPicture(TWorkView& View, const TResizeInfo* Info, const TBorderInfo* Border) {
  const TResizeBySize* s = BySize(Info);
  if (!s || s->Method != 2) return true;
  int32_t W = 0, H = 0;
  // The target is worked out from the loaded size, because the bitmap may already be scaled and
  // would give another answer under the limit rule or AutoRotate.
  OriginalSize(View, W, H);
  int32_t tw = W, th = H;
  GetResizeTarget(W, H, Info, tw, th);
  if (tw == W && th == H) return true;
  int64_t w = tw, h = th;
  if (Border && Border->ApplyBorder) {
    int32_t rw = W, rh = H;
    // Percentage borders are measured on the scaled picture, as AddBorderEdges does, not on the
    // padded target. With a 100 x 100 target, a picture scaled to 100 x 50 and 10 percent borders,
    // the widths are 10 and 5 and the canvas becomes 120 x 110.
    GetResampleSize(W, H, Info, rw, rh);
    const TBorderWidths b = BorderWidths(*Border, rw, rh);
    w += int64_t(b.Left) + b.Right;
    h += int64_t(b.Top) + b.Bottom;
  }
  if (w > INT32_MAX || h > INT32_MAX) return false;
  View.SetBackground(s->PadColor);
  const bool grown = GrowCanvas(View.IEBitmap(), int32_t(w), int32_t(h), View.Background(), iehCenter, ievCenter);
  View.SetBackground(0xFFFFFF);
  return grown;
}

bool AddBorderEdges(TWorkView& View, const TBorderInfo* Border) {
  if (!Border || !Border->ApplyBorder) return true;
  TIEBitmap& bmp = View.IEBitmap();
  const int32_t W = bmp.Width(), H = bmp.Height();
  if (W <= 0 || H <= 0) return true;
  const TBorderWidths b = BorderWidths(*Border, W, H);
  const int64_t w = int64_t(W) + b.Left + b.Right, h = int64_t(H) + b.Top + b.Bottom;
  // The full size is checked before the first growth, so a border that is too large is refused
  // with the picture unchanged.
  if (!IEPixelsWithinLimit(w, h)) return false;
  const uint32_t old = View.Background();
  View.SetBackground(Border->Color);
  // Two steps, because the sides may differ. Holding the picture at the bottom right adds the left
  // and top edges, then holding it at the top left adds the others: 100 wide with left 10 and
  // right 30 goes to 110, then 140.
  bool grown = GrowCanvas(bmp, W + b.Left, H + b.Top, View.Background(), iehRight, ievBottom);
  if (grown && !GrowCanvas(bmp, int32_t(w), int32_t(h), View.Background(), iehLeft, ievTop)) grown = false;
  View.SetBackground(old);
  return grown;
}

// Blurs only the alpha and keeps the colour of visible pixels. The image is not enlarged, so a
// soft edge needs an empty margin already in it.
void TZarnTextShadowPRoc::ShadowPRoc(QImage& Bmp, double Radius, QRgb Clr, int32_t /*EXpand*/) {
  if (Bmp.isNull()) return;
  if (Bmp.format() != QImage::Format_ARGB32) Bmp = Bmp.convertToFormat(QImage::Format_ARGB32);
  const int32_t w = Bmp.width(), h = Bmp.height();
  std::vector<uint8_t> alpha(size_t(w) * size_t(h));
  for (int32_t y = 0; y < h; ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(Bmp.scanLine(y));
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t a = uint8_t(qAlpha(row[x]));
      alpha[size_t(y) * size_t(w) + size_t(x)] = a;
      // The working colour: the pixel's own where it shows, the shadow colour elsewhere.
      if (a == 0) row[x] = qRgba(qRed(Clr), qGreen(Clr), qBlue(Clr), 0);
    }
  }
  // The radius is clamped so that no setting can stall a page.
  GaussianBlurAlpha(alpha, w, h, std::isfinite(Radius) ? std::clamp(Radius, 0.0, MaxShadowBlurRadius) : 0.0);
  for (int32_t y = 0; y < h; ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(Bmp.scanLine(y));
    for (int32_t x = 0; x < w; ++x)
      row[x] = qRgba(qRed(row[x]), qGreen(row[x]), qBlue(row[x]), alpha[size_t(y) * size_t(w) + size_t(x)]);
  }
}
