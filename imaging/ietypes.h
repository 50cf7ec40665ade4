// Basic types shared by the whole image library: pixel formats, colours, storage places,
// the library-wide size limit and the exception classes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/pixeltypes.h"

// Pixel formats of an image, in their fixed order (the ordinals are stored and compared).
enum TIEPixelFormat : int32_t {
  ienull = 0,
  ie1g,       // 1 bit per pixel, packed high bit first, 1 = white
  ie8p,       // 8-bit palette index
  ie8g,       // 8-bit grey
  ie16g,      // 16-bit grey
  ie24RGB,    // 24-bit colour, stored blue, green, red
  ie32f,      // 32-bit float grey
  ieCMYK,     // 4 x 8 bits, C, M, Y, K
  ie48RGB,    // 3 x 16 bits, stored red, green, blue
  ieCIELab,   // 3 x 8 bits, L, a, b
  ie32RGB     // 4 x 8 bits, stored blue, green, red, alpha
};

// A date and time as days since 1899-12-30 (the fraction is the time of day).
using TDateTime = double;

// Where an image keeps its pixels.
enum TIELocation : int32_t { ieMemory = 0, ieFile, ieTBitmap };

// No image may have more pixels than this (a gigapixel), whatever its format: a few bytes of a
// crafted header must not make a reader fill gigabytes of temporary file for minutes.
inline constexpr int64_t IEMaxPixels = int64_t(1) << 30;

// The pixel limit in force for this process. LibraryStartup installs it: IEMaxPixels, unless a
// harness asked for a lower one with SetIEPixelLimit before starting the library (fuzzing turns a
// header that legally asks for a gigapixel into disk filling). While the library runs it is only
// read. Readers check their declared sizes with IEPixelsWithinLimit before they allocate anything;
// TIEBitmap::Allocate refuses images beyond it.
int64_t IEPixelLimit();
// Whether an image of Width x Height pixels is positive in both sides and within the limit.
inline bool IEPixelsWithinLimit(int64_t Width, int64_t Height) {
  return Width > 0 && Height > 0 && Width <= IEPixelLimit() && Height <= IEPixelLimit() &&
         Width * Height <= IEPixelLimit();
}

// Base of the library's exceptions, with the message text (UTF-8).
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// Stream failures: opening, creating, short reads and short writes. ErrorCode is the system's error
// number of the failure (0 when the system reported none).
class EStreamError : public Exception {
 public:
  explicit EStreamError(const std::string& message, int errorCode = 0) : Exception(message), ErrorCode(errorCode) {}
  int ErrorCode;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// Progress of a long operation. The event takes the sender and a per-cent value 0..100.
// Aborting points at the operation's failure flag: a reader, writer or encoder sets it on failure,
// and a progress handler may set it to cancel. It is shared across threads, hence atomic.
using TIEProgressEvent = std::function<void(void* Sender, int32_t per)>;

struct TProgressRec {
  TIEProgressEvent fOnProgress;
  void* Sender = nullptr;
  int32_t val = 0;
  int32_t tot = 0;
  double per1 = 0;
  double per2 = 0;
  std::atomic<bool>* Aborting = nullptr;
};
