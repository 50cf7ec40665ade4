// Arbitrary bytes through TImageIO::LoadFromStream: the content tests choose the reader. An input
// of odd length is read with the stream headers on.
#include "harness.h"
#include "imageio/imageio.h"
#include "imaging/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TImageIO io;
  io.StreamHeaders = Size % 2 == 1;
  TIEMemStream stream(Data, int64_t(Size));
  io.LoadFromStream(stream);
  FuzzCheckLoad(io);
  return 0;
}
