// The camera RAW reader plug-in: one format, "Camera RAW", read through LibRaw. The input comes
// through the host's stream callbacks (no copy of the whole file); the options come from the
// host's parameter record through getparam. Each handle owns its own LibRaw object, so handles run
// on several threads at once without a lock.
#include <libraw/libraw.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "imageio/iexplugin.h"

#define IEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Largest raw frame this plug-in decodes, in pixels (the host's own limit for images).
constexpr int64_t kMaxPixels = int64_t(1) << 30;

struct TCallbacks {
  TIEX_Progress progress = nullptr;
  TIEX_Read read = nullptr;
  TIEX_PositionSet posset = nullptr;
  TIEX_PositionGet posget = nullptr;
  TIEX_Length length = nullptr;
  TIEX_GetParameter getparam = nullptr;
  TIEX_SetParameter setparam = nullptr;
  void* userData = nullptr;
};

// LibRaw's input over the host's stream, through a read buffer of its own: LibRaw reads many
// files a byte at a time.
class TCallbackDataStream final : public LibRaw_abstract_datastream {
 public:
  explicit TCallbackDataStream(const TCallbacks& Cb) : fCb(Cb) {
    fStart = fCb.posget ? fCb.posget(fCb.userData) : 0;
    const int64_t len = fCb.length ? fCb.length(fCb.userData) : 0;
    fSize = std::max<int64_t>(len - fStart, 0);
  }

  int valid() override { return fCb.read != nullptr; }

  int read(void* ptr, size_t size, size_t nmemb) override {
    if (size == 0 || nmemb == 0 || !ptr) return 0;
    if (nmemb > size_t(INT64_MAX) / size) return 0;
    const int64_t want = int64_t(size * nmemb);
    auto* out = static_cast<uint8_t*>(ptr);
    int64_t done = 0;
    while (done < want) {
      if (!FillAt(fPos)) break;
      const int64_t off = fPos - fBufPos;
      const int64_t n = std::min<int64_t>(want - done, fBufLen - off);
      std::memcpy(out + done, fBuf + off, size_t(n));
      done += n;
      fPos += n;
    }
    return int(done / int64_t(size));
  }

  int seek(INT64 o, int whence) override {
    int64_t base = 0;
    if (whence == SEEK_CUR)
      base = fPos;
    else if (whence == SEEK_END)
      base = fSize;
    else if (whence != SEEK_SET)
      return -1;
    if ((o > 0 && base > INT64_MAX - o) || (o < 0 && base < INT64_MIN - o)) return -1;
    const int64_t p = base + o;
    if (p < 0) return -1;
    fPos = p;
    return 0;
  }

  INT64 tell() override { return fPos; }
  INT64 size() override { return fSize; }

  int get_char() override {
    if (!FillAt(fPos)) return -1;
    return fBuf[fPos++ - fBufPos];
  }

  char* gets(char* str, int sz) override {
    if (!str || sz < 1) return nullptr;
    int i = 0;
    while (i < sz - 1) {
      const int c = get_char();
      if (c < 0) break;
      str[i++] = char(c);
      if (c == '\n') break;
    }
    str[i] = 0;
    return i == 0 ? nullptr : str;
  }

