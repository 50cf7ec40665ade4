/*
 * Drives the load entry points of TImageIO and checks which reader each one reaches, what it
 * leaves in the parameters and how often it reports finishing. TRecordingIO stands between the
 * dispatch and the readers: it notes each call to ReadBuiltinFormat, then runs either the test's
 * Behaviour or the library's own reader. Tests write small files into the fixture's temporary
 * directory or fill a memory stream, load it, and compare Types(), Aborting(), Finished and
 * Params(). The plug-in tests add rows to a format registry that outlives a single test, so the
 * fixture rebuilds it after each one. The last tests check drawing sizes and a complete JPEG to
 * PDF run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/imageio.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The left operand is taken by value, so the append works on a copy and constants such as kPng can
// stand on the left unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Low byte first whatever the host's byte order: 100 gives 64 00 00 00 in hex.
Bytes LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The PNG signature and 40 zero bytes: enough for detection by content, but not a decodable image,
// so a load of it succeeds only with a Behaviour in place of the real reader.
const Bytes kPng = Bytes{137, 80, 78, 71, 13, 10, 26, 10} + Bytes(40, 0);

// A component that records which built-in reader each load reaches, what it was given, and how
// often the load finished. Without a behaviour the library's own readers run.
class TRecordingIO : public TImageIO {
 public:
  struct Call {
    int32_t FileType;
    bool Preview;
    int64_t DataSize;
    int64_t Position;
    bool HadBitmap;
  };
  std::vector<Call> Calls;
  // Runs in place of the library's reader when set. It can act on the call as a reader does, by
  // allocating the bitmap, setting parameters, handing over a mask or moving the stream.
  std::function<void(TIEReaderCall&)> Behaviour;
  int32_t Finished = 0;

  TRecordingIO() {
    // The handler holds this object's address, so a copy of the object would count into the one it
    // was copied from.
    OnFinishWork = [this](void*) { ++Finished; };
  }
  std::vector<int32_t> Types() const {
    std::vector<int32_t> t;
    for (const Call& c : Calls) t.push_back(c.FileType);
    return t;
  }

 protected:
  void ReadBuiltinFormat(TIEReaderCall& c) override {
    // Noted before any reader runs, because the reader may move the stream. Position is therefore
    // where the dispatch left the stream, and the call stays on record even if the reader throws.
    Calls.push_back({c.FileType, c.Preview, c.DataSize, c.Stream.Position(), c.Bitmap != nullptr});
    if (Behaviour)
      Behaviour(c);
    else
      TImageIO::ReadBuiltinFormat(c);
  }
};

// A reader that succeeds: a small image and a resolution that asks for the default.
void SucceedingReader(TIEReaderCall& c) {
  // A parameters-only load can pass a null bitmap, and no pixels are wanted then. The 2 x 2 size
  // is what FromBufferOnAWorker looks for in the attached image.
  if (c.Bitmap && !c.Preview) c.Bitmap->Allocate(2, 2, ie24RGB);
  // The values 1 and 0 show whether the load overrides the reader. ByExtension expects 300 in both
  // directions for most formats, while reader 28 keeps 1 and 0.
  c.Params.SetDpiX(1);
  c.Params.SetDpiY(0);
}

class LoadDispatch : public ::testing::Test {
 protected:
  // Tests here unregister built-in rows and register their own. Without the rebuild those changes
  // would carry over into whichever test runs next.
  void TearDown() override {
    IOPlugins.clear();
    BuildFormatRegistry();
  }
  testutil::TempDir fDir;

  // The default content, 64 zero bytes, is recognised as no format, so a test that leaves it out
  // depends on the name alone. The full path is returned because tests compare it with
  // Params().FileName.
  std::string File(const std::string& Name, const Bytes& Content = Bytes(64, 0)) {
    const std::string path = fDir.File(Name);
    testutil::WriteFileBytes(path, Content);
    return path;
  }
};

// Writing leaves the stream at its end, so the position is set afterwards. Expects a freshly made
// stream, and returns it so that the call can sit inside a load's argument list. Empty content
// skips the write, as data() of an empty vector may be null.
TMemoryStream& Fill(TMemoryStream& m, const Bytes& b, int64_t Position = 0) {
  if (!b.empty()) m.WriteBuffer(b.data(), int64_t(b.size()));
  m.SetPosition(Position);
  return m;
}

}  // namespace

// Every extension: which reader it reaches, what the load leaves in Params, and one finish event.
TEST_F(LoadDispatch, ByExtension) {
  struct Case {
    const char* Name;
    int32_t Reader;  // 0: no reader is reached
    // Can be set even when no reader is reached: v.iev ends with type 25 and no call.
    int32_t FileType;
    bool FileNameSet;
    // False has two uses: for reader 28 it means that the reader's own resolution survives, and
    // for rows without a reader the resolution is not checked at all.
    bool DefaultDpi;
  };
  // Upper, lower and mixed case are spread over the names, so a lookup that minded case would fail
  // here.
  const Case cases[] = {
      {"a.JPG", 3, 3, true, true},     {"b.jpeg", 3, 3, true, true},   {"c.Jpe", 3, 3, true, true},
      {"d.jif", 3, 3, true, true},     {"e.tif", 1, 1, true, true},    {"f.TIFF", 1, 1, true, true},
      {"g.fax", 1, 1, true, true},     {"h.gif", 2, 2, true, true},    {"i.pcx", 4, 4, true, true},
      {"j.bmp", 5, 5, true, true},     {"k.DIB", 5, 5, true, true},    {"l.rle", 5, 5, true, true},
      {"m.ico", 6, 6, true, true},     {"n.cur", 7, 7, true, true},    {"o.png", 8, 8, true, true},
      {"p.tga", 11, 11, true, true},   {"q.Pix", 11, 11, true, true},  {"r.ppm", 12, 12, true, true},
      {"s.PBM", 12, 12, true, true},   {"s2.Pnm", 12, 12, true, true}, {"t.wbmp", 16, 16, true, true},
      {"u.jp2", 13, 13, true, true},
      {"v.j2c", 14, 14, true, true},   {"w.dcx", 19, 19, true, true},  {"x.psd", 24, 24, true, true},
      {"y.dcm", 28, 28, true, false},  {"z.V2", 28, 28, true, false},
      {"h.wdp", 29, 29, true, true},   {"h.HDP", 29, 29, true, true},  {"h.jxr", 29, 29, true, true},
      // AVI has no registry row: the name leads to its reader.
      {"clip.avi", 15, 15, true, true}, {"CLIP.AVI", 15, 15, true, true},
      // Formats whose readers are services this library does not have, or that cannot be read (an
      // empty layer file among them).
      {"m.wmf", 0, 0, true, false},    {"m.emf", 0, 0, true, false},   {"v.iev", 0, 25, false, false},
      {"v.lyr", 0, 26, false, false},  {"v.all", 0, 27, false, false}, {"c.crw", 0, 0, false, false},
      {"d.pdf", 0, 0, false, false},   {"d.eps", 0, 0, false, false},
      {"x.xyz", 0, 0, false, false},   {"noext", 0, 0, false, false},
      {"a.", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = File(c.Name);
    // The second round leaves Behaviour empty, so the library's own reader meets 64 zero bytes.
    // The load then has to fail, yet still reach the same reader, finish once and set the same
    // type and name.
    for (bool builtReader : {true, false}) {
      SCOPED_TRACE(builtReader ? "with a reader" : "without a reader");
      TRecordingIO io;
      if (builtReader) io.Behaviour = SucceedingReader;
      io.LoadFromFile(path);
      // Compares the whole list, so a second attempt with another reader fails the test just as a
      // missing one does.
      EXPECT_EQ(io.Types(), c.Reader ? std::vector<int32_t>{c.Reader} : std::vector<int32_t>{});
      // A reader that is not part of the library (yet) never yields success.
      EXPECT_EQ(io.Aborting(), !(builtReader && c.Reader));
      EXPECT_EQ(io.Finished, 1);
      EXPECT_EQ(io.Params().FileType, c.FileType);
      EXPECT_EQ(io.Params().FileName, c.FileNameSet ? path : std::string());
      if (c.Reader) {
        EXPECT_FALSE(io.Calls[0].Preview);
        EXPECT_EQ(io.Calls[0].Position, 0);
        // For y.dcm the reader's 1 is expected after a successful read and 300 after a failed one.
        // For a.JPG it is 300 both times.
        EXPECT_EQ(io.Params().DpiX(), c.DefaultDpi ? 300 : (builtReader ? 1 : 300));
        if (builtReader) {
          EXPECT_EQ(io.Params().DpiY(), c.DefaultDpi ? 300 : 0);
        }
      }
    }
  }
}

TEST_F(LoadDispatch, MissingFileRaises) {
  const struct {
    const char* Ext;
    bool AbortingAfter;  // set before the file is opened, or left as it was
    // Raising normally comes without a finish event; wmf is the one case here that reports
    // finishing and still raises.
    int32_t Finished;
  } cases[] = {{"jpg", true, 0},  {"png", true, 0}, {"ico", true, 0}, {"dcm", true, 0}, {"bmp", false, 0},
               {"pcx", false, 0}, {"tif", false, 0}, {"psd", false, 0}, {"wmf", false, 1}, {"iev", false, 0},
               {"avi", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ext);
    TRecordingIO io;
    // Cleared first, so that a true flag afterwards can only come from this load, and a false one
    // shows that the file was opened before the flag was touched.
    io.SetAborting(false);
    EXPECT_THROW(io.LoadFromFile(fDir.File(std::string("missing.") + c.Ext)), EFOpenError);
    EXPECT_EQ(io.Aborting(), c.AbortingAfter);
    EXPECT_EQ(io.Finished, c.Finished);
    EXPECT_TRUE(io.Calls.empty());
  }
}

TEST_F(LoadDispatch, EmptyNameAndNoImage) {
  TRecordingIO io;
  // An empty name counts as a failed load with its finish event, unlike a missing file, which
  // raises EFOpenError.
  io.LoadFromFile("");
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(io.Finished, 1);

  // Without any image nothing happens.
  TRecordingIO none;
  none.SetIEBitmap(nullptr);
  none.LoadFromFile(File("a.jpg"));
  EXPECT_FALSE(none.Aborting());
  EXPECT_EQ(none.Finished, 0);
  EXPECT_TRUE(none.Calls.empty());
}

// Content decides first and the extension is the fallback. PNG bytes named png.jpg reach reader 8,
// not 3; the zeros in zeros.bmp match no content test and go by name to 5; zeros.xyz has neither
// and fails. The "DICM" mark is looked for behind a 128-byte lead, which is why scan.bin starts
// with that many zeros.
TEST_F(LoadDispatch, AutoDetectionWins) {
  const struct {
    const char* Name;
    Bytes Content;
    int32_t Reader;
  } cases[] = {{"png.jpg", kPng, 8},
               {"zeros.bmp", Bytes(64, 0), 5},
               {"scan.bin", Bytes(128, 0) + Text("DICM") + Bytes(16, 0), 28},
               {"clip.dat", Text("RIFF") + LE32(100) + Text("AVI LIST") + Bytes(20, 0), 15},
               {"zeros.xyz", Bytes(64, 0), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordingIO io;
    io.Behaviour = SucceedingReader;
    io.LoadFromFileAuto(File(c.Name, c.Content));
    EXPECT_EQ(io.Types(), c.Reader ? std::vector<int32_t>{c.Reader} : std::vector<int32_t>{});
    EXPECT_EQ(io.Aborting(), c.Reader == 0);
    EXPECT_EQ(io.Finished, 1);
  }
}

// The type asked for overrides both name and content: format 3 sends this PNG file to reader 3. An
// unknown type such as 12345 fails outright and does not fall back to the extension as 18 does.
TEST_F(LoadDispatch, ByFileType) {
  const std::string path = File("data.png", kPng);
  const struct {
    int32_t Format;
    int32_t Reader;
  } cases[] = {{3, 3}, {8, 8}, {16, 16}, {21, 21}, {15, 15}, {29, 29}, {18, 8}, {12345, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    TRecordingIO io;
    io.Behaviour = SucceedingReader;
    io.LoadFromFileFormat(path, c.Format);
    // PDF has no loader: the load goes by the extension.
    EXPECT_EQ(io.Types(), c.Reader ? std::vector<int32_t>{c.Reader} : std::vector<int32_t>{});
    EXPECT_EQ(io.Aborting(), c.Reader == 0);
    EXPECT_EQ(io.Finished, 1);
  }
}

TEST_F(LoadDispatch, ByStreamContent) {
  const struct {
    const char* Name;
    Bytes Content;
    int32_t Reader;
  } cases[] = {{"png", kPng, 8},
               {"gif", Text("GIF89a") + Bytes(30, 0), 2},
               {"avi", Text("RIFF") + LE32(100) + Text("AVI LIST") + Bytes(20, 0), 15},
               {"wmf", Bytes{1, 0, 9, 0, 0, 3} + Bytes(40, 0), 0},
               {"unknown", Bytes(64, 0), 0},
               {"empty", {}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Format 0 asks for detection, so both entry points have to give the same results.
    for (bool byFormat : {false, true}) {
      TRecordingIO io;
      io.Behaviour = SucceedingReader;
      // Left as if by an earlier load; a stream has no file name, so a successful load must clear
      // it.
      io.Params().FileName = "stale";
      TMemoryStream m;
      // Three filler bytes put the content at offset 3. Detection must look from the current
      // position, not from the start, and return there before the reader runs, which the recorded
      // Position of 3 confirms.
      Fill(m, Bytes(3, 0x20) + c.Content, 3);
      if (byFormat)
        io.LoadFromStreamFormat(m, 0);
      else
        io.LoadFromStream(m);
      EXPECT_EQ(io.Types(), c.Reader ? std::vector<int32_t>{c.Reader} : std::vector<int32_t>{});
      // Content that nothing reads fails; it never reports the outcome of an earlier load.
      EXPECT_EQ(io.Aborting(), c.Reader == 0);
      EXPECT_EQ(io.Finished, 1);
      if (c.Reader) {
        EXPECT_EQ(io.Calls[0].Position, 3);
        EXPECT_EQ(io.Params().FileName, "");
        EXPECT_EQ(io.Params().FileType, c.Reader);
      }
    }
  }
}

TEST_F(LoadDispatch, StreamByFileType) {
  // Taken out before the cases run, so that no type in the table can be served through this row.
  // TearDown brings it back.
  UnregisterFormatInfo(ioRAW);
  const struct {
    int32_t Format;
    // A stream has no extension to fall back on, so format 18 reaches nothing here although
    // ByFileType sees it reach reader 8.
    int32_t Reader;
  } cases[] = {{16, 16}, {3, 3}, {15, 15}, {20, 0}, {21, 21}, {18, 0}, {9, 0}, {10, 0}, {26, 0}, {999, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    TRecordingIO io;
    io.Behaviour = SucceedingReader;
    TMemoryStream m;
    io.LoadFromStreamFormat(Fill(m, Bytes(64, 0)), c.Format);
    EXPECT_EQ(io.Types(), c.Reader ? std::vector<int32_t>{c.Reader} : std::vector<int32_t>{});
    EXPECT_EQ(io.Aborting(), c.Reader == 0);
    EXPECT_EQ(io.Finished, 1);
  }
}

// A "JFIF" stream header: the reader starts after it, and the stream is left after the data it
// counts (never past the end of the stream).
TEST_F(LoadDispatch, JpegStreamHeader) {
  const struct {
    uint32_t Length;
    // Two filler bytes, the 12-byte header, then the smaller of Length and the 30 bytes present:
    // 20 gives 34, and 1000 gives 44. The largest 32-bit length also gives 44, so it must not be
    // taken for a negative number.
    int64_t After;
  } cases[] = {{20, 2 + 12 + 20}, {0, 2 + 12}, {1000, 2 + 12 + 30}, {0xFFFFFFFF, 2 + 12 + 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Length);
    for (bool byContent : {false, true}) {
      TRecordingIO io;
      io.Behaviour = SucceedingReader;
      TMemoryStream m;
      // The header is the mark, four zero bytes and the length, low byte first, 12 bytes together.
      // SucceedingReader never moves the stream, so any movement past the header is the load's own
      // work.
      Fill(m, Bytes{9, 9} + Text("JFIF") + Bytes{0, 0, 0, 0} + LE32(c.Length) + Bytes(30, 0xFF), 2);
      if (byContent)
        io.LoadFromStream(m);
      else
        io.LoadFromStreamJpeg(m);
      // An assertion, because the next line indexes Calls and would run off an empty list.
      ASSERT_EQ(io.Types(), std::vector<int32_t>{3});
      EXPECT_EQ(io.Calls[0].Position, 2 + 12);
      EXPECT_EQ(m.Position(), c.After);
    }
  }
  // Without a header the reader starts at the position and the stream stays where it left it.
  TRecordingIO io;
  io.Behaviour = [](TIEReaderCall& c) { c.Stream.Seek(5, soCurrent); };
  TMemoryStream m;
  io.LoadFromStreamJpeg(Fill(m, Bytes{0xFF, 0xD8, 0xFF, 0xE0} + Bytes(30, 0)));
  EXPECT_EQ(io.Calls[0].Position, 0);
  EXPECT_EQ(m.Position(), 5);
}

TEST_F(LoadDispatch, PcxStreamHeaders) {
  const Bytes data(50, 0x0A);
  const struct {
    const char* Name;
    bool Headers;
    Bytes Content;
    int32_t Reader;
    // Positions include the one filler byte in front. A "PCX2" header takes 12 bytes and its
    // length limits DataSize: 40 stays 40, but 4000 is cut to the 50 bytes present. The older mark
    // takes only 4 bytes, so of the 62 bytes written 58 remain as data. An After of -1 leaves the
    // final position unchecked.
    int64_t Position, DataSize, After;
  } cases[] = {
      {"PCX2 header", true, Text("PCX2") + Bytes(4, 0) + LE32(40) + data, 4, 1 + 12, 40, 1 + 12 + 40},
      {"PCX2 header longer than the data", true, Text("PCX2") + Bytes(4, 0) + LE32(4000) + data, 4, 1 + 12, 50,
       1 + 12 + 50},
      {"older mark", true, Text("PCX") + Bytes(9, 0) + data, 4, 1 + 4, 58, -1},
      {"no mark", true, Text("ABC") + Bytes(9, 0) + data, 0, 0, 0, -1},
      {"header cut short", true, Text("PCX2") + Bytes(4, 0), 0, 0, 0, -1},
      {"headers off", false, data, 4, 1, 50, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordingIO io;
    io.Behaviour = SucceedingReader;
    // With headers on, a stream lacking a complete, known header is refused before any reader
    // runs; with them off, the data starts right at the position.
    io.StreamHeaders = c.Headers;
    TMemoryStream m;
    io.LoadFromStreamPCX(Fill(m, Bytes{7} + c.Content, 1));
    EXPECT_EQ(io.Types(), c.Reader ? std::vector<int32_t>{c.Reader} : std::vector<int32_t>{});
    EXPECT_EQ(io.Aborting(), c.Reader == 0);
    EXPECT_EQ(io.Finished, 1);
    if (c.Reader) {
      EXPECT_EQ(io.Calls[0].Position, c.Position);
      EXPECT_EQ(io.Calls[0].DataSize, c.DataSize);
    }
    if (c.After >= 0) {
      EXPECT_EQ(m.Position(), c.After);
    }
  }
}

// The reader's transparency becomes the alpha channel only when it fits the image.
TEST_F(LoadDispatch, MaskBecomesAlphaWhenItFits) {
  // The image is 4 pixels wide, so the first mask fits and the second is one column short.
  for (int32_t maskWidth : {4, 3}) {
    SCOPED_TRACE(maskWidth);
    TRecordingIO io;
    io.Behaviour = [maskWidth](TIEReaderCall& c) {
      c.Bitmap->Allocate(4, 3, ie24RGB);
      c.Mask = std::make_unique<TIEBitmap>(maskWidth, 3, ie8g);
      // Rows hold 0, 40 and 80. Finding 80 at the last column of row 2 and 0 in row 0 shows that
      // the rows kept their order and full width.
      for (int32_t y = 0; y < 3; ++y) std::memset(c.Mask->ScanLine(y), 40 * y, size_t(maskWidth));
    };
    io.IEBitmap()->Allocate(4, 3, ie24RGB);
    io.IEBitmap()->AlphaChannel();  // an alpha channel from before is dropped in any case
    TMemoryStream m;
    io.LoadFromStreamBMP(Fill(m, Bytes(64, 0)));
    // A mask of the wrong size is dropped without failing the load.
    EXPECT_FALSE(io.Aborting());
    if (maskWidth == 4) {
      ASSERT_TRUE(io.IEBitmap()->HasAlphaChannel());
      TIEBitmap* alpha = io.IEBitmap()->AlphaChannel();
      EXPECT_EQ(alpha->Width(), 4);
      EXPECT_EQ(static_cast<uint8_t*>(alpha->ScanLine(2))[3], 80);
      EXPECT_EQ(static_cast<uint8_t*>(alpha->ScanLine(0))[0], 0);
    } else {
      EXPECT_FALSE(io.IEBitmap()->HasAlphaChannel());
    }
  }
}

// The two routes differ on the way in: a file load hands the component's background to the reader,
// while a stream load leaves the parameter at its default. On the way out both take over the
// colour the reader set.
TEST_F(LoadDispatch, PngBackground) {
  for (bool fromFile : {true, false}) {
    SCOPED_TRACE(fromFile ? "file" : "stream");
    TRecordingIO io;
    io.SetBackground(0x00112233);  // red 0x33, green 0x22, blue 0x11
    TRGB seen{};
    io.Behaviour = [&seen](TIEReaderCall& c) {
      seen = c.Params.PNG_Background;
      c.Params.PNG_Background = CreateRGB(10, 20, 30);
    };
    if (fromFile) {
      io.LoadFromFile(File("a.png", kPng));
      EXPECT_EQ(seen, CreateRGB(0x33, 0x22, 0x11));
    } else {
      TMemoryStream m;
      io.LoadFromStream(Fill(m, kPng));
      EXPECT_EQ(seen, TRGB{});
    }
    // Red sits in the low byte, so 10, 20, 30 pack to 0x1E140A.
    EXPECT_EQ(io.Background(), 10u | 20u << 8 | 30u << 16);
  }
}

TEST_F(LoadDispatch, FromBuffer) {
  TRecordingIO io;
  io.Behaviour = SucceedingReader;
  // A recognisable old image: its width must still be 5 after the two refused buffers.
  io.IEBitmap()->Allocate(5, 5, ie8g);
  io.LoadFromBuffer(kPng.data(), 0, 0);
  EXPECT_TRUE(io.Aborting());
  // Cleared again, since the flag left by the first refusal would otherwise satisfy the check on
  // the second.
  io.SetAborting(false);
  io.LoadFromBuffer(nullptr, 10, 0);
  EXPECT_TRUE(io.Aborting());
  // A refused buffer sets the abort flag but gives no finish event, unlike the empty file name in
  // EmptyNameAndNoImage.
  EXPECT_EQ(io.Finished, 0);
  EXPECT_EQ(io.IEBitmap()->Width(), 5);
  EXPECT_TRUE(io.Calls.empty());

  io.LoadFromBuffer(kPng.data(), int32_t(kPng.size()), 0);
  EXPECT_EQ(io.Types(), std::vector<int32_t>{8});
  // An explicit type overrides the PNG content. Calls keeps growing over loads of one component,
  // hence the list of two.
  io.LoadFromBuffer(kPng.data(), int32_t(kPng.size()), 3);
  EXPECT_EQ(io.Types(), (std::vector<int32_t>{8, 3}));
  EXPECT_FALSE(io.Aborting());
}

// In asynchronous mode the worker reads a stream of its own over the caller's block.
TEST_F(LoadDispatch, FromBufferOnAWorker) {
  // Declared before the component, so it is destroyed after it and outlives the component it is
  // attached to.
  TIEBitmap image;
  TRecordingIO io;
  io.Behaviour = SucceedingReader;
  io.SetAttachedIEBitmap(&image);
  io.SetAsyncMode(true);
  io.LoadFromBuffer(kPng.data(), int32_t(kPng.size()), 0);
  // The worker fills Calls, Finished and the image, so nothing may be read before this wait. The
  // buffer must stay alive until then too, which kPng, a constant of the whole program, does.
  io.WaitThreads(false);
  EXPECT_EQ(io.Types(), std::vector<int32_t>{8});
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(image.Width(), 2);
  EXPECT_EQ(io.Finished, 1);
}

TEST_F(LoadDispatch, ParametersOnly) {
  const struct {
    int32_t Format;
    bool Succeeds;
    int32_t Reader;
    // Reader 24 is called with a null bitmap for parameters alone, while reader 3 still gets one.
    bool HasBitmap;
  } cases[] = {{3, true, 3, true}, {3, false, 3, true}, {24, true, 24, false}, {9, true, 0, false},
               {21, true, 0, false}, {777, true, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Format);
    TRecordingIO io;
    if (c.Succeeds) io.Behaviour = SucceedingReader;
    TMemoryStream m;
    io.ParamsFromStreamFormat(Fill(m, Bytes(64, 0)), c.Format);
    EXPECT_EQ(io.Types(), c.Reader ? std::vector<int32_t>{c.Reader} : std::vector<int32_t>{});
    // Success needs both a reader for the format and a read that does not fail. Format 21 has a
    // reader for full stream loads but none on this route, so it fails whatever Behaviour does.
    const bool ok = c.Succeeds && c.Reader;
    EXPECT_EQ(io.Aborting(), !ok);
    EXPECT_EQ(io.Params().FileType, ok ? c.Format : 0);
    EXPECT_EQ(io.Finished, 1);
    if (c.Reader) {
      EXPECT_TRUE(io.Calls[0].Preview);
      EXPECT_EQ(io.Calls[0].HadBitmap, c.HasBitmap);
    }
  }
  EXPECT_TRUE(TImageIO().IEBitmap()->IsEmpty());
}

namespace {
// Filled during the read, so a test can tell what was in Params beforehand from what the load sets
// later. Both keep their values until the next PluginRead.
std::string g_NameAtRead;
int32_t g_TypeAtRead = 0;

// Accepts only streams that start with "FAKE" and reports refusal through the abort flag.
// Parameters-only reads are refused as well, before the bitmap is touched.
void PluginRead(TStream& Stream, TIEBitmap* Bitmap, TIOParamsVals& Params, TProgressRec& Progress, bool Preview) {
  g_NameAtRead = Params.FileName;
  g_TypeAtRead = Params.FileType;
  uint8_t b[4] = {};
  if (Stream.Read(b, 4) != 4 || std::memcmp(b, "FAKE", 4) != 0 || Preview) {
    *Progress.Aborting = true;
    return;
  }
  Bitmap->Allocate(3, 2, ie24RGB);
}
void ThrowingRead(TStream&, TIEBitmap*, TIOParamsVals&, TProgressRec&, bool) { throw Exception("plug-in failed"); }
// Leaves the stream four bytes further on. The load has to rewind before calling PluginRead, which
// expects the same mark again.
bool PluginTry(TStream& Stream, int32_t) {
  uint8_t b[4] = {};
  return Stream.Read(b, 4) == 4 && std::memcmp(b, "FAKE", 4) == 0;
}

// Adds a row whose loads go to Read instead of ReadBuiltinFormat. Extensions may list several,
// separated by semicolons. A null Try leaves the row reachable by extension or type but not by
// content, and a null Read makes it unable to load. The registry owns the row after the move.
void RegisterPluginRow(int32_t Type, const char* Extensions, TIEReadImageStream Read, TIETryImageStream Try) {
  auto row = std::make_unique<TIEFileFormatInfo>();
  row->FileType = Type;
  row->FullName = "Test format";
  row->Extensions = Extensions;
  row->InternalFormat = false;
  row->ReadFunction = Read;
  row->TryFunction = Try;
  RegisterFormatInfo(std::move(row));
}
}  // namespace

TEST_F(LoadDispatch, PluginPath) {
  RegisterPluginRow(4096, "FAK", PluginRead, PluginTry);
  RegisterPluginRow(4097, "THR", ThrowingRead, nullptr);
  RegisterPluginRow(4098, "NOR", nullptr, nullptr);
  const Bytes fake = Text("FAKE") + Bytes(40, 1);

  {  // By extension: the file name and type are in Params before the read.
    TRecordingIO io;
    const std::string path = File("x.FAK", fake);
    io.LoadFromFile(path);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(g_NameAtRead, path);
    EXPECT_EQ(g_TypeAtRead, 4096);
    EXPECT_EQ(io.Params().FileName, path);
    EXPECT_EQ(io.Params().FileType, 4096);
    EXPECT_EQ(io.IEBitmap()->Width(), 3);
    EXPECT_EQ(io.Finished, 1);
    EXPECT_TRUE(io.Calls.empty());
  }
  {  // A failing read.
    TRecordingIO io;
    // The lower-case name still finds the "FAK" row, but the content lacks the mark, so PluginRead
    // sets the abort flag.
    io.LoadFromFile(File("bad.fak", Bytes(40, 1)));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Finished, 1);
  }
  {  // A read that raises: a failed load by extension, an exception by file type.
    TRecordingIO io;
    const std::string path = File("x.thr", fake);
    EXPECT_NO_THROW(io.LoadFromFile(path));
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Finished, 1);
    EXPECT_THROW(io.LoadFromFileFormat(path, 4097), Exception);
    // The count rises from 1 to 2 on the same component: the finish event comes even when the
    // exception goes on to the caller.
    EXPECT_EQ(io.Finished, 2);
  }
  {  // A row that cannot read.
    TRecordingIO io;
    io.LoadFromFile(File("x.nor", fake));
    EXPECT_TRUE(io.Aborting());
    // The type stays 0, so such a row ends the load the way an unknown extension does.
    EXPECT_EQ(io.Params().FileType, 0);
    EXPECT_EQ(io.Finished, 1);
  }
  {  // A missing file raises before anything finishes.
    TRecordingIO io;
    EXPECT_THROW(io.LoadFromFile(fDir.File("missing.fak")), EFOpenError);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Finished, 0);
  }
  {  // By content, through the row's test: no file name.
    TRecordingIO io;
    TMemoryStream m;
    io.LoadFromStream(Fill(m, fake));
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, 4096);
    EXPECT_EQ(io.Params().FileName, "");
    EXPECT_EQ(io.Finished, 1);
  }
  {  // By detection of the file.
    TRecordingIO io;
    // No row claims "bin", so only PluginTry can lead to type 4096.
    io.LoadFromFileAuto(File("fake.bin", fake));
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.Params().FileType, 4096);
  }
  {  // Parameters only, through the row.
    TRecordingIO io;
    TMemoryStream m;
    io.ParamsFromStreamFormat(Fill(m, fake), 4096);
    EXPECT_TRUE(io.Aborting());  // this reader refuses parameter-only reads
    EXPECT_EQ(io.Params().FileType, 0);
  }
}

// Camera RAW files go to the format the "RAW" extension belongs to once the built-in row is gone.
TEST_F(LoadDispatch, CameraRawThroughThePlugin) {
  const std::string path = File("photo.raw", Text("FAKE") + Bytes(40, 1));
  {
    TRecordingIO io;
    io.LoadFromFileRAW(path);
    EXPECT_TRUE(io.Aborting());
    EXPECT_EQ(io.Finished, 1);
  }
  // Has to come before the load below: while the built-in row is present the same file fails, as
  // the block above shows.
  UnregisterFormatInfo(ioRAW);
  RegisterPluginRow(4096, "CRW;RAW", PluginRead, nullptr);
  TRecordingIO io;
  io.LoadFromFileRAW(path);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.Params().FileType, 4096);
  EXPECT_EQ(io.Params().FileName, path);
  EXPECT_EQ(io.Finished, 1);
}

// A side of -1 is derived: both from the metafile, or one from the other by the metafile's
// proportions, so 200 x 100 at width 400 gives 400 x 200. If a side exceeds the limit of 8000,
// both shrink by one factor and fractions are cut: 9000 x 10 becomes 8000 x 8, since 10 * 8000 /
// 9000 is 8.9. When both sides are given the metafile's proportions are ignored. A zero side, or a
// metafile side below 1, is refused.
TEST(MetafileDrawSize, Sizes) {
  const struct {
    int32_t MetaWidth, MetaHeight, Width, Height;
    bool Ok;
    int32_t OutWidth, OutHeight;
  } cases[] = {
      {20000, 5000, -1, -1, true, 8000, 2000},
      {5000, 20000, -1, -1, true, 2000, 8000},
      {100, 50, -1, -1, true, 100, 50},
      {200, 100, 400, -1, true, 400, 200},
      {200, 100, -1, 50, true, 100, 50},
      {200, 100, 30, 40, true, 30, 40},
      {200, 100, 9000, 10, true, 8000, 8},
      {3, 100000, 5, -1, true, 1, 8000},  // the narrow side stays at least 1 pixel
      {2147483647, 1, -1, -1, true, 8000, 1},
      {1, 2147483647, 2147483647, -1, true, 1, 8000},  // a side computed past 32 bits
      {2147483647, 1, -1, 2147483647, true, 8000, 1},
      {3000, 2000, 2147483647, 2147483647, true, 8000, 8000},
      {0, 100, -1, -1, false, 0, 0},
      {100, -5, -1, -1, false, 0, 0},
      {100, 100, 0, -1, false, 0, 0},
      {100, 100, 50, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.MetaWidth) + "x" + std::to_string(c.MetaHeight) + " at " +
                 std::to_string(c.Width) + "x" + std::to_string(c.Height));
    // The refused cases expect 0 x 0, so a refusal must not leave a half-computed size here.
    int32_t w = 0, h = 0;
    EXPECT_EQ(MetafileDrawSize(c.MetaWidth, c.MetaHeight, c.Width, c.Height, 8000, w, h), c.Ok);
    EXPECT_EQ(w, c.OutWidth);
    EXPECT_EQ(h, c.OutHeight);
  }
}

// The main road: a JPEG file found by its name and content, loaded through the dispatch, becomes a
// PDF page that passes qpdf and shows the picture.
TEST_F(LoadDispatch, JpegFileBecomesAPdfPage) {
  const std::string ppm = fDir.File("src.ppm");
  // A binary PPM of 40 x 30 in which pixel (x, y) is red 6x, green 8y, blue 120. The largest
  // values are 234 and 232, so no byte wraps.
  std::string pnm = "P6\n40 30\n255\n";
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) pnm += {char(x * 6), char(y * 8), char(120)};
  testutil::WriteFileBytes(ppm, pnm);
  const std::string jpg = fDir.File("photo.JPG");
  // Uses the external cjpeg tool. Quality 95 keeps the colours close enough for the tolerance of 6
  // in the pixel checks below.
  ASSERT_EQ(testutil::RunCommand("cjpeg -quality 95 -outfile " + testutil::ShellQuote(jpg) + " " +
                                 testutil::ShellQuote(ppm)).ExitCode, 0);
  EXPECT_EQ(DetectFileType(jpg, true), 3);
  TImageIO io;
  int32_t finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  io.LoadFromFile(jpg);
  // Stops here on failure, because the checks below read pixels through the row pointer.
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(io.Params().FileType, 3);
  EXPECT_EQ(io.IEBitmap()->Width(), 40);
  EXPECT_EQ(io.IEBitmap()->Height(), 30);
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie24RGB);
  const auto* row = static_cast<const uint8_t*>(io.IEBitmap()->ScanLine(10));
  EXPECT_NEAR(row[3 * 20 + 2], 120, 6);  // red of pixel (20, 10)
  EXPECT_NEAR(row[3 * 20 + 1], 80, 6);   // green
  EXPECT_NEAR(row[3 * 20 + 0], 120, 6);  // blue
  // Must be set before saving. It makes the page hold its picture as JPEG data, which the
  // pdfimages listing then has to show.
  io.Params().PDF_Compression = ioPDF_JPEG;
  const std::string pdf = fDir.File("photo.pdf");
  io.SaveToFile(pdf);
  ASSERT_FALSE(io.Aborting());
  EXPECT_EQ(testutil::QpdfCheck(pdf), "");
  const auto info = testutil::RunCommand("pdfimages -list " + testutil::ShellQuote(pdf));
  EXPECT_NE(info.Output.find("jpeg"), std::string::npos) << info.Output;
}
