// Targa reader: uncompressed and run-length coded images, colour-mapped, true-colour and grey, of 1,
// 8, 16, 24 and 32 bits per pixel, with the footer and extension area of version 2 files (author,
// date, job name, key colour, aspect ratio, gamma). The alpha bytes of 32-bit pixels and of 32-bit
// colour-map entries come back as a transparency raster.
#pragma once

#include <memory>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// The date a file without an extension-area date gets; Today unless a caller (a test) says otherwise.
using TIETodayFunc = TDateTime (*)();

// Reads the Targa image at Stream's position into Bitmap (ie1g for 1-bit images, ie24RGB for the
// others) and fills IOParams. Preview: parameters only. Unless IgnoreAlpha, the transparency of a
// 32-bit image or of a 32-bit colour map comes back in AlphaChannel (ie8g, 255 opaque; nullptr when
// every value is 0 or there is none). Failures set *Progress.Aborting: a layout that cannot be
// decoded before anything is allocated; data that ends early after the rows it holds.
void ReadTGAStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress, bool Preview,
                   std::unique_ptr<TIEBitmap>& AlphaChannel, bool IgnoreAlpha, TIETodayFunc TodayFunc = nullptr);
