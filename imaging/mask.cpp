/*
 * Holds a selection raster of 1 or 8 bits per pixel together with two cached facts about it: the
 * bounding box of the set pixels and a flag that all pixels are at full value. Writing pixels
 * singly can only widen the box and lower the flag, so operations that change many pixels rescan
 * with SyncRect and SyncFull. Image copies walk the box through ForMaskedPixels and mix each pixel
 * in MaskPixel, so a stale box would hide pixels from them. The drawing methods instead map a
 * destination rectangle onto the mask and test single pixels, without using the box.
 */
#include "imaging/mask.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"
#include "platform/platformbitmap.h"

namespace {

// Bytes of a zeroed raster of Height rows of RowLen bytes, or 0 when it cannot be allowed.
int64_t RasterBytes(int32_t Width, int32_t Height, int32_t BitsPerPixel, int64_t& RowLen) {
  RowLen = 0;
  if (Width <= 0 || Height <= 0 || (BitsPerPixel != 1 && BitsPerPixel != 8)) return 0;
  const int64_t len = RowByteLength(Width, BitsPerPixel, 32);
  // Dividing the limit by Height avoids the overflow that testing len * Height could run into.
  if (len <= 0 || len > IEMaxBlockSize / Height) return 0;
  RowLen = len;
  return len * Height;
}

}  // namespace

TIEMask::~TIEMask() { FreeBits(); }

// These extremes are chosen so that the first pixel replaces them: WidenBox(5, 7) on an empty box
// gives 5, 7, 5, 7. Both corners of the box are inclusive.
void TIEMask::SetBoxEmpty() {
  fX1 = fY1 = INT_MAX;
  fX2 = fY2 = 0;
}

void TIEMask::WidenBox(int32_t x, int32_t y) {
  fX1 = std::max(std::min(fX1, x), 0);
  fY1 = std::max(std::min(fY1, y), 0);
  fX2 = std::min(std::max(fX2, x), fWidth - 1);
  fY2 = std::min(std::max(fY2, y), fHeight - 1);
}

// The raster comes from calloc, so it has to go back through std::free. Calling this on a mask
// without a raster does no harm, as freeing nullptr does nothing.
void TIEMask::FreeBits() {
  std::free(fBits);
  fBits = nullptr;
  fWidth = fHeight = fBitsperpixel = 0;
  fRowlen = 0;
  SetBoxEmpty();
  fFull = false;
}

// Drops the old raster before trying for the new one, so a failure leaves the mask empty rather
// than unchanged. On success all pixels are zero, which agrees with the empty box and the cleared
// flag left by FreeBits.
bool TIEMask::AllocateBits(int32_t width, int32_t height, int32_t bitsperpixel) {
  FreeBits();
  int64_t rowlen = 0;
  const int64_t size = RasterBytes(width, height, bitsperpixel, rowlen);
  if (size <= 0) return false;
  auto* bits = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
  if (bits == nullptr) return false;
  fBits = bits;
  fWidth = width;
  fHeight = height;
  fBitsperpixel = bitsperpixel;
  fRowlen = rowlen;
  return true;
}

// Writes the value byte by byte, so in a 1-bit mask only 0 and 255 give uniform pixels. The box is
// not updated; a caller that fills with a non-zero value has to renew it.
void TIEMask::Fill(int32_t Alpha) {
  if (fBits == nullptr) return;
  const uint8_t v = uint8_t(Alpha);
  std::memset(fBits, v, size_t(fRowlen * fHeight));
  // Bytes of 255 are fully opaque pixels, and in a 1-bit mask every bit set.
  fFull = v == 255;
}

void TIEMask::Empty() {
  Fill(0);
  SetBoxEmpty();
}

// Rows are stored bottom up: in a mask of height 10, row 0 starts at fRowlen * 9. A row outside
// the mask gives nullptr.
uint8_t* TIEMask::ScanLine(int32_t y) {
  if (fBits == nullptr || y < 0 || y >= fHeight) return nullptr;
  return fBits + fRowlen * (int64_t(fHeight) - 1 - y);
}

const uint8_t* TIEMask::ScanLine(int32_t y) const { return const_cast<TIEMask*>(this)->ScanLine(y); }

