#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/pixelops.h"

namespace {

// Catmull-Rom cubic (a = -0.5), support 2.
double Cubic(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// Linear interpolation, support 1.
double Triangle(double x) {
  x = std::fabs(x);
  return x < 1 ? 1 - x : 0;
}

// The source pixels that make one destination pixel, and their weights (summing to 1).
struct TTap {
  int32_t First = 0;
  std::vector<double> Weights;
};

std::vector<TTap> BuildTaps(int32_t OldSize, int32_t NewSize, double (*Kernel)(double), double Support) {
  const double scale = double(OldSize) / NewSize;
  const double stretch = std::max(1.0, scale);
  const double support = Support * stretch;
  std::vector<TTap> taps(static_cast<size_t>(NewSize));
  for (int32_t i = 0; i < NewSize; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int32_t lo = std::max(0, int32_t(std::floor(center - support)) + 1);
    const int32_t hi = std::min(OldSize - 1, int32_t(std::floor(center + support)));
    TTap& t = taps[size_t(i)];
    t.First = lo;
    double sum = 0;
    for (int32_t j = lo; j <= hi; ++j) {
      t.Weights.push_back(Kernel((j - center) / stretch));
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
TPlane FilterPass(TPlane& Src, int32_t NewSize, bool Horizontal, double (*Kernel)(double), double Support) {
  const int32_t oldSize = Horizontal ? Src.Width : Src.Height;
  const int32_t other = Horizontal ? Src.Height : Src.Width;
  const int32_t channels = Src.Channels;
  TPlane dst;
  dst.Width = Horizontal ? NewSize : Src.Width;
  dst.Height = Horizontal ? Src.Height : NewSize;
  dst.Channels = channels;
  dst.Bytes.resize(size_t(dst.Width) * size_t(dst.Height) * size_t(channels));
  const std::vector<TTap> taps = BuildTaps(oldSize, NewSize, Kernel, Support);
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

bool Filtered(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, TResampleFilter Filter) {
  if (Bmp.PixelFormat() != ie24RGB && !Bmp.SetPixelFormat(ie24RGB)) return false;
  const int32_t w = Bmp.Width(), h = Bmp.Height();
  const bool withAlpha = Bmp.HasAlphaChannel();
  // Blue, green, red and alpha of each pixel, resampled together.
  TPlane src;
  src.Width = w;
  src.Height = h;
  src.Channels = withAlpha ? 4 : 3;
  src.Bytes.resize(size_t(w) * size_t(h) * size_t(src.Channels));
  TIEBitmap* alpha = withAlpha ? Bmp.AlphaChannel() : nullptr;
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bmp.ScanLine(y));
    const uint8_t* a = alpha ? static_cast<const uint8_t*>(alpha->ScanLine(y)) : nullptr;
    if (!row || (alpha && !a)) return false;
    uint8_t* out = src.At(0, y);
    for (int32_t x = 0; x < w; ++x, out += src.Channels) {
      std::memcpy(out, row + 3 * size_t(x), 3);
      if (a) out[3] = a[x];
    }
  }
  Bmp.ReleaseRows();
  if (alpha) alpha->ReleaseRows();
  double (*kernel)(double) = Filter == rfTriangle ? Triangle : Cubic;
  const double support = Filter == rfTriangle ? 1 : 2;
  TPlane across = FilterPass(src, NewWidth, true, kernel, support);
  src = TPlane();
  const TPlane out = FilterPass(across, NewHeight, false, kernel, support);
  across = TPlane();

  TIEBitmap next;
  if (!next.Allocate(NewWidth, NewHeight, ie24RGB)) return false;
  TIEBitmap* nextAlpha = withAlpha ? next.AlphaChannel() : nullptr;
  if (withAlpha && !nextAlpha) return false;
  for (int32_t y = 0; y < NewHeight; ++y) {
    auto* row = static_cast<uint8_t*>(next.ScanLine(y));
    uint8_t* a = nextAlpha ? static_cast<uint8_t*>(nextAlpha->ScanLine(y)) : nullptr;
    if (!row || (nextAlpha && !a)) return false;
    const uint8_t* in = out.Bytes.data() + size_t(y) * size_t(NewWidth) * size_t(out.Channels);
    for (int32_t x = 0; x < NewWidth; ++x, in += out.Channels) {
      std::memcpy(row + 3 * size_t(x), in, 3);
      if (a) a[x] = in[3];
    }
  }
  next.ReleaseRows();
  if (nextAlpha) {
    nextAlpha->ReleaseRows();
    nextAlpha->SyncFull();
  }
  return Bmp.Assign(&next);
}

// Source column or row of each destination one, by the pixel centres.
std::vector<int32_t> NearestTable(int32_t OldSize, int32_t NewSize) {
  std::vector<int32_t> t(static_cast<size_t>(NewSize));
  for (int32_t i = 0; i < NewSize; ++i)
    t[size_t(i)] = int32_t(std::min<int64_t>((2 * int64_t(i) + 1) * OldSize / (2 * int64_t(NewSize)), OldSize - 1));
  return t;
}

// Copies the nearest pixels of Src's rows into Dst, which has the same format and the new size.
bool NearestRows(TIEBitmap& Src, TIEBitmap& Dst, const std::vector<int32_t>& Cols, const std::vector<int32_t>& Rows) {
  const int32_t bits = Src.BitCount();
  const size_t bytes = size_t(std::max(bits / 8, 1));
  std::vector<uint8_t> line(size_t(std::max(Src.RowLen(), 0)));
  int32_t held = -1;
  for (int32_t y = 0; y < Dst.Height(); ++y) {
    const int32_t sy = Rows[size_t(y)];
    if (sy != held) {
      const void* in = Src.ScanLine(sy);
      if (!in) return false;
      std::memcpy(line.data(), in, line.size());
      held = sy;
    }
    auto* out = static_cast<uint8_t*>(Dst.ScanLine(y));
    if (!out) return false;
    for (int32_t x = 0; x < Dst.Width(); ++x) {
      const int32_t sx = Cols[size_t(x)];
      if (bits == 1) SetBit(out, x, GetBit(line.data(), sx));
      else std::memcpy(out + size_t(x) * bytes, line.data() + size_t(sx) * bytes, bytes);
    }
  }
  Src.ReleaseRows();
  Dst.ReleaseRows();
  return true;
}

bool Nearest(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight) {
  const std::vector<int32_t> cols = NearestTable(Bmp.Width(), NewWidth);
  const std::vector<int32_t> rows = NearestTable(Bmp.Height(), NewHeight);
  TIEBitmap next;
  if (!next.Allocate(NewWidth, NewHeight, Bmp.PixelFormat())) return false;
  Bmp.CopyPaletteTo(&next);
  if (!NearestRows(Bmp, next, cols, rows)) return false;
  if (Bmp.HasAlphaChannel()) {
    TIEBitmap* alpha = next.AlphaChannel();
    if (!alpha || !NearestRows(*Bmp.AlphaChannel(), *alpha, cols, rows)) return false;
    alpha->SyncFull();
  }
  return Bmp.Assign(&next);
}

}  // namespace

bool IEResampleBitmap(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, TResampleFilter Filter) {
  if (NewWidth <= 0 || NewHeight <= 0 || !IEPixelsWithinLimit(NewWidth, NewHeight)) return false;
  if (Bmp.Width() <= 0 || Bmp.Height() <= 0 || Bmp.PixelFormat() == ienull) return false;
  try {
    if (Filter == rfTriangle || Filter == rfBicubic) return Filtered(Bmp, NewWidth, NewHeight, Filter);
    return Nearest(Bmp, NewWidth, NewHeight);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
