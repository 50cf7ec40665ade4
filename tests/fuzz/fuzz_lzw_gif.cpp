// The GIF frame decoder: width, height (bounded) and interlacing from the first five bytes, the
// rest as the frame's LZW data from its minimum-code-size byte on.
#include <vector>

#include "codecs/lzw.h"
#include "harness.h"
#include "imaging/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput in(Data, Size);
  const int32_t width = 1 + (in.Word() & 0x3FF);
  const int32_t height = 1 + (in.Word() & 0x3FF);
  const bool interlaced = in.Byte() & 1;
  std::vector<uint8_t> pixels(size_t(width) * size_t(height));
  TIEMemStream stream(in.Data(), int64_t(in.Size()));
  GIFLZWDecompress(stream, height, width, interlaced, pixels.data());
  if (stream.Position() > stream.Size()) FuzzFail("GIFLZWDecompress went past the stream");
  return 0;
}
