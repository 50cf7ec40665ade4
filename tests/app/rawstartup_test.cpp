// The main window's first start-up steps: the camera RAW reader plug-in replaces the built-in
// camera RAW format, whether or not the plug-in lies beside the program.
#include <gtest/gtest.h>

#include <QString>

#include "app/laterparts.h"
#include "engine/imagemanager.h"
#include "engine/pathutils.h"
#include "imageio/imageio.h"
#include "imageio/pluginhost.h"
#include "testutil.h"

namespace {

class RawStartUp : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    UnloadIOPlugins();
    BuildFormatRegistry();
  }
};

TEST_F(RawStartUp, RawFilesAreReadWithThePluginAndRefusedWithout) {
  const std::string dng = testutil::DataFile("raw/tiny.dng");
  {
    testutil::TempDir empty;
    InstallRawReaderPlugin(QString::fromStdString(empty.Path().string() + "/"));
    EXPECT_EQ(FormatInfoByType(ioRAW), nullptr);
    EXPECT_EQ(FileTypeOfExtension("nef"), 0);
    EXPECT_FALSE(HasReaderForFile("photo.dng"));
    TImageIO io;
    io.LoadFromFile(dng);
    EXPECT_TRUE(io.Aborting());
  }
  Reset();
  InstallRawReaderPlugin(GetAppFolder());  // the test executable's folder holds rawplugin.so
  EXPECT_EQ(FormatInfoByType(ioRAW), nullptr);
  const int32_t type = FileTypeOfExtension("nef");
  EXPECT_GE(type, ioPluginFirst);
  EXPECT_TRUE(IsCameraRawFileType(type));
  EXPECT_EQ(FileTypeOfExtension("dng"), type);
  TImageIO io;
  io.LoadFromFile(dng);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(io.IEBitmap()->Width(), 64);
  // A second start-up step finds the plug-in loaded and keeps one row.
  InstallRawReaderPlugin(GetAppFolder());
  EXPECT_EQ(IOPlugins.size(), 1u);
}

}  // namespace
