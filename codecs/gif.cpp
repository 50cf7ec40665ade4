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
  TStream& Stream() { return fStream; }
  bool Byte(uint8_t& b) { return fStream.Read(&b, 1) == 1; }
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
  // Skips sub-blocks up to and including the empty one, or to the end of the stream.
  void SkipSubBlocks() {
    uint8_t n = 0;
    while (Byte(n) && n != 0)
      if (!Skip(n)) return;
  }

 private:
  TStream& fStream;
  int64_t fSize;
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
// index get mask value 0. A row is finished when the next one is asked for, or at Finish.
class TGIFFrameRows : public TIEGIFRowSink {
 public:
  TGIFFrameRows(TIEBitmap& Bitmap, TIEBitmap* Mask, const TGIFTable& Table, int32_t TranspIndex)
      : fBitmap(Bitmap),
        fMask(Mask),
        fTable(Table),
        fTransp(TranspIndex),
        fWidth(Bitmap.Width()),
        fFormat(Bitmap.PixelFormat()),
        fScratch(fFormat == ie1g ? size_t(fWidth) : 0),
        fSeen(size_t(std::max(Bitmap.Height(), 0)), 0) {}

  uint8_t* GIFRow(int32_t Row) override {
    Finish();
    if (fFailed || Row < 0 || Row >= fBitmap.Height()) return nullptr;
    fRowPtr = static_cast<uint8_t*>(fBitmap.ScanLine(Row));
    if (!fRowPtr) {
      fFailed = true;
      return nullptr;
    }
    fRow = Row;
    if (!fSeen[size_t(Row)]) {
      fSeen[size_t(Row)] = 1;
      ++fSeenCount;
    }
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
  // Whether the data reached every row, and whether it reached row y.
  bool Whole() const { return fSeenCount == int64_t(fSeen.size()); }
  bool Reached(int32_t y) const { return fSeen[size_t(y)] != 0; }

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
  std::vector<uint8_t> fSeen;
  int64_t fSeenCount = 0;
};

void Report(TProgressRec& Progress, int32_t Per) {
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, Per);
}

// Decodes the image data at the stream's position into Bitmap (already allocated at the frame's
// size) through the LZW hook. False when the hook is missing or did not consume the data.
bool DecodeFrame(TGIFInput& In, TGIFLZWDecompFunc Hook, bool Interlaced, TGIFFrameRows& Rows, TIEBitmap& Bitmap) {
  if (!Hook) return false;
  TStream& s = In.Stream();
  const int64_t start = s.Position();
  const int32_t w = Bitmap.Width(), h = Bitmap.Height();
  using TDataForm = void (*)(TStream&, int32_t, int32_t, bool, uint8_t*);
  if (Hook == static_cast<TDataForm>(&GIFLZWDecompress)) {
    // The library's own decoder delivers the rows straight into the image.
    GIFLZWDecompress(s, h, w, Interlaced, Rows);
  } else {
    std::vector<uint8_t> indexes(size_t(w) * size_t(h), 0);
    Hook(s, h, w, Interlaced, indexes.data());
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = Rows.GIFRow(y);
      if (row) std::memcpy(row, indexes.data() + size_t(w) * size_t(y), size_t(w));
    }
  }
  Rows.Finish();
  return s.Position() != start && !Rows.Failed();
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

// Reads a comment extension's sub-blocks into the record: each non-empty one, up to its first 0.
void ReadComments(TGIFInput& In, TIOParamsVals& IOParams) {
  uint8_t n = 0, data[255];
  while (In.Byte(n) && n != 0) {
    if (!In.Bytes(data, n)) return;
    const auto* end = static_cast<const uint8_t*>(std::memchr(data, 0, n));
    IOParams.GIF_Comments.emplace_back(reinterpret_cast<const char*>(data), end ? size_t(end - data) : size_t(n));
  }
}

