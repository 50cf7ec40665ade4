#include "codecs/hdphoto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "common/testutil.h"
#include "imaging/iebitmap.h"
#include "imaging/ioparams.h"
#include "imaging/streams.h"

// HD Photo files are made at test time by jxrlib's own encoder (JxrEncApp) from small TIFF and
// PPM sources written below, and compared pixel for pixel with what jxrlib's decoder tool
// (JxrDecApp) writes as TIFF.

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kW = 45, kH = 37;

// Writes the sources: one uncompressed single-strip TIFF per layout (the encoder tool reads only
// plain TIFF), a 16-bit PPM, and a black and white TIFF.
constexpr const char* kMakeSources = R"PY(
import random, struct, sys
W, H = 45, 37
out = sys.argv[1]
def tiff(name, bps, spp, photometric, data, extra=None, w=W, h=H):
    tags = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, spp, None), (259, 3, 1, 1), (262, 3, 1, photometric),
            (273, 4, 1, None), (277, 3, 1, spp), (278, 4, 1, h), (279, 4, 1, len(data))]
    if extra is not None: tags.append((338, 3, 1, extra))
    n = len(tags); ifd = 8; after = ifd + 2 + 12 * n + 4
    bpsAt = after; dataAt = after + (2 * spp if spp > 2 else 0)
    b = bytearray(b'II*\x00' + struct.pack('<I', ifd) + struct.pack('<H', n))
    for tag, typ, count, value in tags:
        if tag == 258:
            value = bpsAt if spp > 2 else (bps | (bps << 16) if spp == 2 else bps)
        if tag == 273: value = dataAt
        b += struct.pack('<HHII', tag, typ, count, value) if typ == 4 or tag == 258 and spp > 2 else struct.pack('<HHIHH', tag, typ, count, value & 0xFFFF, value >> 16)
    b += b'\0\0\0\0'
    if spp > 2: b += struct.pack('<' + 'H' * spp, *([bps] * spp))
    b += data
    open(out + '/' + name, 'wb').write(bytes(b))
