/*
 * Turns the exception being handled into text and reports failures, first on standard error and
 * then, where asked, in a warning box, so that the message is already out if the box itself
 * throws.
 */
#include "app/gui/guard.h"

#include "app/gui/dialogs.h"

#include <cstdio>
#include <exception>
#include <new>

namespace tracemill {

void report_to_stderr(const QString& title, const QString& message) noexcept {
  try {
    const QByteArray line = (title + QStringLiteral(": ") + message).toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
  } catch (...) {
    std::fputs("tracemill: an error could not be reported\n", stderr);
  }
}

void report_failure(QWidget* parent, const QString& title, const QString& message) noexcept {
  report_to_stderr(title, message);
  try {
    dialogs().warning(parent, title, message);
  } catch (...) {
    report_to_stderr(title, QStringLiteral("the warning box could not be shown"));
  }
}

QString current_exception_text() noexcept {
  try {
    // Rethrows the exception being handled so that the handlers below can sort it by type. With
    // none being handled, this ends the program through std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    return QStringLiteral("Out of memory");
  } catch (const std::exception& error) {
    try {
      return QString::fromUtf8(error.what());
    } catch (...) {
      return QStringLiteral("Unexpected error");
    }
  } catch (...) {
    return QStringLiteral("Unexpected error");
  }
}

QString current_exception_message() noexcept {
  QString text = current_exception_text();
  return text.isEmpty() ? QStringLiteral("Unexpected error") : text;
}

}  // namespace tracemill
