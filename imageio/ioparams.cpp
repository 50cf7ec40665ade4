/*
 * Keeps the settings and metadata that go with an image file: it sets them to defaults, clears
 * them, copies them between objects and describes the file type as text. The constructor builds
 * the owned containers and then runs SetDefaultParams, which leaves the EXIF part to ResetEXIF.
 * Values stored in several places, such as resolution, image index and orientation, have setters
 * that write the linked fields together, and a resolution change is also reported to the owner if
 * there is one. Since those setters overwrite their partners, the order of calls matters when
 * resetting and copying. ICC profiles and the EXIF thumbnail are created on demand, and a tag list
 * records which of the tagged EXIF numbers are set.
 */
#include "imageio/ioparams.h"

#include <algorithm>
#include <ctime>

#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/xmpdicom.h"

// Both defaults are read when SetDefaultParams runs on an object with an owner, so a change here
// affects later resets and leaves existing objects as they are.
int32_t DefaultDpiX = 300;
int32_t DefaultDpiY = 300;
// May stay null: FileTypeStr tests it before the call and then builds its text without a type
// name.
TFileTypeNameLookup FileTypeNameLookup = nullptr;

namespace {
// Today's local date without time of day, as days since 1899-12-30.
TDateTime Today() {
  // The date is taken in local time, so the result changes at local midnight and not at midnight
  // UTC.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Only year, month and day are carried over. The time fields stay zero, so timegm, which applies
  // no zone or daylight saving shift, returns a midnight and the division by 86400 leaves no
  // remainder.
  std::tm date{};
  date.tm_year = local.tm_year;
  date.tm_mon = local.tm_mon;
  date.tm_mday = local.tm_mday;
  // 25569 is the number of days from 1899-12-30 to 1970-01-01. For 2000-01-01 timegm gives
  // 946684800, which is 10957 days, and the result is 36526.
  return double(timegm(&date) / 86400) + 25569.0;
}
}  // namespace

// The owner may be null. The three containers have to exist before the body runs, because
// SetDefaultParams and ResetEXIF use them without a null check; no method here releases or
// replaces them afterwards.
TIOParamsVals::TIOParamsVals(TIOParamsOwner* IEIO)
    : fIEIO(IEIO),
      fJPEG_MarkerList(std::make_unique<TIEMarkerList>()),
      fIPTC_Info(std::make_unique<TIEIPTCInfoList>()),
      fDICOM_Tags(std::make_unique<TIEDICOMTags>()) {
  SetDefaultParams();
}

// Defined in this file, where the included headers supply the full types that unique_ptr needs to
// delete its objects.
TIOParamsVals::~TIOParamsVals() = default;

