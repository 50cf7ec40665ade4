#include "engine/pathutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "engine/records.h"
#include "testutil.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
void Touch(const QString& path) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}
}  // namespace

TEST(PathUtils, SeparatorsBaseNamesAndPairs) {
  struct Case {
    const char* input;
    const char* withSlash;
    const char* withoutSlashes;
    const char* baseName;
    const char* afterSlash;
  };
  const Case cases[] = {
      {"C:/dir/", "C:/dir/", "C:/dir", "", ""},
      {"", "", "", "", ""},
      {"/a/b\\\\", "/a/b\\\\", "/a/b", "", ""},
      {"//", "//", "", "", ""},
      {"C:\\a\\b.c.jpg", "C:\\a\\b.c.jpg/", "C:\\a\\b.c.jpg", "b.c", "b.c.jpg"},
      {"C:\\a\\.jpg", "C:\\a\\.jpg/", "C:\\a\\.jpg", "", ".jpg"},
      {"/x.d/name", "/x.d/name/", "/x.d/name", "", "name"},  // the dot of a folder is not an extension
      {"photo.png", "photo.png/", "photo.png", "photo", "photo.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IncludeTrailingSlash(c.input), c.withSlash) << c.input;
    EXPECT_EQ(ExcludeTrailingSlashes(c.input), c.withoutSlashes) << c.input;
    EXPECT_EQ(ExtractBaseName(c.input), c.baseName) << c.input;
    EXPECT_EQ(ExtractNameAfterSlash(c.input), c.afterSlash) << c.input;
  }
  EXPECT_EQ(KeyOfPair("a=b=c"), "a");
  EXPECT_EQ(ValueOfPair("a=b=c"), "b=c");
  EXPECT_EQ(KeyOfPair("abc"), "abc");
  EXPECT_EQ(ValueOfPair("abc"), "");
  EXPECT_TRUE(ListContains("a", {"b", "a"}));
  EXPECT_FALSE(ListContains("A", {"b", "a"}));
  EXPECT_EQ(GetFormatExt(ifPdf), "pdf");
  EXPECT_EQ(GetFormatExt(ifTiff), "tif");
}

TEST(PathUtils, ImageExtensions) {
  // The extensions of the built-in filter's entry of all images, in any letter case.
  for (const char* name : {"a.jpg", "b.TIF", "/x/y.WbMp", "d.all", "a.jpeg", "a.JPE", "b.tiff", "c.nef", "c.Dng",
                           "p.pnm", "p.ppm", "p.PGM", "p.pbm", "q.dib", "r.dicom", "s.j2c", "t.targa", "w.wdp", "h.HDP", "j.jxr",
                           "v.Avi"})
    EXPECT_TRUE(IsImageFileExt(name)) << name;
  // Names of formats the program cannot read are not image files.
  for (const char* name : {"c.xpm", "x.svg", "y.mov", "z.ttf", "d", "/e.jpg/f", "g.pdf", "h.jpg.bak", "i."})
    EXPECT_FALSE(IsImageFileExt(name)) << name;
  // The list of a filter text is its first entry's extensions; patterns without one are left out.
  EXPECT_EQ(ImageExtensionsOfFilter("Pictures|*.JPG; *.png ;*.*;*;*.j?g;x.gif;*.tar.gz;*.jpg|All|*.*|"),
            (QStringList{".jpg", ".png"}));
  EXPECT_TRUE(ImageExtensionsOfFilter("").isEmpty());
  EXPECT_TRUE(ImageExtensionsOfFilter("All Files (*.*)|*.*|").isEmpty());
  EXPECT_TRUE(IsImageFileExt("a.PNG", {".png"}));
  EXPECT_FALSE(IsImageFileExt("a.jpg", {".png"}));
  // The built-in filter's first entry holds every family's patterns.
  const QStringList parts = BuiltInImageFilter().split('|');
  ASSERT_GT(parts.size(), 4);
  EXPECT_EQ(parts[0], "All images");
  QStringList families;
  for (qsizetype i = 4; i + 1 < parts.size(); i += 2) families += parts[i + 1].split(';');
  EXPECT_EQ(parts[1].split(';'), families);
}

TEST(PathUtils, MakeUniqueName) {
  testutil::TempDir dir;
  const QString folder = IncludeTrailingSlash(Q(dir.Path().string()));
  Touch(folder + "report_001.pdf");
  QString name;
  MakeUniqueName(folder, ".pdf", "report", name, 1, {folder + "report_002.pdf"});
  EXPECT_EQ(name, "report_003");
  MakeUniqueName(folder, ".pdf", "report", name, 99, {});
  EXPECT_EQ(name, "report_099");
  Touch(folder + "report_099.pdf");
  MakeUniqueName(folder, ".pdf", "report", name, 99, {});
  EXPECT_EQ(name, "report_100");
  // A name at the limit gives room for the counter at the end of its first part: its last Kept
  // units (the suffix it was made with) stay whole.
  MakeUniqueName(folder, ".pdf", QString(247, 'r') + "(12)", name, 1, {}, 4);
  EXPECT_EQ(name, QString(243, 'r') + "(12)_001");
}

TEST(PathUtils, OutputBaseNameIsNeverHiddenAndEmptyOnlyForDots) {
  const struct {
    const char* path;
    const char* base;
  } cases[] = {
      {"/src/scan.jpg", "scan"},      {"/src/scan", "scan"},       {"/src/a.b.jpg", "a.b"},
      {"/src/.hidden", "hidden"},     {"/src/.hidden.jpg", "hidden"}, {"/src/a.", "a"},
      {"/x.d/scan", "scan"},          {"C:\\a\\.jpg", "jpg"},       {"/src/...jpg", "jpg"},
      {"/src/..", ""},                {"/src/...", ""},            {"scan", "scan"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputBaseName(c.path), c.base) << c.path;
}

// The cut keeps whole characters, takes as many as fit, and leaves a name that fits unchanged.
TEST(PathUtils, FitFileNameCountsBytesAndKeepsWholeCharacters) {
  const QString kinds[] = {
      QString("a"),
      QString(QChar(0x00E9)),                    // two bytes
      QString(QChar(0x65E5)),                    // three bytes
      QString::fromUtf8("\xF0\x9F\x98\x80"),       // four bytes, a surrogate pair
      QString::fromUtf8("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"),  // all four, 10 bytes
  };
  for (const QString& unit : kinds) {
    for (const QString& tail : {QString(".pdf"), QString("_001.pdf"), QString("(12).pdf")}) {
      for (int n = 1; n < 300; n += 7) {
        QString name;
        for (int i = 0; i < n; ++i) name += unit;
        const QString fit = FitFileName(name, tail);
        SCOPED_TRACE(name.size());
        ASSERT_TRUE(name.startsWith(fit));
        EXPECT_LE((fit + tail).toUtf8().size(), kFileNameMaxBytes);
        EXPECT_EQ(QString::fromUtf8(fit.toUtf8()), fit);  // no half of a pair at the end
        if (fit != name) {
          // One character more would not fit.
          const qsizetype next = fit.size() + (name[fit.size()].isHighSurrogate() ? 2 : 1);
          EXPECT_GT((name.left(next) + tail).toUtf8().size(), kFileNameMaxBytes);
        }
      }
    }
  }
  EXPECT_EQ(FitFileName(QString(251, 'n'), ".pdf"), QString(251, 'n'));
  EXPECT_EQ(FitFileName(QString(252, 'n'), ".pdf"), QString(251, 'n'));
  EXPECT_FALSE(PathTooLong("/" + QString(4094, 'p')));
  EXPECT_TRUE(PathTooLong("/" + QString(4095, 'p')));
  EXPECT_TRUE(PathTooLong("/" + QString(1365, QChar(0x65E5))));  // 4,096 bytes in 1,366 units
}

TEST(PathUtils, FileNameProblems) {
  for (const QString& bad : {QString("a/b"), QString("/"), QString("a\\b"), QString("."), QString(".."),
                             QString("a") + QChar(0) + "b"})
    EXPECT_FALSE(FileNameProblem(bad).isEmpty()) << bad.toStdString();
  for (const QString& good : {QString("a.b"), QString("..."), QString(".x"), QString(" "), QString::fromUtf8("\xE6\x97\xA5")})
    EXPECT_EQ(FileNameProblem(good), "") << good.toStdString();
}

// Counters on a name that already fills the file system's limit: the name gives up its end.
TEST(PathUtils, UniqueNamesOfLongNamesFitTheFileSystem) {
  testutil::TempDir dir;
  const QString folder = IncludeTrailingSlash(Q(dir.Path().string()));
  for (const QString& base : {QString(251, 'r'), QString(90, QChar(0x65E5)) + "r"}) {
    QString name;
    for (int round = 1; round <= 2; ++round) {
      MakeUniqueName(folder, ".pdf", base, name, 1, {});
      EXPECT_LE((name + ".pdf").toUtf8().size(), kFileNameMaxBytes);
      EXPECT_TRUE(name.endsWith(QString("_00") + QString::number(round))) << name.toStdString();
      Touch(folder + name + ".pdf");  // the name can be created; the next round counts on
      ASSERT_TRUE(QFileInfo::exists(folder + name + ".pdf"));
    }
  }
}

TEST(PathUtils, ProbeFolderWritable) {
  testutil::TempDir dir;
  const QString folder = Q(dir.Path().string());
  EXPECT_EQ(ProbeFolderWritable("  "), fpEmpty);
  EXPECT_EQ(ProbeFolderWritable(folder + "/missing"), fpMissing);
  Touch(folder + "/0.a@m0");  // a probe of the first name is there already: the next name is used
  EXPECT_EQ(ProbeFolderWritable(" " + folder + " "), fpWritable);
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"0.a@m0"});  // its own probe is gone
  if (geteuid() != 0) {  // root may write anywhere
    ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
    EXPECT_EQ(ProbeFolderWritable(folder), fpNotWritable);
    chmod(dir.Path().c_str(), 0755);
  }
}

