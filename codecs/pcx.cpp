#include "codecs/pcx.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/detect.h"
#include "codecs/rasterread.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"

using namespace rasterread;

namespace {

constexpr int64_t kDCXMaxPages = 1024;

// The run-length decoder of plane lines. A run that does not fit in a line continues in the next
// one; nothing is read past the data.
class TPCXLineDecoder {
 public:
  TPCXLineDecoder(const uint8_t* Data, int64_t Size, bool Encoded) : fData(Data), fSize(Size), fEncoded(Encoded) {}

  // Fills Line with Length bytes; false when the data ended first (the rest of the line is 0).
  bool Decode(uint8_t* Line, int64_t Length) {
    int64_t n = 0;
    if (!fEncoded) {
      n = std::max<int64_t>(std::min(Length, fSize - fPos), 0);
      if (n > 0) std::memcpy(Line, fData + fPos, size_t(n));
      fPos += n;
    } else {
      while (n < Length) {
        if (fRun > 0) {
          const int64_t k = std::min<int64_t>(fRun, Length - n);
          std::memset(Line + n, fValue, size_t(k));
          n += k;
          fRun -= int32_t(k);
          continue;
        }
        if (fPos >= fSize) break;
        const uint8_t b = fData[fPos++];
        if (b < 192) {
          Line[n++] = b;
        } else {
          if (fPos >= fSize) break;
          fRun = b & 63;
          fValue = fData[fPos++];
        }
      }
    }
    if (n < Length) std::memset(Line + n, 0, size_t(Length - n));
    return n == Length;
  }

 private:
  const uint8_t* fData;
  int64_t fSize;
  bool fEncoded;
  int64_t fPos = 0;
  int32_t fRun = 0;
  uint8_t fValue = 0;
};

}  // namespace

void ReadPCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, int64_t DataSize,
                   TProgressRec& Progress, bool Preview) {
  TAbortFlag aborting(Progress);
  const int64_t start = Stream.Position();
  DataSize = std::min(DataSize, BytesLeft(Stream));
  uint8_t h[128];
  if (DataSize < 128 || ReadSome(Stream, h, 128) != 128 || h[0] != 10 || h[2] > 1 || h[3] > 8) {
    aborting.Set();
    return;
  }
  const int32_t bits = h[3], planes = h[65];
  const int64_t width = int64_t(LE16(h + 8)) - LE16(h + 4) + 1;
  const int64_t height = int64_t(LE16(h + 10)) - LE16(h + 6) + 1;
  const int64_t bytesPerLine = LE16(h + 66);
  IOParams.SetImageCount(1);
  int32_t dpiX = int32_t(LE16(h + 12)), dpiY = int32_t(LE16(h + 14));
  if (dpiX == 0 || dpiY == 0) {
    dpiX = DefaultDpiX;
    dpiY = DefaultDpiY;
  }
  IOParams.SetDpiX(dpiX);
  IOParams.SetDpiY(dpiY);
  // The layouts decoded here; any other, a size of 0 or less, or lines too short for the width are
  // refused before the image is touched.
  const bool known = (planes == 1 && (bits == 1 || bits == 4 || bits == 8)) || (planes == 3 && bits == 8) ||
                     (planes == 4 && bits == 1);
  if (!known || width <= 0 || height <= 0 || bytesPerLine < (width * bits + 7) / 8) {
    aborting.Set();
    return;
  }

  // Colours: the 16 header entries and, for 8 bits in one plane, the 256 entries at the end.
  TRGB header16[16], palette256[256] = {};
  for (int i = 0; i < 16; ++i) header16[i] = TRGB{h[16 + 3 * i + 2], h[16 + 3 * i + 1], h[16 + 3 * i]};
  if (planes == 1 && bits > 4 && DataSize >= 128 + 768) {
    uint8_t p[768];
    Stream.SetPosition(start + DataSize - 768);
    if (ReadSome(Stream, p, 768) == 768)
      for (int i = 0; i < 256; ++i) palette256[i] = TRGB{p[3 * i + 2], p[3 * i + 1], p[3 * i]};
    Stream.SetPosition(start + 128);
  }

  IOParams.BitsPerSample = planes == 4 ? 4 : bits;
  IOParams.SamplesPerPixel = planes == 4 ? 1 : planes;
  IOParams.Width = IOParams.OriginalWidth = int32_t(width);
  IOParams.Height = IOParams.OriginalHeight = int32_t(height);
  IOParams.PCX_Version = h[1];
  IOParams.FreeColorMap();
  if (planes == 1 && bits == 8)
    IOParams.SetColorMap(std::vector<TRGB>(palette256, palette256 + 256));
  else if (planes == 4)
    IOParams.SetColorMap(std::vector<TRGB>(header16, header16 + 16));
  else if (planes == 1)
    IOParams.SetColorMap(std::vector<TRGB>(header16, header16 + (1 << bits)));
  if (Preview) return;

  // One plane of 1 bit: black and white in either order, or two equal entries (a header without a
  // palette), make a bilevel image; any other two colours are delivered in colour.
  const TTwoColours two = planes == 1 && bits == 1 && !(header16[0] == header16[1])
                              ? TwoColoursOf(header16[0], header16[1])
                              : TTwoColours::BlackWhite;
  const bool mono = planes == 1 && bits == 1 && two != TTwoColours::Colours;
  // The cost of the image is bounded by the data: run-length data must be able to give every line
  // (a two-byte run gives at most 63 bytes); uncompressed data give the whole rows they hold, and
  // the image is allocated for those rows only.
  int64_t rows = height;
  if (!IEPixelsWithinLimit(width, height) ||
      (h[2] == 1 ? !DataCanFill(2 * bytesPerLine * planes * height, DataSize - 128, 63)
                 : (rows = RowsPresent(DataSize - 128, bytesPerLine * planes, int32_t(height))) == 0) ||
      !AllocateZeroed(Bitmap, int32_t(width), int32_t(rows), mono ? ie1g : ie24RGB)) {
    aborting.Set();
    return;
  }
  std::vector<uint8_t> data(size_t(DataSize - 128));
  const int64_t got = ReadSome(Stream, data.data(), DataSize - 128);
  TPCXLineDecoder decoder(data.data(), got, h[2] == 1);
  const int32_t w = int32_t(width);
  std::vector<uint8_t> lines(size_t(bytesPerLine * planes));
  Progress.per1 = 100.0 / double(height);
  int32_t lastReported = -1;
  for (int32_t y = 0; y < int32_t(rows); ++y) {
    Progress.val = y;
    ReportProgress(Progress, lastReported);
    if (aborting.IsSet()) break;
    bool whole = true;
    for (int32_t p = 0; p < planes; ++p) whole = decoder.Decode(lines.data() + bytesPerLine * p, bytesPerLine) && whole;
    auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(y));
    if (row) {
      const uint8_t* l = lines.data();
      if (mono) {
        std::memcpy(row, l, size_t((width + 7) / 8));
        if (two == TTwoColours::WhiteBlack) InvertBuffer(row, int32_t((width + 7) / 8));
      } else if (planes == 1 && bits == 1) {
        for (int32_t x = 0; x < w; ++x) std::memcpy(row + 3 * x, &header16[(l[x >> 3] >> (7 - (x & 7))) & 1], 3);
      } else if (planes == 1 && bits == 4) {
        for (int32_t x = 0; x < w; ++x) std::memcpy(row + 3 * x, &header16[(x & 1) ? l[x >> 1] & 15 : l[x >> 1] >> 4], 3);
      } else if (planes == 1) {
        for (int32_t x = 0; x < w; ++x) std::memcpy(row + 3 * x, &palette256[l[x]], 3);
      } else if (planes == 3) {
        for (int32_t x = 0; x < w; ++x) {
          row[3 * x] = l[2 * bytesPerLine + x];
          row[3 * x + 1] = l[bytesPerLine + x];
          row[3 * x + 2] = l[x];
        }
      } else {
        for (int32_t x = 0; x < w; ++x) {
          int index = 0;
          for (int32_t p = 0; p < 4; ++p) index |= ((l[bytesPerLine * p + (x >> 3)] >> (7 - (x & 7))) & 1) << p;
          std::memcpy(row + 3 * x, &header16[index], 3);
        }
      }
    }
    if (!whole) {
      // The data end before this row is whole: the rows after it stay zero. Only a file that
      // gives not one whole row fails.
      if (y == 0) aborting.Set();
      break;
    }
  }
  FinishRows(Bitmap, aborting);
}

