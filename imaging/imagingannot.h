// Imaging annotations of a TIFF page (tag 32932): the marks (lines, notes, embedded images and the
// like) drawn over a scanned page by annotation software. They are kept as data; a caller may write
// them back as a block, turn them into vector objects and back, or draw them onto an image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TIEBitmap;
class TIEVectorView;
class TStream;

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
  // The marks as an annotation block (12-byte named-block headers): default "OiGroup" and "OiIndex"
  // blocks, then per mark its attributes and, by mark type, its image ("OiDIB" with an "OiAnoDat"
  // of resolutions), its points ("OiAnoDat") or its text ("OiAnText" at creation resolution
  // 7,500, so that the font height reads back unchanged), and an "OiGroup" block. Empty when there
  // are no marks. LoadFromStandardBuffer reads it back to equal marks (an image becomes 1-bit or
  // 24-bit, as the block's DIB keeps it).
  void SaveToStandardBuffer(std::vector<uint8_t>& Buffer) const;
  // The marks travel only in the annotation block of a TIFF page: the stream forms write and read
  // nothing (the stream and the marks are left as they are).
  void SaveToStream(TStream& Stream) const;
  void LoadFromStream(TStream& Stream);
  int32_t MarkCount() const { return int32_t(fObjects.size()); }
  TIEImagingObject& Mark(int32_t Index) { return *fObjects[size_t(Index)]; }
  const TIEImagingObject& Mark(int32_t Index) const { return *fObjects[size_t(Index)]; }
  // Appends a mark (taken over); returns its index.
  int32_t AddMark(std::unique_ptr<TIEImagingObject> Mark);
  bool UserChanged() const { return fUserChanged; }
  // The object the container belongs to: none (nullptr) in this library.
  void* Parent() const { return fParent; }

  // The marks as vector objects and back, and drawn through them. These need the vector view of
  // the layer above this one and are defined beside it (codecs/iev.cpp).
  //
  // Appends an object for every mark that has one: an embedded image (type 1) becomes a picture,
  // a straight line (3) a line, a freehand line (4) a polyline, a hollow or filled rectangle (5,
  // 6) a box, typed, file and stamped text (7 to 9) a memo without background and an attached
  // note (10) a memo on its note colour. Colour 1 is the pen (the fill of a filled rectangle and of
  // a note), colour 2 a note's text; the line size is the pen width, the font the memo's font; a
  // highlighting mark is drawn half transparent. Points count from the bounds' top-left corner.
  // Image references, forms and OCR regions have no object.
  void CopyToTImageVect(TIEVectorView& Target) const;
  // Replaces the marks by the objects of Source that have a mark type (the inverse of
  // CopyToTImageVect: a memo or text on a solid brush becomes a note, any other a typed text;
  // lines with labels, ellipses, arcs, rulers and angles have none), all visible.
  void CopyFromTImageVect(const TIEVectorView& Source);
  // Draws the visible marks onto Target (turned 24-bit first when it is not; its alpha channel is
  // left alone) with the vector-object renderer the program installs, anti-aliased when Antialias.
  // False when Target is empty, no renderer is installed or its rows cannot be had.
  bool DrawToBitmap(TIEBitmap& Target, bool Antialias) const;

 private:
  void* fParent = nullptr;
  bool fUserChanged = false;
  std::vector<std::unique_ptr<TIEImagingObject>> fObjects;
};
