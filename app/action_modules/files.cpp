/*
 * Brings logs, map sets, AFR target maps and EEPROM dumps into the window, and writes AFR target
 * maps back to disk. For logs, map files and dumps, an open command picks a path and
 * _run_file_loader parses it on a worker thread. The result returns through a controller to the
 * window's thread, where an install function puts it into the app's state and redraws the views.
 * One slot, _active_file_loader, marks the load in progress; it stays taken until the thread has
 * ended and the install has returned, and other opens and saves are refused meanwhile. Installing
 * a map set drops the AFR target map, which is then loaded again against the new maps.
 */
#include "app/action_modules/files.h"

#include "app/action_modules/channels.h"
#include "app/action_modules/files_p.h"
#include "app/action_modules/map_commands.h"
#include "app/actions.h"
#include "app/afr_target.h"
#include "app/ecm/definitions.h"
#include "app/ecm/extract_maps.h"
#include "app/errors.h"
#include "app/gui/dialogs.h"
#include "app/gui/guard.h"
#include "app/gui/gui_main.h"
#include "app/settings.h"
#include "app/wideband.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QProgressDialog>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTableWidget>
#include <QThread>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace tracemill {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Helpers shared with the writer and the ECU read.

QString _qtext(const std::string& text) { return QString::fromStdString(text); }

// The path's bytes are read as UTF-8, and _text_path writes UTF-8 back, so a UTF-8 file name
// survives the trip through a dialog.
QString _path_text(const fs::path& path) { return QString::fromStdString(path.string()); }

fs::path _text_path(const QString& text) { return fs::path(text.toStdString()); }

// A missing key, a null and settings that are no mapping all give the empty text, so callers need
// only test empty(). A value of another type comes back in its JSON text form instead of failing.
std::string _setting_text(const Json& settings, const char* key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json_text_form(*it);
}

// The flag goes up before close(), because closeEvent() ignores each close request until it is
// set.
void BusyDialog::finish() {
  _finishing = true;
  close();
}

// Escape reaches a dialog through reject(). Swallowing it here keeps the busy dialog up until
// finish() is called.
void BusyDialog::reject() {
  if (_finishing) QProgressDialog::reject();
}

// The window frame's close button arrives here. An ignored event leaves the dialog open, so the
// user cannot dismiss it while the work goes on.
void BusyDialog::closeEvent(QCloseEvent* event) {
  if (!_finishing) {
    event->ignore();
    return;
  }
  QProgressDialog::closeEvent(event);
}

// Accepts null, and may be called twice for one dialog: the load's handler closes it and
// _release_file_loader closes it again. A BusyDialog has to go through finish(), as a plain
// close() would be ignored.
void _close_busy_dialog(QProgressDialog* dialog) {
  if (dialog == nullptr) return;
  if (auto* busy = dynamic_cast<BusyDialog*>(dialog))
    busy->finish();
  else
    dialog->close();
}

QProgressDialog* _busy_dialog(QWidget* parent, const QString& title, const QString& label, bool keep_open) {
  // The range 0 to 0 shows a moving bar without a percentage, for work whose length is unknown. A
  // caller with countable steps sets its own range later.
  auto* dialog = new BusyDialog(label, QString(), 0, 0, parent);
  dialog->setWindowTitle(title);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setCancelButton(nullptr);
  // Without this the progress dialog would wait some seconds before it shows itself.
  dialog->setMinimumDuration(0);
  // By default a progress dialog resets and hides once its value reaches the maximum. With
  // keep_open it stays until it is closed by code, so the log install can still show its last
  // label after the last step.
  if (keep_open) {
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
  }
  return dialog;
}

// Only ASCII letters are lowered, so "TUNE.MSQ" counts as well as "tune.msq". load_map_data uses
// the answer to decide whether a file may become the last map file.
bool _has_map_file_suffix(const fs::path& path) {
  std::string suffix = path.extension().string();
  for (char& c : suffix)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return suffix == ".msq";
}

// Counts UTF-8 characters, not bytes, so a cut never falls inside a character. The lead byte gives
// the width: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so three. A byte that can start no
// character counts as one, and a sequence cut off by the end of the text stops at the end.
std::string _first_characters(const std::string& text, int count) {
  std::size_t position = 0;
  for (int taken = 0; taken < count && position < text.size(); ++taken) {
    const auto lead = static_cast<unsigned char>(text[position]);
    const std::size_t width = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 1;
    position = std::min(text.size(), position + width);
  }
  return text.substr(0, position);
}

// ---------------------------------------------------------------------------
// The worker, its controller and its thread.

FileLoadWorker::FileLoadWorker(fs::path path, FileLoader loader)
    : _path(std::move(path)), _loader(std::move(loader)) {}

// Runs on the worker thread and ends in one of two signals, finished or failed; each of them also
// stops the thread and deletes this worker. An exception must not leave the function, so the
// loader's error travels as text.
void FileLoadWorker::run() noexcept {
  FileLoadResult result;
  QString error;
  bool loaded = false;
  try {
    result = _loader(_path);
    loaded = true;
  } catch (...) {
    error = current_exception_text();
  }
  try {
    if (loaded)
      emit finished(std::move(result));
    else
      emit failed(error);
  } catch (...) {
    // Nothing could be handed over; ending the thread still frees the loader slot.
    report_to_stderr(QStringLiteral("Loading"), current_exception_text());
    if (QThread* thread = QThread::currentThread()) thread->quit();
  }
}

// Holds what the window needs once the worker is done. It is created on the window's thread and
// stays there, so the worker's signals reach finish() and fail() as queued calls on that thread,
// where widgets may be touched.
FileLoadController::FileLoadController(Actions& actions, QString title, QProgressDialog* progress,
                                       FileInstaller on_loaded, QObject* parent)
    : QObject(parent),
      _actions(actions),
      _title(std::move(title)),
      _progress(progress),
      _on_loaded(std::move(on_loaded)) {}

