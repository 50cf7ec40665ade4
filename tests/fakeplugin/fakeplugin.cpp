// A reader plug-in for the host's tests, built in variants (FAKE_VARIANT):
//   1  three formats with capabilities 1, 17 and 257, extensions "fk0", "fk1", "fk2";
//   2  like 1 but without the export IEX_AddParameter;
//   3  a format count of 0 (one format, capability 1, extension "fz0");
//   4  two formats, the first without texts (skipped), the second "fn1";
//   5  like 1, but the buffer length (code 6) is given only for an encoded image (format 0).
// What a read delivers is steered by the record's RAW_ExtraParams, words separated by blanks:
//   fmt=N w=W h=H  pixel format and size of the delivered rows (default 5, 4 x 3)
//   echo=KEY       copies the record's KEY (through getparam) into RAW_Camera (through setparam)
//   short          a buffer one byte shorter than the rows need
//   nodata         no buffer
//   nolength       no buffer length
//   zero           an encoded image of size 0
//   sleep          stays 20 ms inside the read (to see overlapping reads)
// Format 0 delivers the whole input stream as the encoded image. Pixel bytes are (i * 7 + 3) & 255.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imageio/iexplugin.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> gInside{0};
std::atomic<int> gMaxInside{0};
char gTryParam[64] = "";

struct Handle {
  int32_t format = 0;
  TIEX_Progress progress = nullptr;
  TIEX_Read read = nullptr;
  TIEX_PositionSet posset = nullptr;
  TIEX_PositionGet posget = nullptr;
  TIEX_Length length = nullptr;
  TIEX_GetParameter getparam = nullptr;
  TIEX_SetParameter setparam = nullptr;
  TIEX_Write write = nullptr;
  const uint8_t* writeRows = nullptr;
  void* ud = nullptr;
  int32_t width = 0, height = 0, pixelFormat = 0, capability = 0, count = 0, zero = 0, origW = 0, origH = 0;
  int64_t length64 = 0;
  bool hasLength = true;
  std::vector<uint8_t> data;
  bool hasData = false;
  std::string name, extensions;
};

int32_t Capability(int32_t format) {
#if FAKE_VARIANT == 1 || FAKE_VARIANT == 2 || FAKE_VARIANT == 5
  static const int32_t caps[3] = {1, 17, 257};
  return caps[format];
#else
  (void)format;
  return 1;
#endif
}

int32_t Count() {
#if FAKE_VARIANT == 3
  return 0;
#elif FAKE_VARIANT == 4
  return 2;
#else
  return 3;
#endif
}

std::string Word(const std::string& params, const std::string& key, const std::string& def) {
  const size_t p = (" " + params).find(" " + key + "=");
  if (p == std::string::npos) return def;
  const size_t start = p + key.size() + 1;
  const size_t end = params.find(' ', start);
  return params.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool Has(const std::string& params, const std::string& word) {
  return (" " + params + " ").find(" " + word + " ") != std::string::npos;
}

// Without std::to_string, whose digit table would keep the module from ever unloading.
[[maybe_unused]] std::string Digit(int32_t n) { return std::string(1, char('0' + n % 10)); }

int32_t Bits(int32_t f) {
  static const int32_t bits[9] = {0, 1, 8, 8, 16, 24, 32, 32, 48};
  return f >= 0 && f <= 8 ? bits[f] : 8;
}

}  // namespace

FAKE_EXPORT void IEX_UseCDECL() {}

FAKE_EXPORT void* IEX_Initialize(int32_t format) {
  auto* h = new Handle;
  h->format = format;
  h->capability = Capability(format);
  h->count = Count();
#if FAKE_VARIANT == 3
  h->name = "Fake Zero";
  h->extensions = "fz0";
#elif FAKE_VARIANT == 4
  h->name = "Fake Named";
  h->extensions = "fn" + Digit(format);
#else
  h->name = "Fake Format " + Digit(format);
  h->extensions = "fk" + Digit(format);
#endif
  return h;
}

FAKE_EXPORT void IEX_Finalize(void* handle) { delete static_cast<Handle*>(handle); }

FAKE_EXPORT void* IEX_GetInfo(void* handle, int32_t info) {
  auto* h = static_cast<Handle*>(handle);
  switch (info) {
    case 0: return &h->width;
    case 1: return &h->height;
    case 2: return &h->pixelFormat;
    case 4: return h->hasData ? h->data.data() : nullptr;
    case 6:
#if FAKE_VARIANT == 5
      if (h->pixelFormat != 0) return nullptr;
#endif
      return h->hasLength ? &h->length64 : nullptr;
    case 7: return &h->origW;
    case 8: return &h->origH;
    case 257: return &h->capability;
    case 258:
#if FAKE_VARIANT == 4
      if (h->format == 0) return nullptr;
#endif
      return const_cast<char*>(h->name.c_str());
    case 259:
#if FAKE_VARIANT == 4
      if (h->format == 0) return nullptr;
#endif
      return const_cast<char*>(h->extensions.c_str());
    case 260: return &h->zero;
    case 261: return &h->count;
    default: return nullptr;
  }
}

