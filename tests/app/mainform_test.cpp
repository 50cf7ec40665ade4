#include "app/mainform.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeView>
#include <QApplication>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <functional>

#include "app/appdialogs.h"
#include "app/settings.h"
#include "app/laterparts.h"
#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "engine/pathutils.h"
#include "engine/thumbview.h"
#include "imageio/formats.h"
#include "modal_keys.h"
#include "platform/inifile.h"
#include "platform/messagebox_qt.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The top of a settings control in the settings panel's coordinates (the panel not scrolled).
int PanelTop(const TmainForm& f, const QWidget* w) { return w->mapTo(f.pnl_settings, QPoint(0, 0)).y(); }

// A home folder of its own for each test: config.ini and the pictures folder live there.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) saved_.emplace_back(name, qgetenv(name));
    qputenv("HOME", QByteArray::fromStdString(dir_.File("home")));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir_.File("home/.config")));
    QDir().mkpath(Q(dir_.File("home/.config")));
    pictures_ = Q(dir_.File("home/Pictures")) + "/";
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value.isNull()) qunsetenv(name);
      else qputenv(name, value);
    }
  }

  QString ConfigFile() const { return Q(dir_.File("home/.config/picpdf/config/config.ini")); }
  void WriteConfig(const std::string& text) {
    QDir().mkpath(QFileInfo(ConfigFile()).path());
    testutil::WriteFileBytes(ConfigFile().toStdString(), text);
  }
  QString Folder(const std::string& name) {
    const QString path = Q(dir_.File(name));
    QDir().mkpath(path);
    return path;
  }
  // A JPEG of its own colour.
  QString Jpeg(const std::string& name, int w = 48, int h = 36) {
    const QString path = Q(dir_.File(name));
    QDir().mkpath(QFileInfo(path).path());
    QImage img(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb((x * 7 + y * 3) & 255, (x * y) & 255, (name.size() * 40) & 255));
    EXPECT_TRUE(img.save(path, "JPG", 92));
    return path;
  }
  static QStringList Names(TmainForm& f) {
    QStringList names;
    for (int i = 0; i < f.iem->ImageCount(); ++i) names << QFileInfo(f.iem->ImageFileName(i)).fileName();
    return names;
  }
  static void WaitForThumbnails(TmainForm& f) {
    QDeadlineTimer deadline(60000);
    while ((f.iem->PendingThumbnails() > 0 || f.iem->RunningLoaders() > 0) && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  testutil::TempDir dir_;
  QString pictures_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST_F(MainWindow, FirstStartWithoutConfigTakesTheDefaults) {
  TmainForm f;
  EXPECT_EQ(f.windowTitle(), "picpdf");  // AppName of data/const.dat
  EXPECT_TRUE(f.cb_pdfInOne->isChecked());
  EXPECT_FALSE(f.cb_pdfInSperateDoc->isChecked());
  EXPECT_EQ(f.cbb_preName->currentIndex(), 0);
  EXPECT_EQ(f.cbb_sufName->currentIndex(), 0);
  EXPECT_EQ(f.cbb_compression->currentText(), "DCT-JPEG Compression");
  EXPECT_EQ(f.cbb_pdfPageSize->currentText(), "A4 210 x 297 mm");
  for (QLineEdit* e : {f.edt_title, f.edt_subject, f.edt_author, f.edt_producer, f.edt_keyWords, f.edt_name})
    EXPECT_EQ(e->text(), "Untitled") << e->objectName().toStdString();
  EXPECT_EQ(f.edt_creator->text(), "picpdf");  // AppName of data/const.dat
  EXPECT_EQ(f.Edit_Dir->currentText(), pictures_);
  EXPECT_EQ(f.Edit_Dir->count(), 0);
  // One document has one destination: the same-folder box is off and disabled, the destination on.
  EXPECT_FALSE(f.cb_originalFolder->isEnabled());
  EXPECT_FALSE(f.cb_originalFolder->isChecked());
  EXPECT_TRUE(f.Edit_Dir->isEnabled());
  EXPECT_TRUE(f.mni_Alwaysshowdialogwhenconvertioniscompleted->isChecked());
  EXPECT_TRUE(f.sortModeItems[0]->isChecked());
  EXPECT_TRUE(f.sortTypeItems[0]->isChecked());
  // One-document layout: the name edit in the first row, the compact settings below.
  EXPECT_FALSE(f.cbb_preName->isVisibleTo(&f));
  EXPECT_TRUE(f.edt_name->isVisibleTo(&f));
  EXPECT_EQ(PanelTop(f, f.edt_name), 62);
  EXPECT_EQ(PanelTop(f, f.bvl_1), 118);
  EXPECT_EQ(f.lbl_name->text(), "Untitled.pdf");
  EXPECT_EQ(f.lbl_imageCount->text(), "No images");
  EXPECT_TRUE(f.pnl_tip->isVisibleTo(&f));
  EXPECT_FALSE(f.btn_sort->isEnabled());
  EXPECT_FALSE(f.btn_imagefront->isEnabled());
  EXPECT_FALSE(f.btn_imageback->isEnabled());
  EXPECT_FALSE(QFile::exists(ConfigFile()));
  // The log exists, closed, and names no file.
  ASSERT_NE(f.ProgramLog(), nullptr);
  EXPECT_FALSE(f.ProgramLog()->Open());
  EXPECT_TRUE(f.ProgramLog()->FilePath().isEmpty());
}

TEST_F(MainWindow, SettingsAreWrittenAtShutdownAndReadBack) {
  const QString des = Folder("out");
  {
    TmainForm f;
    f.cb_pdfInSperateDoc->setChecked(true);
    f.cbb_preName->setCurrentIndex(1);
    f.cbb_compression->setCurrentIndex(2);
    f.cbb_pdfPageSize->setCurrentIndex(12);
    f.edt_title->setText("My title");
    f.edt_keyWords->setText("k1 k2");
    f.bRecursive = true;
    f.DesFolderDir = des;
    f.SortImagesClick(f.sortModeItems[3]);
    f.SortImagesClick(f.ctxSortTypeItems[1]);
    f.mni_Alwaysshowdialogwhenconvertioniscompleted->trigger();
    EXPECT_FALSE(f.bAlwaysShow);
  }
  ASSERT_TRUE(QFile::exists(ConfigFile()));
  const TIniFile ini(ConfigFile().toStdString());
  EXPECT_EQ(ini.ReadString("Settings", "InOneDoc", "?"), "0");
  EXPECT_EQ(ini.ReadString("Settings", "InSperate", "?"), "1");
  EXPECT_EQ(ini.ReadString("Sort", "SortMode", "?"), "3");
  EXPECT_EQ(ini.ReadString("Skin", "SkinName", "?"), "skin/2010Silver_Aero.skn");

  TmainForm f;
  EXPECT_TRUE(f.cb_pdfInSperateDoc->isChecked());
  EXPECT_EQ(f.cbb_preName->currentIndex(), 1);
  // The prefix Text leaves the counter alone in the suffix list, and its name edit row.
  EXPECT_EQ(f.cbb_sufName->count(), 1);
  EXPECT_EQ(f.cbb_sufName->currentText(), "Counter");
  EXPECT_TRUE(f.edt_name->isVisibleTo(&f));
  EXPECT_EQ(PanelTop(f, f.bvl_1), 146);
  EXPECT_EQ(f.lbl_name->text(), "Untitled_001.pdf");
  EXPECT_EQ(f.cbb_compression->currentIndex(), 2);
  EXPECT_EQ(f.cbb_pdfPageSize->currentIndex(), 12);
  EXPECT_EQ(f.edt_title->text(), "My title");
  EXPECT_EQ(f.edt_keyWords->text(), "k1 k2");
  EXPECT_TRUE(f.bRecursive);
  EXPECT_FALSE(f.bAlwaysShow);
  EXPECT_FALSE(f.mni_Alwaysshowdialogwhenconvertioniscompleted->isChecked());
  EXPECT_EQ(f.Edit_Dir->currentText(), des);
  EXPECT_EQ(f.iem_sm, smBySize);
  EXPECT_EQ(f.iem_st, stDescend);
  EXPECT_TRUE(f.sortModeItems[3]->isChecked());
  EXPECT_TRUE(f.ctxSortModeItems[3]->isChecked());
  EXPECT_TRUE(f.sortTypeItems[1]->isChecked());
}

TEST_F(MainWindow, ADeletedDestinationAndValuesOutOfRangeFallBack) {
  WriteConfig("[DesFolderDir]\nInitDir=" + dir_.File("gone") + "\n[Sort]\nSortMode=7\nSortType=-1\n"
              "[Settings]\nInOneDoc=0\nInSperate=1\nPreNameIdx=5\nSufNameIdx=99\nCompression=3\nPageSizeIdx=13\n");
  TmainForm f;
  EXPECT_EQ(f.Edit_Dir->currentText(), pictures_);
  EXPECT_EQ(f.iem_sm, smByName);
  EXPECT_EQ(f.iem_st, stAscend);
  EXPECT_TRUE(f.cb_pdfInSperateDoc->isChecked());
  EXPECT_EQ(f.cbb_preName->currentIndex(), 0);
  EXPECT_EQ(f.cbb_sufName->currentIndex(), 0);
  EXPECT_EQ(f.cbb_compression->currentIndex(), 1);
  EXPECT_EQ(f.cbb_pdfPageSize->currentIndex(), 4);
  EXPECT_EQ(f.lbl_name->text(), "{Original Name}.pdf");
}

TEST_F(MainWindow, NineRecentFoldersAreTrimmedToEightAfterAConversion) {
  std::string folders = "[Folder]\n";
  for (int i = 0; i < 9; ++i) folders += "Folder" + std::to_string(i) + "=" + dir_.File("old" + std::to_string(i)) + "\n";
  WriteConfig(folders + "[Always show when conversion completed]\nvalue=0\n");
  TmainForm f;
  ASSERT_EQ(f.Edit_Dir->count(), 9);
  f.AddFiles({Jpeg("a.jpg")});
  const QString des = Folder("dest");
  f.Edit_Dir->setEditText(des);
  f.ConvertClick();
  ASSERT_EQ(f.Edit_Dir->count(), 8);
  EXPECT_EQ(f.Edit_Dir->itemText(0), des);
  EXPECT_EQ(f.Edit_Dir->itemText(7), Q(dir_.File("old6")));
  EXPECT_EQ(f.DesFolderDir, des);
  EXPECT_TRUE(QFile::exists(des + "/Untitled.pdf"));
  // The same folder again does not add a second item.
  f.Edit_Dir->setEditText(des);
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrOk);
    f.ConvertClick();
  }
  EXPECT_EQ(f.Edit_Dir->count(), 8);
}

