// The parameter and metadata record of one image. Readers fill it with what they find in a file,
// writers read the options they obey from it, and the conversion engine writes the PDF page size,
// compression and document properties into it before each page.
//
// Properties that only hold a value are public fields named like the property (inherited from
// TIOParamsFields and TIOExifFields, whose initialisers are the defaults). Properties whose
// write has side effects (resolutions, the image index and count fields, orientation, thumbnail and
// orientation switches, the EXIF numbers that keep the EXIF tag list) are private fields reached
// through a getter of the property's name and a Set... setter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "imaging/lzwhooks.h"
#include "imaging/ietypes.h"

class TIEBitmap;
class TStream;
class TIEICC;
class TIEMarkerList;
class TIEIPTCInfoList;
class TIEDICOMTags;
class TIEImagingAnnot;
class TIETagsHandler;

// Library-wide default resolution: readers that find no resolution use it, and every load ends by
// applying it where the file gave less than 2.
extern int32_t DefaultDpiX;
extern int32_t DefaultDpiY;

// Today's local date without time of day, as days since 1899-12-30.
TDateTime Today();

enum TIOTIFFCompression : int32_t {
  ioTIFF_UNCOMPRESSED = 0, ioTIFF_CCITT1D, ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX, ioTIFF_LZW,
  ioTIFF_OLDJPEG, ioTIFF_JPEG, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_DEFLATE, ioTIFF_UNKNOWN
};
enum TIOTIFFPhotometInterpret : int32_t {
  ioTIFF_WHITEISZERO = 0, ioTIFF_BLACKISZERO, ioTIFF_RGB, ioTIFF_RGBPALETTE, ioTIFF_TRANSPMASK, ioTIFF_CMYK,
  ioTIFF_YCBCR, ioTIFF_CIELAB
};
enum TIOJPEGColorspace : int32_t { ioJPEG_RGB = 0, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
enum TIOJPEGDctMethod : int32_t { ioJPEG_ISLOW = 0, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGCromaSubsampling : int32_t { ioJPEG_MEDIUM = 0, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOJPEGScale : int32_t { ioJPEG_AUTOCALC = 0, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
enum TIOJ2000ColorSpace : int32_t { ioJ2000_GRAYLEV = 0, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOJ2000ScalableBy : int32_t { ioJ2000_Rate = 0, ioJ2000_Resolution };
enum TIOBMPVersion : int32_t { ioBMP_BM = 0, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2 };
enum TIOBMPCompression : int32_t { ioBMP_UNCOMPRESSED = 0, ioBMP_RLE };
enum TIOPCXCompression : int32_t { ioPCX_UNCOMPRESSED = 0, ioPCX_RLE };
enum TIOPNGFilter : int32_t { ioPNG_FILTER_NONE = 0, ioPNG_FILTER_SUB, ioPNG_FILTER_PAETH };
enum TIEGIFAction : int32_t { ioGIF_None = 0, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
enum TIOBMPRAWChannelOrder : int32_t { coRGB = 0, coBGR };
enum TIOBMPRAWPlanes : int32_t { plInterleaved = 0, plPlanar };
enum TIOBMPRAWDataFormat : int32_t { dfBinary = 0, dfTextDecimal, dfTextHex };
enum TIOByteOrder : int32_t { ioBigEndian = 0, ioLittleEndian };
enum TIOPSCompression : int32_t { ioPS_RLE = 0, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };
enum TIOPDFCompression : int32_t {
  ioPDF_UNCOMPRESSED = 0, ioPDF_RLE, ioPDF_G4FAX, ioPDF_G3FAX2D, ioPDF_JPEG, ioPDF_LZW
};

struct TIOICOSize {
  int32_t cx = 0;
  int32_t cy = 0;
};
using TIOICOSizes = TIOICOSize[16];
using TIOICOBitCount = int32_t[16];

// What the record needs of the load/save component that owns it.
class TIOParamsOwner {
 public:
  virtual ~TIOParamsOwner() = default;
  // Size of the component's image; false when it has none.
  virtual bool OwnerImageSize(int32_t& Width, int32_t& Height) = 0;
  // The record's resolution changed: an attached view follows it.
  virtual void OwnerDpiChanged(int32_t DpiX, int32_t DpiY) = 0;
  // The component's image; nullptr when it has none.
  virtual TIEBitmap* OwnerImage() { return nullptr; }
  // The component's abort flag (the key "ABORTING" of GetProperty / SetProperty); nullptr when
  // the owner has none.
  virtual std::atomic<bool>* OwnerAbortingFlag() { return nullptr; }
};

// Full name and first extension of a registered file type, for FileTypeStr. Installed by the
// format registry when it is built; without it FileTypeStr names no format.
using TFileTypeNameLookup = bool (*)(int32_t FileType, std::string& FullName, std::string& FirstExtension);
extern TFileTypeNameLookup FileTypeNameLookup;

// The plain fields of the record: options and metadata whose writes have no side effects. The
// initialisers are the defaults.
struct TIOParamsFields {
  // --- Common
  int32_t BitsPerSample = 8;
  std::string FileName;  // UTF-8
  int32_t SamplesPerPixel = 3;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t FileType = 0;
  bool IsResource = false;
  int32_t OriginalWidth = 0;  // also the JPEG original size
  int32_t OriginalHeight = 0;
  bool IsNativePixelFormat = false;
  std::string XMP_Info;
  // Why the last load refused its file, or left its page short, in a sentence for the user; empty
  // when the reader had nothing to say. Set by the readers that stop because a file would cost more
  // work or memory than its bytes and pixels justify; every load clears it first.
  std::string ReadNote;

