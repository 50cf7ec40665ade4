// Conversion jobs end to end: the pre-check, both drivers, the same-name answers, cancel, failing
// sources, multipage sources, and what reaches the PDF (pages, alpha, document properties).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWindow>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dialogs.h"
#include "engine/imagemanager.h"
#include "engine/layers.h"
#include "engine/thumbview.h"
#include "imaging/tempfile.h"
#include "engine/workview.h"
#include "imageio/formats.h"
#include "imageio/pdfwriter.h"
#include "platform/messagebox_qt.h"
#include "modal_keys.h"
#include "scripted_answers.h"
#include "testutil.h"

namespace {

using testutil::RunCommand;
using testutil::ShellQuote;

const char kPreCheck[] = "Source file does't exist.Skip all?";
const char kMissing[] = "Source file does not exist. Skip all?";
const char kStop[] = "Are you sure you want to stop converting?";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Writes JPEGs of the given sizes and colours with Pillow.
struct JpegSpec {
  std::string name;
  int w, h;
  int r, g, b;
};
void MakeJpegs(const testutil::TempDir& dir, const std::vector<JpegSpec>& specs) {
  std::string script = "from PIL import Image\n";
  for (const JpegSpec& s : specs) {
    script += "Image.new('RGB',(" + std::to_string(s.w) + "," + std::to_string(s.h) + "),(" + std::to_string(s.r) +
              "," + std::to_string(s.g) + "," + std::to_string(s.b) + ")).save(r'" + dir.File(s.name) +
              "', quality=95)\n";
  }
  const std::string py = dir.File("make.py");
  testutil::WriteFileBytes(py, script);
  const auto r = RunCommand(testutil::SystemPython() + " " + ShellQuote(py));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  std::filesystem::remove(py);
}

int PdfPages(const std::string& path) {
  const auto r = RunCommand("qpdf --show-npages " + ShellQuote(path));
  if (r.ExitCode != 0) return -1;
  return std::stoi(r.Output);
}

// The widths of the page images, in page order.
std::vector<int> PdfImageWidths(const std::string& path) {
  const auto r = RunCommand("pdfimages -list " + ShellQuote(path));
  std::vector<int> widths;
  std::istringstream in(r.Output);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (++n <= 2) continue;  // header lines
    std::istringstream f(line);
    int page, num, width;
    std::string type;
    if (f >> page >> num >> type >> width) widths.push_back(width);
  }
  return widths;
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

std::string FileText(const std::string& p) {
  const auto bytes = testutil::ReadFileBytes(p);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ConversionJob : public ::testing::Test {
 protected:
  ConversionJob() {
    pdf_.Compression = 4;  // JPEG pages
    SetApplicationTitle("Test");
  }
  ~ConversionJob() override { SetApplicationTitle(QString()); }

  TConvertInfo OneDoc(const std::vector<std::string>& sources, const QString& name = "out") {
    TConvertInfo info;
    info.DesFolder = Q(dir_.Path().string());
    info.EdtName = name;
    info.ImageCount = int32_t(sources.size());
    info.Format = ifPdf;
    for (const auto& s : sources) info.SrcFiles << Q(dir_.File(s));
    info.PFormatInfo = &pdf_;
    info.InOneDoc = true;
    return info;
  }
  TConvertInfo Separate(const std::vector<std::string>& sources, const std::vector<std::string>& destinations) {
    TConvertInfo info = OneDoc(sources);
    info.InOneDoc = false;
    info.DesFiles = QStringList();
    for (const auto& d : destinations) *info.DesFiles << (d == "skip" ? QString("skip") : Q(dir_.File(d)));
    return info;
  }

  // The report of outputs that took other names (file names in dir_).
  QString SavedAs(const std::vector<std::string>& names) const {
    QString text = "Saved under another name, as the name was taken:";
    for (const std::string& n : names) text += "\r\n" + Q(dir_.File(n));
    return text;
  }

  testutil::TempDir dir_;
  TPdfFormatInfo pdf_;
  TZarnImageManager manager_;
};

// ---------------------------------------------------------------------------------------------
// One document

TEST_F(ConversionJob, OneDocumentHoldsEveryPageInOrder) {
  MakeJpegs(dir_, {{"a.jpg", 40, 30, 255, 0, 0}, {"b.jpg", 50, 30, 0, 255, 0}, {"c.jpg", 60, 30, 0, 0, 255}});
  int shownMax = -1;
  manager_.OnConvertDialogShown = [&](TprocessDlg& d) { shownMax = d.ProgressMaxValue(); };
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg", "c.jpg"}));
  // The figures count the images that went into the document.
  EXPECT_EQ(r.Converted, 3);
  EXPECT_EQ(r.Total, 3);
  EXPECT_FALSE(r.Incomplete);
  EXPECT_EQ(shownMax, 3);
  const std::string out = dir_.File("out.pdf");
  EXPECT_EQ(testutil::QpdfCheck(out), "");
  EXPECT_EQ(PdfImageWidths(out), (std::vector<int>{40, 50, 60}));
  EXPECT_EQ(manager_.ConvertDialog(), nullptr);
  EXPECT_EQ(manager_.Status(), msIdle);
}

TEST_F(ConversionJob, EmptyDocumentNameWarnsAndConvertsNothing) {
  MakeJpegs(dir_, {{"a.jpg", 20, 20, 1, 2, 3}});
  ScriptedAnswers answers;
  answers.Expect("File name can't be empty", mrOk);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg"}, ""));
  EXPECT_EQ(r.Converted, 0);
  EXPECT_EQ(r.Total, 0);
}

TEST_F(ConversionJob, PreCheckAsksOnceForTwoMissingSourcesAndDropsBoth) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"c.jpg", 35, 20, 1, 2, 3}});
  ScriptedAnswers answers;
  answers.Expect(kPreCheck, mrOk);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "gone1.jpg", "c.jpg", "gone2.jpg"}));
  EXPECT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].type, mtError);
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(r.Total, 4);
  EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), (std::vector<int>{30, 35}));
}

TEST_F(ConversionJob, PreCheckCancelEmptiesTheJob) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}});
  ScriptedAnswers answers;
  answers.Expect(kPreCheck, mrCancel);
  for (bool oneDoc : {true, false}) {
    if (!oneDoc) answers.Expect(kPreCheck, mrCancel);
    TConvertInfo info = oneDoc ? OneDoc({"a.jpg", "gone.jpg"}) : Separate({"a.jpg", "gone.jpg"}, {"a.pdf", "g.pdf"});
    const TConvertReturnInfo r = manager_.ConvertImages(info);
    EXPECT_EQ(r.Converted, 0);
    EXPECT_EQ(r.Total, 0);
  }
  EXPECT_FALSE(Exists(dir_.File("out.pdf")));
  EXPECT_FALSE(Exists(dir_.File("a.pdf")));
}

TEST_F(ConversionJob, AllSourcesGoneDuringTheJobAnsweredYesLeaveNoDocument) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 30, 20, 1, 2, 3}});
  // The sources disappear after the pre-check.
  manager_.OnConvertDialogShown = [&](TprocessDlg&) {
    std::filesystem::remove(dir_.File("a.jpg"));
    std::filesystem::remove(dir_.File("b.jpg"));
  };
  ScriptedAnswers answers;
  answers.Expect(kMissing, mrYes);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg"}));
  // A document without pages is refused by viewers: none is made, none is counted.
  EXPECT_EQ(r.Converted, 0);
  EXPECT_EQ(r.Total, 2);
  EXPECT_EQ(answers.Asked()[0].type, mtWarning);
  EXPECT_FALSE(Exists(dir_.File("out.pdf")));
}

TEST_F(ConversionJob, MissingSourceAnsweredNoEndsTheJobWithTheDocumentSoFar) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}, {"c.jpg", 32, 20, 1, 2, 3}});
  manager_.OnConvertDialogShown = [&](TprocessDlg&) { std::filesystem::remove(dir_.File("b.jpg")); };
  ScriptedAnswers answers;
  answers.Expect(kMissing, mrNo);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg", "c.jpg"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(r.Total, 3);
  EXPECT_TRUE(r.Incomplete);
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("out.pdf")), "");
  EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), (std::vector<int>{30}));
}

// Presses the dialog's Cancel once the gauge has reached `after` steps (from the message pump).
void CancelAfter(TprocessDlg& dlg, int after) {
  auto* timer = new QTimer(&dlg);
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, [timer, &dlg, after] {
    if (dlg.ProgressValue() < after) return;
    timer->stop();
    dlg.btn_cancelClick();
  });
  timer->start();
}

TEST_F(ConversionJob, CancelDuringOneDocumentAsksThenKeepsThePagesSoFar) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}, {"c.jpg", 32, 20, 1, 2, 3}});
  manager_.OnConvertDialogShown = [](TprocessDlg& d) { CancelAfter(d, 1); };
  ScriptedAnswers answers;
  answers.Expect(kStop, mrYes);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg", "c.jpg"}));
  // The stopped document says so: one image of three is in it.
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(r.Total, 3);
  EXPECT_TRUE(r.Incomplete);
  EXPECT_EQ(ConvertResultText(r), "1/3 image(s) are converted. The document is incomplete.");
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("out.pdf")), "");
  EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), (std::vector<int>{30}));
}

// Presses the dialog's Cancel while the manager is saving a page (from the message pump).
void CancelWhileSaving(TZarnImageManager& manager, TprocessDlg& dlg, bool& pressed) {
  auto* timer = new QTimer(&dlg);
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, [&manager, &pressed, timer, p = &dlg] {
    if (manager.Status() != msConvert) return;
    timer->stop();
    pressed = true;
    p->btn_cancelClick();
  });
  timer->start();
}

TEST_F(ConversionJob, CancelWhileAPageIsAddedFinishesThatPage) {
  MakeJpegs(dir_, {{"a.jpg", 300, 200, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}});
  pdf_.Compression = 4;  // JPEG: an encoder that stops when the save is aborted
  bool pressedWhileSaving = false;
  manager_.Workers = 1;  // the page is made on this thread, where the message queue is served
  manager_.OnConvertDialogShown = [&](TprocessDlg& d) { CancelWhileSaving(manager_, d, pressedWhileSaving); };
  ScriptedAnswers answers;
  answers.Expect(kStop, mrYes);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg"}));
  ASSERT_TRUE(pressedWhileSaving);
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(r.Total, 2);
  EXPECT_TRUE(r.Incomplete);
  const std::string out = dir_.File("out.pdf");
  EXPECT_EQ(testutil::QpdfCheck(out), "");
  EXPECT_EQ(PdfImageWidths(out), (std::vector<int>{300}));
  // The whole page is there: it renders without errors.
  const auto render = RunCommand("pdftoppm -r 10 -png " + ShellQuote(out) + " " + ShellQuote(dir_.File("pg")));
  EXPECT_EQ(render.ExitCode, 0) << render.Output;
  EXPECT_EQ(render.Output.find("rror"), std::string::npos) << render.Output;
}

