// DICOM reading: one frame of a DICOM file into an image, with its size, sample layout and frame
// count in the parameter record and every data element in the record's DICOM tag list. Native
// (uncompressed) data, RLE, lossless JPEG and baseline JPEG frames are decoded here; the other
// encapsulated syntaxes fail the read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// Reads the frame IOParams.ImageIndex() names (the last one when it names none past the end, and
// ImageIndex is set to it) from the stream's position. Preview: parameters and tags only, Bitmap
// may be nullptr. Failures set *Progress.Aborting; nothing is thrown for bad data.
void ReadDICOMStream(TStream& Stream, TIOParamsVals& IOParams, TIEBitmap* Bitmap, TProgressRec& Progress,
                     bool Preview);

// Number of frames of the DICOM data set at the stream's position (0 when it cannot be read); the
// position is kept.
int32_t DICOMFrameCount(TStream& Stream);
int32_t DICOMFileFrameCount(const std::string& FileName);

// The value representation the data dictionary gives a tag: a two-letter VR, "xs" when the tag
// allows more than one (or the dictionary does not hold it), "!!" for items and delimiters.
std::string_view DICOMDictionaryVR(uint16_t Group, uint16_t Element);

// One RLE segment (signed control bytes: n >= 0 copies n + 1 bytes, -127..-1 repeats the next byte
// 1 - n times, -128 does nothing) from Data into Dest until Count bytes are written or the data
// ends. Returns the bytes of Data consumed.
int64_t DecodeDICOMRLE(const uint8_t* Data, int64_t DataLen, uint8_t* Dest, int64_t Count);

// A lossless JPEG frame (Huffman-coded, predictors 1 to 7, restart intervals). Once the headers are
// read, Begin gets the frame header's values and may stop the decode by returning false; then Line
// gets each decoded line in turn (SamplesPerLine x Components samples, components interleaved).
// False for anything it cannot decode. A frame of another JPEG process decodes nothing and returns
// true with Lossless false (Begin is not called).
struct TLosslessJpegFrame {
  int32_t Precision = 0;
  int32_t Lines = 0;
  int32_t SamplesPerLine = 0;
  int32_t Components = 0;
  bool Lossless = false;
};
using TLosslessBegin = std::function<bool(const TLosslessJpegFrame& Frame)>;
using TLosslessLine = std::function<void(int32_t Line, const uint16_t* Samples)>;
bool DecodeLosslessJpeg(const uint8_t* Data, int64_t DataLen, TLosslessJpegFrame& Frame, const TLosslessBegin& Begin,
                        const TLosslessLine& Line);

// Re-orders the channels of an ie24RGB or ie48RGB image in place by a three-letter order of "R",
// "G", "B" and "0" (a zero channel). The letters name the source channel of each stored sample in
// storage order: for ie24RGB (blue, green, red bytes) "RGB" swaps red and blue, which turns samples
// decoded as red, green, blue into the image's order; for ie48RGB (red, green, blue words) "RGB"
// keeps the pixel. Other pixel formats are left unchanged. OnProgress, when set, is told the per
// cent of rows done (with Sender) as it changes.
void RearrangeChannels(TIEBitmap& Bitmap, std::string_view Order, void* Sender = nullptr,
                       const TIEProgressEvent& OnProgress = {});