// Returns the object to its starting state, dropping metadata, profiles and the thumbnail. Without
// an owner, Width, Height and the DPI values are left as they were. With one, the two DPI setters
// each call back into the owner, so a reset is visible outside this object.
void TIOParamsVals::SetDefaultParams() {
  FreeColorMap();
  FileName.clear();
  FileType = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  IsNativePixelFormat = false;
  if (fIEIO) {
    // The size goes through locals, so Width and Height keep their old values when the owner
    // reports that it has no size to give.
    int32_t w = 0, h = 0;
    if (fIEIO->OwnerImageSize(w, h)) {
      Width = w;
      Height = h;
    }
    // The owner is notified twice here, the first time with the new X value beside the old Y
    // value. The setters also fill the EXIF resolution, which ResetEXIF sets back to 0 further
    // down.
    SetDpiX(DefaultDpiX);
    SetDpiY(DefaultDpiY);
  }
  fImageIndex = 0;
  fImageCount = 0;
  fGetThumbnail = false;
  IsResource = false;
  fEnableAdjustOrientation = false;

  // GIF
  GIF_Version = "GIF89a";
  GIF_XPos = GIF_YPos = GIF_DelayTime = 0;
  GIF_FlagTranspColor = false;
  GIF_TranspColor = TRGB{};
  GIF_Interlaced = false;
  GIF_WinWidth = GIF_WinHeight = 0;
  GIF_Background = TRGB{};
  GIF_Ratio = 0;
  GIF_Comments.clear();
  GIF_Action = ioGIF_DrawBackground;
  // A reset also drops LZW functions that a caller installed on this object and returns to the
  // defaults; the TIFF pair below is treated the same way.
  GIF_LZWDecompFunc = DefaultGIFLZWDecompFunc;
  GIF_LZWCompFunc = DefaultGIFLZWCompFunc;
  fGIF_ImageCount = 0;
  // TIFF
  TIFF_Compression = ioTIFF_UNCOMPRESSED;
  TIFF_SubIndex = -1;
  TIFF_PhotometInterpret = ioTIFF_RGB;
  TIFF_PlanarConf = 1;
  TIFF_XPos = TIFF_YPos = 0;
  TIFF_GetTile = -1;
  TIFF_DocumentName.clear();
  TIFF_ImageDescription.clear();
  TIFF_PageName.clear();
  TIFF_PageNumber = TIFF_PageCount = -1;
  // Writes 1 to the EXIF orientation as well. The later ResetEXIF call turns that copy into 0, so
  // a reset ends with 1 for TIFF and 0 for EXIF.
  SetTIFF_Orientation(1);
  TIFF_LZWDecompFunc = DefaultTIFFLZWDecompFunc;
  TIFF_LZWCompFunc = DefaultTIFFLZWCompFunc;
  fTIFF_EnableAdjustOrientation = false;
  TIFF_JPEGQuality = 80;
  TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  TIFF_ZIPCompression = 1;
  fTIFF_ImageCount = 0;
  TIFF_FillOrder = 1;
  TIFF_ByteOrder = ioLittleEndian;
  // JPEG
  JPEG_ColorSpace = ioJPEG_YCbCr;
  JPEG_Quality = 80;
  JPEG_DCTMethod = ioJPEG_ISLOW;
  JPEG_CromaSubsampling = ioJPEG_HIGH;
  JPEG_OptimalHuffman = false;
  JPEG_Smooth = 0;
  JPEG_Progressive = false;
  JPEG_Scale = ioJPEG_FULLSIZE;
  fJPEG_MarkerList->Clear();
  JPEG_Scale_Used = 1;
  fJPEG_EnableAdjustOrientation = false;
  fJPEG_GetExifThumbnail = false;
  OriginalWidth = OriginalHeight = 0;
  // JPEG 2000, BMP, PCX
  J2000_ColorSpace = ioJ2000_RGB;
  J2000_Rate = 1.0;
  J2000_ScalableBy = ioJ2000_Rate;
  BMP_Version = ioBMP_BM3;
  BMP_Compression = ioBMP_UNCOMPRESSED;
  BMP_HandleTransparency = false;
  PCX_Version = 5;
  PCX_Compression = ioPCX_RLE;
  // ICO, CUR
  ICO_Background = CUR_Background = TRGB{255, 255, 255};
  // All slots are emptied first, so that sizes from an earlier use can't survive behind the single
  // default entry of 64 x 64 at 8 bits.
  for (auto& s : ICO_Sizes) s = TIOICOSize{};
  for (auto& b : ICO_BitCount) b = 0;
  ICO_Sizes[0] = TIOICOSize{64, 64};
  ICO_BitCount[0] = 8;
  CUR_XHotSpot = CUR_YHotSpot = 0;
  // PNG, DICOM, PSD, HD Photo, TGA, AVI
  PNG_Interlaced = false;
  PNG_Background = TRGB{};
  PNG_Filter = ioPNG_FILTER_NONE;
  PNG_Compression = 5;
  PNG_TextKeys.clear();
  PNG_TextValues.clear();
  fDICOM_Tags->Clear();
  PSD_LoadLayers = false;
  PSD_ReplaceLayers = true;
  PSD_HasPremultipliedAlpha = false;
  HDP_ImageQuality = 0.9;
  HDP_Lossless = false;
  TGA_XPos = TGA_YPos = 0;
  TGA_Compressed = true;
  TGA_Descriptor.clear();
  TGA_Author.clear();
  TGA_ImageName.clear();
  // The date is fixed at the moment of the reset and is not refreshed later, so an object kept
  // past midnight still holds the earlier day.
  TGA_Date = Today();
  TGA_Background = TRGB{};
  TGA_AspectRatio = 1.0;
  TGA_Gamma = 2.2;
  TGA_GrayLevel = false;
  fAVI_FrameCount = 0;
  AVI_FrameDelayTime = 0;
  // Covers the per-format indexes too, which the plain assignment to fImageIndex above does not
  // reach.
  SetImageIndex(0);

  fIPTC_Info->Clear();
  PXM_Comments.clear();
  // Must come after the DPI and orientation setters. Run before them, it would have its cleared
  // EXIF values filled in again, with the default resolution and orientation 1, and the fields
  // would no longer read as unset.
  ResetEXIF();

  // PS, PDF
  PS_PaperWidth = 595;
  PS_PaperHeight = 842;
  PS_Compression = ioPS_G4FAX;
  PS_Title = "No Title";
  PDF_PaperWidth = 595;
  PDF_PaperHeight = 842;
  PDF_Compression = ioPDF_G4FAX;
  PDF_Title.clear();
  PDF_Author.clear();
  PDF_Subject.clear();
  PDF_Keywords.clear();
  PDF_Creator.clear();
  PDF_Producer.clear();
  // References obtained earlier from the profile accessors are invalid from here on. The next call
  // to an accessor builds a new object, which for the output profile means sRGB again.
  fInputICC.reset();
  fOutputICC.reset();
  fDefaultICC.reset();
  // Camera RAW, raw pixel data
  RAW_HalfSize = false;
  RAW_Gamma = 0.6;
  RAW_Bright = 1.0;
  RAW_RedScale = 1.0;
  RAW_BlueScale = 1.0;
  RAW_QuickInterpolate = true;
  RAW_UseAutoWB = false;
  RAW_UseCameraWB = false;
  RAW_FourColorRGB = false;
  RAW_Camera.clear();
  fRAW_GetExifThumbnail = false;
  RAW_AutoAdjustColors = false;
  RAW_ExtraParams.clear();
  BMPRAW_ChannelOrder = coRGB;
  BMPRAW_Planes = plInterleaved;
  BMPRAW_RowAlign = 8;
  BMPRAW_HeaderSize = 0;
  BMPRAW_DataFormat = dfBinary;
  XMP_Info.clear();
}