TEST_F(MainWindow, ConvertChecksTheDestinationFolder) {
  TmainForm f;
  f.bAlwaysShow = false;
  f.AddFiles({Jpeg("a.jpg")});
  {
    ScriptedAnswers answers;
    answers.Expect("The specified destination folder can't be empty.", mrYes);
    f.Edit_Dir->setEditText("   ");
    f.ConvertClick();
  }
  {
    ScriptedAnswers answers;
    answers.Expect("Access is denied.\r\nWe recommend you change a directory to save image(s).", mrOk);
    f.Edit_Dir->setEditText("/proc");
    f.ConvertClick();
  }
  const QString missing = Q(dir_.File("new/deeper"));
  {
    ScriptedAnswers answers;
    answers.Expect("The specified destination folder does not exist.\r\nDo you want to create it? ", mrNo);
    f.Edit_Dir->setEditText(missing);
    f.ConvertClick();
    EXPECT_FALSE(QFileInfo::exists(missing));
  }
  {
    ScriptedAnswers answers;
    answers.Expect("The specified destination folder does not exist.\r\nDo you want to create it? ", mrYes);
    f.ConvertClick();
  }
  EXPECT_TRUE(QFile::exists(missing + "/Untitled.pdf"));
  EXPECT_EQ(f.Edit_Dir->count(), 1);  // only the conversion that ran joins the recent folders
}

TEST_F(MainWindow, BlanksAroundTheTypedDestinationAreNoPartOfIt) {
  TmainForm f;
  f.bAlwaysShow = false;
  f.AddFiles({Jpeg("a.jpg")});
  const QString des = Folder("dest");
  const QString work = Folder("work");
  const QString cwd = QDir::currentPath();
  QDir::setCurrent(work);  // where a folder named by the blank would be made
  f.Edit_Dir->setEditText(" " + des);
  f.ConvertClick();
  EXPECT_TRUE(QFile::exists(des + "/Untitled.pdf"));
  EXPECT_TRUE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
  EXPECT_EQ(f.DesFolderDir, des);
  EXPECT_EQ(f.Edit_Dir->itemText(0), des);
  // A trailing blank after a folder that exists.
  QFile::remove(des + "/Untitled.pdf");
  f.cb_pdfInSperateDoc->setChecked(true);
  f.Edit_Dir->setEditText(des + "\t ");
  f.ConvertClick();
  EXPECT_TRUE(QFile::exists(des + "/a.pdf"));
  EXPECT_EQ(f.Edit_Dir->count(), 1);
  QDir::setCurrent(cwd);
  WaitForThumbnails(f);
}

TEST_F(MainWindow, AFolderThatCannotBeCreatedIsReported) {
  TmainForm f;
  f.bAlwaysShow = false;
  f.AddFiles({Jpeg("a.jpg")});
  testutil::WriteFileBytes(dir_.File("blocker"), std::string("x"));
  f.Edit_Dir->setEditText(Q(dir_.File("blocker/sub")));
  ScriptedAnswers answers;
  answers.Expect("The specified destination folder does not exist.\r\nDo you want to create it? ", mrYes);
  answers.Expect("Failed to create specified folder.\r\nWe recommend you change a directory to save image(s).", mrOk);
  f.ConvertClick();
  EXPECT_EQ(f.Edit_Dir->count(), 0);
}

TEST_F(MainWindow, AddingFilesReportsDuplicatesAndUnreadableFiles) {
  TmainForm f;
  const QString a = Jpeg("a.jpg"), b = Jpeg("b.jpg"), c = Jpeg("c.jpg");
  const QString bad = Q(dir_.File("bad.jpg"));
  testutil::WriteFileBytes(bad.toStdString(), std::string(300, '\x55'));
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TimageExistDlg", mrOk);
    f.AddFiles({a, bad, b});
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].lines, (QStringList{bad + "\tInvalid pdf"}));
  }
  EXPECT_EQ(Names(f), (QStringList{"a.jpg", "b.jpg"}));
  EXPECT_EQ(f.lbl_imageCount->text(), "2 images");
  EXPECT_FALSE(f.pnl_tip->isVisibleTo(&f));
  EXPECT_EQ(f.iem->ImageBottomText(0), "a.jpg");
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TimageExistDlg", mrOk);
    f.AddFiles({b, c, a});
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].lines, (QStringList{b + "\tExisting pdf", a + "\tExisting pdf"}));
  }
  EXPECT_EQ(Names(f), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
  // Another letter case is another file name: no report.
  const QString upper = Q(dir_.File("A.jpg"));
  QFile::copy(a, upper);
  f.AddFiles({upper});
  EXPECT_EQ(f.iem->ImageCount(), 4);
  // The add dialog and Convert on an empty list.
  f.RemoveImageAllClick();
  f.ChooseFiles = [&] { return QStringList{c}; };
  f.bAlwaysShow = false;
  f.Edit_Dir->setEditText(Folder("o"));
  f.ConvertClick();  // adds through the dialog, then converts
  EXPECT_EQ(Names(f), (QStringList{"c.jpg"}));
  EXPECT_TRUE(QFile::exists(Q(dir_.File("o/Untitled.pdf"))));
  WaitForThumbnails(f);
}

TEST_F(MainWindow, FilesWhoseThumbnailsFailLaterAreReportedAndNotCounted) {
  TmainForm f;
  const QString a = Jpeg("a.jpg");
  // Looks like a JPEG (it is taken into the list) but has no picture.
  const QString broken = Q(dir_.File("broken.jpg"));
  testutil::WriteFileBytes(broken.toStdString(), std::string("\xFF\xD8\xFF\xE0") + std::string(300, '\x11'));
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TimageExistDlg", mrOk);
    f.AddFiles({a, broken});
    WaitForThumbnails(f);
    QCoreApplication::processEvents();
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].lines, (QStringList{broken + "\tInvalid pdf"}));
  }
  EXPECT_EQ(Names(f), (QStringList{"a.jpg"}));
  EXPECT_EQ(f.lbl_imageCount->text(), "1 images");
  // When the list becomes empty this way, the tip panel is back.
  f.RemoveImageAllClick();
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TimageExistDlg", mrOk);
    f.AddFiles({broken});
    WaitForThumbnails(f);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(f.iem->ImageCount(), 0);
  EXPECT_EQ(f.lbl_imageCount->text(), "No images");
  EXPECT_TRUE(f.pnl_tip->isVisibleTo(&f));
}

