// Small steps that the row-by-row readers share: an image whose pixels start at zero, and the
// per-cent progress of a row loop.
#pragma once

#include <cstdint>

#include "imaging/ietypes.h"

class TIEBitmap;

// Allocates Bitmap with every pixel byte zero. Allocate keeps the old pixels of an image whose size
// and format do not change; a reader that stops early must not show them. False when the image
// could not be allocated.
bool AllocateCleared(TIEBitmap& Bitmap, int32_t Width, int32_t Height, TIEPixelFormat PixelFormat);

// Raises the progress event with Trunc(val x per1) when that differs from Last (the value sent
// last; -1 before the first).
void ReportRowProgress(TProgressRec& Progress, int32_t& Last);
