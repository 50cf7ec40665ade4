// Fuzz target: PCX images and DCX pages (libFuzzer entry point).
#include "codecs/pcx.h"
#include "fuzz_raster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzRead f(Data, Size);
  f.Params.SetImageIndex(f.Selector >> 2);
  if (f.Selector & 1)
    ReadDCXStream(f.Stream, f.Bitmap, f.Params, f.Progress, false);
  else
    ReadPCXStream(f.Stream, f.Bitmap, f.Params, f.Stream.Size(), f.Progress, false);
  return 0;
}