// Brings the EXIF and GPS fields to their unset values and empties the tag list in the same pass.
// The fields are written directly and not through their setters: SetEXIF_XResolution would change
// the DPI and notify the owner, and SetTIFF_Orientation would change the TIFF orientation. Both of
// those survive this call.
void TIOParamsVals::ResetEXIF() {
  fEXIF_Tags.clear();
  EXIF_HasEXIFData = false;
  fEXIF_Bitmap.reset();
  fEXIF_Orientation = 0;
  EXIF_ImageDescription.clear();
  EXIF_Make.clear();
  EXIF_Model.clear();
  fEXIF_XResolution = 0;
  fEXIF_YResolution = 0;
  EXIF_ResolutionUnit = 0;
  EXIF_Software.clear();
  EXIF_Artist.clear();
  EXIF_DateTime.clear();
  std::fill(std::begin(EXIF_WhitePoint), std::end(EXIF_WhitePoint), -1.0);
  std::fill(std::begin(EXIF_PrimaryChromaticities), std::end(EXIF_PrimaryChromaticities), -1.0);
  std::fill(std::begin(EXIF_YCbCrCoefficients), std::end(EXIF_YCbCrCoefficients), -1.0);
  EXIF_YCbCrPositioning = -1;
  std::fill(std::begin(EXIF_ReferenceBlackWhite), std::end(EXIF_ReferenceBlackWhite), -1.0);
  EXIF_Copyright.clear();
  // For the numbers that have a tagged setter, the value written here must equal the Unset
  // argument in the setter table near the end of the file. If the two differ, a field could look
  // unset while its tag is listed, or the reverse.
  fEXIF_ExposureTime = -1;
  fEXIF_FNumber = -1;
  fEXIF_ExposureProgram = -1;
  EXIF_ISOSpeedRatings[0] = EXIF_ISOSpeedRatings[1] = 0;
  EXIF_ExifVersion.clear();
  EXIF_DateTimeOriginal.clear();
  EXIF_DateTimeDigitized.clear();
  fEXIF_CompressedBitsPerPixel = 0;
  fEXIF_ShutterSpeedValue = -1;
  fEXIF_ApertureValue = -1;
  // The unset mark is -1000 because -1 can be a real reading here: an exposure bias of -1 EV is an
  // ordinary camera setting.
  fEXIF_BrightnessValue = -1000;
  fEXIF_ExposureBiasValue = -1000;
  fEXIF_MaxApertureValue = -1000;
  fEXIF_SubjectDistance = -1;
  fEXIF_MeteringMode = -1;
  fEXIF_LightSource = -1;
  fEXIF_Flash = -1;
  fEXIF_FocalLength = -1;
  EXIF_SubsecTime.clear();
  EXIF_SubsecTimeOriginal.clear();
  EXIF_SubsecTimeDigitized.clear();
  EXIF_FlashPixVersion.clear();
  fEXIF_ColorSpace = -1;
  fEXIF_ExifImageWidth = 0;
  fEXIF_ExifImageHeight = 0;
  EXIF_RelatedSoundFile.clear();
  fEXIF_FocalPlaneXResolution = -1;
  fEXIF_FocalPlaneYResolution = -1;
  fEXIF_FocalPlaneResolutionUnit = -1;
  fEXIF_ExposureIndex = -1;
  fEXIF_SensingMethod = -1;
  fEXIF_FileSource = -1;
  fEXIF_SceneType = -1;
  EXIF_UserComment.clear();
  EXIF_UserCommentCode.clear();
  // The camera maker note is cleared here once the EXIF block reader keeps one.
  EXIF_XPRating = -1;
  EXIF_XPTitle.clear();
  EXIF_XPComment.clear();
  EXIF_XPAuthor.clear();
  EXIF_XPKeywords.clear();
  EXIF_XPSubject.clear();
  EXIF_ExposureMode = -1;
  EXIF_WhiteBalance = -1;
  EXIF_DigitalZoomRatio = -1;
  EXIF_FocalLengthIn35mmFilm = EXIF_SceneCaptureType = EXIF_GainControl = EXIF_Contrast = EXIF_Saturation =
      EXIF_Sharpness = EXIF_SubjectDistanceRange = -1;
  EXIF_ImageUniqueID.clear();
  for (std::string* s : {&EXIF_GPSVersionID, &EXIF_GPSLatitudeRef, &EXIF_GPSLongitudeRef, &EXIF_GPSAltitudeRef,
                         &EXIF_GPSSatellites, &EXIF_GPSStatus, &EXIF_GPSMeasureMode, &EXIF_GPSSpeedRef,
                         &EXIF_GPSTrackRef, &EXIF_GPSImgDirectionRef, &EXIF_GPSMapDatum, &EXIF_GPSDestLatitudeRef,
                         &EXIF_GPSDestLongitudeRef, &EXIF_GPSDestBearingRef, &EXIF_GPSDestDistanceRef,
                         &EXIF_GPSDateStamp})
    s->clear();
  // Zero is also a valid coordinate, so a cleared number by itself does not tell an unset position
  // from one on the equator or the prime meridian.
  for (double* d : {&EXIF_GPSLatitudeDegrees, &EXIF_GPSLatitudeMinutes, &EXIF_GPSLatitudeSeconds,
                    &EXIF_GPSLongitudeDegrees, &EXIF_GPSLongitudeMinutes, &EXIF_GPSLongitudeSeconds,
                    &EXIF_GPSAltitude, &EXIF_GPSTimeStampHour, &EXIF_GPSTimeStampMinute, &EXIF_GPSTimeStampSecond,
                    &EXIF_GPSDOP, &EXIF_GPSSpeed, &EXIF_GPSTrack, &EXIF_GPSImgDirection,
                    &EXIF_GPSDestLatitudeDegrees, &EXIF_GPSDestLatitudeMinutes, &EXIF_GPSDestLatitudeSeconds,
                    &EXIF_GPSDestLongitudeDegrees, &EXIF_GPSDestLongitudeMinutes, &EXIF_GPSDestLongitudeSeconds,
                    &EXIF_GPSDestBearing, &EXIF_GPSDestDistance})
    *d = 0;
  // Only the first EXIF block goes with the EXIF fields; later ones stay.
  TIEMarkerList& markers = *fJPEG_MarkerList;
  // The marker type alone is not enough, since JPEG files use 0xE1 (APP1) for XMP as well as EXIF;
  // the payload test keeps XMP blocks in the list. Leaving the loop right after the deletion also
  // means that the shifted indexes are never used.
  for (int32_t i = 0; i < markers.Count(); ++i) {
    if (markers.MarkerType(i) == 0xE1 && IsExifPayload(markers.MarkerData(i), markers.MarkerLength(i))) {
      markers.DeleteMarker(i);
      break;
    }
  }
}

// Clears what describes the picture and keeps how it is to be written: compression settings, size,
// DPI and the output and default profiles stay. The input profile goes, since it belongs to the
// image that was read.
void TIOParamsVals::ResetInfo() {
  fIPTC_Info->Clear();
  fJPEG_MarkerList->Clear();
  // The marker list is already empty at this point, so the marker search inside ResetEXIF has
  // nothing to remove; the call is needed for the fields, the tag list and the thumbnail.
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
  fInputICC.reset();
}

