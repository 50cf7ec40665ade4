/*
 * Drives the engine's message boxes, progress window, same-name prompt and cannot-add list, both
 * with scripted answers and with real windows. In the scripted mode a ScriptedAnswers object
 * installs itself as the question answerer, gives its queued answers in order and records the
 * questions as TQuestion values for the test to compare. In the real mode RealWindows takes the
 * answerer away, and a callback armed beforehand with WhenModal or PressInModal acts on the window
 * while the blocking call runs. The answerer, the application title and the style sheet are shared
 * by the whole process, so a test that changes one must put it back.
 */
#include "engine/dialogs.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QHeaderView>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScreen>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <functional>

#include "modal_keys.h"
#include "platform/messagebox_qt.h"
#include "scripted_answers.h"

namespace {

// Must match the text the dialog asks letter for letter, because a scripted answer is compared
// with the question that comes.
const char kStopQuestion[] = "Are you sure you want to stop converting?";

// Sets the application title for one test and restores the empty default.
class TitleGuard {
 public:
  explicit TitleGuard(const QString& title) { SetApplicationTitle(title); }
  // Sets the empty title, not the one found at construction, so an inner guard would also clear
  // the title of an outer one.
  ~TitleGuard() { SetApplicationTitle(QString()); }
};

// Removes every answerer for one test so that the real windows run, and puts it back.
class RealWindows {
 public:
  // SetQuestionAnswerer returns the answerer it replaces, and that is kept for the destructor.
  // This lets a test switch to real windows in the middle of a scripted one.
  RealWindows() : previous_(SetQuestionAnswerer(nullptr)) {}
  ~RealWindows() { SetQuestionAnswerer(previous_); }

 private:
  // Not owned. The answerer must outlive this guard, so declare the guard after any
  // ScriptedAnswers in the same scope; it is then destroyed first.
  TQuestionAnswerer* previous_;
};

using testutil::WhenModal;

// ---------------------------------------------------------------------------------------------------
// The question seam

TEST(QuestionSeam, ScriptedAnswersAnswerMessageBoxesInOrderAndRecordThem) {
  TitleGuard title("Test Title");
  ScriptedAnswers answers;
  // Answers are used up in the order they are queued, so the calls below must come in the same
  // order.
  answers.Expect("first", mrCancel).Expect("second", mrYes);

  EXPECT_EQ(MessageDlg2("first", "Own caption", mtError, {mbOK, mbCancel}), mrCancel);
  EXPECT_EQ(MessageDlg("second", mtConfirmation, {mbYes, mbNo}), mrYes);

  ASSERT_EQ(answers.Asked().size(), 2u);
  const TQuestion& a = answers.Asked()[0];
  // An empty dialog name marks a plain message box; the engine's own dialogs put their class name
  // here.
  EXPECT_TRUE(a.dialog.isEmpty());
  EXPECT_EQ(a.caption, "Own caption");
  EXPECT_EQ(a.type, mtError);
  EXPECT_EQ(a.buttons, (TMsgDlgButtons{mbOK, mbCancel}));
  const TQuestion& b = answers.Asked()[1];
  EXPECT_EQ(b.caption, "Test Title");  // the plain call takes the application title
  EXPECT_EQ(b.text, "second");
  EXPECT_EQ(b.type, mtConfirmation);
}

// Closing a box gives Cancel if it is offered, else No, else the only button. For example {mbYes,
// mbNo} closes as mrNo, while {mbYes} alone closes as mrYes.
TEST(QuestionSeam, OfferedResultsAndTheResultOfClosing) {
  struct Case {
    TMsgDlgButtons buttons;
    std::vector<int> results;
    int closeResult;
  };
  const Case cases[] = {
      {{mbOK}, {mrOk}, mrOk},
      {{mbOK, mbCancel}, {mrOk, mrCancel}, mrCancel},
      {{mbYes, mbNo}, {mrYes, mrNo}, mrNo},
      {{mbYes}, {mrYes}, mrYes},
      {{mbYes, mbNo, mbCancel}, {mrYes, mrNo, mrCancel}, mrCancel},
      {{}, {mrOk}, mrOk},  // no buttons shows OK
  };
  for (const Case& c : cases) {
    ScriptedAnswers answers;
    // The script may only give a result that the box offers, so the first of the expected results
    // is used as the answer.
    answers.Expect("q", c.results.front());
    EXPECT_EQ(MessageDlg("q", mtWarning, c.buttons), c.results.front());
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].results, c.results);
    EXPECT_EQ(answers.Asked()[0].closeResult, c.closeResult);
  }
}

TEST(QuestionSeam, UnaskedQuestionFailsAtOnceAndIsAnsweredAsClosed) {
  // Starts at a value that no expectation uses, so the check after the block also proves that the
  // call returned and assigned its result.
  int result = -1;
  // The macro needs exactly one non-fatal failure whose message contains the given text. The
  // ScriptedAnswers object lives inside the block so that a failure from its destructor is counted
  // here too.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedAnswers answers;
        result = MessageDlg("Source file does't exist.Skip all?", mtError, {mbOK, mbCancel});
      },
      "Unasked question \"Source file does't exist.Skip all?\"");
  // OK and Cancel were offered, so the question without an answer gets the result of closing,
  // mrCancel.
  EXPECT_EQ(result, mrCancel);
}

