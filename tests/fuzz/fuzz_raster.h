// What the fuzz targets of the raster readers share: the first input byte chooses options, the rest
// is the stream; the pixel limit is lowered so that a header asking for a huge image costs nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "imageio/librarystartup.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/ietypes.h"
#include "imaging/streams.h"

struct TFuzzRead {
  TFuzzRead(const uint8_t* Data, size_t Size)
      : Selector(Size ? Data[0] : 0), Stream(Size ? Data + 1 : Data, Size ? int64_t(Size) - 1 : 0) {
    SetIEPixelLimit(1 << 22);
    Progress.Aborting = &Aborting;
  }
  uint8_t Selector;
  TIEMemStream Stream;
  TIOParamsVals Params;
  std::atomic<bool> Aborting{false};
  TProgressRec Progress;
  TIEBitmap Bitmap;
};
