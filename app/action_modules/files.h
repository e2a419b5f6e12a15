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

// A freshly read log with its derived channels, the user channels made and
// the error texts of those that were not.
struct LogLoadResult {
  LogData log_data;
  std::set<std::string> calculated_channel_names;
  std::map<std::string, std::string> calculated_channel_errors;
};

// What a background load hands to its installer; only the installer of the
// same request looks inside.
using FileLoadPayload = std::variant<LogLoadResult, MapFileData>;
using FileLoadResult = std::shared_ptr<FileLoadPayload>;
// Runs on the worker thread: must touch no widget and no window state.
using FileLoader = std::function<FileLoadResult(const std::filesystem::path&)>;
using FileInstaller = std::function<void(FileLoadResult)>;

// The running background load; the facade holds it, the objects own themselves.
struct ActiveFileLoader {
  QThread* thread = nullptr;
  QObject* worker = nullptr;
  QObject* controller = nullptr;
  QProgressDialog* progress = nullptr;
};

// How the ECM is reached: the serial device, its baud rate, race or stock ECM.
struct EcuConnectionSettings {
  std::string port;
  int baudrate = 9600;
  bool race = false;
};

// Removes and recomputes every derived channel of a freshly read log; touches
// nothing but its arguments, so the worker runs it. Errors other than a user
// channel's pass to the caller and fail the load.
LogLoadResult _calculate_log_channels(LogData log_data, const Json& settings, const MapData* afr_target_map);

// The worker's part of a log load: parse_msl, then the derived channels.
LogLoadResult load_log(const std::filesystem::path& log_path, const Json& settings,
                       const MapData* afr_target_map);

class FileActions : public ActionGroup<FileActions> {
 public:
  // Starts one background load behind a busy dialog, or refuses while one runs.
  void _run_file_loader(const std::filesystem::path& path, const QString& title, const QString& message,
                        FileLoader loader, FileInstaller on_loaded);
  // Closes the busy dialog, then installs; an installer's error becomes a warning box.
  void _finish_file_loader(const QString& title, QProgressDialog* progress, const FileInstaller& on_loaded,
                           FileLoadResult result);
  void _fail_file_loader(const QString& title, QProgressDialog* progress, const QString& error);

  // "Open Log File…": asks for a log and loads it in the background.
  void open_log_file();
  void _load_log_file_in_worker(const std::filesystem::path& path);
  // Installs a loaded log and rebuilds every log view, step by step.
  void _install_calculated_log_data(LogLoadResult result);
  void _reset_log_view_state();
  // Reads, derives and installs one log on the calling thread.
  void load_log_file(const std::filesystem::path& path);

  // "Open Map…": asks for a map file and loads it in the background.
  void open_map_file();
  void _load_map_file_in_worker(const std::filesystem::path& path);
  // Reads and installs a map file at once; errors of the read pass to the caller.
  void load_map_file(const std::filesystem::path& path, bool remember = true);
  // Replaces the loaded maps whole (drops the AFR target map, empties the undo history).
  void load_map_data(MapFileData map_file_data, bool remember = true);
  // The start-up restore: silent when the file is missing or unreadable.
  void load_last_map_file();

  void open_afr_target_map();
  // True when a map was installed.
  bool load_afr_target_map(const std::filesystem::path& path, bool remember = true, bool show_errors = true);
  // The last AFR target map, else the standard one, silently.
  void load_last_afr_target_map();
  void save_afr_target_map();
  void save_afr_target_map_as();
  void _save_afr_target_map_to_path(const std::filesystem::path& path);
  // The fuel map an AFR target map must share its bins with, or nullptr.
  MapData* _selected_fuel_map_for_afr_target();
  void _install_afr_target_map(MapData afr_target);
  void _refresh_after_afr_target_change();

  // "Open .bin…": asks for a dump and its ECM family, then loads it in the background.
  void open_eeprom_dump_file();
  // The chosen family id, or nothing when cancelled or nothing was chosen.
  std::optional<std::string> _ask_ecm_id_for_eeprom_dump(const std::filesystem::path& path);
  // The selected or typed family id, possibly empty.
  static std::string _selected_ecm_id(QComboBox* ecm_type);
  void _load_eeprom_dump_in_worker(const std::filesystem::path& path, const std::string& ecm_id);

  // Reads the maps straight from the ECM over a serial line (no menu entry).
  void read_ecu_maps();
  // The modal "Read ECU Maps" dialog; nothing when cancelled or no port was given.
  std::optional<EcuConnectionSettings> _ecu_connection_settings();
  static std::string _selected_serial_port(QComboBox* port);
  // (device, label) pairs in offering order.
  std::vector<std::pair<std::string, std::string>> _serial_port_options();
  static std::pair<int, std::string> _serial_port_sort_key(const std::string& device);

  // "Save Map As…".
  void save_map_file_as();
  // Writes the loaded maps to path: the template rewritten, or a generated file.
  void save_map_file(const std::filesystem::path& path);
  void _save_generated_map_file(const std::filesystem::path& path);
  // The number's text in a map file, independent of the locale.
  static std::string _format_map_file_value(double value);

  // The folder file dialogs start in.
  std::filesystem::path _last_folder();
  void _remember_last_folder(const std::filesystem::path& path, bool save = true);

  // Refills map_combo with the names of the loaded maps.
  void _populate_map_combo();

 protected:
  FileActions() = default;
  ~FileActions() = default;
};

}  // namespace tracemill

Q_DECLARE_METATYPE(tracemill::FileLoadResult)
