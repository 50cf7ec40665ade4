// EXIF metadata: the APP1 "Exif" block of JPEG files, the TIFF structure of TIFF-based camera RAW
// files and the copy of the EXIF fields between parameter records (the maker note's container is
// in imaging/makernote.h).
//
// The tags themselves are decoded by the TIFF reader; everything here works on the caller's
// objects only, so several threads may read EXIF blocks at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "codecs/tiff.h"
#include "imaging/makernote.h"
#include "imaging/streams.h"

class TIOParamsVals;

// Parses the APP1 payload of a JPEG file ("Exif", 0, 0, then a TIFF structure whose offsets count
// from byte 6) into Params: the EXIF and GPS fields, the maker note and the thumbnail EXIF_Bitmap
// (24-bit, turned upright by the EXIF orientation; empty when there is none or it cannot be read).
// False, with Params unchanged, when the payload is not an EXIF payload.
bool ExifLoadFromBuffer(const void* Payload, int32_t Length, TIOParamsVals& Params);
// Turns the pixels a reader has just decoded (Bitmap, and AlphaMask when the reader keeps the
// transparency apart; either may be nullptr, as for a read of the parameters only) upright by the
// EXIF/TIFF Orientation, and makes Params describe the upright image: for orientations 5 to 8
// width and height, the original size and the resolution are exchanged; the orientation becomes 1,
// so that nothing turns the image a second time. False when the pixels could not be turned: the
// record is then left as it was, and the reader fails the load rather than give a sideways image.
bool ExifTurnUpright(TIEBitmap* Bitmap, TIEBitmap* AlphaMask, TIOParamsVals& Params, int32_t Orientation);
// Whether an EXIF/TIFF orientation exchanges width and height (5 to 8).
inline bool ExifOrientationSwapsSides(int32_t Orientation) { return Orientation >= 5 && Orientation <= 8; }
// Copies the EXIF fields, tag list and maker note of Source into Dest through Dest's accessors
// (orientation and resolution also set TIFF_Orientation and DpiX/DpiY). EXIF_HasEXIFData and
// EXIF_Bitmap stay as they are.
void ExifCopyFields(const TIOParamsVals& Source, TIOParamsVals& Dest);
// Offset from Stream's position of the first TIFF header in the 128 KB that follow it, or -1. The
// position is kept.
int64_t FindTIFFHeader(TStream& Stream);
// EXIF fields and thumbnail of the TIFF structure at Stream's position (a TIFF-based camera RAW
// file): the narrower of pages 0 and 1 becomes EXIF_Bitmap when it can be read as a thumbnail and
// is not all black. Always true; the position is kept.
bool ExifLoadFromRawStream(TStream& Stream, TIOParamsVals& Params);

// The APP1 payload of a JPEG file for the EXIF fields of Params: "Exif", 0, 0 and a little-endian
// TIFF structure whose first directory holds the image fields and points to the EXIF directory
// (with the maker note) and, when a GPS field is set, the GPS directory; the second directory is
// EXIF_Bitmap as a JPEG thumbnail, stored the way the EXIF orientation turns it upright. Fields at
// their unset values are left out, and number arrays are written whole or not at all. The thumbnail
// is left out when the payload would otherwise not fit in an APP1 marker (65,533 bytes).
void ExifSaveToBuffer(const TIOParamsVals& Params, std::vector<uint8_t>& Buffer);
// The EXIF fields (no thumbnail) of the TIFF structure at Stream's position, whose offsets count
// from there. False, with Params unchanged, when no TIFF header stands there. The position is kept.
bool ExifLoadFromTIFFStream(TStream& Stream, TIOParamsVals& Params);
