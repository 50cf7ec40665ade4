/*
 * Expands run-length data in one pass with a cursor in each buffer, until either buffer is used
 * up.
 */
#include "codecs/packbits.h"

#include <algorithm>
#include <cstring>

int64_t PackBitsDecode(const uint8_t* Source, int64_t SourceLength, uint8_t* Dest, int64_t DestLength) {
  int64_t in = 0, out = 0;
  while (in < SourceLength && out < DestLength) {
    const int32_t n = int8_t(Source[in++]);
    if (n >= 0) {
      // A shortened copy also ends the loop, because one cursor has then reached its limit.
      const int64_t count = std::min<int64_t>({n + 1, SourceLength - in, DestLength - out});
      std::memcpy(Dest + out, Source + in, size_t(count));
      in += n + 1;
      out += count;
    } else if (n != -128) {
      if (in >= SourceLength) break;
      const int64_t count = std::min<int64_t>(1 - n, DestLength - out);
      std::memset(Dest + out, Source[in++], size_t(count));
      out += count;
    }
  }
  return out;
}