  // --- TIFF
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  int32_t TIFF_SubIndex = -1;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_RGB;
  int32_t TIFF_PlanarConf = 1;
  int32_t TIFF_XPos = 0;
  int32_t TIFF_YPos = 0;
  int32_t TIFF_GetTile = -1;
  std::string TIFF_DocumentName;
  std::string TIFF_ImageDescription;
  std::string TIFF_PageName;
  int32_t TIFF_PageNumber = -1;
  int32_t TIFF_PageCount = -1;
  TTIFFLZWDecompFunc TIFF_LZWDecompFunc = nullptr;
  TTIFFLZWCompFunc TIFF_LZWCompFunc = nullptr;
  int32_t TIFF_JPEGQuality = 80;
  TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  int32_t TIFF_ZIPCompression = 1;
  int32_t TIFF_FillOrder = 1;
  TIOByteOrder TIFF_ByteOrder = ioLittleEndian;

  // --- GIF
  std::string GIF_Version = "GIF89a";
  int32_t GIF_XPos = 0;
  int32_t GIF_YPos = 0;
  int32_t GIF_DelayTime = 0;
  bool GIF_FlagTranspColor = false;
  TRGB GIF_TranspColor{};
  bool GIF_Interlaced = false;
  int32_t GIF_WinWidth = 0;
  int32_t GIF_WinHeight = 0;
  TRGB GIF_Background{};
  int32_t GIF_Ratio = 0;
  std::vector<std::string> GIF_Comments;
  TIEGIFAction GIF_Action = ioGIF_DrawBackground;
  TGIFLZWDecompFunc GIF_LZWDecompFunc = nullptr;
  TGIFLZWCompFunc GIF_LZWCompFunc = nullptr;

  // --- JPEG
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  int32_t JPEG_Quality = 80;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false;
  int32_t JPEG_Smooth = 0;
  bool JPEG_Progressive = false;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  int32_t JPEG_Scale_Used = 1;
  int32_t JPEG_WarningTot = 0;
  int32_t JPEG_WarningCode = 0;

