// The metafile player of the image library on the Qt side: WMF and EMF records drawn with a
// QPainter onto the caller's 32-bit pixels.
#pragma once

#include "codecs/metafile.h"

class TQtMetafilePlayer : public TIEMetafilePlayer {
 public:
  void Play(const uint8_t* Data, int64_t Size, const TMetafileHeader& Header, int32_t Width, int32_t Height,
            uint32_t* Pixels, TIEDrawBudget& Budget) override;
};

// Installs the Qt metafile player for the image library (once, at start-up, after the
// QApplication exists; the program's main and the test entry point call it).
void InstallQtMetafilePlayer();
