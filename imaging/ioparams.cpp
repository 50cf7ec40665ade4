/*
 * Holds the parameters and metadata that accompany an image through reading and writing, and keeps
 * values that exist in several copies in step. The constructor creates the helper objects the
 * record needs throughout and then calls SetDefaultParams, which runs ResetEXIF; ICC profiles,
 * annotations and the EXIF thumbnail are created on first use and may be null until then. Setters
 * mirror a value into its format-specific twins and report resolution changes to the owner, if
 * there is one. Direct field writes bypass that mirroring, so the order of writes and setter calls
 * in the reset and copy methods matters.
 */
#include "imaging/ioparams.h"

#include <algorithm>
#include <ctime>

#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/lzwhooks.h"
#include "imaging/makernote.h"
#include "imaging/iebitmap.h"
#include "imaging/imagingannot.h"
#include "imaging/metadata.h"
#include "imaging/resample.h"
#include "imaging/xmpdicom.h"

// SetDefaultParams applies these two only to a record that has an owner.
int32_t DefaultDpiX = 300;
int32_t DefaultDpiY = 300;
// While this is null, FileTypeStr leaves out the format name and gives just the details.
TFileTypeNameLookup FileTypeNameLookup = nullptr;

// The local calendar date is rebuilt as midnight UTC, so the division by 86400 is exact and
// neither time zone nor daylight saving can shift the day. 25569 is the number of days from
// 1899-12-30 to 1970-01-01: a local date of 1970-01-02 gives 1 + 25569 = 25570.
TDateTime Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::tm date{};
  date.tm_year = local.tm_year;
  date.tm_mon = local.tm_mon;
  date.tm_mday = local.tm_mday;
  return double(timegm(&date) / 86400) + 25569.0;
}

// The four helpers have to exist before SetDefaultParams runs, because it and ResetEXIF use them
// unchecked. The owner pointer may be null and is not owned.
TIOParamsVals::TIOParamsVals(TIOParamsOwner* IEIO)
    : fIEIO(IEIO),
      fJPEG_MarkerList(std::make_unique<TIEMarkerList>()),
      fIPTC_Info(std::make_unique<TIEIPTCInfoList>()),
      fDICOM_Tags(std::make_unique<TIEDICOMTags>()),
      fEXIF_MakerNote(std::make_unique<TIETagsHandler>()) {
  SetDefaultParams();
}

TIOParamsVals::~TIOParamsVals() = default;

void TIOParamsVals::SetDefaultParams() {
  // The plain fields take their defaults; the size of a record without an owner, the JPEG warnings
  // and the media-file delay have none and keep their values.
  const int32_t width = Width, height = Height;
  const int32_t warningTot = JPEG_WarningTot, warningCode = JPEG_WarningCode;
  const int32_t mediaDelay = MEDIAFILE_FrameDelayTime;
  // The whole base part is overwritten at once, so a field added to TIOParamsFields is reset
  // without further code here; one that has to survive must be saved above and put back below.
  static_cast<TIOParamsFields&>(*this) = TIOParamsFields{};
  Width = width;
  Height = height;
  JPEG_WarningTot = warningTot;
  JPEG_WarningCode = warningCode;
  MEDIAFILE_FrameDelayTime = mediaDelay;
  // Any codec hooks set on this record are replaced by the defaults.
  TIFF_LZWDecompFunc = DefaultTIFFLZWDecompFunc;
  TIFF_LZWCompFunc = DefaultTIFFLZWCompFunc;
  GIF_LZWDecompFunc = DefaultGIFLZWDecompFunc;
  GIF_LZWCompFunc = DefaultGIFLZWCompFunc;
  TGA_Date = Today();
  FreeColorMap();
  if (fIEIO) {
    int32_t w = 0, h = 0;
    // When the owner reports no size, the values saved above stay.
    if (fIEIO->OwnerImageSize(w, h)) {
      Width = w;
      Height = h;
    }
    // Each call notifies the owner and fills the EXIF resolution, which ResetEXIF below sets back
    // to 0.
    SetDpiX(DefaultDpiX);
    SetDpiY(DefaultDpiY);
  }
  fImageCount = fTIFF_ImageCount = fGIF_ImageCount = fAVI_FrameCount = 0;
  fGetThumbnail = fJPEG_GetExifThumbnail = fRAW_GetExifThumbnail = false;
  fEnableAdjustOrientation = fTIFF_EnableAdjustOrientation = fJPEG_EnableAdjustOrientation = false;
  SetTIFF_Orientation(1);  // the EXIF reset below sets the EXIF copy back to 0
  SetImageIndex(0);
  // Emptying the list here also removes later EXIF blocks, which ResetEXIF alone would leave.
  fJPEG_MarkerList->Clear();
  fDICOM_Tags->Clear();
  fIPTC_Info->Clear();
  ResetEXIF();
  fImagingAnnot.reset();
  fInputICC.reset();
  fOutputICC.reset();
  fDefaultICC.reset();
}

