#include "codecs/jpeg2000.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "codecs/detect.h"
#include "codecs/jpeg2000lib.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

// Filled by J2000Startup, only read afterwards.
TJ2000Tables g_Tables;

// The library's header state: reading the main header, it sets up the coding parameters of every
// tile of the grid, and of every component in each, before it reads any tile. Measured with the
// library's 2.5 release on this machine (heap in use after the main header, and the peak of its own
// header dump tool alike): about 8.9 KB a tile and 1.1 KB a tile-component, whatever the coding
// style, so that a code stream of a few hundred bytes declaring 65,535 one-pixel tiles of 16
// components takes 1.7 GB. The estimate rounds both up.
constexpr int64_t kTileState = 9 * 1024;
constexpr int64_t kTileComponentState = 1152;
// What the file justifies of that state: the image it makes (3 bytes a pixel), 16 times the bytes
// of its code stream, and a floor that a thousand tiles of a few components stay below. Tiles of
// 128 pixels a side or more need a quarter of their image at the most; a grid of tiles that neither
// its pixels nor its bytes pay for is refused before the library reads the header.
constexpr int64_t kHeaderStateFloor = int64_t(16) << 20;
constexpr int64_t kHeaderStatePerPixel = 3;
constexpr int64_t kHeaderStatePerByte = 16;

bool HeaderStateJustified(double Tiles, int64_t Components, int64_t Pixels, int64_t CodeStreamBytes) {
  const double state = Tiles * (double(kTileState) + double(Components) * double(kTileComponentState));
  const double justified = double(kHeaderStateFloor) + double(Pixels) * double(kHeaderStatePerPixel) +
                           double(std::max<int64_t>(CodeStreamBytes, 0)) * double(kHeaderStatePerByte);
  return state <= justified;
}

uint32_t BE(const uint8_t* p, int Bytes) {
  uint32_t v = 0;
  for (int i = 0; i < Bytes; ++i) v = v << 8 | p[i];
  return v;
}

// Reads Count bytes at absolute position Pos, all before End.
bool ReadAt(TStream& Stream, int64_t Pos, int64_t End, uint8_t* Buffer, int64_t Count) {
  if (Pos < 0 || Pos > End - Count) return false;
  Stream.SetPosition(Pos);
  return Stream.Read(Buffer, Count) == Count;
}

constexpr uint32_t kJp2c = 0x6A703263;  // the contiguous code stream box

// Puts the stream back at Pos; false when it cannot be.
bool RestorePosition(TStream& Stream, int64_t Pos) {
  try {
    Stream.SetPosition(Pos);
    return true;
  } catch (...) {
    return false;
  }
}

// A box of a JP2 file at Pos (before End): its type, header size and whole length. False when it
// does not fit; a code stream box may run past the end of a file cut short.
bool ReadBox(TStream& Stream, int64_t Pos, int64_t End, uint32_t& Type, int64_t& Header, int64_t& Length) {
  uint8_t b[16];
  if (!ReadAt(Stream, Pos, End, b, 8)) return false;
  Type = BE(b + 4, 4);
  Length = BE(b, 4);
  Header = 8;
  if (Length == 1) {
    if (!ReadAt(Stream, Pos + 8, End, b + 8, 8)) return false;
    Length = int64_t(BE(b + 8, 4)) << 32 | BE(b + 12, 4);
    Header = 16;
  } else if (Length == 0) {
    Length = End - Pos;
  }
  return Length >= Header && (Length <= End - Pos || Type == kJp2c);
}

