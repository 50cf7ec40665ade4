#include "codecs/jpeg.h"

#include "codecs/detect.h"
#include "codecs/rasterread.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

// The one file of the library that includes the JPEG library's headers.
extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

#include "imaging/rowcolor.h"
#include "codecs/exif.h"
#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"
#include "imaging/xmpdicom.h"

namespace {

constexpr int32_t kStreamBufferSize = 65536;
// Scans after which a progressive datastream is refused: real files have a dozen, while a crafted
// one of a few kilobytes could otherwise keep the decoder busy for hours.
constexpr int kMaxScans = 1000;
// Decoding a scan costs in proportion to the blocks it covers, whatever bytes it holds: a
// progressive scan passes over all the blocks of its components in a few bytes when it codes a run
// of empty blocks or refines nothing. The scans of a datastream together may cover each block of
// the frame kScanPassesPerBlock times (the usual scripts take 6 to 10 passes, one pass per
// coefficient and component about 64), and kBlocksPerDataByte more blocks for every byte of data
// the decoder has left when it starts (a block of a DC scan takes a bit at the least, so scans that
// code every block pay their way). A datastream whose next scan would go beyond is refused: 694
// valid scans over a 5056 x 5056 grey picture (100 KB) otherwise take five times the CPU time of
// the same picture in two scans.
constexpr int64_t kScanPassesPerBlock = 100;
constexpr int64_t kBlocksPerDataByte = 8;
// Identifier of an APP2 chunk of an ICC profile; sequence number and chunk count follow it.
constexpr char kIccId[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', '\0'};
constexpr int32_t kIccHeader = 14;

// ---------------------------------------------------------------------------------------------
// Error manager. A library error jumps back to the innermost Protected call, which returns false.
// Only plain data lies between the jump and its target: the frames of the library, of Protected
// and of the lambda it runs (which captures by reference).

struct JpegErrorMgr {
  jpeg_error_mgr pub;            // the library's part, first
  std::atomic<bool>* Aborting;   // the caller's failure flag, or nullptr
  int LastWarning;               // message code of the last warning
  // Where the entropy-coded data last ran out for good (the decoder met a marker that no restart
  // can pass): the scan and its row of blocks; EndScan 0 while it has not.
  int EndScan;
  int64_t EndRow;
  jmp_buf Jump;
};

// The texts of the library's messages by code, the values a message would carry shown as "?".
// The codes of the copyright and version notes have no text.
constexpr const char* kMessageTexts[] = {
    // 0 to 9
    "Bogus message code ?", "Sorry, there are legal restrictions on arithmetic coding",
    "ALIGN_TYPE is wrong, please fix", "MAX_ALLOC_CHUNK is wrong, please fix", "Bogus buffer control mode",
    "Invalid component ID ? in SOS", "DCT coefficient out of range", "IDCT output block size ? not supported",
    "Bogus Huffman table definition", "Bogus input colorspace",
    // 10 to 19
    "Bogus JPEG colorspace", "Bogus marker length", "Wrong JPEG library version: library is ?, caller expects ?",
    "Sampling factors too large for interleaved scan", "Invalid memory pool code ?",
    "Unsupported JPEG data precision ?", "Invalid progressive parameters Ss=? Se=? Ah=? Al=?",
    "Invalid progressive parameters at scan script entry ?", "Bogus sampling factors",
    "Invalid scan script at entry ?",
    // 20 to 29
    "Improper call to JPEG library in state ?",
    "JPEG parameter struct mismatch: library thinks size is ?, caller expects ?", "Bogus virtual array access",
    "Buffer passed to JPEG library is too small", "Suspension not allowed here",
    "CCIR601 sampling not implemented yet", "Too many color components: ?, max ?",
    "Unsupported color conversion request", "Bogus DAC index ?", "Bogus DAC value 0x?",
    // 30 to 39
    "Bogus DHT index ?", "Bogus DQT index ?", "Empty JPEG image (DNL not supported)", "Read from EMS failed",
    "Write to EMS failed", "Didn't expect more than one scan", "Input file read error",
    "Output file write error --- out of disk space?", "Fractional sampling not implemented yet",
    "Huffman code size table overflow",
    // 40 to 49
    "Missing Huffman code table entry", "Maximum supported image dimension is ? pixels", "Empty input file",
    "Premature end of input file", "Cannot transcode due to multiple use of quantization table ?",
    "Scan script does not transmit all data", "Invalid color quantization mode change", "Not implemented yet",
    "Requested feature was omitted at compile time", "Backing store not supported",
    // 50 to 59
    "Huffman table 0x? was not defined", "JPEG datastream contains no image",
    "Quantization table 0x? was not defined", "Not a JPEG file: starts with 0x? 0x?", "Insufficient memory (case ?)",
    "Cannot quantize more than ? color components", "Cannot quantize to fewer than ? colors",
    "Cannot quantize to more than ? colors", "Invalid JPEG file structure: two SOF markers",
    "Invalid JPEG file structure: missing SOS marker",
    // 60 to 69
    "Unsupported JPEG process: SOF type 0x?", "Invalid JPEG file structure: two SOI markers",
    "Invalid JPEG file structure: SOS before SOF", "Failed to create temporary file ?",
    "Read failed on temporary file", "Seek failed on temporary file",
    "Write failed on temporary file --- out of disk space?", "Application transferred too few scanlines",
    "Unsupported marker type 0x?", "Virtual array controller messed up",
    // 70 to 79
    "Image too wide for this implementation", "Read from XMS failed", "Write to XMS failed", "", "",
    "Caution: quantization tables are too coarse for baseline JPEG",
    "Adobe APP14 marker: version ?, flags 0x? 0x?, transform ?", "Unknown APP0 marker (not JFIF), length ?",
    "Unknown APP14 marker (not Adobe), length ?", "Define Arithmetic Table 0x?: 0x?",
    // 80 to 89
    "Define Huffman Table 0x?", "Define Quantization Table ?  precision ?", "Define Restart Interval ?",
    "Freed EMS handle ?", "Obtained EMS handle ?", "End Of Image", "        ? ? ? ? ? ? ? ?",
    "JFIF APP0 marker: version ?.?, density ?x?  ?", "Warning: thumbnail image size does not match data length ?",
    "JFIF extension marker: type 0x?, length ?",
    // 90 to 99
    "    with ? x ? thumbnail image", "Miscellaneous marker 0x?, length ?", "Unexpected marker 0x?",
    "        ? ? ? ? ? ? ? ?", "Quantizing to ? = ?*?*? colors", "Quantizing to ? colors",
    "Selected ? colors for quantization", "At marker 0x?, recovery action ?", "RST?",
    "Smoothing not supported with nonstandard sampling ratios",
    // 100 to 109
    "Start Of Frame 0x?: width=?, height=?, components=?", "    Component ?: ?hx?v q=?", "Start of Image",
    "Start Of Scan: ? components", "    Component ?: dc=? ac=?", "  Ss=?, Se=?, Ah=?, Al=?",
    "Closed temporary file ?", "Opened temporary file ?",
    "JFIF extension marker: JPEG-compressed thumbnail image, length ?",
    "JFIF extension marker: palette thumbnail image, length ?",
    // 110 to 119
    "JFIF extension marker: RGB thumbnail image, length ?", "Unrecognized component IDs ? ? ?, assuming YCbCr",
    "Freed XMS handle ?", "Obtained XMS handle ?", "Unknown Adobe color transform code ?",
    "Inconsistent progression sequence for component ? coefficient ?",
    "Corrupt JPEG data: ? extraneous bytes before marker 0x?", "Corrupt JPEG data: premature end of data segment",
    "Corrupt JPEG data: bad Huffman code", "Warning: unknown JFIF revision number ?.?",
    // 120 to 123
    "Premature end of JPEG file", "Corrupt JPEG data: found marker 0x? instead of RST?",
    "Invalid SOS parameters for sequential JPEG", "Application transferred too many scanlines",
};
static_assert(std::size(kMessageTexts) == 124);

void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  if (err->Aborting) err->Aborting->store(true);
  std::longjmp(err->Jump, 1);
}

// Warnings are counted; nothing is printed.
// A marker at which the data of a scan end for good: any but a restart marker (and the bytes below
// the frame markers, which the decoder passes over).
bool EndsScanData(int Marker) { return Marker >= 0xC0 && !(Marker >= 0xD0 && Marker <= 0xD7); }

// Warnings are counted; nothing is printed. A decoder that ran out of data at a final marker
// leaves every later block of the scan empty: where it happened is noted.
void JpegEmitMessage(j_common_ptr cinfo, int msg_level) {
  if (msg_level != -1) return;
  auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  err->pub.num_warnings++;
  err->LastWarning = err->pub.msg_code;
  if (err->pub.msg_code == JWRN_HIT_MARKER && cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (EndsScanData(d->unread_marker)) {
      err->EndScan = d->input_scan_number;
      err->EndRow = int64_t(d->input_iMCU_row);
    }
  }
}

void JpegOutputMessage(j_common_ptr) {}

void InitErrorMgr(JpegErrorMgr& err, std::atomic<bool>* Aborting) {
  std::memset(&err, 0, sizeof err);
  jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegEmitMessage;
  err.pub.output_message = JpegOutputMessage;
  err.Aborting = Aborting;
}

// Runs Body; false when the library reported an error inside it.
template <typename F>
bool Protected(JpegErrorMgr& err, const F& Body) {
  if (setjmp(err.Jump)) return false;
  Body();
  return true;
}

// Releases a codec object when its scope is left, also by an exception from a progress event or
// the image's storage. The library's destroy call may be made twice.
class TJpegObjectGuard {
 public:
  TJpegObjectGuard(j_common_ptr Object, const bool& Created) : fObject(Object), fCreated(Created) {}
  ~TJpegObjectGuard() {
    if (fCreated) jpeg_destroy(fObject);
  }
  TJpegObjectGuard(const TJpegObjectGuard&) = delete;
  TJpegObjectGuard& operator=(const TJpegObjectGuard&) = delete;