// A write hands over the size, the format and the rows; the fake writes the rows to the stream.
FAKE_EXPORT void IEX_SetInfo(void* handle, int32_t info, void* value) {
  auto* h = static_cast<Handle*>(handle);
  switch (info) {
    case 0: h->width = *static_cast<int32_t*>(value); break;
    case 1: h->height = *static_cast<int32_t*>(value); break;
    case 2: h->pixelFormat = *static_cast<int32_t*>(value); break;
    case 4: h->writeRows = static_cast<const uint8_t*>(value); break;
    default: break;
  }
}

FAKE_EXPORT void IEX_SetCallBacks(void* handle, TIEX_Progress progressfun, TIEX_Read readfun, TIEX_Write writefun,
                                  TIEX_PositionSet posset, TIEX_PositionGet posget, TIEX_Length lenfun,
                                  TIEX_GetParameter getparam, TIEX_SetParameter setparam, void* UserData) {
  auto* h = static_cast<Handle*>(handle);
  h->progress = progressfun;
  h->read = readfun;
  h->write = writefun;
  h->posset = posset;
  h->posget = posget;
  h->length = lenfun;
  h->getparam = getparam;
  h->setparam = setparam;
  h->ud = UserData;
}

FAKE_EXPORT void IEX_ExecuteRead(void* handle, int32_t parametersOnly) {
  auto* h = static_cast<Handle*>(handle);
  const int inside = ++gInside;
  int seen = gMaxInside.load();
  while (inside > seen && !gMaxInside.compare_exchange_weak(seen, inside)) {
  }
  char buf[IEX_GETPARAM_BUFFER_SIZE] = "";
  h->getparam("RAW_EXTRAPARAMS", buf, h->ud);
  const std::string params = buf;
  if (Has(params, "sleep")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string echo = Word(params, "echo", "");
  if (!echo.empty()) {
    char value[IEX_GETPARAM_BUFFER_SIZE];
    std::memset(value, 'x', sizeof value);
    h->getparam(echo.c_str(), value, h->ud);
    value[sizeof value - 1] = 0;
    h->setparam("RAW_Camera", value, h->ud);
  }
  h->progress(50, h->ud);
  h->pixelFormat = std::atoi(Word(params, "fmt", "5").c_str());
  h->width = std::atoi(Word(params, "w", "4").c_str());
  h->height = std::atoi(Word(params, "h", "3").c_str());
  h->origW = h->width * 2;
  h->origH = h->height * 2;
  if (h->pixelFormat == 0) {
    const int64_t n = h->length(h->ud);
    h->data.resize(size_t(n));
    h->posset(0, h->ud);
    int64_t got = 0;
    while (got < n) {
      const int32_t r = h->read(h->data.data() + got, int32_t(n - got), h->ud);
      if (r <= 0) break;
      got += r;
    }
    h->length64 = Has(params, "zero") ? 0 : got;
  } else {
    const int64_t row = (int64_t(h->width) * Bits(h->pixelFormat) + 7) / 8;
    const bool sane = h->width > 0 && h->height > 0 && int64_t(h->width) * h->height <= 1000000;
    const int64_t size = sane ? row * h->height : 16;
    h->data.resize(size_t(size));
    for (size_t i = 0; i < h->data.size(); ++i) h->data[i] = uint8_t(i * 7 + 3);
    h->length64 = Has(params, "short") ? size - 1 : size;
  }
  h->hasData = !Has(params, "nodata");
  h->hasLength = !Has(params, "nolength");
  (void)parametersOnly;
  --gInside;
}

FAKE_EXPORT int32_t IEX_ExecuteTry(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  std::strcpy(gTryParam, "untouched");
  h->getparam("RAW_USECAMERAWB", gTryParam, h->ud);
  char head[4] = {};
  const bool ok = h->read(head, 4, h->ud) == 4 && std::memcmp(head, "FAKE", 4) == 0;
  return ok ? 1 : 0;
}

FAKE_EXPORT void IEX_ExecuteWrite(void* handle) {
  auto* h = static_cast<Handle*>(handle);
  if (!h->writeRows || h->width <= 0 || h->height <= 0) return;
  const int64_t row = (int64_t(h->width) * Bits(h->pixelFormat) + 7) / 8;
  h->write(h->writeRows, int32_t(row * h->height), h->ud);
}

#if FAKE_VARIANT != 2
FAKE_EXPORT void IEX_AddParameter(void*, const char*) {}
#endif

// For the tests: the most reads seen inside at once, and what getparam left during the last test.
FAKE_EXPORT int Fake_MaxInside() { return gMaxInside.load(); }
FAKE_EXPORT void Fake_Reset() { gMaxInside = 0; }
FAKE_EXPORT const char* Fake_TryParam() { return gTryParam; }
