// Raw pixel data: samples without any header of their own, laid out as the caller describes them
// in the parameter record. The layout comes from the record, not the file:
//   Width, Height               the image size;
//   BitsPerSample               1, 8 or 16;
//   SamplesPerPixel             1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha (1-bit data
//                               has one sample a pixel);
//   BMPRAW_ChannelOrder         coRGB or coBGR: the order of the three colour samples (alpha is
//                               always the last sample);
//   BMPRAW_Planes               plInterleaved (the samples of a pixel together) or plPlanar (a
//                               whole image of each sample, one after the other);
//   BMPRAW_RowAlign             binary data: each row (of a plane) is padded to a multiple of this
//                               many bits (1 to 65536);
//   BMPRAW_HeaderSize           bytes skipped before the data;
//   BMPRAW_DataFormat           dfBinary, or text: one number a sample, in decimal (dfTextDecimal)
//                               or in hexadecimal with or without "0x" (dfTextHex), separated by
//                               white space or commas; text rows have no padding.
// Binary samples: 1-bit samples are packed high bit first, 1 white; 16-bit samples are stored low
// byte first. 16-bit samples become 8 bits (their high byte) unless IsNativePixelFormat asks for
// 16-bit grey or 48-bit colour. Grey is delivered as 24-bit colour unless IsNativePixelFormat.
// A layout outside these, a size of 0 or past the pixel limit, or data that cannot give the first
// row or hold less than a sixteenth of the layout sets *Progress.Aborting before anything is
// allocated. Data that ends early (or a text sample that is no number, or one too large for its
// bits) keeps the rows read; the rows not reached are zero and the abort flag is set. The reader
// keeps no state between calls.
#pragma once

#include <memory>

#include "imaging/ioparams.h"
#include "imaging/ietypes.h"

class TStream;
class TIEBitmap;

// Reads raw pixel data from the stream's position. Preview checks the layout and fills the size
// fields only. Alpha samples come back in AlphaChannel (an ie8g image of the image's size, 255
// opaque).
void ReadRawPixelsStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                         bool Preview, std::unique_ptr<TIEBitmap>& AlphaChannel);
