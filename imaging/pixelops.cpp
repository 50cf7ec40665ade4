#include "imaging/pixelops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "imaging/dib.h"
#include "imaging/helpers.h"
#include "imaging/startup.h"
#include "imaging/rowcolor.h"

const uint8_t BitMaskTable[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

const int32_t BayerMatrix8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21}};

uint8_t Bits1ExpansionTable[256][24];

TRGB PixelToRGB(const uint8_t* Row, int32_t x, TIEPixelFormat pf, const TRGB* Palette, int32_t PaletteLen) {
  switch (pf) {
    case ie1g: {
      const uint8_t v = GetBit(Row, x) ? 255 : 0;
      return TRGB{v, v, v};
    }
    case ie8p: {
      const uint8_t i = Row[x];
      return Palette && i < PaletteLen ? Palette[i] : TRGB{};
    }
    case ie8g: return TRGB{Row[x], Row[x], Row[x]};
    case ie16g: {
      const uint8_t v = Row[int64_t(x) * 2 + 1];
      return TRGB{v, v, v};
    }
    case ie24RGB: {
      const uint8_t* p = Row + int64_t(x) * 3;
      return TRGB{p[0], p[1], p[2]};
    }
    case ie32f: {
      float f;
      std::memcpy(&f, Row + int64_t(x) * 4, 4);
      const uint8_t v = uint8_t(ClampByte(ClampTrunc(static_cast<long double>(f) * 255.0L)));
      return TRGB{v, v, v};
    }
    case ieCMYK: {
      TCMYK k;
      std::memcpy(&k, Row + int64_t(x) * 4, 4);
      return CmykPixelToRgb(k);
    }
    case ie48RGB: {
      const uint8_t* p = Row + int64_t(x) * 6;
      return CreateRGB(p[1], p[3], p[5]);
    }
    case ieCIELab: {
      TCIELab lab;
      std::memcpy(&lab, Row + int64_t(x) * 3, 3);
      return CieLabToRgb(lab);
    }
    case ie32RGB: {
      const uint8_t* p = Row + int64_t(x) * 4;
      return TRGB{p[0], p[1], p[2]};
    }
    default: return TRGB{};
  }
}

void InitBits1ExpansionTable() {
  for (int v = 0; v < 256; ++v)
    for (int j = 0; j < 8; ++j) {
      const uint8_t c = (v & BitMaskTable[j]) ? 255 : 0;
      Bits1ExpansionTable[v][j * 3] = c;
      Bits1ExpansionTable[v][j * 3 + 1] = c;
      Bits1ExpansionTable[v][j * 3 + 2] = c;
    }
}

namespace {

struct RGBInt {
  int32_t r, g, b;
};

RGBInt ReadRGB(const uint8_t* row, int32_t x, TIEPixelFormat pf, const TRGB* palette, int32_t paletteLen) {
  const TRGB c = PixelToRGB(row, x, pf, palette, paletteLen);
  return {c.r, c.g, c.b};
}

int32_t Grey(const RGBInt& c) { return ClampByte(G8(c.r, c.g, c.b)); }

void StartProgress(TProgressRec& Progress, int32_t Height) { Progress.per1 = 100.0 / (Height + 0.5); }
void RowDone(TProgressRec& Progress, int32_t row) {
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, ClampTrunc((row + 1) * Progress.per1));
}

// Dest, a new image, becomes Source turned a quarter turn; Bpp bytes per pixel (1 or 3).
bool RotateQuarter(TIEBitmap& Source, TIEBitmap& Dest, bool Clockwise) {
  const TIEPixelFormat pf = Source.PixelFormat();
  const int32_t bpp = pf == ie24RGB ? 3 : 1;
  const int32_t w = Source.Width(), h = Source.Height();
  if (!Dest.Allocate(h, w, pf)) return false;
  // Source rows are taken one at a time (a file-backed image maps one row per call); each source
  // row becomes one column of Dest.
  std::vector<uint8_t> srcRow(size_t(w) * size_t(bpp));
  for (int32_t y = 0; y < h; ++y) {
    const void* s = Source.ScanLine(y);
    if (!s) return false;
    std::memcpy(srcRow.data(), s, srcRow.size());
    const int32_t dx = Clockwise ? h - 1 - y : y;
    for (int32_t x = 0; x < w; ++x) {
      const int32_t dy = Clockwise ? x : w - 1 - x;
      auto* d = static_cast<uint8_t*>(Dest.ScanLine(dy));
      if (!d) return false;
      std::memcpy(d + int64_t(dx) * bpp, srcRow.data() + int64_t(x) * bpp, size_t(bpp));
    }
  }
  Dest.ReleaseRows();
  return !Source.StorageFailed() && !Dest.StorageFailed();
}

