// The AFR target map: one target air/fuel ratio per fuel-map cell, its JSON
// file, and the per-sample lookup that feeds the "AFR Target" channel.
#pragma once

#include "app/json.h"
#include "app/parsers.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tracemill {

inline constexpr const char* AFR_TARGET_CHANNEL_NAME = "AFR Target";
inline constexpr const char* AFR_TARGET_MAP_NAME = "AFR Target";
inline constexpr const char* AFR_TARGET_UNITS = "AFR";
// app/resources/afr_target_standard.json beside the executable, absolute, links resolved.
extern const std::filesystem::path STANDARD_AFR_TARGET_PATH;

// Reads a target map that must share fuel_map's bins. Throws AfrTargetError only.
MapData load_afr_target_json(const std::filesystem::path& path, const MapData& fuel_map);

// Writes afr_target's cells with fuel_map's name and bins, atomically.
// Throws IoError when the folder or the file cannot be written.
void save_afr_target_json(const std::filesystem::path& path, const MapData& afr_target,
                          const MapData& fuel_map);

// One target per sample (as long as the shorter list); NaN outside the map.
std::vector<double> afr_target_values_for_log(const MapData& afr_target,
                                              const std::vector<double>& rpm_values,
                                              const std::vector<double>& row_values);

MapData blank_afr_target_for_fuel_map(const MapData& fuel_map, const std::string& name = AFR_TARGET_MAP_NAME);

// Index of the bin nearest to value: ties to the lower index, a NaN bin never
// wins, 0 for no bins. Bins need not be sorted.
std::size_t _nearest_bin_index(const std::vector<double>& bins, double value);

std::vector<double> _float_list(const Json* raw, const std::string& label);
std::vector<std::vector<double>> _values_matrix(const Json* raw, std::size_t rows, std::size_t cols);
double _target_value(const Json& value);
void _require_same_bins(const std::vector<double>& actual, const std::vector<double>& expected,
                        const std::string& label);
Json _json_number(double value);

}  // namespace tracemill