  // LibRaw asks for one "%d" or "%f" number at a time.
  int scanf_one(const char* fmt, void* val) override {
    if (!fmt || !val) return 0;
    int c = get_char();
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = get_char();
    if (c < 0) return EOF;
    char text[32];
    int n = 0;
    while (c >= 0 && n < int(sizeof text) - 1 && (std::isdigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      text[n++] = char(c);
      c = get_char();
    }
    if (c >= 0) --fPos;  // the delimiter stays unread
    text[n] = 0;
    if (n == 0) return 0;
    // Numbers in the file never follow the process locale.
    const char* first = text + (text[0] == '+' ? 1 : 0);
    if (std::strcmp(fmt, "%d") == 0) {
      int v = 0;
      if (std::from_chars(first, text + n, v).ec != std::errc()) return 0;
      *static_cast<int*>(val) = v;
    } else if (std::strcmp(fmt, "%f") == 0) {
      float v = 0;
      if (std::from_chars(first, text + n, v).ec != std::errc()) return 0;
      *static_cast<float*>(val) = v;
    } else {
      return 0;
    }
    return 1;
  }

  int eof() override { return fPos >= fSize; }
  void* make_jas_stream() override { return nullptr; }

 private:
  // Makes the byte at Pos available in the buffer; false at the end of the input.
  bool FillAt(int64_t Pos) {
    if (Pos >= fBufPos && Pos < fBufPos + fBufLen) return true;
    if (Pos >= fSize) return false;
    fCb.posset(fStart + Pos, fCb.userData);
    const int32_t want = int32_t(std::min<int64_t>(sizeof fBuf, fSize - Pos));
    int32_t got = 0;
    while (got < want) {
      const int32_t n = fCb.read(fBuf + got, want - got, fCb.userData);
      if (n <= 0 || n > want - got) break;
      got += n;
    }
    fBufPos = Pos;
    fBufLen = got;
    return got > 0;
  }

  TCallbacks fCb;
  int64_t fStart = 0;
  int64_t fSize = 0;
  int64_t fPos = 0;
  uint8_t fBuf[65536];
  int64_t fBufPos = 0;
  int64_t fBufLen = 0;
};

struct THandle {
  TCallbacks cb;
  // Results, read by the host through IEX_GetInfo.
  int32_t width = 0, height = 0, pixelFormat = 0;
  int32_t originalWidth = 0, originalHeight = 0;
  bool hasOriginal = false;
  int64_t bufferLength = 0;
  const uint8_t* buffer = nullptr;
  libraw_processed_image_t* image = nullptr;
  int32_t capability = IEX_CAP_READ | IEX_CAP_NOLOCK;
  int32_t formatCount = 1;
  int32_t hostMetadata = 1;

