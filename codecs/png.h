// PNG reading over the system's libpng: decodes one PNG stream into an image (24-bit colour with an
// alpha channel where the file carries transparency, or the file's own grey and palette formats)
// and fills the parameter record (size, depth, resolution, palette, texts, background colour).
//
// Every call builds its own library structures and buffers, so reads may run on several threads at
// once.
#pragma once

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// Reads the PNG stream at Stream's position into Bitmap and IOParams. Preview: parameters only,
// nothing allocated and no pixel decoded. Failures set *Progress.Aborting (rows decoded before the
// failure stay, the rest of the image is zero); no exception leaves the reader.
void ReadPNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview);
