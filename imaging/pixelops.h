// Pixel operations on whole images, rows and single pixels: black-and-white conversions (ordered
// dither and threshold), average colour and grey histogram, flips, quarter turns and rotation, the
// EXIF/TIFF orientation, 1-bit row routines, byte-order swaps, colour-space conversions and small
// number and colour routines. No routine keeps state.
#pragma once

#include <cstdint>

#include "imaging/iebitmap.h"
#include "imaging/ietypes.h"
#include "platform/platformbitmap.h"

enum TFlipDir : int32_t { fdHorizontal = 0, fdVertical };

// Masks of pixel x mod 8 in a 1-bit row (leftmost pixel in the high bit).
extern const uint8_t BitMaskTable[8];
// The 8 x 8 ordered-dither matrix. Pixel (x, y) uses BayerMatrix8[x mod 8][y mod 8].
extern const int32_t BayerMatrix8[8][8];
// For each byte value, eight 3-byte pixels: white for a set bit, black for a clear one.
extern uint8_t Bits1ExpansionTable[256][24];
// Fills Bits1ExpansionTable; run by the library start-up.
void InitBits1ExpansionTable();

// --- whole images

// An ie24RGB image becomes its ordered-dither ie1g version; other formats are left unchanged, and so
// is an image whose new pixels cannot be had (alpha channel and storage too).
void OrderedDitherToBits1(TIEBitmap& Bitmap, TProgressRec& Progress);
// Writes the black-and-white version of Source into Dest (ie1g, Source's size; allocated here when
// it is not). Threshold 0..255 as given, -1 the grey of the average colour, -2 maximum entropy. A
// grey level below the threshold is black. An ie1g Source is copied.
void BinarizeRgb24(TIEBitmap& Source, TIEBitmap& Dest, int32_t Threshold, TProgressRec& Progress);
// An ie24RGB image replaced by its BinarizeRgb24 version; other formats are left unchanged, and so
// is an image whose new pixels cannot be had.
void BinarizeInPlace(TIEBitmap& Bitmap, int32_t Threshold, TProgressRec& Progress);
// The mean of the row means of R, G and B (each truncated); 0, 0, 0 for an empty image.
void AverageColor(TIEBitmap& Bitmap, int32_t& R, int32_t& G, int32_t& B);
// Counts the grey level of every pixel.
void GrayHistogram(TIEBitmap& Bitmap, int32_t Hist[256]);
// Mirrors left-right (ie1g, ie8p, ie8g, ie24RGB) or flips upside down (every format), alpha channel
// included. A horizontal flip of another format leaves the image unchanged. False when the new
// pixels or alpha channel cannot be had: the image is then as it was.
bool FlipImage(TIEBitmap& Bitmap, TFlipDir Dir);
// Dest becomes Source turned a quarter turn clockwise / counter-clockwise, with Source's alpha channel
// turned as its own (none when Source has none). Source may be Dest. Only ie24RGB sources are
// turned: for other formats, and when memory for the turn is missing, the functions return false
// and leave Dest unchanged.
bool Rotate90CW(TIEBitmap& Source, TIEBitmap& Dest);
bool Rotate90CCW(TIEBitmap& Source, TIEBitmap& Dest);
// Rotates an ie24RGB image in place by Angle degrees (positive counter-clockwise). Quarter turns
// are exact; other angles enlarge the image, uncovered area Background (a packed TRGB). The alpha
// channel turns with the image (uncovered alpha transparent). False, with the image and its alpha
// channel unchanged, for another format, an empty image, an angle that is not finite, or when
// memory for the turned image is missing.
bool RotateFastRgb24(TIEBitmap& Bitmap, bool Antialias, void* ProgressSender, const TIEProgressEvent& OnProgress,
                     uint32_t Background, double Angle);
// Rotates an image of any pixel format in place by Angle degrees (positive counter-clockwise), the
// alpha channel with it. Whole quarter turns (to a thousandth of a degree) only move pixels: format,
// palette and every sample stay as they are. Other angles enlarge the image to hold the whole
// picture, sampled bilinearly when Antialias; grey images (ie1g, ie8g, ie16g) become ie8g when
// Background is grey, every other image ie24RGB. The uncovered area takes Background (a packed TRGB)
// and uncovered alpha is transparent. False, with the image unchanged, when it is empty, the angle is
// not finite, or memory for the turned image is missing.
bool RotateAnyFormat(TIEBitmap& Bitmap, double Angle, bool Antialias, uint32_t Background);
// Turns an image stored with the EXIF/TIFF orientation (1..8) into its upright form, whatever its
// pixel format (palette kept); the alpha channel turns with it. Orientations 5 to 8 exchange width
// and height. Other values leave the image as it is. False when the turned pixels or alpha channel
// cannot be had: the image is then as it was.
bool ApplyExifOrientation(TIEBitmap& Bitmap, int32_t Orientation);
// Inverts every byte of every row.
void InvertBitmap(TIEBitmap& Bitmap);
// Dest becomes a 24-bit platform bitmap of Source's size showing the 1-bit Source (set bit white).
void ExpandTBitmap1To24(PlatformBitmap& Source, PlatformBitmap& Dest, TProgressRec& Progress);

