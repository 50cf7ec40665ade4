// Row colour conversion: every layout pair on an asymmetric pixel, the CMYK formulas, and the CMYK
// profile paths (the installed profile, a file's own profile, a test profile) checked against
// transicc.
#include "imaging/rowcolor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/testutil.h"
#include "imaging/iccprofile.h"
#include "imaging/ioparams.h"

namespace {

// Turns the CMYK profile off for a test (the formulas apply) and back on afterwards.
struct FormulasOnly {
  FormulasOnly() { CmykThroughICC = false; }
  ~FormulasOnly() { CmykThroughICC = true; }
};

std::vector<uint8_t> MakeProfile(const testutil::TempDir& Dir, const std::string& Kind) {
  const std::string path = Dir.File(Kind + ".icc");
  const auto r = testutil::RunCommand(testutil::SystemPython() + " " +
                                      testutil::ShellQuote(testutil::DataFile("make_test_profile.py")) + " " +
                                      testutil::ShellQuote(path) + " " + Kind);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return testutil::ReadFileBytes(path);
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& raw) {
  uLongf len = compressBound(uLong(raw.size()));
  std::vector<uint8_t> out(len);
  EXPECT_EQ(compress2(out.data(), &len, raw.data(), uLong(raw.size()), 9), Z_OK);
  out.resize(len);
  return out;
}


int32_t PackCmyk(const uint8_t* b) {
  return int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
}

}  // namespace

// Every pair of the hook with the pixel red 200, green 100, blue 10 in the input's layout (grey:
// three pixels 200, 100, 10), so that a slip in byte order shows. The output buffer is larger than
// the row; bytes past the row must stay as they were, and the input row must not change.
TEST(ConvertRowColors, EveryPairOnAnAsymmetricPixel) {
  FormulasOnly formulas;
  ASSERT_EQ(RowColorHook, &ConvertRowColors);
  struct Case {
    int32_t In, Out, Width;
    std::vector<uint8_t> Input, Expected;
  };
  const std::vector<Case> cases = {
      {0, 1, 1, {200, 100, 10}, {10, 100, 200}},
      {1, 1, 1, {10, 100, 200}, {10, 100, 200}},
      // k = 200; 200 x 255 / 200, 100 x 255 / 200, 10 x 255 / 200, k
      {1, 2, 1, {10, 100, 200}, {255, 127, 12, 200}},
      // sRGB to CIE Lab (D65, L x 2.5): L 53.4, a 35.7, b 59.9
      {1, 4, 1, {10, 100, 200}, {133, 35, 59}},
      // (200 x 21 + 100 x 71 + 10 x 8) div 100
      {1, 5, 1, {10, 100, 200}, {113}},
      // c x k div 255 and so on: 255 x 200 / 255, 127 x 200 / 255, 12 x 200 / 255
      {2, 1, 1, {255, 127, 12, 200}, {9, 99, 200}},
      // ink values 0, 128, 243, 55 (the complements of the pair above), two bytes skipped
      {3, 1, 1, {0, 128, 243, 55, 0x77, 0x88}, {9, 99, 200}},
      // L 133 a 35 b 59 back: L is read as 100 / 255 per step, so it comes back darker
      {4, 1, 1, {133, 35, 59}, {8, 97, 196}},
      {5, 1, 3, {200, 100, 10}, {200, 200, 200, 100, 100, 100, 10, 10, 10}},
      // 16-bit words 0xC811, 0x6422, 0x0A33: the high bytes count
      {6, 1, 1, {0x11, 0xC8, 0x22, 0x64, 0x33, 0x0A}, {10, 100, 200}},
      {7, 1, 1, {0xC8, 0x11, 0x64, 0x22, 0x0A, 0x33}, {10, 100, 200}},
      // Y 119, Cb 66, Cr 185 (red 200, green 100, blue 10 by the JPEG formulas, truncated)
      {8, 1, 1, {119, 66, 185}, {9, 99, 198}},
      // Pairs not in the list leave the output as it was.
      {5, 2, 1, {200}, {}},
      {0, 0, 1, {200, 100, 10}, {}},
      {2, 2, 1, {255, 127, 12, 200}, {}},
      {4, 5, 1, {133, 35, 59}, {}},
      {9, 1, 1, {1, 2, 3}, {}},
      {1, -1, 1, {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.In) + " -> " + std::to_string(c.Out);
    std::vector<uint8_t> input = c.Input;
    std::vector<uint8_t> out(32, 0xEE);
    RowColorHook(input.data(), c.In, out.data(), nullptr, c.Width, c.Out);
    EXPECT_EQ(input, c.Input) << name << ": input row changed";
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.Expected.size()), c.Expected) << name;
    for (size_t i = c.Expected.size(); i < out.size(); ++i)
      ASSERT_EQ(out[i], 0xEE) << name << ": byte " << i << " written past the row";
  }
}

