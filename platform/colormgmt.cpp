/*
 * Wraps the Little CMS engine behind opaque handles and fixed 8-byte colours. Profiles are opened,
 * combined into a transform in the pixel formats chosen by PixelFormatOf, and colours then run
 * through that transform in blocks. Arguments are checked before the engine is called, and failure
 * comes back as nullptr, false or an empty vector. Each handle is the engine's own pointer under
 * another type, so whoever holds it must close or delete it here.
 */
#include "platform/colormgmt.h"

#include <lcms2.h>

#include <algorithm>
#include <limits>

namespace {

cmsHPROFILE ToCms(HCMProfile p) { return static_cast<cmsHPROFILE>(static_cast<void*>(p)); }
HCMProfile ProfileFromCms(cmsHPROFILE p) { return static_cast<HCMProfile>(p); }
cmsHTRANSFORM ToCms(HCMTransform t) { return static_cast<cmsHTRANSFORM>(static_cast<void*>(t)); }
HCMTransform TransformFromCms(cmsHTRANSFORM t) { return static_cast<HCMTransform>(t); }

// The engine's pixel format of a colour type: 16-bit channels packed into 8 bytes per colour, the
// words beyond the colour's channels being extra (untouched) channels.
bool PixelFormatOf(TCMColorType Type, cmsUInt32Number& Format) {
  switch (Type) {
    case cmGray:
      // In each format colour and extra channels add up to four words, matching TCMColor: here 1 +
      // 3 channels of 2 bytes make 8. Otherwise the engine would step through the array at the
      // wrong stride.
      Format = COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(2) | EXTRA_SH(3);
      return true;
    case cmRGB:
      Format = COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3) | BYTES_SH(2) | EXTRA_SH(1);
      return true;
    case cmLab:
      Format = COLORSPACE_SH(PT_Lab) | CHANNELS_SH(3) | BYTES_SH(2) | EXTRA_SH(1);
      return true;
    case cmThreeChannel:
      Format = COLORSPACE_SH(PT_ANY) | CHANNELS_SH(3) | BYTES_SH(2) | EXTRA_SH(1);
      return true;
    case cmCMYK:
      Format = COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(2);
      return true;
  }
  return false;
}

}  // namespace

HCMProfile CMOpenProfileFromMem(const void* Data, int64_t Size) {
  // The engine takes a 32-bit size, so a larger one is refused before the cast could cut it short.
  if (Data == nullptr || Size <= 0 || Size > int64_t(std::numeric_limits<cmsUInt32Number>::max()))
    return nullptr;
  return ProfileFromCms(cmsOpenProfileFromMem(Data, cmsUInt32Number(Size)));
}

HCMProfile CMOpenSRGBProfile() { return ProfileFromCms(cmsCreate_sRGBProfile()); }

void CMCloseProfile(HCMProfile Profile) {
  if (Profile != nullptr) cmsCloseProfile(ToCms(Profile));
}

std::vector<uint8_t> CMSaveProfileToMem(HCMProfile Profile) {
  std::vector<uint8_t> bytes;
  if (Profile == nullptr) return bytes;
  cmsUInt32Number needed = 0;
  // The first call, without a buffer, only asks for the size; the second fills the buffer.
  if (!cmsSaveProfileToMem(ToCms(Profile), nullptr, &needed) || needed == 0) return bytes;
  bytes.resize(needed);
  if (!cmsSaveProfileToMem(ToCms(Profile), bytes.data(), &needed)) bytes.clear();
  // Drops unused bytes if the engine wrote fewer than announced; after a failure the vector is
  // empty and the minimum keeps it so.
  bytes.resize(std::min<size_t>(bytes.size(), needed));
  return bytes;
}

HCMTransform CMCreateMultiProfileTransform(const HCMProfile* Profiles, int32_t Count, int32_t Intent,
                                           TCMColorType InType, TCMColorType OutType) {
  // The limit of 255 is the length of list below; the two must change together.
  if (Profiles == nullptr || Count < 1 || Count > 255 || Intent < 0 || Intent > 3) return nullptr;
  cmsUInt32Number inFormat = 0, outFormat = 0;
  if (!PixelFormatOf(InType, inFormat) || !PixelFormatOf(OutType, outFormat)) return nullptr;
  cmsHPROFILE list[255];
  for (int32_t i = 0; i < Count; ++i) {
    if (Profiles[i] == nullptr) return nullptr;
    list[i] = ToCms(Profiles[i]);
  }
  return TransformFromCms(cmsCreateMultiprofileTransform(list, cmsUInt32Number(Count), inFormat, outFormat,
                                                         cmsUInt32Number(Intent), cmsFLAGS_HIGHRESPRECALC));
}

void CMDeleteTransform(HCMTransform Transform) {
  if (Transform != nullptr) cmsDeleteTransform(ToCms(Transform));
}

bool CMTranslateColors(HCMTransform Transform, const TCMColor* Input, int64_t Count, TCMColor* Output) {
  if (Transform == nullptr || Input == nullptr || Output == nullptr || Count < 0) return false;
  // The engine's count is 32 bits wide, so a 64-bit Count is split: 2,500,000 colours go as
  // 1,048,576 twice and then 402,848.
  constexpr int64_t kChunk = int64_t(1) << 20;
  for (int64_t done = 0; done < Count;) {
    const int64_t n = std::min(kChunk, Count - done);
    cmsDoTransform(ToCms(Transform), Input + done, Output + done, cmsUInt32Number(n));
    done += n;
  }
  return true;
}
