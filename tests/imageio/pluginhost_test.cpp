// The reader plug-in host against the fake plug-in (tests/fakeplugin) in its variants.
#include "imageio/pluginhost.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <thread>

#include "imageio/imageio.h"
#include "imaging/helpers.h"
#include "testutil.h"

namespace {

std::string TestFolder() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return ExtractFilePathW(std::string_view(buf, size_t(n > 0 ? n : 0)));
}

class PluginHost : public ::testing::Test {
 protected:
  void TearDown() override { UnloadIOPlugins(); }

  // A fake plug-in's own counters, through a second reference to the loaded module.
  template <typename F>
  static F FakeExport(const char* Name) {
    void* lib = dlopen((TestFolder() + "fakeplugin1.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return nullptr;
    auto f = reinterpret_cast<F>(dlsym(lib, Name));
    dlclose(lib);
    return f;
  }
};

// One read through the row's read function, as the load dispatch makes it.
struct ReadResult {
  TIEBitmap Bitmap;
  TIOParamsVals Params;
  std::atomic<bool> Aborting{false};
  std::vector<int32_t> Progress;
};

void Read(ReadResult& r, int32_t FileType, const std::string& Extra, const std::vector<uint8_t>& Input,
          bool Preview = false) {
  TIEMemStream stream(Input.data(), int64_t(Input.size()));
  r.Params.FileType = FileType;
  r.Params.RAW_ExtraParams = Extra;
  TProgressRec progress;
  progress.Aborting = &r.Aborting;
  progress.fOnProgress = [&r](void*, int32_t per) { r.Progress.push_back(per); };
  PluginReadImage(stream, &r.Bitmap, r.Params, progress, Preview);
}

const std::vector<uint8_t> kFakeInput = {'F', 'A', 'K', 'E', 1, 2, 3, 4};

TEST_F(PluginHost, RegistersEachFormatOfAModule) {
  EXPECT_EQ(LoadIOPluginLibrary("fakeplugin1.dll"), 4098);  // ".dll" names the module in our folder
  ASSERT_EQ(IOPlugins.size(), 3u);
  struct Row {
    int32_t type;
    const char* name;
    const char* ext;
    bool write;
  } rows[] = {{4096, "Fake Format 0", "fk0", false}, {4097, "Fake Format 1", "fk1", true},
              {4098, "Fake Format 2", "fk2", false}};
  for (const Row& row : rows) {
    const TIEFileFormatInfo* info = FormatInfoByType(row.type);
    ASSERT_NE(info, nullptr) << row.type;
    EXPECT_EQ(info->FullName, row.name);
    EXPECT_EQ(FileTypeOfExtension(row.ext), row.type);
    EXPECT_FALSE(info->InternalFormat);
    EXPECT_TRUE(info->ReadFunction && info->TryFunction);
    EXPECT_EQ(info->WriteFunction != nullptr, row.write) << row.type;
    EXPECT_NE(FindIOPlugin(row.type), nullptr);
  }
  // The same file name again, wherever it lies, loads nothing.
  EXPECT_TRUE(IsIOPluginLoaded("/elsewhere/fakeplugin1.dll"));
  EXPECT_EQ(LoadIOPluginLibrary(TestFolder() + "fakeplugin1.dll"), 0);
  EXPECT_EQ(IOPlugins.size(), 3u);

  // Shut-down removes the rows and drops every reference to the module (it was loaded three times).
  UnloadIOPlugins();
  EXPECT_EQ(FormatInfoByType(4096), nullptr);
  EXPECT_EQ(FindIOPlugin(4096), nullptr);
  EXPECT_EQ(dlopen((TestFolder() + "fakeplugin1.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(PluginHost, ModulesThatRegisterLessOrNothing) {
  struct Case {
    const char* file;
    int32_t result;
    size_t records;
    const char* ext;
  } cases[] = {
      {"fakeplugin2.so", 0, 0, nullptr},        // an export missing
      {"fakeplugin3.so", 4096, 1, "fz0"},       // a count of 0: format 0 only
      {"fakeplugin4.so", 4096, 1, "fn1"},       // format 0 has no texts and is skipped
      {"no-such-plugin.dll", 0, 0, nullptr},    // no module
      {"/usr/lib/no-such-plugin.so", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadIOPluginLibrary(c.file), c.result) << c.file;
    EXPECT_EQ(IOPlugins.size(), c.records) << c.file;
    if (c.ext) {
      EXPECT_EQ(FileTypeOfExtension(c.ext), 4096) << c.file;
    }
    UnloadIOPlugins();
  }
}

TEST_F(PluginHost, LockedFormatsNeverOverlapAndUnlockedOnesMay) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin1.so"), 4098);
  auto reset = FakeExport<void (*)()>("Fake_Reset");
  auto maxInside = FakeExport<int (*)()>("Fake_MaxInside");
  ASSERT_TRUE(reset && maxInside);
  auto runTwo = [&](int32_t type) {
    reset();
    std::latch start(2);
    auto worker = [&] {
      ReadResult r;
      start.arrive_and_wait();
      Read(r, type, "sleep", kFakeInput);
      EXPECT_FALSE(r.Aborting);
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    return maxInside();
  };
  EXPECT_EQ(runTwo(4096), 1);  // capability 1: serialised
  int overlap = 0;
  for (int attempt = 0; attempt < 5 && overlap < 2; ++attempt) overlap = runTwo(4098);
  EXPECT_EQ(overlap, 2);  // capability 257: no lock
}

TEST_F(PluginHost, PixelsLandInTheImageFormat) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin1.so"), 4098);
  // The fake's bytes are 3, 10, 17, 24, ... from the first row on.
  struct Case {
    const char* extra;
    bool native;
    TIEPixelFormat format;
    int32_t bits, samples;
    std::vector<uint8_t> firstBytes;
  } cases[] = {
      {"fmt=5", false, ie24RGB, 8, 3, {17, 10, 3, 38, 31, 24}},  // red, green, blue become blue, green, red
      {"fmt=3", false, ie24RGB, 8, 1, {3, 3, 3, 10, 10, 10}},    // grey converted
      {"fmt=3", true, ie8g, 8, 1, {3, 10, 17}},                   // grey kept
      {"fmt=8", true, ie48RGB, 16, 3, {10, 3, 24, 17}},           // 16-bit samples byte-swapped
      {"fmt=1 w=16 h=2", false, ie1g, 1, 1, {3, 10}},             // bits copied as they are
  };
  for (const Case& c : cases) {
    ReadResult r;
    r.Params.IsNativePixelFormat = c.native;
    Read(r, 4096, c.extra, kFakeInput);
    ASSERT_FALSE(r.Aborting) << c.extra;
    EXPECT_EQ(r.Bitmap.PixelFormat(), c.format) << c.extra;
    EXPECT_EQ(r.Bitmap.Width(), r.Params.Width);
    EXPECT_EQ(r.Params.OriginalWidth, 2 * r.Params.Width);
    EXPECT_EQ(r.Params.BitsPerSample, c.bits) << c.extra;
    EXPECT_EQ(r.Params.SamplesPerPixel, c.samples) << c.extra;
    const auto* row = static_cast<const uint8_t*>(r.Bitmap.ScanLine(0));
    EXPECT_EQ(std::vector<uint8_t>(row, row + c.firstBytes.size()), c.firstBytes) << c.extra;
    EXPECT_EQ(r.Progress, std::vector<int32_t>{50}) << c.extra;
  }
  // The second row starts where the first one ended in the plug-in's buffer (4 pixels x 3 bytes).
  ReadResult r;
  Read(r, 4096, "fmt=5", kFakeInput);
  EXPECT_EQ(static_cast<const uint8_t*>(r.Bitmap.ScanLine(1))[2], uint8_t(12 * 7 + 3));
}

TEST_F(PluginHost, EncodedResultIsDecodedAsAFileOfItsOwn) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin1.so"), 4098);
  const std::vector<uint8_t> jpeg = testutil::ReadFileBytes(testutil::DataFile("raw/preview.jpg"));
  // Format 4096 is locked: decoding the result runs every content test, this format's too, on the
  // same thread while the lock is held.
  ReadResult r;
  Read(r, 4096, "fmt=0", jpeg);
  ASSERT_FALSE(r.Aborting);
  EXPECT_EQ(r.Bitmap.Width(), 80);
  EXPECT_EQ(r.Bitmap.Height(), 60);
  EXPECT_EQ(r.Params.FileType, ioJPEG);  // the JPEG's record replaced the caller's
  EXPECT_EQ(r.Params.Width, 80);

  // A JPEG that does not decode, or an encoded image of no bytes, fails the read.
  std::vector<uint8_t> broken(jpeg.begin(), jpeg.begin() + 200);
  for (const auto& [input, extra] : {std::pair{broken, "fmt=0"}, std::pair{jpeg, "fmt=0 zero"}}) {
    ReadResult bad;
    Read(bad, 4096, extra, input);
    EXPECT_TRUE(bad.Aborting) << extra;
    EXPECT_EQ(bad.Params.FileType, 4096) << extra;  // the caller's record stays
  }
}

TEST_F(PluginHost, NonsenseFromThePluginFailsTheRead) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin1.so"), 4098);
  for (const char* extra : {"short", "nodata", "fmt=0 nolength", "fmt=42", "fmt=-1", "w=-5", "w=0",
                            "fmt=5 w=99999 h=99999", "fmt=7 short", "fmt=1 w=9 h=1 short"}) {
    ReadResult r;
    Read(r, 4096, extra, kFakeInput);
    EXPECT_TRUE(r.Aborting) << extra;
  }
  // A read for a type without a plug-in does nothing and reports nothing.
  ReadResult none;
  Read(none, ioPNG, "", kFakeInput);
  EXPECT_FALSE(none.Aborting);
  EXPECT_TRUE(none.Bitmap.IsEmpty());
}

// A plug-in may leave out the buffer length for pixels (the host knows what the rows need); an
// encoded image cannot be read without it.
TEST_F(PluginHost, BufferLengthIsNeededOnlyForEncodedImages) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin5.so"), 4098);
  const std::vector<uint8_t> jpeg = testutil::ReadFileBytes(testutil::DataFile("raw/preview.jpg"));
  struct Case {
    const char* extra;
    const std::vector<uint8_t>* input;
    bool fails;
    int32_t width;
    std::vector<uint8_t> firstBytes;
  } cases[] = {
      {"fmt=5", &kFakeInput, false, 4, {17, 10, 3, 38, 31, 24}},
      {"fmt=1 w=16 h=2", &kFakeInput, false, 16, {3, 10}},
      {"fmt=3 w=5 h=2", &kFakeInput, false, 5, {3, 3, 3, 10, 10, 10}},
      {"fmt=0", &jpeg, false, 80, {}},
      {"fmt=0 nolength", &jpeg, true, 0, {}},
  };
  for (const Case& c : cases) {
    ReadResult r;
    Read(r, 4096, c.extra, *c.input);
    EXPECT_EQ(bool(r.Aborting), c.fails) << c.extra;
    if (c.fails) continue;
    ASSERT_EQ(r.Bitmap.Width(), c.width) << c.extra;
    const auto* row = static_cast<const uint8_t*>(r.Bitmap.ScanLine(0));
    EXPECT_EQ(std::vector<uint8_t>(row, row + c.firstBytes.size()), c.firstBytes) << c.extra;
  }

  // And through the load/save component, by the file's extension.
  testutil::TempDir dir;
  const std::string path = dir.File("pixels.fk0");
  testutil::WriteFileBytes(path, kFakeInput);
  TImageIO io;
  io.Params().RAW_ExtraParams = "fmt=5 w=6 h=5";
  io.LoadFromFile(path);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 6);
  EXPECT_EQ(io.IEBitmap()->Height(), 5);
  EXPECT_EQ(static_cast<const uint8_t*>(io.IEBitmap()->ScanLine(4))[2], uint8_t(4 * 18 * 7 + 3));
}