TEST(ConvertRowColors, WidthsAndBuffers) {
  FormulasOnly formulas;
  // Several pixels keep their order; a width of 0 or less and missing buffers write nothing.
  const std::vector<uint8_t> rgb = {200, 100, 10, 1, 2, 3, 40, 50, 60};
  std::vector<uint8_t> out(9, 0xEE);
  ConvertRowColors(rgb.data(), 0, out.data(), nullptr, 3, 1);
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 100, 200, 3, 2, 1, 60, 50, 40}));
  // The same buffer as input and output.
  std::vector<uint8_t> inPlace = rgb;
  ConvertRowColors(inPlace.data(), 0, inPlace.data(), nullptr, 3, 1);
  EXPECT_EQ(inPlace, out);
  for (const int32_t w : {0, -5}) {
    std::vector<uint8_t> o(9, 0xEE);
    ConvertRowColors(rgb.data(), 0, o.data(), nullptr, w, 1);
    EXPECT_EQ(o, std::vector<uint8_t>(9, 0xEE)) << w;
  }
  ConvertRowColors(nullptr, 0, out.data(), nullptr, 3, 1);
  ConvertRowColors(rgb.data(), 0, nullptr, nullptr, 3, 1);
}

TEST(CmykFormulas, PixelConversions) {
  FormulasOnly formulas;
  struct Case {
    std::array<uint8_t, 4> Cmyk;
    TRGB Rgb;
  };
  const Case toRgb[] = {
      {{255, 255, 255, 255}, CreateRGB(255, 255, 255)},  // no ink
      {{0, 0, 0, 0}, CreateRGB(0, 0, 0)},
      {{255, 0, 0, 255}, CreateRGB(255, 0, 0)},
      {{200, 100, 10, 128}, CreateRGB(100, 50, 5)},  // byte order: c red, m green, y blue
  };
  for (const auto& c : toRgb) {
    TRGB px{1, 2, 3};
    CmykToRgb(PackCmyk(c.Cmyk.data()), px);
    EXPECT_EQ(px, c.Rgb) << int(c.Cmyk[0]) << "," << int(c.Cmyk[1]) << "," << int(c.Cmyk[2]) << ","
                         << int(c.Cmyk[3]);
  }
  // Black: k = 1, no colour ink.
  EXPECT_EQ(RgbToCmyk(0), int32_t(0x01000000));
  // Red 200, green 100, blue 10 (blue in the low byte).
  EXPECT_EQ(RgbToCmyk(10 | (100 << 8) | (200 << 16)), int32_t(255 | (127 << 8) | (12 << 16) | (200u << 24)));
  // The formulas give the colour back up to rounding.
  for (const TRGB c : {CreateRGB(200, 100, 10), CreateRGB(1, 254, 77), CreateRGB(255, 255, 255)}) {
    const int32_t cmyk = RgbToCmyk(c.b | (c.g << 8) | (c.r << 16));
    TRGB back;
    CmykToRgb(cmyk, back);
    EXPECT_NEAR(back.r, c.r, 1);
    EXPECT_NEAR(back.g, c.g, 1);
    EXPECT_NEAR(back.b, c.b, 1);
  }
}

// transicc's sRGB (16-bit values) of layout-2 CMYK pixels through the profile in File.
std::vector<std::vector<long>> TransiccToSrgb(const std::string& File,
                                             const std::vector<std::array<uint8_t, 4>>& Cmyk) {
  std::vector<std::string> lines;
  for (const auto& c : Cmyk) {
    std::string l;
    for (int k = 0; k < 4; ++k) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.6f ", (255 - c[k]) * 257 * 100.0 / 65535.0);
      l += buf;
    }
    lines.push_back(l);
  }
  return testutil::Transicc("-i" + testutil::ShellQuote(File), lines);
}

