// Drawing one image onto a 24-bit image: clipping, nearest-pixel tables, the per-format row loop,
// alpha blending and the colour combinations of layers; and drawing an image or a packed DIB onto a
// canvas.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/canvas.h"
#include "imaging/dib.h"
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
  // Every source format combines with what is under it (a grey or palette layer blends too).
  const bool combine = s.Operation != ielNormal;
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

uint32_t ReadLE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The pixel block of a packed DIB of Length bytes (Colors receives its colour table). False when
// the block does not hold what its header says, or holds a layout a canvas does not draw.
bool DIBPixels(const void* DIB, int64_t Length, TIECanvasPixels& Out, std::vector<TRGB>& Colors) {
  const auto* p = static_cast<const uint8_t*>(DIB);
  if (!p || Length < 40) return false;
  const uint32_t headerSize = ReadLE32(p);
  const int32_t width = int32_t(ReadLE32(p + 4)), height = int32_t(ReadLE32(p + 8));
  const int32_t bitCount = p[14] | p[15] << 8;
  const uint32_t compression = ReadLE32(p + 16), colorsUsed = ReadLE32(p + 32);
  if (headerSize < 40 || headerSize > uint64_t(Length) || width <= 0 || height == 0 || height == INT32_MIN) return false;
  if (compression != BI_RGB || (bitCount != 1 && bitCount != 8 && bitCount != 24 && bitCount != 32)) return false;
  // The colour table: indexes of 1 and 8 bits look it up; a 24- or 32-bit block may still carry
  // one (colorsUsed entries), which the rows follow.
  int64_t entries = colorsUsed;
  if (bitCount <= 8) {
    if (entries == 0) entries = int64_t(1) << bitCount;
    if (entries > (int64_t(1) << bitCount)) return false;
  }
  const int64_t rows = height < 0 ? -int64_t(height) : height;
  const int64_t rowLen = RowByteLength(width, bitCount, 32);
  const int64_t bitsAt = int64_t(headerSize) + entries * 4;
  if (rowLen <= 0 || bitsAt > Length || rowLen > (Length - bitsAt) / rows) return false;
  Colors.resize(bitCount <= 8 ? size_t(entries) : 0);
  for (size_t i = 0; i < Colors.size(); ++i) {
    const uint8_t* q = p + headerSize + i * 4;
    Colors[i] = TRGB{q[0], q[1], q[2]};
  }
  Out = TIECanvasPixels{};
  Out.Bits = p + bitsAt;
  Out.Width = width;
  Out.Height = int32_t(rows);
  Out.BitCount = bitCount;
  Out.RowLen = rowLen;
  Out.BottomUp = height > 0;
  Out.Colors = Colors.empty() ? nullptr : Colors.data();
  Out.ColorCount = int32_t(Colors.size());
  return true;
}

}  // namespace

// The combinations, channel by channel on 0..255 values, s the drawn (source) colour and d the one
// under it (destination); divisions of non-negative values truncate, results are limited to 0..255.
//   Normal            s
//   Add               d + s                        Sub          |d - s|
//   Div               d div max(s, 1)              Mul          s x d shr 8
//   OR, AND, XOR      d or s, d and s, d xor s     MAX, MIN     the larger, the smaller
//   Average           (s + d) shr 1                Screen       (255 x 255 - (255 - d)(255 - s)) div 255
//   Negation          255 - |255 - s - d|          Exclusion    d + s - s x d div 128 (in bytes)
//   Interpolation     CosineTable[s] + CosineTable[d]
//   Overlay           d < 128: d x s / 127, else 255 - (255 - d)(255 - s) / 127
//   HardLight         Overlay with s and d exchanged (s decides the branch)
//   SoftLight         (255 - d) x d x s / 65536 + d x (255 - (255 - d)(255 - s) / 255) / 255
//   XFader            d + (s - d) x s / 255: a cross-fade to the source by the source's own value
//   ColorEdge         colour dodge: 0 for d = 0, 255 for s = 255, else d x 255 / (255 - s)
//   ColorBurn         255 for d = 255, 0 for s = 0, else 255 - (255 - d) x 255 / s
//   InverseColorDodge colour dodge with s and d exchanged
//   InverseColorBurn  colour burn with s and d exchanged
//   SoftDodge         0 for d = 0; d + s < 255: d x 255 / (2 (255 - s)), else 255 - (255 - s) x 255 / (2 d)
//   SoftBurn          SoftDodge with s and d exchanged
//   Reflect           255 for s = 255, else d x d / (255 - s)
//   Glow              Reflect with s and d exchanged
//   Freeze            0 for s = 0, else 255 - (255 - d)^2 / s
//   Eat               (heat) Freeze with s and d exchanged
//   Subtractive       d + s - 255                  Stamp        d + 2 s - 255
//   Red, Green, Blue  the destination with the source's red, green or blue
//   Hue, Saturation, Color, Luminosity: the non-separable modes of PDF and CSS compositing, with
//                     luminosity 0.3 R + 0.59 G + 0.11 B: the destination with the source's hue;
//                     its saturation; its hue and saturation; its luminosity (rounded)
// Anaglyphs, the source the left eye's image and the destination the right eye's (red-cyan):
//   StereoBW          red the left's grey, green and blue the right's (0.299, 0.587, 0.114)
//   StereoColor       red the left's, green and blue the right's
//   StereoColorDubois the least-squares matrices of Dubois for red-cyan glasses (rounded)
//   StereoEven, StereoOdd  the source on even (odd) rows, the destination on the others