// Copies the values but not the owner link, so this object goes on reporting to its own owner.
// Several steps use setters that also write linked fields, and a later plain assignment then puts
// the exact source value in place; moving such lines can change the result.
void TIOParamsVals::Assign(const TIOParamsVals& Source) {
  // Without this exit a self-assignment would notify the owner for nothing and ask the containers
  // to copy from themselves.
  if (&Source == this) return;
  const TIOParamsVals& s = Source;
  // 1. Size, layout, resolution, palette
  FileName = s.FileName;
  FileType = s.FileType;
  BitsPerSample = s.BitsPerSample;
  SamplesPerPixel = s.SamplesPerPixel;
  Width = s.Width;
  Height = s.Height;
  // Tells this object's owner about the new resolution and stores the whole number in the EXIF
  // resolution too. The precise EXIF value is copied further down and has to stay after this call.
  SetDpiX(s.fDpiX);
  SetDpiY(s.fDpiY);
  IsNativePixelFormat = s.IsNativePixelFormat;
  fColorMap = s.fColorMap;
  // 2. Common plain fields
  fImageIndex = s.fImageIndex;
  fImageCount = s.fImageCount;
  fGetThumbnail = s.fGetThumbnail;
  IsResource = s.IsResource;
  fEnableAdjustOrientation = s.fEnableAdjustOrientation;
  OriginalWidth = s.OriginalWidth;
  OriginalHeight = s.OriginalHeight;
  // 3. Formats
  TIFF_Compression = s.TIFF_Compression;
  // Each SetImageIndex call in this method writes all the index fields, so the last one, with the
  // CUR index, decides them. The setter gives them a common value, so the source's indexes
  // normally agree.
  SetImageIndex(s.fTIFF_ImageIndex);
  TIFF_SubIndex = s.TIFF_SubIndex;
  TIFF_PhotometInterpret = s.TIFF_PhotometInterpret;
  TIFF_PlanarConf = s.TIFF_PlanarConf;
  TIFF_XPos = s.TIFF_XPos;
  TIFF_YPos = s.TIFF_YPos;
  TIFF_GetTile = s.TIFF_GetTile;
  TIFF_DocumentName = s.TIFF_DocumentName;
  TIFF_ImageDescription = s.TIFF_ImageDescription;
  TIFF_PageName = s.TIFF_PageName;
  TIFF_PageNumber = s.TIFF_PageNumber;
  TIFF_PageCount = s.TIFF_PageCount;
  // This is also what sets the EXIF orientation of the copy, which takes the source's TIFF value;
  // there is no separate assignment for it below.
  SetTIFF_Orientation(s.fTIFF_Orientation);
  TIFF_LZWDecompFunc = s.TIFF_LZWDecompFunc;
  TIFF_LZWCompFunc = s.TIFF_LZWCompFunc;
  fTIFF_EnableAdjustOrientation = s.fTIFF_EnableAdjustOrientation;
  TIFF_JPEGQuality = s.TIFF_JPEGQuality;
  TIFF_JPEGColorSpace = s.TIFF_JPEGColorSpace;
  TIFF_ZIPCompression = s.TIFF_ZIPCompression;
  fTIFF_ImageCount = s.fTIFF_ImageCount;
  TIFF_FillOrder = s.TIFF_FillOrder;
  TIFF_ByteOrder = s.TIFF_ByteOrder;
  GIF_Version = s.GIF_Version;
  SetImageIndex(s.fGIF_ImageIndex);
  GIF_XPos = s.GIF_XPos;
  GIF_YPos = s.GIF_YPos;
  GIF_DelayTime = s.GIF_DelayTime;
  GIF_FlagTranspColor = s.GIF_FlagTranspColor;
  GIF_TranspColor = s.GIF_TranspColor;
  GIF_Interlaced = s.GIF_Interlaced;
  GIF_WinWidth = s.GIF_WinWidth;
  GIF_WinHeight = s.GIF_WinHeight;
  GIF_Background = s.GIF_Background;
  GIF_Ratio = s.GIF_Ratio;
  GIF_Comments = s.GIF_Comments;
  GIF_Action = s.GIF_Action;
  GIF_LZWDecompFunc = s.GIF_LZWDecompFunc;
  GIF_LZWCompFunc = s.GIF_LZWCompFunc;
  fGIF_ImageCount = s.fGIF_ImageCount;
  SetImageIndex(s.fDCX_ImageIndex);
  JPEG_ColorSpace = s.JPEG_ColorSpace;
  JPEG_Quality = s.JPEG_Quality;
  JPEG_DCTMethod = s.JPEG_DCTMethod;
  JPEG_CromaSubsampling = s.JPEG_CromaSubsampling;
  JPEG_OptimalHuffman = s.JPEG_OptimalHuffman;
  JPEG_Smooth = s.JPEG_Smooth;
  JPEG_Progressive = s.JPEG_Progressive;
  JPEG_Scale = s.JPEG_Scale;
  // The contents are copied into this object's own list. The two objects never share a list, so
  // either can be changed or destroyed without touching the other.
  fJPEG_MarkerList->Assign(s.fJPEG_MarkerList.get());
  JPEG_Scale_Used = s.JPEG_Scale_Used;
  fJPEG_EnableAdjustOrientation = s.fJPEG_EnableAdjustOrientation;
  // Also overwrites fGetThumbnail, which was copied above, with the JPEG flag. The RAW flag is not
  // affected and is copied on its own further down.
  SetJPEG_GetExifThumbnail(s.fJPEG_GetExifThumbnail);
  J2000_ColorSpace = s.J2000_ColorSpace;
  J2000_Rate = s.J2000_Rate;
  J2000_ScalableBy = s.J2000_ScalableBy;
  PCX_Version = s.PCX_Version;
  PCX_Compression = s.PCX_Compression;
  BMP_Version = s.BMP_Version;
  BMP_Compression = s.BMP_Compression;
  BMP_HandleTransparency = s.BMP_HandleTransparency;
  SetImageIndex(s.fICO_ImageIndex);
  ICO_Background = s.ICO_Background;
  std::copy(std::begin(s.ICO_Sizes), std::end(s.ICO_Sizes), std::begin(ICO_Sizes));
  std::copy(std::begin(s.ICO_BitCount), std::end(s.ICO_BitCount), std::begin(ICO_BitCount));
  SetImageIndex(s.fCUR_ImageIndex);
  CUR_XHotSpot = s.CUR_XHotSpot;
  CUR_YHotSpot = s.CUR_YHotSpot;
  CUR_Background = s.CUR_Background;
  PNG_Interlaced = s.PNG_Interlaced;
  PNG_Background = s.PNG_Background;
  PNG_Filter = s.PNG_Filter;
  PNG_Compression = s.PNG_Compression;
  PNG_TextKeys = s.PNG_TextKeys;
  PNG_TextValues = s.PNG_TextValues;
  fDICOM_Tags->Assign(s.fDICOM_Tags.get());
  PSD_LoadLayers = s.PSD_LoadLayers;
  PSD_ReplaceLayers = s.PSD_ReplaceLayers;
  PSD_HasPremultipliedAlpha = s.PSD_HasPremultipliedAlpha;
  HDP_ImageQuality = s.HDP_ImageQuality;
  HDP_Lossless = s.HDP_Lossless;
  TGA_XPos = s.TGA_XPos;
  TGA_YPos = s.TGA_YPos;
  TGA_Compressed = s.TGA_Compressed;
  TGA_Descriptor = s.TGA_Descriptor;
  TGA_Author = s.TGA_Author;
  TGA_Date = s.TGA_Date;
  TGA_ImageName = s.TGA_ImageName;
  TGA_Background = s.TGA_Background;
  TGA_AspectRatio = s.TGA_AspectRatio;
  TGA_Gamma = s.TGA_Gamma;
  TGA_GrayLevel = s.TGA_GrayLevel;
  fAVI_FrameCount = s.fAVI_FrameCount;
  AVI_FrameDelayTime = s.AVI_FrameDelayTime;
  // 4., 5. Metadata containers, profiles, EXIF list and thumbnail
  CopyOwnedObjects(s);
  PXM_Comments = s.PXM_Comments;
  // The list is taken over whole, and the matching numbers below are assigned directly. Going
  // through the tagged setters would search the list again for each number without changing the
  // outcome.
  fEXIF_Tags = s.fEXIF_Tags;
  EXIF_HasEXIFData = s.EXIF_HasEXIFData;
  // 6. EXIF and GPS fields (the orientation came with the TIFF fields)
  EXIF_ImageDescription = s.EXIF_ImageDescription;
  EXIF_Make = s.EXIF_Make;
  EXIF_Model = s.EXIF_Model;
  // Replaces the whole number that SetDpiX left here. A source with 72.5 gives 72.5 in the copy,
  // while the DPI field stays an integer.
  fEXIF_XResolution = s.fEXIF_XResolution;
  fEXIF_YResolution = s.fEXIF_YResolution;
  EXIF_ResolutionUnit = s.EXIF_ResolutionUnit;
  EXIF_Software = s.EXIF_Software;
  EXIF_Artist = s.EXIF_Artist;
  EXIF_DateTime = s.EXIF_DateTime;
  std::copy(std::begin(s.EXIF_WhitePoint), std::end(s.EXIF_WhitePoint), std::begin(EXIF_WhitePoint));
  std::copy(std::begin(s.EXIF_PrimaryChromaticities), std::end(s.EXIF_PrimaryChromaticities),
            std::begin(EXIF_PrimaryChromaticities));
  std::copy(std::begin(s.EXIF_YCbCrCoefficients), std::end(s.EXIF_YCbCrCoefficients),
            std::begin(EXIF_YCbCrCoefficients));
  EXIF_YCbCrPositioning = s.EXIF_YCbCrPositioning;
  std::copy(std::begin(s.EXIF_ReferenceBlackWhite), std::end(s.EXIF_ReferenceBlackWhite),
            std::begin(EXIF_ReferenceBlackWhite));
  EXIF_Copyright = s.EXIF_Copyright;
  fEXIF_ExposureTime = s.fEXIF_ExposureTime;
  fEXIF_FNumber = s.fEXIF_FNumber;
  fEXIF_ExposureProgram = s.fEXIF_ExposureProgram;
  EXIF_ISOSpeedRatings[0] = s.EXIF_ISOSpeedRatings[0];
  EXIF_ISOSpeedRatings[1] = s.EXIF_ISOSpeedRatings[1];
  EXIF_ExifVersion = s.EXIF_ExifVersion;
  EXIF_DateTimeOriginal = s.EXIF_DateTimeOriginal;
  EXIF_DateTimeDigitized = s.EXIF_DateTimeDigitized;
  fEXIF_CompressedBitsPerPixel = s.fEXIF_CompressedBitsPerPixel;
  fEXIF_ShutterSpeedValue = s.fEXIF_ShutterSpeedValue;
  fEXIF_ApertureValue = s.fEXIF_ApertureValue;
  fEXIF_BrightnessValue = s.fEXIF_BrightnessValue;
  fEXIF_ExposureBiasValue = s.fEXIF_ExposureBiasValue;
  fEXIF_MaxApertureValue = s.fEXIF_MaxApertureValue;
  fEXIF_SubjectDistance = s.fEXIF_SubjectDistance;
  fEXIF_MeteringMode = s.fEXIF_MeteringMode;
  fEXIF_LightSource = s.fEXIF_LightSource;
  fEXIF_Flash = s.fEXIF_Flash;
  fEXIF_FocalLength = s.fEXIF_FocalLength;
  EXIF_SubsecTime = s.EXIF_SubsecTime;
  EXIF_SubsecTimeOriginal = s.EXIF_SubsecTimeOriginal;
  EXIF_SubsecTimeDigitized = s.EXIF_SubsecTimeDigitized;
  EXIF_FlashPixVersion = s.EXIF_FlashPixVersion;
  fEXIF_ColorSpace = s.fEXIF_ColorSpace;
  fEXIF_ExifImageWidth = s.fEXIF_ExifImageWidth;
  fEXIF_ExifImageHeight = s.fEXIF_ExifImageHeight;
  EXIF_RelatedSoundFile = s.EXIF_RelatedSoundFile;
  fEXIF_FocalPlaneXResolution = s.fEXIF_FocalPlaneXResolution;
  fEXIF_FocalPlaneYResolution = s.fEXIF_FocalPlaneYResolution;
  fEXIF_FocalPlaneResolutionUnit = s.fEXIF_FocalPlaneResolutionUnit;
  fEXIF_ExposureIndex = s.fEXIF_ExposureIndex;
  fEXIF_SensingMethod = s.fEXIF_SensingMethod;
  fEXIF_FileSource = s.fEXIF_FileSource;
  fEXIF_SceneType = s.fEXIF_SceneType;
  EXIF_UserComment = s.EXIF_UserComment;
  EXIF_UserCommentCode = s.EXIF_UserCommentCode;
  EXIF_XPRating = s.EXIF_XPRating;
  EXIF_XPTitle = s.EXIF_XPTitle;
  EXIF_XPComment = s.EXIF_XPComment;
  EXIF_XPAuthor = s.EXIF_XPAuthor;
  EXIF_XPKeywords = s.EXIF_XPKeywords;
  EXIF_XPSubject = s.EXIF_XPSubject;
  EXIF_ExposureMode = s.EXIF_ExposureMode;
  EXIF_WhiteBalance = s.EXIF_WhiteBalance;
  EXIF_DigitalZoomRatio = s.EXIF_DigitalZoomRatio;
  EXIF_FocalLengthIn35mmFilm = s.EXIF_FocalLengthIn35mmFilm;
  EXIF_SceneCaptureType = s.EXIF_SceneCaptureType;
  EXIF_GainControl = s.EXIF_GainControl;
  EXIF_Contrast = s.EXIF_Contrast;
  EXIF_Saturation = s.EXIF_Saturation;
  EXIF_Sharpness = s.EXIF_Sharpness;
  EXIF_SubjectDistanceRange = s.EXIF_SubjectDistanceRange;
  EXIF_ImageUniqueID = s.EXIF_ImageUniqueID;
  EXIF_GPSVersionID = s.EXIF_GPSVersionID;
  EXIF_GPSLatitudeRef = s.EXIF_GPSLatitudeRef;
  EXIF_GPSLatitudeDegrees = s.EXIF_GPSLatitudeDegrees;
  EXIF_GPSLatitudeMinutes = s.EXIF_GPSLatitudeMinutes;
  EXIF_GPSLatitudeSeconds = s.EXIF_GPSLatitudeSeconds;
  EXIF_GPSLongitudeRef = s.EXIF_GPSLongitudeRef;
  EXIF_GPSLongitudeDegrees = s.EXIF_GPSLongitudeDegrees;
  EXIF_GPSLongitudeMinutes = s.EXIF_GPSLongitudeMinutes;
  EXIF_GPSLongitudeSeconds = s.EXIF_GPSLongitudeSeconds;
  EXIF_GPSAltitudeRef = s.EXIF_GPSAltitudeRef;
  EXIF_GPSAltitude = s.EXIF_GPSAltitude;
  EXIF_GPSTimeStampHour = s.EXIF_GPSTimeStampHour;
  EXIF_GPSTimeStampMinute = s.EXIF_GPSTimeStampMinute;
  EXIF_GPSTimeStampSecond = s.EXIF_GPSTimeStampSecond;
  EXIF_GPSSatellites = s.EXIF_GPSSatellites;
  EXIF_GPSStatus = s.EXIF_GPSStatus;
  EXIF_GPSMeasureMode = s.EXIF_GPSMeasureMode;
  EXIF_GPSDOP = s.EXIF_GPSDOP;
  EXIF_GPSSpeedRef = s.EXIF_GPSSpeedRef;
  EXIF_GPSSpeed = s.EXIF_GPSSpeed;
  EXIF_GPSTrackRef = s.EXIF_GPSTrackRef;
  EXIF_GPSTrack = s.EXIF_GPSTrack;
  EXIF_GPSImgDirectionRef = s.EXIF_GPSImgDirectionRef;
  EXIF_GPSImgDirection = s.EXIF_GPSImgDirection;
  EXIF_GPSMapDatum = s.EXIF_GPSMapDatum;
  EXIF_GPSDestLatitudeRef = s.EXIF_GPSDestLatitudeRef;
  EXIF_GPSDestLatitudeDegrees = s.EXIF_GPSDestLatitudeDegrees;
  EXIF_GPSDestLatitudeMinutes = s.EXIF_GPSDestLatitudeMinutes;
  EXIF_GPSDestLatitudeSeconds = s.EXIF_GPSDestLatitudeSeconds;
  EXIF_GPSDestLongitudeRef = s.EXIF_GPSDestLongitudeRef;
  EXIF_GPSDestLongitudeDegrees = s.EXIF_GPSDestLongitudeDegrees;
  EXIF_GPSDestLongitudeMinutes = s.EXIF_GPSDestLongitudeMinutes;
  EXIF_GPSDestLongitudeSeconds = s.EXIF_GPSDestLongitudeSeconds;
  EXIF_GPSDestBearingRef = s.EXIF_GPSDestBearingRef;
  EXIF_GPSDestBearing = s.EXIF_GPSDestBearing;
  EXIF_GPSDestDistanceRef = s.EXIF_GPSDestDistanceRef;
  EXIF_GPSDestDistance = s.EXIF_GPSDestDistance;
  EXIF_GPSDateStamp = s.EXIF_GPSDateStamp;
  // The camera maker note is copied here once the EXIF block reader keeps one.
  PS_PaperWidth = s.PS_PaperWidth;
  PS_PaperHeight = s.PS_PaperHeight;
  PS_Compression = s.PS_Compression;
  PS_Title = s.PS_Title;
  PDF_PaperWidth = s.PDF_PaperWidth;
  PDF_PaperHeight = s.PDF_PaperHeight;
  PDF_Compression = s.PDF_Compression;
  PDF_Title = s.PDF_Title;
  PDF_Author = s.PDF_Author;
  PDF_Subject = s.PDF_Subject;
  PDF_Keywords = s.PDF_Keywords;
  PDF_Creator = s.PDF_Creator;
  PDF_Producer = s.PDF_Producer;
  RAW_HalfSize = s.RAW_HalfSize;
  RAW_Gamma = s.RAW_Gamma;
  RAW_Bright = s.RAW_Bright;
  RAW_RedScale = s.RAW_RedScale;
  RAW_BlueScale = s.RAW_BlueScale;
  RAW_QuickInterpolate = s.RAW_QuickInterpolate;
  RAW_UseAutoWB = s.RAW_UseAutoWB;
  RAW_UseCameraWB = s.RAW_UseCameraWB;
  RAW_FourColorRGB = s.RAW_FourColorRGB;
  RAW_Camera = s.RAW_Camera;
  fRAW_GetExifThumbnail = s.fRAW_GetExifThumbnail;
  RAW_AutoAdjustColors = s.RAW_AutoAdjustColors;
  RAW_ExtraParams = s.RAW_ExtraParams;
  BMPRAW_ChannelOrder = s.BMPRAW_ChannelOrder;
  BMPRAW_Planes = s.BMPRAW_Planes;
  BMPRAW_RowAlign = s.BMPRAW_RowAlign;
  BMPRAW_HeaderSize = s.BMPRAW_HeaderSize;
  BMPRAW_DataFormat = s.BMPRAW_DataFormat;
  XMP_Info = s.XMP_Info;
}

