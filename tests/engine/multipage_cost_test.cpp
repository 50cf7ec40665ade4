// Whole conversion jobs over multipage files: the structure of the file (a TIFF's directory chain,
// a GIF's blocks) is walked a few times per job, not once per page, in both modes.
#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "codecs/gif.h"
#include "engine/imagemanager.h"
#include "imageio/multipage.h"
#include "imaging/tifftags.h"
#include "pdfjob.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }

// Pages of one grey pixel each, one directory after the other.
Bytes TiffOfOnePixelPages(int32_t Pages) {
  Bytes f = {'I', 'I', 42, 0};
  Put32(f, 8);
  for (int32_t p = 0; p < Pages; ++p) {
    const uint32_t at = uint32_t(f.size()), entries = 9, pixel = at + 2 + entries * 12 + 4;
    const uint32_t tags[][3] = {{256, 4, 1}, {257, 4, 1},     {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
                                {273, 4, pixel}, {277, 3, 1}, {278, 4, 1}, {279, 4, 1}};
    Put16(f, entries);
    for (const auto& t : tags) {
      Put16(f, t[0]);
      Put16(f, t[1]);
      Put32(f, 1);
      Put32(f, t[2]);
    }
    Put32(f, p + 1 < Pages ? pixel + 2 : 0);
    f.insert(f.end(), {uint8_t(p * 5), 0});
  }
  return f;
}

// Frames of one pixel each, after a comment of many one-byte sub-blocks.
Bytes GifOfOnePixelFrames(int32_t Frames, int32_t CommentBlocks) {
  Bytes f = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  f.insert(f.end(), {0x21, 0xFE});
  for (int32_t k = 0; k < CommentBlocks; ++k) f.insert(f.end(), {1, 'c'});
  f.push_back(0);
  for (int32_t i = 0; i < Frames; ++i) {
    f.insert(f.end(), {0x21, 0xF9, 4, 0, 10, 0, 0, 0});
    f.insert(f.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0});
    f.insert(f.end(), {2, 2, uint8_t(i % 2 ? 0x4C : 0x44), 0x01, 0});  // Clear, index, End
  }
  f.push_back(0x3B);
  return f;
}

TEST(MultipageCost, AJobWalksTheFileAFewTimesNotOncePerPage) {
  const int32_t pages = 40;
  const struct {
    const char* Name;
    Bytes File;
    const std::atomic<int64_t>* Work;  // directories or blocks read
    std::function<int32_t(const std::string&)> Count;
  } cases[] = {
      {"scan.tif", TiffOfOnePixelPages(pages), &TIFFDirectoriesRead, CountTiffPages},
      {"scan.gif", GifOfOnePixelFrames(pages, 500), &GIFBlocksRead, CountGifFrames},
  };
  for (const auto& c : cases) {
    for (const bool oneDocument : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.Name << (oneDocument ? ", one document" : ", separate files"));
      testutil::TempDir dir;
      const std::string src = dir.File(c.Name);
      testutil::WriteFileBytes(src, c.File);
      // One walk over the file: what counting its pages costs.
      const int64_t before = c.Work->load();
      ASSERT_EQ(c.Count(src), pages);
      const int64_t walk = c.Work->load() - before;
      ASSERT_GE(walk, pages);

      TPdfFormatInfo pdf;
      pdf.Compression = 5;
      TConvertInfo info = PdfJob(dir.Path().string(), {QString::fromStdString(src)}, pdf, "out", oneDocument);
      if (!oneDocument) info.DesFiles = QStringList{QString::fromStdString(dir.File("page.pdf"))};
      TZarnImageManager manager;
      const int64_t start = c.Work->load();
      EXPECT_EQ(manager.ConvertImages(info).Converted, 1);
      EXPECT_LE(c.Work->load() - start, 4 * walk);
      if (oneDocument) {
        const auto n = testutil::RunCommand("qpdf --show-npages " + testutil::ShellQuote(dir.File("out.pdf")));
        EXPECT_EQ(n.Output, std::to_string(pages) + "\n");
      } else {
        EXPECT_TRUE(std::filesystem::exists(dir.File("page(" + std::to_string(pages - 1) + ").pdf")));
        EXPECT_FALSE(std::filesystem::exists(dir.File("page(" + std::to_string(pages) + ").pdf")));
      }
    }
  }
}

}  // namespace