TEST(PathUtils, FoldersFilesAndTimes) {
  testutil::TempDir dir;
  const QString base = Q(dir.Path().string());
  EXPECT_TRUE(ForceFolders(base + "/a/b\\c/"));
  EXPECT_TRUE(FolderExists(base + "/a/b/c"));
  EXPECT_TRUE(CreateEmptyFile(base + "/x/y/z.txt"));
  EXPECT_FALSE(CreateEmptyFile(base + "/x/y/z.txt"));  // exclusive
  EXPECT_TRUE(IsFileWritable(base + "/x/y/z.txt"));
  EXPECT_FALSE(IsFileWritable(base + "/x/y"));
  EXPECT_FALSE(IsFileWritable(base + "/nothing"));
  EXPECT_FALSE(ForceFolders(base + "/x/y/z.txt/sub"));  // a file stands in the way
  EXPECT_FALSE(FolderExists(base + "/x/y/z.txt"));
  EXPECT_EQ(GetFileModifiedTime(base + "/nothing"), 0);
  const TDateTime t = GetFileModifiedTime(base + "/x/y/z.txt");
  const QDateTime now = QDateTime::currentDateTime();
  const double expected = double(QDate(1899, 12, 30).daysTo(now.date())) + now.time().msecsSinceStartOfDay() / 86400000.0;
  EXPECT_NEAR(t, expected, 60.0 / 86400);
  EXPECT_TRUE(GetAppFolder().endsWith('/'));
  EXPECT_TRUE(QFileInfo::exists(GetAppFolder()));
}

