// The parameter record's own file.
//
// Layout: UTF-8 text in lines ended by LF (a CR before the LF is ignored when read). The first line
// is "IOPARAMS 1", the last "END"; between them one "KEY=value" per line.
// - KEY is a key of GetProperty / SetProperty, and the value its text, read back by SetProperty's
//   rules; except that 8-bit text is kept byte for byte, UTF-16 text code unit for code unit,
//   doubles with every digit, and TGA_DATE with its time of day.
// - The fields that keys do not reach, or whose write moves other fields too, have lines of their
//   own, restored field by field after the key lines: FILENAME, FILETYPE, DPIX, DPIY,
//   EXIF_XRESOLUTION, EXIF_YRESOLUTION, TIFF_ORIENTATION, EXIF_ORIENTATION, the five image and frame
//   counts, the three thumbnail and three orientation switches, PSD_HASPREMULTIPLIEDALPHA,
//   GIF_ACTION, EXIF_TAGS (tag numbers joined by ","), ICO_SIZES (cx and cy of the 16 entries) and
//   ICO_BITCOUNT, EXIF_PRIMARYCHROMATICITIES and EXIF_REFERENCEBLACKWHITE (numbers joined by ",");
//   GIF_COMMENT, PNG_TEXTKEY, PNG_TEXTVALUE and PXM_COMMENT, one line per item in list order; and
//   in hexadecimal: COLORMAP (the entries' bytes, blue, green, red), JPEG_MARKERLIST, IPTC_INFO and
//   DICOM_TAGS (the lists' own stream forms), IMAGINGANNOT (the annotations' standard block),
//   EXIF_BITMAP (the thumbnail's raw form), and the three profiles INPUTICCPROFILE,
//   OUTPUTICCPROFILE, DEFAULTICCPROFILE (their bytes; "SRGB" for the built-in sRGB profile, which
//   has none). A missing object line means the record has no such object.
// - In a value, "\" escapes: "\\" is a backslash, "\n", "\r", "\t" those characters, "\xHH" any
//   other byte; control characters and bytes that are not UTF-8 are always written so.
// Not carried: the owner link; the four LZW coder hooks, which are code addresses of this process
// and come back as the defaults; the camera maker note, whose directory is tied to the EXIF block
// it was read from (its byte order and header position) and which the next read of the file
// rebuilds.
//
// Reading ignores unknown keys and lines without "=", and reads a value that does not parse as
// SetProperty does (the key's default) or, for the lines of its own, leaves the default; a damaged
// object line leaves that object empty. The file is at most 256 MiB.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <vector>

#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/imagingannot.h"
#include "imaging/ioparams.h"
#include "imaging/ioproperties.h"
#include "imaging/metadata.h"
#include "imaging/streams.h"
#include "imaging/xmpdicom.h"
#include "platform/replacefile.h"

