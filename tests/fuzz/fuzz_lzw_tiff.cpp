// The TIFF LZW row decoder over the input as one strip, in the fill order and row size of the
// first three bytes, row by row until it reports bad data or a bounded number of rows.
#include "codecs/lzw.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput in(Data, Size);
  const int32_t lineSize = 1 + (in.Word() & 0x0FFF);
  const int32_t fillOrder = in.Byte() & 1 ? 2 : 1;
  void* id = nullptr;
  const uint8_t* strip = in.Data();
  const int64_t len = int64_t(in.Size());
  uint8_t* row = TIFFLZWDecompress(strip, len, lineSize, id, fillOrder);
  for (int rows = 1; row && rows < 1024; ++rows) {
    volatile uint8_t touch = row[0] ^ row[lineSize - 1];  // the whole row is readable
    (void)touch;
    row = TIFFLZWDecompress(strip, len, lineSize, id, fillOrder);
  }
  TIFFLZWDecompress(nullptr, 0, lineSize, id, fillOrder);
  if (id) FuzzFail("the LZW state was not freed");
  return 0;
}
