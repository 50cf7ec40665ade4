// The camera RAW plug-in (plugins/rawplugin) through the host, against LibRaw's own tools
// (raw-identify, dcraw_emu) on the DNG fixtures of tests/data/make_raw_fixtures.py.
#include <gtest/gtest.h>

#include <random>

#include "imageio/imageio.h"
#include "imageio/pluginhost.h"
#include "imaging/helpers.h"
#include "orientation.h"
#include "testutil.h"

namespace {

// Every test starts with the plug-in's format registered and ends with the registry built anew, so
// the tests do not depend on their order.
class RawPlugin : public ::testing::Test {
 protected:
  // As the main window does at start-up: the built-in row goes, the plug-in comes.
  void SetUp() override {
    UnregisterFormatInfo(ioRAW);
    // The load returns the last type number it registered, or 0 when nothing was loaded, so the
    // range check below stops a test whose module is not there.
    fType = LoadIOPluginLibrary("rawplugin.dll");
    ASSERT_GE(fType, ioPluginFirst) << "rawplugin.so lies beside the test executable";
  }
  void TearDown() override {
    UnloadIOPlugins();
    // SetUp took the ioRAW row out of the registry that the whole process shares; without this
    // rebuild, later tests in the same executable would run without it.
    BuildFormatRegistry();
  }
  // The number the host gave the plug-in's format, set anew by each SetUp. The tests pass this on
  // instead of a fixed number.
  int32_t fType = 0;
};

std::string Fixture(const std::string& name) { return testutil::DataFile("raw/" + name); }

// A size of 0 x 0 means that the file could not be read as a PPM; callers check the width before
// they compare pixels.
struct Ppm {
  int32_t Width = 0, Height = 0;
  std::vector<uint8_t> Rgb;
};

// Accepts only binary PPM with 8-bit samples; anything else gives the empty Ppm.
Ppm ReadPpm(const std::string& path) {
  const std::vector<uint8_t> bytes = testutil::ReadFileBytes(path);
  Ppm p;
  int maxval = 0, consumed = 0;
  // The copy into a string gives sscanf a terminated text, and 64 bytes are enough for the short
  // header, so the pixels are not copied twice.
  const std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
  // %n stores the number of characters read but does not count as a conversion, hence 3 and not 4.
  if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &p.Width, &p.Height, &maxval, &consumed) != 3 || maxval != 255)
    return Ppm{};
  // One whitespace byte separates the header from the pixels. For "P6 64 48 255" and a newline,
  // consumed is 12 and the pixels start at byte 13.
  p.Rgb.assign(bytes.begin() + consumed + 1, bytes.end());
  return p;
}

// The image's pixels as red, green, blue rows.
std::vector<uint8_t> RgbOf(TIEBitmap& b) {
  std::vector<uint8_t> out;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    // Assumes three bytes a pixel in the order blue, green, red, so the bitmap must be ie24RGB.
    // Going through ScanLine for each row and stopping at the width keeps padding at the row ends
    // out of the result, which can then be compared with PPM data directly.
    for (int32_t x = 0; x < b.Width(); ++x) out.insert(out.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  return out;
}

TEST_F(RawPlugin, RegistersOneFormat) {
  const TIEFileFormatInfo* row = FormatInfoByType(fType);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->FullName, "Camera RAW");
  EXPECT_EQ(row->Extensions, "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2;DNG");
  EXPECT_EQ(row->WriteFunction, nullptr);
  EXPECT_EQ(FileTypeOfExtension("dng"), fType);
  EXPECT_EQ(DetectFileType(Fixture("tiny.dng"), false), fType);
}

