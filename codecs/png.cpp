#include "codecs/png.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The one file of the library that includes the PNG library's header.
#include <png.h>

#include "codecs/rasterread.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Error handling. A library error, and a short read of the stream, jump back to the innermost
// Protected call, which returns false. Only plain data lies between the jump and its target: the
// frames of the library, of Protected and of the lambda it runs (which captures by reference).

struct PngErrorFrame {
  jmp_buf Jump;
  // The text chunks the library keeps raw whose checksum failed, by their place among the chunks
  // kept (the library keeps at most a thousand): it warns of them and keeps them, where it drops
  // the text chunks it reads itself.
  png_infop Info = nullptr;
  std::bitset<1024> BadTexts;
};

[[noreturn]] void PngError(png_structp png, png_const_charp) {
  auto* frame = static_cast<PngErrorFrame*>(png_get_error_ptr(png));
  std::longjmp(frame->Jump, 1);
}

// Warnings are not shown; one of a failed checksum of a text chunk marks the chunk, which the
// library is about to keep as the next of the chunks it keeps raw.
void PngWarning(png_structp png, png_const_charp Message) {
  auto* frame = static_cast<PngErrorFrame*>(png_get_error_ptr(png));
  const std::string_view message = Message ? Message : "";
  if (!frame || !frame->Info || !message.ends_with(": CRC error")) return;
  if (!message.starts_with("tEXt") && !message.starts_with("zTXt") && !message.starts_with("iTXt")) return;
  png_unknown_chunkp kept = nullptr;
  const int next = png_get_unknown_chunks(png, frame->Info, &kept);
  if (next >= 0 && size_t(next) < frame->BadTexts.size()) frame->BadTexts.set(size_t(next));
}

// Reads from the stream held as the library's I/O pointer; a short read (or a stream failure) is a
// library error. The exception, if any, ends inside this frame before the jump.
void PngRead(png_structp png, png_bytep data, size_t length) {
  auto* stream = static_cast<TStream*>(png_get_io_ptr(png));
  int64_t got = -1;
  try {
    got = stream->Read(data, int64_t(length));
  } catch (...) {
    got = -1;
  }
  if (got != int64_t(length)) png_error(png, "read past the end of the stream");
}

template <typename F>
bool Protected(PngErrorFrame& frame, const F& Body) {
  if (setjmp(frame.Jump)) return false;
  Body();
  return true;
}

// Destroys the library structures when the reader is left, also by an exception.
class TPngStructGuard {
 public:
  TPngStructGuard(png_structp& Png, png_infop& Info) : fPng(Png), fInfo(Info) {}
  ~TPngStructGuard() {
    if (fPng) png_destroy_read_struct(&fPng, fInfo ? &fInfo : nullptr, nullptr);
  }
  TPngStructGuard(const TPngStructGuard&) = delete;
  TPngStructGuard& operator=(const TPngStructGuard&) = delete;

 private:
  png_structp& fPng;
  png_infop& fInfo;
};

