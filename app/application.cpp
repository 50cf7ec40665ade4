/*
 * Keeps the event loop alive when a handler throws: event delivery runs in a try block, and what
 * escapes becomes an error box and a false result.
 */
#include "app/application.h"

#include <exception>
#include <new>

#include "platform/messagebox_qt.h"

bool DeliverReportingErrors(const std::function<bool()>& Deliver, QWidget* Owner) {
  QString text;
  try {
    return Deliver();
  } catch (const std::bad_alloc&) {
    text = QStringLiteral("Out of memory.");
  } catch (const std::exception& e) {
    text = QString::fromUtf8(e.what());
  } catch (...) {
  }
  // Covers exceptions of other types and those with an empty text.
  if (text.isEmpty()) text = QStringLiteral("An unexpected error occurred.");
  // The report itself must not raise again out of the event it closes.
  try {
    MessageDlg(text, mtError, {mbOK}, Owner);
  } catch (...) {
  }
  return false;
}

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
  return DeliverReportingErrors([&] { return QApplication::notify(Receiver, Event); }, activeWindow());
}
