#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/pixelops.h"

namespace {

bool PicksNearest(TResampleFilter f) { return f == rfNone || f == rfNearest; }

// The kernel of a filter at distance x (in source pixels at 1 : 1). Filters without a kernel of
// their own (the 1-bit projections drawn from another format) average the pixels they cover.
double Kernel(TResampleFilter f, double x) {
  x = std::fabs(x);
  switch (f) {
    case rfTriangle: case rfLinear: case rfFastLinear: case rfBilinear:
      return x < 1 ? 1 - x : 0;
    case rfHermite:
      return x < 1 ? (2 * x - 3) * x * x + 1 : 0;
    case rfBell:
      if (x < 0.5) return 0.75 - x * x;
      if (x < 1.5) return 0.5 * (x - 1.5) * (x - 1.5);
      return 0;
    case rfBSpline:
      if (x < 1) return (0.5 * x - 1) * x * x + 2.0 / 3;
      if (x < 2) return (2 - x) * (2 - x) * (2 - x) / 6;
      return 0;
    case rfLanczos3: {
      if (x < 1e-9) return 1;
      if (x >= 3) return 0;
      const double px = M_PI * x;
      return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
    }
    case rfBicubic:  // Catmull-Rom (a = -0.5)
      if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
      if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
      return 0;
    case rfMitchell: {  // B = C = 1/3
      constexpr double B = 1.0 / 3, C = 1.0 / 3;
      if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
      if (x < 2)
        return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
      return 0;
    }
    default:
      return x <= 0.5 ? 1 : 0;
  }
}

// How far the kernel reaches at 1 : 1.
double Support(TResampleFilter f) {
  switch (f) {
    case rfTriangle: case rfLinear: case rfFastLinear: case rfBilinear: case rfHermite: return 1;
    case rfBell: return 1.5;
    case rfBSpline: case rfMitchell: case rfBicubic: return 2;
    case rfLanczos3: return 3;
    default: return 0.5;
  }
}

// The source pixel under the centre of destination pixel i.
int32_t NearestIndex(int32_t i, int32_t OldSize, int32_t NewSize) {
  return int32_t(std::min<int64_t>((2 * int64_t(i) + 1) * OldSize / (2 * int64_t(NewSize)), OldSize - 1));
}

// The source pixels that make one destination pixel, and their weights (summing to 1).
struct TTap {
  int32_t First = 0;
  std::vector<double> Weights;
};

std::vector<TTap> BuildTaps(int32_t OldSize, int32_t NewSize, TResampleFilter Filter) {
  std::vector<TTap> taps(static_cast<size_t>(NewSize));
  if (PicksNearest(Filter)) {
    for (int32_t i = 0; i < NewSize; ++i) {
      taps[size_t(i)].First = NearestIndex(i, OldSize, NewSize);
      taps[size_t(i)].Weights.assign(1, 1.0);
    }
    return taps;
  }
  const double scale = double(OldSize) / NewSize;
  const double stretch = std::max(1.0, scale);
  const double support = Support(Filter) * stretch;
  for (int32_t i = 0; i < NewSize; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int32_t lo = std::max(0, int32_t(std::floor(center - support)) + 1);
    const int32_t hi = std::min(OldSize - 1, int32_t(std::floor(center + support)));
    TTap& t = taps[size_t(i)];
    t.First = lo;
    double sum = 0;
    for (int32_t j = lo; j <= hi; ++j) {
      t.Weights.push_back(Kernel(Filter, (j - center) / stretch));
      sum += t.Weights.back();
    }
    if (t.Weights.empty() || sum == 0) {  // a pixel beyond the last source pixel takes the nearest one
      t.First = std::clamp(int32_t(center), 0, OldSize - 1);
      t.Weights.assign(1, 1.0);
      sum = 1;
    }
    for (double& v : t.Weights) v /= sum;
  }
  return taps;
}

// Pixels of Channels bytes each, rows Width * Channels bytes apart.
struct TPlane {
  int32_t Width = 0, Height = 0, Channels = 0;
  std::vector<uint8_t> Bytes;
  uint8_t* At(int32_t x, int32_t y) { return Bytes.data() + (size_t(y) * size_t(Width) + size_t(x)) * size_t(Channels); }
};

// One pass of the separable filter along rows (Horizontal) or columns; every value is rounded to a
// byte between the passes.
TPlane FilterPass(TPlane& Src, int32_t NewSize, bool Horizontal, TResampleFilter Filter) {
  const int32_t oldSize = Horizontal ? Src.Width : Src.Height;
  const int32_t other = Horizontal ? Src.Height : Src.Width;
  const int32_t channels = Src.Channels;
  TPlane dst;
  dst.Width = Horizontal ? NewSize : Src.Width;
  dst.Height = Horizontal ? Src.Height : NewSize;
  dst.Channels = channels;
  dst.Bytes.resize(size_t(dst.Width) * size_t(dst.Height) * size_t(channels));
  const std::vector<TTap> taps = BuildTaps(oldSize, NewSize, Filter);
  double acc[4];
  for (int32_t o = 0; o < other; ++o) {
    for (int32_t i = 0; i < NewSize; ++i) {
      const TTap& t = taps[size_t(i)];
      std::fill(acc, acc + channels, 0.0);
      for (size_t k = 0; k < t.Weights.size(); ++k) {
        const int32_t j = t.First + int32_t(k);
        const uint8_t* p = Horizontal ? Src.At(j, o) : Src.At(o, j);
        for (int32_t c = 0; c < channels; ++c) acc[c] += t.Weights[k] * p[c];
      }
      uint8_t* q = Horizontal ? dst.At(i, o) : dst.At(o, i);
      for (int32_t c = 0; c < channels; ++c) q[c] = uint8_t(std::clamp(int(std::lround(acc[c])), 0, 255));
    }
  }
  return dst;
}

// Out becomes Src resampled to NewWidth x NewHeight as ie24RGB: blue, green, red (as Src's format
// reads them) and the alpha channel, filtered together.
bool FilterToRgb(TIEBitmap& Src, TIEBitmap& Out, int32_t NewWidth, int32_t NewHeight, TResampleFilter Filter) {
  const int32_t w = Src.Width(), h = Src.Height();
  const TIEPixelFormat pf = Src.PixelFormat();
  const TRGB* palette = Src.PaletteBuffer();
  const int32_t paletteLen = Src.PaletteLength();
  TIEBitmap* alpha = Src.HasAlphaChannel() ? Src.AlphaChannel() : nullptr;
  TPlane src;
  src.Width = w;
  src.Height = h;
  src.Channels = alpha ? 4 : 3;
  src.Bytes.resize(size_t(w) * size_t(h) * size_t(src.Channels));
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(Src.ScanLine(y));
    const uint8_t* a = alpha ? static_cast<const uint8_t*>(alpha->ScanLine(y)) : nullptr;
    if (!row || (alpha && !a)) return false;
    uint8_t* out = src.At(0, y);
    for (int32_t x = 0; x < w; ++x, out += src.Channels) {
      if (pf == ie24RGB) {
        std::memcpy(out, row + 3 * size_t(x), 3);
      } else {
        const TRGB c = PixelToRGB(row, x, pf, palette, paletteLen);
        out[0] = c.b, out[1] = c.g, out[2] = c.r;
      }
      if (a) out[3] = a[x];
    }
  }
  Src.ReleaseRows();
  if (alpha) alpha->ReleaseRows();
  TPlane across = FilterPass(src, NewWidth, true, Filter);
  src = TPlane();
  const TPlane out = FilterPass(across, NewHeight, false, Filter);
  across = TPlane();