// --- rows and bits

inline bool GetBit(const uint8_t* Row, int32_t x) { return (Row[x >> 3] & BitMaskTable[x & 7]) != 0; }
inline void SetBit(uint8_t* Row, int32_t x, bool Value) {
  if (Value) Row[x >> 3] |= BitMaskTable[x & 7];
  else Row[x >> 3] &= uint8_t(~BitMaskTable[x & 7]);
}
// Copies BitCount bits from Src bit SrcBitPos to Dest bit DestBitPos; the other bits of the first
// and last Dest bytes are kept. SrcBytes is the number of readable bytes at Src.
void CopyBitBlock1(uint8_t* Dest, const uint8_t* Src, int32_t DestBitPos, int32_t SrcBitPos, int32_t BitCount,
                   int32_t SrcBytes);
// The same, one bit at a time (SrcSize is not used).
void CopyBitRun(uint8_t* Dest, const uint8_t* Src, int32_t DestBitPos, int32_t SrcSize, int32_t BitCount,
                int32_t SrcBitPos);
void InvertBuffer(uint8_t* Buffer, int32_t Len);
// Copies Count 3-byte pixels exchanging byte 0 and byte 2 of each.
void CopySwapRB(uint8_t* Dest, const uint8_t* Src, int32_t Count);
void SwapRB(uint8_t* Buffer, int32_t Count);
void SwapRB(uint8_t* Buffer, int32_t Unused, int32_t Count);
// Exchanges 16-bit sample 0 and sample 2 of Count 6-byte pixels.
void SwapRB48(uint8_t* Buffer, int32_t Count);

// --- colours (a packed TRGB: blue bits 0..7, green 8..15, red 16..23)

inline uint32_t PackRGB(TRGB c) { return uint32_t(c.b) | uint32_t(c.g) << 8 | uint32_t(c.r) << 16; }
inline TRGB UnpackRGB(uint32_t v) { return TRGB{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }

// Pixel x of a row of format pf as colour: the one rule by which every format is read as RGB.
// ie1g black or white; ie8p through Palette (an index beyond PaletteLen gives black); ie8g the grey
// three times; ie16g its high byte; ie32f trunc(f x 255) with f clamped to 0..1 (NaN black); ieCMYK
// through CmykToRgb; ie48RGB the high bytes; ieCIELab through CieLabToRgb; ie32RGB its first three
// bytes; any other format black.
TRGB PixelToRGB(const uint8_t* Row, int32_t x, TIEPixelFormat pf, const TRGB* Palette, int32_t PaletteLen);

TCIELab RgbToCieLab(uint32_t rgb);
TRGB CieLabToRgb(TCIELab lab);
void RgbToYCbCr(uint32_t rgb, int32_t& Y, int32_t& Cb, int32_t& Cr);
TRGB YCbCrToRgb(int32_t Y, int32_t Cb, int32_t Cr);
TCMYK CreateCMYK(uint8_t c, uint8_t m, uint8_t y, uint8_t k);
// The pixel of stored (inverted) CMYK bytes as RGB.
TRGB CmykPixelToRgb(TCMYK c);
int32_t RGBToGray(uint32_t rgb);
uint32_t TRGBToTColor(uint32_t rgb);
// A system colour (negative TColor) is resolved to its default RGB value first.
TColor ColorToRGB(TColor Color);
TRGB TColorToTRGB(TColor Color);
uint32_t TColorToBGRA(TColor Color, uint8_t Alpha);
bool EqualRGB(uint32_t a, uint32_t b);

// --- numbers (floating-point results are clamped to the integer range)

int32_t CeilToInt(double x);
double MinFloat(double a, double b);
double MaxFloat(double a, double b);
inline int32_t IMin(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t IMax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t ILimit(int32_t v, int32_t low, int32_t high) { return v <= low ? low : (v < high ? v : high); }
inline int32_t ClampByte(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
void SwapInt(int32_t& a, int32_t& b);
void SwapByte(uint8_t& a, uint8_t& b);
void SwapFloat(double& a, double& b);
void OrderRect(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2);
double ArcTan2Float(double Y, double X);
double ArcSinFloat(double x);
double ArcCosFloat(double x);
double TanFloat(double x);
double Log10Float(double x);
