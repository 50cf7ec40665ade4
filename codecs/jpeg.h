// JPEG reading and writing over the system's libjpeg: the reader that decodes one JPEG datastream
// into an image and fills its parameter record (size, colour space, resolution, scale, markers,
// IPTC, XMP, ICC profile), the encoder that writes an image as a baseline or progressive JPEG (the
// DCT pages of PDF files use it), and the small scanners that find a JPEG inside a stream, measure
// its length and gather its ICC profile.
//
// Every call builds its own libjpeg object, error manager, source or destination manager and
// buffers, so reads and writes may run on several threads at once; a TIFF page's block decoder
// keeps one libjpeg object for the page, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// An error reported by the JPEG library while encoding, with the text of its message code.
class EIEJpegException : public Exception {
 public:
  using Exception::Exception;
};

// The text an error of the JPEG library is reported with: the message of its code with the values
// it would carry shown as "?", empty for the library's copyright and version notes (73 and 74),
// and "Corrupted" for a code beyond the messages (0 to 123).
std::string JpegMessageText(int Code);

// Decodes the JPEG datastream that starts within 150 bytes of Stream's position into Bitmap and
// fills IOParams. Returns the number of rows decoded (0 after a preview). Failures set
// *Progress.Aborting; no exception leaves the decoding itself. A datastream of more than 1000 scans,
// or whose scans together cover the frame's blocks more than a hundred times beyond eight blocks for
// each byte of its data, fails when its decoder reaches that scan.
//   TableStream: nullptr, or a stream holding the quantisation and Huffman tables only, read first.
//   Preview: parameters and metadata only, no pixels.
//   KeepYCbCr: a YCbCr datastream delivers its Y, Cb, Cr samples unconverted.
//   ReadMetadata: IPTC, EXIF and XMP are taken from the saved markers.
//   InvertCMYK: every CMYK sample becomes 255 minus itself (for CMYK stored as ink amounts).
//   DropICCAfterConvert: after a colour-managed conversion, the profile's APP2 markers are dropped.
//   ReadICC: the APP2 ICC profile goes into the input profile first.
//   MaxRows: rows to decode; negative means all.
//   NativePixelFormat: grey stays ie8g and CMYK ieCMYK instead of becoming ie24RGB.
int32_t ReadJpegStream(TStream& Stream, TStream* TableStream, TIEBitmap& Bitmap, TIOParamsVals& IOParams,
                       TProgressRec& Progress, bool Preview, bool KeepYCbCr, bool ReadMetadata, bool InvertCMYK,
                       bool DropICCAfterConvert, bool ReadICC, int32_t MaxRows, bool NativePixelFormat);

// What the JPEG decoding of this thread has cost so far, for measurements and tests: the bytes the
// decoder read from its streams (or was handed, by the block decoder), the rows the library
// decoded (rows repeated from a filler row are not counted) and the blocks the scans it started
// cover (each scan counts the blocks of its components). The caller resets the fields as it likes.
struct TJpegDecodeCounters {
  int64_t BytesRead = 0;
  int64_t LibraryRows = 0;
  int64_t ScanBlocks = 0;
};
TJpegDecodeCounters& JpegDecodeCounters();

// The block of tables and headers that several JPEG datastreams share (the tables of a TIFF page's
// strips or tiles, or the header block of an old-style JPEG page), prepared once for all of them:
// what the decoder takes from it, in a size bounded whatever the block's. Kept are the start of
// image, the last definition of each quantisation, Huffman and arithmetic-conditioning table, the
// frame headers, the restart interval, the JFIF and Adobe segments (their interpreted part), an
// end of image, and a start of scan with all that follows; left out are comments, other
// application segments and markers the decoder passes over. A block that does not start a
// datastream within the 150 bytes a reader searches is kept up to where the search ends.
std::vector<uint8_t> JpegSharedHeader(const uint8_t* Data, size_t Size);

// A run of bytes the caller keeps alive.
struct TJpegBytes {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
};

// Decodes the JPEG datastreams of one TIFF page's strips or tiles with one decoder for the whole
// page: the page's shared tables are loaded once, and each datastream's rows go straight into the
// page image (ie24RGB) at the block's place. The rows and the failures are those ReadJpegStream
// gives for the datastream with the same options (Preview, ReadMetadata and NativePixelFormat
// False), the table stream in front, and the block copied into the page clipped to the page.
//   Tables: the page's shared tables (JpegSharedHeader), empty when the page has none.
//   KeepYCbCr, InvertCMYK: as for ReadJpegStream; KeepYCbCr rows of a YCbCr datastream are
//     written with their first and third samples exchanged (red, green, blue stored unconverted).
//   ReadICC: a datastream's own ICC profile converts its CMYK rows.
//   Colors: the page's record, whose input profile converts CMYK rows otherwise; it is not changed
//     except for the transform its profile keeps.
class TJpegBlockDecoder {
 public:
  TJpegBlockDecoder(const std::vector<uint8_t>& Tables, bool KeepYCbCr, bool InvertCMYK, bool ReadICC,
                    TIOParamsVals& Colors);
  ~TJpegBlockDecoder();
  TJpegBlockDecoder(const TJpegBlockDecoder&) = delete;
  TJpegBlockDecoder& operator=(const TJpegBlockDecoder&) = delete;

  struct TResult {
    int32_t Rows = 0;      // rows decoded
    bool Failed = false;   // what ReadJpegStream reports through *Progress.Aborting
  };
  // Decodes the datastream that starts within 150 bytes of the front of Parts (read one after
  // another) into Page at (X, Y): at most MaxRows rows (negative: all), those below Y + ClipRows or
  // the page's end, and the columns right of the page's edge, are not written; decoding stops once
  // past them. OnRow, when set, is called after each row written.
  TResult Decode(const TJpegBytes* Parts, size_t PartCount, TIEBitmap& Page, int32_t X, int32_t Y, int32_t MaxRows,
                 int32_t ClipRows, const std::function<void()>& OnRow = {});

 private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

// Encodes Bitmap into Stream with the record's JPEG options (quality, colour space, DCT method,
// subsampling, Huffman optimisation, smoothing, progressive) and writes the record's markers after
// the library's own. An empty image or a short write sets *Progress.Aborting; an error of the
// library raises EIEJpegException.
void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress);
// The same with the JPEG colour space given by the caller instead of IOParams.JPEG_ColorSpace
// (the record is not changed).
void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     TIOJPEGColorspace ColorSpace);
// The encoder of a PDF page: WriteJpegStream with ColorSpace; false when the image could not be
// encoded (*Progress.Aborting set), also for an error of the library.
bool WriteJpegPage(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   TIOJPEGColorspace ColorSpace);

// Absolute position of the first start of image (FF D8 FF) at one of the 150 positions from the
// stream's position on (only the position itself when not Search); -1 when there is none. The
// stream's position is kept.

// Length in bytes of the JPEG datastream that starts at the stream's position, end-of-image
// marker included (up to the stream's end when there is none). The stream's position is kept.
int32_t JpegStreamLength(TStream& Stream);
// Assembles the ICC profile of the APP2 "ICC_PROFILE" chunks in front of the frame header into
// IOParams' input profile. A profile with a missing, repeated or inconsistent chunk is dropped.
// The stream's position is kept.
void ReadJpegIccProfile(TStream& Stream, TIOParamsVals& IOParams);