// Checks the code stream's image and tile size marker before the library reads anything: the image
// with all its components (or palette columns) within the pixel limit, and the library's header
// state for its tile grid justified by the image and the code stream's bytes. For a JP2 file the
// code stream is the contiguous code stream box among the top-level boxes, and a palette box in the
// header box gives the components decoding makes (its columns, in PaletteColumns; 0 without one).
// A grid refused for its header state says so in Note.
bool DeclaredSizeFits(TStream& Stream, int64_t End, bool Jp2, int64_t& CodeStream, int64_t& PaletteColumns,
                      std::string& Note) {
  constexpr uint32_t kJp2h = 0x6A703268, kPclr = 0x70636C72;
  const int64_t start = Stream.Position();
  if (End < 0) End = Stream.Size();
  int64_t pos = start, paletteColumns = 0;
  bool fits = false;
  PaletteColumns = 0;
  try {
    uint8_t b[42];
    bool found = !Jp2;
    uint32_t type = 0;
    int64_t header = 0, length = 0;
    for (int box = 0; Jp2 && box < 256 && !found && ReadBox(Stream, pos, End, type, header, length); ++box) {
      if (type == kJp2c) {
        found = true;
        pos += header;
        break;
      }
      if (type == kJp2h) {
        const int64_t end = pos + length;
        int64_t sub = pos + header, subHeader = 0, subLength = 0;
        uint32_t subType = 0;
        for (int n = 0; n < 256 && ReadBox(Stream, sub, end, subType, subHeader, subLength); ++n, sub += subLength)
          if (subType == kPclr && ReadAt(Stream, sub + subHeader + 2, end, b, 1)) paletteColumns = b[0];
      }
      pos += length;
    }
    if (found && ReadAt(Stream, pos, End, b, 42) && BE(b, 2) == 0xFF4F && BE(b + 2, 2) == 0xFF51) {
      CodeStream = pos;
      PaletteColumns = paletteColumns;
      const int64_t xsiz = BE(b + 8, 4), ysiz = BE(b + 12, 4), x0 = BE(b + 16, 4), y0 = BE(b + 20, 4);
      const int64_t xt = BE(b + 24, 4), yt = BE(b + 28, 4), xt0 = BE(b + 32, 4), yt0 = BE(b + 36, 4);
      const int64_t comps = BE(b + 40, 2);
      if (xsiz > x0 && ysiz > y0 && xt > 0 && yt > 0 && xsiz > xt0 && ysiz > yt0 && comps > 0) {
        const double tiles = double((xsiz - xt0 + xt - 1) / xt) * double((ysiz - yt0 + yt - 1) / yt);
        fits = IEPixelsWithinLimit(xsiz - x0, ysiz - y0) &&
               IEPixelsWithinLimit((xsiz - x0) * (ysiz - y0), std::max(comps, paletteColumns));
        if (fits && !HeaderStateJustified(tiles, comps, (xsiz - x0) * (ysiz - y0), End - pos)) {
          fits = false;
          Note = "Its grid of tiles would take more memory to decode than its image and size justify.";
        }
      }
    }
  } catch (...) {
    fits = false;
  }
  return RestorePosition(Stream, start) && fits;
}

// Whether the code stream at CodeStream (up to End) holds coded data: a packet of some tile-part
// that is not empty. A code stream that ends in its main header or before its first tile data, or
// whose packets are all empty, decodes to blank samples only, whatever size it declares, while the
// library would still spend time and memory on the whole declared area. The marker segments and
// tile-parts are walked by their lengths and every packet of a tile-part by its header, an empty
// one being a single zero byte (after its SOP marker segment, before its EPH marker when the
// stream uses them); the walk ends at the first byte that is not an empty packet, which is the
// first byte of tile data in any real code stream, so it costs no more than the bytes. With packet
// headers packed into marker segments (PPM, PPT), a tile-part holds coded data when its body has
// any bytes.
// A few bytes of data cannot code a huge image either: whatever they hold, the library still
// transforms the whole declared area, so a stream of a few hundred bytes could cost minutes. Beyond
// kFreeSamples, the tile-part bodies together must hold at least a byte per kSamplesPerByte
// declared samples: a real image of that size, even a blank one, codes its lowest resolution in
// far more bytes, so only streams whose cost is not backed by their bytes are refused. The
// tile-parts are walked by their lengths until that many bytes are found.
constexpr int64_t kFreeSamples = int64_t(1) << 24;
constexpr int64_t kSamplesPerByte = int64_t(1) << 22;