// Removes the EXIF data but leaves fDpiX, fDpiY and the TIFF orientation as they were. The EXIF
// copies are zeroed directly, since the setters would carry the 0 over to those fields and report
// it to the owner.
void TIOParamsVals::ResetEXIF() {
  static_cast<TIOExifFields&>(*this) = TIOExifFields{};
  fTagged = TIOExifTaggedNumbers{};
  fEXIF_Tags.clear();
  fEXIF_Bitmap.reset();
  fEXIF_Orientation = 0;
  fEXIF_XResolution = 0;
  fEXIF_YResolution = 0;
  fEXIF_MakerNote->Clear();
  // Only the first EXIF block goes with the EXIF fields; later ones stay.
  TIEMarkerList& markers = *fJPEG_MarkerList;
  for (int32_t i = 0; i < markers.Count(); ++i) {
    // APP1 markers (0xE1) can also carry other data such as XMP, so the type alone does not
    // identify an EXIF block.
    if (markers.MarkerType(i) == 0xE1 && IsExifPayload(markers.MarkerData(i), markers.MarkerLength(i))) {
      markers.DeleteMarker(i);
      break;
    }
  }
}

// Drops what describes the picture and keeps how it is coded: compression settings, resolution,
// TIFF orientation and the output and default ICC profiles stay.
void TIOParamsVals::ResetInfo() {
  fIPTC_Info->Clear();
  fJPEG_MarkerList->Clear();
  ResetEXIF();
  GIF_Comments.clear();
  fDICOM_Tags->Clear();
  PNG_TextKeys.clear();
  PNG_TextValues.clear();
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
  TGA_Descriptor.clear();
  TGA_Author.clear();
  TGA_ImageName.clear();
  PXM_Comments.clear();
  XMP_Info.clear();
  ReadNote.clear();
  fInputICC.reset();
  fImagingAnnot.reset();
}

// The record keeps its own owner, which hears of the copied resolution through the DPI setters.
void TIOParamsVals::Assign(const TIOParamsVals& Source) {
  if (&Source == this) return;
  const TIOParamsVals& s = Source;
  // Every plain field but the JPEG warnings and the media-file delay, which are not copied.
  const int32_t warningTot = JPEG_WarningTot, warningCode = JPEG_WarningCode;
  const int32_t mediaDelay = MEDIAFILE_FrameDelayTime;
  static_cast<TIOParamsFields&>(*this) = s;
  static_cast<TIOExifFields&>(*this) = s;
  JPEG_WarningTot = warningTot;
  JPEG_WarningCode = warningCode;
  MEDIAFILE_FrameDelayTime = mediaDelay;
  fTagged = s.fTagged;
  fColorMap = s.fColorMap;
  // These setters also overwrite the EXIF resolutions with whole numbers, so the exact values have
  // to be copied after them, further down. A source with 72 dpi and an EXIF value of 72.5 would
  // otherwise end up with 72.
  SetDpiX(s.fDpiX);
  SetDpiY(s.fDpiY);
  fImageCount = s.fImageCount;
  fTIFF_ImageCount = s.fTIFF_ImageCount;
  fGIF_ImageCount = s.fGIF_ImageCount;
  fAVI_FrameCount = s.fAVI_FrameCount;
  fGetThumbnail = s.fGetThumbnail;
  fEnableAdjustOrientation = s.fEnableAdjustOrientation;
  fTIFF_EnableAdjustOrientation = s.fTIFF_EnableAdjustOrientation;
  fJPEG_EnableAdjustOrientation = s.fJPEG_EnableAdjustOrientation;
  fRAW_GetExifThumbnail = s.fRAW_GetExifThumbnail;
  // Through their accessors, as the copy of each format's fields has always done: both orientations
  // take the source's TIFF orientation, the thumbnail switch follows the JPEG one, and the index
  // fields, written format by format with CUR last, all end as the source's CUR index.
  SetTIFF_Orientation(s.fTIFF_Orientation);
  SetJPEG_GetExifThumbnail(s.fJPEG_GetExifThumbnail);
  SetImageIndex(s.fCUR_ImageIndex);
  fJPEG_MarkerList->Assign(s.fJPEG_MarkerList.get());
  fDICOM_Tags->Assign(s.fDICOM_Tags.get());
  CopyOwnedObjects(s);
  // The list says which of the numbers in fTagged are set, so the two have to be copied together.
  fEXIF_Tags = s.fEXIF_Tags;
  fEXIF_XResolution = s.fEXIF_XResolution;
  fEXIF_YResolution = s.fEXIF_YResolution;
  fEXIF_MakerNote->Assign(*s.fEXIF_MakerNote);
}