std::vector<uint32_t> ReadDCXPageTable(TStream& Stream) {
  std::vector<uint8_t> raw(size_t(kDCXMaxPages) * 4);
  const int64_t got = ReadSome(Stream, raw.data(), int64_t(raw.size()));
  std::vector<uint32_t> offsets;
  for (int64_t i = 0; i + 4 <= got; i += 4) {
    const uint32_t o = LE32(raw.data() + i);
    if (o == 0) break;
    offsets.push_back(o);
  }
  return offsets;
}

std::vector<int64_t> DCXPageSizes(const std::vector<uint32_t>& Offsets, int64_t StreamSize) {
  std::vector<int64_t> sizes;
  for (uint32_t o : Offsets) {
    int64_t next = StreamSize;
    for (uint32_t other : Offsets)
      if (other > o && int64_t(other) < next) next = other;
    sizes.push_back(std::max<int64_t>(next - int64_t(o), 0));
  }
  return sizes;
}

void ReadDCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview) {
  TAbortFlag aborting(Progress);
  const int64_t start = Stream.Position();
  if (!IsDCXStream(Stream)) {
    aborting.Set();
    return;
  }
  Stream.SetPosition(start + 4);
  const std::vector<uint32_t> offsets = ReadDCXPageTable(Stream);
  if (offsets.empty()) {
    aborting.Set();
    return;
  }
  const int32_t index = std::clamp<int32_t>(IOParams.DCX_ImageIndex(), 0, int32_t(offsets.size()) - 1);
  IOParams.SetImageIndex(index);
  const std::vector<int64_t> sizes = DCXPageSizes(offsets, std::max<int64_t>(Stream.Size() - start, 0));
  Stream.SetPosition(start + int64_t(offsets[size_t(index)]));
  ReadPCXStream(Stream, Bitmap, IOParams, sizes[size_t(index)], Progress, Preview);
}

int32_t DCXPageCount(TStream& Stream) {
  const int64_t start = Stream.Position();
  int32_t count = 0;
  if (IsDCXStream(Stream)) {
    Stream.SetPosition(start + 4);
    count = int32_t(ReadDCXPageTable(Stream).size());
  }
  Stream.SetPosition(start);
  return count;
}
