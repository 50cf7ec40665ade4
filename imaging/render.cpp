// Drawing one image onto a 24-bit image: clipping, nearest-pixel tables, the per-format row loop,
// alpha blending and the colour combinations of layers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"

namespace {

constexpr int32_t kUnitStep = 16384;  // a fixed-point step of 1 : 1 (14 fraction bits)

int32_t ContrastFactor(int32_t Contrast) {
  const long double f = Contrast < 0 ? 1.0L - std::sqrt(static_cast<long double>(-Contrast)) / 10
                                     : static_cast<long double>(Contrast) / 10 + 1;
  return ClampTrunc(f * 65536);
}

// What the row loop needs of the source, fixed for one drawing.
struct TRenderSource {
  TIEPixelFormat Format;
  const TRGB* Palette;
  int32_t PaletteLen;
  bool Adjust;        // channel offsets, contrast or a combination apply (24, 32 and 48-bit sources)
  bool Stretch;       // the black and white range applies
  double Black, White;
  int32_t Offset[3];  // red, green, blue
  int32_t ContrastW;
  long double ContrastF;
  TIERenderOperation Operation;
};

uint8_t AdjustByte(const TRenderSource& s, int32_t c, int32_t Offset) {
  return uint8_t(ClampByte(int32_t(int64_t(s.ContrastW) * (c + Offset - 128) / 65536) + 128));
}

uint8_t StretchValue(long double v, long double Black, long double White) {
  v = std::clamp(v, Black, White);
  return uint8_t(ClampByte(ClampTrunc((v - Black) / (White - Black) * 255)));
}

// The colour of source pixel x of Row, with the display settings of the source applied.
TRGB SourceColor(const TRenderSource& s, const uint8_t* Row, int32_t x, bool Opaque) {
  switch (s.Format) {
    case ie24RGB:
    case ie32RGB: {
      const uint8_t* p = Row + int64_t(x) * (s.Format == ie24RGB ? 3 : 4);
      TRGB c{p[0], p[1], p[2]};
      if (s.Adjust) c = TRGB{AdjustByte(s, c.b, s.Offset[2]), AdjustByte(s, c.g, s.Offset[1]),
                             AdjustByte(s, c.r, s.Offset[0])};
      if (s.Stretch && Opaque && s.Format == ie24RGB) {
        const long double lo = std::trunc(s.Black), hi = std::trunc(s.White);
        auto st = [&](uint8_t v) {
          const int32_t lim = ILimit(v, ClampTrunc(lo), ClampTrunc(hi));
          return uint8_t(ClampByte(ClampTrunc((lim - lo) / (static_cast<long double>(s.White) - s.Black) * 255)));
        };
        c = TRGB{st(c.b), st(c.g), st(c.r)};
      }
      return c;
    }
    case ie48RGB: {
      if (!s.Adjust) return PixelToRGB(Row, x, s.Format, s.Palette, s.PaletteLen);
      const uint8_t* p = Row + int64_t(x) * 6;
      auto ch = [&](int32_t i) {
        const int32_t v = p[i * 2] | p[i * 2 + 1] << 8;
        return uint8_t(ClampByte(ClampTrunc((v + s.Offset[i] - 32768) * s.ContrastF + 32768) >> 8));
      };
      return CreateRGB(ch(0), ch(1), ch(2));
    }
    case ie8g:
    case ie16g:
    case ie32f: {
      if (!s.Stretch) return PixelToRGB(Row, x, s.Format, s.Palette, s.PaletteLen);
      long double v, lo = s.Black, hi = s.White;
      if (s.Format == ie32f) {
        float f;
        std::memcpy(&f, Row + int64_t(x) * 4, 4);
        v = std::isnan(f) ? lo : f;
      } else {
        v = s.Format == ie8g ? Row[x] : (Row[int64_t(x) * 2] | Row[int64_t(x) * 2 + 1] << 8);
        lo = std::trunc(lo);
        hi = std::trunc(hi);
        if (hi == lo) return PixelToRGB(Row, x, s.Format, s.Palette, s.PaletteLen);
      }
      const uint8_t g = StretchValue(v, std::min(lo, hi), std::max(lo, hi));
      return TRGB{g, g, g};
    }
    default:
      return PixelToRGB(Row, x, s.Format, s.Palette, s.PaletteLen);
  }
}

// d + floor(a x (s - d) / 256), except that an opaque pixel is the source exactly and a
// transparent one keeps the destination.
inline uint8_t Blend(uint8_t d, uint8_t s, int32_t a) {
  if (a >= 255) return s;
  if (a <= 0) return d;
  return uint8_t(d + ((a * (int32_t(s) - int32_t(d))) >> 8));
}

// The row loop of every source format: opaque (Alpha false) writes, blended (Alpha true) mixes by
// the alpha row (or Transparency alone when AlphaImage is nullptr).
template <bool Alpha>
void RenderRows(TIEBitmap& Src, TIEBitmap& Dst, const TRenderSource& s, const std::vector<uint8_t*>* DstRows,
                bool SolidBackground, int32_t x1, int32_t y1, int32_t x2, int32_t y2, const int32_t* XLUT,
                const int32_t* YLUT, TIEBitmap* AlphaImage, int32_t Transparency) {
  const bool combine = s.Operation != ielNormal &&
                       (s.Format == ie24RGB || s.Format == ie32RGB || s.Format == ie48RGB);
  const bool rowCopy = SolidBackground && (s.Format == ie24RGB || s.Format == ie32RGB || s.Format == ie1g);
  const int32_t dstRowLen = Dst.RowLen();
  std::vector<uint8_t> prevRow;
  int32_t prevSr = -1;
  for (int32_t y = y1; y <= y2; ++y) {
    const int32_t sr = YLUT[y - y1];
    auto* d = DstRows ? (*DstRows)[size_t(y)] : static_cast<uint8_t*>(Dst.ScanLine(y));
    if (!d) continue;
    if (rowCopy && sr == prevSr && !prevRow.empty()) {
      std::memcpy(d, prevRow.data(), prevRow.size());
      continue;
    }
    const auto* row = static_cast<const uint8_t*>(Src.ScanLine(sr));
    const uint8_t* alphaRow = AlphaImage ? static_cast<const uint8_t*>(AlphaImage->ScanLine(sr)) : nullptr;
    if (!row || (AlphaImage && !alphaRow)) continue;
    for (int32_t x = x1; x <= x2; ++x) {
      const int32_t sc = XLUT[x - x1];
      TRGB c = SourceColor(s, row, sc, !Alpha);
      uint8_t* p = d + int64_t(x) * 3;
      if (combine) {
        TRGB under{p[0], p[1], p[2]};
        ApplyRenderOperation(c, under, s.Operation, y);
        c = under;
      }
      if constexpr (Alpha) {
        const int32_t a = alphaRow ? std::min<int32_t>(Transparency, alphaRow[sc]) : Transparency;
        p[0] = Blend(p[0], c.b, a);
        p[1] = Blend(p[1], c.g, a);
        p[2] = Blend(p[2], c.r, a);
      } else {
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
      }
    }
    if (rowCopy) {
      prevRow.assign(d, d + dstRowLen);
      prevSr = sr;
    }
  }
}

// Restores the access mode of an image when the drawing ends.
class TAccessGuard {
 public:
  explicit TAccessGuard(TIEBitmap& b) : b_(b), saved_(b.Access()) { b.SetAccess(iedRead); }
  ~TAccessGuard() { b_.SetAccess(saved_); }
  TAccessGuard(const TAccessGuard&) = delete;
  TAccessGuard& operator=(const TAccessGuard&) = delete;