// Handles the members held by pointer, for which a plain assignment is not possible because
// unique_ptr can't be copied. Assign is its caller in this file and has already excluded the case
// where source and target are the same.
void TIOParamsVals::CopyOwnedObjects(const TIOParamsVals& s) {
  fIPTC_Info->Assign(s.fIPTC_Info.get());
  // A profile the source has is copied; one it lacks is dropped here too.
  auto copyProfile = [](std::unique_ptr<TIEICC>& own, const std::unique_ptr<TIEICC>& source) {
    // A missing source profile must not leave the old one behind, or the copy would pair its new
    // settings with a foreign profile. For the output profile, the next accessor call then starts
    // from sRGB.
    if (!source) {
      own.reset();
      return;
    }
    // An existing object is reused, so references handed out by the accessors stay valid when the
    // source has a profile; they become invalid when it has none.
    if (!own) own = std::make_unique<TIEICC>();
    own->Assign(*source);
  };
  copyProfile(fInputICC, s.fInputICC);
  copyProfile(fOutputICC, s.fOutputICC);
  copyProfile(fDefaultICC, s.fDefaultICC);
  // A thumbnail the source has is copied; without one the own thumbnail stays.
  if (s.fEXIF_Bitmap) CreateEXIF_Bitmap().Assign(s.fEXIF_Bitmap.get());
}

