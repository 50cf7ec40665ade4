// What every fuzz target shares: the library started once with a lowered pixel limit, the checks a
// load must pass, the page writer run over every decoded image, and the input's first bytes read
// as parameters. The same target sources build the libFuzzer executables (clang) and the replay
// executables of the ordinary test build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class TImageIO;
class TIEBitmap;
class TIOParamsVals;

// The pixel limit of every harness: large enough for any seed, small enough that a 200-byte header
// cannot make a reader fill memory or disk. A target whose decode of a large image is slow builds
// with a lower one (PICPDF_FUZZ_PIXEL_LIMIT).
#ifdef PICPDF_FUZZ_PIXEL_LIMIT
inline constexpr int64_t kFuzzPixelLimit = PICPDF_FUZZ_PIXEL_LIMIT;
#else
inline constexpr int64_t kFuzzPixelLimit = int64_t(1) << 24;
#endif

// A broken promise of the library: prints the text and aborts, which the fuzzer records as a crash.
[[noreturn]] void FuzzFail(const char* What);

// After a load through the component: a load that reports success holds an image within the pixel
// limit; that image is then written as a one-page PDF into memory.
void FuzzCheckLoad(TImageIO& IO);
// Writes Bitmap with Params as a one-page PDF into memory. The write of a decoded image succeeds.
void FuzzWritePdf(TIEBitmap& Bitmap, const TIOParamsVals* Params = nullptr);

// The replay executable receives every PDF written (to check it with qpdf); unset while fuzzing.
extern std::function<void(const std::vector<uint8_t>&)> FuzzPdfSink;

// Parameters taken from the front of the input; what is left is the data.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* Data, size_t Size) : fData(Data), fSize(Size) {}
  // The next byte, 0 past the end.
  uint8_t Byte() { return fSize ? (--fSize, *fData++) : 0; }
  // The next two bytes, little-endian.
  uint16_t Word() { return uint16_t(Byte() | Byte() << 8); }
  const uint8_t* Data() const { return fData; }
  size_t Size() const { return fSize; }

 private:
  const uint8_t* fData;
  size_t fSize;
};