// Reads a graphic control extension: the first 4 data bytes of its first sub-block, the rest skipped.
void ReadGraphicControl(TGIFInput& In, TGIFTarget& Target) {
  uint8_t n = 0, data[255];
  std::memset(Target.Control, 0, sizeof Target.Control);
  if (!In.Byte(n) || n == 0) return;
  if (!In.Bytes(data, n)) return;
  std::memcpy(Target.Control, data, std::min<size_t>(n, 4));
  In.SkipSubBlocks();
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

  int32_t Run();

 private:
  // Decodes (or, in a preview, skips) the frame whose descriptor was just read.
  void TargetFrame(const TGIFDescriptor& D, bool HasLocal, const TGIFTable& Local, int32_t LocalBits);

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

int32_t TGIFReader::Run() {
  int32_t frames = 0;
  Report(fProgress, 0);
  if (fAborting) return 0;
  const int32_t target = fParams.GIF_ImageIndex();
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
  if (fIn.AtEnd()) fAborting = true;

  while (!fAborting) {
    uint8_t b = 0;
    if (!fIn.Byte(b) || fIn.AtEnd() || b == kTrailer) break;
    if (b == kExtension) {
      uint8_t label = 0;
      if (!fIn.Byte(label)) break;
      if (label == kGraphicControl && frames == target) ReadGraphicControl(fIn, fTarget);
      else if (label == kComment) ReadComments(fIn, fParams);
      else fIn.SkipSubBlocks();
    } else if (b == kImage) {
      TGIFDescriptor d;
      if (!fIn.Bytes(d.Bytes, 9)) break;
      TGIFTable local{};
      const bool hasLocal = d.HasLocalTable();
      if (hasLocal && !ReadTable(fIn, d.LocalTableBits(), local)) break;
      if (frames == target) {
        TargetFrame(d, hasLocal, local, hasLocal ? d.LocalTableBits() : 0);
      } else {
        uint8_t codeSize = 0;
        if (fIn.Byte(codeSize)) fIn.SkipSubBlocks();
      }
      ++frames;
    }
    // Any other byte between blocks is skipped.
  }
  // A stream without a single frame holds no image.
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
    uint8_t codeSize = 0;
    if (fIn.Byte(codeSize)) fIn.SkipSubBlocks();
    return;
  }

  const bool blackWhite = bits == 1 && table[0] == CreateRGB(0, 0, 0) && table[1] == CreateRGB(255, 255, 255);
  if (!IEPixelsWithinLimit(w, h)) {
    fAborting = true;
    return;
  }
  // A frame this large whose data end near the end of the stream is taken as damaged.
  if (!blackWhite && (w > 65000 || h > 65000)) {
    const int64_t at = fIn.Stream().Position();
    uint8_t codeSize = 0;
    if (fIn.Byte(codeSize)) fIn.SkipSubBlocks();
    const bool tooShort = fIn.Left() < 2000;
    fIn.Stream().Seek(at, soBeginning);
    if (tooShort) {
      fAborting = true;
      return;
    }
  }
  const TIEPixelFormat pf = blackWhite ? ie1g : fParams.IsNativePixelFormat ? ie8p : ie24RGB;
  if (!rasterread::AllocateZeroed(fBitmap, w, h, pf)) {
    fAborting = true;
    return;
  }
  if (pf == ie8p) {
    for (int32_t i = 0; i < 256; ++i) fBitmap.SetPalette(i, table[size_t(i)]);
    fBitmap.SetPaletteUsed(1 << bits);
  }
  TIEBitmap* mask = nullptr;
  fMask.reset();
  if (!fIgnoreAlpha && fTarget.FlagTransp()) {
    fMask = std::make_unique<TIEBitmap>(w, h, ie8g);
    if (fMask->IsEmpty()) {
      fAborting = true;
      return;
    }
    fMask->Fill(255);
    mask = fMask.get();
  }
  TGIFFrameRows rows(fBitmap, mask, table, fTarget.FlagTransp() ? fTarget.TranspIndex() : -1);
  const TGIFLZWDecompFunc hook = fParams.GIF_LZWDecompFunc ? fParams.GIF_LZWDecompFunc : DefaultGIFLZWDecompFunc;
  const bool decoded = DecodeFrame(fIn, hook, D.Interlaced(), rows, fBitmap);
  fBitmap.ReleaseRows();
  if (mask) mask->ReleaseRows();
  if (!decoded || fBitmap.StorageFailed() || (mask && mask->StorageFailed())) {
    fAborting = true;
    return;
  }
  if (!rows.Whole()) {
    // The data ended before the last row: the rows it did not reach are transparent, and the frame
    // is not whole.
    if (!fIgnoreAlpha) {
      if (!fMask) {
        fMask = std::make_unique<TIEBitmap>(w, h, ie8g);
        if (!fMask->IsEmpty()) fMask->Fill(255);
      }
      for (int32_t y = 0; y < h && !fMask->IsEmpty(); ++y)
        if (!rows.Reached(y)) std::memset(fMask->ScanLine(y), 0, size_t(w));
      fMask->ReleaseRows();
    }
    fAborting = true;
    return;
  }
  Report(fProgress, 70);
  if (mask && !rows.AnyTransparent()) fMask.reset();
}

}  // namespace

void ReadGIFStream(TStream& Stream, TIEBitmap& Bitmap, int32_t& FrameCount, TIOParamsVals& IOParams,
                   TProgressRec& Progress, bool Preview, std::unique_ptr<TIEBitmap>& Mask, bool IgnoreAlpha) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;
  FrameCount = 0;
  try {
    // Blocks are read a few bytes at a time: through a buffer, after which the stream is left
    // where the reader stopped.
    TIEBufferedReadStream buffered(Stream, kReadBufferSize);
    TGIFReader reader(buffered, Bitmap, IOParams, Progress, Preview, Mask, IgnoreAlpha, aborting);
    FrameCount = reader.Run();
    Stream.SetPosition(buffered.Position());
  } catch (...) {
    aborting = true;  // the stream, the image's storage, the memory or a progress handler failed
  }
}

bool GIFFramesExtent(TStream& Stream, TGIFFramesExtent& Extent) {
  Extent = TGIFFramesExtent{};
  const int64_t start = Stream.Position();
  TIEBufferedReadStream buffered(Stream, kReadBufferSize);
  TGIFInput in(buffered);
  TGIFScreen screen;
  const bool gif = ReadScreen(in, screen);
  if (gif && screen.HasGlobalTable()) in.Skip(3 * (int64_t(1) << screen.GlobalTableBits()));
  while (gif) {
    uint8_t b = 0;
    if (!in.Byte(b) || in.AtEnd() || b == kTrailer) break;
    if (b == kExtension) {
      uint8_t label = 0;
      if (!in.Byte(label)) break;
      in.SkipSubBlocks();
    } else if (b == kImage) {
      TGIFDescriptor d;
      if (!in.Bytes(d.Bytes, 9)) break;
      if (d.HasLocalTable() && !in.Skip(3 * (int64_t(1) << d.LocalTableBits()))) break;
      uint8_t codeSize = 0;
      if (in.Byte(codeSize)) in.SkipSubBlocks();
      ++Extent.FrameCount;
      Extent.Width = std::max(Extent.Width, d.Left() + d.Width());
      Extent.Height = std::max(Extent.Height, d.Top() + d.Height());
    }
  }
  Stream.SetPosition(start);
  return gif;
}

int32_t GIFFileFrames(const std::string& FileName) {
  TIEWideFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
  TGIFFramesExtent extent;
  return GIFFramesExtent(file, extent) ? extent.FrameCount : 0;
}
