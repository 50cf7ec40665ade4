// ICC profiles: opening, the texts of the tag table (also of malformed tables), streaming, and row
// transforms checked against the colour engine's own command-line tool (transicc) on the same
// profiles and colours.
#include "imaging/iccprofile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "common/testutil.h"
#include "imaging/iebitmap.h"
#include "imaging/streams.h"
#include "imaging/tempfile.h"

namespace {

// A profile made by tests/data/make_test_profile.py: "cmyk" a CMYK output profile, "light" a second,
// different one, "lab" a Lab profile.
std::vector<uint8_t> MakeProfile(const std::string& Kind) {
  testutil::TempDir dir;
  const std::string path = dir.File("p.icc");
  const auto r = testutil::RunCommand(testutil::SystemPython() + " " +
                                      testutil::ShellQuote(testutil::DataFile("make_test_profile.py")) + " " +
                                      testutil::ShellQuote(path) + " " + Kind);
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  return testutil::ReadFileBytes(path);
}

std::vector<uint8_t> SrgbProfileBytes() {
  HCMProfile p = CMOpenSRGBProfile();
  std::vector<uint8_t> bytes = CMSaveProfileToMem(p);
  CMCloseProfile(p);
  return bytes;
}

void Load(TIEICC& icc, const std::vector<uint8_t>& bytes) {
  icc.LoadFromBuffer(bytes.data(), int32_t(bytes.size()));
}


// transicc reads CMYK as ink per cent: the exact value of the 16-bit ink (255 - b) x 257.
std::string CmykLine(const uint8_t* layout2) {
  std::string s;
  for (int k = 0; k < 4; ++k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f ", (255 - layout2[k]) * 257 * 100.0 / 65535.0);
    s += buf;
  }
  return s;
}

std::string RgbLine(uint8_t r, uint8_t g, uint8_t b) {
  return std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b);
}

void ExpectNear(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(int(got[i]), int(want[i]), tol) << "byte " << i;
}

