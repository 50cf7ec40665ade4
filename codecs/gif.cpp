#include "codecs/gif.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "codecs/lzw.h"
#include "codecs/rasterread.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"
#include "platform/replacefile.h"

std::atomic<int64_t> GIFBlocksRead{0};

namespace {

constexpr int32_t kReadBufferSize = 65536;
constexpr uint8_t kExtension = 0x21, kImage = 0x2C, kTrailer = 0x3B;
constexpr uint8_t kGraphicControl = 0xF9, kComment = 0xFE;

using TGIFTable = std::array<TRGB, 256>;

int32_t LE16(const uint8_t* p) { return int32_t(p[0]) | int32_t(p[1]) << 8; }

// Reads the blocks of a GIF stream. A read that runs into the end of the stream reads nothing.
class TGIFInput {
 public:
  explicit TGIFInput(TStream& Stream) : fStream(Stream), fSize(Stream.Size()) {}
  ~TGIFInput() { GIFBlocksRead.fetch_add(fBlocks, std::memory_order_relaxed); }
  TGIFInput(const TGIFInput&) = delete;
  TGIFInput& operator=(const TGIFInput&) = delete;
  TStream& Stream() { return fStream; }
  // Every block and sub-block is introduced by a byte read here.
  bool Byte(uint8_t& b) {
    ++fBlocks;
    return fStream.Read(&b, 1) == 1;
  }
  bool Bytes(void* p, int64_t n) { return fStream.Read(p, n) == n; }
  bool AtEnd() { return fStream.Position() >= fSize; }
  int64_t Left() { return fSize - fStream.Position(); }
  // Skips n bytes; false (at the end of the stream) when fewer are left.
  bool Skip(int64_t n) {
    if (n > Left()) {
      fStream.Seek(fSize, soBeginning);
      return false;
    }
    fStream.Seek(n, soCurrent);
    return true;
  }
  // Skips sub-blocks up to and including the empty one, or to the end of the stream; returns the
  // data bytes they held.
  int64_t SkipSubBlocks() {
    int64_t bytes = 0;
    uint8_t n = 0;
    while (Byte(n) && n != 0) {
      const int64_t present = std::min<int64_t>(n, std::max<int64_t>(Left(), 0));
      bytes += present;
      if (!Skip(n)) break;
    }
    return bytes;
  }
  // Skips a frame's image data: the minimum code size byte and the sub-blocks; returns their data
  // bytes.
  int64_t SkipImageData() {
    uint8_t codeSize = 0;
    return Byte(codeSize) ? SkipSubBlocks() : 0;
  }

 private:
  TStream& fStream;
  int64_t fSize;
  int64_t fBlocks = 0;
};

// The 13 bytes of header and logical screen descriptor.
struct TGIFScreen {
  uint8_t Bytes[13] = {};
  bool HasGlobalTable() const { return (Bytes[10] & 0x80) != 0; }
  int32_t GlobalTableBits() const { return (Bytes[10] & 7) + 1; }
};

bool ReadScreen(TGIFInput& In, TGIFScreen& Screen) {
  return In.Bytes(Screen.Bytes, 13) && std::memcmp(Screen.Bytes, "GIF", 3) == 0;
}

// A table of grey levels: index i gives grey i.
void GreyRamp(TGIFTable& Table) {
  for (int32_t i = 0; i < 256; ++i) Table[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
}

// Reads a colour table of 1 shl Bits entries (red, green, blue in the file) as blue, green, red.
// Indexes beyond the file's entries (damaged data) read the grey ramp. False when the stream ends
// inside the table.
bool ReadTable(TGIFInput& In, int32_t Bits, TGIFTable& Table) {
  uint8_t raw[256 * 3];
  const int32_t count = 1 << Bits;
  GreyRamp(Table);
  if (!In.Bytes(raw, 3 * count)) return false;
  for (int32_t i = 0; i < count; ++i) Table[size_t(i)] = CreateRGB(raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]);
  return true;
}

// The 9 bytes of an image descriptor.
struct TGIFDescriptor {
  uint8_t Bytes[9] = {};
  int32_t Left() const { return LE16(Bytes); }
  int32_t Top() const { return LE16(Bytes + 2); }
  int32_t Width() const { return LE16(Bytes + 4); }
  int32_t Height() const { return LE16(Bytes + 6); }
  bool HasLocalTable() const { return (Bytes[8] & 0x80) != 0; }
  bool Interlaced() const { return (Bytes[8] & 0x40) != 0; }
  int32_t LocalTableBits() const { return (Bytes[8] & 7) + 1; }
};

// Receives the palette indexes of a frame row by row and stores each finished row in the image:
// as index (ie8p), as colour (ie24RGB) or as bit (ie1g, index 1 white); pixels of the transparent
// index get mask value 0. A row is stored when the next one is asked for, or at Finish; it is
// complete (all its pixels decoded) only in the first case.
class TGIFFrameRows : public TIEGIFRowSink {
 public:
  TGIFFrameRows(TIEBitmap& Bitmap, TIEBitmap* Mask, const TGIFTable& Table, int32_t TranspIndex)
      : fBitmap(Bitmap),
        fMask(Mask),
        fTable(Table),
        fTransp(TranspIndex),
        fWidth(Bitmap.Width()),
        fFormat(Bitmap.PixelFormat()),
        fScratch(fFormat == ie1g ? size_t(fWidth) : 0) {}