TEST_F(ConversionJob, CancelAnsweredNoLetsTheConversionRunOn) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}});
  manager_.OnConvertDialogShown = [](TprocessDlg& d) { CancelAfter(d, 1); };
  ScriptedAnswers answers;
  answers.Expect(kStop, mrNo);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg"}));
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(r.Total, 2);
  EXPECT_FALSE(r.Incomplete);
  EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), (std::vector<int>{30, 31}));
}

TEST_F(ConversionJob, CancelBeforeTheFirstSourceLeavesNoDocument) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}});
  manager_.OnConvertDialogShown = [](TprocessDlg& d) { d.SetCancelClick(true); };
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg"}));
  EXPECT_EQ(r.Converted, 0);
  EXPECT_EQ(r.Total, 1);
  EXPECT_FALSE(r.Incomplete);
  EXPECT_FALSE(Exists(dir_.File("out.pdf")));
}

// A question raised during a job opens above the progress window, which stays on top: a child of
// it, modal, with the focus; the job goes on once it is answered.
TEST_F(ConversionJob, AQuestionDuringTheJobOpensAboveTheProgressWindow) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"c.jpg", 32, 20, 1, 2, 3}});
  testutil::WriteFileBytes(dir_.File("b.jpg"), std::string("this is not an image at all"));
  QWidget mainWindow;
  mainWindow.show();
  TZarnImageManager manager(&mainWindow);
  QPointer<TprocessDlg> progress;
  manager.OnConvertDialogShown = [&](TprocessDlg& d) { progress = &d; };
  {
    ScriptedAnswers answers;
    answers.Expect(("Can not open file:" + dir_.File("b.jpg")).c_str(), mrOk);
    EXPECT_EQ(manager.ConvertImages(OneDoc({"a.jpg", "b.jpg", "c.jpg"}, "scripted")).Converted, 2);
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_NE(answers.Asked()[0].parent, nullptr);
    EXPECT_NE(answers.Asked()[0].parent, &mainWindow);  // the progress window, gone since
  }
  TQuestionAnswerer* previous = SetQuestionAnswerer(nullptr);  // the real box
  bool seen = false;
  testutil::WhenModal([&](QWidget* w) {
    seen = true;
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), Q("Can not open file:" + dir_.File("b.jpg")));
    ASSERT_FALSE(progress.isNull());
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(w->parentWidget(), progress.data());
    ASSERT_NE(w->windowHandle(), nullptr);
    EXPECT_EQ(w->windowHandle()->transientParent(), progress->windowHandle());
    EXPECT_EQ(QApplication::activeModalWidget(), w);
    QDeadlineTimer deadline(5000);
    while (QApplication::activeWindow() != w && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(QApplication::activeWindow(), w);
    box->button(QMessageBox::Ok)->click();
  });
  const TConvertReturnInfo r = manager.ConvertImages(OneDoc({"a.jpg", "b.jpg", "c.jpg"}, "real"));
  SetQuestionAnswerer(previous);
  EXPECT_TRUE(seen);
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(PdfImageWidths(dir_.File("real.pdf")), (std::vector<int>{30, 32}));
  for (const char* name : {"scripted.pdf", "real.pdf"}) EXPECT_EQ(testutil::QpdfCheck(dir_.File(name)), "") << name;
}

TEST_F(ConversionJob, UnreadableSourceBetweenTwoGoodOnesIsReportedAndSkipped) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"c.jpg", 32, 20, 1, 2, 3}});
  testutil::WriteFileBytes(dir_.File("b.jpg"), std::string("this is not an image at all"));
  const std::string bad = dir_.File("b.jpg");
  {
    ScriptedAnswers answers;
    answers.Expect(("Can not open file:" + bad).c_str(), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg", "c.jpg"}));
    EXPECT_EQ(r.Converted, 2);
    EXPECT_EQ(r.Total, 3);
    EXPECT_FALSE(r.Incomplete);
    EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), (std::vector<int>{30, 32}));
    EXPECT_EQ(answers.Asked()[0].type, mtError);
  }
  manager_.OnConvertDialogShown = nullptr;
  ScriptedAnswers answers;
  answers.Expect(("Can not open file:" + bad).c_str(), mrOk);
  const TConvertReturnInfo r =
      manager_.ConvertImages(Separate({"a.jpg", "b.jpg", "c.jpg"}, {"a.pdf", "b.pdf", "c.pdf"}));
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(r.Total, 3);
  EXPECT_TRUE(Exists(dir_.File("a.pdf")));
  EXPECT_FALSE(Exists(dir_.File("b.pdf")));
  EXPECT_TRUE(Exists(dir_.File("c.pdf")));
}

TEST_F(ConversionJob, TruncatedSourceStillGivesWhatWasDecoded) {
  // A noisy picture, so that the cut falls inside the compressed rows.
  const auto made = RunCommand(testutil::SystemPython() + " -c " +
                               ShellQuote("import random\nfrom PIL import Image\nrandom.seed(7)\n"
                                          "im=Image.frombytes('RGB',(128,128),bytes(random.getrandbits(8) for _ in range(128*128*3)))\n"
                                          "im.save(r'" + dir_.File("a.jpg") + "', quality=90)"));
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  auto bytes = testutil::ReadFileBytes(dir_.File("a.jpg"));
  bytes.resize(bytes.size() * 2 / 3);
  testutil::WriteFileBytes(dir_.File("cut.jpg"), bytes);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"cut.jpg"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("out.pdf")), "");
  EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), (std::vector<int>{128}));
}

struct SameNameCase {
  const char* name;
  int answer;
  const char* expectedFile;  // nullptr: nothing written
  int converted, total;
  const char* appears = nullptr;  // a file that takes this name during the job
};

class SameNameTest : public ConversionJob, public ::testing::WithParamInterface<SameNameCase> {};

TEST_P(SameNameTest, DocumentThatExistsFollowsTheAnswer) {
  const SameNameCase& c = GetParam();
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}});
  testutil::WriteFileBytes(dir_.File("a.pdf"), std::string("old"));
  if (c.appears) {
    manager_.OnConvertDialogShown = [&](TprocessDlg&) {
      testutil::WriteFileBytes(dir_.File(c.appears), std::string("theirs"));
    };
  }
  ScriptedAnswers answers;
  answers.ExpectDialog("TSameNameMsgDlg", c.answer);
  if (c.appears) answers.Expect(SavedAs({c.expectedFile}), mrOk);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg"}, "a"));
  ASSERT_EQ(answers.Asked().size(), c.appears ? 2u : 1u);
  EXPECT_FALSE(answers.Asked()[0].applyToAllVisible);
  EXPECT_EQ(answers.Asked()[0].text, "The file already exists");
  EXPECT_EQ(r.Converted, c.converted);
  EXPECT_EQ(r.Total, c.total);
  if (c.expectedFile) {
    EXPECT_EQ(PdfPages(dir_.File(c.expectedFile)), 1);
  }
  if (c.appears) {
    EXPECT_EQ(FileText(dir_.File(c.appears)), "theirs");
  }
  // The old file is replaced only on Overwrite.
  EXPECT_EQ(testutil::ReadFileBytes(dir_.File("a.pdf")).size() == 3, c.answer != mrOk);
}

INSTANTIATE_TEST_SUITE_P(Answers, SameNameTest,
                         ::testing::Values(SameNameCase{"Rename", mrRename, "a_001.pdf", 1, 1},
                                           // the renamed name taken again counts on
                                           SameNameCase{"RenameTakenDuringTheJob", mrRename, "a_002.pdf", 1, 1,
                                                        "a_001.pdf"},
                                           SameNameCase{"Overwrite", mrOk, "a.pdf", 1, 1},
                                           SameNameCase{"Skip", mrSkip, nullptr, 0, 0},
                                           SameNameCase{"Cancel", mrCancel, nullptr, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConversionJob, DocumentThatCannotBeCreatedEndsTheJob) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}});
  TConvertInfo info = OneDoc({"a.jpg"});
  info.DesFolder = Q(dir_.File("no/such/folder"));
  ScriptedAnswers answers;
  answers.Expect(("Can not create file:" + dir_.File("no/such/folder") + "/out.pdf\r\nNo such file or directory").c_str(),
                 mrOk);
  const TConvertReturnInfo r = manager_.ConvertImages(info);
  EXPECT_EQ(r.Converted, 0);
  EXPECT_EQ(r.Total, 1);
}