// A byte image of a "profile" with a 128-byte header, a tag table and tag data, for the text scan.
struct TagSpec {
  const char* Sig;
  uint32_t Offset;
  uint32_t Size;
};
std::vector<uint8_t> Crafted(uint32_t Count, const std::vector<TagSpec>& Tags, size_t TotalLength) {
  std::vector<uint8_t> b(TotalLength, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      if (at + i < b.size()) b[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  put(0, uint32_t(TotalLength));
  put(128, Count);
  for (size_t i = 0; i < Tags.size(); ++i) {
    const size_t e = 132 + i * 12;
    for (int k = 0; k < 4 && e + k < b.size(); ++k) b[e + k] = uint8_t(Tags[i].Sig[k]);
    put(e + 4, Tags[i].Offset);
    put(e + 8, Tags[i].Size);
  }
  return b;
}
void PutText(std::vector<uint8_t>& b, size_t at, const std::string& s, bool Terminate = true) {
  std::memcpy(b.data() + at, s.data(), s.size());
  if (Terminate) b[at + s.size()] = 0;
}

}  // namespace

TEST(TIEICC, OpensProfileBytesAndReadsTheirTexts) {
  const auto cmyk = MakeProfile("cmyk");
  TIEICC icc;
  Load(icc, cmyk);
  EXPECT_TRUE(icc.IsValid());
  EXPECT_EQ(icc.Description(), "Test CMYK Coated");
  EXPECT_EQ(icc.Copyright(), "No copyright, test data");
  ASSERT_EQ(icc.RawLength(), int32_t(cmyk.size()));
  EXPECT_EQ(std::memcmp(icc.Raw(), cmyk.data(), cmyk.size()), 0);
  EXPECT_FALSE(icc.IsTransforming());

  icc.Clear();
  EXPECT_FALSE(icc.IsValid());
  EXPECT_EQ(icc.RawLength(), 0);
  EXPECT_EQ(icc.Raw(), nullptr);
  EXPECT_EQ(icc.Description(), "");
  EXPECT_EQ(icc.Copyright(), "");

  // The built-in sRGB profile opens by name without bytes or texts, and from its bytes.
  icc.Assign_sRGBProfile();
  EXPECT_TRUE(icc.IsValid());
  EXPECT_EQ(icc.RawLength(), 0);
  EXPECT_EQ(icc.Description(), "");
  Load(icc, SrgbProfileBytes());
  EXPECT_TRUE(icc.IsValid());

  // Bytes that are no profile stay closed; the Lab and XYZ constructors make nothing.
  const std::vector<uint8_t> junk(300, 0x5A);
  Load(icc, junk);
  EXPECT_FALSE(icc.IsValid());
  EXPECT_EQ(icc.RawLength(), 300);
  icc.Assign_LabProfileD50();
  EXPECT_FALSE(icc.IsValid());
  EXPECT_EQ(icc.RawLength(), 0);
  icc.LoadFromBuffer(nullptr, 10);
  EXPECT_FALSE(icc.IsValid());
}

TEST(TIEICC, TagTableScanStaysWithinTheProfile) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
    std::string Description, Copyright;
  };
  std::vector<Case> cases;
  {  // well formed: "desc" text at +12, "cprt" text at +8
    auto b = Crafted(2, {{"desc", 160, 30}, {"cprt", 200, 20}}, 240);
    PutText(b, 172, "Press");
    PutText(b, 208, "Me 2026");
    cases.push_back({"plain", b, "Press", "Me 2026"});
  }
  {  // a count far beyond the table: only the entries inside the profile are read
    auto b = Crafted(1000, {{"desc", 160, 30}}, 200);
    PutText(b, 172, "Counted");
    cases.push_back({"count beyond length", b, "Counted", ""});
  }
  {  // a text that runs to the end of the profile without a terminator is cut there
    auto b = Crafted(1, {{"desc", 160, 40}}, 200);
    PutText(b, 172, std::string(28, 'x'), false);
    cases.push_back({"unterminated", b, std::string(28, 'x'), ""});
  }
  {  // offset and size each inside, their sum beyond: the scan stops before later entries
    auto b = Crafted(2, {{"desc", 160, 100}, {"cprt", 180, 10}}, 200);
    PutText(b, 172, "Never");
    PutText(b, 188, "No");
    cases.push_back({"offset plus size beyond", b, "", ""});
  }
  {  // offsets beyond the profile, including ones that look negative as signed values
    cases.push_back({"offset beyond", Crafted(1, {{"cprt", 0xFFFFFFF0u, 8}}, 200), "", ""});
    cases.push_back({"size beyond", Crafted(1, {{"cprt", 150, 0x80000000u}}, 200), "", ""});
  }
  {  // tags of 1000 bytes or more are not read
    auto b = Crafted(1, {{"desc", 160, 1000}}, 1200);
    PutText(b, 172, "Big");
    cases.push_back({"big tag", b, "", ""});
  }
  {  // a text tag too short to hold text
    cases.push_back({"short tag", Crafted(2, {{"desc", 160, 12}, {"cprt", 160, 8}}, 200), "", ""});
  }
  cases.push_back({"count zero", Crafted(0, {}, 200), "", ""});
  cases.push_back({"128 bytes", Crafted(1, {}, 128), "", ""});
  cases.push_back({"130 bytes", Crafted(1, {}, 130), "", ""});

  for (const auto& c : cases) {
    TIEICC icc;
    Load(icc, c.Bytes);
    EXPECT_EQ(icc.Description(), c.Description) << c.Name;
    EXPECT_EQ(icc.Copyright(), c.Copyright) << c.Name;
    EXPECT_EQ(icc.RawLength(), int32_t(c.Bytes.size())) << c.Name;
  }
}

TEST(TIEICC, StreamsFileAndAssign) {
  const auto cmyk = MakeProfile("cmyk");
  TIEICC icc;
  {  // a standard profile is every byte that remains from the stream's position
    TMemoryStream s;
    s.WriteBuffer("JUNK", 4);
    s.WriteBuffer(cmyk.data(), int64_t(cmyk.size()));
    s.SetPosition(4);
    icc.LoadFromStream(s, true);
    EXPECT_TRUE(icc.IsValid());
    EXPECT_EQ(icc.RawLength(), int32_t(cmyk.size()));
    EXPECT_EQ(s.Position(), s.Size());
  }
  {  // the length-prefixed form round-trips and leaves the stream behind the profile
    TMemoryStream s;
    icc.SaveToStream(s, false);
    s.WriteBuffer("TAIL", 4);
    s.SetPosition(0);
    TIEICC back;
    back.LoadFromStream(s, false);
    EXPECT_TRUE(back.IsValid());
    ASSERT_EQ(back.RawLength(), int32_t(cmyk.size()));
    EXPECT_EQ(std::memcmp(back.Raw(), cmyk.data(), cmyk.size()), 0);
    char tail[4];
    s.ReadBuffer(tail, 4);
    EXPECT_EQ(std::string(tail, 4), "TAIL");
    // An empty profile writes length 0 and reads back empty.
    TMemoryStream e;
    TIEICC().SaveToStream(e, false);
    EXPECT_EQ(e.Size(), 4);
    e.SetPosition(0);
    back.LoadFromStream(e, false);
    EXPECT_EQ(back.RawLength(), 0);
  }
  for (const int32_t bad : {int32_t(cmyk.size() + 1), -1}) {  // a length beyond what remains
    TMemoryStream s;
    s.WriteBuffer(&bad, 4);
    s.WriteBuffer(cmyk.data(), int64_t(cmyk.size()));
    s.SetPosition(0);
    TIEICC t;
    EXPECT_THROW(t.LoadFromStream(s, false), EReadError) << bad;
    EXPECT_FALSE(t.IsValid());
  }
  {
    testutil::TempDir dir;
    testutil::WriteFileBytes(dir.File("p.icc"), cmyk);
    TIEICC f;
    f.LoadFromFile(dir.File("p.icc"));
    EXPECT_EQ(f.Description(), "Test CMYK Coated");
    EXPECT_THROW(f.LoadFromFile(dir.File("missing.icc")), EFOpenError);
  }
  {  // Assign copies the bytes; a profile opened by name has none, so its copy is empty
    TIEICC copy;
    copy.Assign(icc);
    EXPECT_TRUE(copy.IsValid());
    EXPECT_EQ(copy.Description(), "Test CMYK Coated");
    TIEICC srgb;
    srgb.Assign_sRGBProfile();
    copy.Assign(srgb);
    EXPECT_FALSE(copy.IsValid());
    EXPECT_EQ(copy.RawLength(), 0);
  }
}

