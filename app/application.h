// The program's application object: every event and slot runs inside a last-resort handler, so that
// an error no code of the window caught is reported to the user instead of ending the program.
#pragma once

#include <QApplication>
#include <QString>
#include <functional>

class QWidget;

// The program's name where it names itself (window caption, message boxes, application name); the
// AppName of data/const.dat says the same.
inline const QString kProgramName = QStringLiteral("picpdf");

// Runs Deliver; an exception that leaves it is reported in an error message (its text, or a general
// one) and the call returns false.
bool DeliverReportingErrors(const std::function<bool()>& Deliver, QWidget* Owner = nullptr);

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  bool notify(QObject* Receiver, QEvent* Event) override;
};
