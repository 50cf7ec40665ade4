// Records and enumerations that the main window and the image manager exchange: the conversion job
// with its PDF options, its result, the add request, the program strings, and the option records of
// the per-image steps (which this program leaves unset).
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

enum TImageFormat : int32_t { ifJpg = 0, ifBmp, ifPng, ifPdf, ifTga, ifTiff, ifGif, ifPsd, ifPcx, ifIco };
enum TAddImagesMode : int32_t { mdAddSelected = 0, mdAddFolder };
enum TRemoveImagesMode : int32_t { mdRemoveSelected = 0, mdRemoveAll };
enum TSortMode : int32_t { smByName = 0, smByDateModified, smByType, smBySize };
enum TSortType : int32_t { stAscend = 0, stDescend };
enum TLayerType : int32_t { ltNone = 0, ltImage, ltText };
enum TManagerStatus : int32_t { msIdle = 0, msLoad, msConvert };

// The lower-case extension (without the dot) of an output format.
QString GetFormatExt(TImageFormat Format);

// The PDF options of a job. Compression is the page compression value (TIOPDFCompression ordinal).
struct TPdfFormatInfo {
  int32_t Compression = 0;
  int32_t PageW = 595;
  int32_t pageH = 842;
  QString Author;
  QString Creator;
  QString KeyWords;
  QString Producer;
  QString Subject;
  QString Title;
};

// The writer options of the other output formats (the job's PFormatInfo points to the record of its
// Format).
struct TJpgFormatInfo {
  int32_t Quality = 80;  // 1..100
  int32_t Smooth = 0;    // 0..100
  bool OptimalHuffman = false;
  bool Progressive = false;
  bool KeepIPTC = true;  // false: the IPTC records are cleared
  bool KeepExif = true;  // true: the EXIF thumbnail shows the written picture; false: ResetMetadata
};
struct TBmpFormatInfo {
  bool Compression = false;  // run-length encoded
};
struct TPngFormatInfo {
  int32_t Compression = 5;  // zlib level 0..9
  bool Interlaced = false;
};
struct TTgaFormatInfo {
  bool Compressed = true;  // run-length encoded
};
struct TTiffFormatInfo {
  int32_t Compression = 0;    // TIOTIFFCompression ordinal
  int32_t JpegQuality = 80;   // 1..100, for JPEG compression
  int32_t ZipLevel = 1;       // deflate level 0 (fast) .. 2 (best), for ZIP and deflate compression
  int32_t Colors = 0;         // 256, 16 or 2 colours; anything else 24-bit colour
};
struct TGifFormatInfo {
  bool RestorePrevious = false;  // each frame is removed by restoring what was there before it
  int32_t Delay = 0;             // hundredths of a second per frame
  bool Interlaced = false;
};
struct TPcxFormatInfo {
  bool Compression = true;  // run-length encoded
};
struct TIcoFormatInfo {
  bool With8Bit = false;  // each size once more with 256 colours
};
// The options of the job's output format: nothing, or the record of its Format.
using TFormatInfoPtr = std::variant<std::nullptr_t, TPdfFormatInfo*, TJpgFormatInfo*, TBmpFormatInfo*, TPngFormatInfo*,
                                    TTgaFormatInfo*, TTiffFormatInfo*, TGifFormatInfo*, TPcxFormatInfo*, TIcoFormatInfo*>;

// Option records read by the per-image steps through the job's pointers.
enum TWrapMode : int32_t { wmManual = 0, wmTile };
enum TStringAlign : int32_t { saLeft = 0, saCenter, saRight };
enum TAlignMode : int32_t {
  amTopLeft = 0, amTopCenter, amTopRight, amCenterLeft, amCenter, amCenterRight, amButtomLeft, amButtomCenter,
  amButtomRight
};
enum TCropOrientation : int32_t { coFit = 0, coHorizontal, coVertical };

