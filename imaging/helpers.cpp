/*
 * Shared helpers for the image library: row sizes and bit fields, number and text conversion, file
 * opening, zero-filled memory and sorting. Most are independent functions that report failure
 * through their result, such as 0, false, a default, a null pointer or -1 with errno set. The one
 * piece of shared state is the decimal separator, which StrToFloatDefSep and FloatToStrFW read at
 * each call, while FloatToDotText always writes a dot. The wide-character versions convert their
 * text and call the narrow ones where the result allows it.
 */
#include "imaging/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

// ---------------------------------------------------------------------------------------------
// Row and bit arithmetic

int64_t RowByteLength(int64_t Width, int64_t BitsPerPixel, int64_t Alignment) {
  // A result of 0 stands both for an empty row and for refused arguments, so callers can't tell
  // the two apart from the result alone.
  if (Width < 0 || BitsPerPixel < 0 || Alignment <= 0 || Alignment % 8 != 0) return 0;
  // Checked by division, before the product below is formed, so that product can't overflow.
  if (BitsPerPixel != 0 && Width > IEMaxBlockSize * 8 / BitsPerPixel) return 0;
  const int64_t bits = Width * BitsPerPixel;
  // Rounds up to whole alignment units and then converts them to bytes. Ten pixels of 24 bits are
  // 240 bits; at an alignment of 32 that is 8 units, or 32 bytes.
  const int64_t len = ((bits + Alignment - 1) / Alignment) * (Alignment / 8);
  return len > IEMaxBlockSize ? 0 : len;
}

// Counts the lowest unbroken run of ones; bits above a gap are ignored. 0xF800 gives 5 and 0x0F0F
// gives 4.
int32_t BitFieldWidth(uint32_t Mask) {
  int i = 0;
  while (i <= 30 && !((Mask >> i) & 1)) ++i;
  if (i > 30) return 0;
  int32_t n = 0;
  while (i < 32 && ((Mask >> i) & 1)) {
    ++n;
    ++i;
  }
  return n;
}

int32_t BitFieldPosition(uint32_t Mask) {
  if (Mask == 0) return -1;
  // The search needs no lower bound, because a zero mask has already returned.
  int highest = 31;
  while (!((Mask >> highest) & 1)) --highest;
  // Mask & (Mask - 1) clears the lowest set bit, so it is zero when a single bit is set. 0x0400
  // gives 10, while 0x7C00, with its highest bit at 14, gives 15.
  return (Mask & (Mask - 1)) == 0 ? highest : highest + 1;
}

// A format that isn't listed counts 0 bits, which makes PlatformRowLength return 0 for it.
int32_t PlatformPixelFormatBits(TPixelFormat pf) {
  switch (pf) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit: return 15;
    case pf16bit: return 16;
    case pf24bit: return 24;
    case pf32bit: return 32;
    default: return 0;
  }
}

// Four-bit pixels share the 8-bit palette format. Whatever isn't listed, including 15, 16 and 32
// bits, becomes ie24RGB.
TIEPixelFormat PlatformPixelFormatToIE(TPixelFormat pf) {
  switch (pf) {
    case pf1bit: return ie1g;
    case pf4bit:
    case pf8bit: return ie8p;
    default: return ie24RGB;
  }
}

// Rows are padded to 32 bits: three pixels of 24 bits take 12 bytes, not 9.
int64_t PlatformRowLength(int64_t Width, TPixelFormat pf) {
  return RowByteLength(Width, PlatformPixelFormatBits(pf), 32);
}

// The four bytes trade places while the table replaces each one, so the lowest byte's entry lands
// in the top byte.
void ReverseBits32(uint32_t& v) {
  v = uint32_t(ReversedBitsTable[v & 0xFF]) << 24 | uint32_t(ReversedBitsTable[(v >> 8) & 0xFF]) << 16 |
      uint32_t(ReversedBitsTable[(v >> 16) & 0xFF]) << 8 | uint32_t(ReversedBitsTable[v >> 24]);
}

// Only the low two bytes are exchanged and the upper half stays: 0x12345678 becomes 0x12347856.
int32_t ByteSwap16(int32_t v) {
  const uint32_t u = uint32_t(v);
  return int32_t((u & 0xFFFF0000u) | ((u & 0xFF) << 8) | ((u >> 8) & 0xFF));
}

// Count is the number of 16-bit units, not of bytes. Swapping single bytes means the buffer needs
// no alignment.
void ByteSwap16Buffer(void* Buffer, int64_t Count) {
  auto* p = static_cast<uint8_t*>(Buffer);
  for (int64_t i = 0; i < Count; ++i, p += 2) std::swap(p[0], p[1]);
}

