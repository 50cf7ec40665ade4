#include "app/outputnames.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSize>
#include <cmath>
#include <iterator>

#include "platform/messagebox_qt.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

TEST(OutputNames, PageSizesAndCompressions) {
  // Every entry at its index (config.ini keeps the index), captioned with its standard size: ISO 216
  // for A and B, ANSI for the rest. The points are computed here from the standard's millimetres or
  // inches and rounded to the nearest point.
  const struct {
    const char* caption;
    double w, h;  // in the caption's unit
    bool mm;
  } expected[] = {
      {"A0 841 x 1189 mm", 841, 1189, true},     {"A1 594 x 841 mm", 594, 841, true},
      {"A2 420 x 594 mm", 420, 594, true},       {"A3 297 x 420 mm", 297, 420, true},
      {"A4 210 x 297 mm", 210, 297, true},       {"A5 148 x 210 mm", 148, 210, true},
      {"A6 105 x 148 mm", 105, 148, true},       {"B5 176 x 250 mm", 176, 250, true},
      {"letter 8.5 x 11 inch", 8.5, 11, false},  {"Legal 8.5 x 14 inch", 8.5, 14, false},
      {"ledger 17 x 11 inch", 17, 11, false},    {"Tabloid 11 x 17 inch", 11, 17, false},
      {"ANSI C 17 x 22 inch", 17, 22, false},
  };
  static_assert(std::size(expected) == kPageSizeCount);
  for (int32_t i = 0; i < kPageSizeCount; ++i) {
    SCOPED_TRACE(i);
    const auto& e = expected[i];
    const double perUnit = e.mm ? 72.0 / 25.4 : 72.0;
    EXPECT_EQ(QString::fromLatin1(kPageSizes[i].Item), e.caption);
    int32_t w = 0, h = 0;
    PageSizeOf(i, w, h);
    EXPECT_EQ(w, std::lround(e.w * perUnit));
    EXPECT_EQ(h, std::lround(e.h * perUnit));
  }
  // No entry chosen: A3.
  for (int32_t index : {-1, 13}) {
    int32_t w = 0, h = 0;
    PageSizeOf(index, w, h);
    EXPECT_EQ(QSize(w, h), QSize(842, 1191)) << index;
  }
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
  std::vector<TDesNameTail> tails;
  const QStringList names = BuildDestFiles({Src("a.jpg"), Src("b.png"), Src("a.gif")}, info_, false, nullptr, &tails);
  EXPECT_EQ(names, (QStringList{Des("a.pdf"), Des("b.pdf"), Des("a_001.pdf")}));
  // The job learns which names end with the counter a Rename added.
  ASSERT_EQ(tails.size(), 3u);
  EXPECT_EQ(tails[1].Counter, 0);
  EXPECT_EQ(tails[2].Counter, 4);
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
  // "..." gives no name: the user is told, and only the names made so far remain.
  ScriptedAnswers answers;
  answers.Expect("File name can't be empty.", mrYes);
  const QStringList names = BuildDestFiles({Src("a.jpg"), Src("..."), Src("c.jpg")}, info_, false, nullptr);
  EXPECT_EQ(names, (QStringList{Des("a.pdf")}));
}

// A file name without an extension is the name; a leading dot would hide the output.
TEST_F(DestFiles, SourcesWithoutAnExtensionGiveTheirWholeName) {
  const QStringList names =
      BuildDestFiles({Src("scan"), Src(".hidden"), Src("a."), Src(".jpg"), Src("b.jpg")}, info_, false, nullptr);
  EXPECT_EQ(names, (QStringList{Des("scan.pdf"), Des("hidden.pdf"), Des("a.pdf"), Des("jpg.pdf"), Des("b.pdf")}));
}

