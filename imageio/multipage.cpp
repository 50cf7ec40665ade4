// The multipage loaders: a TIFF page, a GIF frame composed as the animation shows it, and the page
// and frame counts of multipage files.
#include "imageio/multipage.h"

#include "codecs/bmp.h"
#include "codecs/gif.h"
#include "codecs/pcx.h"
#include "codecs/tiff.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "imageio/formats.h"
#include "imaging/helpers.h"
#include "imaging/pixelops.h"

namespace {

constexpr uint16_t kReadMode = fmOpenRead | fmShareDenyWrite;

TColor ToTColor(TRGB c) { return TColor(uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16); }

TMultipageFileKey FileKeyOf(const std::string& Name) {
  struct stat st {};
  if (::stat(Name.c_str(), &st) != 0) return TMultipageFileKey{Name, -1, 0};
  return TMultipageFileKey{Name, int64_t(st.st_size),
                           int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

uint32_t PixelKey(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// The composed canvas (ie24RGB) written into Dest in the frame's format F when that loses nothing:
// ie1g when every pixel is black or white, ie8p with at most 256 colours, otherwise ie24RGB. The
// canvas's alpha channel goes with it.
bool PageFromCanvas(TIEBitmap& Canvas, TIEPixelFormat F, TIEBitmap& Dest) {
  if (F != ie1g && F != ie8p) return Dest.Assign(&Canvas);
  // One pass gives each pixel its palette index (ie1g: 0 black, 1 white); it stops at the first
  // pixel the format cannot hold. Neighbouring pixels mostly repeat, so the last colour is kept.
  const int32_t w = Canvas.Width(), h = Canvas.Height();
  std::vector<uint8_t> index(size_t(w) * size_t(h));
  std::unordered_map<uint32_t, uint8_t> colours;
  std::vector<TRGB> palette;
  uint32_t lastKey = 0xFFFFFFFF;
  uint8_t lastIndex = 0;
  bool fits = true;
  for (int32_t y = 0; y < h && fits; ++y) {
    const auto* row = static_cast<const uint8_t*>(Canvas.ScanLine(y));
    for (int32_t x = 0; row && x < w; ++x) {
      const uint32_t k = PixelKey(row + int64_t(x) * 3);
      if (k != lastKey) {
        if (F == ie1g) {
          fits = k == 0 || k == 0xFFFFFF;
          lastIndex = k != 0;
        } else if (auto it = colours.find(k); it != colours.end()) {
          lastIndex = it->second;
        } else if (colours.size() == 256) {
          fits = false;
        } else {
          lastIndex = uint8_t(colours.size());
          colours.emplace(k, lastIndex);
          palette.push_back(UnpackRGB(k));
        }
        if (!fits) break;
        lastKey = k;
      }
      index[size_t(y) * size_t(w) + size_t(x)] = lastIndex;
    }
  }
  Canvas.ReleaseRows();
  if (!fits) return Dest.Assign(&Canvas);

  auto alpha = std::make_unique<TIEBitmap>();
  if (Canvas.HasAlphaChannel() && !alpha->Assign(Canvas.AlphaChannel())) return false;
  if (!Dest.Allocate(w, h, F)) return false;
  for (int32_t y = 0; y < h; ++y) {
    auto* d = static_cast<uint8_t*>(Dest.ScanLine(y));
    if (!d) continue;
    const uint8_t* src = index.data() + size_t(y) * size_t(w);
    if (F == ie8p) {
      std::memcpy(d, src, size_t(w));
    } else {
      for (int32_t x = 0; x < w; ++x) SetBit(d, x, src[x] != 0);
    }
  }
  Dest.ReleaseRows();
  for (size_t i = 0; i < palette.size(); ++i) Dest.SetPalette(int32_t(i), palette[i]);
  if (Canvas.HasAlphaChannel()) Dest.SetAlphaChannel(std::move(alpha));
  return true;
}

// Copies the rectangle of Source's pixels and alpha at SrcX, SrcY into Dest at DstX, DstY.
void CopyRectWithAlpha(TIEBitmap& Source, TIEBitmap& Dest, int32_t SrcX, int32_t SrcY, int32_t DstX, int32_t DstY,
                       int32_t W, int32_t H) {
  Source.CopyRectTo(Dest, SrcX, SrcY, DstX, DstY, W, H);
  if (TIEBitmap* sa = Source.AlphaChannel())
    if (TIEBitmap* da = Dest.AlphaChannel()) sa->CopyRectTo(*da, SrcX, SrcY, DstX, DstY, W, H);
}

}  // namespace

void TakeReaderMask(TIEBitmap& Bitmap, std::unique_ptr<TIEBitmap>& Mask) {
  if (Mask && !Bitmap.IsAlpha() && Mask->PixelFormat() == ie8g && Mask->Width() == Bitmap.Width() &&
      Mask->Height() == Bitmap.Height()) {
    Mask->SetFull(false);
    Bitmap.SetAlphaChannel(std::move(Mask));
  }
}

// ---------------------------------------------------------------------------------------------
// Counting

int32_t TImageIO::ReadPageCount(TStream& Stream, int32_t FileType) {
  const int64_t start = Stream.Position();
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIEBitmap scratch;
  TIOParamsVals params;
  TIEReaderCall call{FileType, Stream, &scratch, params, progress, true, std::max<int64_t>(Stream.Size() - start, 0),
                     nullptr};
  ReadBuiltinFormat(call);
  Stream.SetPosition(start);
  return aborting ? 0 : std::max(call.PageCount, 0);
}

bool TImageIO::GifFrameWalk(TStream& Stream, TGIFFramesExtent& Extent) {
  // One walk over the blocks, without decoding pixels.
  return GIFFramesExtent(Stream, Extent) && Extent.FrameCount > 0;
}

int32_t CountTiffPages(const std::string& FileName) {
  // The directories of the file, whether or not their pages can be read: a page that cannot is
  // reported when it is loaded, and does not hide the others.
  TIEWideFileStream file(FileName, kReadMode);
  return TIFFPageCount(file);
}

int32_t CountGifFrames(const std::string& FileName) {
  try {
    TIEWideFileStream file(FileName, kReadMode);
    TImageIO io;
    return io.ReadPageCount(file, ioGIF);
  } catch (...) {
    return 0;
  }
}

int32_t CountDcxPages(const std::string& FileName) {
  TIEWideFileStream file(FileName, kReadMode);
  return DCXPageCount(file);
}

int32_t CountIcoImages(const std::string& FileName) {
  TIEWideFileStream file(FileName, kReadMode);
  return ICOImageCount(file);
}

// ---------------------------------------------------------------------------------------------
// TIFF

int32_t TImageIO::RunTIFFGlue(TStream& Stream, bool WithHeader, const std::string* FileName) {
  // The pages of one file are loaded one after the other: the chain of its directories is walked
  // by the first load, and the next ones go straight to their directory.
  const TMultipageFileKey key = FileName ? FileKeyOf(*FileName) : TMultipageFileKey{};
  std::shared_ptr<const TTIFFDirectoryIndex> directories;
  if (FileName) {
    DropGifCache();
    directories = FileIndexFor(key).Tiff;
  } else {
    DropMultipageCache();
  }
  TIEBufferedReadStream buffered(Stream, 8192);
  fAborting = false;
  if (!PrepareBitmap()) {
    DoFinishWork();
    return 0;
  }
  int32_t count = 0;
  try {
    fParams->ResetInfo();
    int64_t afterHeader = 0, length = 0;
    if (WithHeader) {
      uint8_t h[12] = {};
      if (buffered.Read(h, 12) != 12 || !StreamHeaderTextEquals(h, 5, "TIFF")) {
        fAborting = true;
        DoFinishWork();
        return 0;
      }
      afterHeader = buffered.Position();
      const uint32_t declared = uint32_t(h[8]) | uint32_t(h[9]) << 8 | uint32_t(h[10]) << 16 | uint32_t(h[11]) << 24;
      length = std::min<int64_t>(declared, std::max<int64_t>(buffered.Size() - afterHeader, 0));
    }
    TProgressRec progress = MakeProgressRec();
    fIEBitmap->RemoveAlphaChannel();
    TIEReaderCall call{ioTIFF, buffered, fIEBitmap, *fParams, progress, false, 0, nullptr};
    call.RelativeOffsets = !WithHeader;
    call.TiffDirectories = directories;
    ReadBuiltinFormat(call);
    if (FileName) FileIndexFor(key).Tiff = call.TiffDirectories;
    count = call.PageCount;
    ApplyDefaultDpi();
    TakeReaderMask(*fIEBitmap, call.Mask);
    AdjustDpi();
    if (WithHeader) Stream.SetPosition(afterHeader + length);
    SyncViewDpi();
    fParams->FileName = FileName ? *FileName : std::string();
    fParams->FileType = ioTIFF;
    Update();
  } catch (...) {
    DoFinishWork();
    throw;
  }
  DoFinishWork();
  return count;
}

int32_t TImageIO::LoadFromFileTIFF(const std::string& FileName) {
  if (!fOwnBitmap && fAsyncMode && !InAsyncThread()) {
    RunOrHandOff([this, FileName] { LoadFromFileTIFF(FileName); });
    return -1;
  }
  DropGifCache();
  TIEWideFileStream file(FileName, kReadMode);
  return RunTIFFGlue(file, false, &FileName);
}

int32_t TImageIO::LoadFromStreamTIFF(TStream& Stream) {
  if (!fOwnBitmap && fAsyncMode && !InAsyncThread()) {
    RunOrHandOff([this, &Stream] { LoadFromStreamTIFF(Stream); });
    return -1;
  }
  return RunTIFFGlue(Stream, StreamHeaders, nullptr);
}

// ---------------------------------------------------------------------------------------------
// GIF

void TImageIO::DropGifCache() { fGifCache.reset(); }

void TImageIO::DropMultipageCache() {
  fGifCache.reset();
  fFileIndex.reset();
}

TMultipageIndex& TImageIO::FileIndexFor(const TMultipageFileKey& Key) {
  if (!fFileIndex || !(fFileIndex->Key == Key) || Key.Size < 0) {
    fFileIndex = std::make_unique<TMultipageIndex>();
    fFileIndex->Key = Key;
  }
  return *fFileIndex;
}

int32_t TImageIO::ComposeGifFrames(TStream& Stream, int64_t Start, int32_t Wanted,
                                   std::shared_ptr<const TGIFFrameIndex>& Frames) {
  TGifComposeCache& c = *fGifCache;
  TProgressRec progress;
  progress.Aborting = &fAborting;
  if (Wanted <= 0) progress = MakeProgressRec();  // the reader reports; otherwise one step per frame

  // Frame 0 is read straight into the image. A single frame that is the whole canvas is taken as
  // the reader gives it; any other is placed on the canvas like the frames of an animation.
  std::unique_ptr<TIEBitmap> first;
  std::unique_ptr<TIEBitmap> firstMask;
  if (c.Next == 0) {
    Stream.SetPosition(Start);
    fParams->SetImageIndex(0);
    TIEReaderCall call{ioGIF, Stream, fIEBitmap, *fParams, progress, false, 0, nullptr};
    call.GifFrames = Frames;
    ReadBuiltinFormat(call);
    Frames = call.GifFrames;
    c.Count = std::max(call.PageCount, 1);
    // The canvas is the logical screen, enlarged where frames reach beyond it, within what the
    // file's frames really cover. A single frame covers its own rectangle, which it was just read
    // from; the frames of an animation are in the index of the file's frames, or found by a walk
    // over the file when the reader gave none.
    TGIFFramesExtent extent;
    int32_t w = 0, h = 0;
    bool canvasSized = false;
    const bool single = c.Count == 1;
    const int32_t fw = fIEBitmap->Width(), fh = fIEBitmap->Height();
    if (single && !fIEBitmap->IsEmpty()) {
      extent.FrameCount = 1;
      extent.Width = std::max(fParams->GIF_XPos, 0) + fw;
      extent.Height = std::max(fParams->GIF_YPos, 0) + fh;
      extent.Covered = int64_t(fw) * fh;
      canvasSized = GIFCanvasSize(fParams->GIF_WinWidth, fParams->GIF_WinHeight, extent, w, h);
    }
    // The frame is the whole canvas when it has the canvas's size (and so lies at its origin) and
    // no transparent pixel of it falls outside the screen (where the canvas is opaque background).
    // A single frame that no canvas within the pixel limit can hold is taken as it is too.
    const bool wholeCanvas = canvasSized && w == fw && h == fh &&
                             (!call.Mask || (fParams->GIF_WinWidth >= fw && fParams->GIF_WinHeight >= fh));
    if (fIEBitmap->IsEmpty() || (single && (!canvasSized || wholeCanvas))) {
      TakeReaderMask(*fIEBitmap, call.Mask);
      c.Next = 1;
      if (fIEBitmap->IsEmpty()) fAborting = true;
      return fIEBitmap->IsEmpty() ? std::max(call.PageCount, 0) : c.Count;
    }
    first = std::make_unique<TIEBitmap>();
    first->SetLocation(ieMemory);
    if (!first->Assign(fIEBitmap)) {
      fAborting = true;
      fIEBitmap->FreeImage(true);
      return c.Count;
    }
    firstMask = std::move(call.Mask);
    // Frames of an animation: a canvas beyond the pixel limit fails the load.
    if (!single) {
      Stream.SetPosition(Start);
      if (Frames) extent = Frames->Extent;
      canvasSized = (Frames ? extent.FrameCount > 0 : GifFrameWalk(Stream, extent)) &&
                    GIFCanvasSize(fParams->GIF_WinWidth, fParams->GIF_WinHeight, extent, w, h);
    }
    c.Canvas.SetLocation(ieMemory);
    if (!canvasSized || !c.Canvas.Allocate(w, h, ie24RGB) || !c.Canvas.AlphaChannel()) {
      fAborting = true;
      fIEBitmap->FreeImage(true);
      return c.Count;
    }
  }

  TIEBitmap& canvas = c.Canvas;
  TIEBitmap& canvasAlpha = *canvas.AlphaChannel();
  for (int32_t i = c.Next;; ++i) {
    std::unique_ptr<TIEBitmap> read = std::move(first);
    std::unique_ptr<TIEBitmap> mask = std::move(firstMask);
    if (!read) {
      read = std::make_unique<TIEBitmap>();
      read->SetLocation(ieMemory);
      Stream.SetPosition(Start);
      fParams->SetImageIndex(i);
      TIEReaderCall call{ioGIF, Stream, read.get(), *fParams, progress, false, 0, nullptr};
      call.GifFrames = Frames;
      ReadBuiltinFormat(call);
      Frames = call.GifFrames;
      mask = std::move(call.Mask);
    }
    TIEBitmap& frame = *read;
    if (frame.IsEmpty()) {
      // Nothing of the frame could be decoded: no page, rather than the previous frame's again.
      fAborting = true;
      fIEBitmap->FreeImage(true);
      return c.Count;
    }
    const TIEPixelFormat format = frame.PixelFormat();
    TakeReaderMask(frame, mask);
    const TColor background = ToTColor(fParams->GIF_Background);

    if (i == 0) {
      // The logical screen starts transparent in the background colour; canvas beyond it (a frame
      // sticking out) is opaque background.
      canvas.Fill(background);
      canvasAlpha.Fill(255);
      canvasAlpha.FillRect(0, 0, fParams->GIF_WinWidth - 1, fParams->GIF_WinHeight - 1, 0);
    } else if (c.PrevAction == ioGIF_DrawBackground) {
      canvas.FillRect(c.PrevX, c.PrevY, c.PrevX + c.PrevW - 1, c.PrevY + c.PrevH - 1, background);
      canvasAlpha.FillRect(c.PrevX, c.PrevY, c.PrevX + c.PrevW - 1, c.PrevY + c.PrevH - 1, 0);
    } else if (c.PrevAction == ioGIF_RestorePrev && c.Saved) {
      CopyRectWithAlpha(*c.Saved, canvas, 0, 0, c.PrevX, c.PrevY, c.Saved->Width(), c.Saved->Height());
    }
    c.Saved.reset();

    const int32_t x = std::max(fParams->GIF_XPos, 0), y = std::max(fParams->GIF_YPos, 0);
    const int32_t fw = frame.Width(), fh = frame.Height();
    if (fParams->GIF_Action == ioGIF_RestorePrev) {
      // Keep what the frame covers, to put it back before the next frame.
      const int32_t sw = std::min<int64_t>(fw, int64_t(canvas.Width()) - x) > 0 ? std::min(fw, canvas.Width() - x) : 0;
      const int32_t sh = std::min<int64_t>(fh, int64_t(canvas.Height()) - y) > 0 ? std::min(fh, canvas.Height() - y) : 0;
      auto saved = std::make_unique<TIEBitmap>();
      saved->SetLocation(ieMemory);
      if (sw > 0 && sh > 0 && saved->Allocate(sw, sh, ie24RGB) && saved->AlphaChannel()) {
        CopyRectWithAlpha(canvas, *saved, x, y, 0, 0, sw, sh);
        c.Saved = std::move(saved);
      }
    }
    std::vector<uint8_t*> rows;
    std::vector<int32_t> xl, yl;
    frame.RenderToTIEBitmap(canvas, rows, xl, yl, nullptr, x, y, fw, fh, 0, 0, fw, fh, true, false, 255, rfNone, true,
                            ielNormal);
    frame.MergeAlphaRectTo(canvas, 0, 0, x, y, fw, fh);
    canvasAlpha.SetFull(false);

    c.PrevX = x;
    c.PrevY = y;
    c.PrevW = fw;
    c.PrevH = fh;
    c.PrevAction = fParams->GIF_Action;
    fParams->GIF_Action = ioGIF_DrawBackground;
    fParams->GIF_XPos = 0;
    fParams->GIF_YPos = 0;
    c.Next = i + 1;

    // A frame that failed part-way still becomes the page, with what it decoded.
    if (fAborting || i + 1 >= c.Count || i >= Wanted) {
      if (!PageFromCanvas(canvas, format, *fIEBitmap)) {
        fAborting = true;
        fIEBitmap->FreeImage(true);
      }
      return c.Count;
    }
    if (Wanted > 0 && OnProgress) ReportProgress(int32_t(int64_t(i) * 100 / c.Count));
  }
}

int32_t TImageIO::RunGIFGlue(TStream& Stream, const std::string* FileName) {
  const int32_t wanted = fParams->GIF_ImageIndex();
  fAborting = false;
  if (!PrepareBitmap()) {
    DropMultipageCache();
    DoFinishWork();
    return 0;
  }
  int32_t count = 0;
  try {
    fParams->ResetInfo();
    fIEBitmap->RemoveAlphaChannel();
    const int64_t start = Stream.Position();
    // Consecutive frame loads of the same, unchanged file continue from the kept canvas, so that
    // the n frames of an animation cost n frame decodes in all; every frame read goes by the index
    // of the file's frames that the first read made, so that they cost one walk over the file.
    const TMultipageFileKey key = FileName ? FileKeyOf(*FileName) : TMultipageFileKey{};
    std::shared_ptr<const TGIFFrameIndex> frames = FileName ? FileIndexFor(key).Gif : nullptr;
    const bool resume = fGifCache && FileName && key.Size >= 0 && fGifCache->Key == key && fGifCache->Next > 0 &&
                        fGifCache->Next <= wanted && fGifCache->Next < fGifCache->Count;
    if (!resume) {
      fGifCache = std::make_unique<TGifComposeCache>();
      fGifCache->Key = key;
    }
    count = ComposeGifFrames(Stream, start, wanted, frames);
    if (FileName) FileIndexFor(key).Gif = frames;
    // The file's comments, once (a read given the index leaves them to the loader).
    if (frames) fParams->GIF_Comments = frames->Comments;
    fParams->SetImageIndex(wanted);
    if (fAborting || !FileName || key.Size < 0) DropGifCache();
    ApplyDefaultDpi();
    AdjustDpi();
    SetBackground(uint32_t(ToTColor(fParams->GIF_FlagTranspColor ? fParams->GIF_TranspColor : fParams->GIF_Background)));
    fParams->FileName = FileName ? *FileName : std::string();
    fParams->FileType = ioGIF;
    SyncViewDpi();
    Update();
  } catch (...) {
    DropMultipageCache();
    DoFinishWork();
    throw;
  }
  DoFinishWork();
  return count;
}

int32_t TImageIO::LoadFromFileGIF(const std::string& FileName) {
  if (!fOwnBitmap && fAsyncMode && !InAsyncThread()) {
    RunOrHandOff([this, FileName] { LoadFromFileGIF(FileName); });
    return -1;
  }
  try {
    TIEWideFileStream file(FileName, kReadMode);
    // Every frame is reached by walking the blocks before it: a few bytes at a time.
    TIEBufferedReadStream buffered(file, 8192);
    return RunGIFGlue(buffered, &FileName);
  } catch (...) {
    DropMultipageCache();
    throw;
  }
}

int32_t TImageIO::LoadFromStreamGIF(TStream& Stream) {
  if (!fOwnBitmap && fAsyncMode && !InAsyncThread()) {
    RunOrHandOff([this, &Stream] { LoadFromStreamGIF(Stream); });
    return -1;
  }
  DropMultipageCache();
  return RunGIFGlue(Stream, nullptr);
}
