/*
 * Exercises the parameter record TIOParamsVals in memory: its defaults, the accessors that write
 * several fields at once, the list of set EXIF tags, copying with Assign, the resets, and the file
 * type text. The tests build their own records, and a small fake owner supplies an image size and
 * records the resolution the record reports back. Many checks depend on the order of writes,
 * because a later accessor call overwrites fields that an earlier one moved. The file type test
 * also swaps a global lookup function and has to put it back.
 */
#include "imaging/ioparams.h"

#include <gtest/gtest.h>

#include <cmath>

#include "codecs/lzw.h"
#include "imaging/iccprofile.h"
#include "imaging/iebitmap.h"
#include "imaging/metadata.h"
#include "imaging/xmpdicom.h"

namespace {
// The resolutions start at -1, a value no test sets, so an unchanged -1 means that the callback
// never ran.
class FakeOwner : public TIOParamsOwner {
 public:
  bool HasImage = true;
  int32_t LastDpiX = -1, LastDpiY = -1;
  bool OwnerImageSize(int32_t& Width, int32_t& Height) override {
    if (!HasImage) return false;
    Width = 640;
    Height = 480;
    return true;
  }
  void OwnerDpiChanged(int32_t DpiX, int32_t DpiY) override {
    LastDpiX = DpiX;
    LastDpiY = DpiY;
  }
};

// The result has 15 bytes: a six-byte Exif identifier, an eight-byte little-endian TIFF header,
// and the tag at index 14. Payloads that differ only in that last byte can be told apart after one
// of them is deleted.
std::vector<uint8_t> ExifPayload(uint8_t tag) {
  std::vector<uint8_t> p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, tag};
  return p;
}
}  // namespace

TEST(IOParams, DefaultsWithAndWithoutOwner) {
  TIOParamsVals free;
  EXPECT_EQ(free.DpiX(), 0);
  EXPECT_EQ(free.DpiY(), 0);
  EXPECT_EQ(free.Width, 0);
  EXPECT_EQ(free.Height, 0);
  FakeOwner owner;
  TIOParamsVals p(&owner);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  // The owner already hears of the default resolution during construction, before any setter is
  // called.
  EXPECT_EQ(owner.LastDpiX, 300);
  EXPECT_EQ(p.Width, 640);
  EXPECT_EQ(p.Height, 480);
  // The EXIF reset at the end of the defaults leaves the EXIF copies unset.
  EXPECT_EQ(p.EXIF_XResolution(), 0);
  EXPECT_EQ(p.TIFF_Orientation(), 1);
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_EQ(p.PDF_Compression, ioPDF_G4FAX);
  EXPECT_EQ(p.PDF_PaperWidth, 595);
  EXPECT_EQ(p.PDF_PaperHeight, 842);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.JPEG_ColorSpace, ioJPEG_YCbCr);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  EXPECT_EQ(p.PS_Title, "No Title");
  EXPECT_EQ(p.ICO_Sizes[0].cx, 64);
  EXPECT_EQ(p.ICO_Sizes[1].cx, 0);
  EXPECT_EQ(p.ICO_BitCount[0], 8);
  EXPECT_EQ(p.ICO_Background, CreateRGB(255, 255, 255));
  EXPECT_EQ(p.TIFF_SubIndex, -1);
  EXPECT_TRUE(p.RAW_QuickInterpolate);
  EXPECT_EQ(p.EXIF_FNumber(), -1);
  EXPECT_EQ(p.EXIF_BrightnessValue(), -1000);
  EXPECT_EQ(p.EXIF_WhitePoint[1], -1);
  EXPECT_TRUE(p.EXIF_Tags().empty());
  EXPECT_EQ(p.TIFF_LZWCompFunc, DefaultTIFFLZWCompFunc);
  EXPECT_NE(p.TIFF_LZWCompFunc, nullptr);
  EXPECT_GT(p.TGA_Date, 40000);  // today, a date after 2009
  // Equal to its own floor means a whole day number, with no time of day in the fraction.
  EXPECT_EQ(p.TGA_Date, std::floor(p.TGA_Date));
}