// Linux's limits: the folder's length takes nothing from the name; a name takes at most 255 bytes
// of UTF-8 and loses the end of its first part, never its counter; a whole path longer than the
// system accepts is refused with a message.
TEST_F(DestFiles, NamesFollowTheFileSystemsLimits) {
  info_.DesFolder = Q(dir_.File("")) + QString(250, 'd') + "/" + QString(250, 'e');
  EXPECT_EQ(BuildDestFiles({Src("a.jpg")}, info_, false, nullptr), QStringList{info_.DesFolder + "/a.pdf"});
  info_.DesFolder = Q(dir_.File("out"));
  const QString cjk(QChar(0x65E5));  // three bytes
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // four bytes, two UTF-16 units
  const struct {
    QString source;
    int32_t prefix;
    QString name;
    QString expected;
  } cases[] = {
      {Src("a.jpg"), 1, QString(300, 'n'), QString(247, 'n') + "_001"},
      {Src("a.jpg"), 1, cjk.repeated(100), cjk.repeated(82) + "_001"},
      {Src("a.jpg"), 1, emoji.repeated(70), emoji.repeated(61) + "_001"},
      {Q(dir_.File("src/")) + cjk.repeated(90) + ".jpg", 0, "", cjk.repeated(83)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    info_.PreNameIdx = c.prefix;
    info_.EdtName = c.name;
    const QStringList names = BuildDestFiles({c.source}, info_, false, nullptr);
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(names[0], Des("") + c.expected + ".pdf");
    EXPECT_LE((c.expected + ".pdf").toUtf8().size(), 255);
    QFile out(names[0]);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly)) << out.errorString().toStdString();  // the system takes it
  }
  // A folder of 3,950 bytes: "a.pdf" fits in it, a name of 250 does not. No names, and the user is
  // told why.
  info_.PreNameIdx = 0;
  QString deep = Q(dir_.File("out"));
  while (deep.size() + 201 < 3950) deep += "/" + QString(200, 'x');
  deep += "/" + QString(3950 - deep.size() - 1, 'y');
  info_.DesFolder = deep;
  ScriptedAnswers answers;
  const QString source = Src("") + QString(250, 's') + ".jpg";
  answers.Expect("The path of the output file is too long:" + deep + "/" + QString(250, 's') + ".pdf", mrOk);
  EXPECT_TRUE(BuildDestFiles({Src("a.jpg"), source}, info_, false, nullptr).isEmpty());
}

// Converting long names again and choosing Rename: the first part gives room for the rename
// counter, and the suffix of the first naming (a counter, a date) stays whole.
TEST_F(DestFiles, RenameOfANameAtTheLimitKeepsItsSuffix) {
  const QString date = QDateTime::currentDateTime().toString("yyyy.MM.dd");
  const struct {
    int32_t suffix;
    QString first, renamed;
    int32_t suffixLength;  // what the job keeps whole at the end of the name, with the rename counter
  } cases[] = {
      {1, QString(247, 's') + "_001", QString(243, 's') + "_001_001", 4},
      {2, QString(240, 's') + "_" + date, QString(236, 's') + "_" + date + "_001", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renamed.toStdString());
    info_.sufNameIdx = c.suffix;
    const QString source = Src("") + QString(250, 's') + ".jpg";
    std::vector<TDesNameTail> tails;
    ASSERT_EQ(BuildDestFiles({source}, info_, false, nullptr, &tails), QStringList{Des("") + c.first + ".pdf"});
    ASSERT_EQ(tails.size(), 1u);
    EXPECT_EQ(tails[0].Suffix, c.suffixLength);
    EXPECT_EQ(tails[0].Counter, 0);
    testutil::WriteFileBytes(Des("").toStdString() + c.first.toStdString() + ".pdf", std::string("x"));
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrRename);
    EXPECT_EQ(BuildDestFiles({source}, info_, false, nullptr, &tails).join("").toStdString(),
              (Des("") + c.renamed + ".pdf").toStdString());
    ASSERT_EQ(tails.size(), 1u);
    EXPECT_EQ(tails[0].Suffix, c.suffixLength);
    EXPECT_EQ(tails[0].Counter, 4);
  }
}

// The name text of the prefix Text is checked before any name is made.
TEST_F(DestFiles, ANameTextThatCannotNameAFileMakesNoNames) {
  info_.PreNameIdx = 1;
  const QString separator = "File name can't contain \"/\" or \"\\\".", dots = "File name can't be \".\" or \"..\".";
  const std::pair<QString, QString> cases[] = {
      {"2024/05", separator}, {"a\\b", separator}, {".", dots}, {"..", dots},
      {QString("a") + QChar(0), "File name can't contain a null character."}};
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name.toStdString());
    info_.EdtName = name;
    ScriptedAnswers answers;
    answers.Expect(message, mrYes);
    EXPECT_TRUE(BuildDestFiles({Src("a.jpg"), Src("b.jpg")}, info_, false, nullptr).isEmpty());
  }
}

}  // namespace