// A document name that cannot name a file is refused before anything is written, as an empty one
// is; so is a path the system would refuse for its length.
TEST_F(ConversionJob, DocumentNamesAndPathsTheSystemRefusesEndTheJobFirst) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}});
  const struct {
    QString name;
    const char* message;
  } cases[] = {
      {"sub/out", "File name can't contain \"/\" or \"\\\"."},
      {"sub\\out", "File name can't contain \"/\" or \"\\\"."},
      {QString("a") + QChar(0) + "b", "File name can't contain a null character."},
      {".", "File name can't be \".\" or \"..\"."},
      {"..", "File name can't be \".\" or \"..\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptedAnswers answers;
    answers.Expect(c.message, mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg"}, c.name));
    EXPECT_EQ(r.Total, 0);
    EXPECT_EQ(FilesIn(dir_.Path()), std::vector<std::string>{"a.jpg"});
  }
  // A folder of 4,000 bytes and a name of 200: the path is longer than the system takes.
  QString folder = Q(dir_.Path().string());
  while (folder.size() < 4000) folder += "/" + QString(200, 'd');
  TConvertInfo info = OneDoc({"a.jpg"}, QString(200, 'n'));
  info.DesFolder = folder;
  ScriptedAnswers answers;
  answers.Expect("The path of the output file is too long:" + folder + "/" + QString(200, 'n') + ".pdf", mrOk);
  EXPECT_EQ(manager_.ConvertImages(info).Total, 0);
}

// ---------------------------------------------------------------------------------------------
// Same-name answers

TEST_F(ConversionJob, ResolveSameNameAnswers) {
  const QString d = Q(dir_.Path().string());
  testutil::WriteFileBytes(dir_.File("a.pdf"), std::string("x"));
  const QStringList reserved{d + "/a_001.pdf"};
  struct Case {
    bool all;
    int answer;
    QString expected;
    QString base;
  };
  const std::vector<Case> cases{
      {false, mrOk, d + "/a.pdf", "a"},        // writable: overwritten
      {true, mrOk, d + "/n.pdf", "n"},         // apply to all: not checked
      {false, mrRename, d + "/a_002.pdf", "a_002"},  // a_001 reserved
      {false, mrSkip, "skip", "a"},
      {false, mrCancel, "", "a"},
  };
  for (const Case& c : cases) {
    QString base = c.base == "n" ? "n" : "a";
    EXPECT_EQ(manager_.ResolveSameName(c.all, c.answer, d, ".pdf", reserved, base), c.expected) << c.answer;
    EXPECT_EQ(base, c.base);
  }
  // A file that cannot be overwritten (here: a folder of that name) asks; Yes renames, No skips.
  std::filesystem::create_directory(dir_.File("f.pdf"));
  const QString question = "Can't overwrite file \"" + d + "/f.pdf\"\r\nClick yes to rename this file, or no to skip this file";
  ScriptedAnswers answers;
  answers.Expect(question, mrYes).Expect(question, mrNo);
  QString base = "f";
  EXPECT_EQ(manager_.ResolveSameName(false, mrOk, d, ".pdf", {}, base), d + "/f_001.pdf");
  EXPECT_EQ(base, "f");
  EXPECT_EQ(manager_.ResolveSameName(false, mrOk, d, ".pdf", {}, base), "skip");
}

// ---------------------------------------------------------------------------------------------
// Separate files

TEST_F(ConversionJob, SeparateFilesSkipEntryHasNoProgressStep) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}, {"c.jpg", 32, 20, 1, 2, 3}});
  int value = 0, max = -1;
  manager_.OnConvertDialogShown = [&](TprocessDlg& d) {
    max = d.ProgressMaxValue();
    QObject::connect(d.sg_progress, &QProgressBar::valueChanged, [&value](int v) { value = v; });
  };
  const TConvertReturnInfo r =
      manager_.ConvertImages(Separate({"a.jpg", "b.jpg", "c.jpg"}, {"a.pdf", "skip", "c.pdf"}));
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(r.Total, 3);
  EXPECT_EQ(max, 3);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("a.pdf")), "");
  EXPECT_EQ(PdfImageWidths(dir_.File("c.pdf")), (std::vector<int>{32}));
  EXPECT_FALSE(Exists(dir_.File("b.pdf")));
}

TEST_F(ConversionJob, SeparateFilesPreCheckSkipsMissingSourcesKeepingThePairs) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"c.jpg", 32, 20, 1, 2, 3}});
  ScriptedAnswers answers;
  answers.Expect(kPreCheck, mrOk);
  const TConvertReturnInfo r =
      manager_.ConvertImages(Separate({"a.jpg", "gone.jpg", "c.jpg"}, {"1.pdf", "2.pdf", "3.pdf"}));
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(PdfImageWidths(dir_.File("1.pdf")), (std::vector<int>{30}));
  EXPECT_FALSE(Exists(dir_.File("2.pdf")));
  EXPECT_EQ(PdfImageWidths(dir_.File("3.pdf")), (std::vector<int>{32}));
}

TEST_F(ConversionJob, SeparateFilesCancelKeepsTheFilesSoFar) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}, {"c.jpg", 32, 20, 1, 2, 3}});
  manager_.OnConvertDialogShown = [](TprocessDlg& d) { CancelAfter(d, 1); };
  ScriptedAnswers answers;
  answers.Expect(kStop, mrYes);
  const TConvertReturnInfo r =
      manager_.ConvertImages(Separate({"a.jpg", "b.jpg", "c.jpg"}, {"a.pdf", "b.pdf", "c.pdf"}));
  EXPECT_EQ(r.Total, 3);
  EXPECT_EQ(r.Converted, 1);
  EXPECT_TRUE(Exists(dir_.File("a.pdf")));
  EXPECT_FALSE(Exists(dir_.File("b.pdf")));
  EXPECT_FALSE(Exists(dir_.File("c.pdf")));
}