TEST_F(RawPlugin, SizeMakeAndModelAgreeWithRawIdentify) {
  const auto id = testutil::RunCommand("raw-identify -v " + testutil::ShellQuote(Fixture("tiny.dng")));
  ASSERT_EQ(id.ExitCode, 0) << id.Output;
  // "Camera: <make> <model> ID: ..." and "Output size:   <w> x <h>".
  const size_t camera = id.Output.find("Camera: "), cameraEnd = id.Output.find(" ID:", camera);
  const size_t size = id.Output.find("Output size:");
  ASSERT_TRUE(camera != std::string::npos && cameraEnd != std::string::npos && size != std::string::npos);
  int32_t width = 0, height = 0;
  // A space in the format matches a run of blanks of any length, so the tool's column padding does
  // not matter.
  ASSERT_EQ(std::sscanf(id.Output.c_str() + size, "Output size: %d x %d", &width, &height), 2);
  // The parameters-only read and the full load must fill the record alike; they differ only in
  // whether the bitmap gets pixels.
  for (bool preview : {true, false}) {
    TImageIO io;
    if (preview) {
      TIEWideFileStream file(Fixture("tiny.dng"), fmOpenRead);
      io.ParamsFromStreamFormat(file, fType);
    } else {
      io.LoadFromFile(Fixture("tiny.dng"));
    }
    ASSERT_FALSE(io.Aborting());
    // 8 is the length of "Camera: ", so the substring runs from the make up to the blank before
    // "ID:".
    EXPECT_EQ(io.Params().EXIF_Make + " " + io.Params().EXIF_Model, id.Output.substr(camera + 8, cameraEnd - camera - 8));
    EXPECT_EQ(io.Params().Width, width);
    EXPECT_EQ(io.Params().Height, height);
    EXPECT_EQ(io.Params().OriginalWidth, 64);
    EXPECT_EQ(io.Params().SamplesPerPixel, 3);
    EXPECT_EQ(io.IEBitmap()->Width(), preview ? 0 : 64);
  }
}