// Two CMYK profiles on disk (for transicc) and in memory, and the sRGB profile.
class TIEICCTransform : public ::testing::Test {
 protected:
  void SetUp() override {
    CmykBytes = MakeProfile("cmyk");
    LightBytes = MakeProfile("light");
    testutil::WriteFileBytes(CmykPath(), CmykBytes);
    testutil::WriteFileBytes(LightPath(), LightBytes);
    Load(Cmyk, CmykBytes);
    Load(Light, LightBytes);
    Srgb.Assign_sRGBProfile();
    ASSERT_TRUE(Cmyk.IsValid() && Light.IsValid() && Srgb.IsValid());
  }
  std::string CmykPath() const { return Dir.File("cmyk.icc"); }
  std::string LightPath() const { return Dir.File("light.icc"); }

  // Expected layout-1 row of layout-2 pixels converted by transicc from a CMYK profile to sRGB.
  std::vector<uint8_t> OracleToBgr(const std::string& Profile, const std::vector<uint8_t>& Layout2) {
    std::vector<std::string> lines;
    for (size_t i = 0; i + 4 <= Layout2.size(); i += 4) lines.push_back(CmykLine(&Layout2[i]));
    std::vector<uint8_t> want;
    for (const auto& v : testutil::Transicc("-i" + testutil::ShellQuote(Profile), lines)) {
      EXPECT_EQ(v.size(), 3u);
      if (v.size() == 3)
        want.insert(want.end(), {uint8_t(v[2] >> 8), uint8_t(v[1] >> 8), uint8_t(v[0] >> 8)});
    }
    return want;
  }
  // Expected layout-2 row of red, green, blue colours converted by transicc from sRGB.
  std::vector<uint8_t> OracleToCmyk(const std::string& Profile,
                                    const std::vector<std::array<uint8_t, 3>>& Rgb) {
    std::vector<std::string> lines;
    for (const auto& c : Rgb) lines.push_back(RgbLine(c[0], c[1], c[2]));
    std::vector<uint8_t> want;
    for (const auto& v : testutil::Transicc("-o" + testutil::ShellQuote(Profile), lines)) {
      EXPECT_EQ(v.size(), 4u);
      for (size_t k = 0; k < 4 && k < v.size(); ++k) want.push_back(uint8_t((v[k] >> 8) ^ 255));
    }
    return want;
  }

  testutil::TempDir Dir;
  std::vector<uint8_t> CmykBytes, LightBytes;
  TIEICC Cmyk, Light, Srgb;
};

TEST_F(TIEICCTransform, CmykToSrgbMatchesTransicc) {
  // Layout 2 (complemented ink) pixels: no ink, full ink, one ink at a time, and mixed ones whose
  // four values all differ.
  const std::vector<uint8_t> row = {255, 255, 255, 255, 0,   0,   0,   0,   0,   255, 255,
                                    255, 255, 0,   255, 255, 255, 255, 0,   255, 255, 255,
                                    255, 0,   55,  155, 245, 205, 200, 100, 10,  240};
  const int32_t n = int32_t(row.size() / 4);
  const auto want = OracleToBgr(CmykPath(), row);
  std::vector<uint8_t> out(size_t(n) * 3 + 2, 0xEE);
  ASSERT_TRUE(Cmyk.Transform(Srgb, 2, 1, 0, 0, row.data(), out.data(), n));
  EXPECT_EQ(out[size_t(n) * 3], 0xEE);  // nothing written past the row
  out.resize(size_t(n) * 3);
  ExpectNear(out, want, 1);

  // Layout 3 carries the ink values themselves, six bytes a pixel.
  std::vector<uint8_t> row3;
  for (int32_t i = 0; i < n; ++i) {
    for (int k = 0; k < 4; ++k) row3.push_back(uint8_t(255 - row[size_t(i) * 4 + k]));
    row3.insert(row3.end(), {0x11, 0x22});
  }
  const auto row3Before = row3;
  std::vector<uint8_t> out3(size_t(n) * 3, 0xEE);
  ASSERT_TRUE(Cmyk.Transform(Srgb, 3, 1, 0, 0, row3.data(), out3.data(), n));
  EXPECT_EQ(out3, out);
  EXPECT_EQ(row3, row3Before);
}