  if (!Out.Allocate(NewWidth, NewHeight, ie24RGB)) return false;
  TIEBitmap* outAlpha = alpha ? Out.AlphaChannel() : nullptr;
  if (alpha && !outAlpha) return false;
  for (int32_t y = 0; y < NewHeight; ++y) {
    auto* row = static_cast<uint8_t*>(Out.ScanLine(y));
    uint8_t* a = outAlpha ? static_cast<uint8_t*>(outAlpha->ScanLine(y)) : nullptr;
    if (!row || (outAlpha && !a)) return false;
    const uint8_t* in = out.Bytes.data() + size_t(y) * size_t(NewWidth) * size_t(out.Channels);
    for (int32_t x = 0; x < NewWidth; ++x, in += out.Channels) {
      std::memcpy(row + 3 * size_t(x), in, 3);
      if (a) a[x] = in[3];
    }
  }
  Out.ReleaseRows();
  if (outAlpha) {
    outAlpha->ReleaseRows();
    outAlpha->SyncFull();
  }
  return true;
}

// Copies the nearest pixels of Src's rows into Dst, which has the same format and the new size.
bool NearestRows(TIEBitmap& Src, TIEBitmap& Dst) {
  const int32_t bits = Src.BitCount();
  const size_t bytes = size_t(std::max(bits / 8, 1));
  std::vector<uint8_t> line(size_t(std::max(Src.RowLen(), 0)));
  // The source column of every destination column, worked out once for all rows.
  std::vector<int32_t> cols(size_t(Dst.Width()));
  for (int32_t x = 0; x < Dst.Width(); ++x) cols[size_t(x)] = NearestIndex(x, Src.Width(), Dst.Width());
  int32_t held = -1;
  for (int32_t y = 0; y < Dst.Height(); ++y) {
    const int32_t sy = NearestIndex(y, Src.Height(), Dst.Height());
    if (sy != held) {
      const void* in = Src.ScanLine(sy);
      if (!in) return false;
      std::memcpy(line.data(), in, line.size());
      held = sy;
    }
    auto* out = static_cast<uint8_t*>(Dst.ScanLine(y));
    if (!out) return false;
    for (int32_t x = 0; x < Dst.Width(); ++x) {
      const int32_t sx = cols[size_t(x)];
      if (bits == 1) SetBit(out, x, GetBit(line.data(), sx));
      else std::memcpy(out + size_t(x) * bytes, line.data() + size_t(sx) * bytes, bytes);
    }
  }
  Src.ReleaseRows();
  Dst.ReleaseRows();
  return true;
}