struct TAlignInfo {
  TAlignMode ModeIdx = amTopLeft;
  int32_t OffsetX = 0;
  int32_t OffsetY = 0;
};
struct TShadowInfo {
  float Angle = 0, Distance = 0, Opacity = 0, Blur = 0;
  uint32_t Color = 0;
};
struct TTextInfo {
  QStringList Text;
  bool EdgeEnable = false;
  float EdgeThickness = 0;
  uint32_t EdgeColor = 0;
  QString FontName;
  uint32_t FontColor = 0;
  int32_t FontStyle = 0;
  TStringAlign FontAlign = saLeft;
  int32_t Count = 0;
  bool IsPre = false;
};
struct TTextWatermarkInfo {
  TTextInfo TextInfo;
  TShadowInfo* Shadow = nullptr;
  TAlignInfo Align;
  TWrapMode Mode = wmManual;
  float Scale = 0, Rotate = 0;
  int32_t Gap = 0, Opacity = 0;
};
struct TImageWatermarkInfo {
  QString ImageFileName;
  TShadowInfo* Shadow = nullptr;
  TAlignInfo Align;
  TWrapMode Mode = wmManual;
  float Scale = 0, rotate = 0;
  int32_t Gap = 0, Opacity = 0;
};
struct TWatermarkInfo {
  TTextWatermarkInfo* TwmInfo = nullptr;
  TImageWatermarkInfo* IwmInfo = nullptr;
};
// Brightness, Contrast and Saturation -100..100 (0 no change); Blur the deviation of a Gaussian in
// pixels of the 600-pixel-wide preview, Sharpen the strength of an unsharp mask in per cent, both
// 0..100; IsPre: the picture is the preview itself.
struct TCorrectionInfo {
  int32_t Brightness = 0, Contrast = 0, Saturation = 0, Blur = 0, Sharpen = 0;
  bool Grayscale = false, IsPre = false;
};
struct TBorderInfo {
  int32_t Left = 0, Right = 0, Top = 0, Bottom = 0;
  uint32_t Color = 0;
  int32_t BorderMethod = 0;
  bool ApplyBorder = false, Mode = false;
};
struct TCropAutoInfo {
  int32_t RatioIdx = 0, ScaleWidth = 0, ScaleHeight = 0;
  TCropOrientation Orientation = coFit;
};
struct TCropManualInfo {
  int32_t Top = 0, Left = 0, Width = 0, Height = 0;
};
struct TCropInfo {
  TCropAutoInfo* PCropAuto = nullptr;
  TCropManualInfo* PCropManual = nullptr;
};
// Resize settings: Mode 0 by size (Info a TResizeBySize), 1 by percent (Info a TResizeByPercent).
// FilterIdx: 0 nearest neighbour, 1 bilinear, 2 bicubic.
struct TResizeByPercent {
  int32_t Percent = 100;
  int32_t FilterIdx = 0;
};
struct TResizeBySize {
  float Width = 0, Height = 0;
  uint8_t Unit = 0;  // 0 pixels, 1 inches, 2 millimetres
  int32_t Dpi = 0;
  uint8_t Method = 0;  // 0 fit inside, 1 exact size, 2 fit and pad, 3 cover and crop
  bool AutoRotate = false;
  uint8_t Limit = 0;  // 0 always, 1 only when enlarging, 2 only when shrinking
  int32_t FilterIdx = 0;
  uint32_t PadColor = 0;  // TColor
};
struct TResizeInfo {
  uint8_t Mode = 0;
  void* Info = nullptr;  // the TResizeBySize or TResizeByPercent that Mode names
};
struct TRotateItem {
  QString FileName;
  float Angle = 0;
};
struct TRotateInfoList {
  std::vector<TRotateItem> InfoList;
};
// The angle of the first item whose file name equals FileName exactly, else 0.
float GetRotateAngle(const TRotateInfoList* List, const QString& FileName);

// How a destination name that the window built ends (before its extension), in UTF-16 units: the
// suffix it was made with ("_" and a counter, a date or a time) and, after it, the counter ("_001")
// that a Rename added. Where the job needs room in the name (a page number, a unique name for a name
// taken during the job) these stay whole and the part before them gives way.
struct TDesNameTail {
  int32_t Suffix = 0;
  int32_t Counter = 0;
};

// The conversion job.
struct TConvertInfo {
  QString ProgramName;
  QString DesFolder;
  QString EdtName;
  int32_t ImageCount = 0;
  TImageFormat Format = ifPdf;
  QStringList SrcFiles;
  // Separate-files mode: one output path or the word "skip" per source; unset in one-document mode.
  std::optional<QStringList> DesFiles;
  // Beside DesFiles when the window built them, one per destination; empty for a plain list of
  // names, whose ends nothing keeps whole.
  std::vector<TDesNameTail> DesTails;
  TFormatInfoPtr PFormatInfo = nullptr;
  TResizeInfo* PSizeInfo = nullptr;
  TRotateInfoList* PRotate = nullptr;
  TWatermarkInfo* PWMInfo = nullptr;
  TCorrectionInfo* PCorrect = nullptr;
  TBorderInfo* PBorder = nullptr;
  TCropInfo* PCrop = nullptr;
  int32_t PreNameIdx = 0;  // 0 the source's base name, 1 the fixed text EdtName
  int32_t sufNameIdx = 0;  // 0 none, 1 counter, 2 date, 3 year, 4 month, 5 day, 6 time, 7 hour, 8 minute, 9 second
  bool InOneDoc = true;
};

// A source of several pages (TIFF, GIF, DCX) of which a separate-files job wrote some pages, not all.
struct TIncompleteSource {
  QString Source;  // its path
  int32_t Written = 0;
  int32_t Pages = 0;
};

// A source whose reader gave a page cut short (its drawing stopped where the work its page and size
// justify ran out), and the reader's words for why.
struct TCutShortSource {
  QString Source;  // its path
  QString Why;
};

// What a job wrote out of what it was asked. A source counts as converted when a page of it was
// written.
struct TConvertReturnInfo {
  int32_t Converted = 0;
  int32_t Total = 0;
  // The one document was written, but the job stopped before its end (cancel, an error).
  bool Incomplete = false;
  // Separate files: the converted sources whose pages were not all written (the job stopped
  // during one, or pages of it failed), in list order.
  std::vector<TIncompleteSource> IncompleteSources;
  // The sources loaded with a page cut short, in list order.
  std::vector<TCutShortSource> CutShortSources;
};

// The add request.
struct TAddImageInfo {
  TAddImagesMode Mode = mdAddSelected;
  QStringList ImageFiles;
  QString Dir;
  bool Recursive = false;
};

// Program strings read from the program's data file.
struct TProgramInfo {
  QString AppName, AppVerName, VersionInfo, VersionBuild, AppCopyright, AppPublisher, AppHelpURL,
      AppPublisherURL, AppSupportURL, AppUpdatesURL, SupportMail, FeedbackURL, DownloadFAQUR, FAQUR;
};
using PProgramInfo = TProgramInfo*;
