// A small colour-management layer: ICC profiles opened from memory or the built-in sRGB profile,
// multi-profile transforms and the translation of colours held as four 16-bit values each.
// It stands in for the operating system's colour-management service; the profile class of the
// image library (TIEICC) is its only client besides the CMYK pixel conversions.
//
// Handles are opaque. A profile handle may be used by one thread at a time; a transform, once
// created, may be used by several threads at once (CMTranslateColors keeps no state in it).
#pragma once

#include <cstdint>
#include <vector>

struct TCMProfileRec;
struct TCMTransformRec;
using HCMProfile = TCMProfileRec*;
using HCMTransform = TCMTransformRec*;

// Colour types of the 16-bit colour values, with the ordinals the profile class uses.
enum TCMColorType : int32_t {
  cmGray = 1,          // grey, extra words unused
  cmRGB = 2,           // red, green, blue
  cmLab = 5,           // L, a, b (0x8080 is a = b = 0; 0xFFFF is L = 100)
  cmThreeChannel = 6,  // three channels of whatever space the profile has
  cmCMYK = 7           // cyan, magenta, yellow, black ink (0 no ink, 0xFFFF full ink)
};

// One colour: four 16-bit values (8 bytes); colour types with fewer channels leave the rest unused.
struct TCMColor {
  uint16_t v[4] = {0, 0, 0, 0};
};
static_assert(sizeof(TCMColor) == 8);

// Opens a profile from Size bytes at Data (the bytes are copied). nullptr when the bytes are not a
// profile the colour engine accepts.
HCMProfile CMOpenProfileFromMem(const void* Data, int64_t Size);
// Opens the built-in sRGB profile.
HCMProfile CMOpenSRGBProfile();
// Closes a profile; nullptr is ignored. Transforms made from it stay usable.
void CMCloseProfile(HCMProfile Profile);
// The bytes of a profile as an ICC file; empty on failure.
std::vector<uint8_t> CMSaveProfileToMem(HCMProfile Profile);

// Creates a transform through Count profiles (first: the input, last: the output) with the
// rendering intent Intent (0 perceptual, 1 relative colorimetric, 2 saturation, 3 absolute
// colorimetric), precalculated at high resolution. InType must match the colour space of the first
// profile and OutType that of the last (cmThreeChannel matches any three-channel space).
// nullptr when a profile is missing or the engine cannot build the transform.
HCMTransform CMCreateMultiProfileTransform(const HCMProfile* Profiles, int32_t Count, int32_t Intent,
                                           TCMColorType InType, TCMColorType OutType);
void CMDeleteTransform(HCMTransform Transform);
// Translates Count colours from Input to Output in the colour types the transform was made for.
// Returns false for a missing transform, null buffers or a negative count.
bool CMTranslateColors(HCMTransform Transform, const TCMColor* Input, int64_t Count, TCMColor* Output);
