// The format registry: one row per image format the library knows (built in, or added by a reader
// plug-in), the lookups by file type and by extension, the detection of a format from a stream's
// bytes or a file's content and name, and the start-up and shut-down of the load/save unit.
//
// The registry is built during the library start-up and changed afterwards only while no load runs
// (the plug-in host adding or removing its rows, the main window removing the built-in camera RAW
// row); loads on several threads read it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

// File type codes of the built-in formats.
inline constexpr int32_t ioTIFF = 1, ioGIF = 2, ioJPEG = 3, ioPCX = 4, ioBMP = 5, ioICO = 6, ioCUR = 7, ioPNG = 8,
                         ioWMF = 9, ioEMF = 10, ioTGA = 11, ioPXM = 12, ioJP2 = 13, ioJ2K = 14, ioAVI = 15,
                         ioWBMP = 16, ioPS = 17, ioPDF = 18, ioDCX = 19, ioRAW = 20, ioBMPRAW = 21, ioPSD = 24,
                         ioIEV = 25, ioLYR = 26, ioALL = 27, ioDICOM = 28, ioHDP = 29;
// Formats of reader plug-ins are numbered from here in registration order.
inline constexpr int32_t ioPluginFirst = 4096;

// Pages of the parameter dialogs (a set, bit i for the value of ordinal i). Only carried.
enum TPreviewParam : int32_t { ppALL = 0, ppAUTO, ppJPEG, ppTIFF, ppGIF, ppBMP, ppPCX, ppPNG, ppTGA, ppJ2000 };
using TPreviewParams = uint32_t;
constexpr TPreviewParams PreviewParamsOf(TPreviewParam p) { return TPreviewParams(1) << uint32_t(p); }

// Shapes of a format's reader, writer and content test. A reader fails through *Progress.Aborting;
// Preview reads the parameters only.
using TIEReadImageStream = void (*)(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams,
                                    TProgressRec& Progress, bool Preview);
using TIEWriteImageStream = void (*)(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams,
                                     TProgressRec& Progress);
using TIETryImageStream = bool (*)(TStream& Stream, int32_t TryingFormat);

// Placeholders of the built-in rows: they only mark a capability. The load/save component reads
// built-in formats itself and never calls a row's functions; if one is called anyway, the read and
// the write fail through the abort flag and the test answers no.
void PlaceholderReadImage(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                          bool Preview);
void PlaceholderWriteImage(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress);
bool PlaceholderTryImage(TStream& Stream, int32_t TryingFormat);

// One registry row.
class TIEFileFormatInfo {
 public:
  int32_t FileType = 0;
  std::string FullName;
  // Extensions without dots, separated by ";" (compared without regard to case).
  std::string Extensions;
  // Built in: the load/save component dispatches the format itself by FileType. Otherwise (a
  // plug-in format) it reads, tests and writes only through the functions below.
  bool InternalFormat = false;
  TPreviewParams DialogPage = 0;
  TIEReadImageStream ReadFunction = nullptr;    // nullptr: cannot be read
  TIEWriteImageStream WriteFunction = nullptr;  // nullptr: cannot be written
  TIETryImageStream TryFunction = nullptr;
};

// --- Registry operations

// Appends a row; the registry owns it from then on.
void RegisterFormatInfo(std::unique_ptr<TIEFileFormatInfo> Row);
// Removes and frees the first row of that type (nothing when there is none).
void UnregisterFormatInfo(int32_t FileType);
// The first row of that type, nullptr when none.
TIEFileFormatInfo* FormatInfoByType(int32_t FileType);
// The Index-th extension (from 0) of that type's list; empty when the type has no row or the list
// has fewer items. An empty item (two ";" in a row) reads as empty.
std::string FormatExtension(int32_t FileType, int32_t Index);
// The number of extensions before the first empty item.
int32_t FormatExtensionCount(int32_t FileType);
// The first row (in registration order) with the extension Ext (any case, one leading "." allowed).
// An empty extension matches no row.
TIEFileFormatInfo* FormatInfoByExtension(const std::string& Ext);
// The type of FormatInfoByExtension (Ext), 0 when none.
int32_t FileTypeOfExtension(const std::string& Ext);
// Whether the file name's extension has a row that can be read, or names an AVI file.
bool HasReaderForFile(const std::string& FileName);
// The GIF row can be read while the library-wide GIF LZW decoder is installed and written while the
// encoder is: its read and write functions become the placeholders or nothing accordingly.
void UpdateGifLzwAvailability();
// Number of rows, and the Index-th row in registration order (nullptr out of range).
int32_t FormatInfoCount();
TIEFileFormatInfo* FormatInfoAt(int32_t Index);

// Creates the registry with the built-in rows in their fixed order, and lets the parameter record
// name the formats. The HD Photo row is registered when its reader can be used (always in this build).
void BuildFormatRegistry();
// Frees every row and the registry.
void FreeFormatRegistry();

// --- Detection

// The file type of the stream's content, 0 when no test recognises it. Never raises; the stream
// position is the same afterwards.
int32_t DetectStreamType(TStream& Stream);
// The type of a file from its content and its name: the content type; for an extension of a
// plug-in format the plug-in's type; for a TIFF-structured file with a camera RAW extension (while
// that row exists) the camera RAW type. With VerifyFile, a content type that the extension does not
// confirm gives 0 (icons and cursors take the extension's type). 0 for an empty name and for a file
// that is missing or cannot be read.
int32_t DetectFileType(const std::string& FileName, bool VerifyFile);
// Whether the first Count bytes (at most), as text up to a zero byte, equal Text: the marks of the
// library's own stream headers ("JFIF", "PCX2", ...).
bool StreamHeaderTextEquals(const uint8_t* Bytes, size_t Count, const char* Text);

// --- The load/save unit

// Largest width or height, in pixels, that a metafile is drawn at.
extern int32_t MetafileSizeLimit;

// The colour quantizer's method and quality switch, -1 (automatic) from start-up. They are the
// library-wide choices for writers that reduce colours to a palette; the PDF page writer makes only
// full-colour and black-and-white pages, so nothing in this program changes them.
extern int32_t QuantizerMethod;
extern int32_t QuantizerQuality;

// A registered plug-in format as the plug-in host keeps it. Freeing a record releases what the host
// holds for it (its module, its lock).
struct TIEIOPlugin {
  virtual ~TIEIOPlugin() = default;
  int32_t FileType = 0;
};
// The registered plug-in formats in registration order.
extern std::vector<std::unique_ptr<TIEIOPlugin>> IOPlugins;
// Removes every plug-in format's registry row and frees its record.
void UnloadIOPlugins();

// Start-up of the unit (after the LZW hooks): the registry, the plug-in list, the quantizer's
// switches, MetafileSizeLimit and LibraryTempFolder (emptied: the system's temporary folder).
// Shut-down unloads the plug-ins and frees the registry.
void ImageIOStartup();
void ImageIOShutdown();
