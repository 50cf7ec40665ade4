// Multipage files: the page and frame counts, and what the GIF frame loader keeps between the
// frame loads of one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imageio/imageio.h"

// The number of pages of a TIFF file; a file that cannot be opened raises EFOpenError.
int32_t CountTiffPages(const std::string& FileName);
// The number of frames of a GIF file; 0 when it cannot be opened or read.
int32_t CountGifFrames(const std::string& FileName);
// The number of pages of a multipage PCX file; a file that cannot be opened raises.
int32_t CountDcxPages(const std::string& FileName);
// The number of images of an icon file; a file that cannot be opened raises.
int32_t CountIcoImages(const std::string& FileName);

// Transparency handed back by a reader becomes Bitmap's alpha channel when it fits the image.
void TakeReaderMask(TIEBitmap& Bitmap, std::unique_ptr<TIEBitmap>& Mask);

// Which file a composed GIF canvas belongs to.
struct TGifFileKey {
  std::string Name;
  int64_t Size = -1;
  int64_t ModifiedNs = 0;
  bool operator==(const TGifFileKey&) const = default;
};

// The composition of a GIF's frames up to frame Next - 1, as the next frame load continues it.
struct TGifComposeCache {
  TGifFileKey Key;         // empty name for a stream load, which is never continued
  int32_t Next = 0;        // the frame to compose next
  int32_t Count = 0;       // frames of the file
  TIEBitmap Canvas;        // ie24RGB with its alpha channel
  TIEGIFAction PrevAction = ioGIF_None;
  int32_t PrevX = 0, PrevY = 0, PrevW = 0, PrevH = 0;
  // "Restore to previous": the canvas under the previous frame's rectangle before it was drawn.
  std::unique_ptr<TIEBitmap> Saved;
};