 private:
  j_common_ptr fObject;
  const bool& fCreated;
};

// The progress monitor of a decompression: it charges every scan the blocks it covers as the scan
// starts, and fails the datastream when the scans go beyond kMaxScans or the blocks beyond Left.
struct JpegScanBudget {
  jpeg_progress_mgr pub;  // the library's part, first
  int64_t Left;           // blocks the scans still may cover
  int LastScan;           // the scan last charged
  bool Exceeded;          // the datastream failed for its scans
};

void JpegScanLimit(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* budget = reinterpret_cast<JpegScanBudget*>(cinfo->progress);
  if (d->input_scan_number > kMaxScans) {
    budget->Exceeded = true;
    JpegErrorExit(cinfo);
  }
  if (d->input_scan_number == budget->LastScan) return;
  budget->LastScan = d->input_scan_number;
  const int64_t blocks = int64_t(d->MCUs_per_row) * d->MCU_rows_in_scan * d->blocks_in_MCU;
  JpegDecodeCounters().ScanBlocks += blocks;
  budget->Left -= blocks;
  if (budget->Left < 0) {
    budget->Exceeded = true;
    JpegErrorExit(cinfo);
  }
}

// A budget for the scans of the datastream whose header was read, with DataBytes of data left.
void StartScanBudget(JpegScanBudget& Budget, j_decompress_ptr cinfo, int64_t DataBytes) {
  int64_t blocks = 0;
  for (int i = 0; i < cinfo->num_components; ++i)
    blocks += int64_t(cinfo->comp_info[i].width_in_blocks) * cinfo->comp_info[i].height_in_blocks;
  Budget.Left = kScanPassesPerBlock * blocks + kBlocksPerDataByte * std::clamp<int64_t>(DataBytes, 0, int64_t(1) << 48);
  Budget.LastScan = -1;
  Budget.Exceeded = false;
}

// ---------------------------------------------------------------------------------------------
// Source manager over a TStream. When the stream ends it supplies an end-of-image marker, so that
// the library ends the datastream (with a warning) instead of waiting for more; an empty stream at
// the first fill also sets the failure flag.

struct JpegSource {
  jpeg_source_mgr pub;
  TStream* Stream;
  bool StartOfFile;
  std::atomic<bool>* Aborting;
  JOCTET* Buffer;
  bool Ended;             // the stream ended before the end-of-image marker
  bool EndedBeforeData;   // ... while the first row of MCUs of the first scan was being read
};

void JpegInitSource(j_decompress_ptr cinfo) { reinterpret_cast<JpegSource*>(cinfo->src)->StartOfFile = true; }

// The end of a source's data: an empty source at the first fill sets the failure flag, a later end
// is a warning, noted in Ended (and in EndedBeforeData when the decoder was still reading the first
// row of MCUs of the first scan); the library is handed an end-of-image marker written into Eoi
// (two bytes).
void SupplyEndOfImage(j_decompress_ptr cinfo, bool StartOfFile, bool& Ended, bool& EndedBeforeData,
                      std::atomic<bool>* Aborting, JOCTET* Eoi) {
  if (StartOfFile) {
    if (Aborting) Aborting->store(true);
  } else {
    if (!Ended) EndedBeforeData = cinfo->input_scan_number <= 1 && cinfo->input_iMCU_row == 0;
    Ended = true;
    WARNMS(cinfo, JWRN_JPEG_EOF);
  }
  Eoi[0] = 0xFF;
  Eoi[1] = JPEG_EOI;
  cinfo->src->next_input_byte = Eoi;
  cinfo->src->bytes_in_buffer = 2;
}

// Whether a datastream whose source ended before its end-of-image marker gave no row of blocks:
// its data ran out inside the first row of blocks of the first scan. The decoder reads ahead, so
// the source's end arrives while it still decodes that row also when the data held all of it;
// what counts is where Huffman-coded data fell short of a block, which the decoder reports. With
// arithmetic coding a scan may end in a marker before its last blocks, nothing is reported, and
// the end of the source within that row decides.
bool NoRowOfBlocksDecoded(j_decompress_ptr cinfo, const JpegErrorMgr& err, bool Ended, bool EndedBeforeData) {
  if (!Ended) return false;
  if (cinfo->arith_code) return EndedBeforeData;
  return err.EndScan == 1 && err.EndRow == 0;
}

// Skips bytes of any source, refilling it through its own fill function.
void SkipSourceInput(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes < 1) return;
  jpeg_source_mgr* src = cinfo->src;
  while (num_bytes > long(src->bytes_in_buffer)) {
    num_bytes -= long(src->bytes_in_buffer);
    src->fill_input_buffer(cinfo);
  }
  src->next_input_byte += num_bytes;
  src->bytes_in_buffer -= size_t(num_bytes);
}

boolean JpegFillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  int64_t n = 0;
  try {
    n = src->Stream->Read(src->Buffer, kStreamBufferSize);
  } catch (...) {
    n = 0;  // a stream failure ends the data like an end of file
  }
  if (n > 0) {
    JpegDecodeCounters().BytesRead += n;
    src->pub.next_input_byte = src->Buffer;
    src->pub.bytes_in_buffer = size_t(n);
  } else {
    SupplyEndOfImage(cinfo, src->StartOfFile, src->Ended, src->EndedBeforeData, src->Aborting, src->Buffer);
  }
  src->StartOfFile = false;
  return TRUE;
}

void JpegTermSource(j_decompress_ptr) {}

// Installs the source on the object (made on first use and kept by the object, which frees it) and
// aims it at Stream with an empty buffer. May raise a library error (no memory).
void JpegStreamSrc(j_decompress_ptr cinfo, TStream* Stream, std::atomic<bool>* Aborting) {
  if (!cinfo->src) {
    auto* src = static_cast<JpegSource*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(JpegSource)));
    src->Buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, kStreamBufferSize));
    src->pub.init_source = JpegInitSource;
    src->pub.fill_input_buffer = JpegFillInput;
    src->pub.skip_input_data = SkipSourceInput;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = JpegTermSource;
    cinfo->src = &src->pub;
  }
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  src->Stream = Stream;
  src->Aborting = Aborting;
  src->StartOfFile = true;
  src->Ended = false;
  src->EndedBeforeData = false;
  src->pub.bytes_in_buffer = 0;
  src->pub.next_input_byte = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Destination manager over a TStream. A short write sets the failure flag; the encoder then stops.

struct JpegDest {
  jpeg_destination_mgr pub;
  TStream* Stream;
  std::atomic<bool>* Aborting;
  JOCTET* Buffer;
};

void DestWrite(JpegDest* dest, int64_t Count) {
  int64_t n = 0;
  try {
    n = dest->Stream->Write(dest->Buffer, Count);
  } catch (...) {
    n = 0;
  }
  if (n < Count && dest->Aborting) dest->Aborting->store(true);
}

void JpegInitDest(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  dest->Buffer = static_cast<JOCTET*>(
      (*cinfo->mem->alloc_large)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE, kStreamBufferSize));
  dest->pub.next_output_byte = dest->Buffer;
  dest->pub.free_in_buffer = kStreamBufferSize;
}

boolean JpegEmptyOutput(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  DestWrite(dest, kStreamBufferSize);
  dest->pub.next_output_byte = dest->Buffer;
  dest->pub.free_in_buffer = kStreamBufferSize;
  return TRUE;
}

void JpegTermDest(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  const int64_t used = kStreamBufferSize - int64_t(dest->pub.free_in_buffer);
  if (used > 0) DestWrite(dest, used);
}

void JpegStreamDest(j_compress_ptr cinfo, TStream* Stream, std::atomic<bool>* Aborting) {
  if (!cinfo->dest) {
    auto* dest = static_cast<JpegDest*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(JpegDest)));
    dest->pub.init_destination = JpegInitDest;
    dest->pub.empty_output_buffer = JpegEmptyOutput;
    dest->pub.term_destination = JpegTermDest;
    cinfo->dest = &dest->pub;
  }
  auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
  dest->Stream = Stream;
  dest->Aborting = Aborting;
  dest->Buffer = nullptr;
}

// ---------------------------------------------------------------------------------------------

J_DCT_METHOD DctMethodOf(TIOJPEGDctMethod Method) {
  switch (Method) {
    case ioJPEG_IFAST: return JDCT_IFAST;
    case ioJPEG_FLOAT: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
  }
}

TConvertRowColorsFunc RowHook() { return RowColorHook ? RowColorHook : ConvertRowColors; }


bool IsIccChunk(const uint8_t* Payload, int32_t Length) {
  return Length >= kIccHeader && std::memcmp(Payload, kIccId, sizeof kIccId) == 0;
}

// Hands an EXIF APP1 payload to the EXIF reader, which fills the record's EXIF fields and thumbnail;
// true when the payload held an EXIF block. The thumbnail's own JPEG is read without its metadata,
// so an EXIF block inside a thumbnail is never parsed.
bool HandOverExifBlock(const uint8_t* Payload, int32_t Length, TIOParamsVals& IOParams) {
  return ExifLoadFromBuffer(Payload, Length, IOParams);
}

