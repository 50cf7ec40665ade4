#include "codecs/rawpixels.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/rasterread.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"

namespace {

using namespace rasterread;

// The widest row padding accepted, in bits; it keeps every offset of the data well inside 64 bits.
constexpr int32_t kMaxRowAlign = 65536;

// Data cut short are read when they hold at least this share (1 / kShortDataShare) of the layout.
constexpr int64_t kShortDataShare = 16;

// What one sample of a pixel stands for.
enum class TRole : uint8_t { Grey, Red, Green, Blue, Alpha };

// The layout the parameter record describes, checked.
struct TRawLayout {
  int32_t Width = 0, Height = 0;
  int32_t Bits = 0;          // 1, 8 or 16
  int32_t Samples = 0;       // a pixel
  int32_t Planes = 1;        // 1 interleaved, Samples planar
  int32_t PlaneSamples = 0;  // samples a pixel within one plane
  bool Text = false, Hex = false;
  int64_t DataBits = 0;  // bits of the samples of one plane row
  int64_t RowBits = 0;   // the same with the row padding (binary data)
  TRole Roles[4] = {};
  bool Alpha = false;
  TIEPixelFormat Format = ie24RGB;
};

// False when the record asks for a layout this reader cannot decode.
bool ChooseLayout(const TIOParamsVals& P, TRawLayout& L) {
  L.Width = P.Width;
  L.Height = P.Height;
  L.Bits = P.BitsPerSample;
  L.Samples = P.SamplesPerPixel;
  if (L.Bits != 1 && L.Bits != 8 && L.Bits != 16) return false;
  if (L.Samples < 1 || L.Samples > 4 || (L.Bits == 1 && L.Samples != 1)) return false;
  if (P.BMPRAW_ChannelOrder != coRGB && P.BMPRAW_ChannelOrder != coBGR) return false;
  if (P.BMPRAW_Planes != plInterleaved && P.BMPRAW_Planes != plPlanar) return false;
  if (P.BMPRAW_DataFormat != dfBinary && P.BMPRAW_DataFormat != dfTextDecimal && P.BMPRAW_DataFormat != dfTextHex)
    return false;
  if (P.BMPRAW_RowAlign < 1 || P.BMPRAW_RowAlign > kMaxRowAlign || P.BMPRAW_HeaderSize < 0) return false;
  L.Planes = P.BMPRAW_Planes == plPlanar ? L.Samples : 1;
  L.PlaneSamples = L.Samples / L.Planes;
  L.Text = P.BMPRAW_DataFormat != dfBinary;
  L.Hex = P.BMPRAW_DataFormat == dfTextHex;
  L.DataBits = int64_t(L.Width) * L.PlaneSamples * L.Bits;
  L.RowBits = (L.DataBits + P.BMPRAW_RowAlign - 1) / P.BMPRAW_RowAlign * P.BMPRAW_RowAlign;
  if (L.Samples <= 2) {
    L.Roles[0] = TRole::Grey;
  } else {
    const bool bgr = P.BMPRAW_ChannelOrder == coBGR;
    L.Roles[0] = bgr ? TRole::Blue : TRole::Red;
    L.Roles[1] = TRole::Green;
    L.Roles[2] = bgr ? TRole::Red : TRole::Blue;
  }
  L.Alpha = L.Samples == 2 || L.Samples == 4;
  if (L.Alpha) L.Roles[L.Samples - 1] = TRole::Alpha;
  // As the other readers deliver them: bilevel as it stands, the rest as 24-bit colour unless
  // the native format is asked for (which has no room for alpha).
  const bool native = P.IsNativePixelFormat && !L.Alpha;
  if (L.Bits == 1)
    L.Format = ie1g;
  else if (native && L.Samples == 1)
    L.Format = L.Bits == 8 ? ie8g : ie16g;
  else if (native && L.Samples == 3 && L.Bits == 16)
    L.Format = ie48RGB;
  else
    L.Format = ie24RGB;
  return true;
}

// The samples of text data, one number each, read through a buffer.
class TTextSamples {
 public:
  TTextSamples(TStream& Stream, bool Hex) : fStream(Stream), fHex(Hex), fBuffer(65536) {}

