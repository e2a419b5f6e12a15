// The file commands: logs, map files, EEPROM dumps, the ECM read and AFR
// target maps, the background loader they share, and the map-file writer.
#pragma once

#include "app/action_modules/group.h"
#include "app/json.h"
#include "app/parsers.h"

#include <QMetaType>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class QComboBox;
class QObject;
class QProgressDialog;
class QThread;

namespace tracemill {

struct DerivedChannelMemo;

// A freshly read log with its derived channels, the user channels made and
// the error texts of those that were not.
struct LogLoadResult {
  LogData log_data;
  std::set<std::string> calculated_channel_names;
  std::map<std::string, std::string> calculated_channel_errors;
  // What the built-in steps were computed from, for the window to reuse.
  std::shared_ptr<DerivedChannelMemo> builtin_memo;
};

// What a background load hands to its installer; only the installer of the
// same request looks inside.
using FileLoadPayload = std::variant<LogLoadResult, MapFileData>;
using FileLoadResult = std::shared_ptr<FileLoadPayload>;
// Runs on the worker thread: must touch no widget and no window state.
using FileLoader = std::function<FileLoadResult(const std::filesystem::path&)>;
using FileInstaller = std::function<void(FileLoadResult)>;

// The running background load; the facade holds it, the objects own themselves.
// It is held until the thread has ended and the install has returned.
struct ActiveFileLoader {
  QThread* thread = nullptr;
  QObject* worker = nullptr;
  QObject* controller = nullptr;
  QProgressDialog* progress = nullptr;
  bool installing = false;
  bool thread_ended = false;
};

// How the ECM is reached: the serial device, its baud rate, race or stock ECM.
struct EcuConnectionSettings {
  std::string port;
  int baudrate = 9600;
  bool race = false;
};

// One element of a generated map file: attributes in order, the text before
// its first child, its children and the text after its end tag.
struct MapFileElement {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<MapFileElement> children;
  std::string tail;
};

// The namespace a generated map file declares as its default.
inline constexpr const char* MAP_FILE_NAMESPACE = "urn:tracemill:map-file";

// Removes and recomputes every derived channel of a freshly read log; touches
// nothing but its arguments, so the worker runs it. Errors other than a user
// channel's pass to the caller and fail the load.
LogLoadResult _calculate_log_channels(LogData log_data, const Json& settings, const MapData* afr_target_map);

// The worker's part of a log load: parse_msl, then the derived channels.
LogLoadResult load_log(const std::filesystem::path& log_path, const Json& settings,
                       const MapData* afr_target_map);

// The template form: the file at template_path read again, every constant
// named after one of `maps` holding its values unless its rows or cols give
// another size, everything else as read; `written` receives the maps written.
// Throws InvalidValueError (not well-formed) or IoError (cannot be read).
std::string _map_file_template_text(const std::filesystem::path& template_path, const MapSet& maps,
                                    std::set<std::string>* written = nullptr);
// The generated form of the maps of map_file_data, indented, declaration first.
std::string _generated_map_file_text(const MapFileData& map_file_data);
// Writes the bytes atomically; IoError leaves an existing file whole.
void _write_map_file(const std::filesystem::path& path, const std::string& bytes);

class FileActions : public ActionGroup<FileActions> {
 public:
  // Starts one background load behind a busy dialog, or refuses while one runs.
  void _run_file_loader(const std::filesystem::path& path, const QString& title, const QString& message,
                        FileLoader loader, FileInstaller on_loaded);
  // Closes the busy dialog, then installs; an installer's error becomes a warning box.
  void _finish_file_loader(const QString& title, QProgressDialog* progress, const FileInstaller& on_loaded,
                           FileLoadResult result);
  // Closes the busy dialog, then shows the error in a warning box.
  void _fail_file_loader(const QString& title, QProgressDialog* progress, const QString& error);
  // True, after "Another file is still loading." in a box titled `title`,
  // while a load or its install runs: then no file action may start.
  bool _refuse_while_loading(const QString& title);
  // Frees the loader slot and the busy dialog of the running load.
  void _release_file_loader();

  // "Open Log File…": asks for a log and loads it in the background.
  void open_log_file();
  // The worker gets its own copies of the settings and of the AFR target map.
  void _load_log_file_in_worker(const std::filesystem::path& path);
  // Installs a loaded log and rebuilds every log view in twelve steps.
  void _install_calculated_log_data(LogLoadResult result);
  // Cursor on the first sample, spike cache and curve handles dropped, title naming the log.
  void _reset_log_view_state();
  // Reads, derives and installs one log on the calling thread; errors reach the caller.
  void load_log_file(const std::filesystem::path& path);