TEST(QuestionSeam, LeftOverAnswerFails) {
  // Nothing in the block asks a question; the failure comes from the destructor when the object
  // leaves the block with an answer still queued.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedAnswers answers;
        answers.Expect("never asked", mrOk);
      },
      "left over: no question asked \"never asked\"");
  // Verify reports the left-over answer early and empties the queue. The destructor then has
  // nothing to add, which matters because a second failure would break the macro's count of one.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedAnswers answers;
        answers.ExpectDialog("TSameNameMsgDlg", mrSkip);
        answers.Verify();
        EXPECT_EQ(answers.Remaining(), 0u);
      },
      "left over: no question asked TSameNameMsgDlg");
}

TEST(QuestionSeam, OtherQuestionOrAnswerNotOfferedFails) {
  int result = -1;
  // The wrong question uses up the queued entry. If the entry stayed, the destructor would report
  // it as left over, making two failures instead of one.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedAnswers answers;
        answers.Expect("expected text", mrYes);
        result = MessageDlg("asked text", mtConfirmation, {mbYes, mbNo});
      },
      "Question \"asked text\" asked where the script expects \"expected text\"");
  // The scripted mrYes is not given to a question it was not meant for; {mbYes, mbNo} falls back
  // to its closing result, mrNo.
  EXPECT_EQ(result, mrNo);

  // Here the text matches but the answer does not: mrYes, printed as 6, is not among the results
  // of a box with only OK, so the box is answered as closed with mrOk.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedAnswers answers;
        answers.Expect("File name can't be empty", mrYes);
        result = MessageDlg("File name can't be empty", mtWarning, {mbOK});
      },
      "Scripted answer 6 is not offered");
  EXPECT_EQ(result, mrOk);

  // An entry made with ExpectDialog waits for a dialog of that class, so a plain message box does
  // not satisfy it, whatever its text.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedAnswers answers;
        answers.ExpectDialog("TSameNameMsgDlg", mrRename);
        result = MessageDlg("a message box", mtWarning, {mbOK});
      },
      "asked where the script expects TSameNameMsgDlg");
}

// Each ScriptedAnswers remembers the answerer it replaced and reinstalls it when destroyed, so
// scopes must close in the reverse order of opening.
TEST(QuestionSeam, AnswerersNestAndTheOuterOneComesBack) {
  ScriptedAnswers outer;
  {
    ScriptedAnswers inner;
    EXPECT_EQ(QuestionAnswerer(), &inner);
  }
  EXPECT_EQ(QuestionAnswerer(), &outer);
}

TEST(QuestionSeam, RealMessageBoxGivesTheButtonClickedAndCancelWhenClosed) {
  TitleGuard title("Test Title");
  RealWindows real;
  QString caption, text;
  // Must be armed before MessageDlg, which blocks until the box is closed. The callback can
  // capture locals by reference because it runs inside that call.
  WhenModal([&](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    caption = box->windowTitle();
    text = box->text();
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_EQ(MessageDlg("Really?", mtConfirmation, {mbYes, mbNo, mbCancel}), mrYes);
  EXPECT_EQ(caption, "Test Title");
  EXPECT_EQ(text, "Really?");

  WhenModal([&](QWidget* w) {
    text = qobject_cast<QMessageBox*>(w)->text();
    // Plain text keeps markup characters in a message or file name visible as typed instead of
    // turning them into formatting.
    EXPECT_EQ(qobject_cast<QMessageBox*>(w)->textFormat(), Qt::PlainText);
    w->close();
  });
  EXPECT_EQ(MessageDlg2("<b>plain</b>\r\nsecond line", "c", mtError, {mbOK, mbCancel}), mrCancel);
  // The tags come through untouched, while the CR LF pair has become a single line feed.
  EXPECT_EQ(text, "<b>plain</b>\nsecond line");
  WhenModal([](QWidget* w) { w->close(); });
  // Without a Cancel button, closing the real box gives No, the same fallback that the scripted
  // answerer uses.
  EXPECT_EQ(MessageDlg2("Yes or no", "c", mtError, {mbYes, mbNo}), mrNo);
}

// A word that word wrap cannot fit (a path has no blank to break at) loses its middle, so that the
// end of a long file name (its suffix and counter) shows; the words around it and lines that wrap or
// fit stay whole.
TEST(QuestionSeam, MessageWordsThatCannotWrapLoseTheirMiddle) {
  const QFontMetrics fm(QApplication::font());
  const int room = 400;
  // 240 letters plus a suffix of 19 characters make one word of 259 characters with no blank to
  // wrap at.
  const QString name = QString(240, 's') + "_2026.12.14_001.pdf";
  // 660 characters, far wider than the room, but with a blank after each word. It must come back
  // unchanged, since only single words are measured against the room.
  const QString prose = QString("some words ").repeated(60);
  // The flag tells whether a line holds a word too wide for the room. Text glued to the path, as
  // in "long:/home", counts as part of that word and so has to survive the cut.
  const struct {
    QString line;
    bool shortened;
  } cases[] = {
      {"Saved under another name, as the name was taken:", false},
      {"/home/user/out/" + name, true},
      {"The path of the output file is too long:/home/user/out/" + name, true},
      {"Can't overwrite file \"/home/user/out/" + name + "\"", true},
      {prose, false},
      {"/a.pdf", false},
      {"", false},
  };
  QStringList lines;
  for (const auto& c : cases) lines << c.line;
  // All cases go through in one call, so each line must be treated on its own. Splitting keeps
  // empty parts, which lets the empty last case be checked as well.
  const QStringList shown = MessageBoxText(lines.join('\n'), fm, room).split('\n');
  // The loop pairs shown[i] with cases[i], so a line added or dropped by the shortening would
  // shift all later comparisons.
  ASSERT_EQ(shown.size(), lines.size());
  for (qsizetype i = 0; i < shown.size(); ++i) {
    const QString& line = cases[i].line;
    SCOPED_TRACE(line.toStdString());
    if (!cases[i].shortened) {
      EXPECT_EQ(shown[i], line);
      continue;
    }
    // Only the single words have to fit; the line as a whole may be wider, because the box wraps
    // it at the blanks.
    for (const QString& word : shown[i].split(' ')) EXPECT_LE(fm.horizontalAdvance(word), room);
    EXPECT_TRUE(shown[i].contains(QChar(0x2026)));
    const qsizetype path = line.indexOf('/');
    // The five characters after the start of the path are "/home", so this asks for the whole lead
    // text plus the beginning of the path.
    EXPECT_TRUE(shown[i].startsWith(line.left(path + 5))) << shown[i].toStdString();
    // The last 12 characters are "2.14_001.pdf", or ".14_001.pdf" and the closing quote in the
    // quoted case, so the counter and suffix stay readable.
    EXPECT_TRUE(shown[i].endsWith(line.right(12))) << shown[i].toStdString();
  }
}

// The real box with a file name at the limit: no word is wider than the text beside the icon, the
// text before the path is whole, and the path's end is in sight.
TEST(QuestionSeam, RealMessageBoxShowsTheEndOfALongPath) {
  RealWindows real;
  const QString path = "/home/user/out/" + QString(240, 's') + "_2026.12.14_001.pdf";
  // The first lead ends in a line break, so the path is a word of its own; the second joins it
  // directly and makes the word longer still.
  for (const QString& lead : {QString("Saved under another name, as the name was taken:\r\n"),
                              QString("The path of the output file is too long:")}) {
    QString shown;
    int labelWidth = 0;
    // Only a starting value: the callback replaces it with the metrics of the label's own font,
    // which may differ from the application font.
    QFontMetrics fm(QApplication::font());
    testutil::WhenModal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      ASSERT_NE(box, nullptr);
      // Qt gives the text label inside a QMessageBox this object name, and it is the way to reach
      // the label, as the class has no accessor for it.
      const QLabel* label = box->findChild<QLabel*>("qt_msgbox_label");
      ASSERT_NE(label, nullptr);
      // Text, width and font are copied out while the box is open, because the box belongs to the
      // call and the checks run after it has returned.
      shown = box->text();
      labelWidth = label->contentsRect().width();
      fm = QFontMetrics(label->font());
      w->close();
    });
    MessageDlg(lead + path, mtInformation, {mbOK});
    EXPECT_TRUE(shown.startsWith(QString(lead).replace("\r\n", "\n") + "/home/")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("s_2026.12.14_001.pdf")) << shown.toStdString();
    for (const QString& word : shown.split(QRegularExpression("[ \n]")))
      EXPECT_LE(fm.horizontalAdvance(word), labelWidth) << word.toStdString();
  }
}

