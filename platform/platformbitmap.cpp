/*
 * Keeps the pixels in one zeroed calloc block, rows bottom-up, and replaces that block whenever
 * the format or size really changes. Both setters do their checks and the allocation before they
 * free the old block or touch a field, so one that throws EPlatformBitmapError leaves the bitmap
 * as it was. A format change drops the pixels, while a resize copies the rows both sizes share.
 * Pointers from ScanLine or Bits go stale once the block is replaced.
 */
#include "platform/platformbitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
// 0 marks a format the bitmap can't hold; SetPixelFormat rejects it, so SetSize may divide by the
// result.
int32_t BitsOf(TPixelFormat pf) {
  switch (pf) {
    case pf1bit: return 1;
    case pf8bit: return 8;
    case pf24bit: return 24;
    case pf32bit: return 32;
    default: return 0;
  }
}

// Rounds up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 words, 16
// bytes.
int64_t RowBytes(int64_t Width, int32_t Bits) { return ((Width * Bits + 31) / 32) * 4; }
}  // namespace

PlatformBitmap::~PlatformBitmap() { std::free(fBits); }

int32_t PlatformBitmap::BitsPerPixel() const { return BitsOf(fPixelFormat); }

void PlatformBitmap::ResetColorTable() {
  fColorTable.clear();
  if (fPixelFormat == pf1bit) {
    fColorTable = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  } else if (fPixelFormat == pf8bit) {
    fColorTable.assign(256, TRGB{});
  }
}

void PlatformBitmap::SetPixelFormat(TPixelFormat pf) {
  if (pf == pfDevice) pf = pf32bit;
  const int32_t bits = BitsOf(pf);
  if (bits == 0) throw EPlatformBitmapError("Unsupported platform bitmap format");
  // The same format again keeps pixels and colour table.
  if (pf == fPixelFormat) return;
  const int64_t rowLen = RowBytes(fWidth, bits);
  const int64_t size = rowLen * fHeight;
  if (size > IEMaxBlockSize) throw EPlatformBitmapError("Platform bitmap too large");
  uint8_t* bits2 = nullptr;
  if (size > 0) {
    bits2 = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
    if (!bits2) throw EPlatformBitmapError("Out of memory for a platform bitmap");
  }
  std::free(fBits);
  fBits = bits2;
  fPixelFormat = pf;
  fRowLength = rowLen;
  ResetColorTable();
}

void PlatformBitmap::SetSize(int32_t NewWidth, int32_t NewHeight) {
  if (NewWidth < 0 || NewHeight < 0) throw EPlatformBitmapError("Invalid platform bitmap size");
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  const int32_t bits = BitsPerPixel();
  if (NewWidth > IEMaxBlockSize * 8 / bits) throw EPlatformBitmapError("Platform bitmap too large");
  const int64_t rowLen = RowBytes(NewWidth, bits);
  // Dividing the limit keeps the product below from overflowing.
  if (NewHeight > 0 && rowLen > IEMaxBlockSize / NewHeight) throw EPlatformBitmapError("Platform bitmap too large");
  const int64_t size = rowLen * NewHeight;
  if (size > IEMaxBlockSize) throw EPlatformBitmapError("Platform bitmap too large");
  uint8_t* bits2 = nullptr;
  if (size > 0) {
    bits2 = static_cast<uint8_t*>(std::calloc(1, size_t(size)));
    if (!bits2) throw EPlatformBitmapError("Out of memory for a platform bitmap");
    // Keep the top-left content: the rows are stored bottom-up, so top row r sits at block row
    // Height - 1 - r in both blocks.
    const int32_t rows = std::min(fHeight, NewHeight);
    const int64_t keptBits = int64_t(std::min(fWidth, NewWidth)) * bits;
    const int64_t bytes = keptBits / 8;
    // 13 pixels of 1 bit fill one byte and 5 bits: 0xFF00 >> 5 ends in 0xF8, the top five bits, so
    // old pixels past the kept width stay out.
    const uint8_t lastMask = uint8_t(0xFF00 >> (keptBits & 7));  // pixels of a partial last byte
    for (int32_t r = 0; fBits && keptBits > 0 && r < rows; ++r) {
      uint8_t* d = bits2 + (NewHeight - 1 - r) * rowLen;
      const uint8_t* s = fBits + (fHeight - 1 - r) * fRowLength;
      std::memcpy(d, s, size_t(bytes));
      if (keptBits & 7) d[bytes] = s[bytes] & lastMask;
    }
  }
  std::free(fBits);
  // Null when a side is 0, but the other side is kept: SetWidth(100), then SetHeight(50), still
  // gives 100 x 50.
  fBits = bits2;
  fWidth = NewWidth;
  fHeight = NewHeight;
  fRowLength = rowLen;
}

uint8_t* PlatformBitmap::ScanLine(int32_t Row) {
  if (!fBits || Row < 0 || Row >= fHeight) return nullptr;
  return fBits + (fHeight - 1 - Row) * fRowLength;
}

TRGB PlatformBitmap::ColorTableEntry(int32_t Index) const {
  if (Index < 0 || Index >= ColorTableCount()) return TRGB{};
  return fColorTable[size_t(Index)];
}

void PlatformBitmap::SetColorTable(int32_t First, int32_t Count, const TRGB* Entries) {
  for (int32_t i = 0; i < Count; ++i) {
    const int32_t k = First + i;
    // Skipped entries still use up their source: with First = -2, Entries[2] lands at index 0.
    if (k >= 0 && k < ColorTableCount()) fColorTable[size_t(k)] = Entries[i];
  }
}