TEST_F(TIEICCTransform, SrgbToCmykMatchesTransiccInEveryRgbLayout) {
  const std::vector<std::array<uint8_t, 3>> colours = {
      {200, 100, 10}, {0, 0, 0}, {255, 255, 255}, {30, 220, 140}};
  const auto want = OracleToCmyk(CmykPath(), colours);
  const int32_t n = int32_t(colours.size());
  struct Layout {
    int32_t Code;
    std::vector<uint8_t> Row;
  };
  std::vector<Layout> layouts = {{0, {}}, {1, {}}, {6, {}}, {7, {}}, {8, {}}};
  for (const auto& c : colours) {
    layouts[0].Row.insert(layouts[0].Row.end(), {c[0], c[1], c[2]});
    layouts[1].Row.insert(layouts[1].Row.end(), {c[2], c[1], c[0]});
    for (int k = 0; k < 3; ++k) {  // 16-bit words c x 257: both bytes equal, so add a low-byte mark
      layouts[2].Row.insert(layouts[2].Row.end(), {uint8_t(c[k]), c[k]});
      layouts[3].Row.insert(layouts[3].Row.end(), {c[k], uint8_t(c[k])});
    }
    layouts[4].Row.insert(layouts[4].Row.end(), {c[0], c[1], c[2]});
  }
  for (auto& l : layouts) {
    const auto before = l.Row;
    std::vector<uint8_t> out(size_t(n) * 4, 0xEE);
    ASSERT_TRUE(Srgb.Transform(Cmyk, l.Code, 2, 0, 0, l.Row.data(), out.data(), n)) << l.Code;
    ExpectNear(out, want, 1);
    EXPECT_EQ(l.Row, before) << "input row of layout " << l.Code << " changed";
  }
  // Byte order of the 16-bit layouts: words that differ only in their low byte give the same
  // colour, words whose high byte differs do not.
  const std::vector<uint8_t> le = {0x00, 200, 0xFF, 100, 0x80, 10};
  const std::vector<uint8_t> be = {200, 0x00, 100, 0xFF, 10, 0x80};
  std::vector<uint8_t> a(4), b(4);
  ASSERT_TRUE(Srgb.Transform(Cmyk, 6, 2, 0, 0, le.data(), a.data(), 1));
  ASSERT_TRUE(Srgb.Transform(Cmyk, 7, 2, 0, 0, be.data(), b.data(), 1));
  ExpectNear(a, std::vector<uint8_t>(want.begin(), want.begin() + 4), 1);
  EXPECT_EQ(a, b);
}

TEST_F(TIEICCTransform, CachedTransformFollowsCodesAndDestination) {
  const uint8_t px[3] = {10, 100, 200};  // blue, green, red
  std::vector<uint8_t> out(4), again(4);
  ASSERT_TRUE(Srgb.Transform(Cmyk, 1, 2, 0, 0, px, out.data(), 1));
  const HCMTransform first = Srgb.MSTransform();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Srgb.IsTransforming());
  ASSERT_TRUE(Srgb.Transform(Cmyk, 1, 2, 0, 0, px, again.data(), 1));
  EXPECT_EQ(Srgb.MSTransform(), first);  // same codes: the same transform
  EXPECT_EQ(again, out);
  EXPECT_FALSE(Srgb.IsApplied());

  // Another destination with the same codes gets its own transform and its own colours.
  const auto wantLight = OracleToCmyk(LightPath(), {{200, 100, 10}});
  std::vector<uint8_t> light(4);
  ASSERT_TRUE(Srgb.Transform(Light, 1, 2, 0, 0, px, light.data(), 1));
  ExpectNear(light, wantLight, 1);
  EXPECT_TRUE(Srgb.IsApplied());  // the previous transform was released
  // The same destination object, cleared and opened with other bytes, counts as another one.
  TIEICC dest;
  Load(dest, CmykBytes);
  ASSERT_TRUE(Srgb.Transform(dest, 1, 2, 0, 0, px, again.data(), 1));
  ExpectNear(again, out, 0);
  Load(dest, LightBytes);
  ASSERT_TRUE(Srgb.Transform(dest, 1, 2, 0, 0, px, again.data(), 1));
  EXPECT_EQ(again, light);

  // Intent and flags are part of the key only; another input code makes a new transform.
  ASSERT_TRUE(Srgb.Transform(dest, 1, 2, 1, 7, px, again.data(), 1));
  EXPECT_EQ(again, light);
  const uint8_t rgb[3] = {200, 100, 10};
  ASSERT_TRUE(Srgb.Transform(dest, 0, 2, 1, 7, rgb, again.data(), 1));
  EXPECT_EQ(again, light);

  Srgb.FreeTransform();
  EXPECT_FALSE(Srgb.IsTransforming());
  EXPECT_TRUE(Srgb.IsApplied());
  Srgb.Assign_sRGBProfile();  // Clear resets the flag
  EXPECT_FALSE(Srgb.IsApplied());
  Srgb.FreeTransform();  // nothing to release: the flag stays down
  EXPECT_FALSE(Srgb.IsApplied());
}

