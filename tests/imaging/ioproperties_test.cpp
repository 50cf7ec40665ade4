// Name-keyed access to the parameter record.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <string>

#include "imageio/imageio.h"
#include "imaging/ioparams.h"
#include "imaging/helpers.h"
#include "imaging/iebitmap.h"

namespace {

// Converting to UTF-8 lets the tests compare against plain byte strings, so "K\xC3\xB6nig" checks
// the exact bytes read back.
std::string Get(TIOParamsVals& p, const std::u16string& key) { return Utf16ToUtf8(p.GetProperty(key)); }

TEST(ParamProperties, WritesAndReadsAsText) {
  // Each row: key as the plug-in spells it, value written, text read back, and a check of the field.
  TIOParamsVals p;
  // The COLORMAPITEM rows need an existing map: with four entries, index 2 and the implied index 0
  // are both in range. An index past the end reads as INVALID PROPERTY instead.
  p.SetColorMap(std::vector<TRGB>(4));
  struct Case {
    std::u16string key, value;
    std::string expected;
  } cases[] = {
      {u"pdf_paperwidth", u"612", "612"},
      {u"PDF_PaperWidth", u"letters", "595"},          // not a number: the key's default
      {u"PDF_\tPAPERHEIGHT\n", u"800", "800"},         // control characters leave the key
      {u"JPEG_QUALITY", u"", "0"},
      {u"WIDTH", u"x", "1"},
      {u"BITSPERSAMPLE", u"4000000000", "8"},         // beyond 32 bits: the default
      {u"RAW_GAMMA", u"0,45", "0.45"},                 // either decimal mark, a point when read
      {u"RAW_BRIGHT", u"2.5", "2.5"},
      {u"HDP_IMAGEQUALITY", u"good", "0.9"},
      {u"EXIF_BRIGHTNESSVALUE", u"?", "-1000"},
      {u"RAW_USECAMERAWB", u"true", "1"},
      {u"RAW_USEAUTOWB", u"t", "1"},
      {u"RAW_FOURCOLORRGB", u"yes", "0"},
      {u"GIF_BACKGROUND", u"10, 20 ,30", "10,20,30"},
      {u"PNG_BACKGROUND", u"300,-4", "255,0,0"},       // parts clamped, a missing part 0
      {u"TGA_BACKGROUND", u"a,b,c", "0,0,0"},
      {u"JPEG_DCTMETHOD", u"2", "2"},
      {u"JPEG_DCTMETHOD", u"9", "0"},                  // out of the enumeration: the default
      {u"JPEG_CROMASUBSAMPLING", u"-1", "1"},
      {u"PDF_COMPRESSION", u"5", "5"},
      {u"COLORMAPITEM2", u"1,2,3", "1,2,3"},
      {u"colormapitem", u"9,8,7", "9,8,7"},            // no index: entry 0
      {u"RAW_EXTRAPARAMS", u"-e\r\n", "-e"},           // values are cleaned too
      {u"RAW_CAMERA", u"K\u00f6nig", "K\xC3\xB6nig"},  // 8-bit text is UTF-8
      {u"EXIF_XPTITLE", u"\u00c5", "\xC3\x85"},
      {u"TGA_DATE", u"2024-02-29", "2024-02-29"},
      {u"TGA_ASPECTRATIO", u"1E300", "1E300"},
  };
  // All rows share one record and run in order, so the field checks after the loop see the last
  // write to each field.
  for (const Case& c : cases) {
    p.SetProperty(c.key, c.value);
    EXPECT_EQ(Get(p, c.key), c.expected) << Utf16ToUtf8(c.key) << " = " << Utf16ToUtf8(c.value);
  }
  // 595, not 612: the second row's mixed-case key names the same field as the first, and its
  // unparsable value replaced 612 with the default.
  EXPECT_EQ(p.PDF_PaperWidth, 595);
  EXPECT_DOUBLE_EQ(p.RAW_Gamma, 0.45);
  // The text "1,2,3" is in red, green, blue order. The later write without an index went to entry
  // 0 and left this one alone.
  EXPECT_EQ(p.ColorMap()[2].r, 1);
  EXPECT_EQ(p.ColorMap()[2].b, 3);
  EXPECT_EQ(p.RAW_ExtraParams, "-e");
  EXPECT_EQ(p.PNG_Background.r, 255);
}

TEST(ParamProperties, UnknownKeysAndReadOnlyKeys) {
  TIOParamsVals p;
  p.FileName = "/pictures/a.dng";
  p.SetColorMap(std::vector<TRGB>(2));
  // A leading space is not dropped as control characters are, so that key stays unknown. With two
  // entries the valid indexes are 0 and 1, which puts COLORMAPITEM2 just past the end.
  for (const char16_t* key : {u" PDF_PAPERWIDTH", u"NOSUCHKEY", u"", u"COLORMAPITEM2", u"COLORMAPITEM-1",
                              u"ABORTING", u"EXIF_PRIMARYCHROMATICITIES"}) {
    EXPECT_EQ(Get(p, key), "INVALID PROPERTY") << Utf16ToUtf8(key);
    p.SetProperty(key, u"1");  // does nothing, raises nothing
  }
  EXPECT_EQ(Get(p, u"FILENAME"), "/pictures/a.dng");
  p.SetProperty(u"FILENAME", u"other");
  // Were this write accepted, the count would no longer match the two entries actually in the map.
  p.SetProperty(u"COLORMAPCOUNT", u"9");
  EXPECT_EQ(p.FileName, "/pictures/a.dng");
  EXPECT_EQ(Get(p, u"COLORMAPCOUNT"), "2");
  // A date that is no date leaves the field alone.
  p.SetProperty(u"TGA_DATE", u"2024-02-30");
  // The read below must return this date, which shows that "yesterday" neither clears nor replaces
  // it.
  p.SetProperty(u"TGA_DATE", u"1999-12-31");
  p.SetProperty(u"TGA_DATE", u"yesterday");
  EXPECT_EQ(Get(p, u"TGA_DATE"), "1999-12-31");
}

TEST(ParamProperties, WritesWithSideEffects) {
  TIOParamsVals p;
  // An index written under one format's key is shared with the other formats.
  p.SetProperty(u"TIFF_IMAGEINDEX", u"2");
  EXPECT_EQ(p.ImageIndex(), 2);
  EXPECT_EQ(p.GIF_ImageIndex(), 2);
  EXPECT_EQ(p.CUR_ImageIndex(), 2);
  // The AVI frame count is kept apart: 5 here leaves ImageCount() at 0, while IMAGECOUNT below
  // does reach the GIF count.
  p.SetProperty(u"AVI_FRAMECOUNT", u"5");
  EXPECT_EQ(p.AVI_FrameCount(), 5);
  EXPECT_EQ(p.ImageCount(), 0);
  p.SetProperty(u"IMAGECOUNT", u"3");
  EXPECT_EQ(p.GIF_ImageCount(), 3);
  // Setting the value also lists its tag, once. Unparsable text then stores the default -1 and
  // takes the tag off the list again.
  p.SetProperty(u"EXIF_FNUMBER", u"2.8");
  EXPECT_EQ(std::count(p.EXIF_Tags().begin(), p.EXIF_Tags().end(), 33437), 1);
  p.SetProperty(u"EXIF_FNUMBER", u"f");
  EXPECT_EQ(p.EXIF_FNumber(), -1.0);
  EXPECT_EQ(std::count(p.EXIF_Tags().begin(), p.EXIF_Tags().end(), 33437), 0);
  p.SetProperty(u"GETTHUMBNAIL", u"1");
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_EQ(Get(p, u"RAW_GETEXIFTHUMBNAIL"), "1");
  p.SetProperty(u"TIFF_ENABLEADJUSTORIENTATION", u"1");
  // Unlike the image index, this write is not passed on to the setting without the TIFF prefix.
  EXPECT_FALSE(p.EnableAdjustOrientation());
  p.SetProperty(u"EXIF_ORIENTATION", u"6");
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  p.SetProperty(u"EXIF_XRESOLUTION", u"150.7");
  // The fraction is cut off, since rounding 150.7 would give 151.
  EXPECT_EQ(p.DpiX(), 150);
}

TEST(ParamProperties, AbortingReachesTheOwningComponent) {
  // The record must come from a TImageIO here: on a standalone record ABORTING reads as INVALID
  // PROPERTY, as tested above.
  TImageIO io;
  TIOParamsVals& p = io.Params();
  EXPECT_EQ(Get(p, u"Aborting"), "0");
  p.SetProperty(u"ABORTING", u"1");
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(Get(p, u"ABORTING"), "1");
}

TEST(ParamProperties, NumbersIgnoreACommaLocale) {
  // Copied into a string because a later setlocale call may overwrite the buffer the returned
  // pointer refers to.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "scripts/install-deps generates this locale";
  SetDecimalSeparator(',');
  TIOParamsVals p;
  for (const char16_t* text : {u"0,45", u"0.45"}) {
    p.SetProperty(u"RAW_GAMMA", text);
    EXPECT_DOUBLE_EQ(p.RAW_Gamma, 0.45);
    EXPECT_EQ(Get(p, u"RAW_GAMMA"), "0.45");
  }
  // .125 is exact in binary, so any difference would come from formatting, such as a grouping mark
  // or too few digits.
  p.SetProperty(u"J2000_RATE", u"1234567.125");
  EXPECT_EQ(Get(p, u"J2000_RATE"), "1234567.125");
  // Both settings outlive the test, so they are put back for the tests that follow. A failed
  // EXPECT above does not leave the function, so these lines still run.
  SetDecimalSeparator('.');
  std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