TEST_F(PluginHost, PreviewFillsOnlyTheParameters) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin1.so"), 4098);
  ReadResult r;
  Read(r, 4096, "fmt=8 w=7 h=5", kFakeInput, true);
  EXPECT_FALSE(r.Aborting);
  EXPECT_TRUE(r.Bitmap.IsEmpty());
  EXPECT_EQ(r.Params.Width, 7);
  EXPECT_EQ(r.Params.Height, 5);
  EXPECT_EQ(r.Params.OriginalWidth, 14);
  EXPECT_EQ(r.Params.OriginalHeight, 10);
  EXPECT_EQ(r.Params.BitsPerSample, 16);
  EXPECT_EQ(r.Params.SamplesPerPixel, 3);
}

TEST_F(PluginHost, ParameterCallbacks) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin1.so"), 4098);
  // The fake copies the record's value of a key into RAW_Camera.
  ReadResult r;
  r.Params.RAW_UseCameraWB = true;
  Read(r, 4096, "echo=raw_usecamerawb", kFakeInput);
  EXPECT_EQ(r.Params.RAW_Camera, "1");

  // A long value is cut to the buffer, zero byte included, never inside a character.
  ReadResult longValue;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xC3\xA9";  // "e" with an accent, two bytes
  longValue.Params.XMP_Info = text;
  Read(longValue, 4096, "echo=XMP_INFO", kFakeInput);
  EXPECT_EQ(longValue.Params.RAW_Camera.size(), 4094u);
  EXPECT_EQ(longValue.Params.RAW_Camera, text.substr(0, 4094));

  // The content test has no record: getparam leaves the plug-in's buffer alone. The stream
  // position is kept.
  auto tryParam = FakeExport<const char* (*)()>("Fake_TryParam");
  ASSERT_TRUE(tryParam);
  TIEMemStream yes(kFakeInput.data(), int64_t(kFakeInput.size()));
  EXPECT_TRUE(PluginTryImage(yes, 4096));
  EXPECT_EQ(yes.Position(), 0);
  EXPECT_STREQ(tryParam(), "untouched");
  const uint8_t other[] = {'N', 'O', 'P', 'E', 0};
  TIEMemStream no(other, sizeof other);
  no.SetPosition(1);
  EXPECT_FALSE(PluginTryImage(no, 4096));
  EXPECT_EQ(no.Position(), 1);
  EXPECT_FALSE(PluginTryImage(no, ioPNG));
}