  // --- JPEG 2000, PCX, BMP, ICO, CUR, PNG, TGA, PXM, AVI, media files, PS, PSD, HD Photo, raw pixels
  TIOJ2000ColorSpace J2000_ColorSpace = ioJ2000_RGB;
  double J2000_Rate = 1.0;
  TIOJ2000ScalableBy J2000_ScalableBy = ioJ2000_Rate;
  int32_t PCX_Version = 5;
  TIOPCXCompression PCX_Compression = ioPCX_RLE;
  TIOBMPVersion BMP_Version = ioBMP_BM3;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;
  TRGB ICO_Background{255, 255, 255};
  TRGB CUR_Background{255, 255, 255};
  TIOICOSizes ICO_Sizes = {{64, 64}};  // the rest 0 x 0
  TIOICOBitCount ICO_BitCount = {8};   // the rest 0
  int32_t CUR_XHotSpot = 0;
  int32_t CUR_YHotSpot = 0;
  bool PNG_Interlaced = false;
  TRGB PNG_Background{};
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_NONE;
  int32_t PNG_Compression = 5;
  std::vector<std::string> PNG_TextKeys;
  std::vector<std::string> PNG_TextValues;
  int32_t TGA_XPos = 0;
  int32_t TGA_YPos = 0;
  bool TGA_Compressed = true;
  std::string TGA_Descriptor;
  std::string TGA_Author;
  std::string TGA_ImageName;
  TDateTime TGA_Date = 0;
  TRGB TGA_Background{};
  double TGA_AspectRatio = 1.0;
  double TGA_Gamma = 2.2;
  bool TGA_GrayLevel = false;
  std::vector<std::string> PXM_Comments;
  int32_t AVI_FrameDelayTime = 0;
  int32_t MEDIAFILE_FrameDelayTime = 0;
  int32_t PS_PaperWidth = 595;
  int32_t PS_PaperHeight = 842;
  TIOPSCompression PS_Compression = ioPS_G4FAX;
  std::string PS_Title = "No Title";
  bool PSD_LoadLayers = false;
  bool PSD_ReplaceLayers = true;
  bool PSD_HasPremultipliedAlpha = false;
  double HDP_ImageQuality = 0.9;
  bool HDP_Lossless = false;
  TIOBMPRAWChannelOrder BMPRAW_ChannelOrder = coRGB;
  TIOBMPRAWPlanes BMPRAW_Planes = plInterleaved;
  int32_t BMPRAW_RowAlign = 8;
  int32_t BMPRAW_HeaderSize = 0;
  TIOBMPRAWDataFormat BMPRAW_DataFormat = dfBinary;

  // --- PDF: page size in points, page compression, document properties (UTF-8 text)
  int32_t PDF_PaperWidth = 595;
  int32_t PDF_PaperHeight = 842;
  TIOPDFCompression PDF_Compression = ioPDF_G4FAX;
  std::string PDF_Title;
  std::string PDF_Author;
  std::string PDF_Subject;
  std::string PDF_Keywords;
  std::string PDF_Creator;
  std::string PDF_Producer;