TEST(IOParams, WriteAccessorsMoveTheirFieldsTogether) {
  TIOParamsVals p;
  p.SetTIFF_ImageIndex(3);
  for (int32_t v : {p.ImageIndex(), p.TIFF_ImageIndex(), p.DCX_ImageIndex(), p.GIF_ImageIndex(), p.ICO_ImageIndex(),
                    p.CUR_ImageIndex()})
    EXPECT_EQ(v, 3);
  p.SetGIF_ImageCount(7);
  for (int32_t v : {p.ImageCount(), p.TIFF_ImageCount(), p.GIF_ImageCount(), p.AVI_FrameCount(),
                    p.MEDIAFILE_FrameCount()})
    EXPECT_EQ(v, 7);
  // The shared switch sets both format switches. The link back exists only for JPEG: clearing its
  // switch clears the shared one too, while the RAW switch stays on.
  p.SetGetThumbnail(true);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
  p.SetJPEG_GetExifThumbnail(false);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation());
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation());
  p.SetEXIF_Orientation(6);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  p.SetTIFF_Orientation(8);
  EXPECT_EQ(p.EXIF_Orientation(), 8);
  // The integer field takes the truncated value, 299 and not 300, while the EXIF field keeps the
  // fraction. The integer setter below works the other way and overwrites the EXIF value.
  p.SetEXIF_XResolution(299.9);
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 299.9);
  p.SetDpiX(300);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 300.0);
  p.SetDpi(72);
  EXPECT_EQ(p.DpiY(), 72);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 72.0);
  // Values from a file that do not fit an integer resolution.
  p.SetEXIF_YResolution(NAN);
  EXPECT_EQ(p.DpiY(), 0);
  p.SetEXIF_YResolution(1e30);
  EXPECT_EQ(p.DpiY(), INT32_MAX);
}

TEST(IOParams, ExifTagList) {
  TIOParamsVals p;
  p.SetEXIF_FNumber(2.8);
  // A second write of the same field must not list its tag twice.
  p.SetEXIF_FNumber(4.0);
  EXPECT_EQ(p.EXIF_Tags(), std::vector<int32_t>{33437});
  p.SetEXIF_ExifImageWidth(100);
  p.SetEXIF_BrightnessValue(0);  // 0 is a value here; the unset one is -1000
  // Tags stand in the order they were first set, not in numeric order: 40962 comes before 37379.
  EXPECT_EQ(p.EXIF_Tags(), (std::vector<int32_t>{33437, 40962, 37379}));
  // Writing a field's unset value takes its tag off the list again. That value differs by field:
  // -1, 0 and -1000 here.
  p.SetEXIF_FNumber(-1);
  p.SetEXIF_ExifImageWidth(0);
  p.SetEXIF_BrightnessValue(-1000);
  EXPECT_TRUE(p.EXIF_Tags().empty());
  p.SetEXIF_Flash(1);
  p.ResetEXIF();
  EXPECT_TRUE(p.EXIF_Tags().empty());
  EXPECT_EQ(p.EXIF_Flash(), -1);
}

