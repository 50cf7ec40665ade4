/*
 * Helpers that a reader calls around its decoding loop: weigh the bytes left against the pixels
 * wanted, allocate, read and report row by row, then close the rows. The size tests only return a
 * verdict, so the caller must act on it before allocating. The state kept between calls, the abort
 * flag and the last reported value, belongs to the caller.
 */
#include "codecs/rasterread.h"

#include <algorithm>

#include "imaging/helpers.h"
#include "imaging/streams.h"

namespace rasterread {

TTwoColours TwoColoursOf(TRGB Colour0, TRGB Colour1) {
  const auto black = [](TRGB c) { return c.r == 0 && c.g == 0 && c.b == 0; };
  const auto white = [](TRGB c) { return c.r == 255 && c.g == 255 && c.b == 255; };
  if (black(Colour0) && white(Colour1)) return TTwoColours::BlackWhite;
  if (white(Colour0) && black(Colour1)) return TTwoColours::WhiteBlack;
  return TTwoColours::Colours;
}

void ReportProgress(TProgressRec& Progress, int32_t& Last) {
  if (!Progress.fOnProgress) return;
  // A caller that starts Last at -1 also gets the report of 0.
  const int32_t p = ClampTrunc(Progress.val * Progress.per1);
  if (p != Last) {
    Last = p;
    Progress.fOnProgress(Progress.Sender, p);
  }
}

bool AllocateZeroed(TIEBitmap& Bitmap, int32_t Width, int32_t Height, TIEPixelFormat Format) {
  // Allocate keeps the pixels of an image of unchanged size and format; freed first, the image
  // always gets new zero-filled storage.
  Bitmap.FreeImage(true);
  return Bitmap.Allocate(Width, Height, Format);
}

void FinishRows(TIEBitmap& Bitmap, TAbortFlag& Aborting) {
  // Released first, so that a failure while storing these rows is seen by the test below.
  Bitmap.ReleaseRows();
  if (Bitmap.StorageFailed()) Aborting.Set();
}

int64_t ReadSome(TStream& Stream, void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  return std::max<int64_t>(Stream.Read(Buffer, Count), 0);
}

int64_t BytesLeft(TStream& Stream) { return std::max<int64_t>(Stream.Size() - Stream.Position(), 0); }

// Needed is divided, rounding up: 10 pixel bytes at expansion 4 take 2 + 1 = 3 data bytes.
bool DataCanFill(int64_t Needed, int64_t Left, int64_t MaxExpansion) {
  if (Needed <= 0) return true;
  if (Left <= 0 || MaxExpansion <= 0) return false;
  // Left x MaxExpansion without overflow.
  return Needed / MaxExpansion + (Needed % MaxExpansion != 0) <= Left;
}

int32_t RowsPresent(int64_t Left, int64_t RowBytes, int32_t Height) {
  if (Height <= 0 || Left <= 0) return 0;
  // Rows without bytes use up no data; this also keeps the division below from dividing by zero.
  if (RowBytes <= 0) return Height;
  // A partial last row is not counted: 250 bytes at 100 a row give 2.
  return int32_t(std::min<int64_t>(Left / RowBytes, Height));
}

}  // namespace rasterread
