// Small helpers shared across the image library: row and bit arithmetic, byte-order swaps, powers,
// fitting a size into a box, locale-independent number text, colours and Booleans as text,
// file-name and file-existence helpers, memory blocks and an index-based quicksort.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/ietypes.h"

// ---------------------------------------------------------------------------------------------
// Row and bit arithmetic

// Bytes per row of Width pixels of BitsPerPixel bits, each row padded to a multiple of Alignment
// bits. Computed in 64 bits. Returns 0 when the arguments are negative, when Alignment is not a
// positive multiple of 8, or when the row would exceed IEMaxBlockSize: values read from a file can
// be anything, and a caller must never allocate from a wrapped size.
int64_t RowByteLength(int64_t Width, int64_t BitsPerPixel, int64_t Alignment);

// Number of consecutive set bits starting at the lowest set bit among bits 0..30 (0 when none).
int32_t BitFieldWidth(uint32_t Mask);
// -1 for 0; for one set bit its index; for several the index of the highest plus 1.
int32_t BitFieldPosition(uint32_t Mask);

int32_t PlatformPixelFormatBits(TPixelFormat pf);
TIEPixelFormat PlatformPixelFormatToIE(TPixelFormat pf);
int64_t PlatformRowLength(int64_t Width, TPixelFormat pf);

// Every byte with its bits in reverse order; the codecs' bit readers and writers look bytes up in
// it directly.
constexpr std::array<uint8_t, 256> MakeReversedBitsTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= uint8_t(0x80 >> b);
    t[size_t(i)] = r;
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> ReversedBitsTable = MakeReversedBitsTable();

inline void ReverseBits8(uint8_t& b) { b = ReversedBitsTable[b]; }
inline uint8_t ReversedBits8(uint8_t b) { return ReversedBitsTable[b]; }
void ReverseBits32(uint32_t& v);

int32_t ByteSwap16(int32_t v);                     // two low bytes exchanged, upper 16 bits kept
void ByteSwap16Buffer(void* Buffer, int64_t Count);  // Count 16-bit words swapped in place
int32_t ByteSwap32(int32_t v);
inline int32_t ByteSwap16If(int32_t v, bool Swap) { return Swap ? ByteSwap16(v) : v; }
inline int32_t ByteSwap32If(int32_t v, bool Swap) { return Swap ? ByteSwap32(v) : v; }

// ---------------------------------------------------------------------------------------------
// Numbers

long double IntPowerFloat(int32_t Exponent, long double Base);
long double PowerFloat(long double Exponent, long double Base);
double FastPower(double Exponent, double Base);
int32_t FloorToInt(long double x);

inline int32_t IIF(bool Condition, int32_t TrueValue, int32_t FalseValue) {
  return Condition ? TrueValue : FalseValue;
}
inline double IIF(bool Condition, double TrueValue, double FalseValue) {
  return Condition ? TrueValue : FalseValue;
}

// Converts a floating value to an integer without undefined behaviour: NaN gives 0, values out of
// range give the nearest limit. Trunc rounds toward zero, Round rounds halves to even.
int32_t ClampTrunc(long double x);
int32_t ClampRound(long double x);
int64_t ClampTrunc64(long double x);

// Fits Width x Height into BoxWidth x BoxHeight keeping the aspect ratio (scaling up when the box is
// larger). Returns false and leaves the outputs untouched when Width or Height is not positive.
bool FitSizeToBox(int32_t Width, int32_t Height, int32_t BoxWidth, int32_t BoxHeight, int32_t& OutWidth,
                  int32_t& OutHeight);

// Numerator / Denominator close to Value (within Precision where the 32-bit range allows), by the
// continued-fraction expansion. Integral values give n / 1; magnitudes below 1e-19 give +-1 /
// 999999999 and above 1e19 +-999999999 / 1; NaN gives 0 / 1. The expansion stops before a
// denominator would leave the 32-bit range; a numerator beyond it is clamped to it.
void FloatToRational(double Value, double Precision, int32_t& Numerator, int32_t& Denominator);

// Whether the 16 bytes at a and at b are equal.
bool SameGUID(const void* a, const void* b);

