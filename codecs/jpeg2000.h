// JPEG 2000 reading: JP2 files and bare code streams, decoded by the JPEG 2000 library layer
// (codecs/jpeg2000lib.h) and turned into 8-bit image rows: grey (ie1g for 1-bit samples,
// otherwise ie24RGB with three equal bytes), RGB, and YCbCr through the reader's own tables.
#pragma once

#include <atomic>
#include <cstdint>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// Reads the JP2 file or code stream at Stream's position (up to DataEnd, an absolute stream
// position; the stream's end when negative) into Bitmap and fills IOParams. Preview: parameters
// only, nothing allocated. A stream that is neither format, one the library cannot decode, an
// unsupported colour space or component layout, and a size beyond the pixel limit set
// *Progress.Aborting before the image is allocated. The row loop stops once *Progress.Aborting is
// set (a progress handler may set it to cancel).
void ReadJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview, int64_t DataEnd = -1);

// The 32-bit samples the JPEG 2000 library may hold for one step of decoding: an image within it is
// decoded at once, a larger one in bands of rows, each turned into the image's rows and freed. A
// positive override replaces the default of 2^28 samples (1 GB); tests and benchmarks set it
// before reading, while no other read runs.
extern std::atomic<int64_t> J2000StepSamplesOverride;

// Builds the YCbCr conversion tables; part of the library start-up.
void J2000Startup();
void J2000Shutdown();

// The four YCbCr tables, indexed by an 8-bit chroma sample (for tests).
struct TJ2000Tables {
  int32_t CrToR[256];
  int32_t CbToB[256];
  int32_t CrToG[256];
  int32_t CbToG[256];
};
const TJ2000Tables& J2000Tables();
