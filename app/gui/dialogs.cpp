/*
 * Answers the program's dialog requests with Qt's modal dialogs, unless a replacement is
 * installed. Callers go through dialogs(), which picks the object that the current pointer names,
 * or the Qt-backed one when it is null. ScopedDialogs swaps that pointer for its own lifetime and
 * then puts the former one back.
 */
#include "app/gui/dialogs.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPoint>
#include <QUrl>

namespace tracemill {

namespace {

// Constructed on first use, so a run that always has a replacement installed never creates it.
QtDialogs& qt_dialogs() {
  static QtDialogs instance;
  return instance;
}

// Not owned, and changed without locking; null selects the Qt implementation.
Dialogs* current = nullptr;

}  // namespace

QString QtDialogs::open_file_name(QWidget* parent, const QString& title, const QString& dir,
                                  const QString& filter) {
  // Cancelling yields a null string, so callers test for an empty result.
  return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QString QtDialogs::save_file_name(QWidget* parent, const QString& title, const QString& proposed,
                                  const QString& filter) {
  return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

bool QtDialogs::confirm_discard(QWidget* parent, const QString& title, const QString& text) {
  // Cancel is the default, so Return or Escape keeps everything.
  return QMessageBox::question(parent, title, text, QMessageBox::Discard | QMessageBox::Cancel,
                               QMessageBox::Cancel) == QMessageBox::Discard;
}

std::optional<QString> QtDialogs::get_item(QWidget* parent, const QString& title, const QString& label,
                                           const QStringList& items, int current, bool editable) {
  bool ok = false;
  QString item = QInputDialog::getItem(parent, title, label, items, current, editable, &ok);
  // The flag, not the text, tells a cancel from an accepted empty entry. Here the parameter
  // current is the preselected index and hides the pointer of the same name.
  if (!ok) return std::nullopt;
  return item;
}

std::optional<QString> QtDialogs::get_text(QWidget* parent, const QString& title, const QString& label,
                                           const QString& text) {
  bool ok = false;
  QString value = QInputDialog::getText(parent, title, label, QLineEdit::Normal, text, &ok);
  if (!ok) return std::nullopt;
  return value;
}

std::optional<double> QtDialogs::get_double(QWidget* parent, const QString& title, const QString& label,
                                            double value, double min, double max, int decimals) {
  bool ok = false;
  double result = QInputDialog::getDouble(parent, title, label, value, min, max, decimals, &ok);
  // Without the flag, a cancel could not be told from an accepted number such as 0.
  if (!ok) return std::nullopt;
  return result;
}

int QtDialogs::exec_dialog(QDialog& dialog) { return dialog.exec(); }

QAction* QtDialogs::exec_menu(QMenu& menu, const QPoint& global_position) {
  // Blocks until the menu closes; null when it is dismissed without a choice.
  return menu.exec(global_position);
}

bool QtDialogs::open_url(const QUrl& url) { return QDesktopServices::openUrl(url); }

Dialogs& dialogs() { return current ? *current : qt_dialogs(); }

// The old pointer is saved before the body overwrites it, which lets scopes nest. Only the address
// is kept, so the replacement must outlive this object.
ScopedDialogs::ScopedDialogs(Dialogs& replacement) : previous_(current) { current = &replacement; }

// Scopes must end in reverse order of creation: with A then B installed, ending B brings back A,
// and ending A brings back what preceded it.
ScopedDialogs::~ScopedDialogs() { current = previous_; }

}  // namespace tracemill
