// Fuzz target: portable anymaps and WBMP (libFuzzer entry point).
#include "codecs/bmp.h"
#include "fuzz_raster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzRead f(Data, Size);
  f.Params.IsNativePixelFormat = f.Selector & 1;
  if (f.Selector & 2)
    ReadWBMPStream(f.Stream, f.Bitmap, f.Params, f.Progress, false);
  else
    ReadPXMStream(f.Stream, f.Bitmap, f.Params, f.Progress, false);
  return 0;
}
