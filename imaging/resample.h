// Resampling an image to another size: by nearest pixel in the image's own format, or through a
// separable filter (triangle or Catmull-Rom cubic) into 24-bit colour.
#pragma once

#include <cstdint>

#include "imaging/iebitmap.h"

// Resamples Bmp to NewWidth x NewHeight. rfNone picks the nearest source pixel and keeps the pixel
// format and palette; rfTriangle and rfBicubic filter each colour channel (the kernel widens by the
// reduction, so that shrinking averages every source pixel) and leave a 24-bit colour image. The
// alpha channel is resampled with the pixels in the same way. False, with Bmp unchanged, for an
// empty image, a size that is not positive or beyond the pixel limit, or when memory is missing.
bool IEResampleBitmap(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, TResampleFilter Filter);