TEST_F(TIEICCTransform, RefusesWhatItCannotConvertAndLeavesTheOutputAlone) {
  const std::vector<uint8_t> in(32, 100);
  struct Case {
    const char* Name;
    TIEICC* Source;
    TIEICC* Dest;
    int32_t In, Out;
  };
  TIEICC empty;
  const std::vector<Case> cases = {
      {"output layout 0 is not written", &Srgb, &Srgb, 1, 0},
      {"output layout 5 is not written", &Srgb, &Srgb, 1, 5},
      {"output layout 8 is not written", &Cmyk, &Srgb, 2, 8},
      {"unknown input layout", &Srgb, &Srgb, 9, 1},
      {"negative input layout", &Srgb, &Srgb, -1, 1},
      {"source not open", &empty, &Srgb, 1, 1},
      {"destination not open", &Srgb, &empty, 1, 1},
      {"CMYK layout from an RGB profile", &Srgb, &Srgb, 2, 1},
      {"grey layout from an RGB profile", &Srgb, &Srgb, 5, 1},
      {"RGB output to a CMYK profile", &Srgb, &Cmyk, 1, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(16, 0xEE);
    EXPECT_FALSE(c.Source->Transform(*c.Dest, c.In, c.Out, 0, 0, in.data(), out.data(), 2)) << c.Name;
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE)) << c.Name;
  }
  // Layout codes and pixel formats of whole-image conversions.
  EXPECT_EQ(TIEICC::LayoutOfPixelFormat(ie24RGB), 1);
  EXPECT_EQ(TIEICC::LayoutOfPixelFormat(ieCMYK), 2);
  EXPECT_EQ(TIEICC::LayoutOfPixelFormat(ieCIELab), 4);
  EXPECT_EQ(TIEICC::LayoutOfPixelFormat(ie8g), 5);
  EXPECT_EQ(TIEICC::LayoutOfPixelFormat(ie48RGB), 6);
  EXPECT_EQ(TIEICC::LayoutOfPixelFormat(ie1g), -1);
  EXPECT_EQ(TIEICC::LayoutOfPixelFormat(ie32RGB), -1);
}

TEST_F(TIEICCTransform, WideRowsAndWidthZero) {
  // A row wider than the pieces the engine is fed: every pixel converted alike.
  const int32_t n = 9000;
  std::vector<uint8_t> row(size_t(n) * 4);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t p[4] = {55, 155, 245, 205};
    std::memcpy(&row[size_t(i) * 4], p, 4);
  }
  row[size_t(n - 1) * 4] = 0;  // the last pixel differs
  std::vector<uint8_t> out(size_t(n) * 3);
  ASSERT_TRUE(Cmyk.Transform(Srgb, 2, 1, 0, 0, row.data(), out.data(), n));
  for (int32_t i = 1; i < n - 1; ++i)
    ASSERT_EQ(std::memcmp(&out[size_t(i) * 3], &out[0], 3), 0) << "pixel " << i;
  EXPECT_NE(std::memcmp(&out[size_t(n - 1) * 3], &out[0], 3), 0);

  // Width 0 converts nothing and reports the transform.
  std::vector<uint8_t> untouched(3, 0xEE);
  EXPECT_TRUE(Cmyk.Transform(Srgb, 2, 1, 0, 0, row.data(), untouched.data(), 0));
  EXPECT_EQ(untouched, std::vector<uint8_t>(3, 0xEE));
}