// ---------------------------------------------------------------------------------------------------
// Progress dialog

TEST(ProcessDlg, CancelWhileAddingStopsAtOnceWithoutAsking) {
  ScriptedAnswers answers;  // no question may come
  TprocessDlg dlg;
  dlg.InitDialog(5, "Loading...", "skin");
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "Loading...");
  EXPECT_EQ(dlg.lbl_tip->text(), "Loading...");
  EXPECT_FALSE(dlg.IsCancel());
  // Cancel here only raises the flag that IsCancel reports. The window stays up until the code
  // that runs the job sees the flag and closes it.
  dlg.btn_cancel->click();
  EXPECT_TRUE(dlg.IsCancel());
  EXPECT_TRUE(dlg.isVisible());  // the owner closes it
  EXPECT_TRUE(answers.Asked().empty());
}

TEST(ProcessDlg, CancelWhileConvertingAsksAndOnlyYesStops) {
  TitleGuard title("Test Title");
  QWidget mainWindow;
  mainWindow.show();
  // Created on the heap and never deleted here, since the parent widget deletes its children.
  auto* dlg = new TprocessDlg(&mainWindow);
  dlg->InitDialog(3, "Converting...", "");
  dlg->show();

  ScriptedAnswers answers;
  // Answers are queued one at a time before each click, so an extra or missing question shows up
  // at the step that caused it.
  answers.Expect(kStopQuestion, mrNo);
  dlg->btn_cancel->click();
  EXPECT_FALSE(dlg->IsCancel());
  EXPECT_TRUE(dlg->isVisible());
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].caption, "Test Title");
  EXPECT_EQ(answers.Asked()[0].type, mtConfirmation);
  EXPECT_EQ(answers.Asked()[0].buttons, (TMsgDlgButtons{mbYes, mbNo}));

  // Closing the window is the Cancel button too.
  answers.Expect(kStopQuestion, mrNo);
  // close() does not hide the window by itself: it asks the same question, and after No the window
  // must still be there and the job must go on.
  dlg->close();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_FALSE(dlg->IsCancel());

  // Yes both raises the flag and hides the window, unlike the cancel while adding, where the
  // window stays visible.
  answers.Expect(kStopQuestion, mrYes);
  dlg->btn_cancel->click();
  EXPECT_TRUE(dlg->IsCancel());
  EXPECT_FALSE(dlg->isVisible());

  // A new run starts without the flag.
  dlg->InitDialog(2, "Converting...", "");
  EXPECT_FALSE(dlg->IsCancel());
}

