// TIFF reader: the page's parameters and metadata, and the pixel data of strips and tiles (the
// directory chain and the tags are read through imaging/tifftags).
#include "codecs/tiff.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "codecs/ccitt.h"
#include "codecs/jpeg.h"
#include "codecs/lzw.h"
#include "codecs/rasterread.h"
#include "imaging/rowcolor.h"
#include "codecs/exif.h"
#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/imagingannot.h"
#include "imaging/metadata.h"
#include "imaging/pixelops.h"
#include "imaging/streams.h"

namespace {

constexpr int32_t kMaxPlanes = 10;
// The most bytes any supported compression expands one byte of data into (LZW codes of 9 to 12
// bits spelling strings of up to 4096 bytes).
constexpr int64_t kMaxExpansion = 4096;
constexpr int32_t kThumbnailLimit = 400;

// The most bytes of samples one byte of coded data can become, by compression: a page whose
// strips or tiles hold less data than its declared size needs at that ratio is refused before
// anything is allocated. (Uncompressed data gives its own bytes: a short page keeps the rows the
// file holds.)
//   PackBits: a two-byte run packet repeats one byte 128 times.
constexpr int64_t kPackBitsMaxExpansion = 64;
//   LZW: a code of 12 bits spells at most 3,839 bytes (the table's entries from 258 to 4095, each
//   one byte longer than its prefix at best), and the decoder goes on at 12 bits once the table is
//   full: 3,839 bytes per 1.5 bytes of data.
constexpr int64_t kLzwMaxExpansion = 2560;
//   Deflate: a match of 258 bytes coded in two bits at best.
constexpr int64_t kDeflateMaxExpansion = 1032;
//   JPEG: every 8 x 8 block of every component costs at least one bit (its DC difference); with the
//   luma sampled four times as densely as the chroma each way, 18 blocks cover 32 x 32 pixels of
//   three samples: 3,072 bytes per 18 bits.
constexpr int64_t kJpegMaxExpansion = 1366;
//   CCITT Group 3 and 4 (and Modified Huffman rows): at least one bit per row (an all-white row
//   coded against an all-white reference row is one V0 code), so 8 rows per byte whatever the
//   width; the ratio is 8 x the row's bytes.
constexpr int64_t kFaxRowsPerByte = 8;
// What the strips or tiles of a page hand their decoders together (their coded data, and for JPEG
// blocks the tables or headers they share, prepared once and handed over in front of each block)
// is bounded by the file's bytes: at most this many times the file's size, beyond a floor that real
// pages of hundreds of thousands of strips stay under. A block's data end no further than the
// start of the second block after it (see CodedBytes), so blocks of their own data cost the file's
// bytes at most twice, whatever their counts say; blocks that point at the same data cost its bytes
// each time. The blocks past the bound are not decoded, and the page ends short there.
constexpr int64_t kBlockBytesShare = 64;
constexpr int64_t kBlockBytesFloor = int64_t(64) << 20;


}  // namespace

// ---------------------------------------------------------------------------------------------
// The page