// Pixels of layout 2 (complemented): no ink, full black, the primaries and their pairs, a rich
// black, and a few mixtures.
const std::vector<std::array<uint8_t, 4>> kCmykPixels = {
    {255, 255, 255, 255}, {255, 255, 255, 0}, {0, 255, 255, 255}, {255, 0, 255, 255}, {255, 255, 0, 255},
    {0, 0, 255, 255},     {255, 0, 0, 255},   {0, 255, 0, 255},   {102, 115, 115, 0}, {55, 155, 245, 205},
    {200, 100, 10, 240},  {128, 128, 128, 128}};

// The library converts CMYK through the installed CMYK profile as the colour engine's own tool does
// (perceptual intent) when the profile is there, and by the formulas when it is not.
TEST(CmykProfile, InstalledProfileOrFormulas) {
  ASSERT_TRUE(CmykThroughICC.load());
  if (!std::ifstream(kInstalledCmykProfile)) {
    EXPECT_FALSE(EnsureCmykProfile());
    EXPECT_FALSE(EnsureCmykProfile());  // the answer is kept
    TRGB px;
    CmykToRgb(PackCmyk(std::array<uint8_t, 4>{200, 100, 10, 128}.data()), px);
    EXPECT_EQ(px, CreateRGB(100, 50, 5));
    GTEST_SKIP() << "no CMYK profile installed at " << kInstalledCmykProfile << " (scripts/install-deps)";
  }
  ASSERT_TRUE(EnsureCmykProfile());
  const auto want = TransiccToSrgb(kInstalledCmykProfile, kCmykPixels);
  ASSERT_EQ(want.size(), kCmykPixels.size());
  std::vector<uint8_t> row;
  for (const auto& c : kCmykPixels) row.insert(row.end(), c.begin(), c.end());
  std::vector<uint8_t> out(kCmykPixels.size() * 3);
  ConvertRowColors(row.data(), 2, out.data(), nullptr, int32_t(kCmykPixels.size()), 1);
  for (size_t i = 0; i < kCmykPixels.size(); ++i) {
    SCOPED_TRACE(i);
    TRGB px;
    CmykToRgb(PackCmyk(kCmykPixels[i].data()), px);
    EXPECT_NEAR(px.r, want[i][0] >> 8, 1);
    EXPECT_NEAR(px.g, want[i][1] >> 8, 1);
    EXPECT_NEAR(px.b, want[i][2] >> 8, 1);
    EXPECT_EQ(out[i * 3], px.b);
    EXPECT_EQ(out[i * 3 + 1], px.g);
    EXPECT_EQ(out[i * 3 + 2], px.r);
  }
  // Not the formulas: full cyan ink is not the pure cyan of the screen.
  TRGB cyan;
  CmykToRgb(PackCmyk(kCmykPixels[2].data()), cyan);
  EXPECT_NE(cyan, CreateRGB(0, 255, 255));
  // A file that is not there leaves a cache without a profile.
  TCmykProfileCache missing(std::string("/nonexistent/cmyk.icc"));
  EXPECT_FALSE(missing.Ensure());
}