TEST(ProcessDlg, StopQuestionOpensAboveTheProgressWindowWithTheFocus) {
  QWidget mainWindow;
  mainWindow.show();
  auto* dlg = new TprocessDlg(&mainWindow);
  dlg->InitDialog(3, "Converting...", "");
  dlg->show();
  // The checks below depend on this flag: a box without it could open underneath the progress
  // window while still blocking input to it.
  ASSERT_TRUE(dlg->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  {
    ScriptedAnswers answers;
    answers.Expect(kStopQuestion, mrNo);
    dlg->btn_cancel->click();
    ASSERT_EQ(answers.Asked().size(), 1u);
    EXPECT_EQ(answers.Asked()[0].parent, dlg);
  }
  // The real box: a child of the progress window, on top as it is, modal, and the active window.
  RealWindows real;
  // Shows that the callback ran. Without it, the expectations inside the callback could be skipped
  // and the test would still pass.
  bool seen = false;
  WhenModal([&](QWidget* w) {
    seen = true;
    EXPECT_EQ(w->parentWidget(), dlg);
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(w->isModal());
    // The window system activates a window some time after it is shown, so events are processed in
    // slices of up to 20 ms until the box is active or 5 seconds have passed.
    QDeadlineTimer deadline(5000);
    while (QApplication::activeWindow() != w && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(QApplication::activeWindow(), w);
    qobject_cast<QMessageBox*>(w)->button(QMessageBox::No)->click();
  });
  dlg->btn_cancel->click();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(dlg->IsCancel());
}

TEST(ProcessDlg, GaugeCountsStepsWithinItsRange) {
  TprocessDlg dlg;
  dlg.InitDialog(4, "Converting...", "");
  EXPECT_EQ(dlg.ProgressMaxValue(), 4);
  EXPECT_EQ(dlg.ProgressValue(), 0);
  EXPECT_EQ(dlg.sg_progress->size(), QSize(306, 25));
  dlg.ProgressBarStep(1);
  dlg.ProgressBarStep(1);
  EXPECT_EQ(dlg.ProgressValue(), 2);
  EXPECT_EQ(dlg.sg_progress->text(), "50%");
  // Two steps of 4 are done, so 10 more would make 12. The value stops at the maximum, 4, and the
  // text at 100%.
  dlg.ProgressBarStep(10);
  EXPECT_EQ(dlg.ProgressValue(), 4);
  EXPECT_EQ(dlg.sg_progress->text(), "100%");

  // An add starts at 0 and learns its count after the folder scan.
  dlg.InitDialog(0, "Analysing...", "");
  EXPECT_EQ(dlg.ProgressValue(), 0);
  // A QProgressBar whose minimum and maximum are both 0 shows an endless busy animation, so a
  // count of 0 still needs a real range under it.
  EXPECT_LT(dlg.sg_progress->minimum(), dlg.sg_progress->maximum());  // no busy indicator
  EXPECT_EQ(dlg.sg_progress->text(), "0%");
  dlg.SetProgressMaxValue(10);
  // Three steps of the new maximum 10 give 30%; setting the maximum did not move the value from 0.
  dlg.ProgressBarStep(3);
  EXPECT_EQ(dlg.ProgressValue(), 3);
  EXPECT_EQ(dlg.sg_progress->text(), "30%");
  // Lowering the maximum below the current value pulls the value down with it, here from 3 to 2.
  dlg.SetProgressMaxValue(2);
  EXPECT_EQ(dlg.ProgressValue(), 2);
  dlg.SetProgressValue(-5);
  EXPECT_EQ(dlg.ProgressValue(), 0);
}

// ---------------------------------------------------------------------------------------------------
// Same-name dialog

TEST(SameNameMsgDlg, FormAndApplyToAllBox) {
  TSameNameMsgDlg dlg;
  EXPECT_EQ(dlg.windowTitle(), "Such A File Already Exists");
  // 445 wide unless the buttons' texts need more.
  EXPECT_GE(dlg.width(), 445);
  EXPECT_EQ(dlg.height(), 112);
  EXPECT_EQ(dlg.lbl_tip->text(), "The file already exists");
  EXPECT_EQ(dlg.lbl_fileName->width(), 422);
  EXPECT_TRUE(dlg.btn_Rename->isDefault());
  // The captions (without their access-key marks).
  EXPECT_EQ(dlg.cb_applytoall->text().remove('&'), "Apply to all");
  const std::pair<QPushButton*, const char*> buttons[] = {
      {dlg.btn_Rename, "Rename"}, {dlg.btn_Overwrite, "Overwrite"}, {dlg.btn_Skip, "Skip"}, {dlg.btn_Cancel, "Cancel"}};
  for (const auto& [button, text] : buttons) EXPECT_EQ(button->text().remove('&'), text);

  // The separate-files name building offers the box; the one-document driver does not.
  dlg.cb_applytoall->setChecked(true);
  dlg.Initialize("skin", "File already exists in conversion list", true);
  EXPECT_EQ(dlg.lbl_tip->text(), "File already exists in conversion list");
  // isHidden is asked instead of isVisible because the dialog has not been shown; until then
  // isVisible is false for a box that is offered too.
  EXPECT_FALSE(dlg.cb_applytoall->isHidden());
  EXPECT_FALSE(dlg.GetApplyToALL());
  dlg.Initialize("", "The file already exists", false);
  EXPECT_TRUE(dlg.cb_applytoall->isHidden());
}

TEST(SameNameMsgDlg, ButtonsAreWideEnoughForTheirTexts) {
  // The skins' button padding, and a larger font.
  struct Case {
    const char* styleSheet;
    int pointSize;
  };
  for (Case c : {Case{"", 0}, Case{"QPushButton { border: 1px solid #9eabbb; padding: 3px 12px }", 0},
                 Case{"", 16}}) {
    SCOPED_TRACE(c.styleSheet);
    SCOPED_TRACE(c.pointSize);
    // Set before the dialog is built, so that its button widths are worked out with the padding
    // already in force.
    qApp->setStyleSheet(QString::fromLatin1(c.styleSheet));
    TSameNameMsgDlg dlg;
    const int pointSize = c.pointSize;
    // A size of 0 means that the default font is kept.
    if (pointSize) {
      QFont f = dlg.font();
      f.setPointSize(pointSize);
      dlg.setFont(f);
    }
    dlg.show();
    QPushButton* const row[] = {dlg.btn_Rename, dlg.btn_Overwrite, dlg.btn_Skip, dlg.btn_Cancel};
    for (int i = 0; i < 4; ++i) {
      QPushButton* b = row[i];
      // The size hint includes the padding and border of the current style; the next check
      // measures the bare text plus 8 pixels, without the access-key mark, which is not drawn.
      EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
      EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(QString(b->text()).remove(QLatin1Char('&'))) + 8) << b->text().toStdString();
      EXPECT_LE(b->geometry().right(), dlg.width()) << b->text().toStdString();
      // QRect::right() is the last column inside the button: one at x 10 with width 80 ends at 89,
      // so the next may start at 90 at the earliest.
      if (i > 0) {
        EXPECT_GT(b->x(), row[i - 1]->geometry().right()) << b->text().toStdString();
      }
    }
    EXPECT_GE(dlg.btn_Rename->x(), dlg.cb_applytoall->geometry().right());
    dlg.hide();
    // The style sheet belongs to the application and would otherwise change the sizes measured in
    // later rounds and tests.
    qApp->setStyleSheet(QString());
  }
}

TEST(SameNameMsgDlg, ScriptedAnswerSetsResultAndApplyToAll) {
  TSameNameMsgDlg dlg;
  dlg.Initialize("", "File already exists in conversion list", true);
  dlg.SetFileName("/out/a.pdf");

  ScriptedAnswers answers;
  // The last argument makes the script tick "Apply to all" before it answers, which GetApplyToALL
  // then reports as if a user had done it.
  answers.ExpectDialog("TSameNameMsgDlg", mrRename, true);
  EXPECT_EQ(dlg.ShowModal(), mrRename);
  EXPECT_TRUE(dlg.GetApplyToALL());
  ASSERT_EQ(answers.Asked().size(), 1u);
  const TQuestion& q = answers.Asked()[0];
  EXPECT_EQ(q.dialog, "TSameNameMsgDlg");
  EXPECT_EQ(q.caption, "Such A File Already Exists");
  EXPECT_EQ(q.text, "File already exists in conversion list");
  EXPECT_EQ(q.lines, QStringList{"/out/a.pdf"});
  EXPECT_TRUE(q.applyToAllVisible);
  // Overwrite is reported as mrOk, so a caller must read mrOk from this dialog as permission to
  // replace the file.
  EXPECT_EQ(q.results, (std::vector<int>{mrRename, mrOk, mrSkip, mrCancel}));

  // Using the dialog again with the box hidden must also clear the tick left by the answer above.
  dlg.Initialize("", "The file already exists", false);
  answers.ExpectDialog("TSameNameMsgDlg", mrOk);
  EXPECT_EQ(dlg.ShowModal(), mrOk);
  EXPECT_FALSE(dlg.GetApplyToALL());
  EXPECT_FALSE(answers.Asked()[1].applyToAllVisible);

  int result = -1;
  // The inner script takes over from the outer one for this block. It wants to tick a box that is
  // hidden, so it reports one failure and the dialog is answered as closed.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedAnswers inner;
        inner.ExpectDialog("TSameNameMsgDlg", mrSkip, true);
        result = dlg.ShowModal();
      },
      "does not show the box");
  EXPECT_EQ(result, mrCancel);
}

