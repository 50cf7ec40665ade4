// Scripted answers for the program's questions (message boxes and modal dialogs), for the tests of
// the Qt side. While an instance lives, every question goes to it instead of a window:
//
//   ScriptedAnswers answers;
//   answers.Expect("Are you sure you want to stop converting?", mrYes);
//   answers.ExpectDialog("TSameNameMsgDlg", mrRename, /*applyToAll=*/true);
//   ... run the code ...
//
// A question asked with no answer left, or another question than the next one scripted, or an
// answer the question does not offer, fails the test at once (the message names the question) and
// is answered as if the window had been closed. Answers left over fail the test when the instance
// ends (or at Verify). Asked() keeps every question in order, with the texts it showed.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "platform/messagebox_qt.h"

class ScriptedAnswers : public TQuestionAnswerer {
 public:
  ScriptedAnswers() : previous_(SetQuestionAnswerer(this)) {}
  ~ScriptedAnswers() override {
    Verify();
    SetQuestionAnswerer(previous_);
  }
  ScriptedAnswers(const ScriptedAnswers&) = delete;
  ScriptedAnswers& operator=(const ScriptedAnswers&) = delete;

  // The next question is a message box with exactly this text; it is answered with `result`.
  ScriptedAnswers& Expect(const QString& text, int result) {
    expected_.push_back({QString(), text, {result, false}});
    return *this;
  }
  ScriptedAnswers& Expect(const char* text, int result) { return Expect(QString::fromUtf8(text), result); }

  // The next question is the modal dialog of this class (for example "TSameNameMsgDlg"); it is
  // answered with `result` and, where the dialog has one, the "Apply to all" box in that state.
  ScriptedAnswers& ExpectDialog(const QString& dialog, int result, bool applyToAll = false) {
    expected_.push_back({dialog, QString(), {result, applyToAll}});
    return *this;
  }
  ScriptedAnswers& ExpectDialog(const char* dialog, int result, bool applyToAll = false) {
    return ExpectDialog(QString::fromUtf8(dialog), result, applyToAll);
  }

  // Fails the test for every answer not yet used, and forgets them.
  void Verify() {
    for (const Expected& e : expected_) {
      ADD_FAILURE() << "Scripted answer left over: no question asked " << Describe(e.dialog, e.text);
    }
    expected_.clear();
  }

  const std::vector<TQuestion>& Asked() const { return asked_; }
  size_t Remaining() const { return expected_.size(); }

  TAnswer Answer(const TQuestion& q) override {
    asked_.push_back(q);
    const TAnswer closed{q.closeResult, false};
    if (expected_.empty()) {
      ADD_FAILURE() << "Unasked question " << Describe(q.dialog, q.text);
      return closed;
    }
    const Expected e = expected_.front();
    expected_.pop_front();
    if (e.dialog != q.dialog || (e.dialog.isEmpty() && e.text != q.text)) {
      ADD_FAILURE() << "Question " << Describe(q.dialog, q.text) << " asked where the script expects "
                    << Describe(e.dialog, e.text);
      return closed;
    }
    if (std::find(q.results.begin(), q.results.end(), e.answer.modalResult) == q.results.end()) {
      ADD_FAILURE() << "Scripted answer " << e.answer.modalResult << " is not offered by the question "
                    << Describe(q.dialog, q.text);
      return closed;
    }
    if (e.answer.applyToAll && !q.applyToAllVisible) {
      ADD_FAILURE() << "Scripted \"Apply to all\" for a question that does not show the box "
                    << Describe(q.dialog, q.text);
      return closed;
    }
    return e.answer;
  }

 private:
  struct Expected {
    QString dialog;
    QString text;
    TAnswer answer;
  };

  static std::string Describe(const QString& dialog, const QString& text) {
    if (dialog.isEmpty()) return "\"" + text.toStdString() + "\"";
    return dialog.toStdString() + (text.isEmpty() ? std::string() : " \"" + text.toStdString() + "\"");
  }

  TQuestionAnswerer* previous_;
  std::deque<Expected> expected_;
  std::vector<TQuestion> asked_;
};