TEST_F(MainWindow, AddingAFolderWithAndWithoutItsSubfolders) {
  Jpeg("pics/b.jpg");
  Jpeg("pics/a.jpg");
  Jpeg("pics/sub/c.jpg");
  Jpeg("pics/sub/deeper/d.jpg");
  testutil::WriteFileBytes(dir_.File("pics/notes.txt"), std::string("text"));
  TmainForm f;
  f.SelFolderDir = Q(dir_.File("pics"));
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TselectFolderDlg", mrOk, /*include sub-directories*/ false);
    f.AddImageFolderClick();
    EXPECT_EQ(answers.Asked()[0].caption, "Select a folder");
    EXPECT_EQ(answers.Asked()[0].text, Q(dir_.File("pics")));
  }
  EXPECT_EQ(Names(f), (QStringList{"a.jpg", "b.jpg"}));
  f.RemoveImageAllClick();
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TselectFolderDlg", mrOk, true);
    f.AddImageFolderClick();
  }
  EXPECT_TRUE(f.bRecursive);
  EXPECT_EQ(Names(f), (QStringList{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
  {
    // Cancel keeps the folder and the choice.
    ScriptedAnswers answers;
    answers.ExpectDialog("TselectFolderDlg", mrCancel);
    f.SelFolderDir = Q(dir_.File("pics/sub"));
    f.AddImageFolderClick();
  }
  EXPECT_EQ(f.SelFolderDir, Q(dir_.File("pics/sub")));
  EXPECT_TRUE(f.bRecursive);
  EXPECT_EQ(f.iem->ImageCount(), 4);
  // A remembered folder that is gone opens the picker on the pictures folder.
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TselectFolderDlg", mrCancel);
    f.SelFolderDir = Q(dir_.File("gone"));
    f.AddImageFolderClick();
    EXPECT_EQ(answers.Asked()[0].text + "/", pictures_);
  }
  WaitForThumbnails(f);
}

// Acts, once, on the progress dialog when it shows the given text; for the scope's lifetime.
class WhenProgressShows {
 public:
  WhenProgressShows(const QString& text, std::function<void(TprocessDlg&)> act) {
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, [this, text, act] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<TprocessDlg*>(w); d && d->isVisible() && d->lbl_tip->text() == text) {
          timer_.stop();
          act(*d);
          return;
        }
    });
    timer_.start();
  }

 private:
  QTimer timer_;
};

// Presses Cancel of the add progress dialog once it shows the given text.
class CancelWhen : public WhenProgressShows {
 public:
  explicit CancelWhen(const QString& text) : WhenProgressShows(text, [](TprocessDlg& d) { d.btn_cancelClick(); }) {}
};

TEST_F(MainWindow, CancelWhileAddingKeepsWhatWasAdded) {
  const QStringList files = {Jpeg("a.jpg"), Jpeg("b.jpg"), Jpeg("c.jpg"), Jpeg("d.jpg")};
  TmainForm f;
  {
    CancelWhen cancel("Loading...");
    f.AddFiles(files);
  }
  EXPECT_GE(f.iem->ImageCount(), 1);
  EXPECT_LT(f.iem->ImageCount(), 4);
  EXPECT_EQ(f.lbl_imageCount->text(), QString::number(f.iem->ImageCount()) + " images");
  f.RemoveImageAllClick();
  // A cancel while the folder is scanned adds nothing and reports nothing.
  Jpeg("pics/sub/e.jpg");
  f.SelFolderDir = QFileInfo(files[0]).path();
  ScriptedAnswers answers;
  answers.ExpectDialog("TselectFolderDlg", mrOk, true);
  {
    CancelWhen cancel("Analysing...");
    f.AddImageFolderClick();
  }
  EXPECT_EQ(f.iem->ImageCount(), 0);
  EXPECT_TRUE(f.isEnabled() && f.pnl_imageList->isEnabled());
  WaitForThumbnails(f);
}

TEST_F(MainWindow, DroppedFilesWithoutAReaderAreLeftOut) {
  TmainForm f;
  const QString a = Jpeg("a.jpg");
  testutil::WriteFileBytes(dir_.File("notes.txt"), std::string("x"));
  f.DropFiles({Q(dir_.File("notes.txt")), Folder("somefolder"), a});
  EXPECT_EQ(Names(f), (QStringList{"a.jpg"}));
  EXPECT_EQ(f.lbl_imageCount->text(), "1 images");
  f.DropFiles({Q(dir_.File("notes.txt"))});  // nothing readable: the add ends at once
  EXPECT_EQ(f.iem->ImageCount(), 1);
  WaitForThumbnails(f);
}

TEST_F(MainWindow, SortingEachModeBothWaysKeepsTheSelection) {
  // Names, types, sizes and dates each give another order.
  const QString b = Jpeg("b.jpg", 64, 64), a = Jpeg("A.jpeg", 16, 16), c = Jpeg("c.jpe", 200, 200);
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(b.toStdString(), now - std::chrono::hours(3));
  std::filesystem::last_write_time(c.toStdString(), now - std::chrono::hours(2));
  std::filesystem::last_write_time(a.toStdString(), now - std::chrono::hours(1));
  TmainForm f;
  f.AddFiles({c, b, a});
  const struct {
    int mode;
    int type;
    bool context;
    const char* order;
  } cases[] = {
      {0, 0, false, "A.jpeg,b.jpg,c.jpe"}, {0, 1, false, "c.jpe,b.jpg,A.jpeg"},
      {1, 0, false, "b.jpg,c.jpe,A.jpeg"}, {1, 1, true, "A.jpeg,c.jpe,b.jpg"},
      {1, 0, true, "b.jpg,c.jpe,A.jpeg"},  // the context menu's "Date modified "
      {2, 0, false, "A.jpeg,c.jpe,b.jpg"}, {2, 1, false, "b.jpg,c.jpe,A.jpeg"},
      {3, 0, false, "A.jpeg,b.jpg,c.jpe"}, {3, 1, true, "c.jpe,b.jpg,A.jpeg"},
  };
  for (const auto& k : cases) {
    const int sel = int(Names(f).indexOf("b.jpg"));
    f.iem->SetSelectedImage(sel);
    f.SortImagesClick(k.context ? f.ctxSortTypeItems[k.type] : f.sortTypeItems[k.type]);
    f.SortImagesClick(k.context ? f.ctxSortModeItems[k.mode] : f.sortModeItems[k.mode]);
    EXPECT_EQ(Names(f).join(","), k.order) << k.mode << " " << k.type;
    EXPECT_EQ(f.iem_sm, k.mode);
    EXPECT_EQ(f.iem_st, k.type);
    EXPECT_TRUE(f.sortModeItems[k.mode]->isChecked());
    EXPECT_TRUE(f.ctxSortModeItems[k.mode]->isChecked());
    EXPECT_TRUE(f.ctxSortTypeItems[k.type]->isChecked());
    ASSERT_EQ(f.iem->SelectedImages().size(), 1);
    EXPECT_EQ(QFileInfo(f.iem->ImageFileName(f.iem->SelectedImage())).fileName(), "b.jpg");
  }
  // Two selected entries stay selected; the Sort button's face sorts again with the marks.
  f.SortImagesClick(f.sortModeItems[0]);
  f.iem->SelectImages({0, 2});
  f.SortImagesClick(f.sortTypeItems[1]);
  EXPECT_EQ(Names(f).join(","), "c.jpe,b.jpg,A.jpeg");
  QStringList selected;
  for (int i : f.iem->SelectedImages()) selected << QFileInfo(f.iem->ImageFileName(i)).fileName();
  EXPECT_EQ(selected.join(","), "c.jpe,A.jpeg");
  f.SortImagesClick(nullptr);
  EXPECT_EQ(Names(f).join(","), "c.jpe,b.jpg,A.jpeg");
  WaitForThumbnails(f);
}

TEST_F(MainWindow, MoveButtonsFollowTheSelection) {
  TmainForm f;
  f.AddFiles({Jpeg("a.jpg"), Jpeg("b.jpg"), Jpeg("c.jpg")});
  EXPECT_FALSE(f.btn_imagefront->isEnabled());
  EXPECT_FALSE(f.btn_imageback->isEnabled());
  EXPECT_FALSE(f.mi_remove->isEnabled());
  f.iem->SetSelectedImage(0);
  EXPECT_FALSE(f.btn_imagefront->isEnabled());
  EXPECT_TRUE(f.btn_imageback->isEnabled());
  EXPECT_TRUE(f.mi_remove->isEnabled());
  f.MoveImageClick(false);
  EXPECT_EQ(Names(f).join(","), "b.jpg,a.jpg,c.jpg");
  EXPECT_EQ(f.iem->SelectedImage(), 1);
  EXPECT_TRUE(f.btn_imagefront->isEnabled());
  EXPECT_TRUE(f.btn_imageback->isEnabled());
  f.MoveImageClick(false);
  EXPECT_EQ(Names(f).join(","), "b.jpg,c.jpg,a.jpg");
  EXPECT_TRUE(f.btn_imagefront->isEnabled());
  EXPECT_FALSE(f.btn_imageback->isEnabled());
  f.MoveImageClick(false);  // nothing beyond the end
  EXPECT_EQ(Names(f).join(","), "b.jpg,c.jpg,a.jpg");
  f.MoveImageClick(true);
  EXPECT_EQ(Names(f).join(","), "b.jpg,a.jpg,c.jpg");
  f.iem->SelectImages({0, 1});
  EXPECT_FALSE(f.btn_imagefront->isEnabled());
  EXPECT_FALSE(f.btn_imageback->isEnabled());
  EXPECT_TRUE(f.pm_remove->isEnabled());
  WaitForThumbnails(f);
}

