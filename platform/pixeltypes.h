// The pixel types shared by the platform bitmap and the image library: the pixel formats of a
// platform bitmap, the 24-bit colour and the library-wide size limit of one block.
#pragma once

#include <cstdint>

// Pixel formats of a platform bitmap.
enum TPixelFormat : int32_t { pfDevice = 0, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

// A palette entry and a 24-bit pixel. As one 32-bit value: blue bits 0..7, green 8..15, red 16..23.
#pragma pack(push, 1)
struct TRGB {
  uint8_t b = 0;
  uint8_t g = 0;
  uint8_t r = 0;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3);

inline bool operator==(const TRGB& x, const TRGB& y) { return x.b == y.b && x.g == y.g && x.r == y.r; }

inline TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }

// The one size limit of the library: no row and no image may need more bytes than this.
// Every size computed from values that come from a file is checked against it in 64-bit arithmetic
// before anything is allocated.
inline constexpr int64_t IEMaxBlockSize = int64_t(1) << 34;  // 16 GiB