TEST_F(TIEICCTransform, MalformedProfilesNeverCrash) {
  std::mt19937 rng(20261212);
  const uint8_t px[4] = {55, 155, 245, 205};
  for (int round = 0; round < 60; ++round) {
    std::vector<uint8_t> b = CmykBytes;
    if (round % 3 == 0) {
      b.resize(rng() % b.size());
    } else {
      const int flips = 1 + int(rng() % 16);
      for (int i = 0; i < flips; ++i) {
        // Most flips go to the header and the tag table, where they matter most.
        const size_t at = (i % 2 == 0) ? rng() % 256 : rng() % b.size();
        b[at] = uint8_t(rng());
      }
    }
    TIEICC icc;
    if (!b.empty()) icc.LoadFromBuffer(b.data(), int32_t(b.size()));
    uint8_t out[3] = {0, 0, 0};
    const bool ok = icc.Transform(Srgb, 2, 1, 0, 0, px, out, 1);
    if (!icc.IsValid()) {
      EXPECT_FALSE(ok);
    }
    EXPECT_LE(icc.Description().size(), 1000u);
  }
}

TEST_F(TIEICCTransform, LabRowsMatchTransicc) {
  // Layout 4: L (0..255 for 0..100), a and b as signed bytes; the Lab profile's tables are the
  // identity, so transicc's built-in conversion of the same Lab values to sRGB is the oracle.
  TIEICC lab;
  Load(lab, MakeProfile("lab"));
  ASSERT_TRUE(lab.IsValid());
  const std::vector<std::array<int, 3>> colours = {{128, 0, 0},   {255, 0, 0},   {128, 60, 0},
                                                   {128, -60, 0}, {140, 35, 59}, {90, -20, -70}};
  std::vector<uint8_t> row;
  std::vector<std::string> lines;
  for (const auto& c : colours) {
    row.insert(row.end(), {uint8_t(c[0]), uint8_t(int8_t(c[1])), uint8_t(int8_t(c[2]))});
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f %d %d", c[0] * 100.0 / 255.0, c[1], c[2]);
    lines.push_back(buf);
  }
  std::vector<uint8_t> want;
  testutil::WriteFileBytes(Dir.File("lab.icc"), std::vector<uint8_t>(lab.Raw(), lab.Raw() + lab.RawLength()));
  for (const auto& v : testutil::Transicc("-i" + testutil::ShellQuote(Dir.File("lab.icc")), lines)) {
    ASSERT_EQ(v.size(), 3u);
    want.insert(want.end(), {uint8_t(v[2] >> 8), uint8_t(v[1] >> 8), uint8_t(v[0] >> 8)});
  }
  const int32_t n = int32_t(colours.size());
  std::vector<uint8_t> out(size_t(n) * 3);
  ASSERT_TRUE(lab.Transform(Srgb, 4, 1, 0, 0, row.data(), out.data(), n));
  ExpectNear(out, want, 1);
  // a = b = 0 is neutral: red, green and blue alike.
  EXPECT_NEAR(int(out[0]), int(out[2]), 1);
  EXPECT_NEAR(int(out[1]), int(out[2]), 1);
}

namespace {

// An image of the given format filled with seeded bytes.
std::unique_ptr<TIEBitmap> RandomImage(int32_t W, int32_t H, TIEPixelFormat Format, uint32_t Seed, bool InFile = false) {
  auto b = std::make_unique<TIEBitmap>();
  b->SetMinFileSize(InFile ? 0 : int64_t(1) << 40);
  EXPECT_TRUE(b->Allocate(W, H, Format));
  std::mt19937 rng(Seed);
  for (int32_t y = 0; y < H; ++y) {
    auto* row = static_cast<uint8_t*>(b->ScanLine(y));
    for (int32_t i = 0; i < b->RowLen(); ++i) row[i] = uint8_t(rng());
  }
  b->ReleaseRows();
  return b;
}

// Every row's first Bytes bytes, top row first.
std::vector<uint8_t> Rows(TIEBitmap& b, int32_t BytesPerPixel) {
  std::vector<uint8_t> v;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const auto* row = static_cast<const uint8_t*>(b.ScanLine(y));
    v.insert(v.end(), row, row + int64_t(b.Width()) * BytesPerPixel);
  }
  b.ReleaseRows();
  return v;
}

}  // namespace

