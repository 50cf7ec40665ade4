// The main window's destination and output names as Convert and Open take them: the folder text,
// names the file system refuses or cuts, sources without an extension, and folders that cannot be
// written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>
#include <QUrl>
#include <filesystem>
#include <functional>

#include "app/mainform.h"
#include "engine/thumbview.h"
#include "platform/messagebox_qt.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Takes the folders the window would show in the file manager.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  OpenedUrls() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "Open"); }
  ~OpenedUrls() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> urls;

 public slots:
  void Open(const QUrl& Url) { urls << Url; }
};

const char kNameSeparator[] = "File name can't contain \"/\" or \"\\\".";
const char kNameDots[] = "File name can't be \".\" or \"..\".";
const QString kCjk = QString(QChar(0x65E5));  // three bytes of UTF-8

// A home folder of its own for each test, as the window's other tests have.
class OutputNamesWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) saved_.emplace_back(name, qgetenv(name));
    qputenv("HOME", QByteArray::fromStdString(dir_.File("home")));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir_.File("home/.config")));
    QDir().mkpath(Q(dir_.File("home/.config")));
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value.isNull()) qunsetenv(name);
      else qputenv(name, value);
    }
  }
  static QString FolderAt(const QString& path) {
    QDir().mkpath(path);
    return path;
  }
  QString Folder(const std::string& name) { return FolderAt(Q(dir_.File(name))); }
  // A JPEG, whatever the name's extension (or none).
  static QString JpegAt(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QImage img(40, 30, QImage::Format_RGB888);
    img.fill(qRgb(30, 120, 200));
    EXPECT_TRUE(img.save(path, "JPG", 90));
    return path;
  }
  QString Jpeg(const std::string& name) { return JpegAt(Q(dir_.File(name))); }
  static void WaitForThumbnails(TmainForm& f) {
    QDeadlineTimer deadline(60000);
    while ((f.iem->PendingThumbnails() > 0 || f.iem->RunningLoaders() > 0) && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  static QStringList FilesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  }
  static void ExpectValidPdf(const QString& path) {
    EXPECT_EQ(testutil::QpdfCheck(path.toStdString()), "") << path.toStdString();
  }

  testutil::TempDir dir_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST_F(OutputNamesWindow, TheDestinationIsTakenWithoutItsBlanksEverywhere) {
  TmainForm f;
  const QString des = Folder("out");
  OpenedUrls opened;
  ScriptedAnswers answers;  // no question: the folder exists
  f.Edit_Dir->setEditText(" \t ");
  EXPECT_FALSE(f.btn_open->isEnabled());
  f.Edit_Dir->setEditText(" " + des + " ");
  EXPECT_TRUE(f.btn_open->isEnabled());
  f.OpenDesFolderClick();
  EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(des)});
}

// An image added by its content, whose file name has no extension, gives its whole name; the files
// after it are named too.
TEST_F(OutputNamesWindow, SourcesWithoutAnExtensionKeepTheirWholeName) {
  TmainForm f;
  f.bAlwaysShow = false;
  f.AddFiles({Jpeg("src/scan"), Jpeg("src/.hidden"), Jpeg("src/b.jpg")});
  ASSERT_EQ(f.iem->ImageCount(), 3);
  const QString des = Folder("out");
  f.cb_pdfInSperateDoc->setChecked(true);
  f.Edit_Dir->setEditText(des);
  f.ConvertClick();
  EXPECT_EQ(FilesIn(des), (QStringList{"b.pdf", "hidden.pdf", "scan.pdf"}));
  for (const QString& name : FilesIn(des)) ExpectValidPdf(des + "/" + name);
  WaitForThumbnails(f);
}

// A folder of more than 240 characters, as Linux allows, takes nothing from the names.
TEST_F(OutputNamesWindow, ALongDestinationFolderLeavesTheNamesWhole) {
  TmainForm f;
  f.bAlwaysShow = false;
  f.AddFiles({Jpeg("src/a.jpg")});
  const QString des = FolderAt(Q(dir_.File("")) + QString(120, 'd') + "/" + QString(120, 'e') + "/" + QString(120, 'f'));
  ASSERT_GT(des.size(), 360);
  f.Edit_Dir->setEditText(des);
  f.edt_name->setText("Album");
  f.ConvertClick();
  f.cb_pdfInSperateDoc->setChecked(true);
  f.ConvertClick();
  EXPECT_EQ(FilesIn(des), (QStringList{"Album.pdf", "a.pdf"}));
  for (const QString& name : FilesIn(des)) ExpectValidPdf(des + "/" + name);
  WaitForThumbnails(f);
}