TEST(SameNameMsgDlg, RealRunGivesTheButtonAndCancelWhenClosed) {
  RealWindows real;
  TSameNameMsgDlg dlg;
  dlg.Initialize("", "The file already exists", true);
  WhenModal([](QWidget* w) {
    auto* d = qobject_cast<TSameNameMsgDlg*>(w);
    ASSERT_NE(d, nullptr);
    d->cb_applytoall->setChecked(true);
    d->btn_Skip->click();
  });
  EXPECT_EQ(dlg.ShowModal(), mrSkip);
  EXPECT_TRUE(dlg.GetApplyToALL());

  // The same dialog object runs a second time; the Skip result of the first run must not come back
  // when the window is merely closed.
  WhenModal([](QWidget* w) { w->close(); });
  EXPECT_EQ(dlg.ShowModal(), mrCancel);
}

// Each button and the "Apply to all" box have an access key of their own.
TEST(SameNameMsgDlg, AccessKeysPressTheButtonsAndTickTheBox) {
  RealWindows real;
  const struct {
    Qt::Key key;
    int result;
  } cases[] = {{Qt::Key_R, mrRename}, {Qt::Key_O, mrOk}, {Qt::Key_S, mrSkip}, {Qt::Key_C, mrCancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
    TSameNameMsgDlg dlg;
    dlg.Initialize("", "The file already exists", true);
    // Access keys work in the active window only.
    testutil::PressInModal(c.key, Qt::AltModifier, [](QDialog* d) { EXPECT_TRUE(QTest::qWaitForWindowActive(d)); });
    EXPECT_EQ(dlg.ShowModal(), c.result);
    // A key for a button must not touch the box, so an access key shared by the two would show up
    // here.
    EXPECT_FALSE(dlg.GetApplyToALL());
  }
  // Alt+A ticks the box; the dialog stays open for the answer.
  TSameNameMsgDlg dlg;
  dlg.Initialize("", "The file already exists", true);
  testutil::PressInModal(Qt::Key_A, Qt::AltModifier, [](QDialog* d) {
    EXPECT_TRUE(QTest::qWaitForWindowActive(d));
    // The second key waits for a later pass of the event loop. Pressed directly in this hook,
    // Alt+S would close the dialog before Alt+A had ticked the box.
    QTimer::singleShot(0, d, [d] { QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_S, Qt::AltModifier); });
  });
  EXPECT_EQ(dlg.ShowModal(), mrSkip);
  EXPECT_TRUE(dlg.GetApplyToALL());
  QStringList keys;
  for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{dlg.btn_Rename, dlg.btn_Overwrite, dlg.btn_Skip,
                                                                    dlg.btn_Cancel, dlg.cb_applytoall})
    keys << QKeySequence::mnemonic(b->text()).toString();
  // A set drops duplicates, so equal sizes mean that all five access keys differ.
  EXPECT_EQ(keys.size(), QSet<QString>(keys.begin(), keys.end()).size());
}