  // --- Camera RAW options read by the RAW plug-in
  bool RAW_HalfSize = false;
  double RAW_Gamma = 0.6;
  double RAW_Bright = 1.0;
  double RAW_RedScale = 1.0;
  double RAW_BlueScale = 1.0;
  bool RAW_QuickInterpolate = true;
  bool RAW_UseAutoWB = false;
  bool RAW_UseCameraWB = false;
  bool RAW_FourColorRGB = false;
  std::string RAW_Camera;
  bool RAW_AutoAdjustColors = false;
  std::string RAW_ExtraParams;
};

// The plain EXIF fields, holding their "unset" values (the tag is absent) after construction and
// after ResetEXIF. Text tags hold 8-bit text except the user comment and the XP fields (UTF-16).
struct TIOExifFields {
  bool EXIF_HasEXIFData = false;
  std::string EXIF_ImageDescription, EXIF_Make, EXIF_Model;
  int32_t EXIF_ResolutionUnit = 0;
  std::string EXIF_Software, EXIF_Artist, EXIF_DateTime;
  double EXIF_WhitePoint[2] = {-1, -1};
  double EXIF_PrimaryChromaticities[6] = {-1, -1, -1, -1, -1, -1};
  double EXIF_YCbCrCoefficients[3] = {-1, -1, -1};
  int32_t EXIF_YCbCrPositioning = -1;
  double EXIF_ReferenceBlackWhite[6] = {-1, -1, -1, -1, -1, -1};
  std::string EXIF_Copyright;
  int32_t EXIF_ISOSpeedRatings[2] = {0, 0};
  std::string EXIF_ExifVersion, EXIF_DateTimeOriginal, EXIF_DateTimeDigitized;
  std::string EXIF_SubsecTime, EXIF_SubsecTimeOriginal, EXIF_SubsecTimeDigitized, EXIF_FlashPixVersion;
  std::string EXIF_RelatedSoundFile;
  std::u16string EXIF_UserComment;
  std::string EXIF_UserCommentCode;
  int32_t EXIF_XPRating = -1;
  std::u16string EXIF_XPTitle, EXIF_XPComment, EXIF_XPAuthor, EXIF_XPKeywords, EXIF_XPSubject;
  int32_t EXIF_ExposureMode = -1;
  int32_t EXIF_WhiteBalance = -1;
  double EXIF_DigitalZoomRatio = -1;
  int32_t EXIF_FocalLengthIn35mmFilm = -1, EXIF_SceneCaptureType = -1, EXIF_GainControl = -1, EXIF_Contrast = -1,
          EXIF_Saturation = -1, EXIF_Sharpness = -1, EXIF_SubjectDistanceRange = -1;
  std::string EXIF_ImageUniqueID;
  std::string EXIF_GPSVersionID, EXIF_GPSLatitudeRef, EXIF_GPSLongitudeRef, EXIF_GPSAltitudeRef,
      EXIF_GPSSatellites, EXIF_GPSStatus, EXIF_GPSMeasureMode, EXIF_GPSSpeedRef, EXIF_GPSTrackRef,
      EXIF_GPSImgDirectionRef, EXIF_GPSMapDatum, EXIF_GPSDestLatitudeRef, EXIF_GPSDestLongitudeRef,
      EXIF_GPSDestBearingRef, EXIF_GPSDestDistanceRef, EXIF_GPSDateStamp;
  double EXIF_GPSLatitudeDegrees = 0, EXIF_GPSLatitudeMinutes = 0, EXIF_GPSLatitudeSeconds = 0,
         EXIF_GPSLongitudeDegrees = 0, EXIF_GPSLongitudeMinutes = 0, EXIF_GPSLongitudeSeconds = 0,
         EXIF_GPSAltitude = 0, EXIF_GPSTimeStampHour = 0, EXIF_GPSTimeStampMinute = 0,
         EXIF_GPSTimeStampSecond = 0, EXIF_GPSDOP = 0, EXIF_GPSSpeed = 0, EXIF_GPSTrack = 0,
         EXIF_GPSImgDirection = 0, EXIF_GPSDestLatitudeDegrees = 0, EXIF_GPSDestLatitudeMinutes = 0,
         EXIF_GPSDestLatitudeSeconds = 0, EXIF_GPSDestLongitudeDegrees = 0, EXIF_GPSDestLongitudeMinutes = 0,
         EXIF_GPSDestLongitudeSeconds = 0, EXIF_GPSDestBearing = 0, EXIF_GPSDestDistance = 0;
};

// The EXIF numbers whose writes keep the EXIF tag list, with their unset values.
struct TIOExifTaggedNumbers {
  double fEXIF_ExposureTime = -1, fEXIF_FNumber = -1;
  int32_t fEXIF_ExposureProgram = -1;
  double fEXIF_CompressedBitsPerPixel = 0, fEXIF_ShutterSpeedValue = -1, fEXIF_ApertureValue = -1,
         fEXIF_BrightnessValue = -1000, fEXIF_ExposureBiasValue = -1000, fEXIF_MaxApertureValue = -1000,
         fEXIF_SubjectDistance = -1;
  int32_t fEXIF_MeteringMode = -1, fEXIF_LightSource = -1, fEXIF_Flash = -1;
  double fEXIF_FocalLength = -1;
  int32_t fEXIF_ColorSpace = -1, fEXIF_ExifImageWidth = 0, fEXIF_ExifImageHeight = 0;
  double fEXIF_FocalPlaneXResolution = -1, fEXIF_FocalPlaneYResolution = -1;
  int32_t fEXIF_FocalPlaneResolutionUnit = -1;
  double fEXIF_ExposureIndex = -1;
  int32_t fEXIF_SensingMethod = -1, fEXIF_FileSource = -1, fEXIF_SceneType = -1;
};

class TIOParamsVals : public TIOParamsFields, public TIOExifFields {
 public:
  explicit TIOParamsVals(TIOParamsOwner* IEIO = nullptr);
  ~TIOParamsVals();
  TIOParamsVals(const TIOParamsVals&) = delete;
  TIOParamsVals& operator=(const TIOParamsVals&) = delete;