  uint8_t* GIFRow(int32_t Row) override {
    if (fRow >= 0) ++fComplete;
    Finish();
    if (fFailed || Row < 0 || Row >= fBitmap.Height()) return nullptr;
    fRowPtr = static_cast<uint8_t*>(fBitmap.ScanLine(Row));
    if (!fRowPtr) {
      fFailed = true;
      return nullptr;
    }
    fRow = Row;
    if (fFormat == ie1g) {
      std::fill(fScratch.begin(), fScratch.end(), uint8_t(0));
      return fScratch.data();
    }
    // A colour row takes the indexes in its last third and expands them in place from the left:
    // pixel x is written at 3x .. 3x + 2 after index x, and before the later indexes at 2W + x + 1...
    return fFormat == ie24RGB ? fRowPtr + 2 * int64_t(fWidth) : fRowPtr;
  }

  // Stores the row being filled.
  void Finish() {
    if (fRow < 0) return;
    const uint8_t* idx = fFormat == ie1g ? fScratch.data() : fFormat == ie24RGB ? fRowPtr + 2 * int64_t(fWidth)
                                                                                : fRowPtr;
    if (fMask && fTransp >= 0) {
      auto* m = static_cast<uint8_t*>(fMask->ScanLine(fRow));
      if (!m) {
        fFailed = true;
      } else {
        for (int32_t x = 0; x < fWidth; ++x)
          if (idx[x] == fTransp) {
            m[x] = 0;
            fAnyTransparent = true;
          }
      }
    }
    if (fFormat == ie24RGB) {
      for (int32_t x = 0; x < fWidth; ++x) {
        const TRGB c = fTable[idx[x]];
        fRowPtr[3 * x] = c.b;
        fRowPtr[3 * x + 1] = c.g;
        fRowPtr[3 * x + 2] = c.r;
      }
    } else if (fFormat == ie1g) {
      std::memset(fRowPtr, 0, size_t((int64_t(fWidth) + 7) / 8));
      for (int32_t x = 0; x < fWidth; ++x)
        if (idx[x] == 1) fRowPtr[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    fRow = -1;
  }

  bool Failed() const { return fFailed; }
  bool AnyTransparent() const { return fAnyTransparent; }
  // The rows whose every pixel the data gave.
  int64_t CompleteRows() const { return fComplete; }

 private:
  TIEBitmap& fBitmap;
  TIEBitmap* fMask;
  const TGIFTable& fTable;
  int32_t fTransp;
  int32_t fWidth;
  TIEPixelFormat fFormat;
  std::vector<uint8_t> fScratch;
  uint8_t* fRowPtr = nullptr;
  int32_t fRow = -1;
  bool fFailed = false;
  bool fAnyTransparent = false;
  int64_t fComplete = 0;
};

void Report(TProgressRec& Progress, int32_t Per) {
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, Per);
}

// Decodes the image data at the stream's position into Bitmap (already allocated at the frame's
// size) through the LZW hook and leaves the stream after the image data. The rows the data gave are
// in the image, also when the data went bad further on.
void DecodeFrame(TGIFInput& In, TGIFLZWDecompFunc Hook, bool Interlaced, TGIFFrameRows& Rows, TIEBitmap& Bitmap) {
  TStream& s = In.Stream();
  const int64_t start = s.Position();
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  using TDataForm = void (*)(TStream&, int32_t, int32_t, bool, uint8_t*);
  if (Hook == static_cast<TDataForm>(&GIFLZWDecompress)) {
    // The library's own decoder delivers the rows straight into the image.
    GIFLZWDecompress(s, h, w, Interlaced, Rows);
  } else if (Hook) {
    // Another decoder fills a buffer of the whole frame; one that consumed nothing gave nothing.
    std::vector<uint8_t> indexes(size_t(w) * size_t(h), 0);
    Hook(s, h, w, Interlaced, indexes.data());
    for (int32_t y = 0; y < h && s.Position() != start; ++y) {
      uint8_t* row = Rows.GIFRow(y);
      if (row) std::memcpy(row, indexes.data() + size_t(w) * size_t(y), size_t(w));
    }
    if (s.Position() != start) Rows.GIFRow(h);
  }
  Rows.Finish();
  // Data the decoder could not take are passed over to the next block.
  if (s.Position() == start) In.SkipImageData();
}

// The frame the reader decodes, and everything it needs of the blocks before it.
struct TGIFTarget {
  uint8_t Control[4] = {};  // graphic control data: flags, delay (16), transparent index
  bool FlagTransp() const { return (Control[0] & 1) != 0; }
  int32_t Delay() const { return LE16(Control + 1); }
  int32_t TranspIndex() const { return Control[3]; }
  // Disposal methods 4 to 7 are not defined: they dispose of nothing.
  TIEGIFAction Action() const {
    const int32_t d = (Control[0] >> 2) & 7;
    return d <= 3 ? TIEGIFAction(d) : ioGIF_None;
  }
};

// Reads a comment extension's sub-blocks: each non-empty one, up to its first 0.
void ReadComments(TGIFInput& In, std::vector<std::string>& Comments) {
  uint8_t n = 0, data[255];
  while (In.Byte(n) && n != 0) {
    if (!In.Bytes(data, n)) return;
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, n));
    Comments.emplace_back(reinterpret_cast<const char*>(data), end ? size_t(end - data) : size_t(n));
  }
}