// Rotation by an angle that is not a quarter turn: Dest (enlarged to hold the whole picture)
// samples Source through the inverse rotation; uncovered pixels take Background. False, with Dest
// untouched, when memory for the source's rows or the turned image is missing.
bool RotateFree(TIEBitmap& Source, TIEBitmap& Dest, double Degrees, bool Antialias, const uint8_t* Background,
                void* Sender, const TIEProgressEvent& OnProgress) {
  const TIEPixelFormat pf = Source.PixelFormat();
  const int32_t bpp = pf == ie24RGB ? 3 : 1;
  const int32_t w = Source.Width(), h = Source.Height();
  const double t = Degrees * std::numbers::pi / 180.0, c = std::cos(t), s = std::sin(t);
  const int32_t nw = ClampTrunc(std::ceil(std::fabs(w * c) + std::fabs(h * s) - 1e-9));
  const int32_t nh = ClampTrunc(std::ceil(std::fabs(w * s) + std::fabs(h * c) - 1e-9));
  // Sampling reads any row: rows in memory or in a platform bitmap are read where they are, those
  // of a file-held source from a copy in memory (a file maps one row at a time).
  TIEBitmap copy;
  TIEBitmap* from = &Source;
  if (Source.Location() == ieFile) {
    copy.SetMinFileSize(std::numeric_limits<int64_t>::max());
    copy.SetLocation(ieMemory);
    if (!copy.AssignImage(&Source) || copy.Location() != ieMemory) return false;
    from = &copy;
  }
  std::vector<const uint8_t*> rows(static_cast<size_t>(h));
  for (int32_t y = 0; y < h; ++y) rows[size_t(y)] = static_cast<const uint8_t*>(from->ScanLine(y));
  if (!Dest.Allocate(nw, nh, pf)) return false;
  const double cx = w / 2.0, cy = h / 2.0, ncx = nw / 2.0, ncy = nh / 2.0;
  auto sample = [&](int32_t x, int32_t y, int32_t ch) -> int32_t {
    if (x < 0 || y < 0 || x >= w || y >= h) return Background[ch];
    return rows[size_t(y)][int64_t(x) * bpp + ch];
  };
  for (int32_t y = 0; y < nh; ++y) {
    auto* d = static_cast<uint8_t*>(Dest.ScanLine(y));
    for (int32_t x = 0; x < nw; ++x) {
      // Positive angles turn counter-clockwise on the screen (y grows downwards).
      const double dx = x + 0.5 - ncx, dy = y + 0.5 - ncy;
      const double sx = dx * c - dy * s + cx - 0.5, sy = dx * s + dy * c + cy - 0.5;
      for (int32_t ch = 0; ch < bpp; ++ch) {
        int32_t v;
        if (Antialias) {
          const int32_t x0 = ClampTrunc(std::floor(sx)), y0 = ClampTrunc(std::floor(sy));
          const int32_t fx = ClampTrunc((sx - x0) * 4096), fy = ClampTrunc((sy - y0) * 4096);
          const int64_t top = int64_t(sample(x0, y0, ch)) * (4096 - fx) + int64_t(sample(x0 + 1, y0, ch)) * fx;
          const int64_t bot = int64_t(sample(x0, y0 + 1, ch)) * (4096 - fx) + int64_t(sample(x0 + 1, y0 + 1, ch)) * fx;
          v = int32_t((top * (4096 - fy) + bot * fy) >> 24);
        } else {
          v = sample(ClampRound(sx), ClampRound(sy), ch);
        }
        d[int64_t(x) * bpp + ch] = uint8_t(ClampByte(v));
      }
    }
    if (OnProgress) OnProgress(Sender, ClampTrunc((y + 1) * 100.0 / (nh + 0.5)));
  }
  Dest.ReleaseRows();
  return true;
}

// Copies one pixel of Bytes bytes; the common sizes are copied as constants.
inline void CopyPixel(uint8_t* d, const uint8_t* s, int32_t Bytes) {
  switch (Bytes) {
    case 1: *d = *s; break;
    case 3: std::memcpy(d, s, 3); break;
    case 4: std::memcpy(d, s, 4); break;
    default: std::memcpy(d, s, size_t(Bytes)); break;
  }
}

// Source rows held in memory at once while an image is transposed (a band of rows at a time, so
// that an image held in a temporary file is never read whole into memory).
constexpr int64_t kTurnBandBytes = int64_t(32) << 20;