int32_t ByteSwap32(int32_t v) { return int32_t(__builtin_bswap32(uint32_t(v))); }

// ---------------------------------------------------------------------------------------------
// Numbers

long double IntPowerFloat(int32_t Exponent, long double Base) {
  // Widened before negation, since -INT32_MIN doesn't fit in 32 bits.
  uint64_t e = Exponent < 0 ? uint64_t(-int64_t(Exponent)) : uint64_t(Exponent);
  long double result = 1.0L;
  long double b = Base;
  // Squares b once per bit of the exponent and multiplies it in where the bit is set. Exponent 5
  // is binary 101, so the result is b times b to the fourth.
  while (e != 0) {
    if (e & 1) result *= b;
    b *= b;
    e >>= 1;
  }
  return Exponent < 0 ? 1.0L / result : result;
}

// The exponent comes first: PowerFloat(3, 2) is 8. Zero to a positive power is answered early, so
// the logarithm below isn't asked for it.
long double PowerFloat(long double Exponent, long double Base) {
  if (Exponent == 0.0L) return 1.0L;
  if (Base == 0.0L && Exponent > 0.0L) return 0.0L;
  // The size limit keeps the cast to int32_t below in range. A negative base with a fractional
  // exponent yields NaN from the logarithm.
  if (std::trunc(Exponent) != Exponent || std::fabs(Exponent) > 2147483647.0L)
    return std::exp(Exponent * std::log(Base));
  return IntPowerFloat(int32_t(Exponent), Base);
}

double FastPower(double Exponent, double Base) {
  // Zero to a negative power gives 0 here, whereas PowerFloat gives infinity.
  if (Base == 0.0) return Exponent == 0.0 ? 1.0 : 0.0;
  if (std::trunc(Exponent) != Exponent || std::fabs(Exponent) >= 2147483647.0)
    return std::exp2(Exponent * std::log2(Base));
  const int32_t e = int32_t(Exponent);
  switch (e) {
    case 0: return 1.0;
    case 1: return Base;
    case 2: return Base * Base;
    case -1: return 1.0 / Base;
    case -2: return 1.0 / (Base * Base);
    default: return double(IntPowerFloat(e, Base));
  }
}

// The range is tested before the cast because converting an out-of-range value to an integer is
// undefined. NaN becomes 0, and fractions drop toward zero: -3.9 gives -3.
int32_t ClampTrunc(long double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0L) return INT32_MAX;
  if (x <= -2147483648.0L) return INT32_MIN;
  return int32_t(x);
}

int64_t ClampTrunc64(long double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0L) return INT64_MAX;
  if (x <= -9223372036854775808.0L) return INT64_MIN;
  return int64_t(x);
}

int32_t ClampRound(long double x) {
  if (std::isnan(x)) return 0;
  return ClampTrunc(std::nearbyint(x));  // the default rounding mode rounds halves to even
}

// Rounds toward minus infinity: -1.5 gives -2, where ClampTrunc would give -1.
int32_t FloorToInt(long double x) {
  if (std::isnan(x)) return 0;
  return ClampTrunc(std::floor(x));
}

bool FitSizeToBox(int32_t Width, int32_t Height, int32_t BoxWidth, int32_t BoxHeight, int32_t& OutWidth,
                  int32_t& OutHeight) {
  // On false the output sizes are left as they were.
  if (Width <= 0 || Height <= 0) return false;
  // Each quotient is rounded to a double; the products are formed in extended precision, so the
  // side that fills the box can come out one unit short, as the page layout has always done.
  const double sx = double(BoxWidth) / double(Width);
  const double sy = double(BoxHeight) / double(Height);
  // The smaller of the two scales makes both sides fit while keeping the proportions.
  const long double scale = std::min(sx, sy);
  // At least one unit remains: 1000 x 1 fitted to 100 x 100 gives 100 x 1, although the height
  // scales to 0.1.
  OutWidth = std::max(ClampTrunc((long double)Width * scale), 1);
  OutHeight = std::max(ClampTrunc((long double)Height * scale), 1);
  return true;
}