 private:
  TIEBitmap& b_;
  TIEDataAccess saved_;
};

}  // namespace

void ApplyRenderOperation(const TRGB& Source, TRGB& Dest, TIERenderOperation Operation, int32_t Row) {
  auto each = [&](auto f) {
    Dest = TRGB{uint8_t(f(Source.b, Dest.b)), uint8_t(f(Source.g, Dest.g)), uint8_t(f(Source.r, Dest.r))};
  };
  switch (Operation) {
    case ielAdd: each([](int32_t s, int32_t d) { return ClampByte(d + s); }); break;
    case ielSub: each([](int32_t s, int32_t d) { return std::abs(d - s); }); break;
    case ielDiv: each([](int32_t s, int32_t d) { return ClampByte(d / ILimit(s, 1, 255)); }); break;
    case ielMul: each([](int32_t s, int32_t d) { return (s * d) >> 8; }); break;
    case ielOR: each([](int32_t s, int32_t d) { return d | s; }); break;
    case ielAND: each([](int32_t s, int32_t d) { return d & s; }); break;
    case ielXOR: each([](int32_t s, int32_t d) { return d ^ s; }); break;
    case ielMAX: each([](int32_t s, int32_t d) { return std::max(s, d); }); break;
    case ielMIN: each([](int32_t s, int32_t d) { return std::min(s, d); }); break;
    case ielAverage: each([](int32_t s, int32_t d) { return (s + d) >> 1; }); break;
    case ielScreen: each([](int32_t s, int32_t d) { return 255 - (255 - d) * (255 - s) / 255; }); break;
    case ielNegation: each([](int32_t s, int32_t d) { return 255 - std::abs(255 - s - d); }); break;
    case ielExclusion: each([](int32_t s, int32_t d) { return uint8_t(d + s - s * d / 128); }); break;
    case ielInterpolation:
      each([](int32_t s, int32_t d) { return std::min(255, CosineTable[s] + CosineTable[d]); });
      break;
    case ielRed: Dest.r = Source.r; break;
    case ielGreen: Dest.g = Source.g; break;
    case ielBlue: Dest.b = Source.b; break;
    case ielStereoEven:
      if ((Row & 1) == 0) Dest = Source;
      break;
    case ielStereoOdd:
      if ((Row & 1) != 0) Dest = Source;
      break;
    default: Dest = Source; break;
  }
}