// The first call turns "no annotations" into an empty set. Code that just needs to know whether a
// set exists should test the pointer, as CopyOwnedObjects does with its source.
TIEImagingAnnot& TIOParamsVals::ImagingAnnot() {
  if (!fImagingAnnot) fImagingAnnot = std::make_unique<TIEImagingAnnot>();
  return *fImagingAnnot;
}

void TIOParamsVals::CopyOwnedObjects(const TIOParamsVals& s) {
  fIPTC_Info->Assign(s.fIPTC_Info.get());
  // A profile the source has is copied; one it lacks is dropped here too.
  auto copyProfile = [](std::unique_ptr<TIEICC>& own, const std::unique_ptr<TIEICC>& source) {
    if (!source) {
      own.reset();
      return;
    }
    // An existing profile object is reused, so references handed out earlier by the accessors stay
    // valid.
    if (!own) own = std::make_unique<TIEICC>();
    own->Assign(*source);
  };
  copyProfile(fInputICC, s.fInputICC);
  copyProfile(fOutputICC, s.fOutputICC);
  copyProfile(fDefaultICC, s.fDefaultICC);
  if (s.fImagingAnnot) ImagingAnnot().Assign(*s.fImagingAnnot);
  else fImagingAnnot.reset();
  // A thumbnail the source has is copied; without one the own thumbnail stays.
  if (s.fEXIF_Bitmap) CreateEXIF_Bitmap().Assign(s.fEXIF_Bitmap.get());
}

// Copies the settings that decide how pixels are coded, but no resolution, metadata text, profile
// or image index. Fields are listed one by one, so a new coding field has to be added here by
// hand.
void TIOParamsVals::AssignCompressionInfo(const TIOParamsVals& Source) {
  if (&Source == this) return;
  const TIOParamsVals& s = Source;
  BitsPerSample = s.BitsPerSample;
  SamplesPerPixel = s.SamplesPerPixel;
  TIFF_Compression = s.TIFF_Compression;
  TIFF_PhotometInterpret = s.TIFF_PhotometInterpret;
  TIFF_PlanarConf = s.TIFF_PlanarConf;
  // The setter changes the EXIF orientation too, so that value also follows the source.
  SetTIFF_Orientation(s.fTIFF_Orientation);
  TIFF_LZWDecompFunc = s.TIFF_LZWDecompFunc;
  TIFF_LZWCompFunc = s.TIFF_LZWCompFunc;
  fTIFF_EnableAdjustOrientation = s.fTIFF_EnableAdjustOrientation;
  TIFF_JPEGQuality = s.TIFF_JPEGQuality;
  TIFF_JPEGColorSpace = s.TIFF_JPEGColorSpace;
  TIFF_FillOrder = s.TIFF_FillOrder;
  TIFF_ZIPCompression = s.TIFF_ZIPCompression;
  GIF_Interlaced = s.GIF_Interlaced;
  GIF_LZWDecompFunc = s.GIF_LZWDecompFunc;
  GIF_LZWCompFunc = s.GIF_LZWCompFunc;
  JPEG_ColorSpace = s.JPEG_ColorSpace;
  JPEG_Quality = s.JPEG_Quality;
  JPEG_DCTMethod = s.JPEG_DCTMethod;
  JPEG_CromaSubsampling = s.JPEG_CromaSubsampling;
  JPEG_OptimalHuffman = s.JPEG_OptimalHuffman;
  JPEG_Smooth = s.JPEG_Smooth;
  JPEG_Progressive = s.JPEG_Progressive;
  J2000_ColorSpace = s.J2000_ColorSpace;
  J2000_Rate = s.J2000_Rate;
  J2000_ScalableBy = s.J2000_ScalableBy;
  PCX_Version = s.PCX_Version;
  PCX_Compression = s.PCX_Compression;
  BMP_Version = s.BMP_Version;
  BMP_Compression = s.BMP_Compression;
  BMP_HandleTransparency = s.BMP_HandleTransparency;
  PNG_Interlaced = s.PNG_Interlaced;
  PNG_Filter = s.PNG_Filter;
  PNG_Compression = s.PNG_Compression;
  TGA_Compressed = s.TGA_Compressed;
  TGA_GrayLevel = s.TGA_GrayLevel;
  PS_Compression = s.PS_Compression;
  PDF_Compression = s.PDF_Compression;
}

