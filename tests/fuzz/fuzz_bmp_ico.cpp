// Fuzz target: BMP files, bare bitmaps, icons and cursors (libFuzzer entry point). Every read runs
// with the pixel limit lowered so that a header asking for a huge image costs nothing.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codecs/bmp.h"
#include "imageio/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/ietypes.h"
#include "imaging/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  SetIEPixelLimit(1 << 22);
  const uint8_t selector = Size ? Data[0] : 0;
  TIEMemStream s(Size ? Data + 1 : Data, Size ? int64_t(Size) - 1 : 0);
  TIOParamsVals params;
  params.IsNativePixelFormat = selector & 1;
  params.IsResource = selector & 2;
  params.SetImageIndex((selector >> 2) & 3);
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIEBitmap bitmap;
  std::unique_ptr<TIEBitmap> mask;
  try {
    switch ((selector >> 4) % 3) {
      case 0: ReadBMPStream(s, bitmap, 0, params, progress, false, selector & 2, mask, false); break;
      case 1: ReadICOStream(s, bitmap, params, false, progress, mask, false, nullptr); break;
      default: ReadCURStream(s, bitmap, params, false, progress, mask, false); break;
    }
  } catch (const Exception&) {
    // "Unsupported pixel format" of native icons
  }
  return 0;
}