// Dest becomes Source as it looks upright when stored with the EXIF/TIFF orientation (2..8), in
// Source's pixel format: any format of whole-byte pixels, and 1-bit rows. Only the pixels are
// written: palette and alpha channel are the caller's. False when Dest could not be allocated.
bool Reorient(TIEBitmap& Source, TIEBitmap& Dest, int32_t Orientation) {
  const TIEPixelFormat pf = Source.PixelFormat();
  const int32_t bits = IEBitsOf(pf);
  if (bits != 1 && (bits <= 0 || bits % 8 != 0)) return false;
  const int32_t bpp = bits / 8;  // 0 for 1-bit rows
  const int32_t w = Source.Width(), h = Source.Height();
  const bool transpose = Orientation >= 5;
  if (!Dest.Allocate(transpose ? h : w, transpose ? w : h, pf)) return false;
  const int64_t rowBytes = bits == 1 ? (int64_t(w) + 7) / 8 : int64_t(w) * bpp;
  if (!transpose) {
    // Each source row becomes one row of Dest, read backwards for the mirrored orientations.
    const bool mirrorX = Orientation == 2 || Orientation == 3, mirrorY = Orientation == 3 || Orientation == 4;
    std::vector<uint8_t> src(static_cast<size_t>(rowBytes));
    for (int32_t y = 0; y < h; ++y) {
      std::memcpy(src.data(), Source.ScanLine(y), src.size());
      auto* d = static_cast<uint8_t*>(Dest.ScanLine(mirrorY ? h - 1 - y : y));
      if (!mirrorX) std::memcpy(d, src.data(), src.size());
      else if (bits == 1)
        for (int32_t x = 0; x < w; ++x) SetBit(d, x, GetBit(src.data(), w - 1 - x));
      else
        for (int32_t x = 0; x < w; ++x) CopyPixel(d + int64_t(x) * bpp, src.data() + int64_t(w - 1 - x) * bpp, bpp);
    }
    Dest.ReleaseRows();
    return !Source.StorageFailed() && !Dest.StorageFailed();
  }
  // Transposed orientations: source row y becomes column y (6, 7: column h - 1 - y) of Dest, and
  // source column x becomes row x (7, 8: row w - 1 - x).
  const bool fromRight = Orientation == 6 || Orientation == 7, fromBottom = Orientation == 7 || Orientation == 8;
  const int32_t band = int32_t(std::clamp<int64_t>(kTurnBandBytes / std::max<int64_t>(rowBytes, 1), 1, h));
  std::vector<uint8_t> rows(size_t(rowBytes) * size_t(band));
  for (int32_t y0 = 0; y0 < h; y0 += band) {
    const int32_t n = std::min(band, h - y0);
    for (int32_t i = 0; i < n; ++i)
      std::memcpy(rows.data() + size_t(i) * size_t(rowBytes), Source.ScanLine(y0 + i), size_t(rowBytes));
    for (int32_t x = 0; x < w; ++x) {
      auto* d = static_cast<uint8_t*>(Dest.ScanLine(fromBottom ? w - 1 - x : x));
      for (int32_t i = 0; i < n; ++i) {
        const uint8_t* s = rows.data() + size_t(i) * size_t(rowBytes);
        const int32_t dx = fromRight ? h - 1 - (y0 + i) : y0 + i;
        if (bits == 1) SetBit(d, dx, GetBit(s, x));
        else CopyPixel(d + int64_t(dx) * bpp, s + int64_t(x) * bpp, bpp);
      }
    }
  }
  Dest.ReleaseRows();
  return !Source.StorageFailed() && !Dest.StorageFailed();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Black and white

void OrderedDitherToBits1(TIEBitmap& Bitmap, TProgressRec& Progress) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  std::unique_ptr<TIEBitmap> result = Bitmap.NewResult();
  TIEBitmap& bits = *result;
  if (!bits.Allocate(w, h, ie1g)) return;
  StartProgress(Progress, h);
  std::vector<uint8_t> src(size_t(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(src.data(), Bitmap.ScanLine(y), src.size());
    auto* d = static_cast<uint8_t*>(bits.ScanLine(y));
    for (int32_t x = 0; x < w; ++x) {
      const int32_t b = src[size_t(x) * 3], g = src[size_t(x) * 3 + 1], r = src[size_t(x) * 3 + 2];
      const int32_t level = (r > 250 && g > 250 && b > 250) ? 64 : (Grey({r, g, b}) >> 2);
      SetBit(d, x, BayerMatrix8[x & 7][y & 7] < level);
    }
    RowDone(Progress, y);
  }
  bits.ReleaseRows();
  if (Bitmap.StorageFailed() || bits.StorageFailed()) return;
  Bitmap.TakeResult(bits, false);
}

void AverageColor(TIEBitmap& Bitmap, int32_t& R, int32_t& G, int32_t& B) {
  R = G = B = 0;
  if (Bitmap.IsEmpty()) return;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  int64_t tr = 0, tg = 0, tb = 0;
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.ScanLine(y));
    int64_t sr = 0, sg = 0, sb = 0;
    for (int32_t x = 0; x < w; ++x) {
      const RGBInt c = ReadRGB(row, x, pf, Bitmap.PaletteBuffer(), Bitmap.PaletteLength());
      sr += c.r;
      sg += c.g;
      sb += c.b;
    }
    tr += sr / w;
    tg += sg / w;
    tb += sb / w;
  }
  R = int32_t(tr / h);
  G = int32_t(tg / h);
  B = int32_t(tb / h);
}

