// Windows metafiles (WMF and EMF): the header and the size a metafile is drawn at, read without
// drawing, and the interface of the player that draws one. The image library has no drawing code:
// the program installs a player (over Qt) at start-up; without one a metafile cannot be drawn.
#pragma once

#include <cstdint>

#include "imaging/drawbudget.h"

// What the header of a metafile says.
struct TMetafileHeader {
  bool Enhanced = false;
  // The size in pixels at 96 dots per inch: EMF from the frame rectangle (0.01 mm), a placeable WMF
  // from its bounding box and units per inch, a plain WMF from its first SetWindowExt record.
  int32_t Width = 0;
  int32_t Height = 0;
  // WMF: the logical rectangle the picture covers (the bounding box, or 0, 0 and the first window
  // extent), where the records start and the size of the object table.
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int64_t RecordsStart = 0;
  int32_t ObjectCount = 0;
  // EMF: the frame in device pixels of the reference device, and the object table's size.
  double FrameLeft = 0, FrameTop = 0, FrameRight = 0, FrameBottom = 0;
};

// Reads the header of the metafile in Data. False when it is neither, or when it gives no size.
// The sizes may be 0 (a metafile of zero width or height).
bool ReadMetafileHeader(const uint8_t* Data, int64_t Size, TMetafileHeader& Header);

class TIEMetafilePlayer {
 public:
  virtual ~TIEMetafilePlayer() = default;
  // Draws the metafile in Data (the whole file) scaled to Width x Height onto Pixels: Width x Height
  // premultiplied 32-bit ARGB values (0xAARRGGBB), rows from the top, already filled with the
  // background. A damaged metafile draws what it can. Every record that paints charges its work to
  // Budget first; once the budget is spent the picture ends there (Budget.Spent() tells so). Must
  // not keep state between calls: several threads play metafiles at once.
  virtual void Play(const uint8_t* Data, int64_t Size, const TMetafileHeader& Header, int32_t Width,
                    int32_t Height, uint32_t* Pixels, TIEDrawBudget& Budget) = 0;
};

// Installed once during start-up (nullptr removes it at shut-down); read by every thread after.
void SetIEMetafilePlayer(TIEMetafilePlayer* Player);
TIEMetafilePlayer* IEMetafilePlayer();