TEST_F(MainWindow, RemoveAndRemoveAll) {
  TmainForm f;
  f.AddFiles({Jpeg("a.jpg"), Jpeg("b.jpg"), Jpeg("c.jpg"), Jpeg("d.jpg")});
  f.iem->SelectImages({1, 3});
  f.RemoveImageSelectedClick();
  EXPECT_EQ(Names(f).join(","), "a.jpg,c.jpg");
  EXPECT_EQ(f.lbl_imageCount->text(), "2 images");
  EXPECT_FALSE(f.ctx_remove->isEnabled());
  EXPECT_TRUE(f.ctx_removeAll->isEnabled());
  f.RemoveImageAllClick();
  EXPECT_EQ(f.iem->ImageCount(), 0);
  EXPECT_EQ(f.lbl_imageCount->text(), "No images");
  EXPECT_TRUE(f.pnl_tip->isVisibleTo(&f));
  EXPECT_FALSE(f.btn_remove->isEnabled());
  EXPECT_FALSE(f.mi_removeAll->isEnabled());
  EXPECT_FALSE(f.ctx_sortBy->isEnabled());
}

TEST_F(MainWindow, AFullConversionWritesACheckedPdf) {
  TmainForm f;
  f.AddFiles({Jpeg("p1.jpg", 120, 80), Jpeg("p2.jpg", 80, 120), Jpeg("p3.jpg", 100, 100)});
  const QString des = Folder("converted");
  f.Edit_Dir->setEditText(des);
  f.edt_name->setText("Album");
  f.edt_title->setText("Holiday");
  f.cbb_pdfPageSize->setCurrentIndex(8);  // letter
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TconvertCompletedDlg", mrNo, /*don't show again*/ true);
    f.ConvertClick();
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].text, "3/3 image(s) are converted.");
  }
  EXPECT_FALSE(f.bAlwaysShow);
  EXPECT_FALSE(f.mni_Alwaysshowdialogwhenconvertioniscompleted->isChecked());
  EXPECT_TRUE(f.isEnabled());
  EXPECT_TRUE(f.pnl_settings->isEnabled());
  const std::string pdf = (des + "/Album.pdf").toStdString();
  EXPECT_EQ(testutil::QpdfCheck(pdf), "");
  const auto info = testutil::RunCommand("pdfinfo " + testutil::ShellQuote(pdf));
  EXPECT_NE(QString::fromStdString(info.Output).simplified().indexOf("Pages: 3 "), -1) << info.Output;
  EXPECT_NE(info.Output.find("612 x 792 pts"), std::string::npos) << info.Output;
  EXPECT_NE(info.Output.find("Holiday"), std::string::npos) << info.Output;

  // Separate files, beside the destination, with a counter.
  f.cb_pdfInSperateDoc->setChecked(true);
  f.cbb_sufName->setCurrentIndex(1);
  f.bAlwaysShow = true;
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TconvertCompletedDlg", mrNo);
    f.ConvertClick();
    EXPECT_EQ(answers.Asked()[0].text, "3/3 image(s) are converted.");
  }
  for (const char* name : {"p1_001.pdf", "p2_002.pdf", "p3_003.pdf"})
    EXPECT_EQ(testutil::QpdfCheck((des + "/" + name).toStdString()), "") << name;
  // Beside the sources the outputs lie in many folders: no offer to open one.
  f.cb_originalFolder->setChecked(true);
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TconvertCompletedDlg", mrNo);
    f.ConvertClick();
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].results, std::vector<int>{mrNo});
    EXPECT_TRUE(answers.Asked()[0].lines.isEmpty());
  }
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("p2_002.pdf")), "");
  WaitForThumbnails(f);
}

TEST_F(MainWindow, TheWindowStaysOpenWhileAnAddOrAConversionRuns) {
  // Both jobs pump messages while the manager is idle (a folder scanned, a source loading): a
  // close that arrives then is refused, and the settings are written only at the real close.
  TmainForm f;
  const QString a = Jpeg("a.jpg");
  std::vector<bool> closed;
  {
    WhenProgressShows probe("Analysing...", [&](TprocessDlg&) { closed.push_back(f.close()); });
    f.AddFiles({a});
  }
  f.ImageManager->OnConvertDialogShown = [&](TprocessDlg&) { closed.push_back(f.close()); };
  f.Edit_Dir->setEditText(Folder("out"));
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TconvertCompletedDlg", mrNo);
    f.ConvertClick();
  }
  EXPECT_EQ(closed, (std::vector<bool>{false, false}));
  EXPECT_FALSE(QFileInfo::exists(ConfigFile()));
  EXPECT_TRUE(f.close());
  EXPECT_TRUE(QFileInfo::exists(ConfigFile()));
  WaitForThumbnails(f);
}

TEST_F(MainWindow, ModeAndPrefixMoveTheSettingsRows) {
  TmainForm f;
  f.cb_pdfInSperateDoc->setChecked(true);
  EXPECT_TRUE(f.cbb_preName->isVisibleTo(&f));
  EXPECT_FALSE(f.edt_name->isVisibleTo(&f));
  EXPECT_EQ(PanelTop(f, f.bvl_1), 118);
  EXPECT_EQ(f.cbb_sufName->count(), 10);
  EXPECT_TRUE(f.cb_originalFolder->isEnabled());
  f.cbb_sufName->setCurrentIndex(6);
  EXPECT_EQ(f.lbl_name->text(), "{Original Name}_HH.MM.SS.pdf");
  f.cbb_preName->setCurrentIndex(1);
  EXPECT_EQ(PanelTop(f, f.bvl_1), 146);
  EXPECT_EQ(PanelTop(f, f.edt_name), 90);
  EXPECT_EQ(f.cbb_sufName->count(), 1);
  EXPECT_EQ(f.lbl_name->text(), "Untitled_001.pdf");
  f.cb_originalFolder->setChecked(true);
  EXPECT_FALSE(f.Edit_Dir->isEnabled());
  EXPECT_FALSE(f.btn_browse->isEnabled());
  f.cb_pdfInOne->setChecked(true);  // unticks and disables the box
  EXPECT_FALSE(f.cb_originalFolder->isChecked());
  EXPECT_FALSE(f.cb_originalFolder->isEnabled());
  EXPECT_TRUE(f.Edit_Dir->isEnabled());
  EXPECT_EQ(PanelTop(f, f.bvl_1), 118);
  EXPECT_EQ(PanelTop(f, f.edt_name), 62);
  f.cb_pdfInSperateDoc->setChecked(true);
  EXPECT_EQ(PanelTop(f, f.bvl_1), 146);  // the prefix is still Text
  f.cbb_preName->setCurrentIndex(0);
  EXPECT_EQ(PanelTop(f, f.bvl_1), 118);
  EXPECT_EQ(f.cbb_sufName->count(), 10);
  // The Open button follows the destination box.
  f.Edit_Dir->setEditText("");
  EXPECT_FALSE(f.btn_open->isEnabled());
  f.Edit_Dir->setEditText("/x");
  EXPECT_TRUE(f.btn_open->isEnabled());
  ScriptedAnswers answers;
  answers.Expect("The destination folder does not exist.", mrOk);
  f.Edit_Dir->setEditText(Q(dir_.File("gone")));
  f.OpenDesFolderClick();
  // Browse offers no sub-directory box and shows the chosen folder.
  answers.ExpectDialog("TselectFolderDlg", mrOk);
  f.DesFolderDir = Folder("chosen");
  f.BrowseDesFolderClick();
  EXPECT_EQ(f.Edit_Dir->currentText(), Q(dir_.File("chosen")));
  EXPECT_FALSE(answers.Asked().back().applyToAllVisible);
  // The root folder is a folder like any other: the picker opens on it, and OK keeps it.
  for (const QString& root : {QString("/"), QString("//")}) {
    answers.ExpectDialog("TselectFolderDlg", mrOk);
    f.DesFolderDir = root;
    f.BrowseDesFolderClick();
    EXPECT_EQ(answers.Asked().back().text.toStdString(), "/");
    EXPECT_EQ(f.Edit_Dir->currentText().toStdString(), "/");
  }
}