// Copies pixel layout and encoding choices and leaves file name, size, DPI, text, metadata
// containers and profiles alone. The owner is not notified, as no DPI setter is involved.
void TIOParamsVals::AssignCompressionInfo(const TIOParamsVals& Source) {
  if (&Source == this) return;
  const TIOParamsVals& s = Source;
  BitsPerSample = s.BitsPerSample;
  SamplesPerPixel = s.SamplesPerPixel;
  TIFF_Compression = s.TIFF_Compression;
  TIFF_PhotometInterpret = s.TIFF_PhotometInterpret;
  TIFF_PlanarConf = s.TIFF_PlanarConf;
  // The one step here that reaches into the EXIF fields: the setter changes the EXIF orientation
  // together with the TIFF one.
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
  // Both fields are stored before the owner is called, so it sees a consistent X value. The EXIF
  // field is written directly because SetEXIF_XResolution calls this method, and using it here
  // would recurse without end. The owner is called even when the value has not changed.
  fDpiX = Value;
  fEXIF_XResolution = Value;
  if (fIEIO) fIEIO->OwnerDpiChanged(fDpiX, fDpiY);
}

void TIOParamsVals::SetDpiY(int32_t Value) {
  fDpiY = Value;
  fEXIF_YResolution = Value;
  if (fIEIO) fIEIO->OwnerDpiChanged(fDpiX, fDpiY);
}