// The orientation (tag 274 of the first directory) of an EXIF APP1 payload, 0 when it has none.
// Only a quick look before decoding: the EXIF reader reads the block in full afterwards.
int32_t PeekExifOrientation(const uint8_t* Payload, int32_t Length) {
  if (!IsExifPayload(Payload, Length) || Length < 6 + 8) return 0;
  const uint8_t* t = Payload + 6;
  const int64_t len = Length - 6;
  const bool intel = t[0] == 'I';
  if (!intel && t[0] != 'M') return 0;
  auto get16 = [&](int64_t at) { return intel ? uint32_t(t[at] | t[at + 1] << 8) : uint32_t(t[at] << 8 | t[at + 1]); };
  auto get32 = [&](int64_t at) {
    return intel ? get16(at) | get16(at + 2) << 16 : get16(at) << 16 | get16(at + 2);
  };
  const int64_t ifd = get32(4);
  if (ifd + 2 > len) return 0;
  const uint32_t count = get16(ifd);
  for (uint32_t i = 0; i < count && ifd + 2 + 12 * (int64_t(i) + 1) <= len; ++i) {
    const int64_t e = ifd + 2 + 12 * int64_t(i);
    if (get16(e) != 274) continue;
    const uint32_t type = get16(e + 2);
    return type == 3 ? int32_t(get16(e + 8)) : type == 4 ? int32_t(std::min<uint32_t>(get32(e + 8), 0xFFFF)) : 0;
  }
  return 0;
}

// Whether the EXIF orientation of the datastream's saved markers exchanges width and height.
bool SavedOrientationSwapsSides(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && IsExifPayload(m->data, int32_t(std::min<unsigned>(m->data_length, 0xFFFF))))
      return ExifOrientationSwapsSides(PeekExifOrientation(m->data, int32_t(std::min<unsigned>(m->data_length, 0xFFFF))));
  return false;
}

// Fills the record from the EXIF, IPTC and XMP markers of the marker list; with orientation
// adjusting, turns the decoded image upright (not when NoPixels: nothing was decoded into it).
// False when the image could not be turned.
bool ReadMarkerMetadata(TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool NoPixels) {
  TIEMarkerList& markers = IOParams.JPEG_MarkerList();
  for (int32_t i = 0; i < markers.Count(); ++i)
    if (markers.MarkerType(i) == JPEG_APP0 + 13 &&
        IOParams.IPTC_Info().LoadFromStandardBuffer(markers.MarkerData(i), markers.MarkerLength(i)))
      break;
  for (int32_t i = 0; i < markers.Count(); ++i) {
    if (markers.MarkerType(i) != JPEG_APP0 + 1) continue;
    // A JFIF resolution stays unless it only gave an aspect ratio (1 and 1).
    const int32_t dpiX = IOParams.DpiX(), dpiY = IOParams.DpiY();
    if (!HandOverExifBlock(markers.MarkerData(i), markers.MarkerLength(i), IOParams)) continue;
    if (dpiX == 1 && dpiY == 1) {
      const double f = IOParams.EXIF_ResolutionUnit == 3 ? 2.54 : 1.0;
      IOParams.SetDpiX(ClampTrunc(IOParams.EXIF_XResolution() * f));
      IOParams.SetDpiY(ClampTrunc(IOParams.EXIF_YResolution() * f));
    } else {
      IOParams.SetDpiX(dpiX);
      IOParams.SetDpiY(dpiY);
    }
    // Upright pixels and a record that describes them; a read of the parameters only reports the
    // upright size and touches no pixels.
    if (IOParams.JPEG_EnableAdjustOrientation() &&
        !ExifTurnUpright(NoPixels ? nullptr : &Bitmap, nullptr, IOParams, IOParams.EXIF_Orientation()))
      return false;
    break;
  }
  for (int32_t i = 0; i < markers.Count(); ++i)
    if (markers.MarkerType(i) == JPEG_APP0 + 1 && XmpFindPacket(markers.MarkerData(i), markers.MarkerLength(i))) {
      XmpLoadFromBuffer(markers.MarkerData(i), markers.MarkerLength(i), IOParams.XMP_Info);
      break;
    }
  return true;
}

// Bytes that the entropy-coded data of the first row of blocks of the first scan take at the
// least with Huffman codes, every code being at least one bit long: a block of a sequential scan
// takes its DC code and at least one AC code, a block of a DC scan of a progressive file one bit.
// An AC scan can pass over thousands of blocks in a few bits and arithmetic coding needs far less
// than a bit for an empty block: no least size is known for them (0).
int64_t LeastBytesOfFirstRow(j_decompress_ptr cinfo) {
  if (cinfo->arith_code || cinfo->comps_in_scan < 1) return 0;
  const int64_t bits = cinfo->progressive_mode ? (cinfo->Ss == 0 ? 1 : 0) : 2;
  int64_t blocks = 0;
  if (cinfo->comps_in_scan == 1) {
    blocks = int64_t(cinfo->cur_comp_info[0]->width_in_blocks);
  } else {
    const int64_t mcuWidth = int64_t(cinfo->max_h_samp_factor) * DCTSIZE;
    int64_t perMcu = 0;
    for (int i = 0; i < cinfo->comps_in_scan; ++i)
      perMcu += int64_t(cinfo->cur_comp_info[i]->h_samp_factor) * cinfo->cur_comp_info[i]->v_samp_factor;
    blocks = (int64_t(cinfo->image_width) + mcuWidth - 1) / mcuWidth * perMcu;
  }
  return (blocks * bits + 7) / 8;
}

// Output rows of one row of blocks of the frame (an iMCU row), at the output scale.
int64_t OutputRowsPerBlockRow(j_decompress_ptr cinfo) {
#if JPEG_LIB_VERSION >= 70
  return int64_t(cinfo->max_v_samp_factor) * cinfo->min_DCT_v_scaled_size;
#else
  return int64_t(cinfo->max_v_samp_factor) * cinfo->min_DCT_scaled_size;
#endif
}

// Rows of blocks after the last one with data from which on the library's rows are filler only:
// block smoothing reaches two block rows and upsampling one row group beyond a block.
constexpr int64_t kFillerMargin = 4;

// Whether every pixel of the row (Width pixels of Size bytes) equals the first.
bool RowIsUniform(const uint8_t* Row, int32_t Width, int32_t Size) {
  for (int32_t x = 1; x < Width; ++x)
    if (std::memcmp(Row, Row + int64_t(x) * Size, size_t(Size)) != 0) return false;
  return true;
}

}  // namespace

std::string JpegMessageText(int Code) {
  return Code >= 0 && Code < int(std::size(kMessageTexts)) ? kMessageTexts[Code] : "Corrupted";
}

// =============================================================================================
// Reading

TJpegDecodeCounters& JpegDecodeCounters() {
  thread_local TJpegDecodeCounters counters;
  return counters;
}

