// Pixel-format conversions of TIEBitmap, rectangle copies between images, the alpha blend, the move
// into a platform bitmap for drawing, and the copy from a platform bitmap.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "imaging/rowcolor.h"
#include "imaging/canvas.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"

namespace {

// Grey levels of an 8-bit colour: 16 bits with per-mille weights (255 gives 65535), and float.
inline int32_t G16(int32_t r, int32_t g, int32_t b) { return (257 * r * 212 + 257 * g * 713 + 257 * b * 75) / 1000; }
inline int32_t G16w(int32_t R, int32_t G, int32_t B) { return (212 * R + 713 * G + 75 * B) / 1000; }
inline float Gf(int32_t r, int32_t g, int32_t b) { return float((0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0); }

// A float sample limited to 0..1 (NaN is 0).
inline double Unit(float f) { return std::isnan(f) ? 0.0 : std::clamp(double(f), 0.0, 1.0); }
inline uint8_t FloatByte(float f) { return uint8_t(ClampTrunc(Unit(f) * 255.0)); }
inline uint16_t FloatWord(float f) { return uint16_t(ClampTrunc(Unit(f) * 65535.0)); }

inline float ReadF(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
inline void WriteF(uint8_t* p, float f) { std::memcpy(p, &f, 4); }
inline uint16_t ReadW(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void WriteW(uint8_t* p, uint32_t w) {
  p[0] = uint8_t(w);
  p[1] = uint8_t(w >> 8);
}
inline void Write3(uint8_t* p, uint8_t b, uint8_t g, uint8_t r) {
  p[0] = b;
  p[1] = g;
  p[2] = r;
}

int32_t BytesPerPixel(TIEPixelFormat pf) {
  switch (pf) {
    case ie8p:
    case ie8g: return 1;
    case ie16g: return 2;
    case ie24RGB:
    case ieCIELab: return 3;
    case ie32f:
    case ieCMYK:
    case ie32RGB: return 4;
    case ie48RGB: return 6;
    default: return 0;
  }
}

// Whether the pair has a rule of its own; the others go through ie24RGB.
bool DirectPair(TIEPixelFormat s, TIEPixelFormat d) {
  if (s == ie24RGB) return true;
  switch (s) {
    case ie1g:
    case ie8p:
    case ie8g:
    case ie16g:
    case ie32f: return d != ieCMYK && d != ieCIELab;
    case ie48RGB: return d != ie8p && d != ieCMYK && d != ieCIELab;
    case ieCMYK:
    case ieCIELab: return d == ie24RGB || d == ie32RGB;
    case ie32RGB: return d == ie24RGB;
    default: return false;
  }
}

// The level 0..63 that the ordered dither compares with the matrix, for pixel x of a row.
int32_t OrderedLevel(const uint8_t* s, int32_t x, TIEPixelFormat sf, const TRGB* pal, int32_t palLen) {
  switch (sf) {
    case ie8g: return s[x] >> 2;
    case ie16g: return ReadW(s + int64_t(x) * 2) >> 10;
    case ie32f: return FloatByte(ReadF(s + int64_t(x) * 4)) >> 2;
    case ie48RGB: {
      const uint8_t* p = s + int64_t(x) * 6;
      return G8(p[1], p[3], p[5]) >> 2;
    }
    default: {
      const TRGB c = PixelToRGB(s, x, sf, pal, palLen);
      return G8(c.r, c.g, c.b) >> 2;
    }
  }
}

struct RowContext {
  TIEPixelFormat sf, df;
  const TRGB* pal;
  int32_t palLen;
  double black, white;  // the destination's window for 16-bit grey to colour
};

// Converts one row of w pixels (row number y, for the dither) by the table of direct rules.
void ConvertRow(const uint8_t* s, uint8_t* d, int32_t w, int32_t y, const RowContext& c) {
  const TIEPixelFormat sf = c.sf, df = c.df;
  if (df == ie1g) {  // ordered dither (the threshold rule works on whole images)
    for (int32_t x = 0; x < w; ++x) SetBit(d, x, BayerMatrix8[x & 7][y & 7] < OrderedLevel(s, x, sf, c.pal, c.palLen));
    return;
  }
  if (sf == ie16g && df == ie24RGB) {
    const double range = c.white - c.black;
    for (int32_t x = 0; x < w; ++x) {
      const int32_t v = ReadW(s + int64_t(x) * 2);
      uint8_t b;
      if (range != 0) {
        const int32_t lo = ClampTrunc(c.black), hi = ClampTrunc(c.white);
        int32_t t = v;
        if (lo >= t) t = lo;
        if (t >= hi) t = hi;
        b = uint8_t(ClampByte(ClampTrunc((double(t) - lo) / range * 255.0)));
      } else {
        b = uint8_t(v >> 8);
      }
      Write3(d + int64_t(x) * 3, b, b, b);
    }
    return;
  }
  if (sf == ieCMYK && (df == ie24RGB || df == ie32RGB)) {
    if (df == ie24RGB) {
      ConvertRowColors(s, 2, d, nullptr, w, 1);
    } else {
      std::vector<uint8_t> bgr(size_t(w) * 3);
      ConvertRowColors(s, 2, bgr.data(), nullptr, w, 1);
      for (int32_t x = 0; x < w; ++x) {
        std::memcpy(d + int64_t(x) * 4, bgr.data() + int64_t(x) * 3, 3);
        d[int64_t(x) * 4 + 3] = 255;
      }
    }
    return;
  }
  if (sf == ie24RGB && df == ieCMYK) {
    ConvertRowColors(s, 1, d, nullptr, w, 2);
    return;
  }
  for (int32_t x = 0; x < w; ++x) {
    // Grey sources keep their precision where the target has more than 8 bits.
    if (sf == ie8g || sf == ie16g || sf == ie32f || sf == ie1g) {
      int32_t v8, v16;
      float vf;
      if (sf == ie1g) {
        const bool on = GetBit(s, x);
        v8 = on ? 255 : 0;
        v16 = on ? 65535 : 0;
        vf = on ? 1.0f : 0.0f;
      } else if (sf == ie8g) {
        v8 = s[x];
        v16 = v8 * 257;
        vf = float(v8 / 255.0);
      } else if (sf == ie16g) {
        v16 = ReadW(s + int64_t(x) * 2);
        v8 = v16 >> 8;
        vf = float(v16 / 65535.0);
      } else {
        const float f = ReadF(s + int64_t(x) * 4);
        v8 = FloatByte(f);
        v16 = FloatWord(f);
        vf = float(Unit(f));
      }
      switch (df) {
        case ie8p: d[x] = uint8_t(sf == ie1g ? v8 & 1 : v8); break;
        case ie8g: d[x] = uint8_t(v8); break;
        case ie16g: WriteW(d + int64_t(x) * 2, uint32_t(v16)); break;
        case ie24RGB: Write3(d + int64_t(x) * 3, uint8_t(v8), uint8_t(v8), uint8_t(v8)); break;
        case ie32f: WriteF(d + int64_t(x) * 4, vf); break;
        case ie48RGB:
          for (int k = 0; k < 3; ++k) WriteW(d + int64_t(x) * 6 + k * 2, uint32_t(v16));
          break;
        case ie32RGB: {
          uint8_t* p = d + int64_t(x) * 4;
          Write3(p, uint8_t(v8), uint8_t(v8), uint8_t(v8));
          p[3] = 255;
          break;
        }
        default: break;
      }
      continue;
    }
    if (sf == ie48RGB) {
      const uint8_t* p = s + int64_t(x) * 6;
      const int32_t R = ReadW(p), G = ReadW(p + 2), B = ReadW(p + 4);
      switch (df) {
        case ie8g: d[x] = uint8_t(G8(R >> 8, G >> 8, B >> 8)); break;
        case ie16g: WriteW(d + int64_t(x) * 2, uint32_t(G16w(R, G, B))); break;
        case ie24RGB: Write3(d + int64_t(x) * 3, uint8_t(B >> 8), uint8_t(G >> 8), uint8_t(R >> 8)); break;
        case ie32f:
          WriteF(d + int64_t(x) * 4, float((0.2126 * R / 256 + 0.7152 * G / 256 + 0.0722 * B / 256) / 255));
          break;
        case ie32RGB: {
          uint8_t* q = d + int64_t(x) * 4;
          Write3(q, uint8_t(B >> 8), uint8_t(G >> 8), uint8_t(R >> 8));
          q[3] = 255;
          break;
        }
        default: break;
      }
      continue;
    }
    // ie8p, ie24RGB and ieCIELab (to ie32RGB) sources: the pixel's colour.
    const TRGB p = PixelToRGB(s, x, sf, c.pal, c.palLen);
    switch (df) {
      case ie8g: d[x] = uint8_t(G8(p.r, p.g, p.b)); break;
      case ie16g: WriteW(d + int64_t(x) * 2, uint32_t(G16(p.r, p.g, p.b))); break;
      case ie24RGB: Write3(d + int64_t(x) * 3, p.b, p.g, p.r); break;
      case ie32f: WriteF(d + int64_t(x) * 4, Gf(p.r, p.g, p.b)); break;
      case ie48RGB: {
        uint8_t* q = d + int64_t(x) * 6;
        WriteW(q, p.r * 257u);
        WriteW(q + 2, p.g * 257u);
        WriteW(q + 4, p.b * 257u);
        break;
      }
      case ie32RGB: {
        uint8_t* q = d + int64_t(x) * 4;
        Write3(q, p.b, p.g, p.r);
        q[3] = 255;
        break;
      }
      case ieCIELab: {
        const TCIELab lab = RgbToCieLab(PackRGB(p));
        std::memcpy(d + int64_t(x) * 3, &lab, 3);
        break;
      }
      default: break;
    }
  }
}

// --- palette quantizer: exact when the image has few colours, median cut otherwise

struct ColorBox {
  int32_t lo[3], hi[3];  // 5-bit channel ranges, ends included
  int64_t count;
};

constexpr int32_t kBins = 32 * 32 * 32;
inline int32_t BinOf(uint8_t r, uint8_t g, uint8_t b) { return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3); }

void ShrinkBox(ColorBox& box, const std::vector<uint32_t>& hist) {
  int32_t lo[3] = {31, 31, 31}, hi[3] = {0, 0, 0};
  int64_t count = 0;
  for (int32_t r = box.lo[0]; r <= box.hi[0]; ++r)
    for (int32_t g = box.lo[1]; g <= box.hi[1]; ++g)
      for (int32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
        const uint32_t n = hist[size_t(r << 10 | g << 5 | b)];
        if (!n) continue;
        count += n;
        const int32_t v[3] = {r, g, b};
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], v[k]);
          hi[k] = std::max(hi[k], v[k]);
        }
      }
  box.count = count;
  if (count) {
    std::copy_n(lo, 3, box.lo);
    std::copy_n(hi, 3, box.hi);
  }
}

