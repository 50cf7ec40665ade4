// GIF reading: one frame of a GIF stream into an image of the frame's own size, its transparent
// pixels as a mask, its placement and timing in the parameter record, and the number of frames of
// the stream. Placing frames on the logical screen is the frame loader's work, not the reader's.
//
// Every call keeps its state to itself, so reads may run on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// The blocks and sub-blocks the GIF reader has stepped over since start (each counted by the byte
// that introduces it or gives its length): a measure of the work the files cost, read by tests and
// benchmarks. Nothing else reads it.
extern std::atomic<int64_t> GIFBlocksRead;

// What one walk over the blocks of a GIF stream finds without decoding pixels: the number of frames,
// and of the frames whose data can fill them (the others cannot be decoded), the smallest rectangle
// from (0, 0) that holds them and the sum of their areas.
struct TGIFFramesExtent {
  int32_t FrameCount = 0;
  int32_t Width = 0;    // largest left + width of a frame
  int32_t Height = 0;   // largest top + height of a frame
  int64_t Covered = 0;  // the frames' areas added up
};

// Where the frames of a GIF stream are and what reading one of them needs of the blocks before it,
// as one walk over the stream's blocks finds them (the end of the stream, or a cut, counts as its
// trailer). Made once per file and handed to every frame read, so that reading each frame of a file
// costs one walk and the frames' own data, not a walk per frame.
struct TGIFFrameIndex {
  struct TFrame {
    int64_t At = 0;           // the frame's image descriptor, from the start of the GIF stream
    uint8_t Control[4] = {};  // the graphic control data that apply to it (zero without any)
  };
  int64_t Size = 0;  // bytes of the stream from the start of the GIF: the index serves that stream only
  int64_t End = 0;   // where the walk ended (after the trailer, or the end of the stream)
  std::vector<TFrame> Frames;
  // Each non-empty comment sub-block of the stream, up to its first 0 byte.
  std::vector<std::string> Comments;
  TGIFFramesExtent Extent;
};

// Decodes frame IOParams.GIF_ImageIndex() (0 = first) of the GIF stream at Stream's position into
// Bitmap and returns in FrameCount the number of frames of the stream. Preview: parameters only.
// Unless IgnoreAlpha, a frame with a transparent colour whose index occurs in it hands back Mask,
// an ie8g image of the frame's size (255 opaque, 0 transparent); otherwise Mask is reset. An index
// at or beyond the number of frames decodes nothing and is no failure. Failures set
// *Progress.Aborting; no exception leaves the reader.
// Frames: nullptr, or an index of this stream made by an earlier read, which the read then goes by
// without walking the stream; when it holds none, the read walks the stream and hands back the
// index it made. The stream's comments are appended to IOParams.GIF_Comments by a read that walked
// the stream; a read given an index leaves them to its caller (the index holds them).
void ReadGIFStream(TStream& Stream, TIEBitmap& Bitmap, int32_t& FrameCount, TIOParamsVals& IOParams,
                   TProgressRec& Progress, bool Preview, std::unique_ptr<TIEBitmap>& Mask, bool IgnoreAlpha,
                   std::shared_ptr<const TGIFFrameIndex>* Frames = nullptr);

// The index of the GIF stream at Stream's position, which is put back. False, with an empty index,
// when the stream does not begin with "GIF" and a whole screen descriptor.
bool GIFIndexFrames(TStream& Stream, TGIFFrameIndex& Index);

// The extent in the index GIFIndexFrames makes of the stream at Stream's position (put back); False,
// with Extent zero, when the stream is no GIF.
bool GIFFramesExtent(TStream& Stream, TGIFFramesExtent& Extent);

// The canvas the frames of an animation are composed on, from the logical screen and the frames: the
// screen, enlarged to the frames' rectangle where a frame reaches beyond it. The canvas never costs
// much more than what the file really covers:
//  - a screen more than 16 times the frames' rectangle, or beyond the pixel limit, is not taken: the
//    canvas is the frames' rectangle;
//  - a canvas more than 16 times the area of the screen taken and of the frames together (frames
//    placed far from each other) is the screen alone, which clips the frames.
// False when that leaves no canvas within the pixel limit.
bool GIFCanvasSize(int32_t ScreenWidth, int32_t ScreenHeight, const TGIFFramesExtent& Frames, int32_t& Width,
                   int32_t& Height);

// The number of frames of a GIF file; 0 when it is not a GIF file. Raises EFOpenError when the file
// cannot be opened.
// With Delete, frame Index (from 0) and the graphic control extension just before it are taken out
// of the file, which is written again as version 89a, and the result is the number of frames kept.
// The new file is written beside the old one and renamed over it, so a failed write (raising
// EWriteError) leaves the old file as it was; an Index that names no frame changes nothing.
int32_t GIFFileFrames(const std::string& FileName, int32_t Index = -1, bool Delete = false);
