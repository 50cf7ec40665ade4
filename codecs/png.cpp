#include "codecs/png.h"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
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
};

[[noreturn]] void PngError(png_structp png, png_const_charp) {
  auto* frame = static_cast<PngErrorFrame*>(png_get_error_ptr(png));
  std::longjmp(frame->Jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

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

void ReadTexts(png_structp png, png_infop info, TIOParamsVals& IOParams) {
  IOParams.PNG_TextKeys.clear();
  IOParams.PNG_TextValues.clear();
  png_textp text = nullptr;
  int count = 0;
  png_get_text(png, info, &text, &count);
  for (int i = 0; i < count && text; ++i) {
    const png_text& t = text[i];
    const char* value = t.text ? t.text : "";
    const bool itxt = t.compression >= PNG_ITXT_COMPRESSION_NONE;
    const size_t length = itxt ? std::strlen(value) : (t.text ? t.text_length : 0);
    IOParams.PNG_TextKeys.push_back(t.key ? Latin1ToUtf8(t.key, std::strlen(t.key)) : std::string());
    IOParams.PNG_TextValues.push_back(itxt ? std::string(value, length) : Latin1ToUtf8(value, length));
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
    png_set_read_fn(png, &Stream, PngRead);
#ifdef PICPDF_FUZZING
    // Mutated inputs nearly always break a chunk's checksum; the fuzz build reads past it, so that
    // fuzzing reaches the decoding behind the checksums.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#endif
    // Image data are asked of the stream in small pieces, so that a file cut short loses no more
    // than one piece of the rows it holds (a short read fails the whole piece).
    png_set_compression_buffer_size(png, 1024);
    png_uint_32 w = 0, h = 0;
    int bitDepth = 0, colorType = 0, interlace = 0, compression = 0, filter = 0;
    if (!Protected(err, [&] {
          png_read_info(png, info);
          png_get_IHDR(png, info, &w, &h, &bitDepth, &colorType, &interlace, &compression, &filter);
          ReadTexts(png, info, IOParams);
          ReadBackground(png, info, bitDepth, IOParams);
        })) {
      aborting = true;
      return;
    }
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
