// Name-keyed access to the parameter record: every field a reader plug-in may read or write, by
// its upper-case key, as text. One table maps each key to a reader and a writer of its field; the
// writers of fields with side effects go through the record's accessors.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/ioproperties.h"


namespace {

using W = std::u16string_view;

// Takes 64 bits so that 32-bit fields, byte colour parts and enumeration ordinals can share one
// formatter without a narrowing step.
std::u16string IntText(int64_t v) { return Utf8ToUtf16(IntToStrA(v)); }

// Decimal text in the 32-bit range, else Default.
int32_t TextToInt(W v, int32_t Default) {
  // The fallback is a value far outside the 32-bit range, so text that is no number and a number
  // that is too large are both caught by the one test below.
  const int64_t x = StrToIntDefA(Utf16ToUtf8(v), int64_t(INT64_MIN));
  // Out-of-range numbers are replaced, not truncated: "4294967296" gives Default, where a plain
  // cast to 32 bits would give 0.
  if (x == INT64_MIN || x < INT32_MIN || x > INT32_MAX) return Default;
  return int32_t(x);
}

// An enumeration ordinal; a number outside 0..Max gives the key's default as well.
template <typename E>
E TextToEnum(W v, E Default, int32_t Max) {
  // Default travels through TextToInt as its ordinal, so text that is no number ends up at Default
  // by the same path as a number out of range. For a key with default 0, both "abc" and "-3" give
  // ordinal 0.
  const int32_t x = TextToInt(v, int32_t(Default));
  return (x < 0 || x > Max) ? Default : E(x);
}

// Text form of a floating-point key as a plug-in supplies it. It never yields an infinity or NaN
// unless Default itself is one.
double TextToDouble(W v, double Default) {
  const long double x = StrToFloatDefSep(v, (long double)Default);
  // The test is made after narrowing to double, because a finite long double can still overflow to
  // infinity there. Testing x itself would let such a value through.
  return std::isfinite(double(x)) ? double(x) : Default;
}

// Used for the text that GetProperty hands out; the table rows carry ExactDoubleText beside it for
// the exact form.
std::u16string DoubleText(double v) { return FloatToDotTextW(v); }

// The shortest text that reads back to the same double.
std::string ExactDoubleText(double v) {
  // The shortest round-trip form of a double needs at most 24 characters, as in
  // "-1.7976931348623157e+308", so the buffer cannot run out and the error code needs no test.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero, so the string has to be built from the two pointers.
  return std::string(buf, r.ptr);
}

// Reads ExactDoubleText; other text reads as SetProperty reads it (the key's default when it is no
// number).
double ExactTextToDouble(std::string_view v, double Default) {
  // from_chars ignores the locale and accepts just a dot as decimal separator, which matches what
  // to_chars writes. The "inf" and "nan" that ExactDoubleText can produce are also taken here and
  // come back as they were, while TextToDouble would replace them with the default.
  double d = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), d);
  // The whole text must have been consumed. For "0,5" parsing stops at the comma with d equal to
  // 0, so the pointer test fails and the text goes to TextToDouble instead of being stored as 0.
  if (r.ec == std::errc() && r.ptr == v.data() + v.size()) return d;
  return TextToDouble(Utf8ToUtf16(v), Default);
}