// The sign is carried by the numerator alone; the denominator is always at least 1.
void FloatToRational(double Value, double Precision, int32_t& Numerator, int32_t& Denominator) {
  if (std::isnan(Value)) {
    Numerator = 0;
    Denominator = 1;
    return;
  }
  const int32_t s = Value >= 0 ? 1 : -1;
  const long double f = std::fabs((long double)Value);
  // Magnitudes beyond this limit, infinity included, get a fixed large numerator, and those below
  // 1e-19 get a fixed large denominator, so neither reaches the expansion.
  if (f > 1e19L) {
    Numerator = s * 999999999;
    Denominator = 1;
    return;
  }
  if (f == std::floor(f)) {
    Numerator = ClampTrunc(f * s);
    Denominator = 1;
    return;
  }
  if (f < 1e-19L) {
    Numerator = s;
    Denominator = 999999999;
    return;
  }
  // Continued fraction: each term gives the next convergent N / D; the expansion ends when the
  // convergent is close enough, the remainder is integral (the fraction is exact) or the next
  // denominator or numerator would not fit in 32 bits.
  long double D = 1, q = 0;
  long double N = std::floor(f + 0.5L);
  long double e = f;
  for (int i = 0; i < 64; ++i) {
    const long double a = std::floor(e);
    if (e == a) break;
    e = 1 / (e - a);
    // Denominators follow the recurrence q + t * D, and each numerator is the fraction times that
    // denominator, rounded. For 3.14159 the first term is 7, giving 22/7, which is enough at
    // Precision 0.01; a finer Precision goes on to 333/106.
    const long double t = std::floor(e);
    const long double nextD = q + t * D;
    const long double nextN = std::floor(f * nextD + 0.5L);
    // Leaving here keeps the previous convergent, the last one that fits. The negated comparisons
    // would also stop on NaN.
    if (!(nextD <= INT32_MAX) || !(nextN <= INT32_MAX)) break;
    q = D;
    D = nextD;
    N = nextN;
    if (std::fabs(f - N / D) < Precision || e == std::floor(e)) break;
  }
  // N is beyond 32 bits when even the first convergent is (a fraction above 2^31): clamped like
  // the integral values.
  Numerator = ClampTrunc(N * s);
  Denominator = int32_t(D);
}

bool SameGUID(const void* a, const void* b) { return std::memcmp(a, b, 16) == 0; }

// ---------------------------------------------------------------------------------------------
// Text conversions

namespace {
// Atomic, so one thread may set the separator while others convert. A conversion reads it once and
// uses that value to its end.
std::atomic<char> g_DecimalSeparator{'.'};

// A non-ASCII unit becomes 0x7F, which none of the parsers below accepts, so it can't pass for a
// digit or a letter. One unit gives one char, which keeps positions unchanged.
std::string NarrowAscii(std::u16string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char16_t c : s) r.push_back(c < 0x80 ? char(c) : '\x7F');
  return r;
}

std::u16string WidenAscii(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  // Going through uint8_t keeps a byte above 127 from being sign-extended.
  for (char c : s) r.push_back(char16_t(uint8_t(c)));
  return r;
}

// The number parsers strip only these four characters, while TrimA strips everything up to code
// 32.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses sign, digits, an optional fraction after Sep and an optional exponent, nothing else.
bool TryTextToFloat(std::string_view s, char Sep, long double& Value) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  // The text is rebuilt in the form from_chars accepts: a dot for the separator and no leading
  // plus. With a comma as Sep, "+1,5" becomes "1.5".
  std::string norm;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') norm.push_back('-');
    ++i;
  }
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') norm.push_back(s[i++]), ++digits;
  if (i < s.size() && s[i] == Sep) {
    norm.push_back('.');
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') norm.push_back(s[i++]), ++digits;
  }
  // Digits on either side of the separator suffice, so ".5" and "5." pass while a lone separator
  // fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    norm.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) norm.push_back(s[i++]);
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') norm.push_back(s[i++]), ++expDigits;
    if (expDigits == 0) return false;
  }
  // Leftover characters, such as a unit or a second separator, refuse the whole text.
  if (i != s.size()) return false;
  double v = 0;
  const auto res = std::from_chars(norm.data(), norm.data() + norm.size(), v);
  if (res.ptr != norm.data() + norm.size()) return false;
  // A number too large or too small for a double is refused rather than clamped, and Value stays
  // untouched.
  if (res.ec == std::errc::result_out_of_range) return false;
  Value = v;
  return true;
}

// Decimal integer with optional sign, or hexadecimal after "$" or "0x".
bool TryTextToInt(std::string_view s, int64_t& Value) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  // The sign is taken before the base prefix, so "-$1F" is -31.
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // Parsed unsigned so that the magnitude of INT64_MIN fits. The unsigned form also refuses a
  // second minus, as in "--5".
  uint64_t u = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return false;
  // The negative side reaches one further than the positive one. Hexadecimal text above INT64_MAX
  // is refused, not wrapped to a negative value.
  if (u > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return false;
  // Negated while unsigned, because negating INT64_MIN as a signed value would overflow.
  Value = neg ? int64_t(0 - u) : int64_t(u);
  return true;
}
}  // namespace

char GetDecimalSeparator() { return g_DecimalSeparator.load(); }
void SetDecimalSeparator(char c) { g_DecimalSeparator.store(c); }

