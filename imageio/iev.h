// Vector objects: the object record, the vector view (a layer view that also keeps a list of
// objects and the table of the pictures they show), and the readers of vector-object files ("IEV")
// and of layers-and-objects files (a layer file followed by a vector-object part).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imageio/layerview.h"

enum TIEVObjectKind : uint8_t {
  iekNONE = 0, iekLINE, iekBOX, iekELLIPSE, iekARC, iekBITMAP, iekTEXT, iekRULER, iekPOLYLINE, iekANGLE, iekMEMO,
  iekLINELABEL, iekEXTENDED
};

struct TIEVPoint {
  int32_t x = 0, y = 0;
};

struct TIEVSoftShadow {
  bool Enabled = false;
  double Radius = 3.0;
  int32_t OffsetX = 2, OffsetY = 2;
  int32_t Intensity = 100;
  uint8_t ShadowColor[3] = {0, 0, 0};  // red, green, blue
};

// A font as the files describe it: a 60-byte record (height at 0, weight at 16, italic at 20, face
// name from 28).
using TIEVLogFont = std::array<uint8_t, 60>;

struct TIEVObject {
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  TIEVObjectKind Kind = iekNONE;
  bool AspectRatio = false;
  TIERenderOperation BlendOperation = ielNormal;
  TIEVSoftShadow softShadow;
  std::string Name;
  int32_t ID = 0;
  uint32_t PenColor = 0;
  uint8_t PenStyle = 0;
  int32_t PenWidth = 1;
  uint32_t BrushColor = 0xFFFFFF;
  uint8_t BrushStyle = 0;
  uint8_t Style = 0;
  int32_t Transparency = 255;
  bool BoxHighlight = false;
  uint8_t FontQuality = 0;
  std::vector<uint8_t> UserData;
  // Line labels and arrows.
  uint32_t LabelBrushColor = 0;
  uint8_t LabelBrushStyle = 0, LabelPosition = 0, LabelBorder = 0;
  uint8_t BeginShape = 0, EndShape = 0;
  int32_t ShapeWidth = 0, ShapeHeight = 0;
  double a1 = 0, a2 = 0;  // arc angles
  int32_t BitmapIdx = -1;  // picture table entry, -1 none
  bool BitmapBorder = false;
  // Texts.
  std::string Text;
  bool HasFont = false;
  TIEVLogFont LogFont{};
  uint8_t TextAlign = 0;
  bool TextAutoSize = false, FontLocked = false, TextEditable = true;
  std::vector<std::array<double, 2>> CurvedPos;
  int32_t CurvedCharRot = -10;
  // Memos.
  std::vector<int32_t> TextFormatRef;
  std::vector<std::array<uint8_t, 280>> TextFormat;
  int32_t LineSpace = 0;
  uint32_t MemoBorderColor = 0;
  uint8_t MemoBorderStyle = 0;
  int32_t MemoFixedHeight = 0;
  bool MemoHasBitmap = false;
  double MemoMarginLeft = 0, MemoMarginTop = 0, MemoMarginRight = 0, MemoMarginBottom = 0;
  uint8_t MemoCharsBrushStyle = 0;
  // Rulers, polylines, angles.
  uint8_t RulerUnit = 0, RulerType = 0;
  std::vector<TIEVPoint> PolyPoints;
  int32_t PolyBaseX1 = 0, PolyBaseY1 = 0, PolyBaseX2 = 0, PolyBaseY2 = 0;
  bool PolyClosed = false;
  std::array<TIEVPoint, 3> AnglePoints{};
  // An extended object: its class name and its own data as the file holds them (no class of the
  // library reads them; they are kept so that the object is not lost).
  std::string ExtendedClass;
  std::vector<uint8_t> ExtendedData;
};

// The handle that names the new-object template in the picture operations.
inline constexpr int32_t IEV_NEXT_INSERTED_OBJECT = -1;

// One picture of the table and the number of objects that show it.
struct TIEVPicture {
  std::unique_ptr<TIEBitmap> Bitmap;  // nullptr: an empty entry
  int32_t Count = 0;
};

class TIEVectorView : public TIELayerView {
 public:
  // The objects in drawing order; a handle is an index here.
  int32_t ObjectsCount() const { return int32_t(fObjects.size()); }
  const TIEVObject& Objects(int32_t Handle) const { return fObjects[size_t(Handle)]; }
  // The record new objects copy. Its picture lives in the table like the objects' and survives
  // RemoveAllObjects and loads.
  const TIEVObject& NewObjTemplate() const { return fNewObj; }
  TIEVObject& NewObjTemplate() { return fNewObj; }
  // The picture object Handle (or IEV_NEXT_INSERTED_OBJECT) shows; nullptr when none.
  TIEBitmap* ObjBitmap(int32_t Handle) const;
  const std::vector<TIEVPicture>& Pictures() const { return fPictures; }
  double Scale() const { return fScale; }