def px(x, y, k): return (x * (37 + 13 * k) + y * (11 + 7 * k) + x * y * k) % 256
def px16(x, y, k): return (x * (1400 + 300 * k) + y * (97 + 51 * k) + x * y * 13 * k) % 65536
grey = bytes(px(x, y, 0) for y in range(H) for x in range(W))
tiff('grey.tif', 8, 1, 1, grey)
tiff('grey16.tif', 16, 1, 1, b''.join(struct.pack('<H', px16(x, y, 0)) for y in range(H) for x in range(W)))
tiff('rgb.tif', 8, 3, 2, bytes(px(x, y, k) for y in range(H) for x in range(W) for k in range(3)))
tiff('rgba.tif', 8, 4, 2, bytes(px(x, y, k) for y in range(H) for x in range(W) for k in range(4)), 2)
# The encoder tool takes four samples for colour and alpha, so CMYK comes with alpha.
tiff('cmyka.tif', 8, 5, 5, bytes(px(x, y, k) for y in range(H) for x in range(W) for k in range(5)), 2)
tiff('rgba16.tif', 16, 4, 2, b''.join(struct.pack('<H', px16(x, y, k)) for y in range(H) for x in range(W) for k in range(4)), 2)
bits = bytearray()
for y in range(H):
    row = 0; n = 0
    for x in range(W):
        row = row << 1 | ((x // 3 + y // 2) % 2); n += 1
        if n == 8: bits.append(row); row = 0; n = 0
    if n: bits.append(row << (8 - n))
tiff('bw.tif', 1, 1, 1, bytes(bits))
# Noise that hardly compresses, for a file of a few hundred kilobytes.
tiff('noise.tif', 8, 3, 2, random.Random(5).randbytes(320 * 320 * 3), w=320, h=320)
# Blank images: one value everywhere, the least coded data their size can have.
B = 512
tiff('blank-grey.tif', 8, 1, 1, bytes([200]) * (B * B), w=B, h=B)
tiff('blank-rgb.tif', 8, 3, 2, bytes([200, 120, 40]) * (B * B), w=B, h=B)
tiff('blank-rgba.tif', 8, 4, 2, bytes([200, 120, 40, 90]) * (B * B), 2, w=B, h=B)
tiff('blank-grey16.tif', 16, 1, 1, struct.pack('<H', 51400) * (B * B), w=B, h=B)
tiff('blank-bw.tif', 1, 1, 1, bytes([0xFF]) * (B // 8 * B), w=B, h=B)
# The same of one macroblock, a few hundred bytes coded.
S = 16
tiff('dot-grey.tif', 8, 1, 1, bytes([200]) * (S * S), w=S, h=S)
tiff('dot-rgb.tif', 8, 3, 2, bytes([200, 120, 40]) * (S * S), w=S, h=S)
tiff('dot-rgba.tif', 8, 4, 2, bytes([200, 120, 40, 90]) * (S * S), 2, w=S, h=S)
tiff('dot-bw.tif', 1, 1, 1, bytes([0xFF]) * (S // 8 * S), w=S, h=S)
with open(out + '/rgb16.ppm', 'wb') as f:
    f.write(b'P6\n%d %d\n65535\n' % (W, H))
    f.write(b''.join(struct.pack('>H', px16(x, y, k)) for y in range(H) for x in range(W) for k in range(3)))
)PY";

bool ToolsPresent() {
  return testutil::RunCommand("command -v JxrEncApp && command -v JxrDecApp").ExitCode == 0;
}

// The folder of sources and encoded files, made once for the whole suite.
class Files {
 public:
  static Files& Get() {
    static Files files;
    return files;
  }
  bool Ready() const { return fReady; }
  std::string Path(const std::string& Name) const { return fDir.File(Name); }

  // Encodes Source with the encoder tool's extra arguments; the file's name, empty on failure.
  std::string Encode(const std::string& Source, const std::string& Name, const std::string& Args) {
    auto it = fEncoded.find(Name);
    if (it != fEncoded.end()) return it->second;
    const std::string out = Path(Name + ".jxr");
    const auto r = testutil::RunCommand("JxrEncApp -i " + testutil::ShellQuote(Path(Source)) + " -o " +
                                        testutil::ShellQuote(out) + " " + Args);
    return fEncoded[Name] = r.ExitCode == 0 ? out : std::string();
  }

 private:
  Files() {
    if (!ToolsPresent()) return;
    testutil::WriteFileBytes(fDir.File("make.py"), std::string(kMakeSources));
    fReady = testutil::RunCommand(testutil::SystemPython() + " " + testutil::ShellQuote(fDir.File("make.py")) + " " +
                                  testutil::ShellQuote(fDir.Path().string()))
                 .ExitCode == 0;
  }
  testutil::TempDir fDir;
  bool fReady = false;
  std::map<std::string, std::string> fEncoded;
};

// What the decoder tool writes: an uncompressed little-endian TIFF, samples interleaved.
struct Reference {
  int32_t W = 0, H = 0, Bits = 0, Samples = 0, Photometric = -1;
  Bytes Data;
  // Sample k of pixel (x, y) reduced to 8 bits (the high byte of a 16-bit sample).
  uint8_t At(int32_t x, int32_t y, int32_t k) const {
    const size_t i = (size_t(y) * size_t(W) + size_t(x)) * size_t(Samples) + size_t(k);
    return Bits == 16 ? Data[2 * i + 1] : Data[i];
  }
  bool Bit(int32_t x, int32_t y) const {
    return (Data[size_t(y) * size_t((W + 7) / 8) + size_t(x / 8)] >> (7 - x % 8)) & 1;
  }
};

Reference Decoded(const std::string& JxrFile) {
  Reference r;
  const std::string out = JxrFile + ".ref.tif";
  if (testutil::RunCommand("JxrDecApp -i " + testutil::ShellQuote(JxrFile) + " -o " + testutil::ShellQuote(out))
          .ExitCode != 0)
    return r;
  const Bytes b = testutil::ReadFileBytes(out);
  auto u16 = [&](size_t p) { return p + 2 <= b.size() ? uint32_t(b[p] | b[p + 1] << 8) : 0u; };
  auto u32 = [&](size_t p) { return p + 4 <= b.size() ? u16(p) | u16(p + 2) << 16 : 0u; };
  if (b.size() < 8 || b[0] != 'I') return r;
  const size_t ifd = u32(4);
  const uint32_t n = u16(ifd);
  std::vector<uint32_t> offsets, counts;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * size_t(i);
    const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
    auto value = [&](uint32_t k) -> uint32_t {
      const size_t unit = type == 3 ? 2 : 4;
      const size_t at = unit * count <= 4 ? e + 8 : u32(e + 8);
      return type == 3 ? u16(at + 2 * k) : u32(at + 4 * k);
    };
    if (tag == 256) r.W = int32_t(value(0));
    if (tag == 257) r.H = int32_t(value(0));
    if (tag == 258) r.Bits = int32_t(value(0));
    if (tag == 262) r.Photometric = int32_t(value(0));
    if (tag == 277) r.Samples = int32_t(value(0));
    if (tag == 273)
      for (uint32_t k = 0; k < count; ++k) offsets.push_back(value(k));
    if (tag == 279)
      for (uint32_t k = 0; k < count; ++k) counts.push_back(value(k));
  }
  if (r.Samples == 0) r.Samples = 1;
  for (size_t k = 0; k < offsets.size() && k < counts.size(); ++k)
    if (offsets[k] + uint64_t(counts[k]) <= b.size())
      r.Data.insert(r.Data.end(), b.begin() + offsets[k], b.begin() + offsets[k] + counts[k]);
  return r;
}

// The pixels of Bitmap (and of its alpha channel) that differ from what the decoder tool wrote.
int Mismatches(TIEBitmap& Bitmap, const Reference& Ref) {
  int mismatches = 0;
  for (int32_t y = 0; y < Ref.H; ++y) {
    const auto* row = static_cast<const uint8_t*>(Bitmap.ScanLine(y));
    const auto* a = Bitmap.HasAlphaChannel() ? static_cast<const uint8_t*>(Bitmap.AlphaChannel()->ScanLine(y)) : nullptr;
    for (int32_t x = 0; x < Ref.W; ++x) {
      bool same = true;
      switch (Bitmap.PixelFormat()) {
        case ie1g: {
          // 1 is white in the image; the reference says which value is white.
          const bool white = (row[x / 8] >> (7 - x % 8)) & 1;
          same = white == (Ref.Bit(x, y) == (Ref.Photometric == 1));
          break;
        }
        case ie8g: same = row[x] == Ref.At(x, y, 0); break;
        case ie16g: same = row[2 * x + 1] == Ref.At(x, y, 0) && row[2 * x] == Ref.Data[2 * (size_t(y) * size_t(Ref.W) + size_t(x))]; break;
        case ieCMYK:
          for (int k = 0; k < 4; ++k) same = same && row[4 * x + k] == 255 - Ref.At(x, y, k);
          same = same && a[x] == Ref.At(x, y, 4);
          break;
        default:
          if (Ref.Samples == 5) {
            // CMYK delivered as colour: only the alpha is compared here, the colour conversion
            // has tests of its own.
            same = a[x] == Ref.At(x, y, 4);
          } else if (Ref.Samples == 1) {
            same = row[3 * x] == Ref.At(x, y, 0) && row[3 * x + 1] == Ref.At(x, y, 0) && row[3 * x + 2] == Ref.At(x, y, 0);
          } else {
            same = row[3 * x] == Ref.At(x, y, 2) && row[3 * x + 1] == Ref.At(x, y, 1) && row[3 * x + 2] == Ref.At(x, y, 0);
            if (a) same = same && a[x] == Ref.At(x, y, 3);
          }
          break;
      }
      if (!same) ++mismatches;
    }
  }
  return mismatches;
}

struct ReadResult {
  bool Aborted = true;
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
};

// A memory stream that counts the bytes read from it.
class CountingStream : public TIEMemStream {
 public:
  using TIEMemStream::TIEMemStream;
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = TIEMemStream::Read(Buffer, Count);
    if (n > 0) BytesRead += n;
    return n;
  }
  int64_t BytesRead = 0;
};

ReadResult ReadBytes(const Bytes& Data, TIOParamsVals& Params, bool Preview = false,
                     int StallSeconds = kHDPStallSeconds, int64_t* BytesRead = nullptr) {
  ReadResult r;
  std::atomic<bool> aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  CountingStream stream(Data.data(), int64_t(Data.size()));
  ReadHDPStream(stream, *r.Bitmap, Params, progress, Preview, StallSeconds);
  r.Aborted = aborting;
  if (BytesRead) *BytesRead = stream.BytesRead;
  return r;
}

class HDPhotoReader : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolsPresent()) GTEST_SKIP() << "JxrEncApp and JxrDecApp (libjxr-tools) are not installed";
    ASSERT_TRUE(Files::Get().Ready());
  }
};

