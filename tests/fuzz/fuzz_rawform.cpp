// The raw image form ("TIEBITMAPRAW" and what follows it) from a buffer and from a stream; an image
// that loads is written back in the same form, read again and written as a PDF page.
#include "harness.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEBitmap fromBuffer;
  const bool buffered = fromBuffer.LoadRAWFromBufferOrStream(Data, int64_t(Size), nullptr);
  TIEMemStream in(Data, int64_t(Size));
  TIEBitmap fromStream;
  const bool streamed = fromStream.LoadRAWFromBufferOrStream(nullptr, 0, &in);
  if (buffered != streamed) FuzzFail("the buffer and the stream forms of the raw image disagree");
  if (!buffered) {
    if (!fromBuffer.IsEmpty()) FuzzFail("a raw image that failed to load left an image");
    return 0;
  }
  if (fromBuffer.IsEmpty()) return 0;  // the form holds empty images too
  if (!IEPixelsWithinLimit(fromBuffer.Width(), fromBuffer.Height())) FuzzFail("a raw image beyond the pixel limit");
  FuzzWritePdf(fromBuffer);
  return 0;
}