TEST_F(ConversionJob, OutputThatCannotBeCreatedIsReportedAndNotCounted) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}});
  const std::string bad = dir_.File("none/x.pdf");
  ScriptedAnswers answers;
  answers.Expect(("Can not create file:" + bad + "\r\nNo such file or directory").c_str(), mrOk);
  const TConvertReturnInfo r = manager_.ConvertImages(Separate({"a.jpg", "b.jpg"}, {"none/x.pdf", "b.pdf"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(r.Total, 2);
  EXPECT_TRUE(Exists(dir_.File("b.pdf")));
}

// A TIFF file whose pages the test's own readers give: page p is the JPEG pages[p] (an empty name
// is a page that cannot be opened). The page workers of a job call the reader at the same time.
class MultipageTest : public ConversionJob {
 protected:
  void SetUpPages(const std::vector<std::string>& pages) {
    const auto r = RunCommand(testutil::SystemPython() + " -c " +
                              ShellQuote("from PIL import Image; Image.new('RGB',(8,8)).save(r'" +
                                         dir_.File("scan.tif") + "')"));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    ASSERT_EQ(DetectFileType(dir_.File("scan.tif"), false), ioTIFF);
    manager_.MultipageReaders.CountTiffPages = [pages](const std::string&) { return int32_t(pages.size()); };
    manager_.MultipageReaders.LoadFromFileTIFF = [this, pages](TImageIO& io, const std::string&) {
      {
        std::lock_guard<std::mutex> lock(indexesLock_);
        indexes_.push_back(io.Params().TIFF_ImageIndex());
      }
      const std::string& p = pages[size_t(io.Params().TIFF_ImageIndex())];
      if (p.empty()) throw EFOpenError("cannot open");
      io.LoadFromFile(dir_.File(p));
    };
  }
  std::mutex indexesLock_;
  std::vector<int> indexes_;  // the pages read, in the order the readers were called
};

// The page number never takes a file name past the system's 255 bytes: the base name gives room.
TEST_F(MultipageTest, NumberedPagesOfALongNameStayWithinTheFileNameLimit) {
  MakeJpegs(dir_, {{"p0.jpg", 20, 8, 1, 2, 3}, {"p1.jpg", 21, 8, 1, 2, 3}, {"p2.jpg", 22, 8, 1, 2, 3}});
  SetUpPages({"p0.jpg", "p1.jpg", "p2.jpg"});
  // 83 characters of three bytes and one of two: 251 bytes, 255 with the extension.
  std::string base;
  for (int i = 0; i < 83; ++i) base += "\xE6\x97\xA5";
  base += "\xC3\xA9";
  ASSERT_EQ(base.size() + 4, 255u);
  const TConvertReturnInfo r = manager_.ConvertImages(Separate({"scan.tif"}, {base + ".pdf"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(PdfImageWidths(dir_.File(base + ".pdf")), (std::vector<int>{20}));
  // "(1).pdf" takes seven bytes: the two-byte character and one of the others make room.
  const std::string cut = base.substr(0, 82 * 3);
  EXPECT_EQ(PdfImageWidths(dir_.File(cut + "(1).pdf")), (std::vector<int>{21}));
  EXPECT_EQ(PdfImageWidths(dir_.File(cut + "(2).pdf")), (std::vector<int>{22}));
  EXPECT_EQ(FilesIn(dir_.Path()).size(), 7u);  // three pages, the TIFF and three documents
}

TEST_F(MultipageTest, ThreePagesInSeparateFilesGetNumberedNames) {
  MakeJpegs(dir_, {{"p0.jpg", 20, 8, 1, 2, 3}, {"p1.jpg", 21, 8, 1, 2, 3}, {"p2.jpg", 22, 8, 1, 2, 3},
                   {"x.jpg", 23, 8, 1, 2, 3}});
  SetUpPages({"p0.jpg", "p1.jpg", "p2.jpg"});
  for (int run = 0; run < 2; ++run) {  // the second run overwrites all three
    const TConvertReturnInfo r = manager_.ConvertImages(Separate({"scan.tif", "x.jpg"}, {"scan.pdf", "x.pdf"}));
    EXPECT_EQ(r.Converted, 2);
    EXPECT_EQ(PdfImageWidths(dir_.File("scan.pdf")), (std::vector<int>{20}));
    EXPECT_EQ(PdfImageWidths(dir_.File("scan(1).pdf")), (std::vector<int>{21}));
    EXPECT_EQ(PdfImageWidths(dir_.File("scan(2).pdf")), (std::vector<int>{22}));
    EXPECT_EQ(PdfImageWidths(dir_.File("x.pdf")), (std::vector<int>{23}));
  }
  EXPECT_EQ(indexes_, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  // The plain load after the multipage file starts from image 0 again.
  EXPECT_EQ(manager_.WorkView().IO().Params().ImageIndex(), 0);
  EXPECT_EQ(manager_.WorkView().IO().Params().ICO_ImageIndex(), 0);
}

TEST_F(MultipageTest, PageThatCannotBeOpenedIsSkippedAndTheSourceCounted) {
  MakeJpegs(dir_, {{"p1.jpg", 21, 8, 1, 2, 3}, {"p2.jpg", 22, 8, 1, 2, 3}});
  SetUpPages({"", "p1.jpg", "p2.jpg"});
  const std::string src = dir_.File("scan.tif");
  {
    ScriptedAnswers answers;
    answers.Expect(("Can not open file:" + src).c_str(), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"scan.tif"}));
    EXPECT_EQ(r.Converted, 1);
    EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), (std::vector<int>{21, 22}));
  }
  ScriptedAnswers answers;
  answers.Expect(("Can not open file:" + src).c_str(), mrOk);
  const TConvertReturnInfo r = manager_.ConvertImages(Separate({"scan.tif"}, {"scan.pdf"}));
  EXPECT_EQ(r.Converted, 1);
  // Page 0 wrote nothing, so page 1 takes the destination itself and page 2 the numbered name.
  EXPECT_EQ(PdfImageWidths(dir_.File("scan.pdf")), (std::vector<int>{21}));
  EXPECT_EQ(PdfImageWidths(dir_.File("scan(2).pdf")), (std::vector<int>{22}));
}

TEST_F(MultipageTest, NumberedPageNameThatIsAnotherDestinationGetsAUniqueName) {
  // scan(1).pdf is both the name of page 1 of scan.tif and the destination of scan(1).jpg: in
  // either order, neither output replaces the other.
  MakeJpegs(dir_, {{"p0.jpg", 20, 8, 1, 2, 3}, {"p1.jpg", 21, 8, 1, 2, 3}, {"scan(1).jpg", 23, 8, 1, 2, 3}});
  SetUpPages({"p0.jpg", "p1.jpg"});
  ScriptedAnswers answers;
  answers.Expect(SavedAs({"scan(1)_001.pdf"}), mrOk);
  const TConvertReturnInfo r =
      manager_.ConvertImages(Separate({"scan.tif", "scan(1).jpg"}, {"scan.pdf", "scan(1).pdf"}));
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(PdfImageWidths(dir_.File("scan.pdf")), (std::vector<int>{20}));
  EXPECT_EQ(PdfImageWidths(dir_.File("scan(1).pdf")), (std::vector<int>{23}));
  EXPECT_EQ(PdfImageWidths(dir_.File("scan(1)_001.pdf")), (std::vector<int>{21}));
  for (const char* name : {"scan.pdf", "scan(1).pdf", "scan(1)_001.pdf"}) std::filesystem::remove(dir_.File(name));
  answers.Expect(SavedAs({"scan(1)_001.pdf"}), mrOk);
  const TConvertReturnInfo r2 =
      manager_.ConvertImages(Separate({"scan(1).jpg", "scan.tif"}, {"scan(1).pdf", "scan.pdf"}));
  EXPECT_EQ(r2.Converted, 2);
  EXPECT_EQ(PdfImageWidths(dir_.File("scan(1).pdf")), (std::vector<int>{23}));
  EXPECT_EQ(PdfImageWidths(dir_.File("scan(1)_001.pdf")), (std::vector<int>{21}));
}

// Page files replace files of their names only after an Overwrite of the source's own output (that
// name existed as the job started). Otherwise a page whose numbered name is taken takes a unique
// name, and the job says so.
TEST_F(MultipageTest, PageFilesReplaceOnlyWhatTheUserChoseToOverwrite) {
  MakeJpegs(dir_, {{"p0.jpg", 20, 8, 1, 2, 3}, {"p1.jpg", 21, 8, 1, 2, 3}, {"p2.jpg", 22, 8, 1, 2, 3}});
  SetUpPages({"p0.jpg", "p1.jpg", "p2.jpg"});
  const std::string theirs = dir_.File("scan(1).pdf");
  for (const char* first : {"scan.pdf", "scan_001.pdf"}) {  // a free name, and one Rename gave
    SCOPED_TRACE(first);
    testutil::WriteFileBytes(theirs, std::string("their page"));
    const std::string numbered = std::string(first).insert(std::string(first).size() - 4, "(1)");
    testutil::WriteFileBytes(dir_.File(numbered), std::string("their page"));
    const std::string unique = numbered.substr(0, numbered.size() - 4) + "_001.pdf";
    ScriptedAnswers answers;
    answers.Expect(SavedAs({unique}), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(Separate({"scan.tif"}, {first}));
    EXPECT_EQ(r.Converted, 1);
    for (const std::string& kept : {theirs, dir_.File(numbered)}) EXPECT_EQ(FileText(kept), "their page");
    EXPECT_EQ(PdfImageWidths(dir_.File(first)), (std::vector<int>{20}));
    EXPECT_EQ(PdfImageWidths(dir_.File(unique)), (std::vector<int>{21}));
    const std::string second = std::string(first).insert(std::string(first).size() - 4, "(2)");
    EXPECT_EQ(PdfImageWidths(dir_.File(second)), (std::vector<int>{22}));
    std::filesystem::remove(dir_.File(unique));
  }
  // scan.pdf exists now, so the name was answered Overwrite: the page files replace theirs.
  const TConvertReturnInfo r = manager_.ConvertImages(Separate({"scan.tif"}, {"scan.pdf"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(PdfImageWidths(theirs), (std::vector<int>{21}));
  EXPECT_FALSE(Exists(dir_.File("scan(1)_001.pdf")));
}

// Two sources whose names at the file system's limit differ only in their last bytes meet at one
// page name: the second source's page never replaces the one the job wrote for the first, also
// where the second source's own output was answered Overwrite.
TEST_F(MultipageTest, TwoSourcesMeetingAtOnePageNameLoseNoPage) {
  MakeJpegs(dir_, {{"p0.jpg", 20, 8, 1, 2, 3}, {"p1.jpg", 21, 8, 1, 2, 3}, {"p2.jpg", 22, 8, 1, 2, 3}});
  SetUpPages({"p0.jpg", "p1.jpg", "p2.jpg"});
  std::filesystem::copy_file(dir_.File("scan.tif"), dir_.File("scan2.tif"));
  const std::string base(250, 'n');
  testutil::WriteFileBytes(dir_.File(base + "y.pdf"), std::string("old"));  // existed: Overwrite
  const std::string cut = base.substr(0, 248), uniqueCut = base.substr(0, 244);
  ScriptedAnswers answers;
  answers.Expect(SavedAs({uniqueCut + "(1)_001.pdf", uniqueCut + "(2)_001.pdf"}), mrOk);
  const TConvertReturnInfo r =
      manager_.ConvertImages(Separate({"scan.tif", "scan2.tif"}, {base + "x.pdf", base + "y.pdf"}));
  EXPECT_EQ(r.Converted, 2);
  const std::pair<std::string, int> pages[] = {
      {base + "x.pdf", 20}, {cut + "(1).pdf", 21}, {cut + "(2).pdf", 22},
      {base + "y.pdf", 20}, {uniqueCut + "(1)_001.pdf", 21}, {uniqueCut + "(2)_001.pdf", 22}};
  for (const auto& [name, width] : pages)
    EXPECT_EQ(PdfImageWidths(dir_.File(name)), (std::vector<int>{width})) << name;
  EXPECT_EQ(FilesIn(dir_.Path()).size(), 11u);  // six pages, two TIFF files, three JPEG pages
}

// Names at the limit that the window built with a suffix (a date) and perhaps a Rename counter
// after it: page numbers and the unique name of a name taken during the job take their room from
// the first part, the suffix stays whole, and a name that ends with a rename counter counts on.
// An Overwrite of a source's output lets its pages replace only what was there as the job started.
TEST_F(MultipageTest, NamesAtTheLimitKeepTheirSuffixWhole) {
  MakeJpegs(dir_, {{"p0.jpg", 20, 8, 1, 2, 3}, {"p1.jpg", 21, 8, 1, 2, 3}, {"x.jpg", 23, 8, 1, 2, 3}});
  SetUpPages({"p0.jpg", "p1.jpg"});
  const std::string date = "_2026.12.14";
  auto s = [](size_t n) { return std::string(n, 's'); };
  const struct {
    const char* what;
    const char* source;
    std::string meant;  // without ".pdf"
    TDesNameTail tail;
    std::string taken;              // the name a file takes during the job (none when empty)
    std::vector<std::string> want;  // the outputs, in order
    bool existed = false;           // the meant name exists as the job starts: answered Overwrite
  } cases[] = {
      {"page number", "scan.tif", s(240) + date, {11, 0}, "", {s(240) + date, s(237) + date + "(1)"}},
      {"page number after a rename", "scan.tif", s(236) + date + "_001", {11, 4}, "",
       {s(236) + date + "_001", s(233) + date + "_001(1)"}},
      {"taken during the job", "x.jpg", s(240) + date, {11, 0}, s(240) + date, {s(236) + date + "_001"}},
      {"taken again after a rename", "x.jpg", s(236) + date + "_001", {11, 4}, s(236) + date + "_001",
       {s(236) + date + "_002"}},
      {"a short name taken again", "x.jpg", "a_002", {0, 4}, "a_002", {"a_003"}},
      {"a counter suffix is no rename", "x.jpg", "a_002", {4, 0}, "a_002", {"a_002_001"}},
      {"a page name taken during the job after Overwrite", "scan.tif", s(240) + date, {11, 0},
       s(237) + date + "(1)", {s(240) + date, s(233) + date + "(1)_001"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string meant = dir_.File(c.meant + ".pdf"), taken = dir_.File(c.taken + ".pdf");
    if (c.existed) testutil::WriteFileBytes(meant, std::string("old"));
    manager_.OnConvertDialogShown = [&](TprocessDlg&) {
      if (!c.taken.empty()) testutil::WriteFileBytes(taken, std::string("theirs"));
    };
    TConvertInfo info = Separate({c.source}, {c.meant + ".pdf"});
    info.DesTails = {c.tail};
    ScriptedAnswers answers;
    if (!c.taken.empty()) answers.Expect(SavedAs({c.want.back() + ".pdf"}), mrOk);
    EXPECT_EQ(manager_.ConvertImages(info).Converted, 1);
    for (const std::string& name : c.want) {
      EXPECT_LE(name.size() + 4, 255u);
      EXPECT_EQ(testutil::QpdfCheck(dir_.File(name + ".pdf")), "") << name;
      std::filesystem::remove(dir_.File(name + ".pdf"));
    }
    if (!c.taken.empty()) {
      EXPECT_EQ(FileText(taken), "theirs");
      std::filesystem::remove(taken);
    }
    std::filesystem::remove(meant);
  }
  manager_.OnConvertDialogShown = nullptr;
}

TEST_F(MultipageTest, SourceWithNoPageWrittenIsNotCounted) {
  // Every page fails to open, or every page fails to be written: no file, and no count.
  SetUpPages({"", ""});
  const std::string src = dir_.File("scan.tif");
  {
    ScriptedAnswers answers;
    answers.Expect(("Can not open file:" + src).c_str(), mrOk);
    answers.Expect(("Can not open file:" + src).c_str(), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(Separate({"scan.tif"}, {"scan.pdf"}));
    EXPECT_EQ(r.Converted, 0);
    EXPECT_EQ(r.Total, 1);
    EXPECT_FALSE(Exists(dir_.File("scan.pdf")));
  }
  MakeJpegs(dir_, {{"p0.jpg", 20, 8, 1, 2, 3}, {"p1.jpg", 21, 8, 1, 2, 3}, {"x.jpg", 23, 8, 1, 2, 3}});
  SetUpPages({"p0.jpg", "p1.jpg"});
  const std::string bad = dir_.File("none/scan.pdf");
  ScriptedAnswers answers;
  answers.Expect(("Can not create file:" + bad + "\r\nNo such file or directory").c_str(), mrOk);
  answers.Expect(("Can not create file:" + bad + "\r\nNo such file or directory").c_str(), mrOk);
  const TConvertReturnInfo r = manager_.ConvertImages(Separate({"scan.tif", "x.jpg"}, {"none/scan.pdf", "x.pdf"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(r.Total, 2);
  EXPECT_EQ(PdfImageWidths(dir_.File("x.pdf")), (std::vector<int>{23}));
}

// A 3-page TIFF, a 3-frame GIF and a 3-page DCX (tests/data/make_multipage_fixtures.py) through the
// library's own readers: one page each in a document, numbered files in separate-files mode. Skipped
// for a format the library cannot read yet.
TEST_F(ConversionJob, MultipageFilesConvertPageByPage) {
  const auto made = RunCommand(testutil::SystemPython() + " " +
                               ShellQuote(testutil::DataFile("make_multipage_fixtures.py")) + " make " +
                               ShellQuote(dir_.Path().string()));
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  int converted = 0;
  const std::vector<std::pair<std::string, std::vector<int>>> files = {
      {"pages.tif", {20, 21, 22}}, {"three.gif", {20, 20, 20}}, {"fax.dcx", {20, 21, 22}}};
  for (const auto& [name, widths] : files) {
    SCOPED_TRACE(name);
    const std::string base = std::filesystem::path(name).stem().string();
    TImageIO probe;
    probe.LoadFromFile(dir_.File(name));
    if (probe.Aborting() || probe.IEBitmap()->IsEmpty()) continue;
    ++converted;
    const TConvertReturnInfo one = manager_.ConvertImages(OneDoc({name}, QString::fromStdString(base + "-all")));
    EXPECT_EQ(one.Converted, 1);
    const std::string all = dir_.File(base + "-all.pdf");
    EXPECT_EQ(testutil::QpdfCheck(all), "");
    EXPECT_EQ(PdfImageWidths(all), widths);
    const TConvertReturnInfo sep = manager_.ConvertImages(Separate({name}, {base + ".pdf"}));
    EXPECT_EQ(sep.Converted, 1);
    const std::string outs[] = {base + ".pdf", base + "(1).pdf", base + "(2).pdf"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(testutil::QpdfCheck(dir_.File(outs[i])), "") << outs[i];
      EXPECT_EQ(PdfImageWidths(dir_.File(outs[i])), std::vector<int>{widths[i]}) << outs[i];
    }
  }
  if (converted == 0) GTEST_SKIP() << "the library reads none of these formats";
}

TEST_F(ConversionJob, DefaultMultipageReadersAreTheLibrarysLoaders) {
  // Counting a TIFF that cannot be opened raises; a GIF that cannot be opened has no frame.
  TMultipageReaders d = DefaultMultipageReaders();
  EXPECT_THROW(d.CountTiffPages(dir_.File("none.tif")), EFOpenError);
  EXPECT_EQ(d.CountGifFrames(dir_.File("none.gif")), 0);
}

// ---------------------------------------------------------------------------------------------
// What reaches the page

TEST_F(ConversionJob, DocumentPropertiesReachThePdfAsTyped) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}});
  testutil::WriteFileBytes(dir_.File("bad.jpg"), std::string("this is not an image at all"));
  pdf_.Title = QString::fromUtf8("Überblick – 報告 2026");
  pdf_.Author = "Ann O'Neil";
  pdf_.Subject = QString::fromUtf8("Café");
  pdf_.KeyWords = "one, two";
  pdf_.Creator = "Creator";
  pdf_.Producer = "Producer";
  pdf_.PageW = 300;
  pdf_.pageH = 400;
  // Also when the last source gives no page after the pages of the document were made on this
  // thread.
  manager_.Workers = 1;
  for (const std::vector<std::string>& sources : {std::vector<std::string>{"a.jpg"}, {"a.jpg", "bad.jpg"}}) {
    SCOPED_TRACE(sources.back());
    const QString name = QString::fromStdString("out" + std::to_string(sources.size()));
    ScriptedAnswers answers;
    if (sources.size() > 1) answers.Expect(("Can not open file:" + dir_.File("bad.jpg")).c_str(), mrOk);
    manager_.ConvertImages(OneDoc(sources, name));
    const std::string out = dir_.File(name.toStdString() + ".pdf");
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    const auto r = RunCommand("pdfinfo -enc UTF-8 " + ShellQuote(out));
    std::map<std::string, std::string> fields;
    std::istringstream in(r.Output);
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const auto value = line.find_first_not_of(' ', colon + 1);
      fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    EXPECT_EQ(fields["Title"], "Überblick – 報告 2026");
    EXPECT_EQ(fields["Author"], "Ann O'Neil");
    EXPECT_EQ(fields["Subject"], "Café");
    EXPECT_EQ(fields["Keywords"], "one, two");
    EXPECT_EQ(fields["Creator"], "Creator");
    EXPECT_EQ(fields["Producer"], "Producer");
    EXPECT_EQ(fields["Page size"], "300 x 400 pts");
  }
}

// An image with an alpha channel, left half transparent, right half opaque.
void FillWithAlpha(TIEBitmap& bmp, TIEPixelFormat pf, int w, int h) {
  bmp.Allocate(w, h, pf);
  bmp.Fill(0);  // black
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bmp.SetAlpha(x, y, x < w / 2 ? 0 : 255);
}

TEST_F(ConversionJob, AlphaIsMergedOntoWhite) {
  TConvertInfo info = OneDoc({});
  for (TIEPixelFormat pf : {ie24RGB, ie8g, ie32RGB}) {
    TIEBitmap& bmp = manager_.WorkView().IEBitmap();
    FillWithAlpha(bmp, pf, 40, 30);
    manager_.ProcessImage(0xF6, 0, info);
    EXPECT_FALSE(bmp.HasAlphaChannel()) << pf;
    const TRGB left = bmp.Pixels(5, 5), right = bmp.Pixels(35, 5);
    EXPECT_EQ(left.r + left.g + left.b, 3 * 255) << pf;
    EXPECT_EQ(right.r + right.g + right.b, 0) << pf;
  }
  // And so it reaches the page.
  TIEBitmap& bmp = manager_.WorkView().IEBitmap();
  FillWithAlpha(bmp, ie24RGB, 40, 30);
  manager_.ProcessImage(0xFF, 0, info);
  manager_.WorkView().IO().SaveToFile(dir_.File("alpha.pdf"));
  const auto r = RunCommand("pdftoppm -r 72 -scale-to-x 40 -scale-to-y 30 -png -singlefile " +
                            ShellQuote(dir_.File("alpha.pdf")) + " " + ShellQuote(dir_.File("alpha")) + " && " +
                            testutil::SystemPython() + " -c " +
                            ShellQuote("from PIL import Image; im=Image.open(r'" + dir_.File("alpha.png") +
                                       "').convert('RGB'); print(im.getpixel((3,15)), im.getpixel((36,15)))"));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  // JPEG page: near white and near black.
  int lr, lg, lb, rr, rg, rb;
  ASSERT_EQ(sscanf(r.Output.c_str(), "(%d, %d, %d) (%d, %d, %d)", &lr, &lg, &lb, &rr, &rg, &rb), 6) << r.Output;
  EXPECT_GT(lr + lg + lb, 3 * 235);
  EXPECT_LT(rr + rg + rb, 3 * 20);
}

// A layer that draws nothing, to see when the layers are rendered.
class EmptyLayer : public TZarnLayer {
 public:
  void Render(QPainter&, QPointF) override {}
};

TEST_F(ConversionJob, LayersAreRenderedOnlyOnPagesLargerThan24Pixels) {
  // Rendering takes the canvas, which moves the image into platform-bitmap storage (a second copy
  // of the pixels): only a shown layer is worth it.
  TConvertInfo info = OneDoc({});
  const int32_t idx = manager_.LayerManager().AddLayer(ltText, std::make_unique<EmptyLayer>());
  for (bool shown : {false, true}) {
    manager_.LayerManager().LayerObject(idx)->FLayer->SetVisible(shown);
    for (int size : {24, 25}) {
      TIEBitmap& bmp = manager_.WorkView().IEBitmap();
      bmp.FreeImage(true);
      bmp.SetLocation(ieMemory);
      bmp.Allocate(size, size, ie24RGB);
      manager_.ProcessImage(0x80, 0, info);
      EXPECT_EQ(bmp.Location() == ieTBitmap, shown && size > 24) << size << " shown " << shown;
    }
  }
  manager_.LayerManager().RemoveLayer(idx);
}

}  // namespace

namespace {

// A reader plug-in format for camera RAW files, as the plug-in host registers it: it records the
// RAW settings it was called with and gives a small grey picture.
bool g_seenCameraWB = false;
bool g_seenQuick = true;
bool g_storageFails = false;  // the picture's storage reports a failure: no page can be made of it
void FakeRawRead(TStream&, TIEBitmap* Bitmap, TIOParamsVals& Params, TProgressRec&, bool) {
  g_seenCameraWB = Params.RAW_UseCameraWB;
  g_seenQuick = Params.RAW_QuickInterpolate;
  Bitmap->Allocate(26, 10, ie24RGB);
  Bitmap->Fill(0x808080);
  if (g_storageFails) Bitmap->FileBuffer().SetFailed();
}
bool FakeRawTry(TStream&, int32_t) { return false; }

class PluginRows {
 public:
  PluginRows() {
    Add(ioPluginFirst, "zzq");
    Add(ioPluginFirst + 1, "zzr;raw");
  }
  ~PluginRows() {
    UnregisterFormatInfo(ioPluginFirst);
    UnregisterFormatInfo(ioPluginFirst + 1);
  }

 private:
  static void Add(int32_t type, const char* ext) {
    auto row = std::make_unique<TIEFileFormatInfo>();
    row->FileType = type;
    row->FullName = "Camera RAW test";
    row->Extensions = ext;
    row->ReadFunction = FakeRawRead;
    row->TryFunction = FakeRawTry;
    RegisterFormatInfo(std::move(row));
  }
};

TEST_F(ConversionJob, CameraRawIsThePluginFormatOfTheRawExtension) {
  PluginRows rows;
  EXPECT_FALSE(IsCameraRawFileType(ioPluginFirst));
  EXPECT_TRUE(IsCameraRawFileType(ioPluginFirst + 1));
  EXPECT_FALSE(IsCameraRawFileType(ioRAW));
  EXPECT_FALSE(IsCameraRawFileType(ioPluginFirst + 2));

  // Its sources are read with the camera's white balance and full interpolation.
  testutil::WriteFileBytes(dir_.File("shot.zzr"), std::string("raw data"));
  testutil::WriteFileBytes(dir_.File("other.zzq"), std::string("raw data"));
  ASSERT_EQ(DetectFileType(dir_.File("shot.zzr"), false), ioPluginFirst + 1);
  g_seenCameraWB = false;
  g_seenQuick = true;
  TConvertReturnInfo r = manager_.ConvertImages(Separate({"shot.zzr"}, {"shot.pdf"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_TRUE(g_seenCameraWB);
  EXPECT_FALSE(g_seenQuick);
  EXPECT_EQ(PdfImageWidths(dir_.File("shot.pdf")), (std::vector<int>{26}));
  // Another plug-in format takes the general road.
  manager_.WorkView().IO().Params().RAW_UseCameraWB = false;
  manager_.WorkView().IO().Params().RAW_QuickInterpolate = true;
  r = manager_.ConvertImages(Separate({"other.zzq"}, {"other.pdf"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_FALSE(g_seenCameraWB);
  EXPECT_TRUE(g_seenQuick);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Failures and cancels that must not lose or damage files

namespace {

// Noisy photos (JPEG at high quality), so that no page compression makes them small.
void MakeNoisyJpegs(const testutil::TempDir& dir, const std::vector<std::string>& names, int w, int h,
                    bool grey = false) {
  std::string script = "import random\nfrom PIL import Image\nrandom.seed(3)\n";
  for (const std::string& n : names) {
    script += "Image.frombytes('" + std::string(grey ? "L" : "RGB") + "',(" + std::to_string(w) + "," +
              std::to_string(h) + "),bytes(random.getrandbits(8) for _ in range(" + std::to_string(w * h * (grey ? 1 : 3)) +
              "))).save(r'" + dir.File(n) + "', quality=95)\n";
  }
  const std::string py = dir.File("make.py");
  testutil::WriteFileBytes(py, script);
  const auto r = RunCommand(testutil::SystemPython() + " " + ShellQuote(py));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  std::filesystem::remove(py);
}

// A small file system of its own, as a nearly full disk would be. Mounting needs root: without it
// the tests that use it are skipped.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& At, const char* Size) : at_(At) {
    std::filesystem::create_directories(at_);
    const auto r = RunCommand("mount -t tmpfs -o size=" + std::string(Size) + " tmpfs " + ShellQuote(at_.string()) +
                              " 2>&1");
    mounted_ = r.ExitCode == 0;
    error_ = r.Output;
  }
  ~SmallFileSystem() {
    if (mounted_) RunCommand("umount " + ShellQuote(at_.string()));
  }
  bool Mounted() const { return mounted_; }
  const std::string& Error() const { return error_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

// The library's temporary folder on a 2 MiB file system.
class FullTemporaryFolder : public ConversionJob {
 protected:
  void SetUp() override {
    mount_ = tmp_.Path() / "mnt";
    fs_ = std::make_unique<SmallFileSystem>(mount_, "2m");
    if (!fs_->Mounted()) GTEST_SKIP() << "cannot mount a small file system: " << fs_->Error();
    saved_ = LibraryTempFolder;
    LibraryTempFolder = mount_.string();
  }
  void TearDown() override {
    if (!fs_->Mounted()) return;
    LibraryTempFolder = saved_;
    EXPECT_TRUE(FilesIn(mount_).empty()) << "temporary files left behind";
    fs_.reset();
  }

  testutil::TempDir tmp_;
  std::filesystem::path mount_;
  std::unique_ptr<SmallFileSystem> fs_;
  std::string saved_;
};

TEST_F(FullTemporaryFolder, OneDocumentGoesOnBesideTheDocumentAndReplacesTheOldFile) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
  MakeNoisyJpegs(dir_, names, 300, 300);
  const std::string out = dir_.File("out.pdf");
  for (int compression : {int(ioPDF_UNCOMPRESSED), int(ioPDF_LZW)}) {
    SCOPED_TRACE(compression);
    testutil::WriteFileBytes(out, std::string("the old document"));
    pdf_.Compression = compression;
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc(names));
    EXPECT_EQ(r.Converted, 12);
    EXPECT_EQ(r.Total, 12);
    EXPECT_EQ(testutil::QpdfCheck(out), "");
    EXPECT_EQ(PdfPages(out), 12);
    std::vector<std::string> expected = names;
    expected.push_back("out.pdf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(dir_.Path()), expected);
  }
}

TEST_F(FullTemporaryFolder, SeparateFilesAreAllWritten) {
  MakeNoisyJpegs(dir_, {"a.jpg", "b.jpg"}, 1000, 800);
  pdf_.Compression = ioPDF_UNCOMPRESSED;
  const TConvertReturnInfo r = manager_.ConvertImages(Separate({"a.jpg", "b.jpg"}, {"a.pdf", "b.pdf"}));
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("a.pdf")), "");
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("b.pdf")), "");
  EXPECT_EQ(manager_.ConvertDialog(), nullptr);
}

// The destination on a 1 MiB file system: there the job fails, and the message names it.
TEST_F(ConversionJob, FullDestinationFailsTheJobAndNamesTheDestination) {
  const std::filesystem::path des = dir_.Path() / "des";
  SmallFileSystem fs(des, "1m");
  if (!fs.Mounted()) GTEST_SKIP() << "cannot mount a small file system: " << fs.Error();
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
  MakeNoisyJpegs(dir_, names, 300, 300);  // 270,000 bytes a page, uncompressed
  pdf_.Compression = ioPDF_UNCOMPRESSED;
  {
    TConvertInfo info = OneDoc(names);
    info.DesFolder = Q(des.string());
    const std::string out = (des / "out.pdf").string();
    testutil::WriteFileBytes(out, std::string("the old document"));
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrOk);
    // The file was created: the message gives the system's reason why it could not be written.
    answers.Expect(("Can not create file:" + out + "\r\nNo space left on device").c_str(), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(info);
    EXPECT_EQ(r.Converted, 0);
    EXPECT_EQ(r.Total, 6);
    const auto bytes = testutil::ReadFileBytes(out);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the old document");
    EXPECT_EQ(FilesIn(des), std::vector<std::string>{"out.pdf"});
    std::filesystem::remove(out);
  }
  // One file per image stops at the first that does not fit, and the report counts the rest.
  std::vector<std::string> outs;
  for (int i = 0; i < 6; ++i) outs.push_back("des/p" + std::to_string(i) + ".pdf");
  ScriptedAnswers answers;
  answers.Expect(("Can not create file:" + dir_.File("des/p3.pdf") + "\r\nNo space left on device").c_str(), mrOk);
  const TConvertReturnInfo r = manager_.ConvertImages(Separate(names, outs));
  EXPECT_EQ(r.Converted, 3);
  EXPECT_EQ(r.Total, 6);
  EXPECT_EQ(FilesIn(des), (std::vector<std::string>{"p0.pdf", "p1.pdf", "p2.pdf"}));
  EXPECT_EQ(ConvertResultText(r), "3/6 image(s) are converted. 3 image(s) are not converted.");
}

// A 3-page source cut short in separate-files mode, its three outputs there from before (so answered
// Overwrite): cancelled while page k loads, or the disk full at page k. Either way the pages before
// k replace their files, the files of the other pages stay as they were, the report counts the
// source when a page of it was written and says how many were, and a failure names the file that
// could not be made. Without root (no small file system) only the cancels run.
TEST_F(MultipageTest, SourceCutShortIsReportedWithThePagesWritten) {
  const std::filesystem::path des = dir_.Path() / "des";
  SmallFileSystem fs(des, "2m");
  for (int w : {300, 301, 302}) MakeNoisyJpegs(dir_, {"p" + std::to_string(w) + ".jpg"}, w, 300);
  SetUpPages({"p300.jpg", "p301.jpg", "p302.jpg"});
  pdf_.Compression = ioPDF_UNCOMPRESSED;  // about 270,000 bytes a page
  manager_.Workers = 1;                   // pages load on this thread, between the questions
  const std::string outs[] = {"scan.pdf", "scan(1).pdf", "scan(2).pdf"};
  const char kFull[] = "\r\nNo space left on device";
  const struct {
    bool cancel;  // else the disk fills
    int at;       // the page (from 0) that is cut short
    const char* text;
  } cases[] = {
      {true, 1, "1/1 image(s) are converted. scan.tif is incomplete: 1/3 page(s) are converted."},
      {true, 2, "1/1 image(s) are converted. scan.tif is incomplete: 2/3 page(s) are converted."},
      {false, 0, "0/1 image(s) are converted. 1 image(s) are not converted."},
      {false, 1, "1/1 image(s) are converted. scan.tif is incomplete: 1/3 page(s) are converted."},
      {false, 2, "1/1 image(s) are converted. scan.tif is incomplete: 2/3 page(s) are converted."},
  };
  auto plain = manager_.MultipageReaders.LoadFromFileTIFF;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cancel ? "cancel" : "full disk") + " at page " + std::to_string(c.at));
    if (!c.cancel && !fs.Mounted()) continue;
    for (const std::string& out : outs) testutil::WriteFileBytes((des / out).string(), std::string("old"));
    ScriptedAnswers answers;
    if (c.cancel) {
      answers.Expect(kStop, mrYes);
      manager_.MultipageReaders.LoadFromFileTIFF = [&, plain](TImageIO& io, const std::string& name) {
        if (io.Params().TIFF_ImageIndex() == c.at) manager_.ConvertDialog()->btn_cancelClick();
        plain(io, name);
      };
    } else {
      // Room for the pages before k and half a page more.
      const int64_t room = c.at * 270000 + 135000;
      testutil::WriteFileBytes((des / "filler").string(),
                               std::string(size_t(int64_t(std::filesystem::space(des).available) - room), 'f'));
      answers.Expect(("Can not create file:" + (des / outs[c.at]).string() + kFull).c_str(), mrOk);
      manager_.MultipageReaders.LoadFromFileTIFF = plain;
    }
    const TConvertReturnInfo r = manager_.ConvertImages(Separate({"scan.tif"}, {"des/scan.pdf"}));
    EXPECT_EQ(ConvertResultText(r).toStdString(), c.text);
    for (int p = 0; p < 3; ++p) {
      const std::string out = (des / outs[p]).string();
      if (p < c.at) EXPECT_EQ(PdfImageWidths(out), std::vector<int>{300 + p}) << out;
      else EXPECT_EQ(FileText(out), "old") << out;
    }
    std::filesystem::remove(des / "filler");
    EXPECT_EQ(FilesIn(des), (std::vector<std::string>{"scan(1).pdf", "scan(2).pdf", "scan.pdf"}));
  }
}

TEST_F(MultipageTest, CancelDuringAPageLoadLoadsNoFurtherPage) {
  MakeJpegs(dir_, {{"p0.jpg", 20, 8, 1, 2, 3}, {"p1.jpg", 300, 200, 1, 2, 3}});
  SetUpPages({"p0.jpg", "p1.jpg", "p1.jpg", "p1.jpg", "p1.jpg"});
  // A page reader that reports progress before it decodes anything and stops when aborted.
  auto plain = manager_.MultipageReaders.LoadFromFileTIFF;
  int started = 0;
  manager_.MultipageReaders.LoadFromFileTIFF = [plain, &started](TImageIO& io, const std::string& name) {
    ++started;
    if (io.ReportProgress(0)) plain(io, name);
  };
  // Cancel is pressed as the second page starts loading.
  manager_.OnConvertDialogShown = [&](TprocessDlg& d) {
    auto* timer = new QTimer(&d);
    timer->setInterval(0);
    QObject::connect(timer, &QTimer::timeout, [&, timer, p = &d] {
      if (started < 2) return;
      timer->stop();
      p->btn_cancelClick();
    });
    timer->start();
  };
  ScriptedAnswers answers;
  answers.Expect(kStop, mrYes);
  const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"scan.tif"}));
  EXPECT_EQ(started, 2);
  EXPECT_EQ(indexes_, (std::vector<int>{0}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(r.Total, 1);
  EXPECT_TRUE(r.Incomplete);
  EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), (std::vector<int>{20}));
}

TEST_F(ConversionJob, CancelWhileASeparateFileIsSavedKeepsThatFileAndStops) {
  MakeJpegs(dir_, {{"a.jpg", 300, 200, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}});
  testutil::WriteFileBytes(dir_.File("a.pdf"), std::string("the old file"));
  bool pressedWhileSaving = false;
  manager_.Workers = 1;  // the page is made on this thread, where the message queue is served
  manager_.OnConvertDialogShown = [&](TprocessDlg& d) { CancelWhileSaving(manager_, d, pressedWhileSaving); };
  ScriptedAnswers answers;
  answers.Expect(kStop, mrYes);
  const TConvertReturnInfo r = manager_.ConvertImages(Separate({"a.jpg", "b.jpg"}, {"a.pdf", "b.pdf"}));
  ASSERT_TRUE(pressedWhileSaving);
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("a.pdf")), "");
  EXPECT_EQ(PdfImageWidths(dir_.File("a.pdf")), (std::vector<int>{300}));
  EXPECT_FALSE(Exists(dir_.File("b.pdf")));
}

// Colour space and components of every page image: "gray 1", "rgb 3".
std::vector<std::string> PdfImageColours(const std::string& path) {
  const auto r = RunCommand("pdfimages -list " + ShellQuote(path));
  std::vector<std::string> result;
  std::istringstream in(r.Output);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (++n <= 2) continue;
    std::istringstream f(line);
    std::string page, num, type, width, height, color, comp;
    if (f >> page >> num >> type >> width >> height >> color >> comp) result.push_back(color + " " + comp);
  }
  return result;
}

TEST_F(ConversionJob, GreySourcesGiveGreyPagesAndColourOnesStayColour) {
  MakeNoisyJpegs(dir_, {"g.jpg"}, 40, 30, /*grey=*/true);
  MakeNoisyJpegs(dir_, {"c.jpg"}, 40, 30);
  for (int compression : {int(ioPDF_JPEG), int(ioPDF_LZW)}) {
    SCOPED_TRACE(compression);
    pdf_.Compression = compression;
    const std::string name = "doc" + std::to_string(compression);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"g.jpg", "c.jpg", "g.jpg"}, Q(name)));
    EXPECT_EQ(r.Converted, 3);
    EXPECT_EQ(PdfImageColours(dir_.File(name + ".pdf")),
              (std::vector<std::string>{"gray 1", "rgb 3", "gray 1"}));
  }
  // The grey page holds the source's grey levels exactly on a lossless page.
  const auto made = RunCommand("pdfimages -f 1 -l 1 " + ShellQuote(dir_.File("doc5.pdf")) + " " +
                               ShellQuote(dir_.File("pg")));
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  const auto cmp = RunCommand(testutil::SystemPython() + " -c " +
                              ShellQuote("from PIL import Image\na=Image.open(r'" + dir_.File("g.jpg") +
                                         "').convert('L').tobytes()\nb=Image.open(r'" + dir_.File("pg-000.ppm") +
                                         "').convert('L').tobytes()\nprint('same' if a==b else 'differ')"));
  EXPECT_EQ(cmp.Output, "same\n");
}

}  // namespace

