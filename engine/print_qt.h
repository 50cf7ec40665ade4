// Printing an image: the printer's canvas is a QPainter on a QPrinter (a page of the printer, or
// of a PDF file that QPrinter writes).
#pragma once

#include <cstdint>

class QPainter;
class TIEBitmap;

// Draws the whole of Bitmap onto the rectangle x, y, dx x dy of the page that Canvas paints (in
// the device's pixels, as the painter's coordinates stand), stretched by nearest pixel: the image
// goes to the device as a packed DIB at its own resolution (1 bit for ie1g, 8 bits with a palette
// for ie8p and ie8g, 24 bits otherwise) and the device scales it. Nothing for an empty image or
// rectangle.
void PrintPict(QPainter& Canvas, int32_t x, int32_t y, int32_t dx, int32_t dy, TIEBitmap& Bitmap);
