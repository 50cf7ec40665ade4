// Every content test of the built-in formats, from the start of the input and from one byte in;
// each must leave the stream's position where it found it.
#include "codecs/detect.h"
#include "harness.h"
#include "imageio/formats.h"
#include "imaging/streams.h"

namespace {
using TTest = bool (*)(TStream&);
constexpr TTest kTests[] = {IsTIFFStream, IsRAWTIFFStream, IsHDPStream, IsPNGStream,  IsDICOMStream,
                            IsICOStream,  IsCURStream,     IsTGAStream, IsPXMStream,  IsJP2Stream,
                            IsJ2KStream,  IsAviStream,     IsDCXStream, IsWMFStream,  IsEMFStream,
                            IsPSDStream,  IsIEVStream,     IsLYRStream, IsALLStream,  IsRAWStream};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemStream stream(Data, int64_t(Size));
  for (int64_t start : {int64_t(0), int64_t(1)}) {
    if (start > int64_t(Size)) break;
    for (TTest test : kTests) {
      stream.SetPosition(start);
      test(stream);
      if (stream.Position() != start) FuzzFail("a content test moved the stream");
    }
    stream.SetPosition(start);
    FindJpegStart(stream, true);
    if (stream.Position() != start) FuzzFail("FindJpegStart moved the stream");
    stream.SetPosition(start);
    DetectStreamType(stream);
    if (stream.Position() != start) FuzzFail("DetectStreamType moved the stream");
    std::string token;
    stream.SetPosition(start);
    for (int i = 0; i < 4; ++i) ReadPXMToken(stream, token);
  }
  return 0;
}
