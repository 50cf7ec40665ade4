// Fuzz target: portable anymaps and WBMP (libFuzzer entry point).
#include <atomic>
#include <cstddef>
#include <cstdint>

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
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIEBitmap bitmap;
  if (selector & 2)
    ReadWBMPStream(s, bitmap, params, progress, false);
  else
    ReadPXMStream(s, bitmap, params, progress, false);
  return 0;
}
