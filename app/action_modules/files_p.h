// Inside the file actions: the background loader's Qt objects and the small
// helpers the loader, the writer and the ECU read share.
#pragma once

#include "app/action_modules/files.h"

#include <QObject>
#include <QProgressDialog>
#include <QString>
#include <QThread>

#include <filesystem>
#include <string>

class QCloseEvent;
class QWidget;

namespace tracemill {

class Actions;

// Runs one loader on the worker thread and hands its result or error text back.
class FileLoadWorker : public QObject {
  Q_OBJECT
 public:
  FileLoadWorker(std::filesystem::path path, FileLoader loader);

 signals:
  void finished(tracemill::FileLoadResult result);
  void failed(const QString& error);

 public slots:
  // Emits exactly one of the two signals; nothing escapes.
  void run() noexcept;

 private:
  std::filesystem::path _path;
  FileLoader _loader;
};

// Lives on the GUI thread and passes the worker's outcome to the facade.
class FileLoadController : public QObject {
  Q_OBJECT
 public:
  FileLoadController(Actions& actions, QString title, QProgressDialog* progress, FileInstaller on_loaded,
                     QObject* parent);

 public slots:
  void finish(tracemill::FileLoadResult result) noexcept;
  void fail(const QString& error) noexcept;

 private:
  Actions& _actions;
  QString _title;
  QProgressDialog* _progress;
  FileInstaller _on_loaded;
};

// A worker thread that its owner's destruction waits for.
class FileLoadThread : public QThread {
 public:
  using QThread::QThread;
  ~FileLoadThread() override;
};

// A busy or progress dialog only the program closes: Escape and the window's
// close button leave it up while its operation runs.
class BusyDialog : public QProgressDialog {
 public:
  using QProgressDialog::QProgressDialog;
  // Closes it for good.
  void finish();
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool _finishing = false;
};

// Closes a dialog of _busy_dialog; any other progress dialog closes as usual.
void _close_busy_dialog(QProgressDialog* dialog);

QString _qtext(const std::string& text);
QString _path_text(const std::filesystem::path& path);
std::filesystem::path _text_path(const QString& text);
// A settings value as text: absent or null gives "", a string itself, anything else its text form.
std::string _setting_text(const Json& settings, const char* key);
// ".msq" in any letter case: a map file, remembered and used as the template.
bool _has_map_file_suffix(const std::filesystem::path& path);
// The first `count` characters (code points) of UTF-8 text, all of it when shorter.
std::string _first_characters(const std::string& text, int count);
// A window-modal busy indicator without a cancel button, shown at once when
// shown; a BusyDialog, closed with _close_busy_dialog.
QProgressDialog* _busy_dialog(QWidget* parent, const QString& title, const QString& label, bool keep_open);

}  // namespace tracemill
