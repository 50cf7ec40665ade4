// The JPEG reader called directly: a full read with metadata and ICC gathering under the options
// of the first input byte, or a preview; then the stream scanners over the same bytes.
#include "codecs/jpeg.h"
#include "harness.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput in(Data, Size);
  const uint8_t options = in.Byte();
  const int32_t maxRows = options & 0x80 ? int32_t(in.Byte()) : -1;
  TIEMemStream stream(in.Data(), int64_t(in.Size()));
  {
    TIEBitmap bitmap;
    TIOParamsVals params;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    const bool preview = options & 1;
    ReadJpegStream(stream, nullptr, bitmap, params, progress, preview, options & 2, true, options & 4, options & 8,
                   options & 0x10, maxRows, options & 0x20);
    if (!aborting && !preview && bitmap.Width() > 0) FuzzWritePdf(bitmap, &params);
  }
  stream.SetPosition(0);
  const int32_t length = JpegStreamLength(stream);
  if (length < 0 || length > stream.Size() || stream.Position() != 0) FuzzFail("JpegStreamLength");
  TIOParamsVals params;
  ReadJpegIccProfile(stream, params);
  if (stream.Position() != 0) FuzzFail("ReadJpegIccProfile moved the stream");
  return 0;
}
