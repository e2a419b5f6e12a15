// Every modal dialog, pop-up menu and desktop hand-off goes through this one
// interface, so tests replace it and no test waits for a person.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QAction;
class QDialog;
class QMenu;
class QPoint;
class QUrl;
class QWidget;

namespace tracemill {

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // An empty text when the user cancels.
  virtual QString open_file_name(QWidget* parent, const QString& title, const QString& dir,
                                 const QString& filter) = 0;
  virtual QString save_file_name(QWidget* parent, const QString& title, const QString& proposed,
                                 const QString& filter) = 0;

  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  // A question with the buttons Discard and Cancel; true for Discard.
  virtual bool confirm_discard(QWidget* parent, const QString& title, const QString& text) = 0;

  // nullopt when the user cancels.
  virtual std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                          const QStringList& items, int current, bool editable) = 0;
  virtual std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                          const QString& text) = 0;
  virtual std::optional<double> get_double(QWidget* parent, const QString& title, const QString& label,
                                           double value, double min, double max, int decimals) = 0;

  // Runs a dialog the program built itself; returns QDialog::exec's result.
  virtual int exec_dialog(QDialog& dialog) = 0;
  // The chosen entry, or nullptr.
  virtual QAction* exec_menu(QMenu& menu, const QPoint& global_position) = 0;

  // Hands a link or a local file to the desktop.
  virtual bool open_url(const QUrl& url) = 0;
};

// The real dialogs of Qt.
class QtDialogs : public Dialogs {
 public:
  QString open_file_name(QWidget* parent, const QString& title, const QString& dir,
                         const QString& filter) override;
  QString save_file_name(QWidget* parent, const QString& title, const QString& proposed,
                         const QString& filter) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void information(QWidget* parent, const QString& title, const QString& text) override;
  bool confirm_discard(QWidget* parent, const QString& title, const QString& text) override;
  std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                  const QStringList& items, int current, bool editable) override;
  std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                  const QString& text) override;
  std::optional<double> get_double(QWidget* parent, const QString& title, const QString& label, double value,
                                   double min, double max, int decimals) override;
  int exec_dialog(QDialog& dialog) override;
  QAction* exec_menu(QMenu& menu, const QPoint& global_position) override;
  bool open_url(const QUrl& url) override;
};

// The dialogs in use: the Qt ones unless a test installed its own.
Dialogs& dialogs();

// Installs `replacement` (not owned) for the life of this object, then puts back the previous one.
class ScopedDialogs {
 public:
  explicit ScopedDialogs(Dialogs& replacement);
  ~ScopedDialogs();
  ScopedDialogs(const ScopedDialogs&) = delete;
  ScopedDialogs& operator=(const ScopedDialogs&) = delete;

 private:
  Dialogs* previous_;
};

}  // namespace tracemill