// Reads a graphic control extension: the first 4 data bytes of its first sub-block, the rest skipped.
void ReadGraphicControl(TGIFInput& In, uint8_t (&Control)[4]) {
  uint8_t n = 0, data[255];
  std::memset(Control, 0, sizeof Control);
  if (!In.Byte(n) || n == 0) return;
  if (!In.Bytes(data, n)) return;
  std::memcpy(Control, data, std::min<size_t>(n, 4));
  In.SkipSubBlocks();
}

// Walks the blocks from the stream's position (after the screen descriptor and the global table) to
// the trailer or the end of the stream, and notes in Index where each frame is, the graphic control
// data that apply to it (those of the last graphic control extension after the frame before it),
// the comments and the extent. Start: where the GIF stream begins.
void WalkBlocks(TGIFInput& In, int64_t Start, TGIFFrameIndex& Index) {
  uint8_t control[4] = {};
  TGIFFramesExtent& e = Index.Extent;
  for (;;) {
    uint8_t b = 0;
    if (!In.Byte(b) || In.AtEnd() || b == kTrailer) break;
    if (b == kExtension) {
      uint8_t label = 0;
      if (!In.Byte(label)) break;
      if (label == kGraphicControl) ReadGraphicControl(In, control);
      else if (label == kComment) ReadComments(In, Index.Comments);
      else In.SkipSubBlocks();
    } else if (b == kImage) {
      TGIFFrameIndex::TFrame f;
      f.At = In.Stream().Position() - Start;
      TGIFDescriptor d;
      if (!In.Bytes(d.Bytes, 9)) break;
      if (d.HasLocalTable() && !In.Skip(3 * (int64_t(1) << d.LocalTableBits()))) break;
      const int64_t dataBytes = In.SkipImageData();
      std::memcpy(f.Control, control, sizeof control);
      std::memset(control, 0, sizeof control);
      Index.Frames.push_back(f);
      const int64_t area = int64_t(d.Width()) * d.Height();
      if (area > 0 && rasterread::DataCanFill(area, dataBytes, kGIFLZWMaxExpansion)) {
        e.Width = std::max(e.Width, d.Left() + d.Width());
        e.Height = std::max(e.Height, d.Top() + d.Height());
        e.Covered += area;  // at most the data bytes x the best ratio: no overflow
      }
    }
    // Any other byte between blocks is skipped.
  }
  e.FrameCount = int32_t(std::min<size_t>(Index.Frames.size(), INT32_MAX));
  Index.End = In.Stream().Position() - Start;
}