void FileLoadController::finish(FileLoadResult result) noexcept {
  // The install may process events, and so this controller's own deferred
  // deletion: only locals are used from here on.
  Actions& actions = _actions;
  const QString title = _title;
  QProgressDialog* progress = _progress;
  FileInstaller on_loaded = _on_loaded;
  guarded(&actions.app, title,
          [&] { actions._finish_file_loader(title, progress, on_loaded, std::move(result)); });
}

// As in finish(), the members and the error text are copied first: showing the warning may process
// events, and with them this controller's own deletion.
void FileLoadController::fail(const QString& error) noexcept {
  Actions& actions = _actions;
  const QString title = _title;
  QProgressDialog* progress = _progress;
  const QString text = error;
  guarded(&actions.app, title, [&] { actions._fail_file_loader(title, progress, text); });
}

FileLoadThread::~FileLoadThread() {
  // The window owns this thread; closing the window waits for the worker
  // rather than destroying a running thread.
  quit();
  // quit() only ends the thread's event loop. A loader still at work runs to its end first, so
  // this wait can last as long as the rest of the load.
  wait();
}

// ---------------------------------------------------------------------------
// Derived channels.

LogLoadResult _calculate_log_channels(LogData log_data, const Json& settings, const MapData* afr_target_map) {
  LogLoadResult result;
  result.builtin_memo = new_derived_channel_memo();
  // Built-in channels come first because calculated channels may be made from them. The target map
  // may be null. The memo filled here travels with the result, and the install hands it to
  // _keep_builtin_results.
  compute_builtin_channels(log_data.channels, log_data.time, settings, afr_target_map,
                           result.builtin_memo.get());
  compute_calculated_channels(log_data, settings, result.calculated_channel_names,
                              result.calculated_channel_errors);
  result.log_data = std::move(log_data);
  return result;
}

// Works only on its arguments and touches no window state, which lets the worker thread call it.
LogLoadResult load_log(const fs::path& log_path, const Json& settings, const MapData* afr_target_map) {
  LogLoadResult result = _calculate_log_channels(parse_msl(log_path), settings, afr_target_map);
  // The derived channels' scratch went back to heaps that only the threads
  // which made them use again: it goes back to the system, not to sit beside
  // the views' own memory for as long as the log is open.
  malloc_trim(0);
  return result;
}

// ---------------------------------------------------------------------------
// Background loading.

void FileActions::_run_file_loader(const fs::path& path, const QString& title, const QString& message,
                                   FileLoader loader, FileInstaller on_loaded) {
  GuiApp& app = window();
  Actions& actions = facade();
  // The open commands ask this before their file dialog, but a dialog processes events, so the
  // answer is taken again right before the slot is filled.
  if (_refuse_while_loading(title)) return;
  // A queued signal carries its arguments by metatype, so the result type is registered before the
  // connections are used. The static makes that happen once.
  static const int registered = qRegisterMetaType<FileLoadResult>();
  static_cast<void>(registered);

  QProgressDialog* progress = _busy_dialog(&app, title, message, true);
  progress->show();
  auto* thread = new FileLoadThread(&app);
  // The worker gets no parent, because an object with a parent cannot be moved to another thread.
  // The thread and the controller belong to the window instead.
  auto* worker = new FileLoadWorker(path, std::move(loader));
  auto* controller = new FileLoadController(actions, title, progress, std::move(on_loaded), &app);
  worker->moveToThread(thread);
  // Filled before the thread starts, so that the handlers find the slot however quickly the load
  // ends.
  actions._active_file_loader = ActiveFileLoader{thread, worker, controller, progress};

  // The worker lives in the new thread, so run() executes there and not on the window's thread.
  QObject::connect(thread, &QThread::started, worker, &FileLoadWorker::run);
  QObject::connect(worker, &FileLoadWorker::finished, controller, &FileLoadController::finish);
  QObject::connect(worker, &FileLoadWorker::failed, controller, &FileLoadController::fail);
  // The thread object itself belongs to the window's thread, so quit is queued there behind the
  // controller's handler. An install that processes events can therefore have the thread end while
  // it is still running, which is what thread_ended records.
  QObject::connect(worker, &FileLoadWorker::finished, thread, &QThread::quit);
  QObject::connect(worker, &FileLoadWorker::failed, thread, &QThread::quit);
  // The worker is deleted in its own thread, once run() has returned to that thread's event loop.
  QObject::connect(worker, &FileLoadWorker::finished, worker, &QObject::deleteLater);
  QObject::connect(worker, &FileLoadWorker::failed, worker, &QObject::deleteLater);
  QObject::connect(thread, &QThread::finished, controller, &QObject::deleteLater);
  QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  // Naming the window as context makes this run on the window's thread. The thread is compared so
  // that a late signal cannot free a slot that belongs to another load.
  QObject::connect(thread, &QThread::finished, &app, [&actions, thread]() noexcept {
    if (!actions._active_file_loader || actions._active_file_loader->thread != thread) return;
    // An install that processes events must not see another one start inside it.
    if (actions._active_file_loader->installing)
      actions._active_file_loader->thread_ended = true;
    else
      actions._release_file_loader();
  });

  app.statusBar()->showMessage(message);
  thread->start();
}