namespace {

TIOTIFFCompression CompressionOf(int32_t c, int32_t T4Options) {
  switch (c) {
    case 1:
      return ioTIFF_UNCOMPRESSED;
    case 2:
      return ioTIFF_CCITT1D;
    case 3:
      return (T4Options & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case 4:
      return ioTIFF_G4FAX;
    case 5:
      return ioTIFF_LZW;
    case 6:
      return ioTIFF_OLDJPEG;
    case 7:
      return ioTIFF_JPEG;
    case 8:
      return ioTIFF_DEFLATE;
    case 32773:
      return ioTIFF_PACKBITS;
    case 32946:
      return ioTIFF_ZIP;
    default:
      return ioTIFF_UNKNOWN;
  }
}

// An EXIF number of the record that is written through its setter, with the tag's default.
template <typename T>
struct TTaggedField {
  uint16_t Tag;
  void (TIOParamsVals::*Set)(T);
  T Default;
};

// The texts and numbers of the page directory, the EXIF directory and the GPS directory.
void ReadExifFields(const TTIFFEnv& Page, const TTIFFEnv& Exif, const TTIFFEnv& Gps, const TTIFFVars& v,
                    TIOParamsVals& p) {
  p.EXIF_ImageDescription = p.TIFF_ImageDescription;
  TIFFGetString(Page, 271, true, p.EXIF_Make);
  TIFFGetString(Page, 272, true, p.EXIF_Model);
  TIFFGetString(Page, 306, true, p.EXIF_DateTime);
  p.SetEXIF_Orientation(v.Orientation);
  p.SetEXIF_XResolution(v.XResolution);
  p.SetEXIF_YResolution(v.YResolution);
  p.EXIF_ResolutionUnit = v.ResolutionUnit;
  p.EXIF_Software = v.Software;
  p.EXIF_Artist = v.Artist;
  p.EXIF_XPRating = TIFFGetInteger(Page, 18246, -1);
  TIFFGetWideString(Page, 40091, p.EXIF_XPTitle);
  TIFFGetWideString(Page, 40092, p.EXIF_XPComment);
  TIFFGetWideString(Page, 40093, p.EXIF_XPAuthor);
  TIFFGetWideString(Page, 40094, p.EXIF_XPKeywords);
  TIFFGetWideString(Page, 40095, p.EXIF_XPSubject);
  for (int i = 0; i < 2; ++i) p.EXIF_WhitePoint[i] = TIFFGetRationalIndexed(Page, 318, i, -1);
  for (int i = 0; i < 6; ++i) p.EXIF_PrimaryChromaticities[i] = TIFFGetRationalIndexed(Page, 319, i, -1);
  for (int i = 0; i < 3; ++i) p.EXIF_YCbCrCoefficients[i] = TIFFGetRationalIndexed(Page, 529, i, -1);
  for (int i = 0; i < 6; ++i) p.EXIF_ReferenceBlackWhite[i] = TIFFGetRationalIndexed(Page, 532, i, -1);
  p.EXIF_YCbCrPositioning = TIFFGetInteger(Page, 531, -1);
  TIFFGetString(Page, 33432, true, p.EXIF_Copyright);

  // EXIF directory.
  static constexpr TTaggedField<double> kRationals[] = {
      {33434, &TIOParamsVals::SetEXIF_ExposureTime, -1},
      {33437, &TIOParamsVals::SetEXIF_FNumber, -1},
      {37122, &TIOParamsVals::SetEXIF_CompressedBitsPerPixel, 0},
      {37377, &TIOParamsVals::SetEXIF_ShutterSpeedValue, -1},
      {37378, &TIOParamsVals::SetEXIF_ApertureValue, -1},
      {37379, &TIOParamsVals::SetEXIF_BrightnessValue, -1000},
      {37380, &TIOParamsVals::SetEXIF_ExposureBiasValue, -1000},
      {37381, &TIOParamsVals::SetEXIF_MaxApertureValue, -1000},
      {37382, &TIOParamsVals::SetEXIF_SubjectDistance, -1},
      {37386, &TIOParamsVals::SetEXIF_FocalLength, -1},
      {41486, &TIOParamsVals::SetEXIF_FocalPlaneXResolution, -1},
      {41487, &TIOParamsVals::SetEXIF_FocalPlaneYResolution, -1},
      {41493, &TIOParamsVals::SetEXIF_ExposureIndex, -1},
  };
  static constexpr TTaggedField<int32_t> kIntegers[] = {
      {34850, &TIOParamsVals::SetEXIF_ExposureProgram, -1},
      {37383, &TIOParamsVals::SetEXIF_MeteringMode, -1},
      {37384, &TIOParamsVals::SetEXIF_LightSource, -1},
      {37385, &TIOParamsVals::SetEXIF_Flash, -1},
      {40961, &TIOParamsVals::SetEXIF_ColorSpace, -1},
      {40962, &TIOParamsVals::SetEXIF_ExifImageWidth, 0},
      {40963, &TIOParamsVals::SetEXIF_ExifImageHeight, 0},
      {41488, &TIOParamsVals::SetEXIF_FocalPlaneResolutionUnit, -1},
      {41495, &TIOParamsVals::SetEXIF_SensingMethod, -1},
      {41728, &TIOParamsVals::SetEXIF_FileSource, -1},
      {41729, &TIOParamsVals::SetEXIF_SceneType, -1},
  };
  for (const auto& f : kRationals) (p.*f.Set)(TIFFGetRational(Exif, f.Tag, f.Default));
  for (const auto& f : kIntegers) (p.*f.Set)(TIFFGetInteger(Exif, f.Tag, f.Default));
  for (int i = 0; i < 2; ++i) p.EXIF_ISOSpeedRatings[i] = TIFFGetIntegerIndexed(Exif, 34855, i, 0);
  TIFFGetMiniString(Exif, 36864, p.EXIF_ExifVersion);
  TIFFGetString(Exif, 36867, true, p.EXIF_DateTimeOriginal);
  TIFFGetString(Exif, 36868, true, p.EXIF_DateTimeDigitized);
  TIFFGetString(Exif, 37520, true, p.EXIF_SubsecTime);
  TIFFGetString(Exif, 37521, true, p.EXIF_SubsecTimeOriginal);
  TIFFGetString(Exif, 37522, true, p.EXIF_SubsecTimeDigitized);
  TIFFGetMiniString(Exif, 40960, p.EXIF_FlashPixVersion);
  TIFFGetString(Exif, 40964, true, p.EXIF_RelatedSoundFile);
  p.EXIF_ExposureMode = TIFFGetInteger(Exif, 41986, -1);
  p.EXIF_WhiteBalance = TIFFGetInteger(Exif, 41987, -1);
  p.EXIF_DigitalZoomRatio = TIFFGetRational(Exif, 41988, -1);
  p.EXIF_FocalLengthIn35mmFilm = TIFFGetInteger(Exif, 41989, -1);
  p.EXIF_SceneCaptureType = TIFFGetInteger(Exif, 41990, -1);
  p.EXIF_GainControl = TIFFGetInteger(Exif, 41991, -1);
  p.EXIF_Contrast = TIFFGetInteger(Exif, 41992, -1);
  p.EXIF_Saturation = TIFFGetInteger(Exif, 41993, -1);
  p.EXIF_Sharpness = TIFFGetInteger(Exif, 41994, -1);
  p.EXIF_SubjectDistanceRange = TIFFGetInteger(Exif, 41996, -1);
  TIFFGetString(Exif, 42016, true, p.EXIF_ImageUniqueID);

  // User comment: an 8-byte character code, then the text.
  if (TIFFTagIndex(Exif, 37510) >= 0) {
    const std::vector<uint8_t> c = TIFFGetRawData(Exif, 37510);
    static const char kUnicode[8] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', '\0'};
    p.EXIF_UserComment.clear();
    if (c.size() <= 8) {
      p.EXIF_UserCommentCode.assign(kUnicode, 8);
    } else {
      p.EXIF_UserCommentCode.assign(reinterpret_cast<const char*>(c.data()), 8);
      const size_t n = c.size() - 8;
      if (std::memcmp(c.data(), kUnicode, 8) == 0) {
        // UTF-16 in the byte order of the EXIF block, as writers store it.
        p.EXIF_UserComment.resize((n + 1) / 2);
        for (size_t i = 0; i < (n + 1) / 2; ++i) {
          const uint8_t a = c[8 + 2 * i], b = 8 + 2 * i + 1 < c.size() ? c[8 + 2 * i + 1] : 0;
          p.EXIF_UserComment[i] = Exif.Intel ? char16_t(a | b << 8) : char16_t(a << 8 | b);
        }
      } else {
        for (size_t i = 0; i < n; ++i) p.EXIF_UserComment.push_back(char16_t(c[8 + i]));
      }
    }
  }
  // Maker note (37500), read by the record's maker-note container when its count is positive and
  // its offset inside the stream. A note of up to 4 bytes lies in the value field itself.
  p.EXIF_MakerNote().Clear();
  if (const int32_t mn = TIFFTagIndex(Exif, 37500); mn >= 0) {
    const TTIFFTAG& t = Exif.IFD[size_t(mn)];
    const int64_t size = int64_t(t.DataNum) * TypeSize(t.DataType);
    if (t.DataNum > 0 && size <= 4) {
      const std::vector<uint8_t> inline_ = TIFFGetRawData(Exif, 37500);
      TMemoryStream note;
      note.WriteBuffer(inline_.data(), int64_t(inline_.size()));
      note.SetPosition(0);
      p.EXIF_MakerNote().ReadFromStream(note, size, Exif.Intel);
    } else if (t.DataNum > 0 && Exif.StreamBase + int64_t(t.DataPos) < Exif.StreamSize) {
      Exif.Stream->SetPosition(Exif.StreamBase + int64_t(t.DataPos));
      p.EXIF_MakerNote().ReadFromStream(*Exif.Stream, size, Exif.Intel, Exif.StreamBase);
    }
  }

  // GPS directory.
  if (TIFFTagIndex(Gps, 0) >= 0) {
    uint8_t b[4] = {};
    const std::vector<uint8_t> ver = TIFFGetRawData(Gps, 0);
    for (size_t i = 0; i < 4 && i < ver.size(); ++i) b[i] = ver[i];
    p.EXIF_GPSVersionID =
        std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  TIFFGetString(Gps, 1, true, p.EXIF_GPSLatitudeRef);
  TIFFGetString(Gps, 3, true, p.EXIF_GPSLongitudeRef);
  p.EXIF_GPSAltitudeRef = std::to_string(TIFFGetInteger(Gps, 5, 0));
  auto dms = [&](uint16_t tag, double& d, double& m, double& s) {
    d = TIFFGetRationalIndexed(Gps, tag, 0, 0);
    m = TIFFGetRationalIndexed(Gps, tag, 1, 0);
    s = TIFFGetRationalIndexed(Gps, tag, 2, 0);
  };
  dms(2, p.EXIF_GPSLatitudeDegrees, p.EXIF_GPSLatitudeMinutes, p.EXIF_GPSLatitudeSeconds);
  dms(4, p.EXIF_GPSLongitudeDegrees, p.EXIF_GPSLongitudeMinutes, p.EXIF_GPSLongitudeSeconds);
  p.EXIF_GPSAltitude = TIFFGetRational(Gps, 6, 0);
  dms(7, p.EXIF_GPSTimeStampHour, p.EXIF_GPSTimeStampMinute, p.EXIF_GPSTimeStampSecond);
  TIFFGetString(Gps, 8, true, p.EXIF_GPSSatellites);
  TIFFGetString(Gps, 9, true, p.EXIF_GPSStatus);
  TIFFGetString(Gps, 10, true, p.EXIF_GPSMeasureMode);
  p.EXIF_GPSDOP = TIFFGetRational(Gps, 11, 0);
  TIFFGetString(Gps, 12, true, p.EXIF_GPSSpeedRef);
  p.EXIF_GPSSpeed = TIFFGetRational(Gps, 13, 0);
  TIFFGetString(Gps, 14, true, p.EXIF_GPSTrackRef);
  p.EXIF_GPSTrack = TIFFGetRational(Gps, 15, 0);
  TIFFGetString(Gps, 16, true, p.EXIF_GPSImgDirectionRef);
  p.EXIF_GPSImgDirection = TIFFGetRational(Gps, 17, 0);
  TIFFGetString(Gps, 18, true, p.EXIF_GPSMapDatum);
  TIFFGetString(Gps, 19, true, p.EXIF_GPSDestLatitudeRef);
  dms(20, p.EXIF_GPSDestLatitudeDegrees, p.EXIF_GPSDestLatitudeMinutes, p.EXIF_GPSDestLatitudeSeconds);
  TIFFGetString(Gps, 21, true, p.EXIF_GPSDestLongitudeRef);
  dms(22, p.EXIF_GPSDestLongitudeDegrees, p.EXIF_GPSDestLongitudeMinutes, p.EXIF_GPSDestLongitudeSeconds);
  TIFFGetString(Gps, 23, true, p.EXIF_GPSDestBearingRef);
  p.EXIF_GPSDestBearing = TIFFGetRational(Gps, 24, 0);
  TIFFGetString(Gps, 25, true, p.EXIF_GPSDestDistanceRef);
  p.EXIF_GPSDestDistance = TIFFGetRational(Gps, 26, 0);
  TIFFGetString(Gps, 29, true, p.EXIF_GPSDateStamp);
}

// ---------------------------------------------------------------------------------------------
// Sample layouts

// How the samples of a row become pixels.
enum class TKind { None, Bilevel, Palette, Grey, Grey16, RGB8, RGB16, RGB555, CMYK8, CMYK16, Lab8, YCbCr21, Jpeg };

struct TLayout {
  TKind Kind = TKind::None;
  TIEPixelFormat PixelFormat = ie24RGB;
  bool Invert = false;      // bilevel bytes complemented; grey values complemented; palette index bit flipped
  int32_t AlphaIndex = -1;  // sample that goes to the mask
  bool Associated = false;  // colours premultiplied by that alpha
};

bool IsCCITT(int32_t c) { return c >= 2 && c <= 4; }

bool IsBlack(TRGB c) { return c.r == 0 && c.g == 0 && c.b == 0; }
bool IsWhite(TRGB c) { return c.r == 255 && c.g == 255 && c.b == 255; }

// The alpha sample among the extra samples (from sample First on): the first whose ExtraSamples value
// is 1 or 2; otherwise, when PlainFourth (RGBA, grey and alpha, palette and alpha), sample First.
void ChooseAlpha(const TTIFFVars& v, int32_t First, bool PlainFourth, TLayout& l) {
  for (int32_t i = 0; i < v.ExtraSamplesCount && First + i < v.SamplesPerPixel; ++i)
    if (v.ExtraSamplesVal[i] == 1 || v.ExtraSamplesVal[i] == 2) {
      l.AlphaIndex = First + i;
      l.Associated = v.ExtraSamplesVal[i] == 1;
      return;
    }
  if (PlainFourth && First < v.SamplesPerPixel) l.AlphaIndex = First;
}

// Decides how the page's samples are read; Kind None when this reader cannot decode them.
TLayout ChooseLayout(const TTIFFVars& v, bool Native) {
  TLayout l;
  const int32_t s = v.SamplesPerPixel, b = v.BitsPerSample, ph = v.PhotometricInterpretation;
  const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
  if (v.Compression == 7) {
    if (v.PlanarConfiguration == 2) return l;
    l.Kind = TKind::Jpeg;
    return l;
  }
  if (v.PlanarConfiguration == 2) {
    // Separate planes: 8-bit RGB and 8-bit CMYK, in strips.
    if (tiled || b != 8 || !((ph == 2 && s == 3) || (ph == 5 && s >= 4))) return l;
  }
  // The fax decoders give 1 for a white run, which stands for the sample value 0.
  const bool fax = IsCCITT(v.Compression);
  if (b == 1 && s == 1 && ph != 3) {
    if (ph != 0 && ph != 1) return l;
    l.Kind = TKind::Bilevel;
    l.PixelFormat = ie1g;
    // The image model's 1 is white: a page that calls itself black-is-zero shows the fax decoders'
    // white runs black.
    l.Invert = fax ? ph == 1 : ph == 0;
    return l;
  }
  if (b == 1 && s == 1 && ph == 3 && v.ColorMap.size() == 2) {
    const TRGB c0 = v.ColorMap[0], c1 = v.ColorMap[1];
    if ((IsBlack(c0) && IsWhite(c1)) || (IsWhite(c0) && IsBlack(c1))) {
      // A black-and-white palette is a bilevel page.
      l.Kind = TKind::Bilevel;
      l.PixelFormat = ie1g;
      l.Invert = IsWhite(c0) != fax;
    } else {
      // Two colours keep their colours; the fax decoders' bit is the complement of the index.
      l.Kind = TKind::Palette;
      l.PixelFormat = ie24RGB;
      l.Invert = fax;
    }
    return l;
  }
  if (fax) return l;  // fax data is one bit per pixel
  auto native = [&](TIEPixelFormat pf) { l.PixelFormat = Native ? pf : ie24RGB; };
  switch (ph) {
    case 0:
    case 1:
      l.Invert = ph == 0;
      if (s == 1 && (b == 2 || b == 4 || b == 7 || b == 8)) {
        l.Kind = TKind::Grey;
        native(b == 8 ? ie8g : ie24RGB);
      } else if (s >= 2 && b == 8) {
        l.Kind = TKind::Grey;
        ChooseAlpha(v, 1, s == 2, l);
      } else if (s == 1 && b == 16) {
        l.Kind = TKind::Grey16;
        native(ie16g);
      }
      break;
    case 2:
      if (b == 8 && s >= 3) {
        l.Kind = TKind::RGB8;
        ChooseAlpha(v, 3, s == 4, l);
      } else if (b == 16 && (s == 3 || s == 4)) {
        l.Kind = TKind::RGB16;
        native(s == 3 ? ie48RGB : ie24RGB);
        ChooseAlpha(v, 3, s == 4, l);
      } else if (b == 16 && s == 1) {
        l.Kind = TKind::RGB555;
      }
      break;
    case 3:
      if (v.ColorMap.empty()) break;
      if (s == 1 && b <= 8) {
        l.Kind = TKind::Palette;
        native(b == 8 ? ie8p : ie24RGB);
      } else if (s == 2 && b == 8) {
        l.Kind = TKind::Palette;
        ChooseAlpha(v, 1, true, l);
      }
      break;
    case 5:
      if (b == 8 && s >= 4) {
        l.Kind = TKind::CMYK8;
        native(ieCMYK);
        if (s >= 5 && v.ExtraSamples == 2) l.AlphaIndex = 4;
      } else if (b == 16 && s == 4) {
        l.Kind = TKind::CMYK16;
        native(ieCMYK);
      }
      break;
    case 6:
      if (b == 8 && s == 3 && v.YCbCrSubSampling[0] == 2 && v.YCbCrSubSampling[1] == 1) l.Kind = TKind::YCbCr21;
      break;
    case 8:
      if (b == 8 && s == 3) l.Kind = TKind::Lab8;
      break;
    default:
      break;
  }
  if (v.IgnoreAlpha) l.AlphaIndex = -1;
  return l;
}

// Bytes of one decoded row of Width pixels as stored.
int64_t RowBytes(const TTIFFVars& v, const TLayout& l, int64_t Width, bool Planar) {
  if (l.Kind == TKind::YCbCr21) return (Width + 1) / 2 * 4;
  const int64_t samples = Planar ? Width : Width * v.SamplesPerPixel;
  return (samples * v.BitsPerSample + 7) / 8;
}

// ---------------------------------------------------------------------------------------------
// One page's decoding

// The bytes a block is read with: its byte count (to the end of the stream when the count is 0 or
// missing), and at least Needed (the rows of an uncompressed block).
int64_t BlockBytes(const TTIFFEnv& Env, int64_t Offset, int64_t Count, int64_t Needed) {
  const int64_t at = std::min(Env.StreamBase + Offset, Env.StreamSize);
  if (Count <= 0) Count = Env.StreamSize - at;
  return std::max(Count, Needed);
}

// Of those, the bytes the stream holds.
int64_t BlockBytesPresent(const TTIFFEnv& Env, int64_t Offset, int64_t Count, int64_t Needed) {
  const int64_t at = std::min(Env.StreamBase + Offset, Env.StreamSize);
  return std::min(BlockBytes(Env, Offset, Count, Needed), Env.StreamSize - at);
}

// The byte count of block i, 0 when the counts end before it.
int64_t CountOf(const std::vector<uint32_t>& Counts, size_t i) { return i < Counts.size() ? Counts[i] : 0; }

class TPageDecoder {
 public:
  TPageDecoder(TTIFFEnv& Env, TTIFFVars& V, const TLayout& L, TIEBitmap& Bitmap, TProgressRec& Progress,
               std::atomic<bool>& Aborting)
      : fEnv(Env),
        v(V),
        l(L),
        fBitmap(Bitmap),
        fProgress(Progress),
        fAborting(Aborting),
        fBudget(kBlockBytesShare * Env.StreamSize + kBlockBytesFloor) {}

  void ReadStrips();
  void ReadTiles();
  void ReadJpegBlocks(bool Tiled);
  void ReadOldJpeg();
  TJpegBytes JpegBlockBytes(int64_t At, int64_t Count, std::vector<uint8_t>& Buffer);
  // Whether some block held less data than its tags promised, or data that cannot be decoded.
  bool Short() const { return fShort; }
  // Rows decoded from the data (rows of tiles counted per tile).
  int64_t RowsDecoded() const { return fRowsDecoded; }

 private:
  struct TBlock {
    std::vector<uint8_t> Data;
    int64_t Pos = 0;     // bytes used (PackBits, Modified Huffman)
    int64_t BitPos = 0;  // bit position (Group 3 and 4)
    std::vector<uint8_t> Ref;
    void* Lzw = nullptr;
    z_stream Z{};
    bool ZOpen = false, ZEnded = false;
    // Uncompressed blocks are read from the stream row by row.
    int64_t StreamAt = 0;
    int64_t StreamLen = 0;
  };

  // Needed: bytes of the block's rows, the least an uncompressed block is read with. False, with
  // nothing read, when the page's bound on the bytes its blocks take is reached.
  bool OpenBlock(TBlock& B, int64_t Offset, int64_t Count, bool Compressed, int64_t Needed = 0);
  // Charges Bytes handed to a decoder against that bound; false (the page short) once it is spent.
  bool Spend(int64_t Bytes);
  // The starts of the page's blocks in the file, which bound the data of the blocks before them.
  void KnowBlocks(const std::vector<uint32_t>& Offsets);
  // The bytes of the compressed block at Offset that the file holds for its decoder: Count while it
  // ends by the start of the second block after it in the file (or the end of the stream), else up
  // to the next block (also when Count is missing or 0). ToNext: never past the next block's start
  // (a decoder that reads on as long as it is given data). A count beyond the end of the stream
  // marks the page short.
  int64_t CodedBytes(int64_t Offset, int64_t Count, bool ToNext = false);
  void CloseBlock(TBlock& B);
  // One row of the block; false when the data cannot be decoded. A row the data ran out in sets
  // fRowShort, and fRowEmpty too when none of it came from the data (it is then not written: the
  // image keeps its zeros there).
  bool DecodeRow(TBlock& B, int32_t Row, uint8_t* Out, int64_t RowLen, int32_t Width);
  // The coded bytes of a block are stored with the bits of every byte reversed (FillOrder 2) and
  // are put back in order before decoding; the fax decoders read either order themselves, and
  // JPEG data is never reversed.
  bool ReversedData() const {
    return v.FillOrder == 2 && !IsCCITT(v.Compression) && v.Compression != 6 && v.Compression != 7;
  }
  void UndoPredictor(uint8_t* Row, int32_t Width, int32_t Samples);
  const uint8_t* Unpack(const uint8_t* Row, int64_t Samples);
  void ConvertRow(const uint8_t* Samples, int32_t Count, int32_t X, int32_t Y);
  void Tick(int32_t Rows);

  TTIFFEnv& fEnv;
  TTIFFVars& v;
  const TLayout& l;
  TIEBitmap& fBitmap;
  TProgressRec& fProgress;
  std::atomic<bool>& fAborting;
  const int64_t fBudget;
  int64_t fSpent = 0;
  std::vector<int64_t> fStarts;  // sorted
  bool fShort = false;
  bool fRowShort = false, fRowEmpty = false;
  int64_t fRowsDecoded = 0;
  std::vector<uint8_t> fUnpacked, fScratch;
  int32_t fLastReported = -1;
};

void TPageDecoder::Tick(int32_t Rows) {
  fProgress.val += Rows;
  if (!fProgress.fOnProgress) return;
  const int32_t p = ClampTrunc(fProgress.val * fProgress.per1);
  if (p != fLastReported) {
    fLastReported = p;
    fProgress.fOnProgress(fProgress.Sender, p);
  }
}

bool TPageDecoder::Spend(int64_t Bytes) {
  fSpent += Bytes;
  if (fSpent <= fBudget) return true;
  fShort = true;
  return false;
}

void TPageDecoder::KnowBlocks(const std::vector<uint32_t>& Offsets) {
  fStarts.clear();
  fStarts.reserve(Offsets.size());
  for (const uint32_t o : Offsets) fStarts.push_back(std::min(fEnv.StreamBase + int64_t(o), fEnv.StreamSize));
  std::sort(fStarts.begin(), fStarts.end());
}

// A block's own byte count holds while its data, which may run into the next block's, end by the
// start of the block after that: a damaged offset that points into a block's data then leaves that
// block whole. A longer count, one past the end of the stream, or none at all, ends where the next
// block begins: read to the end of the stream, every block without a count, or with a count that
// runs on over the blocks after it (as some writers leave them), would take the rest of the file,
// and blocks a few bytes apart would each take the same large data at little cost. So each block
// takes at most the bytes from its start to the second start after it, and the blocks of a page
// with starts of their own together at most twice the stream; blocks that start at the same place
// each take the same bytes, charged against the page's bound. A block whose decoder takes all the
// data it is given (an old-style JPEG strip, which holds no end of its own) ends by the next start.
int64_t TPageDecoder::CodedBytes(int64_t Offset, int64_t Count, bool ToNext) {
  const int64_t at = std::min(fEnv.StreamBase + Offset, fEnv.StreamSize);
  if (Count > fEnv.StreamSize - at) fShort = true;
  // The starts of the next block and of the one after it (the end of the stream when there is none).
  const auto next = std::upper_bound(fStarts.begin(), fStarts.end(), at);
  const int64_t nextStart = next == fStarts.end() ? fEnv.StreamSize : *next;
  const auto after = std::upper_bound(next, fStarts.end(), nextStart);
  const int64_t afterStart = ToNext ? nextStart : after == fStarts.end() ? fEnv.StreamSize : *after;
  return Count > 0 && Count <= afterStart - at ? Count : nextStart - at;
}

// Opens a block for its rows: compressed data is read whole (as far as the stream goes, in bit
// order) and charged against the page's bound, uncompressed rows are read from the stream row by
// row.
bool TPageDecoder::OpenBlock(TBlock& B, int64_t Offset, int64_t Count, bool Compressed, int64_t Needed) {
  const int64_t at = std::min(fEnv.StreamBase + Offset, fEnv.StreamSize);
  B.Ref.clear();
  B.Pos = B.BitPos = 0;
  if (!Compressed) {
    if (BlockBytes(fEnv, Offset, Count, Needed) > fEnv.StreamSize - at) fShort = true;
    B.StreamAt = at;
    B.StreamLen = BlockBytesPresent(fEnv, Offset, Count, Needed);
    return true;
  }
  Count = CodedBytes(Offset, Count);
  if (!Spend(Count)) return false;
  B.Data.resize(size_t(Count));
  fEnv.Stream->SetPosition(at);
  const int64_t got = Count ? fEnv.Stream->Read(B.Data.data(), Count) : 0;
  if (got < Count) {
    fShort = true;
    B.Data.resize(size_t(std::max<int64_t>(got, 0)));
  }
  if (ReversedData())
    for (uint8_t& b : B.Data) ReverseBits8(b);
  return true;
}

void TPageDecoder::CloseBlock(TBlock& B) {
  if (B.Lzw) v.LZWDecompFunc(nullptr, 0, 0, B.Lzw, v.FillOrder);
  B.Lzw = nullptr;
  if (B.ZOpen) inflateEnd(&B.Z);
  B.ZOpen = false;
  B.ZEnded = false;
}

// One row of the block into Out (RowLen bytes). False when the data cannot be decoded.
bool TPageDecoder::DecodeRow(TBlock& B, int32_t Row, uint8_t* Out, int64_t RowLen, int32_t Width) {
  const uint8_t* d = B.Data.data();
  const int64_t len = int64_t(B.Data.size());
  const int32_t fill = v.FillOrder;  // for the fax decoders
  fRowShort = fRowEmpty = false;
  switch (v.Compression) {
    case 1: {
      // Rows of an uncompressed block follow each other from its offset; a short block gives zeros.
      const int64_t from = int64_t(Row) * RowLen;
      const int64_t n = std::clamp<int64_t>(B.StreamLen - from, 0, RowLen);
      if (n > 0) {
        fEnv.Stream->SetPosition(B.StreamAt + from);
        const int64_t got = fEnv.Stream->Read(Out, n);
        if (got < n) {
          std::memset(Out + std::max<int64_t>(got, 0), 0, size_t(RowLen - std::max<int64_t>(got, 0)));
          fRowShort = true;
        }
      }
      if (n < RowLen) {
        std::memset(Out + n, 0, size_t(RowLen - n));
        fRowShort = true;
        fRowEmpty = n <= 0;
      }
      if (ReversedData())
        for (int64_t i = 0; i < RowLen; ++i) ReverseBits8(Out[i]);
      return true;
    }
    case 2:
      if (B.Pos >= len) fRowShort = fRowEmpty = true;
      B.Pos += CCITTDecodeHuffmanRow(Out, d + B.Pos, len - B.Pos, fill, Width);
      return true;
    case 3:
      if (B.BitPos >= len * 8) fRowShort = fRowEmpty = true;
      if (v.T4Options & 1) {
        if (B.Ref.empty()) B.Ref.assign(size_t(RowLen), 0xFF);
        B.BitPos = CCITTDecodeRow(Out, d, len, true, fill, B.BitPos, B.Ref.data(), Width);
      } else {
        B.BitPos = CCITTDecode1DRow(Out, d, len, fill, B.BitPos, Width);
      }
      return true;
    case 4:
      if (B.BitPos >= len * 8) fRowShort = fRowEmpty = true;
      if (B.Ref.empty()) B.Ref.assign(size_t(RowLen), 0xFF);
      B.BitPos = CCITTDecodeRow(Out, d, len, (v.T4Options & 4) != 0, fill, B.BitPos, B.Ref.data(), Width);
      return true;
    case 5: {
      if (len == 0) {
        std::memset(Out, 0, size_t(RowLen));
        fRowShort = fRowEmpty = true;
        return true;
      }
      const uint8_t* r = v.LZWDecompFunc(d, len, int32_t(RowLen), B.Lzw, 1);
      if (!r) return false;
      std::memcpy(Out, r, size_t(RowLen));
      return true;
    }
    case 8:
    case 32946: {
      if (!B.ZOpen && !B.ZEnded) {
        B.Z = z_stream{};
        B.Z.next_in = const_cast<Bytef*>(d);
        B.Z.avail_in = uInt(std::min<int64_t>(len, UINT32_MAX));
        if (inflateInit(&B.Z) != Z_OK) return false;
        B.ZOpen = true;
      }
      B.Z.next_out = Out;
      B.Z.avail_out = uInt(RowLen);
      while (B.ZOpen && B.Z.avail_out > 0) {
        const int rc = inflate(&B.Z, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END) {
          B.ZEnded = true;
          break;
        }
        if (rc != Z_OK) break;
      }
      if (B.Z.avail_out > 0) {
        fRowEmpty = B.Z.avail_out == uInt(RowLen);
        std::memset(B.Z.next_out, 0, B.Z.avail_out);
        fRowShort = true;
      }
      return true;
    }
    case 32773: {
      int64_t o = 0;
      while (o < RowLen && B.Pos < len) {
        const int8_t h = int8_t(d[B.Pos++]);
        if (h >= 0) {
          for (int32_t k = 0; k <= h && B.Pos < len; ++k, ++B.Pos)
            if (o < RowLen) Out[o++] = d[B.Pos];
        } else if (h != -128) {
          if (B.Pos >= len) break;
          const uint8_t c = d[B.Pos++];
          for (int32_t k = 0; k < 1 - h; ++k)
            if (o < RowLen) Out[o++] = c;
        }
      }
      if (o < RowLen) {
        std::memset(Out + o, 0, size_t(RowLen - o));
        fRowShort = true;
        fRowEmpty = o == 0;
      }
      return true;
    }
    default:
      return false;
  }
}

// Horizontal differencing undone for 8- and 16-bit samples (16-bit words already in little-endian
// order); Samples interleaved samples per pixel.
void TPageDecoder::UndoPredictor(uint8_t* Row, int32_t Width, int32_t Samples) {
  if (v.Predictor != 2 || !(v.Compression == 5 || v.Compression == 8 || v.Compression == 32946)) return;
  const int64_t n = int64_t(Width) * Samples;
  if (v.BitsPerSample == 8) {
    for (int64_t i = Samples; i < n; ++i) Row[i] = uint8_t(Row[i] + Row[i - Samples]);
  } else if (v.BitsPerSample == 16) {
    for (int64_t i = Samples; i < n; ++i) {
      const uint16_t a = uint16_t(Row[2 * i] | Row[2 * i + 1] << 8);
      const uint16_t b = uint16_t(Row[2 * (i - Samples)] | Row[2 * (i - Samples) + 1] << 8);
      const uint16_t s = uint16_t(a + b);
      Row[2 * i] = uint8_t(s);
      Row[2 * i + 1] = uint8_t(s >> 8);
    }
  }
}

// Samples of fewer than 8 bits to one byte each (bilevel rows stay packed).
const uint8_t* TPageDecoder::Unpack(const uint8_t* Row, int64_t Samples) {
  const int32_t b = v.BitsPerSample;
  if (b >= 8 || l.Kind == TKind::Bilevel) return Row;
  if (int64_t(fUnpacked.size()) < Samples) fUnpacked.resize(size_t(Samples));
  uint64_t acc = 0;
  int32_t have = 0;
  const uint32_t mask = (1u << b) - 1;
  for (int64_t i = 0, src = 0; i < Samples; ++i) {
    while (have < b) {
      acc = acc << 8 | Row[src++];
      have += 8;
    }
    have -= b;
    fUnpacked[size_t(i)] = uint8_t((acc >> have) & mask);
  }
  return fUnpacked.data();
}

uint8_t ScaleGrey(uint8_t g, int32_t Bits) {
  switch (Bits) {
    case 2:
      return uint8_t(g * 85);
    case 4:
      return uint8_t(g * 17);
    case 7:
      return uint8_t(g << 1 | g >> 6);
    default:
      return g;
  }
}

uint8_t Unpremultiply(uint8_t c, uint8_t a) {
  if (a == 0) return c ? 255 : 0;
  return uint8_t(std::min<int32_t>(c * 255 / a, 255));
}

// The same at 16 bits, rounded: a colour premultiplied at 16 bits keeps its precision only when
// it is divided before it is cut to 8 bits.
uint16_t Unpremultiply16(uint32_t c, uint32_t a) {
  if (a == 0) return c ? 65535 : 0;
  return uint16_t(std::min<uint32_t>((c * 65535 + a / 2) / a, 65535));
}

// Count pixels of decoded samples to image row Y from column X on.
void TPageDecoder::ConvertRow(const uint8_t* s, int32_t Count, int32_t X, int32_t Y) {
  auto* row = static_cast<uint8_t*>(fBitmap.ScanLine(Y));
  if (!row || Count <= 0) return;
  const int32_t spp = v.SamplesPerPixel;
  const TIEPixelFormat pf = fBitmap.PixelFormat();
  uint8_t* mask = nullptr;
  if (l.AlphaIndex >= 0 && v.AlphaChannel) mask = static_cast<uint8_t*>(v.AlphaChannel->ScanLine(Y));
  const TConvertRowColorsFunc hook = RowColorHook ? RowColorHook : ConvertRowColors;
  uint8_t* rgb = row + int64_t(X) * 3;
  auto alphaOf = [&](int32_t x) { return s[int64_t(x) * spp + l.AlphaIndex]; };
  auto putMask = [&]() {
    if (mask)
      for (int32_t x = 0; x < Count; ++x) mask[X + x] = alphaOf(x);
  };
  auto colour = [&](uint8_t c, int32_t x) {
    return (l.Associated && l.AlphaIndex >= 0) ? Unpremultiply(c, alphaOf(x)) : c;
  };
  switch (l.Kind) {
    case TKind::Bilevel: {
      const int64_t bytes = (int64_t(Count) + 7) / 8;
      const uint8_t inv = l.Invert ? 0xFF : 0;
      if ((X & 7) == 0) {
        uint8_t* d = row + X / 8;
        for (int64_t i = 0; i < bytes; ++i) d[i] = uint8_t(s[i] ^ inv);
      } else {
        for (int32_t x = 0; x < Count; ++x) {
          const bool bit = (((s[x >> 3] ^ inv) >> (7 - (x & 7))) & 1) != 0;
          const int32_t dx = X + x;
          if (bit)
            row[dx >> 3] |= uint8_t(0x80 >> (dx & 7));
          else
            row[dx >> 3] &= uint8_t(~(0x80 >> (dx & 7)));
        }
      }
      return;
    }
    case TKind::Palette: {
      const int32_t step = spp;
      const int32_t n = int32_t(v.ColorMap.size());
      const uint8_t flip = l.Invert ? 1 : 0;
      if (pf == ie8p) {
        for (int32_t x = 0; x < Count; ++x) row[X + x] = uint8_t(s[int64_t(x) * step] ^ flip);
      } else {
        for (int32_t x = 0; x < Count; ++x) {
          const uint8_t i = uint8_t(s[int64_t(x) * step] ^ flip);
          const TRGB c = i < n ? v.ColorMap[i] : TRGB{};
          rgb[3 * x] = c.b;
          rgb[3 * x + 1] = c.g;
          rgb[3 * x + 2] = c.r;
        }
      }
      putMask();
      return;
    }
    case TKind::Grey: {
      const uint8_t inv = l.Invert ? 0xFF : 0;
      for (int32_t x = 0; x < Count; ++x) {
        const uint8_t g = uint8_t(colour(ScaleGrey(s[int64_t(x) * spp], v.BitsPerSample), x) ^ inv);
        if (pf == ie8g) {
          row[X + x] = g;
        } else {
          rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = g;
        }
      }
      putMask();
      return;
    }
    case TKind::Grey16: {
      const uint16_t inv = l.Invert ? 0xFFFF : 0;
      for (int32_t x = 0; x < Count; ++x) {
        const uint16_t w = uint16_t((s[2 * x] | s[2 * x + 1] << 8) ^ inv);
        if (pf == ie16g) {
          reinterpret_cast<uint16_t*>(row)[X + x] = w;
        } else {
          rgb[3 * x] = rgb[3 * x + 1] = rgb[3 * x + 2] = uint8_t(w >> 8);
        }
      }
      return;
    }
    case TKind::RGB8:
      if (spp == 3 && l.AlphaIndex < 0) {
        hook(s, 0, rgb, v.RefParams, Count, 1);
        return;
      }
      for (int32_t x = 0; x < Count; ++x) {
        const uint8_t* p = s + int64_t(x) * spp;
        rgb[3 * x] = colour(p[2], x);
        rgb[3 * x + 1] = colour(p[1], x);
        rgb[3 * x + 2] = colour(p[0], x);
      }
      putMask();
      return;
    case TKind::RGB16: {
      const int32_t step = 2 * spp;
      const bool associated = l.Associated && l.AlphaIndex >= 0;
      auto word = [&](const uint8_t* p, int32_t k) { return uint16_t(p[2 * k] | p[2 * k + 1] << 8); };
      // Red, green and blue of pixel x at 16 bits, divided by its alpha when they are premultiplied.
      auto colour16 = [&](int32_t x, int32_t k) {
        const uint8_t* p = s + int64_t(x) * step;
        return associated ? Unpremultiply16(word(p, k), word(p, l.AlphaIndex)) : word(p, k);
      };
      if (pf == ie48RGB) {
        auto* d = reinterpret_cast<TRGB48*>(row) + X;
        for (int32_t x = 0; x < Count; ++x) {
          d[x].r = colour16(x, 0);
          d[x].g = colour16(x, 1);
          d[x].b = colour16(x, 2);
        }
      } else {
        for (int32_t x = 0; x < Count; ++x) {
          rgb[3 * x] = uint8_t(colour16(x, 2) >> 8);
          rgb[3 * x + 1] = uint8_t(colour16(x, 1) >> 8);
          rgb[3 * x + 2] = uint8_t(colour16(x, 0) >> 8);
        }
      }
      if (mask)
        for (int32_t x = 0; x < Count; ++x) mask[X + x] = s[int64_t(x) * step + 2 * l.AlphaIndex + 1];
      return;
    }
    case TKind::RGB555:
      for (int32_t x = 0; x < Count; ++x) {
        const uint16_t w = uint16_t(s[2 * x] | s[2 * x + 1] << 8);
        rgb[3 * x] = uint8_t((w & 31) * 8);
        rgb[3 * x + 1] = uint8_t(((w >> 5) & 31) * 8);
        rgb[3 * x + 2] = uint8_t(((w >> 10) & 31) * 8);
      }
      return;
    case TKind::CMYK8:
    case TKind::CMYK16: {
      const bool wide = l.Kind == TKind::CMYK16;
      const int32_t step = wide ? 8 : spp;
      uint8_t* out = pf == ieCMYK ? row + int64_t(X) * 4 : nullptr;
      if (!out) {
        if (fScratch.size() < size_t(Count) * 4) fScratch.resize(size_t(Count) * 4);
        out = fScratch.data();
      }
      for (int32_t x = 0; x < Count; ++x)
        for (int32_t k = 0; k < 4; ++k) out[4 * x + k] = uint8_t(255 - s[int64_t(x) * step + (wide ? 2 * k + 1 : k)]);
      if (pf != ieCMYK) hook(out, 2, rgb, v.RefParams, Count, 1);
      putMask();
      return;
    }
    case TKind::Lab8: {
      if (fScratch.size() < size_t(Count) * 3) fScratch.resize(size_t(Count) * 3);
      std::memcpy(fScratch.data(), s, size_t(Count) * 3);
      hook(fScratch.data(), 4, rgb, v.RefParams, Count, 1);
      return;
    }
    case TKind::YCbCr21: {
      if (fScratch.size() < size_t(Count) * 3 + 3) fScratch.resize(size_t(Count) * 3 + 3);
      for (int32_t x = 0; x < Count; ++x) {
        const uint8_t* g = s + int64_t(x / 2) * 4;
        fScratch[3 * size_t(x)] = g[x & 1];
        fScratch[3 * size_t(x) + 1] = g[2];
        fScratch[3 * size_t(x) + 2] = g[3];
      }
      hook(fScratch.data(), 8, rgb, v.RefParams, Count, 1);
      return;
    }
    default:
      return;
  }
}

void TPageDecoder::ReadStrips() {
  const int32_t W = v.ImageWidth, H = v.ImageHeight;
  const int32_t rps = std::clamp(v.RowsPerStrip, 1, H);
  const bool planar = v.PlanarConfiguration == 2;
  const int32_t planes = planar ? v.SamplesPerPixel : 1;
  const int64_t rowLen = RowBytes(v, l, W, planar);
  const size_t strips = v.StripOffsets.size();
  const size_t perPlane = planar ? strips / size_t(planes) : strips;
  const bool compressed = v.Compression != 1;
  std::vector<TBlock> blocks(static_cast<size_t>(planes));
  std::vector<std::vector<uint8_t>> rows(size_t(planes), std::vector<uint8_t>(size_t(rowLen) + 8));
  std::vector<uint8_t> chunky;
  if (planar) chunky.resize(size_t(W) * size_t(planes));
  KnowBlocks(v.StripOffsets);
  int32_t y = 0;
  for (size_t k = 0; k < perPlane && y < H && !fAborting; ++k, y += rps) {
    const int32_t n = std::min(rps, H - y);
    bool opened = true;
    for (int32_t p = 0; p < planes && opened; ++p) {
      const size_t i = size_t(p) * perPlane + k;
      opened = OpenBlock(blocks[size_t(p)], v.StripOffsets[i], CountOf(v.StripByteCounts, i), compressed, rowLen * n);
    }
    if (!opened) break;
    for (int32_t r = 0; r < n && !fAborting; ++r) {
      bool ok = true, rowShort = false, rowEmpty = true;
      for (int32_t p = 0; p < planes && ok; ++p) {
        uint8_t* buf = rows[size_t(p)].data();
        ok = DecodeRow(blocks[size_t(p)], r, buf, rowLen, W);
        rowShort = rowShort || fRowShort;
        rowEmpty = rowEmpty && fRowEmpty;
        if (ok && v.BitsPerSample == 16 && !v.intel)
          for (int64_t j = 0; j + 1 < rowLen; j += 2) std::swap(buf[j], buf[j + 1]);
        if (ok) UndoPredictor(buf, W, planar ? 1 : v.SamplesPerPixel);
      }
      // Data that cannot be decoded ends the strip; its other rows stay zero.
      if (!ok) {
        fShort = true;
        break;
      }
      if (rowShort)
        fShort = true;
      else
        ++fRowsDecoded;
      if (rowEmpty) {
        Tick(1);
        continue;
      }
      const uint8_t* samples;
      if (planar) {
        for (int32_t p = 0; p < planes; ++p) {
          const uint8_t* src = rows[size_t(p)].data();
          for (int32_t x = 0; x < W; ++x) chunky[size_t(x) * size_t(planes) + size_t(p)] = src[x];
        }
        samples = chunky.data();
      } else {
        samples = Unpack(rows[0].data(), int64_t(W) * v.SamplesPerPixel);
      }
      ConvertRow(samples, W, 0, y + r);
      Tick(1);
    }
    for (TBlock& b : blocks) CloseBlock(b);
  }
  if (y < H) fShort = true;
}

// The blocks of a page in order: strips or tiles on the grid (rows of tiles from the top), or the
// one tile TIFF_GetTile asks for, which then is the whole image.
struct TBlockGrid {
  int64_t First = 0, Last = 0;  // blocks First .. Last - 1 (each has an offset)
  int64_t Across = 1;
  int32_t Width = 0, Height = 0;
  bool Single = false;
  TBlockGrid(const TTIFFVars& v, bool Tiled, size_t Offsets) {
    Width = Tiled ? v.TileWidth : v.ImageWidth;
    Height = Tiled ? v.TileLength : std::clamp(v.RowsPerStrip, 1, v.ImageHeight);
    Across = (int64_t(v.ImageWidth) + Width - 1) / Width;
    const int64_t down = (int64_t(v.ImageHeight) + Height - 1) / Height;
    const int32_t wanted = Tiled && v.RefParams ? v.RefParams->TIFF_GetTile : -1;
    Single = wanted >= 0;
    First = Single ? wanted : 0;
    Last = std::min<int64_t>(Single ? First + 1 : Across * down, int64_t(Offsets));
  }
  void Position(int64_t Block, int32_t& X, int32_t& Y) const {
    X = Single ? 0 : int32_t((Block % Across) * Width);
    Y = Single ? 0 : int32_t((Block / Across) * Height);
  }
  bool EndsRow(int64_t Block) const { return Single || (Block + 1) % Across == 0; }
};

void TPageDecoder::ReadTiles() {
  const int32_t W = v.ImageWidth, H = v.ImageHeight, TW = v.TileWidth, TL = v.TileLength;
  const int64_t rowLen = RowBytes(v, l, TW, false);
  const TBlockGrid grid(v, true, v.TileOffsets.size());
  std::vector<uint8_t> buf(size_t(rowLen) + 8);
  TBlock block;
  KnowBlocks(v.TileOffsets);
  for (int64_t t = grid.First; t < grid.Last && !fAborting; ++t) {
    int32_t x0, y0;
    grid.Position(t, x0, y0);
    if (!OpenBlock(block, v.TileOffsets[size_t(t)], CountOf(v.TileByteCounts, size_t(t)), v.Compression != 1,
                   rowLen * TL))
      break;
    const int32_t rows = std::min(TL, H - y0), visible = std::min(TW, W - x0);
    for (int32_t r = 0; r < rows && !fAborting; ++r) {
      // Data that cannot be decoded ends the tile; its other rows stay zero.
      if (!DecodeRow(block, r, buf.data(), rowLen, TW)) {
        fShort = true;
        break;
      }
      if (fRowShort)
        fShort = true;
      else
        ++fRowsDecoded;
      if (fRowEmpty) continue;
      if (v.BitsPerSample == 16 && !v.intel)
        for (int64_t j = 0; j + 1 < rowLen; j += 2) std::swap(buf[j], buf[j + 1]);
      UndoPredictor(buf.data(), TW, v.SamplesPerPixel);
      ConvertRow(Unpack(buf.data(), int64_t(TW) * v.SamplesPerPixel), visible, x0, y0 + r);
    }
    CloseBlock(block);
    if (grid.EndsRow(t)) Tick(rows);
  }
  int32_t x, y;
  grid.Position(grid.Last, x, y);
  if (!grid.Single && y < H) fShort = true;
}

// The bytes of a block for the JPEG decoder: the stream's own memory when it holds the file in
// memory, else read into Buffer. A read that gives fewer bytes marks the page short.
TJpegBytes TPageDecoder::JpegBlockBytes(int64_t At, int64_t Count, std::vector<uint8_t>& Buffer) {
  if (Count <= 0) return {};
  if (auto* m = dynamic_cast<TMemoryStream*>(fEnv.Stream); m && At + Count <= m->Size())
    return {m->Memory() + At, size_t(Count)};
  if (auto* m = dynamic_cast<TIEMemStream*>(fEnv.Stream); m && At + Count <= m->Size())
    return {m->Memory() + At, size_t(Count)};
  Buffer.resize(size_t(Count));
  fEnv.Stream->SetPosition(At);
  const int64_t got = fEnv.Stream->Read(Buffer.data(), Count);
  if (got < Count) fShort = true;
  return {Buffer.data(), size_t(std::max<int64_t>(got, 0))};
}

// Compression 7: every strip or tile is a JPEG datastream, with the page's tables in front. One
// decoder serves the page, its rows going straight into the page; a page of one block reports the
// progress of its rows.
void TPageDecoder::ReadJpegBlocks(bool Tiled) {
  const int32_t H = v.ImageHeight;
  const std::vector<uint32_t>& offsets = Tiled ? v.TileOffsets : v.StripOffsets;
  const std::vector<uint32_t>& counts = Tiled ? v.TileByteCounts : v.StripByteCounts;
  const TBlockGrid grid(v, Tiled, offsets.size());
  const bool keepYCbCr = !v.JPEGTables.empty() && v.PhotometricInterpretation == 2;
  const std::vector<uint8_t> shared =
      v.JPEGTables.empty() ? std::vector<uint8_t>() : JpegSharedHeader(v.JPEGTables.data(), v.JPEGTables.size());
  TIOParamsVals none;
  TJpegBlockDecoder decoder(shared, keepYCbCr, true, true, v.RefParams ? *v.RefParams : none);
  KnowBlocks(offsets);
  std::vector<uint8_t> buffer;
  const bool oneBlock = grid.Last - grid.First == 1;
  int32_t ticked = 0;
  const std::function<void()> onRow = [&] {
    Tick(1);
    ++ticked;
  };
  for (int64_t t = grid.First; t < grid.Last && !fAborting; ++t) {
    int32_t x0, y0;
    grid.Position(t, x0, y0);
    const int64_t offset = offsets[size_t(t)];
    const int64_t at = std::min(fEnv.StreamBase + offset, fEnv.StreamSize);
    const int64_t present = CodedBytes(offset, CountOf(counts, size_t(t)));
    if (!Spend(int64_t(shared.size()) + present)) break;
    const TJpegBytes data = JpegBlockBytes(at, present, buffer);
    ticked = 0;
    const auto result = decoder.Decode(&data, 1, fBitmap, x0, y0, -1, grid.Height, oneBlock ? onRow : nullptr);
    if (result.Failed) fShort = true;
    fRowsDecoded += result.Rows;
    if (grid.EndsRow(t)) Tick(std::min(grid.Height, H - y0) - ticked);
  }
  int32_t x, y;
  grid.Position(grid.Last, x, y);
  if (!grid.Single && y < H) fShort = true;
}

// Compression 6: the interchange-format block, then each strip's data. The page's own input
// profile converts CMYK rows; a page of one strip reports the progress of its rows.
void TPageDecoder::ReadOldJpeg() {
  const int32_t H = v.ImageHeight;
  auto decode = [&](TMemoryStream& data, TIEBitmap& into, int32_t MaxRows, int32_t& Rows) {
    TIOParamsVals params;
    if (v.RefParams && v.RefParams->HasInputICCProfile())
      params.InputICCProfile().Assign(v.RefParams->InputICCProfile());
    std::atomic<bool> partAborting{false};
    TProgressRec partProgress;
    partProgress.Aborting = &partAborting;
    partProgress.fOnProgress = fProgress.fOnProgress;
    partProgress.Sender = fProgress.Sender;
    data.SetPosition(0);
    // The datastream's own profile, when it has one, comes before the page's.
    Rows = ReadJpegStream(data, nullptr, into, params, partProgress, false, false, false, false, true, true, MaxRows,
                          false);
    return !partAborting.load();
  };
  auto readBytes = [&](int64_t Offset, int64_t Count, std::vector<uint8_t>& Out) {
    const int64_t at = std::min(fEnv.StreamBase + std::max<int64_t>(Offset, 0), fEnv.StreamSize);
    Count = std::clamp<int64_t>(Count, 0, fEnv.StreamSize - at);
    Out.resize(size_t(Count));
    fEnv.Stream->SetPosition(at);
    const int64_t got = Count ? fEnv.Stream->Read(Out.data(), Count) : 0;
    Out.resize(size_t(std::max<int64_t>(got, 0)));
  };
  if (!v.StripByteCounts.empty() && !v.StripOffsets.empty()) {
    const int32_t rps = std::clamp(v.RowsPerStrip, 1, H);
    std::vector<uint8_t> head, marker, buffer;
    if (v.JPEGInterchangeFormat != 0) {
      readBytes(uint32_t(v.JPEGInterchangeFormat), uint32_t(v.JPEGInterchangeFormatLength), head);
      head = JpegSharedHeader(head.data(), head.size());
    }
    {
      // The marker segment at the start of strip 0, repeated in front of the later strips.
      std::vector<uint8_t> m;
      readBytes(v.StripOffsets[0], 4, m);
      if (m.size() == 4 && m[0] == 0xFF) readBytes(v.StripOffsets[0], 2 + (m[2] << 8 | m[3]), marker);
    }
    TIOParamsVals none;
    TJpegBlockDecoder decoder({}, false, false, false, v.RefParams ? *v.RefParams : none);
    const bool oneStrip = v.StripOffsets.size() == 1 || rps >= H;
    int32_t ticked = 0;
    const std::function<void()> onRow = [&] {
      Tick(1);
      ++ticked;
    };
    KnowBlocks(v.StripOffsets);
    for (size_t i = 0; i < v.StripOffsets.size() && int64_t(i) * rps < H && !fAborting; ++i) {
      const int64_t at = std::min(fEnv.StreamBase + int64_t(v.StripOffsets[i]), fEnv.StreamSize);
      // A strip's data hold no end of their own (the datastream's end is that of the last strip):
      // given more, the decoder would take the next strip's data for the rest of this one's rows.
      const int64_t count = CodedBytes(v.StripOffsets[i], CountOf(v.StripByteCounts, i), true);
      // The header block, the repeated marker and the strip's data.
      if (!Spend(int64_t(head.size()) + (i > 0 ? int64_t(marker.size()) : 0) + count)) break;
      const TJpegBytes parts[3] = {{head.data(), head.size()},
                                   {marker.data(), i > 0 ? marker.size() : 0},
                                   JpegBlockBytes(at, count, buffer)};
      ticked = 0;
      const int32_t y = int32_t(i) * rps;
      const auto result = decoder.Decode(parts, 3, fBitmap, 0, y, rps, rps, oneStrip ? onRow : nullptr);
      if (result.Failed && result.Rows <= rps / 2) fShort = true;
      fRowsDecoded += result.Rows;
      Tick(std::min(rps, H - y) - ticked);
    }
    return;
  }
  // The whole datastream, straight into the image.
  fBitmap.FreeImage(true);
  const int64_t start = v.JPEGInterchangeFormat != 0 ? uint32_t(v.JPEGInterchangeFormat)
                        : v.StripOffsets.empty()     ? -1
                                                     : int64_t(v.StripOffsets[0]);
  if (start < 0 || fEnv.StreamBase + start >= fEnv.StreamSize) {
    fShort = true;
    return;
  }
  fEnv.Stream->SetPosition(fEnv.StreamBase + start);
  const int32_t length = JpegStreamLength(*fEnv.Stream);
  std::vector<uint8_t> bytes;
  readBytes(start, length, bytes);
  TMemoryStream data;
  data.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  int32_t rows = 0;
  if (!decode(data, fBitmap, -1, rows)) fShort = true;
  fRowsDecoded += std::max(rows, 0);
  fBitmap.ReleaseRows();
}

// The most bytes of samples one byte of the compression's data can become (RowLen: bytes of a row).
int64_t MaxExpansionOf(int32_t Compression, int64_t RowLen) {
  switch (Compression) {
    case 2:
    case 3:
    case 4:
      return kFaxRowsPerByte * RowLen;
    case 5:
      return kLzwMaxExpansion;
    case 6:
    case 7:
      return kJpegMaxExpansion;
    case 8:
    case 32946:
      return kDeflateMaxExpansion;
    case 32773:
      return kPackBitsMaxExpansion;
    default:
      return 1;
  }
}

// The rows of the page that the data of its strips or tiles in the file can give, decided before
// anything is allocated: an uncompressed page gives the rows whose bytes the file holds, up to the
// first strip or row of tiles cut short; a compressed page gives its height when its blocks hold
// at least its declared size over the compression's best ratio, and none otherwise.
int32_t RowsTheDataCanGive(const TTIFFEnv& Env, const TTIFFVars& v, const TLayout& l, bool Tiled, bool OldJpeg) {
  const int32_t H = v.ImageHeight;
  const bool planar = v.PlanarConfiguration == 2 && !Tiled;
  const std::vector<uint32_t>& offsets = Tiled ? v.TileOffsets : v.StripOffsets;
  const std::vector<uint32_t>& counts = Tiled ? v.TileByteCounts : v.StripByteCounts;
  const TBlockGrid grid(v, Tiled, offsets.size());
  const int64_t rowLen = RowBytes(v, l, grid.Width, planar);
  const int64_t planes = planar ? v.SamplesPerPixel : 1;
  const int64_t down = grid.Single ? 1 : (int64_t(H) + grid.Height - 1) / grid.Height;
  if (v.Compression == 1) {
    // Blocks in rows of blocks: strips (one per plane) or tiles across.
    const int64_t across = planar ? planes : grid.Single ? 1 : grid.Across;
    const size_t perPlane = planar ? offsets.size() / size_t(planes) : 0;
    int32_t y = 0;
    for (int64_t k = 0; k < down; ++k) {
      const int32_t n = std::min(grid.Height, H - y);
      int32_t rows = n;
      for (int64_t j = 0; j < across && rows > 0; ++j) {
        const size_t i = planar ? size_t(j) * perPlane + size_t(k) : size_t(grid.First + k * across + j);
        const int64_t needed = rowLen * (Tiled ? grid.Height : n);
        const int64_t avail =
            (planar && size_t(k) >= perPlane) || i >= offsets.size()
                ? 0
                : BlockBytesPresent(Env, offsets[i], CountOf(counts, i), needed);
        rows = std::min(rows, rasterread::RowsPresent(avail, rowLen, n));
      }
      y += rows;
      if (rows < n) break;
    }
    return y;
  }
  int64_t present = 0;
  for (int64_t i = OldJpeg ? 0 : grid.First; i < (OldJpeg ? int64_t(offsets.size()) : grid.Last); ++i)
    present = std::min(present + BlockBytesPresent(Env, offsets[size_t(i)], CountOf(counts, size_t(i)), 0), Env.StreamSize);
  if (OldJpeg && v.JPEGInterchangeFormat != 0)
    present = std::min(present + BlockBytesPresent(Env, uint32_t(v.JPEGInterchangeFormat),
                                                   uint32_t(v.JPEGInterchangeFormatLength), 0),
                       Env.StreamSize);
  const int64_t across = grid.Single ? 1 : grid.Across;
  const int64_t needed = rowLen * planes * across * std::min<int64_t>(down * grid.Height, Tiled ? INT64_MAX : H);
  const int64_t expansion = OldJpeg ? kJpegMaxExpansion : MaxExpansionOf(v.Compression, rowLen);
  return rasterread::DataCanFill(needed, present, expansion) ? H : 0;
}

}  // namespace

bool ReadTIFFPageTags(const TTIFFEnv& e, TTIFFVars& v, bool ByTile) {
  v.ImageWidth = TIFFGetInteger(e, ByTile ? 322 : 256, 0);
  v.ImageHeight = TIFFGetInteger(e, ByTile ? 323 : 257, 0);
  v.SamplesPerPixel = TIFFGetInteger(e, 277, 1);
  v.BitsPerSample = TIFFGetIntegerIndexed(e, 258, 0, 1);
  // Every sample of a pixel has the same depth; only the samples a pixel has are looked at (a count
  // read from the file may name billions of entries).
  const int32_t depths = std::min({TIFFTagLength(e, 258), std::max(v.SamplesPerPixel, 1), 64});
  for (int32_t i = 1; i < depths; ++i)
    if (TIFFGetIntegerIndexed(e, 258, i, v.BitsPerSample) != v.BitsPerSample) return false;
  v.RowsPerStrip = TIFFGetInteger(e, 278, v.ImageHeight);
  if (v.RowsPerStrip <= 0 || v.RowsPerStrip > v.ImageHeight) v.RowsPerStrip = v.ImageHeight;
  v.PhotometricInterpretation = uint16_t(TIFFGetInteger(e, 262, 2));
  v.PlanarConfiguration = uint16_t(TIFFGetInteger(e, 284, 1));
  v.Orientation = uint16_t(TIFFGetInteger(e, 274, 1));
  v.Compression = uint16_t(TIFFGetInteger(e, 259, 1));
  v.Predictor = TIFFGetInteger(e, 317, 1);
  v.ResolutionUnit = TIFFGetInteger(e, 296, 2);
  v.XResolution = TIFFGetRational(e, 282, DefaultDpiX);
  v.YResolution = TIFFGetRational(e, 283, DefaultDpiY);
  v.T4Options = TIFFGetInteger(e, 292, 0);
  v.T6Options = TIFFGetInteger(e, 293, 0);
  v.FillOrder = TIFFGetInteger(e, 266, 1);
  if (v.FillOrder != 1 && v.FillOrder != 2) v.FillOrder = 1;
  v.XPosition = TIFFGetRational(e, 286, 0);
  v.YPosition = TIFFGetRational(e, 287, 0);
  TIFFGetString(e, 269, true, v.DocumentName);
  TIFFGetString(e, 270, true, v.ImageDescription);
  TIFFGetString(e, 285, true, v.PageName);
  TIFFGetString(e, 305, true, v.Software);
  TIFFGetString(e, 315, true, v.Artist);
  v.PageNumber = TIFFGetIntegerIndexed(e, 297, 0, 0);
  v.PageCount = TIFFGetIntegerIndexed(e, 297, 1, 0);
  v.TileWidth = TIFFGetInteger(e, 322, -1);
  v.TileLength = TIFFGetInteger(e, 323, -1);
  v.InkSet = TIFFGetInteger(e, 332, 1);
  v.NumberOfInks = TIFFGetInteger(e, 334, 4);
  v.ExtraSamples = TIFFGetIntegerIndexed(e, 338, 0, 0);
  v.ExtraSamplesCount = std::clamp(TIFFTagLength(e, 338), 0, 10);
  for (int32_t i = 0; i < v.ExtraSamplesCount; ++i) v.ExtraSamplesVal[i] = TIFFGetIntegerIndexed(e, 338, i, 0);
  for (int32_t i = 0; i < 2; ++i) {
    v.YCbCrSubSampling[i] = TIFFGetIntegerIndexed(e, 530, i, 2);
    if (v.YCbCrSubSampling[i] == 0) v.YCbCrSubSampling[i] = 2;
  }
  v.JPEGProc = TIFFGetInteger(e, 512, 0);
  v.JPEGInterchangeFormat = TIFFGetInteger(e, 513, 0);
  v.JPEGInterchangeFormatLength = TIFFGetInteger(e, 514, 0);
  v.JPEGRestartInterval = TIFFGetInteger(e, 515, 0);
  for (int32_t i = 0; i < 8; ++i) v.DotRange[i] = TIFFGetIntegerIndexed(e, 336, i, 0);
  for (int32_t i = 0; i < std::min(v.SamplesPerPixel, 7); ++i) {
    v.JPEGLosslessPredictors[i] = TIFFGetIntegerIndexed(e, 517, i, 0);
    v.JPEGPointTransforms[i] = TIFFGetIntegerIndexed(e, 518, i, 0);
    v.JPEGQTables[i] = TIFFGetIntegerIndexed(e, 519, i, 0);
    v.JPEGDCTables[i] = TIFFGetIntegerIndexed(e, 520, i, 0);
    v.JPEGACTables[i] = TIFFGetIntegerIndexed(e, 521, i, 0);
  }
  v.StripOffsets = TIFFGetIntegerArray(e, 273);
  v.StripByteCounts = TIFFGetIntegerArray(e, 279);
  v.TileOffsets = TIFFGetIntegerArray(e, 324);
  v.TileByteCounts = TIFFGetIntegerArray(e, 325);
  if (TIFFTagIndex(e, 347) >= 0) v.JPEGTables = TIFFGetRawData(e, 347);
  // The colour map: 2^bits entries of red, green and blue; 8-bit values when all are below 256.
  if (TIFFTagIndex(e, 320) >= 0 && v.BitsPerSample >= 1 && v.BitsPerSample <= 16) {
    const int64_t entries = int64_t(1) << v.BitsPerSample;
    const std::vector<uint32_t> map = TIFFGetIntegerArray(e, 320);
    if (int64_t(map.size()) == 3 * entries) {
      const bool eightBit = std::all_of(map.begin(), map.end(), [](uint32_t c) { return c < 256; });
      v.ColorMap.resize(size_t(entries));
      for (int64_t i = 0; i < entries; ++i) {
        auto c = [&](int64_t k) { return uint8_t(eightBit ? map[size_t(k)] : map[size_t(k)] >> 8); };
        v.ColorMap[size_t(i)] = TRGB{c(2 * entries + i), c(entries + i), c(i)};
      }
    }
  }
  // The transfer function: 2^bits entries, one curve for every sample or one each for red, green
  // and blue, stored one curve after the other.
  if (TIFFTagIndex(e, 301) >= 0 && v.BitsPerSample >= 1 && v.BitsPerSample <= 16) {
    const int64_t entries = int64_t(1) << v.BitsPerSample;
    const std::vector<uint32_t> curves = TIFFGetIntegerArray(e, 301);
    const int64_t count = int64_t(curves.size());
    if (count == entries || count == 3 * entries) {
      const int64_t g = count == entries ? 0 : entries, b = 2 * g;
      v.TransferFunction.resize(size_t(entries));
      for (int64_t i = 0; i < entries; ++i)
        v.TransferFunction[size_t(i)] = TTIFFColor{uint16_t(curves[size_t(i)]), uint16_t(curves[size_t(g + i)]),
                                                   uint16_t(curves[size_t(b + i)])};
    }
  }
  return true;
}

bool ReadTIFFPageVars(TStream& Stream, int32_t Index, TTIFFVars& Vars) {
  TTIFFEnv env;
  env.Stream = &Stream;
  env.StreamBase = Stream.Position();
  env.StreamSize = Stream.Size();
  uint8_t h[8];
  if (Stream.Read(h, 8) != 8 || !((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M'))) return false;
  env.Intel = h[0] == 'I';
  int32_t count = 0;
  const uint32_t first = TIFFGet32(h + 4, env.Intel);
  if (first == 0 || !ReadTIFFIFD(Index, first, env, count)) return false;
  Vars = TTIFFVars();
  Vars.intel = env.Intel;
  return ReadTIFFPageTags(env, Vars, false);
}

// ---------------------------------------------------------------------------------------------

void ReadTIFFStream(TIEBitmap* Bitmap, TStream& Stream, int32_t& PageCount, TIOParamsVals* IOParams,
                    TProgressRec& Progress, bool Preview, std::unique_ptr<TIEBitmap>& AlphaChannel,
                    bool RelativeOffsets, bool IgnoreAlpha, bool ThumbnailMode,
                    std::shared_ptr<const TTIFFDirectoryIndex>* Directories) {
  std::atomic<bool> localAborting{false};
  std::atomic<bool>& aborting = Progress.Aborting ? *Progress.Aborting : localAborting;
  PageCount = 0;
  TTIFFEnv page, exif, gps;
  page.Stream = &Stream;
  page.StreamBase = RelativeOffsets ? Stream.Position() : 0;
  page.StreamSize = Stream.Size();
  uint8_t h[8];
  if (Stream.Read(h, 8) != 8 || !((h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M'))) {
    aborting = true;
    return;
  }
  page.Intel = h[0] == 'I';
  const uint32_t first = TIFFGet32(h + 4, page.Intel);
  if (first == 0) {
    aborting = true;
    return;
  }
  // The directories of the chain: from the index handed in, else from one walk over the chain.
  std::shared_ptr<const TTIFFDirectoryIndex> chain;
  if (Directories && *Directories && (*Directories)->Intel == page.Intel &&
      (*Directories)->StreamBase == page.StreamBase && (*Directories)->StreamSize == page.StreamSize) {
    chain = *Directories;
  } else {
    auto made = std::make_shared<TTIFFDirectoryIndex>();
    made->Intel = page.Intel;
    made->StreamBase = page.StreamBase;
    made->StreamSize = page.StreamSize;
    TIFFDirectoryChain(first, page, made->Offsets);
    chain = made;
    if (Directories) *Directories = chain;
  }
  PageCount = int32_t(std::min<size_t>(chain->Offsets.size(), INT32_MAX));
  const int32_t index = IOParams ? IOParams->TIFF_ImageIndex() : -1;
  if (index < 0 || index >= PageCount || !LoadTIFFIFD(chain->Offsets[size_t(index)], page) || !IOParams) {
    aborting = true;
    return;
  }
  TIOParamsVals& p = *IOParams;
  if (p.TIFF_SubIndex >= 0) {
    const int32_t o = TIFFGetIntegerIndexed(page, 330, p.TIFF_SubIndex, 0);
    TTIFFEnv sub = page;
    if (o != 0 && LoadTIFFIFD(uint32_t(o), sub)) page.IFD = std::move(sub.IFD);
  }
  exif.Intel = gps.Intel = page.Intel;
  exif.Stream = gps.Stream = &Stream;
  exif.StreamBase = gps.StreamBase = page.StreamBase;
  exif.StreamSize = gps.StreamSize = page.StreamSize;
  // The EXIF and GPS directories are loaded where the page points, without a walk of their own.
  if (const int32_t o = TIFFGetInteger(page, 34665, 0); o != 0 && TIFFTagIndex(page, 34665) >= 0) {
    LoadTIFFIFD(uint32_t(o), exif);
    p.EXIF_HasEXIFData = true;
  }
  if (const int32_t o = TIFFGetInteger(page, 34853, 0); o != 0 && TIFFTagIndex(page, 34853) >= 0)
    LoadTIFFIFD(uint32_t(o), gps);

  TTIFFVars v;
  v.intel = page.Intel;
  v.RefParams = &p;
  v.IgnoreAlpha = IgnoreAlpha;
  if (!ReadTIFFPageTags(page, v, p.TIFF_GetTile != -1)) {
    aborting = true;
    return;
  }
  if (v.SamplesPerPixel == 1 && v.BitsPerSample == 1 && v.Compression >= 1 && v.Compression <= 4 &&
      v.PhotometricInterpretation == 2)
    v.PhotometricInterpretation = 0;

  // Metadata.
  if (TIFFTagIndex(page, 33723) >= 0) {
    const std::vector<uint8_t> iptc = TIFFGetRawData(page, 33723);
    if (!p.IPTC_Info().LoadFromStandardBuffer(iptc.data(), int32_t(iptc.size()))) p.IPTC_Info().Clear();
  } else {
    p.IPTC_Info().Clear();
  }
  if (const TTIFFTAG* t = FindTag(page, 700); t && (t->DataType == 1 || t->DataType == 7)) {
    const std::vector<uint8_t> xmp = TIFFGetRawData(page, 700);
    p.XMP_Info.assign(xmp.begin(), xmp.end());
  }
  if (TIFFTagIndex(page, 32932) >= 0) {
    const std::vector<uint8_t> annot = TIFFGetRawData(page, 32932);
    p.ImagingAnnot().LoadFromStandardBuffer(annot.data(), int64_t(annot.size()));
  }
  if (TIFFTagIndex(page, 34675) >= 0) {
    const std::vector<uint8_t> icc = TIFFGetRawData(page, 34675);
    if (!icc.empty()) p.InputICCProfile().LoadFromBuffer(icc.data(), int32_t(icc.size()));
  }

  // Parameters.
  p.BitsPerSample = v.BitsPerSample;
  p.SamplesPerPixel = v.SamplesPerPixel;
  p.Width = v.ImageWidth;
  p.Height = v.ImageHeight;
  p.OriginalWidth = v.ImageWidth;
  p.OriginalHeight = v.ImageHeight;
  p.TIFF_ByteOrder = page.Intel ? ioLittleEndian : ioBigEndian;
  p.SetImageCount(PageCount);
  p.SetTIFF_Orientation(v.Orientation);
  p.TIFF_PlanarConf = v.PlanarConfiguration;
  p.TIFF_DocumentName = v.DocumentName;
  p.TIFF_ImageDescription = v.ImageDescription;
  p.TIFF_PageName = v.PageName;
  p.TIFF_PageNumber = v.PageNumber;
  p.TIFF_PageCount = v.PageCount;
  p.TIFF_FillOrder = v.FillOrder;
  p.FreeColorMap();
  if (!v.ColorMap.empty()) p.SetColorMap(v.ColorMap);
  p.TIFF_Compression = CompressionOf(v.Compression, v.T4Options);
  if (v.PhotometricInterpretation <= 6)
    p.TIFF_PhotometInterpret = TIOTIFFPhotometInterpret(v.PhotometricInterpretation);
  else if (v.PhotometricInterpretation == 8)
    p.TIFF_PhotometInterpret = ioTIFF_CIELAB;
  ReadExifFields(page, exif, gps, v, p);

  // Resolution.
  const double f = v.ResolutionUnit == 3 ? 2.54 : 1.0;
  const int32_t dx = ClampRound(v.XResolution * f), dy = ClampRound(v.YResolution * f);
  p.SetDpiX(dx ? dx : DefaultDpiX);
  p.SetDpiY(dy ? dy : DefaultDpiY);
  p.SetEXIF_XResolution(v.XResolution * f);
  p.SetEXIF_YResolution(v.YResolution * f);
  p.TIFF_XPos = ClampTrunc(v.XPosition * f);
  p.TIFF_YPos = ClampTrunc(v.YPosition * f);

  // Image data.
  if ((v.ImageWidth <= 0 || v.ImageHeight <= 0) && !ThumbnailMode) {
    aborting = true;
    return;
  }
  if (v.Compression == 5) v.LZWDecompFunc = p.TIFF_LZWDecompFunc ? p.TIFF_LZWDecompFunc : DefaultTIFFLZWDecompFunc;
  if (v.Compression == 5 && !v.LZWDecompFunc) {
    aborting = true;
    return;
  }
  if (Preview) {
    if (p.TIFF_EnableAdjustOrientation()) ExifTurnUpright(nullptr, nullptr, p, v.Orientation);
    return;
  }
  const bool oldJpeg = (v.Compression == 6 || (v.JPEGInterchangeFormat != 0 && v.Compression != 5)) && v.JPEGProc < 2;
  // An old-style JPEG page without strip byte counts is one datastream, decoded at its own size (an
  // EXIF thumbnail directory often has no size tags).
  const bool jpegAsIs = oldJpeg && v.StripByteCounts.empty();
  if (!Bitmap || (ThumbnailMode && (v.ImageWidth > kThumbnailLimit || v.ImageHeight > kThumbnailLimit)) ||
      (!jpegAsIs && !IEPixelsWithinLimit(v.ImageWidth, v.ImageHeight)) || v.SamplesPerPixel <= 0 ||
      v.BitsPerSample <= 0 || v.BitsPerSample > 16 || (v.PlanarConfiguration == 2 && v.SamplesPerPixel > kMaxPlanes)) {
    aborting = true;
    return;
  }
  if (jpegAsIs) {
    const TLayout none;
    TPageDecoder dec(page, v, none, *Bitmap, Progress, aborting);
    dec.ReadOldJpeg();
    if (dec.Short() && dec.RowsDecoded() == 0) aborting = true;
    if (p.TIFF_EnableAdjustOrientation() && !ExifTurnUpright(Bitmap, nullptr, p, v.Orientation)) aborting = true;
    return;
  }
  const bool tiled = v.TileWidth > 0 && v.TileLength > 0;
  if (tiled && v.TileOffsets.empty() && !v.StripOffsets.empty()) {
    v.TileOffsets = v.StripOffsets;
    v.TileByteCounts = v.StripByteCounts;
  }
  if (tiled && !IEPixelsWithinLimit(v.TileWidth, v.TileLength)) {
    aborting = true;
    return;
  }
  // A page without the offsets of its blocks has no data to decode, unless it is an old-style JPEG
  // page whose interchange-format block holds the whole datastream.
  const std::vector<uint32_t>& blocks = tiled && !oldJpeg ? v.TileOffsets : v.StripOffsets;
  if (blocks.empty() && !(oldJpeg && v.JPEGInterchangeFormat != 0)) {
    aborting = true;
    return;
  }
  static const uint32_t kKnown[] = {1, 2, 3, 4, 5, 7, 8, 32773, 32946};
  TLayout layout;
  if (!oldJpeg) {
    if (std::find(std::begin(kKnown), std::end(kKnown), v.Compression) == std::end(kKnown)) {
      aborting = true;
      return;
    }
    layout = ChooseLayout(v, p.IsNativePixelFormat);
    if (layout.Kind == TKind::None) {
      aborting = true;
      return;
    }
    // No compression the reader knows makes a byte of the file into more than a few thousand: a
    // row of samples longer than that of the whole file cannot be filled, and is refused before its
    // buffers are allocated (a few bytes may declare thousands of samples per pixel).
    const int64_t row = RowBytes(v, layout, tiled ? v.TileWidth : v.ImageWidth, v.PlanarConfiguration == 2);
    if (row > std::max<int64_t>(page.StreamSize, 1) * kMaxExpansion) {
      aborting = true;
      return;
    }
  }
  // A short uncompressed page is the rows the file holds; a page whose data cannot give a row is
  // refused before anything is allocated.
  v.ImageHeight = RowsTheDataCanGive(page, v, layout, tiled && !oldJpeg, oldJpeg);
  if (v.ImageHeight <= 0) {
    aborting = true;
    return;
  }
  const bool reuse = Bitmap->Width() == v.ImageWidth && Bitmap->Height() == v.ImageHeight &&
                     Bitmap->PixelFormat() == layout.PixelFormat;
  if (!Bitmap->Allocate(v.ImageWidth, v.ImageHeight, layout.PixelFormat)) {
    aborting = true;
    return;
  }
  // A reused image keeps its old pixels: rows the data does not reach must read as zero.
  if (reuse || ThumbnailMode) Bitmap->Fill(0);
  if (layout.PixelFormat == ie8p)
    for (size_t i = 0; i < v.ColorMap.size() && i < 256; ++i) Bitmap->SetPalette(int32_t(i), v.ColorMap[i]);
  if (layout.AlphaIndex >= 0) {
    if (!AlphaChannel) AlphaChannel = std::make_unique<TIEBitmap>();
    if (AlphaChannel->Allocate(v.ImageWidth, v.ImageHeight, ie8g)) {
      AlphaChannel->Fill(255);
      v.AlphaChannel = AlphaChannel.get();
    }
  }
  if (!v.AlphaChannel) layout.AlphaIndex = -1;

  Progress.per1 = 100.0 / v.ImageHeight;
  Progress.val = 0;
  TPageDecoder dec(page, v, layout, *Bitmap, Progress, aborting);
  if (oldJpeg)
    dec.ReadOldJpeg();
  else if (layout.Kind == TKind::Jpeg)
    dec.ReadJpegBlocks(tiled);
  else if (tiled)
    dec.ReadTiles();
  else
    dec.ReadStrips();
  // A page cut short keeps the rows it has; one of which no row could be decoded is no image.
  if (dec.Short() && dec.RowsDecoded() == 0) aborting = true;
  Bitmap->ReleaseRows();
  if (Bitmap->StorageFailed()) aborting = true;
  // Upright by the page's own Orientation, its transparency with it.
  // A page that could not be turned is not given sideways.
  if (p.TIFF_EnableAdjustOrientation() && !ExifTurnUpright(Bitmap, v.AlphaChannel, p, v.Orientation)) aborting = true;
}

int32_t TIFFPageCount(TStream& Stream) {
  int32_t count = 0;
  std::unique_ptr<TIEBitmap> noMask;
  TProgressRec progress;
  std::atomic<bool> aborting{false};
  progress.Aborting = &aborting;
  const int64_t pos = Stream.Position();
  ReadTIFFStream(nullptr, Stream, count, nullptr, progress, false, noMask, true, true, false);
  Stream.SetPosition(pos);
  return count;
}