// Out becomes Src (any format) at the new size in Src's own format, by nearest pixel.
bool NearestSameFormat(TIEBitmap& Src, TIEBitmap& Out, int32_t NewWidth, int32_t NewHeight) {
  if (!Out.Allocate(NewWidth, NewHeight, Src.PixelFormat())) return false;
  Src.CopyPaletteTo(&Out);
  if (!NearestRows(Src, Out)) return false;
  if (Src.HasAlphaChannel()) {
    TIEBitmap* alpha = Out.AlphaChannel();
    if (!alpha || !NearestRows(*Src.AlphaChannel(), *alpha)) return false;
    alpha->SyncFull();
  }
  return true;
}

// A 1-bit Src reduced or enlarged so that thin lines of one colour survive: each destination pixel
// covers a source area and is of the kept colour (white for KeepWhite) when any pixel there is. The
// alpha channel goes by nearest pixel.
bool Project(TIEBitmap& Src, TIEBitmap& Out, int32_t NewWidth, int32_t NewHeight, bool KeepWhite) {
  const int32_t W = Src.Width(), H = Src.Height();
  if (!Out.Allocate(NewWidth, NewHeight, ie1g)) return false;
  for (int32_t y = 0; y < NewHeight; ++y) {
    const int32_t y0 = int32_t(int64_t(y) * H / NewHeight);
    const int32_t y1 = std::max(y0 + 1, int32_t(int64_t(y + 1) * H / NewHeight));
    auto* d = static_cast<uint8_t*>(Out.ScanLine(y));
    if (!d) return false;
    for (int32_t x = 0; x < NewWidth; ++x) {
      const int32_t x0 = int32_t(int64_t(x) * W / NewWidth);
      const int32_t x1 = std::max(x0 + 1, int32_t(int64_t(x + 1) * W / NewWidth));
      bool hit = false;
      for (int32_t sy = y0; sy < y1 && !hit; ++sy) {
        const auto* r = static_cast<const uint8_t*>(Src.ScanLine(sy));
        if (!r) return false;
        for (int32_t sx = x0; sx < x1 && !hit; ++sx) hit = GetBit(r, sx) == KeepWhite;
      }
      SetBit(d, x, hit == KeepWhite);
    }
  }
  Src.ReleaseRows();
  Out.ReleaseRows();
  if (Src.HasAlphaChannel()) {
    TIEBitmap* alpha = Out.AlphaChannel();
    if (!alpha || !NearestRows(*Src.AlphaChannel(), *alpha)) return false;
    alpha->SyncFull();
  }
  return true;
}

bool SizeAllowed(int32_t NewWidth, int32_t NewHeight) {
  return NewWidth > 0 && NewHeight > 0 && IEPixelsWithinLimit(NewWidth, NewHeight);
}

}  // namespace

bool IEResampleBitmap(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, TResampleFilter Filter) {
  if (!SizeAllowed(NewWidth, NewHeight)) return false;
  if (Bmp.Width() <= 0 || Bmp.Height() <= 0 || Bmp.PixelFormat() == ienull) return false;
  try {
    // The new pixels and alpha channel are made whole before the image takes them, so that a
    // resize that cannot be made leaves the image as it was.
    std::unique_ptr<TIEBitmap> next = Bmp.NewResult();
    if (PicksNearest(Filter)) {
      if (!NearestSameFormat(Bmp, *next, NewWidth, NewHeight)) return false;
    } else {
      // Other formats are filtered from their ie24RGB conversion, made on a copy.
      TIEBitmap rgb;
      TIEBitmap* from = &Bmp;
      if (Bmp.PixelFormat() != ie24RGB) {
        rgb.SetBlackValue(Bmp.BlackValue());  // the grey window of Bmp applies, as in place
        rgb.SetWhiteValue(Bmp.WhiteValue());
        if (!rgb.Assign(&Bmp) || rgb.IsEmpty() || !rgb.SetPixelFormat(ie24RGB)) return false;
        from = &rgb;
      }
      if (!FilterToRgb(*from, *next, NewWidth, NewHeight, Filter)) return false;
    }
    if (Bmp.StorageFailed() || next->StorageFailed()) return false;
    Bmp.TakeResult(*next, true);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool IEResampleTo(TIEBitmap& Source, TIEBitmap& Dest, int32_t NewWidth, int32_t NewHeight, TResampleFilter Filter) {
  if (&Source == &Dest || Source.IsEmpty() || !SizeAllowed(NewWidth, NewHeight)) return false;
  try {
    TIEBitmap out;
    const bool projected = Source.PixelFormat() == ie1g && (Filter == rfProjectBW || Filter == rfProjectWB);
    if (projected ? !Project(Source, out, NewWidth, NewHeight, Filter == rfProjectWB)
                  : !FilterToRgb(Source, out, NewWidth, NewHeight, Filter))
      return false;
    // Taken whole, alpha channel included, by a step that cannot fail.
    Dest.TakeResult(out, true);
    return !Dest.IsEmpty();
  } catch (const std::bad_alloc&) {
    return false;
  }
}