void FileActions::_finish_file_loader(const QString& title, QProgressDialog* progress,
                                      const FileInstaller& on_loaded, FileLoadResult result) {
  GuiApp& app = window();
  Actions& actions = facade();
  _close_busy_dialog(progress);
  // The load is over; the install shows its own steps and result.
  app.statusBar()->clearMessage();
  // The progress dialog's address identifies the load. After an install that processed events, the
  // slot is looked at again through this test before it is changed.
  auto ours = [&] { return actions._active_file_loader && actions._active_file_loader->progress == progress; };
  const bool holds_slot = progress != nullptr && ours();
  if (holds_slot) actions._active_file_loader->installing = true;
  // Its destructor ends the installing state on return and on an exception alike. If the thread
  // ended during the install, the slot is freed here; otherwise the thread's finished handler
  // frees it later.
  struct FreeSlot {
    std::function<void()> run;
    ~FreeSlot() { run(); }
  } free_slot{[&] {
    if (!holds_slot || !ours()) return;
    actions._active_file_loader->installing = false;
    if (actions._active_file_loader->thread_ended) actions._release_file_loader();
  }};
  // A failed install is shown under the load's title and goes no further. The slot guard lies
  // outside this block, so the slot is still held while the warning is open and another load is
  // refused.
  try {
    on_loaded(std::move(result));
  } catch (...) {
    app.statusBar()->clearMessage();
    dialogs().warning(&app, title, current_exception_text());
  }
}

// Nothing is installed here, so installing stays false and the slot is freed as soon as the
// thread's end is reported, even while the warning is open. That release also deletes the dialog,
// so progress is not used after it is closed.
void FileActions::_fail_file_loader(const QString& title, QProgressDialog* progress, const QString& error) {
  _close_busy_dialog(progress);
  window().statusBar()->clearMessage();
  dialogs().warning(&window(), title, error);
}

// Returns true when the caller has to stop; the user has been told by then. Saving an AFR target
// map asks here too, since an install could replace the map being saved.
bool FileActions::_refuse_while_loading(const QString& title) {
  if (!facade()._active_file_loader) return false;
  dialogs().information(&window(), title, QStringLiteral("Another file is still loading."));
  return true;
}

void FileActions::_release_file_loader() {
  Actions& actions = facade();
  if (!actions._active_file_loader) return;
  // The pointer is taken out first, as reset() destroys the record that holds it. If the worker
  // could emit neither signal, no handler has run, and the close below is what takes the dialog
  // down.
  QProgressDialog* busy = actions._active_file_loader->progress;
  actions._active_file_loader.reset();
  // Closed by the handler already; nothing reads it again.
  _close_busy_dialog(busy);
  busy->deleteLater();
}

// ---------------------------------------------------------------------------
// Logs.

void FileActions::open_log_file() {
  // The folder is not remembered here but as the first step of the install, so a log that cannot
  // be parsed leaves the last folder as it was.
  GuiApp& app = window();
  if (_refuse_while_loading(QStringLiteral("Loading Log File"))) return;
  const QString path =
      dialogs().open_file_name(&app, QStringLiteral("Open Log File"), _path_text(_last_folder()),
                               QStringLiteral("Log Files (*.msl);;All Files (*)"));
  if (path.isEmpty()) return;
  _load_log_file_in_worker(_text_path(path));
}

void FileActions::_load_log_file_in_worker(const fs::path& path) {
  GuiApp& app = window();
  // Copies, so that nothing the window does during the load reaches the worker.
  auto settings = std::make_shared<const Json>(app.settings);
  std::shared_ptr<const MapData> afr_target;
  // The window's pointer refers to an entry of the loaded map set, which an edit can change and a
  // new set replaces. With no target map the copy stays null, and load_log is given null.
  if (app.afr_target_map != nullptr) afr_target = std::make_shared<const MapData>(*app.afr_target_map);
  // The two functions of one call belong together: the installer takes out the payload type that
  // the loader put in, and std::get throws if they differ.
  _run_file_loader(
      path, QStringLiteral("Loading Log File"), QStringLiteral("Parsing and calculating Channels…"),
      [settings, afr_target](const fs::path& log_path) {
        return std::make_shared<FileLoadPayload>(load_log(log_path, *settings, afr_target.get()));
      },
      [this](FileLoadResult result) {
        _install_calculated_log_data(std::get<LogLoadResult>(std::move(*result)));
      });
}

void FileActions::_install_calculated_log_data(LogLoadResult result) {
  GuiApp& app = window();
  Actions& actions = facade();
  app.calculated_channel_names = std::move(result.calculated_channel_names);
  app.calculated_channel_errors = std::move(result.calculated_channel_errors);
  app.statusBar()->showMessage(QStringLiteral("Preparing Log File…"));

  std::unique_ptr<QProgressDialog> progress(
      _busy_dialog(&app, QStringLiteral("Loading Log File"), QStringLiteral("Preparing Log File…"), true));
  progress->show();
  QApplication::processEvents();
  // Declared after the dialog's pointer, so it is destroyed first: the dialog is finished before
  // it is deleted, also when a step throws.
  struct CloseOnExit {
    QProgressDialog* dialog;
    ~CloseOnExit() { _close_busy_dialog(dialog); }
  } close_on_exit{progress.get()};

  // The new log goes in before the steps, since they read it from the window. A step that throws
  // skips the rest and leaves the new log in place.
  app.log_data = std::move(result.log_data);
  facade()._keep_builtin_results(std::move(result.builtin_memo));

  // The order matters. The reset drops what belongs to the old log before anything reads it, the
  // selectors are filled before the selection is restored in them, and the selected channels are
  // prepared before the views draw them.
  const std::pair<QString, std::function<void()>> steps[] = {
      {QStringLiteral("Remembering folder…"), [&] { _remember_last_folder(app.log_data->path); }},
      {QStringLiteral("Resetting view state…"), [&] { _reset_log_view_state(); }},
      {QStringLiteral("Populating Channels…"), [&] { actions.populate_channel_list(); }},
      {QStringLiteral("Populating Value selector…"), [&] { actions.populate_calculation_channels(); }},
      {QStringLiteral("Populating Scatter selectors…"), [&] { actions.populate_scatter_channels(); }},
      {QStringLiteral("Restoring selected Channels…"),
       [&] {
         actions.restore_or_select_common_channels();
         // The views' spike-filtered channels, made while the window keeps painting.
         actions.prepare_active_channels([] { QApplication::processEvents(); });
       }},
      {QStringLiteral("Drawing Curve view…"), [&] { actions.refresh_plot(); }},
      {QStringLiteral("Drawing 3D Scatter view…"), [&] { actions.refresh_scatter3d_plot(); }},
      {QStringLiteral("Drawing Scatter Histogram view…"), [&] { actions.refresh_scatter_histogram_plot(); }},
      {QStringLiteral("Refreshing cursor values…"), [&] { actions.refresh_values(); }},
      {QStringLiteral("Refreshing Value Table…"), [&] { actions.refresh_value_table(); }},
      {QStringLiteral("Refreshing Map cursor…"), [&] { actions.refresh_map_cursor(); }},
  };
  const int count = static_cast<int>(std::size(steps));
  // Twelve steps give a range of 0 to 12, so the bar is full only after the last view has been
  // refreshed.
  progress->setRange(0, count);
  progress->setValue(0);
  for (int i = 0; i < count; ++i) {
    const auto& [label, step] = steps[i];
    app.statusBar()->showMessage(label);
    progress->setLabelText(label);
    // A step does not return to the event loop while it works, so its label has to be painted
    // before it starts. The second call below paints the bar.
    QApplication::processEvents();
    step();
    progress->setValue(i + 1);
    QApplication::processEvents();
  }
  app.statusBar()->showMessage(QStringLiteral("Log File loaded"), 3000);
  progress->setLabelText(QStringLiteral("Done"));
  QApplication::processEvents();
}