// Splits boxes until MaxColors exist (or none can be split); returns the palette.
std::vector<TRGB> MedianCut(const std::vector<uint32_t>& hist, int32_t MaxColors) {
  std::vector<ColorBox> boxes{ColorBox{{0, 0, 0}, {31, 31, 31}, 0}};
  ShrinkBox(boxes[0], hist);
  while (int32_t(boxes.size()) < MaxColors) {
    int32_t best = -1, bestSpan = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const ColorBox& b = boxes[i];
      const int32_t span = std::max({b.hi[0] - b.lo[0], b.hi[1] - b.lo[1], b.hi[2] - b.lo[2]});
      if (span > bestSpan) {
        bestSpan = span;
        best = int32_t(i);
      }
    }
    if (best < 0) break;
    ColorBox box = boxes[size_t(best)];
    int axis = 0;
    for (int k = 1; k < 3; ++k)
      if (box.hi[k] - box.lo[k] > box.hi[axis] - box.lo[axis]) axis = k;
    // The plane where half of the box's pixels lie below.
    std::vector<int64_t> plane(32, 0);
    for (int32_t r = box.lo[0]; r <= box.hi[0]; ++r)
      for (int32_t g = box.lo[1]; g <= box.hi[1]; ++g)
        for (int32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
          const int32_t v[3] = {r, g, b};
          plane[size_t(v[axis])] += hist[size_t(r << 10 | g << 5 | b)];
        }
    int64_t acc = 0;
    int32_t cut = box.lo[axis];
    for (int32_t i = box.lo[axis]; i < box.hi[axis]; ++i) {
      acc += plane[size_t(i)];
      cut = i;
      if (acc * 2 >= box.count) break;
    }
    ColorBox a = box, b = box;
    a.hi[axis] = cut;
    b.lo[axis] = cut + 1;
    ShrinkBox(a, hist);
    ShrinkBox(b, hist);
    boxes[size_t(best)] = a;
    if (b.count) boxes.push_back(b);
    if (!a.count) boxes.erase(boxes.begin() + best);
  }
  std::vector<TRGB> palette;
  for (const ColorBox& box : boxes) {
    int64_t sum[3] = {0, 0, 0}, n = 0;
    for (int32_t r = box.lo[0]; r <= box.hi[0]; ++r)
      for (int32_t g = box.lo[1]; g <= box.hi[1]; ++g)
        for (int32_t b = box.lo[2]; b <= box.hi[2]; ++b) {
          const int64_t c = hist[size_t(r << 10 | g << 5 | b)];
          sum[0] += c * (r * 8 + 4);
          sum[1] += c * (g * 8 + 4);
          sum[2] += c * (b * 8 + 4);
          n += c;
        }
    if (n) palette.push_back(CreateRGB(uint8_t(sum[0] / n), uint8_t(sum[1] / n), uint8_t(sum[2] / n)));
  }
  return palette;
}