std::string FloatToDotText(long double x) {
  const double v = double(x);
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // Minus zero ends here as well, so it is written without a sign.
  if (v == 0) return "0";
  // 15 significant digits: d.dddddddddddddde+XX
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
  std::string_view sci(buf, size_t(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t ePos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, ePos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars takes no plus sign, so the one to_chars writes after the e is stepped over.
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = sign;
  // Decimal exponents from -5 to 14 are written in plain notation: 0.00001 stays as it is,
  // 0.000001 becomes 1E-6 and 1e15 becomes 1E15.
  if (exp10 >= 15 || exp10 < -5) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append("E").append(std::to_string(exp10));
  } else if (exp10 >= 0) {
    // The first exp10 + 1 digits stand before the dot. 1200 has digits "12" and four places, so
    // two zeros are added; 12.5 has "125" and two places.
    const size_t intLen = size_t(exp10) + 1;
    if (digits.size() <= intLen) {
      out += digits + std::string(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  } else {
    // For 0.05 the exponent is -2, so one zero goes between the dot and the 5.
    out += "0." + std::string(size_t(-exp10 - 1), '0') + digits;
  }
  return out;
}

std::u16string FloatToDotTextW(long double x) { return WidenAscii(FloatToDotText(x)); }

// Tries the text as it stands, then once more with its first comma turned into a dot or, lacking a
// comma, its first dot into a comma. With a dot as separator "1,5" reads as 1.5, but "1,234.5"
// becomes "1.234.5" and gives Default.
long double StrToFloatDefSep(std::string_view s, long double Default) {
  const char sep = GetDecimalSeparator();
  long double v = 0;
  if (TryTextToFloat(s, sep, v)) return v;
  std::string t(s);
  const size_t comma = t.find(',');
  if (comma != std::string::npos) {
    t[comma] = '.';
  } else {
    const size_t dot = t.find('.');
    if (dot != std::string::npos) t[dot] = ',';
  }
  if (TryTextToFloat(t, sep, v)) return v;
  return Default;
}

long double StrToFloatDefSep(std::u16string_view s, long double Default) {
  return StrToFloatDefSep(NarrowAscii(s), Default);
}

// Red sits in bits 16 to 23 and blue in the low byte: 0xFF8000 gives "255,128,0".
std::string RGBToText(uint32_t c) {
  return std::to_string((c >> 16) & 255) + "," + std::to_string((c >> 8) & 255) + "," + std::to_string(c & 255);
}
std::u16string RGBToTextW(uint32_t c) { return WidenAscii(RGBToText(c)); }

void TextToRGB(std::string_view s, TRGB& c) {
  uint8_t* fields[3] = {&c.r, &c.g, &c.b};
  size_t start = 0;
  for (int f = 0; f < 3; ++f) {
    // Components the text doesn't reach keep their old value: "10,20" leaves blue alone. An empty
    // field, as after the comma in "10,", is reached and becomes 0.
    if (start > s.size()) break;
    size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    int64_t v = 0;
    // An unreadable field counts as 0. Larger numbers keep their low 8 bits, so 300 becomes 44.
    if (!TryTextToInt(s.substr(start, end - start), v)) v = 0;
    *fields[f] = uint8_t(uint64_t(v) & 0xFF);
    start = end + 1;
  }
}
void TextToRGB(std::u16string_view s, TRGB& c) { TextToRGB(NarrowAscii(s), c); }

std::string BoolToText(bool b) { return b ? "1" : "0"; }
std::u16string BoolToTextW(bool b) { return b ? u"1" : u"0"; }

// Blanks aren't trimmed, so " 1" is false, as is any word other than these.
bool TextToBool(std::string_view s) {
  const std::string u = UpperCaseA(s);
  return u == "1" || u == "TRUE" || u == "T";
}
bool TextToBool(std::u16string_view s) { return TextToBool(NarrowAscii(s)); }

// Bytes above 127 are kept, so multi-byte UTF-8 characters survive.
std::string RemoveControlChars(std::string_view s) {
  std::string r;
  for (char c : s)
    if (uint8_t(c) >= 32 && uint8_t(c) != 127) r.push_back(c);
  return r;
}
std::u16string RemoveControlChars(std::u16string_view s) {
  std::u16string r;
  for (char16_t c : s)
    if (c >= 32 && c != 127) r.push_back(c);
  return r;
}

int32_t UrlKind(std::string_view s) {
  const std::string l = LowerCaseA(s.substr(0, 8));
  if (l.rfind("http://", 0) == 0) return 1;
  if (l.rfind("https://", 0) == 0) return 2;
  if (l.rfind("ftp://", 0) == 0) return 3;
  return 0;
}
int32_t UrlKind(std::u16string_view s) { return UrlKind(NarrowAscii(s.substr(0, 8))); }

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    // The replacement character stands unless a whole valid sequence is decoded below.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 || (c >> 4) == 0xE || (c >> 3) == 0x1E) {
      len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      uint32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      // The length is checked first, so a sequence cut off by the end of the text isn't read past
      // it.
      bool ok = i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        const uint8_t cc = uint8_t(s[i + k]);
        if ((cc >> 6) != 2) ok = false;
        else v = (v << 6) | (cc & 0x3F);
      }
      // A value below the minimum for its length is an overlong form, such as C0 80 for zero, and
      // is refused along with surrogates and values above 0x10FFFF.
      const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (ok && v >= minimum && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
      } else {
        // Only the lead byte is skipped, and decoding resumes at the next one: E2 82 41 gives two
        // replacement characters and then "A".
        len = 1;
      }
    }
    if (cp >= 0x10000) {
      // Splits the value into two halves of 10 bits: U+1F600 leaves 0xF600 and becomes D83D DE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    // A high surrogate counts only together with the low one after it. An unpaired surrogate falls
    // to the next branch and becomes the replacement character.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string TrimA(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && uint8_t(s[b]) <= 32) ++b;
  while (e > b && uint8_t(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

// Only ASCII letters change, whatever the locale, so UTF-8 bytes pass through intact.
std::string UpperCaseA(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return r;
}

std::string LowerCaseA(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return r;
}

std::string IntToStrA(int64_t v) { return std::to_string(v); }

// Accepts the same forms as TryTextToInt, so "$FF" gives 255.
int64_t StrToIntDefA(std::string_view s, int64_t Default) {
  int64_t v = 0;
  return TryTextToInt(s, v) ? v : Default;
}

std::string CopyA(std::string_view s, int64_t Index, int64_t Count) {
  // Positions count from 1. A lower Index moves to 1 without shortening Count: CopyA("abc", 0, 2)
  // is "ab".
  if (Index < 1) Index = 1;
  if (Count <= 0 || Index > int64_t(s.size())) return {};
  // Count is cut to what remains before it is used, so a huge Count can't overflow an end
  // position.
  return std::string(s.substr(size_t(Index - 1), size_t(std::min<int64_t>(Count, int64_t(s.size()) - Index + 1))));
}

std::string IntToHexA(uint64_t v, int32_t Digits) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, 16);
  std::string r = UpperCaseA(std::string_view(buf, size_t(res.ptr - buf)));
  // Digits is a minimum: 255 with 4 digits gives "00FF", and longer numbers are never cut.
  if (int32_t(r.size()) < Digits) r.insert(0, size_t(Digits) - r.size(), '0');
  return r;
}

// The result counts from 1, which leaves 0 free to mean not found. An empty SubStr counts as not
// found.
int64_t PosA(std::string_view SubStr, std::string_view s) {
  if (SubStr.empty()) return 0;
  const size_t p = s.find(SubStr);
  return p == std::string_view::npos ? 0 : int64_t(p) + 1;
}

std::unique_ptr<char[]> StrNewA(const char* p) {
  if (p == nullptr) return nullptr;
  const size_t n = std::strlen(p);
  auto r = std::make_unique<char[]>(n + 1);
  std::memcpy(r.get(), p, n + 1);
  return r;
}

namespace {

// The decimal digits of |v| rounded to Precision significant digits, without trailing zeros, and
// the position of the decimal point: |v| = 0.d1d2d3... x 10^Point. Zero gives no digits.
struct TDecimal {
  bool Negative = false;
  std::string Digits;
  // 123.4 has digits "1234" and Point 3; 0.05 has "5" and Point -1.
  int32_t Point = 0;
};

void StripTrailingZeros(TDecimal& d) {
  while (!d.Digits.empty() && d.Digits.back() == '0') d.Digits.pop_back();
  // A number rounded away entirely takes the same form as zero, so callers need only test for
  // empty Digits.
  if (d.Digits.empty()) d.Point = 0;
}

// Keeps the first Keep digits, rounding half away from zero on the next one.
void RoundDigits(TDecimal& d, int32_t Keep);

TDecimal ToDecimal(double v, int32_t Precision) {
  TDecimal d;
  // Set for minus zero too, so the formatting code checks that digits remain before it writes a
  // minus.
  d.Negative = std::signbit(v);
  if (v == 0) return d;
  // Seventeen significant digits tell every double apart; the rounding to Precision digits is then
  // made on the decimal digits, halves away from zero (1234.5 to four digits is 1235).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 16);
  const std::string_view sci(buf, size_t(res.ptr - buf));
  const size_t ePos = sci.find('e');
  for (char c : sci.substr(0, ePos))
    if (c != '.') d.Digits.push_back(c);
  int32_t exp10 = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // Scientific notation has one digit before the point and this form has none, hence one more:
  // 1.2345e3 has Point 4.
  d.Point = exp10 + 1;
  StripTrailingZeros(d);
  RoundDigits(d, Precision);
  return d;
}

void RoundDigits(TDecimal& d, int32_t Keep) {
  if (Keep >= int32_t(d.Digits.size())) return;
  // The last place kept lies above the first digit by at least one more place, so the value is
  // below half a unit there and becomes zero.
  if (Keep < 0) {
    d.Digits.clear();
    d.Point = 0;
    return;
  }
  const bool up = d.Digits[size_t(Keep)] >= '5';
  d.Digits.resize(size_t(Keep));
  if (up) {
    // The carry runs left through the nines. 99.9 to two digits turns "99" into "00", gains a
    // leading 1 and moves Point from 2 to 3, giving 100. It also works with Keep 0: 0.006 to two
    // decimals becomes 0.01.
    int32_t i = Keep - 1;
    while (i >= 0 && d.Digits[size_t(i)] == '9') d.Digits[size_t(i--)] = '0';
    if (i >= 0) {
      ++d.Digits[size_t(i)];
    } else {
      d.Digits.insert(d.Digits.begin(), '1');
      ++d.Point;
    }
  }
  StripTrailingZeros(d);
}

std::string ExponentText(int32_t Exponent, bool AlwaysSign, int32_t Digits) {
  std::string n = std::to_string(std::abs(Exponent));
  // Digits is the least number of exponent digits, at most 4: exponent 5 with 3 digits and the
  // sign gives "E+005".
  const size_t width = size_t(std::clamp(Digits, 0, 4));
  if (n.size() < width) n.insert(0, width - n.size(), '0');
  if (Exponent < 0) return "E-" + n;
  return (AlwaysSign ? "E+" : "E") + n;
}

// Scientific form of ffGeneral: d[.ddd]E[-]x.
std::string GeneralScientific(const TDecimal& d, char Sep, int32_t Digits) {
  std::string out = d.Negative ? "-" : "";
  out += d.Digits.substr(0, 1);
  if (d.Digits.size() > 1) out.append(1, Sep).append(d.Digits, 1);
  return out + ExponentText(d.Point - 1, false, Digits);
}

}  // namespace

std::string FloatToStrFW(long double Value, TFloatFormat Format, int32_t Precision, int32_t Digits) {
  const double v = double(Value);
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  // Precision is at least 1, so the mantissa always has a first digit to write.
  Precision = std::clamp(Precision, 1, 18);
  const char sep = GetDecimalSeparator();
  TDecimal d = ToDecimal(v, Precision);
  switch (Format) {
    case ffExponent: {
      std::string mantissa = d.Digits.empty() ? std::string("0") : d.Digits;
      // Zeros fill the mantissa to the full Precision: 1234.5 with Precision 6 and two exponent
      // digits gives "1.23450E+03".
      mantissa.resize(size_t(Precision), '0');
      std::string out = d.Negative && !d.Digits.empty() ? "-" : "";
      out += mantissa.substr(0, 1);
      if (Precision > 1) out.append(1, sep).append(mantissa, 1);
      return out + ExponentText(d.Digits.empty() ? 0 : d.Point - 1, true, Digits);
    }
    case ffFixed:
    case ffNumber:
    // All three formats share this layout. ffCurrency adds no currency sign.
    case ffCurrency: {
      // Digits counts decimals here, so the scientific form takes the shortest exponent.
      if (d.Point > Precision) return GeneralScientific(d, sep, 0);
      Digits = std::clamp(Digits, 0, 18);
      // A second rounding, counted from the decimal point. It must precede the integer part,
      // because a carry can lengthen that: 9.99 to one decimal moves Point from 1 to 2 and prints
      // 10.0.
      RoundDigits(d, d.Point + Digits);
      std::string intPart;
      for (int32_t i = 0; i < d.Point; ++i) intPart.push_back(i < int32_t(d.Digits.size()) ? d.Digits[size_t(i)] : '0');
      if (intPart.empty()) intPart = "0";
      if (Format != ffFixed) {
        // Picked to differ from the decimal separator, so the two can't be confused.
        const char thousands = sep == ',' ? '.' : ',';
        // Working from the right keeps the positions still to come valid: 1234567 becomes 1234,567
        // and then 1,234,567.
        for (int64_t i = int64_t(intPart.size()) - 3; i > 0; i -= 3) intPart.insert(size_t(i), 1, thousands);
      }
      // A value rounded to nothing loses its minus: -0.001 to two decimals is 0.00.
      std::string out = d.Negative && !d.Digits.empty() ? "-" : "";
      out += intPart;
      if (Digits > 0) {
        out.push_back(sep);
        for (int32_t i = 0; i < Digits; ++i) {
          // Negative for the zeros between the point and the first digit. 0.05 has Point -1, so
          // the first decimal is a 0 and the second is the 5.
          const int32_t k = d.Point + i;
          out.push_back(k >= 0 && k < int32_t(d.Digits.size()) ? d.Digits[size_t(k)] : '0');
        }
      }
      return out;
    }
    case ffGeneral:
    default: {
      if (d.Digits.empty()) return "0";
      // Scientific form is used when the integer part needs more digits than Precision allows:
      // 123456 with Precision 4 and Digits 0 gives 1.235E5. The lower limit is tested on the
      // unrounded value.
      if (d.Point > Precision || std::fabs(v) < 0.00001) return GeneralScientific(d, sep, Digits);
      std::string out = d.Negative ? "-" : "";
      if (d.Point <= 0) {
        out.append("0").append(1, sep).append(size_t(-d.Point), '0').append(d.Digits);
      } else if (int32_t(d.Digits.size()) <= d.Point) {
        out += d.Digits + std::string(size_t(d.Point) - d.Digits.size(), '0');
      } else {
        out += d.Digits.substr(0, size_t(d.Point));
        out.append(1, sep).append(d.Digits, size_t(d.Point));
      }
      return out;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// File names and files

namespace {
// Both slashes separate folders, so backslash paths are split too.
size_t LastSeparator(std::string_view s) { return s.find_last_of("/\\"); }
size_t LastSeparator(std::u16string_view s) { return s.find_last_of(u"/\\"); }

template <typename S>
S ExtractLowerExtT(std::basic_string_view<typename S::value_type> FileName, bool WithDot) {
  const size_t sep = LastSeparator(FileName);
  const size_t dot = FileName.rfind('.');
  // A dot before the last separator belongs to a folder name: "a.b/c" has no extension.
  if (dot == FileName.npos || (sep != FileName.npos && dot < sep)) return S();
  S r(FileName.substr(WithDot ? dot : dot + 1));
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = typename S::value_type(c + 32);
  return r;
}
}  // namespace

std::string ExtractLowerExt(std::string_view FileName, bool WithDot) {
  return ExtractLowerExtT<std::string>(FileName, WithDot);
}
std::u16string ExtractLowerExt(std::u16string_view FileName, bool WithDot) {
  return ExtractLowerExtT<std::u16string>(FileName, WithDot);
}

std::string ExtractFilePathW(std::string_view FileName) {
  const size_t sep = LastSeparator(FileName);
  // The separator stays with the path, so this and ExtractFileNameW join back into the original
  // text.
  return sep == std::string_view::npos ? std::string() : std::string(FileName.substr(0, sep + 1));
}

std::string ExtractFileNameW(std::string_view FileName) {
  const size_t sep = LastSeparator(FileName);
  return std::string(sep == std::string_view::npos ? FileName : FileName.substr(sep + 1));
}

// Works on the text alone: the file needn't exist, and "a/../b" is reduced without following
// links. If the current folder can't be found, the name comes back unchanged.
std::string ExpandFileName(std::string_view FileName) {
  std::error_code ec;
  std::filesystem::path p(FileName);
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return std::string(FileName);
  return abs.lexically_normal().string();
}

bool FileExistsW(std::string_view FileName) {
  if (FileName.empty()) return false;
  struct stat st{};
  // Links are followed. A pipe or device counts as existing here, although WideCreateFile refuses
  // to open it.
  return ::stat(std::string(FileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int WideCreateFile(std::string_view FileName, uint32_t Access, uint32_t Share, const void* /*Security*/,
                   uint32_t Creation, uint32_t Flags, int /*Template*/) {
  (void)Share;  // every open shares: the system knows no mandatory sharing
  const bool read = (Access & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool write = (Access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  // Access naming neither reading nor writing opens the file for reading.
  int flags = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (Creation) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      // Truncating needs write access; POSIX leaves O_TRUNC on a read-only open undefined.
      if (!write) {
        errno = EACCES;
        return -1;
      }
      flags |= O_TRUNC;
      break;
    default: errno = EINVAL; return -1;
  }
  // Matters only when the file is created, and the process umask still narrows it. Even with 0444
  // this first descriptor can be written.
  const mode_t mode = (Flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  const std::string name(FileName);
  // Opened without blocking, so that a named pipe cannot hang the caller; only regular files are
  // kept (a folder, pipe or device is no image file).
  int fd;
  do {
    fd = ::open(name.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Fixed before close, which may overwrite errno.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  // The non-blocking flag served only the open, so the caller gets an ordinary descriptor.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl != -1) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // The name goes at once, while the data lives until the last descriptor is closed.
  if ((Flags & FILE_FLAG_DELETE_ON_CLOSE) && ::unlink(name.c_str()) != 0) {
    // A file that would outlive its descriptor is not handed out.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// An existing file is emptied, not refused.
int WideFileCreate(std::string_view FileName) {
  return WideCreateFile(FileName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
}

// Keeps the access part within 0 to 2 and the sharing part within 0 to 4, the sizes of the two
// tables WideFileOpen indexes with them.
bool IsValidOpenMode(uint16_t Mode) { return (Mode & 3) <= 2 && (Mode & 0xF0) <= 0x40 && (Mode & 0xFF00) == 0; }

int WideFileOpen(std::string_view FileName, uint16_t Mode) {
  if (!IsValidOpenMode(Mode)) {
    errno = EINVAL;
    return -1;
  }
  static constexpr uint32_t kAccess[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  static constexpr uint32_t kShare[5] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE};
  return WideCreateFile(FileName, kAccess[Mode & 3], kShare[(Mode & 0xF0) >> 4], nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, 0);
}

std::string SysErrorMessage(int ErrorCode) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(ErrorCode, buf, sizeof buf);
  return msg ? std::string(msg) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Memory and system

int64_t QueryPhysicalMemory(bool Available) {
  const int64_t page = sysconf(_SC_PAGESIZE);
  if (Available) {
    std::ifstream f("/proc/meminfo");
    std::string key;
    int64_t kib = 0;
    std::string unit;
    while (f >> key >> kib >> unit) {
      // The file gives KiB, hence the factor. Without this entry the count of free pages below is
      // used, which leaves out memory the system could reclaim.
      if (key == "MemAvailable:") return kib * 1024;
    }
    return int64_t(sysconf(_SC_AVPHYS_PAGES)) * page;
  }
  return int64_t(sysconf(_SC_PHYS_PAGES)) * page;
}

void* GlobalAllocZero(size_t Size) {
  if (Size > size_t(IEMaxBlockSize)) return nullptr;
  // A request for nothing still gets one byte, so a null result always means failure.
  return std::calloc(1, Size == 0 ? 1 : Size);
}

void GlobalFreeAndNil(void*& p) {
  std::free(p);
  // Clearing the caller's pointer makes a second call harmless, since free accepts null.
  p = nullptr;
}

// The platform heap and the system heap are one heap here: every block is zero-filled and freed
// with free, so the allocators share one implementation.
void* AutoAllocMem(size_t Size) { return GlobalAllocZero(Size); }

void AutoFreeMem(void*& p) { GlobalFreeAndNil(p); }

// p is overwritten without being freed, and is null when the memory can't be had.
void TryGetMem(void*& p, size_t Size) { p = GlobalAllocZero(Size); }

uint8_t GetWindowsVersionIndex() { return 9; }

// ---------------------------------------------------------------------------------------------
// Sorting

namespace {
void QuickSortRange(int32_t L, int32_t R, const std::function<void(int32_t, int32_t)>& Swap,
                    const std::function<int32_t(int32_t, int32_t)>& Compare) {
  int32_t I;
  do {
    // The pivot is known by its index, because items are reachable only through the callbacks.
    // Halving the distance avoids overflowing L + R.
    int32_t P = L + (R - L) / 2;
    I = L;
    int32_t J = R;
    do {
      // The bounds only matter for a comparer that contradicts itself.
      while (I <= R && Compare(I, P) < 0) ++I;
      while (J >= L && Compare(J, P) > 0) --J;
      if (I <= J) {
        // The swap is about to move the pivot's item, so P must follow it; otherwise later
        // comparisons would use a different item.
        if (P == I) P = J;
        else if (P == J) P = I;
        Swap(I, J);
        ++I;
        --J;
      }
    } while (I <= J);
    // With a consistent comparer the first pass always swaps, so J < R and I > L already; the
    // clamps keep a comparer that contradicts itself from recursing on the same range forever.
    J = std::min(J, R - 1);
    I = std::max(I, L + 1);
    // Recurses into the left part and loops on for the right one, so only left parts use stack.
    if (L < J) QuickSortRange(L, J, Swap, Compare);
    L = I;
  } while (I < R);
}
}  // namespace

void QuickSortItems(int32_t Count, const std::function<void(int32_t, int32_t)>& Swap,
                    const std::function<int32_t(int32_t, int32_t)>& Compare) {
  // Equal items may change order, as the sort isn't stable. A single item still reaches both
  // callbacks, with index 0 for both arguments.
  if (Count <= 0) return;
  QuickSortRange(0, Count - 1, Swap, Compare);
}