TEST_F(MainWindow, AboutBoxShowsTheProgramData) {
  TmainForm f;
  ScriptedAnswers answers;
  answers.ExpectDialog("TFormAboutDlg", mrOk);
  f.ProgramAboutClick();
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].caption, "About picpdf");
  EXPECT_EQ(answers.Asked()[0].lines[0], "Version 0.1(Build 0.1.0)");
  f.FProgramInfo.reset();
  answers.Expect("Invalid program data.", mrOk);
  f.ProgramAboutClick();
  EXPECT_EQ(answers.Asked().back().caption, "picpdf");
  answers.Expect("Invalid program data", mrOk);
  f.OpenURLClick(true);
  // Without program data nothing is written at shut-down.
  answers.Expect("Invalid program data", mrOk);
  f.FormDestroy();
  EXPECT_FALSE(QFile::exists(ConfigFile()));
}


// ---------------------------------------------------------------------------------------------
// The window on the screen, the keyboard, the program's name

TEST_F(MainWindow, TheWindowFitsTheScreenAndTheListTakesTheRoom) {
  TmainForm f;
  // Resizable, down to a least size no larger than the designed one.
  EXPECT_NE(f.minimumSize(), f.maximumSize());
  EXPECT_LE(f.minimumWidth(), 856);
  EXPECT_LE(f.minimumHeight(), 628);
  // It opens inside the screen's available area.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(area.contains(f.geometry())) << area.width() << "x" << area.height();

  // Where the screen has room: the designed size and layout.
  f.FitToScreen(QRect(0, 0, 1920, 1200));
  EXPECT_EQ(f.size(), QSize(856, 628));
  EXPECT_EQ(f.pnl_imageList->geometry(), QRect(8, 25, 452, 496));
  EXPECT_EQ(f.pnl_settings->geometry(), QRect(469, 25, 378, 496));
  EXPECT_EQ(f.pnl_convert->geometry(), QRect(8, 529, 840, 91));
  EXPECT_EQ(f.iem->geometry(), QRect(8, 60, 437, 423));
  EXPECT_EQ(f.img_convert->geometry(), QRect(696, 14, 136, 70));
  EXPECT_EQ(f.Edit_Dir->geometry(), QRect(134, 24, 404, 22));
  f.show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.sa_settings->verticalScrollBar()->isVisible());

  // A 1920 x 1080 screen at scale 2 offers 960 x 540 less its panel.
  const QRect small(0, 0, 960, 510);
  f.FitToScreen(small);
  EXPECT_TRUE(small.contains(f.geometry()));

  // A larger window: the list takes all the room, the settings keep their width, the convert panel
  // stays at the bottom with the destination box widened.
  f.resize(1256, 928);
  QCoreApplication::processEvents();
  EXPECT_EQ(f.iem->size(), QSize(437 + 400, 423 + 300));
  EXPECT_EQ(f.pnl_settings->geometry(), QRect(469 + 400, 25, 378, 496 + 300));
  EXPECT_EQ(f.pnl_convert->geometry(), QRect(8, 529 + 300, 840 + 400, 91));
  EXPECT_EQ(f.img_convert->geometry(), QRect(696 + 400, 14, 136, 70));
  EXPECT_EQ(f.Edit_Dir->width(), 404 + 400);

  // The least size: every control of the list and convert panels is on the window, and the
  // settings scroll down to their last control, which shows whole.
  f.resize(f.minimumSize());
  QCoreApplication::processEvents();
  for (QWidget* w : std::initializer_list<QWidget*>{f.img_convert, f.btn_open, f.btn_browse, f.Edit_Dir,
                                                    f.cb_originalFolder, f.iem, f.btn_imageback, f.pnl_settings})
    EXPECT_TRUE(f.rect().contains(QRect(w->mapTo(&f, QPoint(0, 0)), w->size()))) << w->objectName().toStdString();
  EXPECT_GE(f.iem->width(), TImageMView::kThumbWidth + 24);
  ASSERT_TRUE(f.sa_settings->verticalScrollBar()->isVisible());
  f.sa_settings->ensureWidgetVisible(f.edt_keyWords);
  QCoreApplication::processEvents();
  const QWidget* viewport = f.sa_settings->viewport();
  EXPECT_TRUE(viewport->rect().contains(QRect(f.edt_keyWords->mapTo(viewport, QPoint(0, 0)), f.edt_keyWords->size())));
}

// The window shown and active, as the keyboard needs it.
void ShowActive(TmainForm& f) {
  f.show();
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
}

TEST_F(MainWindow, TabVisitsEveryControlInReadingOrder) {
  WriteConfig("[Settings]\nInOneDoc=0\nInSperate=1\nPreNameIdx=1\n");
  TmainForm f;
  f.AddFiles({Jpeg("a.jpg"), Jpeg("b.jpg"), Jpeg("c.jpg")});
  f.iem->SetSelectedImage(1);
  f.SelectImageChange(1);
  ShowActive(f);
  const std::vector<QWidget*> expected = {
      f.btn_add,     f.btn_remove,      f.btn_sort,        f.btn_imagefront,  f.btn_imageback,
      f.iem,         f.cb_pdfInSperateDoc, f.cbb_preName, f.cbb_sufName,     f.edt_name,
      f.cbb_compression, f.cbb_pdfPageSize, f.edt_title,  f.edt_subject,     f.edt_author,
      f.edt_creator, f.edt_producer,    f.edt_keyWords,    f.Edit_Dir,        f.btn_browse,
      f.btn_open,    f.cb_originalFolder, f.img_convert,   f.btn_add};
  // The control a focused widget belongs to (the edit of an editable list is the list's).
  auto control = [&](QWidget* w) {
    for (; w; w = w->parentWidget())
      if (std::find(expected.begin(), expected.end(), w) != expected.end()) return w;
    return static_cast<QWidget*>(nullptr);
  };
  f.btn_add->setFocus(Qt::TabFocusReason);
  std::vector<QWidget*> visited = {control(QApplication::focusWidget())};
  for (size_t i = 1; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited.push_back(control(QApplication::focusWidget()));

  }
  auto names = [](const std::vector<QWidget*>& ws) {
    QStringList n;
    for (QWidget* w : ws) n << (w ? w->objectName() : QStringLiteral("(other)"));
    return n.join(' ').toStdString();
  };
  EXPECT_EQ(names(visited), names(expected));
  WaitForThumbnails(f);
}

TEST_F(MainWindow, EnterAccessKeysAndTheMenuBar) {
  TmainForm f;
  int asked = 0;
  f.ChooseFiles = [&] {
    ++asked;
    return QStringList();
  };
  ShowActive(f);
  // Enter on a focused button presses it: Convert on an empty list opens the add dialog, as Add does.
  f.img_convert->setFocus(Qt::TabFocusReason);
  QTest::keyClick(f.img_convert, Qt::Key_Return);
  EXPECT_EQ(asked, 1);
  f.btn_add->setFocus(Qt::TabFocusReason);
  QTest::keyClick(f.btn_add, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(asked, 2);
  // The buttons' access keys.
  f.edt_title->setFocus(Qt::TabFocusReason);
  QTest::keyClick(f.edt_title, Qt::Key_C, Qt::AltModifier);
  EXPECT_EQ(asked, 3);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::AltModifier);
  // A button's access key presses it as a click shown on the screen: a moment later.
  QDeadlineTimer deadline(5000);
  while (asked < 4 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(f.btn_add->text(), "&Add");
  EXPECT_EQ(f.btn_browse->text(), "&Browse...");
  // The menus: Alt + their key opens them, F10 opens the first, Alt alone puts the keyboard on it.
  auto openMenu = [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); };
  QTest::keyClick(f.edt_title, Qt::Key_H, Qt::AltModifier);
  ASSERT_NE(openMenu(), nullptr);
  EXPECT_EQ(openMenu()->title(), "&Help");
  openMenu()->close();
  QTest::keyClick(f.edt_title, Qt::Key_F10);
  ASSERT_NE(openMenu(), nullptr);
  EXPECT_EQ(openMenu()->title(), "&File");
  // In the open menu an item's access key runs it.
  QTest::keyClick(openMenu(), Qt::Key_A);
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(openMenu(), nullptr);
  f.edt_title->setFocus(Qt::TabFocusReason);
  QTest::keyPress(f.edt_title, Qt::Key_Alt, Qt::AltModifier);
  QTest::keyRelease(f.edt_title, Qt::Key_Alt, Qt::AltModifier);
  ASSERT_NE(f.MainMenu->activeAction(), nullptr);
  EXPECT_EQ(f.MainMenu->activeAction()->text(), "&File");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  // The sort items keep working with their access keys in their captions.
  EXPECT_EQ(f.sortTypeItems[1]->text(), "D&escending");
  f.SortImagesClick(f.sortTypeItems[1]);
  EXPECT_EQ(f.iem_st, stDescend);
  f.SortImagesClick(f.ctxSortModeItems[2]);
  EXPECT_EQ(f.iem_sm, smByType);
}