// While a window that stays on top (the progress window of a job) belongs to the owner, the engine's
// dialogs open above it, as the message boxes do.
TEST(SameNameMsgDlg, DuringAJobItOpensAboveTheProgressWindow) {
  QWidget mainWindow;
  mainWindow.show();
  auto* progress = new TprocessDlg(&mainWindow);
  progress->InitDialog(3, "Converting...", "");
  progress->show();
  {
    // Both dialogs are given the main window as parent, yet the recorded parent must be the
    // progress window that belongs to it.
    TSameNameMsgDlg dlg(&mainWindow);
    TimageExistDlg list(&mainWindow);
    list.FillFileList({"/a.jpg"}, {}, {});
    ScriptedAnswers answers;
    answers.ExpectDialog("TSameNameMsgDlg", mrSkip).ExpectDialog("TimageExistDlg", mrOk).Expect("x", mrOk);
    dlg.ShowModal();
    list.ShowModal();
    MessageDlg("x", mtError, {mbOK}, &mainWindow);
    ASSERT_EQ(answers.Asked().size(), 3u);
    for (const TQuestion& q : answers.Asked()) EXPECT_EQ(q.parent, progress);
  }
  RealWindows real;
  TSameNameMsgDlg dlg(&mainWindow);
  bool seen = false;
  WhenModal([&](QWidget* w) {
    seen = true;
    // The dialog itself is moved under the progress window for the run; no second window is made
    // in its place.
    EXPECT_EQ(w, &dlg);
    EXPECT_EQ(w->parentWidget(), progress);
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    dlg.btn_Skip->click();
  });
  EXPECT_EQ(dlg.ShowModal(), mrSkip);
  EXPECT_TRUE(seen);
  // Qt deletes a widget's children along with it, so dlg, which lives on the stack, must no longer
  // be a child of the progress window at this point.
  delete progress;
}

// Checks the two-line label text for `path`: lines fit the label, the text is the path cut in two
// and, when the path is too long for two lines, its middle gives way to an ellipsis so that its end
// shows; no character is split.
void CheckFileNameLabel(const QString& path) {
  SCOPED_TRACE(path.toStdString());
  TSameNameMsgDlg dlg;
  dlg.SetFileName(path);
  const QString shown = dlg.lbl_fileName->text();
  const QFontMetrics fm(dlg.lbl_fileName->font());
  const int w = dlg.lbl_fileName->width();
  EXPECT_GT(fm.horizontalAdvance("W"), fm.horizontalAdvance("i"));  // a real proportional font

  const QStringList lines = shown.split('\n');
  ASSERT_LE(lines.size(), 2) << "more than two lines";
  for (const QString& line : lines) {
    EXPECT_LE(fm.horizontalAdvance(line), w) << line.toStdString();
    // Characters outside the 16-bit range take two QChars. A line ending in the first half or
    // starting with the second would show a broken character.
    EXPECT_TRUE(line.isEmpty() || !line.back().isHighSurrogate());
    EXPECT_TRUE(line.isEmpty() || !line.front().isLowSurrogate());
  }
  // A path that fits on one line must be shown exactly as given, without a break or dots.
  if (fm.horizontalAdvance(path) <= w) {
    EXPECT_EQ(shown, path);
    return;
  }
  ASSERT_EQ(lines.size(), 2) << "one line for a path wider than the label";
  // The break comes before the first character that does not fit on the first line.
  const QString& first = lines[0];
  EXPECT_TRUE(path.startsWith(first));
  // Steps over a whole character: 2 units if a surrogate pair follows, else 1. Adding it must
  // overflow the label, which proves that the first line was filled as far as possible.
  const int next = path.at(first.size()).isHighSurrogate() ? 2 : 1;
  EXPECT_GT(fm.horizontalAdvance(path.left(first.size() + next)), w);
  const QString rest = path.mid(first.size());
  if (fm.horizontalAdvance(rest) <= w) {
    EXPECT_EQ(lines[1], rest);
    return;
  }
  // The end of the path shows after the dots, as much of it as fits.
  const QString ellipsis = QStringLiteral("...");
  ASSERT_TRUE(lines[1].startsWith(ellipsis)) << lines[1].toStdString();
  const QString end = lines[1].mid(ellipsis.size());
  EXPECT_TRUE(rest.endsWith(end));
  EXPECT_GE(end.size(), std::min<qsizetype>(rest.size(), 8));
  // Takes one more character in front of the visible end. With 500 units left and 60 shown, unit
  // 439 decides whether 61 or 62 are tried. The index is valid because rest alone is too wide
  // while end fits, so end is shorter.
  const qsizetype more = end.size() + (rest.at(rest.size() - end.size() - 1).isLowSurrogate() ? 2 : 1);
  EXPECT_GT(fm.horizontalAdvance(ellipsis + rest.right(more)), w);
}