void FileActions::_reset_log_view_state() {
  GuiApp& app = window();
  // The old index could lie past the end of a shorter log, so the cursor goes back to the first
  // sample.
  app.cursor_index = 0;
  // Entries are keyed by channel name, as in "rpm:3", so a channel of the same name in the new log
  // would meet the old log's samples here.
  app.filtered_channels.clear();
  app.plot_lines = {};
  app.cursor_line = nullptr;
  if (app.log_data)
    app.setWindowTitle(QStringLiteral("Corvanta — ") + _path_text(app.log_data->path.filename()));
}

// Does the whole load on the calling thread and lets errors reach the caller. Parsing and
// calculation come before the install, so a file that fails leaves the current log in place.
void FileActions::load_log_file(const fs::path& path) {
  GuiApp& app = window();
  _install_calculated_log_data(_calculate_log_channels(parse_msl(path), app.settings, app.afr_target_map));
}

// ---------------------------------------------------------------------------
// Map sets.

void FileActions::open_map_file() {
  GuiApp& app = window();
  if (_refuse_while_loading(QStringLiteral("Open Map"))) return;
  const QString path = dialogs().open_file_name(&app, QStringLiteral("Open Map"), _path_text(_last_folder()),
                                                QStringLiteral("Map Files (*.msq);;All Files (*)"));
  if (path.isEmpty()) return;
  // Saved before the file is parsed, so the folder is kept even if the file turns out to be
  // unreadable.
  _remember_last_folder(_text_path(path));
  _load_map_file_in_worker(_text_path(path));
}

void FileActions::_load_map_file_in_worker(const fs::path& path) {
  _run_file_loader(
      path, QStringLiteral("Open Map"), QStringLiteral("Parsing Map File…"),
      [](const fs::path& map_path) { return std::make_shared<FileLoadPayload>(_read_map_file(map_path)); },
      [this](FileLoadResult result) {
        // Asked after parsing, so a file that cannot be read never raises the question. A refusal
        // drops the parsed maps and keeps the current ones.
        if (!_confirm_discard_unsaved_maps(QStringLiteral("Open Map"), QStringLiteral("open the new maps")))
          return;
        load_map_data(std::get<MapFileData>(std::move(*result)), true);
        window().statusBar()->showMessage(QStringLiteral("Map File loaded"), 3000);
      });
}

void FileActions::load_map_file(const fs::path& path, bool remember) {
  load_map_data(_read_map_file(path), remember);
}

MapFileData FileActions::_read_map_file(const fs::path& path) {
  MapFileData maps = parse_msq(path);
  // Installing it would only empty the window of the maps loaded now.
  if (maps.maps.empty())
    throw InvalidValueError(path.filename().string() +
                            " holds no maps: none of its tables has at least two rows and two columns.");
  return maps;
}

