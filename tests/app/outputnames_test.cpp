#include "app/outputnames.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSize>

#include "platform/messagebox_qt.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

TEST(OutputNames, PageSizesAndCompressions) {
  int32_t w = 0, h = 0;
  PageSizeOf(4, w, h);
  EXPECT_EQ(QSize(w, h), QSize(595, 842));
  PageSizeOf(12, w, h);  // 17 x 22 inches
  EXPECT_EQ(QSize(w, h), QSize(1224, 1584));
  PageSizeOf(10, w, h);
  EXPECT_EQ(QSize(w, h), QSize(1224, 792));
  PageSizeOf(-1, w, h);
  EXPECT_EQ(QSize(w, h), QSize(842, 1190));
  PageSizeOf(13, w, h);
  EXPECT_EQ(QSize(w, h), QSize(842, 1190));
  EXPECT_EQ(QString::fromLatin1(kPageSizes[12].Item), "Tabloid 17 x 22 inch");
  // Each entry of the compression list names the page compression it gives.
  EXPECT_EQ(CompressionItems(), (QStringList{"No Compression", "DCT-JPEG Compression", "LZW Compression"}));
  EXPECT_EQ(PdfCompressionOf(0), 0);  // uncompressed
  EXPECT_EQ(PdfCompressionOf(1), 4);  // JPEG
  EXPECT_EQ(PdfCompressionOf(2), 5);  // LZW
}

TEST(OutputNames, SuffixPartsAndCounters) {
  const QDateTime now(QDate(2024, 3, 7), QTime(9, 5, 4));
  EXPECT_EQ(CounterText(0), "001");
  EXPECT_EQ(CounterText(98), "099");
  EXPECT_EQ(CounterText(99), "100");
  EXPECT_EQ(CounterText(1199), "1200");
  const struct {
    int idx;
    const char* part;
    const char* preview;
  } cases[] = {{0, "", ""},         {1, "004", "001"},  {2, "2024.03.07", "YYYY.MM.DD"}, {3, "2024", "YYYY"},
               {4, "03", "MM"},     {5, "07", "DD"},    {6, "09.05.04", "HH.MM.SS"},     {7, "09", "HH"},
               {8, "05", "MM"},     {9, "04", "SS"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SuffixPart(c.idx, false, 3, now), c.part) << c.idx;
    EXPECT_EQ(SuffixPreview(c.idx, false), c.preview) << c.idx;
  }
  // With the prefix Text every name ends in the counter.
  EXPECT_EQ(SuffixPart(0, true, 3, now), "004");
  EXPECT_EQ(SuffixPreview(0, true), "001");
}

TEST(OutputNames, PreviewOfEachModeAndShortenedToForty) {
  EXPECT_EQ(NamePreview(true, 0, 0, "Untitled"), "Untitled.pdf");
  EXPECT_EQ(NamePreview(true, 1, 3, ""), "");
  EXPECT_EQ(NamePreview(false, 0, 0, "x"), "{Original Name}.pdf");
  EXPECT_EQ(NamePreview(false, 0, 2, "x"), "{Original Name}_YYYY.MM.DD.pdf");
  EXPECT_EQ(NamePreview(false, 1, 0, "Untitled"), "Untitled_001.pdf");
  EXPECT_EQ(NamePreview(false, 1, 0, ""), "001.pdf");
  const QString longName = NamePreview(true, 0, 0, QString(60, 'n'));
  EXPECT_TRUE(longName.endsWith("..."));
  EXPECT_EQ(longName.size(), 37);
  EXPECT_EQ(longName, QString(34, 'n') + "...");
}

class DestFiles : public ::testing::Test {
 protected:
  QString Src(const char* name) { return Q(dir_.File("src/")) + name; }
  QString Des(const char* name) { return Q(dir_.File("out/")) + name; }
  void SetUp() override {
    QDir().mkpath(Q(dir_.File("src")));
    QDir().mkpath(Q(dir_.File("out")));
    info_.DesFolder = Q(dir_.File("out"));
    info_.Format = ifPdf;
  }
  testutil::TempDir dir_;
  TConvertInfo info_;
};

TEST_F(DestFiles, AClashInTheListIsAskedAndRenamed) {
  ScriptedAnswers answers;
  answers.ExpectDialog("TSameNameMsgDlg", mrRename);
  const QStringList names = BuildDestFiles({Src("a.jpg"), Src("b.png"), Src("a.gif")}, info_, false, nullptr);
  EXPECT_EQ(names, (QStringList{Des("a.pdf"), Des("b.pdf"), Des("a_001.pdf")}));
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].text, "File already exists in conversion list");
  EXPECT_TRUE(answers.Asked()[0].applyToAllVisible);
}

TEST_F(DestFiles, OverwriteSkipAndCancelInTheList) {
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrOk);
    EXPECT_EQ(BuildDestFiles({Src("a.jpg"), Src("a.png")}, info_, false, nullptr),
              (QStringList{Des("a.pdf"), Des("a.pdf")}));
  }
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrSkip);
    EXPECT_EQ(BuildDestFiles({Src("a.jpg"), Src("a.png")}, info_, false, nullptr), (QStringList{Des("a.pdf"), "skip"}));
  }
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrCancel);
    EXPECT_TRUE(BuildDestFiles({Src("a.jpg"), Src("a.png")}, info_, false, nullptr).isEmpty());
  }
}

TEST_F(DestFiles, FilesOnDiskAskOnceWithApplyToAll) {
  testutil::WriteFileBytes(Des("a.pdf").toStdString(), std::string("x"));
  testutil::WriteFileBytes(Des("b.pdf").toStdString(), std::string("x"));
  ScriptedAnswers answers;
  answers.ExpectDialog("TSameNameMsgDlg", mrRename, true);
  const QStringList names = BuildDestFiles({Src("a.jpg"), Src("b.jpg"), Src("c.jpg")}, info_, false, nullptr);
  EXPECT_EQ(names, (QStringList{Des("a_001.pdf"), Des("b_001.pdf"), Des("c.pdf")}));
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].text, "The file already exists");
  EXPECT_EQ(answers.Asked()[0].lines.join(""), Des("a.pdf"));
}

TEST_F(DestFiles, TextPrefixCountsEverySource) {
  info_.PreNameIdx = 1;
  info_.EdtName = "Untitled";
  QStringList sources;
  for (int i = 0; i < 120; ++i) sources << Src("x.jpg");
  const QStringList names = BuildDestFiles(sources, info_, false, nullptr);
  ASSERT_EQ(names.size(), 120);
  EXPECT_EQ(names[0], Des("Untitled_001.pdf"));
  EXPECT_EQ(names[98], Des("Untitled_099.pdf"));
  EXPECT_EQ(names[99], Des("Untitled_100.pdf"));
  EXPECT_EQ(names[119], Des("Untitled_120.pdf"));
}

TEST_F(DestFiles, BesideTheSourcesAndEmptyNamesStopTheBuilding) {
  const QStringList beside = BuildDestFiles({Src("a.jpg")}, info_, true, nullptr);
  EXPECT_EQ(beside, (QStringList{Src("a.pdf")}));
  // ".jpg" has no base name: the user is told, and only the names made so far remain.
  ScriptedAnswers answers;
  answers.Expect("File name can't be empty.", mrYes);
  const QStringList names = BuildDestFiles({Src("a.jpg"), Src(".jpg"), Src("c.jpg")}, info_, false, nullptr);
  EXPECT_EQ(names, (QStringList{Des("a.pdf")}));
}

}  // namespace