// A report longer than the dialog's line wraps, and the dialog grows so that all of it shows.
TEST_F(MainWindow, TheCompletionReportIsNeverCutOff) {
  TconvertCompletedDlg shortDlg, longDlg;
  shortDlg.Initialize("", "1/1 image(s) are converted.");
  longDlg.Initialize("", "12345/67890 image(s) are converted. 55545 image(s) are not converted. The document is "
                         "incomplete.");
  for (TconvertCompletedDlg* d : {&shortDlg, &longDlg})
    EXPECT_GE(d->lbl_info->height(), d->lbl_info->heightForWidth(d->lbl_info->width()));
  EXPECT_GT(longDlg.height(), shortDlg.height());
  EXPECT_GT(longDlg.lbl_tip->y(), shortDlg.lbl_tip->y());
  EXPECT_LE(longDlg.lbl_info->geometry().bottom(), longDlg.lbl_tip->y());
}

// Enter presses each dialog's default button (or the focused one), Escape cancels.
TEST_F(MainWindow, TheWindowsDialogsTakeEnterAndEscape) {
  TQuestionAnswerer* previous = SetQuestionAnswerer(nullptr);  // the real dialogs run
  {
    TconvertCompletedDlg dlg;
    dlg.Initialize("", "1/1 image(s) are converted.");
    testutil::PressInModal(Qt::Key_Return);
    EXPECT_EQ(dlg.ShowModal(), mrYes);
    testutil::PressInModal(Qt::Key_Return, Qt::NoModifier, [](QDialog* d) {
      qobject_cast<TconvertCompletedDlg*>(d)->btn_no->setFocus();
    });
    EXPECT_EQ(dlg.ShowModal(), mrNo);
    EXPECT_EQ(dlg.result(), mrNo);
    testutil::PressInModal(Qt::Key_Escape);
    EXPECT_EQ(dlg.ShowModal(), mrNo);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    // Without the question, OK is the default.
    dlg.HideOpenFolderQuestion();
    testutil::PressInModal(Qt::Key_Return);
    EXPECT_EQ(dlg.ShowModal(), mrNo);
    EXPECT_EQ(dlg.result(), mrNo);
  }
  {
    QString path = Folder("pick");
    bool sub = false;
    testutil::PressInModal(Qt::Key_Return);
    EXPECT_TRUE(SelectFolder(path, sub, "", kSelectFolderTraverse | kSelectFolderOk | kSelectFolderCancel,
                             "Select a folder", nullptr));
    EXPECT_EQ(QDir::cleanPath(path), QDir::cleanPath(Folder("pick")));
    testutil::PressInModal(Qt::Key_Escape);
    EXPECT_FALSE(SelectFolder(path, sub, "", kSelectFolderOk | kSelectFolderCancel, "Select a folder", nullptr));
  }
  {
    TmainForm f;
    TFormAboutDlg about;
    ASSERT_TRUE(about.Initialize(f.FProgramInfo.get(), ""));
    testutil::PressInModal(Qt::Key_Return);
    EXPECT_EQ(about.ShowModal(), mrOk);
    testutil::PressInModal(Qt::Key_Escape);
    EXPECT_EQ(about.ShowModal(), QDialog::Rejected);
  }
  SetQuestionAnswerer(previous);
}

TEST_F(MainWindow, TheSameFolderBoxIsForSeparateFilesOnly) {
  // A start in one-document mode: the box is off and disabled, the destination active.
  WriteConfig("[Settings]\nInOneDoc=1\nInSperate=0\n");
  TmainForm f;
  ASSERT_TRUE(f.cb_pdfInOne->isChecked());
  EXPECT_FALSE(f.cb_originalFolder->isEnabled());
  EXPECT_FALSE(f.cb_originalFolder->isChecked());
  EXPECT_TRUE(f.Edit_Dir->isEnabled());
  EXPECT_TRUE(f.btn_browse->isEnabled());
  // Separate files: the box is offered, and ticked it greys the destination.
  f.cb_pdfInSperateDoc->setChecked(true);
  EXPECT_TRUE(f.cb_originalFolder->isEnabled());
  f.cb_originalFolder->setChecked(true);
  EXPECT_FALSE(f.Edit_Dir->isEnabled());
  // Back to one document: the box is cleared and disabled, the destination active again.
  f.cb_pdfInOne->setChecked(true);
  EXPECT_FALSE(f.cb_originalFolder->isChecked());
  EXPECT_FALSE(f.cb_originalFolder->isEnabled());
  EXPECT_TRUE(f.Edit_Dir->isEnabled());
  // Whatever ticks the box then, one document keeps its destination, shown active, and goes there.
  f.cb_originalFolder->setChecked(true);
  EXPECT_TRUE(f.Edit_Dir->isEnabled());
  EXPECT_TRUE(f.btn_browse->isEnabled());
  f.AddFiles({Jpeg("src/a.jpg")});
  f.Edit_Dir->setEditText(Folder("des"));
  ScriptedAnswers answers;
  answers.ExpectDialog("TconvertCompletedDlg", mrNo);
  f.ConvertClick();
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].results, (std::vector<int>{mrYes, mrNo}));  // the folder can be opened
  EXPECT_TRUE(QFile::exists(Q(dir_.File("des/Untitled.pdf"))));
  EXPECT_FALSE(QFile::exists(Q(dir_.File("src/Untitled.pdf"))));
  WaitForThumbnails(f);
}

TEST_F(MainWindow, TheProgramNamesItselfWithOneName) {
  TmainForm f;
  EXPECT_EQ(f.windowTitle(), f.FProgramInfo->AppName);
  EXPECT_EQ(f.windowTitle(), "picpdf");
  EXPECT_EQ(ApplicationTitle(), "picpdf");  // the caption of the message boxes
  f.AddFiles({Jpeg("a.jpg")});
  f.Edit_Dir->setEditText("");
  {
    ScriptedAnswers answers;
    answers.Expect("The specified destination folder can't be empty.", mrYes);
    f.ConvertClick();
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].caption, "picpdf");
  }
  WaitForThumbnails(f);
}

// The add dialog's filter and the folder scan take the same files: those the program can read.
TEST_F(MainWindow, TheFolderScanTakesWhatTheAddDialogShows) {
  TmainForm f;
  ASSERT_FALSE(f.OpenImageFilter.isEmpty());  // data/filter.xml
  const QStringList extensions = ImageExtensionsOfFilter(f.OpenImageFilter);
  EXPECT_EQ(f.ImageManager->ImageExtensions(), extensions);
  const QString allImages = ToQtNameFilters(f.OpenImageFilter).first();
  for (const QString& ext : extensions) {
    EXPECT_TRUE(HasReaderForFile(("x" + ext).toStdString())) << ext.toStdString();
    EXPECT_TRUE(allImages.contains("*" + ext + " ") || allImages.contains("*" + ext + ")")) << ext.toStdString();
  }
  for (int32_t i = 0; i < FormatInfoCount(); ++i) {
    for (const QString& ext : QString::fromStdString(FormatInfoAt(i)->Extensions).split(';', Qt::SkipEmptyParts)) {
      if (HasReaderForFile("x." + ext.toStdString())) {
        EXPECT_TRUE(extensions.contains("." + ext.toLower())) << ext.toStdString();
      }
    }
  }

  // A folder of scans and photos under their usual names.
  Jpeg("pics/a.jpeg");
  Jpeg("pics/e.JPG");
  ASSERT_TRUE(QFile::copy(PICPDF_TEST_DATA_DIR "/tiff/bw_minisblack_none.tif", Q(dir_.File("pics/b.TIFF"))));
  QImage picture(24, 16, QImage::Format_RGB888);
  picture.fill(QColor(40, 120, 200));
  ASSERT_TRUE(picture.save(Q(dir_.File("pics/c.pnm")), "PPM"));
  ASSERT_TRUE(picture.save(Q(dir_.File("pics/d.dib")), "BMP"));
  testutil::WriteFileBytes(dir_.File("pics/x.svg"), std::string("<svg/>"));
  testutil::WriteFileBytes(dir_.File("pics/y.mov"), std::string("RIFF"));
  f.SelFolderDir = Q(dir_.File("pics"));
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TselectFolderDlg", mrOk);
    f.AddImageFolderClick();
    WaitForThumbnails(f);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(Names(f), (QStringList{"a.jpeg", "b.TIFF", "c.pnm", "d.dib", "e.JPG"}));
}

}  // namespace

