// The readers of the simple raster formats kept together: Windows bitmaps (BMP files and bare
// device-independent bitmaps), icons and cursors (ICO, CUR), portable anymaps (PBM, PGM, PPM) and
// wireless bitmaps (WBMP). Each read fills the parameter record and decodes into the image row by
// row; a file that cannot be decoded sets *Progress.Aborting and leaves the image empty. Readers
// keep no state between calls and may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// Reads a BMP file (or, with BareDIB or IOParams.IsResource, a bitmap that starts with its info
// header) at the stream's position. DataSize: the bytes of the bitmap from the position, 0 when
// unknown (the file header's size is taken then); it bounds compressed data. Preview reads the
// parameters only. The alpha of the pixels comes back in AlphaChannel (an ie8g image of the
// bitmap's size, 255 opaque): always when the header declares an alpha mask (bit fields with an
// alpha mask, compression 3 or 6), and for the fourth byte of plain 32-bit pixels unless
// IgnoreAlpha; none when every alpha value is 0 or every one 255. A file header whose pixel offset
// points into the headers or the colour table is taken to mean the pixels that follow the table.
void ReadBMPStream(TStream& Stream, TIEBitmap& Bitmap, int64_t DataSize, TIOParamsVals& IOParams,
                   TProgressRec& Progress, bool Preview, bool BareDIB, std::unique_ptr<TIEBitmap>& AlphaChannel,
                   bool IgnoreAlpha);

// Reads an icon entry that holds a PNG stream (Stream holds exactly the entry's bytes); the image's
// own alpha channel carries its transparency. False when it could not be read.
using TIEEmbeddedPNGReader = std::function<bool(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams,
                                                TProgressRec& Progress, bool Preview)>;

// Read the directory entry chosen by ICO_ImageIndex / CUR_ImageIndex (or, with IOParams.IsResource,
// the one image that the stream holds). Transparency comes back in AlphaChannel as for
// ReadBMPStream; an icon without transparent pixels returns none. ReadPNG reads icon entries stored
// as PNG (none given: such an entry fails). A native icon of a bit count other than 1, 4, 8, 24 or
// 32 raises Exception "Unsupported pixel format".
void ReadICOStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool Preview, TProgressRec& Progress,
                   std::unique_ptr<TIEBitmap>& AlphaChannel, bool IgnoreAlpha, const TIEEmbeddedPNGReader& ReadPNG);
void ReadCURStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, bool Preview, TProgressRec& Progress,
                   std::unique_ptr<TIEBitmap>& AlphaChannel, bool IgnoreAlpha);
// The number of entries of the icon or cursor directory at the stream's position (0 when there is
// none). The position is kept.
int32_t ICOImageCount(TStream& Stream);

// Portable anymaps P1 to P6 (plain and raw bitmaps, grey maps and pixmaps, 8 and 16 bits).
void ReadPXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview);
// Wireless bitmaps of type 0.
void ReadWBMPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                    bool Preview);
// A multi-byte integer of a WBMP header: 7 bits a byte, most significant first, while the top bit
// is set, at most 4 bytes. -1 when the stream ends or the integer runs past 4 bytes.
int32_t ReadWBMPInteger(TStream& Stream);
