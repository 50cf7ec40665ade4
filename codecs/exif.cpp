#include "codecs/exif.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "codecs/jpeg.h"
#include "imaging/ioparams.h"
#include "imaging/fieldbytes.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/pixelops.h"

using namespace std::string_view_literals;

namespace {

// Bytes searched for a TIFF header in front of a camera RAW file's structure.
constexpr int64_t kTIFFHeaderSearch = 0x20000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// EXIF blocks

void ExifCopyFields(const TIOParamsVals& Source, TIOParamsVals& Dest) {
  if (&Source == &Dest) return;
  Dest.fEXIF_Tags = Source.fEXIF_Tags;
  const bool hasData = Dest.EXIF_HasEXIFData;
  static_cast<TIOExifFields&>(Dest) = Source;
  Dest.EXIF_HasEXIFData = hasData;
  Dest.EXIF_ImageDescription = Source.TIFF_ImageDescription;
  Dest.SetEXIF_Orientation(Source.EXIF_Orientation());
  Dest.SetEXIF_XResolution(Source.EXIF_XResolution());
  Dest.SetEXIF_YResolution(Source.EXIF_YResolution());
  Dest.fTagged = Source.fTagged;
  Dest.EXIF_MakerNote().Assign(Source.EXIF_MakerNote());
}

namespace {

// A parameters-only read of page 0 of the TIFF structure at the stream's position into Scratch,
// whose EXIF fields then go to Params. The TIFF reader gives the resolution in dots per inch;
// the EXIF fields keep the block's own numbers, in its unit, as the callers expect.
void ReadExifPage0(TStream& Stream, TIOParamsVals& Scratch, TIOParamsVals& Params, TIEBitmap& Thumbnail) {
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEBitmap> alpha;
  int32_t pages = 0;
  const int64_t pos = Stream.Position();
  Scratch.SetImageIndex(0);
  try {
    ReadTIFFStream(&Thumbnail, Stream, pages, &Scratch, progress, true, alpha, true, true, false);
  } catch (const std::exception&) {
    // what was read stays; the block is no reason to fail the image
  }
  Stream.SetPosition(pos);
  ExifCopyFields(Scratch, Params);
  if (Scratch.EXIF_ResolutionUnit == 3) {
    Params.SetEXIF_XResolution(Scratch.EXIF_XResolution() / 2.54);
    Params.SetEXIF_YResolution(Scratch.EXIF_YResolution() / 2.54);
  }
  Params.EXIF_HasEXIFData = true;
}

// Reads page Index as a thumbnail (pixels, at most 400 pixels a side) into Bitmap; an image that
// could not be read whole is left empty.
void ReadThumbnailPage(TStream& Stream, int64_t Pos, TIOParamsVals& Scratch, int32_t Index, TIEBitmap& Bitmap) {
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  std::unique_ptr<TIEBitmap> alpha;
  int32_t pages = 0;
  Scratch.SetImageIndex(Index);
  Stream.SetPosition(Pos);
  try {
    ReadTIFFStream(&Bitmap, Stream, pages, &Scratch, progress, false, alpha, true, true, true);
  } catch (const std::exception&) {
    aborting = true;  // storage that could not be had
  }
  if (aborting) Bitmap.FreeImage(true);
}

}  // namespace

bool ExifLoadFromBuffer(const void* Payload, int32_t Length, TIOParamsVals& Params) {
  if (!IsExifPayload(Payload, Length)) return false;
  TIOParamsVals scratch;
  TMemoryStream stream;
  if (Length > 6) stream.WriteBuffer(static_cast<const uint8_t*>(Payload) + 6, Length - 6);
  stream.SetPosition(0);
  TIEBitmap& thumbnail = Params.CreateEXIF_Bitmap();
  thumbnail.FreeImage(true);
  ReadExifPage0(stream, scratch, Params, thumbnail);
  ReadThumbnailPage(stream, 0, scratch, 1, thumbnail);
  // Upright as the EXIF orientation says; formats without a turning rule become 24-bit first.
  if (!thumbnail.IsEmpty() && Params.TIFF_Orientation() > 1) {
    if (thumbnail.PixelFormat() != ie24RGB && !thumbnail.SetPixelFormat(ie24RGB)) thumbnail.FreeImage(true);
    else if (!ApplyExifOrientation(thumbnail, Params.TIFF_Orientation())) thumbnail.FreeImage(true);
  }
  return true;
}

bool ExifTurnUpright(TIEBitmap* Bitmap, TIEBitmap* AlphaMask, TIOParamsVals& Params, int32_t Orientation) {
  // Pixels that could not be turned are not upright: the record keeps describing them as stored.
  if (Bitmap && !Bitmap->IsEmpty() && !ApplyExifOrientation(*Bitmap, Orientation)) return false;
  if (AlphaMask && !AlphaMask->IsEmpty() && !ApplyExifOrientation(*AlphaMask, Orientation)) return false;
  if (ExifOrientationSwapsSides(Orientation)) {
    std::swap(Params.Width, Params.Height);
    std::swap(Params.OriginalWidth, Params.OriginalHeight);
    // Equal resolutions are left alone: writing one also rounds its EXIF value to a whole number.
    const int32_t dpiX = Params.DpiX(), dpiY = Params.DpiY();
    if (dpiX != dpiY) {
      Params.SetDpiX(dpiY);
      Params.SetDpiY(dpiX);
    }
  }
  Params.SetEXIF_Orientation(1);
  return true;
}

namespace {

// Whether the 8 bytes at p are a TIFF header (the camera makers' versions too) whose first
// directory lies within a stream of StreamSize bytes.
bool IsTIFFHeader(const uint8_t* p, int64_t StreamSize) {
  if (!((p[0] == 'I' && p[1] == 'I') || (p[0] == 'M' && p[1] == 'M'))) return false;
  const bool intel = p[0] == 'I';
  const uint16_t ver = TIFFGet16(p + 2, intel);
  return int64_t(TIFFGet32(p + 4, intel)) < StreamSize && (ver == 42 || ver == 0x4F52 || ver == 0x5352);
}

}  // namespace

int64_t FindTIFFHeader(TStream& Stream) {
  const int64_t pos = Stream.Position();
  const int64_t size = Stream.Size();
  std::vector<uint8_t> buf(size_t(std::clamp<int64_t>(size - pos, 0, kTIFFHeaderSearch)));
  const int64_t got = buf.empty() ? 0 : Stream.Read(buf.data(), int64_t(buf.size()));
  Stream.SetPosition(pos);
  for (int64_t i = 0; i + 8 <= got; ++i)
    if (IsTIFFHeader(buf.data() + i, size)) return i;
  return -1;
}

bool ExifLoadFromRawStream(TStream& Stream, TIOParamsVals& Params) {
  const int64_t pos = Stream.Position();
  TIOParamsVals scratch;
  TIEBitmap& thumbnail = Params.CreateEXIF_Bitmap();
  thumbnail.FreeImage(true);
  ReadExifPage0(Stream, scratch, Params, thumbnail);
  TIEBitmap pages[2];
  for (int32_t i = 0; i < 2; ++i) ReadThumbnailPage(Stream, pos, scratch, i, pages[i]);
  // The narrower page that was read and is not all black (an all-black preview counts as none);
  // pages of equal width give no thumbnail.
  bool usable[2];
  for (int32_t i = 0; i < 2; ++i) usable[i] = pages[i].Width() > 0 && !pages[i].IsAllBlack();
  int32_t chosen = -1;
  if (usable[0] && (!usable[1] || pages[0].Width() < pages[1].Width())) chosen = 0;
  else if (usable[1] && (!usable[0] || pages[1].Width() < pages[0].Width())) chosen = 1;
  if (chosen >= 0) thumbnail.Assign(&pages[chosen]);
  Stream.SetPosition(pos);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing EXIF blocks

namespace {

// Field types of the directories written here.
constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSLong = 9,
                   kSRational = 10;
// The largest payload of an APP1 marker (its 16-bit length counts itself).
constexpr size_t kMaxApp1Payload = 65533;
constexpr size_t kExifHeaderLength = 6;  // "Exif", 0, 0

// The nearest fraction of two 32-bit signed numbers to v: the continued-fraction convergents, up to
// the first that gives v back exactly when divided as the readers divide.
std::pair<int32_t, int32_t> ToFraction(double v) {
  constexpr double kMax = 2147483647.0;
  if (!std::isfinite(v)) return {0, 1};
  const bool negative = v < 0;
  const double a = std::fabs(v);
  if (a >= kMax) return {negative ? -int32_t(kMax) : int32_t(kMax), 1};
  // p/q convergents: p(k) = c p(k-1) + p(k-2), likewise q.
  double p0 = 0, q0 = 1, p1 = 1, q1 = 0, x = a;
  double bestP = std::floor(a), bestQ = 1;
  for (int i = 0; i < 64; ++i) {
    const double c = std::floor(x);
    const double p2 = c * p1 + p0, q2 = c * q1 + q0;
    if (p2 > kMax || q2 > kMax) break;
    bestP = p2, bestQ = q2;
    if (p2 / q2 == a || x == c) break;
    p0 = p1, q0 = q1, p1 = p2, q1 = q2;
    x = 1 / (x - c);
  }
  const int32_t num = int32_t(bestP);
  return {negative ? -num : num, int32_t(bestQ)};
}

// One directory entry to write: its values as they lie in the file, little-endian.
struct TOutField {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  std::vector<uint8_t> Value;
};

void AppendLE(std::vector<uint8_t>& v, uint32_t x, int Bytes) {
  for (int i = 0; i < Bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// The fields of one directory, added in any order and written by ascending tag.
class TOutDirectory {
 public:
  bool Empty() const { return fFields.empty(); }
  // Value: the field's values as they lie in the file; the count follows from the type.
  void Add(uint16_t Tag, uint16_t Type, std::vector<uint8_t> Value) {
    const uint32_t count = uint32_t(Value.size() / size_t(ValueSize(Type)));
    fFields[Tag] = TOutField{Tag, Type, count, std::move(Value)};
  }
  void Text(uint16_t Tag, const std::string& s) {
    if (s.empty()) return;
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    Add(Tag, kAscii, std::move(v));
  }
  // Version texts of up to 4 characters, kept without a terminating zero.
  void ShortText(uint16_t Tag, const std::string& s) {
    if (s.empty()) return;
    std::vector<uint8_t> v;
    for (size_t i = 0; i < s.size() && i < 4; ++i) v.push_back(uint8_t(s[i]));
    Add(Tag, kUndefined, std::move(v));
  }
  // The UTF-16 texts of the platform's own tags: little-endian bytes with a terminating zero.
  void WideText(uint16_t Tag, const std::u16string& s) {
    if (s.empty()) return;
    std::vector<uint8_t> v;
    for (char16_t c : s) AppendLE(v, c, 2);
    AppendLE(v, 0, 2);
    Add(Tag, kByte, std::move(v));
  }
  // A number: SHORT when it fits one, else a signed LONG.
  void Integer(uint16_t Tag, int32_t x) {
    std::vector<uint8_t> v;
    if (x >= 0 && x <= 0xFFFF) {
      AppendLE(v, uint32_t(x), 2);
      Add(Tag, kShort, std::move(v));
    } else {
      AppendLE(v, uint32_t(x), 4);
      Add(Tag, kSLong, std::move(v));
    }
  }
  // Numbers unless one of them is Unset.
  void Integers(uint16_t Tag, std::initializer_list<int32_t> xs, int32_t Unset) {
    if (std::find(xs.begin(), xs.end(), Unset) != xs.end()) return;
    if (xs.size() == 1) return Integer(Tag, *xs.begin());
    std::vector<uint8_t> v;
    for (int32_t x : xs) AppendLE(v, uint32_t(std::clamp(x, 0, 0xFFFF)), 2);
    Add(Tag, kShort, std::move(v));
  }
  void Long(uint16_t Tag, uint32_t x) {
    std::vector<uint8_t> v;
    AppendLE(v, x, 4);
    Add(Tag, kLong, std::move(v));
  }
  // Fractions; signed when one of them is negative (or the tag is a signed one).
  void Rationals(uint16_t Tag, const double* xs, size_t n, bool Signed = false) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i < n; ++i) {
      const auto [num, den] = ToFraction(xs[i]);
      Signed = Signed || num < 0;
      AppendLE(v, uint32_t(num), 4);
      AppendLE(v, uint32_t(den), 4);
    }
    Add(Tag, Signed ? kSRational : kRational, std::move(v));
  }
  void Rational(uint16_t Tag, double x, double Unset, bool Signed = false) {
    if (x != Unset) Rationals(Tag, &x, 1, Signed);
  }
  // A number array written whole when none of it is unset (negative).
  void RationalArray(uint16_t Tag, const double* xs, size_t n) {
    if (std::all_of(xs, xs + n, [](double x) { return x >= 0; })) Rationals(Tag, xs, n);
  }

  // Writes the directory at the end of Out (at an even offset), its values after it; a maker note
  // given goes last. Returns the directory's offset; FieldPos receives the offset of each entry's
  // value field and NextPos that of the next-directory offset, for the caller to fill in.
  uint32_t Write(TMemoryStream& Out, const TIETagsHandler* MakerNote, std::map<uint16_t, int64_t>& FieldPos,
                 int64_t& NextPos) const {
    constexpr uint16_t kMakerNoteTag = 37500;
    int32_t noteLength = 0;
    if (MakerNote) {
      TMemoryStream probe;  // the note's length does not depend on where it lies
      noteLength = MakerNote->WriteToStream(probe);
    }
    std::vector<const TOutField*> fields;
    for (const auto& [tag, f] : fFields)
      if (tag != kMakerNoteTag) fields.push_back(&f);
    const TOutField note{kMakerNoteTag, kUndefined, uint32_t(noteLength), {}};
    if (noteLength > 0) {
      fields.push_back(&note);
      std::sort(fields.begin(), fields.end(), [](const TOutField* a, const TOutField* b) { return a->Tag < b->Tag; });
    }
    if (Out.Size() % 2) Out.WriteBuffer("", 1);
    const int64_t dir = Out.Size();
    int64_t value = dir + 2 + 12 * int64_t(fields.size()) + 4;
    std::vector<uint8_t> d;
    AppendLE(d, uint32_t(fields.size()), 2);
    std::vector<uint8_t> values;
    int64_t notePos = 0;
    for (const TOutField* f : fields) {
      AppendLE(d, f->Tag, 2);
      AppendLE(d, f->Type, 2);
      AppendLE(d, f->Count, 4);
      FieldPos[f->Tag] = dir + int64_t(d.size());
      if (f == &note) {
        AppendLE(d, 0, 4);  // filled in once the other values are placed
        notePos = int64_t(d.size()) - 4;
      } else if (f->Value.size() <= 4) {
        std::vector<uint8_t> field = f->Value;
        field.resize(4);
        d.insert(d.end(), field.begin(), field.end());
      } else {
        AppendLE(d, uint32_t(value), 4);
        values.insert(values.end(), f->Value.begin(), f->Value.end());
        if (values.size() % 2) values.push_back(0);
        value = dir + 2 + 12 * int64_t(fields.size()) + 4 + int64_t(values.size());
      }
    }
    NextPos = dir + int64_t(d.size());
    AppendLE(d, 0, 4);
    if (noteLength > 0) PutLong(&d[size_t(notePos)], uint32_t(value));
    Out.WriteBuffer(d.data(), int64_t(d.size()));
    Out.WriteBuffer(values.data(), int64_t(values.size()));
    if (noteLength > 0) MakerNote->WriteToStream(Out, true, 0);
    return uint32_t(dir);
  }

 private:
  std::map<uint16_t, TOutField> fFields;
};

void PatchLong(TMemoryStream& Out, int64_t At, uint32_t Value) { PutLong(Out.Memory() + At, Value); }

// "a.b.c.d" as four bytes; false when it is not four numbers from 0 to 255.
bool ParseVersion(const std::string& s, uint8_t (&b)[4]) {
  const char* p = s.data();
  const char* end = p + s.size();
  for (int i = 0; i < 4; ++i) {
    unsigned v = 0;
    const auto r = std::from_chars(p, end, v);
    if (r.ec != std::errc() || v > 255) return false;
    b[i] = uint8_t(v);
    p = r.ptr;
    if (i < 3) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  return p == end;
}

// The image fields of the first directory.
void ImageFields(const TIOParamsVals& p, TOutDirectory& d) {
  d.Text(270, p.EXIF_ImageDescription);
  d.Text(271, p.EXIF_Make);
  d.Text(272, p.EXIF_Model);
  if (p.EXIF_Orientation() >= 1 && p.EXIF_Orientation() <= 8) d.Integer(274, p.EXIF_Orientation());
  d.Rational(282, p.EXIF_XResolution(), 0);
  d.Rational(283, p.EXIF_YResolution(), 0);
  if (p.EXIF_ResolutionUnit > 0) d.Integer(296, p.EXIF_ResolutionUnit);
  d.Text(305, p.EXIF_Software);
  d.Text(306, p.EXIF_DateTime);
  d.Text(315, p.EXIF_Artist);
  d.RationalArray(318, p.EXIF_WhitePoint, 2);
  d.RationalArray(319, p.EXIF_PrimaryChromaticities, 6);
  d.RationalArray(529, p.EXIF_YCbCrCoefficients, 3);
  d.Integers(531, {p.EXIF_YCbCrPositioning}, -1);
  d.RationalArray(532, p.EXIF_ReferenceBlackWhite, 6);
  d.Text(33432, p.EXIF_Copyright);
  d.Integers(18246, {p.EXIF_XPRating}, -1);
  d.WideText(40091, p.EXIF_XPTitle);
  d.WideText(40092, p.EXIF_XPComment);
  d.WideText(40093, p.EXIF_XPAuthor);
  d.WideText(40094, p.EXIF_XPKeywords);
  d.WideText(40095, p.EXIF_XPSubject);
}

// The character code and text of the user comment. A text that its code cannot hold (characters
// beyond 8 bits under a code other than UNICODE) is written as UNICODE.
void UserComment(const TIOParamsVals& p, TOutDirectory& d) {
  static const char kUnicode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', '\0'};
  static const char kAscii[8] = {'A', 'S', 'C', 'I', 'I', '\0', '\0', '\0'};
  const std::u16string& text = p.EXIF_UserComment;
  if (text.empty() && p.EXIF_UserCommentCode.empty()) return;
  std::string code = p.EXIF_UserCommentCode;
  const bool narrow = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x100; });
  if (code.empty() && narrow) code.assign(kAscii, 8);
  code.resize(8, '\0');
  const bool unicode = std::memcmp(code.data(), kUnicode, 8) == 0 || !narrow;
  if (unicode) code.assign(kUnicode, 8);
  std::vector<uint8_t> v(code.begin(), code.end());
  for (char16_t c : text) {
    if (unicode) AppendLE(v, c, 2);
    else v.push_back(uint8_t(c));
  }
  d.Add(37510, kUndefined, std::move(v));
}

void ExifFields(const TIOParamsVals& p, TOutDirectory& d) {
  // The order of the components of a JPEG's YCbCr data, which the EXIF directory of a JPEG file
  // must carry.
  d.Add(37121, kUndefined, {1, 2, 3, 0});
  d.Rational(33434, p.EXIF_ExposureTime(), -1);
  d.Rational(33437, p.EXIF_FNumber(), -1);
  d.Integers(34850, {p.EXIF_ExposureProgram()}, -1);
  if (p.EXIF_ISOSpeedRatings[1] != 0) d.Integers(34855, {p.EXIF_ISOSpeedRatings[0], p.EXIF_ISOSpeedRatings[1]}, -1);
  else if (p.EXIF_ISOSpeedRatings[0] != 0) d.Integer(34855, p.EXIF_ISOSpeedRatings[0]);
  d.ShortText(36864, p.EXIF_ExifVersion);
  d.Text(36867, p.EXIF_DateTimeOriginal);
  d.Text(36868, p.EXIF_DateTimeDigitized);
  d.Rational(37122, p.EXIF_CompressedBitsPerPixel(), 0);
  d.Rational(37377, p.EXIF_ShutterSpeedValue(), -1, true);
  d.Rational(37378, p.EXIF_ApertureValue(), -1);
  d.Rational(37379, p.EXIF_BrightnessValue(), -1000, true);
  d.Rational(37380, p.EXIF_ExposureBiasValue(), -1000, true);
  d.Rational(37381, p.EXIF_MaxApertureValue(), -1000);
  d.Rational(37382, p.EXIF_SubjectDistance(), -1);
  d.Integers(37383, {p.EXIF_MeteringMode()}, -1);
  d.Integers(37384, {p.EXIF_LightSource()}, -1);
  d.Integers(37385, {p.EXIF_Flash()}, -1);
  d.Rational(37386, p.EXIF_FocalLength(), -1);
  UserComment(p, d);
  d.Text(37520, p.EXIF_SubsecTime);
  d.Text(37521, p.EXIF_SubsecTimeOriginal);
  d.Text(37522, p.EXIF_SubsecTimeDigitized);
  d.ShortText(40960, p.EXIF_FlashPixVersion);
  d.Integers(40961, {p.EXIF_ColorSpace()}, -1);
  if (p.EXIF_ExifImageWidth() != 0) d.Long(40962, uint32_t(p.EXIF_ExifImageWidth()));
  if (p.EXIF_ExifImageHeight() != 0) d.Long(40963, uint32_t(p.EXIF_ExifImageHeight()));
  d.Text(40964, p.EXIF_RelatedSoundFile);
  d.Rational(41486, p.EXIF_FocalPlaneXResolution(), -1);
  d.Rational(41487, p.EXIF_FocalPlaneYResolution(), -1);
  d.Integers(41488, {p.EXIF_FocalPlaneResolutionUnit()}, -1);
  d.Rational(41493, p.EXIF_ExposureIndex(), -1);
  d.Integers(41495, {p.EXIF_SensingMethod()}, -1);
  if (p.EXIF_FileSource() != -1) d.Add(41728, kUndefined, {uint8_t(p.EXIF_FileSource())});
  if (p.EXIF_SceneType() != -1) d.Add(41729, kUndefined, {uint8_t(p.EXIF_SceneType())});
  d.Integers(41986, {p.EXIF_ExposureMode}, -1);
  d.Integers(41987, {p.EXIF_WhiteBalance}, -1);
  d.Rational(41988, p.EXIF_DigitalZoomRatio, -1);
  d.Integers(41989, {p.EXIF_FocalLengthIn35mmFilm}, -1);
  d.Integers(41990, {p.EXIF_SceneCaptureType}, -1);
  d.Integers(41991, {p.EXIF_GainControl}, -1);
  d.Integers(41992, {p.EXIF_Contrast}, -1);
  d.Integers(41993, {p.EXIF_Saturation}, -1);
  d.Integers(41994, {p.EXIF_Sharpness}, -1);
  d.Integers(41996, {p.EXIF_SubjectDistanceRange}, -1);
  d.Text(42016, p.EXIF_ImageUniqueID);
}

void GpsFields(const TIOParamsVals& p, TOutDirectory& d) {
  uint8_t version[4];
  if (ParseVersion(p.EXIF_GPSVersionID, version)) d.Add(0, kByte, {version, version + 4});
  auto triple = [&](uint16_t Tag, double a, double b, double c) {
    if (a == 0 && b == 0 && c == 0) return;
    const double v[3] = {a, b, c};
    d.Rationals(Tag, v, 3);
  };
  auto number = [&](uint16_t Tag, double v) { d.Rational(Tag, v, 0); };
  d.Text(1, p.EXIF_GPSLatitudeRef);
  triple(2, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
  d.Text(3, p.EXIF_GPSLongitudeRef);
  triple(4, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds);
  // The altitude reference reads as "0" when it is absent.
  uint8_t ref = 0;
  const std::string& r = p.EXIF_GPSAltitudeRef;
  if (std::from_chars(r.data(), r.data() + r.size(), ref).ptr == r.data() + r.size() && !r.empty() && ref != 0)
    d.Add(5, kByte, {ref});
  number(6, p.EXIF_GPSAltitude);
  triple(7, p.EXIF_GPSTimeStampHour, p.EXIF_GPSTimeStampMinute, p.EXIF_GPSTimeStampSecond);
  d.Text(8, p.EXIF_GPSSatellites);
  d.Text(9, p.EXIF_GPSStatus);
  d.Text(10, p.EXIF_GPSMeasureMode);
  number(11, p.EXIF_GPSDOP);
  d.Text(12, p.EXIF_GPSSpeedRef);
  number(13, p.EXIF_GPSSpeed);
  d.Text(14, p.EXIF_GPSTrackRef);
  number(15, p.EXIF_GPSTrack);
  d.Text(16, p.EXIF_GPSImgDirectionRef);
  number(17, p.EXIF_GPSImgDirection);
  d.Text(18, p.EXIF_GPSMapDatum);
  d.Text(19, p.EXIF_GPSDestLatitudeRef);
  triple(20, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes, p.EXIF_GPSDestLatitudeSeconds);
  d.Text(21, p.EXIF_GPSDestLongitudeRef);
  triple(22, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes, p.EXIF_GPSDestLongitudeSeconds);
  d.Text(23, p.EXIF_GPSDestBearingRef);
  number(24, p.EXIF_GPSDestBearing);
  d.Text(25, p.EXIF_GPSDestDistanceRef);
  number(26, p.EXIF_GPSDestDistance);
  d.Text(29, p.EXIF_GPSDateStamp);
}

// The orientation that undoes Orientation: the quarter turns exchange, the mirrorings undo
// themselves.
int32_t InverseOrientation(int32_t Orientation) {
  return Orientation == 6 ? 8 : Orientation == 8 ? 6 : Orientation;
}

// The thumbnail as a JPEG datastream, stored as the EXIF orientation will turn it upright; empty
// when there is none or it cannot be encoded.
std::vector<uint8_t> ThumbnailJpeg(const TIOParamsVals& p) {
  TIEBitmap* source = p.EXIF_Bitmap();
  if (!source || source->IsEmpty()) return {};
  TIEBitmap thumb;
  if (!thumb.Assign(source) || (thumb.PixelFormat() != ie24RGB && !thumb.SetPixelFormat(ie24RGB))) return {};
  thumb.RemoveAlphaChannel();
  if (p.EXIF_Orientation() > 1 && p.EXIF_Orientation() <= 8 &&
      !ApplyExifOrientation(thumb, InverseOrientation(p.EXIF_Orientation())))
    return {};
  TIOParamsVals options;
  TMemoryStream jpeg;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  try {
    WriteJpegStream(jpeg, thumb, options, progress);
  } catch (const std::exception&) {
    return {};
  }
  if (aborting) return {};
  return jpeg.Bytes();
}

// The TIFF structure of an EXIF block, with or without the thumbnail.
std::vector<uint8_t> ExifTiff(const TIOParamsVals& p, const std::vector<uint8_t>& Thumbnail) {
  TOutDirectory page, exif, gps, thumb;
  ImageFields(p, page);
  ExifFields(p, exif);
  GpsFields(p, gps);
  const TIETagsHandler& note = p.EXIF_MakerNote();
  const bool hasNote = note.Data().Bytes().size() >= 2;
  constexpr uint16_t kExifIfd = 34665, kGpsIfd = 34853, kJpegOffset = 513;
  page.Long(kExifIfd, 0);  // offsets filled in below
  if (!gps.Empty()) page.Long(kGpsIfd, 0);
  if (!Thumbnail.empty()) {
    thumb.Integer(259, 6);  // old-style JPEG
    const double res = 72;
    thumb.Rational(282, res, 0);
    thumb.Rational(283, res, 0);
    thumb.Integer(296, 2);
    thumb.Long(kJpegOffset, 0);
    thumb.Long(514, uint32_t(Thumbnail.size()));
  }
  TMemoryStream out;
  const uint8_t header[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  out.WriteBuffer(header, 8);
  std::map<uint16_t, int64_t> pagePos, fieldPos;
  int64_t pageNext = 0, next = 0;
  page.Write(out, nullptr, pagePos, pageNext);
  PatchLong(out, pagePos[kExifIfd], exif.Write(out, hasNote ? &note : nullptr, fieldPos, next));
  if (!gps.Empty()) PatchLong(out, pagePos[kGpsIfd], gps.Write(out, nullptr, fieldPos, next));
  if (!Thumbnail.empty()) {
    std::map<uint16_t, int64_t> thumbPos;
    PatchLong(out, pageNext, thumb.Write(out, nullptr, thumbPos, next));
    if (out.Size() % 2) out.WriteBuffer("", 1);
    PatchLong(out, thumbPos[kJpegOffset], uint32_t(out.Size()));
    out.WriteBuffer(Thumbnail.data(), int64_t(Thumbnail.size()));
  }
  return out.Bytes();
}

}  // namespace

void ExifSaveToBuffer(const TIOParamsVals& Params, std::vector<uint8_t>& Buffer) {
  std::vector<uint8_t> tiff = ExifTiff(Params, ThumbnailJpeg(Params));
  if (tiff.size() > kMaxApp1Payload - kExifHeaderLength) {
    std::vector<uint8_t> without = ExifTiff(Params, {});
    if (without.size() < tiff.size()) tiff = std::move(without);
  }
  Buffer.assign({'E', 'x', 'i', 'f', 0, 0});
  Buffer.insert(Buffer.end(), tiff.begin(), tiff.end());
}

bool ExifLoadFromTIFFStream(TStream& Stream, TIOParamsVals& Params) {
  const int64_t pos = Stream.Position();
  uint8_t h[8] = {};
  const bool tiff = Stream.Read(h, 8) == 8 && IsTIFFHeader(h, Stream.Size() - pos);
  Stream.SetPosition(pos);
  if (!tiff) return false;
  TIOParamsVals scratch;
  TIEBitmap none;
  ReadExifPage0(Stream, scratch, Params, none);
  Stream.SetPosition(pos);
  return true;
}