namespace {

TEST(AddImages, AnErrorDuringTheFolderScanLeavesNoDialogBehind) {
  testutil::TempDir dir;
  MakeJpegs(dir, {{"a.jpg", 20, 20, 1, 2, 3}});
  TZarnImageManager manager;
  TImageMView view;
  TAddImageInfo info;
  info.Mode = mdAddFolder;
  info.Dir = Q(dir.Path().string());
  // An error raised from the window's message pump while the folder is scanned.
  QTimer::singleShot(0, [] { throw std::runtime_error("scan failed"); });
  EXPECT_THROW(manager.AddImages(info, &view), std::runtime_error);
  // The progress hook must not reach the freed dialog (the sanitizer reports it if it does).
  manager.IOProgress(nullptr, 0);
  EXPECT_EQ(manager.WorkView().IO().Aborting(), false);
}

}  // namespace

namespace {

TEST_F(ConversionJob, APageThatCannotBeWrittenIsNeverDroppedSilently) {
  PluginRows rows;
  testutil::WriteFileBytes(dir_.File("shot.zzr"), std::string("raw data"));
  g_storageFails = true;
  {
    ScriptedAnswers answers;
    answers.Expect(("Can not create file:" + dir_.File("shot.pdf")).c_str(), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(Separate({"shot.zzr"}, {"shot.pdf"}));
    EXPECT_EQ(r.Converted, 0);
    EXPECT_FALSE(Exists(dir_.File("shot.pdf")));
  }
  {
    ScriptedAnswers answers;
    answers.Expect(("Can not create file:" + dir_.File("out.pdf")).c_str(), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"shot.zzr"}));
    EXPECT_EQ(r.Converted, 0);
    EXPECT_FALSE(Exists(dir_.File("out.pdf")));
  }
  g_storageFails = false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stopped and failed documents, and what the report says

namespace {

const char kKept[] = "The existing file was kept:";

TEST_F(ConversionJob, AStoppedDocumentNeverReplacesTheFileItWasToReplace) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
  MakeNoisyJpegs(dir_, names, 40, 30);
  const std::string out = dir_.File("photos.pdf");
  ASSERT_EQ(manager_.ConvertImages(OneDoc(names, "photos")).Converted, 6);
  const auto complete = testutil::ReadFileBytes(out);
  ASSERT_EQ(PdfPages(out), 6);

