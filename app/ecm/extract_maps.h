// Fuel and spark maps out of an EEPROM image, as the ECM definitions lay them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/ecm/definitions.h"
#include "app/ecm/transport.h"
#include "app/parsers.h"

namespace tracemill {

inline const std::vector<std::string> PRIMARY_MAPS = {"Tab_Fuel_Front", "Tab_Fuel_Rear", "Tab_Spark_Front",
                                                      "Tab_Spark_Rear"};

// Map variable -> the name its map goes by.
inline const std::vector<std::pair<std::string, std::string>> MAP_FILE_NAMES = {
    {"Tab_Fuel_Front", "veBins1"},
    {"Tab_Fuel_Rear", "veBins2"},
    {"Tab_Spark_Front", "advTable1"},
    {"Tab_Spark_Rear", "advTable2"},
};

// The whole file is the image. IoError when it cannot be read; LookupError
// for an ecm_id the definitions lack; InvalidValueError, before anything is
// read, for a file larger than every EEPROM the definitions know, and for one
// smaller than the EEPROM of the family given.
MapFileData load_eeprom_maps(const std::filesystem::path& path, const std::string& ecm_id = "",
                             const EcmDefinitionDatabase* db = nullptr);

// An empty ecm_id means: find the family by the image's size. Maps the
// definitions lack are left out; an element outside the image throws
// InvalidValueError and nothing is returned.
MapSet extract_eeprom_maps(const Bytes& eeprom, const std::string& ecm_id = "",
                           const EcmDefinitionDatabase* db = nullptr,
                           const std::vector<std::string>& map_names = PRIMARY_MAPS);

// "<file> is N bytes, but an EEPROM of ECM type X (…) has M bytes.", or
// without a family the largest size known.
std::string _dump_size_message(const std::filesystem::path& path, const std::string& file_bytes,
                               const std::optional<EepromInfo>& family, std::int64_t largest);
std::string _detect_ecm_id(const EcmDefinitionDatabase& db, std::size_t eeprom_size);
double _read_value(const Bytes& eeprom, const EepromVariable& variable, std::int64_t index);
std::vector<std::vector<double>> _table_values(const Bytes& eeprom, const EepromVariable& variable);
std::vector<double> _linear_values(const Bytes& eeprom, const EepromVariable& variable);
std::vector<double> _axis_values(const Bytes& eeprom, const EcmDefinitionDatabase& db,
                                 const std::string& ecm_id, const std::optional<std::string>& axis_name,
                                 std::int64_t expected);
std::string _axis_units(const EcmDefinitionDatabase& db, const std::string& ecm_id,
                        const std::optional<std::string>& axis_name, const std::string& fallback);
// Reverses an axis that runs from high to low, with the values along it;
// columns first, then rows.
std::tuple<std::vector<std::vector<double>>, std::vector<double>, std::vector<double>>
_normalize_map_orientation(std::vector<std::vector<double>> values, std::vector<double> row_axis,
                           std::vector<double> col_axis);

}  // namespace tracemill