  // The next number into Value; false at the end of the data, at a character that belongs to no
  // number, or at a number above Max (however many digits it has).
  bool Next(uint32_t Max, uint16_t& Value) {
    int c = Peek();
    while (IsSeparator(c)) {
      ++fPos;
      c = Peek();
    }
    if (c < 0) return false;
    uint32_t v = 0;
    int digits = 0;
    if (fHex && c == '0') {
      // "0x" starts a number; a lone 0 is a digit of it.
      ++fPos;
      c = Peek();
      if (c == 'x' || c == 'X') {
        ++fPos;
        c = Peek();
      } else {
        digits = 1;
      }
    }
    for (int d; (d = DigitOf(c)) >= 0; c = Peek()) {
      ++fPos;
      ++digits;
      v = v * (fHex ? 16 : 10) + uint32_t(d);
      if (v > Max) return false;
    }
    // A number ends at a separator or at the end of the data.
    if (digits == 0 || !(c < 0 || IsSeparator(c))) return false;
    Value = uint16_t(v);
    return true;
  }

 private:
  static bool IsSeparator(int c) {
    return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  }
  int Peek() {
    if (fPos >= fLen) {
      if (fPos > fLen) return -1;  // the data has ended
      fLen = size_t(ReadSome(fStream, fBuffer.data(), int64_t(fBuffer.size())));
      fPos = 0;
      if (fLen == 0) {
        fPos = 1;  // stays past the end
        return -1;
      }
    }
    return fBuffer[fPos];
  }
  int DigitOf(int c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (fHex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (fHex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  TStream& fStream;
  bool fHex;
  std::vector<uint8_t> fBuffer;
  size_t fPos = 0, fLen = 0;
};

// Reads the samples of one plane row of binary data that starts BitOffset bits after DataStart.
// Samples not in the data stay 0; false when the row was not whole.
bool ReadBinaryRow(TStream& Stream, int64_t DataStart, int64_t BitOffset, const TRawLayout& L,
                   std::vector<uint8_t>& Buffer, std::vector<uint16_t>& Samples) {
  const int32_t shift = int32_t(BitOffset % 8);
  const int64_t need = (shift + L.DataBits + 7) / 8;
  std::fill(Buffer.begin(), Buffer.end(), 0);
  Stream.SetPosition(DataStart + BitOffset / 8);
  const int64_t got = ReadSome(Stream, Buffer.data(), need);
  if (shift != 0)
    for (int64_t i = 0; i < need; ++i)
      Buffer[size_t(i)] = uint8_t(Buffer[size_t(i)] << shift | Buffer[size_t(i) + 1] >> (8 - shift));
  const size_t n = Samples.size();
  const uint8_t* b = Buffer.data();
  switch (L.Bits) {
    case 1:
      for (size_t i = 0; i < n; ++i) Samples[i] = (b[i >> 3] >> (7 - (i & 7))) & 1;
      break;
    case 8:
      for (size_t i = 0; i < n; ++i) Samples[i] = b[i];
      break;
    default:
      for (size_t i = 0; i < n; ++i) Samples[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
      break;
  }
  return got == need;
}

// Reads the samples of one plane row of text data; those after the data's end or a bad number stay
// 0. False when the row was not whole.
bool ReadTextRow(TTextSamples& Text, const TRawLayout& L, std::vector<uint16_t>& Samples) {
  const uint32_t max = (1u << L.Bits) - 1;
  std::fill(Samples.begin(), Samples.end(), 0);
  for (uint16_t& s : Samples)
    if (!Text.Next(max, s)) return false;
  return true;
}

// Puts the samples of one plane row (FirstSample and the PlaneSamples after it of each pixel) into
// the image row and the alpha row.
void PutRow(const TRawLayout& L, int32_t FirstSample, const std::vector<uint16_t>& Samples, void* Row,
            uint8_t* AlphaRow) {
  const int32_t w = L.Width, step = L.PlaneSamples;
  const int32_t shift = L.Bits == 16 ? 8 : 0;  // 16-bit samples keep their high byte
  for (int32_t k = 0; k < step; ++k) {
    const TRole role = L.Roles[FirstSample + k];
    const uint16_t* s = Samples.data() + k;
    if (role == TRole::Alpha) {
      if (AlphaRow)
        for (int32_t x = 0; x < w; ++x) AlphaRow[x] = uint8_t(s[size_t(x) * step] >> shift);
      continue;
    }
    if (!Row) continue;
    switch (L.Format) {
      case ie1g: {
        auto* r = static_cast<uint8_t*>(Row);
        for (int32_t x = 0; x < w; ++x)
          if (s[size_t(x) * step]) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
        break;
      }
      case ie8g: {
        auto* r = static_cast<uint8_t*>(Row);
        for (int32_t x = 0; x < w; ++x) r[x] = uint8_t(s[size_t(x) * step]);
        break;
      }
      case ie16g: {
        auto* r = static_cast<uint16_t*>(Row);
        for (int32_t x = 0; x < w; ++x) r[x] = s[size_t(x) * step];
        break;
      }
      case ie48RGB: {
        auto* r = static_cast<TRGB48*>(Row);
        uint16_t TRGB48::*field = role == TRole::Red ? &TRGB48::r : role == TRole::Green ? &TRGB48::g : &TRGB48::b;
        for (int32_t x = 0; x < w; ++x) r[x].*field = s[size_t(x) * step];
        break;
      }
      default: {  // ie24RGB, stored blue, green, red
        auto* r = static_cast<uint8_t*>(Row);
        if (role == TRole::Grey) {
          for (int32_t x = 0; x < w; ++x) r[3 * x] = r[3 * x + 1] = r[3 * x + 2] = uint8_t(s[size_t(x) * step] >> shift);
        } else {
          const int32_t at = role == TRole::Blue ? 0 : role == TRole::Green ? 1 : 2;
          for (int32_t x = 0; x < w; ++x) r[3 * x + at] = uint8_t(s[size_t(x) * step] >> shift);
        }
        break;
      }
    }
  }
}

}  // namespace

void ReadRawPixelsStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                         bool Preview, std::unique_ptr<TIEBitmap>& AlphaChannel) {
  TAbortFlag aborting(Progress);
  AlphaChannel.reset();
  TRawLayout L;
  if (!ChooseLayout(IOParams, L) || !IEPixelsWithinLimit(L.Width, L.Height)) {
    aborting.Set();
    return;
  }
  IOParams.OriginalWidth = L.Width;
  IOParams.OriginalHeight = L.Height;
  IOParams.SetDpiX(DefaultDpiX);
  IOParams.SetDpiY(DefaultDpiY);
  IOParams.FreeColorMap();
  if (Preview) return;

  // The whole layout is checked against the data before anything is allocated. Binary data need
  // their bytes, text at least a digit and a separator a sample (the last needs no separator). Data
  // that cannot give the first row are refused; data cut short keep the rows they give, but only
  // while they hold at least a sixteenth of the layout: a few bytes under a huge layout must not
  // cost the memory and time of the whole image.
  const int64_t dataStart = Stream.Position() + IOParams.BMPRAW_HeaderSize;
  const int64_t left = std::max<int64_t>(Stream.Size() - dataStart, 0);
  const int64_t rows = int64_t(L.Height) * L.Planes;
  const int64_t firstRow = L.Text ? 2 * int64_t(L.Width) * L.PlaneSamples - 1 : (L.DataBits + 7) / 8;
  const int64_t whole = L.Text ? 2 * int64_t(L.Width) * L.PlaneSamples * rows - 1
                               : ((rows - 1) * L.RowBits + L.DataBits + 7) / 8;
  if (left < std::max(firstRow, (whole + kShortDataShare - 1) / kShortDataShare) ||
      !AllocateZeroed(Bitmap, L.Width, L.Height, L.Format)) {
    aborting.Set();
    return;
  }
  TIEBitmap* mask = nullptr;
  if (L.Alpha) {
    AlphaChannel = TIEBitmap::CreateAsAlphaChannel(L.Width, L.Height, ieMemory);
    if (!AlphaChannel || AlphaChannel->Width() != L.Width || AlphaChannel->Height() != L.Height) {
      AlphaChannel.reset();
      aborting.Set();
      return;
    }
    mask = AlphaChannel.get();
  }

  std::vector<uint16_t> samples(size_t(L.Width) * size_t(L.PlaneSamples));
  std::vector<uint8_t> buffer(L.Text ? 0 : size_t((L.DataBits + 7) / 8 + 2));
  TTextSamples text(Stream, L.Hex);
  if (L.Text) Stream.SetPosition(dataStart);
  Progress.per1 = 100.0 / (double(L.Height) * L.Planes);
  Progress.val = 0;
  int32_t reported = -1;
  bool complete = true;
  for (int32_t p = 0; p < L.Planes && complete && !aborting.IsSet(); ++p) {
    const int64_t planeBits = L.RowBits * L.Height;
    for (int32_t y = 0; y < L.Height && complete && !aborting.IsSet(); ++y) {
      complete = L.Text ? ReadTextRow(text, L, samples)
                        : ReadBinaryRow(Stream, dataStart, p * planeBits + y * L.RowBits, L, buffer, samples);
      // A row cut short keeps the samples it had.
      PutRow(L, p * L.PlaneSamples, samples, Bitmap.ScanLine(y),
             mask ? static_cast<uint8_t*>(mask->ScanLine(y)) : nullptr);
      ++Progress.val;
      ReportProgress(Progress, reported);
    }
  }
  if (!complete) aborting.Set();
  FinishRows(Bitmap, aborting);
}
