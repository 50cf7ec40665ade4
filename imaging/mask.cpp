#include "imaging/mask.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/startup.h"

namespace {

// Bytes of a zeroed raster of Height rows of RowLen bytes, or 0 when it cannot be allowed.
int64_t RasterBytes(int32_t Width, int32_t Height, int32_t BitsPerPixel, int64_t& RowLen) {
  RowLen = 0;
  if (Width <= 0 || Height <= 0 || (BitsPerPixel != 1 && BitsPerPixel != 8)) return 0;
  const int64_t len = RowByteLength(Width, BitsPerPixel, 32);
  if (len <= 0 || len > IEMaxBlockSize / Height) return 0;
  RowLen = len;
  return len * Height;
}

}  // namespace

TIEMask::~TIEMask() { FreeBits(); }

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

void TIEMask::FreeBits() {
  std::free(fBits);
  fBits = nullptr;
  fWidth = fHeight = fBitsperpixel = 0;
  fRowlen = 0;
  SetBoxEmpty();
  fFull = false;
}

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

uint8_t* TIEMask::ScanLine(int32_t y) {
  if (fBits == nullptr || y < 0 || y >= fHeight) return nullptr;
  return fBits + fRowlen * (int64_t(fHeight) - 1 - y);
}

const uint8_t* TIEMask::ScanLine(int32_t y) const { return const_cast<TIEMask*>(this)->ScanLine(y); }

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

int32_t TIEMask::GetPixel(int32_t x, int32_t y) const {
  if (fBits == nullptr || x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
  const uint8_t* row = ScanLine(y);
  if (fBitsperpixel == 8) return row[x];
  return row[x >> 3] & BitMaskTable[x & 7];
}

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
      const int32_t whole = fWidth / 8;
      for (int32_t i = 0; i < whole; ++i)
        if (row[i] != 255) return;
      for (int32_t x = whole * 8; x < fWidth; ++x)
        if (!GetBit(row, x)) return;
    }
  }
  fFull = true;
}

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
  const uint8_t lastMask = keptBits % 8 == 0 ? 0xFF : uint8_t(0xFF00 >> (keptBits % 8));
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* dst = bits + newRowlen * (int64_t(NewHeight) - 1 - y);
    std::memcpy(dst, ScanLine(y), size_t(bytes));
    dst[bytes - 1] &= lastMask;
  }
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

bool TIEMask::Assign(const TIEMask* Source) {
  if (Source == nullptr || Source == this) return true;
  if (Source->fBits == nullptr) {
    FreeBits();
    return true;
  }
  if (!AllocateBits(Source->fWidth, Source->fHeight, Source->fBitsperpixel)) return false;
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
  if (!Dest.AllocateBits(w, h, pf == ie1g ? 1 : 8)) return false;
  const TIEDataAccess saved = Source.Access();
  Source.SetAccess(iedRead);
  const int64_t bytes = std::min<int64_t>(Source.RowLen(), Dest.Rowlen());
  for (int32_t y = 0; y < h; ++y) {
    const auto* src = static_cast<const uint8_t*>(Source.ScanLine(y));
    uint8_t* dst = Dest.ScanLine(y);
    if (src == nullptr) continue;
    if (pf == ie24RGB) {
      for (int32_t x = 0; x < w; ++x, src += 3) dst[x] = uint8_t(ClampByte(G8(src[2], src[1], src[0])));
    } else {
      std::memcpy(dst, src, size_t(bytes));
    }
  }
  Source.ReleaseRows();
  Source.SetAccess(saved);
  if (pf != ie24RGB) Dest.SetFull(Source.Full());
  return true;
}
