// The raw form of an image: "TIEBITMAPRAW", the palette, size and format, the display settings,
// the rows as held and the alpha channel, all integers little-endian. Layer files keep every
// layer's image in this form.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

constexpr char kMagic[12] = {'T', 'I', 'E', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'};
constexpr int32_t kMaxAlignment = 1024;  // bits; rows are never padded further than this

// The fixed part after the palette: size, format, flags, display settings, alignment.
constexpr int64_t kFixedAfterPalette = 4 + 4 + 1 + 1 + 4 + 8 + 8 + 16 + 1 + 4 + 4;

// Alpha rows are stored 32-bit aligned whatever the alpha channel's own storage.
int64_t AlphaRowLen(int64_t Width) { return RowByteLength(Width, 8, 32); }

// Writes into a caller's buffer or a stream.
class TRawOut {
 public:
  TRawOut(void* Buffer, TStream* Stream) : buf_(static_cast<uint8_t*>(Buffer)), stream_(Stream) {}
  void Write(const void* Data, int64_t Count) {
    if (Count <= 0) return;
    if (buf_) {
      std::memcpy(buf_ + pos_, Data, size_t(Count));
      pos_ += Count;
    } else {
      stream_->WriteBuffer(Data, Count);
    }
  }
  template <typename T>
  void Put(T v) {
    Write(&v, sizeof v);
  }
  // Grows the stream ahead of a large write; a failure here is left to the write itself.
  void Reserve(int64_t Count) {
    if (buf_) return;
    try {
      const int64_t want = stream_->Position() + Count;
      if (stream_->Size() < want) {
        const int64_t pos = stream_->Position();
        stream_->SetSize(want);
        stream_->SetPosition(pos);
      }
    } catch (...) {
    }
  }

 private:
  uint8_t* buf_;
  TStream* stream_;
  int64_t pos_ = 0;
};

// Reads from a buffer of known length or a stream; every read is checked.
class TRawIn {
 public:
  TRawIn(const void* Buffer, int64_t Size, TStream* Stream)
      : buf_(static_cast<const uint8_t*>(Buffer)), size_(Buffer ? std::max<int64_t>(Size, 0) : 0), stream_(Stream) {}
  bool Read(void* Data, int64_t Count) {
    if (Count < 0 || Count > Left()) return false;
    if (Count == 0) return true;
    if (buf_) {
      std::memcpy(Data, buf_ + pos_, size_t(Count));
      pos_ += Count;
      return true;
    }
    return stream_->Read(Data, Count) == Count;
  }
  template <typename T>
  bool Get(T& v) {
    return Read(&v, sizeof v);
  }
  int64_t Left() {
    if (buf_) return size_ - pos_;
    if (!stream_) return 0;
    return std::max<int64_t>(stream_->Size() - stream_->Position(), 0);
  }

 private:
  const uint8_t* buf_;
  int64_t size_;
  int64_t pos_ = 0;
  TStream* stream_;
};

}  // namespace

int64_t TIEBitmap::CalcRAWSize() {
  const int64_t rows = RowByteLength(fWidth, fBitCount, fBitAlignment) * fHeight;
  int64_t size = 12 + 4 + 4 + 3 * int64_t(fRGBPaletteLen) + kFixedAfterPalette + rows + 1;
  if (fAlphaChannel) size += AlphaRowLen(fWidth) * fHeight + 1;
  return size;
}

void TIEBitmap::SaveRAWToBufferOrStream(void* Buffer, TStream* Stream) {
  if (!Buffer && !Stream) return;
  TRawOut out(Buffer, Stream);
  out.Write(kMagic, 12);
  out.Put<int32_t>(0);
  out.Put<int32_t>(fRGBPaletteLen);
  out.Write(fRGBPalette.get(), int64_t(fRGBPaletteLen) * 3);
  out.Put<int32_t>(fWidth);
  out.Put<int32_t>(fHeight);
  out.Put<uint8_t>(uint8_t(IsEmpty() ? ienull : fPixelFormat));
  out.Put<uint8_t>(fFull ? 1 : 0);
  out.Put<int32_t>(fPaletteUsed);
  out.Put<double>(fBlackValue);
  out.Put<double>(fWhiteValue);
  for (int32_t c : fChannelOffset) out.Put<int32_t>(c);
  out.Put<uint8_t>(fEnableChannelOffset ? 1 : 0);
  out.Put<int32_t>(fContrast);
  out.Put<int32_t>(fBitAlignment);

  // Rows with the row length the alignment gives, whatever the storage's own padding.
  const int64_t rowLen = RowByteLength(fWidth, fBitCount, fBitAlignment);
  out.Reserve(rowLen * fHeight);
  std::vector<uint8_t> row(size_t(std::max<int64_t>(rowLen, 0)));
  const size_t held = size_t(std::min<int64_t>(rowLen, fRowLen));
  for (int32_t y = 0; y < fHeight; ++y) {
    const void* p = ScanLine(y);
    if (p) std::memcpy(row.data(), p, held);
    out.Write(row.data(), rowLen);
  }
  ReleaseRows();

  TIEBitmap* alpha = fAlphaChannel.get();
  out.Put<uint8_t>(alpha ? 1 : 0);
  if (!alpha) return;
  const int64_t aLen = AlphaRowLen(fWidth);
  out.Reserve(aLen * fHeight);
  std::vector<uint8_t> arow(static_cast<size_t>(aLen));
  for (int32_t y = 0; y < fHeight; ++y) {
    std::fill(arow.begin(), arow.end(), uint8_t(255));
    const void* p = y < alpha->Height() ? alpha->ScanLine(y) : nullptr;
    if (p) std::memcpy(arow.data(), p, size_t(std::min(alpha->Width(), fWidth)));
    out.Write(arow.data(), aLen);
  }
  alpha->ReleaseRows();
  out.Put<uint8_t>(alpha->Full() ? 1 : 0);
}