int32_t Nearest(const std::vector<TRGB>& palette, int32_t r, int32_t g, int32_t b) {
  int32_t best = 0, bestDist = INT32_MAX;
  for (size_t i = 0; i < palette.size(); ++i) {
    const int32_t dr = palette[i].r - r, dg = palette[i].g - g, db = palette[i].b - b;
    const int32_t dist = dr * dr + dg * dg + db * db;
    if (dist < bestDist) {
      bestDist = dist;
      best = int32_t(i);
    }
  }
  return best;
}

// The rectangle of a copy, cut to the part inside both images. False when nothing remains.
bool ClipRect(int64_t& sx, int64_t& sy, int64_t& dx, int64_t& dy, int64_t& w, int64_t& h, int64_t sw, int64_t sh,
              int64_t dw, int64_t dh) {
  auto axis = [](int64_t& s, int64_t& d, int64_t& len, int64_t smax, int64_t dmax) {
    if (s < 0) {
      d -= s;
      len += s;
      s = 0;
    }
    if (d < 0) {
      s -= d;
      len += d;
      d = 0;
    }
    len = std::min({len, smax - s, dmax - d});
    return len > 0;
  };
  return axis(sx, dx, w, sw, dw) && axis(sy, dy, h, sh, dh);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversions

bool TIEBitmap::ConvertRows(TIEBitmap& Source, TIEPixelFormat sf) {
  const int32_t w = fWidth, h = fHeight;
  RowContext c{sf, fPixelFormat, Source.PaletteBuffer(), Source.PaletteLength(), fBlackValue, fWhiteValue};
  const int32_t srcLen = Source.RowLen();
  std::vector<uint8_t> src(static_cast<size_t>(srcLen)), dst(static_cast<size_t>(fRowLen));
  const TIEDataAccess savedSrc = Source.Access(), savedDst = fAccess;
  Source.SetAccess(iedRead);
  fAccess = iedWrite;
  bool ok = true;
  for (int32_t y = 0; y < h && ok; ++y) {
    // The source row is read first: a file-backed image maps one row at a time.
    const void* s = Source.ScanLine(y);
    if (!s) {
      ok = false;
      break;
    }
    std::memcpy(src.data(), s, src.size());
    std::fill(dst.begin(), dst.end(), uint8_t(0));
    if (sf == fPixelFormat) std::memcpy(dst.data(), src.data(), std::min(src.size(), dst.size()));
    else ConvertRow(src.data(), dst.data(), w, y, c);
    void* d = ScanLine(y);
    if (!d) ok = false;
    else std::memcpy(d, dst.data(), dst.size());
  }
  Source.ReleaseRows();
  ReleaseRows();
  Source.SetAccess(savedSrc);
  fAccess = savedDst;
  // Rows of a file-held image that could not be read or stored leave zeros behind.
  return ok && !Source.StorageFailed() && !StorageFailed();
}

bool TIEBitmap::QuantizeFrom(TIEBitmap& Source) {
  const int32_t w = fWidth, h = fHeight;
  const int32_t maxColors = std::clamp(fPaletteUsed, 1, 256);
  // Pass 1: the colours (exactly, as long as they fit in the palette) and a 15-bit histogram.
  std::unordered_map<uint32_t, uint8_t> exact;
  bool fits = true;
  std::vector<uint32_t> hist(kBins, 0);
  // The source is only read: the rows of a file-held source are not written back.
  const TIEDataAccess savedSrc = Source.Access();
  Source.SetAccess(iedRead);
  for (int32_t y = 0; y < h; ++y) {
    const auto* s = static_cast<const uint8_t*>(Source.ScanLine(y));
    if (!s) {
      Source.ReleaseRows();
      Source.SetAccess(savedSrc);
      return false;
    }
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = s + int64_t(x) * 3;
      ++hist[size_t(BinOf(p[2], p[1], p[0]))];
      if (fits && exact.size() <= size_t(maxColors)) {
        const uint32_t key = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
        if (!exact.count(key)) {
          if (exact.size() == size_t(maxColors)) fits = false;
          else exact.emplace(key, uint8_t(exact.size()));
        }
      }
    }
  }
  Source.ReleaseRows();
  std::vector<TRGB> palette;
  std::vector<int32_t> binIndex;
  if (fits) {
    palette.resize(exact.size());
    for (const auto& [key, index] : exact) palette[index] = UnpackRGB(key);
  } else {
    palette = MedianCut(hist, maxColors);
    binIndex.assign(kBins, -1);
  }
  for (int32_t i = 0; i < 256; ++i) SetPalette(i, i < int32_t(palette.size()) ? palette[size_t(i)] : TRGB{});
  // Pass 2: each pixel's entry.
  std::vector<uint8_t> src(size_t(w) * 3), dst(static_cast<size_t>(fRowLen));
  const TIEDataAccess saved = fAccess;
  fAccess = iedWrite;
  bool ok = true;
  for (int32_t y = 0; y < h && ok; ++y) {
    const void* s = Source.ScanLine(y);
    if (!s) {
      ok = false;
      break;
    }
    std::memcpy(src.data(), s, src.size());
    std::fill(dst.begin(), dst.end(), uint8_t(0));
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = src.data() + int64_t(x) * 3;
      if (fits) {
        dst[size_t(x)] = exact[uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16];
      } else {
        int32_t& e = binIndex[size_t(BinOf(p[2], p[1], p[0]))];
        if (e < 0) e = Nearest(palette, (p[2] & 0xF8) + 4, (p[1] & 0xF8) + 4, (p[0] & 0xF8) + 4);
        dst[size_t(x)] = uint8_t(e);
      }
    }
    if (void* d = ScanLine(y)) std::memcpy(d, dst.data(), dst.size());
    else ok = false;
  }
  Source.ReleaseRows();
  ReleaseRows();
  Source.SetAccess(savedSrc);
  fAccess = saved;
  // Rows of a file-held image that could not be read or stored leave zeros behind.
  return ok && !Source.StorageFailed() && !StorageFailed();
}