// Text of tEXt and zTXt chunks (and every keyword) is Latin-1; the library keeps UTF-8.
std::string Latin1ToUtf8(const char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto c = uint8_t(s[i]);
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The text chunks reach the reader raw: the library keeps each chunk's bytes as they stand in the
// file (tEXt, zTXt and iTXt before the image data, in file order) and inflates nothing, and the
// reader inflates the compressed ones against one budget for the whole file. Each compressed chunk
// may inflate to megabytes, so that the texts of a file of a few kilobytes could otherwise hold
// hundreds of megabytes. The budget is the floor (as large as the library's own bound on one
// chunk, so that any one text it would take still fits) and a few times the file's bytes; every
// byte inflated counts, kept or not: a chunk whose text would overrun what is left is dropped
// whole, and the budget is then spent, so no later compressed text is inflated. The image is read
// all the same. The embedded colour profile (iCCP) is not used, and not inflated either.
constexpr int64_t kTextInflateFloor = int64_t(8) << 20;
constexpr int64_t kTextInflatePerByte = 4;
constexpr png_byte kRawTextChunks[] = "tEXt\0zTXt\0iTXt";  // names of 4 bytes, each ended by a zero
constexpr png_byte kUnusedChunks[] = "iCCP";

// The bytes of a zlib stream within what is left of the budget (Left, spent by what is inflated).
// False when the data are damaged or cut short, or would give more than Left, and at once when
// nothing is left.
bool InflateWithin(std::string_view Data, int64_t& Left, std::string& Out) {
  if (Left <= 0) return false;
  TIEMemStream in(Data.data(), int64_t(Data.size()));
  TIEZDecompressStream z(in, int64_t(Data.size()), Left + 1);
  char piece[65536];
  for (int64_t got; (got = z.Read(piece, sizeof piece)) > 0;) {
    PngReadCounters().TextBytesInflated += got;
    if (got > Left) {
      Left = 0;
      return false;
    }
    Left -= got;
    Out.append(piece, size_t(got));
  }
  return !z.Failed();
}

// The bytes before the first zero byte, and those after it (none when there is no zero byte).
std::string_view Field(std::string_view& Rest) {
  const size_t end = std::min(Rest.find('\0'), Rest.size());
  const std::string_view field = Rest.substr(0, end);
  Rest.remove_prefix(std::min(end + 1, Rest.size()));
  return field;
}

std::string Latin1ToUtf8(std::string_view s) { return Latin1ToUtf8(s.data(), s.size()); }

// The key and text of a raw text chunk, checked as the library checks the chunks it reads: a zTXt
// or iTXt chunk needs a keyword of 1 to 79 bytes, compression method 0 and a zlib stream that ends
// (an iTXt chunk may also be uncompressed); a tEXt chunk is taken as it is. Key and text end at
// their first zero byte. False to drop the chunk.
bool ParseTextChunk(const png_unknown_chunk& Chunk, int64_t& Left, std::string& Key, std::string& Value) {
  const std::string_view name(reinterpret_cast<const char*>(Chunk.name), 4);
  std::string_view rest(reinterpret_cast<const char*>(Chunk.data), Chunk.data ? Chunk.size : 0);
  const bool whole = rest.find('\0') != std::string_view::npos;
  const std::string_view keyword = Field(rest);
  Key = Latin1ToUtf8(keyword);
  if (name == "tEXt") {
    Value = Latin1ToUtf8(Field(rest));
    return true;
  }
  if (keyword.empty() || keyword.size() > 79 || !whole) return false;
  std::string text;
  if (name == "zTXt") {
    // Compression method, then the zlib stream (of at least a byte).
    if (rest.size() < 2 || rest[0] != 0) return false;
    if (!InflateWithin(rest.substr(1), Left, text)) return false;
    std::string_view inflated = text;
    Value = Latin1ToUtf8(Field(inflated));
    return true;
  }
  // iTXt: compression flag and method, language tag and translated keyword (each ended by a zero
  // byte), then the UTF-8 text.
  if (rest.size() < 4) return false;
  const auto flag = uint8_t(rest[0]), method = uint8_t(rest[1]);
  if (!(flag == 0 || (flag == 1 && method == 0))) return false;
  rest.remove_prefix(2);
  for (int field = 0; field < 2; ++field) {
    if (rest.find('\0') == std::string_view::npos) return false;  // the text would start past the chunk
    Field(rest);
  }
  if (flag == 0) {
    std::string_view plain = rest;
    Value = std::string(Field(plain));
    return true;
  }
  if (rest.empty() || !InflateWithin(rest, Left, text)) return false;
  std::string_view inflated = text;
  Value = std::string(Field(inflated));
  return true;
}

void ReadTexts(png_structp png, png_infop info, const std::bitset<1024>& BadTexts, int64_t StreamBytes,
               TIOParamsVals& IOParams) {
  IOParams.PNG_TextKeys.clear();
  IOParams.PNG_TextValues.clear();
  png_unknown_chunkp chunks = nullptr;
  const int count = png_get_unknown_chunks(png, info, &chunks);
  int64_t left = kTextInflateFloor + kTextInflatePerByte * std::clamp<int64_t>(StreamBytes, 0, int64_t(1) << 48);
  for (int i = 0; i < count && chunks; ++i) {
    std::string key, value;
    if ((size_t(i) < BadTexts.size() && BadTexts[size_t(i)]) || !ParseTextChunk(chunks[i], left, key, value)) continue;
    IOParams.PNG_TextKeys.push_back(std::move(key));
    IOParams.PNG_TextValues.push_back(std::move(value));
  }
}

// The bKGD colour as 8-bit red, green and blue: the high byte of 16-bit components, the others as
// they stand (a palette image reports its entry's colour).
void ReadBackground(png_structp png, png_infop info, int BitDepth, TIOParamsVals& IOParams) {
  png_color_16p bk = nullptr;
  if (!png_get_bKGD(png, info, &bk) || !bk) return;
  auto eight = [&](png_uint_16 v) { return uint8_t(BitDepth == 16 ? v >> 8 : std::min<png_uint_16>(v, 255)); };
  IOParams.PNG_Background = CreateRGB(eight(bk->red), eight(bk->green), eight(bk->blue));
}

// Resolution from pixels per metre (0 without a pHYs chunk in metres): the default when it gives 0.
int32_t DpiOf(png_uint_32 PixelsPerMeter, int32_t Default) {
  const int32_t dpi = ClampRound(PixelsPerMeter / 100.0L * 2.54L);
  return dpi == 0 ? Default : dpi;
}

int32_t SamplesOf(int ColorType) {
  switch (ColorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // grey, palette
  }
}

// Expands a packed 1-bit palette row (most significant bit first) into blue, green, red pixels.
void ExpandBitRow(const uint8_t* Bits, uint8_t* Out, int32_t Width, const TRGB Colors[2]) {
  for (int32_t x = 0; x < Width; ++x) {
    const TRGB& c = Colors[(Bits[x >> 3] >> (7 - (x & 7))) & 1];
    Out[3 * x] = c.b;
    Out[3 * x + 1] = c.g;
    Out[3 * x + 2] = c.r;
  }
}

// Splits blue, green, red, alpha pixels into the image row and the alpha row.
void SplitAlphaRow(const uint8_t* Bgra, uint8_t* Out, uint8_t* Alpha, int32_t Width) {
  for (int32_t x = 0; x < Width; ++x) {
    Out[3 * x] = Bgra[4 * x];
    Out[3 * x + 1] = Bgra[4 * x + 1];
    Out[3 * x + 2] = Bgra[4 * x + 2];
    Alpha[x] = Bgra[4 * x + 3];
  }
}

}  // namespace