int32_t ReadJpegStream(TStream& Stream, TStream* TableStream, TIEBitmap& Bitmap, TIOParamsVals& IOParams,
                       TProgressRec& Progress, bool Preview, bool KeepYCbCr, bool ReadMetadata, bool InvertCMYK,
                       bool DropICCAfterConvert, bool ReadICC, int32_t MaxRows, bool NativePixelFormat) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;

  // The EXIF thumbnail instead of the image, when asked for and present.
  if (IOParams.JPEG_GetExifThumbnail()) {
    if (IOParams.EXIF_Bitmap()) IOParams.EXIF_Bitmap()->FreeImage(true);
    IOParams.SetJPEG_GetExifThumbnail(false);
    const int32_t wantedW = IOParams.Width, wantedH = IOParams.Height;
    const int64_t pos = Stream.Position();
    ReadJpegStream(Stream, TableStream, Bitmap, IOParams, Progress, true, KeepYCbCr, true, InvertCMYK,
                   DropICCAfterConvert, false, -1, IOParams.IsNativePixelFormat);
    Stream.SetPosition(pos);
    IOParams.SetJPEG_GetExifThumbnail(true);
    TIEBitmap* thumb = IOParams.EXIF_Bitmap();
    if (thumb && !thumb->IsEmpty()) {
      Bitmap.Assign(thumb);
      return 0;
    }
    IOParams.Width = wantedW;
    IOParams.Height = wantedH;
  }

  IOParams.JPEG_WarningTot = 0;
  IOParams.JPEG_WarningCode = 0;

  const int64_t start = FindJpegStart(Stream, true);
  if (start < 0) {
    aborting = true;
    return 0;
  }
  Stream.SetPosition(start);
  if (ReadICC) ReadJpegIccProfile(Stream, IOParams);
  // Colour management is off in this library (EnableColorManagement), so rows are never converted
  // through the input profile and DropICCAfterConvert has nothing to drop.
  static_assert(!EnableColorManagement);
  (void)DropICCAfterConvert;

  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  // Failures of the data (the library's errors, a stream that ends) are held apart from the
  // caller's flag, which a cancel sets: data that fail after rows were decoded keep those rows.
  std::atomic<bool> failed{false};
  JpegErrorMgr err;
  InitErrorMgr(err, &failed);
  cinfo.err = &err.pub;
  JpegScanBudget scanLimit{};
  scanLimit.pub.progress_monitor = JpegScanLimit;
  std::vector<uint8_t> scratch;
  int32_t rows = 0;
  bool created = false;
  bool started = false;
  TJpegObjectGuard guard(reinterpret_cast<j_common_ptr>(&cinfo), created);

  // Everything up to the closing steps; a return goes to them.
  auto decode = [&]() {
    created = Protected(err, [&] { jpeg_create_decompress(&cinfo); });
    if (!created || failed || aborting) return;
    cinfo.progress = &scanLimit.pub;
    // The library's own buffers (the whole-image coefficients of a progressive file) are bounded
    // too: a request beyond the budget fails instead of taking gigabytes.
    cinfo.mem->max_memory_to_use = long(std::min<int64_t>(IEImageMemoryBudget(), std::numeric_limits<long>::max()));
    if (TableStream && TableStream != &Stream) {
      if (!Protected(err, [&] {
            JpegStreamSrc(&cinfo, TableStream, &failed);
            jpeg_read_header(&cinfo, FALSE);
          }))
        return;
    }
    if (!Protected(err, [&] { JpegStreamSrc(&cinfo, &Stream, &failed); }) || failed || aborting) return;
    if (!Protected(err, [&] {
          jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
          for (int m = 0; m < 16; ++m) jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
          jpeg_read_header(&cinfo, TRUE);
        }) ||
        failed || aborting)
      return;

    IOParams.SetImageCount(1);
    IOParams.BitsPerSample = 8;
    bool knownColorSpace = true;
    switch (cinfo.jpeg_color_space) {
      case JCS_GRAYSCALE:
        IOParams.JPEG_ColorSpace = ioJPEG_GRAYLEV;
        IOParams.SamplesPerPixel = 1;
        cinfo.out_color_space = JCS_GRAYSCALE;
        break;
      case JCS_RGB:
        // The library delivers the image's blue, green, red order itself. Unconverted samples
        // are not available from an RGB datastream, so KeepYCbCr does not apply.
        IOParams.JPEG_ColorSpace = ioJPEG_RGB;
        IOParams.SamplesPerPixel = 3;
        cinfo.out_color_space = JCS_EXT_BGR;
        break;
      case JCS_YCbCr:
        IOParams.JPEG_ColorSpace = ioJPEG_YCbCr;
        IOParams.SamplesPerPixel = 3;
        cinfo.out_color_space = KeepYCbCr ? JCS_YCbCr : JCS_EXT_BGR;
        break;
      case JCS_CMYK:
        IOParams.JPEG_ColorSpace = ioJPEG_CMYK;
        IOParams.SamplesPerPixel = 4;
        cinfo.out_color_space = JCS_CMYK;
        break;
      case JCS_YCCK:
        IOParams.JPEG_ColorSpace = ioJPEG_YCbCrK;
        IOParams.SamplesPerPixel = 4;
        cinfo.out_color_space = JCS_CMYK;
        break;
      default:
        knownColorSpace = false;  // two components, or another count the decoder has no colours for
        break;
    }
    cinfo.dct_method = DctMethodOf(IOParams.JPEG_DCTMethod);
    // Unit 0 gives an aspect ratio only (1 and 1 without a JFIF segment); it is taken as it is.
    switch (cinfo.density_unit) {
      case 0:
      case 1:
        IOParams.SetDpiX(cinfo.X_density);
        IOParams.SetDpiY(cinfo.Y_density);
        break;
      case 2:
        IOParams.SetDpiX(ClampTrunc(cinfo.X_density * 2.54L));
        IOParams.SetDpiY(ClampTrunc(cinfo.Y_density * 2.54L));
        break;
      default:
        break;
    }
    IOParams.FreeColorMap();
    IOParams.JPEG_Progressive = cinfo.progressive_mode != 0;
    const int32_t storedW = int32_t(cinfo.image_width), storedH = int32_t(cinfo.image_height);
    IOParams.OriginalWidth = storedW;
    IOParams.OriginalHeight = storedH;
    uint32_t denom = 1;
    switch (IOParams.JPEG_Scale) {
      case ioJPEG_HALF: denom = 2; break;
      case ioJPEG_QUARTER: denom = 4; break;
      case ioJPEG_EIGHTH: denom = 8; break;
      case ioJPEG_AUTOCALC:
        if (IOParams.Width > 0 && IOParams.Height > 0) {
          // The wanted size is that of the image as it comes out: upright when it is turned.
          const bool turned = ReadMetadata && IOParams.JPEG_EnableAdjustOrientation() && SavedOrientationSwapsSides(&cinfo);
          const int32_t wantW = turned ? IOParams.Height : IOParams.Width, wantH = turned ? IOParams.Width : IOParams.Height;
          for (int k = 3; k >= 0; --k)
            if ((storedW >> k) >= wantW && (storedH >> k) >= wantH) {
              denom = 1u << k;
              break;
            }
        }
        break;
      default: break;
    }
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
    IOParams.JPEG_Scale_Used = int32_t(denom);

    if (!knownColorSpace) {
      aborting = true;
      return;
    }
    if (Preview) {
      IOParams.Width = storedW;
      IOParams.Height = storedH;
      return;
    }
    // The declared size is checked before the library sets up its buffers for it.
    if (!IEPixelsWithinLimit(storedW, storedH)) {
      aborting = true;
      return;
    }
    // A frame whose remaining data cannot hold the first row of blocks would give nothing but the
    // library's filler, however large it declares itself: refused before anything is set up.
    const int64_t dataLeft = int64_t(cinfo.src->bytes_in_buffer) + std::max<int64_t>(Stream.Size() - Stream.Position(), 0);
    if (dataLeft < LeastBytesOfFirstRow(&cinfo)) {
      aborting = true;
      return;
    }
    StartScanBudget(scanLimit, &cinfo, dataLeft);

    started = Protected(err, [&] { jpeg_start_decompress(&cinfo); });
    if (!started || failed || aborting) return;
    const int32_t outW = int32_t(cinfo.output_width), outH = int32_t(cinfo.output_height);
    IOParams.Width = outW;
    IOParams.Height = outH;
    scratch.assign(size_t(4) * size_t(outW), 0);
    const J_COLOR_SPACE out = cinfo.out_color_space;
    TIEPixelFormat pf = ie24RGB;
    if (NativePixelFormat) pf = out == JCS_GRAYSCALE ? ie8g : out == JCS_CMYK ? ieCMYK : ie24RGB;
    // An image of this size and format keeps its pixels through Allocate.
    const bool reused = Bitmap.Width() == outW && Bitmap.Height() == outH && Bitmap.PixelFormat() == pf;
    if (!Bitmap.Allocate(outW, outH, pf)) {
      aborting = true;
      return;
    }

    // Reading all rows is the whole image, however many were asked for beyond that.
    if (MaxRows < 0 || MaxRows > Bitmap.Height()) MaxRows = Bitmap.Height();
    Progress.per1 = 100.0 / outH;
    Progress.val = 0;
    int32_t lastReported = -1;
    const TConvertRowColorsFunc hook = RowHook();
    const int32_t pixelSize = pf == ie8g ? 1 : pf == ieCMYK ? 4 : 3;
    bool fillerTried = false;
    while (cinfo.output_scanline < cinfo.output_height && rows < MaxRows) {
      auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(rows));
      if (!row) {
        aborting = true;
        break;
      }
      const bool direct = (out == JCS_GRAYSCALE && pf == ie8g) || (out == JCS_CMYK && pf == ieCMYK) ||
                          out == JCS_EXT_BGR || out == JCS_YCbCr;
      JSAMPROW target = direct ? row : scratch.data();
      JDIMENSION got = 0;
      if (!Protected(err, [&] { got = jpeg_read_scanlines(&cinfo, &target, 1); }) || got != 1) {
        failed = true;
        break;
      }
      if (out == JCS_GRAYSCALE && !direct) {
        for (int32_t x = 0; x < outW; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = scratch[size_t(x)];
      } else if (out == JCS_CMYK) {
        // CMYK is kept as the complemented samples that the datastream holds (the ieCMYK storage),
        // so samples stored as ink amounts are complemented in both cases.
        if (InvertCMYK)
          for (int32_t i = 0; i < 4 * outW; ++i) target[i] = uint8_t(255 - target[i]);
        if (!direct) hook(scratch.data(), 2, row, &IOParams, outW, 1);
      }
      ++rows;
      ++Progress.val;
      ++JpegDecodeCounters().LibraryRows;
      // Once the data of the only scan read have ended for good, every later block is empty and
      // every later row of the library is the same filler row: past the rows that the last blocks
      // with data reach, the first filler row is repeated instead of decoding the rest.
      if (!fillerTried && err.EndScan == 1 && cinfo.input_scan_number == 1 &&
          int64_t(cinfo.output_scanline) - 1 >= (err.EndRow + kFillerMargin) * OutputRowsPerBlockRow(&cinfo)) {
        fillerTried = true;
        if (RowIsUniform(row, outW, pixelSize)) {
          const std::vector<uint8_t> filler(row, row + size_t(outW) * size_t(pixelSize));
          for (; rows < MaxRows && !aborting; ++rows) {
            auto* next = static_cast<uint8_t*>(Bitmap.ScanLine(rows));
            if (!next) {
              aborting = true;
              break;
            }
            std::memcpy(next, filler.data(), filler.size());
            ++Progress.val;
            rasterread::ReportProgress(Progress, lastReported);
          }
          break;
        }
      }
      rasterread::ReportProgress(Progress, lastReported);
      if (aborting) break;
    }
    if (rows < MaxRows) failed = true;
    // Rows not reached keep nothing of an earlier image of the same size.
    if (reused)
      for (int32_t y = rows; y < Bitmap.Height(); ++y)
        if (void* row = Bitmap.ScanLine(y)) std::memset(row, 0, size_t(Bitmap.RowLen()));
    // Rows of a file-held image that could not be stored are lost: the image is not whole.
    Bitmap.ReleaseRows();
    if (Bitmap.StorageFailed()) aborting = true;
  };
  decode();

  // Closing steps.
  TIEMarkerList& markers = IOParams.JPEG_MarkerList();
  markers.Clear();
  bool jfifSkipped = false;
  for (jpeg_saved_marker_ptr m = created ? cinfo.marker_list : nullptr; m; m = m->next) {
    if (m->marker == JPEG_APP0 && !jfifSkipped) {
      jfifSkipped = true;
      continue;
    }
    markers.AddMarker(uint8_t(m->marker), m->data, uint16_t(std::min<unsigned>(m->data_length, 0xFFFF)));
  }
  // The library finishes only a datastream whose every row was read; a problem it then finds
  // after the last row does not make the read a failure.
  if (started && !failed && !aborting && !Preview && cinfo.output_scanline == cinfo.output_height) {
    err.Aborting = nullptr;
    Protected(err, [&] { jpeg_finish_decompress(&cinfo); });
  }
  // A stream that ended before the first row of blocks of the first scan gave rows of nothing but
  // the library's filling: no row was decoded.
  const auto* source = created ? reinterpret_cast<const JpegSource*>(cinfo.src) : nullptr;
  const bool noData = source && source->Stream == &Stream &&
                      NoRowOfBlocksDecoded(&cinfo, err, source->Ended, source->EndedBeforeData);
  if (created) jpeg_destroy_decompress(&cinfo);
  created = false;
  // Data that failed after rows were decoded keep those rows; before any row the read fails.
  if (noData || (failed && rows == 0)) aborting = true;
  if (failed && scanLimit.Exceeded)
    IOParams.ReadNote = "Its scans would go over the picture more often than its size justifies.";
  if (err.pub.num_warnings != 0) {
    IOParams.JPEG_WarningTot = int32_t(std::min<long>(err.pub.num_warnings, std::numeric_limits<int32_t>::max()));
    IOParams.JPEG_WarningCode = err.LastWarning;
  }
  // Pixels to turn only when this read decoded into the image; pixels that stay sideways are no
  // image of the file.
  if (ReadMetadata && !ReadMarkerMetadata(Bitmap, IOParams, Preview || !started)) aborting = true;
  return rows;
}