void GrayHistogram(TIEBitmap& Bitmap, int32_t Hist[256]) {
  std::fill(Hist, Hist + 256, 0);
  if (Bitmap.IsEmpty()) return;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  for (int32_t y = 0; y < h; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.ScanLine(y));
    for (int32_t x = 0; x < w; ++x) {
      int32_t g;
      if (pf == ie8g) {
        g = row[x];
      } else if (pf == ie32f) {
        g = PixelToRGB(row, x, pf, nullptr, 0).g;
      } else {
        g = Grey(ReadRGB(row, x, pf, Bitmap.PaletteBuffer(), Bitmap.PaletteLength()));
      }
      ++Hist[g];
    }
  }
}

void BinarizeRgb24(TIEBitmap& Source, TIEBitmap& Dest, int32_t Threshold, TProgressRec& Progress) {
  if (&Source == &Dest) return;
  if (Dest.WritesStorageOf(Source)) {
    // Source's pixels lie in Dest's storage, which its allocation frees or its rows overwrite: they
    // are copied first.
    TIEBitmap copy(Source);
    BinarizeRgb24(copy, Dest, Threshold, Progress);
    return;
  }
  if (Source.PixelFormat() == ie1g) {
    Dest.AssignImage(&Source);
    return;
  }
  if (Source.IsEmpty()) return;
  const int32_t w = Source.Width(), h = Source.Height();
  if (Dest.PixelFormat() != ie1g || Dest.Width() != w || Dest.Height() != h) {
    if (!Dest.Allocate(w, h, ie1g)) return;
  }
  if (Threshold == -1) {
    int32_t r, g, b;
    AverageColor(Source, r, g, b);
    Threshold = G8(r, g, b);
  } else if (Threshold == -2) {
    int32_t hist[256];
    GrayHistogram(Source, hist);
    const double total = double(w) * double(h);
    double p[256];
    double ht = 0;
    for (int i = 0; i < 256; ++i) {
      p[i] = hist[i] / total;
      if (p[i] != 0) ht -= p[i] * std::log(p[i]);
    }
    // The best score starts below any score, so that images whose scores are all 0 or less (two
    // grey levels, for example) still get the best threshold.
    double best = -std::numeric_limits<double>::infinity();
    double P = 0, hb = 0;
    for (int t = 1; t <= 255; ++t) {
      P += p[t - 1];
      if (p[t - 1] > 0) hb -= p[t - 1] * std::log(p[t - 1]);
      if (P > 0 && P < 1) {
        const double score = std::log(P - P * P) + hb / P + (ht - hb) / (1 - P);
        if (score > best) {
          best = score;
          Threshold = t;
        }
      }
    }
  }
  const TIEPixelFormat pf = Source.PixelFormat();
  StartProgress(Progress, h);
  // Source rows are copied first: Source and Dest may both be file-backed.
  std::vector<uint8_t> row(size_t(Source.RowLen()));
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(row.data(), Source.ScanLine(y), row.size());
    auto* d = static_cast<uint8_t*>(Dest.ScanLine(y));
    for (int32_t x = 0; x < w; ++x)
      SetBit(d, x, Grey(ReadRGB(row.data(), x, pf, Source.PaletteBuffer(), Source.PaletteLength())) >= Threshold);
    RowDone(Progress, y);
  }
  Dest.ReleaseRows();
}

void BinarizeInPlace(TIEBitmap& Bitmap, int32_t Threshold, TProgressRec& Progress) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  std::unique_ptr<TIEBitmap> bits = Bitmap.NewResult();
  if (!bits->Allocate(Bitmap.Width(), Bitmap.Height(), ie1g)) return;
  BinarizeRgb24(Bitmap, *bits, Threshold, Progress);
  if (Bitmap.StorageFailed() || bits->StorageFailed()) return;
  Bitmap.TakeResult(*bits, false);
}

// ---------------------------------------------------------------------------------------------
// Flips and rotations