// A name longer than a Linux file name may be (255 bytes of UTF-8) loses its end, on a character
// boundary; the counter of a separate file and the renaming counter stay.
TEST_F(OutputNamesWindow, LongNamesAreCutToTheFileSystemsLimit) {
  TmainForm f;
  f.bAlwaysShow = false;
  f.AddFiles({Jpeg("src/a.jpg")});
  const QString des = Folder("out");
  f.Edit_Dir->setEditText(des);
  f.edt_name->setText(QString(100, kCjk[0]));  // 300 bytes
  f.ConvertClick();
  // 83 characters and ".pdf": 253 bytes; one more character would make 256.
  EXPECT_EQ(FilesIn(des), QStringList{QString(83, kCjk[0]) + ".pdf"});
  f.cb_pdfInSperateDoc->setChecked(true);
  f.cbb_preName->setCurrentIndex(1);  // the name text and a counter
  f.edt_name->setText(QString(100, kCjk[0]));
  f.ConvertClick();
  // 82 characters and "_001.pdf": 254 bytes.
  const QString separate = QString(82, kCjk[0]) + "_001";
  EXPECT_TRUE(QFileInfo::exists(des + "/" + separate + ".pdf")) << FilesIn(des).join("\n").toStdString();
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrRename);
    f.ConvertClick();
  }
  // The renaming counter takes the room it needs from the end of the name's first part: the
  // counter of the first naming stays whole.
  EXPECT_TRUE(QFileInfo::exists(des + "/" + QString(81, kCjk[0]) + "_001_001.pdf"))
      << FilesIn(des).join("\n").toStdString();
  EXPECT_EQ(FilesIn(des).size(), 3);
  for (const QString& name : FilesIn(des)) {
    EXPECT_LE(name.toUtf8().size(), 255);
    ExpectValidPdf(des + "/" + name);
  }
  WaitForThumbnails(f);
}

// A name that cannot name a file is refused when Convert is pressed, in the way an empty one is.
TEST_F(OutputNamesWindow, NamesThatCannotNameAFileAreRefusedAtConvert) {
  TmainForm f;
  f.bAlwaysShow = false;
  f.AddFiles({Jpeg("src/a.jpg")});
  const QString des = Folder("out");
  f.Edit_Dir->setEditText(des);
  const struct {
    const char* name;
    const char* message;
  } cases[] = {{"2024/05", kNameSeparator}, {"a\\b", kNameSeparator}, {".", kNameDots}, {"..", kNameDots}};
  for (bool separate : {false, true}) {
    if (separate) {
      f.cb_pdfInSperateDoc->setChecked(true);
      f.cbb_preName->setCurrentIndex(1);  // the name text and a counter
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (separate ? " separate" : " one document"));
      f.edt_name->setText(c.name);
      ScriptedAnswers answers;
      answers.Expect(c.message, separate ? mrYes : mrOk);
      f.ConvertClick();
    }
  }
  EXPECT_TRUE(FilesIn(des).isEmpty());
  EXPECT_TRUE(QDir(des).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
  WaitForThumbnails(f);
}

// A folder holding a JPEG in which no file can be created: for root, who may write anywhere, a
// file system of its own made read-only; for anyone else, a folder without write permission.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const QString& Path) : path_(Path) {
    QDir().mkpath(path_);
    const std::string at = testutil::ShellQuote(path_.toStdString());
    if (geteuid() == 0) {
      auto r = testutil::RunCommand("mount -t tmpfs -o size=1m tmpfs " + at + " 2>&1");
      if (r.ExitCode != 0) {
        error_ = r.Output;
        return;
      }
      mounted_ = true;
      image_ = MakeJpeg(path_ + "/a.jpg");
      r = testutil::RunCommand("mount -o remount,ro " + at + " 2>&1");
      if (r.ExitCode != 0) {
        error_ = r.Output;
        return;
      }
    } else {
      image_ = MakeJpeg(path_ + "/a.jpg");
      QFile::setPermissions(path_, QFile::ReadOwner | QFile::ExeOwner);
    }
    ready_ = true;
  }
  ~ReadOnlyFolder() {
    if (mounted_) testutil::RunCommand("umount -l " + testutil::ShellQuote(path_.toStdString()));
    else QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  const QString& Image() const { return image_; }

 private:
  static QString MakeJpeg(const QString& path) {
    QImage img(40, 30, QImage::Format_RGB888);
    img.fill(qRgb(200, 20, 20));
    return img.save(path, "JPG", 90) ? path : QString();
  }
  QString path_, image_;
  std::string error_;
  bool mounted_ = false, ready_ = false;
};

TEST_F(OutputNamesWindow, BesideSourcesInAFolderThatCannotBeWrittenNamesTheFolder) {
  const QString folder = Q(dir_.File("readonly"));
  ReadOnlyFolder ro(folder);
  if (!ro.Ready()) GTEST_SKIP() << "no read-only folder can be made: " << ro.Error();
  {
    TmainForm f;
    f.bAlwaysShow = false;
    const QString writable = Jpeg("src/b.jpg");
    f.AddFiles({writable, ro.Image()});
    ASSERT_EQ(f.iem->ImageCount(), 2);
    f.cb_pdfInSperateDoc->setChecked(true);
    f.cb_originalFolder->setChecked(true);
    f.Edit_Dir->setEditText(Folder("out"));
    {
      ScriptedAnswers answers;
      answers.Expect("Access is denied.\r\nWe recommend you change a directory to save image(s).\r\n" + folder + "/",
                     mrOk);
      f.ConvertClick();
    }
    // No job: nothing was written beside the source that could be.
    EXPECT_FALSE(QFileInfo::exists(Q(dir_.File("src/b.pdf"))));
    WaitForThumbnails(f);
  }
}

}  // namespace

#include "destination_test.moc"
