// HD Photo (JPEG XR) reading over the system's jxrlib: the file's container is checked by the
// reader itself (every directory entry, value and plane within the file's bytes, the declared size
// within the pixel limit) before the library sees it; the library then decodes from the bytes held
// in memory, a band of rows at a time, into the image. Coded data too short for the size its image
// header declares is refused first (the library would decode every macroblock of that size, reading
// on past the data's end). The decoding itself runs in a helper process (codecs/jxrdecode.h,
// platform/isolated.h) that is sent the file's bytes and streams the rows back into the image as they
// come: damaged coded data can crash or hang the library, and then only that image is lost. A
// parameters-only read decodes no pixel and starts no helper.
//
// Grey, RGB and RGBA of 8 and 16 bits, CMYK (with or without alpha) and black and white reach the
// image as the other readers deliver them: 24-bit colour (16-bit samples reduced to their high
// byte), or with IsNativePixelFormat 8 or 16-bit grey and CMYK as they stand; alpha goes to the
// image's alpha channel. Other layouts (float, fixed point, half, 5-5-5, 5-6-5, 10-10-10, RGBE)
// are turned into 8-bit grey, RGB or RGBA by the library's format converter where it has one;
// the rest are refused.
//
// Every call builds its own library objects, so reads may run on several threads at once.
#pragma once

#include <cstdint>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;

// How long a decode may send no row before it is taken for hung and its helper is killed.
inline constexpr int kHDPStallSeconds = 30;
class TIEBitmap;

// Reads the HD Photo file at Stream's position (up to the stream's end) into Bitmap and IOParams.
// Preview: parameters only, nothing allocated and no pixel decoded. A damaged container, a size
// beyond the pixel limit or beyond what the coded data can hold, a layout that cannot be delivered
// and a decoding failure set *Progress.Aborting (before the image is allocated wherever it can be
// known then); a decode that crashes, stops early or sends no row for StallSeconds leaves the rows it
// did not reach zero and sets it too, as does a helper that cannot be started (it is missing, or no
// process can be had; nothing is allocated then). No exception leaves the reader. The rows stop
// coming once *Progress.Aborting is set. A parameters-only read reads the container and the planes'
// first bytes only, however large the file.
void ReadHDPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview, int StallSeconds = kHDPStallSeconds);

// The largest HD Photo file the reader holds in memory to decode.
inline constexpr int64_t kHDPMaxFileBytes = int64_t(1) << 31;
