// The vector-object renderer of the image library on the Qt side: the objects of a vector view
// drawn with a QPainter onto the caller's 32-bit pixels.
#pragma once

#include <QString>

#include "imageio/iev.h"

class TQtVObjectRenderer : public TIEVObjectRenderer {
 public:
  void Draw(const TIEVectorView& View, int32_t Width, int32_t Height, int32_t Top, int32_t BandHeight,
            uint32_t* Pixels, const std::atomic<bool>* Abort = nullptr, int32_t Count = -1) override;
  int64_t ObjectWork(const TIEVectorView& View, int32_t Handle, int32_t Width, int32_t Height,
                     int32_t BandHeight) override;
};

// The length a ruler shows: in its unit at the view's resolution, with the unit's suffix.
QString RulerLabel(const TIEVectorView& View, const TIEVObject& Ruler);

// Installs the Qt renderer for the image library (once, at start-up, after the QApplication
// exists; the program's main and the test entry point call it).
void InstallQtVObjectRenderer();