// --- Accessors with side effects

void TIOParamsVals::SetDpiX(int32_t Value) {
  fDpiX = Value;
  fEXIF_XResolution = Value;
  // The owner gets both values, the vertical one as it stands at this moment.
  if (fIEIO) fIEIO->OwnerDpiChanged(fDpiX, fDpiY);
}

void TIOParamsVals::SetDpiY(int32_t Value) {
  fDpiY = Value;
  fEXIF_YResolution = Value;
  if (fIEIO) fIEIO->OwnerDpiChanged(fDpiX, fDpiY);
}

// An owner is told twice: going from 300 x 300 to 72 it first sees 72 x 300, then 72 x 72.
void TIOParamsVals::SetDpi(int32_t Value) {
  SetDpiX(Value);
  SetDpiY(Value);
}

void TIOParamsVals::SetEXIF_XResolution(double Value) {
  SetDpiX(ClampTrunc(Value));  // a resolution from a file can be anything, NaN included
  // SetDpiX has just put the whole number here, so the exact value must be written after it.
  fEXIF_XResolution = Value;
}

void TIOParamsVals::SetEXIF_YResolution(double Value) {
  SetDpiY(ClampTrunc(Value));
  fEXIF_YResolution = Value;
}

// The index fields move together, so a format's own field and the general one give the same page.
void TIOParamsVals::SetImageIndex(int32_t Value) {
  fImageIndex = fTIFF_ImageIndex = fDCX_ImageIndex = fGIF_ImageIndex = fICO_ImageIndex = fCUR_ImageIndex = Value;
}

void TIOParamsVals::SetImageCount(int32_t Value) {
  fImageCount = fTIFF_ImageCount = fAVI_FrameCount = fGIF_ImageCount = fMEDIAFILE_FrameCount = Value;
}

void TIOParamsVals::SetGetThumbnail(bool Value) {
  fGetThumbnail = fJPEG_GetExifThumbnail = fRAW_GetExifThumbnail = Value;
}

// Takes the general switch along but leaves the RAW one alone, unlike SetGetThumbnail.
void TIOParamsVals::SetJPEG_GetExifThumbnail(bool Value) { fJPEG_GetExifThumbnail = fGetThumbnail = Value; }

void TIOParamsVals::SetEnableAdjustOrientation(bool Value) {
  fEnableAdjustOrientation = fTIFF_EnableAdjustOrientation = fJPEG_EnableAdjustOrientation = Value;
}

// The two orientations are made equal here; ResetEXIF parts them again by zeroing just the EXIF
// one.
void TIOParamsVals::SetTIFF_Orientation(int32_t Value) { fTIFF_Orientation = fEXIF_Orientation = Value; }

TIEICC& TIOParamsVals::InputICCProfile() {
  if (!fInputICC) fInputICC = std::make_unique<TIEICC>();
  return *fInputICC;
}