TEST(IOParams, AssignCopiesDeeplyAndKeepsIndexesConsistent) {
  FakeOwner owner;
  TIOParamsVals src(&owner);
  std::vector<TRGB> map(256);
  // Red rises while green falls, so all 256 entries differ and a shifted or reversed copy would
  // show.
  for (int i = 0; i < 256; ++i) map[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(255 - i), 7);
  src.SetColorMap(map);
  src.SetTIFF_ImageIndex(3);
  src.SetCUR_ImageIndex(0);  // the six fields move together: all 0 now
  src.PDF_Title = "Scan";
  src.SetEXIF_FNumber(2.8);
  // Both temporary payloads live until the end of the full expression, so the pointer stays valid
  // during the call.
  src.JPEG_MarkerList().AddMarker(0xE1, ExifPayload(1).data(), uint16_t(ExifPayload(1).size()));
  src.IPTC_Info().AddStringItem(2, 5, "caption");
  src.InputICCProfile().Assign_sRGBProfile();
  src.SetTIFF_Orientation(6);

  TIOParamsVals dst;
  // The target gets its own thumbnail and profile first, so that Assign is tested on a record that
  // already owns objects.
  dst.CreateEXIF_Bitmap().Allocate(4, 4, ie24RGB);
  dst.InputICCProfile().Assign_sRGBProfile();
  dst.Assign(src);
  ASSERT_EQ(dst.ColorMapCount(), 256);
  // Different addresses show that the target has its own palette; the comparison after it shows
  // that the contents agree.
  EXPECT_NE(dst.ColorMap(), src.ColorMap());
  EXPECT_TRUE(std::equal(map.begin(), map.end(), dst.ColorMap()));
  for (int32_t v : {dst.ImageIndex(), dst.TIFF_ImageIndex(), dst.DCX_ImageIndex(), dst.GIF_ImageIndex(),
                    dst.ICO_ImageIndex(), dst.CUR_ImageIndex()})
    EXPECT_EQ(v, 0);
  EXPECT_EQ(dst.PDF_Title, "Scan");
  EXPECT_EQ(dst.EXIF_Tags(), std::vector<int32_t>{33437});
  EXPECT_EQ(dst.JPEG_MarkerList().Count(), 1);
  EXPECT_EQ(dst.IPTC_Info().Count(), 1);
  EXPECT_EQ(dst.EXIF_Orientation(), 6);
  EXPECT_TRUE(dst.HasInputICCProfile());
  // The target has no owner and started at 0, so this 300 can only come from the source.
  EXPECT_EQ(dst.DpiX(), 300);
  // Without a thumbnail in the source the target keeps its own.
  ASSERT_NE(dst.EXIF_Bitmap(), nullptr);
  EXPECT_EQ(dst.EXIF_Bitmap()->Width(), 4);
  // A source without an input profile frees the target's.
  TIOParamsVals plain;
  dst.Assign(plain);
  EXPECT_FALSE(dst.HasInputICCProfile());
  EXPECT_EQ(dst.ColorMapCount(), 0);
  // Assigning to itself changes nothing.
  src.Assign(src);
  // A copy that cleared its target before reading the source would lose the palette and lists
  // here.
  EXPECT_EQ(src.ColorMapCount(), 256);
  EXPECT_EQ(src.JPEG_MarkerList().Count(), 1);
  EXPECT_EQ(src.IPTC_Info().Count(), 1);
}

TEST(IOParams, AssignCopiesEveryPlainFieldButTheWarnings) {
  TIOParamsVals src, dst;
  src.TGA_Gamma = 1.8;
  src.RAW_Camera = "cam";
  src.PSD_LoadLayers = true;
  src.EXIF_GPSDOP = 2.5;
  // Constructed, not assigned from the literal: GCC 12 warns falsely (-Wrestrict) about that assignment.
  src.EXIF_XPTitle = std::u16string(u"t");
  src.EXIF_WhitePoint[1] = 0.3;
  src.JPEG_WarningTot = 4;
  src.MEDIAFILE_FrameDelayTime = 9;
  src.SetImageCount(5);
  src.SetGetThumbnail(true);
  src.SetJPEG_GetExifThumbnail(false);  // GetThumbnail follows the JPEG switch
  dst.JPEG_WarningTot = 1;
  dst.Assign(src);
  EXPECT_EQ(dst.TGA_Gamma, 1.8);
  EXPECT_EQ(dst.RAW_Camera, "cam");
  EXPECT_TRUE(dst.PSD_LoadLayers);
  EXPECT_EQ(dst.EXIF_GPSDOP, 2.5);
  EXPECT_EQ(dst.EXIF_XPTitle, u"t");
  EXPECT_EQ(dst.EXIF_WhitePoint[1], 0.3);
  // The source holds 4 and the target held 1, so the result tells a kept value from a copied one.
  EXPECT_EQ(dst.JPEG_WarningTot, 1);
  // The source has 9 here, yet the target still reads 0: Assign leaves this field out as well.
  EXPECT_EQ(dst.MEDIAFILE_FrameDelayTime, 0);
  EXPECT_EQ(dst.ImageCount(), 5);
  EXPECT_EQ(dst.TIFF_ImageCount(), 5);
  EXPECT_EQ(dst.MEDIAFILE_FrameCount(), 0);
  EXPECT_FALSE(dst.GetThumbnail());
  EXPECT_TRUE(dst.RAW_GetExifThumbnail());
  // SetDefaultParams restores every plain default.
  dst.SetDefaultParams();
  EXPECT_EQ(dst.TGA_Gamma, 2.2);
  EXPECT_EQ(dst.RAW_Camera, "");
  EXPECT_EQ(dst.EXIF_WhitePoint[1], -1);
  EXPECT_EQ(dst.JPEG_WarningTot, 1);  // no default: kept
}

