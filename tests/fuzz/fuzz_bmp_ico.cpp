// Fuzz target: BMP files, bare bitmaps, icons and cursors (libFuzzer entry point).
#include <memory>

#include "codecs/bmp.h"
#include "fuzz_raster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzRead f(Data, Size);
  f.Params.IsNativePixelFormat = f.Selector & 1;
  f.Params.IsResource = f.Selector & 2;
  f.Params.SetImageIndex((f.Selector >> 2) & 3);
  std::unique_ptr<TIEBitmap> mask;
  try {
    switch ((f.Selector >> 4) % 3) {
      case 0: ReadBMPStream(f.Stream, f.Bitmap, 0, f.Params, f.Progress, false, f.Selector & 2, mask, false); break;
      case 1: ReadICOStream(f.Stream, f.Bitmap, f.Params, false, f.Progress, mask, false, nullptr); break;
      default: ReadCURStream(f.Stream, f.Bitmap, f.Params, false, f.Progress, mask, false); break;
    }
  } catch (const Exception&) {
    // "Unsupported pixel format" of native icons
  }
  return 0;
}