bool CodedDataPresent(TStream& Stream, int64_t CodeStream, int64_t End, int64_t DeclaredSamples) {
  constexpr uint32_t kSot = 0xFF90, kSod = 0xFF93, kEoc = 0xFFD9, kSop = 0xFF91, kEph = 0xFF92;
  constexpr uint32_t kPpm = 0xFF60, kPpt = 0xFF61;
  const int64_t start = Stream.Position();
  const int64_t neededBytes = DeclaredSamples > kFreeSamples ? DeclaredSamples / kSamplesPerByte : 0;
  int64_t dataBytes = 0;
  bool present = false;
  try {
    uint8_t b[12];
    // The code stream's last byte of tile data: before its end of code stream marker, if any.
    int64_t dataEnd = End;
    if (ReadAt(Stream, End - 2, End, b, 2) && BE(b, 2) == kEoc) dataEnd = End - 2;
    // Walks the marker segments from Pos to the first one of type Stop; false when there is none.
    bool packed = false;
    auto walk = [&](int64_t& Pos, int64_t Limit, uint32_t Stop) {
      while (ReadAt(Stream, Pos, Limit, b, 2)) {
        const uint32_t marker = BE(b, 2);
        if (marker == Stop) return true;
        if ((marker >> 8) != 0xFF || !ReadAt(Stream, Pos + 2, Limit, b + 2, 2) || BE(b + 2, 2) < 2) return false;
        packed = packed || marker == kPpm || marker == kPpt;
        Pos += 2 + BE(b + 2, 2);
      }
      return false;
    };
    // The bytes of a tile-part body, read a window at a time.
    std::vector<uint8_t> window;
    int64_t windowStart = 0;
    auto byteAt = [&](int64_t Pos) -> int32_t {
      if (Pos < windowStart || Pos >= windowStart + int64_t(window.size())) {
        window.resize(size_t(std::min<int64_t>(65536, dataEnd - Pos)));
        windowStart = Pos;
        if (window.empty() || !ReadAt(Stream, Pos, dataEnd, window.data(), int64_t(window.size()))) {
          window.clear();
          return -1;
        }
      }
      return window[size_t(Pos - windowStart)];
    };
    auto markerAt = [&](int64_t Pos, int64_t Limit, uint32_t Marker) {
      return Pos + 2 <= Limit && byteAt(Pos) == int32_t(Marker >> 8) && byteAt(Pos + 1) == int32_t(Marker & 0xFF);
    };
    int64_t pos = CodeStream + 2;  // past the start of code stream
    if (walk(pos, dataEnd, kSot)) {
      while (!(present && dataBytes >= neededBytes) && ReadAt(Stream, pos, dataEnd, b, 12) && BE(b, 2) == kSot &&
             BE(b + 2, 2) == 10) {
        const int64_t length = BE(b + 6, 4);
        const int64_t partEnd = length == 0 ? dataEnd : std::min(dataEnd, pos + length);
        int64_t body = pos + 12;
        if (length != 0 && length < 14) break;
        const bool packedBefore = packed;
        if (!walk(body, partEnd, kSod)) break;
        body += 2;
        dataBytes += std::max<int64_t>(0, partEnd - body);
        if (present) {
          // Coded data found already: only the bytes are counted.
        } else if (packed) {
          present = partEnd > body;
        } else {
          for (int64_t p = body; p < partEnd;) {
            if (markerAt(p, partEnd, kSop)) p += 6;
            if (p >= partEnd) break;
            if (byteAt(p) != 0) {
              present = true;
              break;
            }
            ++p;
            if (markerAt(p, partEnd, kEph)) p += 2;
          }
        }
        packed = packedBefore;  // a PPT marker holds for its own tile-part only
        if (length == 0) break;
        pos = partEnd;
      }
    }
  } catch (...) {
    present = false;
  }
  return RestorePosition(Stream, start) && present && dataBytes >= neededBytes;
}

