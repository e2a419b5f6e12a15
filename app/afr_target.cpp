/*
 * Reads and writes AFR target maps as JSON and finds a target for each log sample. Loading parses
 * the document, holds its axes against the fuel map's and fills in a blank map built from that
 * fuel map, so the result carries the fuel map's own bins, not the file's. NaN stands for no
 * target: it is written as null and read back from null.
 */
#include "app/afr_target.h"

#include "app/atomic_write.h"
#include "app/errors.h"
#include "app/paths.h"
#include "app/text.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace tracemill {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// weakly_canonical accepts a path that does not exist. The error_code overloads keep filesystem
// errors from throwing, since this runs during static initialisation, where an escaping exception
// ends the program.
std::filesystem::path standard_path() {
  std::error_code ec;
  const std::filesystem::path raw = resource_path("afr_target_standard.json");
  std::filesystem::path resolved = std::filesystem::weakly_canonical(raw, ec);
  if (ec) return std::filesystem::absolute(raw, ec);
  return resolved;
}

// Raised with the lower failure attached as its cause.
[[noreturn]] void fail_with_cause(const std::string& message) {
  // Captures the exception being handled, so call this only inside a catch block; elsewhere no
  // cause would be attached.
  std::throw_with_nested(AfrTargetError(message));
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  // Tested before opening, because opening a pipe could wait for a writer. A missing path gives
  // false and ends here too.
  if (!std::filesystem::is_regular_file(path, ec)) throw IoError("not a readable file: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("cannot open " + path.string());
  std::ostringstream buffer;
  // An empty file sets failbit on buffer, not on in, so it comes back as an empty string.
  buffer << in.rdbuf();
  if (in.bad()) throw IoError("cannot read " + path.string());
  return std::move(buffer).str();
}

Json parse_document(const std::filesystem::path& path) {
  const std::string message = "Could not read AFR Target Map: " + path.string();
  try {
    const std::string bytes = read_file_bytes(path);
    if (!is_valid_utf8(bytes)) throw InvalidValueError("not valid UTF-8");
    // A byte-order mark is itself valid UTF-8, so the test above lets it through.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) throw InvalidValueError("unexpected byte-order mark");
    return parse_json(bytes);
  } catch (...) {
    fail_with_cause(message);
  }
}

// The result points into object and must not outlive it.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

const std::filesystem::path STANDARD_AFR_TARGET_PATH = standard_path();

// The strict comparison keeps the earlier bin: for bins 1000 and 2000, the value 1500 is 500 from
// both and gives 0. Values beyond the outer bins land on the nearest end, so 9000 gives 1.
std::size_t _nearest_bin_index(const std::vector<double>& bins, double value) {
  std::size_t best = 0;
  if (bins.empty()) return best;
  double best_distance = std::fabs(bins[0] - value);
  for (std::size_t i = 1; i < bins.size(); ++i) {
    const double distance = std::fabs(bins[i] - value);
    if (distance < best_distance) {
      best_distance = distance;
      best = i;
    }
  }
  return best;
}

std::vector<double> _float_list(const Json* raw, const std::string& label) {
  std::vector<double> out;
  // Absent, null and an empty list all come back empty, which the loader takes as leave to use the
  // fuel map's bins.
  if (raw == nullptr || raw->is_null()) return out;
  if (!raw->is_array()) throw AfrTargetError("AFR Target Map " + label + " must be a list");
  out.reserve(raw->size());
  for (const Json& item : *raw) {
    const std::optional<double> number = json_number_form(item);
    if (!number) throw AfrTargetError("AFR Target Map " + label + " must contain numbers");
    out.push_back(*number);
  }
  return out;
}

double _target_value(const Json& value) {
  if (value.is_null()) return NaN;
  const std::optional<double> number = json_number_form(value);
  if (!number) throw AfrTargetError("AFR Target Map values must contain numbers or null");
  return *number;
}

std::vector<std::vector<double>> _values_matrix(const Json* raw, std::size_t rows, std::size_t cols) {
  if (raw == nullptr || raw->is_null()) {
    return std::vector<std::vector<double>>(rows, std::vector<double>(cols, NaN));
  }
  if (!raw->is_array() || raw->size() != rows) {
    throw AfrTargetError("AFR Target Map values must have " + std::to_string(rows) + " rows");
  }
  std::vector<std::vector<double>> matrix;
  matrix.reserve(rows);
  for (const Json& row : *raw) {
    if (!row.is_array() || row.size() != cols) {
      throw AfrTargetError("AFR Target Map values must have " + std::to_string(cols) + " columns per row");
    }
    std::vector<double> cells;
    cells.reserve(cols);
    for (const Json& cell : row) cells.push_back(_target_value(cell));
    matrix.push_back(std::move(cells));
  }
  return matrix;
}

// Compares by position with an absolute tolerance, so bins that lost their last digits still
// match: 0.33333333 against 1/3 is off by about 3e-09 and passes, 0.333 is off by about 3e-04 and
// fails. The sizes must be compared first, as the loop indexes both lists.
void _require_same_bins(const std::vector<double>& actual, const std::vector<double>& expected,
                        const std::string& label) {
  const std::string message = "AFR Target Map " + label + " do not match the selected fuel Map";
  if (actual.size() != expected.size()) throw AfrTargetError(message);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // A NaN difference passes: the comparison is false.
    if (std::fabs(actual[i] - expected[i]) > 1e-06) throw AfrTargetError(message);
  }
}