void TIEBitmap::RenderToTIEBitmap(TIEBitmap& ABitmap, std::vector<uint8_t*>& ABitmapScanline,
                                  std::vector<int32_t>& XLUT, std::vector<int32_t>& YLUT, const TRect* UpdRect,
                                  int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc, int32_t ySrc,
                                  int32_t dxSrc, int32_t dySrc, bool EnableAlpha, bool SolidBackground,
                                  int32_t Transparency, TResampleFilter, bool FreeTables,
                                  TIERenderOperation RenderOperation) {
  if (&ABitmap == this || ABitmap.PixelFormat() != ie24RGB || IsEmpty() || ABitmap.IsEmpty()) return;
  TAccessGuard guard(*this);
  const int64_t dw = ABitmap.Width(), dh = ABitmap.Height(), sw = Width(), sh = Height();
  if (dxDst == 0 || dyDst == 0 || dxSrc == 0 || dySrc == 0 || yDst > dh - 1 || xDst > dw - 1) return;
  Transparency = ILimit(Transparency, 0, 255);

  // Geometry, in 64 bits: the clipped part of the destination takes the matching part of the source.
  const long double sx = static_cast<long double>(dxSrc) / dxDst, sy = static_cast<long double>(dySrc) / dyDst;
  int64_t xd = xDst, yd = yDst, dxd = dxDst, dyd = dyDst, xs = xSrc, ys = ySrc, dxs = dxSrc, dys = dySrc;
  if (yd < 0) {
    const int64_t k = ClampTrunc64(std::nearbyint(-yd * sy));
    dys -= k;
    ys += k;
    dyd += yd;
    yd = 0;
  }
  if (xd < 0) {
    const int64_t k = ClampTrunc64(std::nearbyint(-xd * sx));
    dxs -= k;
    xs += k;
    dxd += xd;
    xd = 0;
  }
  if (yd + dyd > dh) {
    dys -= ClampTrunc64((yd + dyd - dh) * sy);
    dyd = dh - yd;
  }
  if (xd + dxd > dw) {
    dxs -= ClampTrunc64((xd + dxd - dw) * sx);
    dxd = dw - xd;
  }
  xd = std::clamp<int64_t>(xd, 0, dw - 1);
  yd = std::clamp<int64_t>(yd, 0, dh - 1);
  dxd = std::clamp<int64_t>(dxd, 0, dw);
  dyd = std::clamp<int64_t>(dyd, 0, dh);
  xs = std::clamp<int64_t>(xs, 0, sw - 1);
  ys = std::clamp<int64_t>(ys, 0, sh - 1);
  dxs = std::clamp<int64_t>(dxs, 0, sw);
  dys = std::clamp<int64_t>(dys, 0, sh);
  if (dxd == 0 || dyd == 0 || dxs == 0 || dys == 0) return;

  const int64_t stepY = dys * kUnitStep / dyd, stepX = dxs * kUnitStep / dxd;
  int64_t x1 = xd, y1 = yd, x2 = std::min(xd + dxd - 1, dw - 1), y2 = std::min(yd + dyd - 1, dh - 1);
  if (UpdRect) {
    x1 = std::max<int64_t>(UpdRect->Left, xd);
    x2 = std::min<int64_t>(UpdRect->Right, x2);
    y1 = std::max<int64_t>(UpdRect->Top, yd);
    y2 = std::min<int64_t>(UpdRect->Bottom, y2);
  }
  x1 = std::clamp<int64_t>(x1, 0, dw - 1);
  x2 = std::clamp<int64_t>(x2, 0, dw - 1);
  y1 = std::clamp<int64_t>(y1, 0, dh - 1);
  y2 = std::clamp<int64_t>(y2, 0, dh - 1);

  // A caller's table is used up to its first entry that is missing or not a source column (row).
  auto limitByTable = [](const std::vector<int32_t>& t, int64_t first, int64_t& last, int64_t size) {
    for (int64_t i = first; i <= last; ++i) {
      if (i < 0 || i >= int64_t(t.size()) || t[size_t(i)] < 0 || t[size_t(i)] >= size) {
        last = i - 1;
        break;
      }
    }
  };
  const bool ownX = XLUT.empty(), ownY = YLUT.empty();
  if (!ownY) {
    int64_t last = y2 - yd;
    limitByTable(YLUT, y1 - yd, last, sh);
    y2 = last + yd;
  }
  if (!ownX) {
    int64_t last = x2 - xd;
    limitByTable(XLUT, x1 - xd, last, sw);
    x2 = last + xd;
  }
  if (x2 < x1 || y2 < y1) return;

  TIEBitmap* alpha = fAlphaChannel.get();
  const bool useAlpha = EnableAlpha && alpha && !alpha->Full() && alpha->Width() == sw && alpha->Height() == sh;
  if (fPixelFormat == ie8p && !fRGBPalette) return;  // a palette image without palette draws nothing

  TRenderSource s{};
  s.Format = fPixelFormat;
  s.Palette = fRGBPalette.get();
  s.PaletteLen = fRGBPaletteLen;
  s.Operation = RenderOperation;
  s.Offset[0] = fEnableChannelOffset ? fChannelOffset[0] : 0;
  s.Offset[1] = fEnableChannelOffset ? fChannelOffset[1] : 0;
  s.Offset[2] = fEnableChannelOffset ? fChannelOffset[2] : 0;
  s.ContrastW = ContrastFactor(fContrast);
  s.ContrastF = fContrast < 0 ? 1.0L - std::sqrt(static_cast<long double>(-fContrast)) / 10
                              : static_cast<long double>(fContrast) / 10 + 1;
  s.Adjust = fEnableChannelOffset || fContrast != 0;
  s.Black = fBlackValue;
  s.White = fWhiteValue;
  s.Stretch = fBlackValue != fWhiteValue;

  // Destination rows: the caller's table, else one built here (not for a file-backed destination,
  // whose row addresses last only until its next row is reached).
  std::vector<uint8_t*>* dstRows = nullptr;
  std::vector<uint8_t*> builtRows;
  if (!ABitmapScanline.empty()) {
    if (int64_t(ABitmapScanline.size()) >= dh) dstRows = &ABitmapScanline;
  } else if (ABitmap.Location() != ieFile) {
    builtRows.resize(size_t(dh));
    for (int64_t y = 0; y < dh; ++y) builtRows[size_t(y)] = static_cast<uint8_t*>(ABitmap.ScanLine(int32_t(y)));
    dstRows = &builtRows;
  }

  const bool direct = stepX == kUnitStep && stepY == kUnitStep && fPixelFormat == ie24RGB && Transparency == 255 &&
                      !useAlpha && !s.Adjust && !s.Stretch && RenderOperation == ielNormal;
  if (direct) {
    // Row by row block copies; the range is kept inside the source image.
    const int64_t cx = x1 + xs - xd, cy = y1 + ys - yd;
    x2 = std::min(x2, x1 + (sw - 1 - cx));
    y2 = std::min(y2, y1 + (sh - 1 - cy));
    if (cx >= 0 && cy >= 0 && x2 >= x1 && y2 >= y1) {
      const size_t n = size_t(x2 - x1 + 1) * 3;
      for (int64_t y = y1; y <= y2; ++y) {
        const auto* srow = static_cast<const uint8_t*>(ScanLine(int32_t(y + ys - yd)));
        auto* d = dstRows ? (*dstRows)[size_t(y)] : static_cast<uint8_t*>(ABitmap.ScanLine(int32_t(y)));
        if (srow && d) std::memcpy(d + x1 * 3, srow + cx * 3, n);
      }
    }
  } else {
    // Source column (row) of each drawn destination column (row): the caller's table from the
    // first drawn entry on, or one built here.
    auto table = [](bool Own, const std::vector<int32_t>& Given, std::vector<int32_t>& Built, int64_t First,
                    int64_t Last, int64_t Origin, long double Scale, int64_t SrcStart, int64_t SrcSize) {
      if (!Own) return Given.data() + (First - Origin);
      Built.resize(size_t(Last - First + 1));
      for (int64_t v = First; v <= Last; ++v)
        Built[size_t(v - First)] =
            int32_t(std::clamp<int64_t>(ClampTrunc64((v - Origin) * Scale + SrcStart), 0, SrcSize - 1));
      return static_cast<const int32_t*>(Built.data());
    };
    std::vector<int32_t> xt, yt;
    const int32_t* xl = table(ownX, XLUT, xt, x1, x2, xd, sx, xs, sw);
    const int32_t* yl = table(ownY, YLUT, yt, y1, y2, yd, sy, ys, sh);
    if (Transparency < 255 || useAlpha)
      RenderRows<true>(*this, ABitmap, s, dstRows, SolidBackground, int32_t(x1), int32_t(y1), int32_t(x2),
                       int32_t(y2), xl, yl, useAlpha ? alpha : nullptr, Transparency);
    else
      RenderRows<false>(*this, ABitmap, s, dstRows, SolidBackground, int32_t(x1), int32_t(y1), int32_t(x2),
                        int32_t(y2), xl, yl, nullptr, 255);
    // Built tables are handed back as tables of the whole destination rectangle from its origin.
    if (!FreeTables && ownX && x1 == xd) XLUT = std::move(xt);
    if (!FreeTables && ownY && y1 == yd) YLUT = std::move(yt);
  }
  if (!FreeTables && ABitmapScanline.empty() && !builtRows.empty()) ABitmapScanline = std::move(builtRows);
  ReleaseRows();
  ABitmap.ReleaseRows();
  if (alpha) alpha->ReleaseRows();
}

void TIEBitmap::RenderToTIEBitmapEx(TIEBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                                    int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t Transparency,
                                    TResampleFilter Filter, TIERenderOperation RenderOperation) {
  std::vector<uint8_t*> rows;
  std::vector<int32_t> xl, yl;
  RenderToTIEBitmap(Dest, rows, xl, yl, nullptr, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, true, false,
                    Transparency, Filter, true, RenderOperation);
}