  // "Open Map…": asks for a map file and loads it in the background.
  void open_map_file();
  void _load_map_file_in_worker(const std::filesystem::path& path);
  // Reads and installs a map file at once; errors of the read pass to the caller.
  void load_map_file(const std::filesystem::path& path, bool remember = true);
  // Replaces the loaded maps whole (drops the AFR target map, empties the undo
  // history, refills the map list and shows its first map).
  void load_map_data(MapFileData map_file_data, bool remember = true);
  // The start-up restore: silent when the file is missing or unreadable.
  void load_last_map_file();
  // parse_msq, refusing a file without any map (InvalidValueError).
  static MapFileData _read_map_file(const std::filesystem::path& path);
  // The maps whose values differ from those they had when last loaded or
  // saved, in map order; an undo back to those values leaves a map saved.
  std::vector<std::string> _unsaved_map_names();
  // True when no map has unsaved edits or the user chose to discard them;
  // `then` ends the question ("quit", "open the new maps").
  bool _confirm_discard_unsaved_maps(const QString& title, const QString& then);
  // Commits a value still being typed into a map cell, as the cell's own edit.
  void _commit_typed_map_value();

  // "Open AFR Target Map…".
  void open_afr_target_map();
  // True when a map was installed; only AfrTargetError is caught (and shown when show_errors).
  bool load_afr_target_map(const std::filesystem::path& path, bool remember = true, bool show_errors = true);
  // The last AFR target map, else the standard one, silently.
  void load_last_afr_target_map();
  // "Save AFR Target Map": its own file, or Save As while it has none.
  void save_afr_target_map();
  // "Save AFR Target Map As…"; the chosen path is remembered only after a write.
  void save_afr_target_map_as();
  // Writes with the bins the AFR target map carries; write errors pass to the caller.
  void _save_afr_target_map_to_path(const std::filesystem::path& path);
  // The fuel map an AFR target map is matched against, or nullptr.
  MapData* _selected_fuel_map_for_afr_target();
  // Stores the map as "AFR Target" of the map set and refills the map list.
  void _install_afr_target_map(MapData afr_target);
  // With a log: the built-in channels again, then every view that shows them.
  void _refresh_after_afr_target_change();

  // "Open .bin…": asks for a dump and its ECM family, then loads it in the background.
  void open_eeprom_dump_file();
  // The modal "ECM Type" dialog; the chosen family id, or nothing when cancelled or nothing was chosen.
  std::optional<std::string> _ask_ecm_id_for_eeprom_dump(const std::filesystem::path& path);
  // The selected or typed family id, possibly empty.
  static std::string _selected_ecm_id(QComboBox* ecm_type);
  void _load_eeprom_dump_in_worker(const std::filesystem::path& path, const std::string& ecm_id);

  // Reads the maps straight from the ECM over a serial line (no menu entry);
  // every failure after the connection dialog ends in a warning box.
  void read_ecu_maps();
  // The modal "Read ECU Maps" dialog; nothing when cancelled or no port was given.
  std::optional<EcuConnectionSettings> _ecu_connection_settings();
  // The device the port combo names: its item's data, or the typed text before " — ".
  static std::string _selected_serial_port(QComboBox* port);
  // (device, label) pairs in offering order: enumerated ports, name patterns, /dev/ttyUSB0-3.
  static std::vector<std::pair<std::string, std::string>> _serial_port_options();
  // (priority, device): known prefixes first, 99 for the rest.
  static std::pair<int, std::string> _serial_port_sort_key(const std::string& device);

  // "Save Map As…"; the folder is remembered only after a write.
  void save_map_file_as();
  // Writes the loaded maps to path: the template rewritten, or a generated file;
  // a template that cannot be read gives the generated file and a box that says so.
  void save_map_file(const std::filesystem::path& path);
  void _save_generated_map_file(const std::filesystem::path& path);
  // Appends one axis constant (one value per line) to the page element.
  static void _append_axis_constant(MapFileElement& parent, const std::string& name,
                                    const std::vector<double>& values, const std::string& units);
  // The number's text in a map file, independent of the locale.
  static std::string _format_map_file_value(double value);

  // The folder file dialogs start in.
  std::filesystem::path _last_folder();
  // last_folder = the folder of path, as written; saved unless `save` is false.
  void _remember_last_folder(const std::filesystem::path& path, bool save = true);
  // Saves the settings as best effort: a failure never stops the caller; the
  // window's first one is told in a box, every one goes to standard error.
  void _remember_settings();

  // Refills map_combo with the names of the loaded maps, "AFR Target" last.
  void _populate_map_combo();

 protected:
  FileActions() = default;
  ~FileActions() = default;
};

}  // namespace tracemill

Q_DECLARE_METATYPE(tracemill::FileLoadResult)