class TGIFReader {
 public:
  TGIFReader(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress, bool Preview,
             std::unique_ptr<TIEBitmap>& Mask, bool IgnoreAlpha, std::atomic<bool>& Aborting)
      : fIn(Stream),
        fBitmap(Bitmap),
        fParams(IOParams),
        fProgress(Progress),
        fPreview(Preview),
        fMask(Mask),
        fIgnoreAlpha(IgnoreAlpha),
        fAborting(Aborting) {}

  int32_t Run(std::shared_ptr<const TGIFFrameIndex>* Frames);

 private:
  // Decodes (or, in a preview, skips) the frame whose descriptor was just read.
  void TargetFrame(const TGIFDescriptor& D, bool HasLocal, const TGIFTable& Local, int32_t LocalBits);
  // Decodes the frame into the image and the mask; false when it gave nothing usable.
  bool DecodeTarget(const TGIFDescriptor& D, const TGIFTable& Table, int32_t Bits);

  TGIFInput fIn;
  TIEBitmap& fBitmap;
  TIOParamsVals& fParams;
  TProgressRec& fProgress;
  bool fPreview;
  std::unique_ptr<TIEBitmap>& fMask;
  bool fIgnoreAlpha;
  std::atomic<bool>& fAborting;
  TGIFTarget fTarget;
  bool fHasGlobal = false;
  int32_t fGlobalBits = 0;
  TGIFTable fGlobal{};  // read when fHasGlobal
};

int32_t TGIFReader::Run(std::shared_ptr<const TGIFFrameIndex>* Frames) {
  Report(fProgress, 0);
  if (fAborting) return 0;
  const int32_t target = fParams.GIF_ImageIndex();
  TStream& s = fIn.Stream();
  const int64_t start = s.Position();
  TGIFScreen screen;
  if (!ReadScreen(fIn, screen)) {
    fAborting = true;
    return 0;
  }
  fParams.GIF_Version.assign(reinterpret_cast<const char*>(screen.Bytes), 6);
  fParams.GIF_WinWidth = LE16(screen.Bytes + 6);
  fParams.GIF_WinHeight = LE16(screen.Bytes + 8);
  fParams.GIF_Ratio = screen.Bytes[12];
  fParams.SetDpiX(DefaultDpiX);
  fParams.SetDpiY(DefaultDpiY);
  fParams.SamplesPerPixel = 1;
  fHasGlobal = screen.HasGlobalTable();
  if (fHasGlobal) {
    fGlobalBits = screen.GlobalTableBits();
    ReadTable(fIn, fGlobalBits, fGlobal);
    fParams.GIF_Background = fGlobal[screen.Bytes[11]];
  }
  // A stream without a single frame holds no image.
  if (fIn.AtEnd()) {
    fAborting = true;
    fParams.SetImageCount(0);
    return 0;
  }

  // The frames of the stream: from the index handed in, else from one walk over its blocks.
  std::shared_ptr<const TGIFFrameIndex> index;
  const int64_t size = s.Size() - start;
  if (Frames && *Frames && (*Frames)->Size == size) {
    index = *Frames;
  } else {
    auto made = std::make_shared<TGIFFrameIndex>();
    made->Size = size;
    WalkBlocks(fIn, start, *made);
    fParams.GIF_Comments.insert(fParams.GIF_Comments.end(), made->Comments.begin(), made->Comments.end());
    index = made;
    if (Frames) *Frames = index;
  }
  const int32_t frames = index->Extent.FrameCount;
  if (target >= 0 && target < frames) {
    const TGIFFrameIndex::TFrame& f = index->Frames[size_t(target)];
    s.SetPosition(start + f.At);
    TGIFDescriptor d;
    TGIFTable local{};
    if (!fIn.Bytes(d.Bytes, 9) || (d.HasLocalTable() && !ReadTable(fIn, d.LocalTableBits(), local))) {
      fAborting = true;  // not the stream the index was made of
    } else {
      std::memcpy(fTarget.Control, f.Control, sizeof fTarget.Control);
      TargetFrame(d, d.HasLocalTable(), local, d.HasLocalTable() ? d.LocalTableBits() : 0);
    }
  }
  s.SetPosition(start + index->End);
  if (frames == 0) fAborting = true;
  fParams.SetImageCount(frames);
  if (!fAborting) Report(fProgress, 100);
  return frames;
}