// A newly created output profile is filled with sRGB, whereas the input and default profiles start
// as constructed.
TIEICC& TIOParamsVals::OutputICCProfile() {
  if (!fOutputICC) {
    fOutputICC = std::make_unique<TIEICC>();
    fOutputICC->Assign_sRGBProfile();
  }
  return *fOutputICC;
}

TIEICC& TIOParamsVals::DefaultICCProfile() {
  if (!fDefaultICC) fDefaultICC = std::make_unique<TIEICC>();
  return *fDefaultICC;
}

// References obtained earlier from InputICCProfile are invalid after this.
void TIOParamsVals::FreeInputICCProfile() { fInputICC.reset(); }

// An existing bitmap is returned with its content, so a caller must not count on an empty one.
TIEBitmap& TIOParamsVals::CreateEXIF_Bitmap() {
  if (!fEXIF_Bitmap) fEXIF_Bitmap = std::make_unique<TIEBitmap>();
  return *fEXIF_Bitmap;
}

void TIOParamsVals::FreeEXIF_Bitmap() { fEXIF_Bitmap.reset(); }

// Works on a separate bitmap, so the owner's image is untouched and a failed copy or resize leaves
// the previous thumbnail in place. Without an owner, or with an empty image, it returns false
// before changing anything.
bool TIOParamsVals::UpdateEXIFThumbnail() {
  constexpr int32_t kThumbnailWidth = 160;
  TIEBitmap* image = fIEIO ? fIEIO->OwnerImage() : nullptr;
  if (!image || image->IsEmpty()) return false;
  // Adding half the width rounds to the nearest row: 4000 x 3000 gives (480000 + 2000) / 4000 =
  // 120. The product is formed in 64 bits because height times 160 can exceed 32.
  const int64_t h = (int64_t(image->Height()) * kThumbnailWidth + image->Width() / 2) / image->Width();
  // A very wide image would round to no rows: 10000 x 20 gives 8200 / 10000 = 0, which is raised
  // to 1.
  const int32_t height = int32_t(std::clamp<int64_t>(h, 1, INT32_MAX));
  TIEBitmap thumbnail;
  if (!thumbnail.Assign(image) || !IEResampleBitmap(thumbnail, kThumbnailWidth, height, rfTriangle)) return false;
  return CreateEXIF_Bitmap().Assign(&thumbnail);
}

// A tag already listed is not added again, so RemoveEXIFTag can stop at the first match.
void TIOParamsVals::AddEXIFTag(int32_t Tag) {
  if (std::find(fEXIF_Tags.begin(), fEXIF_Tags.end(), Tag) == fEXIF_Tags.end()) fEXIF_Tags.push_back(Tag);
}

void TIOParamsVals::RemoveEXIFTag(int32_t Tag) {
  const auto it = std::find(fEXIF_Tags.begin(), fEXIF_Tags.end(), Tag);
  if (it != fEXIF_Tags.end()) fEXIF_Tags.erase(it);
}

// Stores a number and keeps the tag list in step with it: a value exactly equal to Unset means the
// tag is absent. SetEXIF_FNumber(2.8) lists tag 33437, and SetEXIF_FNumber(-1) takes it off again.
template <typename T>
void TIOParamsVals::SetTaggedNumber(T& Field, T Value, int32_t Tag, T Unset) {
  Field = Value;
  if (Value == Unset) RemoveEXIFTag(Tag);
  else AddEXIFTag(Tag);
}

// The name is pasted into both the setter and the field, so each entry needs a member of fTagged
// called f plus that name, and a declared setter of the same type.
#define IE_EXIF_TAGGED_SETTER(Type, Name, Tag, Unset) \
  void TIOParamsVals::Set##Name(Type Value) { SetTaggedNumber<Type>(fTagged.f##Name, Value, Tag, Unset); }
