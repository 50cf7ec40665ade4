// An ICC profile from the input, its texts, and one row converted from it to the built-in sRGB
// profile in a layout, intent and direction chosen by the first byte.
#include <vector>

#include "harness.h"
#include "imaging/iccprofile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzInput in(Data, Size);
  const uint8_t options = in.Byte();
  TIEICC icc;
  icc.LoadFromBuffer(in.Data(), in.Size() > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(in.Size()));
  if (!icc.IsValid()) return 0;
  volatile size_t texts = icc.Description().size() + icc.Copyright().size();
  (void)texts;
  TIEICC srgb;
  srgb.Assign_sRGBProfile();
  constexpr int32_t kWidth = 7;
  const int32_t layout = options % 9;
  const int32_t outLayout = options & 0x10 ? 2 : 1;
  std::vector<uint8_t> row(size_t(kWidth) * TIEICC::LayoutBytesPerPixel(layout));
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 37 + options);
  std::vector<uint8_t> out(size_t(kWidth) * TIEICC::LayoutBytesPerPixel(outLayout));
  // Both directions: from the profile to sRGB, and from sRGB into the profile.
  if (options & 0x20)
    srgb.Transform(icc, layout, outLayout, (options >> 6) & 3, 0, row.data(), out.data(), kWidth);
  else
    icc.Transform(srgb, layout, outLayout, (options >> 6) & 3, 0, row.data(), out.data(), kWidth);
  return 0;
}