// Ignores positions outside the mask. Clearing a pixel never shrinks the box and setting one never
// raises the full flag; SyncRect and SyncFull do that.
void TIEMask::SetPixel(int32_t x, int32_t y, int32_t Alpha) {
  if (fBits == nullptr || x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
  if (Alpha != 0) WidenBox(x, y);
  uint8_t* row = ScanLine(y);
  if (fBitsperpixel == 8) {
    const uint8_t v = uint8_t(ClampByte(Alpha));
    if (v != 255) fFull = false;
    row[x] = v;
  } else {
    // A set bit is a fully set pixel; a cleared one ends a full mask.
    if (Alpha == 0) fFull = false;
    SetBit(row, x, Alpha != 0);
  }
}

// For a 1-bit mask the result is the bit as it sits in its byte, not 0 or 255, so callers should
// compare it with zero only. Positions outside the mask read as 0, which the drawing methods rely
// on.
int32_t TIEMask::GetPixel(int32_t x, int32_t y) const {
  if (fBits == nullptr || x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
  const uint8_t* row = ScanLine(y);
  if (fBitsperpixel == 8) return row[x];
  return row[x >> 3] & BitMaskTable[x & 7];
}

// Scans the whole raster, so the cost grows with the mask's area and not with the selection's.
// Without a raster the height is 0 and the box just becomes empty.
void TIEMask::SyncRect() {
  SetBoxEmpty();
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = ScanLine(y);
    for (int32_t x = 0; x < fWidth; ++x) {
      const bool set = fBitsperpixel == 8 ? row[x] != 0 : GetBit(row, x);
      if (set) WidenBox(x, y);
    }
  }
}

void TIEMask::SyncFull() {
  fFull = false;
  if (fBits == nullptr) return;
  for (int32_t y = 0; y < fHeight; ++y) {
    const uint8_t* row = ScanLine(y);
    if (fBitsperpixel == 8) {
      for (int32_t x = 0; x < fWidth; ++x)
        if (row[x] != 255) return;
    } else {
      // The last partial byte is tested pixel by pixel, because its padding bits may hold
      // anything. At width 20, two whole bytes are compared and then pixels 16 to 19.
      const int32_t whole = fWidth / 8;
      for (int32_t i = 0; i < whole; ++i)
        if (row[i] != 255) return;
      for (int32_t x = whole * 8; x < fWidth; ++x)
        if (!GetBit(row, x)) return;
    }
  }
  fFull = true;
}

// The old raster is released only once the new one is filled, so a failed allocation leaves the
// mask as it was. A size of zero or less is not an error: it frees the mask and returns true.
bool TIEMask::Resize(int32_t NewWidth, int32_t NewHeight) {
  if (fBits == nullptr) return false;
  if (NewWidth <= 0 || NewHeight <= 0) {
    FreeBits();
    return true;
  }
  int64_t newRowlen = 0;
  const int64_t size = RasterBytes(NewWidth, NewHeight, fBitsperpixel, newRowlen);
  if (size <= 0) return false;
  auto* bits = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
  if (bits == nullptr) return false;
  // Only the pixels of the kept columns are copied: what lies beyond them in the old row's padding
  // would otherwise come back as pixels when the mask grows again.
  const int32_t rows = std::min(fHeight, NewHeight);
  const int64_t keptBits = int64_t(std::min(fWidth, NewWidth)) * fBitsperpixel;
  const int64_t bytes = (keptBits + 7) / 8;
  // Keeping 13 pixels of a 1-bit mask takes 2 bytes, and 0xFF00 >> 5 cut to a byte is 0xF8, which
  // keeps the top five bits of the second one.
  const uint8_t lastMask = keptBits % 8 == 0 ? 0xFF : uint8_t(0xFF00 >> (keptBits % 8));
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* dst = bits + newRowlen * (int64_t(NewHeight) - 1 - y);
    std::memcpy(dst, ScanLine(y), size_t(bytes));
    dst[bytes - 1] &= lastMask;
  }
  // Growing adds zero pixels, which ends a full mask; shrinking a full mask leaves it full.
  if (NewWidth > fWidth || NewHeight > fHeight) fFull = false;
  std::free(fBits);
  fBits = bits;
  fWidth = NewWidth;
  fHeight = NewHeight;
  fRowlen = newRowlen;
  if (!IsEmpty()) {
    // The box keeps only what lies inside the new size.
    fX2 = std::min(fX2, NewWidth - 1);
    fY2 = std::min(fY2, NewHeight - 1);
    if (fX1 > fX2 || fY1 > fY2) SetBoxEmpty();
  }
  return true;
}

