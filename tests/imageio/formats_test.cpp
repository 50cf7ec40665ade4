/*
 * Checks the table of file formats and the type detection that goes with it: the built-in rows,
 * lookups by extension and type, plug-in rows, and recognising data by its content. The table and
 * IOPlugins are global, so the tests run on the FormatRegistry fixture, which rebuilds them after
 * each test. Detect passes bytes to DetectStreamType and also checks that the stream position is
 * left alone. Convert has ImageMagick write real files for DetectFileType, which weighs the file's
 * name against its content.
 */
#include "imageio/formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The left side is taken by value and extended, so the cases below can spell a file as a sum of
// pieces without changing those pieces.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Low byte first, whatever the machine's own order: LE32(100) is 64 00 00 00 in hexadecimal.
Bytes LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Puts the registry back as the start-up built it.
class FormatRegistry : public ::testing::Test {
 protected:
  // This also runs after a test that an ASSERT ended early, so a row or plug-in it registered
  // cannot reach the next test.
  void TearDown() override {
    IOPlugins.clear();
    BuildFormatRegistry();
  }
};

// A stream of Data after Lead filler bytes, positioned at Data.
struct Positioned {
  TMemoryStream Stream;
  int64_t Lead;
  Positioned(const Bytes& Data, size_t LeadBytes) : Lead(int64_t(LeadBytes)) {
    const Bytes filler(LeadBytes, 0x33);
    // Both writes are skipped when there is nothing to write, because data() of an empty vector
    // may be null.
    if (LeadBytes) Stream.WriteBuffer(filler.data(), Lead);
    if (!Data.empty()) Stream.WriteBuffer(Data.data(), int64_t(Data.size()));
    Stream.SetPosition(Lead);
  }
};

// The position is compared with Lead and not with 0, so with a lead a detection that merely
// rewinds the stream fails here.
int32_t Detect(const Bytes& Data, size_t Lead = 0) {
  Positioned p(Data, Lead);
  const int32_t type = DetectStreamType(p.Stream);
  EXPECT_EQ(p.Stream.Position(), p.Lead);
  return type;
}

// The extension in Name chooses the format that ImageMagick writes. A failed conversion is only
// recorded, and the path is returned all the same.
std::string Convert(const testutil::TempDir& Dir, const std::string& Name) {
  const std::string path = Dir.File(Name);
  const auto r = testutil::RunCommand("convert -size 6x4 gradient:red-blue " + testutil::ShellQuote(path));
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return path;
}

}  // namespace

