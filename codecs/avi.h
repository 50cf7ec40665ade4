// One frame of an AVI file, read through FFmpeg (libavformat demuxes, libavcodec decodes whatever
// codec the file holds, libswscale converts the frame into the image's rows). The AVI bytes are read
// from the library's stream through FFmpeg's custom I/O: nothing is copied to a temporary file.
#pragma once

#include <cstdint>

#include "imaging/ietypes.h"
#include "imaging/ioparams.h"

class TStream;
class TIEBitmap;

// Reads frame IOParams.ImageIndex() (0 = first) of the AVI file that starts at Stream's position
// into Bitmap: ie24RGB, with an alpha channel when the codec carries alpha (an alpha of 0 in every
// pixel counts as opaque). Fills Width, Height, BitsPerSample, SamplesPerPixel, the default
// resolution, the frame count (ImageCount, AVI_FrameCount) and AVI_FrameDelayTime (milliseconds
// between frames). Preview: parameters only, nothing decoded or allocated.
// Sets *Progress.Aborting, before the image is allocated, for a stream FFmpeg cannot open, a file
// without a video stream or with a codec it cannot decode, a negative index or one beyond the last
// frame, and a declared or decoded size beyond the pixel limit; also when the chosen frame cannot be
// decoded whole (a file cut short or damaged there).
void ReadAVIStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview);

// How many bytes FFmpeg may read, and how much of the stream's time it may look at, while it
// identifies the streams of a file: a hostile file cannot make the opening read or decode more.
constexpr int64_t kAVIProbeBytes = int64_t(1) << 20;
constexpr int64_t kAVIAnalyzeMicroseconds = 1000000;
