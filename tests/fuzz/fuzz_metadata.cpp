// The metadata payload readers: IPTC records (bare or in an image resource block), then the same
// bytes as an XMP APP1 payload. What was read is written back out, as a writer would.
#include <string>
#include <vector>

#include "harness.h"
#include "imaging/metadata.h"
#include "imaging/xmpdicom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const int32_t len = Size > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(Size);
  TIEIPTCInfoList iptc;
  if (iptc.LoadFromStandardBuffer(Data, len)) {
    for (int32_t i = 0; i < iptc.Count(); ++i) {
      const uint8_t* item = iptc.GetItemData(i);
      const int32_t n = iptc.GetItemLength(i);
      if (n < 0 || n > len || (n > 0 && !item)) FuzzFail("an IPTC item is not within the buffer's size");
      if (n > 0) {
        volatile uint8_t touch = item[0] ^ item[n - 1];
        (void)touch;
      }
    }
    std::vector<uint8_t> out;
    iptc.SaveToStandardBuffer(out, true);
  }
  std::string xmp;
  if (XmpLoadFromBuffer(Data, len, xmp)) {
    if (xmp.size() > Size) FuzzFail("the XMP packet is longer than its payload");
    std::vector<uint8_t> out;
    XmpSaveToBuffer(xmp, out);
  }
  return 0;
}
