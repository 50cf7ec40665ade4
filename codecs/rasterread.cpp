#include "codecs/rasterread.h"

#include <algorithm>

#include "imaging/helpers.h"
#include "imaging/streams.h"

namespace rasterread {

void ReportProgress(TProgressRec& Progress, int32_t& Last) {
  if (!Progress.fOnProgress) return;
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
  Bitmap.ReleaseRows();
  if (Bitmap.StorageFailed()) Aborting.Set();
}

int64_t ReadSome(TStream& Stream, void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  return std::max<int64_t>(Stream.Read(Buffer, Count), 0);
}

int64_t BytesLeft(TStream& Stream) { return std::max<int64_t>(Stream.Size() - Stream.Position(), 0); }

}  // namespace rasterread