namespace {

TEST(SelectFolderDlg, TheRememberedFolderIsScrolledIntoView) {
  testutil::TempDir dir;
  // Enough folders beside and above it that the tree, opened at the top, would not show it.
  QString target = QString::fromStdString(dir.Path().string());
  for (int depth = 0; depth < 3; ++depth) {
    for (int i = 0; i < 40; ++i) QDir().mkpath(target + QStringLiteral("/f%1").arg(i, 2, 10, QChar('0')));
    target += "/f39";
  }
  // As the picker runs: the folder is selected, then the dialog shows.
  TselectFolderDlg dlg;
  ASSERT_TRUE(dlg.SelectPath(target));
  dlg.show();
  // Until the folders around it have arrived in the tree (they load in the background).
  auto loaded = [&] {
    for (QModelIndex p = dlg.TreeView->currentIndex().parent(); p.isValid() && p.data().toString().startsWith('f');
         p = p.parent())
      if (dlg.TreeView->model()->rowCount(p) < 40) return false;
    return dlg.TreeView->model()->rowCount(dlg.TreeView->currentIndex().parent()) == 40;
  };
  QDeadlineTimer deadline(10000);
  while (!loaded() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(loaded());
  QDeadlineTimer settle(300);
  while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  const QRect r = dlg.TreeView->visualRect(dlg.TreeView->currentIndex());
  EXPECT_TRUE(r.isValid() && dlg.TreeView->viewport()->rect().contains(r));
  EXPECT_EQ(QDir::cleanPath(dlg.Path()), QDir::cleanPath(target));
}

}  // namespace

namespace {

// Runs the picker's "New Folder" in Parent and types Name into the in-place editor; Commit
// presses Enter, else Escape. Returns the folder names below Parent afterwards.
// The name editor of a new folder while an edit runs (null when none).
QLineEdit* FolderNameEditor(const TselectFolderDlg& Dlg) { return Dlg.findChild<QLineEdit*>("edt_folderName"); }

// Runs the event loop until the condition holds (a hang guard, not a time limit on the result): the
// picker's tree fills in the background.
template <typename F>
bool Settles(F Condition) {
  QDeadlineTimer deadline(10000);
  while (!Condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return Condition();
}

QStringList NewFolderNamed(const QString& Parent, const QString& Name, bool Commit) {
  TselectFolderDlg dlg;
  EXPECT_TRUE(dlg.SelectPath(Parent));
  dlg.btn_newFolder->setVisible(true);
  dlg.show();
  EXPECT_TRUE(dlg.btn_newFolder->isEnabled());
  dlg.btn_newFolder->click();
  QLineEdit* editor = FolderNameEditor(dlg);
  EXPECT_NE(editor, nullptr);
  const QString created = editor ? editor->text() : QString();
  if (editor) {
    EXPECT_TRUE(editor->text().startsWith("New Folder"));
    editor->selectAll();
    QTest::keyClicks(editor, Name);
    QTest::keyClick(editor, Commit ? Qt::Key_Return : Qt::Key_Escape);
  }
  // The edit has ended: the folder is renamed on disk at once.
  EXPECT_EQ(FolderNameEditor(dlg), nullptr);
  const QString expected = QDir::cleanPath(Parent + "/" + (Commit ? Name : created));
  EXPECT_TRUE(QFileInfo(expected).isDir());
  // The picker is still open after Escape ended the edit.
  EXPECT_TRUE(dlg.isVisible());
  // The selection is on the folder under its name, also once the tree has taken in every folder
  // on disk (its listings arrive in the background).
  EXPECT_EQ(QDir::cleanPath(dlg.Path()), expected);
  const QAbstractItemModel* model = dlg.TreeView->model();
  EXPECT_TRUE(Settles([&] {
    const QModelIndex parent = dlg.TreeView->currentIndex().parent();
    QStringList rows;
    for (int r = 0; r < model->rowCount(parent); ++r) rows << model->index(r, 0, parent).data().toString();
    for (const QString& name : QDir(Parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (!rows.contains(name)) return false;
    return QDir::cleanPath(dlg.Path()) == expected;
  }));
  return QDir(Parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(SelectFolderDlg, NewFolderIsRenamedInPlace) {
  testutil::TempDir dir;
  const QString parent = QString::fromStdString(dir.Path().string());
  EXPECT_EQ(NewFolderNamed(parent, "Holidays", true), QStringList{"Holidays"});
  // "New Folder" is taken: the next one is "New Folder(1)"; Escape keeps that name.
  QDir(parent).mkdir("New Folder");
  EXPECT_EQ(NewFolderNamed(parent, "Ignored", false), (QStringList{"Holidays", "New Folder", "New Folder(1)"}));
  EXPECT_EQ(NewFolderNamed(parent, "Trips", true), (QStringList{"Holidays", "New Folder", "New Folder(1)", "Trips"}));
}

TEST(SelectFolderDlg, NewFolderClickDuringAnEditTakesTheEdit) {
  testutil::TempDir dir;
  const QString parent = QString::fromStdString(dir.Path().string());
  TselectFolderDlg dlg;
  ASSERT_TRUE(dlg.SelectPath(parent));
  dlg.show();
  dlg.btn_newFolder->click();
  QLineEdit* editor = FolderNameEditor(dlg);
  ASSERT_NE(editor, nullptr);
  editor->setText("Scans");
  dlg.btn_newFolder->click();
  EXPECT_EQ(FolderNameEditor(dlg), nullptr);
  EXPECT_EQ(QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"Scans"});
}

// A name the folder cannot take is refused with a message; the edit stays open with the name typed,
// and Escape then keeps the folder's first name. OK during an edit takes the name first.
TEST(SelectFolderDlg, ANewFolderNameThatCannotBeTakenIsRefusedAndOkTakesTheEdit) {
  testutil::TempDir dir;
  const QString parent = QString::fromStdString(dir.Path().string());
  QDir(parent).mkdir("Taken");
  TselectFolderDlg dlg;
  ASSERT_TRUE(dlg.SelectPath(parent));
  dlg.show();
  dlg.btn_newFolder->click();
  auto editor = [&] { return FolderNameEditor(dlg); };
  ASSERT_NE(editor(), nullptr);
  struct Case {
    const char* name;
    const char* message;
  } const refused[] = {
      {"Taken", "Can't rename \"New Folder\": a file or folder named \"Taken\" already exists."},
      {"a/b", "Can't rename \"New Folder\": \"a/b\" is not a valid folder name."},
      {"  ", "Can't rename \"New Folder\": \"  \" is not a valid folder name."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ScriptedAnswers answers;
    answers.Expect(c.message, mrOk);
    editor()->setText(c.name);
    QTest::keyClick(editor(), Qt::Key_Return);
    QCoreApplication::processEvents();
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(editor()->text(), c.name);
    EXPECT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].type, mtError);
  }
  QTest::keyClick(editor(), Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_EQ(editor(), nullptr);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(QFileInfo(dlg.Path()).fileName(), "New Folder");
  EXPECT_EQ(QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot), (QStringList{"New Folder", "Taken"}));

  // OK while a name is typed: the folder is renamed and chosen.
  ASSERT_TRUE(dlg.SelectPath(parent));
  dlg.btn_newFolder->click();
  ASSERT_NE(editor(), nullptr);
  editor()->setText("Chosen");
  dlg.btn_ok->click();
  EXPECT_EQ(dlg.result(), mrOk);
  EXPECT_EQ(QDir::cleanPath(dlg.Path()), QDir::cleanPath(parent + "/Chosen"));
  EXPECT_EQ(QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
            (QStringList{"Chosen", "New Folder", "Taken"}));
}

}  // namespace

namespace {

TEST(ProgramEntry, StartupDialogsAreCreatedHiddenOncePerKind) {
  QWidget owner;
  CreateStartupDialogs(&owner);
  owner.show();
  const auto completed = owner.findChildren<TconvertCompletedDlg*>();
  const auto cannotAdd = owner.findChildren<TimageExistDlg*>();
  const auto sameName = owner.findChildren<TSameNameMsgDlg*>();
  ASSERT_EQ(completed.size(), 1);
  ASSERT_EQ(cannotAdd.size(), 1);
  ASSERT_EQ(sameName.size(), 1);
  EXPECT_FALSE(completed[0]->isVisible());
  EXPECT_FALSE(cannotAdd[0]->isVisible());
  EXPECT_FALSE(sameName[0]->isVisible());
}

}  // namespace

namespace {

// At the least size the list panel's row of buttons, the count and the move buttons do not cover
// each other, and the tip card over the empty list shows whole with its texts.
TEST_F(MainWindow, AtTheLeastSizeTheListRowAndTheTipCardFit) {
  TmainForm f;
  f.show();
  for (const QSize size : {f.minimumSize(), QSize(f.minimumWidth() + 60, f.minimumHeight()), QSize(856, 628)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    f.resize(size);
    QCoreApplication::processEvents();
    ASSERT_EQ(f.size(), size);
    const QList<QWidget*> row = {f.btn_add, f.btn_remove, f.btn_sort, f.lbl_imageCount, f.btn_imagefront,
                                 f.btn_imageback};
    for (int i = 0; i < row.size(); ++i) {
      EXPECT_TRUE(f.pnl_imageList->rect().contains(row[i]->geometry())) << row[i]->objectName().toStdString();
      EXPECT_FALSE(row[i]->geometry().intersects(f.iem->geometry())) << row[i]->objectName().toStdString();
      for (int j = i + 1; j < row.size(); ++j)
        EXPECT_FALSE(row[i]->geometry().intersects(row[j]->geometry()))
            << row[i]->objectName().toStdString() << " and " << row[j]->objectName().toStdString();
    }
    // The count label has room for its text.
    f.lbl_imageCount->setText("12345 images");
    EXPECT_GE(f.lbl_imageCount->width(), f.lbl_imageCount->fontMetrics().horizontalAdvance("12345 images"));
    f.UpdateImageCount();
    const auto* card = f.pnl_tip->findChild<QWidget*>("pnl_tipCard");
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(f.pnl_tip->rect().contains(card->geometry()));
    EXPECT_GE(card->width(), card->minimumSizeHint().width());
    EXPECT_GE(card->height(), card->minimumSizeHint().height());
    EXPECT_TRUE(f.pnl_imageList->rect().contains(f.pnl_tip->geometry()));
  }
  // The designed size keeps the designed row.
  EXPECT_EQ(f.lbl_imageCount->geometry().right(), 371);
  EXPECT_EQ(f.lbl_imageCount->y(), 27);
  EXPECT_EQ(f.btn_imagefront->geometry(), QRect(380, 22, 28, 28));
  EXPECT_EQ(f.btn_imageback->geometry(), QRect(412, 22, 28, 28));
  EXPECT_EQ(f.iem->geometry(), QRect(8, 60, 437, 423));
}

// The list's context menu and the menu buttons' drop-downs open from the keyboard, and the list
// marks the focus that Tab brings to it.
TEST_F(MainWindow, ShiftF10AndTheDropDownKeysOpenTheMenus) {
  TmainForm f;
  f.AddFiles({Jpeg("a.jpg"), Jpeg("b.jpg")});
  ShowActive(f);
  f.iem->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(f.iem->hasFocus());
  QTest::keyPress(f.iem, Qt::Key_F10, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::activePopupWidget(), f.ctxMenu);
  // It opens at the current entry.
  EXPECT_TRUE(f.iem->viewport()->rect().contains(f.iem->viewport()->mapFromGlobal(f.ctxMenu->pos())));
  f.ctxMenu->close();
  QTest::keyRelease(f.iem, Qt::Key_F10, Qt::ShiftModifier);

  struct Case {
    QToolButton* button;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } const cases[] = {{f.btn_add, Qt::Key_Down, Qt::AltModifier}, {f.btn_add, Qt::Key_F4, Qt::NoModifier},
                     {f.btn_remove, Qt::Key_Down, Qt::AltModifier}, {f.btn_sort, Qt::Key_F4, Qt::NoModifier},
                     {f.btn_sort, Qt::Key_Down, Qt::AltModifier}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button->objectName().toStdString() + " " + QKeySequence(c.key | c.modifiers).toString().toStdString());
    c.button->setFocus(Qt::TabFocusReason);
    QWidget* opened = nullptr;
    // The drop-down runs its own loop: it is looked at and closed from there.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [&opened, timer] {
      if (QWidget* popup = QApplication::activePopupWidget()) {
        opened = popup;
        timer->stop();
        timer->deleteLater();
        popup->close();
      }
    });
    timer->start();
    QTest::keyClick(c.button, c.key, c.modifiers);
    if (!opened) {
      timer->stop();
      delete timer;
    }
    EXPECT_EQ(opened, c.button->menu());
  }
  // A plain Down on the button opens nothing.
  f.btn_add->setFocus(Qt::TabFocusReason);
  QTest::keyClick(f.btn_add, Qt::Key_Down);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  WaitForThumbnails(f);
}

// The completion box's buttons and check box have access keys; their captions read as before.
TEST_F(MainWindow, TheCompletionBoxHasAccessKeys) {
  TQuestionAnswerer* previous = SetQuestionAnswerer(nullptr);  // the real dialog runs
  TconvertCompletedDlg dlg;
  dlg.Initialize("", "1/1 image(s) are converted.");
  EXPECT_EQ(dlg.btn_yes->text().remove('&'), "Yes");
  EXPECT_EQ(dlg.btn_no->text().remove('&'), "No");
  EXPECT_EQ(dlg.cb_dontShow->text().remove('&'), "Don't show when conversion completed");
  // Alt+D ticks the box and leaves the dialog open; Alt+N then answers No.
  // Access keys work in the active window only.
  testutil::PressInModal(Qt::Key_D, Qt::AltModifier, [](QDialog* d) {
    EXPECT_TRUE(QTest::qWaitForWindowActive(d));
    QTimer::singleShot(0, d, [d] { QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_N, Qt::AltModifier); });
  });
  EXPECT_EQ(dlg.ShowModal(), mrNo);
  EXPECT_EQ(dlg.result(), mrNo);
  EXPECT_FALSE(dlg.AlwaysShow());
  testutil::PressInModal(Qt::Key_Y, Qt::AltModifier, [](QDialog* d) {
    EXPECT_TRUE(QTest::qWaitForWindowActive(d));
    qobject_cast<TconvertCompletedDlg*>(d)->btn_no->setFocus();
  });
  EXPECT_EQ(dlg.ShowModal(), mrYes);
  dlg.HideOpenFolderQuestion();
  EXPECT_EQ(dlg.btn_no->text().remove('&'), "OK");
  testutil::PressInModal(Qt::Key_O, Qt::AltModifier, [](QDialog* d) { EXPECT_TRUE(QTest::qWaitForWindowActive(d)); });
  EXPECT_EQ(dlg.ShowModal(), mrNo);
  EXPECT_EQ(dlg.result(), mrNo);
  SetQuestionAnswerer(previous);
}

// Records the addresses handed to the desktop in place of a program that opens them.
class TUrlRecorder : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened << url; }
};

