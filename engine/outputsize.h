// Output-size, border and shadow helpers: the size a resize setting gives, the size a page will have
// with its border, the resize, pad and border steps on the work image, and the soft shadow of text
// watermarks.
#pragma once

#include <QImage>
#include <cstdint>

#include "engine/records.h"

class TWorkView;
class TIEBitmap;

// The smallest W:H size that covers the box (each side at least 1). Outputs untouched when W or H
// (or a side of the box) is not positive.
void FitCover(int32_t W, int32_t H, int32_t BoxWidth, int32_t BoxHeight, int32_t& OutWidth, int32_t& OutHeight);
// One size is wider than high and the other higher than wide.
bool OrientationDiffers(int32_t W, int32_t H, int32_t W2, int32_t H2);

// The settings' target size for a W x H picture; (W, H) without settings or with settings that make
// no usable size (non-finite or non-positive values, a size beyond the pixel limit).
void GetResizeTarget(int32_t W, int32_t H, const TResizeInfo* Info, int32_t& OutWidth, int32_t& OutHeight);
// The size the picture is resampled to: the target, fitted inside it (fit and pad) or covering it
// (cover and crop).
void GetResampleSize(int32_t W, int32_t H, const TResizeInfo* Info, int32_t& OutWidth, int32_t& OutHeight);
// The page size foreseen from the loaded picture's original size (the parameter record's, or the
// image's when the reader gave none): the target, plus the border widths (as pixels, negative ones
// as 0) when a border is applied.
void GetBorderedSize(const TResizeInfo* Info, const TBorderInfo* Border, TWorkView& View, int32_t& OutWidth,
                     int32_t& OutHeight);

// Resamples the bitmap to the size with the filter (0 nearest, 1 bilinear, 2 bicubic; others
// nearest). The picture becomes 24-bit colour, its alpha channel is resampled with it. False when the
// size is not positive or beyond the pixel limit (the bitmap is then unchanged).
bool ResampleBitmap(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, int32_t FilterIdx);
// Grows the canvas to the size with the picture placed by the alignments; the new area gets the
// colour (TColor) and an opaque alpha. The picture becomes 24-bit colour first.
bool GrowCanvas(TIEBitmap& Bmp, int32_t NewWidth, int32_t NewHeight, uint32_t Color, int32_t HorizAlign,
                int32_t VertAlign);

// The resize step: resamples the work image to GetResampleSize (cover and crop then crops the
// target out of the centre). Nothing without settings or when the size does not change. False when
// the picture could not be resized.
bool ResizePicture(TWorkView& View, const TResizeInfo* Info);
// The fit-and-pad step: centres the picture on a canvas of the target size (plus the border widths
// when a border is applied) in PadColor. Only for size settings with method 2. False when the canvas
// could not be grown.
bool PadPicture(TWorkView& View, const TResizeInfo* Info, const TBorderInfo* Border);
// Where the border step puts the picture of a W x H image: its left and top border widths.
void BorderOffset(const TBorderInfo& Border, int32_t W, int32_t H, int32_t& Left, int32_t& Top);
// The border step: adds the four border widths in the border colour. Nothing unless a border is
// applied. False when the border could not be added.
bool AddBorderEdges(TWorkView& View, const TBorderInfo* Border);

// The largest blur radius a shadow is drawn with: larger settings are drawn with it.
inline constexpr double MaxShadowBlurRadius = 32;

// Turns a drawn silhouette into a soft shadow in place: every pixel gets its own colour (the
// colour Clr where it is fully transparent) and its alpha channel blurred with a Gaussian of the
// radius. Bmp is turned into ARGB32 (not premultiplied). Expand has no effect.
class TZarnTextShadowPRoc {
 public:
  void ShadowPRoc(QImage& Bmp, double Radius, QRgb Clr, int32_t EXpand);
};