// CMYK rows of a file that carries its own CMYK profile go through that profile; a profile of
// another colour space, or none, leaves the library's conversion.
TEST(CmykProfile, ASourcesOwnProfileIsUsed) {
  testutil::TempDir dir;
  const std::vector<uint8_t> light = MakeProfile(dir, "light");
  std::vector<uint8_t> row;
  for (const auto& c : kCmykPixels) row.insert(row.end(), c.begin(), c.end());
  const int32_t n = int32_t(kCmykPixels.size());
  std::vector<uint8_t> library(size_t(n) * 3), own(size_t(n) * 3), withRgbProfile(size_t(n) * 3);
  ConvertRowColors(row.data(), 2, library.data(), nullptr, n, 1);

  TIOParamsVals params;
  params.InputICCProfile().LoadFromBuffer(light.data(), int32_t(light.size()));
  ASSERT_TRUE(params.InputICCProfile().IsValid());
  ConvertRowColors(row.data(), 2, own.data(), &params, n, 1);
  const auto want = TransiccToSrgb(dir.File("light.icc"), kCmykPixels);
  ASSERT_EQ(want.size(), kCmykPixels.size());
  for (int32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(own[size_t(i) * 3 + 2], want[size_t(i)][0] >> 8, 1);
    EXPECT_NEAR(own[size_t(i) * 3 + 1], want[size_t(i)][1] >> 8, 1);
    EXPECT_NEAR(own[size_t(i) * 3], want[size_t(i)][2] >> 8, 1);
  }
  EXPECT_NE(own, library);
  // Layout 3 (ink values and two bytes skipped) through the same profile.
  std::vector<uint8_t> ink, own3(size_t(n) * 3);
  for (const auto& c : kCmykPixels) {
    for (int k = 0; k < 4; ++k) ink.push_back(uint8_t(255 - c[size_t(k)]));
    ink.insert(ink.end(), {7, 7});
  }
  ConvertRowColors(ink.data(), 3, own3.data(), &params, n, 1);
  EXPECT_EQ(own3, own);

  TIOParamsVals rgbProfile;
  HCMProfile p = CMOpenSRGBProfile();
  const auto srgb = CMSaveProfileToMem(p);
  CMCloseProfile(p);
  rgbProfile.InputICCProfile().LoadFromBuffer(srgb.data(), int32_t(srgb.size()));
  ConvertRowColors(row.data(), 2, withRgbProfile.data(), &rgbProfile, n, 1);
  EXPECT_EQ(withRgbProfile, library);
}

TEST(CmykProfile, UnusableDataIsRefusedForGood) {
  const std::vector<uint8_t> junk(100, 0x42);
  const std::vector<uint8_t> notAProfile = Compress(std::vector<uint8_t>(5000, 7));
  testutil::TempDir dir;
  auto truncated = Compress(MakeProfile(dir, "cmyk"));
  truncated.resize(truncated.size() / 2);
  const auto rgbProfile = [] {
    HCMProfile p = CMOpenSRGBProfile();
    auto b = CMSaveProfileToMem(p);
    CMCloseProfile(p);
    return b;
  }();
  const auto srgb = Compress(rgbProfile);  // a profile, but not one of CMYK
  const struct {
    const char* Name;
    const uint8_t* Data;
    size_t Size;
  } cases[] = {{"nothing", nullptr, 0},
               {"not zlib", junk.data(), junk.size()},
               {"zlib, not a profile", notAProfile.data(), notAProfile.size()},
               {"truncated", truncated.data(), truncated.size()},
               {"an RGB profile", srgb.data(), srgb.size()}};
  for (const auto& c : cases) {
    TCmykProfileCache cache(c.Data, c.Size);
    EXPECT_FALSE(cache.Ensure()) << c.Name;
    EXPECT_FALSE(cache.Ensure()) << c.Name;
    TRGB px{1, 2, 3};
    const uint8_t cmyk[4] = {0, 0, 0, 0};
    EXPECT_FALSE(cache.CmykToRgb(cmyk, px)) << c.Name;
    EXPECT_EQ(px, (TRGB{1, 2, 3})) << c.Name;
  }
}

// The profile path, with a test profile in place of a built-in one.
class CmykProfileCache : public ::testing::Test {
 protected:
  void SetUp() override {
    Raw = MakeProfile(Dir, "cmyk");
    Packed = Compress(Raw);
  }
  testutil::TempDir Dir;
  std::vector<uint8_t> Raw, Packed;
};