// ---------------------------------------------------------------------------------------------
// Text conversions. Numbers never depend on the C locale: the library keeps its own decimal
// separator ("." unless set otherwise) and converts with std::to_chars / std::from_chars.

char GetDecimalSeparator();
void SetDecimalSeparator(char c);

// General format with up to 15 significant digits (the exponent form "1E15", "1.5E-7" for very large
// and very small magnitudes), with "." as the decimal point whatever the separator.
std::string FloatToDotText(long double x);
std::u16string FloatToDotTextW(long double x);

// Text to number with the current decimal separator; on failure retries with "," and "." swapped
// once; returns Default when that fails too.
long double StrToFloatDefSep(std::string_view s, long double Default);
long double StrToFloatDefSep(std::u16string_view s, long double Default);

// A colour packed as blue bits 0..7, green 8..15, red 16..23, as the text "r,g,b".
std::string RGBToText(uint32_t c);
std::u16string RGBToTextW(uint32_t c);
// Reads "r,g,b" (fields trimmed; missing fields leave their byte unchanged).
void TextToRGB(std::string_view s, TRGB& c);
void TextToRGB(std::u16string_view s, TRGB& c);

std::string BoolToText(bool b);
std::u16string BoolToTextW(bool b);
bool TextToBool(std::string_view s);
bool TextToBool(std::u16string_view s);

std::string RemoveControlChars(std::string_view s);
std::u16string RemoveControlChars(std::u16string_view s);

// 1 for http://, 2 for https://, 3 for ftp:// (any case), else 0.
int32_t UrlKind(std::string_view s);
int32_t UrlKind(std::u16string_view s);

// UTF-8 <-> UTF-16 (the library's "system code page" is UTF-8). Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// 8-bit string helpers. Case mapping is ASCII only, so multi-byte characters are never split.
std::string TrimA(std::string_view s);
std::string UpperCaseA(std::string_view s);
std::string LowerCaseA(std::string_view s);
std::string IntToStrA(int64_t v);
int64_t StrToIntDefA(std::string_view s, int64_t Default);
std::string CopyA(std::string_view s, int64_t Index, int64_t Count);  // 1-based, clipped
std::string IntToHexA(uint64_t v, int32_t Digits);                  // upper case, zero padded
int64_t PosA(std::string_view SubStr, std::string_view s);           // 1-based, 0 when absent
// A new copy of the zero-terminated text p with its terminator; nullptr stays nullptr.
std::unique_ptr<char[]> StrNewA(const char* p);

// Number formats of FloatToStrFW.
enum TFloatFormat : int32_t { ffGeneral = 0, ffExponent, ffFixed, ffNumber, ffCurrency };
// Value as text with Precision significant digits (1..18), the library's decimal separator and no
// dependence on the C locale:
// - ffGeneral: the shorter of the fixed and the scientific form, trailing zeros removed; scientific
//   ("1.5E20", "1E-7") when the integer part has more than Precision digits or the magnitude is
//   below 0.00001, its exponent with at least Digits (0..4) digits.
// - ffExponent: "-d.dddE+dd", Precision digits in all, the exponent signed and at least Digits
//   (0..4) digits long.
// - ffFixed: Digits (0..18) decimals; the scientific form of ffGeneral when the integer part has
//   more than Precision digits.
// - ffNumber, ffCurrency: ffFixed with thousands separators ("," or "." when the decimal
//   separator is ","); the library has no currency symbol.
// NaN and infinities give "NAN", "INF" and "-INF". Decimal rounding is half away from zero.
std::string FloatToStrFW(long double Value, TFloatFormat Format, int32_t Precision, int32_t Digits);

// ---------------------------------------------------------------------------------------------
// File names and files. Both "/" and "\" are path separators.

std::string ExtractLowerExt(std::string_view FileName, bool WithDot);
std::u16string ExtractLowerExt(std::u16string_view FileName, bool WithDot);
std::string ExtractFilePathW(std::string_view FileName);   // up to and including the last separator
std::string ExtractFileNameW(std::string_view FileName);   // after the last separator
std::string ExpandFileName(std::string_view FileName);     // absolute path, "." and ".." resolved
bool FileExistsW(std::string_view FileName);               // exists and is not a directory