// A null source or the mask itself counts as success and changes nothing, while a source without a
// raster empties this mask. If the allocation fails, the old content is already gone.
bool TIEMask::Assign(const TIEMask* Source) {
  if (Source == nullptr || Source == this) return true;
  if (Source->fBits == nullptr) {
    FreeBits();
    return true;
  }
  if (!AllocateBits(Source->fWidth, Source->fHeight, Source->fBitsperpixel)) return false;
  // Equal width and depth give equal row lengths, so the raster can be copied in one block,
  // padding included.
  std::memcpy(fBits, Source->fBits, size_t(fRowlen * fHeight));
  fX1 = Source->fX1;
  fY1 = Source->fY1;
  fX2 = Source->fX2;
  fY2 = Source->fY2;
  fFull = Source->fFull;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Copies between an image and a mask

bool CopyFromTIEMask(TIEBitmap& Dest, const TIEMask* Source) {
  if (Source == nullptr) {
    // Opaque everywhere. Byte formats only: filling another format by value belongs to the
    // image's own Fill.
    const TIEPixelFormat pf = Dest.PixelFormat();
    if (Dest.IsEmpty() || (pf != ie1g && pf != ie8p && pf != ie8g)) return false;
    const TIEDataAccess saved = Dest.Access();
    Dest.SetAccess(iedWrite);
    const int32_t h = Dest.Height(), len = Dest.RowLen();
    for (int32_t y = 0; y < h; ++y) {
      void* row = Dest.ScanLine(y);
      if (row != nullptr) std::memset(row, 255, size_t(len));
    }
    Dest.ReleaseRows();
    Dest.SetAccess(saved);
    Dest.SetFull(true);
    return true;
  }
  const int32_t bpp = Source->BitsPerPixel();
  if (Source->Height() <= 0 || Source->Width() <= 0 || (bpp != 1 && bpp != 8)) return false;
  if (!Dest.Allocate(Source->Width(), Source->Height(), bpp == 1 ? ie1g : ie8g)) return false;
  const int64_t bytes = std::min<int64_t>(Dest.RowLen(), Source->Rowlen());
  const TIEDataAccess saved = Dest.Access();
  // If the image's rows are longer than the mask's, the copy does not cover their ends, so the
  // rows are opened for reading too and not just for writing.
  Dest.SetAccess(bytes < Dest.RowLen() ? (iedRead | iedWrite) : iedWrite);
  for (int32_t y = 0; y < Source->Height(); ++y) {
    void* row = Dest.ScanLine(y);
    if (row != nullptr) std::memcpy(row, Source->ScanLine(y), size_t(bytes));
  }
  Dest.ReleaseRows();
  Dest.SetAccess(saved);
  Dest.SetFull(Source->Full());
  return true;
}

bool CopyToTIEMask(TIEBitmap& Source, TIEMask& Dest) {
  const TIEPixelFormat pf = Source.PixelFormat();
  if (Source.IsEmpty() || (pf != ie1g && pf != ie8g && pf != ie24RGB)) return false;
  const int32_t w = Source.Width(), h = Source.Height();
  if (TIEStorageBlocks(Dest.Bits(), Dest.Rowlen() * Dest.Height())
          .Holds(TIEStorageBlocks().Add(Source, TIEStorageUse::Read, false))) {
    // Pixels over the mask's bits, which their allocation frees: they are read from a copy.
    TIEBitmap copy;
    if (!copy.AssignImage(&Source) || copy.IsEmpty()) return false;
    copy.SetFull(Source.Full());
    return CopyToTIEMask(copy, Dest);
  }
  // This leaves the box empty and the copy below does not renew it, so SyncRect has to follow
  // before anything that works from the box.
  if (!Dest.AllocateBits(w, h, pf == ie1g ? 1 : 8)) return false;
  const TIEDataAccess saved = Source.Access();
  Source.SetAccess(iedRead);
  const int64_t bytes = std::min<int64_t>(Source.RowLen(), Dest.Rowlen());
  for (int32_t y = 0; y < h; ++y) {
    const auto* src = static_cast<const uint8_t*>(Source.ScanLine(y));
    uint8_t* dst = Dest.ScanLine(y);
    // A row that cannot be had stays zero, meaning unselected.
    if (src == nullptr) continue;
    if (pf == ie24RGB) {
      for (int32_t x = 0; x < w; ++x, src += 3) dst[x] = uint8_t(ClampByte(G8(src[2], src[1], src[0])));
    } else {
      std::memcpy(dst, src, size_t(bytes));
    }
  }
  Source.ReleaseRows();
  Source.SetAccess(saved);
  // After a colour source the flag stays false, as set by the allocation, even if all the grey
  // values come out as 255.
  if (pf != ie24RGB) Dest.SetFull(Source.Full());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Selections: resampling, combining, moving

std::unique_ptr<TIEMask> TIEMask::CreateResampledMask(int32_t NewWidth, int32_t NewHeight) const {
  if (fBits == nullptr) return nullptr;
  auto m = std::make_unique<TIEMask>();
  if (!m->AllocateBits(NewWidth, NewHeight, fBitsperpixel)) return nullptr;
  // NewWidth is known to be positive here, because AllocateBits has refused anything else.
  std::vector<int32_t> cols(static_cast<size_t>(NewWidth));
  // Nearest-neighbour lookup, rounded down: going from 3 columns to 7 gives 0, 0, 0, 1, 1, 2, 2.
  // The index stays below fWidth because i stays below NewWidth.
  for (int32_t i = 0; i < NewWidth; ++i) cols[size_t(i)] = int32_t(int64_t(i) * fWidth / NewWidth);
  for (int32_t j = 0; j < NewHeight; ++j) {
    const uint8_t* src = ScanLine(int32_t(int64_t(j) * fHeight / NewHeight));
    uint8_t* dst = m->ScanLine(j);
    for (int32_t i = 0; i < NewWidth; ++i) {
      const int32_t x = cols[size_t(i)];
      if (fBitsperpixel == 8) dst[i] = src[x];
      else if (GetBit(src, x)) ::SetBit(dst, i, true);
    }
  }
  // The box of the resampled bits themselves: scaling the corners would cut off the last source
  // pixel's enlarged copies.
  m->SyncRect();
  // Each new pixel is a copy of an old one, so a full mask remains full at any size.
  m->fFull = fFull;
  return m;
}

namespace {

// Visits the set pixels of the mask's box: for each box row whose source and destination rows
// exist, Rows(dy, sy) gives the two rows (either nullptr skips the row), and Pixel(d, s, dx, sx, m)
// is called for every pixel with mask value m (255 for a set bit) whose source and destination
// columns exist.
template <typename RowsF, typename PixelF>
void ForMaskedPixels(const TIEMask& Mask, bool dstonlymask, bool srconlymask, int32_t DstW, int32_t DstH,
                     int32_t SrcW, int32_t SrcH, RowsF Rows, PixelF Pixel) {
  // An empty box means nothing is visited, even if the raster holds set pixels.
  if (Mask.IsEmpty() || Mask.Width() <= 0) return;
  const int32_t x1 = Mask.X1(), y1 = Mask.Y1(), x2 = std::min(Mask.X2(), Mask.Width() - 1),
                y2 = std::min(Mask.Y2(), Mask.Height() - 1);
  const bool bits8 = Mask.BitsPerPixel() == 8;
  for (int32_t y = y1; y <= y2; ++y) {
    // An "only mask" image holds just the box area, so its origin matches the box corner. With X1
    // at 10 and srconlymask set, mask column 12 reads source column 2 and, unless dstonlymask is
    // set too, writes destination column 12.
    const int32_t sy = srconlymask ? y - y1 : y, dy = dstonlymask ? y - y1 : y;
    if (sy < 0 || sy >= SrcH || dy < 0 || dy >= DstH) continue;
    const uint8_t* mrow = Mask.ScanLine(y);
    auto [d, s] = Rows(dy, sy);
    if (!d || !s) continue;
    for (int32_t x = x1; x <= x2; ++x) {
      const int32_t m = bits8 ? mrow[x] : (GetBit(mrow, x) ? 255 : 0);
      if (m == 0) continue;
      const int32_t sx = srconlymask ? x - x1 : x, dx = dstonlymask ? x - x1 : x;
      if (sx < 0 || sx >= SrcW || dx < 0 || dx >= DstW) continue;
      Pixel(d, s, dx, sx, m);
    }
  }
}

// Integer division cuts toward zero, so the 127 takes the sign of the change to round both ways
// alike. From 10 to 0 at m = 128: (-1280 - 127) / 255 = -5, giving 5. A mask value of 0 returns d
// exactly and 255 returns s exactly.
inline uint8_t BlendByte(int32_t d, int32_t s, int32_t m) { return uint8_t(d + ((s - d) * m + (s >= d ? 127 : -127)) / 255); }
inline uint16_t BlendWord(int32_t d, int32_t s, int32_t m) {
  return uint16_t(d + (int64_t(s - d) * m + (s >= d ? 127 : -127)) / 255);
}

// One pixel of format pf from s (column sx) into d (column dx) through mask value m.
void MaskPixel(TIEPixelFormat pf, uint8_t* d, const uint8_t* s, int32_t dx, int32_t sx, int32_t m) {
  // Bits, palette indexes and Lab triples are not mixed; they are replaced from half strength on,
  // so 127 keeps the old pixel and 128 takes the new one.
  const bool whole = m >= 128;
  switch (pf) {
    case ie1g:
      if (whole) ::SetBit(d, dx, GetBit(s, sx));
      break;
    case ie8p:
      if (whole) d[dx] = s[sx];
      break;
    case ieCIELab:
      if (whole) std::memcpy(d + int64_t(dx) * 3, s + int64_t(sx) * 3, 3);
      break;
    case ie8g:
    case ie24RGB:
    case ieCMYK:
    case ie32RGB: {
      const int32_t n = pf == ie8g ? 1 : pf == ie24RGB ? 3 : 4;
      uint8_t* dp = d + int64_t(dx) * n;
      const uint8_t* sp = s + int64_t(sx) * n;
      for (int32_t k = 0; k < n; ++k) dp[k] = BlendByte(dp[k], sp[k], m);
      break;
    }
    case ie16g:
    case ie48RGB: {
      const int32_t n = pf == ie16g ? 1 : 3;
      uint8_t* dp = d + int64_t(dx) * n * 2;
      const uint8_t* sp = s + int64_t(sx) * n * 2;
      for (int32_t k = 0; k < n; ++k) {
        uint16_t dw, sw;
        // The rows are plain byte pointers, and going through memcpy avoids assuming 16-bit
        // alignment.
        std::memcpy(&dw, dp + 2 * k, 2);
        std::memcpy(&sw, sp + 2 * k, 2);
        dw = BlendWord(dw, sw, m);
        std::memcpy(dp + 2 * k, &dw, 2);
      }
      break;
    }
    case ie32f: {
      float df, sf;
      std::memcpy(&df, d + int64_t(dx) * 4, 4);
      std::memcpy(&sf, s + int64_t(sx) * 4, 4);
      // At full strength the source value is taken directly, so neither rounding nor a NaN or
      // infinity in the old pixel can affect it.
      df = m == 255 ? sf : float(df + (double(sf) - df) * m / 255.0);
      std::memcpy(d + int64_t(dx) * 4, &df, 4);
      break;
    }
    default: break;
  }
}

// Copies Source into Dest (same format) through the mask, row by row through ScanLine.
bool CopyImageThroughMask(const TIEMask& Mask, TIEBitmap& Dest, TIEBitmap& Source, bool dstonlymask,
                          bool srconlymask) {
  if (&Dest == &Source) return false;
  const TIEPixelFormat pf = Source.PixelFormat();
  // No conversion takes place: both images must have the same format, since MaskPixel uses one
  // pixel layout for both sides.
  if (pf == ienull || pf != Dest.PixelFormat()) return false;
  const TIEDataAccess savedS = Source.Access(), savedD = Dest.Access();
  Source.SetAccess(iedRead);
  // Blending needs the old destination pixels, and those outside the selection must survive, so
  // the rows are read as well as written.
  Dest.SetAccess(iedRead | iedWrite);
  ForMaskedPixels(
      Mask, dstonlymask, srconlymask, Dest.Width(), Dest.Height(), Source.Width(), Source.Height(),
      [&](int32_t dy, int32_t sy) {
        const auto* s = static_cast<const uint8_t*>(Source.ScanLine(sy));
        auto* d = static_cast<uint8_t*>(Dest.ScanLine(dy));
        return std::pair<uint8_t*, const uint8_t*>(d, s);
      },
      [&](uint8_t* d, const uint8_t* s, int32_t dx, int32_t sx, int32_t m) { MaskPixel(pf, d, s, dx, sx, m); });
  Source.ReleaseRows();
  Dest.ReleaseRows();
  Source.SetAccess(savedS);
  Dest.SetAccess(savedD);
  return !Dest.StorageFailed();
}

}  // namespace

bool TIEMask::CopyBitmap(PlatformBitmap& Dest, PlatformBitmap& Source, bool dstonlymask, bool srconlymask) const {
  // Refuses to copy a bitmap onto itself or between different formats. An empty selection still
  // returns true, with nothing copied.
  if (&Dest == &Source || Dest.PixelFormat() != Source.PixelFormat()) return false;
  TIEPixelFormat pf;
  switch (Source.PixelFormat()) {
    case pf1bit: pf = ie1g; break;
    case pf8bit: pf = ie8p; break;  // indexes: copied, never blended
    case pf24bit: pf = ie24RGB; break;
    case pf32bit: pf = ie32RGB; break;
    default: return false;
  }
  ForMaskedPixels(
      *this, dstonlymask, srconlymask, Dest.Width(), Dest.Height(), Source.Width(), Source.Height(),
      [&](int32_t dy, int32_t sy) {
        return std::pair<uint8_t*, const uint8_t*>(Dest.ScanLine(dy), Source.ScanLine(sy));
      },
      [&](uint8_t* d, const uint8_t* s, int32_t dx, int32_t sx, int32_t m) { MaskPixel(pf, d, s, dx, sx, m); });
  return true;
}

bool TIEMask::CopyIEBitmap(TIEBitmap& Dest, TIEBitmap& Source, bool dstonlymask, bool srconlymask,
                           bool UseAlphaChannel) const {
  if (&Dest != &Source && Dest.WritesStorageOf(Source)) {
    // Source lies in storage that the copy writes before it has read all of Source.
    TIEBitmap copy(Source);
    return CopyIEBitmap(Dest, copy, dstonlymask, srconlymask, UseAlphaChannel);
  }
  if (!CopyImageThroughMask(*this, Dest, Source, dstonlymask, srconlymask)) return false;
  // The alpha follows only if the source has some, so here a source without alpha leaves Dest's
  // alpha as it is. Calling CopyIEBitmapAlpha directly treats such a source as opaque instead.
  if (UseAlphaChannel && Source.HasAlphaChannel() && !Source.IsAlpha() && !Dest.IsAlpha())
    return CopyIEBitmapAlpha(Dest, Source, dstonlymask, srconlymask);
  return true;
}

bool TIEMask::CopyIEBitmapAlpha(TIEBitmap& Dest, TIEBitmap& Source, bool dstonlymask, bool srconlymask) const {
  if (&Dest == &Source || Dest.IsAlpha()) return false;
  TIEBitmap* da = Dest.AlphaChannel();
  if (!da) return false;
  if (TIEBitmap* sa = Source.HasAlphaChannel() ? Source.AlphaChannel() : nullptr)
    return CopyImageThroughMask(*this, *da, *sa, dstonlymask, srconlymask);
  // A source without alpha channel is opaque.
  const std::vector<uint8_t> opaque(size_t(std::max(Source.Width(), 0)), 255);
  const TIEDataAccess saved = da->Access();
  da->SetAccess(iedRead | iedWrite);
  ForMaskedPixels(
      *this, dstonlymask, srconlymask, da->Width(), da->Height(), Source.Width(), Source.Height(),
      [&](int32_t dy, int32_t) {
        // One line of 255s stands in for all source rows, which is why the source row number is
        // ignored. It is as wide as Source, so the column check in ForMaskedPixels also covers it.
        // An old alpha of 0 under mask value 128 becomes 128.
        return std::pair<uint8_t*, const uint8_t*>(static_cast<uint8_t*>(da->ScanLine(dy)), opaque.data());
      },
      [&](uint8_t* d, const uint8_t* s, int32_t dx, int32_t sx, int32_t m) { MaskPixel(ie8g, d, s, dx, sx, m); });
  da->ReleaseRows();
  da->SetAccess(saved);
  return !da->StorageFailed();
}

// Fills by the even-odd rule, one scan line at a time. Points whose X is IEPolygonSeparator split
// the list into polygons that are filled one after another, so an overlap between two of them is
// filled and not cut out. Polygons of fewer than 3 points are skipped, and an Alpha of 0 erases.
void TIEMask::DrawPolygon(int32_t Alpha, const TPoint* SelPoly, int32_t SelPolyCount) {
  if (fBits == nullptr || SelPoly == nullptr || SelPolyCount <= 0) return;
  std::vector<double> xs;
  int32_t start = 0;
  while (start < SelPolyCount) {
    int32_t end = start;
    while (end < SelPolyCount && SelPoly[end].X != IEPolygonSeparator) ++end;
    const int32_t n = end - start;
    if (n >= 3) {
      const TPoint* p = SelPoly + start;
      int64_t top = INT64_MAX, bottom = INT64_MIN;
      for (int32_t i = 0; i < n; ++i) {
        top = std::min<int64_t>(top, p[i].Y);
        bottom = std::max<int64_t>(bottom, p[i].Y);
      }
      // Rows whose centre lies between the highest and the lowest point, inside the mask.
      const int32_t y0 = int32_t(std::max<int64_t>(top, 0));
      // The bottom point is exclusive: points from Y 2 to 5 cover rows 2, 3 and 4, whose centres
      // are 2.5 to 4.5.
      const int32_t y1 = int32_t(std::min<int64_t>(bottom, fHeight) - 1);
      for (int32_t y = y0; y <= y1; ++y) {
        // A row centre never falls on a whole-numbered vertex, so horizontal edges are never
        // crossed and a closed outline is crossed an even number of times. The pairing below
        // depends on that.
        const double yc = y + 0.5;
        xs.clear();
        for (int32_t i = 0; i < n; ++i) {
          const TPoint& a = p[i];
          const TPoint& b = p[(i + 1) % n];
          if ((a.Y <= yc && yc < b.Y) || (b.Y <= yc && yc < a.Y))
            xs.push_back(a.X + (yc - a.Y) * (double(b.X) - a.X) / (double(b.Y) - a.Y));
        }
        std::sort(xs.begin(), xs.end());
        for (size_t k = 0; k + 1 < xs.size(); k += 2) {
          // Pixels whose centre lies in [xs[k], xs[k + 1]).
          const int64_t from = std::max<int64_t>(int64_t(std::ceil(xs[k] - 0.5)), 0);
          // Crossings at 2.5 and 6.0 give from = 2 and to = 6, so pixels 2 to 5 are set. The
          // half-open span keeps two shapes with a common edge from both claiming a pixel.
          const int64_t to = std::min<int64_t>(int64_t(std::ceil(xs[k + 1] - 0.5)), fWidth);
          for (int64_t x = from; x < to; ++x) SetPixel(int32_t(x), y, Alpha);
        }
      }
    }
    start = end + 1;
  }
  // SetPixel can only lower the flag, so a polygon that completes the mask is noticed here.
  SyncFull();
}

bool TIEMask::CombineWithAlpha(TIEBitmap& SourceAlpha, int32_t ox, int32_t oy, bool SynchronizeBoundingRect) {
  // Both formats are read as plain bytes, so palette indexes serve directly as alpha values.
  const TIEPixelFormat pf = SourceAlpha.PixelFormat();
  if (pf != ie8g && pf != ie8p) return false;
  if (fBits != nullptr) {
    const int64_t aw = SourceAlpha.Width(), ah = SourceAlpha.Height();
    // The sums are formed in 64 bits so that a large offset cannot overflow. Mask pixels that the
    // alpha image does not cover keep their values.
    const int32_t x0 = int32_t(std::max<int64_t>(ox, 0)), x1 = int32_t(std::min<int64_t>(int64_t(ox) + aw, fWidth));
    const int32_t y0 = int32_t(std::max<int64_t>(oy, 0)), y1 = int32_t(std::min<int64_t>(int64_t(oy) + ah, fHeight));
    const TIEDataAccess saved = SourceAlpha.Access();
    SourceAlpha.SetAccess(iedRead);
    for (int32_t y = y0; y < y1; ++y) {
      const auto* a = static_cast<const uint8_t*>(SourceAlpha.ScanLine(y - oy));
      if (!a) continue;
      uint8_t* row = ScanLine(y);
      for (int32_t x = x0; x < x1; ++x) {
        const uint8_t v = a[x - ox];
        // The weaker of the two wins: 200 under an alpha of 90 becomes 90. A 1-bit mask loses a
        // pixel only where the alpha is exactly 0; an alpha of 1 keeps it.
        if (fBitsperpixel == 8) row[x] = std::min(row[x], v);
        else if (v == 0) ::SetBit(row, x, false);
      }
    }
    SourceAlpha.ReleaseRows();
    SourceAlpha.SetAccess(saved);
  }
  // If this is left out, a box that was right before may be too large but still encloses the
  // selection, because combining never sets a pixel.
  if (SynchronizeBoundingRect) SyncRect();
  SyncFull();
  return true;
}

void TIEMask::Intersect(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  if (fBits == nullptr) return;
  OrderRect(x1, y1, x2, y2);
  // Every pixel outside is cleared, not only those of the box: the box is a cache and may be stale.
  for (int32_t y = 0; y < fHeight; ++y) {
    uint8_t* row = ScanLine(y);
    // Both corners belong to the kept rectangle.
    const bool rowInside = y >= y1 && y <= y2;
    for (int32_t x = 0; x < fWidth; ++x) {
      if (rowInside && x >= x1 && x <= x2) continue;
      if (fBitsperpixel == 8) row[x] = 0;
      else ::SetBit(row, x, false);
    }
  }
  SyncRect();
  SyncFull();
}

// Exchanges selected and unselected instead of inverting levels: with MaxVal 255 a pixel of 40
// becomes 0, not 215. A 1-bit mask ignores MaxVal. A mask with an empty box is left alone, so it
// does not turn into a full one.
void TIEMask::Negative(int32_t MaxVal) {
  if (fBits == nullptr || IsEmpty()) return;
  const uint8_t maxVal = uint8_t(ClampByte(MaxVal));
  for (int32_t y = 0; y < fHeight; ++y) {
    uint8_t* row = ScanLine(y);
    if (fBitsperpixel == 8) {
      for (int32_t x = 0; x < fWidth; ++x) row[x] = row[x] != 0 ? 0 : maxVal;
    } else {
      for (int32_t x = 0; x < fWidth; ++x) ::SetBit(row, x, !GetBit(row, x));
    }
  }
  SyncRect();
  // A non-empty mask had at least one set pixel, which is now zero, so the result cannot be full.
  fFull = false;
}

// Moves the content right by ox and down by oy within a mask of unchanged size; what leaves is
// lost and what enters is zero. With CutSel the offsets are first limited so that the box stays
// inside, and the caller gets the limited values back through the references.
void TIEMask::TranslateBitmap(int32_t& ox, int32_t& oy, bool CutSel) {
  if (fBits == nullptr) return;
  if (CutSel && !IsEmpty()) {
    // With width 100 and a box from 20 to 39, ox is held between -20 and 60.
    ox = std::clamp(ox, -fX1, fWidth - 1 - fX2);
    oy = std::clamp(oy, -fY1, fHeight - 1 - fY2);
  }
  if (ox == 0 && oy == 0) return;
  const int64_t size = fRowlen * fHeight;
  auto* bits = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
  if (bits == nullptr) return;
  // Limiting the shift to the width keeps count from going negative. At width 10 and ox = -3, 7
  // pixels are copied from column 3 to column 0.
  const int64_t shiftX = std::clamp<int64_t>(ox, -int64_t(fWidth), fWidth);
  const int32_t count = int32_t(fWidth - std::abs(shiftX));
  for (int32_t y = 0; y < fHeight; ++y) {
    // The content is pulled from the row it moves away from. Rows with no counterpart stay zero
    // from calloc.
    const int64_t sy = int64_t(y) - oy;
    if (sy < 0 || sy >= fHeight || count <= 0) continue;
    const uint8_t* src = ScanLine(int32_t(sy));
    uint8_t* dst = bits + fRowlen * (int64_t(fHeight) - 1 - y);
    const int32_t dstX = int32_t(std::max<int64_t>(shiftX, 0)), srcX = int32_t(std::max<int64_t>(-shiftX, 0));
    if (fBitsperpixel == 8) std::memcpy(dst + dstX, src + srcX, size_t(count));
    else CopyBitBlock1(dst, src, dstX, srcX, count, int32_t(fRowlen));
  }
  std::free(fBits);
  fBits = bits;
  // Any shift that gets this far uncovers at least one row or column of zeros.
  fFull = false;
  if (!IsEmpty()) {
    // The box moves with the content and keeps what stays inside.
    const int64_t bx1 = std::max<int64_t>(int64_t(fX1) + ox, 0), bx2 = std::min<int64_t>(int64_t(fX2) + ox, fWidth - 1);
    const int64_t by1 = std::max<int64_t>(int64_t(fY1) + oy, 0), by2 = std::min<int64_t>(int64_t(fY2) + oy, fHeight - 1);
    if (bx1 > bx2 || by1 > by2) {
      SetBoxEmpty();
    } else {
      fX1 = int32_t(bx1);
      fX2 = int32_t(bx2);
      fY1 = int32_t(by1);
      fY2 = int32_t(by2);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Drawing the selection onto a platform bitmap

namespace {

// The mapping of Dest's rectangle onto the mask: for each Dest column and row inside both the
// rectangle and Dest, the mask column and row it shows.
struct TMaskView {
  int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // Dest pixels x0..x1-1, y0..y1-1
  std::vector<int32_t> cols, rows;         // mask coordinates of Dest columns x0.. and rows y0..
};

// Scales and rounds down: with origin 10 and extent 200 shown from 100 mask columns at 0, pixel 15
// maps to 5 * 100 / 200 = 2. It needs d at or after dstOrigin, as the division would round
// negative distances toward zero.
int32_t MapToSource(int64_t d, int64_t dstOrigin, int64_t dstExtent, int64_t srcOrigin, int64_t srcExtent) {
  return int32_t(srcOrigin + (d - dstOrigin) * srcExtent / dstExtent);
}

// Clips the rectangle to the bitmap but maps with its unclipped origin, so a partly hidden
// selection keeps its scale and position: at xDst = -5, bitmap column 0 shows the mask column for
// distance 5. Returns false when an extent is not positive or nothing is visible.
bool MakeView(const PlatformBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst, int32_t xSrc,
              int32_t ySrc, int32_t dxSrc, int32_t dySrc, TMaskView& v) {
  if (dxDst <= 0 || dyDst <= 0 || dxSrc <= 0 || dySrc <= 0) return false;
  v.x0 = int32_t(std::max<int64_t>(xDst, 0));
  v.x1 = int32_t(std::min<int64_t>(int64_t(xDst) + dxDst, Dest.Width()));
  v.y0 = int32_t(std::max<int64_t>(yDst, 0));
  v.y1 = int32_t(std::min<int64_t>(int64_t(yDst) + dyDst, Dest.Height()));
  if (v.x0 >= v.x1 || v.y0 >= v.y1) return false;
  v.cols.resize(size_t(v.x1 - v.x0));
  for (int32_t x = v.x0; x < v.x1; ++x) v.cols[size_t(x - v.x0)] = MapToSource(x, xDst, dxDst, xSrc, dxSrc);
  v.rows.resize(size_t(v.y1 - v.y0));
  for (int32_t y = v.y0; y < v.y1; ++y) v.rows[size_t(y - v.y0)] = MapToSource(y, yDst, dyDst, ySrc, dySrc);
  return true;
}

// A result of 0 marks a format that the coloured drawing methods refuse.
int32_t PixelBytes(const PlatformBitmap& b) { return b.PixelFormat() == pf24bit ? 3 : b.PixelFormat() == pf32bit ? 4 : 0; }

// Writes three bytes even when pixels are four bytes wide, so the fourth byte of a 32-bit pixel is
// kept.
void PutColor(uint8_t* row, int32_t x, int32_t n, TRGB c) { std::memcpy(row + int64_t(x) * n, &c, 3); }

}  // namespace

// Inverting is its own undo: a second call with the same mask and rectangles restores the bitmap.
bool TIEMask::InvertCanvas(PlatformBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                           int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc) const {
  TMaskView v;
  if (!MakeView(Dest, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, v)) return false;
  const TPixelFormat pf = Dest.PixelFormat();
  // n counts the bytes to invert and step the distance between pixels, so a 32-bit pixel has three
  // bytes inverted and its fourth left alone. In an 8-bit bitmap the palette index is what gets
  // inverted.
  const int32_t n = pf == pf8bit ? 1 : pf == pf24bit || pf == pf32bit ? 3 : 0;
  const int32_t step = pf == pf32bit ? 4 : n;
  for (int32_t y = v.y0; y < v.y1; ++y) {
    uint8_t* row = Dest.ScanLine(y);
    const int32_t my = v.rows[size_t(y - v.y0)];
    for (int32_t x = v.x0; x < v.x1; ++x) {
      if (GetPixel(v.cols[size_t(x - v.x0)], my) == 0) continue;
      if (pf == pf1bit) {
        row[x >> 3] ^= BitMaskTable[x & 7];
      } else {
        uint8_t* p = row + int64_t(x) * step;
        for (int32_t k = 0; k < n; ++k) p[k] = uint8_t(~p[k]);
      }
    }
  }
  return true;
}

bool TIEMask::DrawOutline(PlatformBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                          int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t AniCounter,
                          TColor Color1, TColor Color2) const {
  const int32_t n = PixelBytes(Dest);
  TMaskView v;
  if (n == 0 || !MakeView(Dest, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, v)) return false;
  const TRGB c1 = TColorToTRGB(Color1), c2 = TColorToTRGB(Color2);
  // Whether the Dest pixel (x, y) of the rectangle shows a set mask pixel; outside the rectangle
  // nothing is set, so the selection's edge at the rectangle's border is drawn too.
  auto inside = [&](int64_t x, int64_t y) {
    // Judges by the requested rectangle and not by the clipped one, so a selection that runs on
    // past the bitmap's edge gets no line there.
    if (x < xDst || x >= int64_t(xDst) + dxDst || y < yDst || y >= int64_t(yDst) + dyDst) return false;
    return GetPixel(MapToSource(x, xDst, dxDst, xSrc, dxSrc), MapToSource(y, yDst, dyDst, ySrc, dySrc)) != 0;
  };
  for (int32_t y = v.y0; y < v.y1; ++y) {
    uint8_t* row = Dest.ScanLine(y);
    for (int32_t x = v.x0; x < v.x1; ++x) {
      if (!inside(x, y)) continue;
      // A pixel belongs to the outline if one of its four neighbours is unselected. The neighbours
      // are bitmap pixels and not mask pixels, so the line stays one pixel thin at any
      // magnification.
      if (inside(x - 1, y) && inside(x + 1, y) && inside(x, y - 1) && inside(x, y + 1)) continue;
      // Forms diagonal bands 4 pixels wide: x + y from 0 to 3 takes Color1 and 4 to 7 takes Color2
      // when AniCounter is 0. Raising the counter by 1 moves the bands by one pixel, and the
      // pattern repeats after 8. A negative counter wraps without a break, since 2^32 is a
      // multiple of 8.
      const uint32_t phase = (uint32_t(x) + uint32_t(y) + uint32_t(AniCounter)) / 4;
      PutColor(row, x, n, phase % 2 == 0 ? c1 : c2);
    }
  }
  return true;
}

bool TIEMask::DrawOuter(PlatformBitmap& Dest, int32_t xDst, int32_t yDst, int32_t dxDst, int32_t dyDst,
                        int32_t xSrc, int32_t ySrc, int32_t dxSrc, int32_t dySrc, int32_t AlphaBlend,
                        TColor Color) const {
  const int32_t n = PixelBytes(Dest);
  TMaskView v;
  if (n == 0 || !MakeView(Dest, xDst, yDst, dxDst, dyDst, xSrc, ySrc, dxSrc, dySrc, v)) return false;
  const int32_t a = ClampByte(AlphaBlend);
  const TRGB c = TColorToTRGB(Color);
  // Multiplied once outside the loops, in the blue, green, red order of the pixel bytes.
  const int32_t tint[3] = {c.b * a, c.g * a, c.r * a};
  for (int32_t y = v.y0; y < v.y1; ++y) {
    uint8_t* row = Dest.ScanLine(y);
    const int32_t my = v.rows[size_t(y - v.y0)];
    for (int32_t x = v.x0; x < v.x1; ++x) {
      // Mask positions beyond the raster read as 0 and are tinted like any unselected pixel.
      if (GetPixel(v.cols[size_t(x - v.x0)], my) != 0) continue;
      uint8_t* p = row + int64_t(x) * n;
      // Mixes with rounding: an old value of 100, a colour of 200 and a = 128 give (12700 + 25600
      // + 127) / 255 = 150. With a at 0 the pixel is unchanged, and at 255 it becomes the colour.
      for (int32_t k = 0; k < 3; ++k) p[k] = uint8_t((p[k] * (255 - a) + tint[k] + 127) / 255);
    }
  }
  return true;
}