namespace {

// Floor of a / b for b > 0.
int32_t FloorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

int32_t Dodge(int32_t Base, int32_t Top) {
  if (Base == 0) return 0;
  if (Top == 255) return 255;
  return std::min(255, Base * 255 / (255 - Top));
}

int32_t Burn(int32_t Base, int32_t Top) {
  if (Base == 255) return 255;
  if (Top == 0) return 0;
  return 255 - std::min(255, (255 - Base) * 255 / Top);
}

int32_t SoftDodge(int32_t Base, int32_t Top) {
  if (Base == 0) return 0;  // nothing to lighten (as colour dodge)
  if (Base + Top < 255) return std::min(255, Base * 255 / (2 * (255 - Top)));
  return std::max(0, 255 - (255 - Top) * 255 / (2 * Base));
}

int32_t Reflect(int32_t Base, int32_t Top) { return Top == 255 ? 255 : std::min(255, Base * Base / (255 - Top)); }

int32_t Freeze(int32_t Base, int32_t Top) {
  return Top == 0 ? 0 : std::max(0, 255 - (255 - Base) * (255 - Base) / Top);
}

// The non-separable modes, on colours of 0..1.
struct TRgbF {
  double r, g, b;
};
double Lum(const TRgbF& c) { return 0.3 * c.r + 0.59 * c.g + 0.11 * c.b; }
TRgbF ClipColor(TRgbF c) {
  const double l = Lum(c), n = std::min({c.r, c.g, c.b}), x = std::max({c.r, c.g, c.b});
  auto fix = [&](double& v) {
    if (n < 0) v = l + (v - l) * l / (l - n);
    if (x > 1) v = l + (v - l) * (1 - l) / (x - l);
  };
  fix(c.r), fix(c.g), fix(c.b);
  return c;
}
TRgbF SetLum(TRgbF c, double l) {
  const double d = l - Lum(c);
  return ClipColor(TRgbF{c.r + d, c.g + d, c.b + d});
}
double Sat(const TRgbF& c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}); }
TRgbF SetSat(TRgbF c, double s) {
  double* v[3] = {&c.r, &c.g, &c.b};
  std::sort(std::begin(v), std::end(v), [](const double* a, const double* b) { return *a < *b; });
  double &lo = *v[0], &mid = *v[1], &hi = *v[2];
  if (hi > lo) {
    mid = (mid - lo) * s / (hi - lo);
    hi = s;
  } else {
    mid = hi = 0;
  }
  lo = 0;
  return c;
}

TRgbF ToF(const TRGB& c) { return TRgbF{c.r / 255.0, c.g / 255.0, c.b / 255.0}; }
uint8_t ByteOf(double v) { return uint8_t(std::clamp(std::floor(v * 255 + 0.5), 0.0, 255.0)); }
TRGB FromF(const TRgbF& c) { return CreateRGB(ByteOf(c.r), ByteOf(c.g), ByteOf(c.b)); }

uint8_t RoundByte(double v) { return uint8_t(std::clamp(std::floor(v + 0.5), 0.0, 255.0)); }

}  // namespace