void TGIFReader::TargetFrame(const TGIFDescriptor& D, bool HasLocal, const TGIFTable& Local, int32_t LocalBits) {
  Report(fProgress, 30);
  if (fAborting) return;
  // The table used: the frame's own, else the global one, else (no colours defined) a grey ramp.
  TGIFTable table;
  int32_t bits = 8;
  if (HasLocal) {
    table = Local;
    bits = LocalBits;
  } else if (fHasGlobal) {
    table = fGlobal;
    bits = fGlobalBits;
  } else {
    GreyRamp(table);
  }
  const int32_t w = D.Width(), h = D.Height();
  fParams.GIF_TranspColor = table[size_t(fTarget.TranspIndex())];
  fParams.GIF_XPos = D.Left();
  fParams.GIF_YPos = D.Top();
  fParams.Width = fParams.OriginalWidth = w;
  fParams.Height = fParams.OriginalHeight = h;
  fParams.GIF_DelayTime = fTarget.Delay();
  fParams.GIF_FlagTranspColor = fTarget.FlagTransp();
  fParams.GIF_Interlaced = D.Interlaced();
  fParams.GIF_Action = fTarget.Action();
  fParams.BitsPerSample = bits;
  fParams.SetColorMap(std::vector<TRGB>(table.begin(), table.begin() + (1 << bits)));
  if (fPreview) {
    fIn.SkipImageData();
    return;
  }
  if (!DecodeTarget(D, table, bits)) {
    // Nothing usable: no image, rather than one that looks decoded.
    fBitmap.FreeImage(true);
    fMask.reset();
    fAborting = true;
    return;
  }
  Report(fProgress, 70);
}

bool TGIFReader::DecodeTarget(const TGIFDescriptor& D, const TGIFTable& Table, int32_t Bits) {
  const int32_t w = D.Width(), h = D.Height();
  const bool blackWhite = Bits == 1 && Table[0] == CreateRGB(0, 0, 0) && Table[1] == CreateRGB(255, 255, 255);
  if (!IEPixelsWithinLimit(w, h)) return false;
  // The frame's cost is bounded by its data: a size they cannot fill even at LZW's best ratio is
  // refused before anything is allocated. A frame this large whose data end near the end of the
  // stream is taken as damaged.
  const int64_t at = fIn.Stream().Position();
  const int64_t dataBytes = fIn.SkipImageData();
  const bool tooShort = !blackWhite && (w > 65000 || h > 65000) && fIn.Left() < 2000;
  fIn.Stream().Seek(at, soBeginning);
  if (tooShort || !rasterread::DataCanFill(int64_t(w) * h, dataBytes, kGIFLZWMaxExpansion)) return false;

  const TIEPixelFormat pf = blackWhite ? ie1g : fParams.IsNativePixelFormat ? ie8p : ie24RGB;
  if (!rasterread::AllocateZeroed(fBitmap, w, h, pf)) return false;
  if (pf == ie8p) {
    for (int32_t i = 0; i < 256; ++i) fBitmap.SetPalette(i, Table[size_t(i)]);
    fBitmap.SetPaletteUsed(1 << Bits);
  }
  TIEBitmap* mask = nullptr;
  fMask.reset();
  if (!fIgnoreAlpha && fTarget.FlagTransp()) {
    fMask = std::make_unique<TIEBitmap>(w, h, ie8g);
    if (fMask->IsEmpty()) return false;
    fMask->Fill(255);
    mask = fMask.get();
  }
  TGIFFrameRows rows(fBitmap, mask, Table, fTarget.FlagTransp() ? fTarget.TranspIndex() : -1);
  const TGIFLZWDecompFunc hook = fParams.GIF_LZWDecompFunc ? fParams.GIF_LZWDecompFunc : DefaultGIFLZWDecompFunc;
  DecodeFrame(fIn, hook, D.Interlaced(), rows, fBitmap);
  fBitmap.ReleaseRows();
  if (mask) mask->ReleaseRows();
  if (rows.Failed() || fBitmap.StorageFailed() || (mask && mask->StorageFailed())) return false;
  // Data that end or go bad after some rows keep those rows; the rows they did not reach stay as
  // allocated (zero indexes, opaque). Data that gave no whole row gave nothing.
  if (rows.CompleteRows() == 0) return false;
  if (mask && !rows.AnyTransparent()) fMask.reset();
  return true;
}

}  // namespace

