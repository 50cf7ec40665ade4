#include "codecs/exif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "codecs/jpeg.h"
#include "common/testutil.h"
#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "imaging/helpers.h"
#include "imaging/ioparams.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/streams.h"

// The files in tests/data/exif/ are made by tests/data/make_exif_fixtures.sh (Pillow and exiftool);
// exiftool reads them again for comparison. Maker notes and damaged blocks are built here.

namespace {

using Bytes = std::vector<uint8_t>;

using testutil::B;
using testutil::Cat;
using testutil::S;
std::string Fixture(const std::string& name) { return testutil::DataFile("exif/" + name); }

// A TIFF structure written piece by piece: blobs and directories at even offsets after the header.
class TiffBuilder {
 public:
  struct Entry {
    uint16_t Tag, Type;
    uint32_t Count;
    Bytes Field;  // the 4 bytes of the value field, in file order
  };
  explicit TiffBuilder(bool Intel) : fIntel(Intel) {
    fData = Intel ? S("II") : S("MM");
    Append(U16(42));
    Append(U32(0));
  }
  Bytes U16(uint16_t v) const { return fIntel ? B({v & 0xFF, v >> 8}) : B({v >> 8, v & 0xFF}); }
  Bytes U32(uint32_t v) const {
    return fIntel ? Cat({U16(uint16_t(v)), U16(uint16_t(v >> 16))}) : Cat({U16(uint16_t(v >> 16)), U16(uint16_t(v))});
  }
  uint32_t Add(const Bytes& b) {
    if (fData.size() & 1) fData.push_back(0);
    const uint32_t at = uint32_t(fData.size());
    Append(b);
    return at;
  }
  Entry Short(uint16_t Tag, uint16_t v) const { return {Tag, 3, 1, Cat({U16(v), B({0, 0})})}; }
  Entry Long(uint16_t Tag, uint32_t v) const { return {Tag, 4, 1, U32(v)}; }
  Entry At(uint16_t Tag, uint16_t Type, uint32_t Count, uint32_t Offset) const { return {Tag, Type, Count, U32(Offset)}; }
  uint32_t Ifd(const std::vector<Entry>& e, uint32_t Next = 0) {
    Bytes d = U16(uint16_t(e.size()));
    for (const Entry& x : e) d = Cat({d, U16(x.Tag), U16(x.Type), U32(x.Count), x.Field});
    return Add(Cat({d, U32(Next)}));
  }
  void First(uint32_t Offset) {
    const Bytes o = U32(Offset);
    std::memcpy(fData.data() + 4, o.data(), 4);
  }
  const Bytes& Data() const { return fData; }