// JSON has no NaN or infinity; both become null, so an infinite target reads back as NaN.
Json _json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

MapData load_afr_target_json(const std::filesystem::path& path, const MapData& fuel_map) {
  const Json document = parse_document(path);
  if (!document.is_object()) throw AfrTargetError("AFR Target Map must be a JSON object");

  const Json* axis_source = member(document, "axis_source");
  if (axis_source && !axis_source->is_null() &&
      !(axis_source->is_string() && axis_source->get_ref<const std::string&>() == "fuel_map_bins")) {
    throw AfrTargetError("AFR Target Map axis_source must be fuel_map_bins");
  }
  const Json* row_source = member(document, "row_source");
  // Unlike axis_source, an explicit null is refused here; a missing key is still let through.
  if (row_source && !(row_source->is_string() && row_source->get_ref<const std::string&>() == "Load")) {
    throw AfrTargetError("AFR Target Map row_source must be Load");
  }

  std::vector<double> row_bins = _float_list(member(document, "row_bins"), "row_bins");
  if (row_bins.empty()) row_bins = fuel_map.row_bins;
  std::vector<double> rpm_bins = _float_list(member(document, "rpm_bins"), "rpm_bins");
  if (rpm_bins.empty()) rpm_bins = fuel_map.col_bins;
  _require_same_bins(row_bins, fuel_map.row_bins, "Load bins");
  _require_same_bins(rpm_bins, fuel_map.col_bins, "RPM bins");

  auto values =
      _values_matrix(member(document, "values"), fuel_map.row_bins.size(), fuel_map.col_bins.size());
  MapData target = blank_afr_target_for_fuel_map(fuel_map, AFR_TARGET_MAP_NAME);
  target.values = std::move(values);
  return target;
}

void save_afr_target_json(const std::filesystem::path& path, const MapData& afr_target,
                          const MapData& fuel_map) {
  Json document = Json::object();
  document["name"] = AFR_TARGET_MAP_NAME;
  document["version"] = 1;
  document["axis_source"] = "fuel_map_bins";
  document["row_source"] = "Load";
  document["fuel_map_name"] = fuel_map.name;
  Json row_bins = Json::array();
  for (double bin : fuel_map.row_bins) row_bins.push_back(bin);
  document["row_bins"] = std::move(row_bins);
  Json rpm_bins = Json::array();
  for (double bin : fuel_map.col_bins) rpm_bins.push_back(bin);
  document["rpm_bins"] = std::move(rpm_bins);
  Json values = Json::array();
  // The cells go out in the shape they have. They must match the fuel map's bins in number, or
  // load_afr_target_json refuses the file.
  for (const auto& row : afr_target.values) {
    Json cells = Json::array();
    for (double cell : row) cells.push_back(_json_number(cell));
    values.push_back(std::move(cells));
  }
  document["values"] = std::move(values);

  // The whole text exists before the file is touched.
  const std::string text = dump_json_indented(document, 2);

  write_file_atomically(path, text, "AFR Target Map", true);
}

// Takes the nearest cell without interpolating. With row bins 20 and 40 and column bins 1000 and
// 2000, a sample at rpm 1800 and row value 25 reads values[0][1].
std::vector<double> afr_target_values_for_log(const MapData& afr_target,
                                              const std::vector<double>& rpm_values,
                                              const std::vector<double>& row_values) {
  const std::size_t count = std::min(rpm_values.size(), row_values.size());
  std::vector<double> out(count, NaN);
  for (std::size_t i = 0; i < count; ++i) {
    const double rpm = rpm_values[i];
    const double row_value = row_values[i];
    // A NaN would lose every distance comparison and so pick index 0, giving a false target from
    // the first row or column.
    if (!std::isfinite(rpm) || !std::isfinite(row_value)) continue;
    const std::size_t row = _nearest_bin_index(afr_target.row_bins, row_value);
    const std::size_t col = _nearest_bin_index(afr_target.col_bins, rpm);
    // With no bins the index is still 0, so the matrix's own size decides whether a cell exists.
    if (row >= afr_target.values.size()) continue;
    const auto& cells = afr_target.values[row];
    if (col >= cells.size()) continue;
    out[i] = cells[col];
  }
  return out;
}

MapData blank_afr_target_for_fuel_map(const MapData& fuel_map, const std::string& name) {
  MapData target;
  target.name = name;
  // Sized from the bins, so values[row][col] lines up with row_bins[row] and col_bins[col].
  target.values.assign(fuel_map.row_bins.size(), std::vector<double>(fuel_map.col_bins.size(), NaN));
  target.row_bins = fuel_map.row_bins;
  target.col_bins = fuel_map.col_bins;
  target.row_units = fuel_map.row_units;
  target.col_units = fuel_map.col_units;
  target.units = AFR_TARGET_UNITS;
  return target;
}

}  // namespace tracemill