// UTF-16 as UTF-8, an unpaired surrogate as the three bytes its code point would take, so that
// every UTF-16 text (valid or not) comes back unchanged.
std::string Utf16ToWtf8(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A high surrogate is joined only with a low surrogate directly after it. The length test
    // comes before s[i + 1] is read, so a high surrogate at the very end counts as unpaired.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits of the offset from 0x10000. D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600; the extra increment of i then steps over the low half, which would
      // otherwise be written a second time.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    // The limits are those of UTF-8: 7 bits fit one byte, 11 bits two, 16 bits three, and the rest
    // take four.
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Unpaired surrogates land in this branch too: D800 becomes ED A0 80. A strict UTF-8 decoder
      // refuses those bytes, so this text has to be read back with Wtf8ToUtf16.
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      // Just joined pairs get this far, because a single UTF-16 unit is at most 0xFFFF.
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Reads Utf16ToWtf8. A byte that starts no complete sequence stands for itself (as in Latin-1).
std::u16string Wtf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = uint8_t(s[i]);
    // n is the number of continuation bytes that the lead byte announces. It is -1 for a byte that
    // cannot start a sequence: 80..BF, which are continuation bytes themselves, and F8..FF.
    int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    // Keeps the payload bits of the lead byte: five, four or three of them for one, two or three
    // continuation bytes. With n at -1 the value is meaningless, but ok is then false and c goes
    // unused.
    uint32_t c = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
    // The last byte of the sequence sits at i + n and must lie inside the text. This test keeps
    // the loop below from reading past the end of a truncated sequence.
    bool ok = n >= 0 && i + size_t(n) < s.size();
    for (int k = 1; ok && k <= n; ++k) {
      const uint8_t t = uint8_t(s[i + size_t(k)]);
      // Continuation bytes have the form 10xxxxxx and add six bits each. The first one of another
      // form ends the loop through ok, and the partly built c is dropped.
      if ((t & 0xC0) != 0x80) ok = false;
      else c = (c << 6) | (t & 0x3F);
    }
    // Just one byte is consumed on failure, so the bytes after it are examined afresh and no text
    // is lost. The bytes E9 41 give U+00E9 and then "A": E9 announces two more bytes, but only one
    // is there. F4 90 80 80 would decode to 0x110000, beyond the last code point, and so comes out
    // as four separate characters.
    if (!ok || c > 0x10FFFF) {
      out += char16_t(b);
      ++i;
      continue;
    }
    // Splits the offset from 0x10000 into ten high and ten low bits: for 0x1F600 the offset is
    // 0xF600, which gives D800 + 3D = D83D and DC00 + 200 = DE00.
    if (c >= 0x10000) {
      out += char16_t(0xD800 + ((c - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      // A surrogate code point from a three-byte sequence is deliberately let through as a single
      // unit; refusing it would break the round trip for text with unpaired surrogates.
      out += char16_t(c);
    }
    // Steps over the lead byte and its n continuation bytes.
    i += size_t(n) + 1;
  }
  return out;
}

// Writes the form that TextToColor reads, such as "255,0,128", so a colour taken from GetProperty
// can be passed to SetProperty unchanged.
std::u16string ColorText(const TRGB& c) {
  return IntText(c.r) + u"," + IntText(c.g) + u"," + IntText(c.b);
}

// Up to three parts split at ",": red, green, blue, each a decimal number (else 0) clamped to
// 0..255; a missing part is 0.
TRGB TextToColor(W v) {
  // The zeros stand for parts the loop does not reach: "10,300" gives 10, 255, 0.
  int32_t parts[3] = {0, 0, 0};
  size_t start = 0;
  // start may equal the length, which is the empty part after a trailing comma; substr accepts
  // that position. After the last part start is one past the length, and this test ends the loop
  // before substr would throw. Anything after a third comma is ignored.
  for (int i = 0; i < 3 && start <= v.size(); ++i) {
    size_t end = v.find(u',', start);
    if (end == W::npos) end = v.size();
    // The clamp works on what TextToInt returns, so "300" becomes 255 and "-5" becomes 0, but
    // "9999999999" does not fit 32 bits, falls back to 0 and stays 0.
    parts[i] = std::clamp(TextToInt(v.substr(start, end - start), 0), 0, 255);
    start = end + 1;
  }
  TRGB c;
  c.r = uint8_t(parts[0]);
  c.g = uint8_t(parts[1]);
  c.b = uint8_t(parts[2]);
  return c;
}

// TDateTime (days since 1899-12-30) as "yyyy-mm-dd" and back; this port has no locale date format.
std::u16string DateText(TDateTime d) {
  // The limits are 0001-01-01 and 9999-12-31, so the year fits the four digits that TextToDate
  // reads back. Infinity and NaN must be refused before the cast to int64_t below, which is
  // undefined for them. A date outside the limits gives empty text.
  if (!std::isfinite(d) || d < -693593.0 || d > 2958465.0) return u"";
  using namespace std::chrono;
  // The fraction of a TDateTime is the time of day, and it is dropped here: 45292.75 gives
  // 2024-01-01, the same as 45292.
  const sys_days day = sys_days(year(1899) / December / 30) + days(int64_t(std::floor(d)));
  const year_month_day ymd(day);
  // Ten characters and the terminator are needed; the range test above keeps the year from growing
  // past four digits.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return Utf8ToUtf16(buf);
}

// Reports success through its result and writes d just in that case, so a caller can keep its old
// date when the text is unusable.
bool TextToDate(W v, TDateTime& d) {
  const std::string s = TrimA(Utf16ToUtf8(v));
  int y = 0;
  unsigned m = 0, dd = 0;
  char tail = 0;
  // The final %c detects trailing text: sscanf returns 3 when the day ends the string and 4 when
  // something follows, so "2024-1-5x" is refused. The widths are upper limits, which means
  // "2024-1-5" without leading zeros is accepted. The length limit refuses a date with a time
  // behind it.
  if (s.size() > 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u%c", &y, &m, &dd, &tail) != 3) return false;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(m), day(dd)};
  // Three numbers need not make a date: "2024-02-30" passes the scan and is refused by ok(), which
  // knows month lengths and leap years. Year 0 exists in the chrono calendar but is refused here,
  // in line with the lower limit in DateText.
  if (y < 1 || !ymd.ok()) return false;
  // A difference of whole days, so the result always means midnight: "2024-01-01" gives 45292.0.
  d = double((sys_days(ymd) - sys_days(year(1899) / December / 30)).count());
  return true;
}

}  // namespace

// Table rows. F names a field or an expression of the record p; D is the key's default.
#define P_INT(K, F, D) \
  {u##K, {[](TIOParamsVals& p) { return IntText(p.F); }, [](TIOParamsVals& p, W v) { p.F = TextToInt(v, D); }}}
// The text is the ordinal, not the enumerator's name. MAX has to be the last enumerator of the
// field's type: when a new one is added after it, its ordinal would be replaced by the default
// until the row is changed.
#define P_ENUM(K, F, D, MAX)                                                        \
  {u##K,                                                                            \
   {[](TIOParamsVals& p) { return IntText(int32_t(p.F)); },                         \
    [](TIOParamsVals& p, W v) { p.F = TextToEnum(v, decltype(p.F)(D), MAX); }}}
// Has no default argument; the outcome for text of any kind is decided by TextToBool alone.
#define P_BOOL(K, F) \
  {u##K, {[](TIOParamsVals& p) { return BoolToTextW(p.F); }, [](TIOParamsVals& p, W v) { p.F = TextToBool(v); }}}
// Carries two pairs of functions. GetProperty and SetProperty use the first, with readable text;
// the second is the exact form, in which a stored double comes back bit for bit the same for
// finite values.
#define P_DBL(K, F, D)                                                          \
  {u##K,                                                                        \
   {[](TIOParamsVals& p) { return DoubleText(double(p.F)); },                   \
    [](TIOParamsVals& p, W v) { p.F = TextToDouble(v, D); },                    \
    [](TIOParamsVals& p) { return ExactDoubleText(double(p.F)); },              \
    [](TIOParamsVals& p, std::string_view v) { p.F = ExactTextToDouble(v, D); }}}
// The second pair copies the bytes of the field as they are. Going through UTF-16 and back could
// change bytes that are not valid UTF-8, for instance text in an old code page.
#define P_STR(K, F)                                                  \
  {u##K,                                                             \
   {[](TIOParamsVals& p) { return Utf8ToUtf16(p.F); },               \
    [](TIOParamsVals& p, W v) { p.F = Utf16ToUtf8(v); },             \
    [](TIOParamsVals& p) { return std::string(p.F); },               \
    [](TIOParamsVals& p, std::string_view v) { p.F = std::string(v); }}}
// The field is UTF-16 already, so the first pair copies it. The second has to produce bytes and
// uses the WTF-8 functions, which keep unpaired surrogates.
#define P_WSTR(K, F)                                                   \
  {u##K,                                                               \
   {[](TIOParamsVals& p) { return std::u16string(p.F); },              \
    [](TIOParamsVals& p, W v) { p.F = v; },                            \
    [](TIOParamsVals& p) { return Utf16ToWtf8(p.F); },                 \
    [](TIOParamsVals& p, std::string_view v) { p.F = Wtf8ToUtf16(v); }}}
// A write cannot be refused: text without usable numbers stores black, since TextToColor puts 0
// for each part it cannot read.
#define P_RGB(K, F) \
  {u##K, {[](TIOParamsVals& p) { return ColorText(p.F); }, [](TIOParamsVals& p, W v) { p.F = TextToColor(v); }}}
// Through the accessors: G is the getter, S the setter.
#define A_INT(K, G, S, D) \
  {u##K, {[](TIOParamsVals& p) { return IntText(p.G()); }, [](TIOParamsVals& p, W v) { p.S(TextToInt(v, D)); }}}
// For fields where a plain assignment would skip what the setter does besides storing. Moving such
// a key to P_BOOL would compile only against a public field and would lose those effects.
#define A_BOOL(K, G, S) \
  {u##K, {[](TIOParamsVals& p) { return BoolToTextW(p.G()); }, [](TIOParamsVals& p, W v) { p.S(TextToBool(v)); }}}
// The exact writer goes through the setter as well, so a value read back in exact form has the
// same side effects as one set by a plug-in.
#define A_DBL(K, G, S, D)                                                      \
  {u##K,                                                                       \
   {[](TIOParamsVals& p) { return DoubleText(p.G()); },                        \
    [](TIOParamsVals& p, W v) { p.S(TextToDouble(v, D)); },                    \
    [](TIOParamsVals& p) { return ExactDoubleText(p.G()); },                   \
    [](TIOParamsVals& p, std::string_view v) { p.S(ExactTextToDouble(v, D)); }}}
// Read only.
#define R_INT(K, E) {u##K, {[](TIOParamsVals& p) { return IntText(E); }, nullptr}}

// The functions in the rows capture nothing and get the record as an argument, so one table serves
// all records. Keys must be written in upper case, because CleanKey raises the letters of a
// requested name and the lookup is exact. Each key may occur once: of two rows with the same key
// just one would be kept, without an error. Two keys may share a field, as JPEG_ORIGINALWIDTH and
// ORIGINALWIDTH do.
const std::unordered_map<std::u16string, TIOParamsVals::TPropertyAccess>& TIOParamsVals::PropertyTable() {
  // Built on the first call, with initialisation that the language makes thread-safe, and constant
  // afterwards. The default in a row is what unreadable text stores, not the initial value of the
  // field: writing "abc" to BITSPERSAMPLE stores 8. A row whose writer is nullptr is read only.
  static const std::unordered_map<std::u16string, TPropertyAccess> table = {
      // --- Common
      {u"FILENAME", {[](TIOParamsVals& p) { return Utf8ToUtf16(p.FileName); }, nullptr}},
      {u"FILETYPESTR", {[](TIOParamsVals& p) { return Utf8ToUtf16(p.FileTypeStr()); }, nullptr}},
      R_INT("FILETYPE", p.FileType),
      P_INT("BITSPERSAMPLE", BitsPerSample, 8),
      P_INT("SAMPLESPERPIXEL", SamplesPerPixel, 8),
      P_INT("WIDTH", Width, 1),
      P_INT("HEIGHT", Height, 1),
      A_INT("DPIX", DpiX, SetDpiX, 1),
      A_INT("DPIY", DpiY, SetDpiY, 1),
      R_INT("COLORMAPCOUNT", p.ColorMapCount()),
      P_BOOL("ISNATIVEPIXELFORMAT", IsNativePixelFormat),
      A_BOOL("ENABLEADJUSTORIENTATION", EnableAdjustOrientation, SetEnableAdjustOrientation),
      A_INT("IMAGEINDEX", ImageIndex, SetImageIndex, 0),
      A_INT("IMAGECOUNT", ImageCount, SetImageCount, 0),
      A_BOOL("GETTHUMBNAIL", GetThumbnail, SetGetThumbnail),
      P_BOOL("ISRESOURCE", IsResource),
      P_STR("XMP_INFO", XMP_Info),
      P_INT("JPEG_ORIGINALWIDTH", OriginalWidth, 0),
      P_INT("JPEG_ORIGINALHEIGHT", OriginalHeight, 0),
      P_INT("ORIGINALWIDTH", OriginalWidth, 0),
      P_INT("ORIGINALHEIGHT", OriginalHeight, 0),
      // --- TIFF
      P_ENUM("TIFF_COMPRESSION", TIFF_Compression, 0, ioTIFF_UNKNOWN),
      A_INT("TIFF_IMAGEINDEX", TIFF_ImageIndex, SetTIFF_ImageIndex, 0),
      P_INT("TIFF_SUBINDEX", TIFF_SubIndex, 0),
      R_INT("TIFF_IMAGECOUNT", p.TIFF_ImageCount()),
      P_INT("TIFF_JPEGQUALITY", TIFF_JPEGQuality, 0),
      P_INT("TIFF_ZIPCOMPRESSION", TIFF_ZIPCompression, 0),
      P_ENUM("TIFF_PHOTOMETINTEPRET", TIFF_PhotometInterpret, 0, ioTIFF_CIELAB),
      P_INT("TIFF_PLANARCONF", TIFF_PlanarConf, 0),
      P_INT("TIFF_XPOS", TIFF_XPos, 0),
      P_INT("TIFF_YPOS", TIFF_YPos, 0),
      P_INT("TIFF_GETTILE", TIFF_GetTile, -1),
      P_STR("TIFF_DOCUMENTNAME", TIFF_DocumentName),
      P_STR("TIFF_IMAGEDESCRIPTION", TIFF_ImageDescription),
      P_STR("TIFF_PAGENAME", TIFF_PageName),
      P_INT("TIFF_PAGENUMBER", TIFF_PageNumber, 0),
      P_INT("TIFF_PAGECOUNT", TIFF_PageCount, 0),
      P_ENUM("TIFF_JPEGCOLORSPACE", TIFF_JPEGColorSpace, 0, ioJPEG_YCbCrK),
      P_INT("TIFF_FILLORDER", TIFF_FillOrder, 1),
      A_INT("TIFF_ORIENTATION", TIFF_Orientation, SetTIFF_Orientation, 1),
      A_BOOL("TIFF_ENABLEADJUSTORIENTATION", TIFF_EnableAdjustOrientation, SetTIFF_EnableAdjustOrientation),
      P_ENUM("TIFF_BYTEORDER", TIFF_ByteOrder, 1, ioLittleEndian),
      // --- DCX, AVI, media files
      A_INT("DCX_IMAGEINDEX", DCX_ImageIndex, SetDCX_ImageIndex, 0),
      A_INT("AVI_FRAMECOUNT", AVI_FrameCount, SetAVI_FrameCount, 0),
      P_INT("AVI_FRAMEDELAYTIME", AVI_FrameDelayTime, 0),
      A_INT("MEDIAFILE_FRAMECOUNT", MEDIAFILE_FrameCount, SetMEDIAFILE_FrameCount, 0),
      P_INT("MEDIAFILE_FRAMEDELAYTIME", MEDIAFILE_FrameDelayTime, 0),
      // --- GIF
      P_STR("GIF_VERSION", GIF_Version),
      A_INT("GIF_IMAGEINDEX", GIF_ImageIndex, SetGIF_ImageIndex, 0),
      R_INT("GIF_IMAGECOUNT", p.GIF_ImageCount()),
      P_INT("GIF_XPOS", GIF_XPos, 0),
      P_INT("GIF_YPOS", GIF_YPos, 0),
      P_INT("GIF_DELAYTIME", GIF_DelayTime, 0),
      P_BOOL("GIF_TRANSPARENT", GIF_FlagTranspColor),
      P_RGB("GIF_TRANSPCOLOR", GIF_TranspColor),
      P_BOOL("GIF_INTERLACED", GIF_Interlaced),
      P_INT("GIF_WINWIDTH", GIF_WinWidth, 0),
      P_INT("GIF_WINHEIGHT", GIF_WinHeight, 0),
      P_RGB("GIF_BACKGROUND", GIF_Background),
      P_INT("GIF_RATIO", GIF_Ratio, 0),
      // --- JPEG
      P_ENUM("JPEG_COLORSPACE", JPEG_ColorSpace, 0, ioJPEG_YCbCrK),
      P_INT("JPEG_QUALITY", JPEG_Quality, 0),
      P_ENUM("JPEG_DCTMETHOD", JPEG_DCTMethod, 0, ioJPEG_FLOAT),
      P_BOOL("JPEG_OPTIMALHUFFMAN", JPEG_OptimalHuffman),
      P_INT("JPEG_SMOOTH", JPEG_Smooth, 0),
      P_BOOL("JPEG_PROGRESSIVE", JPEG_Progressive),
      P_INT("JPEG_SCALE_USED", JPEG_Scale_Used, 0),
      P_ENUM("JPEG_SCALE", JPEG_Scale, 0, ioJPEG_EIGHTH),
      A_BOOL("JPEG_ENABLEADJUSTORIENTATION", JPEG_EnableAdjustOrientation, SetJPEG_EnableAdjustOrientation),
      A_BOOL("JPEG_GETEXIFTHUMBNAIL", JPEG_GetExifThumbnail, SetJPEG_GetExifThumbnail),
      P_INT("JPEG_WARNINGTOT", JPEG_WarningTot, 0),
      P_INT("JPEG_WARNINGCODE", JPEG_WarningCode, 0),
      P_ENUM("JPEG_CROMASUBSAMPLING", JPEG_CromaSubsampling, 1, ioJPEG_NONE),
      // --- PCX, BMP, raw pixel data, ICO, CUR, PNG, PSD, HD Photo
      P_INT("PCX_VERSION", PCX_Version, 0),
      P_ENUM("PCX_COMPRESSION", PCX_Compression, 0, ioPCX_RLE),
      P_ENUM("BMP_VERSION", BMP_Version, 0, ioBMP_BMOS2V2),
      P_ENUM("BMP_COMPRESSION", BMP_Compression, 0, ioBMP_RLE),
      P_BOOL("BMP_HANDLETRANSPARENCY", BMP_HandleTransparency),
      P_ENUM("BMPRAW_CHANNELORDER", BMPRAW_ChannelOrder, 0, coBGR),
      P_ENUM("BMPRAW_PLANES", BMPRAW_Planes, 0, plPlanar),
      P_INT("BMPRAW_ROWALIGN", BMPRAW_RowAlign, 8),
      P_INT("BMPRAW_HEADERSIZE", BMPRAW_HeaderSize, 0),
      P_ENUM("BMPRAW_DATAFORMAT", BMPRAW_DataFormat, 0, dfTextHex),
      A_INT("ICO_IMAGEINDEX", ICO_ImageIndex, SetICO_ImageIndex, 0),
      P_RGB("ICO_BACKGROUND", ICO_Background),
      A_INT("CUR_IMAGEINDEX", CUR_ImageIndex, SetCUR_ImageIndex, 0),
      P_INT("CUR_XHOTSPOT", CUR_XHotSpot, 0),
      P_INT("CUR_YHOTSPOT", CUR_YHotSpot, 0),
      P_RGB("CUR_BACKGROUND", CUR_Background),
      P_BOOL("PNG_INTERLACED", PNG_Interlaced),
      P_RGB("PNG_BACKGROUND", PNG_Background),
      P_ENUM("PNG_FILTER", PNG_Filter, 0, ioPNG_FILTER_PAETH),
      P_INT("PNG_COMPRESSION", PNG_Compression, 1),
      P_BOOL("PSD_LOADLAYERS", PSD_LoadLayers),
      P_BOOL("PSD_REPLACELAYERS", PSD_ReplaceLayers),
      {u"PSD_HASPREMULTIPLIEDALPHA", {[](TIOParamsVals& p) { return BoolToTextW(p.PSD_HasPremultipliedAlpha); }, nullptr}},
      P_DBL("HDP_IMAGEQUALITY", HDP_ImageQuality, 0.9),
      P_BOOL("HDP_LOSSLESS", HDP_Lossless),
      // --- TGA
      P_INT("TGA_XPOS", TGA_XPos, 0),
      P_INT("TGA_YPOS", TGA_YPos, 0),
      P_BOOL("TGA_COMPRESSED", TGA_Compressed),
      P_STR("TGA_DESCRIPTOR", TGA_Descriptor),
      P_STR("TGA_AUTHOR", TGA_Author),
      {u"TGA_DATE",
       {[](TIOParamsVals& p) { return DateText(p.TGA_Date); },
        [](TIOParamsVals& p, W v) {
          // Unlike the other keys, a date that cannot be read leaves the field as it was. The
          // exact writer below gets the same effect by passing the current value as the default. A
          // date that is read replaces the time of day with midnight.
          TDateTime d = 0;
          if (TextToDate(v, d)) p.TGA_Date = d;
        },
        // The record's own files keep the time of day as well.
        [](TIOParamsVals& p) { return ExactDoubleText(p.TGA_Date); },
        [](TIOParamsVals& p, std::string_view v) { p.TGA_Date = ExactTextToDouble(v, p.TGA_Date); }}},
      P_STR("TGA_IMAGENAME", TGA_ImageName),
      P_RGB("TGA_BACKGROUND", TGA_Background),
      P_DBL("TGA_ASPECTRATIO", TGA_AspectRatio, 0.0),
      P_DBL("TGA_GAMMA", TGA_Gamma, 0.0),
      P_BOOL("TGA_GRAYLEVEL", TGA_GrayLevel),
      // --- JPEG 2000, PostScript, PDF
      P_ENUM("J2000_COLORSPACE", J2000_ColorSpace, 0, ioJ2000_YCbCr),
      P_DBL("J2000_RATE", J2000_Rate, 0.0),
      P_ENUM("J2000_SCALABLEBY", J2000_ScalableBy, 0, ioJ2000_Resolution),
      P_INT("PS_PAPERWIDTH", PS_PaperWidth, 595),
      P_INT("PS_PAPERHEIGHT", PS_PaperHeight, 842),
      P_ENUM("PS_COMPRESSION", PS_Compression, 0, ioPS_JPEG),
      P_STR("PS_TITLE", PS_Title),
      P_INT("PDF_PAPERWIDTH", PDF_PaperWidth, 595),
      P_INT("PDF_PAPERHEIGHT", PDF_PaperHeight, 842),
      P_ENUM("PDF_COMPRESSION", PDF_Compression, 0, ioPDF_LZW),
      P_STR("PDF_TITLE", PDF_Title),
      P_STR("PDF_AUTHOR", PDF_Author),
      P_STR("PDF_SUBJECT", PDF_Subject),
      P_STR("PDF_KEYWORDS", PDF_Keywords),
      P_STR("PDF_CREATOR", PDF_Creator),
      P_STR("PDF_PRODUCER", PDF_Producer),
      // --- EXIF
      P_BOOL("EXIF_HASEXIF", EXIF_HasEXIFData),
      P_STR("EXIF_IMAGEDESCRIPTION", EXIF_ImageDescription),
      P_STR("EXIF_MAKE", EXIF_Make),
      P_STR("EXIF_MODEL", EXIF_Model),
      A_INT("EXIF_ORIENTATION", EXIF_Orientation, SetEXIF_Orientation, 0),
      A_DBL("EXIF_XRESOLUTION", EXIF_XResolution, SetEXIF_XResolution, 0.0),
      A_DBL("EXIF_YRESOLUTION", EXIF_YResolution, SetEXIF_YResolution, 0.0),
      P_INT("EXIF_RESOLUTIONUNIT", EXIF_ResolutionUnit, 0),
      P_STR("EXIF_SOFTWARE", EXIF_Software),
      P_STR("EXIF_DATETIME", EXIF_DateTime),
      P_STR("EXIF_COPYRIGHT", EXIF_Copyright),
      A_DBL("EXIF_EXPOSURETIME", EXIF_ExposureTime, SetEXIF_ExposureTime, 0.0),
      A_DBL("EXIF_FNUMBER", EXIF_FNumber, SetEXIF_FNumber, -1.0),
      A_INT("EXIF_EXPOSUREPROGRAM", EXIF_ExposureProgram, SetEXIF_ExposureProgram, -1),
      P_STR("EXIF_EXIFVERSION", EXIF_ExifVersion),
      P_STR("EXIF_DATETIMEORIGINAL", EXIF_DateTimeOriginal),
      P_STR("EXIF_DATETIMEDIGITIZED", EXIF_DateTimeDigitized),
      A_DBL("EXIF_COMPRESSEDBITSPERPIXEL", EXIF_CompressedBitsPerPixel, SetEXIF_CompressedBitsPerPixel, 0.0),
      A_DBL("EXIF_SHUTTERSPEEDVALUE", EXIF_ShutterSpeedValue, SetEXIF_ShutterSpeedValue, -1.0),
      A_DBL("EXIF_APERTUREVALUE", EXIF_ApertureValue, SetEXIF_ApertureValue, -1.0),
      A_DBL("EXIF_BRIGHTNESSVALUE", EXIF_BrightnessValue, SetEXIF_BrightnessValue, -1000.0),
      A_DBL("EXIF_EXPOSUREBIASVALUE", EXIF_ExposureBiasValue, SetEXIF_ExposureBiasValue, -1000.0),
      A_DBL("EXIF_MAXAPERTUREVALUE", EXIF_MaxApertureValue, SetEXIF_MaxApertureValue, -1000.0),
      A_DBL("EXIF_SUBJECTDISTANCE", EXIF_SubjectDistance, SetEXIF_SubjectDistance, -1.0),
      A_INT("EXIF_METERINGMODE", EXIF_MeteringMode, SetEXIF_MeteringMode, -1),
      A_INT("EXIF_LIGHTSOURCE", EXIF_LightSource, SetEXIF_LightSource, -1),
      A_INT("EXIF_FLASH", EXIF_Flash, SetEXIF_Flash, -1),
      A_DBL("EXIF_FOCALLENGTH", EXIF_FocalLength, SetEXIF_FocalLength, -1.0),
      P_STR("EXIF_SUBSECTIME", EXIF_SubsecTime),
      P_STR("EXIF_SUBSECTIMEORIGINAL", EXIF_SubsecTimeOriginal),
      P_STR("EXIF_SUBSECTIMEDIGITIZED", EXIF_SubsecTimeDigitized),
      P_STR("EXIF_FLASHPIXVERSION", EXIF_FlashPixVersion),
      A_INT("EXIF_COLORSPACE", EXIF_ColorSpace, SetEXIF_ColorSpace, -1),
      A_INT("EXIF_EXIFIMAGEWIDTH", EXIF_ExifImageWidth, SetEXIF_ExifImageWidth, 0),
      A_INT("EXIF_EXIFIMAGEHEIGHT", EXIF_ExifImageHeight, SetEXIF_ExifImageHeight, 0),
      P_STR("EXIF_RELATEDSOUNDFILE", EXIF_RelatedSoundFile),
      A_DBL("EXIF_FOCALPLANEXRESOLUTION", EXIF_FocalPlaneXResolution, SetEXIF_FocalPlaneXResolution, -1.0),
      A_DBL("EXIF_FOCALPLANEYRESOLUTION", EXIF_FocalPlaneYResolution, SetEXIF_FocalPlaneYResolution, -1.0),
      A_INT("EXIF_FOCALPLANERESOLUTIONUNIT", EXIF_FocalPlaneResolutionUnit, SetEXIF_FocalPlaneResolutionUnit, -1),
      A_DBL("EXIF_EXPOSUREINDEX", EXIF_ExposureIndex, SetEXIF_ExposureIndex, -1.0),
      A_INT("EXIF_SENSINGMETHOD", EXIF_SensingMethod, SetEXIF_SensingMethod, -1),
      A_INT("EXIF_FILESOURCE", EXIF_FileSource, SetEXIF_FileSource, -1),
      A_INT("EXIF_SCENETYPE", EXIF_SceneType, SetEXIF_SceneType, -1),
      P_WSTR("EXIF_USERCOMMENT", EXIF_UserComment),
      P_STR("EXIF_USERCOMMENTCODE", EXIF_UserCommentCode),
      P_INT("EXIF_EXPOSUREMODE", EXIF_ExposureMode, -1),
      P_INT("EXIF_WHITEBALANCE", EXIF_WhiteBalance, -1),
      P_DBL("EXIF_DIGITALZOOMRATIO", EXIF_DigitalZoomRatio, -1.0),
      P_INT("EXIF_FOCALLENGTHIN35MMFILM", EXIF_FocalLengthIn35mmFilm, -1),
      P_INT("EXIF_SCENECAPTURETYPE", EXIF_SceneCaptureType, -1),
      P_INT("EXIF_GAINCONTROL", EXIF_GainControl, -1),
      P_INT("EXIF_CONTRAST", EXIF_Contrast, -1),
      P_INT("EXIF_SATURATION", EXIF_Saturation, -1),
      P_INT("EXIF_SHARPNESS", EXIF_Sharpness, -1),
      P_INT("EXIF_SUBJECTDISTANCERANGE", EXIF_SubjectDistanceRange, -1),
      P_STR("EXIF_IMAGEUNIQUEID", EXIF_ImageUniqueID),
      P_STR("EXIF_ARTIST", EXIF_Artist),
      P_INT("EXIF_ISOSPEEDRATINGS0", EXIF_ISOSpeedRatings[0], 0),
      P_INT("EXIF_ISOSPEEDRATINGS1", EXIF_ISOSpeedRatings[1], 0),
      P_INT("EXIF_XPRATING", EXIF_XPRating, -1),
      P_WSTR("EXIF_XPTITLE", EXIF_XPTitle),
      P_WSTR("EXIF_XPCOMMENT", EXIF_XPComment),
      P_WSTR("EXIF_XPAUTHOR", EXIF_XPAuthor),
      P_WSTR("EXIF_XPKEYWORDS", EXIF_XPKeywords),
      P_WSTR("EXIF_XPSUBJECT", EXIF_XPSubject),
      P_DBL("EXIF_WHITEPOINT0", EXIF_WhitePoint[0], 0.0),
      P_DBL("EXIF_WHITEPOINT1", EXIF_WhitePoint[1], 0.0),
      P_DBL("EXIF_YCBCRCOEFFICIENTS0", EXIF_YCbCrCoefficients[0], 0.0),
      P_DBL("EXIF_YCBCRCOEFFICIENTS1", EXIF_YCbCrCoefficients[1], 0.0),
      P_DBL("EXIF_YCBCRCOEFFICIENTS2", EXIF_YCbCrCoefficients[2], 0.0),
      P_INT("EXIF_YCBCRPOSITIONING", EXIF_YCbCrPositioning, 0),
      // --- GPS
      P_STR("EXIF_GPSVERSIONID", EXIF_GPSVersionID),
      P_STR("EXIF_GPSLATITUDEREF", EXIF_GPSLatitudeRef),
      P_DBL("EXIF_GPSLATITUDEDEGREES", EXIF_GPSLatitudeDegrees, 0.0),
      P_DBL("EXIF_GPSLATITUDEMINUTES", EXIF_GPSLatitudeMinutes, 0.0),
      P_DBL("EXIF_GPSLATITUDESECONDS", EXIF_GPSLatitudeSeconds, 0.0),
      P_STR("EXIF_GPSLONGITUDEREF", EXIF_GPSLongitudeRef),
      P_DBL("EXIF_GPSLONGITUDEDEGREES", EXIF_GPSLongitudeDegrees, 0.0),
      P_DBL("EXIF_GPSLONGITUDEMINUTES", EXIF_GPSLongitudeMinutes, 0.0),
      P_DBL("EXIF_GPSLONGITUDESECONDS", EXIF_GPSLongitudeSeconds, 0.0),
      P_STR("EXIF_GPSALTITUDEREF", EXIF_GPSAltitudeRef),
      P_DBL("EXIF_GPSALTITUDE", EXIF_GPSAltitude, 0.0),
      P_DBL("EXIF_GPSTIMESTAMPHOUR", EXIF_GPSTimeStampHour, 0.0),
      P_DBL("EXIF_GPSTIMESTAMPMINUTE", EXIF_GPSTimeStampMinute, 0.0),
      P_DBL("EXIF_GPSTIMESTAMPSECOND", EXIF_GPSTimeStampSecond, 0.0),
      P_STR("EXIF_GPSSATELLITES", EXIF_GPSSatellites),
      P_STR("EXIF_GPSSTATUS", EXIF_GPSStatus),
      P_STR("EXIF_GPSMEASUREMODE", EXIF_GPSMeasureMode),
      P_DBL("EXIF_GPSDOP", EXIF_GPSDOP, 0.0),
      P_STR("EXIF_GPSSPEEDREF", EXIF_GPSSpeedRef),
      P_DBL("EXIF_GPSSPEED", EXIF_GPSSpeed, 0.0),
      P_STR("EXIF_GPSTRACKREF", EXIF_GPSTrackRef),
      P_DBL("EXIF_GPSTRACK", EXIF_GPSTrack, 0.0),
      P_STR("EXIF_GPSIMGDIRECTIONREF", EXIF_GPSImgDirectionRef),
      P_DBL("EXIF_GPSIMGDIRECTION", EXIF_GPSImgDirection, 0.0),
      P_STR("EXIF_GPSMAPDATUM", EXIF_GPSMapDatum),
      P_STR("EXIF_GPSDESTLATITUDEREF", EXIF_GPSDestLatitudeRef),
      P_DBL("EXIF_GPSDESTLATITUDEDEGREES", EXIF_GPSDestLatitudeDegrees, 0.0),
      P_DBL("EXIF_GPSDESTLATITUDEMINUTES", EXIF_GPSDestLatitudeMinutes, 0.0),
      P_DBL("EXIF_GPSDESTLATITUDESECONDS", EXIF_GPSDestLatitudeSeconds, 0.0),
      P_STR("EXIF_GPSDESTLONGITUDEREF", EXIF_GPSDestLongitudeRef),
      P_DBL("EXIF_GPSDESTLONGITUDEDEGREES", EXIF_GPSDestLongitudeDegrees, 0.0),
      P_DBL("EXIF_GPSDESTLONGITUDEMINUTES", EXIF_GPSDestLongitudeMinutes, 0.0),
      P_DBL("EXIF_GPSDESTLONGITUDESECONDS", EXIF_GPSDestLongitudeSeconds, 0.0),
      P_STR("EXIF_GPSDESTBEARINGREF", EXIF_GPSDestBearingRef),
      P_DBL("EXIF_GPSDESTBEARING", EXIF_GPSDestBearing, 0.0),
      P_STR("EXIF_GPSDESTDISTANCEREF", EXIF_GPSDestDistanceRef),
      P_DBL("EXIF_GPSDESTDISTANCE", EXIF_GPSDestDistance, 0.0),
      P_STR("EXIF_GPSDATESTAMP", EXIF_GPSDateStamp),
      // --- Camera RAW
      P_BOOL("RAW_HALFSIZE", RAW_HalfSize),
      P_DBL("RAW_GAMMA", RAW_Gamma, 0.0),
      P_DBL("RAW_BRIGHT", RAW_Bright, 0.0),
      P_DBL("RAW_REDSCALE", RAW_RedScale, 0.0),
      P_DBL("RAW_BLUESCALE", RAW_BlueScale, 0.0),
      P_BOOL("RAW_QUICKINTERPOLATE", RAW_QuickInterpolate),
      P_BOOL("RAW_USEAUTOWB", RAW_UseAutoWB),
      P_BOOL("RAW_USECAMERAWB", RAW_UseCameraWB),
      P_BOOL("RAW_FOURCOLORRGB", RAW_FourColorRGB),
      P_STR("RAW_CAMERA", RAW_Camera),
      A_BOOL("RAW_GETEXIFTHUMBNAIL", RAW_GetExifThumbnail, SetRAW_GetExifThumbnail),
      P_BOOL("RAW_AUTOADJUSTCOLORS", RAW_AutoAdjustColors),
      P_STR("RAW_EXTRAPARAMS", RAW_ExtraParams),
  };
  return table;
}

// Expects a key already in the form CleanKey makes. The pointer stays valid for the rest of the
// program, since the table is never changed after it is built; nullptr tells the callers to try
// the keys that are not in the table.
const TIOParamsVals::TPropertyAccess* TIOParamsVals::FindProperty(const std::u16string& Key) {
  const auto& table = PropertyTable();
  const auto it = table.find(Key);
  return it == table.end() ? nullptr : &it->second;
}

#undef P_INT
#undef P_ENUM
#undef P_BOOL
#undef P_DBL
#undef P_STR
#undef P_WSTR
#undef P_RGB
#undef A_INT
#undef A_BOOL
#undef A_DBL
#undef R_INT

namespace {

// GetProperty returns this as an ordinary value instead of throwing, so a caller has to compare
// the text to notice an unknown key.
const char16_t kInvalidProperty[] = u"INVALID PROPERTY";
// A prefix, not a full key: the index of the palette entry follows it directly, as in
// "COLORMAPITEM12".
const std::u16string_view kColorMapItem = u"COLORMAPITEM";

// Brings names to the one form used by the table and by the comparisons below, so that "Width" and
// "WIDTH" reach the same row. Just the ASCII letters are raised, which keeps the result
// independent of the locale.
std::u16string CleanKey(std::u16string_view Prop) {
  std::u16string key = RemoveControlChars(Prop);
  for (char16_t& c : key)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return key;
}

}  // namespace

// Looks in the table first and then tries the two kinds of key that cannot be plain rows:
// ABORTING, whose flag lives outside the record, and the palette entries, whose number varies with
// the image.
std::u16string TIOParamsVals::GetProperty(std::u16string_view Prop) {
  const std::u16string key = CleanKey(Prop);
  if (const TPropertyAccess* a = FindProperty(key)) return a->Get(*this);
  if (key == u"ABORTING") {
    // The flag is reached through fIEIO, and either that or the flag itself may be absent. Without
    // a flag the key counts as invalid, so a caller can tell "not aborting" from "nothing to ask".
    std::atomic<bool>* flag = fIEIO ? fIEIO->OwnerAbortingFlag() : nullptr;
    return flag ? BoolToTextW(flag->load()) : kInvalidProperty;
  }
  if (key.compare(0, kColorMapItem.size(), kColorMapItem) == 0) {
    // A missing or non-numeric suffix reads as 0, so plain "COLORMAPITEM" names the first entry.
    // The index stays 64 bits wide until it has been checked, so a huge number cannot wrap round
    // to a valid one.
    const int64_t index = StrToIntDefA(Utf16ToUtf8(std::u16string_view(key).substr(kColorMapItem.size())), 0);
    // Must come before the access to fColorMap. With a count of 0 no index passes, so an absent
    // palette is never touched.
    if (index < 0 || index >= ColorMapCount()) return kInvalidProperty;
    return ColorText(fColorMap[size_t(index)]);
  }
  return kInvalidProperty;
}

// Gives no sign of failure: an unknown key, a read-only key and a palette index out of range are
// all ignored without a result or an exception. The order of the lookups is that of GetProperty,
// so a name means the same thing in both directions.
void TIOParamsVals::SetProperty(std::u16string_view Prop, std::u16string_view Value) {
  const std::u16string key = CleanKey(Prop);
  // The value is cleaned as well as the name, so control characters do not reach text fields by
  // this route.
  const std::u16string value = RemoveControlChars(Value);
  if (const TPropertyAccess* a = FindProperty(key)) {
    // Read-only rows have no writer, and calling an empty one would fail. The return after it
    // applies to them too, so a known key never falls through to the tests below.
    if (a->Set) a->Set(*this, value);
    return;
  }
  if (key == u"ABORTING") {
    // Writes straight to the owner's flag, which is atomic because another thread may be polling
    // it. Without an owner or a flag the request is dropped.
    if (std::atomic<bool>* flag = fIEIO ? fIEIO->OwnerAbortingFlag() : nullptr) flag->store(TextToBool(value));
    return;
  }
  if (key.compare(0, kColorMapItem.size(), kColorMapItem) == 0) {
    // Reads the suffix as GetProperty does, so a name without a number writes entry 0.
    const int64_t index = StrToIntDefA(Utf16ToUtf8(std::u16string_view(key).substr(kColorMapItem.size())), 0);
    // Changes an existing entry but cannot add one. Unreadable colour text is not refused: "red"
    // stores 0,0,0.
    if (index >= 0 && index < ColorMapCount()) fColorMap[size_t(index)] = TextToColor(value);
  }
}
