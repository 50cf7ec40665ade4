/*
 * Keeps the table of image formats, answers lookups on it and works out the type of a stream or
 * file. Start-up turns the constant built-in rows into registry rows, and reader plug-ins can
 * append their own; both sit in one vector whose order decides which row wins. Detection of a
 * stream runs content tests in a fixed order and then puts the position back. Detection of a file
 * adds the extension's row, which can override, refine or reject the content's answer. Start-up
 * has to run before the lookups can find anything, and shut-down removes plug-in rows and records
 * before the registry itself.
 */
#include "imageio/formats.h"

#include <cstring>

#include "codecs/detect.h"
#include "codecs/lzw.h"
#include "imaging/helpers.h"
#include "imaging/tempfile.h"

// ImageIOStartup assigns this and the two quantizer values again, so a changed default has to be
// changed there too.
int32_t MetafileSizeLimit = 8000;
int32_t QuantizerMethod = -1;
int32_t QuantizerQuality = -1;
std::vector<std::unique_ptr<TIEIOPlugin>> IOPlugins;

namespace {

// Owns the rows. Each row is a separate heap object, so pointers handed out by the lookups survive
// later registrations, but not the removal of their row.
std::vector<std::unique_ptr<TIEFileFormatInfo>> g_FileFormats;

// The HD Photo reader (over jxrlib) is linked into every build, so its row is always registered.
constexpr bool kHDPhotoReaderAvailable = true;

// The items of an extension list, cut at each ";".
std::vector<std::string> SplitExtensions(const std::string& List) {
  // "TIF;TIFF" is cut at 3 into "TIF" and, from 4, "TIFF". An empty list still gives one empty
  // item, and so does a trailing ";", so callers must expect empty items.
  std::vector<std::string> items;
  size_t from = 0;
  for (;;) {
    const size_t semi = List.find(';', from);
    items.push_back(List.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
    if (semi == std::string::npos) break;
    from = semi + 1;
  }
  return items;
}

// Installed as FileTypeNameLookup while the registry exists. For an unknown type it leaves both
// output texts untouched.
bool RowNameLookup(int32_t FileType, std::string& FullName, std::string& FirstExtension) {
  const TIEFileFormatInfo* row = FormatInfoByType(FileType);
  if (!row) return false;
  FullName = row->FullName;
  FirstExtension = FormatExtension(FileType, 0);
  return true;
}

struct TBuiltinRow {
  int32_t FileType;
  const char* FullName;
  const char* Extensions;
  int32_t DialogPage;  // a TPreviewParam, -1 for none
  bool Readable;
  bool Writable;
};

// The built-in formats in registration order (lookups return the first match in this order).
constexpr TBuiltinRow kBuiltinRows[] = {
    {ioTIFF, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", ppTIFF, true, true},
    {ioGIF, "CompuServe Bitmap", "GIF", ppGIF, true, true},
    {ioJPEG, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", ppJPEG, true, true},
    {ioPCX, "PaintBrush", "PCX", ppPCX, true, true},
    {ioBMP, "Windows Bitmap", "BMP;DIB;RLE", ppBMP, true, true},
    {ioBMPRAW, "Raw Bitmap", "", -1, true, true},
    {ioICO, "Windows Icon", "ICO", -1, true, true},
    {ioCUR, "Windows Cursor", "CUR", -1, true, false},
    {ioPNG, "Portable Network Graphics", "PNG", ppPNG, true, true},
    {ioDICOM, "DICOM Bitmap", "DCM;DIC;DICOM;V2", -1, true, false},
    {ioWMF, "Windows Metafile", "WMF", -1, true, false},
    {ioEMF, "Enhanced Windows Metafile", "EMF", -1, true, false},
    {ioTGA, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", ppTGA, true, true},
    {ioPXM, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM", -1, true, true},
    {ioWBMP, "Wireless Bitmap", "WBMP", -1, true, true},
    {ioJP2, "JPEG2000", "JP2", ppJ2000, true, true},
    {ioJ2K, "JPEG2000 Code Stream", "J2K;JPC;J2C", ppJ2000, true, true},
    {ioPS, "PostScript Level 2", "PS;EPS", -1, false, true},
    {ioPDF, "Adobe PDF", "PDF", -1, false, true},
    {ioDCX, "Multipage PCX", "DCX", -1, true, true},
    {ioRAW, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", -1, true, false},
    {ioPSD, "Photoshop PSD", "PSD", -1, true, true},
    {ioIEV, "Vectorial objects", "IEV", -1, true, true},
    {ioLYR, "Layers", "LYR", -1, true, true},
    {ioALL, "Layers and objects", "ALL", -1, true, true},
    {ioHDP, "Microsoft HD Photo", "WDP;HDP;JXR", -1, true, true},  // JXR: the name the format took later
};

// The tests in their fixed order; the first that succeeds gives the type.
int32_t RunContentTests(TStream& Stream, int64_t Start) {
  // The size is that of the whole stream, while got counts the bytes read from Start, at most 13.
  // The conditions check both, so that a short read is not judged on the zeros that fill the rest
  // of the buffer.
  const int64_t size = Stream.Size();
  uint8_t h[13] = {};
  const int64_t got = Stream.Read(h, 13);
  // The tests further down take the stream itself, so it must stand at Start again and not behind
  // the bytes just read.
  Stream.SetPosition(Start);

  // The library's own stream headers and the formats told by their first bytes.
  if (size > 12 && got >= 12 && StreamHeaderTextEquals(h, 5, "JFIF")) return ioJPEG;
  if (size > 13 && got >= 13 && std::memcmp(h, "GIF", 3) == 0) return ioGIF;
  if (size > 12 && got >= 12 && StreamHeaderTextEquals(h, 5, "PCX2")) return ioPCX;
  // Needs a zero as fourth byte: "PCX2" counts as four characters here and fails, which is why it
  // has its own test above.
  if (size > 4 && got >= 4 && StreamHeaderTextEquals(h, 4, "PCX")) return ioPCX;
  if (size > 14 && got >= 2 && h[0] == 'B' && h[1] == 'M') return ioBMP;
  if (size > 128 && got >= 2 && h[0] == 0x0A && h[1] <= 5) return ioPCX;  // manufacturer and version
  if (size > 12 && got >= 12 && StreamHeaderTextEquals(h, 5, "TIFF")) return ioTIFF;

  if (IsHDPStream(Stream)) return ioHDP;
  // A TIFF structure that the RAW test claims is not reported as TIFF; it falls through to the
  // later tests, down to the camera RAW one at the end.
  if (IsTIFFStream(Stream) && !IsRAWTIFFStream(Stream)) return ioTIFF;
  if (size > 8 && IsPNGStream(Stream)) return ioPNG;
  if (IsDICOMStream(Stream)) return ioDICOM;
  if (IsICOStream(Stream)) return ioICO;
  if (IsCURStream(Stream)) return ioCUR;
  if (IsTGAStream(Stream)) return ioTGA;
  if (IsPXMStream(Stream)) return ioPXM;
  if (IsJP2Stream(Stream)) return ioJP2;
  if (IsJ2KStream(Stream)) return ioJ2K;
  if (IsAviStream(Stream)) return ioAVI;
  if (IsDCXStream(Stream)) return ioDCX;
  if (IsWMFStream(Stream)) return ioWMF;
  if (IsEMFStream(Stream)) return ioEMF;
  if (IsPSDStream(Stream)) return ioPSD;
  if (IsIEVStream(Stream)) return ioIEV;
  if (IsLYRStream(Stream)) return ioLYR;
  if (IsALLStream(Stream)) return ioALL;
  if (FindJpegStart(Stream, true) >= 0) return ioJPEG;

  // The rows' own tests: only plug-in rows can answer yes.
  for (const auto& row : g_FileFormats) {
    if (!row->TryFunction) continue;
    // The previous row's test may have moved the stream, so each one starts afresh.
    Stream.SetPosition(Start);
    if (row->TryFunction(Stream, row->FileType)) return row->FileType;
  }
  Stream.SetPosition(Start);

  // Comes after the plug-in rows, so a plug-in that recognises a camera file takes precedence over
  // the built-in type.
  if (IsRAWStream(Stream)) return ioRAW;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Placeholders

void PlaceholderReadImage(TStream&, TIEBitmap*, TIOParamsVals&, TProgressRec& Progress, bool) {
  if (Progress.Aborting) *Progress.Aborting = true;
}

void PlaceholderWriteImage(TStream&, TIEBitmap*, TIOParamsVals&, TProgressRec& Progress) {
  if (Progress.Aborting) *Progress.Aborting = true;
}

bool PlaceholderTryImage(TStream&, int32_t) { return false; }

// ---------------------------------------------------------------------------------------------
// Registry

void RegisterFormatInfo(std::unique_ptr<TIEFileFormatInfo> Row) {
  // Dropping a null row here lets the lookups dereference rows without a check.
  if (Row) g_FileFormats.push_back(std::move(Row));
}

void UnregisterFormatInfo(int32_t FileType) {
  for (auto it = g_FileFormats.begin(); it != g_FileFormats.end(); ++it) {
    if ((*it)->FileType == FileType) {
      g_FileFormats.erase(it);
      // The erase has invalidated the iterator, so the loop must not go on. A second row of the
      // same type would stay and become the one that lookups find.
      return;
    }
  }
}

TIEFileFormatInfo* FormatInfoByType(int32_t FileType) {
  for (const auto& row : g_FileFormats)
    if (row->FileType == FileType) return row.get();
  return nullptr;
}

std::string FormatExtension(int32_t FileType, int32_t Index) {
  const TIEFileFormatInfo* row = FormatInfoByType(FileType);
  if (!row || Index < 0) return std::string();
  const std::vector<std::string> items = SplitExtensions(row->Extensions);
  // For ioTIFF, index 2 gives "FAX" and index 6, one past the last of its six items, gives an
  // empty text.
  return size_t(Index) < items.size() ? items[size_t(Index)] : std::string();
}

int32_t FormatExtensionCount(int32_t FileType) {
  const TIEFileFormatInfo* row = FormatInfoByType(FileType);
  if (!row) return 0;
  int32_t n = 0;
  for (const std::string& item : SplitExtensions(row->Extensions)) {
    // The raw-pixel row's empty list splits into one empty item, so it counts 0 and not 1. A list
    // "A;;B" would count 1.
    if (item.empty()) break;
    ++n;
  }
  return n;
}

TIEFileFormatInfo* FormatInfoByExtension(const std::string& Ext) {
  std::string ext = LowerCaseA(Ext);
  // ".TIF" becomes "tif". Only one dot goes, so "..tif" becomes ".tif" and matches none of the
  // built-in extensions.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  // A name without extension must not find a row whose list is empty (the raw-pixel row).
  if (ext.empty()) return nullptr;
  for (const auto& row : g_FileFormats)
    for (const std::string& item : SplitExtensions(row->Extensions))
      if (!item.empty() && LowerCaseA(item) == ext) return row.get();
  return nullptr;
}

int32_t FileTypeOfExtension(const std::string& Ext) {
  const TIEFileFormatInfo* row = FormatInfoByExtension(Ext);
  return row ? row->FileType : 0;
}

bool HasReaderForFile(const std::string& FileName) {
  // AVI files have no row: the load reads them by their name.
  if (ExtractLowerExt(FileName, true) == ".avi") return true;
  const TIEFileFormatInfo* row = FormatInfoByExtension(ExtractLowerExt(FileName, true));
  // A known extension is not enough: the PS and PDF rows are write-only and give false, as does
  // GIF while its decoder is not installed.
  return row && row->ReadFunction;
}

void UpdateGifLzwAvailability() {
  TIEFileFormatInfo* row = FormatInfoByType(ioGIF);
  if (!row) return;
  // BuildFormatRegistry fills in both functions without looking at the LZW hooks, so this has to
  // run after it and again whenever a hook changes.
  row->ReadFunction = DefaultGIFLZWDecompFunc ? PlaceholderReadImage : nullptr;
  row->WriteFunction = DefaultGIFLZWCompFunc ? PlaceholderWriteImage : nullptr;
}

int32_t FormatInfoCount() { return int32_t(g_FileFormats.size()); }

TIEFileFormatInfo* FormatInfoAt(int32_t Index) {
  if (Index < 0 || size_t(Index) >= g_FileFormats.size()) return nullptr;
  return g_FileFormats[size_t(Index)].get();
}

void BuildFormatRegistry() {
  // Makes a repeated call start over instead of doubling the rows. Plug-in rows go as well, while
  // the IOPlugins records are left to the caller.
  g_FileFormats.clear();
  for (const TBuiltinRow& b : kBuiltinRows) {
    if (b.FileType == ioHDP && !kHDPhotoReaderAvailable) continue;
    auto row = std::make_unique<TIEFileFormatInfo>();
    row->FileType = b.FileType;
    row->FullName = b.FullName;
    row->Extensions = b.Extensions;
    row->InternalFormat = true;
    // Turns the page's ordinal into a one-bit set: ppTIFF is 3 and gives 8. The -1 of rows without
    // a page must become the empty set before it can reach the shift.
    row->DialogPage = b.DialogPage < 0 ? 0 : PreviewParamsOf(TPreviewParam(b.DialogPage));
    row->ReadFunction = b.Readable ? PlaceholderReadImage : nullptr;
    row->WriteFunction = b.Writable ? PlaceholderWriteImage : nullptr;
    row->TryFunction = PlaceholderTryImage;
    RegisterFormatInfo(std::move(row));
  }
  FileTypeNameLookup = RowNameLookup;
}

void FreeFormatRegistry() {
  // Unhooked first, so that name lookups no longer come here while the rows are being freed.
  FileTypeNameLookup = nullptr;
  g_FileFormats.clear();
  g_FileFormats.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------------
// Detection

bool StreamHeaderTextEquals(const uint8_t* Bytes, size_t Count, const char* Text) {
  // Stops at Count, so the bytes need no terminating zero. The lengths must agree as well: "JFIFX"
  // with Count 5 does not equal "JFIF".
  size_t n = 0;
  while (n < Count && Bytes[n] != 0) ++n;
  return n == std::strlen(Text) && std::memcmp(Bytes, Text, n) == 0;
}

int32_t DetectStreamType(TStream& Stream) {
  // Stays -1 when even asking for the position raises; there is then nothing to restore.
  int64_t start = -1;
  int32_t result = 0;
  try {
    start = Stream.Position();
    result = RunContentTests(Stream, start);
  } catch (...) {
    result = 0;  // a test that raised ends the detection with nothing found
  }
  if (start >= 0) {
    try {
      Stream.SetPosition(start);
    } catch (...) {
      // The position cannot be restored on a stream that no longer seeks.
    }
  }
  return result;
}

int32_t DetectFileType(const std::string& FileName, bool VerifyFile) {
  if (FileName.empty() || !FileExistsW(FileName)) return 0;
  int32_t result = 0;
  try {
    TIEWideFileStream fs(FileName, fmOpenRead | fmShareDenyWrite);
    result = DetectStreamType(fs);
  } catch (...) {
    result = 0;
  }
  // May be null for an unknown extension. The RAW correction that follows must precede the
  // verification: a .nef file with TIFF content becomes ioRAW and then agrees with its row, where
  // ioTIFF would be rejected as a mismatch.
  const TIEFileFormatInfo* row = FormatInfoByExtension(ExtractLowerExt(FileName, false));
  // Camera RAW files that are TIFF inside.
  if (row && row->FileType == ioRAW && result == ioTIFF) result = ioRAW;
  // For a plug-in row neither the content's type nor VerifyFile plays a part.
  if (row && !row->InternalFormat) {
    result = row->FileType;  // a plug-in format: its extension decides
  } else if (VerifyFile && result != 0) {
    // With VerifyFile, TIFF content named .png gives 0, and so does content whose extension has no
    // row. A .cur file whose content tests as an icon gives ioCUR.
    if (!row || result == ioICO || result == ioCUR)
      result = row ? row->FileType : 0;
    else if (row->FileType != result)
      result = 0;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The unit

void UnloadIOPlugins() {
  // The rows go before the records: freeing a record can release the module that its row's
  // functions point into, and the record's FileType is still needed to find the row.
  for (const auto& plugin : IOPlugins) UnregisterFormatInfo(plugin->FileType);
  IOPlugins.clear();
}

void ImageIOStartup() {
  // Also drops rows left from an earlier run, so clearing the plug-in records next leaves no row
  // without its record.
  BuildFormatRegistry();
  IOPlugins.clear();
  QuantizerMethod = -1;
  QuantizerQuality = -1;
  MetafileSizeLimit = 8000;
  // Temporary files go to the system's temporary folder until something chooses another. Only the
  // setting is cleared: no file is touched (each temporary file disappears with its handle).
  LibraryTempFolder.clear();
}

void ImageIOShutdown() {
  UnloadIOPlugins();
  FreeFormatRegistry();
}