void ReadGIFStream(TStream& Stream, TIEBitmap& Bitmap, int32_t& FrameCount, TIOParamsVals& IOParams,
                   TProgressRec& Progress, bool Preview, std::unique_ptr<TIEBitmap>& Mask, bool IgnoreAlpha,
                   std::shared_ptr<const TGIFFrameIndex>* Frames) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;
  FrameCount = 0;
  try {
    // Blocks are read a few bytes at a time: through a buffer, after which the stream is left
    // where the reader stopped.
    TIEBufferedReadStream buffered(Stream, kReadBufferSize);
    TGIFReader reader(buffered, Bitmap, IOParams, Progress, Preview, Mask, IgnoreAlpha, aborting);
    FrameCount = reader.Run(Frames);
    Stream.SetPosition(buffered.Position());
  } catch (...) {
    aborting = true;  // the stream, the image's storage, the memory or a progress handler failed
  }
}

bool GIFIndexFrames(TStream& Stream, TGIFFrameIndex& Index) {
  Index = TGIFFrameIndex{};
  const int64_t start = Stream.Position();
  bool gif = false;
  {
    TIEBufferedReadStream buffered(Stream, kReadBufferSize);
    TGIFInput in(buffered);
    TGIFScreen screen;
    gif = ReadScreen(in, screen);
    if (gif) {
      Index.Size = buffered.Size() - start;
      if (screen.HasGlobalTable()) in.Skip(3 * (int64_t(1) << screen.GlobalTableBits()));
      WalkBlocks(in, start, Index);
    }
  }
  Stream.SetPosition(start);
  return gif;
}

bool GIFFramesExtent(TStream& Stream, TGIFFramesExtent& Extent) {
  TGIFFrameIndex index;
  const bool gif = GIFIndexFrames(Stream, index);
  Extent = index.Extent;
  return gif;
}

bool GIFCanvasSize(int32_t ScreenWidth, int32_t ScreenHeight, const TGIFFramesExtent& Frames, int32_t& Width,
                   int32_t& Height) {
  constexpr int64_t kRatio = 16;
  // A screen of up to this many pixels costs little whatever the frames hold; a larger one must
  // also be near what the frames' own areas cover, or a tiny frame placed far inside a huge screen
  // would still make a gigapixel canvas of a few bytes.
  constexpr int64_t kSmallScreen = int64_t(1) << 22;
  const int64_t framesArea = int64_t(Frames.Width) * Frames.Height;
  const int64_t screenArea = int64_t(ScreenWidth) * ScreenHeight;
  const bool screenTaken = IEPixelsWithinLimit(ScreenWidth, ScreenHeight) && screenArea <= kRatio * framesArea &&
                           screenArea <= std::max(kSmallScreen, kRatio * Frames.Covered);
  const int64_t sw = screenTaken ? ScreenWidth : 0, sh = screenTaken ? ScreenHeight : 0;
  int64_t w = std::max<int64_t>(sw, Frames.Width), h = std::max<int64_t>(sh, Frames.Height);
  if (w * h > kRatio * (sw * sh + Frames.Covered)) {
    w = sw;
    h = sh;
  }
  if (!IEPixelsWithinLimit(w, h)) {
    Width = Height = 0;
    return false;
  }
  Width = int32_t(w);
  Height = int32_t(h);
  return true;
}