TEST(PathUtils, SpecialFoldersFollowTheUserDirs) {
  testutil::TempDir dir;
  const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QByteArray::fromStdString(dir.Path().string()));
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA), Q(dir.Path().string()) + "/.config/");
  EXPECT_EQ(GetSpecialFolder(CSIDL_MYPICTURES), Q(dir.Path().string()) + "/Pictures/");
  EXPECT_TRUE(FolderExists(Q(dir.Path().string()) + "/Pictures"));
  EXPECT_EQ(GetSpecialFolder(5), "");
  qputenv("HOME", oldHome);
  if (!oldConfig.isEmpty()) qputenv("XDG_CONFIG_HOME", oldConfig);
}

TEST(PathUtils, FitInside) {
  int32_t w = -1, h = -1;
  ASSERT_TRUE(FitInside(4000, 3000, 600, 600, w, h));
  EXPECT_EQ(w, 600);
  EXPECT_EQ(h, 450);
  ASSERT_TRUE(FitInside(1, 10000, 100, 100, w, h));
  EXPECT_EQ(w, 1);
  EXPECT_EQ(h, 100);
  w = h = -1;
  EXPECT_FALSE(FitInside(0, 10, 100, 100, w, h));
  EXPECT_EQ(w, -1);
}

TEST(PathUtils, ShortenWithEllipsisNeverSplitsACharacter) {
  const QString ascii = QString(50, 'a');
  EXPECT_EQ(ShortenWithEllipsis(ascii, 40, 2), QString(34, 'a') + "...");
  EXPECT_EQ(ShortenWithEllipsis(ascii, 40, 2).toUtf8().size(), 37);
  EXPECT_EQ(ShortenWithEllipsis(ascii, 40, 0), "..." + QString(37, 'a'));
  EXPECT_EQ(ShortenWithEllipsis(ascii, 60, 2), ascii);
  EXPECT_EQ(ShortenWithEllipsis(ascii, 2, 2), ascii);
  EXPECT_EQ(ShortenWithEllipsis(ascii, 40, 1), ascii);
  // Two-byte characters: whatever the cut, the result is whole characters.
  const QString accented = QString(30, QChar(0x00E9));  // 60 bytes
  for (int m = 3; m < 62; ++m) {
    for (int mode : {0, 2}) {
      const QString r = ShortenWithEllipsis(accented, m, mode);
      EXPECT_FALSE(r.contains(QChar(0xFFFD))) << m;
      EXPECT_LE(r.toUtf8().size(), m) << m << " " << mode;
    }
  }
  const QString cjk = QString::fromUtf8("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87\xE5\xAD\x97");  // 15 bytes
  EXPECT_EQ(ShortenWithEllipsis(cjk, 10, 2), QString::fromUtf8("\xE6\x97\xA5..."));
  EXPECT_EQ(ShortenWithEllipsis(cjk, 10, 0), QString::fromUtf8("...\xE6\x96\x87\xE5\xAD\x97"));
}
