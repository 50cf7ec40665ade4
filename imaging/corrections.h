// Colour corrections of ie24RGB images: grey, brightness, contrast and saturation per pixel, a
// Gaussian blur and an unsharp mask. Each works on the image it is given and keeps no state; images
// of other pixel formats are left as they are.
#pragma once

#include <cstdint>

#include "imaging/iebitmap.h"

// Per pixel, one after the other, each result clamped to 0..255 (Round halves to even):
//   grey (when Grayscale)  every channel becomes the grey level G8 of the pixel
//   brightness             c + Round(Brightness x 255 / 100)
//   contrast               128 + Round((c - 128) x (100 + Contrast) / 100)
//   saturation             g + Round((c - g) x (100 + Saturation) / 100), g the grey level G8
// Brightness, Contrast and Saturation run from -100 to 100; values beyond are taken as the limit.
void AdjustColorsRgb24(TIEBitmap& Bitmap, bool Grayscale, int32_t Brightness, int32_t Contrast, int32_t Saturation);

// Gaussian blur of standard deviation Sigma pixels, made of three extended box filters across and
// three down (the border pixels repeat beyond the edges). Nothing for a Sigma that is not positive
// and finite.
void GaussianBlurRgb24(TIEBitmap& Bitmap, double Sigma);

// Unsharp mask: c + Round((c - b) x Amount / 100), b the pixel blurred by a Gaussian of Sigma
// pixels. Nothing for an Amount that is not positive.
void UnsharpMaskRgb24(TIEBitmap& Bitmap, double Sigma, int32_t Amount);