TPngReadCounters& PngReadCounters() {
  thread_local TPngReadCounters counters;
  return counters;
}

void ReadPNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParamsVals& IOParams, TProgressRec& Progress,
                   bool Preview) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;

  PngErrorFrame err;
  png_structp png = nullptr;
  png_infop info = nullptr;
  TPngStructGuard guard(png, info);
  try {
    if (!Protected(err, [&] { png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, PngError, PngWarning); }) ||
        !png) {
      aborting = true;
      return;
    }
    if (!Protected(err, [&] { info = png_create_info_struct(png); }) || !info) {
      aborting = true;
      return;
    }
    err.Info = info;
    png_set_read_fn(png, &Stream, PngRead);
#ifdef PICPDF_FUZZING
    // Mutated inputs nearly always break a chunk's checksum; the fuzz build reads past it, so that
    // fuzzing reaches the decoding behind the checksums.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#endif
    // Image data are asked of the stream in small pieces, so that a file cut short loses no more
    // than one piece of the rows it holds (a short read fails the whole piece).
    png_set_compression_buffer_size(png, 1024);
    // Text chunks kept raw, for ReadTexts; the colour profile skipped.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kRawTextChunks, 3);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, 1);
    const int64_t streamBytes = rasterread::BytesLeft(Stream);
    png_uint_32 w = 0, h = 0;
    int bitDepth = 0, colorType = 0, interlace = 0, compression = 0, filter = 0;
    if (!Protected(err, [&] {
          png_read_info(png, info);
          png_get_IHDR(png, info, &w, &h, &bitDepth, &colorType, &interlace, &compression, &filter);
          ReadBackground(png, info, bitDepth, IOParams);
        })) {
      aborting = true;
      return;
    }
    ReadTexts(png, info, err.BadTexts, streamBytes, IOParams);
    // Image sizes, before the library or the reader allocates anything for the rows.
    IOParams.Width = IOParams.OriginalWidth = int32_t(std::min<png_uint_32>(w, INT32_MAX));
    IOParams.Height = IOParams.OriginalHeight = int32_t(std::min<png_uint_32>(h, INT32_MAX));
    if (!IEPixelsWithinLimit(w, h)) {
      aborting = true;
      return;
    }
    const int32_t width = int32_t(w), height = int32_t(h);
    const bool grey = colorType == PNG_COLOR_TYPE_GRAY, palette = colorType == PNG_COLOR_TYPE_PALETTE;
    const bool native = IOParams.IsNativePixelFormat && (bitDepth == 8 || bitDepth == 16) && (grey || palette);
    // A 1-bit image keeps its packed rows unless it has tRNS: then it is expanded like the deeper
    // ones, so that its transparent colour becomes alpha.
    const bool expand = bitDepth > 1 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;

    // Transformations: every non-native expanded image arrives as 8-bit blue, green, red, with a
    // fourth alpha byte when the file has alpha or tRNS.
    int passes = 1;
    if (!Protected(err, [&] {
          if (native) {
            if (bitDepth == 16) png_set_swap(png);
          } else {
            if (palette && expand) png_set_expand(png);
            if (grey && bitDepth <= 7 && expand) png_set_expand(png);
            if (bitDepth == 16) png_set_strip_16(png);
            if (bitDepth >= 2 && bitDepth <= 7) png_set_packing(png);
            if ((grey || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) && expand) png_set_gray_to_rgb(png);
            if (expand) png_set_bgr(png);
            if (expand) png_set_tRNS_to_alpha(png);
          }
          passes = png_set_interlace_handling(png);
          png_read_update_info(png, info);
        })) {
      aborting = true;
      return;
    }

    IOParams.SetImageCount(1);
    IOParams.BitsPerSample = bitDepth;
    IOParams.SamplesPerPixel = SamplesOf(colorType);
    IOParams.SetDpiX(DpiOf(png_get_x_pixels_per_meter(png, info), DefaultDpiX));
    IOParams.SetDpiY(DpiOf(png_get_y_pixels_per_meter(png, info), DefaultDpiY));
    IOParams.FreeColorMap();
    std::vector<TRGB> colorMap;
    if (palette) {
      png_colorp plte = nullptr;
      int count = 0;
      if (png_get_PLTE(png, info, &plte, &count) && plte)
        for (int i = 0; i < count; ++i) colorMap.push_back(CreateRGB(plte[i].red, plte[i].green, plte[i].blue));
      IOParams.SetColorMap(colorMap);
    }
    IOParams.PNG_Interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    if (Preview) return;

    // The cost of the image is bounded by the data: deflate gives at most 1032 bytes from one byte
    // (a 258-byte match in two bits), so the bytes left must be able to give the raw rows.
    const int64_t rawBytes = int64_t(width) * height * bitDepth * SamplesOf(colorType) / 8;
    if (!rasterread::DataCanFill(rawBytes, rasterread::BytesLeft(Stream), 1032)) {
      aborting = true;
      return;
    }
    // Entries 0 and 1 of a 1-bit palette; a one-entry palette reads black for index 1. Black and
    // white (in either order) make a bilevel image like 1-bit grey; other colours are expanded.
    TRGB bitColors[2] = {};
    for (size_t i = 0; i < 2 && i < colorMap.size(); ++i) bitColors[i] = colorMap[i];
    const rasterread::TTwoColours two = palette && !expand ? rasterread::TwoColoursOf(bitColors[0], bitColors[1])
                                                            : rasterread::TTwoColours::Colours;
    TIEPixelFormat pf = ie24RGB;
    if ((grey || two != rasterread::TTwoColours::Colours) && !expand) pf = ie1g;
    else if (native) pf = palette ? ie8p : bitDepth == 16 ? ie16g : ie8g;
    if (!rasterread::AllocateZeroed(Bitmap, width, height, pf)) {
      aborting = true;
      return;
    }
    if (pf == ie8p) {
      // Entries the file does not have are black, also where the image held another palette.
      for (size_t i = 0; i < 256; ++i) Bitmap.SetPalette(int32_t(i), i < colorMap.size() ? colorMap[i] : TRGB{});
      Bitmap.SetPaletteUsed(256);
    }

    const int channels = png_get_channels(png, info);
    const bool bitPalette = palette && !expand && pf != ie1g;
    const bool withAlpha = channels == 4;
    // The library's row: 4 bytes a pixel with alpha, packed bits for a 1-bit palette, otherwise the
    // image's own row.
    const int64_t libRow = withAlpha ? int64_t(width) * 4 : bitPalette ? (int64_t(width) + 7) / 8
                                                                        : int64_t(Bitmap.RowLen());
    if (int64_t(png_get_rowbytes(png, info)) > libRow) {
      aborting = true;  // a layout the transformations did not give: nothing is decoded
      return;
    }
    // Interlaced images that need a per-pixel copy collect the passes in a whole-image buffer;
    // the others are read one row at a time.
    const bool staged = withAlpha || bitPalette;
    const bool wholeImage = staged && passes > 1;
    std::unique_ptr<uint8_t, decltype(&std::free)> work(nullptr, &std::free);
    if (staged) {
      const int64_t bytes = libRow * (wholeImage ? height : 1);
      if (bytes > IEMaxBlockSize) {
        aborting = true;
        return;
      }
      work.reset(static_cast<uint8_t*>(std::calloc(size_t(bytes), 1)));
      if (!work) {
        aborting = true;
        return;
      }
    }
    TIEBitmap* alpha = nullptr;
    if (withAlpha) {
      alpha = Bitmap.AlphaChannel();
      if (!alpha || alpha->Width() != width || alpha->Height() != height) {
        aborting = true;
        return;
      }
      alpha->SetFull(false);
    }
    // Moves row y from the work buffer into the image (and its alpha channel).
    auto store = [&](int32_t y, const uint8_t* src) -> bool {
      auto* out = static_cast<uint8_t*>(Bitmap.ScanLine(y));
      if (!out) return false;
      if (bitPalette) {
        ExpandBitRow(src, out, width, bitColors);
        return true;
      }
      auto* a = static_cast<uint8_t*>(alpha->ScanLine(y));
      if (!a) return false;
      SplitAlphaRow(src, out, a, width);
      return true;
    };

    Progress.per1 = 100.0 / (double(height) * passes);
    Progress.val = 0;
    // Data that end or go bad keep the rows decoded so far; not one row is a failure.
    bool dataEnded = false;
    int64_t rowsRead = 0;
    for (int pass = 0; pass < passes && !aborting && !dataEnded; ++pass) {
      int32_t lastReported = -1;
      for (int32_t y = 0; y < height; ++y) {
        uint8_t* target = nullptr;
        if (!staged) target = static_cast<uint8_t*>(Bitmap.ScanLine(y));
        else target = work.get() + (wholeImage ? libRow * y : 0);
        if (!target) {
          aborting = true;
          break;
        }
        png_bytep rowPtr = target;
        if (!Protected(err, [&] { png_read_rows(png, &rowPtr, nullptr, 1); })) {
          dataEnded = true;
          break;
        }
        ++rowsRead;
        if (staged && !wholeImage && !store(y, target)) {
          aborting = true;
          break;
        }
        ++Progress.val;
        rasterread::ReportProgress(Progress, lastReported);
        if (aborting) break;
      }
    }
    // The passes collected so far, also those of an image that ended early.
    if (wholeImage)
      for (int32_t y = 0; y < height; ++y)
        if (!store(y, work.get() + libRow * y)) {
          aborting = true;
          break;
        }
    // White then black: the rows, all passes merged, take the image's order (1 is white).
    if (two == rasterread::TTwoColours::WhiteBlack)
      for (int32_t y = 0; y < height; ++y) {
        auto* row = static_cast<uint8_t*>(Bitmap.ScanLine(y));
        if (!row) {
          aborting = true;
          break;
        }
        InvertBuffer(row, int32_t((int64_t(width) + 7) / 8));
      }
    Bitmap.ReleaseRows();
    if (alpha) alpha->ReleaseRows();
    if (Bitmap.StorageFailed() || (alpha && alpha->StorageFailed())) aborting = true;
    if (dataEnded && rowsRead == 0) aborting = true;
    // What follows the last row (the end of the data, the closing chunks) does not take the rows
    // back: a problem there is not a failure.
    if (!aborting && !dataEnded) Protected(err, [&] { png_read_end(png, nullptr); });
  } catch (...) {
    aborting = true;  // a progress handler, the image's storage or the memory failed
  }
}