TEST_F(TIEICCTransform, ConvertBitmapConvertsEveryRowAndKeepsTheAlphaChannel) {
  for (const bool inFile : {false, true}) {
    auto img = RandomImage(7, 5, ie24RGB, 3, inFile);
    const auto before = Rows(*img, 3);
    auto* alpha = img->AlphaChannel();
    static_cast<uint8_t*>(alpha->ScanLine(2))[3] = 17;
    alpha->ReleaseRows();
    // What the row conversion gives, pixel by pixel (the row conversion matches transicc).
    std::vector<uint8_t> want(before.size() / 3 * 4);
    TIEICC srgb2;
    srgb2.Assign_sRGBProfile();
    ASSERT_TRUE(srgb2.Transform(Cmyk, 1, 2, 0, 0, before.data(), want.data(), int32_t(before.size() / 3)));

    ASSERT_TRUE(Srgb.ConvertBitmap(*img, ieCMYK, Cmyk));
    EXPECT_EQ(img->PixelFormat(), ieCMYK);
    EXPECT_EQ(img->Width(), 7);
    EXPECT_EQ(img->Height(), 5);
    EXPECT_EQ(img->Location(), inFile ? ieFile : ieMemory);
    EXPECT_EQ(Rows(*img, 4), want);
    ASSERT_TRUE(img->HasAlphaChannel());
    EXPECT_EQ(img->AlphaChannel()->Width(), 7);
    EXPECT_EQ(static_cast<uint8_t*>(img->AlphaChannel()->ScanLine(2))[3], 17);
    img->AlphaChannel()->ReleaseRows();
    EXPECT_FALSE(Srgb.IsTransforming());  // released afterwards
    EXPECT_TRUE(Srgb.IsApplied());

    // And back: CMYK to 24-bit colour, checked against transicc.
    const auto cmykRows = Rows(*img, 4);
    ASSERT_TRUE(Cmyk.ConvertBitmap(*img, ie24RGB, Srgb));
    EXPECT_EQ(img->PixelFormat(), ie24RGB);
    ExpectNear(Rows(*img, 3), OracleToBgr(CmykPath(), cmykRows), 1);
  }
}

TEST_F(TIEICCTransform, ConvertBitmapThatCannotConvertLeavesTheImageAlone) {
  TIEICC empty;
  struct Case {
    const char* Name;
    TIEPixelFormat From, To;
    TIEICC* Source;
    TIEICC* Dest;
  };
  const std::vector<Case> cases = {
      {"black and white", ie1g, ie24RGB, &Srgb, &Srgb},
      {"palette", ie8p, ie24RGB, &Srgb, &Srgb},
      {"to 32-bit colour", ie24RGB, ie32RGB, &Srgb, &Srgb},
      {"to grey: a layout that is not written", ie24RGB, ie8g, &Srgb, &Srgb},
      {"to 48-bit colour: not written", ie24RGB, ie48RGB, &Srgb, &Srgb},
      {"to Lab: not written", ie24RGB, ieCIELab, &Srgb, &Srgb},
      {"source profile not open", ie24RGB, ieCMYK, &empty, &Cmyk},
      {"destination profile not open", ie24RGB, ieCMYK, &Srgb, &empty},
      {"grey pixels with an RGB profile", ie8g, ie24RGB, &Srgb, &Srgb},
      {"CMYK pixels with an RGB profile", ieCMYK, ie24RGB, &Srgb, &Srgb},
      {"RGB pixels to a CMYK format through an RGB profile", ie24RGB, ieCMYK, &Srgb, &Srgb},
  };
  for (const auto& c : cases) {
    auto img = RandomImage(5, 3, c.From, 11);
    const int32_t rowLen = img->RowLen();
    const auto before = Rows(*img, rowLen / 5);
    EXPECT_FALSE(c.Source->ConvertBitmap(*img, c.To, *c.Dest)) << c.Name;
    EXPECT_EQ(img->PixelFormat(), c.From) << c.Name;
    EXPECT_EQ(img->Width(), 5) << c.Name;
    EXPECT_EQ(Rows(*img, rowLen / 5), before) << c.Name;
    EXPECT_FALSE(c.Source->IsTransforming()) << c.Name;
  }
  TIEBitmap none;
  EXPECT_FALSE(Srgb.ConvertBitmap(none, ieCMYK, Cmyk));
  // An alpha channel is not a colour image.
  auto img = RandomImage(2, 2, ie24RGB, 1);
  EXPECT_FALSE(Srgb.ConvertBitmap(*img->AlphaChannel(), ie24RGB, Srgb));
}