// =============================================================================================
// The blocks of a TIFF page

namespace {

// Source manager over runs of bytes held by the caller: each run is handed to the library as it is,
// without a copy. At the end it supplies an end-of-image marker, as JpegSource does.
struct JpegPartsSource {
  jpeg_source_mgr pub;
  const TJpegBytes* Parts;
  size_t Count;
  size_t Next;
  std::atomic<bool>* Aborting;
  bool StartOfFile;
  bool Ended;
  bool EndedBeforeData;
  JOCTET Eoi[2];
};

void PartsInitSource(j_decompress_ptr cinfo) { reinterpret_cast<JpegPartsSource*>(cinfo->src)->StartOfFile = true; }

boolean PartsFillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegPartsSource*>(cinfo->src);
  while (src->Next < src->Count && src->Parts[src->Next].Size == 0) ++src->Next;
  if (src->Next < src->Count) {
    const TJpegBytes& part = src->Parts[src->Next++];
    JpegDecodeCounters().BytesRead += int64_t(part.Size);
    src->pub.next_input_byte = part.Data;
    src->pub.bytes_in_buffer = part.Size;
  } else {
    SupplyEndOfImage(cinfo, src->StartOfFile, src->Ended, src->EndedBeforeData, src->Aborting, src->Eoi);
  }
  src->StartOfFile = false;
  return TRUE;
}

// Aims the source at the runs, with nothing in the buffer yet.
void AimPartsSource(JpegPartsSource& Src, const TJpegBytes* Parts, size_t Count, std::atomic<bool>* Aborting) {
  Src.Parts = Parts;
  Src.Count = Count;
  Src.Next = 0;
  Src.Aborting = Aborting;
  Src.StartOfFile = true;
  Src.Ended = false;
  Src.EndedBeforeData = false;
  Src.pub.next_input_byte = nullptr;
  Src.pub.bytes_in_buffer = 0;
}

// Bytes of the runs from run Next on.
int64_t BytesFrom(const JpegPartsSource& Src) {
  int64_t n = 0;
  for (size_t i = Src.Next; i < Src.Count; ++i) n += int64_t(Src.Parts[i].Size);
  return n;
}

constexpr size_t kMaxParts = 8;
constexpr int32_t kStartSearch = 150;

}  // namespace

struct TJpegBlockDecoder::TImpl {
  jpeg_decompress_struct cinfo;
  JpegErrorMgr err;
  JpegScanBudget scanLimit{};
  JpegPartsSource src{};
  std::atomic<bool> failed{false};
  bool created = false;
  // How the shared tables come in front of each datastream: none; restored from the copy made
  // when they were read (they held tables only); read again (they hold more, a frame or a scan);
  // or they could not be read, and no datastream can be decoded.
  enum class TTables { None, Restored, ReadAgain, Failed } tablesMode = TTables::None;
  std::vector<uint8_t> tables;
  JQUANT_TBL quant[NUM_QUANT_TBLS];
  JHUFF_TBL dc[NUM_HUFF_TBLS], ac[NUM_HUFF_TBLS];
  bool hasQuant[NUM_QUANT_TBLS] = {}, hasDc[NUM_HUFF_TBLS] = {}, hasAc[NUM_HUFF_TBLS] = {};
  bool keepYCbCr = false, invertCMYK = false, readICC = false;
  J_DCT_METHOD dct = JDCT_ISLOW;
  TIOParamsVals* colors = nullptr;
  std::unique_ptr<TIOParamsVals> own;  // a datastream's own profile
  std::vector<uint8_t> samples, bgr;

  ~TImpl() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }

  // Reads the shared tables into the decoder; false when the library refused them. TablesOnly
  // tells whether they ended without a frame to decode.
  bool ReadTables(bool* TablesOnly = nullptr) {
    TJpegBytes part{tables.data(), tables.size()};
    AimPartsSource(src, &part, 1, &failed);
    int result = 0;
    const bool ok = Protected(err, [&] { result = jpeg_read_header(&cinfo, FALSE); });
    src.Parts = nullptr;
    src.Count = 0;
    if (TablesOnly) *TablesOnly = result == JPEG_HEADER_TABLES_ONLY;
    return ok && !failed;
  }

  // Puts the tables read from the shared block back in place: a datastream may have replaced them.
  void RestoreTables() {
    auto restore = [&](auto** Slot, const auto& Copy, bool Has, auto Alloc) {
      if (!Has) {
        *Slot = nullptr;
        return;
      }
      if (!*Slot) *Slot = Alloc(reinterpret_cast<j_common_ptr>(&cinfo));
      **Slot = Copy;
    };
    for (int i = 0; i < NUM_QUANT_TBLS; ++i) restore(&cinfo.quant_tbl_ptrs[i], quant[i], hasQuant[i], jpeg_alloc_quant_table);
    for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
      restore(&cinfo.dc_huff_tbl_ptrs[i], dc[i], hasDc[i], jpeg_alloc_huff_table);
      restore(&cinfo.ac_huff_tbl_ptrs[i], ac[i], hasAc[i], jpeg_alloc_huff_table);
    }
  }
};

TJpegBlockDecoder::TJpegBlockDecoder(const std::vector<uint8_t>& Tables, bool KeepYCbCr, bool InvertCMYK, bool ReadICC,
                                     TIOParamsVals& Colors)
    : fImpl(std::make_unique<TImpl>()) {
  TImpl& d = *fImpl;
  d.keepYCbCr = KeepYCbCr;
  d.invertCMYK = InvertCMYK;
  d.readICC = ReadICC;
  d.colors = &Colors;
  // A fresh record's DCT method, as every datastream read with one.
  d.dct = DctMethodOf(TIOParamsVals().JPEG_DCTMethod);
  d.tables = Tables;
  std::memset(&d.cinfo, 0, sizeof d.cinfo);
  InitErrorMgr(d.err, &d.failed);
  d.cinfo.err = &d.err.pub;
  d.scanLimit.pub.progress_monitor = JpegScanLimit;
  d.created = Protected(d.err, [&] { jpeg_create_decompress(&d.cinfo); });
  if (!d.created) return;
  d.cinfo.progress = &d.scanLimit.pub;
  d.cinfo.mem->max_memory_to_use = long(std::min<int64_t>(IEImageMemoryBudget(), std::numeric_limits<long>::max()));
  d.src.pub.init_source = PartsInitSource;
  d.src.pub.fill_input_buffer = PartsFillInput;
  d.src.pub.skip_input_data = SkipSourceInput;
  d.src.pub.resync_to_restart = jpeg_resync_to_restart;
  d.src.pub.term_source = JpegTermSource;
  d.cinfo.src = &d.src.pub;
  if (!Protected(d.err, [&] {
        if (ReadICC) jpeg_save_markers(&d.cinfo, JPEG_APP0 + 2, 0xFFFF);
      })) {
    d.tablesMode = TImpl::TTables::Failed;
    return;
  }
  if (Tables.empty()) return;
  bool tablesOnly = false;
  if (!d.ReadTables(&tablesOnly)) {
    d.tablesMode = TImpl::TTables::Failed;
    return;
  }
  if (!tablesOnly) {
    // The block went on to a frame: each datastream gets it read again in front, as it is.
    d.tablesMode = TImpl::TTables::ReadAgain;
    jpeg_abort_decompress(&d.cinfo);
    return;
  }
  d.tablesMode = TImpl::TTables::Restored;
  for (int i = 0; i < NUM_QUANT_TBLS; ++i)
    if ((d.hasQuant[i] = d.cinfo.quant_tbl_ptrs[i] != nullptr)) d.quant[i] = *d.cinfo.quant_tbl_ptrs[i];
  for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
    if ((d.hasDc[i] = d.cinfo.dc_huff_tbl_ptrs[i] != nullptr)) d.dc[i] = *d.cinfo.dc_huff_tbl_ptrs[i];
    if ((d.hasAc[i] = d.cinfo.ac_huff_tbl_ptrs[i] != nullptr)) d.ac[i] = *d.cinfo.ac_huff_tbl_ptrs[i];
  }
}

