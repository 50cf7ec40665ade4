// Fuzz target: EXIF blocks as a JPEG file's APP1 payload carries them (libFuzzer entry point). The
// first bytes are forced to the "Exif" signature so that every input reaches the TIFF structure.
#include <cstring>
#include <limits>
#include <vector>

#include "imaging/ioparams.h"
#include "codecs/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > size_t(std::numeric_limits<int32_t>::max())) return 0;
  std::vector<uint8_t> payload(Data, Data + Size);
  if (payload.size() >= 5) std::memcpy(payload.data(), "Exif\0", 5);
  TIOParamsVals params;
  ExifLoadFromBuffer(payload.data(), int32_t(payload.size()), params);
  return 0;
}