TEST_F(FormatRegistry, BuiltInRowsInOrder) {
  struct Row {
    int32_t Type;
    const char* Name;
    const char* Extensions;
    bool Read, Write;
  };
  // Rows are compared by index, so their order is part of the check. A row with an empty extension
  // list, such as type 21, can be found by type but not by name.
  const Row expected[] = {
      {1, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", true, true},
      {2, "CompuServe Bitmap", "GIF", true, true},
      {3, "JPEG Bitmap", "JPG;JPEG;JPE;JIF", true, true},
      {4, "PaintBrush", "PCX", true, true},
      {5, "Windows Bitmap", "BMP;DIB;RLE", true, true},
      {21, "Raw Bitmap", "", true, true},
      {6, "Windows Icon", "ICO", true, true},
      {7, "Windows Cursor", "CUR", true, false},
      {8, "Portable Network Graphics", "PNG", true, true},
      {28, "DICOM Bitmap", "DCM;DIC;DICOM;V2", true, false},
      {9, "Windows Metafile", "WMF", true, false},
      {10, "Enhanced Windows Metafile", "EMF", true, false},
      {11, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", true, true},
      {12, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM", true, true},
      {16, "Wireless Bitmap", "WBMP", true, true},
      {13, "JPEG2000", "JP2", true, true},
      {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", true, true},
      {17, "PostScript Level 2", "PS;EPS", false, true},
      {18, "Adobe PDF", "PDF", false, true},
      {19, "Multipage PCX", "DCX", true, true},
      {20, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2", true, false},
      {24, "Photoshop PSD", "PSD", true, true},
      {25, "Vectorial objects", "IEV", true, true},
      {26, "Layers", "LYR", true, true},
      {27, "Layers and objects", "ALL", true, true},
      {29, "Microsoft HD Photo", "WDP;HDP;JXR", true, true},
  };
  // The HD Photo reader is part of every build, so its row is registered, last.
  ASSERT_EQ(FormatInfoCount(), int32_t(std::size(expected)));
  // The lookup takes a leading dot and lower-case letters.
  EXPECT_EQ(FileTypeOfExtension(".jxr"), 29);
  for (int32_t i = 0; i < FormatInfoCount(); ++i) {
    const TIEFileFormatInfo* row = FormatInfoAt(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(row->FileType, expected[i].Type);
    EXPECT_EQ(row->FullName, expected[i].Name);
    EXPECT_EQ(row->Extensions, expected[i].Extensions);
    EXPECT_TRUE(row->InternalFormat);
    // Whether a format can be read or written shows only in which function pointers are set: type
    // 7 has no writer, type 17 no reader.
    EXPECT_EQ(row->ReadFunction != nullptr, expected[i].Read);
    EXPECT_EQ(row->WriteFunction != nullptr, expected[i].Write);
    // Formats that can only be written have a content test as well.
    ASSERT_NE(row->TryFunction, nullptr);
  }
  // Types 3 and 14 each have a preview page of their own; 0 means that a format has none.
  EXPECT_EQ(FormatInfoByType(3)->DialogPage, PreviewParamsOf(ppJPEG));
  EXPECT_EQ(FormatInfoByType(14)->DialogPage, PreviewParamsOf(ppJ2000));
  EXPECT_EQ(FormatInfoByType(6)->DialogPage, 0u);
  EXPECT_EQ(MetafileSizeLimit, 8000);
  EXPECT_EQ(QuantizerMethod, -1);
  EXPECT_EQ(QuantizerQuality, -1);
}

TEST_F(FormatRegistry, PlaceholdersOnlyMarkCapabilities) {
  TMemoryStream m;
  std::atomic<bool> aborting{false};
  TProgressRec p;
  // The functions return nothing and report failure through the flag this points to, so it has to
  // be set before the first call.
  p.Aborting = &aborting;
  TIOParamsVals params;
  FormatInfoByType(3)->ReadFunction(m, nullptr, params, p, false);
  EXPECT_TRUE(aborting);  // a placeholder read never reports success
  // Cleared again so that the write has to raise the flag itself.
  aborting = false;
  FormatInfoByType(3)->WriteFunction(m, nullptr, params, p);
  EXPECT_TRUE(aborting);
  EXPECT_FALSE(FormatInfoByType(3)->TryFunction(m, 3));
}

TEST_F(FormatRegistry, LookupsByExtensionAndType) {
  // Type 0 means that no row matches. Case and one leading dot are ignored, but a whole list item
  // has to match: "jp" and "jpgx" fail beside JPG, and "TIF;TIFF" fails although the list contains
  // that very text.
  const struct {
    const char* Ext;
    int32_t Type;
  } cases[] = {{"JPG", 3}, {".jpg", 3}, {"jPeG", 3}, {".JIF", 3}, {"tif", 1}, {"XIF", 1}, {"v2", 28},
               {"pix", 11}, {"raw", 20}, {"pdf", 18}, {"", 0}, {".", 0}, {"..", 0}, {"xyz", 0},
               {"jp", 0}, {"jpgx", 0}, {"TIF;TIFF", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ext);
    EXPECT_EQ(FileTypeOfExtension(c.Ext), c.Type);
    const TIEFileFormatInfo* row = FormatInfoByExtension(c.Ext);
    // A null row counts as 0, so one expected column serves both lookups.
    EXPECT_EQ(row ? row->FileType : 0, c.Type);
  }
  // Items are numbered from 0: the TIFF row has six, so 5 gives XIF and 6 is already past the end.
  // An index outside the list gives an empty string.
  EXPECT_EQ(FormatExtension(1, 0), "TIF");
  EXPECT_EQ(FormatExtension(1, 5), "XIF");
  EXPECT_EQ(FormatExtension(1, 6), "");
  EXPECT_EQ(FormatExtension(1, -1), "");
  EXPECT_EQ(FormatExtensionCount(1), 6);
  // Type 21 has a row without extensions and 999 has no row; both answer alike.
  EXPECT_EQ(FormatExtensionCount(21), 0);
  EXPECT_EQ(FormatExtension(21, 0), "");
  EXPECT_EQ(FormatExtensionCount(999), 0);
  EXPECT_EQ(FormatExtension(999, 0), "");

  // An empty item reads as empty and ends the count.
  auto row = std::make_unique<TIEFileFormatInfo>();
  row->FileType = 4096;
  row->Extensions = "AAA;;CCC";
  // The registry takes the row over, so the pointer is null afterwards and the checks go through
  // the lookups. Of "AAA;;CCC" the count sees only AAA, while access by index and the search by
  // extension still reach CCC.
  RegisterFormatInfo(std::move(row));
  EXPECT_EQ(FormatExtension(4096, 1), "");
  EXPECT_EQ(FormatExtension(4096, 2), "CCC");
  EXPECT_EQ(FormatExtensionCount(4096), 1);
  EXPECT_EQ(FileTypeOfExtension("ccc"), 4096);
}

TEST_F(FormatRegistry, HasReaderForFile) {
  // Only the text after the last dot of the last path part counts, with either kind of slash, so
  // "dir.d/file" has no extension and "a.tar.gz" is looked up as gz. PDF and EPS have rows but no
  // reader. AVI is accepted although the built-in table has no row for it.
  const struct {
    const char* Name;
    bool Has;
  } cases[] = {{"a.jpg", true},        {"/x/y/Photo.TIFF", true}, {"a.cur", true},      {"a.pdf", false},
               {"a.eps", false},       {"a.JXR", true},           {"noextension", false},    {"a.", false},        {"dir.d/file", false},
               {"dir.d\\file", false}, {"", false},               {"a.unknown", false}, {"a.tar.gz", false},
               {"clip.AVI", true},     {"avi", false}};
  for (const auto& c : cases) EXPECT_EQ(HasReaderForFile(c.Name), c.Has) << c.Name;
}

TEST_F(FormatRegistry, PluginRowsReplaceCameraRaw) {
  UnregisterFormatInfo(ioRAW);
  EXPECT_EQ(FormatInfoByType(ioRAW), nullptr);
  EXPECT_EQ(FileTypeOfExtension("raw"), 0);
  UnregisterFormatInfo(ioRAW);  // nothing left to remove
  // One less than the 26 built-in rows, so the second removal took nothing else away.
  EXPECT_EQ(FormatInfoCount(), 25);

  auto row = std::make_unique<TIEFileFormatInfo>();
  row->FileType = ioPluginFirst;
  row->FullName = "Camera RAW";
  row->Extensions = "CRW;RAW";
  // The body can be empty because HasReaderForFile asks only whether a reader exists.
  row->ReadFunction = [](TStream&, TIEBitmap*, TIOParamsVals&, TProgressRec&, bool) {};
  RegisterFormatInfo(std::move(row));
  auto plugin = std::make_unique<TIEIOPlugin>();
  // The plug-in record carries the same type as its row; unloading below removes both.
  plugin->FileType = ioPluginFirst;
  IOPlugins.push_back(std::move(plugin));
  EXPECT_EQ(FileTypeOfExtension("RAW"), ioPluginFirst);
  EXPECT_TRUE(HasReaderForFile("x.crw"));

  TIOParamsVals p;
  p.FileType = ioPluginFirst;
  // The text is the row's name with its first extension, so "CRW;RAW" shows as CRW. For JPEG the
  // colour space of the parameters follows.
  EXPECT_EQ(p.FileTypeStr(), "Camera RAW (CRW)");
  p.FileType = 3;
  EXPECT_EQ(p.FileTypeStr(), "JPEG Bitmap (JPG) YCbCr");

  UnloadIOPlugins();
  EXPECT_TRUE(IOPlugins.empty());
  EXPECT_EQ(FormatInfoByType(ioPluginFirst), nullptr);
  // Unloading takes the plug-in's row out but does not bring the built-in camera RAW row back.
  EXPECT_EQ(FormatInfoCount(), 25);
}

// The first-bytes rules and their size limits; the position is kept whatever the start.
TEST_F(FormatRegistry, DetectionBoundaries) {
  // Four letters, four zero bytes and a 32-bit number make a 12-byte header, which counts only
  // when at least one more byte follows.
  const Bytes jfif = Text("JFIF") + Bytes{0, 0, 0, 0} + LE32(100);
  const Bytes tiffHeader = Text("TIFF") + Bytes{0, 0, 0, 0} + LE32(100);
  const Bytes soi = {0xFF, 0xD8, 0xFF, 0xE0};
  // Many cases come in pairs on either side of a limit. "GIF89a" with 8 more bytes is 14 and is
  // recognised, with 7 it is 13 and is not. A JPEG marker is found when it starts at offset 149,
  // but not at 150.
  const struct {
    const char* Name;
    Bytes Data;
    int32_t Type;
  } cases[] = {
      {"JFIF header and data", jfif + Bytes{1}, 3},
      {"JFIF header alone", jfif, 0},
      {"JFIF without its zero byte", Text("JFIFX") + Bytes(10, 1), 0},
      {"GIF of 14 bytes", Text("GIF89a") + Bytes(8, 1), 2},
      {"GIF of 13 bytes", Text("GIF89a") + Bytes(7, 1), 0},
      {"PCX2 header and data", Text("PCX2") + Bytes(9, 0), 4},
      {"older PCX mark and data", Text("PCX") + Bytes(2, 0), 4},
      {"older PCX mark alone", Text("PCX") + Bytes(1, 0), 0},
      {"BM of 15 bytes", Text("BM") + Bytes(13, 1), 5},
      {"BM of 14 bytes", Text("BM") + Bytes(12, 1), 0},
      {"PCX header of 129 bytes", Bytes{0x0A, 0x05} + Bytes(127, 1), 4},
      {"PCX header of 128 bytes", Bytes{0x0A, 0x05} + Bytes(126, 1), 0},
      {"PCX version 6", Bytes{0x0A, 0x06} + Bytes(200, 1), 0},
      {"100 bytes starting 0A 05", Bytes{0x0A, 0x05} + Bytes(98, 1), 0},
      {"TIFF header over other data", tiffHeader + Text("not a tiff at all"), 1},
      {"PNG of 9 bytes", Bytes{137, 80, 78, 71, 13, 10, 26, 10, 0}, 8},
      {"PNG of 8 bytes", Bytes{137, 80, 78, 71, 13, 10, 26, 10}, 0},
      {"JPEG at 0", soi + Bytes(20, 1), 3},
      {"JPEG after 149 bytes", Bytes(149, ' ') + soi, 3},
      {"JPEG after 150 bytes", Bytes(150, ' ') + soi, 0},
      {"AVI", Text("RIFF") + LE32(100) + Text("AVI LIST") + Bytes(20, 0), 15},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Detect(c.Data), c.Type);
    // Further into a stream the recognised formats stay recognised (the limits count the whole
    // stream, which only grows).
    if (c.Type != 0) {
      // Cases that expect 0 are left out, since the lead could lift them over a limit: the 13-byte
      // GIF would then sit in a stream of 17 bytes.
      EXPECT_EQ(Detect(c.Data, 4), c.Type);
    }
  }
}

namespace {
// Carries what the TryFunction lambda, which captures nothing, saw of the stream back to the test.
bool g_TryPositionWasStart = false;
}

TEST_F(FormatRegistry, PluginContentTestAfterTheBuiltInOnes) {
  auto row = std::make_unique<TIEFileFormatInfo>();
  row->FileType = ioPluginFirst;
  row->Extensions = "FAK";
  row->TryFunction = [](TStream& s, int32_t type) {
    uint8_t b[4] = {};
    // Position 4 is the lead of the first detection only. The flag has to be checked before the
    // detections without a lead, which could call this again at position 0 and clear it.
    g_TryPositionWasStart = s.Position() == 4;
    // The test is given the type of its own row. It moves the position by reading, and Detect
    // still expects to find it restored.
    return type == ioPluginFirst && s.Read(b, 4) == 4 && std::memcmp(b, "FAKE", 4) == 0;
  };
  RegisterFormatInfo(std::move(row));
  EXPECT_EQ(Detect(Text("FAKE") + Bytes(30, 7), 4), ioPluginFirst);
  EXPECT_TRUE(g_TryPositionWasStart);
  // A built-in test earlier in the order wins.
  EXPECT_EQ(Detect(Text("GIF89a") + Text("FAKE") + Bytes(30, 7)), ioGIF);
  EXPECT_EQ(Detect(Text("NOPE") + Bytes(30, 7)), 0);
}

namespace {
// Only Read fails; writing and positioning are inherited, so the stream can be filled and placed
// as usual.
class TRaisingStream : public TMemoryStream {
 public:
  int64_t Read(void*, int64_t) override { throw EReadError("device gone"); }
};
}  // namespace

TEST_F(FormatRegistry, DetectionNeverRaises) {
  TRaisingStream m;
  const Bytes b = Text("GIF89a") + Bytes(20, 0);
  m.WriteBuffer(b.data(), int64_t(b.size()));
  // A start other than 0 lets the last check tell a restored position from a rewound one.
  m.SetPosition(2);
  EXPECT_EQ(DetectStreamType(m), 0);
  EXPECT_EQ(m.Position(), 2);
}

// Files written by ImageMagick are recognised by their content, whatever their name says.
TEST_F(FormatRegistry, DetectFileTypeOfRealFiles) {
  testutil::TempDir dir;
  // The WBMP file gives 0 although its format has a row: its content is not recognised, and the
  // name alone is not enough.
  const struct {
    const char* Name;
    int32_t Type;
  } cases[] = {{"a.png", 8},  {"a.jpg", 3},  {"a.tif", 1},  {"a.gif", 2},  {"a.bmp", 5},  {"a.pcx", 4},
               {"a.dcx", 19}, {"a.ico", 6},  {"a.tga", 11}, {"a.ppm", 12}, {"a.pgm", 12}, {"a.pbm", 12},
               {"a.jp2", 13}, {"a.j2k", 14}, {"a.psd", 24}, {"a.wbmp", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = Convert(dir, c.Name);
    // The second argument asks for verification, which makes the extension have a say. These names
    // fit their content, so both calls agree.
    EXPECT_EQ(DetectFileType(path, false), c.Type);
    EXPECT_EQ(DetectFileType(path, true), c.Type);
  }
  // Content wins over the name; verification refuses a name that contradicts it.
  const std::string png = Convert(dir, "b.png");
  const std::string pngAsJpg = dir.File("png.jpg");
  testutil::WriteFileBytes(pngAsJpg, testutil::ReadFileBytes(png));
  EXPECT_EQ(DetectFileType(pngAsJpg, false), 8);
  EXPECT_EQ(DetectFileType(pngAsJpg, true), 0);
  // Unknown extension: the content without verification, nothing with it.
  const std::string pngAsXyz = dir.File("png.xyz");
  testutil::WriteFileBytes(pngAsXyz, testutil::ReadFileBytes(png));
  EXPECT_EQ(DetectFileType(pngAsXyz, false), 8);
  EXPECT_EQ(DetectFileType(pngAsXyz, true), 0);
  // An icon named as a cursor takes the name's type when verified; a cursor as an icon likewise.
  const Bytes ico = testutil::ReadFileBytes(dir.File("a.ico"));
  testutil::WriteFileBytes(dir.File("icon.cur"), ico);
  EXPECT_EQ(DetectFileType(dir.File("icon.cur"), false), 6);
  EXPECT_EQ(DetectFileType(dir.File("icon.cur"), true), 7);
  Bytes cur = ico;
  // The 16-bit field at offset 2 of the header is 1 for an icon and 2 for a cursor, so this one
  // byte turns the copy into a cursor file.
  cur[2] = 2;
  testutil::WriteFileBytes(dir.File("cursor.cur"), cur);
  testutil::WriteFileBytes(dir.File("cursor.ico"), cur);
  EXPECT_EQ(DetectFileType(dir.File("cursor.cur"), true), 7);
  EXPECT_EQ(DetectFileType(dir.File("cursor.ico"), true), 6);
  // A TIFF-structured file with a camera RAW name is camera RAW while that row exists.
  const Bytes tif = testutil::ReadFileBytes(dir.File("a.tif"));
  testutil::WriteFileBytes(dir.File("photo.nef"), tif);
  EXPECT_EQ(DetectFileType(dir.File("photo.nef"), false), ioRAW);
  EXPECT_EQ(DetectFileType(dir.File("photo.nef"), true), ioRAW);
  // Has to come after the two checks above. Without the row the extension NEF is unknown, so the
  // content gives TIFF and verification gives 0.
  UnregisterFormatInfo(ioRAW);
  EXPECT_EQ(DetectFileType(dir.File("photo.nef"), false), ioTIFF);
  EXPECT_EQ(DetectFileType(dir.File("photo.nef"), true), 0);
  // A plug-in's extension decides, whatever the content.
  auto row = std::make_unique<TIEFileFormatInfo>();
  row->FileType = ioPluginFirst;
  // NEF has been without a row since the removal above, so this row is now its only owner.
  row->Extensions = "NEF";
  RegisterFormatInfo(std::move(row));
  EXPECT_EQ(DetectFileType(dir.File("photo.nef"), false), ioPluginFirst);
  EXPECT_EQ(DetectFileType(dir.File("photo.nef"), true), ioPluginFirst);
  // Missing, empty and unreadable names give 0.
  EXPECT_EQ(DetectFileType(dir.File("missing.png"), false), 0);
  EXPECT_EQ(DetectFileType("", true), 0);
  EXPECT_EQ(DetectFileType(dir.Path().string(), false), 0);  // a folder
}

TEST_F(FormatRegistry, DicomAndAviFilesByContent) {
  testutil::TempDir dir;
  // DICOM data begins with a 128-byte preamble, and the letters DICM follow it. The name has an
  // unregistered extension, so the type can only come from the content.
  testutil::WriteFileBytes(dir.File("scan.bin"), Bytes(128, 0) + Text("DICM") + Bytes(64, 0));
  testutil::WriteFileBytes(dir.File("clip.avi"), Text("RIFF") + LE32(100) + Text("AVI LIST") + Bytes(64, 0));
  EXPECT_EQ(DetectFileType(dir.File("scan.bin"), false), ioDICOM);
  EXPECT_EQ(DetectFileType(dir.File("clip.avi"), false), ioAVI);
  EXPECT_EQ(DetectFileType(dir.File("clip.avi"), true), 0);  // AVI has no row
}

// Truncated and damaged headers of every kind: detection never reads past what it got, never
// raises, and always puts the position back.
TEST_F(FormatRegistry, DetectionOfDamagedData) {
  testutil::TempDir dir;
  std::vector<Bytes> seeds;
  for (const char* name : {"a.png", "a.jpg", "a.tif", "a.gif", "a.bmp", "a.pcx", "a.dcx", "a.ico", "a.tga",
                           "a.ppm", "a.jp2", "a.j2k", "a.psd"})
    seeds.push_back(testutil::ReadFileBytes(Convert(dir, name)));
  seeds.push_back(Bytes(128, 0) + Text("DICM") + Bytes(64, 0));
  seeds.push_back(Text("RIFF") + LE32(100) + Text("AVI LIST") + Bytes(20, 0));
  seeds.push_back(Text("IMGLAYERSFILE") + LE32(6) + LE32(8) + LE32(1) + Bytes(40, 0));
  // A small generator with a fixed start repeats the same damage in each run.
  uint32_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 1103515245u + 12345u;
    // The low eight bits are dropped because in a generator that wraps at a power of two they
    // repeat after short cycles.
    return rng >> 8;
  };
  for (const Bytes& seed : seeds) {
    const size_t limit = std::min<size_t>(seed.size(), 300);
    // Starts with no data at all, tries each length up to 16, then takes growing steps: 2 bytes
    // from 16, 11 bytes from 160. Headers are covered closely without trying all 300 lengths.
    for (size_t cut = 0; cut <= limit; cut += 1 + cut / 16) {
      Bytes data(seed.begin(), seed.begin() + ptrdiff_t(cut));
      // The type is ignored, as damaged data may still pass for some format; what counts is the
      // position check inside Detect and that no exception gets out.
      Detect(data, 3);
      // The changes add up over the four rounds. Empty data is skipped because the remainder below
      // would divide by zero.
      for (int flips = 0; flips < 4 && !data.empty(); ++flips) {
        data[next() % data.size()] = uint8_t(next());
        Detect(data);
      }
    }
  }
}