  void SetDefaultParams();
  // Copies another record (everything but the owner link, the JPEG warnings and the media-file
  // counters). Assigning a record to itself changes nothing.
  void Assign(const TIOParamsVals& Source);
  // Copies only the sample layout and the compression options of every format.
  void AssignCompressionInfo(const TIOParamsVals& Source);
  // Drops what the last load left: metadata, comments, texts, the input profile. Options and sizes stay.
  void ResetInfo();
  // Every EXIF field to its unset value; removes the first EXIF APP1 marker of the marker list.
  void ResetEXIF();
  // Full name, first extension and compression words of the file type of the last load.
  std::string FileTypeStr() const;

  TIOParamsOwner* Owner() const { return fIEIO; }

  // The record's own file: every field as UTF-8 text lines (the layout is described where they
  // are written). SaveToStream writes at the stream's position and raises the stream's errors;
  // SaveToFile replaces the file whole and gives false when it cannot. LoadFromStream reads to the
  // end of the stream: anything that is not such a file, or is cut short, gives false and leaves
  // the record as it was; otherwise the record takes its defaults, then every line it knows.
  void SaveToStream(TStream& Stream) const;
  bool SaveToFile(const std::string& FileName) const;
  bool LoadFromStream(TStream& Stream);
  bool LoadFromFile(const std::string& FileName);

  // Name-keyed access, the way reader plug-ins reach the record. The key is cleaned of control
  // characters and upper-cased. GetProperty gives "INVALID PROPERTY" for a key it does not know (or
  // a colour-map entry out of range, or "ABORTING" without an owner); SetProperty then does nothing.
  // Numbers that do not parse store the key's default; doubles come out with a decimal point.
  std::u16string GetProperty(std::u16string_view Prop);
  void SetProperty(std::u16string_view Prop, std::u16string_view Value);

  // --- Common
  int32_t DpiX() const { return fDpiX; }
  int32_t DpiY() const { return fDpiY; }
  int32_t Dpi() const { return fDpiX; }
  void SetDpiX(int32_t Value);
  void SetDpiY(int32_t Value);
  void SetDpi(int32_t Value);

  // The image index of every format (page, frame or image to read); all six fields move together.
  int32_t ImageIndex() const { return fImageIndex; }
  int32_t TIFF_ImageIndex() const { return fTIFF_ImageIndex; }
  int32_t DCX_ImageIndex() const { return fDCX_ImageIndex; }
  int32_t GIF_ImageIndex() const { return fGIF_ImageIndex; }
  int32_t ICO_ImageIndex() const { return fICO_ImageIndex; }
  int32_t CUR_ImageIndex() const { return fCUR_ImageIndex; }
  void SetImageIndex(int32_t Value);
  void SetTIFF_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  void SetDCX_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  void SetGIF_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  void SetICO_ImageIndex(int32_t Value) { SetImageIndex(Value); }
  void SetCUR_ImageIndex(int32_t Value) { SetImageIndex(Value); }

  // Pages or frames found by the reader; the count fields of every format move together.
  int32_t ImageCount() const { return fImageCount; }
  int32_t TIFF_ImageCount() const { return fTIFF_ImageCount; }
  int32_t GIF_ImageCount() const { return fGIF_ImageCount; }
  int32_t AVI_FrameCount() const { return fAVI_FrameCount; }
  int32_t MEDIAFILE_FrameCount() const { return fMEDIAFILE_FrameCount; }
  void SetImageCount(int32_t Value);
  void SetTIFF_ImageCount(int32_t Value) { SetImageCount(Value); }
  void SetGIF_ImageCount(int32_t Value) { SetImageCount(Value); }
  // The frame counts of AVI and media files are written alone (ImageCount keeps its value).
  void SetAVI_FrameCount(int32_t Value) { fAVI_FrameCount = Value; }
  void SetMEDIAFILE_FrameCount(int32_t Value) { fMEDIAFILE_FrameCount = Value; }

