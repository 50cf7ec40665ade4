// PNG reading over the system's libpng: decodes one PNG stream into an image (24-bit colour with an
// alpha channel where the file carries transparency, or the file's own grey and palette formats)
// and fills the parameter record (size, depth, resolution, palette, texts, background colour).
//
// Every call builds its own library structures and buffers, so reads may run on several threads at
// once.
#pragma once

#include <cstdint>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// Reads the PNG stream at Stream's position into Bitmap and IOParams. Preview: parameters only,
// nothing allocated and no pixel decoded. Failures set *Progress.Aborting (rows decoded before the
// failure stay, the rest of the image is zero); no exception leaves the reader. The texts (tEXt,
// zTXt and iTXt before the image data) go into PNG_TextKeys and PNG_TextValues; the compressed ones
// share one budget of inflated bytes for the file (8 MiB and 4 times the bytes from the stream's
// position on), and those beyond it are dropped.
void ReadPNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview);

// Work done by the reads of the calling thread, for tests and benchmarks: the bytes that compressed
// text chunks inflated to, kept or dropped. The caller resets the fields as it likes.
struct TPngReadCounters {
  int64_t TextBytesInflated = 0;
};
TPngReadCounters& PngReadCounters();