namespace {

// The bytes of a GIF file without frame Index and the graphic control extension before it; the
// frames kept are counted into Kept. Empty when the data is not a GIF or Index names no frame.
std::vector<uint8_t> GIFWithoutFrame(const std::vector<uint8_t>& Data, int32_t Index, int32_t& Kept) {
  Kept = 0;
  const size_t n = Data.size();
  if (n < 13 || std::memcmp(Data.data(), "GIF", 3) != 0) return {};
  size_t pos = 13;
  if (Data[10] & 0x80) pos += size_t(3) << ((Data[10] & 7) + 1);
  if (pos > n) return {};
  std::vector<uint8_t> out(Data.begin(), Data.begin() + std::ptrdiff_t(pos));
  std::memcpy(out.data() + 3, "89a", 3);
  // The end of a run of sub-blocks from At, or 0 when the data ends first.
  auto subBlocksEnd = [&](size_t At) -> size_t {
    while (At < n) {
      const size_t len = Data[At];
      if (len == 0) return At + 1;
      At += 1 + len;
    }
    return 0;
  };
  size_t pendingControl = 0, pendingControlEnd = 0;  // a graphic control extension not yet copied
  auto copy = [&](size_t From, size_t To) {
    out.insert(out.end(), Data.begin() + std::ptrdiff_t(From), Data.begin() + std::ptrdiff_t(To));
  };
  bool deleted = false;
  int32_t frame = 0;
  while (pos < n && Data[pos] != 0x3B) {
    const size_t start = pos;
    if (Data[pos] == 0x21) {
      if (pos + 2 > n) break;
      const size_t end = subBlocksEnd(pos + 2);
      if (end == 0) break;
      // A graphic control extension belongs to the image that follows it.
      if (pendingControlEnd) copy(pendingControl, pendingControlEnd);
      pendingControl = pendingControlEnd = 0;
      if (Data[pos + 1] == 0xF9) {
        pendingControl = start;
        pendingControlEnd = end;
      } else {
        copy(start, end);
      }
      pos = end;
    } else if (Data[pos] == 0x2C) {
      size_t at = pos + 10;
      if (at > n) break;
      if (Data[pos + 9] & 0x80) at += size_t(3) << ((Data[pos + 9] & 7) + 1);
      if (at + 1 > n) break;
      const size_t end = subBlocksEnd(at + 1);
      if (end == 0) break;
      if (frame == Index) {
        deleted = true;
      } else {
        if (pendingControlEnd) copy(pendingControl, pendingControlEnd);
        copy(start, end);
        ++Kept;
      }
      pendingControl = pendingControlEnd = 0;
      ++frame;
      pos = end;
    } else {
      ++pos;  // a stray byte between blocks, skipped as the reader skips it
    }
  }
  if (!deleted) return {};
  if (pendingControlEnd) copy(pendingControl, pendingControlEnd);
  out.push_back(0x3B);
  return out;
}

}  // namespace

int32_t GIFFileFrames(const std::string& FileName, int32_t Index, bool Delete) {
  std::vector<uint8_t> data;
  int32_t frames = 0;
  {
    TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    TGIFFramesExtent extent;
    frames = GIFFramesExtent(file, extent) ? extent.FrameCount : 0;
    if (!Delete || Index < 0 || Index >= frames) return frames;
    const int64_t size = file.Size();
    data.resize(size_t(std::max<int64_t>(size, 0)));
    file.SetPosition(0);
    if (int64_t(file.Read(data.data(), size)) != size) throw EReadError("Can not read file: " + FileName);
  }
  int32_t kept = 0;
  const std::vector<uint8_t> copy = GIFWithoutFrame(data, Index, kept);
  if (copy.empty()) return frames;
  if (!ReplaceFileContents(FileName, copy.data(), copy.size())) throw EWriteError("Can not write file: " + FileName);
  return kept;
}
