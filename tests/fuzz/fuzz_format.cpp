// Reads the input through the load dispatch as one file type (PICPDF_FUZZ_FORMAT, a constant of
// imageio/formats.h given by the build) and writes what was decoded as a one-page PDF; then reads
// the parameters only, as the reader's preview does.
#include "harness.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/streams.h"

#ifndef PICPDF_FUZZ_FORMAT
#error "PICPDF_FUZZ_FORMAT names the file type to read"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TImageIO io;
  TIEMemStream stream(Data, int64_t(Size));
  io.LoadFromStreamFormat(stream, PICPDF_FUZZ_FORMAT);
  FuzzCheckLoad(io);
  TImageIO params;
  TIEMemStream again(Data, int64_t(Size));
  params.ParamsFromStreamFormat(again, PICPDF_FUZZ_FORMAT);
  return 0;
}