 private:
  void Append(const Bytes& b) { fData.insert(fData.end(), b.begin(), b.end()); }
  bool fIntel;
  Bytes fData;
};

Bytes ExifPayload(const Bytes& Tiff) { return Cat({S("Exif"), B({0, 0}), Tiff}); }

// An EXIF block whose EXIF directory holds Note as its maker note; the note starts at offset 8 of
// the TIFF structure.
Bytes MakerNoteBlock(bool Intel, const Bytes& Note) {
  TiffBuilder t(Intel);
  const uint32_t note = t.Add(Note);
  Bytes inline_ = Note;
  inline_.resize(4);
  const uint32_t exif = t.Ifd({Note.size() <= 4 ? TiffBuilder::Entry{37500, 7, uint32_t(Note.size()), inline_}
                                                : t.At(37500, 7, uint32_t(Note.size()), note)});
  t.First(t.Ifd({t.Short(274, 1), t.Long(34665, exif)}));
  return ExifPayload(t.Data());
}

// The APP1 "Exif" payload of a JPEG file.
Bytes ExifPayloadOf(const Bytes& Jpeg) {
  for (size_t i = 2; i + 4 <= Jpeg.size() && Jpeg[i] == 0xFF;) {
    const size_t len = size_t(Jpeg[i + 2] << 8 | Jpeg[i + 3]);
    if (Jpeg[i + 1] == 0xE1 && len >= 8 && std::memcmp(&Jpeg[i + 4], "Exif", 4) == 0)
      return Bytes(Jpeg.begin() + long(i) + 4, Jpeg.begin() + long(i + 2 + len));
    i += 2 + len;
  }
  return {};
}

// A JPEG file with Payload as its first APP1 marker.
Bytes WithApp1(const Bytes& Jpeg, const Bytes& Payload) {
  const size_t len = Payload.size() + 2;
  return Cat({Bytes(Jpeg.begin(), Jpeg.begin() + 2), B({0xFF, 0xE1, int(len >> 8), int(len & 0xFF)}), Payload,
              Bytes(Jpeg.begin() + 2, Jpeg.end())});
}

using testutil::ExifToolValue;

double Number(const std::string& s) { return std::stod(s); }

struct Loaded {
  TImageIO io;
  explicit Loaded(const std::string& Path, bool AdjustOrientation = false) {
    io.Params().SetEnableAdjustOrientation(AdjustOrientation);
    io.LoadFromFile(Path);
  }
  TIOParamsVals& P() { return io.Params(); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// JPEG files with EXIF blocks

TEST(ExifBlockTest, FieldsMatchExiftoolInBothByteOrders) {
  for (const char* name : {"mm.jpg", "ii.jpg", "mm-unicode.jpg"}) {
    SCOPED_TRACE(name);
    const auto r = testutil::RunCommand("exiftool -j -n " + testutil::ShellQuote(Fixture(name)));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    const std::string& j = r.Output;
    // The fixture's byte order is the one its name says.
    EXPECT_EQ(ExifToolValue(j, "ExifByteOrder"), std::string(name).substr(0, 2) == "mm" ? "MM" : "II");
    const Bytes payload = ExifPayloadOf(testutil::ReadFileBytes(Fixture(name)));
    TIOParamsVals p;
    ASSERT_TRUE(ExifLoadFromBuffer(payload.data(), int32_t(payload.size()), p));
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    const std::pair<std::string, std::string> texts[] = {
        {"Make", p.EXIF_Make},
        {"Model", p.EXIF_Model},
        {"Software", p.EXIF_Software},
        {"Artist", p.EXIF_Artist},
        {"ModifyDate", p.EXIF_DateTime},
        {"DateTimeOriginal", p.EXIF_DateTimeOriginal},
        {"ImageUniqueID", p.EXIF_ImageUniqueID},
        {"ExifVersion", p.EXIF_ExifVersion},
        {"GPSLatitudeRef", p.EXIF_GPSLatitudeRef},
        {"GPSLongitudeRef", p.EXIF_GPSLongitudeRef},
        {"GPSMapDatum", p.EXIF_GPSMapDatum},
        {"UserComment", Utf16ToUtf8(p.EXIF_UserComment)},
        {"XPTitle", Utf16ToUtf8(p.EXIF_XPTitle)},
        {"XPComment", Utf16ToUtf8(p.EXIF_XPComment)},
        {"XPAuthor", Utf16ToUtf8(p.EXIF_XPAuthor)},
        {"XPKeywords", Utf16ToUtf8(p.EXIF_XPKeywords)},
        {"XPSubject", Utf16ToUtf8(p.EXIF_XPSubject)},
    };
    for (const auto& [key, value] : texts) EXPECT_EQ(value, ExifToolValue(j, key)) << key;
    const std::pair<std::string, double> numbers[] = {
        {"Orientation", p.EXIF_Orientation()},
        {"XResolution", p.EXIF_XResolution()},
        {"YResolution", p.EXIF_YResolution()},
        {"ResolutionUnit", p.EXIF_ResolutionUnit},
        {"Rating", p.EXIF_XPRating},
        {"ExposureTime", p.EXIF_ExposureTime()},
        {"FNumber", p.EXIF_FNumber()},
        {"ISO", p.EXIF_ISOSpeedRatings[0]},
        {"FocalLength", p.EXIF_FocalLength()},
        {"Flash", p.EXIF_Flash()},
        {"MeteringMode", p.EXIF_MeteringMode()},
        {"ExposureProgram", p.EXIF_ExposureProgram()},
        {"WhiteBalance", p.EXIF_WhiteBalance},
        {"GPSAltitude", p.EXIF_GPSAltitude},
        {"GPSLatitude", p.EXIF_GPSLatitudeDegrees + p.EXIF_GPSLatitudeMinutes / 60 + p.EXIF_GPSLatitudeSeconds / 3600},
        {"GPSLongitude",
         p.EXIF_GPSLongitudeDegrees + p.EXIF_GPSLongitudeMinutes / 60 + p.EXIF_GPSLongitudeSeconds / 3600},
    };
    for (const auto& [key, value] : numbers) EXPECT_NEAR(value, Number(ExifToolValue(j, key)), 1e-6) << key;
    EXPECT_EQ(p.TIFF_Orientation(), p.EXIF_Orientation());
    EXPECT_EQ(p.DpiX(), int32_t(Number(ExifToolValue(j, "XResolution"))));
    // The tag list holds the numbers that were present.
    for (int32_t tag : {33434, 33437, 37385, 37386}) EXPECT_NE(std::find(p.EXIF_Tags().begin(), p.EXIF_Tags().end(), tag), p.EXIF_Tags().end()) << tag;
  }
}

// The thumbnail is the block's JPEG as exiftool extracts it, decoded by Pillow and turned upright.
TEST(ExifBlockTest, ThumbnailIsTurnedUpright) {
  for (const auto& [name, rotate] : {std::pair{"mm.jpg", 270}, std::pair{"ii.jpg", 90}}) {
    SCOPED_TRACE(name);
    testutil::TempDir dir;
    const auto x = testutil::RunCommand("exiftool -b -ThumbnailImage " + testutil::ShellQuote(Fixture(name)) + " > " +
                                        testutil::ShellQuote(dir.File("t.jpg")));
    ASSERT_EQ(x.ExitCode, 0) << x.Output;
    const auto py = testutil::RunCommand(
        testutil::SystemPython() + " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]).convert('RGB')"
        ".rotate(" + std::to_string(rotate) + ", expand=True); open(sys.argv[2], 'wb').write(im.tobytes())\" " +
        testutil::ShellQuote(dir.File("t.jpg")) + " " + testutil::ShellQuote(dir.File("t.rgb")));
    ASSERT_EQ(py.ExitCode, 0) << py.Output;
    const Bytes rgb = testutil::ReadFileBytes(dir.File("t.rgb"));

    Loaded l(Fixture(name));
    TIEBitmap* t = l.P().EXIF_Bitmap();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Width(), 120);
    ASSERT_EQ(t->Height(), 160);
    ASSERT_EQ(t->PixelFormat(), ie24RGB);
    ASSERT_EQ(rgb.size(), size_t(120 * 160 * 3));
    int worst = 0;
    for (int32_t y = 0; y < 160; ++y)
      for (int32_t x0 = 0; x0 < 120; ++x0) {
        const TRGB c = t->Pixels(x0, y);
        const uint8_t* e = &rgb[3 * (size_t(y) * 120 + x0)];
        worst = std::max({worst, std::abs(c.r - e[0]), std::abs(c.g - e[1]), std::abs(c.b - e[2])});
      }
    EXPECT_LE(worst, 2);
    // The thumbnail instead of the image, when asked for.
    TImageIO thumbOnly;
    thumbOnly.Params().SetJPEG_GetExifThumbnail(true);
    thumbOnly.LoadFromFile(Fixture(name));
    EXPECT_EQ(thumbOnly.IEBitmap()->Width(), 120);
    EXPECT_EQ(thumbOnly.IEBitmap()->Height(), 160);
  }
}

// A JFIF resolution stays unless it was only an aspect ratio; the EXIF one then counts, in
// centimetres when the unit says so.
TEST(ExifBlockTest, ResolutionRule) {
  const struct {
    const char* File;
    int32_t Dpi;
  } cases[] = {{"mm.jpg", 72}, {"jfif96.jpg", 96}, {"ii.jpg", 299}};
  for (const auto& c : cases) {
    Loaded l(Fixture(c.File));
    EXPECT_EQ(l.P().DpiX(), c.Dpi) << c.File;
    EXPECT_EQ(l.P().DpiY(), c.Dpi) << c.File;
  }
}

TEST(ExifBlockTest, OrientationIsAppliedWhenAsked) {
  Loaded plain(Fixture("mm.jpg"));
  EXPECT_EQ(plain.io.IEBitmap()->Width(), 64);
  EXPECT_EQ(plain.P().EXIF_Orientation(), 6);
  Loaded turned(Fixture("mm.jpg"), true);
  EXPECT_EQ(turned.io.IEBitmap()->Width(), 48);
  EXPECT_EQ(turned.io.IEBitmap()->Height(), 64);
  EXPECT_EQ(turned.P().EXIF_Orientation(), 1);
  // The image's first column, read bottom-up, is the upright image's first row.
  EXPECT_EQ(turned.io.IEBitmap()->Pixels(47, 0), plain.io.IEBitmap()->Pixels(0, 0));
}

// The thumbnail's own EXIF block (another maker, orientation 3, a thumbnail) is not read.
TEST(ExifBlockTest, ThumbnailCarryingExifIsNotParsedAgain) {
  Loaded l(Fixture("nested.jpg"));
  ASSERT_FALSE(l.io.Aborting());
  EXPECT_EQ(l.P().EXIF_Make, "Outer");
  EXPECT_EQ(l.P().EXIF_Orientation(), 1);
  ASSERT_NE(l.P().EXIF_Bitmap(), nullptr);
  EXPECT_EQ(l.P().EXIF_Bitmap()->Width(), 160);
  EXPECT_EQ(l.P().EXIF_Bitmap()->Height(), 120);
}

// ---------------------------------------------------------------------------------------------
// ExifLoadFromBuffer on built blocks

TEST(ExifBlockTest, PayloadLengths) {
  TiffBuilder t(true);
  t.First(t.Ifd({t.Short(274, 6)}));
  const Bytes full = ExifPayload(t.Data());
  for (int32_t len = 0; len <= 14; ++len) {
    SCOPED_TRACE(len);
    TIOParamsVals p;
    const bool ok = ExifLoadFromBuffer(full.data(), len, p);
    EXPECT_EQ(ok, len >= 5);
    EXPECT_EQ(p.EXIF_HasEXIFData, len >= 5);
    EXPECT_EQ(p.EXIF_Bitmap() != nullptr, len >= 5);
    if (p.EXIF_Bitmap()) {
      EXPECT_TRUE(p.EXIF_Bitmap()->IsEmpty());
    }
    EXPECT_EQ(p.EXIF_Make, "");
  }
  TIOParamsVals p;
  EXPECT_TRUE(ExifLoadFromBuffer(full.data(), int32_t(full.size()), p));
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  // An XMP payload is no EXIF block and changes nothing.
  const Bytes xmp = S(std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  TIOParamsVals q;
  q.EXIF_Make = "kept";
  EXPECT_FALSE(ExifLoadFromBuffer(xmp.data(), int32_t(xmp.size()), q));
  EXPECT_EQ(q.EXIF_Make, "kept");
  EXPECT_FALSE(q.EXIF_HasEXIFData);
}

// A 1-bit thumbnail becomes 24-bit and is turned; a thumbnail that cannot be decoded leaves
// EXIF_Bitmap empty while the main image loads.
TEST(ExifBlockTest, ThumbnailFormatsAndFailures) {
  TiffBuilder t(false);
  const uint32_t strip = t.Add(B({0x80, 0x00, 0x00, 0x00, 0x00, 0x00}));  // 3 rows of 4 pixels, top-left set
  const uint32_t ifd1 = t.Ifd({t.Short(256, 4), t.Short(257, 3), t.Short(258, 1), t.Short(259, 1), t.Short(262, 1),
                               t.Long(273, strip), t.Short(278, 3), t.Long(279, 6)});
  t.First(t.Ifd({t.Short(274, 6)}, ifd1));
  TIOParamsVals p;
  const Bytes payload = ExifPayload(t.Data());
  ASSERT_TRUE(ExifLoadFromBuffer(payload.data(), int32_t(payload.size()), p));
  TIEBitmap* thumb = p.EXIF_Bitmap();
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(thumb->PixelFormat(), ie24RGB);
  EXPECT_EQ(thumb->Width(), 3);
  EXPECT_EQ(thumb->Height(), 4);
  // Turned clockwise: the stored top-left pixel is now at the top right.
  EXPECT_EQ(thumb->Pixels(2, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(thumb->Pixels(0, 0), CreateRGB(0, 0, 0));

  // A JPEG thumbnail whose data are garbage.
  TiffBuilder g(true);
  const uint32_t junk = g.Add(Cat({B({0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43}), Bytes(80, 0x11)}));
  const uint32_t gi1 = g.Ifd({g.Short(259, 6), g.Long(513, junk), g.Long(514, 86)});
  g.First(g.Ifd({g.Short(274, 1)}, gi1));
  const Bytes jpeg = WithApp1(testutil::ReadFileBytes(Fixture("jfif96.jpg")), ExifPayload(g.Data()));
  TImageIO io;
  io.LoadFromBuffer(jpeg.data(), int32_t(jpeg.size()), ioJPEG);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 64);
  EXPECT_TRUE(io.Params().EXIF_HasEXIFData);
  ASSERT_NE(io.Params().EXIF_Bitmap(), nullptr);
  EXPECT_TRUE(io.Params().EXIF_Bitmap()->IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Maker notes

namespace {

Bytes BE16(uint16_t v) { return B({v >> 8, v & 0xFF}); }
Bytes BE32(uint32_t v) { return Cat({BE16(uint16_t(v >> 16)), BE16(uint16_t(v))}); }
Bytes LE16(uint16_t v) { return B({v & 0xFF, v >> 8}); }
Bytes LE32(uint32_t v) { return Cat({LE16(uint16_t(v)), LE16(uint16_t(v >> 16))}); }
Bytes Entry(bool Intel, uint16_t Tag, uint16_t Type, uint32_t Count, const Bytes& Field) {
  return Intel ? Cat({LE16(Tag), LE16(Type), LE32(Count), Field}) : Cat({BE16(Tag), BE16(Type), BE32(Count), Field});
}
Bytes DoubleBytes(double d, bool Intel) {
  Bytes b(8);
  std::memcpy(b.data(), &d, 8);  // little-endian machine
  if (!Intel) std::reverse(b.begin(), b.end());
  return b;
}

struct NoteCase {
  const char* Name;
  bool IntelBlock;
  Bytes Note;
  bool Kept;                   // the note survives
  std::string_view Signature;  // of the identified layout
  // Expected tags: tag, TagLength, and the value: numbers 0 and 1 of a SHORT or LONG tag, a
  // DOUBLE's bytes, a RATIONAL, or a text.
  enum Kind { Ints, Double, Rational, Text };
  struct Tag {
    uint16_t Id;
    int32_t Length;
    Kind K = Ints;
    int32_t V0 = 0, V1 = 0;
    double D = 0;
    std::string S = {};
  };
  std::vector<Tag> Tags;
};

std::vector<NoteCase> NoteCases() {
  std::vector<NoteCase> c;
  // Nikon type 3: own big-endian TIFF header at byte 10; offsets count from it. Two SHORTs inline,
  // two LONGs at header offset 8 + 2 + 3 * 12 = 46.
  {
    const Bytes dir = Cat({BE16(3), Entry(false, 2, 3, 2, Cat({BE16(7), BE16(200)})),
                           Entry(false, 0x11, 4, 2, BE32(46)), Entry(false, 0x12, 12, 1, BE32(54))});
    c.push_back({"Nikon type 3 in a little-endian block", true,
                 Cat({S(std::string("Nikon\0\x02\x10\0\0", 10)), S("MM"), BE16(42), BE32(8), dir, BE32(70000),
                      BE32(123456), DoubleBytes(2.5, false)}),
                 true, MakerNoteDevices[3].signature, {{2, 2, NoteCase::Ints, 7, 200}, {0x11, 2, NoteCase::Ints, 70000, 123456}, {0x12, 1, NoteCase::Double, 0, 0, 2.5}}});
  }
  // Fuji: little-endian, the directory at the offset after the signature, values from the note's start.
  {
    const Bytes dir = Cat({LE16(2), Entry(true, 0x1000, 2, 8, LE32(38)), Entry(true, 0x1001, 3, 1, LE32(5))});
    c.push_back({"Fuji in a big-endian block", false, Cat({S("FUJIFILM"), LE32(12), dir, S("STANDARD")}), true,
                 MakerNoteDevices[8].signature, {{0x1000, 8, NoteCase::Text, 0, 0, 0, "STANDARD"}, {0x1001, 1, NoteCase::Ints, 5}}});
  }
  // Unknown signature: a directory at byte 0 in the block's order, offsets from the TIFF header
  // (the note lies at 8): a RATIONAL at note byte 2 + 2 * 12 = 26, i.e. offset 34.
  for (bool intel : {true, false}) {
    auto u16 = intel ? LE16 : BE16;
    auto u32 = intel ? LE32 : BE32;
    const Bytes dir = Cat({u16(2), Entry(intel, 1, 3, 2, Cat({u16(3), u16(4)})), Entry(intel, 2, 5, 1, u32(34))});
    c.push_back({intel ? "unknown, little-endian" : "unknown, big-endian", intel, Cat({dir, u32(9), u32(2)}), true, "",
                 {{1, 2, NoteCase::Ints, 3, 4}, {2, 1, NoteCase::Rational, 0, 0, 4.5}}});
  }
  // Offsets outside the note, before it (negative once made relative) and an overflowing count:
  // those entries lose their values, the others stay.
  c.push_back({"offsets outside", true,
               Cat({LE16(4), Entry(true, 1, 4, 2, LE32(1000)), Entry(true, 2, 4, 2, LE32(0)),
                    Entry(true, 3, 4, 0x40000001, LE32(8)), Entry(true, 4, 3, 1, LE32(9))}),
               true, "", {{1, 0}, {2, 0}, {3, 0}, {4, 1, NoteCase::Ints, 9}}});
  // Implausible notes are dropped whole.
  c.push_back({"one byte", true, B({0}), false, "", {}});
  c.push_back({"'Nik' is not Nikon", true, S("Nik"), false, "", {}});
  c.push_back({"Nikon header cut", false, S(std::string("Nikon\0\x02\x10\0\0MM\0", 13)), false, "", {}});
  c.push_back({"too many entries", true, Cat({LE16(257), Bytes(257 * 12, 0)}), false, "", {}});
  c.push_back({"directory past the end", true, Cat({LE16(3), Bytes(30, 0)}), false, "", {}});
  c.push_back({"Fuji offset past the end", true, Cat({S("FUJIFILM"), LE32(0xFFFFFF00)}), false, "", {}});
  return c;
}

}  // namespace

TEST(ExifMakerNoteTest, Layouts) {
  for (const NoteCase& c : NoteCases()) {
    SCOPED_TRACE(c.Name);
    TIOParamsVals p;
    const Bytes block = MakerNoteBlock(c.IntelBlock, c.Note);
    ASSERT_TRUE(ExifLoadFromBuffer(block.data(), int32_t(block.size()), p));
    const TIETagsHandler& n = p.EXIF_MakerNote();
    EXPECT_EQ(n.UnparsedDataLength(), c.Kept ? int32_t(c.Note.size()) : 0);
    EXPECT_EQ(n.EXIFMakerInfo().signature, c.Signature);
    EXPECT_EQ(int32_t(n.TIFFEnv().IFD.size()), c.Kept ? int32_t(c.Tags.size()) : 0);
    for (const auto& t : c.Tags) {
      SCOPED_TRACE(t.Id);
      EXPECT_EQ(n.TagLength(t.Id), t.Length);
      if (t.Length == 0) continue;
      switch (t.K) {
        case NoteCase::Ints:
          EXPECT_EQ(n.GetIntegerIndexed(t.Id, 0, -1), t.V0);
          if (t.Length > 1) {
            EXPECT_EQ(n.GetIntegerIndexed(t.Id, 1, -1), t.V1);
          }
          break;
        case NoteCase::Double: {
          const Bytes raw = n.GetRawData(t.Id);
          double d = 0;
          ASSERT_EQ(raw.size(), 8u);
          std::memcpy(&d, raw.data(), 8);
          EXPECT_EQ(d, t.D);
          break;
        }
        case NoteCase::Rational: EXPECT_EQ(n.GetRational(t.Id, -1), t.D); break;
        case NoteCase::Text: EXPECT_EQ(n.GetString(t.Id), t.S); break;
      }
    }
    // The record's copies carry the note; ResetEXIF drops it.
    TIOParamsVals q;
    q.Assign(p);
    EXPECT_EQ(q.EXIF_MakerNote().UnparsedData(), n.UnparsedData());
    EXPECT_EQ(q.EXIF_MakerNote().Data().Bytes(), p.EXIF_MakerNote().Data().Bytes());
    EXPECT_EQ(q.EXIF_MakerNote().TIFFEnv().IFD.size(), n.TIFFEnv().IFD.size());
    q.ResetEXIF();
    EXPECT_EQ(q.EXIF_MakerNote().UnparsedDataLength(), 0);
    EXPECT_TRUE(q.EXIF_MakerNote().TIFFEnv().IFD.empty());
  }
}

// A TIFF structure that starts inside a stream: absolute offsets count from its header.
TEST(ExifMakerNoteTest, AbsoluteOffsetsOfATiffInsideAStream) {
  const NoteCase c = NoteCases()[2];
  const Bytes block = MakerNoteBlock(c.IntelBlock, c.Note);
  const Bytes stream = Cat({Bytes(16, 0xAA), Bytes(block.begin() + 6, block.end())});
  TIEMemStream s(stream.data(), int64_t(stream.size()));
  s.SetPosition(16);
  TIOParamsVals p;
  EXPECT_TRUE(ExifLoadFromRawStream(s, p));
  EXPECT_EQ(s.Position(), 16);
  EXPECT_EQ(p.EXIF_MakerNote().GetRational(2), 4.5);
  EXPECT_EQ(p.EXIF_MakerNote().GetIntegerIndexed(1, 1), 4);
}

// ---------------------------------------------------------------------------------------------
// TIFF-structured camera RAW streams

TEST(ExifRawStreamTest, FindTIFFHeader) {
  TiffBuilder t(false);
  t.First(t.Ifd({t.Short(274, 1)}));
  // "II" and "MM" that are no header come first.
  const Bytes withPreamble = Cat({S(std::string("II\x2b\0MM\0\x2a\xff\xff\xff\xff", 12)), Bytes(4, 0), t.Data()});
  TIEMemStream a(withPreamble.data(), int64_t(withPreamble.size()));
  a.SetPosition(0);
  EXPECT_EQ(FindTIFFHeader(a), 16);
  EXPECT_EQ(a.Position(), 0);
  // A header past the first 128 KB is not found.
  const Bytes late = Cat({Bytes(0x20000, 0), t.Data()});
  TIEMemStream b(late.data(), int64_t(late.size()));
  b.SetPosition(0);
  EXPECT_EQ(FindTIFFHeader(b), -1);
  b.SetPosition(0x20000 - 4);
  EXPECT_EQ(FindTIFFHeader(b), 4);
  EXPECT_EQ(b.Position(), 0x20000 - 4);
}

TEST(ExifRawStreamTest, ThumbnailChoice) {
  const struct {
    const char* File;
    int32_t Width;  // 0: none
    TRGB Corner;
  } cases[] = {
      {"raw-preview.tif", 160, CreateRGB(200, 0, 0)},  // the preview; page 1 is no thumbnail
      {"raw-black.tif", 200, CreateRGB(0, 0, 77)},     // the preview is all black: page 1
      {"raw-equal.tif", 0, {}},                        // equal widths: none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const Bytes d = Cat({Bytes(16, 0x55), testutil::ReadFileBytes(Fixture(c.File))});
    TIEMemStream s(d.data(), int64_t(d.size()));
    s.SetPosition(0);
    ASSERT_EQ(FindTIFFHeader(s), 16);
    s.SetPosition(16);
    TIOParamsVals p;
    EXPECT_TRUE(ExifLoadFromRawStream(s, p));
    EXPECT_EQ(s.Position(), 16);
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    ASSERT_NE(p.EXIF_Bitmap(), nullptr);
    EXPECT_EQ(p.EXIF_Bitmap()->Width(), c.Width);
    if (c.Width) {
      EXPECT_EQ(p.EXIF_Bitmap()->Pixels(0, 0), c.Corner);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged blocks

TEST(ExifBlockTest, DamagedBlocksNeverCrash) {
  std::vector<Bytes> sources;
  for (const char* f : {"mm.jpg", "ii.jpg", "nested.jpg"})
    sources.push_back(ExifPayloadOf(testutil::ReadFileBytes(Fixture(f))));
  for (const NoteCase& c : NoteCases())
    if (c.Kept) sources.push_back(MakerNoteBlock(c.IntelBlock, c.Note));
  for (const Bytes& s : sources) ASSERT_GT(s.size(), 6u);
  std::mt19937 rng(115);
  for (int round = 0; round < 400; ++round) {
    Bytes d = testutil::Damaged(sources[size_t(round) % sources.size()], rng, 6);
    if (d.size() >= 5) std::memcpy(d.data(), "Exif\0", 5);  // damage behind the signature
    const int code = testutil::RunInChildWithDeadline(
        [&] {
          TIOParamsVals p;
          if (!ExifLoadFromBuffer(d.data(), int32_t(d.size()), p)) return d.size() < 5 ? 0 : 2;
          return p.EXIF_Bitmap() ? 0 : 3;
        },
        20);
    EXPECT_EQ(code, 0) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------
// Writing EXIF blocks

namespace {

// A thumbnail of the given size: a gradient that JPEG keeps close.
void FillThumbnail(TIEBitmap& b, int32_t W, int32_t H) {
  ASSERT_TRUE(b.Allocate(W, H, ie24RGB));
  for (int32_t y = 0; y < H; ++y)
    for (int32_t x = 0; x < W; ++x)
      b.SetPixels_ie24RGB(x, y, CreateRGB(uint8_t(x * 255 / W), uint8_t(y * 255 / H), 128));
}

// A record with every EXIF field set, the maker note of a NoteCases() entry and a 120 x 160
// thumbnail held upright (stored turned, orientation 6).
void FillRecord(TIOParamsVals& p, const NoteCase& Note) {
  const Bytes block = MakerNoteBlock(Note.IntelBlock, Note.Note);
  ASSERT_TRUE(ExifLoadFromBuffer(block.data(), int32_t(block.size()), p));
  ASSERT_GT(p.EXIF_MakerNote().UnparsedDataLength(), 0);
  p.EXIF_ImageDescription = "A description";
  p.EXIF_Make = "Maker";
  p.EXIF_Model = "Model 7";
  p.SetEXIF_Orientation(6);
  p.SetEXIF_XResolution(300);
  p.SetEXIF_YResolution(150.5);
  p.EXIF_ResolutionUnit = 2;
  p.EXIF_Software = "picpdf";
  p.EXIF_Artist = "Someone";
  p.EXIF_DateTime = "2024:05:06 07:08:09";
  p.EXIF_WhitePoint[0] = 0.3127, p.EXIF_WhitePoint[1] = 0.329;
  const double prim[6] = {0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
  std::copy(prim, prim + 6, p.EXIF_PrimaryChromaticities);
  p.EXIF_YCbCrCoefficients[0] = 0.299, p.EXIF_YCbCrCoefficients[1] = 0.587, p.EXIF_YCbCrCoefficients[2] = 0.114;
  p.EXIF_YCbCrPositioning = 2;
  const double rbw[6] = {0, 255, 128, 255, 128, 255};
  std::copy(rbw, rbw + 6, p.EXIF_ReferenceBlackWhite);
  p.EXIF_Copyright = "(c) nobody";
  p.EXIF_ISOSpeedRatings[0] = 400, p.EXIF_ISOSpeedRatings[1] = 800;
  p.EXIF_ExifVersion = "0230";
  p.EXIF_DateTimeOriginal = "2024:01:02 03:04:05";
  p.EXIF_DateTimeDigitized = "2024:01:02 03:04:06";
  p.EXIF_SubsecTime = "12", p.EXIF_SubsecTimeOriginal = "34", p.EXIF_SubsecTimeDigitized = "56";
  p.EXIF_FlashPixVersion = "0100";
  p.EXIF_RelatedSoundFile = "SND00001.WAV";
  p.EXIF_UserComment = u"Caf\u00e9 \u6771\u4eac";
  p.EXIF_UserCommentCode = std::string("UNICODE\0", 8);
  p.EXIF_XPRating = 4;
  p.EXIF_XPTitle = u"Title \u00e9", p.EXIF_XPComment = u"C", p.EXIF_XPAuthor = u"Author";
  p.EXIF_XPKeywords = u"one;two", p.EXIF_XPSubject = u"Subject";
  p.EXIF_ExposureMode = 1, p.EXIF_WhiteBalance = 0, p.EXIF_DigitalZoomRatio = 1.5;
  p.EXIF_FocalLengthIn35mmFilm = 28, p.EXIF_SceneCaptureType = 2, p.EXIF_GainControl = 1;
  p.EXIF_Contrast = 0, p.EXIF_Saturation = 2, p.EXIF_Sharpness = 1, p.EXIF_SubjectDistanceRange = 3;
  p.EXIF_ImageUniqueID = "0123456789abcdef";
  p.SetEXIF_ExposureTime(1.0 / 250);
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_ExposureProgram(3);
  p.SetEXIF_CompressedBitsPerPixel(4);
  p.SetEXIF_ShutterSpeedValue(-1.0 / 3);  // signed numbers keep their sign
  p.SetEXIF_ApertureValue(2.97);
  p.SetEXIF_BrightnessValue(-2.5);
  p.SetEXIF_ExposureBiasValue(-2.0 / 3);
  p.SetEXIF_MaxApertureValue(1.7);
  p.SetEXIF_SubjectDistance(3.25);
  p.SetEXIF_MeteringMode(5);
  p.SetEXIF_LightSource(70000);  // beyond a SHORT
  p.SetEXIF_Flash(16);
  p.SetEXIF_FocalLength(35);
  p.SetEXIF_ColorSpace(1);
  p.SetEXIF_ExifImageWidth(4000);
  p.SetEXIF_ExifImageHeight(3000);
  p.SetEXIF_FocalPlaneXResolution(4000.0 / 23.5);
  p.SetEXIF_FocalPlaneYResolution(3000.0 / 15.6);
  p.SetEXIF_FocalPlaneResolutionUnit(4);
  p.SetEXIF_ExposureIndex(400);
  p.SetEXIF_SensingMethod(2);
  p.SetEXIF_FileSource(3);
  p.SetEXIF_SceneType(1);
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "N", p.EXIF_GPSLongitudeRef = "W", p.EXIF_GPSAltitudeRef = "1";
  p.EXIF_GPSLatitudeDegrees = 48, p.EXIF_GPSLatitudeMinutes = 51, p.EXIF_GPSLatitudeSeconds = 29.5;
  p.EXIF_GPSLongitudeDegrees = 2, p.EXIF_GPSLongitudeMinutes = 17, p.EXIF_GPSLongitudeSeconds = 40.25;
  p.EXIF_GPSAltitude = 35.2;
  p.EXIF_GPSTimeStampHour = 12, p.EXIF_GPSTimeStampMinute = 30, p.EXIF_GPSTimeStampSecond = 15.5;
  p.EXIF_GPSSatellites = "5", p.EXIF_GPSStatus = "A", p.EXIF_GPSMeasureMode = "3";
  p.EXIF_GPSDOP = 1.2, p.EXIF_GPSSpeedRef = "K", p.EXIF_GPSSpeed = 50, p.EXIF_GPSTrackRef = "T";
  p.EXIF_GPSTrack = 270.5, p.EXIF_GPSImgDirectionRef = "M", p.EXIF_GPSImgDirection = 90.25;
  p.EXIF_GPSMapDatum = "WGS-84", p.EXIF_GPSDestLatitudeRef = "S", p.EXIF_GPSDestLongitudeRef = "E";
  p.EXIF_GPSDestLatitudeDegrees = 33, p.EXIF_GPSDestLatitudeMinutes = 52, p.EXIF_GPSDestLatitudeSeconds = 4;
  p.EXIF_GPSDestLongitudeDegrees = 151, p.EXIF_GPSDestLongitudeMinutes = 12, p.EXIF_GPSDestLongitudeSeconds = 36;
  p.EXIF_GPSDestBearingRef = "T", p.EXIF_GPSDestBearing = 12.5, p.EXIF_GPSDestDistanceRef = "K";
  p.EXIF_GPSDestDistance = 16990, p.EXIF_GPSDateStamp = "2024:05:06";
  FillThumbnail(p.CreateEXIF_Bitmap(), 120, 160);
}

// Every EXIF field, the tag list and the maker note of two records are equal.
void ExpectSameExif(const TIOParamsVals& a, const TIOParamsVals& b) {
  const TIOExifFields& x = a;
  const TIOExifFields& y = b;
#define SAME(f) EXPECT_EQ(x.f, y.f) << #f
#define SAME_ARRAY(f) \
  for (size_t i = 0; i < std::size(x.f); ++i) EXPECT_EQ(x.f[i], y.f[i]) << #f << "[" << i << "]"
  SAME(EXIF_ImageDescription); SAME(EXIF_Make); SAME(EXIF_Model); SAME(EXIF_ResolutionUnit); SAME(EXIF_Software);
  SAME(EXIF_Artist); SAME(EXIF_DateTime); SAME_ARRAY(EXIF_WhitePoint); SAME_ARRAY(EXIF_PrimaryChromaticities);
  SAME_ARRAY(EXIF_YCbCrCoefficients); SAME(EXIF_YCbCrPositioning); SAME_ARRAY(EXIF_ReferenceBlackWhite);
  SAME(EXIF_Copyright); SAME_ARRAY(EXIF_ISOSpeedRatings); SAME(EXIF_ExifVersion); SAME(EXIF_DateTimeOriginal);
  SAME(EXIF_DateTimeDigitized); SAME(EXIF_SubsecTime); SAME(EXIF_SubsecTimeOriginal); SAME(EXIF_SubsecTimeDigitized);
  SAME(EXIF_FlashPixVersion); SAME(EXIF_RelatedSoundFile); SAME(EXIF_UserComment); SAME(EXIF_UserCommentCode);
  SAME(EXIF_XPRating); SAME(EXIF_XPTitle); SAME(EXIF_XPComment); SAME(EXIF_XPAuthor); SAME(EXIF_XPKeywords);
  SAME(EXIF_XPSubject); SAME(EXIF_ExposureMode); SAME(EXIF_WhiteBalance); SAME(EXIF_DigitalZoomRatio);
  SAME(EXIF_FocalLengthIn35mmFilm); SAME(EXIF_SceneCaptureType); SAME(EXIF_GainControl); SAME(EXIF_Contrast);
  SAME(EXIF_Saturation); SAME(EXIF_Sharpness); SAME(EXIF_SubjectDistanceRange); SAME(EXIF_ImageUniqueID);
  SAME(EXIF_GPSVersionID); SAME(EXIF_GPSLatitudeRef); SAME(EXIF_GPSLongitudeRef); SAME(EXIF_GPSAltitudeRef);
  SAME(EXIF_GPSSatellites); SAME(EXIF_GPSStatus); SAME(EXIF_GPSMeasureMode); SAME(EXIF_GPSSpeedRef);
  SAME(EXIF_GPSTrackRef); SAME(EXIF_GPSImgDirectionRef); SAME(EXIF_GPSMapDatum); SAME(EXIF_GPSDestLatitudeRef);
  SAME(EXIF_GPSDestLongitudeRef); SAME(EXIF_GPSDestBearingRef); SAME(EXIF_GPSDestDistanceRef);
  SAME(EXIF_GPSDateStamp); SAME(EXIF_GPSLatitudeDegrees); SAME(EXIF_GPSLatitudeMinutes);
  SAME(EXIF_GPSLatitudeSeconds); SAME(EXIF_GPSLongitudeDegrees); SAME(EXIF_GPSLongitudeMinutes);
  SAME(EXIF_GPSLongitudeSeconds); SAME(EXIF_GPSAltitude); SAME(EXIF_GPSTimeStampHour); SAME(EXIF_GPSTimeStampMinute);
  SAME(EXIF_GPSTimeStampSecond); SAME(EXIF_GPSDOP); SAME(EXIF_GPSSpeed); SAME(EXIF_GPSTrack);
  SAME(EXIF_GPSImgDirection); SAME(EXIF_GPSDestLatitudeDegrees); SAME(EXIF_GPSDestLatitudeMinutes);
  SAME(EXIF_GPSDestLatitudeSeconds); SAME(EXIF_GPSDestLongitudeDegrees); SAME(EXIF_GPSDestLongitudeMinutes);
  SAME(EXIF_GPSDestLongitudeSeconds); SAME(EXIF_GPSDestBearing); SAME(EXIF_GPSDestDistance);
#undef SAME
#undef SAME_ARRAY
#define SAME(f) EXPECT_EQ(a.f(), b.f()) << #f
  SAME(EXIF_Orientation); SAME(EXIF_XResolution); SAME(EXIF_YResolution); SAME(DpiX); SAME(DpiY);
  SAME(EXIF_ExposureTime); SAME(EXIF_FNumber); SAME(EXIF_ExposureProgram); SAME(EXIF_CompressedBitsPerPixel);
  SAME(EXIF_ShutterSpeedValue); SAME(EXIF_ApertureValue); SAME(EXIF_BrightnessValue); SAME(EXIF_ExposureBiasValue);
  SAME(EXIF_MaxApertureValue); SAME(EXIF_SubjectDistance); SAME(EXIF_MeteringMode); SAME(EXIF_LightSource);
  SAME(EXIF_Flash); SAME(EXIF_FocalLength); SAME(EXIF_ColorSpace); SAME(EXIF_ExifImageWidth);
  SAME(EXIF_ExifImageHeight); SAME(EXIF_FocalPlaneXResolution); SAME(EXIF_FocalPlaneYResolution);
  SAME(EXIF_FocalPlaneResolutionUnit); SAME(EXIF_ExposureIndex); SAME(EXIF_SensingMethod); SAME(EXIF_FileSource);
  SAME(EXIF_SceneType);
#undef SAME
  std::vector<int32_t> ta = a.EXIF_Tags(), tb = b.EXIF_Tags();
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  EXPECT_EQ(ta, tb);
  const TIETagsHandler &na = a.EXIF_MakerNote(), &nb = b.EXIF_MakerNote();
  EXPECT_EQ(na.Data().Bytes(), nb.Data().Bytes());
  EXPECT_EQ(na.EXIFMakerInfo().signature, nb.EXIFMakerInfo().signature);
  EXPECT_EQ(na.EXIFMakerInfo().TIFFHeader.Id, nb.EXIFMakerInfo().TIFFHeader.Id);
  EXPECT_EQ(na.EXIFMakerInfo().TIFFHeader.PosIFD, nb.EXIFMakerInfo().TIFFHeader.PosIFD);
}

// The largest difference of any channel between two images of the same size (-1 when the sizes
// differ).
int ThumbnailDifference(TIEBitmap* a, TIEBitmap* b) {
  if (!a || !b || a->Width() != b->Width() || a->Height() != b->Height()) return -1;
  int worst = 0;
  for (int32_t y = 0; y < a->Height(); ++y)
    for (int32_t x = 0; x < a->Width(); ++x) {
      const TRGB c = a->Pixels(x, y), d = b->Pixels(x, y);
      worst = std::max({worst, std::abs(c.r - d.r), std::abs(c.g - d.g), std::abs(c.b - d.b)});
    }
  return worst;
}

// A JPEG file of a small image whose first APP1 marker is Payload, made by the library's encoder.
Bytes JpegWithApp1(const Bytes& Payload) {
  TIEBitmap image;
  FillThumbnail(image, 64, 48);
  TIOParamsVals w;
  w.JPEG_MarkerList().AddMarker(0xE1, Payload.data(), uint16_t(Payload.size()));
  TMemoryStream out;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  WriteJpegStream(out, image, w, progress);
  EXPECT_FALSE(aborting);
  return out.Bytes();
}

}  // namespace

TEST(ExifWriteTest, SavedBlockReadsBackEqual) {
  for (const NoteCase& note : NoteCases()) {
    if (!note.Kept) continue;
    SCOPED_TRACE(note.Name);
    TIOParamsVals src;
    FillRecord(src, note);
    Bytes payload;
    ExifSaveToBuffer(src, payload);
    ASSERT_GT(payload.size(), 6u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 8), S(std::string("Exif\0\0II", 8)));
    EXPECT_LE(payload.size(), 65533u);
    TIOParamsVals back;
    ASSERT_TRUE(ExifLoadFromBuffer(payload.data(), int32_t(payload.size()), back));
    EXPECT_TRUE(back.EXIF_HasEXIFData);
    ExpectSameExif(src, back);
    // The thumbnail comes back upright, as the source holds it.
    EXPECT_LE(ThumbnailDifference(src.EXIF_Bitmap(), back.EXIF_Bitmap()), 8);
  }
}

TEST(ExifWriteTest, UnsetFieldsStayUnset) {
  // A record with nothing set writes an image directory and an empty EXIF directory; what reads
  // back is the record as it was, but for the values the reader gives absent tags.
  TIOParamsVals src;
  Bytes payload;
  ExifSaveToBuffer(src, payload);
  TIOParamsVals back;
  ASSERT_TRUE(ExifLoadFromBuffer(payload.data(), int32_t(payload.size()), back));
  src.EXIF_GPSAltitudeRef = "0";  // absent reads as "0"
  src.SetEXIF_Orientation(1);     // absent reads as 1
  src.EXIF_ResolutionUnit = 2;    // absent reads as inches
  back.SetEXIF_XResolution(0), back.SetEXIF_YResolution(0);
  src.SetEXIF_XResolution(0), src.SetEXIF_YResolution(0);
  ExpectSameExif(src, back);
  ASSERT_NE(back.EXIF_Bitmap(), nullptr);
  EXPECT_TRUE(back.EXIF_Bitmap()->IsEmpty());
  // The image directory with its EXIF pointer, the EXIF directory with the components of JPEG
  // data; no GPS directory, no thumbnail directory.
  EXPECT_EQ(payload.size(), 6u + 8 + (2 + 12 + 4) + (2 + 12 + 4));
}

TEST(ExifWriteTest, ThumbnailTooLargeForAnApp1IsLeftOut) {
  TIOParamsVals src;
  src.EXIF_Make = "Maker";
  TIEBitmap& t = src.CreateEXIF_Bitmap();
  ASSERT_TRUE(t.Allocate(400, 400, ie24RGB));
  std::mt19937 rng(7);  // noise: a JPEG far beyond 64 KB
  for (int32_t y = 0; y < 400; ++y)
    for (int32_t x = 0; x < 400; ++x)
      t.SetPixels_ie24RGB(x, y, CreateRGB(uint8_t(rng()), uint8_t(rng()), uint8_t(rng())));
  Bytes payload;
  ExifSaveToBuffer(src, payload);
  EXPECT_LE(payload.size(), 65533u);
  TIOParamsVals back;
  ASSERT_TRUE(ExifLoadFromBuffer(payload.data(), int32_t(payload.size()), back));
  EXPECT_EQ(back.EXIF_Make, "Maker");
  EXPECT_TRUE(back.EXIF_Bitmap()->IsEmpty());
  // A small one stays.
  FillThumbnail(t, 40, 30);
  ExifSaveToBuffer(src, payload);
  ASSERT_TRUE(ExifLoadFromBuffer(payload.data(), int32_t(payload.size()), back));
  EXPECT_LE(ThumbnailDifference(&t, back.EXIF_Bitmap()), 12);
}

// The block in a JPEG file: the program's JPEG reader and exiftool read what was written.
TEST(ExifWriteTest, BlockInAJpegReadByTheReaderAndByExiftool) {
  TIOParamsVals src;
  // A maker note that exiftool does not take for a camera's own, and a standard light source.
  FillRecord(src, NoteCases()[2]);
  src.SetEXIF_LightSource(4);
  // A JPEG load keeps the file's JFIF resolution (the encoder's 300 dpi).
  src.SetEXIF_YResolution(300);
  Bytes payload;
  ExifSaveToBuffer(src, payload);
  const Bytes jpeg = JpegWithApp1(payload);
  ASSERT_EQ(ExifPayloadOf(jpeg), payload);

  TImageIO io;
  io.LoadFromBuffer(jpeg.data(), int32_t(jpeg.size()), ioJPEG);
  ASSERT_FALSE(io.Aborting());
  ExpectSameExif(src, io.Params());
  EXPECT_LE(ThumbnailDifference(src.EXIF_Bitmap(), io.Params().EXIF_Bitmap()), 8);

  testutil::TempDir dir;
  const std::string file = dir.File("exif.jpg");
  testutil::WriteFileBytes(file, jpeg);
  const auto r = testutil::RunCommand("exiftool -j -n " + testutil::ShellQuote(file));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  const std::string& j = r.Output;
  EXPECT_EQ(ExifToolValue(j, "ExifByteOrder"), "II");
  const std::pair<std::string, std::string> texts[] = {
      {"Make", "Maker"}, {"Model", "Model 7"}, {"Software", "picpdf"}, {"Artist", "Someone"},
      {"ModifyDate", "2024:05:06 07:08:09"}, {"DateTimeOriginal", "2024:01:02 03:04:05"},
      {"ImageUniqueID", "0123456789abcdef"}, {"ExifVersion", "0230"}, {"GPSLatitudeRef", "N"},
      {"GPSLongitudeRef", "W"}, {"GPSMapDatum", "WGS-84"}, {"UserComment", Utf16ToUtf8(src.EXIF_UserComment)},
      {"XPTitle", Utf16ToUtf8(src.EXIF_XPTitle)}, {"XPKeywords", "one;two"}, {"Copyright", "(c) nobody"},
      {"GPSDateStamp", "2024:05:06"}, {"SubSecTime", "12"},
  };
  for (const auto& [key, value] : texts) EXPECT_EQ(ExifToolValue(j, key), value) << key;
  const std::pair<std::string, double> numbers[] = {
      {"Orientation", 6}, {"XResolution", 300}, {"YResolution", 300}, {"ResolutionUnit", 2},
      {"ExposureTime", 0.004}, {"FNumber", 2.8}, {"ISO", 400}, {"FocalLength", 35}, {"Flash", 16},
      {"MeteringMode", 5}, {"ExposureProgram", 3}, {"ExposureCompensation", -2.0 / 3}, {"BrightnessValue", -2.5},
      {"ExifImageWidth", 4000}, {"ColorSpace", 1}, {"FileSource", 3}, {"SceneType", 1}, {"DigitalZoomRatio", 1.5},
      {"GPSAltitude", -35.2}, {"GPSAltitudeRef", 1}, {"GPSLatitude", 48 + 51 / 60.0 + 29.5 / 3600},
      {"GPSLongitude", -(2 + 17 / 60.0 + 40.25 / 3600)}, {"Rating", 4}, {"ThumbnailLength", -1},
  };
  for (const auto& [key, value] : numbers) {
    if (value == -1) {
      EXPECT_GT(Number(ExifToolValue(j, key)), 100) << key;
      continue;
    }
    EXPECT_NEAR(Number(ExifToolValue(j, key)), value, 1e-6) << key;
  }
  // exiftool finds nothing wrong in the structure; it only remarks that the rating (where the
  // platform's own tools keep it) is no standard tag.
  const auto v = testutil::RunCommand("exiftool -validate -warning -a -s " + testutil::ShellQuote(file));
  ASSERT_EQ(v.ExitCode, 0) << v.Output;
  EXPECT_NE(v.Output.find("Validate"), std::string::npos) << v.Output;
  std::istringstream lines(v.Output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Warning")) {
      EXPECT_NE(line.find("[minor] Non-standard IFD0 tag 0x4746 Rating"), std::string::npos) << line;
    }
  }
  // Its thumbnail is the JPEG the block holds: exiftool extracts a JPEG of the stored size.
  const auto t = testutil::RunCommand("exiftool -b -ThumbnailImage " + testutil::ShellQuote(file) + " > " +
                                      testutil::ShellQuote(dir.File("t.jpg")));
  ASSERT_EQ(t.ExitCode, 0) << t.Output;
  const auto size = testutil::RunCommand("exiftool -j -n " + testutil::ShellQuote(dir.File("t.jpg")));
  EXPECT_EQ(ExifToolValue(size.Output, "ImageWidth"), "160");  // stored turned, for orientation 6
  EXPECT_EQ(ExifToolValue(size.Output, "ImageHeight"), "120");
}

TEST(ExifWriteTest, LoadFromTIFFStream) {
  TIOParamsVals src;
  FillRecord(src, NoteCases()[2]);
  Bytes payload;
  ExifSaveToBuffer(src, payload);
  // The TIFF structure after a preamble: its offsets count from its own start.
  const Bytes stream = Cat({Bytes(16, 0xAA), Bytes(payload.begin() + 6, payload.end())});
  TIEMemStream s(stream.data(), int64_t(stream.size()));
  s.SetPosition(16);
  TIOParamsVals back;
  EXPECT_TRUE(ExifLoadFromTIFFStream(s, back));
  EXPECT_EQ(s.Position(), 16);
  EXPECT_TRUE(back.EXIF_HasEXIFData);
  ExpectSameExif(src, back);
  EXPECT_TRUE(back.EXIF_Bitmap() == nullptr || back.EXIF_Bitmap()->IsEmpty());  // tags only
  // No TIFF header there: nothing read.
  for (int64_t at : {int64_t(0), int64_t(stream.size()) - 4}) {
    s.SetPosition(at);
    TIOParamsVals none;
    none.EXIF_Make = "kept";
    EXPECT_FALSE(ExifLoadFromTIFFStream(s, none));
    EXPECT_EQ(s.Position(), at);
    EXPECT_EQ(none.EXIF_Make, "kept");
    EXPECT_FALSE(none.EXIF_HasEXIFData);
  }
}

// A maker note written back in its own layout reads as the same note, inside a stream and inside a
// block; one that would not fit a block is not written.
TEST(ExifMakerNoteTest, WrittenNoteReadsBackEqual) {
  for (const NoteCase& c : NoteCases()) {
    if (!c.Kept) continue;
    SCOPED_TRACE(c.Name);
    TIOParamsVals p;
    const Bytes block = MakerNoteBlock(c.IntelBlock, c.Note);
    ASSERT_TRUE(ExifLoadFromBuffer(block.data(), int32_t(block.size()), p));
    const TIETagsHandler& n = p.EXIF_MakerNote();
    for (const auto& [intel, headerPos] : {std::pair{true, int64_t(0)}, {false, int64_t(5)}}) {
      // Written at stream position 9 of a TIFF structure that starts at headerPos.
      TMemoryStream out;
      out.WriteBuffer(Bytes(9, 0xEE).data(), 9);
      const int32_t written = n.WriteToStream(out, intel, headerPos);
      ASSERT_GT(written, 0);
      EXPECT_EQ(out.Size(), 9 + written);
      out.SetPosition(9);
      TIETagsHandler again;
      ASSERT_TRUE(again.ReadFromStream(out, written, intel, headerPos));
      EXPECT_EQ(again.Data().Bytes(), n.Data().Bytes());
      EXPECT_EQ(again.EXIFMakerInfo().signature, n.EXIFMakerInfo().signature);
      EXPECT_EQ(again.EXIFMakerInfo().TIFFHeader.Id, n.EXIFMakerInfo().TIFFHeader.Id);
      EXPECT_EQ(again.EXIFMakerInfo().TIFFHeader.Ver, n.EXIFMakerInfo().TIFFHeader.Ver);
      EXPECT_EQ(again.EXIFMakerInfo().TIFFHeader.PosIFD, n.EXIFMakerInfo().TIFFHeader.PosIFD);
      // The first number written is the signature's start, then the layout's own order.
      EXPECT_EQ(Bytes(out.Bytes().begin() + 9, out.Bytes().begin() + 9 + long(c.Signature.size())),
                S(std::string(c.Signature)));
    }
  }
  // Empty, and too large.
  TIETagsHandler empty;
  TMemoryStream out;
  EXPECT_EQ(empty.WriteToStream(out), 0);
  const Bytes big = Cat({LE16(1), Entry(true, 1, 7, 70000, LE32(14)), LE32(0), Bytes(70000, 1)});
  TIEMemStream in(big.data(), int64_t(big.size()));
  TIETagsHandler large;
  ASSERT_TRUE(large.ReadFromStream(in, int64_t(big.size()), true));
  ASSERT_EQ(large.TagLength(1), 70000);
  out.WriteBuffer("x", 1);
  EXPECT_EQ(large.WriteToStream(out), 0);
  EXPECT_EQ(out.Size(), 1);
  EXPECT_EQ(out.Position(), 1);
}