  bool GetThumbnail() const { return fGetThumbnail; }
  void SetGetThumbnail(bool Value);
  bool JPEG_GetExifThumbnail() const { return fJPEG_GetExifThumbnail; }
  void SetJPEG_GetExifThumbnail(bool Value);
  bool RAW_GetExifThumbnail() const { return fRAW_GetExifThumbnail; }
  // Only the RAW switch (GetThumbnail and the JPEG switch keep their values).
  void SetRAW_GetExifThumbnail(bool Value) { fRAW_GetExifThumbnail = Value; }

  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  void SetEnableAdjustOrientation(bool Value);
  bool TIFF_EnableAdjustOrientation() const { return fTIFF_EnableAdjustOrientation; }
  bool JPEG_EnableAdjustOrientation() const { return fJPEG_EnableAdjustOrientation; }
  // Each format's switch alone (EnableAdjustOrientation keeps its value).
  void SetTIFF_EnableAdjustOrientation(bool Value) { fTIFF_EnableAdjustOrientation = Value; }
  void SetJPEG_EnableAdjustOrientation(bool Value) { fJPEG_EnableAdjustOrientation = Value; }

  // Palette of the image as read, stored blue, green, red.
  const TRGB* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int32_t ColorMapCount() const { return int32_t(fColorMap.size()); }
  void SetColorMap(std::vector<TRGB> Map) { fColorMap = std::move(Map); }
  void FreeColorMap() { fColorMap.clear(); }

  // Colour profiles, created on first use: the input profile empty, the output profile sRGB.
  TIEICC& InputICCProfile();
  TIEICC& OutputICCProfile();
  TIEICC& DefaultICCProfile();
  bool HasInputICCProfile() const { return fInputICC != nullptr; }
  void FreeInputICCProfile();

  TIEIPTCInfoList& IPTC_Info() { return *fIPTC_Info; }
  const TIEIPTCInfoList& IPTC_Info() const { return *fIPTC_Info; }
  TIEDICOMTags& DICOM_Tags() { return *fDICOM_Tags; }
  const TIEDICOMTags& DICOM_Tags() const { return *fDICOM_Tags; }
  // The TIFF page's imaging annotations, created empty on first use.
  TIEImagingAnnot& ImagingAnnot();
  bool HasImagingAnnot() const { return fImagingAnnot != nullptr; }

  // --- TIFF
  // Orientation of the TIFF and EXIF fields move together.
  int32_t TIFF_Orientation() const { return fTIFF_Orientation; }
  int32_t EXIF_Orientation() const { return fEXIF_Orientation; }
  void SetTIFF_Orientation(int32_t Value);
  void SetEXIF_Orientation(int32_t Value) { SetTIFF_Orientation(Value); }

  // --- JPEG
  TIEMarkerList& JPEG_MarkerList() { return *fJPEG_MarkerList; }
  const TIEMarkerList& JPEG_MarkerList() const { return *fJPEG_MarkerList; }

  // --- EXIF. Numbers equal to their unset value mean the tag is absent. Text tags hold 8-bit text
  // except the user comment and the XP fields, which are UTF-16.
  const std::vector<int32_t>& EXIF_Tags() const { return fEXIF_Tags; }
  TIEBitmap* EXIF_Bitmap() const { return fEXIF_Bitmap.get(); }
  // The EXIF thumbnail, created empty when there is none.
  TIEBitmap& CreateEXIF_Bitmap();
  void FreeEXIF_Bitmap();
  // Rebuilds the EXIF thumbnail from the owner's image: 160 pixels wide, the height keeping the
  // aspect, smoothed by linear interpolation. False (thumbnail unchanged) without an owner, when its
  // image is empty, or when the thumbnail cannot be made.
  bool UpdateEXIFThumbnail();
  // The camera maker note of the EXIF block (EXIF tag 37500).
  TIETagsHandler& EXIF_MakerNote() { return *fEXIF_MakerNote; }
  const TIETagsHandler& EXIF_MakerNote() const { return *fEXIF_MakerNote; }