  ~THandle() {
    if (image) LibRaw::dcraw_clear_mem(image);
  }
};

const char kFullName[] = "Camera RAW";
const char kExtensions[] = "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;DNG";

std::string GetParam(const TCallbacks& cb, const char* Key) {
  if (!cb.getparam) return std::string();
  char value[IEX_GETPARAM_BUFFER_SIZE];
  value[0] = 0;
  cb.getparam(Key, value, cb.userData);
  value[sizeof value - 1] = 0;
  return value;
}

// Whether the blank-separated words of Text include Word.
bool HasWord(const std::string& Text, const char* Word) {
  return (" " + Text + " ").find(std::string(" ") + Word + " ") != std::string::npos;
}

bool ParamBool(const TCallbacks& cb, const char* Key) { return GetParam(cb, Key) == "1"; }

double ParamDouble(const TCallbacks& cb, const char* Key, double Default) {
  const std::string s = GetParam(cb, Key);
  if (s.empty()) return Default;
  // The host writes numbers with a decimal point whatever the locale.
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  return (res.ec != std::errc() || !std::isfinite(v)) ? Default : v;
}

// LibRaw's progress, as a percentage of the processing stages; a set abort flag stops LibRaw.
extern "C" int ProgressHandler(void* data, enum LibRaw_progress stage, int, int) {
  const auto* h = static_cast<const THandle*>(data);
  if (!h) return 0;
  int bit = 0;
  while (bit < 20 && (uint32_t(stage) >> bit) > 1) ++bit;
  if (h->cb.progress) h->cb.progress(std::min(100, bit * 100 / 19), h->cb.userData);
  return ParamBool(h->cb, "ABORTING") ? 1 : 0;
}

// A damaged file is reported through the read's result, not on the console.
extern "C" void QuietDataError(void*, const char*, const int) {}

std::unique_ptr<LibRaw> NewLibRaw() {
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  raw->set_dataerror_handler(QuietDataError, nullptr);
  return raw;
}

void ApplyOptions(LibRaw& raw, const TCallbacks& cb) {
  libraw_output_params_t& o = raw.imgdata.params;
  o.half_size = ParamBool(cb, "RAW_HALFSIZE") ? 1 : 0;
  const double gamma = ParamDouble(cb, "RAW_GAMMA", 0.6);
  if (gamma > 0) {
    o.gamm[0] = gamma;  // a plain power curve
    o.gamm[1] = 0;
  }
  o.bright = float(ParamDouble(cb, "RAW_BRIGHT", 1.0));
  o.user_qual = ParamBool(cb, "RAW_QUICKINTERPOLATE") ? 0 : 3;  // bilinear, else AHD
  o.use_auto_wb = ParamBool(cb, "RAW_USEAUTOWB") ? 1 : 0;
  o.use_camera_wb = ParamBool(cb, "RAW_USECAMERAWB") ? 1 : 0;
  o.four_color_rgb = ParamBool(cb, "RAW_FOURCOLORRGB") ? 1 : 0;
  o.output_bps = 8;
  // The picture is delivered as the sensor stored it; the host turns it upright by the orientation
  // reported with it (ReportOrientation), the embedded thumbnail the same way.
  o.user_flip = 0;
}

// LibRaw's orientation of the file (0..7: bit 2 transpose, bit 1 upside down, bit 0 mirrored) as
// the EXIF orientation value that names the same storage.
int32_t ExifOrientationOfFlip(int Flip) {
  static constexpr int32_t kExif[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return Flip >= 0 && Flip < 8 ? kExif[Flip] : 1;
}

// Tells the host how the delivered pixels are stored. Only right after opening: LibRaw replaces the
// file's orientation by user_flip once it prepares the development.
void ReportOrientation(const THandle& h, const LibRaw& raw) {
  if (!h.cb.setparam) return;
  const std::string value = std::to_string(ExifOrientationOfFlip(raw.imgdata.sizes.flip));
  h.cb.setparam("EXIF_ORIENTATION", value.c_str(), h.cb.userData);
}

// Red and blue multipliers other than 1 scale the white balance LibRaw would use otherwise (the
// camera's when asked for and present, else the daylight one).
void ApplyChannelScales(LibRaw& raw, const TCallbacks& cb) {
  const double red = ParamDouble(cb, "RAW_REDSCALE", 1.0), blue = ParamDouble(cb, "RAW_BLUESCALE", 1.0);
  if ((red == 1.0 && blue == 1.0) || red <= 0 || blue <= 0) return;
  libraw_colordata_t& c = raw.imgdata.color;
  const float* base = (raw.imgdata.params.use_camera_wb && c.cam_mul[0] > 0 && c.cam_mul[1] > 0) ? c.cam_mul : c.pre_mul;
  if (!(base[0] > 0 && base[1] > 0 && base[2] > 0)) return;
  float* m = raw.imgdata.params.user_mul;
  m[0] = float(base[0] * red);
  m[1] = base[1];
  m[2] = float(base[2] * blue);
  m[3] = base[3] > 0 ? base[3] : base[1];
}

// The full size of the picture as stored (the host exchanges the sides when it turns it).
void SetOriginalSize(THandle& h, const LibRaw& raw) {
  const libraw_image_sizes_t& s = raw.imgdata.sizes;
  h.originalWidth = s.width;
  h.originalHeight = s.height;
  h.hasOriginal = true;
}

bool WithinLimit(const LibRaw& raw) {
  const libraw_image_sizes_t& s = raw.imgdata.sizes;
  return s.raw_width > 0 && s.raw_height > 0 && int64_t(s.raw_width) * s.raw_height <= kMaxPixels &&
         int64_t(s.width) * s.height <= kMaxPixels;
}

// Takes LibRaw's 8-bit image (or encoded thumbnail) as the handle's result.
bool TakeImage(THandle& h, libraw_processed_image_t* img) {
  if (!img) return false;
  h.image = img;
  if (img->type == LIBRAW_IMAGE_JPEG) {
    h.pixelFormat = 0;
  } else if (img->type == LIBRAW_IMAGE_BITMAP && img->bits == 8 && (img->colors == 3 || img->colors == 1)) {
    h.pixelFormat = img->colors == 3 ? 5 : 3;
    h.width = img->width;
    h.height = img->height;
  } else {
    return false;
  }
  h.buffer = img->data;
  h.bufferLength = int64_t(img->data_size);
  return true;
}

void Read(THandle& h, bool ParametersOnly) {
  auto raw = NewLibRaw();
  TCallbackDataStream stream(h.cb);
  ApplyOptions(*raw, h.cb);
  if (raw->open_datastream(&stream) != LIBRAW_SUCCESS || !WithinLimit(*raw)) return;
  SetOriginalSize(h, *raw);
  ReportOrientation(h, *raw);
  if (h.cb.setparam) {
    h.cb.setparam("EXIF_MAKE", raw->imgdata.idata.make, h.cb.userData);
    h.cb.setparam("EXIF_MODEL", raw->imgdata.idata.model, h.cb.userData);
  }
  if (ParametersOnly) {
    if (raw->adjust_sizes_info_only() != LIBRAW_SUCCESS) return;
    const libraw_image_sizes_t& s = raw->imgdata.sizes;
    h.width = s.iwidth;
    h.height = s.iheight;
    h.pixelFormat = 5;
    return;
  }
  raw->set_progress_handler(ProgressHandler, &h);
  int err = 0;
  if (HasWord(GetParam(h.cb, "RAW_EXTRAPARAMS"), "-e")) {
    // The embedded thumbnail instead of the picture.
    if (raw->unpack_thumb() != LIBRAW_SUCCESS) return;
    TakeImage(h, raw->dcraw_make_mem_thumb(&err));
    return;
  }
  if (raw->unpack() != LIBRAW_SUCCESS) return;
  ApplyChannelScales(*raw, h.cb);
  if (raw->dcraw_process() != LIBRAW_SUCCESS) return;
  TakeImage(h, raw->dcraw_make_mem_image(&err));
  raw->recycle();  // LibRaw's working buffers go before the host copies the rows
}

bool Try(THandle& h) {
  auto raw = NewLibRaw();
  TCallbackDataStream stream(h.cb);
  return raw->open_datastream(&stream) == LIBRAW_SUCCESS;
}

}  // namespace

// --- Exports. Nothing escapes them: every failure leaves the results empty.

IEX_EXPORT void IEX_UseCDECL() {}

IEX_EXPORT void* IEX_Initialize(int32_t format) {
  if (format != 0) return nullptr;
  return new (std::nothrow) THandle();
}

IEX_EXPORT void IEX_Finalize(void* handle) { delete static_cast<THandle*>(handle); }

IEX_EXPORT void* IEX_GetInfo(void* handle, int32_t info) {
  auto* h = static_cast<THandle*>(handle);
  if (!h) return nullptr;
  switch (info) {
    case IEX_INFO_WIDTH: return &h->width;
    case IEX_INFO_HEIGHT: return &h->height;
    case IEX_INFO_PIXELFORMAT: return &h->pixelFormat;
    case IEX_INFO_BUFFER: return const_cast<uint8_t*>(h->buffer);
    case IEX_INFO_BUFFERLENGTH: return &h->bufferLength;
    case IEX_INFO_ORIGINALWIDTH: return h->hasOriginal ? &h->originalWidth : nullptr;
    case IEX_INFO_ORIGINALHEIGHT: return h->hasOriginal ? &h->originalHeight : nullptr;
    case IEX_INFO_CAPABILITY: return &h->capability;
    case IEX_INFO_FULLNAME: return const_cast<char*>(kFullName);
    case IEX_INFO_EXTENSIONS: return const_cast<char*>(kExtensions);
    case IEX_INFO_HOSTMETADATA: return &h->hostMetadata;
    case IEX_INFO_FORMATCOUNT: return &h->formatCount;
    default: return nullptr;
  }
}

IEX_EXPORT void IEX_SetInfo(void*, int32_t, void*) {}

IEX_EXPORT void IEX_SetCallBacks(void* handle, TIEX_Progress progressfun, TIEX_Read readfun, TIEX_Write,
                                 TIEX_PositionSet posset, TIEX_PositionGet posget, TIEX_Length lenfun,
                                 TIEX_GetParameter getparam, TIEX_SetParameter setparam, void* UserData) {
  auto* h = static_cast<THandle*>(handle);
  if (!h) return;
  h->cb = TCallbacks{progressfun, readfun, posset, posget, lenfun, getparam, setparam, UserData};
}

IEX_EXPORT void IEX_ExecuteRead(void* handle, int32_t parametersOnly) {
  auto* h = static_cast<THandle*>(handle);
  if (!h || !h->cb.read || !h->cb.posset || !h->cb.length) return;
  try {
    Read(*h, parametersOnly != 0);
  } catch (...) {
    h->buffer = nullptr;
    h->bufferLength = 0;
  }
}

IEX_EXPORT int32_t IEX_ExecuteTry(void* handle) {
  auto* h = static_cast<THandle*>(handle);
  if (!h || !h->cb.read || !h->cb.posset || !h->cb.length) return 0;
  try {
    return Try(*h) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

IEX_EXPORT void IEX_ExecuteWrite(void*) {}

IEX_EXPORT void IEX_AddParameter(void*, const char*) {}
