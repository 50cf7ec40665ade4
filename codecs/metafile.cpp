/*
 * Works out a metafile's size and coordinate frame without drawing it, and holds the pointer to
 * the installed player. ReadMetafileHeader resets the result, then tries the EMF layout and after
 * it the WMF one. Both take fields through the little-endian helpers and scale extents with At96,
 * except that a WMF without the placeable header is searched record by record. The player pointer
 * is atomic and is not owned here.
 */
#include "codecs/metafile.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

namespace {

std::atomic<TIEMetafilePlayer*> g_Player{nullptr};

uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
int16_t S16(const uint8_t* p) { return int16_t(LE16(p)); }
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
int32_t S32(const uint8_t* p) { return int32_t(LE32(p)); }

// Value * 96 / Per rounded to the nearest, in 64 bits, clamped to the int32 range.
int32_t At96(int64_t Value, int64_t Per) {
  // The absolute value gives a mirrored extent a positive size, so only the upper bound needs
  // clamping. For 21000 at 2540 per inch: (2016000 + 1270) / 2540 = 794.
  const int64_t r = (std::llabs(Value) * 96 + Per / 2) / Per;
  return int32_t(std::min<int64_t>(r, INT32_MAX));
}

bool ReadEmfHeader(const uint8_t* d, int64_t n, TMetafileHeader& h) {
  // The last field read below ends at byte 88, so this length covers them all.
  if (n < 88 || LE32(d) != 1 || LE32(d + 40) != 0x464D4520u) return false;
  const uint32_t size = LE32(d + 4);
  if (size < 88 || size > uint64_t(n)) return false;
  h.Enhanced = true;
  const int64_t fl = S32(d + 24), ft = S32(d + 28), fr = S32(d + 32), fb = S32(d + 36);
  h.Width = At96(fr - fl, 2540);
  h.Height = At96(fb - ft, 2540);
  // The frame in the reference device's pixels: what the records' device coordinates cover.
  const double devW = S32(d + 72), devH = S32(d + 76), mmW = S32(d + 80), mmH = S32(d + 84);
  // Device pixels per 0.01 mm, or 96 dots per inch when the device sizes are not positive.
  const double sx = mmW > 0 && devW > 0 ? devW / (mmW * 100.0) : 96.0 / 2540.0;
  const double sy = mmH > 0 && devH > 0 ? devH / (mmH * 100.0) : 96.0 / 2540.0;
  h.FrameLeft = double(fl) * sx;
  h.FrameTop = double(ft) * sy;
  h.FrameRight = double(fr) * sx;
  h.FrameBottom = double(fb) * sy;
  h.ObjectCount = LE16(d + 56);
  h.RecordsStart = 0;
  return true;
}

bool ReadWmfHeader(const uint8_t* d, int64_t n, TMetafileHeader& h) {
  int64_t at = 0;
  bool placeable = false;
  if (n >= 22 && LE32(d) == 0x9AC6CDD7u) {
    placeable = true;
    at = 22;
  }
  if (n < at + 18) return false;
  const uint8_t* w = d + at;
  if (LE16(w) != 1 && LE16(w) != 2) return false;
  if (LE16(w + 2) != 9) return false;
  h.Enhanced = false;
  h.ObjectCount = LE16(w + 10);
  h.RecordsStart = at + 18;
  if (placeable) {
    const int32_t left = S16(d + 6), top = S16(d + 8), right = S16(d + 10), bottom = S16(d + 12);
    const int32_t inch = LE16(d + 14);
    if (inch == 0) return false;
    h.Left = left, h.Top = top, h.Right = right, h.Bottom = bottom;
    h.Width = At96(int64_t(right) - left, inch);
    h.Height = At96(int64_t(bottom) - top, inch);
    return true;
  }
  // Without the placeable header the first window extent is the picture's size.
  int64_t p = h.RecordsStart;
  while (p + 6 <= n) {
    const int64_t words = LE32(d + p);
    const uint16_t fn = LE16(d + p + 4);
    // A minimum of 3 words guarantees that the walk advances.
    if (words < 3 || p + words * 2 > n || fn == 0) break;
    // Five words hold the size, the function and both parameters, y before x.
    if (fn == 0x020C && words >= 5) {
      const int32_t y = S16(d + p + 6), x = S16(d + p + 8);
      h.Left = 0, h.Top = 0, h.Right = x, h.Bottom = y;
      h.Width = std::abs(x);
      h.Height = std::abs(y);
      return true;
    }
    p += words * 2;
  }
  return false;
}

}  // namespace

bool ReadMetafileHeader(const uint8_t* Data, int64_t Size, TMetafileHeader& Header) {
  Header = TMetafileHeader{};
  if (!Data || Size <= 0) return false;
  // ReadEmfHeader writes nothing until its checks pass, so the WMF attempt starts from defaults;
  // when that fails, some fields may stay set.
  return ReadEmfHeader(Data, Size, Header) || ReadWmfHeader(Data, Size, Header);
}

void SetIEMetafilePlayer(TIEMetafilePlayer* Player) { g_Player.store(Player); }
TIEMetafilePlayer* IEMetafilePlayer() { return g_Player.load(); }
