// The boundary between Qt's event loop and the program: no exception may leave
// a slot, event handler or timer, so every entry point runs through here.
#pragma once

#include <QString>

#include <exception>
#include <utility>

class QWidget;

namespace tracemill {

// Writes "<title>: <message>" to standard error.
void report_to_stderr(const QString& title, const QString& message) noexcept;

// Standard error and a warning box titled after the operation.
void report_failure(QWidget* parent, const QString& title, const QString& message) noexcept;

// The message of the exception being handled, as it stands (possibly empty);
// call only inside a catch block.
QString current_exception_text() noexcept;

// The same, with a general text for an exception that carries none.
QString current_exception_message() noexcept;

// Runs `body`; a failure goes to standard error and a warning box titled `title`.
template <class F>
void guarded(QWidget* parent, const QString& title, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_failure(parent, title, current_exception_message());
  }
}

// Runs `body`; a failure goes to standard error only (for entry points that
// fire too often for a box, such as a splitter drag).
template <class F>
void guarded_quietly(const QString& title, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    report_to_stderr(title, current_exception_message());
  }
}

// A slot that runs `body` with the signal's arguments under `guarded`.
template <class F>
auto guard_slot(QWidget* parent, QString title, F body) {
  return [parent, title = std::move(title), body = std::move(body)](auto&&... args) mutable noexcept {
    guarded(parent, title, [&] { body(std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace tracemill