  // Appends a copy of Object (its picture index taken through the table, corners put in order for
  // the kinds that are not lines) and returns its handle.
  int32_t AddObjectRecord(const TIEVObject& Object);
  // The object (Handle, or IEV_NEXT_INSERTED_OBJECT for the template) shows table entry Index; a
  // negative index or one outside the table leaves it
  // without a picture. Its old picture is released. With sharing on it takes the entry (whose
  // count grows by one); with sharing off it takes a copy of the picture in an entry of its own.
  void SetObjBitmapIndex(int32_t Handle, int32_t Index);
  // The object shows Picture (nullptr: none), its old picture released: with sharing on an equal
  // picture of the table is shared, otherwise a copy goes into a free entry.
  void SetObjBitmap(int32_t Handle, TIEBitmap* Picture);
  // The last table entry whose picture equals Picture (size, alpha channel and every byte of the
  // rows and alpha rows); -1 when there is none.
  int32_t FindObjBitmap(TIEBitmap& Picture) const;
  // One object less shows entry Index: the last one frees the picture.
  void ReleaseObjBitmap(int32_t Index);
  // Drops the table entries that no object and not the template uses (a picture such an entry
  // still holds is freed) and renumbers the picture indexes of the objects and the template, so
  // that the table holds only what is shown, in its old order.
  void PackObjBitmaps();
  // Whether equal pictures share one table entry (on while a file is read).
  bool ShareBitmaps() const { return fShareBitmaps; }
  void SetShareBitmaps(bool Share) { fShareBitmaps = Share; }
  // Frees every object and the picture table; the template keeps its picture.
  void RemoveAllObjects();
  // (0, 0) to the largest x + 1 and y + 1 over every object's corners; all 0 without objects.
  TRect GetObjectsExtents() const;

  // Reads a vector-object file from the stream's position. False for a stream that does not start
  // with its signature (the view unchanged), and for a part that is damaged: the objects and
  // pictures read before stay, and a picture that cannot be read leaves an empty entry.
  bool LoadFromStreamIEV(TStream& Stream);
  // Reads a layers-and-objects file: the layer part, then the objects at the offset the file gives.
  bool LoadFromStreamAll(TStream& Stream);
  // The same from a file, opened for reading with writing denied to others; an empty name gives
  // false. A file that cannot be opened raises EFOpenError.
  bool LoadFromFileIEV(const std::string& FileName);
  bool LoadFromFileAll(const std::string& FileName);
  // Whether every picture of the last load was read whole.
  bool PicturesComplete() const { return fPicturesComplete; }

  // Whether the renderer smooths the edges of what it draws.
  bool Antialias = true;

 private:
  int32_t FreePictureEntry();
  bool ReadPictureTable(TStream& Stream, char Version);

  TIEVObject& Obj(int32_t Handle) { return Handle == IEV_NEXT_INSERTED_OBJECT ? fNewObj : fObjects[size_t(Handle)]; }

  std::vector<TIEVObject> fObjects;
  TIEVObject fNewObj;
  std::vector<TIEVPicture> fPictures;
  double fScale = 1;
  bool fPicturesComplete = true;
  bool fShareBitmaps = true;
};

// Draws the objects of a vector view. The image library has no drawing code: the program installs
// a renderer (over Qt) at start-up; without one vector objects cannot be drawn.
class TIEVObjectRenderer {
 public:
  virtual ~TIEVObjectRenderer() = default;
  // Draws every object of View, anti-aliased unless View.Antialias is off, onto the band of BandHeight rows from row Top of a
  // Width x Height image: Pixels holds the band's rows alone, premultiplied 32-bit ARGB values
  // (0xAARRGGBB), rows from the top, with what lies beneath. The image drawn band by band is the
  // image drawn at once: shapes, dash patterns and soft shadows run on across the bands' edges.
  // Stops between objects once *Abort (when given) is set. Count: the objects drawn are the first
  // Count of the view's (all when negative). Must not keep state between calls: several threads
  // draw at once.
  virtual void Draw(const TIEVectorView& View, int32_t Width, int32_t Height, int32_t Top, int32_t BandHeight,
                    uint32_t* Pixels, const std::atomic<bool>* Abort = nullptr, int32_t Count = -1) = 0;
  // The work of drawing object Handle over the whole Width x Height image in bands of BandHeight
  // rows, as the drawing budget counts it: the pixels it can paint there (its picture's and its
  // shadow's included), weighted by how costly they are, and its own drawing in each band.
  virtual int64_t ObjectWork(const TIEVectorView& View, int32_t Handle, int32_t Width, int32_t Height,
                             int32_t BandHeight) = 0;
};

// Installed once during start-up (nullptr removes it at shut-down); read by every thread after.
void SetIEVObjectRenderer(TIEVObjectRenderer* Renderer);
TIEVObjectRenderer* IEVObjectRenderer();

// Rows Top to Top + Rows - 1 of an ie24RGB image as the premultiplied 0xAARRGGBB pixels a renderer
// draws on (rows from the top): with the image's alpha channel when WithAlpha and it has one,
// otherwise opaque.
void ImageToPremultiplied(TIEBitmap& Image, int32_t Top, int32_t Rows, uint32_t* Pixels, bool WithAlpha);
// Premultiplied 0xAARRGGBB pixels (drawn by a renderer or a metafile player) into rows Top to
// Top + Rows - 1 of an allocated ie24RGB Image (its width; rows from the top) and, WithAlpha, into
// its alpha channel.
void DrawnPixelsToImage(const uint32_t* Pixels, TIEBitmap& Image, int32_t Top, int32_t Rows, bool WithAlpha);