  // Overwrite, then Cancel and Yes after two images: the complete document stays as it was.
  manager_.OnConvertDialogShown = [](TprocessDlg& d) { CancelAfter(d, 2); };
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrOk);
    answers.Expect(kStop, mrYes);
    answers.Expect((kKept + out).c_str(), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc(names, "photos"));
    EXPECT_EQ(answers.Asked().back().type, mtInformation);
    EXPECT_EQ(r.Converted, 0);
    EXPECT_EQ(r.Total, 6);
    EXPECT_FALSE(r.Incomplete);
  }
  EXPECT_EQ(testutil::ReadFileBytes(out), complete);
  // A missing source answered No stops it the same way.
  manager_.OnConvertDialogShown = [&](TprocessDlg&) { std::filesystem::rename(dir_.File("p3.jpg"), dir_.File("x")); };
  {
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrOk);
    answers.Expect(kMissing, mrNo);
    answers.Expect((kKept + out).c_str(), mrOk);
    manager_.ConvertImages(OneDoc(names, "photos"));
  }
  EXPECT_EQ(testutil::ReadFileBytes(out), complete);
  std::filesystem::rename(dir_.File("x"), dir_.File("p3.jpg"));

  // Into a free name the pages so far are kept, and the report says the document is incomplete.
  manager_.OnConvertDialogShown = [](TprocessDlg& d) { CancelAfter(d, 2); };
  {
    ScriptedAnswers answers;
    answers.Expect(kStop, mrYes);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc(names, "part"));
    EXPECT_EQ(r.Converted, 2);
    EXPECT_EQ(r.Total, 6);
    EXPECT_TRUE(r.Incomplete);
    EXPECT_EQ(ConvertResultText(r), "2/6 image(s) are converted. The document is incomplete.");
  }
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("part.pdf")), "");
  EXPECT_EQ(PdfPages(dir_.File("part.pdf")), 2);
  EXPECT_EQ(FilesIn(dir_.Path()).size(), names.size() + 2);  // nothing else left behind
}

