// Raw pixel data loaded through the load dispatch: the layout comes from the first ten bytes of
// the input, the data are the rest. Bytes 0-1 width, 2-3 height (little-endian; 0 and sizes past
// the pixel limit are refused); byte 4 the bits a sample (low two bits: 1, 8, 16, or the upper six
// bits as they stand); byte 5 the samples a pixel (0 to 5); byte 6 the options (bit 0 BGR, bit 1
// planar, bits 2-3 the data format, 3 being none, bit 4 native pixel formats); bytes 7-8 the row
// padding in bits; byte 9 the header size. A decoded image is written as a one-page PDF; then the
// parameters are read alone, as a preview does.
#include "harness.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/streams.h"

namespace {

void Describe(FuzzInput& In, TIOParamsVals& P) {
  P.Width = In.Word();
  P.Height = In.Word();
  const uint8_t bits = In.Byte();
  P.BitsPerSample = (bits & 3) == 0 ? 1 : (bits & 3) == 1 ? 8 : (bits & 3) == 2 ? 16 : bits >> 2;
  P.SamplesPerPixel = In.Byte() % 6;
  const uint8_t options = In.Byte();
  P.BMPRAW_ChannelOrder = options & 1 ? coBGR : coRGB;
  P.BMPRAW_Planes = options & 2 ? plPlanar : plInterleaved;
  P.BMPRAW_DataFormat = TIOBMPRAWDataFormat((options >> 2) & 3);
  P.IsNativePixelFormat = options & 16;
  P.BMPRAW_RowAlign = In.Word();
  P.BMPRAW_HeaderSize = In.Byte();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput in(Data, Size);
  TImageIO io;
  Describe(in, io.Params());
  TIEMemStream stream(in.Data(), int64_t(in.Size()));
  io.LoadFromStreamFormat(stream, ioBMPRAW);
  FuzzCheckLoad(io);
  TImageIO params;
  FuzzInput layout(Data, Size);
  Describe(layout, params.Params());
  TIEMemStream data(layout.Data(), int64_t(layout.Size()));
  params.ParamsFromStreamFormat(data, ioBMPRAW);
  return 0;
}