namespace {

constexpr std::string_view kHeader = "IOPARAMS 1";
constexpr std::string_view kEnd = "END";
constexpr int64_t kMaxFileSize = int64_t(256) << 20;

// Length of the UTF-8 sequence at s[i], 0 when none starts there.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const uint8_t b = uint8_t(s[i]);
  if (b < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  else if (b == 0xE0) n = 3, lo = 0xA0;
  else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) n = 3;
  else if (b == 0xED) n = 3, hi = 0x9F;
  else if (b == 0xF0) n = 4, lo = 0x90;
  else if (b >= 0xF1 && b <= 0xF3) n = 4;
  else if (b == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (i + n > s.size()) return 0;
  const uint8_t second = uint8_t(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

void AppendEscaped(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = uint8_t(s[i]);
    const size_t n = Utf8SequenceLength(s, i);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (n == 0 || b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A broken escape keeps its characters as they stand.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char e = s[i + 1];
    if (e == '\\') out += '\\';
    else if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 't') out += '\t';
    else if (e == 'x' && i + 3 < s.size() && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
      out += char(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
      i += 2;
    } else {
      out += s[i];
      continue;
    }
    ++i;
  }
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

bool Unhex(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  if (s.size() % 2) return false;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return true;
}

std::string DoubleText(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

template <typename T>
bool ParseNumber(std::string_view s, T& v) {
  T x{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), x);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  v = x;
  return true;
}

// Numbers joined by ","; false (Dest unchanged) unless exactly Count of them parse.
template <typename T>
bool ParseList(std::string_view s, T* Dest, size_t Count) {
  std::vector<T> values;
  size_t start = 0;
  while (values.size() <= Count) {
    const size_t end = std::min(s.find(',', start), s.size());
    T v{};
    if (!ParseNumber(s.substr(start, end - start), v)) return false;
    values.push_back(v);
    if (end == s.size()) break;
    start = end + 1;
  }
  if (values.size() != Count) return false;
  std::copy(values.begin(), values.end(), Dest);
  return true;
}

template <typename T>
std::string ListText(const T* v, size_t Count) {
  std::string out;
  for (size_t i = 0; i < Count; ++i) {
    if (i) out += ',';
    if constexpr (std::is_floating_point_v<T>) out += DoubleText(v[i]);
    else out += std::to_string(v[i]);
  }
  return out;
}

void Line(std::string& out, std::string_view Key, std::string_view RawValue) {
  out.append(Key);
  out += '=';
  AppendEscaped(out, RawValue);
  out += '\n';
}

// The keys whose lines the record restores field by field (SaveOwnLines, LoadOwnLine).
bool IsOwnKey(const std::u16string& Key) {
  static const char16_t* const kOwn[] = {
      u"FILENAME", u"FILETYPE", u"DPIX", u"DPIY", u"EXIF_XRESOLUTION", u"EXIF_YRESOLUTION",
      u"TIFF_ORIENTATION", u"EXIF_ORIENTATION", u"IMAGECOUNT", u"TIFF_IMAGECOUNT", u"GIF_IMAGECOUNT",
      u"AVI_FRAMECOUNT", u"MEDIAFILE_FRAMECOUNT", u"GETTHUMBNAIL", u"JPEG_GETEXIFTHUMBNAIL",
      u"RAW_GETEXIFTHUMBNAIL", u"ENABLEADJUSTORIENTATION", u"TIFF_ENABLEADJUSTORIENTATION",
      u"JPEG_ENABLEADJUSTORIENTATION", u"PSD_HASPREMULTIPLIEDALPHA"};
  return std::any_of(std::begin(kOwn), std::end(kOwn), [&](const char16_t* k) { return Key == k; });
}

// An object's stream form in hexadecimal.
template <typename F>
std::string StreamHex(F&& Save) {
  TMemoryStream m;
  Save(m);
  return Hex(m.Memory(), size_t(m.Size()));
}

// Runs Load over a memory stream of the hexadecimal Value; false when Value is no hexadecimal or
// Load raises.
template <typename F>
bool LoadStreamHex(std::string_view Value, F&& Load) {
  std::vector<uint8_t> bytes;
  if (!Unhex(Value, bytes)) return false;
  TMemoryStream m;
  try {
    if (!bytes.empty()) m.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    m.SetPosition(0);
    return Load(m);
  } catch (const std::exception&) {
    return false;
  }
}

std::string ProfileText(const TIEICC& icc) {
  if (icc.RawLength() == 0 && icc.IsValid()) return "SRGB";
  return Hex(icc.Raw(), size_t(std::max(icc.RawLength(), 0)));
}

void LoadProfile(std::unique_ptr<TIEICC>& icc, std::string_view Value) {
  icc = std::make_unique<TIEICC>();
  if (Value == "SRGB") {
    icc->Assign_sRGBProfile();
    return;
  }
  std::vector<uint8_t> bytes;
  if (Unhex(Value, bytes) && !bytes.empty() && bytes.size() <= size_t(INT32_MAX))
    icc->LoadFromBuffer(bytes.data(), int32_t(bytes.size()));
}

}  // namespace

void TIOParamsVals::SaveOwnLines(std::string& out) const {
  auto num = [&](std::string_view Key, auto v) { Line(out, Key, std::to_string(v)); };
  auto flag = [&](std::string_view Key, bool v) { Line(out, Key, v ? "1" : "0"); };
  Line(out, "FILENAME", FileName);
  num("FILETYPE", FileType);
  num("DPIX", fDpiX);
  num("DPIY", fDpiY);
  Line(out, "EXIF_XRESOLUTION", DoubleText(fEXIF_XResolution));
  Line(out, "EXIF_YRESOLUTION", DoubleText(fEXIF_YResolution));
  num("TIFF_ORIENTATION", fTIFF_Orientation);
  num("EXIF_ORIENTATION", fEXIF_Orientation);
  num("IMAGECOUNT", fImageCount);
  num("TIFF_IMAGECOUNT", fTIFF_ImageCount);
  num("GIF_IMAGECOUNT", fGIF_ImageCount);
  num("AVI_FRAMECOUNT", fAVI_FrameCount);
  num("MEDIAFILE_FRAMECOUNT", fMEDIAFILE_FrameCount);
  flag("GETTHUMBNAIL", fGetThumbnail);
  flag("JPEG_GETEXIFTHUMBNAIL", fJPEG_GetExifThumbnail);
  flag("RAW_GETEXIFTHUMBNAIL", fRAW_GetExifThumbnail);
  flag("ENABLEADJUSTORIENTATION", fEnableAdjustOrientation);
  flag("TIFF_ENABLEADJUSTORIENTATION", fTIFF_EnableAdjustOrientation);
  flag("JPEG_ENABLEADJUSTORIENTATION", fJPEG_EnableAdjustOrientation);
  flag("PSD_HASPREMULTIPLIEDALPHA", PSD_HasPremultipliedAlpha);
  num("GIF_ACTION", int32_t(GIF_Action));
  Line(out, "EXIF_TAGS", ListText(fEXIF_Tags.data(), fEXIF_Tags.size()));
  int32_t icoSizes[32];
  for (int i = 0; i < 16; ++i) {
    icoSizes[2 * i] = ICO_Sizes[i].cx;
    icoSizes[2 * i + 1] = ICO_Sizes[i].cy;
  }
  Line(out, "ICO_SIZES", ListText(icoSizes, 32));
  Line(out, "ICO_BITCOUNT", ListText(ICO_BitCount, 16));
  Line(out, "EXIF_PRIMARYCHROMATICITIES", ListText(EXIF_PrimaryChromaticities, 6));
  Line(out, "EXIF_REFERENCEBLACKWHITE", ListText(EXIF_ReferenceBlackWhite, 6));
  for (const auto& s : GIF_Comments) Line(out, "GIF_COMMENT", s);
  for (const auto& s : PNG_TextKeys) Line(out, "PNG_TEXTKEY", s);
  for (const auto& s : PNG_TextValues) Line(out, "PNG_TEXTVALUE", s);
  for (const auto& s : PXM_Comments) Line(out, "PXM_COMMENT", s);
  Line(out, "COLORMAP", Hex(reinterpret_cast<const uint8_t*>(fColorMap.data()), fColorMap.size() * sizeof(TRGB)));
  Line(out, "JPEG_MARKERLIST", StreamHex([&](TStream& m) { fJPEG_MarkerList->SaveToStream(m); }));
  Line(out, "IPTC_INFO", StreamHex([&](TStream& m) { fIPTC_Info->SaveToStream(m); }));
  Line(out, "DICOM_TAGS", StreamHex([&](TStream& m) { fDICOM_Tags->SaveToStream(m); }));
  if (fImagingAnnot) {
    std::vector<uint8_t> block;
    fImagingAnnot->SaveToStandardBuffer(block);
    Line(out, "IMAGINGANNOT", Hex(block.data(), block.size()));
  }
  if (fEXIF_Bitmap)
    Line(out, "EXIF_BITMAP", StreamHex([&](TStream& m) { fEXIF_Bitmap->SaveRAWToBufferOrStream(nullptr, &m); }));
  if (fInputICC) Line(out, "INPUTICCPROFILE", ProfileText(*fInputICC));
  if (fOutputICC) Line(out, "OUTPUTICCPROFILE", ProfileText(*fOutputICC));
  if (fDefaultICC) Line(out, "DEFAULTICCPROFILE", ProfileText(*fDefaultICC));
}

bool TIOParamsVals::LoadOwnLine(std::string_view Key, std::string_view v) {
  auto num = [&](auto& Field) { ParseNumber(v, Field); };
  auto flag = [&](bool& Field) { Field = v == "1"; };
  if (Key == "FILENAME") FileName = std::string(v);
  else if (Key == "FILETYPE") num(FileType);
  else if (Key == "DPIX") num(fDpiX);
  else if (Key == "DPIY") num(fDpiY);
  else if (Key == "EXIF_XRESOLUTION") num(fEXIF_XResolution);
  else if (Key == "EXIF_YRESOLUTION") num(fEXIF_YResolution);
  else if (Key == "TIFF_ORIENTATION") num(fTIFF_Orientation);
  else if (Key == "EXIF_ORIENTATION") num(fEXIF_Orientation);
  else if (Key == "IMAGECOUNT") num(fImageCount);
  else if (Key == "TIFF_IMAGECOUNT") num(fTIFF_ImageCount);
  else if (Key == "GIF_IMAGECOUNT") num(fGIF_ImageCount);
  else if (Key == "AVI_FRAMECOUNT") num(fAVI_FrameCount);
  else if (Key == "MEDIAFILE_FRAMECOUNT") num(fMEDIAFILE_FrameCount);
  else if (Key == "GETTHUMBNAIL") flag(fGetThumbnail);
  else if (Key == "JPEG_GETEXIFTHUMBNAIL") flag(fJPEG_GetExifThumbnail);
  else if (Key == "RAW_GETEXIFTHUMBNAIL") flag(fRAW_GetExifThumbnail);
  else if (Key == "ENABLEADJUSTORIENTATION") flag(fEnableAdjustOrientation);
  else if (Key == "TIFF_ENABLEADJUSTORIENTATION") flag(fTIFF_EnableAdjustOrientation);
  else if (Key == "JPEG_ENABLEADJUSTORIENTATION") flag(fJPEG_EnableAdjustOrientation);
  else if (Key == "PSD_HASPREMULTIPLIEDALPHA") flag(PSD_HasPremultipliedAlpha);
  else if (Key == "GIF_ACTION") {
    int32_t a = 0;
    if (ParseNumber(v, a) && a >= ioGIF_None && a <= ioGIF_RestorePrev) GIF_Action = TIEGIFAction(a);
  } else if (Key == "EXIF_TAGS") {
    fEXIF_Tags.clear();
    const size_t count = v.empty() ? 0 : size_t(std::count(v.begin(), v.end(), ',')) + 1;
    std::vector<int32_t> tags(count);
    if (count && ParseList(v, tags.data(), count)) fEXIF_Tags = std::move(tags);
  } else if (Key == "ICO_SIZES") {
    int32_t sizes[32];
    if (ParseList(v, sizes, 32))
      for (int i = 0; i < 16; ++i) ICO_Sizes[i] = {sizes[2 * i], sizes[2 * i + 1]};
  } else if (Key == "ICO_BITCOUNT") ParseList(v, ICO_BitCount, 16);
  else if (Key == "EXIF_PRIMARYCHROMATICITIES") ParseList(v, EXIF_PrimaryChromaticities, 6);
  else if (Key == "EXIF_REFERENCEBLACKWHITE") ParseList(v, EXIF_ReferenceBlackWhite, 6);
  else if (Key == "GIF_COMMENT") GIF_Comments.emplace_back(v);
  else if (Key == "PNG_TEXTKEY") PNG_TextKeys.emplace_back(v);
  else if (Key == "PNG_TEXTVALUE") PNG_TextValues.emplace_back(v);
  else if (Key == "PXM_COMMENT") PXM_Comments.emplace_back(v);
  else if (Key == "COLORMAP") {
    std::vector<uint8_t> bytes;
    fColorMap.clear();
    if (Unhex(v, bytes) && bytes.size() % sizeof(TRGB) == 0) {
      fColorMap.resize(bytes.size() / sizeof(TRGB));
      if (!bytes.empty()) std::memcpy(fColorMap.data(), bytes.data(), bytes.size());
    }
  } else if (Key == "JPEG_MARKERLIST") {
    if (!LoadStreamHex(v, [&](TStream& m) { fJPEG_MarkerList->LoadFromStream(m); return true; }))
      fJPEG_MarkerList->Clear();
  } else if (Key == "IPTC_INFO") {
    if (!LoadStreamHex(v, [&](TStream& m) { fIPTC_Info->LoadFromStream(m); return true; })) fIPTC_Info->Clear();
  } else if (Key == "DICOM_TAGS") {
    if (!LoadStreamHex(v, [&](TStream& m) { fDICOM_Tags->LoadFromStream(m); return true; })) fDICOM_Tags->Clear();
  } else if (Key == "IMAGINGANNOT") {
    std::vector<uint8_t> block;
    fImagingAnnot = std::make_unique<TIEImagingAnnot>();
    if (Unhex(v, block) && !block.empty()) {
      try {
        fImagingAnnot->LoadFromStandardBuffer(block.data(), int64_t(block.size()));
      } catch (const std::exception&) {
        fImagingAnnot = std::make_unique<TIEImagingAnnot>();
      }
    }
  } else if (Key == "EXIF_BITMAP") {
    auto thumbnail = std::make_unique<TIEBitmap>();
    if (LoadStreamHex(v, [&](TStream& m) { return thumbnail->LoadRAWFromBufferOrStream(nullptr, 0, &m); }))
      fEXIF_Bitmap = std::move(thumbnail);
  } else if (Key == "INPUTICCPROFILE") LoadProfile(fInputICC, v);
  else if (Key == "OUTPUTICCPROFILE") LoadProfile(fOutputICC, v);
  else if (Key == "DEFAULTICCPROFILE") LoadProfile(fDefaultICC, v);
  else return false;
  return true;
}

void TIOParamsVals::SaveToStream(TStream& Stream) const {
  std::string out(kHeader);
  out += '\n';
  // The key lines, in the order of their keys; the table's readers do not change the record.
  auto& self = const_cast<TIOParamsVals&>(*this);
  std::map<std::string, const TPropertyAccess*> keys;
  for (const auto& [key, access] : PropertyTable())
    if (access.Set && !IsOwnKey(key)) keys.emplace(Utf16ToUtf8(key), &access);
  for (const auto& [key, access] : keys)
    Line(out, key, access->Save ? access->Save(self) : Utf16ToUtf8(access->Get(self)));
  SaveOwnLines(out);
  out += kEnd;
  out += '\n';
  Stream.WriteBuffer(out.data(), int64_t(out.size()));
}

bool TIOParamsVals::SaveToFile(const std::string& FileName) const {
  TMemoryStream m;
  SaveToStream(m);
  return ReplaceFileContents(FileName, m.Memory(), size_t(m.Size()));
}

bool TIOParamsVals::LoadFromStream(TStream& Stream) {
  std::string text;
  try {
    const int64_t left = Stream.Size() - Stream.Position();
    if (left <= 0 || left > kMaxFileSize) return false;
    text.resize(size_t(left));
    Stream.ReadBuffer(text.data(), left);
  } catch (const std::exception&) {
    return false;
  }
  // Split into lines; the file must open with the header and close with the end line.
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 2 || lines.front() != kHeader || lines.back() != kEnd) return false;

  SetDefaultParams();
  std::vector<std::pair<std::string_view, std::string>> own;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const size_t eq = lines[i].find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = lines[i].substr(0, eq);
    std::string value = Unescape(lines[i].substr(eq + 1));
    const std::u16string key16 = Utf8ToUtf16(key);
    if (IsOwnKey(key16) || !FindProperty(key16)) {
      own.emplace_back(key, std::move(value));
      continue;
    }
    const TPropertyAccess* access = FindProperty(key16);
    if (access->Load) access->Load(*this, value);
    else if (access->Set) access->Set(*this, Utf8ToUtf16(value));
  }
  // After the key lines, whose writes may move these fields.
  for (const auto& [key, value] : own) LoadOwnLine(key, value);
  if (fIEIO) fIEIO->OwnerDpiChanged(fDpiX, fDpiY);
  return true;
}

bool TIOParamsVals::LoadFromFile(const std::string& FileName) {
  try {
    TIEWideFileStream f(FileName, fmOpenRead | fmShareDenyWrite);
    return LoadFromStream(f);
  } catch (const std::exception&) {
    return false;
  }
}