TEST(SameNameMsgDlg, FileNameOnTwoLinesShowsTheEndOfLongPaths) {
  // 11 characters plus 8 times 24 make 203, too long for two lines; its first 60 with "x.pdf" give
  // the 65-character case that needs no dots.
  const QString longDir = QString("/home/user/").append(QString("Documents/Scans of 2024/").repeated(8));
  const QString emoji = QString::fromUtf8("\xF0\x9F\x93\x84");  // outside the 16-bit range
  // Narrow and wide letters are mixed so that the number of characters per line varies greatly; a
  // cut based on a character count instead of measured width would fail.
  const QString paths[] = {
      "/out/a.pdf",
      longDir.left(60) + "x.pdf",                        // two lines
      longDir + "scan.pdf",                              // too long: the middle gives way
      QString("W").repeated(300),                        // wide characters
      QString("i").repeated(400) + QString("W").repeated(200),
      "/x/" + QString("i").repeated(1000),               // narrow characters
      "/x/" + emoji.repeated(200),
      "/x/<b>bold</b>/" + QString("a").repeated(150),    // shown as text, never as markup
      "/out/" + QString(240, 's') + "_2026.12.14_001.pdf",  // a name at the limit: its suffix shows
  };
  for (const QString& p : paths) CheckFileNameLabel(p);

  TSameNameMsgDlg dlg;
  dlg.SetFileName("/out/" + QString(240, 's') + "_2026.12.14_001.pdf");
  EXPECT_TRUE(dlg.lbl_fileName->text().endsWith("s_2026.12.14_001.pdf"));
  EXPECT_EQ(dlg.lbl_fileName->textFormat(), Qt::PlainText);
}

// ---------------------------------------------------------------------------------------------------
// Cannot-add dialog

QStringList Rows(const TimageExistDlg& dlg) {
  QStringList rows;
  for (int i = 0; i < dlg.lv1->topLevelItemCount(); ++i) {
    rows << dlg.lv1->topLevelItem(i)->text(0) + "|" + dlg.lv1->topLevelItem(i)->text(1);
  }
  return rows;
}

TEST(ImageExistDlg, FormAndRowsInListOrder) {
  TimageExistDlg dlg;
  dlg.Initialize("skin");
  EXPECT_EQ(dlg.windowTitle(), "Can't Add These PDFs");
  EXPECT_EQ(dlg.size(), QSize(424, 257));
  EXPECT_EQ(dlg.btn_Ok->text(), "Ok");
  ASSERT_EQ(dlg.lv1->columnCount(), 2);
  EXPECT_EQ(dlg.lv1->headerItem()->text(0), "File name");
  EXPECT_EQ(dlg.lv1->headerItem()->text(1), "Type");
  EXPECT_EQ(dlg.lv1->columnWidth(0), 200);
  EXPECT_EQ(dlg.lv1->columnWidth(1), 170);

  // The type shown comes from the list a path is passed in, not from its suffix: "/a.jpg" is
  // listed as "Existing pdf". Rows keep the order of the arguments.
  dlg.FillFileList({"/a.jpg", "/b.png"}, {"/c.bmp"}, {"/d.pdf"});
  EXPECT_EQ(Rows(dlg), (QStringList{"/a.jpg|Existing pdf", "/b.png|Existing pdf", "/c.bmp|Invalid pdf",
                                    "/d.pdf|Invalid Password"}));
  EXPECT_EQ(dlg.lbl_fileList->text(), "Can't add these PDF to PDF list.");
  EXPECT_EQ(dlg.windowTitle(), "Can't Add These PDFs");
}

TEST(ImageExistDlg, FoldersThatCouldNotBeReadFollowTheFiles) {
  TimageExistDlg dlg;
  // The folder is the third row although the password list before it is empty; empty lists leave
  // no gap.
  dlg.FillFileList({"/a.jpg"}, {"/b.png"}, {}, {"/pics/locked"});
  ASSERT_EQ(dlg.lv1->topLevelItemCount(), 3);
  EXPECT_EQ(dlg.lv1->topLevelItem(2)->text(0), "/pics/locked");
  EXPECT_EQ(dlg.lv1->topLevelItem(2)->text(1), "Unreadable folder");
}

// The label depends on the number of paths in all lists together, so one path gives the singular
// text whichever list holds it. The window title stays in the plural.
TEST(ImageExistDlg, OnePathInAllGivesTheSingleFileLabel) {
  struct Case {
    QStringList exist, invalid, password;
    const char* row;
  };
  const Case cases[] = {
      {{"/x.jpg"}, {}, {}, "/x.jpg|Existing pdf"},
      {{}, {"/y.gif"}, {}, "/y.gif|Invalid pdf"},
      {{}, {}, {"/z.pdf"}, "/z.pdf|Invalid Password"},
  };
  for (const Case& c : cases) {
    TimageExistDlg dlg;
    dlg.FillFileList(c.exist, c.invalid, c.password);
    EXPECT_EQ(Rows(dlg), QStringList{c.row});
    EXPECT_EQ(dlg.lbl_fileList->text(), "Can't add this pdf to pdf list.");
    EXPECT_EQ(dlg.windowTitle(), "Can't Add These PDFs");
  }
}