// Which components make the image: one (grey) or three (RGB or YCbCr, in colour order).
struct TJ2kLayout {
  TJ2kColorSpace Space = TJ2kColorSpace::Other;
  int32_t Count = 0;
  int32_t Index[3] = {0, 0, 0};
};

// Chooses the components by the colour space and the channel types: grey takes its first colour
// component (component 0 when every component is an opacity, also for three-component grey); RGB
// and YCbCr take the first three colour components, extra and opacity components are left aside.
// False for other colour spaces, too few components, or a precision the conversion cannot scale.
// Before decoding (Decoded false), colour with fewer than three components is taken for palette
// indices, which decoding turns into colours.
bool ChooseLayout(const TJ2kDecoder& Decoder, bool Decoded, TJ2kLayout& Layout) {
  const std::vector<TJ2kComponent>& comps = Decoder.Components();
  std::vector<int32_t> colour;
  for (size_t i = 0; i < comps.size(); ++i)
    if (!comps[i].Alpha) colour.push_back(int32_t(i));
  Layout.Space = Decoder.ColorSpace();
  switch (Layout.Space) {
    case TJ2kColorSpace::Grey:
      Layout.Count = 1;
      Layout.Index[0] = colour.empty() ? 0 : colour[0];
      break;
    case TJ2kColorSpace::RGB:
    case TJ2kColorSpace::YCC:
      if (comps.size() < 3 && Decoded) return false;
      Layout.Count = 3;
      for (int32_t n = 0; n < 3; ++n)
        Layout.Index[n] = colour.size() >= 3 ? colour[size_t(n)] : comps.size() >= 3 ? n : 0;
      break;
    default:
      return false;
  }
  for (int32_t n = 0; n < Layout.Count; ++n) {
    const TJ2kComponent& c = comps[size_t(Layout.Index[n])];
    if (c.Precision < 1 || c.Precision > 31 || c.Width <= 0 || c.Height <= 0) return false;
  }
  return true;
}

// One component as the row loop reads it: the samples of the band decoded, the column of each
// image column and the scaling of a sample to 8 bits.
struct TJ2kPlane {
  const TJ2kComponent* Comp = nullptr;  // of the band being read
  TJ2kComponent Layout;                 // of the first band
  std::vector<int32_t> Column;  // sample column of every image column
  int64_t Offset = 0;           // added first: makes signed samples unsigned
  int64_t Max = 0;              // largest sample after the offset
  int32_t Shift = 0;            // right shift to 8 bits (left shift when negative)
  // The 8-bit samples of the last sample row of the band before: the first rows of a band that lie
  // before its first sample row on the grid take that row, as they do in a decode of all rows.
  std::vector<uint8_t> Carry;
  bool HasCarry = false;

  void Setup(const TJ2kComponent& C, int64_t ImageX0, int32_t Width) {
    Comp = &C;
    Layout = C;
    Column.resize(size_t(Width));
    for (int32_t x = 0; x < Width; ++x) Column[size_t(x)] = SampleIndex(ImageX0 + x, C.Dx, C.X0, C.Width);
    Offset = C.Signed ? int64_t(1) << (C.Precision - 1) : 0;
    Max = (int64_t(1) << C.Precision) - 1;
    Shift = C.Precision - 8;
  }

  // Whether a band's component has the layout the plane was set up for.
  bool Matches(const TJ2kComponent& C) const {
    return C.Precision == Layout.Precision && C.Signed == Layout.Signed && C.Dx == Layout.Dx &&
           C.Dy == Layout.Dy && C.X0 == Layout.X0 && C.Width == Layout.Width && C.Height > 0;
  }

