// The parameter record's own file: a round trip of every group, and damaged input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "imaging/helpers.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/imagingannot.h"
#include "imaging/ioparams.h"
#include "imaging/metadata.h"
#include "imaging/streams.h"
#include "imaging/xmpdicom.h"
#include "testutil.h"

namespace {

// The length is passed explicitly, since the stream's memory is not a zero-terminated string.
// Comparing two such texts compares whole records without naming their fields.
std::string Saved(const TIOParamsVals& p) {
  TMemoryStream m;
  p.SaveToStream(m);
  return std::string(reinterpret_cast<const char*>(m.Memory()), size_t(m.Size()));
}

// Writing leaves the position at the end of the stream, so it is set back to 0 before loading. An
// empty text skips the write and tests a stream of no bytes.
bool LoadText(TIOParamsVals& p, const std::string& text) {
  TMemoryStream m;
  if (!text.empty()) m.WriteBuffer(text.data(), int64_t(text.size()));
  m.SetPosition(0);
  return p.LoadFromStream(m);
}

// It reports no image, so the size arguments stay untouched, and it keeps only the last resolution
// it was told.
class DpiOwner : public TIOParamsOwner {
 public:
  int32_t LastDpiX = -1, LastDpiY = -1;
  bool OwnerImageSize(int32_t&, int32_t&) override { return false; }
  void OwnerDpiChanged(int32_t DpiX, int32_t DpiY) override {
    LastDpiX = DpiX;
    LastDpiY = DpiY;
  }
};

// A record with a value other than its default in every group, in states that only field writes or
// a sequence of accessor writes reach, and with every owned object present.
void FillEveryGroup(TIOParamsVals& p) {
  p.FileName = "/photos/\xC3\xA9t\xC3\xA9 1.tif";
  p.FileType = 1;
  p.BitsPerSample = 16;
  p.SamplesPerPixel = 4;
  p.Width = 1234;
  p.Height = 987;
  p.SetEXIF_XResolution(299.9);  // DpiX 299
  p.SetDpiY(150);                // EXIF_YResolution 150
  p.SetImageIndex(3);
  p.SetImageCount(9);
  // The two frame counts must be set after SetImageCount, which moves them along with the other
  // counts. In the reverse order 40 and 41 would be lost.
  p.SetAVI_FrameCount(40);
  p.SetMEDIAFILE_FrameCount(41);
  p.SetGetThumbnail(true);
  p.SetJPEG_GetExifThumbnail(false);  // RAW switch stays on alone
  p.SetEnableAdjustOrientation(true);
  // This follows the shared switch, which turns both format switches on. Now TIFF is on and JPEG
  // off, a state the shared setter alone cannot reach.
  p.SetJPEG_EnableAdjustOrientation(false);
  p.SetTIFF_Orientation(6);
  p.ResetEXIF();  // EXIF orientation back to 0, TIFF orientation stays 6
  // ResetEXIF also cleared both EXIF resolutions, and only X is set again. The record therefore
  // ends with DpiY 150 beside an EXIF Y resolution of 0.
  p.SetEXIF_XResolution(299.9);
  p.IsResource = true;
  p.OriginalWidth = 4000;
  p.OriginalHeight = 3000;
  p.IsNativePixelFormat = true;
  // Line breaks, a tab and a final backslash all collide with a format of one line per key and
  // backslash escapes. The backslash at the very end has nothing after it that could complete an
  // escape.
  p.XMP_Info = "<x:xmpmeta>\n\t<rdf/>\r\n</x:xmpmeta>\\";
  p.SetColorMap({CreateRGB(1, 2, 3), CreateRGB(250, 128, 0), CreateRGB(0, 0, 255)});
  // TIFF
  p.TIFF_Compression = ioTIFF_G4FAX;
  p.TIFF_SubIndex = 2;
  p.TIFF_PhotometInterpret = ioTIFF_CMYK;
  p.TIFF_PlanarConf = 2;
  p.TIFF_XPos = 7;
  p.TIFF_GetTile = 5;
  p.TIFF_DocumentName = "Doc\xE9 in Latin-1";  // 8-bit text that is not UTF-8
  p.TIFF_ImageDescription = "line one\nline two";
  p.TIFF_PageName = "p=2";
  p.TIFF_PageNumber = 1;
  p.TIFF_PageCount = 4;
  p.TIFF_JPEGQuality = 55;
  p.TIFF_ByteOrder = ioBigEndian;
  p.TIFF_FillOrder = 2;
  // GIF
  p.GIF_Version = "GIF87a";
  p.GIF_DelayTime = 12;
  p.GIF_FlagTranspColor = true;
  p.GIF_TranspColor = CreateRGB(9, 8, 7);
  p.GIF_Background = CreateRGB(1, 1, 1);
  // The empty middle entry must not vanish. The third holds a literal backslash followed by x41,
  // which must not come back as the letter A.
  p.GIF_Comments = {"first", "", "third\\x41"};
  p.GIF_Action = ioGIF_RestorePrev;
  // JPEG
  p.JPEG_ColorSpace = ioJPEG_CMYK;
  p.JPEG_Quality = 93;
  p.JPEG_DCTMethod = ioJPEG_FLOAT;
  p.JPEG_CromaSubsampling = ioJPEG_NONE;
  p.JPEG_OptimalHuffman = true;
  p.JPEG_Smooth = 3;
  p.JPEG_Progressive = true;
  p.JPEG_Scale = ioJPEG_QUARTER;
  p.JPEG_Scale_Used = 4;
  p.JPEG_WarningTot = 2;
  p.JPEG_WarningCode = 71;
  const uint8_t app1[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0};
  p.JPEG_MarkerList().AddMarker(0xE1, app1, sizeof app1);
  p.JPEG_MarkerList().AddMarker(0xFE, "hi", 2);
  // Other formats
  p.J2000_ColorSpace = ioJ2000_YCbCr;
  p.J2000_Rate = 0.1 + 0.2;  // needs 17 digits
  p.J2000_ScalableBy = ioJ2000_Resolution;
  p.PCX_Version = 3;
  p.PCX_Compression = ioPCX_UNCOMPRESSED;
  p.BMP_Version = ioBMP_BMOS2V2;
  p.BMP_Compression = ioBMP_RLE;
  p.BMP_HandleTransparency = true;
  p.ICO_Background = CreateRGB(0, 10, 20);
  p.CUR_Background = CreateRGB(30, 40, 50);
  p.ICO_Sizes[3] = {48, 32};
  p.ICO_BitCount[15] = 32;
  p.CUR_XHotSpot = 4;
  p.CUR_YHotSpot = 5;
  p.PNG_Interlaced = true;
  p.PNG_Filter = ioPNG_FILTER_PAETH;
  p.PNG_Compression = 9;
  p.PNG_TextKeys = {"Title", "Comment"};
  p.PNG_TextValues = {"A title", "multi\nline"};
  p.TGA_XPos = 11;
  p.TGA_Compressed = false;
  p.TGA_Descriptor = "desc";
  p.TGA_Author = "me";
  p.TGA_ImageName = "name";
  p.TGA_Date = 45000.75;  // with a time of day
  p.TGA_AspectRatio = 1.0 / 3.0;
  p.TGA_Gamma = 1.8;
  p.TGA_GrayLevel = true;
  p.PXM_Comments = {"# made by a test"};
  p.AVI_FrameDelayTime = 33;
  p.MEDIAFILE_FrameDelayTime = 34;
  p.PS_PaperWidth = 612;
  p.PS_Compression = ioPS_JPEG;
  // The default is "No Title", so an empty title has to be read as a real value and not as a
  // missing one.
  p.PS_Title = "";
  p.PSD_LoadLayers = true;
  p.PSD_ReplaceLayers = false;
  p.PSD_HasPremultipliedAlpha = true;
  p.HDP_ImageQuality = 0.25;
  p.HDP_Lossless = true;
  p.BMPRAW_ChannelOrder = coBGR;
  p.BMPRAW_Planes = plPlanar;
  p.BMPRAW_RowAlign = 32;
  p.BMPRAW_HeaderSize = 128;
  p.BMPRAW_DataFormat = dfTextHex;
  // PDF
  p.PDF_PaperWidth = 612;
  p.PDF_PaperHeight = 792;
  p.PDF_Compression = ioPDF_LZW;
  p.PDF_Title = "Title = with equals";
  p.PDF_Author = "\xE4\xB8\xAD\xE6\x96\x87";
  p.PDF_Subject = "S";
  p.PDF_Keywords = "k1, k2";
  p.PDF_Creator = "C";
  p.PDF_Producer = "P";
  // Camera RAW
  p.RAW_HalfSize = true;
  p.RAW_Gamma = 0.45;
  p.RAW_Bright = 1.7;
  // Printed with a fixed number of decimals, a value this small would turn into 0.
  p.RAW_RedScale = 1e-300;
  p.RAW_QuickInterpolate = false;
  p.RAW_UseCameraWB = true;
  p.RAW_Camera = "Camera X";
  p.RAW_ExtraParams = "-w -q 3";
  // EXIF and GPS
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Maker";
  p.SetEXIF_FNumber(2.8);
  p.SetEXIF_ExposureTime(1.0 / 125);
  // Zero counts as set for this field, whose unset value is -1, so its tag joins the list.
  p.SetEXIF_Flash(0);
  p.EXIF_WhitePoint[1] = 0.329;
  p.EXIF_PrimaryChromaticities[5] = 0.06;
  p.EXIF_ReferenceBlackWhite[0] = 16;
  p.EXIF_ISOSpeedRatings[1] = 200;
  // The emoji takes two UTF-16 units. The lone surrogate is not valid UTF-16, so a strict
  // conversion to UTF-8 and back would change it.
  p.EXIF_UserComment = u"comment \U0001F600 and a lone \xD800 surrogate";
  // The length of 8 keeps the three zero bytes. Built from the literal alone, the string would end
  // after "ASCII".
  p.EXIF_UserCommentCode = std::string("ASCII\0\0\0", 8);
  p.EXIF_XPTitle = u"XP title";
  p.EXIF_XPRating = 4;
  p.EXIF_Contrast = 1;
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = 47.123456789012345;
  p.EXIF_GPSDestLongitudeRef = "W";
  p.EXIF_GPSDateStamp = "2024:01:02";
  // Owned objects
  p.IPTC_Info().AddStringItem(2, 120, "caption");
  p.DICOM_Tags().AddTag(0x0010, 0x0010, "PN", {'D', 'o', 'e'}, 3);
  auto mark = std::make_unique<TIEImagingObject>();
  mark->attrib.uType = 3;
  mark->attrib.lrBounds[2] = 40;
  mark->attrib.lrBounds[3] = 30;
  mark->points = {{0, 0}, {40, 30}};
  // The record takes ownership here, and the local pointer is null afterwards.
  p.ImagingAnnot().AddMark(std::move(mark));
  TIEBitmap& thumb = p.CreateEXIF_Bitmap();
  // A fatal assertion returns only from this helper, not from the test that called it, so the
  // objects below would then be absent.
  ASSERT_TRUE(thumb.Allocate(3, 2, ie24RGB));
  // This is the last pixel of a bitmap three wide and two high, so a wrong width, row order or
  // length would misplace it.
  thumb.SetPixels_ie24RGB(2, 1, CreateRGB(10, 20, 30));
  // The first four bytes hold the profile's size, big-endian: 16, the length of this array.
  const uint8_t fakeProfile[] = {0, 0, 0, 16, 'a', 'b', 'c', 'd', 1, 2, 3, 4, 5, 6, 7, 8};
  p.InputICCProfile().LoadFromBuffer(fakeProfile, sizeof fakeProfile);
  p.OutputICCProfile();  // the built-in sRGB profile
  p.DefaultICCProfile();  // empty
}

TEST(IOParamsFile, RoundTripKeepsEveryGroup) {
  TIOParamsVals a;
  FillEveryGroup(a);
  const std::string text = Saved(a);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(text.rfind("IOPARAMS 1\n", 0), 0u);
  EXPECT_NE(text.find("\nPDF_PAPERWIDTH=612\n"), std::string::npos);
  // The line break inside the value is written as a backslash and an n, which keeps the value on
  // one line.
  EXPECT_NE(text.find("\nTIFF_IMAGEDESCRIPTION=line one\\nline two\n"), std::string::npos);
  // A single E9 byte is not valid UTF-8, so it is written as an escape and the original byte can
  // be restored.
  EXPECT_NE(text.find("\nTIFF_DOCUMENTNAME=Doc\\xE9 in Latin-1\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "END\n");

  DpiOwner owner;
  TIOParamsVals b(&owner);
  b.PDF_Title = "overwritten";
  // Loading has to replace lists, not append to them: with "dropped" still present, the comparison
  // of the saved texts would fail.
  b.GIF_Comments = {"dropped"};
  ASSERT_TRUE(LoadText(b, text));
  EXPECT_EQ(Saved(b), text);  // every line, so every field, came back

  // The fields whose accessors move others, in the states the source had.
  EXPECT_EQ(b.DpiX(), 299);
  EXPECT_EQ(b.EXIF_XResolution(), 299.9);
  EXPECT_EQ(b.DpiY(), 150);
  // Passing 150 through SetDpiY alone would also set this field to 150. The zero shows that the
  // loader restores the two values separately.
  EXPECT_EQ(b.EXIF_YResolution(), 0);
  EXPECT_EQ(owner.LastDpiX, 299);
  EXPECT_EQ(owner.LastDpiY, 150);
  EXPECT_EQ(b.TIFF_Orientation(), 6);
  EXPECT_EQ(b.EXIF_Orientation(), 0);
  EXPECT_EQ(b.CUR_ImageIndex(), 3);
  EXPECT_EQ(b.GIF_ImageCount(), 9);
  EXPECT_EQ(b.AVI_FrameCount(), 40);
  EXPECT_EQ(b.MEDIAFILE_FrameCount(), 41);
  EXPECT_FALSE(b.GetThumbnail());
  EXPECT_TRUE(b.RAW_GetExifThumbnail());
  EXPECT_TRUE(b.TIFF_EnableAdjustOrientation());
  EXPECT_FALSE(b.JPEG_EnableAdjustOrientation());
  // This compares the order of the tags as well as their numbers.
  EXPECT_EQ(b.EXIF_Tags(), a.EXIF_Tags());
  // Text byte for byte, numbers bit for bit.
  EXPECT_EQ(b.FileName, a.FileName);
  EXPECT_EQ(b.XMP_Info, a.XMP_Info);
  EXPECT_EQ(b.TIFF_DocumentName, a.TIFF_DocumentName);
  EXPECT_EQ(b.EXIF_UserComment, a.EXIF_UserComment);
  EXPECT_EQ(b.EXIF_UserCommentCode, a.EXIF_UserCommentCode);
  EXPECT_EQ(b.PDF_Title, "Title = with equals");
  EXPECT_EQ(b.J2000_Rate, 0.1 + 0.2);
  EXPECT_EQ(b.TGA_Date, 45000.75);
  EXPECT_EQ(b.RAW_RedScale, 1e-300);
  EXPECT_EQ(b.EXIF_GPSLatitudeDegrees, 47.123456789012345);
  EXPECT_EQ(b.GIF_Action, ioGIF_RestorePrev);
  EXPECT_EQ(b.GIF_Comments, a.GIF_Comments);
  EXPECT_EQ(b.PNG_TextValues, a.PNG_TextValues);
  EXPECT_EQ(b.ICO_Sizes[3].cy, 32);
  EXPECT_EQ(b.ICO_BitCount[15], 32);
  EXPECT_EQ(b.EXIF_PrimaryChromaticities[5], 0.06);
  EXPECT_TRUE(b.PSD_HasPremultipliedAlpha);
  ASSERT_EQ(b.ColorMapCount(), 3);
  EXPECT_EQ(b.ColorMap()[1], CreateRGB(250, 128, 0));
  // The owned objects.
  ASSERT_EQ(b.JPEG_MarkerList().Count(), 2);
  EXPECT_EQ(b.JPEG_MarkerList().MarkerType(1), 0xFE);
  ASSERT_EQ(b.IPTC_Info().Count(), 1);
  EXPECT_EQ(b.IPTC_Info().DataSet(0), 120);
  EXPECT_EQ(b.DICOM_Tags().GetTagString(0), "Doe");
  ASSERT_TRUE(b.HasImagingAnnot());
  ASSERT_EQ(b.ImagingAnnot().MarkCount(), 1);
  EXPECT_EQ(b.ImagingAnnot().Mark(0).points.size(), 2u);
  ASSERT_NE(b.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(b.EXIF_Bitmap()->Width(), 3);
  EXPECT_EQ(b.EXIF_Bitmap()->Pixels_ie24RGB(2, 1), CreateRGB(10, 20, 30));
  ASSERT_TRUE(b.HasInputICCProfile());
  EXPECT_EQ(b.InputICCProfile().RawLength(), 16);
  // The two profiles check opposite states: the sRGB one must be usable again, while the default
  // one must come back empty and not be filled in.
  EXPECT_TRUE(b.OutputICCProfile().IsValid());  // sRGB again
  EXPECT_EQ(b.DefaultICCProfile().RawLength(), 0);
}

TEST(IOParamsFile, FileRoundTripAndFailures) {
  testutil::TempDir dir;
  TIOParamsVals a;
  a.PDF_Compression = ioPDF_JPEG;
  a.RAW_ExtraParams = "-h";
  const std::string path = dir.File("params.txt");
  ASSERT_TRUE(a.SaveToFile(path));
  TIOParamsVals b;
  ASSERT_TRUE(b.LoadFromFile(path));
  EXPECT_EQ(b.PDF_Compression, ioPDF_JPEG);
  EXPECT_EQ(b.RAW_ExtraParams, "-h");
  EXPECT_FALSE(b.LoadFromFile(dir.File("missing.txt")));
  // Saving does not create the folders on the way to the file.
  EXPECT_FALSE(a.SaveToFile(dir.File("no/such/folder/params.txt")));
  // The failed load of the missing file must leave the values from the earlier load in place.
  EXPECT_EQ(b.PDF_Compression, ioPDF_JPEG);
}

TEST(IOParamsFile, DamagedInput) {
  TIOParamsVals a;
  FillEveryGroup(a);
  const std::string good = Saved(a);

  // Not a file of the record, or one cut short: false, and the record is as it was.
  TIOParamsVals p;
  p.PDF_Title = "kept";
  const std::string before = Saved(p);
  // In turn: no bytes, no header, no END line, another number in the header, a good file cut in
  // half, and the signature of a PNG image. The cut file begins correctly, so only its missing END
  // gives it away.
  for (const std::string& bad : {std::string(), std::string("END\n"), std::string("IOPARAMS 1\n"),
                                 std::string("IOPARAMS 2\nEND\n"), good.substr(0, good.size() / 2),
                                 std::string("\x89PNG\r\n\x1a\n", 8)}) {
    EXPECT_FALSE(LoadText(p, bad)) << bad.substr(0, 20);
    // Comparing the whole saved text shows that no field changed, including those read before the
    // loader noticed the damage.
    EXPECT_EQ(Saved(p), before);
  }

  // Lines it does not know or cannot read: skipped, or the key's default, as SetProperty does.
  ASSERT_TRUE(LoadText(p,
                       "IOPARAMS 1\r\n"
                       "no equals sign\n"
                       "SOME_FUTURE_KEY=1\n"
                       "PDF_PAPERWIDTH=wide\n"
                       "JPEG_QUALITY=70\n"
                       "RAW_GAMMA=0,5\n"
                       "DPIX=x\n"
                       "COLORMAP=ABC\n"
                       "JPEG_MARKERLIST=00FFFFFF7F\n"
                       "EXIF_BITMAP=5449454249544D4150524157\n"
                       "ICO_SIZES=1,2,3\n"
                       "PDF_TITLE=broken \\q escape \\x4\n"
                       "INPUTICCPROFILE=zz\n"
                       "END\r\n"));
  // The text "wide" is not a number, so the key falls back to its default of 595. The next line is
  // still read, which gives the quality of 70.
  EXPECT_EQ(p.PDF_PaperWidth, 595);
  EXPECT_EQ(p.JPEG_Quality, 70);
  // A comma is accepted as the decimal separator, so "0,5" reads as 0.5.
  EXPECT_EQ(p.RAW_Gamma, 0.5);
  EXPECT_EQ(p.DpiX(), 0);
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_EQ(p.JPEG_MarkerList().Count(), 0);
  EXPECT_EQ(p.EXIF_Bitmap(), nullptr);
  // Three numbers do not make whole pairs of width and height, so the first size remains at its
  // default.
  EXPECT_EQ(p.ICO_Sizes[0].cx, 64);
  // An unknown escape and one with too few hex digits stay in the text as written, backslash
  // included.
  EXPECT_EQ(p.PDF_Title, "broken \\q escape \\x4");
  EXPECT_EQ(p.InputICCProfile().RawLength(), 0);

  // Byte flips and cuts of a good file: never a crash, and a load that succeeds leaves a record
  // that saves again.
  std::mt19937 rng(47);
  for (int round = 0; round < 120; ++round) {
    std::string damaged = good;
    const int flips = 1 + int(rng() % 8);
    // The new byte may happen to equal the old one, so a round can change fewer bytes than it
    // draws.
    for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] = char(rng());
    // Every third round also cuts the text, to a length from 0 up to one byte less than the full
    // size.
    if (round % 3 == 0) damaged.resize(rng() % damaged.size());
    TIOParamsVals q;
    // Either result is acceptable, since the damage may hit only a value. Only a successful load
    // is checked further.
    if (LoadText(q, damaged)) {
      EXPECT_EQ(Saved(q).rfind("IOPARAMS 1\n", 0), 0u);
    }
  }
}

TEST(IOParams, SingleFormatSwitchesAndCountsWriteOnlyThemselves) {
  TIOParamsVals p;
  p.SetImageCount(5);
  // SetImageCount has already moved this count to 5. Writing 7 must leave the shared count and the
  // TIFF count at 5.
  p.SetAVI_FrameCount(7);
  p.SetMEDIAFILE_FrameCount(8);
  EXPECT_EQ(p.ImageCount(), 5);
  EXPECT_EQ(p.TIFF_ImageCount(), 5);
  EXPECT_EQ(p.AVI_FrameCount(), 7);
  EXPECT_EQ(p.MEDIAFILE_FrameCount(), 8);
  p.SetRAW_GetExifThumbnail(true);
  // Unlike the JPEG switch, the RAW one does not write back to the shared switch.
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_FALSE(p.JPEG_GetExifThumbnail());
  p.SetTIFF_EnableAdjustOrientation(true);
  EXPECT_FALSE(p.EnableAdjustOrientation());
  EXPECT_FALSE(p.JPEG_EnableAdjustOrientation());
  p.SetJPEG_EnableAdjustOrientation(true);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation());
  EXPECT_FALSE(p.EnableAdjustOrientation());
  // The keys of the plug-in interface write through the same accessors.
  p.SetProperty(u"AVI_FRAMECOUNT", u"11");
  // The text "11" arrives as a number, and the shared count stays at 5, just as after a direct
  // call of the AVI setter.
  EXPECT_EQ(p.AVI_FrameCount(), 11);
  EXPECT_EQ(p.ImageCount(), 5);
}

TEST(IOParams, SetDefaultParamsFreesTheAnnotations) {
  TIOParamsVals p;
  // The first call of ImagingAnnot creates the object, so the record owns one before the defaults
  // are set.
  p.ImagingAnnot().AddMark(std::make_unique<TIEImagingObject>());
  ASSERT_TRUE(p.HasImagingAnnot());
  p.SetDefaultParams();
  // The object itself must be gone; an emptied one that still existed would fail here.
  EXPECT_FALSE(p.HasImagingAnnot());
}

}  // namespace