void FileActions::load_map_data(MapFileData map_file_data, bool remember) {
  GuiApp& app = window();
  // The pointer refers to an entry of the set that is about to be replaced, so it is cleared
  // first. With the path gone too, a later save cannot write to the old target's file unasked.
  app.afr_target_map = nullptr;
  app.afr_target_path.reset();
  app.afr_target_modified = false;
  // The map views keep drawing the current map until the new first map is
  // selected, so the previous maps live until the end of the install.
  struct PreviousMaps {
    GuiApp& app;
    std::optional<MapFileData> maps;
    // Compares addresses, not names, as both sets may hold a map of the same name. This depends on
    // the entries staying where they are when the set is moved.
    bool hold_current() const {
      if (!maps || app.current_map == nullptr) return false;
      for (const auto& entry : maps->maps)
        if (&entry.second == app.current_map) return true;
      return false;
    }
    // Also when the install fails part-way: no pointer into freed maps stays.
    ~PreviousMaps() {
      if (!hold_current()) return;
      app.current_map = nullptr;
      app.selected_map_cell.reset();
      app.selected_map_cells.clear();
    }
  } previous{app, std::move(app.map_file_data)};
  app.map_file_data = std::move(map_file_data);
  const QString source = _path_text(app.map_file_data->path);
  app.map_file_label->setText(source);
  app.map_file_label->setToolTip(source);

  std::map<std::string, std::vector<std::vector<double>>> originals;
  std::map<std::string, std::set<MapCell>> modified;
  for (const auto& [name, map] : app.map_file_data->maps) {
    originals[name] = map.values;
    // Indexing alone creates the empty set, so each map has an entry from the start.
    modified[name];
  }
  app.original_map_values = std::move(originals);
  app.modified_map_cells = std::move(modified);
  // With no saved values, _unsaved_map_names compares against the values just loaded.
  app.saved_map_values.clear();
  app.undo_stack.flush_stack();

  // load_last_map_file reads this path back with the map file parser, so only a path with that
  // parser's suffix is kept. The folder is stored without saving, and the call after it writes
  // both settings at once.
  if (remember && _has_map_file_suffix(app.map_file_data->path)) {
    app.settings["last_map_file"] = app.map_file_data->path.string();
    _remember_last_folder(app.map_file_data->path, false);
    _remember_settings();
  }

  // From here on the views show the new maps (until now, the one still current).
  ++app.map_set_loads;
  {
    // Clearing and filling the box would announce selections of its own. They are held back so
    // that the one explicit select_map below makes the choice.
    const QSignalBlocker blocker(app.map_combo);
    app.map_combo->clear();
    _populate_map_combo();
  }
  // The first item added to an empty box becomes its current one, so this selects the first map of
  // the new set.
  if (app.map_combo->count() > 0) facade().select_map(app.map_combo->currentText().toStdString());

  // A set without maps selects none; the old current map is about to go, so
  // the map views are emptied rather than left pointing at it.
  if (previous.hold_current()) {
    app.current_map = nullptr;
    app.selected_map_cell.reset();
    app.selected_map_cells.clear();
    Actions& actions = facade();
    actions.refresh_map_table();
    actions.refresh_map_plot();
    actions.refresh_map_cursor();
    actions.refresh_curve_map_selection_overlay();
    actions.refresh_scatter_histogram_plot();
  }

  // With remember off this is left to the caller; the install of an EEPROM dump makes the call
  // itself.
  if (remember) load_last_afr_target_map();
}

void FileActions::load_last_map_file() {
  GuiApp& app = window();
  const std::string text = _setting_text(app.settings, "last_map_file");
  if (text.empty()) return;
  const fs::path path(text);
  // The error_code form makes a missing or unreachable file a plain false instead of an exception.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return;
  MapFileData maps;
  try {
    maps = _read_map_file(path);
  } catch (const std::exception&) {
    return;  // an unreadable last map file is skipped without a word
  }
  // The path came from the settings, so there is nothing to remember.
  load_map_data(std::move(maps), false);
}

// Each map is measured against its last saved values if it has some, else against the values it
// was loaded with. Values are compared, not edit marks, so a cell changed and changed back does
// not count.
std::vector<std::string> FileActions::_unsaved_map_names() {
  GuiApp& app = window();
  std::vector<std::string> names;
  if (!app.map_file_data) return names;
  // Two NaN cells count as equal here. With == alone, a map that was loaded with a NaN would be
  // reported as edited forever.
  auto same = [](const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
      if (a[r].size() != b[r].size()) return false;
      for (std::size_t c = 0; c < a[r].size(); ++c)
        if (!(a[r][c] == b[r][c] || (std::isnan(a[r][c]) && std::isnan(b[r][c])))) return false;
    }
    return true;
  };
  for (const auto& [name, map] : app.map_file_data->maps) {
    auto saved = app.saved_map_values.find(name);
    if (saved == app.saved_map_values.end()) saved = app.original_map_values.find(name);
    if (saved == app.original_map_values.end()) continue;
    if (!same(map.values, saved->second)) names.push_back(name);
  }
  return names;
}

// Returns true when the caller may go on: nothing is unsaved, or the user agreed to lose it. A
// value still being typed is committed first so that it is counted. The text in then completes
// "Discard them and ...".
bool FileActions::_confirm_discard_unsaved_maps(const QString& title, const QString& then) {
  GuiApp& app = window();
  _commit_typed_map_value();
  const std::vector<std::string> names = _unsaved_map_names();
  if (names.empty()) return true;
  QString listed;
  // Three names read "A, B and C": the second is joined with a comma, and the last, where i + 1
  // equals the size, with "and".
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += i + 1 == names.size() ? QStringLiteral(" and ") : QStringLiteral(", ");
    listed += _qtext(names[i]);
  }
  const QString text = listed + (names.size() == 1 ? QStringLiteral(" has") : QStringLiteral(" have")) +
                       QStringLiteral(" edits that were not saved. Discard them and ") + then +
                       QStringLiteral("?");
  return dialogs().confirm_discard(&app, title, text);
}

void FileActions::_commit_typed_map_value() {
  // A value still being typed into a map cell is an edit too. A menu entry is
  // reached through a popup, which leaves the editor open: the focus leaving
  // it commits the value now, before the maps are saved or dropped.
  GuiApp& app = window();
  // With no focused widget isAncestorOf gets null and answers false, so nothing moves.
  if (app.map_table->isAncestorOf(QApplication::focusWidget())) app.map_table->setFocus();
}

void FileActions::_populate_map_combo() {
  GuiApp& app = window();
  app.map_combo->clear();
  if (!app.map_file_data) return;
  // The AFR target map is an entry of the set too. It is left out here and added at the end, so
  // the first item, which load_map_data selects, is an ordinary map whenever there is one.
  for (const auto& entry : app.map_file_data->maps)
    if (entry.first != AFR_TARGET_MAP_NAME) app.map_combo->addItem(_qtext(entry.first));
  if (app.afr_target_map != nullptr) app.map_combo->addItem(QString::fromUtf8(AFR_TARGET_MAP_NAME));
}

// ---------------------------------------------------------------------------
// AFR target maps.