TEST_F(CmykProfileCache, ConvertsLikeTransicc) {
  TCmykProfileCache cache(Packed.data(), Packed.size());
  ASSERT_TRUE(cache.Ensure());
  // Layout 2 pixels to blue, green, red.
  const std::vector<std::array<uint8_t, 4>> cmyk = {
      {255, 255, 255, 255}, {0, 0, 0, 0}, {55, 155, 245, 205}, {200, 100, 10, 240}, {0, 255, 255, 255}};
  const auto want = TransiccToSrgb(Dir.File("cmyk.icc"), cmyk);
  std::vector<uint8_t> row, row3;
  for (size_t i = 0; i < cmyk.size() && i < want.size(); ++i) {
    TRGB px;
    ASSERT_TRUE(cache.CmykToRgb(cmyk[i].data(), px));
    EXPECT_NEAR(px.r, want[i][0] >> 8, 1) << i;
    EXPECT_NEAR(px.g, want[i][1] >> 8, 1) << i;
    EXPECT_NEAR(px.b, want[i][2] >> 8, 1) << i;
    row.insert(row.end(), cmyk[i].begin(), cmyk[i].end());
    for (int k = 0; k < 4; ++k) row3.push_back(uint8_t(255 - cmyk[i][k]));
    row3.insert(row3.end(), {9, 9});
  }
  // Whole rows give what single pixels give, in layouts 2 and 3.
  const int32_t n = int32_t(cmyk.size());
  std::vector<uint8_t> out(size_t(n) * 3), out3(size_t(n) * 3);
  ASSERT_TRUE(cache.CmykRowToBgr(row.data(), 2, out.data(), n));
  ASSERT_TRUE(cache.CmykRowToBgr(row3.data(), 3, out3.data(), n));
  EXPECT_EQ(out, out3);
  for (int32_t i = 0; i < n; ++i) {
    TRGB px;
    cache.CmykToRgb(cmyk[size_t(i)].data(), px);
    EXPECT_EQ(out[size_t(i) * 3], px.b);
    EXPECT_EQ(out[size_t(i) * 3 + 1], px.g);
    EXPECT_EQ(out[size_t(i) * 3 + 2], px.r);
  }

  // Red, green, blue to layout 2.
  const std::vector<std::array<uint8_t, 3>> rgb = {
      {200, 100, 10}, {0, 0, 0}, {255, 255, 255}, {30, 220, 140}};
  std::vector<std::string> lines;
  for (const auto& c : rgb)
    lines.push_back(std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]));
  const auto wantCmyk = testutil::Transicc("-o" + testutil::ShellQuote(Dir.File("cmyk.icc")), lines);
  for (size_t i = 0; i < rgb.size() && i < wantCmyk.size(); ++i) {
    uint8_t got[4];
    ASSERT_TRUE(cache.RgbToCmyk(rgb[i][0], rgb[i][1], rgb[i][2], got));
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], (wantCmyk[i][size_t(k)] >> 8) ^ 255, 1) << i << "/" << k;
  }
  // A whole row of blue, green, red pixels gives what single pixels give.
  std::vector<uint8_t> bgrRow;
  for (const auto& c : rgb) bgrRow.insert(bgrRow.end(), {c[2], c[1], c[0]});
  std::vector<uint8_t> cmykRow(rgb.size() * 4);
  ASSERT_TRUE(cache.BgrRowToCmyk(bgrRow.data(), cmykRow.data(), int32_t(rgb.size())));
  for (size_t i = 0; i < rgb.size(); ++i) {
    uint8_t got[4];
    ASSERT_TRUE(cache.RgbToCmyk(rgb[i][0], rgb[i][1], rgb[i][2], got));
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(&cmykRow[i * 4], &cmykRow[i * 4 + 4])) << i;
  }
}

TEST_F(CmykProfileCache, LongRowsAndManyThreads) {
  TCmykProfileCache cache(Packed.data(), Packed.size());
  // A row longer than the pieces fed to the engine, its pixels cycling through a few colours.
  const int32_t n = 2500;
  std::vector<uint8_t> row(size_t(n) * 4);
  for (int32_t i = 0; i < n; ++i)
    for (int k = 0; k < 4; ++k) row[size_t(i) * 4 + k] = uint8_t((i % 7) * 37 + k * 50);
  // Eight threads make the first use at once; all see the same, prepared profile.
  std::vector<std::vector<uint8_t>> results(8, std::vector<uint8_t>(size_t(n) * 3));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back(
        [&, t] { EXPECT_TRUE(cache.CmykRowToBgr(row.data(), 2, results[size_t(t)].data(), n)); });
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(results[size_t(t)], results[0]);
  for (int32_t i = 7; i < n; ++i)
    ASSERT_EQ(std::memcmp(&results[0][size_t(i) * 3], &results[0][size_t(i % 7) * 3], 3), 0) << i;
}