// Every layout the reader delivers, lossless and lossy, against the library's decoder tool: the
// image's pixels are its samples (16-bit ones by their high byte), alpha in the alpha channel.
TEST_F(HDPhotoReader, MatchesTheLibrarysDecoderTool) {
  struct Case {
    const char* Name;
    const char* Source;
    const char* Args;
    bool Native;
    TIEPixelFormat Format;
    int32_t Bits, Samples;
  };
  const Case cases[] = {
      {"rgb-lossless", "rgb.tif", "-q 1", false, ie24RGB, 8, 3},
      {"rgb-lossy", "rgb.tif", "-q 0.6", false, ie24RGB, 8, 3},
      {"rgb-lossy-420-tiled", "rgb.tif", "-q 0.4 -d 1 -U 2 2", false, ie24RGB, 8, 3},
      {"grey-lossless", "grey.tif", "-q 1", false, ie24RGB, 8, 1},
      {"grey-native-lossy", "grey.tif", "-q 0.7", true, ie8g, 8, 1},
      {"grey16", "grey16.tif", "-q 1", false, ie24RGB, 16, 1},
      {"grey16-native", "grey16.tif", "-q 0.8", true, ie16g, 16, 1},
      {"rgba-planar", "rgba.tif", "-q 1 -a 2", false, ie24RGB, 8, 4},
      {"rgba-interleaved", "rgba.tif", "-q 1 -a 3", false, ie24RGB, 8, 4},
      {"rgb16", "rgb16.ppm", "-q 1", false, ie24RGB, 16, 3},
      {"rgba16", "rgba16.tif", "-q 0.9 -a 2", false, ie24RGB, 16, 4},
      {"bw", "bw.tif", "-q 1", false, ie1g, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = Files::Get().Encode(c.Source, c.Name, c.Args);
    ASSERT_FALSE(file.empty());
    const Reference ref = Decoded(file);
    ASSERT_EQ(ref.W, kW);
    ASSERT_EQ(ref.H, kH);
    TIOParamsVals params;
    params.IsNativePixelFormat = c.Native;
    const ReadResult r = ReadBytes(testutil::ReadFileBytes(file), params);
    ASSERT_FALSE(r.Aborted);
    TIEBitmap& bmp = *r.Bitmap;
    ASSERT_EQ(bmp.Width(), kW);
    ASSERT_EQ(bmp.Height(), kH);
    ASSERT_EQ(bmp.PixelFormat(), c.Format);
    EXPECT_EQ(params.Width, kW);
    EXPECT_EQ(params.BitsPerSample, c.Bits);
    EXPECT_EQ(params.SamplesPerPixel, c.Samples);
    const bool alpha = c.Samples == 4 || c.Samples == 5;
    EXPECT_EQ(bmp.HasAlphaChannel(), alpha);
    EXPECT_EQ(Mismatches(bmp, ref), 0);
  }
}

// A parameters-only read gives the size and the layout and allocates nothing.
TEST_F(HDPhotoReader, ParametersOnlyReadAllocatesNothing) {
  const std::string file = Files::Get().Encode("rgba.tif", "rgba-planar", "-q 1 -a 2");
  ASSERT_FALSE(file.empty());
  TIOParamsVals params;
  const ReadResult r = ReadBytes(testutil::ReadFileBytes(file), params, true);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(params.Width, kW);
  EXPECT_EQ(params.Height, kH);
  EXPECT_EQ(params.BitsPerSample, 8);
  EXPECT_EQ(params.SamplesPerPixel, 4);
  EXPECT_GT(params.DpiX(), 0);
  EXPECT_TRUE(r.Bitmap->IsEmpty());
}

// Where the coded image starts: the value of the directory's image offset entry.
size_t ImageOffset(const Bytes& b) {
  auto u16 = [&](size_t p) { return size_t(b[p] | b[p + 1] << 8); };
  auto u32 = [&](size_t p) { return u16(p) | u16(p + 2) << 16; };
  const size_t ifd = u32(4);
  for (size_t i = 0, n = u16(ifd); i < n; ++i)
    if (u16(ifd + 2 + 12 * i) == 0xBCC0) return u32(ifd + 2 + 12 * i + 8);
  return 0;
}

// A parameters-only read of a file much larger than its container reads the container and the first
// bytes of the image plane, not the file; a full read of the same file still decodes it all.
TEST_F(HDPhotoReader, ParametersOnlyReadOfALargeFileReadsItsHeadOnly) {
  const std::string file = Files::Get().Encode("noise.tif", "noise", "-q 1");
  ASSERT_FALSE(file.empty());
  const Bytes b = testutil::ReadFileBytes(file);
  const int64_t headBytes = int64_t(ImageOffset(b)) + 64 * 1024;
  ASSERT_GT(int64_t(b.size()), 2 * headBytes);
  TIOParamsVals params;
  int64_t read = 0;
  const ReadResult preview = ReadBytes(b, params, true, kHDPStallSeconds, &read);
  EXPECT_FALSE(preview.Aborted);
  EXPECT_EQ(params.Width, 320);
  EXPECT_EQ(params.Height, 320);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  EXPECT_TRUE(preview.Bitmap->IsEmpty());
  EXPECT_LE(read, headBytes);
  TIOParamsVals full;
  const ReadResult r = ReadBytes(b, full, false, kHDPStallSeconds, &read);
  EXPECT_FALSE(r.Aborted);
  EXPECT_EQ(r.Bitmap->Width(), 320);
  EXPECT_EQ(read, int64_t(b.size()));
}

// The library decodes every macroblock an image header declares, reading on past the coded data's
// end: a file of a few hundred bytes that declares a large size is refused before anything is
// decoded or allocated, also by a parameters-only read. Blank images, the least coded data of their
// size (the DC band alone, tiled, with an alpha plane, lossless), still load whole, as the library's
// decoder tool decodes them.
TEST_F(HDPhotoReader, CodedDataMustHoldTheDeclaredSize) {
  struct Case {
    const char* Name;
    const char* Source;
    const char* Args;
    int32_t Width = 0, Height = 0;  // the size declared instead of the file's own
  };
  const Case declared[] = {
      {"grey-lossless", "dot-grey.tif", "-q 1", 4000, 4000},
      {"grey-lossy", "dot-grey.tif", "-q 0.5", 2000, 2000},
      {"grey-dc-only-spatial", "dot-grey.tif", "-q 0.5 -f -s 3", 8000, 1000},
      {"rgb-lossless", "dot-rgb.tif", "-q 1", 3000, 5000},
      {"rgb-lossy-spatial", "dot-rgb.tif", "-q 0.6 -f", 4000, 4000},
      {"rgba-planar", "dot-rgba.tif", "-q 1 -a 2", 4000, 4000},
      {"rgba-interleaved", "dot-rgba.tif", "-q 1 -a 3", 2000, 6000},
      {"bw", "dot-bw.tif", "-q 1", 4000, 4000},
  };
  for (const Case& c : declared) {
    SCOPED_TRACE(c.Name);
    const std::string file = Files::Get().Encode(c.Source, std::string("declared-") + c.Name, c.Args);
    ASSERT_FALSE(file.empty());
    const std::string large = file + ".large.jxr";
    const auto patched = testutil::RunCommand(testutil::SystemPython() + " " +
                                              testutil::ShellQuote(testutil::DataFile("hdphoto/declare-size.py")) + " " +
                                              testutil::ShellQuote(file) + " " + testutil::ShellQuote(large) + " " +
                                              std::to_string(c.Width) + " " + std::to_string(c.Height));
    ASSERT_EQ(patched.ExitCode, 0) << patched.Output;
    const Bytes b = testutil::ReadFileBytes(large);
    ASSERT_LT(b.size(), 512u);
    TIOParamsVals preview;
    EXPECT_TRUE(ReadBytes(b, preview, true).Aborted);
    TIOParamsVals params;
    const ReadResult r = ReadBytes(b, params);
    EXPECT_TRUE(r.Aborted);
    EXPECT_TRUE(r.Bitmap->IsEmpty());
  }

  const Case blank[] = {
      {"grey-dc-only", "blank-grey.tif", "-q 0.5 -s 3"},
      {"grey-dc-only-spatial", "blank-grey.tif", "-q 0.5 -s 3 -f"},
      {"grey-lossless", "blank-grey.tif", "-q 1"},
      {"rgb-luma-dc-only", "blank-rgb.tif", "-q 0.5 -s 3 -d 0"},
      {"rgb-dc-only-tiled", "blank-rgb.tif", "-q 0.5 -s 3 -U 4 4"},
      {"rgb-dc-only-spatial-tiled", "blank-rgb.tif", "-q 0.5 -s 3 -f -U 8 8"},
      {"rgb-no-high-pass-420", "blank-rgb.tif", "-q 0.3 -s 2 -d 1"},
      {"rgba-dc-only", "blank-rgba.tif", "-q 0.5 -s 3 -a 2"},
      {"grey16-dc-only", "blank-grey16.tif", "-q 0.5 -s 3"},
      {"bw-dc-only", "blank-bw.tif", "-q 1 -s 3"},
  };
  for (const Case& c : blank) {
    SCOPED_TRACE(c.Name);
    const std::string file = Files::Get().Encode(c.Source, std::string("blank-") + c.Name, c.Args);
    ASSERT_FALSE(file.empty());
    TIOParamsVals params;
    const ReadResult r = ReadBytes(testutil::ReadFileBytes(file), params);
    ASSERT_FALSE(r.Aborted);
    TIEBitmap& bmp = *r.Bitmap;
    ASSERT_EQ(bmp.Width(), 512);
    ASSERT_EQ(bmp.Height(), 512);
    const Reference ref = Decoded(file);
    ASSERT_EQ(ref.W, 512);
    EXPECT_EQ(Mismatches(bmp, ref), 0);
  }
}

// Cut files and files with a damaged header or directory are refused (or read as far as they go),
// never crash, hang or leak; a file cut inside its directory or its planes is refused before
// anything is decoded.
TEST_F(HDPhotoReader, CutAndDamagedFilesNeverCrash) {
  std::vector<Bytes> sources;
  for (const auto& [src, name, args] : {std::tuple{"rgb.tif", "rgb-lossy", "-q 0.6"},
                                        std::tuple{"rgba.tif", "rgba-planar", "-q 1 -a 2"},
                                        std::tuple{"grey16.tif", "grey16", "-q 1"},
                                        std::tuple{"cmyka.tif", "cmyka-native", "-q 1 -a 2"}}) {
    const std::string file = Files::Get().Encode(src, name, args);
    ASSERT_FALSE(file.empty());
    sources.push_back(testutil::ReadFileBytes(file));
  }
  for (const Bytes& s : sources) {
    for (size_t cut : {size_t(0), size_t(4), size_t(16), s.size() / 4, s.size() / 2}) {
      SCOPED_TRACE(cut);
      TIOParamsVals params;
      EXPECT_TRUE(ReadBytes(Bytes(s.begin(), s.begin() + ptrdiff_t(cut)), params).Aborted);
    }
  }
  std::mt19937 rng(2024);
  const int rc = testutil::InChildWithDeadline([&] {
    for (int round = 0; round < 300; ++round) {
      Bytes d = sources[size_t(round) % sources.size()];
      const size_t container = ImageOffset(d);
      if (container < 8) return 1;
      for (int flips = 1 + int(rng() % 4); flips > 0; --flips) d[rng() % container] ^= uint8_t(1 + rng() % 255);
      TIOParamsVals params;
      ReadBytes(d, params);
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Damage inside the coded image data, which no check of the container can see, can crash the
// library: the decode runs in a helper process, so such a file costs only its own image. The kept
// reproducer (one byte changed, tests/data/hdphoto/README.md) is refused with the rows the helper
// did not send zero, and random changes anywhere in a file are read or refused, never more.
TEST_F(HDPhotoReader, DamagedCodedDataCostsOnlyItsImage) {
  TIOParamsVals params;
  const ReadResult crash = ReadBytes(testutil::ReadFileBytes(testutil::DataFile("hdphoto/bitstream-flip-crash.jxr")), params);
  EXPECT_TRUE(crash.Aborted);
  ASSERT_EQ(crash.Bitmap->Width(), kW);
  ASSERT_EQ(crash.Bitmap->Height(), kH);
  const auto* last = static_cast<const uint8_t*>(crash.Bitmap->ScanLine(kH - 1));
  EXPECT_EQ(std::count(last, last + 3 * kW, 0), 3 * kW);

  std::vector<Bytes> sources;
  for (const auto& [src, name, args] : {std::tuple{"rgb.tif", "rgb-lossy", "-q 0.6"},
                                        std::tuple{"rgba.tif", "rgba-interleaved", "-q 1 -a 3"},
                                        std::tuple{"grey16.tif", "grey16", "-q 1"}}) {
    const std::string file = Files::Get().Encode(src, name, args);
    ASSERT_FALSE(file.empty());
    sources.push_back(testutil::ReadFileBytes(file));
  }
  // A round whose damage makes the library loop costs the stall time: a short one here (a decode
  // taken for hung too soon only turns a read into a refusal), and a deadline that allows for it in
  // every round.
  constexpr int kRounds = 60, kStall = 2;
  std::mt19937 rng(77);
  const int rc = testutil::RunInChildWithDeadline([&] {
    for (int round = 0; round < kRounds; ++round) {
      Bytes d = sources[size_t(round) % sources.size()];
      const size_t from = ImageOffset(d);
      if (from < 8 || from >= d.size()) return 1;
      for (int flips = 1 + int(rng() % 3); flips > 0; --flips)
        d[from + rng() % (d.size() - from)] ^= uint8_t(1 + rng() % 255);
      TIOParamsVals p;
      ReadBytes(d, p, false, kStall);
    }
    return 0;
  }, 60 + unsigned(kRounds * (kStall + 1)));
  EXPECT_EQ(rc, 0);
}

}  // namespace