// A file that takes a destination name during the job (after the questions, before the document is
// put in place) is never replaced: the document takes a unique name, as Rename gives, and the job
// says so. The unique name takes no other destination of the job; a stopped document keeps its
// pages too.
TEST_F(ConversionJob, AFileThatTakesADestinationNameDuringTheJobIsKept) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}, {"c.jpg", 32, 20, 1, 2, 3}});
  // The file appears once the questions are answered, as the progress window shows.
  auto appearAt = [this](const char* name, bool cancel) {
    manager_.OnConvertDialogShown = [this, name, cancel](TprocessDlg& d) {
      testutil::WriteFileBytes(dir_.File(name), std::string("theirs"));
      if (cancel) CancelAfter(d, 1);
    };
  };
  for (int workers : {1, 3}) {  // pages made on the driver's thread, and by the page pool
    SCOPED_TRACE(workers);
    manager_.Workers = workers;
    appearAt("a.pdf", false);
    {
      ScriptedAnswers answers;
      answers.Expect(SavedAs({"a_002.pdf"}), mrOk);
      const TConvertReturnInfo r = manager_.ConvertImages(Separate({"a.jpg", "b.jpg"}, {"a.pdf", "a_001.pdf"}));
      EXPECT_EQ(r.Converted, 2);
    }
    EXPECT_EQ(FileText(dir_.File("a.pdf")), "theirs");
    EXPECT_EQ(PdfImageWidths(dir_.File("a_002.pdf")), (std::vector<int>{30}));
    EXPECT_EQ(PdfImageWidths(dir_.File("a_001.pdf")), (std::vector<int>{31}));
    for (const char* name : {"a.pdf", "a_001.pdf", "a_002.pdf"}) std::filesystem::remove(dir_.File(name));
  }
  appearAt("out.pdf", false);
  {
    ScriptedAnswers answers;
    answers.Expect(SavedAs({"out_001.pdf"}), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg", "c.jpg"}));
    EXPECT_EQ(r.Converted, 3);
    EXPECT_FALSE(r.Incomplete);
  }
  EXPECT_EQ(FileText(dir_.File("out.pdf")), "theirs");
  EXPECT_EQ(testutil::QpdfCheck(dir_.File("out_001.pdf")), "");
  EXPECT_EQ(PdfImageWidths(dir_.File("out_001.pdf")), (std::vector<int>{30, 31, 32}));
  appearAt("part.pdf", true);
  {
    ScriptedAnswers answers;
    answers.Expect(kStop, mrYes);
    answers.Expect(SavedAs({"part_001.pdf"}), mrOk);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"a.jpg", "b.jpg", "c.jpg"}, "part"));
    EXPECT_EQ(r.Converted, 1);
    EXPECT_TRUE(r.Incomplete);
  }
  EXPECT_EQ(FileText(dir_.File("part.pdf")), "theirs");
  EXPECT_EQ(PdfImageWidths(dir_.File("part_001.pdf")), (std::vector<int>{30}));
}

