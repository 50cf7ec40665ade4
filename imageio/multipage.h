// Multipage files: the page and frame counts, and what the multipage loaders keep between the page
// and frame loads of one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codecs/gif.h"
#include "codecs/tiff.h"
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

// Which file what the multipage loaders keep between loads belongs to.
struct TMultipageFileKey {
  std::string Name;
  int64_t Size = -1;
  int64_t ModifiedNs = 0;
  bool operator==(const TMultipageFileKey&) const = default;
};

// The index of the directories (TIFF) or frames (GIF) of the file last loaded, made by the walk of
// its first load and handed to the loads of its other pages.
struct TMultipageIndex {
  TMultipageFileKey Key;
  std::shared_ptr<const TTIFFDirectoryIndex> Tiff;
  std::shared_ptr<const TGIFFrameIndex> Gif;
};

// The composition of a GIF's frames up to frame Next - 1, as the next frame load continues it.
struct TGifComposeCache {
  TMultipageFileKey Key;   // empty name for a stream load, which is never continued
  int32_t Next = 0;        // the frame to compose next
  int32_t Count = 0;       // frames of the file
  TIEBitmap Canvas;        // ie24RGB with its alpha channel
  TIEGIFAction PrevAction = ioGIF_None;
  int32_t PrevX = 0, PrevY = 0, PrevW = 0, PrevH = 0;
  // "Restore to previous": the canvas under the previous frame's rectangle before it was drawn.
  std::unique_ptr<TIEBitmap> Saved;
};