TJpegBlockDecoder::~TJpegBlockDecoder() = default;

TJpegBlockDecoder::TResult TJpegBlockDecoder::Decode(const TJpegBytes* Parts, size_t PartCount, TIEBitmap& Page,
                                                     int32_t X, int32_t Y, int32_t MaxRows, int32_t ClipRows,
                                                     const std::function<void()>& OnRow) {
  TImpl& d = *fImpl;
  TResult result;
  if (!d.created || d.tablesMode == TImpl::TTables::Failed || PartCount > kMaxParts) {
    result.Failed = true;
    return result;
  }
  // The start of image within the first bytes, as the stream reader searches for it.
  TJpegBytes parts[kMaxParts];
  size_t count = 0;
  {
    uint8_t head[kStartSearch + 2];
    size_t have = 0;
    for (size_t i = 0; i < PartCount && have < sizeof head; ++i) {
      const size_t n = std::min(Parts[i].Size, sizeof head - have);
      if (n) std::memcpy(head + have, Parts[i].Data, n);
      have += n;
    }
    size_t start = 0;
    while (start < size_t(kStartSearch) && start + 2 < have &&
           !(head[start] == 0xFF && head[start + 1] == 0xD8 && head[start + 2] == 0xFF))
      ++start;
    if (start >= size_t(kStartSearch) || start + 2 >= have) {
      result.Failed = true;
      return result;
    }
    for (size_t i = 0; i < PartCount; ++i) {
      const size_t skip = std::min(start, Parts[i].Size);
      start -= skip;
      if (Parts[i].Size > skip) parts[count++] = {Parts[i].Data + skip, Parts[i].Size - skip};
    }
  }

  JpegErrorMgr& err = d.err;
  jpeg_decompress_struct& cinfo = d.cinfo;
  std::atomic<bool>& failed = d.failed;
  failed = false;
  err.Aborting = &failed;
  err.EndScan = 0;
  err.EndRow = 0;
  bool aborting = false;
  bool started = false;
  int32_t rows = 0;
  const TIOParamsVals* colors = d.colors;

  auto decode = [&]() {
    if (d.tablesMode == TImpl::TTables::ReadAgain && !d.ReadTables()) return;
    if (d.tablesMode == TImpl::TTables::Restored) d.RestoreTables();
    AimPartsSource(d.src, parts, count, &failed);
    if (!Protected(err, [&] { jpeg_read_header(&cinfo, TRUE); }) || failed) return;
    bool swapRB = false;
    switch (cinfo.jpeg_color_space) {
      case JCS_GRAYSCALE: cinfo.out_color_space = JCS_GRAYSCALE; break;
      case JCS_RGB: cinfo.out_color_space = JCS_EXT_BGR; break;
      case JCS_YCbCr:
        cinfo.out_color_space = d.keepYCbCr ? JCS_YCbCr : JCS_EXT_BGR;
        swapRB = d.keepYCbCr;
        break;
      case JCS_CMYK:
      case JCS_YCCK: cinfo.out_color_space = JCS_CMYK; break;
      default: aborting = true; return;
    }
    cinfo.dct_method = d.dct;
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1;
    if (!IEPixelsWithinLimit(cinfo.image_width, cinfo.image_height)) {
      aborting = true;
      return;
    }
    // A frame whose remaining data cannot hold the first row of blocks is refused, as by the
    // stream reader.
    const int64_t dataLeft = int64_t(cinfo.src->bytes_in_buffer) + BytesFrom(d.src);
    if (dataLeft < LeastBytesOfFirstRow(&cinfo)) {
      aborting = true;
      return;
    }
    StartScanBudget(d.scanLimit, &cinfo, dataLeft);
    // A datastream's own profile converts its CMYK rows.
    if (d.readICC && cinfo.out_color_space == JCS_CMYK) {
      bool hasApp2 = false;
      for (jpeg_saved_marker_ptr m = cinfo.marker_list; m && !hasApp2; m = m->next) hasApp2 = m->marker == JPEG_APP0 + 2;
      if (hasApp2) {
        TMemoryStream whole;
        for (size_t i = 0; i < count; ++i) whole.WriteBuffer(parts[i].Data, int64_t(parts[i].Size));
        whole.SetPosition(0);
        d.own = std::make_unique<TIOParamsVals>();
        ReadJpegIccProfile(whole, *d.own);
        if (d.own->HasInputICCProfile()) colors = d.own.get();
      }
    }
    started = Protected(err, [&] { jpeg_start_decompress(&cinfo); });
    if (!started || failed) return;
    const int32_t outW = int32_t(cinfo.output_width), outH = int32_t(cinfo.output_height);
    if (MaxRows < 0 || MaxRows > outH) MaxRows = outH;
    // The rows and columns that land on the page; at least one row is decoded all the same.
    const int32_t writeW = std::max(0, std::min(outW, Page.Width() - X));
    const int32_t writeH = std::max(0, std::min({MaxRows, Page.Height() - Y, ClipRows}));
    const int32_t lastRow = std::max(1, writeH);
    const J_COLOR_SPACE out = cinfo.out_color_space;
    const bool direct = (out == JCS_EXT_BGR || out == JCS_YCbCr) && writeW == outW;
    d.samples.resize(size_t(4) * size_t(outW));
    d.bgr.resize(size_t(3) * size_t(outW));
    const TConvertRowColorsFunc hook = RowHook();
    while (cinfo.output_scanline < cinfo.output_height && rows < MaxRows && rows < lastRow) {
      uint8_t* pageRow = nullptr;
      if (rows < writeH && writeW > 0) {
        pageRow = static_cast<uint8_t*>(Page.ScanLine(Y + rows));
        if (pageRow) pageRow += int64_t(X) * 3;
      }
      JSAMPROW target = direct && pageRow ? pageRow : d.samples.data();
      JDIMENSION got = 0;
      if (!Protected(err, [&] { got = jpeg_read_scanlines(&cinfo, &target, 1); }) || got != 1) {
        failed = true;
        break;
      }
      ++rows;
      ++JpegDecodeCounters().LibraryRows;
      if (!pageRow) continue;
      if (out == JCS_GRAYSCALE) {
        for (int32_t x = 0; x < writeW; ++x) pageRow[3 * x] = pageRow[3 * x + 1] = pageRow[3 * x + 2] = target[x];
      } else if (out == JCS_CMYK) {
        if (d.invertCMYK)
          for (int32_t i = 0; i < 4 * outW; ++i) target[i] = uint8_t(255 - target[i]);
        uint8_t* into = writeW == outW ? pageRow : d.bgr.data();
        hook(target, 2, into, colors, outW, 1);
        if (into != pageRow) std::memcpy(pageRow, into, size_t(writeW) * 3);
      } else if (target != pageRow) {
        std::memcpy(pageRow, target, size_t(writeW) * 3);
      }
      if (swapRB)
        for (int32_t x = 0; x < writeW; ++x) std::swap(pageRow[3 * x], pageRow[3 * x + 2]);
      if (OnRow) OnRow();
    }
    // The rows of the block that were not reached are left empty on the page.
    for (int32_t y = rows; y < writeH && writeW > 0; ++y)
      if (auto* row = static_cast<uint8_t*>(Page.ScanLine(Y + y))) std::memset(row + int64_t(X) * 3, 0, size_t(writeW) * 3);
  };
  decode();
  // A datastream that ended before the first row of blocks of the first scan gave rows of nothing
  // but the library's filling: no row was decoded.
  const bool noData = NoRowOfBlocksDecoded(&cinfo, err, d.src.Ended, d.src.EndedBeforeData);

  // The library finishes only a datastream whose every row was read; a problem it then finds after
  // the last row does not make the read a failure. Otherwise the datastream is dropped, and the
  // decoder is ready for the next one with its tables kept.
  if (started && !failed && cinfo.output_scanline == cinfo.output_height) {
    err.Aborting = nullptr;
    if (!Protected(err, [&] { jpeg_finish_decompress(&cinfo); })) jpeg_abort_decompress(&cinfo);
  } else {
    jpeg_abort_decompress(&cinfo);
  }
  d.src.Parts = nullptr;
  d.src.Count = 0;
  result.Rows = rows;
  result.Failed = aborting || noData || rows == 0;
  return result;
}

// =============================================================================================
// Writing