// Two entries of one name answered Overwrite: the second replaces what the first wrote there, and
// never a file that took the name during the job; the outputs then take unique names.
TEST_F(ConversionJob, ADuplicateAnsweredOverwriteReplacesOnlyWhatTheJobWrote) {
  MakeJpegs(dir_, {{"a.jpg", 30, 20, 1, 2, 3}, {"b.jpg", 31, 20, 1, 2, 3}});
  EXPECT_EQ(manager_.ConvertImages(Separate({"a.jpg", "b.jpg"}, {"x.pdf", "x.pdf"})).Converted, 2);
  EXPECT_EQ(PdfImageWidths(dir_.File("x.pdf")), (std::vector<int>{31}));
  std::filesystem::remove(dir_.File("x.pdf"));

  manager_.OnConvertDialogShown = [this](TprocessDlg&) {
    testutil::WriteFileBytes(dir_.File("x.pdf"), std::string("theirs"));
  };
  ScriptedAnswers answers;
  answers.Expect(SavedAs({"x_001.pdf", "x_002.pdf"}), mrOk);
  EXPECT_EQ(manager_.ConvertImages(Separate({"a.jpg", "b.jpg"}, {"x.pdf", "x.pdf"})).Converted, 2);
  EXPECT_EQ(FileText(dir_.File("x.pdf")), "theirs");
  EXPECT_EQ(PdfImageWidths(dir_.File("x_001.pdf")), (std::vector<int>{30}));
  EXPECT_EQ(PdfImageWidths(dir_.File("x_002.pdf")), (std::vector<int>{31}));
}

// Raises once from the progress event while the third page is being added (the per-image steps'
// work); counts the raises.
void FailOnThirdPage(TZarnImageManager& manager, int& raised) {
  manager.WorkView().IO().OnProgress = [&manager, &raised](void* Sender, int32_t Per) {
    manager.IOProgress(Sender, Per);
    if (raised == 0 && manager.Status() == msConvert && manager.WorkView().IO().PDFPageCount() == 2) {
      ++raised;
      throw std::runtime_error("step failed");
    }
  };
}

TEST_F(ConversionJob, AnErrorInThePerImageStepsKeepsThePagesSoFarAndPassesOn) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
  MakeNoisyJpegs(dir_, names, 40, 30);
  pdf_.Compression = ioPDF_UNCOMPRESSED;
  int raised = 0;
  manager_.Workers = 1;  // the failure comes from this thread's work view
  FailOnThirdPage(manager_, raised);
  EXPECT_THROW(manager_.ConvertImages(OneDoc(names)), std::runtime_error);
  ASSERT_EQ(raised, 1);
  const std::string out = dir_.File("out.pdf");
  EXPECT_EQ(testutil::QpdfCheck(out), "");
  EXPECT_EQ(PdfPages(out), 2);
  EXPECT_EQ(manager_.ConvertDialog(), nullptr);
  EXPECT_EQ(manager_.Status(), msIdle);

  // Over an existing file: that file stays, and the user is told.
  const auto before = testutil::ReadFileBytes(out);
  raised = 0;
  ScriptedAnswers answers;
  answers.ExpectDialog("TSameNameMsgDlg", mrOk);
  answers.Expect((kKept + out).c_str(), mrOk);
  EXPECT_THROW(manager_.ConvertImages(OneDoc(names)), std::runtime_error);
  EXPECT_EQ(testutil::ReadFileBytes(out), before);
}

// The report of other names belongs to a job that ends: an error leaving the job passes on without
// a box, in either mode.
TEST_F(ConversionJob, AnErrorLeavingTheJobShowsNoRenameReport) {
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
  MakeNoisyJpegs(dir_, names, 40, 30);
  pdf_.Compression = ioPDF_UNCOMPRESSED;
  manager_.Workers = 1;
  std::string taken = "out.pdf";  // takes the name during the job
  manager_.OnConvertDialogShown = [&](TprocessDlg&) {
    testutil::WriteFileBytes(dir_.File(taken), std::string("theirs"));
  };
  int raised = 0;
  FailOnThirdPage(manager_, raised);
  ScriptedAnswers answers;  // no question may come
  EXPECT_THROW(manager_.ConvertImages(OneDoc(names)), std::runtime_error);
  EXPECT_EQ(PdfPages(dir_.File("out_001.pdf")), 2);

  // Separate files: the first output took another name, then an error comes from the message pump.
  taken = "p0.pdf";
  QTimer pump;
  pump.setInterval(0);
  QObject::connect(&pump, &QTimer::timeout, [&] {
    if (manager_.Status() != msIdle || !Exists(dir_.File("p0_001.pdf"))) return;
    pump.stop();
    throw std::runtime_error("pump failed");
  });
  pump.start();
  EXPECT_THROW(manager_.ConvertImages(Separate(names, {"p0.pdf", "p1.pdf", "p2.pdf", "p3.pdf"})),
               std::runtime_error);
  EXPECT_FALSE(Exists(dir_.File("p3.pdf")));
  EXPECT_EQ(PdfPages(dir_.File("p0_001.pdf")), 1);
  EXPECT_EQ(FileText(dir_.File("p0.pdf")), "theirs");
  EXPECT_TRUE(answers.Asked().empty());
}

TEST(ConvertResult, TheReportSaysWhatHappened) {
  struct Case {
    TConvertReturnInfo r;
    const char* text;
  };
  const Case cases[] = {
      {{77, 77, false, {}, {}}, "77/77 image(s) are converted."},
      {{21, 24, false, {}, {}}, "21/24 image(s) are converted. 3 image(s) are not converted."},
      {{8, 24, true, {}, {}}, "8/24 image(s) are converted. The document is incomplete."},
      {{0, 24, false, {}, {}}, "0/24 image(s) are converted. 24 image(s) are not converted."},
      {{2, 3, false, {{"/in/scan.tif", 1, 3}}, {}},
       "2/3 image(s) are converted. 1 image(s) are not converted. scan.tif is incomplete: 1/3 page(s) are "
       "converted."},
      {{6, 6, false, std::vector<TIncompleteSource>(6, {"/in/a.gif", 9, 10}), {}},
       "6/6 image(s) are converted. a.gif is incomplete: 9/10 page(s) are converted. a.gif is incomplete: 9/10 "
       "page(s) are converted. a.gif is incomplete: 9/10 page(s) are converted. a.gif is incomplete: 9/10 page(s) "
       "are converted. a.gif is incomplete: 9/10 page(s) are converted. 1 more image(s) are incomplete."},
      {{3, 3, false, {{"/in/scan.tif", 2, 3}}, {{"/in/plan.emf", "Too much."}}},
       "3/3 image(s) are converted. scan.tif is incomplete: 2/3 page(s) are converted. plan.emf is cut short. Too "
       "much."},
      {{7, 7, false, {}, std::vector<TCutShortSource>(7, {"/in/a.iev", "Why."})},
       "7/7 image(s) are converted. a.iev is cut short. Why. a.iev is cut short. Why. a.iev is cut short. Why. a.iev "
       "is cut short. Why. a.iev is cut short. Why. 2 more image(s) are cut short."},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertResultText(c.r), c.text);
}

TEST_F(ConversionJob, AFileWhoseExtensionNamesAnotherFormatConvertsByItsContent) {
  const auto made = RunCommand(testutil::SystemPython() + " -c " +
                               ShellQuote("from PIL import Image; Image.new('RGB',(37,21),(9,99,199)).save(r'" +
                                          dir_.File("shot.pbm") + "', format='PNG')"));
  ASSERT_EQ(made.ExitCode, 0) << made.Output;
  ASSERT_EQ(DetectFileType(dir_.File("shot.pbm"), false), ioPNG);
  TConvertReturnInfo r = manager_.ConvertImages(OneDoc({"shot.pbm"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(PdfImageWidths(dir_.File("out.pdf")), std::vector<int>{37});
  r = manager_.ConvertImages(Separate({"shot.pbm"}, {"shot.pdf"}));
  EXPECT_EQ(r.Converted, 1);
  EXPECT_EQ(PdfImageWidths(dir_.File("shot.pdf")), std::vector<int>{37});
}

// The waiting data of the documents through a test's own places: the temporary folder refuses
// them, or takes a given number of bytes and then no more.
struct TempSpill {
  static inline int64_t capacity = -1;  // -1: refused
  static std::unique_ptr<TStream> Make(const std::string& Folder) {
    if (Folder != IETempFolder()) return TIETemporaryFileStream::CreateIn(Folder, "pdfpages");
    if (capacity < 0) throw EInOutError("Unable to create a temporary file in " + Folder, ENOSPC);
    class Limited : public TMemoryStream {
     public:
      int64_t Write(const void* Buffer, int64_t Count) override {
        return TMemoryStream::Write(Buffer, std::clamp<int64_t>(capacity - Position(), 0, Count));
      }
    };
    return std::make_unique<Limited>();
  }
};

TEST_F(ConversionJob, ATemporaryFolderThatCannotTakeThePagesFailsNoJob) {
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
  MakeNoisyJpegs(dir_, names, 100, 100);  // 30,000 bytes a page, uncompressed
  pdf_.Compression = ioPDF_UNCOMPRESSED;
  const TPdfSpillMaker saved = PdfSpillMaker;
  PdfSpillMaker = TempSpill::Make;
  for (int64_t capacity : {int64_t(-1), int64_t(70000)}) {  // refused, or full after two pages
    SCOPED_TRACE(capacity);
    TempSpill::capacity = capacity;
    const QString name = "doc" + QString::number(capacity);
    const TConvertReturnInfo r = manager_.ConvertImages(OneDoc(names, name));
    EXPECT_EQ(r.Converted, 5);
    EXPECT_EQ(testutil::QpdfCheck(dir_.File(name.toStdString() + ".pdf")), "");
    EXPECT_EQ(PdfPages(dir_.File(name.toStdString() + ".pdf")), 5);
  }
  TempSpill::capacity = -1;
  const TConvertReturnInfo r = manager_.ConvertImages(Separate({"p0.jpg", "p1.jpg"}, {"s0.pdf", "s1.pdf"}));
  EXPECT_EQ(r.Converted, 2);
  EXPECT_EQ(PdfImageWidths(dir_.File("s1.pdf")), std::vector<int>{100});
  PdfSpillMaker = saved;
  // Nothing but the sources and the documents is left in the destination.
  EXPECT_EQ(FilesIn(dir_.Path()).size(), names.size() + 4);
}

}  // namespace