TEST_F(PluginHost, WriteHandsOverRowsFromTheTopAsRedGreenBlue) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin1.so"), 4098);
  TIEBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(2, 2, ie24RGB));
  for (int32_t y = 0; y < 2; ++y) {
    auto* row = static_cast<uint8_t*>(bitmap.ScanLine(y));
    for (int i = 0; i < 6; ++i) row[i] = uint8_t(10 * y + i);  // blue, green, red
  }
  TMemoryStream out;
  TIOParamsVals params;
  params.FileType = 4097;  // the format with a writer
  std::atomic<bool> aborting{true};
  TProgressRec progress;
  progress.Aborting = &aborting;
  PluginWriteImage(out, &bitmap, params, progress);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(out.Bytes(), (std::vector<uint8_t>{2, 1, 0, 5, 4, 3, 12, 11, 10, 15, 14, 13}));
}

TEST_F(PluginHost, LoadDispatchReadsPluginFiles) {
  ASSERT_EQ(LoadIOPluginLibrary("fakeplugin1.so"), 4098);
  testutil::TempDir dir;
  const std::string file = dir.File("picture.fk2");
  testutil::WriteFileBytes(file, kFakeInput);
  TImageIO io;
  io.Params().RAW_ExtraParams = "fmt=5 w=6 h=2";
  io.LoadFromFile(file);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 6);
  EXPECT_EQ(io.Params().FileName, file);
  // The content tests of the plug-in rows recognise the fake's files by content.
  TIEMemStream stream(kFakeInput.data(), int64_t(kFakeInput.size()));
  EXPECT_EQ(DetectStreamType(stream), 4096);
}

}  // namespace