TEST_F(TIEICCTransform, ApplyIntoAnotherImageAndInPlace) {
  auto src = RandomImage(6, 4, ie24RGB, 21);
  const auto rgb = Rows(*src, 3);
  std::vector<uint8_t> want(rgb.size() / 3 * 4);
  TIEICC srgb2;
  srgb2.Assign_sRGBProfile();
  ASSERT_TRUE(srgb2.Transform(Cmyk, 1, 2, 0, 0, rgb.data(), want.data(), 24));

  // An empty destination is sized like the source, in the format of the layout.
  TIEBitmap dest;
  ASSERT_TRUE(Srgb.Apply(*src, 1, dest, 2, Cmyk, 0, 0));
  EXPECT_EQ(dest.PixelFormat(), ieCMYK);
  EXPECT_EQ(dest.Width(), 6);
  EXPECT_EQ(dest.Height(), 4);
  EXPECT_EQ(Rows(dest, 4), want);
  EXPECT_EQ(Rows(*src, 3), rgb);  // the source is only read
  // A destination of another size keeps its format and takes the source's size.
  TIEBitmap other(2, 9, ieCMYK);
  ASSERT_TRUE(Srgb.Apply(*src, 1, other, 2, Cmyk, 0, 0));
  EXPECT_EQ(other.Width(), 6);
  EXPECT_EQ(Rows(other, 4), want);

  // Rows too short for their layout, profiles that are not open, layouts not written: refused
  // with the destination untouched.
  TIEICC empty;
  auto narrow = RandomImage(3, 3, ie8g, 2);
  const auto narrowBefore = Rows(*narrow, 1);
  EXPECT_FALSE(Srgb.Apply(*src, 1, *narrow, 2, Cmyk, 0, 0));     // 4 bytes a pixel into ie8g
  EXPECT_FALSE(Srgb.Apply(*src, 2, *narrow, 2, Cmyk, 0, 0));     // 3-byte pixels read as 4
  EXPECT_FALSE(Srgb.Apply(*src, 1, *narrow, 5, Cmyk, 0, 0));     // layout 5 is not written
  EXPECT_FALSE(empty.Apply(*src, 1, *narrow, 2, Cmyk, 0, 0));
  EXPECT_FALSE(Srgb.Apply(*src, 1, *narrow, 1, Cmyk, 0, 0));     // RGB output to a CMYK profile
  EXPECT_EQ(narrow->Width(), 3);
  EXPECT_EQ(narrow->PixelFormat(), ie8g);
  EXPECT_EQ(Rows(*narrow, 1), narrowBefore);
  TIEBitmap none;
  EXPECT_FALSE(Srgb.Apply(none, 1, dest, 2, Cmyk, 0, 0));

  // In place: CMYK pixels towards another CMYK press.
  auto cmykImg = RandomImage(5, 3, ieCMYK, 8);
  const auto inks = Rows(*cmykImg, 4);
  std::vector<uint8_t> wantLight(inks.size());
  TIEICC cmyk2;
  Load(cmyk2, CmykBytes);
  ASSERT_TRUE(cmyk2.Transform(Light, 2, 2, 0, 0, inks.data(), wantLight.data(), 15));
  ASSERT_TRUE(Cmyk.Apply2(*cmykImg, 2, 2, Light, 0, 0));
  EXPECT_EQ(Rows(*cmykImg, 4), wantLight);
  ASSERT_TRUE(Cmyk.Apply(*cmykImg, 2, *cmykImg, 2, Light, 0, 0));  // the same image: in place
  // Pixels that would grow beyond the row are refused in place.
  auto small = RandomImage(4, 2, ie24RGB, 4);
  const auto smallBefore = Rows(*small, 3);
  EXPECT_FALSE(Srgb.Apply2(*small, 1, 2, Cmyk, 0, 0));
  EXPECT_EQ(Rows(*small, 3), smallBefore);
}

TEST_F(TIEICCTransform, ApplyFailsWhenRowsOfAFileHeldImageAreLost) {
  const std::string savedFolder = LibraryTempFolder;
  LibraryTempFolder = Dir.Path().string();
  for (const bool inPlace : {false, true}) {
    for (const bool truncated : {false, true}) {
      SCOPED_TRACE(std::string(inPlace ? "in place" : "into another image") + (truncated ? ", truncated" : ""));
      TIEBitmap src;
      src.SetMinFileSize(0);
      ASSERT_TRUE(src.Allocate(16, 8, ie24RGB));
      ASSERT_EQ(src.Location(), ieFile);
      for (int32_t y = 0; y < 8; ++y) std::memset(src.ScanLine(y), 0x40 + y, 48);
      src.ReleaseRows();
      if (truncated) {
        ASSERT_EQ(::truncate(src.FileBuffer().FileName().c_str(), 10), 0);
      }
      TIEBitmap dest;
      TIEICC srgb2;
      srgb2.Assign_sRGBProfile();
      const bool ok = inPlace ? Srgb.Apply(src, 1, src, 1, srgb2, 0, 0) : Srgb.Apply(src, 1, dest, 1, srgb2, 0, 0);
      EXPECT_EQ(ok, !truncated);
    }
  }
  LibraryTempFolder = savedFolder;
}
