// A packed DIB read into an image and written as a PDF page. When the first byte is odd, the next
// two bytes give the length of the block (header, masks, colours) and the rows follow it apart.
#include "harness.h"
#include "imaging/dib.h"
#include "imaging/iebitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput in(Data, Size);
  const bool apart = in.Byte() & 1;
  TIEBitmap bitmap;
  int32_t bits;
  if (apart) {
    const size_t blockLen = in.Word();
    const size_t block = blockLen < in.Size() ? blockLen : in.Size();
    bits = CopyDIBToBitmap(in.Data(), int64_t(block), bitmap, in.Data() + block, int64_t(in.Size() - block));
  } else {
    bits = CopyDIBToBitmap(in.Data(), int64_t(in.Size()), bitmap);
  }
  if (bits > 0) FuzzWritePdf(bitmap);
  return 0;
}