// Gives the owner two calls. Going from 72 x 72 to 300, it first receives 300 and 72, then 300 and
// 300, so it must cope with a short-lived mismatch.
void TIOParamsVals::SetDpi(int32_t Value) {
  SetDpiX(Value);
  SetDpiY(Value);
}

void TIOParamsVals::SetEXIF_XResolution(double Value) {
  SetDpiX(ClampTrunc(Value));  // a resolution from a file can be anything, NaN included
  // Has to follow SetDpiX, which has just put the converted integer into this field. In the other
  // order a fractional resolution such as 72.5 would be lost. While the owner is being notified,
  // the field still holds the integer.
  fEXIF_XResolution = Value;
}

void TIOParamsVals::SetEXIF_YResolution(double Value) {
  SetDpiY(ClampTrunc(Value));
  fEXIF_YResolution = Value;
}

// The general index and the per-format ones are views of one position, so changing one alone would
// make readers of different formats disagree about the current image.
void TIOParamsVals::SetImageIndex(int32_t Value) {
  fImageIndex = fTIFF_ImageIndex = fDCX_ImageIndex = fGIF_ImageIndex = fICO_ImageIndex = fCUR_ImageIndex = Value;
}

void TIOParamsVals::SetImageCount(int32_t Value) {
  fImageCount = fTIFF_ImageCount = fAVI_FrameCount = fGIF_ImageCount = fMEDIAFILE_FrameCount = Value;
}

// Switches the general, JPEG and RAW flags together.
void TIOParamsVals::SetGetThumbnail(bool Value) {
  fGetThumbnail = fJPEG_GetExifThumbnail = fRAW_GetExifThumbnail = Value;
}

// Links just the JPEG and general flags. After SetGetThumbnail(false), a call with true leaves the
// RAW flag false while the other two are true.
void TIOParamsVals::SetJPEG_GetExifThumbnail(bool Value) { fJPEG_GetExifThumbnail = fGetThumbnail = Value; }

void TIOParamsVals::SetEnableAdjustOrientation(bool Value) {
  fEnableAdjustOrientation = fTIFF_EnableAdjustOrientation = fJPEG_EnableAdjustOrientation = Value;
}

// TIFF and EXIF each have an orientation field, and both must give the same answer after a change.
// ResetEXIF is the exception, clearing the EXIF one alone.
void TIOParamsVals::SetTIFF_Orientation(int32_t Value) { fTIFF_Orientation = fEXIF_Orientation = Value; }