TEST_F(RawPlugin, PixelsEqualDcrawEmuWithTheSameOptions) {
  struct Case {
    const char* name;
    // Must ask for the same development as args does. A case that sets nothing relies on the
    // record's defaults, which here have to mean bilinear interpolation.
    std::function<void(TIOParamsVals&)> set;
    const char* args;
  } cases[] = {
      {"bilinear", [](TIOParamsVals&) {}, "-q 0"},
      {"AHD, camera white balance", [](TIOParamsVals& p) {
         p.RAW_QuickInterpolate = false;
         p.RAW_UseCameraWB = true;
       }, "-q 3 -w"},
      {"half size, four colours, brighter, automatic white balance", [](TIOParamsVals& p) {
         // These four settings correspond, in order, to -h, -f, -b 1.5 and -a. Halving also
         // changes the picture's size, which the width and height checks below cover.
         p.RAW_HalfSize = true;
         p.RAW_FourColorRGB = true;
         p.RAW_Bright = 1.5;
         p.RAW_UseAutoWB = true;
       }, "-q 0 -h -f -b 1.5 -a"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    // The tool writes its result next to its input, as in.dng.ppm, so it works on a copy and the
    // fixture folder stays as it was.
    const std::string input = dir.File("in.dng");
    testutil::WriteFileBytes(input, testutil::ReadFileBytes(Fixture("tiny.dng")));
    // Gamma 0.5 is the curve "-g 2 0" exactly (LibRaw's tool stores the inverse of a float).
    const auto run = testutil::RunCommand(std::string("dcraw_emu -g 2 0 ") + c.args + " " + testutil::ShellQuote(input));
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const Ppm expected = ReadPpm(input + ".ppm");
    ASSERT_GT(expected.Width, 0) << c.name;

    TImageIO io;
    io.Params().RAW_Gamma = 0.5;
    c.set(io.Params());
    io.LoadFromFile(Fixture("tiny.dng"));
    ASSERT_FALSE(io.Aborting()) << c.name;
    ASSERT_EQ(io.IEBitmap()->PixelFormat(), ie24RGB);
    EXPECT_EQ(io.IEBitmap()->Width(), expected.Width) << c.name;
    EXPECT_EQ(io.IEBitmap()->Height(), expected.Height) << c.name;
    EXPECT_TRUE(RgbOf(*io.IEBitmap()) == expected.Rgb) << c.name;
  }
}

TEST_F(RawPlugin, ThumbnailComesFromTheEmbeddedPreview) {
  for (const char* name : {"tiny.dng", "tiny_jpegthumb.dng"}) {
    TImageIO io;
    io.Params().SetGetThumbnail(true);
    // Any text will do: the check below wants the caller's value back unchanged after a thumbnail
    // read.
    io.Params().RAW_ExtraParams = "kept";
    io.LoadFromFile(Fixture(name));
    ASSERT_FALSE(io.Aborting()) << name;
    EXPECT_EQ(io.IEBitmap()->Width(), 16) << name;
    EXPECT_EQ(io.IEBitmap()->Height(), 12) << name;
    EXPECT_EQ(io.Params().RAW_ExtraParams, "kept");
    // The script's preview: red 16 x, green 20 y, blue 128 (the JPEG one within its loss).
    const std::vector<uint8_t> rgb = RgbOf(*io.IEBitmap());
    // Pixel x = 3, y = 5 of the 16 pixel wide preview, byte 249. Its expected colour is red 16 * 3
    // = 48, green 20 * 5 = 100 and blue 128.
    const size_t at = (5 * 16 + 3) * 3;
    EXPECT_NEAR(rgb[at], 48, 6) << name;
    EXPECT_NEAR(rgb[at + 1], 100, 6) << name;
    EXPECT_NEAR(rgb[at + 2], 128, 6) << name;
  }
}

TEST_F(RawPlugin, AbortFromTheProgressHandlerStopsTheDevelopment) {
  auto run = [](bool abort, int& calls) {
    TImageIO io;
    io.OnProgress = [&](void*, int32_t) {
      ++calls;
      // Raised from inside the callback, while the load is still running; the handler may be
      // called again before the flag is noticed, which is why the calls are counted and not
      // expected to be exactly one.
      if (abort) io.SetAborting(true);
    };
    io.LoadFromFile(Fixture("tiny.dng"));
    return io.Aborting();
  };
  int full = 0, stopped = 0;
  EXPECT_FALSE(run(false, full));
  EXPECT_TRUE(run(true, stopped));
  // Integer division: if the stopped run made one call, the full run must have made at least four
  // for this to hold.
  EXPECT_LT(stopped, full / 2);  // LibRaw stopped at the first stage that saw the flag
}

TEST_F(RawPlugin, ContentTestKnowsRawAndKeepsThePosition) {
  testutil::TempDir dir;
  // A fixed seed gives the same bytes in every run, so the result for the random case cannot
  // change from run to run.
  std::mt19937 rng(27);
  std::vector<uint8_t> random(4096);
  for (auto& b : random) b = uint8_t(rng());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool raw;
  } cases[] = {
      {"DNG", testutil::ReadFileBytes(Fixture("tiny.dng")), true},
      {"JPEG", testutil::ReadFileBytes(Fixture("preview.jpg")), false},
      {"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0}, false},
      {"empty", {}, false},
      {"random", random, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> padded(3, 0);  // the test starts where the stream stands
    padded.insert(padded.end(), c.bytes.begin(), c.bytes.end());
    TIEMemStream stream(padded.data(), int64_t(padded.size()));
    // In the "empty" case this is the end of the stream, so the content test finds nothing to read
    // and must still answer false.
    stream.SetPosition(3);
    EXPECT_EQ(PluginTryImage(stream, fType), c.raw) << c.name;
    EXPECT_EQ(stream.Position(), 3) << c.name;
  }
}

TEST_F(RawPlugin, DamagedFilesNeverCrash) {
  const std::vector<uint8_t> good = testutil::ReadFileBytes(Fixture("tiny.dng"));
  // The seed is fixed, so the round number printed by a failed check is enough to get the same
  // damaged file again.
  std::mt19937 rng(2710);
  int decoded = 0;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> bytes = good;
    // Every third round cuts the file, to anything from 0 bytes to one less than its full size;
    // the others change bytes and keep the length.
    if (i % 3 == 0) {
      bytes.resize(rng() % bytes.size());
    } else {
      // One to eight changes at random places. The XOR value lies between 1 and 255, never 0, so
      // each step really alters its byte.
      for (int n = 1 + int(rng() % 8); n > 0; --n) bytes[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
    }
    TIEMemStream stream(bytes.data(), int64_t(bytes.size()));
    // The answer does not matter here, since a damaged file may or may not still pass as raw; the
    // call only has to return.
    PluginTryImage(stream, fType);
    TIEBitmap bitmap;
    TIOParamsVals params;
    // The host finds the plug-in by this number. For a type without one it does nothing and leaves
    // the abort flag down, which the checks below would take for a success without an image.
    params.FileType = fType;
    std::atomic<bool> aborting{false};
    TProgressRec progress;
    progress.Aborting = &aborting;
    PluginReadImage(stream, &bitmap, params, progress, false);
    if (!aborting) {
      ++decoded;
      EXPECT_FALSE(bitmap.IsEmpty()) << i;  // success means an image
      EXPECT_EQ(bitmap.Width(), params.Width) << i;
    }
  }
  // Makes sure that some damaged files still decoded; otherwise the checks inside the loop would
  // never have run.
  EXPECT_GT(decoded, 0);
}

TEST_F(RawPlugin, UnloadedAndLoadedAgain) {
  // The module stays mapped once loaded (LibRaw's worker threads outlive it), but every record and
  // row goes with UnloadIOPlugins, and a later load reads again.
  TImageIO first;
  first.LoadFromFile(Fixture("tiny.dng"));
  ASSERT_FALSE(first.Aborting());
  UnloadIOPlugins();
  EXPECT_EQ(FormatInfoByType(fType), nullptr);
  EXPECT_FALSE(IsIOPluginLoaded("rawplugin.dll"));
  TImageIO refused;
  // With the plug-in's row gone and the built-in one removed by SetUp, no reader is left for this
  // file.
  refused.LoadFromFile(Fixture("tiny.dng"));
  EXPECT_TRUE(refused.Aborting());
  // After an unload the numbering starts over, so the same module gets the same type number.
  ASSERT_EQ(LoadIOPluginLibrary("rawplugin.dll"), fType);
  TImageIO again;
  again.LoadFromFile(Fixture("tiny.dng"));
  EXPECT_FALSE(again.Aborting());
  EXPECT_EQ(again.IEBitmap()->Width(), 64);
}

}  // namespace

namespace {

// A copy of a fixture whose first directory says orientation N (tag 274 of IFD0).
std::vector<uint8_t> WithOrientation(const std::string& Name, int32_t N) {
  // Only the copy in memory is changed. A file whose first directory has no tag 274 comes back as
  // it was.
  std::vector<uint8_t> b = testutil::ReadFileBytes(Fixture(Name));
  // Reads little-endian values, so the fixture has to be a TIFF structure in that byte order.
  auto get16 = [&](size_t at) { return uint32_t(b[at] | b[at + 1] << 8); };
  // Bytes 4 to 7 of the TIFF header hold the offset of the first directory.
  const size_t ifd = get16(4) | get16(6) << 16;
  for (uint32_t i = 0, n = get16(ifd); i < n; ++i) {
    // A directory is a 2-byte entry count followed by 12-byte entries. With the directory at 8,
    // entry 2 starts at 8 + 2 + 24 = 34 and its value at 42.
    const size_t e = ifd + 2 + 12 * size_t(i);
    // Orientations run from 1 to 8, so writing the low byte of the 16-bit value is enough.
    if (get16(e) == 274) b[e + 8] = uint8_t(N);
  }
  return b;
}


}  // namespace

// The camera's orientation (LibRaw's flip) turns the developed picture as LibRaw's own tool turns
// it, and the embedded preview the same way; the record then describes the upright picture.
TEST_F(RawPlugin, EveryOrientationComesOutUprightLikeDcrawEmu) {
  for (int32_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE("orientation " + std::to_string(n));
    testutil::TempDir dir;
    const std::string input = dir.File("in.dng");
    testutil::WriteFileBytes(input, WithOrientation("tiny.dng", n));
    const auto run = testutil::RunCommand("dcraw_emu -g 2 0 -q 0 " + testutil::ShellQuote(input));
    ASSERT_EQ(run.ExitCode, 0) << run.Output;
    const Ppm expected = ReadPpm(input + ".ppm");
    // Orientations 5 to 8 swap the axes, so the 64 x 48 picture becomes 48 wide. This also proves
    // that the patched tag reached the tool.
    ASSERT_EQ(expected.Width, n >= 5 ? 48 : 64);

    TImageIO io;
    io.Params().RAW_Gamma = 0.5;
    io.Params().SetEnableAdjustOrientation(true);
    io.LoadFromFile(input);
    ASSERT_FALSE(io.Aborting());
    EXPECT_EQ(io.IEBitmap()->Width(), expected.Width);
    EXPECT_EQ(io.IEBitmap()->Height(), expected.Height);
    EXPECT_TRUE(RgbOf(*io.IEBitmap()) == expected.Rgb);
    EXPECT_EQ(io.Params().Width, expected.Width);
    EXPECT_EQ(io.Params().OriginalWidth, expected.Width);
    // 1 means upright: the pixels are already turned, and keeping n here would make a later viewer
    // turn them a second time.
    EXPECT_EQ(io.Params().EXIF_Orientation(), 1);

    // A parameters-only read has no pixels to turn, yet must report the size the upright picture
    // would have.
    TImageIO params;
    params.Params().SetEnableAdjustOrientation(true);
    {
      TIEWideFileStream file(input, fmOpenRead);
      params.ParamsFromStreamFormat(file, fType);
    }
    EXPECT_EQ(params.Params().Width, expected.Width);
    EXPECT_EQ(params.Params().Height, expected.Height);

    // Without adjusting the picture stays as the sensor stored it, and the record says how.
    TImageIO stored;
    stored.LoadFromFile(input);
    EXPECT_EQ(stored.IEBitmap()->Width(), 64);
    EXPECT_EQ(stored.Params().EXIF_Orientation(), n);

    for (const char* name : {"tiny.dng", "tiny_jpegthumb.dng"}) {
      SCOPED_TRACE(name);
      const std::string thumbInput = dir.File(std::string("t-") + name);
      testutil::WriteFileBytes(thumbInput, WithOrientation(name, n));
      TImageIO thumb;
      thumb.Params().SetGetThumbnail(true);
      thumb.Params().SetEnableAdjustOrientation(true);
      thumb.LoadFromFile(thumbInput);
      ASSERT_FALSE(thumb.Aborting());
      const int32_t uw = n >= 5 ? 12 : 16, uh = n >= 5 ? 16 : 12;
      ASSERT_EQ(thumb.IEBitmap()->Width(), uw);
      ASSERT_EQ(thumb.IEBitmap()->Height(), uh);
      // The script's preview: red 16 x, green 20 y, blue 128 (the JPEG one within its loss), at
      // stored pixels away from the edges, found where they land upright.
      for (int32_t y = 0; y < uh; ++y)
        for (int32_t x = 0; x < uw; ++x) {
          // Maps an upright position back to the stored 16 x 12 preview, where the expected colour
          // is known. For orientation 3, a half turn, upright (12, 6) is stored pixel (3, 5), so
          // red 48 and green 100 are expected.
          const auto [sx, sy] = testutil::StoredPixelOf(n, x, y, 16, 12);
          if (!((sx == 3 && sy == 5) || (sx == 12 && sy == 2) || (sx == 5 && sy == 9) || (sx == 10 && sy == 8)))
            continue;
          const TRGB c = thumb.IEBitmap()->Pixels(x, y);
          // Red follows the stored column and green the stored row, so together they reveal a
          // wrong turn or mirroring. Blue is the same everywhere and would show nothing.
          EXPECT_NEAR(c.r, sx * 16, 8) << x << "," << y;
          EXPECT_NEAR(c.g, sy * 20, 8) << x << "," << y;
        }
    }
  }
}