namespace {

// Dest, a new image, becomes Source mirrored or flipped (pixels and palette). False when Dest cannot
// be allocated or a row of a file-held image cannot be read or stored.
bool FlipInto(TIEBitmap& Source, TIEBitmap& Dest, TFlipDir Dir) {
  const TIEPixelFormat pf = Source.PixelFormat();
  const int32_t w = Source.Width(), h = Source.Height(), rowLen = Source.RowLen();
  if (!Dest.Allocate(w, h, pf)) return false;
  std::vector<uint8_t> src(static_cast<size_t>(rowLen)), rev;
  const int32_t pixelBytes = (w + 7) / 8;
  if (pf == ie1g) rev.resize(size_t(pixelBytes) + 1);
  for (int32_t y = 0; y < h; ++y) {
    const void* s = Source.ScanLine(Dir == fdVertical ? h - 1 - y : y);
    if (!s) return false;
    std::memcpy(src.data(), s, src.size());
    auto* d = static_cast<uint8_t*>(Dest.ScanLine(y));
    if (!d) return false;
    if (Dir == fdVertical) {
      std::memcpy(d, src.data(), std::min(src.size(), size_t(Dest.RowLen())));
    } else if (pf == ie24RGB) {
      for (int32_t x = 0; x < w; ++x) std::memcpy(d + int64_t(x) * 3, src.data() + int64_t(w - 1 - x) * 3, 3);
    } else if (pf == ie1g) {
      // Bytes in reverse order, each with its bits reversed; the reversed row starts with the
      // padding bits of the last byte, which are skipped when the row is written back.
      for (int32_t i = 0; i < pixelBytes; ++i) rev[size_t(i)] = ReversedBits8(src[size_t(pixelBytes - 1 - i)]);
      const int32_t pad = (w & 7) ? 8 - (w & 7) : 0;
      CopyBitBlock1(d, rev.data(), 0, pad, w, pixelBytes);
    } else {
      for (int32_t x = 0; x < w; ++x) d[x] = src[size_t(w - 1 - x)];
    }
  }
  Source.ReleaseRows();
  Dest.ReleaseRows();
  Source.CopyPaletteTo(&Dest);
  return !Source.StorageFailed() && !Dest.StorageFailed();
}

// The alpha channel of an operation's Result: none when Source has none, else a new channel made by
// Make from Source's. False when Make fails.
template <typename F>
bool ResultAlpha(TIEBitmap& Source, TIEBitmap& Result, F Make) {
  Result.RemoveAlphaChannel();
  if (!Source.HasAlphaChannel()) return true;
  TIEBitmap& channel = *Source.AlphaChannel();
  std::unique_ptr<TIEBitmap> alpha = channel.NewResult();
  if (!Make(channel, *alpha)) return false;
  Result.SetAlphaChannel(std::move(alpha));
  return true;
}

}  // namespace

bool FlipImage(TIEBitmap& Bitmap, TFlipDir Dir) {
  if (Bitmap.IsEmpty()) return true;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (Dir == fdHorizontal && pf != ie1g && pf != ie8p && pf != ie8g && pf != ie24RGB) return true;
  std::unique_ptr<TIEBitmap> flipped = Bitmap.NewResult();
  if (!FlipInto(Bitmap, *flipped, Dir)) return false;
  if (!ResultAlpha(Bitmap, *flipped, [Dir](TIEBitmap& s, TIEBitmap& d) { return FlipInto(s, d, Dir); })) return false;
  Bitmap.TakeResult(*flipped, true);
  return true;
}

namespace {

// Dest becomes Source (ie24RGB) turned a quarter turn, its alpha channel with it. Made in new images,
// which Dest takes at the end: Source may be Dest itself or lie in Dest's storage, and a turn that
// cannot be made leaves Dest as it was.
bool TurnQuarterInto(TIEBitmap& Source, TIEBitmap& Dest, bool Clockwise) {
  if (Source.PixelFormat() != ie24RGB) return false;
  std::unique_ptr<TIEBitmap> turned = Dest.NewResult();
  auto turn = [Clockwise](TIEBitmap& s, TIEBitmap& d) { return RotateQuarter(s, d, Clockwise); };
  if (!turn(Source, *turned) || !ResultAlpha(Source, *turned, turn)) return false;
  Dest.TakeResult(*turned, true);
  return true;
}

}  // namespace

bool Rotate90CW(TIEBitmap& Source, TIEBitmap& Dest) { return TurnQuarterInto(Source, Dest, true); }

bool Rotate90CCW(TIEBitmap& Source, TIEBitmap& Dest) { return TurnQuarterInto(Source, Dest, false); }

namespace {

// Dest becomes Source turned by w degrees (whole quarter turns first, then the rest); Source is
// left as it is. False when memory for a step is missing.
bool TurnInto(TIEBitmap& Source, TIEBitmap& Dest, double w, bool Antialias, const uint8_t* Background,
              void* Sender, const TIEProgressEvent& OnProgress) {
  TIEBitmap stepA, stepB;
  TIEBitmap* from = &Source;
  while (w > 45 || w < -45) {
    TIEBitmap* to = from == &stepA ? &stepB : &stepA;
    if (!RotateQuarter(*from, *to, w < -45)) return false;
    w += w > 45 ? -90 : 90;
    from = to;
  }
  if (w == 0) return Dest.AssignImage(from) && !Dest.IsEmpty();
  return RotateFree(*from, Dest, w, Antialias, Background, Sender, OnProgress) && !Dest.IsEmpty();
}

}  // namespace

