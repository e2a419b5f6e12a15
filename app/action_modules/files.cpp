#include "app/action_modules/files.h"

#include "app/action_modules/channels.h"
#include "app/actions.h"
#include "app/gui/gui_main.h"

#include <QComboBox>
#include <QProgressDialog>

#include <type_traits>
#include <utility>

namespace tracemill {

LogLoadResult _calculate_log_channels(LogData log_data, const Json& settings, const MapData* afr_target_map) {
  LogLoadResult result;
  compute_builtin_channels(log_data, settings, afr_target_map);
  compute_calculated_channels(log_data, settings, result.calculated_channel_names,
                              result.calculated_channel_errors);
  result.log_data = std::move(log_data);
  return result;
}

LogLoadResult load_log(const std::filesystem::path& log_path, const Json& settings,
                       const MapData* afr_target_map) {
  return _calculate_log_channels(parse_msl(log_path), settings, afr_target_map);
}

// Not built yet.
void FileActions::_run_file_loader(const std::filesystem::path&, const QString&, const QString&, FileLoader,
                                   FileInstaller) {}
void FileActions::_finish_file_loader(const QString&, QProgressDialog*, const FileInstaller&,
                                      FileLoadResult) {}
void FileActions::_fail_file_loader(const QString&, QProgressDialog*, const QString&) {}
void FileActions::open_log_file() {}
void FileActions::_load_log_file_in_worker(const std::filesystem::path&) {}
void FileActions::_install_calculated_log_data(LogLoadResult) {}
void FileActions::_reset_log_view_state() {}
void FileActions::load_log_file(const std::filesystem::path&) {}
void FileActions::open_map_file() {}
void FileActions::_load_map_file_in_worker(const std::filesystem::path&) {}
void FileActions::load_map_file(const std::filesystem::path&, bool) {}
void FileActions::load_map_data(MapFileData, bool) {}
void FileActions::load_last_map_file() {}
void FileActions::open_afr_target_map() {}
bool FileActions::load_afr_target_map(const std::filesystem::path&, bool, bool) { return {}; }
void FileActions::load_last_afr_target_map() {}
void FileActions::save_afr_target_map() {}
void FileActions::save_afr_target_map_as() {}
void FileActions::_save_afr_target_map_to_path(const std::filesystem::path&) {}
MapData* FileActions::_selected_fuel_map_for_afr_target() { return {}; }
void FileActions::_install_afr_target_map(MapData) {}
void FileActions::_refresh_after_afr_target_change() {}
void FileActions::open_eeprom_dump_file() {}
std::optional<std::string> FileActions::_ask_ecm_id_for_eeprom_dump(const std::filesystem::path&) {
  return {};
}
std::string FileActions::_selected_ecm_id(QComboBox*) { return {}; }
void FileActions::_load_eeprom_dump_in_worker(const std::filesystem::path&, const std::string&) {}
void FileActions::read_ecu_maps() {}
std::optional<EcuConnectionSettings> FileActions::_ecu_connection_settings() { return {}; }
std::string FileActions::_selected_serial_port(QComboBox*) { return {}; }
std::vector<std::pair<std::string, std::string>> FileActions::_serial_port_options() { return {}; }
std::pair<int, std::string> FileActions::_serial_port_sort_key(const std::string&) { return {}; }
void FileActions::save_map_file_as() {}
void FileActions::save_map_file(const std::filesystem::path&) {}
void FileActions::_save_generated_map_file(const std::filesystem::path&) {}
std::string FileActions::_format_map_file_value(double) { return {}; }
std::filesystem::path FileActions::_last_folder() { return {}; }
void FileActions::_remember_last_folder(const std::filesystem::path&, bool) {}
void FileActions::_populate_map_combo() {}

}  // namespace tracemill