void FileActions::open_afr_target_map() {
  GuiApp& app = window();
  if (_refuse_while_loading(QStringLiteral("Open AFR Target Map"))) return;
  const QString path =
      dialogs().open_file_name(&app, QStringLiteral("Open AFR Target Map"), _path_text(_last_folder()),
                               QStringLiteral("AFR Target Maps (*.json);;All Files (*)"));
  if (path.isEmpty()) return;
  load_afr_target_map(_text_path(path));
}

// Returns true once the target map is installed. With show_errors off, a missing fuel map or an
// AfrTargetError only gives false, which lets load_last_afr_target_map try one file after another.
bool FileActions::load_afr_target_map(const fs::path& path, bool remember, bool show_errors) {
  GuiApp& app = window();
  const QString title = QStringLiteral("AFR Target Map");
  MapData* fuel_map = _selected_fuel_map_for_afr_target();
  if (fuel_map == nullptr) {
    if (show_errors)
      dialogs().warning(&app, title, QStringLiteral("Open a fuel Map before loading an AFR Target Map."));
    return false;
  }
  MapData afr_target;
  try {
    afr_target = load_afr_target_json(path, *fuel_map);
  } catch (const AfrTargetError& error) {
    if (show_errors) dialogs().warning(&app, title, QString::fromUtf8(error.what()));
    return false;
  }
  // The window's state is untouched up to this point, so a file that fails to load leaves the
  // target map in use as it was.
  app.afr_target_path = path;
  app.afr_target_modified = false;
  _install_afr_target_map(std::move(afr_target));
  if (remember) {
    app.settings["last_afr_target_file"] = path.string();
    _remember_last_folder(path, false);
    _remember_settings();
  }
  _refresh_after_afr_target_change();
  return true;
}

void FileActions::load_last_afr_target_map() {
  GuiApp& app = window();
  if (!app.map_file_data) return;
  const std::string text = _setting_text(app.settings, "last_afr_target_file");
  std::error_code ec;
  if (!text.empty() && fs::is_regular_file(fs::path(text), ec) && load_afr_target_map(text, false, false))
    return;
  // The load has just set the standard file as the target's path. Clearing it makes the next save
  // ask for a name instead of writing over the standard map.
  if (load_afr_target_map(STANDARD_AFR_TARGET_PATH, false, false)) {
    app.afr_target_path.reset();
    return;
  }
  // No target map fits: the log must not keep channels made from one that is
  // gone, nor user channels made from those, nor a view drawn from them.
  if (app.afr_target_map == nullptr && app.log_data &&
      (app.log_data->channels.contains(AFR_TARGET_CHANNEL_NAME) ||
       app.log_data->channels.contains(AFR_DELTA_CHANNEL_NAME)))
    facade().reload_calculated_channels();
}

void FileActions::save_afr_target_map() {
  GuiApp& app = window();
  if (app.afr_target_map == nullptr) return;
  if (_refuse_while_loading(QStringLiteral("Save AFR Target Map"))) return;
  _commit_typed_map_value();
  // A target map without a path, such as the standard one, goes through the file dialog.
  if (!app.afr_target_path) {
    save_afr_target_map_as();
    return;
  }
  _save_afr_target_map_to_path(*app.afr_target_path);
}

void FileActions::save_afr_target_map_as() {
  GuiApp& app = window();
  if (app.afr_target_map == nullptr) return;
  if (_refuse_while_loading(QStringLiteral("Save AFR Target Map As"))) return;
  _commit_typed_map_value();
  const fs::path proposed = app.afr_target_path ? *app.afr_target_path : _last_folder() / "afr_target.json";
  const QString chosen =
      dialogs().save_file_name(&app, QStringLiteral("Save AFR Target Map As"), _path_text(proposed),
                               QStringLiteral("AFR Target Maps (*.json);;All Files (*)"));
  if (chosen.isEmpty()) return;
  const fs::path path = _text_path(chosen);
  // Written first: if this throws, the old path and the remembered file stay as they were.
  _save_afr_target_map_to_path(path);
  app.afr_target_path = path;
  app.settings["last_afr_target_file"] = path.string();
  _remember_last_folder(path, false);
  _remember_settings();
}

void FileActions::_save_afr_target_map_to_path(const fs::path& path) {
  GuiApp& app = window();
  MapData* afr_target = app.afr_target_map;
  MapData* chosen = _selected_fuel_map_for_afr_target();
  if (afr_target == nullptr || chosen == nullptr) return;
  // The file carries the bins the target map was made for. The fuel map on
  // view may have other bins (a second fuel map): then the first fuel map that
  // shares the target's bins gives the name, else the chosen one does.
  auto same_bins = [afr_target](const MapData& map) {
    // Bins match when there are equally many and each pair differs by at most 1e-6. The test is
    // written as a negation so that a NaN bin counts as different.
    auto close = [](const std::vector<double>& a, const std::vector<double>& b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::abs(a[i] - b[i]) <= 1e-6)) return false;
      return true;
    };
    return close(map.row_bins, afr_target->row_bins) && close(map.col_bins, afr_target->col_bins);
  };
  const MapData* named = chosen;
  if (!same_bins(*chosen)) {
    for (const auto& [name, map] : app.map_file_data->maps) {
      if (name != AFR_TARGET_MAP_NAME && MapActions::_is_fuel_map(name) && same_bins(map)) {
        named = &map;
        break;
      }
    }
  }
  // A copy, so the fuel map in the window keeps its own bins. It takes the target's bins even
  // after a match, because matching bins may still differ slightly.
  MapData bins_source = *named;
  bins_source.row_bins = afr_target->row_bins;
  bins_source.col_bins = afr_target->col_bins;
  save_afr_target_json(path, *afr_target, bins_source);

  // The values just written become the baseline, so _unsaved_map_names no longer lists the target
  // map.
  app.original_map_values[AFR_TARGET_MAP_NAME] = afr_target->values;
  app.modified_map_cells[AFR_TARGET_MAP_NAME] = {};
  app.afr_target_modified = false;
  facade().refresh_map_table();
}