// Open-mode words of the file stream: fmCreate, or an access value or-ed with a sharing value.
inline constexpr uint16_t fmCreate = 0xFF00;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;

// The access, sharing, creation and flag values of WideCreateFile.
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t GENERIC_ALL = 0x10000000u;
inline constexpr uint32_t FILE_SHARE_READ = 0x1;
inline constexpr uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr uint32_t FILE_SHARE_DELETE = 0x4;
inline constexpr uint32_t CREATE_NEW = 1;
inline constexpr uint32_t CREATE_ALWAYS = 2;
inline constexpr uint32_t OPEN_EXISTING = 3;
inline constexpr uint32_t OPEN_ALWAYS = 4;
inline constexpr uint32_t TRUNCATE_EXISTING = 5;
inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr uint32_t FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;

// Opens or creates a regular file and returns its file descriptor, -1 on failure (errno tells why).
// Access: GENERIC_READ and GENERIC_WRITE (GENERIC_ALL both), none reads. Creation: CREATE_NEW (a new
// file; EEXIST when there is one), CREATE_ALWAYS (new or emptied), OPEN_EXISTING, OPEN_ALWAYS (opened
// or created), TRUNCATE_EXISTING (opened and emptied; needs write access); other values EINVAL.
// Flags: FILE_ATTRIBUTE_READONLY makes a new file read-only; FILE_FLAG_DELETE_ON_CLOSE takes the name
// away at once, so the file lives only as long as its descriptors; other attributes are hints
// without effect here. Share is accepted without effect (the system has no mandatory sharing);
// Security and Template are ignored. A folder, pipe or device is refused (EISDIR, EINVAL) without
// blocking on it.
int WideCreateFile(std::string_view FileName, uint32_t Access, uint32_t Share, const void* Security,
                   uint32_t Creation, uint32_t Flags, int Template);
// Creates (or empties) a file for reading and writing. Returns a file descriptor, -1 on failure
// (errno tells why).
int WideFileCreate(std::string_view FileName);
// Opens an existing regular file with the access of Mode. -1 for an invalid mode, a folder, pipe or
// device, or a failure (errno tells why).
int WideFileOpen(std::string_view FileName, uint16_t Mode);
// Whether Mode is a valid open mode (access 0..2, sharing 0..0x40).
bool IsValidOpenMode(uint16_t Mode);
// The system's text for an errno value (thread-safe).
std::string SysErrorMessage(int ErrorCode);

// ---------------------------------------------------------------------------------------------
// Memory and system

// Physical memory in bytes: available when Available, else total.
int64_t QueryPhysicalMemory(bool Available);

// Zero-filled block, nullptr on failure or when Size exceeds IEMaxBlockSize. Free with AutoFreeMem.
void* AutoAllocMem(size_t Size);
void AutoFreeMem(void*& p);
// The system-heap block of the design: zero-filled, nullptr on failure or when Size exceeds
// IEMaxBlockSize; freed by GlobalFreeAndNil, which also sets p to nullptr.
void* GlobalAllocZero(size_t Size);
void GlobalFreeAndNil(void*& p);
// p becomes a zero-filled block of Size bytes, or nullptr when it cannot be had (never raises).
// Free it with std::free.
void TryGetMem(void*& p, size_t Size);

// Windows version index of the original design; always 9 ("other") here.
uint8_t GetWindowsVersionIndex();

// ---------------------------------------------------------------------------------------------
// Sorting

// Sorts items 0..Count-1 of a caller's collection through Compare(I, J) and Swap(I, J).
void QuickSortItems(int32_t Count, const std::function<void(int32_t, int32_t)>& Swap,
                    const std::function<int32_t(int32_t, int32_t)>& Compare);

// Dest gets Source's count and the same items in the same order.
template <typename T>
void CopyList(const std::vector<T>& Source, std::vector<T>& Dest) {
  Dest.assign(Source.begin(), Source.end());
}