TEST(IOParams, ResetExifDeletesOnlyTheFirstExifBlock) {
  TIOParamsVals p;
  const auto a = ExifPayload(1), b = ExifPayload(2);
  const uint8_t xmp[] = {'h', 't', 't', 'p'};
  // This marker has the same type as the EXIF blocks but other leading bytes, so the type alone
  // must not decide what is deleted.
  p.JPEG_MarkerList().AddMarker(0xE1, xmp, 4);
  p.JPEG_MarkerList().AddMarker(0xE1, a.data(), uint16_t(a.size()));
  p.JPEG_MarkerList().AddMarker(0xE1, b.data(), uint16_t(b.size()));
  p.ResetEXIF();
  ASSERT_EQ(p.JPEG_MarkerList().Count(), 2);
  // With the first EXIF block gone, the second moves from index 2 to 1. Its byte 14 is 2; the
  // deleted block would show 1.
  EXPECT_EQ(p.JPEG_MarkerList().MarkerData(1)[14], 2);
}

TEST(IOParams, ResetInfoKeepsOptions) {
  TIOParamsVals p;
  p.PDF_Compression = ioPDF_LZW;
  p.JPEG_Quality = 55;
  p.RAW_UseCameraWB = true;
  p.Width = 10;
  p.TIFF_PageName = "page";
  p.XMP_Info = "<x/>";
  p.GIF_Comments = {"c"};
  // Called for its side effect: asking for the profile creates it, which gives the reset something
  // to free.
  p.InputICCProfile();
  p.ResetInfo();
  EXPECT_EQ(p.PDF_Compression, ioPDF_LZW);
  EXPECT_EQ(p.JPEG_Quality, 55);
  EXPECT_TRUE(p.RAW_UseCameraWB);
  EXPECT_EQ(p.Width, 10);
  EXPECT_EQ(p.TIFF_PageName, "");
  EXPECT_EQ(p.XMP_Info, "");
  EXPECT_TRUE(p.GIF_Comments.empty());
  EXPECT_FALSE(p.HasInputICCProfile());
}

TEST(IOParams, FileTypeStr) {
  TIOParamsVals p;
  // The lookup is global, so it is restored at the end. The checks between use EXPECT, which
  // carries on after a failure; an ASSERT would return early and leave the replacement in place.
  const TFileTypeNameLookup saved = FileTypeNameLookup;
  FileTypeNameLookup = [](int32_t type, std::string& name, std::string& ext) {
    if (type != 1) return false;
    name = "TIFF Bitmap";
    ext = "tif";
    return true;
  };
  p.FileType = 1;
  p.TIFF_Compression = ioTIFF_G4FAX;
  // The text is the name, the extension in upper case in brackets, then the compression if it is
  // known.
  EXPECT_EQ(p.FileTypeStr(), "TIFF Bitmap (TIF) Group 4 Fax");
  p.TIFF_Compression = ioTIFF_UNKNOWN;
  EXPECT_EQ(p.FileTypeStr(), "TIFF Bitmap (TIF)");
  // The replacement lookup knows only type 1. For other types the name and extension stay empty,
  // and just the suffix with its leading space remains.
  p.FileType = 11;
  EXPECT_EQ(p.FileTypeStr(), " Compressed");
  p.FileType = 20;
  p.RAW_Camera = "X1";
  EXPECT_EQ(p.FileTypeStr(), " (X1)");
  FileTypeNameLookup = saved;
}
