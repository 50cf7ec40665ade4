// The CCITT row decoders over the input: width, fill order, decoder and flags from the first three
// bytes; rows are decoded until the data is used up (each decoder must move on or stop).
#include <vector>

#include "codecs/ccitt.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput in(Data, Size);
  const int32_t width = 1 + (in.Word() & 0x1FFF);
  const uint8_t options = in.Byte();
  const int32_t fillOrder = options & 1 ? 1 : 2;
  const int64_t len = int64_t(in.Size());
  const uint8_t* data = in.Data();
  // Exactly sized rows, so that the address sanitizer sees a write past them.
  std::vector<uint8_t> row((size_t(width) + 7) / 8), ref(row.size(), 0xFF);
  int64_t pos = 0;  // bytes for the Huffman decoder, bits for the others
  for (int rows = 0; rows < 4096; ++rows) {
    int64_t next;
    switch ((options >> 1) & 3) {
      case 0:
        if (pos >= len) return 0;
        next = pos + CCITTDecodeHuffmanRow(row.data(), data + pos, len - pos, fillOrder, width);
        if (next > len) FuzzFail("CCITTDecodeHuffmanRow used more than the data");
        break;
      case 1:
        if (pos >= len * 8) return 0;
        next = CCITTDecode1DRow(row.data(), data, len, fillOrder, pos, width);
        break;
      default:
        if (pos >= len * 8) return 0;
        next = CCITTDecodeRow(row.data(), data, len, options & 8, fillOrder, pos, ref.data(), width);
        break;
    }
    if (next <= pos) return 0;  // no progress: a reader stops here
    if (((options >> 1) & 3) != 0 && next > len * 8) FuzzFail("a CCITT row decoder went past the data");
    pos = next;
  }
  return 0;
}
