#include "codecs/psd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/jpeg.h"
#include "codecs/packbits.h"
#include "codecs/rasterread.h"
#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/streams.h"

namespace {

constexpr int32_t kBufferSize = 65536;
constexpr int32_t kHeaderSize = 26;
// A layer record without channels, mask or name: rectangle, channel count, blend data, extra length.
constexpr int64_t kMinLayerRecord = 16 + 2 + 16 + 4;
constexpr int64_t kThumbnailHeader = 28;

// Big-endian reads that remember a short read instead of raising.
class TPsdInput {
 public:
  explicit TPsdInput(TStream& Stream) : fStream(Stream), fSize(Stream.Size()) {}
  int64_t Pos() { return fStream.Position(); }
  int64_t Size() const { return fSize; }
  int64_t Left() { return std::max<int64_t>(fSize - Pos(), 0); }
  void Seek(int64_t Pos) { fStream.SetPosition(std::min(Pos, fSize)); }
  bool Ok() const { return fOk; }
  bool Bytes(void* Dest, int64_t Count) {
    if (Count > 0 && fStream.Read(Dest, Count) != Count) fOk = false;
    return fOk;
  }
  uint8_t U8() {
    uint8_t b[1] = {0};
    Bytes(b, 1);
    return b[0];
  }
  uint16_t U16() {
    uint8_t b[2] = {0, 0};
    Bytes(b, 2);
    return uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t U32() {
    uint8_t b[4] = {0, 0, 0, 0};
    Bytes(b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }

 private:
  TStream& fStream;
  int64_t fSize;
  bool fOk = true;
};

// How the document's channels become an image.
struct TPsdLayout {
  TIEPixelFormat Format = ienull;
  int32_t Depth = 8;
  int32_t ColorChannels = 0;
  bool AlphaChannel = false;  // channel ColorChannels (or ID -1) is transparency
  int32_t TransparentIndex = -1;
};

// The layout of a depth and colour mode, or false for those that are not decoded.
bool LayoutOf(int32_t Depth, int32_t Mode, TPsdLayout& L) {
  L.Depth = Depth;
  if (Depth == 1) {
    if (Mode != 0) return false;
    L = {ie1g, 1, 1, false};
    return true;
  }
  if (Depth != 8 && Depth != 16) return false;
  const bool eight = Depth == 8;
  switch (Mode) {
    case 1: L.Format = eight ? ie8g : ie16g; L.ColorChannels = 1; break;
    case 8: L.Format = eight ? ie8g : ie16g; L.ColorChannels = 1; break;
    case 7:
      if (!eight) return false;
      L.Format = ie8g;
      L.ColorChannels = 1;
      break;
    case 2:
      if (!eight) return false;
      L.Format = ie8p;
      L.ColorChannels = 1;
      return true;
    case 3: L.Format = eight ? ie24RGB : ie48RGB; L.ColorChannels = 3; break;
    case 4: L.Format = ieCMYK; L.ColorChannels = 4; break;
    case 9: L.Format = ieCIELab; L.ColorChannels = 3; break;
    default: return false;
  }
  L.AlphaChannel = true;
  return true;
}

int64_t RowBytesOf(int64_t Width, int32_t Depth) { return (Width * Depth + 7) / 8; }

// Writes one stored row of channel Channel (an index of the merged image, or a layer's channel ID)
// into row y of Image. Channels the layout does not use are ignored.
void PlaceRow(TIEBitmap& Image, const TPsdLayout& L, int32_t Channel, int32_t y, const uint8_t* Src) {
  const int32_t w = Image.Width();
  const int32_t step = L.Depth == 16 ? 2 : 1;  // 16-bit samples: the high byte comes first
  if ((Channel == -1 || Channel == L.ColorChannels) && L.AlphaChannel) {
    // A channel that cannot be had was refused before the rows; a layer's rows go without it.
    TIEBitmap* alpha = Image.AlphaChannel();
    if (!alpha) return;
    auto* a = static_cast<uint8_t*>(alpha->ScanLine(y));
    for (int32_t x = 0; x < w; ++x) a[x] = Src[x * step];
    return;
  }
  if (Channel < 0 || Channel >= L.ColorChannels) return;
  auto* row = static_cast<uint8_t*>(Image.ScanLine(y));
  switch (L.Format) {
    case ie1g:
      for (int64_t i = 0; i < RowBytesOf(w, 1); ++i) row[i] = uint8_t(~Src[i]);
      break;
    case ie8p:
      std::memcpy(row, Src, size_t(w));
      if (L.TransparentIndex >= 0) {
        if (TIEBitmap* alpha = Image.AlphaChannel()) {
          auto* a = static_cast<uint8_t*>(alpha->ScanLine(y));
          for (int32_t x = 0; x < w; ++x) a[x] = Src[x] == L.TransparentIndex ? 0 : 255;
        }
      }
      break;
    case ie8g:
      for (int32_t x = 0; x < w; ++x) row[x] = Src[x * step];
      break;
    case ie16g:
      for (int32_t x = 0; x < w; ++x) {
        row[2 * x] = Src[2 * x + 1];
        row[2 * x + 1] = Src[2 * x];
      }
      break;
    case ie24RGB: {
      uint8_t* d = row + (2 - Channel);  // stored blue, green, red
      for (int32_t x = 0; x < w; ++x) d[3 * x] = Src[x];
      break;
    }
    case ie48RGB: {
      uint8_t* d = row + 2 * Channel;  // little-endian words, red first
      for (int32_t x = 0; x < w; ++x) {
        d[6 * x] = Src[2 * x + 1];
        d[6 * x + 1] = Src[2 * x];
      }
      break;
    }
    case ieCMYK: {
      uint8_t* d = row + Channel;
      for (int32_t x = 0; x < w; ++x) d[4 * x] = Src[x * step];
      break;
    }
    case ieCIELab: {
      uint8_t* d = row + Channel;
      const uint8_t shift = Channel == 0 ? 0 : 128;  // a and b are signed around 0
      for (int32_t x = 0; x < w; ++x) d[3 * x] = uint8_t(Src[x * step] - shift);
      break;
    }
    default: break;
  }
}

// Decodes the rows of one channel from the input. Counts: the PackBits byte count of each row, or
// nullptr for raw rows. Image nullptr consumes the rows without placing them. False when the data
// ended or a row was damaged (the rows before it are placed).
bool ReadChannelRows(TPsdInput& In, TIEBitmap* Image, const TPsdLayout& L, int32_t Channel, int32_t Width,
                     int32_t Height, const uint16_t* Counts, std::vector<uint8_t>& Packed, std::vector<uint8_t>& Row,
                     TProgressRec* Progress) {
  const int64_t rowBytes = RowBytesOf(Width, L.Depth);
  Row.assign(size_t(rowBytes), 0);
  for (int32_t y = 0; y < Height; ++y) {
    if (Counts) {
      // A row whose runs do not fill it is kept as far as it goes, and ends the channel.
      const int64_t count = Counts[y];
      if (int64_t(Packed.size()) < count) Packed.resize(size_t(count));
      if (count > In.Left() || !In.Bytes(Packed.data(), count)) return false;
      const int64_t got = PackBitsDecode(Packed.data(), count, Row.data(), rowBytes);
      std::fill(Row.begin() + got, Row.end(), 0);
      if (Image) PlaceRow(*Image, L, Channel, y, Row.data());
      if (got != rowBytes) return false;
    } else {
      if (rowBytes > In.Left() || !In.Bytes(Row.data(), rowBytes)) return false;
      if (Image) PlaceRow(*Image, L, Channel, y, Row.data());
    }
    if (Progress) {
      const int32_t before = ClampTrunc(Progress->val * Progress->per1);
      ++Progress->val;
      const int32_t after = ClampTrunc(Progress->val * Progress->per1);
      if (Progress->fOnProgress && after != before) Progress->fOnProgress(Progress->Sender, after);
      if (Progress->Aborting && *Progress->Aborting) return false;
    }
  }
  return true;
}

// Reads a table of Count 16-bit row byte counts, when the input holds it.
bool ReadCounts(TPsdInput& In, int64_t Count, std::vector<uint16_t>& Counts) {
  if (Count * 2 > In.Left()) return false;
  std::vector<uint8_t> raw(size_t(Count * 2));
  if (!In.Bytes(raw.data(), Count * 2)) return false;
  Counts.resize(size_t(Count));
  for (int64_t i = 0; i < Count; ++i) Counts[size_t(i)] = uint16_t(raw[size_t(2 * i)] << 8 | raw[size_t(2 * i + 1)]);
  return true;
}

// Image resources: resolution, IPTC, thumbnail, ICC profile, transparent index, XMP.
void ReadResources(TPsdInput& In, int64_t End, TIOParamsVals& IOParams, TPsdLayout& L, bool& HasThumbnail) {
  while (In.Pos() < End && In.Ok()) {
    if (In.Pos() & 1) In.U8();
    uint8_t sig[4] = {};
    if (End - In.Pos() < 12 || !In.Bytes(sig, 4) || std::memcmp(sig, "8BIM", 4) != 0) break;
    const uint16_t id = In.U16();
    const uint8_t nameLength = In.U8();
    In.Seek(In.Pos() + nameLength + ((nameLength & 1) ? 0 : 1));  // name padded to an even size
    const int64_t size = In.U32();
    if (!In.Ok() || size < 1 || size > End - In.Pos()) break;
    const int64_t next = In.Pos() + size + (size & 1);
    const bool used = id == 1005 || id == 1028 || id == 1036 || id == 1039 || id == 1047 || id == 1060;
    std::vector<uint8_t> data(used ? size_t(size) : 0);
    if (used && !In.Bytes(data.data(), size)) break;
    const uint8_t* d = data.data();
    switch (id) {
      case 1005:
        if (size >= 12) {
          IOParams.SetDpiX(int32_t((uint32_t(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3]) >> 16));
          IOParams.SetDpiY(int32_t((uint32_t(d[8]) << 24 | d[9] << 16 | d[10] << 8 | d[11]) >> 16));
        }
        break;
      case 1028: IOParams.IPTC_Info().LoadFromStandardBuffer(d, int32_t(size)); break;
      case 1036:
        if (size > kThumbnailHeader) {
          TIEMemStream jpeg(d + kThumbnailHeader, size - kThumbnailHeader);
          TIOParamsVals own;
          std::atomic<bool> failed{false};
          TProgressRec progress;
          progress.Aborting = &failed;
          TIEBitmap& thumb = IOParams.CreateEXIF_Bitmap();
          ReadJpegStream(jpeg, nullptr, thumb, own, progress, false, false, false, false, true, true, -1, false);
          HasThumbnail = !failed && !thumb.IsEmpty();
          if (!HasThumbnail) IOParams.FreeEXIF_Bitmap();
        }
        break;
      case 1039: IOParams.InputICCProfile().LoadFromBuffer(d, int32_t(size)); break;
      case 1047:
        if (size >= 2) L.TransparentIndex = d[0] << 8 | d[1];
        break;
      case 1060: IOParams.XMP_Info.assign(reinterpret_cast<const char*>(d), size_t(size)); break;
      default: break;
    }
    In.Seek(next);
  }
  In.Seek(End);
}

struct TChannelInfo {
  int32_t Id = 0;
  int64_t Length = 0;
};

struct TLayerRecord {
  int64_t Top = 0, Left = 0, Bottom = 0, Right = 0;
  std::vector<TChannelInfo> Channels;
  int64_t MaskTop = 0, MaskLeft = 0, MaskBottom = 0, MaskRight = 0;
  TIELayer* Layer = nullptr;
  TIELayer* Mask = nullptr;
};

// The drawing operation of a layer's blend mode key; modes without one (dissolve, the linear and
// vivid lights, pass-through and others) are drawn as normal.
TIERenderOperation PsdBlendOperation(const uint8_t* Key) {
  static constexpr struct {
    char Key[5];
    TIERenderOperation Operation;
  } kModes[] = {
      {"dark", ielMIN},     {"lite", ielMAX},      {"mul ", ielMul},        {"scrn", ielScreen},
      {"over", ielOverlay}, {"sLit", ielSoftLight}, {"hLit", ielHardLight},  {"div ", ielColorEdge},
      {"idiv", ielColorBurn}, {"diff", ielSub},     {"smud", ielExclusion},  {"lddg", ielAdd},
      {"lbrn", ielSubtractive}, {"hue ", ielHue}, {"sat ", ielSaturation}, {"colr", ielColor},
      {"lum ", ielLuminosity},
  };
  for (const auto& m : kModes)
    if (std::memcmp(Key, m.Key, 4) == 0) return m.Operation;
  return ielNormal;
}

bool ReadLayerRecord(TPsdInput& In, int64_t End, TLayerRecord& R, TIELayer& Layer) {
  if (End - In.Pos() < kMinLayerRecord) return false;
  R.Top = int32_t(In.U32());
  R.Left = int32_t(In.U32());
  R.Bottom = int32_t(In.U32());
  R.Right = int32_t(In.U32());
  const int32_t channels = In.U16();
  if (int64_t(channels) * 6 > End - In.Pos()) return false;
  for (int32_t c = 0; c < channels; ++c) {
    TChannelInfo ch;
    ch.Id = int16_t(In.U16());
    ch.Length = In.U32();
    R.Channels.push_back(ch);
  }
  uint8_t blend[8] = {};
  In.Bytes(blend, 8);  // signature and blend mode key
  Layer.Operation = PsdBlendOperation(blend + 4);
  Layer.Transparency = In.U8();
  const uint8_t clipping = In.U8(), flags = In.U8();
  In.U8();
  Layer.Visible = (flags & 2) == 0;
  Layer.Cropped = clipping == 0;
  Layer.PosX = int32_t(R.Left);
  Layer.PosY = int32_t(R.Top);
  const int64_t extra = In.U32();
  const int64_t extraStart = In.Pos(), extraEnd = extraStart + extra;
  if (!In.Ok() || extra > End - extraStart) return false;
  const int64_t maskLength = In.U32();
  const int64_t maskStart = In.Pos();
  if (maskLength > extraEnd - maskStart) return false;
  if (maskLength >= 16) {
    R.MaskTop = int32_t(In.U32());
    R.MaskLeft = int32_t(In.U32());
    R.MaskBottom = int32_t(In.U32());
    R.MaskRight = int32_t(In.U32());
  }
  In.Seek(maskStart + maskLength);
  const int64_t rangesLength = In.U32();
  if (rangesLength > extraEnd - In.Pos()) return false;
  In.Seek(In.Pos() + rangesLength);
  const uint8_t nameLength = In.U8();
  if (nameLength > extraEnd - In.Pos()) return false;
  Layer.Name.resize(nameLength);
  In.Bytes(Layer.Name.data(), nameLength);
  In.Seek(extraEnd);  // the additional layer information is not used
  return In.Ok();
}

// The most bytes one byte of raw (Compression 0) or PackBits (1) data gives: a PackBits run of two
// bytes gives at most 128.
int64_t MaxExpansionOf(uint16_t Compression) { return Compression == 1 ? 64 : 1; }

// Reads one channel of a layer into its image (or its mask's), then moves to the channel's end.
// ZIP-compressed channels (2 and 3) are not decoded and give nothing.
void ReadLayerChannel(TPsdInput& In, int64_t End, const TLayerRecord& R, const TChannelInfo& Ch, const TPsdLayout& L,
                      std::vector<uint8_t>& Packed, std::vector<uint8_t>& Row) {
  const int64_t start = In.Pos();
  const int64_t channelEnd = std::min(start + Ch.Length, End);
  const uint16_t compression = Ch.Length >= 2 ? In.U16() : 2;
  TIELayer* target = Ch.Id == -2 ? R.Mask : R.Layer;
  const int64_t w = Ch.Id == -2 ? R.MaskRight - R.MaskLeft : R.Right - R.Left;
  const int64_t h = Ch.Id == -2 ? R.MaskBottom - R.MaskTop : R.Bottom - R.Top;
  std::vector<uint16_t> counts;
  if (target && compression <= 1 && IEPixelsWithinLimit(w, h) &&
      (compression == 0 || (h * 2 <= channelEnd - In.Pos() && ReadCounts(In, h, counts))) &&
      rasterread::DataCanFill(RowBytesOf(w, L.Depth) * h, channelEnd - In.Pos(), MaxExpansionOf(compression))) {
    TPsdLayout layout = L;
    if (Ch.Id == -2) {
      layout.Format = ie8g;
      layout.ColorChannels = 1;
      layout.AlphaChannel = false;
      layout.TransparentIndex = -1;
    }
    TIEBitmap& image = *target->Bitmap;
    const bool allocated = (image.Width() == w && image.Height() == h && image.PixelFormat() == layout.Format) ||
                           image.Allocate(int32_t(w), int32_t(h), layout.Format);
    if (allocated)
      ReadChannelRows(In, &image, layout, Ch.Id == -2 ? 0 : Ch.Id, int32_t(w), int32_t(h),
                      compression == 1 ? counts.data() : nullptr, Packed, Row, nullptr);
  }
  In.Seek(channelEnd);
}

// The layer and mask section: records, then every layer's channel data.
bool ReadLayers(TPsdInput& In, int64_t SectionEnd, const TPsdLayout& L, bool LoadLayers, TIELayerList* Layers,
                TProgressRec& Progress) {
  const int64_t infoLength = In.U32();
  const int64_t infoEnd = In.Pos() + infoLength;
  if (!In.Ok() || infoLength > SectionEnd - (In.Pos())) return false;
  if (infoLength < 2) return true;
  const int32_t count = std::abs(int32_t(int16_t(In.U16())));
  const bool read = Layers && (count <= 1 || LoadLayers);
  if (!read || count == 0) return true;
  if (count * kMinLayerRecord > infoEnd - In.Pos()) return false;
  std::vector<TLayerRecord> records(static_cast<size_t>(count));
  const size_t first = Layers->size();
  for (TLayerRecord& r : records) {
    auto layer = std::make_unique<TIELayer>();
    if (!ReadLayerRecord(In, infoEnd, r, *layer)) return false;
    r.Layer = layer.get();
    Layers->push_back(std::move(layer));
    for (const TChannelInfo& ch : r.Channels)
      if (ch.Id == -2 && !r.Mask) {
        auto mask = std::make_unique<TIELayer>();
        mask->IsMask = true;
        mask->Visible = false;
        mask->PosX = int32_t(r.MaskLeft);
        mask->PosY = int32_t(r.MaskTop);
        r.Mask = mask.get();
        Layers->push_back(std::move(mask));
      }
  }
  std::vector<uint8_t> packed, row;
  for (int32_t i = 0; i < count; ++i) {
    for (const TChannelInfo& ch : records[size_t(i)].Channels) {
      if (ch.Length > infoEnd - In.Pos()) return false;
      ReadLayerChannel(In, infoEnd, records[size_t(i)], ch, L, packed, row);
    }
    if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, ClampTrunc(double(i + 1) / count * 100));
  }
  // Layers without pixels go, with the mask that follows them.
  for (size_t i = first; i < Layers->size();) {
    TIELayer& layer = *(*Layers)[i];
    if (!layer.IsMask && layer.Bitmap->IsEmpty()) {
      const bool maskFollows = i + 1 < Layers->size() && (*Layers)[i + 1]->IsMask;
      Layers->erase(Layers->begin() + long(i), Layers->begin() + long(i + (maskFollows ? 2 : 1)));
    } else {
      ++i;
    }
  }
  return true;
}

// The merged image: every channel's rows, planar, raw or PackBits.
bool ReadMerged(TPsdInput& In, TIEBitmap& Image, const TPsdLayout& L, int32_t Channels, int32_t Width, int32_t Height,
                TProgressRec& Progress) {
  const uint16_t compression = In.U16();
  if (!In.Ok() || compression > 1) return false;
  std::vector<uint16_t> counts;
  if (compression == 1 && !ReadCounts(In, int64_t(Channels) * Height, counts)) return false;
  // Channels past the colour and alpha channels are not needed and end the data.
  const int32_t used = std::min(Channels, L.ColorChannels + (L.AlphaChannel ? 1 : 0));
  // The cost of the image is bounded by the data, checked before the image is allocated: PackBits
  // data must be able to give every channel used; raw data give the whole rows of the first channel
  // they hold, and the image is allocated for those rows only.
  const int64_t rowBytes = RowBytesOf(Width, L.Depth);
  if (compression == 1 ? !rasterread::DataCanFill(rowBytes * Height * used, In.Left(), MaxExpansionOf(compression))
                       : (Height = rasterread::RowsPresent(In.Left(), rowBytes, Height)) == 0)
    return false;
  if (!rasterread::AllocateZeroed(Image, Width, Height, L.Format)) return false;
  // The transparency needs its channel: one that cannot be had fails the read.
  if (((L.AlphaChannel && used > L.ColorChannels) || L.TransparentIndex >= 0) && !Image.AlphaChannel()) return false;
  Progress.per1 = 100.0 / (double(used) * Height);
  Progress.val = 0;
  std::vector<uint8_t> packed, row;
  for (int32_t c = 0; c < used; ++c) {
    const uint16_t* rowCounts = compression == 1 ? counts.data() + int64_t(c) * Height : nullptr;
    // Data that end or go bad keep the rows decoded; not one row is a failure.
    if (!ReadChannelRows(In, &Image, L, c, Width, Height, rowCounts, packed, row, &Progress)) return Progress.val > 0;
  }
  return true;
}

}  // namespace

void ReadPSDStream(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool LoadLayers, TIELayerList* Layers) {
  std::atomic<bool> ownFlag{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : ownFlag;
  if (Progress.fOnProgress) Progress.fOnProgress(Progress.Sender, 0);
  TIEBufferedReadStream buffered(Stream, kBufferSize);
  TPsdInput in(buffered);

  uint8_t h[kHeaderSize];
  if (!in.Bytes(h, kHeaderSize) || std::memcmp(h, "8BPS", 4) != 0) {
    aborting = true;
    return;
  }
  auto be16 = [&](int32_t o) { return int32_t(h[o] << 8 | h[o + 1]); };
  auto be32 = [&](int32_t o) { return int64_t(uint32_t(h[o]) << 24 | uint32_t(h[o + 1]) << 16 | h[o + 2] << 8 | h[o + 3]); };
  const int32_t version = be16(4), channels = be16(12), depth = be16(22), mode = be16(24);
  const int64_t height = be32(14), width = be32(18);
  TPsdLayout layout;
  if (version != 1 || channels < 1 || channels > 24 || depth < 1 || depth > 16 || mode >= 10 ||
      !LayoutOf(depth, mode, layout) || channels < layout.ColorChannels || width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) {
    aborting = true;
    return;
  }
  IOParams.SetImageCount(1);
  IOParams.Width = IOParams.OriginalWidth = int32_t(width);
  IOParams.Height = IOParams.OriginalHeight = int32_t(height);
  IOParams.BitsPerSample = depth;
  IOParams.SamplesPerPixel = channels;
  IOParams.SetDpiX(96);
  IOParams.SetDpiY(96);

  // Colour mode data: the palette of indexed images; a grey ramp when the document has none.
  const int64_t modeLength = in.U32();
  if (!in.Ok() || modeLength > in.Left()) {
    aborting = true;
    return;
  }
  std::vector<TRGB> palette(256);
  for (int32_t i = 0; i < 256; ++i) palette[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
  if (modeLength == 768) {
    uint8_t p[768];
    in.Bytes(p, 768);
    for (int32_t i = 0; i < 256; ++i) palette[size_t(i)] = CreateRGB(p[i], p[256 + i], p[512 + i]);
  } else {
    in.Seek(in.Pos() + modeLength);
  }

  const int64_t resourcesLength = in.U32();
  if (!in.Ok() || resourcesLength > in.Left()) {
    aborting = true;
    return;
  }
  bool hasThumbnail = false;
  ReadResources(in, in.Pos() + resourcesLength, IOParams, layout, hasThumbnail);
  if (!Bitmap) return;

  // A platform bitmap cannot hold every format read here: decode into an image of our own.
  std::unique_ptr<TIEBitmap> own;
  TIEBitmap* image = Bitmap;
  if (Bitmap->Location() == ieTBitmap) {
    own = std::make_unique<TIEBitmap>();
    image = own.get();
  }
  if (IOParams.GetThumbnail() && hasThumbnail) {
    if (!Bitmap->Assign(IOParams.EXIF_Bitmap())) aborting = true;
    return;
  }
  if (!IEPixelsWithinLimit(width, height)) {
    aborting = true;
    return;
  }

  const int64_t sectionLength = in.U32();
  const int64_t sectionEnd = in.Pos() + sectionLength;
  if (!in.Ok() || sectionLength > in.Left()) {
    aborting = true;
    return;
  }
  const size_t layersBefore = Layers ? Layers->size() : 0;
  if (sectionLength > 0 && !ReadLayers(in, sectionEnd, layout, LoadLayers, Layers, Progress)) {
    aborting = true;
    if (Layers) Layers->resize(layersBefore);  // no half-read layers
  }
  in.Seek(sectionEnd);
  const bool layersLoaded = LoadLayers && Layers && Layers->size() > layersBefore;

  if (!layersLoaded) {
    if (!ReadMerged(in, *image, layout, channels, int32_t(width), int32_t(height), Progress)) aborting = true;
    if (image->PixelFormat() == ie8p)
      for (int32_t i = 0; i < 256; ++i) image->SetPalette(i, palette[size_t(i)]);
  }
  if (Layers)
    for (size_t i = layersBefore; i < Layers->size(); ++i)
      if ((*Layers)[i]->Bitmap->PixelFormat() == ie8p)
        for (int32_t k = 0; k < 256; ++k) (*Layers)[i]->Bitmap->SetPalette(k, palette[size_t(k)]);

  // Colour management stays off: the profile is kept in the record and not applied.
  if (!IOParams.IsNativePixelFormat) {
    if (Layers)
      for (size_t i = layersBefore; i < Layers->size(); ++i) {
        TIEBitmap& b = *(*Layers)[i]->Bitmap;
        if (!(*Layers)[i]->IsMask && !b.IsEmpty() && b.PixelFormat() != ie1g) b.SetPixelFormat(ie24RGB);
      }
    if (!image->IsEmpty() && image->PixelFormat() != ie1g && !image->SetPixelFormat(ie24RGB)) aborting = true;
  }
  image->ReleaseRows();
  if (image->StorageFailed()) aborting = true;
  if (own && !Bitmap->Assign(own.get())) aborting = true;
}

std::unique_ptr<TIEBitmap> PSDLayerAlphaOnCanvas(TIELayer& Layer, int32_t Width, int32_t Height) {
  TIEBitmap& source = *Layer.Bitmap;
  if (source.IsEmpty() || !IEPixelsWithinLimit(Width, Height)) return nullptr;
  // A layer without transparency that covers the canvas leaves the image opaque.
  if (!source.HasAlphaChannel() && Layer.PosX <= 0 && Layer.PosY <= 0 &&
      int64_t(Layer.PosX) + source.Width() >= Width && int64_t(Layer.PosY) + source.Height() >= Height)
    return nullptr;
  auto canvas = std::make_unique<TIEBitmap>();
  if (!canvas->Allocate(Width, Height, ie8g)) return nullptr;
  TIEBitmap* alpha = source.AlphaChannel();
  if (!alpha) return nullptr;
  // The part of the layer that lies on the canvas; the rest of the canvas stays 0 (transparent).
  const int64_t x0 = std::max<int64_t>(Layer.PosX, 0), y0 = std::max<int64_t>(Layer.PosY, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(Layer.PosX) + source.Width(), Width);
  const int64_t y1 = std::min<int64_t>(int64_t(Layer.PosY) + source.Height(), Height);
  for (int64_t y = y0; y < y1; ++y) {
    const auto* s = static_cast<const uint8_t*>(alpha->ScanLine(int32_t(y - Layer.PosY)));
    auto* d = static_cast<uint8_t*>(canvas->ScanLine(int32_t(y)));
    if (x1 > x0) std::memcpy(d + x0, s + (x0 - Layer.PosX), size_t(x1 - x0));
  }
  return canvas;
}