bool RotateFastRgb24(TIEBitmap& Bitmap, bool Antialias, void* ProgressSender, const TIEProgressEvent& OnProgress,
                     uint32_t Background, double Angle) {
  if (Angle == 0) return true;
  if (!std::isfinite(Angle) || Bitmap.PixelFormat() != ie24RGB || Bitmap.IsEmpty()) return false;
  const int64_t a = ClampTrunc64(static_cast<long double>(Angle) * 1000) % 360000;
  const double w = double(a) / 1000.0;
  if (w == 0) return true;
  const uint8_t bg[3] = {uint8_t(Background), uint8_t(Background >> 8), uint8_t(Background >> 16)};
  // Turned into new images, the alpha channel with the pixels so that it keeps matching them: the
  // image changes only once both are complete.
  std::unique_ptr<TIEBitmap> turned = Bitmap.NewResult();
  try {
    if (!TurnInto(Bitmap, *turned, w, Antialias, bg, ProgressSender, OnProgress)) return false;
    const uint8_t transparent[1] = {0};  // uncovered alpha
    auto turnAlpha = [&](TIEBitmap& s, TIEBitmap& d) {
      return TurnInto(s, d, w, Antialias, transparent, nullptr, nullptr) && d.Width() == turned->Width() &&
             d.Height() == turned->Height();
    };
    if (!ResultAlpha(Bitmap, *turned, turnAlpha)) return false;
  } catch (const std::bad_alloc&) {
    return false;  // nothing of the image has changed yet
  }
  Bitmap.TakeResult(*turned, true);
  return true;
}

bool RotateAnyFormat(TIEBitmap& Bitmap, double Angle, bool Antialias, uint32_t Background) {
  if (Bitmap.IsEmpty() || !std::isfinite(Angle)) return false;
  const int64_t milli = ClampTrunc64(static_cast<long double>(Angle) * 1000) % 360000;
  if (milli == 0) return true;
  // The turned pixels and alpha channel are made whole in new images, which the image takes at the
  // end: a turn that cannot be made leaves it as it was.
  std::unique_ptr<TIEBitmap> turned = Bitmap.NewResult();
  if (milli % 90000 == 0) {
    // Counter-clockwise quarter turns as the orientation that stores them: 8 turns a quarter
    // counter-clockwise, 3 a half turn, 6 a quarter clockwise.
    const int64_t quarters = (milli / 90000 % 4 + 4) % 4;
    const int32_t orientation = quarters == 1 ? 8 : quarters == 2 ? 3 : 6;
    auto turn = [orientation](TIEBitmap& s, TIEBitmap& d) { return Reorient(s, d, orientation); };
    if (!turn(Bitmap, *turned) || !ResultAlpha(Bitmap, *turned, turn)) return false;
    Bitmap.CopyPaletteTo(turned.get());
    Bitmap.TakeResult(*turned, true);
    return true;
  }
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const TRGB bg = UnpackRGB(Background);
  const bool greyFormat = pf == ie1g || pf == ie8g || pf == ie16g;
  const TIEPixelFormat target = greyFormat && bg.r == bg.g && bg.g == bg.b ? ie8g : ie24RGB;
  // The pixels in the target format (a copy when the image has another one).
  TIEBitmap work;
  TIEBitmap* from = &Bitmap;
  if (pf != target) {
    work.SetLocation(ieMemory);
    if (!work.AssignImage(&Bitmap) || work.IsEmpty() || !work.SetPixelFormat(target)) return false;
    from = &work;
  }
  const uint8_t fill[3] = {bg.b, bg.g, bg.r};
  const double w = double(milli) / 1000.0;
  if (!TurnInto(*from, *turned, w, Antialias, fill, nullptr, nullptr)) return false;
  const uint8_t transparent[1] = {0};  // uncovered alpha
  auto turnAlpha = [&](TIEBitmap& s, TIEBitmap& d) {
    return TurnInto(s, d, w, Antialias, transparent, nullptr, nullptr) && d.Width() == turned->Width() &&
           d.Height() == turned->Height();
  };
  if (!ResultAlpha(Bitmap, *turned, turnAlpha)) return false;
  Bitmap.TakeResult(*turned, true);
  return true;
}

bool ApplyExifOrientation(TIEBitmap& Bitmap, int32_t Orientation) {
  if (Orientation < 2 || Orientation > 8 || Bitmap.IsEmpty()) return true;
  // The alpha channel (an ie8g image of the same size) turns with the pixels it belongs to; both are
  // made whole before the image takes them.
  std::unique_ptr<TIEBitmap> turned = Bitmap.NewResult();
  auto turn = [Orientation](TIEBitmap& s, TIEBitmap& d) { return Reorient(s, d, Orientation); };
  if (!turn(Bitmap, *turned) || !ResultAlpha(Bitmap, *turned, turn)) return false;
  Bitmap.CopyPaletteTo(turned.get());
  Bitmap.TakeResult(*turned, true);
  return true;
}

void InvertBitmap(TIEBitmap& Bitmap) {
  if (Bitmap.IsEmpty()) return;
  const int32_t h = Bitmap.Height(), len = Bitmap.RowLen();
  for (int32_t y = 0; y < h; ++y) InvertBuffer(static_cast<uint8_t*>(Bitmap.ScanLine(y)), len);
  Bitmap.ReleaseRows();
}