// Takes the map on view if it is a fuel map, then the first fuel map of the set, then the first
// map other than the target itself. Null means there is no such map. The pointer leads into the
// loaded set and is good only while that set is.
MapData* FileActions::_selected_fuel_map_for_afr_target() {
  GuiApp& app = window();
  if (app.current_map != nullptr && app.current_map->name != AFR_TARGET_MAP_NAME &&
      MapActions::_is_fuel_map(app.current_map->name))
    return app.current_map;
  if (!app.map_file_data) return nullptr;
  for (auto& [name, map] : app.map_file_data->maps)
    if (name != AFR_TARGET_MAP_NAME && MapActions::_is_fuel_map(name)) return &map;
  for (auto& [name, map] : app.map_file_data->maps)
    if (name != AFR_TARGET_MAP_NAME) return &map;
  return nullptr;
}

void FileActions::_install_afr_target_map(MapData afr_target) {
  GuiApp& app = window();
  if (!app.map_file_data) return;
  // Replaced in place: the window's pointers to the entry stay valid and see the new map.
  app.map_file_data->maps.set(AFR_TARGET_MAP_NAME, std::move(afr_target));
  // Looked up after set(), because on a first install the entry did not exist before.
  app.afr_target_map = app.map_file_data->maps.find(AFR_TARGET_MAP_NAME);
  ++app.afr_target_loads;
  app.original_map_values[AFR_TARGET_MAP_NAME] = app.afr_target_map->values;
  app.saved_map_values.erase(AFR_TARGET_MAP_NAME);
  // The edits of the replaced map were never made to this one.
  app.modified_map_cells[AFR_TARGET_MAP_NAME].clear();
  drop_map_changes(app.undo_stack, AFR_TARGET_MAP_NAME);
  _populate_map_combo();
}

// The built-in channels are calculated again first, as the selectors and views below read the
// log's channels.
void FileActions::_refresh_after_afr_target_change() {
  GuiApp& app = window();
  Actions& actions = facade();
  if (app.log_data) {
    actions.apply_builtin_channels();
    actions.populate_channel_list();
    actions.populate_calculation_channels();
    actions.populate_scatter_channels();
    actions.refresh_plot();
    actions.refresh_value_table();
    actions.refresh_scatter3d_plot();
    actions.refresh_scatter_histogram_plot();
  }
  // Selecting the map again makes the map views take up the replaced values.
  if (app.current_map != nullptr && app.current_map->name == AFR_TARGET_MAP_NAME)
    actions.select_map(AFR_TARGET_MAP_NAME);
}

// ---------------------------------------------------------------------------
// EEPROM dumps.

void FileActions::open_eeprom_dump_file() {
  GuiApp& app = window();
  if (_refuse_while_loading(QStringLiteral("Open .bin"))) return;
  const QString path = dialogs().open_file_name(&app, QStringLiteral("Open .bin"), _path_text(_last_folder()),
                                                QStringLiteral("BIN/XPR Files (*.bin *.xpr);;All Files (*)"));
  if (path.isEmpty()) return;
  // Asked before the load starts, because the dialog needs the window's thread and the worker
  // needs the answer.
  std::optional<std::string> ecm_id = _ask_ecm_id_for_eeprom_dump(_text_path(path));
  if (!ecm_id) return;
  _load_eeprom_dump_in_worker(_text_path(path), *ecm_id);
}

std::optional<std::string> FileActions::_ask_ecm_id_for_eeprom_dump(const fs::path& path) {
  GuiApp& app = window();
  const EcmDefinitionDatabase database;
  std::error_code ec;
  // A size that cannot be read becomes 0, which means no hint: no size line is shown and no family
  // is marked as matching.
  std::uintmax_t file_size = fs::file_size(path, ec);
  if (ec) file_size = 0;
  std::set<std::string> matching;
  if (file_size != 0)
    for (std::string& id : database.eeprom_ids_for_size(static_cast<std::int64_t>(file_size)))
      matching.insert(std::move(id));
  std::vector<EepromInfo> families = database.eeprom_infos();
  std::stable_sort(families.begin(), families.end(),
                   [](const EepromInfo& a, const EepromInfo& b) { return a.ecm_id < b.ecm_id; });

  QDialog dialog(&app);
  dialog.setWindowTitle(QStringLiteral("ECM Type"));
  auto* form = new QFormLayout(&dialog);
  if (file_size != 0) {
    const QString size_text = QString::number(file_size);
    form->addRow(new QLabel(
        size_text + (matching.empty() ? QStringLiteral(" bytes; no exact size match found. Pick the ECM "
                                                       "type manually.")
                                      : QStringLiteral(" bytes; matching ECM types are shown first.")),
        &dialog));
  }
  auto* ecm_type = new QComboBox(&dialog);
  ecm_type->setEditable(true);
  ecm_type->setInsertPolicy(QComboBox::NoInsert);
  // Exactly one match becomes the preselected entry, so no prompt is needed. The prompt's data is
  // empty, and leaving it selected ends in the "Choose an ECM type first" warning.
  if (matching.size() != 1) ecm_type->addItem(QStringLiteral("Choose ECM type…"), QString());
  auto add_family = [&](const EepromInfo& info, bool matches) {
    QString text = _qtext(info.ecm_id) + QStringLiteral(" — ") + _qtext(info.ecm_type) +
                   QStringLiteral(", ") + QString::number(info.size) + QStringLiteral("/") +
                   QString::number(info.xsize) + QStringLiteral(" bytes");
    if (matches) text += QStringLiteral(" (matches file size)");
    ecm_type->addItem(text, _qtext(info.ecm_id));
  };
  // Two passes over the sorted list put the matching families first and keep each group in order
  // of id.
  for (const EepromInfo& info : families)
    if (matching.count(info.ecm_id)) add_family(info, true);
  for (const EepromInfo& info : families)
    if (!matching.count(info.ecm_id)) add_family(info, false);
  form->addRow(QStringLiteral("ECM type"), ecm_type);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);

  // A single match by file size wins over the type remembered from last time, which may belong to
  // another dump.
  const std::string default_id =
      matching.size() == 1 ? *matching.begin() : _setting_text(app.settings, "eeprom_ecm_id");
  if (!default_id.empty()) {
    // The entry is looked up by the first five characters of the id. If none has that as its data,
    // the whole id goes into the edit field, where the user can see and correct it.
    const int index = ecm_type->findData(_qtext(_first_characters(default_id, 5)));
    if (index >= 0)
      ecm_type->setCurrentIndex(index);
    else
      ecm_type->setEditText(_qtext(default_id));
  }

  if (dialogs().exec_dialog(dialog) != QDialog::Accepted) return std::nullopt;
  const std::string ecm_id = _selected_ecm_id(ecm_type);
  if (ecm_id.empty()) {
    dialogs().warning(&app, QStringLiteral("Open .bin"), QStringLiteral("Choose an ECM type first."));
    return std::nullopt;
  }
  // A mistyped or forgotten family would decode into no maps at all.
  try {
    database.eeprom_info(ecm_id);
  } catch (const LookupError& error) {
    dialogs().warning(&app, QStringLiteral("Open .bin"), QString::fromUtf8(error.what()));
    return std::nullopt;
  }
  // Stored only after the database has accepted the id, so a mistyped one is not offered next
  // time.
  app.settings["eeprom_ecm_id"] = ecm_id;
  _remember_settings();
  return ecm_id;
}