bool TIEBitmap::LoadRAWFromBufferOrStream(const void* Buffer, int64_t BufferSize, TStream* Stream) {
  if (!Buffer && !Stream) return false;
  if (Buffer && FreesStorageOf(Buffer, BufferSize)) {
    // A form held in this image's own storage, which the load frees: it is read from a copy.
    const auto* b = static_cast<const uint8_t*>(Buffer);
    const std::vector<uint8_t> copy(b, b + BufferSize);
    return LoadRAWFromBufferOrStream(copy.data(), int64_t(copy.size()), nullptr);
  }
  if (!Buffer && FreesStorageOf(*Stream)) {
    // A stream over this image's own storage: the rest of it is read from a copy, and the stream
    // then stands after what the load took.
    const int64_t start = Stream->Position();
    TMemoryStream copy;
    const int64_t rest = Stream->Size() - start;
    if (rest > 0) copy.CopyFrom(*Stream, rest);
    copy.SetPosition(0);
    const bool ok = LoadRAWFromBufferOrStream(nullptr, 0, &copy);
    Stream->SetPosition(start + copy.Position());
    return ok;
  }
  TRawIn in(Buffer, BufferSize, Stream);
  char magic[12];
  if (!in.Read(magic, 12) || std::memcmp(magic, kMagic, 12) != 0) return false;
  auto fail = [this] {
    FreeImage(true);
    return false;
  };

  int32_t version = 0, paletteLen = 0;
  if (!in.Get(version) || version < 0 || !in.Get(paletteLen) || paletteLen < 0) return fail();
  if (int64_t(paletteLen) * 3 > in.Left()) return fail();
  std::vector<TRGB> palette(static_cast<size_t>(paletteLen));
  if (!in.Read(palette.data(), int64_t(paletteLen) * 3)) return fail();

  int32_t w = 0, h = 0, paletteUsed = 0, offsets[4] = {}, contrast = 0, alignment = 0;
  uint8_t format = 0, full = 0, enableOffsets = 0;
  double black = 0, white = 0;
  if (!in.Get(w) || !in.Get(h) || !in.Get(format) || !in.Get(full) || !in.Get(paletteUsed) || !in.Get(black) ||
      !in.Get(white) || !in.Read(offsets, sizeof offsets) || !in.Get(enableOffsets) || !in.Get(contrast) ||
      !in.Get(alignment))
    return fail();
  const bool empty = w == 0 && h == 0 && format == ienull;
  if (!empty && (format < ie1g || format > ie32RGB || !IEPixelsWithinLimit(w, h))) return fail();
  if (alignment <= 0 || alignment % 8 != 0 || alignment > kMaxAlignment) return fail();
  const TIEPixelFormat pf = TIEPixelFormat(format);
  const int64_t rowLen = empty ? 0 : RowByteLength(w, IEBitsOf(pf), alignment);
  if (rowLen * h + 1 > in.Left()) return fail();  // the rows and the has-alpha byte

  FreeImage(true);
  SetBitAlignment(alignment);  // applied where the storage keeps an alignment of its own
  if (!empty && !Allocate(w, h, pf)) return fail();
  for (int32_t i = 0; i < std::min(paletteLen, fRGBPaletteLen); ++i) SetPalette(i, palette[size_t(i)]);
  fPaletteUsed = paletteUsed;
  fBlackValue = black;
  fWhiteValue = white;
  std::memcpy(fChannelOffset, offsets, sizeof offsets);
  fEnableChannelOffset = enableOffsets != 0;
  fContrast = contrast;

  // Rows with the stored row length; the pixel bytes go into the image's own rows.
  std::vector<uint8_t> row(static_cast<size_t>(rowLen));
  const size_t pixelBytes = size_t((int64_t(w) * IEBitsOf(pf) + 7) / 8);
  for (int32_t y = 0; y < h; ++y) {
    if (!in.Read(row.data(), rowLen)) return fail();
    if (void* p = ScanLine(y)) std::memcpy(p, row.data(), pixelBytes);
  }
  ReleaseRows();
  fFull = full != 0;

  uint8_t hasAlpha = 0;
  if (!in.Get(hasAlpha)) return fail();
  if (hasAlpha == 0 || empty) {
    fAlphaChannel.reset();
    return true;
  }
  const int64_t aLen = AlphaRowLen(w);
  if (aLen * h + 1 > in.Left()) return fail();
  TIEBitmap* alpha = AlphaChannel();
  if (!alpha || alpha->Width() != w || alpha->Height() != h) return fail();
  std::vector<uint8_t> arow(static_cast<size_t>(aLen));
  for (int32_t y = 0; y < h; ++y) {
    if (!in.Read(arow.data(), aLen)) return fail();
    if (void* p = alpha->ScanLine(y)) std::memcpy(p, arow.data(), size_t(w));
  }
  alpha->ReleaseRows();
  uint8_t alphaFull = 0;
  if (!in.Get(alphaFull)) return fail();
  alpha->SetFull(alphaFull != 0);
  return true;
}
