// Row colour conversion: the library-wide row-colour hook that readers and writers call for pixel
// rows in another colour layout than the image's, and the single-pixel CMYK conversions, which go
// through a CMYK output profile when one is built in and usable, and through plain formulas
// otherwise.
//
// Layout codes (a pixel's bytes in memory order):
//   0 red, green, blue (3)            5 8-bit grey (1)
//   1 blue, green, red: ie24RGB (3)   6 red, green, blue, 16-bit little-endian words (6)
//   2 C, M, Y, K complemented (4)     7 red, green, blue, 16-bit big-endian words (6)
//   3 C, M, Y, K ink, 2 skipped (6)   8 Y, Cb, Cr (3)
//   4 CIE L, a, b (3)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "imaging/ietypes.h"

class TIOParamsVals;
class TIEICC;

// The shape of ConvertRowColors and of the hook.
using TConvertRowColorsFunc = void (*)(const void* InputBuffer, int32_t InputFormat, void* OutputBuffer,
                                       const TIOParamsVals* IOParams, int32_t ImageWidth,
                                       int32_t OutputFormat);

// Set to ConvertRowColors by the library start-up; readers and writers call the hook.
extern TConvertRowColorsFunc RowColorHook;

// Whether the CMYK conversions use the CMYK profile when it can be used (true from start-up).
extern std::atomic<bool> CmykThroughICC;

// Whether row conversions apply the parameter record's ICC profiles: off in this program, so the
// readers' colour-managed branches are never taken.
inline constexpr bool EnableColorManagement = false;

// Converts ImageWidth pixels from the input row (layout InputFormat) to the output row (layout
// OutputFormat). Pairs: 0->1, 1->1, 1->2, 1->4, 1->5, 2->1, 3->1, 4->1, 5->1, 6->1, 7->1, 8->1; any
// other pair leaves the output row as it was. The input row is never changed. Of IOParams only the
// input profile is read: CMYK rows (2, 3 to 1) of a record holding a CMYK profile that is valid and
// not yet applied go through it to the record's output profile (sRGB); all else by formula.
void ConvertRowColors(const void* InputBuffer, int32_t InputFormat, void* OutputBuffer,
                      const TIOParamsVals* IOParams, int32_t ImageWidth, int32_t OutputFormat);

// CMYK holds the 4 bytes of layout 2 (C in the low byte, K in the high byte); Pixel receives blue,
// green, red.
void CmykToRgb(int32_t CMYK, TRGB& Pixel);
// RGB holds blue (low byte), green, red; the result holds the 4 bytes of layout 2 (C in the low
// byte, K in the high byte).
int32_t RgbToCmyk(int32_t RGB);
// Prepares the CMYK profile and the sRGB profile on first use; true when the CMYK profile can be
// used. A profile that proved unusable is not tried again.
bool EnsureCmykProfile();

// Where the system's colour profile package installs its default CMYK output profile.
inline constexpr const char* kInstalledCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// The CMYK profile with its sRGB partner and the two transforms between them. The library keeps
// one, made at start-up from the profile built into the program or else from the installed one
// (read on first use), and freed at shut-down; tests make their own from a profile of their choice.
class TCmykProfileCache {
 public:
  // Data points at the zlib-compressed profile (Size bytes, kept alive by the caller); nullptr or
  // Size 0: no profile, the formulas apply.
  TCmykProfileCache(const uint8_t* Data, size_t Size);
  // The profile in a file, read on first use; a missing or unusable file: the formulas apply.
  explicit TCmykProfileCache(std::string ProfileFile);
  ~TCmykProfileCache();
  TCmykProfileCache(const TCmykProfileCache&) = delete;
  TCmykProfileCache& operator=(const TCmykProfileCache&) = delete;

  // Prepares the profiles once (several threads may call it at once); true when usable.
  bool Ensure();
  // Through the profile when usable; false (nothing written) otherwise.
  bool CmykToRgb(const uint8_t* Cmyk, TRGB& Pixel);
  bool RgbToCmyk(uint8_t r, uint8_t g, uint8_t b, uint8_t* Cmyk);
  // Count pixels of layout Code (2 or 3) to blue, green, red; false (nothing written) when the
  // profile is not usable.
  bool CmykRowToBgr(const uint8_t* In, int32_t Code, uint8_t* Out, int32_t Count);
  // Count pixels of layout 1 (blue, green, red) to layout 2, as RgbToCmyk gives them one by one;
  // false (nothing written) when the profile is not usable.
  bool BgrRowToCmyk(const uint8_t* In, uint8_t* Out, int32_t Count);

 private:
  void Prepare();

  const uint8_t* fData;
  size_t fSize;
  std::string fFile;
  std::once_flag fOnce;
  bool fUsable = false;
  std::unique_ptr<TIEICC> fCmykProfile;
  std::unique_ptr<TIEICC> fSRGBProfile;
};

// Start-up of the unit: installs ConvertRowColors as the hook, turns CmykThroughICC on and makes
// the library's CMYK profile cache (profiles still unprepared). Shut-down frees the cache.
void InitRowColors();
void FinalizeRowColors();
