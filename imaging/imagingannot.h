// Imaging annotations of a TIFF page (tag 32932): the marks (lines, notes, embedded images and the
// like) drawn over a scanned page by annotation software. They are kept as data; nothing draws them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TIEBitmap;

// The attribute record of one mark, 164 bytes little-endian as stored in the block.
#pragma pack(push, 1)
struct TIELogFontA {
  int32_t lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
  uint8_t lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision, lfQuality, lfPitchAndFamily;
  char lfFaceName[32];
};
struct OIAN_MARK_ATTRIBUTES {
  int32_t uType;
  int32_t lrBounds[4];  // left, top, right, bottom
  uint8_t rgbColor1[4], rgbColor2[4];
  int32_t bHighlighting, bTransparent;
  uint32_t uLineSize, uReserved1, uReserved2;
  TIELogFontA lfFont;
  uint32_t bReserved3;
  int32_t Time;
  int32_t bVisible;
  uint32_t dwReserved4;
  int32_t lReserved[10];
};
#pragma pack(pop)
static_assert(sizeof(OIAN_MARK_ATTRIBUTES) == 164);

struct TIEImagingPoint {
  int32_t x = 0, y = 0;
};

// One mark: its attributes and, by type, its points, its text or its image.
class TIEImagingObject {
 public:
  TIEImagingObject();
  ~TIEImagingObject();
  OIAN_MARK_ATTRIBUTES attrib{};
  std::vector<TIEImagingPoint> points;
  int32_t pointsLen() const { return int32_t(points.size()); }
  std::string text;
  std::unique_ptr<TIEBitmap> image;
};

class TIEImagingAnnot {
 public:
  TIEImagingAnnot();
  ~TIEImagingAnnot();
  TIEImagingAnnot(const TIEImagingAnnot&) = delete;
  TIEImagingAnnot& operator=(const TIEImagingAnnot&) = delete;

  void Clear();
  // Clear, then a deep copy of every mark of Source.
  void Assign(const TIEImagingAnnot& Source);
  // Adds the marks of an annotation block (the list is not cleared first). Reading stops at the
  // first record or named block that does not fit in the buffer.
  void LoadFromStandardBuffer(const void* Buffer, int64_t BufLen);
  int32_t MarkCount() const { return int32_t(fObjects.size()); }
  TIEImagingObject& Mark(int32_t Index) { return *fObjects[size_t(Index)]; }
  bool UserChanged() const { return fUserChanged; }

 private:
  bool fUserChanged = false;
  std::vector<std::unique_ptr<TIEImagingObject>> fObjects;
};
