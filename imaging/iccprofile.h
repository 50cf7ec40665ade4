// ICC colour profiles: TIEICC holds one profile, either the raw bytes a reader found (TIFF tag 34675,
// JPEG APP2 "ICC_PROFILE" chunks, PSD resource 1039) or the built-in sRGB profile, opened with the
// colour-management layer. It reads the profile's description and copyright texts and converts
// pixel rows from this profile to a destination profile through a cached colour transform.
//
// Row layout codes (shared with the row-colour conversion of the load/save unit); the conversion
// works on four 16-bit values per pixel:
//   0 red, green, blue            each byte x 257                      RGB
//   1 blue, green, red            as code 0 after reading red and blue  RGB
//   2 C, M, Y, K complemented     (255 - byte) x 257                   CMYK
//   3 C, M, Y, K, 2 bytes skipped each byte x 257                      CMYK
//   4 L, a, b (a, b signed)       L x 257; (a + 128) x 257, (b + 128) x 257   Lab
//   5 grey                        byte x 257                           grey
//   6 R, G, B 16-bit little-end.  as stored                            RGB
//   7 R, G, B 16-bit big-endian   bytes of each word exchanged         RGB
//   8 three channels              each byte x 257                      three-channel
// Output rows are written for code 1 (the high byte of red, green, blue, stored blue, green, red)
// and code 2 (the high byte of each of the four values, complemented).
//
// Each TIEICC caches its own transform and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/ietypes.h"
#include "platform/colormgmt.h"

class TStream;
class TIEBitmap;

// Colour type of each row layout code 0..8.
extern const TCMColorType ICCColorTypeTable[9];

class TIEICC {
 public:
  explicit TIEICC(bool UseLCMS = false);
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  HCMTransform MSTransform() const { return fMSTransform; }
  bool IsApplied() const { return fApplied; }
  const uint8_t* Raw() const { return fRaw; }
  int32_t RawLength() const { return fRawLen; }
  const std::string& Copyright() const { return fCopyright; }
  const std::string& Description() const { return fDescription; }

  // Clear, then copy BufferLen bytes and open them as the profile.
  void LoadFromBuffer(const void* Buffer, int32_t BufferLen);
  // Clear, then read the profile: StandardICC reads every byte that remains in the stream;
  // otherwise a 32-bit length comes first. Raises EReadError when the length does not fit in what
  // remains.
  void LoadFromStream(TStream& Stream, bool StandardICC);
  // Writes the raw bytes, preceded by their 32-bit length unless StandardICC.
  void SaveToStream(TStream& Stream, bool StandardICC) const;
  // LoadFromStream of the whole file.
  void LoadFromFile(const std::string& FileName);
  // Clear, then copy Source's raw bytes and open them (the built-in sRGB profile has none, so its
  // copy is empty).
  void Assign(const TIEICC& Source);
  // Releases the transform, closes the profile and frees the raw bytes; IsApplied becomes false.
  void Clear();

  bool IsValid() const { return fMSProfile != nullptr; }
  bool IsTransforming() const { return fMSTransform != nullptr; }
  // Deletes the cached transform; when there was one, IsApplied becomes true.
  void FreeTransform();

  // Clear, then open the built-in sRGB profile (no raw bytes, no texts).
  void Assign_sRGBProfile();
  // These profiles are not made; each only clears.
  void Assign_LabProfile(double WhitePoint_x, double WhitePoint_y, double WhitePoint_Y_);
  void Assign_LabProfileFromTemp(int32_t TempK);
  void Assign_LabProfileD50();
  void Assign_XYZProfile();

  // Converts ImageWidth pixels of one row from this profile (layout InputFormat) to Destination
  // (layout OutputFormat). The transform is cached and made again when the layouts, Intent, Flags
  // or the destination profile change. Returns true when the row was converted; false (the output
  // row untouched) when either profile is not open, a layout code is not 0..8, OutputFormat is not
  // a written layout (1 or 2) or the colour engine cannot make the transform. InputBuffer is only
  // read.
  bool Transform(TIEICC& Destination, int32_t InputFormat, int32_t OutputFormat, int32_t Intent,
                 int32_t Flags, const void* InputBuffer, void* OutputBuffer, int32_t ImageWidth);

  // Converts every row of SourceBitmap (layout SourceFormat) into DestinationBitmap (layout
  // DestinationFormat) towards DestinationProfile, stopping at the first row that fails. The
  // destination is sized like the source, keeping its pixel format (an empty one gets ie24RGB for
  // layout 1 and ieCMYK for layout 2). False, with the destination untouched, when a profile is not
  // open, the transform cannot be made, the source is empty or either image's rows are too short
  // for their layout; the same image on both sides converts in place (Apply2).
  bool Apply(TIEBitmap& SourceBitmap, int32_t SourceFormat, TIEBitmap& DestinationBitmap, int32_t DestinationFormat,
             TIEICC& DestinationProfile, int32_t Intent, int32_t Flags);
  // The same within one image: each row is converted into itself. False, with the image untouched,
  // in the cases above, and when a converted row would not fit in the image's row.
  bool Apply2(TIEBitmap& Bitmap, int32_t SourceFormat, int32_t DestinationFormat, TIEICC& DestinationProfile,
              int32_t Intent, int32_t Flags);
  // Converts the whole image from this profile to DestProfile into DestPixelFormat (the image's
  // format and DestPixelFormat: ie8g, ie24RGB, ieCMYK, ie48RGB or ieCIELab; only ie24RGB and ieCMYK
  // can be written). The image keeps its alpha channel; the transform is released afterwards.
  // False, with the image unchanged, when it cannot be converted: another format on either side,
  // an empty image or an alpha channel, a profile that is not open, a transform that cannot be made
  // or memory that cannot be had.
  bool ConvertBitmap(TIEBitmap& Bitmap, TIEPixelFormat DestPixelFormat, TIEICC& DestProfile);

  // Bytes per pixel of a layout code (0 for an unknown code).
  static int32_t LayoutBytesPerPixel(int32_t Code);
  // Whether Transform writes rows in this output layout.
  static bool IsWrittenOutputLayout(int32_t Code) { return Code == 1 || Code == 2; }
  // Layout code of an image pixel format for whole-image conversions: ie8g 5, ie24RGB 1, ieCMYK 2,
  // ie48RGB 6, ieCIELab 4; -1 for any other format.
  static int32_t LayoutOfPixelFormat(TIEPixelFormat Format);

 private:
  void OpenProfile(HCMProfile Profile);
  void ReadTexts();

  uint8_t* fRaw = nullptr;
  int32_t fRawLen = 0;
  HCMProfile fMSProfile = nullptr;
  bool fApplied = false;
  int32_t fInputFormat = 0;
  int32_t fOutputFormat = 0;
  int32_t fIntent = 0;
  int32_t fFlags = 0;
  HCMTransform fMSTransform = nullptr;
  std::string fCopyright;
  std::string fDescription;
  // Identity of the open profile (unique per opening, never reused), and that of the destination
  // the cached transform was made for: a destination that was cleared and opened again, even at
  // the same address, gets a new transform.
  uint64_t fProfileId = 0;
  uint64_t fTransformDestId = 0;
};