// Open, Help and the about box's links say so when nothing can open
// their address; the help page lies beside the program whatever the working folder.
TEST_F(MainWindow, AddressesThatCannotBeOpenedAreReportedAndHelpLiesBesideTheProgram) {
  TmainForm f;
  const QString folder = Folder("out");
  f.Edit_Dir->setEditText(folder);
  const QString cwd = QDir::currentPath();
  const QString elsewhere = Folder("elsewhere");
  ASSERT_TRUE(QDir::setCurrent(elsewhere));
  {
    // The offscreen platform has no program to open anything.
    ScriptedAnswers answers;
    answers.Expect("Can't open URL:" + folder, mrOk);
    f.OpenDesFolderClick();
    answers.Expect("Can't open URL:" + f.FProgramInfo->AppHelpURL, mrOk);
    f.OpenURLClick(true);
    TFormAboutDlg about(&f);
    ASSERT_TRUE(about.Initialize(f.FProgramInfo.get(), ""));
    answers.Expect("Can't open URL:" + f.FProgramInfo->AppSupportURL, mrOk);
    QTest::mouseClick(about.lbl_supprotURL, Qt::LeftButton);
  }
  // With a program for local files: the help page and the folder open as files of their own place.
  TUrlRecorder opener;
  QDesktopServices::setUrlHandler("file", &opener, "open");
  {
    ScriptedAnswers none;
    f.OpenURLClick(true);
    f.OpenDesFolderClick();
  }
  QDesktopServices::unsetUrlHandler("file");
  ASSERT_TRUE(QDir::setCurrent(cwd));
  ASSERT_EQ(opener.opened.size(), 2);
  EXPECT_EQ(opener.opened[0].toLocalFile(), GetAppFolder() + "data/help.html");
  EXPECT_TRUE(QFileInfo::exists(opener.opened[0].toLocalFile()));
  EXPECT_EQ(QDir::cleanPath(opener.opened[1].toLocalFile()), QDir::cleanPath(folder));
}

}  // namespace

#include "mainform_test.moc"