bool TIEBitmap::CopyAndConvertFormat(TIEBitmap& Source) {
  if (&Source == this) return true;
  if (WritesStorageOf(Source)) {
    // Source lies in storage this image writes before it has read all of it (this image's own
    // alpha channel, which a conversion through ie24RGB would change too, or pixels or an alpha
    // channel over this image's pixels): it is converted from a copy.
    TIEBitmap copy(Source);
    if (copy.IsEmpty() != Source.IsEmpty()) return false;
    return CopyAndConvertFormat(copy);
  }
  UpdateFromTBitmap();
  if (Source.Width() != fWidth || Source.Height() != fHeight) return false;
  TIEPixelFormat sf = Source.PixelFormat();
  const TIEPixelFormat df = fPixelFormat;
  if (sf != ienull && fWidth > 0 && fHeight > 0 && (df <= ienull || df > ie32RGB || IsEmpty())) return false;
  // The copy of Source's alpha channel is made before any pixel is written, so that a channel that
  // cannot be had leaves this image as it was.
  std::unique_ptr<TIEBitmap> alpha;
  if (!fIsAlpha && Source.HasAlphaChannel()) {
    alpha = AlphaCopyOf(Source.fAlphaChannel.get());
    if (!alpha) return false;
  }
  if (sf != ienull && fWidth > 0 && fHeight > 0) {
    if (sf != df && !DirectPair(sf, df)) {
      // Through ie24RGB: the source itself is converted and stays so.
      if (!Source.SetPixelFormat(ie24RGB)) return false;
      sf = ie24RGB;
    }
    bool ok;
    if (sf != df && df == ie1g && fDefaultDitherMethod == ieThreshold) {
      TProgressRec progress;
      BinarizeRgb24(Source, *this, -1, progress);
      ok = PixelFormat() == ie1g && Width() == Source.Width();
    } else if (sf == ie24RGB && df == ie8p) {
      ok = QuantizeFrom(Source);
    } else {
      if (df == ie8p) {
        // Grey sources index a grey ramp; black and white use the first two entries.
        if (sf == ie1g) {
          SetPalette(0, TRGB{0, 0, 0});
          SetPalette(1, TRGB{255, 255, 255});
        } else if (sf != ie8p) {
          for (int32_t i = 0; i < 256; ++i) SetPalette(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
        }
      }
      ok = ConvertRows(Source, sf);
      if (ok && sf == ie8p && df == ie8p) Source.CopyPaletteTo(this);
    }
    if (!ok) return false;
  }
  if (alpha) fAlphaChannel = std::move(alpha);
  return true;
}

bool TIEBitmap::ConvertKeepingSource(TIEBitmap& Source) {
  const TIEPixelFormat sf = Source.PixelFormat();
  if (sf == fPixelFormat || sf == ienull || DirectPair(sf, fPixelFormat)) return CopyAndConvertFormat(Source);
  // The pair goes through ie24RGB: a 24-bit copy takes that step instead of Source itself, so that
  // a failure in any later step still finds Source as it was.
  auto rgb = Source.NewLike();
  rgb->fIsAlpha = false;
  rgb->fLocation = ieFile;  // placed by size
  rgb->fBlackValue = Source.fBlackValue;  // the 16-bit grey window of Source applies, as in place
  rgb->fWhiteValue = Source.fWhiteValue;
  return rgb->Allocate(Source.Width(), Source.Height(), ie24RGB) && rgb->CopyAndConvertFormat(Source) &&
         CopyAndConvertFormat(*rgb);
}

bool TIEBitmap::SetPixelFormat(TIEPixelFormat Value) {
  UpdateFromTBitmap();
  if (Value == fPixelFormat) return true;
  if (Value < ienull || Value > ie32RGB) return false;
  if (fLocation == ieTBitmap && fBitmap && Value != ienull) {
    if (fWidth > 0 && fHeight > 0) return ConvertTBitmapFormat(Value);
    // An empty platform bitmap (a caller's one too) takes the new format, as a filled one would.
    if (IEPlatformBitmapHolds(Value)) {
      const TIEPixelFormat oldFormat = fPixelFormat;
      fPixelFormat = Value;
      FitPaletteTo(Value);
      SetCounts();
      if (PlaceInTBitmap(0)) return true;
      fPixelFormat = oldFormat;
      SetCounts();
      UpdateFromTBitmap();
      return false;
    }
  }
  // The old pixels, palette and alpha channel move to a temporary image; the image is placed anew
  // by its own Location (a format the platform bitmap cannot hold goes to memory) and filled from
  // the temporary image, which stays as it is until the new pixels are complete.
  TIEBitmap old;
  const int32_t w = fWidth, h = fHeight;
  const TIEPixelFormat oldFormat = fPixelFormat;
  SwitchTo(old);
  std::unique_ptr<TIEBitmap> alpha = std::move(old.fAlphaChannel);  // kept as it is
  if (w <= 0 || h <= 0) {
    fWidth = w;
    fHeight = h;
    fPixelFormat = Value;
    SetCounts();
    fAlphaChannel = std::move(alpha);
    return true;
  }
  bool ok = Value == ienull ? false : Allocate(w, h, Value);
  if (ok && oldFormat != ienull) ok = ConvertKeepingSource(old);
  if (!ok) {
    // The old pixels come back unchanged.
    const bool isAlpha = fIsAlpha;
    old.SwitchTo(*this);
    fIsAlpha = isAlpha;
  }
  fAlphaChannel = std::move(alpha);
  return ok;
}

bool TIEBitmap::ConvertTBitmapFormat(TIEPixelFormat Value) {
  // The platform bitmap stays the image's storage, so that a caller's bitmap keeps showing the
  // image: the pixels are converted into a temporary image and copied back into the re-laid
  // bitmap. A format that a platform bitmap cannot hold moves the image to memory.
  std::unique_ptr<TIEBitmap> alpha = std::move(fAlphaChannel);  // kept as it is
  auto converted = NewLike();
  converted->fLocation = ieFile;  // placed by size
  bool ok = converted->Allocate(fWidth, fHeight, Value) && converted->ConvertKeepingSource(*this);
  // Should the bitmap not take the new pixels, they stay where they were converted.
  if (ok && !AssignPixels(converted.get(), false)) TakeStorage(*converted);
  fAlphaChannel = std::move(alpha);
  if (ok) fFull = false;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Rectangles

void TIEBitmap::CopyRectTo(TIEBitmap& Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY,
                           int32_t RectWidth, int32_t RectHeight) {
  int64_t sx = SrcX, sy = SrcY, dx = DstX, dy = DstY, w = RectWidth, h = RectHeight;
  if (!ClipRect(sx, sy, dx, dy, w, h, Width(), Height(), Dest.Width(), Dest.Height())) return;
  const TIEPixelFormat sf = PixelFormat(), df = Dest.PixelFormat();
  const bool bits = sf == ie1g && df == ie1g, expand = sf == ie1g && df == ie24RGB;
  const int32_t n = BytesPerPixel(sf);
  if (!bits && !expand && (sf != df || n == 0)) return;
  if (&Dest != this && Dest.WritesStorageOf(*this, false)) {
    // A second image over pixels that Dest writes (its rows in another order or layout): the
    // rectangle is read from a copy.
    TIEBitmap copy;
    copy.fLocation = ieMemory;
    if (!copy.Allocate(int32_t(w), int32_t(h), sf)) return;
    CopyRectTo(copy, int32_t(sx), int32_t(sy), 0, 0, int32_t(w), int32_t(h));
    copy.CopyRectTo(Dest, 0, 0, int32_t(dx), int32_t(dy), int32_t(w), int32_t(h));
    return;
  }
  std::vector<uint8_t> src(static_cast<size_t>(RowLen()));
  const TIEDataAccess savedSrc = fAccess, savedDst = Dest.fAccess;
  fAccess = iedRead;
  Dest.fAccess = iedRead | iedWrite;  // the rest of each destination row is kept
  // Within one image the rows are taken in the order that never overwrites a row still to be read.
  const bool upward = &Dest == this && dy > sy;
  for (int64_t k = 0; k < h; ++k) {
    const int64_t i = upward ? h - 1 - k : k;
    const void* s = ScanLine(int32_t(sy + i));
    if (!s) continue;
    std::memcpy(src.data(), s, src.size());
    auto* d = static_cast<uint8_t*>(Dest.ScanLine(int32_t(dy + i)));
    if (!d) continue;
    if (bits) {
      CopyBitBlock1(d, src.data(), int32_t(dx), int32_t(sx), int32_t(w), int32_t(src.size()));
    } else if (expand) {
      for (int64_t x = 0; x < w; ++x) {
        const uint8_t v = GetBit(src.data(), int32_t(sx + x)) ? 255 : 0;
        Write3(d + (dx + x) * 3, v, v, v);
      }
    } else {
      std::memcpy(d + dx * n, src.data() + sx * n, size_t(w * n));
    }
  }
  if (&Dest != this) ReleaseRows();
  Dest.ReleaseRows();
  fAccess = savedSrc;
  Dest.fAccess = savedDst;
}

void TIEBitmap::MergeAlphaRectTo(TIEBitmap& Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY,
                                 int32_t RectWidth, int32_t RectHeight) {
  TIEBitmap* sa = AlphaChannel();
  TIEBitmap* da = Dest.AlphaChannel();
  if (!sa || !da || sa->PixelFormat() != ie8g || da->PixelFormat() != ie8g) return;
  int64_t sx = SrcX, sy = SrcY, dx = DstX, dy = DstY, w = RectWidth, h = RectHeight;
  if (!ClipRect(sx, sy, dx, dy, w, h, sa->Width(), sa->Height(), da->Width(), da->Height())) return;
  if (sa != da && da->WritesStorageOf(*sa)) {
    // A channel over the one written: the rectangle is read from a copy.
    TIEBitmap copy;
    copy.fLocation = ieMemory;
    if (!copy.Allocate(int32_t(w), int32_t(h), ie8g)) return;
    sa->CopyRectTo(copy, int32_t(sx), int32_t(sy), 0, 0, int32_t(w), int32_t(h));
    sa = &copy;
    sx = sy = 0;
  }
  std::vector<uint8_t> src(static_cast<size_t>(sa->RowLen()));
  // Within one channel the rows are taken in the order that never overwrites a row still to be read.
  const bool upward = sa == da && dy > sy;
  for (int64_t k = 0; k < h; ++k) {
    const int64_t i = upward ? h - 1 - k : k;
    const void* s = sa->ScanLine(int32_t(sy + i));
    if (!s) continue;
    std::memcpy(src.data(), s, src.size());
    auto* d = static_cast<uint8_t*>(da->ScanLine(int32_t(dy + i)));
    if (!d) continue;
    for (int64_t x = 0; x < w; ++x) d[dx + x] = std::max(d[dx + x], src[size_t(sx + x)]);
  }
  sa->ReleaseRows();
  da->ReleaseRows();
}

// ---------------------------------------------------------------------------------------------
// Alpha channel

void TIEBitmap::RemoveAlphaChannel(bool Merge, TColor BackgroundColor) {
  if (fIsAlpha || !fAlphaChannel) return;
  if (Merge && PixelFormat() == ie24RGB) {
    const TRGB bg = TColorToTRGB(BackgroundColor);
    const int32_t bgc[3] = {bg.b, bg.g, bg.r};
    const int32_t w = fWidth;
    TIEBitmap& alpha = *fAlphaChannel;
    std::vector<uint8_t> a(size_t(std::max(alpha.RowLen(), 0)));
    const int32_t rows = std::min(fHeight, alpha.Height());
    const int32_t cols = std::min(w, alpha.Width());
    for (int32_t y = 0; y < rows; ++y) {
      const void* ar = alpha.ScanLine(y);
      if (!ar) continue;
      std::memcpy(a.data(), ar, a.size());
      auto* p = static_cast<uint8_t*>(ScanLine(y));
      if (!p) continue;
      for (int32_t x = 0; x < cols; ++x) {
        const int32_t al = a[size_t(x)] * 1024;
        for (int k = 0; k < 3; ++k) {
          uint8_t& c = p[int64_t(x) * 3 + k];
          // bg + floor(alpha x (c - bg) / 256): the shift of the signed product floors.
          c = uint8_t(bgc[k] + ((al * (c - bgc[k])) >> 18));
        }
      }
    }
    alpha.ReleaseRows();
    ReleaseRows();
  }
  fAlphaChannel.reset();
}

// ---------------------------------------------------------------------------------------------
// Platform bitmap and canvas

bool TIEBitmap::PrepareCanvas() {
  UpdateFromTBitmap();
  if (fPixelFormat != ienull && !IEPlatformBitmapHolds(fPixelFormat) && !SetPixelFormat(ie24RGB)) return false;
  if (!SetLocation(ieTBitmap)) return false;
  return fLocation == ieTBitmap && fBitmap != nullptr;
}

PlatformBitmap* TIEBitmap::VclBitmap() { return PrepareCanvas() ? fBitmap : nullptr; }

std::unique_ptr<TIECanvas> TIEBitmap::Canvas() {
  if (!PrepareCanvas()) return nullptr;
  TIECanvasProvider* provider = IECanvasProvider();
  std::unique_ptr<TIECanvas> canvas = provider ? provider->CreateCanvas(*fBitmap, CanvasFlipped()) : nullptr;
  if (canvas && fCanvasCurrentAlpha != -1) {
    const uint8_t v = uint8_t(ClampByte(fCanvasCurrentAlpha));
    canvas->SetPenAndBrushColor(TRGB{v, v, v});
  }
  return canvas;
}

bool TIEBitmap::SetCanvasCurrentAlpha(int32_t Value) {
  if (Value != -1 && fCanvasCurrentAlpha == -1) {
    // Drawing grey levels needs an 8-bit grey platform bitmap under the canvas.
    UpdateFromTBitmap();
    if (!IsEmpty()) {
      if (!SetPixelFormat(ie8g)) return false;
      if (!SetLocation(ieTBitmap) || fLocation != ieTBitmap) return false;
    }
  }
  fCanvasCurrentAlpha = Value;
  return true;
}

bool TIEBitmap::CopyToTBitmap(PlatformBitmap& Dest) {
  const TIEPixelFormat pf = PixelFormat();
  switch (pf) {
    case ieCMYK: throw Exception("CMYK to TBitmap not supported");
    case ie48RGB: throw Exception("RGB48 to TBitmap not supported");
    case ieCIELab: throw Exception("CIELab to TBitmap not supported");
    default: break;
  }
  if (&Dest == fBitmap) return true;  // the image already lives in it
  // Pixels this image reads from Dest's block, which Dest frees when it is re-laid below: they are
  // copied first.
  if (TIEStorageBlocks().Add(Dest).Holds(TIEStorageBlocks().Add(*this, TIEStorageUse::Read, false))) {
    TIEBitmap copy;
    return copy.AssignImage(this) && copy.CopyToTBitmap(Dest);
  }
  Dest.SetSize(0, 0);
  if (IsEmpty()) return true;
  const int32_t w = fWidth, h = fHeight;
  try {
    switch (pf) {
      case ie1g: Dest.SetPixelFormat(pf1bit); break;
      case ie24RGB: Dest.SetPixelFormat(pf24bit); break;
      case ie32RGB: Dest.SetPixelFormat(pf32bit); break;
      default: Dest.SetPixelFormat(pf8bit); break;
    }
    Dest.SetSize(w, h);
  } catch (const EPlatformBitmapError&) {
    Dest.SetSize(0, 0);
    return false;
  }
  if (pf == ie1g) {
    const TRGB bw[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
    Dest.SetColorTable(0, 2, bw);
  } else if (pf == ie8p) {
    TRGB table[256] = {};
    if (fRGBPalette) std::copy_n(fRGBPalette.get(), std::min(fRGBPaletteLen, 256), table);
    Dest.SetColorTable(0, 256, table);
  } else if (Dest.PixelFormat() == pf8bit) {
    TRGB grey[256];
    for (int32_t i = 0; i < 256; ++i) grey[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    Dest.SetColorTable(0, 256, grey);
  }
  const int64_t pixelBytes = (int64_t(w) * fBitCount + 7) / 8;
  const TIEDataAccess saved = fAccess;
  fAccess = iedRead;
  for (int32_t y = 0; y < h; ++y) {
    const auto* s = static_cast<const uint8_t*>(ScanLine(y));
    uint8_t* d = Dest.ScanLine(y);
    if (!s || !d) continue;
    switch (pf) {
      case ie16g:
        for (int32_t x = 0; x < w; ++x) d[x] = s[int64_t(x) * 2 + 1];
        break;
      case ie32f:
        for (int32_t x = 0; x < w; ++x) d[x] = FloatByte(ReadF(s + int64_t(x) * 4));
        break;
      default: std::memcpy(d, s, size_t(std::min<int64_t>(pixelBytes, Dest.RowLength()))); break;
    }
  }
  ReleaseRows();
  fAccess = saved;
  return !StorageFailed();
}

bool TIEBitmap::CopyFromTBitmap(PlatformBitmap& Source) {
  if (&Source == fBitmap) return true;
  if (TIEStorageBlocks().Add(*this, TIEStorageUse::Written).Holds(TIEStorageBlocks().Add(Source))) {
    // A bitmap this image frees or re-lays when it takes new storage: it is read into a copy first.
    auto copy = NewLike();
    copy->fLocation = ieFile;  // placed by size
    return copy->CopyFromTBitmap(Source) && Assign(copy.get());
  }
  const int32_t w = Source.Width(), h = Source.Height();
  TIEPixelFormat pf = ienull;
  switch (Source.PixelFormat()) {
    case pf1bit: {
      const bool mono = Source.ColorTableEntry(0) == TRGB{0, 0, 0} && Source.ColorTableEntry(1) == TRGB{255, 255, 255};
      pf = mono ? ie1g : ie8p;
      break;
    }
    case pf8bit: pf = ie8p; break;
    case pf24bit: pf = ie24RGB; break;
    case pf32bit: pf = ie32RGB; break;
    default: return false;
  }
  if (!Allocate(w, h, pf)) return false;
  if (pf == ie8p)
    for (int32_t i = 0; i < Source.ColorTableCount() && i < 256; ++i) SetPalette(i, Source.ColorTableEntry(i));
  const bool expand = pf == ie8p && Source.PixelFormat() == pf1bit;
  const int64_t bytes = std::min<int64_t>(Source.RowLength(), fRowLen);
  const TIEDataAccess saved = fAccess;
  fAccess = iedWrite;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = Source.ScanLine(y);
    auto* d = static_cast<uint8_t*>(ScanLine(y));
    if (!s || !d) continue;
    if (expand) {
      std::memset(d, 0, size_t(fRowLen));
      for (int32_t x = 0; x < w; ++x) d[x] = GetBit(s, x) ? 1 : 0;
    } else {
      std::memcpy(d, s, size_t(bytes));
    }
  }
  ReleaseRows();
  fAccess = saved;
  fFull = false;
  return true;
}
