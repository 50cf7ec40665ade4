// Message boxes of the program and the seam through which tests answer them.
//
// Every question the program asks the user goes through this layer: the message boxes
// (`MessageDlg2` with a caption, `MessageDlg` captioned with the application title) and the modal
// runs of the engine's and main window's dialogs (`AskScripted`). Without an answerer the real
// QMessageBox or dialog runs; with one installed (tests), the answerer gives every answer and no
// window opens.
#pragma once

#include <QString>
#include <QStringList>
#include <Qt>
#include <cstdint>
#include <initializer_list>
#include <vector>

class QFontMetrics;
class QWidget;

// Modal results: the answers of message boxes and modal dialogs.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;
constexpr int mrRename = 4;  // the same-name dialog's Rename
constexpr int mrSkip = 5;    // the same-name dialog's Skip
constexpr int mrYes = 6;
constexpr int mrNo = 7;

enum TMsgDlgType : int32_t { mtWarning = 0, mtError, mtInformation, mtConfirmation };
enum TMsgDlgBtn : int32_t { mbYes = 0, mbNo, mbOK, mbCancel };

// A set of message-box buttons, written like {mbYes, mbNo}.
class TMsgDlgButtons {
 public:
  constexpr TMsgDlgButtons() = default;
  constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
    for (TMsgDlgBtn b : buttons) bits_ |= Bit(b);
  }
  constexpr bool Contains(TMsgDlgBtn b) const { return (bits_ & Bit(b)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TMsgDlgButtons&) const = default;

 private:
  static constexpr uint8_t Bit(TMsgDlgBtn b) { return static_cast<uint8_t>(1u << static_cast<unsigned>(b)); }
  uint8_t bits_ = 0;
};

// The modal result that a button gives.
int ModalResultOf(TMsgDlgBtn button);

// The application title, the caption of the program's message boxes. The main window sets it at
// start-up; it is empty until then.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// The window a question about `parent` belongs to: while a window that stays on top and belongs to
// parent's window is showing (the progress dialog of a running job), that window, so that the
// question opens above it with the focus instead of behind it; else `parent` itself.
QWidget* QuestionParent(QWidget* parent);

// For the modal run of a dialog, as long as it lives: while the dialog's owner shows a window that
// stays on top (see QuestionParent), the dialog moves onto that window and stays on top too; it
// goes back to its owner afterwards, so it never outlives it as that window's child.
class TQuestionPlacement {
 public:
  explicit TQuestionPlacement(QWidget* dialog);
  ~TQuestionPlacement();
  TQuestionPlacement(const TQuestionPlacement&) = delete;
  TQuestionPlacement& operator=(const TQuestionPlacement&) = delete;

 private:
  QWidget* fDialog;
  QWidget* fOwner;
  bool fMoved = false;
  Qt::WindowFlags fFlags;
};

// Shows a message box with the text, caption, type and buttons and returns the modal result of the
// button chosen. Closing the box gives the result of its Cancel button, else of its No button, else
// of its OK button. An empty button set shows OK alone. The text is shown as plain text; CR LF breaks
// a line; a word too wide for the box (a long path) loses its middle (MessageBoxText). `parent` is
// the window the box belongs to (may be null); the box opens above the window QuestionParent gives
// for it.
int MessageDlg2(const QString& text, const QString& caption, TMsgDlgType type, TMsgDlgButtons buttons,
                QWidget* parent = nullptr);

// The same, captioned with the application title.
int MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent = nullptr);

// The text a message box shows for `text` (lines broken by "\n"): a word (the text between blanks)
// wider than `room` pixels of the font of `metrics`, which word wrap cannot fit, is shortened in its
// middle to that width, so that its start and its end (a file name with its suffix and counter) stay
// in sight; the box wraps the line at its blanks. Everything else is left as it is.
QString MessageBoxText(const QString& text, const QFontMetrics& metrics, int room);

// One question put to the user, as the answerer sees it.
struct TQuestion {
  QString dialog;           // empty for a message box; else the class name of the modal dialog
  QString caption;          // window caption
  QString text;             // the message, or the dialog's main label
  QStringList lines;        // further texts a dialog shows (file name label, list rows)
  TMsgDlgType type = mtInformation;  // message boxes only
  TMsgDlgButtons buttons;            // message boxes only
  bool applyToAllVisible = false;    // dialogs with an "Apply to all" box
  std::vector<int> results;          // the modal results the user can choose
  int closeResult = mrCancel;        // the result of closing the window without choosing
  QWidget* parent = nullptr;         // the window the question belongs to (shown above it)
};

// An answer: the modal result and, for dialogs with an "Apply to all" box, whether it is ticked.
struct TAnswer {
  int modalResult = mrNone;
  bool applyToAll = false;
};

// Answers questions instead of the user.
class TQuestionAnswerer {
 public:
  virtual ~TQuestionAnswerer() = default;
  virtual TAnswer Answer(const TQuestion& question) = 0;
};

// Installs the answerer (null removes it) and returns the one installed before. Used on the GUI
// thread only.
TQuestionAnswerer* SetQuestionAnswerer(TQuestionAnswerer* answerer);
TQuestionAnswerer* QuestionAnswerer();

// When an answerer is installed, asks it and returns true with its answer; else returns false and
// the caller runs its real modal window.
bool AskScripted(const TQuestion& question, TAnswer& answer);