namespace {

// Row y of a 24-bit colour or 8-bit grey image as blue, green, red bytes: the image row itself for
// ie24RGB, the grey row expanded into Out (3 x width bytes) for ie8g.
const uint8_t* BgrRow(TIEBitmap& Bitmap, int32_t y, uint8_t* Out) {
  const auto* src = static_cast<const uint8_t*>(Bitmap.ScanLine(y));
  if (!src || Bitmap.PixelFormat() == ie24RGB) return src;
  RowHook()(src, 5, Out, nullptr, Bitmap.Width(), 1);
  return Out;
}

// The ICC colour-space signature that fits a JPEG colour space.
const char* IccSignatureFor(TIOJPEGColorspace ColorSpace) {
  switch (ColorSpace) {
    case ioJPEG_GRAYLEV: return "GRAY";
    case ioJPEG_CMYK:
    case ioJPEG_YCbCrK: return "CMYK";
    default: return "RGB ";
  }
}

// Whether the ICC profile held in the APP2 chunks of the list describes pixels of this colour
// space; a profile whose first chunk is missing or too short to tell does not.
bool IccChunksFit(const TIEMarkerList& Markers, TIOJPEGColorspace ColorSpace) {
  for (int32_t i = 0; i < Markers.Count(); ++i) {
    if (Markers.MarkerType(i) != JPEG_APP0 + 2) continue;
    const uint8_t* p = Markers.MarkerData(i);
    const int32_t len = Markers.MarkerLength(i);
    if (!IsIccChunk(p, len) || p[12] != 1) continue;
    // The profile header's data colour space, bytes 16 to 19 of the profile.
    return len >= kIccHeader + 20 && std::memcmp(p + kIccHeader + 16, IccSignatureFor(ColorSpace), 4) == 0;
  }
  return false;
}

}  // namespace

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress) {
  WriteJpegStream(Stream, Bitmap, IOParams, Progress, IOParams.JPEG_ColorSpace);
}

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     TIOJPEGColorspace ColorSpace) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (w <= 0 || h <= 0) {
    aborting = true;
    return;
  }
  if (pf != ie24RGB && pf != ie8g) {
    // Other formats are written from a 24-bit copy made by the image's own conversion.
    TIEBitmap rgb(w, h, ie24RGB);
    if (rgb.IsEmpty() || !rgb.CopyAndConvertFormat(Bitmap)) {
      aborting = true;
      return;
    }
    WriteJpegStream(Stream, rgb, IOParams, Progress, ColorSpace);
    return;
  }

  J_COLOR_SPACE jpegSpace = JCS_RGB;
  J_COLOR_SPACE inSpace = JCS_EXT_BGR;
  int inComponents = 3;
  switch (ColorSpace) {
    case ioJPEG_GRAYLEV: jpegSpace = JCS_GRAYSCALE; break;
    case ioJPEG_YCbCr: jpegSpace = JCS_YCbCr; break;
    case ioJPEG_CMYK: jpegSpace = JCS_CMYK; break;
    case ioJPEG_YCbCrK: jpegSpace = JCS_YCCK; break;
    default: jpegSpace = JCS_RGB; break;
  }
  const bool cmykInput = jpegSpace == JCS_CMYK || jpegSpace == JCS_YCCK;
  // A grey image written as grey goes to the library as it is.
  const bool greyInput = jpegSpace == JCS_GRAYSCALE && pf == ie8g;
  if (cmykInput) {
    inSpace = JCS_CMYK;
    inComponents = 4;
  } else if (greyInput) {
    inSpace = JCS_GRAYSCALE;
    inComponents = 1;
  }

  jpeg_compress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegErrorMgr err;
  InitErrorMgr(err, &aborting);
  cinfo.err = &err.pub;
  std::vector<uint8_t> bgr(size_t(3) * size_t(w)), cmyk(cmykInput ? size_t(4) * size_t(w) : 0);
  bool created = false;
  TJpegObjectGuard guard(reinterpret_cast<j_common_ptr>(&cinfo), created);
  // The rows are only read: those of a file-held image are not written back.
  struct TReadAccess {
    TIEBitmap& Bitmap;
    TIEDataAccess Saved;
    ~TReadAccess() {
      Bitmap.ReleaseRows();
      Bitmap.SetAccess(Saved);
    }
  } readAccess{Bitmap, Bitmap.Access()};
  Bitmap.SetAccess(iedRead);

  // A library error: the object is destroyed (by the guard), then the text of its code is raised.
  auto fail = [&]() { throw EIEJpegException(JpegMessageText(err.pub.msg_code)); };

  created = Protected(err, [&] { jpeg_create_compress(&cinfo); });
  if (!created || !Protected(err, [&] { JpegStreamDest(&cinfo, &Stream, &aborting); })) fail();
  if (aborting) return;
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = inComponents;
  cinfo.in_color_space = inSpace;
  const bool setUp = Protected(err, [&] {
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, jpegSpace);
    cinfo.density_unit = 1;
    // 16-bit fields: the low 16 bits of the resolution.
    cinfo.X_density = UINT16(IOParams.DpiX() != 0 ? IOParams.DpiX() : DefaultDpiX);
    cinfo.Y_density = UINT16(IOParams.DpiY() != 0 ? IOParams.DpiY() : DefaultDpiY);
    cinfo.dct_method = DctMethodOf(IOParams.JPEG_DCTMethod);
    cinfo.optimize_coding = IOParams.JPEG_OptimalHuffman ? TRUE : FALSE;
    // The library's range; larger factors would overflow its arithmetic.
    cinfo.smoothing_factor = std::clamp(IOParams.JPEG_Smooth, 0, 100);
    jpeg_set_quality(&cinfo, IOParams.JPEG_Quality, TRUE);
    if (ColorSpace == ioJPEG_YCbCr) {
      int hs = 2, vs = 2;
      if (IOParams.JPEG_CromaSubsampling == ioJPEG_MEDIUM) vs = 1;
      else if (IOParams.JPEG_CromaSubsampling == ioJPEG_NONE) hs = vs = 1;
      cinfo.comp_info[0].h_samp_factor = hs;
      cinfo.comp_info[0].v_samp_factor = vs;
      for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (ColorSpace == ioJPEG_CMYK) cinfo.write_JFIF_header = TRUE;
    if (IOParams.JPEG_Progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
  });
  if (!setUp) fail();

  // The record's markers after the library's own, in the order a writer emits them. APP14 is the
  // library's to write; an ICC profile for another colour space than the one written is left out.
  TIEMarkerList& markers = IOParams.JPEG_MarkerList();
  markers.Sort();
  const bool iccFits = IccChunksFit(markers, ColorSpace);
  for (int32_t i = 0; i < markers.Count(); ++i) {
    const uint8_t type = markers.MarkerType(i);
    const uint8_t* data = markers.MarkerData(i);
    const uint16_t len = markers.MarkerLength(i);
    if (type == JPEG_APP0 + 14) continue;
    if (type == JPEG_APP0 + 2 && IsIccChunk(data, len) && !iccFits) continue;
    if (!Protected(err, [&] { jpeg_write_marker(&cinfo, type, data, len); })) fail();
  }

  Progress.per1 = 100.0 / h;
  Progress.val = 0;
  int32_t lastReported = -1;
  const TConvertRowColorsFunc hook = RowHook();
  while (cinfo.next_scanline < cinfo.image_height && !aborting) {
    const int32_t y = int32_t(cinfo.next_scanline);
    const uint8_t* src = greyInput ? static_cast<const uint8_t*>(Bitmap.ScanLine(y)) : BgrRow(Bitmap, y, bgr.data());
    if (!src) {
      aborting = true;
      break;
    }
    if (cmykInput) {
      hook(src, 1, cmyk.data(), nullptr, w, 2);
      src = cmyk.data();
    }
    JSAMPROW row = const_cast<JSAMPROW>(src);  // the library only reads input rows
    if (!Protected(err, [&] { jpeg_write_scanlines(&cinfo, &row, 1); })) fail();
    ++Progress.val;
    rasterread::ReportProgress(Progress, lastReported);
  }
  // Rows of a file-held image that could not be read were handed over as zeros.
  Bitmap.ReleaseRows();
  if (Bitmap.StorageFailed()) aborting = true;
  if (!aborting && !Protected(err, [&] { jpeg_finish_compress(&cinfo); })) fail();
}

bool WriteJpegPage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   TIOJPEGColorspace ColorSpace) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>* const saved = Progress.Aborting;
  if (!saved) Progress.Aborting = &localAborting;
  bool ok = false;
  try {
    WriteJpegStream(Stream, Bitmap, IOParams, Progress, ColorSpace);
    ok = !*Progress.Aborting;
  } catch (const EIEJpegException&) {
    *Progress.Aborting = true;
  }
  Progress.Aborting = saved;
  return ok;
}

// =============================================================================================
// Shared headers

