// The EXIF/TIFF orientation table as the tests check turned pictures against it.
#pragma once

#include <cstdint>
#include <utility>

namespace testutil {

// The stored pixel that lands at upright (x, y) of a picture stored W x H with the EXIF/TIFF
// orientation O (1..8; other values: as stored).
inline std::pair<int32_t, int32_t> StoredPixelOf(int32_t O, int32_t x, int32_t y, int32_t W, int32_t H) {
  switch (O) {
    case 2: return {W - 1 - x, y};
    case 3: return {W - 1 - x, H - 1 - y};
    case 4: return {x, H - 1 - y};
    case 5: return {y, x};
    case 6: return {y, H - 1 - x};
    case 7: return {W - 1 - y, H - 1 - x};
    case 8: return {W - 1 - y, x};
    default: return {x, y};
  }
}

}  // namespace testutil