void ApplyRenderOperation(const TRGB& Source, TRGB& Dest, TIERenderOperation Operation, int32_t Row) {
  auto each = [&](auto f) {
    Dest = TRGB{uint8_t(ClampByte(f(int32_t(Source.b), int32_t(Dest.b)))),
                uint8_t(ClampByte(f(int32_t(Source.g), int32_t(Dest.g)))),
                uint8_t(ClampByte(f(int32_t(Source.r), int32_t(Dest.r))))};
  };
  switch (Operation) {
    case ielNormal: Dest = Source; break;
    case ielAdd: each([](int32_t s, int32_t d) { return d + s; }); break;
    case ielSub: each([](int32_t s, int32_t d) { return std::abs(d - s); }); break;
    case ielDiv: each([](int32_t s, int32_t d) { return d / ILimit(s, 1, 255); }); break;
    case ielMul: each([](int32_t s, int32_t d) { return (s * d) >> 8; }); break;
    case ielOR: each([](int32_t s, int32_t d) { return d | s; }); break;
    case ielAND: each([](int32_t s, int32_t d) { return d & s; }); break;
    case ielXOR: each([](int32_t s, int32_t d) { return d ^ s; }); break;
    case ielMAX: each([](int32_t s, int32_t d) { return std::max(s, d); }); break;
    case ielMIN: each([](int32_t s, int32_t d) { return std::min(s, d); }); break;
    case ielAverage: each([](int32_t s, int32_t d) { return (s + d) >> 1; }); break;
    case ielScreen:
      // 255 - (255 - d)(255 - s) / 255 taken exactly and then truncated: 128 over 128 gives 191.
      each([](int32_t s, int32_t d) { return (255 * 255 - (255 - d) * (255 - s)) / 255; });
      break;
    case ielNegation: each([](int32_t s, int32_t d) { return 255 - std::abs(255 - s - d); }); break;
    case ielExclusion: each([](int32_t s, int32_t d) { return uint8_t(d + s - s * d / 128); }); break;
    case ielInterpolation: each([](int32_t s, int32_t d) { return CosineTable[s] + CosineTable[d]; }); break;
    case ielOverlay:
      each([](int32_t s, int32_t d) { return d < 128 ? d * s / 127 : 255 - (255 - d) * (255 - s) / 127; });
      break;
    case ielHardLight:
      each([](int32_t s, int32_t d) { return s < 128 ? d * s / 127 : 255 - (255 - d) * (255 - s) / 127; });
      break;
    case ielSoftLight:
      each([](int32_t s, int32_t d) {
        return (255 - d) * d * s / 65536 + d * (255 - (255 - d) * (255 - s) / 255) / 255;
      });
      break;
    case ielXFader: each([](int32_t s, int32_t d) { return d + FloorDiv((s - d) * s, 255); }); break;
    case ielColorEdge: each([](int32_t s, int32_t d) { return Dodge(d, s); }); break;
    case ielColorBurn: each([](int32_t s, int32_t d) { return Burn(d, s); }); break;
    case ielInverseColorDodge: each([](int32_t s, int32_t d) { return Dodge(s, d); }); break;
    case ielInverseColorBurn: each([](int32_t s, int32_t d) { return Burn(s, d); }); break;
    case ielSoftDodge: each([](int32_t s, int32_t d) { return SoftDodge(d, s); }); break;
    case ielSoftBurn: each([](int32_t s, int32_t d) { return SoftDodge(s, d); }); break;
    case ielReflect: each([](int32_t s, int32_t d) { return Reflect(d, s); }); break;
    case ielGlow: each([](int32_t s, int32_t d) { return Reflect(s, d); }); break;
    case ielFreeze: each([](int32_t s, int32_t d) { return Freeze(d, s); }); break;
    case ielEat: each([](int32_t s, int32_t d) { return Freeze(s, d); }); break;
    case ielSubtractive: each([](int32_t s, int32_t d) { return d + s - 255; }); break;
    case ielStamp: each([](int32_t s, int32_t d) { return d + 2 * s - 255; }); break;
    case ielRed: Dest.r = Source.r; break;
    case ielGreen: Dest.g = Source.g; break;
    case ielBlue: Dest.b = Source.b; break;
    case ielHue: {
      const TRgbF s = ToF(Source), d = ToF(Dest);
      Dest = FromF(SetLum(SetSat(s, Sat(d)), Lum(d)));
      break;
    }
    case ielSaturation: {
      const TRgbF s = ToF(Source), d = ToF(Dest);
      Dest = FromF(SetLum(SetSat(d, Sat(s)), Lum(d)));
      break;
    }
    case ielColor: Dest = FromF(SetLum(ToF(Source), Lum(ToF(Dest)))); break;
    case ielLuminosity: Dest = FromF(SetLum(ToF(Dest), Lum(ToF(Source)))); break;
    case ielStereoBW: {
      auto grey = [](const TRGB& c) { return RoundByte(0.299 * c.r + 0.587 * c.g + 0.114 * c.b); };
      const uint8_t right = grey(Dest);
      Dest = CreateRGB(grey(Source), right, right);
      break;
    }
    case ielStereoColor: Dest.r = Source.r; break;
    case ielStereoColorDubois: {
      const TRGB l = Source, r = Dest;
      Dest = CreateRGB(RoundByte(0.437 * l.r + 0.449 * l.g + 0.164 * l.b - 0.011 * r.r - 0.032 * r.g - 0.007 * r.b),
                       RoundByte(-0.062 * l.r - 0.062 * l.g - 0.024 * l.b + 0.377 * r.r + 0.761 * r.g + 0.009 * r.b),
                       RoundByte(-0.048 * l.r - 0.050 * l.g - 0.017 * l.b - 0.026 * r.r - 0.093 * r.g + 1.234 * r.b));
      break;
    }
    case ielStereoEven:
      if ((Row & 1) == 0) Dest = Source;
      break;
    case ielStereoOdd:
      if ((Row & 1) != 0) Dest = Source;
      break;
  }
}