std::vector<uint8_t> JpegSharedHeader(const uint8_t* Data, size_t Size) {
  // The reader looks for the start of image at the first 150 positions.
  constexpr size_t kSearch = 150;
  size_t pos = 0;
  while (pos < kSearch && pos + 2 < Size && !(Data[pos] == 0xFF && Data[pos + 1] == 0xD8 && Data[pos + 2] == 0xFF)) ++pos;
  if (pos >= kSearch || pos + 2 >= Size) return std::vector<uint8_t>(Data, Data + std::min(Size, kSearch + 2));
  std::vector<uint8_t> out(Data + pos, Data + pos + 2);
  pos += 2;
  // The tables by class and number: quantisation 0 to 3, Huffman DC 0 to 3 and AC 0 to 3.
  std::vector<uint8_t> quant[4], huff[2][4];
  uint8_t conditioning[2][4] = {};
  bool conditioned[2][4] = {};
  std::vector<uint8_t> frames, restart, jfif, adobe, tail;
  int32_t frameCount = 0;
  auto segment = [](uint8_t Code, const uint8_t* Payload, size_t Length) {
    std::vector<uint8_t> s(Length + 4);
    s[0] = 0xFF;
    s[1] = Code;
    s[2] = uint8_t((Length + 2) >> 8);
    s[3] = uint8_t(Length + 2);
    if (Length) std::memcpy(s.data() + 4, Payload, Length);
    return s;
  };
  while (pos < Size) {
    // Bytes between segments and fill bytes are passed over, as the decoder does.
    while (pos < Size && Data[pos] != 0xFF) ++pos;
    while (pos < Size && Data[pos] == 0xFF) ++pos;
    if (pos >= Size) break;
    const uint8_t m = Data[pos++];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a segment
    if (m == 0xD9 || m == 0xD8 || m < 0xC0 || m == 0xC8 || (m >= 0xF0 && m <= 0xFD) || m == 0xDE || m == 0xDF) {
      // An end of image, or a marker the decoder stops at: kept, and nothing after it.
      tail = {0xFF, m};
      break;
    }
    if (pos + 2 > Size) {
      tail.assign(Data + pos - 2, Data + Size);
      break;
    }
    const size_t length = size_t(Data[pos]) << 8 | Data[pos + 1];
    if (m == 0xDA || length < 2 || pos + length > Size) {
      // A start of scan with its data, or a segment that runs on past the block, goes as it is.
      tail.assign(Data + pos - 2, Data + Size);
      break;
    }
    const uint8_t* p = Data + pos + 2;
    const size_t n = length - 2;
    pos += length;
    switch (m) {
      case 0xDB:  // quantisation tables: 64 values of 8 or 16 bits each
        for (size_t i = 0; i < n;) {
          const size_t len = 1 + ((p[i] >> 4) ? 128 : 64);
          if (i + len > n || (p[i] & 15) > 3) {
            tail = segment(m, p + i, n - i);  // malformed: left for the decoder to refuse
            i = n;
            pos = Size;
            break;
          }
          quant[p[i] & 3].assign(p + i, p + i + len);
          i += len;
        }
        break;
      case 0xC4:  // Huffman tables: class and number, 16 counts, the values
        for (size_t i = 0; i < n;) {
          size_t count = 0;
          if (i + 17 <= n)
            for (int k = 1; k <= 16; ++k) count += p[i + size_t(k)];
          if (i + 17 > n || count > 256 || i + 17 + count > n || (p[i] & 15) > 3 || (p[i] >> 4) > 1) {
            tail = segment(m, p + i, n - i);
            i = n;
            pos = Size;
            break;
          }
          huff[p[i] >> 4][p[i] & 3].assign(p + i, p + i + 17 + count);
          i += 17 + count;
        }
        break;
      case 0xCC:  // arithmetic conditioning: class and number, value
        for (size_t i = 0; i + 1 < n; i += 2) {
          const int cls = (p[i] >> 4) & 1, num = p[i] & 3;
          conditioning[cls][num] = p[i + 1];
          conditioned[cls][num] = true;
        }
        break;
      case 0xDD:
        restart = segment(m, p, n);
        break;
      case 0xE0:
        if (n >= 5 && std::memcmp(p, "JFIF", 5) == 0) jfif = segment(m, p, std::min<size_t>(n, 14));
        break;
      case 0xEE:
        if (n >= 5 && std::memcmp(p, "Adobe", 5) == 0) adobe = segment(m, p, std::min<size_t>(n, 12));
        break;
      default:
        // Frame headers are kept (a second one makes the decoder refuse the datastream, as before);
        // comments, other application segments and the rest are what the decoder passes over.
        if (m >= 0xC0 && m <= 0xCF && frameCount < 2) {
          const auto f = segment(m, p, n);
          frames.insert(frames.end(), f.begin(), f.end());
          ++frameCount;
        }
        break;
    }
  }
  for (const auto* part : {&jfif, &adobe}) out.insert(out.end(), part->begin(), part->end());
  for (const auto& q : quant)
    if (!q.empty()) {
      const auto s = segment(0xDB, q.data(), q.size());
      out.insert(out.end(), s.begin(), s.end());
    }
  for (const auto& cls : huff)
    for (const auto& h : cls)
      if (!h.empty()) {
        const auto s = segment(0xC4, h.data(), h.size());
        out.insert(out.end(), s.begin(), s.end());
      }
  std::vector<uint8_t> dac;
  for (int c = 0; c < 2; ++c)
    for (int t = 0; t < 4; ++t)
      if (conditioned[c][t]) dac.insert(dac.end(), {uint8_t(c << 4 | t), conditioning[c][t]});
  if (!dac.empty()) {
    const auto s = segment(0xCC, dac.data(), dac.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  out.insert(out.end(), restart.begin(), restart.end());
  out.insert(out.end(), frames.begin(), frames.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// =============================================================================================
// Scanners

namespace {

// Reads the code of a marker whose first 0xFF was just read; further 0xFF bytes are fill bytes in
// front of the same marker. False at the end of the data.
bool ReadMarkerCode(TStream& In, uint8_t& Code) {
  do {
    if (In.Read(&Code, 1) != 1) return false;
  } while (Code == 0xFF);
  return true;
}

// Reads a segment's 2-byte big-endian length; false at the end of the data or for a length that
// cannot hold itself.
bool ReadSegmentLength(TStream& In, int32_t& Length) {
  uint8_t b[2];
  if (In.Read(b, 2) != 2) return false;
  Length = b[0] << 8 | b[1];
  return Length >= 2;
}

// Skips Count bytes; false when fewer remain.
bool SkipBytes(TStream& In, int64_t Count) {
  if (Count > In.Size() - In.Position()) return false;
  In.Seek(Count, soCurrent);
  return true;
}

}  // namespace

int32_t JpegStreamLength(TStream& Stream) {
  const int64_t s = Stream.Position();
  int64_t end = s;
  {
    TIEBufferedReadStream in(Stream, 8192);
    uint8_t b = 0, m = 0;
    int32_t len = 0;
    while (in.Read(&b, 1) == 1) {
      if (b != 0xFF) continue;
      if (!ReadMarkerCode(in, m)) break;
      if (m == 0xD9) break;
      if ((m >= 0xC0 && m <= 0xCF) || (m >= 0xDA && m <= 0xFE)) {
        // A length that cannot hold itself is passed over like data; one that runs past the end
        // ends the datastream with the stream.
        if (ReadSegmentLength(in, len) && !SkipBytes(in, len - 2)) {
          in.Seek(0, soEnd);
          break;
        }
      }
    }
    end = in.Position();
  }
  Stream.SetPosition(s);
  return int32_t(std::min<int64_t>(end - s, std::numeric_limits<int32_t>::max()));
}

void ReadJpegIccProfile(TStream& Stream, TIOParamsVals& IOParams) {
  const int64_t s = Stream.Position();
  std::vector<std::vector<uint8_t>> chunks;  // by sequence number - 1
  std::vector<bool> seen;
  int32_t chunkCount = 0, taken = 0;
  bool consistent = true;
  {
    TIEBufferedReadStream in(Stream, 8192);
    uint8_t b = 0, m = 0;
    int32_t len = 0;
    bool scanning = true;
    while (scanning && consistent && in.Read(&b, 1) == 1) {
      if (b != 0xFF) continue;
      if (!ReadMarkerCode(in, m)) break;
      if (m <= 0xBF || (m >= 0xD0 && m <= 0xD8)) continue;
      const bool frameOrEnd = (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xD9;
      if (frameOrEnd) break;
      if (!ReadSegmentLength(in, len)) break;
      if (m != 0xE2) {
        if (!SkipBytes(in, len - 2)) break;
        continue;
      }
      std::vector<uint8_t> payload(size_t(len - 2));
      if (in.Read(payload.data(), len - 2) != len - 2) break;
      if (!IsIccChunk(payload.data(), len - 2)) continue;
      const int32_t seq = payload[12], count = payload[13];
      if (count == 0 || seq == 0 || seq > count || (chunkCount != 0 && count != chunkCount)) {
        consistent = false;
        break;
      }
      if (chunkCount == 0) {
        chunkCount = count;
        chunks.resize(size_t(count));
        seen.assign(size_t(count), false);
      }
      if (seen[size_t(seq - 1)]) {  // a repeated chunk: two profiles cannot be told apart
        consistent = false;
        break;
      }
      seen[size_t(seq - 1)] = true;
      chunks[size_t(seq - 1)].assign(payload.begin() + kIccHeader, payload.end());
      ++taken;
      if (taken == chunkCount) scanning = false;
    }
  }
  Stream.SetPosition(s);
  if (!consistent || chunkCount == 0 || taken != chunkCount) return;
  std::vector<uint8_t> profile;
  for (const auto& c : chunks) profile.insert(profile.end(), c.begin(), c.end());
  if (!profile.empty() && int64_t(profile.size()) <= std::numeric_limits<int32_t>::max())
    IOParams.InputICCProfile().LoadFromBuffer(profile.data(), int32_t(profile.size()));
}