  // The sample of a component that covers the reference-grid position Pos (the nearest one before
  // it); 0 outside the component.
  static int32_t SampleIndex(int64_t Pos, int32_t Step, int32_t First, int32_t Count) {
    const int64_t i = Pos / Step - First;
    return i < 0 || i >= Count ? 0 : int32_t(i);
  }

  void Convert(const int32_t* Src, uint8_t* Out) const {
    const size_t n = Column.size();
    if (Shift >= 0) {
      for (size_t x = 0; x < n; ++x)
        Out[x] = uint8_t(std::clamp<int64_t>(int64_t(Src[Column[x]]) + Offset, 0, Max) >> Shift);
    } else {
      for (size_t x = 0; x < n; ++x)
        Out[x] = uint8_t(std::clamp<int64_t>(int64_t(Src[Column[x]]) + Offset, 0, Max) << -Shift);
    }
  }

  // The 8-bit samples of image row y (absolute grid row Y) into Out.
  void Row(int64_t Y, uint8_t* Out) const {
    if (HasCarry && Y / Comp->Dy < Comp->Y0) {
      std::copy(Carry.begin(), Carry.end(), Out);
      return;
    }
    Convert(Comp->Data + int64_t(SampleIndex(Y, Comp->Dy, Comp->Y0, Comp->Height)) * Comp->Width, Out);
  }

  // Keeps the band's last sample row for the band after it.
  void KeepLastRow() {
    Carry.resize(Column.size());
    Convert(Comp->Data + int64_t(Comp->Height - 1) * Comp->Width, Carry.data());
    HasCarry = true;
  }
};

// 32-bit samples the library may hold for one step of decoding (1 GB): an image within it is
// decoded in one step, a larger one in bands of whole tile rows within it, each tile decoded whole.
// The step is large because the library decodes a window of a tile several times slower than the
// whole tile: an untiled colour photograph of up to about 89 megapixels keeps the library's speed,
// and only larger ones trade it for bounded memory.
constexpr int64_t kStepSamples = int64_t(1) << 28;
// A band within a tile row too large for one step is an eighth of a step: the library decodes such
// a window of a tile with sparse buffers and per-code-block copies, several times the memory of
// its samples.
constexpr int64_t kWindowShare = 8;

int64_t StepSamples() {
  const int64_t over = J2000StepSamplesOverride.load(std::memory_order_relaxed);
  return over > 0 ? over : kStepSamples;
}

// Where the band of rows that starts at grid row Y ends: all rows when the image fits one step;
// otherwise as many whole tile rows as fit one step, or, when one tile row does not, a part of the
// tile row of an eighth of a step. RowSamples: the 32-bit samples the library holds for one grid
// row, all components counted; MinRows: the largest vertical sampling step, the fewest rows that
// give every component a sample row. No band but the last ends within MinRows of the image's end.
int32_t BandEnd(const TJ2kDecoder& Decoder, int32_t Y, double RowSamples, int32_t MinRows) {
  const int64_t y1 = int64_t(Decoder.Y0()) + Decoder.Height();
  const double budget = double(StepSamples());
  if (Y == Decoder.Y0() && double(y1 - Y) * RowSamples <= budget) return int32_t(y1);
  const int64_t tileY0 = Decoder.TileY0(), tileH = Decoder.TileHeight();
  const int64_t tileTop = tileY0 + (Y - tileY0) / tileH * tileH;
  int64_t end;
  if (double(tileH) * RowSamples <= budget) {
    end = tileTop + tileH * std::max<int64_t>(1, int64_t(budget / (double(tileH) * RowSamples)));
  } else {
    int64_t rows = int64_t(budget / double(kWindowShare) / RowSamples);
    if (rows >= 128) rows &= ~int64_t(63);  // whole code-block rows of the full resolution
    end = std::min<int64_t>(tileTop + tileH, Y + std::max<int64_t>(rows, 1));
  }
  end = std::max<int64_t>(end, int64_t(Y) + MinRows);
  if (end > y1 - MinRows) end = y1;
  return int32_t(std::min(end, y1));
}

}  // namespace