TEST(ImageExistDlg, ModalRunThroughTheSeam) {
  TimageExistDlg dlg;
  dlg.FillFileList({"/x.jpg"}, {"/y.gif"}, {});
  ScriptedAnswers answers;
  answers.ExpectDialog("TimageExistDlg", mrOk);
  EXPECT_EQ(dlg.ShowModal(), mrOk);
  ASSERT_EQ(answers.Asked().size(), 1u);
  EXPECT_EQ(answers.Asked()[0].text, "Can't add these PDF to PDF list.");
  // For the answerer a row is written as name, tab, type, so the script sees both columns in one
  // string.
  EXPECT_EQ(answers.Asked()[0].lines, (QStringList{"/x.jpg\tExisting pdf", "/y.gif\tInvalid pdf"}));

  // Takes the script above out of use for the real run. Being declared later, it is destroyed
  // first and puts the script back before that one ends.
  RealWindows real;
  WhenModal([](QWidget* w) { qobject_cast<TimageExistDlg*>(w)->btn_Ok->click(); });
  EXPECT_EQ(dlg.ShowModal(), mrOk);
}

// The name column is as wide as its longest name; the dialog widens for it as far as the screen
// allows, and only a name that still cannot fit is shortened, in its middle.
TEST(ImageExistDlg, TheNameColumnFitsItsNames) {
  const QString longName = "/home/someone/Pictures/holidays/2023/the-long-walk-to-the-lighthouse-at-dawn.jpeg";
  TimageExistDlg dlg;
  dlg.FillFileList({"/a.jpg"}, {longName}, {});
  dlg.show();
  // Lets the pending layout and resize events run, so that the widths read below are final.
  QCoreApplication::processEvents();
  const QFontMetrics fm(dlg.lv1->font());
  const int viewWidth = dlg.lv1->viewport()->width();
  // Strictly wider than the bare text, as the cell also needs room for its margins.
  EXPECT_GT(dlg.lv1->columnWidth(0), fm.horizontalAdvance(longName));
  EXPECT_GE(dlg.lv1->columnWidth(1), fm.horizontalAdvance("Invalid pdf"));
  // Both columns together stay within the visible part of the list, so no sideways scrolling is
  // needed.
  EXPECT_LE(dlg.lv1->columnWidth(0) + dlg.lv1->columnWidth(1), viewWidth);
  EXPECT_GE(dlg.width(), 424);
  const QRect screen = dlg.screen()->availableGeometry();
  EXPECT_LE(dlg.width(), screen.width());
  // The button stays in the corner, the list fills the dialog.
  EXPECT_EQ(dlg.btn_Ok->geometry().right(), dlg.lv1->geometry().right());
  // right() is the last column inside the list, so this leaves a margin of 12 pixels: at a width
  // of 424 the list ends at 411.
  EXPECT_EQ(dlg.lv1->geometry().right(), dlg.width() - 13);

  // Short names keep the designed dialog.
  TimageExistDlg small;
  small.FillFileList({"/a.jpg"}, {}, {});
  EXPECT_EQ(small.size(), QSize(424, 257));
  EXPECT_GT(small.lv1->columnWidth(0), fm.horizontalAdvance("/a.jpg"));

  // A name wider than the screen: the dialog stops at the screen's width and the name loses its
  // middle, not its end.
  const QString huge = "/start/" + QString(600, 'm') + "/end-of-name.png";
  TimageExistDlg wide;
  wide.FillFileList({}, {huge}, {});
  wide.show();
  QCoreApplication::processEvents();
  EXPECT_LE(wide.width(), screen.width());
  EXPECT_EQ(wide.lv1->textElideMode(), Qt::ElideMiddle);
  EXPECT_LE(wide.lv1->columnWidth(0) + wide.lv1->columnWidth(1), wide.lv1->viewport()->width());
  // The tool tip keeps the full name available when the cell can only show a shortened one.
  EXPECT_EQ(wide.lv1->topLevelItem(0)->toolTip(0), huge);
}

// Enter presses the focused button, else the default one; Escape is Cancel.
TEST(EngineDialogs, EnterAndEscape) {
  RealWindows real;
  {
    TSameNameMsgDlg dlg;
    dlg.Initialize("", "The file already exists", true);
    testutil::PressInModal(Qt::Key_Return);  // the default: Rename
    EXPECT_EQ(dlg.ShowModal(), mrRename);
    // Focus is moved to Skip before the key arrives, so Return must press it although Rename is
    // still the default button.
    testutil::PressInModal(Qt::Key_Return, Qt::NoModifier, [](QDialog* d) {
      qobject_cast<TSameNameMsgDlg*>(d)->btn_Skip->setFocus();
    });
    EXPECT_EQ(dlg.ShowModal(), mrSkip);
    // The keypad's Enter is a key of its own in Qt, separate from Return, and has to work the same
    // way.
    testutil::PressInModal(Qt::Key_Enter, Qt::KeypadModifier, [](QDialog* d) {
      qobject_cast<TSameNameMsgDlg*>(d)->btn_Overwrite->setFocus();
    });
    EXPECT_EQ(dlg.ShowModal(), mrOk);
    testutil::PressInModal(Qt::Key_Escape);
    EXPECT_EQ(dlg.ShowModal(), mrCancel);
  }
  {
    TimageExistDlg dlg;
    dlg.FillFileList({"/x.jpg"}, {}, {});
    testutil::PressInModal(Qt::Key_Return);
    EXPECT_EQ(dlg.ShowModal(), mrOk);
    // Escape gives mrCancel although the dialog has an Ok button only, so a caller can get a
    // result other than mrOk.
    testutil::PressInModal(Qt::Key_Escape);
    EXPECT_EQ(dlg.ShowModal(), mrCancel);
  }
}

}  // namespace