void ExpandTBitmap1To24(PlatformBitmap& Source, PlatformBitmap& Dest, TProgressRec& Progress) {
  if (Source.PixelFormat() != pf1bit) return;
  if (&Source == &Dest) {
    // Dest is re-laid before the rows are read: they are read from a copy.
    PlatformBitmap copy;
    if (CopyTBitmap(Source, copy)) ExpandTBitmap1To24(copy, Dest, Progress);
    return;
  }
  const int32_t w = Source.Width(), h = Source.Height();
  Dest.SetSize(1, 1);
  Dest.SetPixelFormat(pf24bit);
  Dest.SetSize(w, h);
  StartProgress(Progress, h);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = Source.ScanLine(y);
    uint8_t* d = Dest.ScanLine(y);
    for (int32_t i = 0; i < w / 8; ++i, d += 24) std::memcpy(d, Bits1ExpansionTable[s[i]], 24);
    if (w & 7) std::memcpy(d, Bits1ExpansionTable[s[w / 8]], size_t(w & 7) * 3);
    RowDone(Progress, y);
  }
}

// ---------------------------------------------------------------------------------------------
// Rows and bits

void CopyBitBlock1(uint8_t* Dest, const uint8_t* Src, int32_t DestBitPos, int32_t SrcBitPos, int32_t BitCount,
                   int32_t SrcBytes) {
  if (BitCount < 1 || DestBitPos < 0 || SrcBitPos < 0) return;
  Dest += DestBitPos / 8;
  Src += SrcBitPos / 8;
  SrcBytes -= SrcBitPos / 8;
  const int32_t d = DestBitPos % 8, s = SrcBitPos % 8;
  const int32_t n = (int32_t)((int64_t(BitCount) + s + 7) / 8);
  std::vector<uint8_t> buf(size_t(n) + 8, 0);
  const int32_t take = std::max(0, std::min(n + 8, SrcBytes));
  if (take > 0) std::memcpy(buf.data(), Src, size_t(take));
  const size_t len = buf.size();
  if (s > 0)
    for (size_t i = 0; i < len; ++i) buf[i] = uint8_t(buf[i] << s | (i + 1 < len ? buf[i + 1] >> (8 - s) : 0));
  if (d > 0)
    for (size_t i = len; i-- > 0;) buf[i] = uint8_t(buf[i] >> d | (i > 0 ? buf[i - 1] << (8 - d) : 0));
  const int32_t m = (int32_t)((int64_t(BitCount) + d + 7) / 8);
  const int32_t end = (d + BitCount) % 8;
  for (int32_t i = 0; i < m; ++i) {
    uint8_t keep = 0;
    if (i == 0) keep |= uint8_t(0xFF00 >> d);  // the top d bits
    if (i == m - 1 && end != 0) keep |= uint8_t(0xFF >> end);  // the bits after the run
    Dest[i] = uint8_t((Dest[i] & keep) | (buf[size_t(i)] & ~keep));
  }
}

void CopyBitRun(uint8_t* Dest, const uint8_t* Src, int32_t DestBitPos, int32_t /*SrcSize*/, int32_t BitCount,
                int32_t SrcBitPos) {
  for (int32_t i = 0; i < BitCount; ++i) SetBit(Dest, DestBitPos + i, GetBit(Src, SrcBitPos + i));
}

void InvertBuffer(uint8_t* Buffer, int32_t Len) {
  for (int32_t i = 0; i < Len; ++i) Buffer[i] = uint8_t(~Buffer[i]);
}

void CopySwapRB(uint8_t* Dest, const uint8_t* Src, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i, Dest += 3, Src += 3) {
    const uint8_t b0 = Src[0], b1 = Src[1], b2 = Src[2];
    Dest[0] = b2;
    Dest[1] = b1;
    Dest[2] = b0;
  }
}

void SwapRB(uint8_t* Buffer, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i, Buffer += 3) std::swap(Buffer[0], Buffer[2]);
}

void SwapRB(uint8_t* Buffer, int32_t /*Unused*/, int32_t Count) { SwapRB(Buffer, Count); }

void SwapRB48(uint8_t* Buffer, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i, Buffer += 6) {
    std::swap(Buffer[0], Buffer[4]);
    std::swap(Buffer[1], Buffer[5]);
  }
}

// ---------------------------------------------------------------------------------------------
// Colours

TCIELab RgbToCieLab(uint32_t rgb) {
  const TRGB p = UnpackRGB(rgb);
  auto lin = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  const double r = lin(p.r / 255.0), g = lin(p.g / 255.0), b = lin(p.b / 255.0);
  const double X = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 0.95047;
  const double Y = 0.212671 * r + 0.71516 * g + 0.072169 * b;
  const double Z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 1.088883;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
  const double L = Y > 0.008856 ? 116 * f(Y) - 16 : 903.3 * Y;
  TCIELab lab;
  lab.l = uint8_t(ClampByte(ClampTrunc(L * 2.5)));
  lab.a = int8_t(std::clamp(ClampTrunc(500 * (f(X) - f(Y))), -128, 127));
  lab.b = int8_t(std::clamp(ClampTrunc(200 * (f(Y) - f(Z))), -128, 127));
  return lab;
}