std::string FileActions::_selected_ecm_id(QComboBox* ecm_type) {
  const QString text = ecm_type->currentText().trimmed();
  const int index = ecm_type->currentIndex();
  // While the user types, the box may keep the index of the entry chosen before. The entry's data
  // therefore counts only if the text is still that entry's text.
  if (index >= 0 && ecm_type->itemText(index) == text)
    return ecm_type->itemData(index).toString().trimmed().toStdString();
  // For typed text the id is what stands before the dash, up to the first space: both "ABCDE —
  // type" and "ABCDE type" give "ABCDE".
  const QString before_dash = text.section(QStringLiteral(" — "), 0, 0).trimmed();
  qsizetype end = 0;
  while (end < before_dash.size() && !before_dash.at(end).isSpace()) ++end;
  return before_dash.left(end).toStdString();
}

void FileActions::_load_eeprom_dump_in_worker(const fs::path& path, const std::string& ecm_id) {
  _run_file_loader(
      path, QStringLiteral("Open .bin"), QStringLiteral("Reading .bin…"),
      [ecm_id](const fs::path& dump_path) {
        // Runs on the worker thread after this method has returned, which is why the id is
        // captured by value.
        MapFileData maps = load_eeprom_maps(dump_path, ecm_id);
        if (maps.maps.empty())
          throw InvalidValueError(dump_path.filename().string() + " holds no maps of ECM type " + ecm_id + ".");
        return std::make_shared<FileLoadPayload>(std::move(maps));
      },
      [this, path](FileLoadResult result) {
        if (!_confirm_discard_unsaved_maps(QStringLiteral("Open .bin"), QStringLiteral("open the new maps")))
          return;
        // A dump is not kept as the last map file, so remember is off, and the target map and the
        // folder are seen to by the next two calls.
        load_map_data(std::get<MapFileData>(std::move(*result)), false);
        load_last_afr_target_map();
        _remember_last_folder(path);
        window().statusBar()->showMessage(QStringLiteral("EEPROM dump loaded"), 3000);
      });
}

// ---------------------------------------------------------------------------
// Start folder.

fs::path FileActions::_last_folder() {
  // Tries the remembered folder, then the folder of the last map file, then the current directory,
  // and at last ".". A folder that no longer exists is passed over, and the error_code forms keep
  // a failed check from throwing.
  GuiApp& app = window();
  std::error_code ec;
  const std::string last_folder = _setting_text(app.settings, "last_folder");
  if (!last_folder.empty() && fs::is_directory(fs::path(last_folder), ec)) return fs::path(last_folder);
  const std::string last_map_file = _setting_text(app.settings, "last_map_file");
  if (!last_map_file.empty()) {
    fs::path folder = fs::path(last_map_file).parent_path();
    if (folder.empty()) folder = ".";
    if (fs::is_directory(folder, ec)) return folder;
  }
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

// With save off only the setting in memory changes, so a caller that stores several values can
// write the file once. A bare file name has no parent folder and is remembered as ".".
void FileActions::_remember_last_folder(const fs::path& path, bool save) {
  GuiApp& app = window();
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  app.settings["last_folder"] = folder.string();
  if (save) _remember_settings();
}

// A failed save is not passed on to the caller, so a load does not fail over its settings. The
// first failure is shown to the user, later ones go to stderr.
void FileActions::_remember_settings() {
  GuiApp& app = window();
  try {
    save_settings(app.settings);
  } catch (...) {
    const QString title = QStringLiteral("Settings");
    const QString reason = current_exception_message();
    if (app.settings_save_failure_told) {
      report_to_stderr(title, reason);
      return;
    }
    // Set before the report, so that a save failing while the message is open does not bring up a
    // second one.
    app.settings_save_failure_told = true;
    report_failure(&app, title,
                   QStringLiteral("The settings could not be saved, so folders and choices are remembered "
                                  "only until the program closes.\n\n") +
                       reason);
  }
}

}  // namespace tracemill