// The last number marks "not set", so it has to lie outside the real readings. Brightness and
// exposure bias can be negative, which rules out -1 for them; they use -1000.
IE_EXIF_TAGGED_SETTER(double, EXIF_ExposureTime, 33434, -1)
IE_EXIF_TAGGED_SETTER(double, EXIF_FNumber, 33437, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_ExposureProgram, 34850, -1)
IE_EXIF_TAGGED_SETTER(double, EXIF_CompressedBitsPerPixel, 37122, 0)
IE_EXIF_TAGGED_SETTER(double, EXIF_ShutterSpeedValue, 37377, -1)
IE_EXIF_TAGGED_SETTER(double, EXIF_ApertureValue, 37378, -1)
IE_EXIF_TAGGED_SETTER(double, EXIF_BrightnessValue, 37379, -1000)
IE_EXIF_TAGGED_SETTER(double, EXIF_ExposureBiasValue, 37380, -1000)
IE_EXIF_TAGGED_SETTER(double, EXIF_MaxApertureValue, 37381, -1000)
IE_EXIF_TAGGED_SETTER(double, EXIF_SubjectDistance, 37382, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_MeteringMode, 37383, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_LightSource, 37384, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_Flash, 37385, -1)
IE_EXIF_TAGGED_SETTER(double, EXIF_FocalLength, 37386, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_ColorSpace, 40961, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_ExifImageWidth, 40962, 0)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_ExifImageHeight, 40963, 0)
IE_EXIF_TAGGED_SETTER(double, EXIF_FocalPlaneXResolution, 41486, -1)
IE_EXIF_TAGGED_SETTER(double, EXIF_FocalPlaneYResolution, 41487, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_FocalPlaneResolutionUnit, 41488, -1)
IE_EXIF_TAGGED_SETTER(double, EXIF_ExposureIndex, 41493, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_SensingMethod, 41495, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_FileSource, 41728, -1)
IE_EXIF_TAGGED_SETTER(int32_t, EXIF_SceneType, 41729, -1)
#undef IE_EXIF_TAGGED_SETTER

std::string TIOParamsVals::FileTypeStr() const {
  std::string s;
  std::string fullName, firstExt;
  // If the lookup is missing or fails, the text starts empty and the result is just the detail,
  // with its leading space.
  if (FileTypeNameLookup && FileTypeNameLookup(FileType, fullName, firstExt))
    s = fullName + " (" + UpperCaseA(firstExt) + ")";
  switch (FileType) {
    case 1: {
      static const char* const kTiff[] = {" Uncompressed", " Huffman", " Group 3 Fax", " Group 3 Fax 2D",
                                          " Group 4 Fax", " LZW", " Jpeg v.5", " Jpeg", " PackBits RLE",
                                          " ZIP", " Deflate"};
      // The table is indexed by the compression value, so its order must follow the constants; 5
      // gives " LZW". A value outside the table adds nothing.
      if (TIFF_Compression >= 0 && TIFF_Compression <= ioTIFF_DEFLATE) s += kTiff[TIFF_Compression];
      break;
    }
    case 2:
      if (GIF_Interlaced) s += " Interlaced";
      break;
    case 3: {
      static const char* const kJpeg[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
      // Index 0 is a valid value whose entry is empty, so it adds no text.
      if (JPEG_ColorSpace >= 0 && JPEG_ColorSpace <= ioJPEG_YCbCrK) s += kJpeg[JPEG_ColorSpace];
      break;
    }
    case 4:
      if (PCX_Compression == ioPCX_UNCOMPRESSED) s += " Uncompressed";
      break;
    case 5: {
      static const char* const kBmp[] = {" ver.1", " ver.3", " OS/2 v.1", " OS/2 v.2"};
      if (BMP_Version >= 0 && BMP_Version <= ioBMP_BMOS2V2) s += kBmp[BMP_Version];
      break;
    }
    case 8:
      if (PNG_Interlaced) s += " Interlaced";
      break;
    case 11:
      s += TGA_Compressed ? " Compressed" : " Uncompressed";
      break;
    // Both file types use the same colour-space field and so share one table.
    case 13:
    case 14: {
      static const char* const kJ2k[] = {" Gray level", " RGB", " YCbCr"};
      if (J2000_ColorSpace >= 0 && J2000_ColorSpace <= ioJ2000_YCbCr) s += kJ2k[J2000_ColorSpace];
      break;
    }
    case 20:
      s += " (" + RAW_Camera + ")";
      break;
    default:
      break;
  }
  return s;
}