void TIEBitmap::RenderToTIEBitmap(TIEBitmap& ABitmap, std::vector<uint8_t*>& ABitmapScanline,
                                  std::vector<int32_t>& XLUT, std::vector<int32_t>& YLUT, const TRect* UpdRect,
                                  int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc, int32_t ySrc,
                                  int32_t dxSrc, int32_t dySrc, bool EnableAlpha, bool SolidBackground,
                                  int32_t Transparency, TResampleFilter Filter, bool FreeTables,
                                  TIERenderOperation RenderOperation) {
  if (&ABitmap == this || ABitmap.PixelFormat() != ie24RGB || IsEmpty() || ABitmap.IsEmpty()) return;
  if (ABitmap.WritesStorageOf(*this)) {
    // This image lies in storage that the drawing writes before it has read it all: a copy, with
    // the display settings, is drawn instead.
    TIEBitmap copy(*this);
    if (copy.IsEmpty()) return;
    copy.fBlackValue = fBlackValue;
    copy.fWhiteValue = fWhiteValue;
    std::copy_n(fChannelOffset, 4, copy.fChannelOffset);
    copy.fEnableChannelOffset = fEnableChannelOffset;
    copy.fContrast = fContrast;
    copy.RenderToTIEBitmap(ABitmap, ABitmapScanline, XLUT, YLUT, UpdRect, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc,
                           dySrc, EnableAlpha, SolidBackground, Transparency, Filter, FreeTables, RenderOperation);
    return;
  }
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

  // Filtered: the source rectangle is resampled to the destination size, with this image's display
  // settings, and drawn 1 : 1.
  if (Filter != rfNone && (fPixelFormat == ie1g || fPixelFormat == ie24RGB) && (dxs != dxd || dys != dyd)) {
    TIEBitmap part, scaled;
    if (!part.Allocate(int32_t(dxs), int32_t(dys), fPixelFormat)) return;
    CopyRectTo(part, int32_t(xs), int32_t(ys), 0, 0, int32_t(dxs), int32_t(dys));
    if (fAlphaChannel) {
      TIEBitmap* partAlpha = part.AlphaChannel();
      if (!partAlpha) return;
      fAlphaChannel->CopyRectTo(*partAlpha, int32_t(xs), int32_t(ys), 0, 0, int32_t(dxs), int32_t(dys));
      partAlpha->SetFull(fAlphaChannel->Full());
    }
    if (!IEResampleTo(part, scaled, int32_t(dxd), int32_t(dyd), Filter)) return;
    scaled.SetBlackValue(fBlackValue);
    scaled.SetWhiteValue(fWhiteValue);
    for (int32_t i = 0; i < 4; ++i) scaled.SetChannelOffset(i, fChannelOffset[i]);
    scaled.SetEnableChannelOffset(fEnableChannelOffset);
    scaled.SetContrast(fContrast);
    std::vector<uint8_t*> rows;
    std::vector<int32_t> xl, yl;
    scaled.RenderToTIEBitmap(ABitmap, ABitmapScanline.empty() ? rows : ABitmapScanline, xl, yl, UpdRect,
                             int32_t(xd), int32_t(yd), int32_t(dxd), int32_t(dyd), 0, 0, int32_t(dxd), int32_t(dyd),
                             EnableAlpha, SolidBackground, Transparency, rfNone, true, RenderOperation);
    return;
  }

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

void TIEBitmap::RenderToTBitmap(PlatformBitmap& ABitmap, std::vector<uint8_t*>& ABitmapScanline,
                                std::vector<int32_t>& XLUT, std::vector<int32_t>& YLUT, const TRect* UpdRect,
                                int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc, int32_t ySrc,
                                int32_t dxSrc, int32_t dySrc, bool EnableAlpha, bool SolidBackground,
                                int32_t Transparency, TResampleFilter Filter, bool FreeTables,
                                TIERenderOperation RenderOperation) {
  if (ABitmap.PixelFormat() != pf24bit) return;
  TIEBitmap wrap;
  wrap.EncapsulateTBitmap(&ABitmap, true);
  if (wrap.PixelFormat() != ie24RGB) return;
  RenderToTIEBitmap(wrap, ABitmapScanline, XLUT, YLUT, UpdRect, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc,
                    EnableAlpha, SolidBackground, Transparency, Filter, FreeTables, RenderOperation);
}

void TIEBitmap::RenderToTBitmapEx(PlatformBitmap& ABitmap, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                                  int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t Transparency,
                                  TResampleFilter Filter, TIERenderOperation RenderOperation) {
  std::vector<uint8_t*> rows;
  std::vector<int32_t> xl, yl;
  RenderToTBitmap(ABitmap, rows, xl, yl, nullptr, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, true, false,
                  Transparency, Filter, true, RenderOperation);
}

void TIEBitmap::StretchRectTo(TIEBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                              int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, TResampleFilter Filter,
                              int32_t Transparency) {
  std::vector<uint8_t*> rows;
  std::vector<int32_t> xl, yl;
  RenderToTIEBitmap(Dest, rows, xl, yl, nullptr, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, false, false,
                    Transparency, Filter, true, ielNormal);
}

void TIEBitmap::RenderToCanvasWithAlpha(TIECanvas& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                                        int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc,
                                        int32_t Transparency, TResampleFilter Filter,
                                        TIERenderOperation RenderOperation) {
  if (IsEmpty() || dxDst <= 0 || dyDst <= 0) return;
  // Only the part of the rectangle that lies on the canvas is read, drawn on and drawn back; the
  // drawing is placed in it as it would be on the whole canvas.
  const int64_t x1 = std::max<int64_t>(xDst, 0), y1 = std::max<int64_t>(yDst, 0);
  const int64_t x2 = std::min<int64_t>(int64_t(xDst) + dxDst, Dest.Width());
  const int64_t y2 = std::min<int64_t>(int64_t(yDst) + dyDst, Dest.Height());
  if (x2 <= x1 || y2 <= y1) return;
  const int32_t w = int32_t(x2 - x1), h = int32_t(y2 - y1);
  TIEDibbitmap area;
  if (!area.AllocateBits(uint32_t(w), uint32_t(h), 24)) return;
  if (!Dest.ReadPixels(int32_t(x1), int32_t(y1), w, h, area.Bits(), area.RowLen(), true))
    std::memset(area.Bits(), 255, size_t(area.RowLen()) * size_t(h));
  {
    TIEBitmap wrap;
    wrap.EncapsulateMemory(area.Bits(), w, h, ie24RGB, true, ieboBOTTOMLEFT);
    if (wrap.RowLen() != area.RowLen()) return;
    RenderToTIEBitmapEx(wrap, int32_t(xDst - x1), int32_t(yDst - y1), dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc,
                        Transparency, Filter, RenderOperation);
  }
  TIECanvasPixels block;
  block.Bits = area.Bits();
  block.Width = w;
  block.Height = h;
  block.BitCount = 24;
  block.RowLen = area.RowLen();
  block.BottomUp = true;
  Dest.StretchDraw(block, 0, 0, w, h, double(x1), double(y1), w, h);
}

void TIEBitmap::RenderToCanvas(TIECanvas& DestCanvas, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                               TResampleFilter Filter, double Gamma) {
  if (IsEmpty() || dxDst <= 0 || dyDst <= 0) return;
  TIEBitmap* src = this;
  TIEBitmap work;
  if (Filter != rfNone && (dxDst != Width() || dyDst != Height())) {
    if (!IEResampleTo(*this, work, dxDst, dyDst, Filter)) return;
    src = &work;
  }
  const bool gamma = Gamma > 0 && Gamma != 1;
  // Formats that a packed DIB does not hold as they are, and pictures whose colours change, are
  // drawn from a 24-bit copy made once (not once per strip).
  const TIEPixelFormat pf = src->PixelFormat();
  const bool dibFormat = pf == ie1g || pf == ie8p || pf == ie8g || pf == ie24RGB;
  if ((gamma && pf != ie1g) || !dibFormat) {
    if (src != &work && !work.Assign(this)) return;
    src = &work;
    if (!work.SetPixelFormat(ie24RGB)) return;
  }
  if (gamma && src->PixelFormat() == ie24RGB) {
    uint8_t table[256];
    for (int32_t i = 0; i < 256; ++i)
      table[i] = uint8_t(ClampByte(ClampTrunc(std::nearbyint(255 * std::pow(i / 255.0, 1 / Gamma)))));
    for (int32_t y = 0; y < src->Height(); ++y) {
      auto* row = static_cast<uint8_t*>(src->ScanLine(y));
      if (!row) return;
      for (int64_t i = 0; i < int64_t(src->Width()) * 3; ++i) row[i] = table[row[i]];
    }
    src->ReleaseRows();
  }
  const int32_t w = src->Width(), h = src->Height();
  const int32_t bits = src->PixelFormat() == ie1g ? 1 : src->PixelFormat() == ie24RGB ? 24 : 8;
  const int64_t rowLen = RowByteLength(w, bits, 32);
  const int64_t stripBytes = std::max<int64_t>(std::min<int64_t>(41943040, MinFileSize() / 4), 0);
  const int64_t stripRows = std::clamp<int64_t>(stripBytes / std::max<int64_t>(rowLen, 1), 1, h);
  // Each strip keeps its share of the rectangle exactly, so that the strips meet without seams.
  const double rowScale = double(dyDst) / h;
  std::vector<TRGB> colors;
  for (int64_t r0 = 0; r0 < h; r0 += stripRows) {
    const int64_t r1 = std::min<int64_t>(r0 + stripRows, h);
    const std::vector<uint8_t> dib = _CopyBitmaptoDIBEx(*src, 0, int32_t(r0), w, int32_t(r1), 0, 0);
    TIECanvasPixels block;
    if (!DIBPixels(dib.data(), int64_t(dib.size()), block, colors)) return;
    DestCanvas.StretchDraw(block, 0, 0, w, int32_t(r1 - r0), xDst, yDst + r0 * rowScale, dxDst,
                           (r1 - r0) * rowScale);
  }
}

void TIEBitmap::DrawToCanvas(TIECanvas& DestCanvas, int32_t xDst, int32_t yDst) {
  RenderToCanvas(DestCanvas, xDst, yDst, Width(), Height(), rfNone, 0);
}

void _DIBDrawTo(TIECanvas& DestCanvas, const void* DIB, int64_t DIBLength, int32_t orgx, int32_t orgy,
                int32_t orgdx, int32_t orgdy, int32_t destx, int32_t desty, int32_t destdx, int32_t destdy) {
  TIECanvasPixels block;
  std::vector<TRGB> colors;
  if (!DIBPixels(DIB, DIBLength, block, colors)) return;
  if (orgdx <= 0 || orgdy <= 0 || orgx < 0 || orgy < 0 || orgx > block.Width - orgdx || orgy > block.Height - orgdy)
    return;
  DestCanvas.StretchDraw(block, orgx, orgy, orgdx, orgdy, destx, desty, destdx, destdy);
}