TRGB CieLabToRgb(TCIELab lab) {
  const double fy = (lab.l * 0.39215686275 + 16) / 116;
  const double fx = fy + lab.a / 500.0, fz = fy - lab.b / 200.0;
  auto inv = [](double t) {
    const double t3 = t * t * t;
    return t3 > 0.008856 ? t3 : (t - 0.13793103448) / 7.787;
  };
  const double X = inv(fx) * 0.95047, Y = inv(fy), Z = inv(fz) * 1.08883;
  const double r = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
  const double g = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
  const double b = 0.0557 * X - 0.2040 * Y + 1.0570 * Z;
  auto gamma = [](double c) {
    c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 0.41666666667) - 0.055;
    return uint8_t(ClampByte(ClampRound(c * 255)));
  };
  return CreateRGB(gamma(r), gamma(g), gamma(b));
}

void RgbToYCbCr(uint32_t rgb, int32_t& Y, int32_t& Cb, int32_t& Cr) {
  const TRGB p = UnpackRGB(rgb);
  const double R = p.r, G = p.g, B = p.b;
  Y = ClampByte(ClampTrunc(0.299 * R + 0.587 * G + 0.114 * B));
  Cb = ClampByte(ClampTrunc(-0.16874 * R - 0.33126 * G + 0.5 * B + 128));
  Cr = ClampByte(ClampTrunc(0.5 * R - 0.41869 * G - 0.08131 * B + 128));
}

TRGB YCbCrToRgb(int32_t Y, int32_t Cb, int32_t Cr) {
  const int32_t r = ClampByte(ClampTrunc(Y + 1.402 * (Cr - 128)));
  const int32_t g = ClampByte(ClampTrunc(Y - 0.34414 * (Cb - 128) - 0.71414 * (Cr - 128)));
  const int32_t b = ClampByte(ClampTrunc(Y + 1.772 * (Cb - 128)));
  return CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b));
}

TCMYK CreateCMYK(uint8_t c, uint8_t m, uint8_t y, uint8_t k) { return TCMYK{c, m, y, k}; }

TRGB CmykPixelToRgb(TCMYK c) {
  // The library's CMYK conversion (through the CMYK profile when one is usable).
  TRGB p;
  CmykToRgb(int32_t(uint32_t(c.c) | uint32_t(c.m) << 8 | uint32_t(c.y) << 16 | uint32_t(c.k) << 24), p);
  return p;
}

int32_t RGBToGray(uint32_t rgb) {
  const TRGB p = UnpackRGB(rgb);
  return G8(p.r, p.g, p.b);
}

uint32_t TRGBToTColor(uint32_t rgb) { return (rgb & 0xFF00FF00u) | (rgb & 0xFF) << 16 | (rgb >> 16 & 0xFF); }

TColor ColorToRGB(TColor Color) {
  if (Color >= 0) return Color;
  // Default values of the system colours (red in the low byte).
  static const uint32_t kSystem[31] = {
      0xC8C8C8, 0x000000, 0xD1B499, 0xDBCDBF, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000, 0x000000, 0x000000, 0xB4B4B4,
      0xFCF7F4, 0xABABAB, 0xD77800, 0xFFFFFF, 0xF0F0F0, 0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969,
      0xE3E3E3, 0x000000, 0xE1FFFF, 0x000000, 0xCC6600, 0xEAD1B9, 0xF2E4D7, 0xD77800, 0xF0F0F0};
  const uint32_t index = uint32_t(Color) & 0xFF;
  return index < 31 ? TColor(kSystem[index]) : 0;
}

TRGB TColorToTRGB(TColor Color) {
  const uint32_t c = uint32_t(ColorToRGB(Color));
  return CreateRGB(uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16));
}

uint32_t TColorToBGRA(TColor Color, uint8_t Alpha) {
  const TRGB c = TColorToTRGB(Color);
  return uint32_t(c.b) | uint32_t(c.g) << 8 | uint32_t(c.r) << 16 | uint32_t(Alpha) << 24;
}

bool EqualRGB(uint32_t a, uint32_t b) { return (a & 0xFFFFFF) == (b & 0xFFFFFF); }

// ---------------------------------------------------------------------------------------------
// Numbers

int32_t CeilToInt(double x) { return std::isnan(x) ? 0 : ClampTrunc(std::ceil(x)); }
double MinFloat(double a, double b) { return b < a ? b : a; }
double MaxFloat(double a, double b) { return a > b ? a : b; }
void SwapInt(int32_t& a, int32_t& b) { std::swap(a, b); }
void SwapByte(uint8_t& a, uint8_t& b) { std::swap(a, b); }
void SwapFloat(double& a, double& b) { std::swap(a, b); }

void OrderRect(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2) {
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
}

double ArcTan2Float(double Y, double X) { return std::atan2(Y, X); }
double ArcSinFloat(double x) { return ArcTan2Float(x, std::sqrt(1 - x * x)); }
double ArcCosFloat(double x) { return ArcTan2Float(std::sqrt(1 - x * x), x); }
double TanFloat(double x) { return std::tan(x); }
double Log10Float(double x) { return std::log2(x) * std::log10(2.0); }
