// Resampling an image to another size. One set of kernels and one table of source pixels and
// weights per destination pixel serve every resize of the library: the page resize of the engine,
// thumbnails, resolution equalising and the filtered drawing of one image onto another
// (IEResampleTo, declared with the image).
#pragma once

#include <cstdint>

#include "imaging/iebitmap.h"

// Resamples Bmp to NewWidth x NewHeight in place. rfNone and rfNearest pick the nearest source
// pixel and keep the pixel format and palette; every other filter converts the image to ie24RGB and
// filters each colour channel (the kernel widens by the reduction, so that shrinking averages every
// source pixel; at the edges only the pixels inside the image weigh). The alpha channel is
// resampled with the pixels in the same way. False for an empty image, a size that is not positive
// or beyond the pixel limit, or when memory is missing: Bmp is then unchanged (pixels, format, alpha
// channel and storage).
bool IEResampleBitmap(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, TResampleFilter Filter);