  double EXIF_XResolution() const { return fEXIF_XResolution; }
  double EXIF_YResolution() const { return fEXIF_YResolution; }
  // Also sets DpiX / DpiY to the value truncated toward zero.
  void SetEXIF_XResolution(double Value);
  void SetEXIF_YResolution(double Value);

  // The EXIF numbers whose writes keep the EXIF tag list: a value other than the unset one adds
  // the tag (once), the unset value removes it.
#define IE_EXIF_TAGGED_NUMBER(Type, Name)                     \
  Type Name() const { return fTagged.f##Name; }              \
  void Set##Name(Type Value);
  IE_EXIF_TAGGED_NUMBER(double, EXIF_ExposureTime)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_FNumber)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_ExposureProgram)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_CompressedBitsPerPixel)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_ShutterSpeedValue)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_ApertureValue)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_BrightnessValue)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_ExposureBiasValue)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_MaxApertureValue)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_SubjectDistance)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_MeteringMode)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_LightSource)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_Flash)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_FocalLength)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_ColorSpace)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_ExifImageWidth)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_ExifImageHeight)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_FocalPlaneXResolution)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_FocalPlaneYResolution)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_FocalPlaneResolutionUnit)
  IE_EXIF_TAGGED_NUMBER(double, EXIF_ExposureIndex)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_SensingMethod)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_FileSource)
  IE_EXIF_TAGGED_NUMBER(int32_t, EXIF_SceneType)
#undef IE_EXIF_TAGGED_NUMBER

 private:
  struct TPropertyAccess;
  static const std::unordered_map<std::u16string, TPropertyAccess>& PropertyTable();
  static const TPropertyAccess* FindProperty(const std::u16string& Key);
  // Applies one line of the record's own file that names no key of GetProperty / SetProperty, or
  // one whose value the property cannot restore alone; false for any other key.
  bool LoadOwnLine(std::string_view Key, std::string_view Value);
  void SaveOwnLines(std::string& Out) const;
  friend void ExifCopyFields(const TIOParamsVals& Source, TIOParamsVals& Dest);
  void AddEXIFTag(int32_t Tag);
  void RemoveEXIFTag(int32_t Tag);
  template <typename T>
  void SetTaggedNumber(T& Field, T Value, int32_t Tag, T Unset);
  void CopyOwnedObjects(const TIOParamsVals& Source);

  TIOParamsOwner* fIEIO;
  int32_t fDpiX = 0;
  int32_t fDpiY = 0;
  int32_t fImageIndex = 0, fTIFF_ImageIndex = 0, fDCX_ImageIndex = 0, fGIF_ImageIndex = 0, fICO_ImageIndex = 0,
          fCUR_ImageIndex = 0;
  int32_t fImageCount = 0, fTIFF_ImageCount = 0, fGIF_ImageCount = 0, fAVI_FrameCount = 0,
          fMEDIAFILE_FrameCount = 0;
  bool fGetThumbnail = false, fJPEG_GetExifThumbnail = false, fRAW_GetExifThumbnail = false;
  bool fEnableAdjustOrientation = false, fTIFF_EnableAdjustOrientation = false,
       fJPEG_EnableAdjustOrientation = false;
  int32_t fTIFF_Orientation = 1;
  int32_t fEXIF_Orientation = 0;
  double fEXIF_XResolution = 0;
  double fEXIF_YResolution = 0;
  std::vector<TRGB> fColorMap;
  std::unique_ptr<TIEICC> fInputICC, fOutputICC, fDefaultICC;
  std::unique_ptr<TIEMarkerList> fJPEG_MarkerList;
  std::unique_ptr<TIEIPTCInfoList> fIPTC_Info;
  std::unique_ptr<TIEDICOMTags> fDICOM_Tags;
  std::unique_ptr<TIEImagingAnnot> fImagingAnnot;
  std::unique_ptr<TIEBitmap> fEXIF_Bitmap;
  std::unique_ptr<TIETagsHandler> fEXIF_MakerNote;
  std::vector<int32_t> fEXIF_Tags;
  TIOExifTaggedNumbers fTagged;
};