std::atomic<int64_t> J2000StepSamplesOverride{-1};

void J2000Startup() {
  // The factors come from the luma weights held in single precision, each kept in single precision.
  const float wr = 0.299f, wg = 0.587f, wb = 0.114f;
  const float crToR = 2.0f - 2.0f * wr;
  const float cbToB = 2.0f - 2.0f * wb;
  const float crToG = wr * crToR / wg;
  const float cbToG = wb * cbToB / wg;
  for (int32_t c = 0; c < 256; ++c) {
    const double m = c - 128;
    g_Tables.CrToR[c] = int32_t(std::nearbyint(m * double(crToR)));
    g_Tables.CbToB[c] = int32_t(std::nearbyint(m * double(cbToB)));
    g_Tables.CrToG[c] = -int32_t(std::nearbyint(m * double(crToG)));
    g_Tables.CbToG[c] = -int32_t(std::nearbyint(m * double(cbToG)));
  }
}

void J2000Shutdown() {}

const TJ2000Tables& J2000Tables() { return g_Tables; }

void ReadJ2000Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                     bool Preview, int64_t DataEnd) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;
  const bool jp2 = IsJP2Stream(Stream);
  if (!jp2 && !IsJ2KStream(Stream)) {
    aborting = true;
    return;
  }
  int64_t codeStream = 0, paletteColumns = 0;
  if (!DeclaredSizeFits(Stream, DataEnd, jp2, codeStream, paletteColumns, IOParams.ReadNote)) {
    aborting = true;
    return;
  }
  TJ2kDecoder decoder(Stream, DataEnd, jp2);
  TJ2kLayout layout;
  // Every component is decoded into 32-bit samples: their count is held to the pixel limit too.
  auto withinLimits = [&] {
    return IEPixelsWithinLimit(decoder.Width(), decoder.Height()) &&
           IEPixelsWithinLimit(int64_t(decoder.Width()) * decoder.Height(), int64_t(decoder.Components().size()));
  };
  if (!decoder.ReadHeader() || !withinLimits() || !ChooseLayout(decoder, false, layout)) {
    aborting = true;
    return;
  }
  auto fillParams = [&] {
    IOParams.SetImageCount(1);
    IOParams.BitsPerSample = decoder.Components()[size_t(layout.Index[0])].Precision;
    IOParams.SamplesPerPixel = layout.Count;
    IOParams.SetDpiX(DefaultDpiX);
    IOParams.SetDpiY(DefaultDpiY);
    IOParams.FreeColorMap();
    IOParams.Width = IOParams.OriginalWidth = decoder.Width();
    IOParams.Height = IOParams.OriginalHeight = decoder.Height();
  };
  fillParams();
  if (Preview) return;

  // A code stream cut short gives what it holds; one without any coded data, or with far too little
  // for the size it declares, gives nothing.
  int64_t declaredSamples = 0;
  for (const TJ2kComponent& c : decoder.Components())
    declaredSamples += (int64_t(decoder.Width()) / std::max(c.Dx, 1) + 1) * (int64_t(decoder.Height()) / std::max(c.Dy, 1) + 1);
  declaredSamples += int64_t(decoder.Width()) * decoder.Height() * paletteColumns;
  if (!CodedDataPresent(Stream, codeStream, DataEnd < 0 ? Stream.Size() : DataEnd, declaredSamples)) {
    aborting = true;
    return;
  }

  // The image is decoded in bands (BandEnd), each turned into the image's rows and freed, so that
  // the library's buffers stay bounded whatever size the image has.
  double rowSamples = double(decoder.Width()) * double(paletteColumns);
  int32_t minRows = 1;
  for (const TJ2kComponent& c : decoder.Components()) {
    rowSamples += (double(decoder.Width()) / c.Dx + 1) / c.Dy;
    minRows = std::max(minRows, c.Dy);
  }
  const int32_t gridY1 = decoder.Y0() + decoder.Height();
  int32_t bandY0 = decoder.Y0(), bandY1 = BandEnd(decoder, bandY0, rowSamples, minRows);
  // Decoding applies a palette and the channel definition: the components are chosen again.
  if (!decoder.DecodeRows(bandY0, bandY1) || !withinLimits() || !ChooseLayout(decoder, true, layout)) {
    aborting = true;
    return;
  }
  fillParams();
  const int32_t w = decoder.Width(), h = decoder.Height();
  const bool bilevel = layout.Count == 1 && IOParams.BitsPerSample == 1;
  if (!Bitmap.Allocate(w, h, bilevel ? ie1g : ie24RGB)) {
    aborting = true;
    return;
  }

  TJ2kPlane planes[3];
  std::vector<TJ2kComponent> first = decoder.Components();
  for (int32_t n = 0; n < layout.Count; ++n) planes[n].Setup(first[size_t(layout.Index[n])], decoder.X0(), w);
  std::vector<uint8_t> samples(size_t(w) * size_t(layout.Count));
  uint8_t* s0 = samples.data();
  uint8_t* s1 = s0 + w;
  uint8_t* s2 = s1 + w;

  Progress.per1 = 100.0 / h;
  Progress.val = 0;
  for (int32_t gridY = bandY0; gridY < gridY1 && !aborting;) {
    if (gridY == bandY1) {
      // The next band: its components have the layout of the first.
      for (int32_t n = 0; n < layout.Count; ++n) planes[n].KeepLastRow();
      bandY0 = gridY;
      bandY1 = BandEnd(decoder, bandY0, rowSamples, minRows);
      bool same = decoder.DecodeRows(bandY0, bandY1) && decoder.Components().size() == first.size();
      for (int32_t n = 0; same && n < layout.Count; ++n) {
        const TJ2kComponent& c = decoder.Components()[size_t(layout.Index[n])];
        same = planes[n].Matches(c);
        planes[n].Comp = &c;
      }
      if (!same) {
        aborting = true;
        break;
      }
    }
    const int32_t y = gridY - decoder.Y0();
    auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    if (!row) {
      aborting = true;
      break;
    }
    for (int32_t n = 0; n < layout.Count; ++n) planes[n].Row(gridY, s0 + int64_t(n) * w);
    if (bilevel) {
      for (int32_t x = 0; x < w; x += 8) {
        uint8_t b = 0;
        for (int32_t k = 0; k < 8 && x + k < w; ++k)
          if (s0[x + k] != 0) b |= uint8_t(0x80 >> k);
        row[x >> 3] = b;
      }
    } else if (layout.Count == 1) {
      for (int32_t x = 0; x < w; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = s0[x];
    } else if (layout.Space == TJ2kColorSpace::RGB) {
      for (int32_t x = 0; x < w; ++x) {
        row[3 * x] = s2[x];
        row[3 * x + 1] = s1[x];
        row[3 * x + 2] = s0[x];
      }
    } else {
      const TJ2000Tables& t = g_Tables;
      for (int32_t x = 0; x < w; ++x) {
        const int32_t luma = s0[x], cb = s1[x], cr = s2[x];
        row[3 * x] = uint8_t(std::clamp(luma + t.CbToB[cb], 0, 255));
        row[3 * x + 1] = uint8_t(std::clamp(luma + t.CbToG[cb] + t.CrToG[cr], 0, 255));
        row[3 * x + 2] = uint8_t(std::clamp(luma + t.CrToR[cr], 0, 255));
      }
    }
    ++Progress.val;
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, ClampTrunc(Progress.val * Progress.per1));
    ++gridY;
  }
  decoder.ReleaseRows();
  // Rows of a file-held image that could not be stored are lost: the image is not whole.
  Bitmap.ReleaseRows();
  if (Bitmap.StorageFailed()) aborting = true;
}