// Never returns a null object, but asking is enough to create one, and CopyOwnedObjects then
// treats the profile as present. The reference ends with FreeInputICCProfile, ResetInfo,
// SetDefaultParams, or an Assign from an object without an input profile.
TIEICC& TIOParamsVals::InputICCProfile() {
  if (!fInputICC) fInputICC = std::make_unique<TIEICC>();
  return *fInputICC;
}

TIEICC& TIOParamsVals::OutputICCProfile() {
  // sRGB is loaded only on creation, so a profile that was copied in or changed by a caller is not
  // overwritten by later calls.
  if (!fOutputICC) {
    fOutputICC = std::make_unique<TIEICC>();
    fOutputICC->Assign_sRGBProfile();
  }
  return *fOutputICC;
}

TIEICC& TIOParamsVals::DefaultICCProfile() {
  // Unlike the output profile, a new default profile gets no colour space assigned here.
  if (!fDefaultICC) fDefaultICC = std::make_unique<TIEICC>();
  return *fDefaultICC;
}

void TIOParamsVals::FreeInputICCProfile() { fInputICC.reset(); }

// Returns the existing thumbnail if there is one, with its contents, and makes a new bitmap only
// when none is held. Callers that need an empty bitmap have to call FreeEXIF_Bitmap first.
TIEBitmap& TIOParamsVals::CreateEXIF_Bitmap() {
  if (!fEXIF_Bitmap) fEXIF_Bitmap = std::make_unique<TIEBitmap>();
  return *fEXIF_Bitmap;
}

void TIOParamsVals::FreeEXIF_Bitmap() { fEXIF_Bitmap.reset(); }

// Adding a tag twice has no effect. The list keeps the order in which tags were first added, and
// the search is linear.
void TIOParamsVals::AddEXIFTag(int32_t Tag) {
  if (std::find(fEXIF_Tags.begin(), fEXIF_Tags.end(), Tag) == fEXIF_Tags.end()) fEXIF_Tags.push_back(Tag);
}

void TIOParamsVals::RemoveEXIFTag(int32_t Tag) {
  // Erasing one match is enough because AddEXIFTag lets no duplicates in. A tag that is not listed
  // is ignored.
  const auto it = std::find(fEXIF_Tags.begin(), fEXIF_Tags.end(), Tag);
  if (it != fEXIF_Tags.end()) fEXIF_Tags.erase(it);
}

// Stores the number and keeps the tag list in line with it: a value equal to Unset removes the
// tag, and any other value, NaN included, adds it. For the exposure time, 0.01 lists tag 33434 and
// a later -1 takes it off again. The exact comparison of doubles works because the marks 0, -1 and
// -1000 have exact representations.
template <typename T>
void TIOParamsVals::SetTaggedNumber(T& Field, T Value, int32_t Tag, T Unset) {
  Field = Value;
  if (Value == Unset) RemoveEXIFTag(Tag);
  else AddEXIFTag(Tag);
}

// Builds one setter per row: EXIF_FNumber gives SetEXIF_FNumber, which writes fEXIF_FNumber. The
// type is passed to SetTaggedNumber explicitly, since with a double field and an integer Unset
// such as -1 the compiler could not deduce a single T.
#define IE_EXIF_TAGGED_SETTER(Type, Name, Tag, Unset) \
  void TIOParamsVals::Set##Name(Type Value) { SetTaggedNumber<Type>(f##Name, Value, Tag, Unset); }
// The third column is the EXIF tag number and the fourth the unset mark, which must match
// ResetEXIF. A new row needs its field reset there and copied in Assign as well.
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
  // If no lookup is installed, or it does not know the type, the text starts empty and the result
  // is just the detail added below, with its leading space.
  if (FileTypeNameLookup && FileTypeNameLookup(FileType, fullName, firstExt))
    s = fullName + " (" + UpperCaseA(firstExt) + ")";
  // Adds a detail that depends on the format. With a lookup result of "TIFF" and "TIF", type 1 and
  // TIFF_Compression 5, the text becomes "TIFF (TIF) LZW".
  switch (FileType) {
    case 1: {
      static const char* const kTiff[] = {" Uncompressed", " Huffman", " Group 3 Fax", " Group 3 Fax 2D",
                                          " Group 4 Fax", " LZW", " Jpeg v.5", " Jpeg", " PackBits RLE",
                                          " ZIP", " Deflate"};
      // The table is indexed by the setting itself, so its order must follow the constants and it
      // needs an entry for each value up to ioTIFF_DEFLATE. A setting outside the range adds
      // nothing and never reads past the table. The JPEG, BMP and JPEG 2000 cases work alike.
      if (TIFF_Compression >= 0 && TIFF_Compression <= ioTIFF_DEFLATE) s += kTiff[TIFF_Compression];
      break;
    }
    case 2:
      if (GIF_Interlaced) s += " Interlaced";
      break;
    case 3: {
      static const char* const kJpeg[] = {"", " Gray level", " YCbCr", " CMYK", " YCbCrK"};
      if (JPEG_ColorSpace >= 0 && JPEG_ColorSpace <= ioJPEG_YCbCrK) s += kJpeg[JPEG_ColorSpace];
      break;
    }
    case 4:
      // Only the uncompressed case is named; RLE, the value set by SetDefaultParams, adds nothing.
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
    case 13:
    // Both type numbers share one setting, J2000_ColorSpace, and so get the same detail.
    case 14: {
      static const char* const kJ2k[] = {" Gray level", " RGB", " YCbCr"};
      if (J2000_ColorSpace >= 0 && J2000_ColorSpace <= ioJ2000_YCbCr) s += kJ2k[J2000_ColorSpace];
      break;
    }
    case 20:
      // The detail is free text from RAW_Camera and not a table entry, so it shows whatever that
      // field holds at the time of the call.
      s += " (" + RAW_Camera + ")";
      break;
    // Other types get no detail and keep the name from the lookup, or an empty string if there was
    // none.
    default:
      break;
  }
  return s;
}
