/*
 * Clears a reused image row by row before decoding, and thins a row loop's progress events to
 * changes of whole per cent.
 */
#include "codecs/readerrows.h"

#include <cstring>

#include "imaging/helpers.h"
#include "imaging/iebitmap.h"

bool AllocateCleared(TIEBitmap& Bitmap, int32_t Width, int32_t Height, TIEPixelFormat PixelFormat) {
  // Tested before Allocate, after which size and format would match either way; a new allocation
  // is relied on to be zero already.
  const bool kept = !Bitmap.IsEmpty() && Bitmap.Width() == Width && Bitmap.Height() == Height &&
                    Bitmap.PixelFormat() == PixelFormat;
  if (!Bitmap.Allocate(Width, Height, PixelFormat)) return false;
  if (kept) {
    for (int32_t y = 0; y < Height; ++y) {
      void* row = Bitmap.ScanLine(y);
      if (!row) return false;
      std::memset(row, 0, size_t(Bitmap.RowLen()));
    }
  }
  return true;
}

void ReportRowProgress(TProgressRec& Progress, int32_t& Last) {
  if (!Progress.fOnProgress) return;
  // With 200 rows per1 is 0.5: rows 2 and 3 both give 1, so only row 2 raises an event.
  const int32_t p = ClampTrunc(Progress.val * Progress.per1);
  if (p != Last) {
    Last = p;
    Progress.fOnProgress(Progress.Sender, p);
  }
}
