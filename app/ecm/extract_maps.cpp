/*
 * Turns a raw EEPROM image into named tables with axes and units, guided by the offsets, sizes and
 * scales in the ECM definitions. load_eeprom_maps bounds and reads a file, then hands the bytes to
 * extract_eeprom_maps, which settles the family and, per requested variable, reads the table and
 * both axes, orients them and packs the result. The table and axis readers check their outermost
 * element indices before they allocate, then fetch cell by cell through _read_value. The functions
 * share no state of their own; the definitions come in by pointer, or are made for the one call
 * when it is null.
 */
#include "app/ecm/extract_maps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "app/errors.h"

namespace tracemill {

namespace {

[[noreturn]] void outside(const EepromVariable& variable) {
  throw InvalidValueError(variable.name + " points outside EEPROM data");
}

std::int64_t element_width(const EepromVariable& variable) {
  // An element_size of zero or below counts as one byte, so callers get a width from 1 to 8 and an
  // element's end lies after its start.
  std::int64_t width = std::max<std::int64_t>(variable.element_size, 1);
  // Raw values are read into 64 bits.
  if (width > 8) throw InvalidValueError(variable.name + " has elements wider than 8 bytes");
  return width;
}

// Where element `index` of a variable starts in an image of `length` bytes,
// or nothing when it lies outside (or the arithmetic overflows).
std::optional<std::int64_t> element_start(std::int64_t length, const EepromVariable& variable,
                                          std::int64_t index, std::int64_t width) {
  std::int64_t base = variable.offset;
  // A negative offset counts back from the end of the image: length 1000 and offset -10 give base
  // 990.
  if (base < 0 && __builtin_add_overflow(length, variable.offset, &base)) return std::nullopt;
  std::int64_t start;
  std::int64_t end;
  // The index counts elements, not bytes, and may be negative when table rows step backwards.
  // Offset 100, index 3 and width 2 give start 106 and end 108, which needs an image of at least
  // 108 bytes.
  if (__builtin_mul_overflow(index, width, &start) || __builtin_add_overflow(base, start, &start) ||
      __builtin_add_overflow(start, width, &end)) {
    return std::nullopt;
  }
  if (start < 0 || end > length) return std::nullopt;
  return start;
}

// Elements `first` to `last` all lie inside the image when both ends do;
// checked before anything is read or allocated, with the error the first
// element outside would give.
void check_elements(const Bytes& eeprom, const EepromVariable& variable, std::int64_t first,
                    std::int64_t last) {
  const std::int64_t width = element_width(variable);
  const std::int64_t length = static_cast<std::int64_t>(eeprom.size());
  if (!element_start(length, variable, first, width) || !element_start(length, variable, last, width))
    outside(variable);
}

}  // namespace

std::string _detect_ecm_id(const EcmDefinitionDatabase& db, std::size_t eeprom_size) {
  // Size alone decides here, so just a single match is accepted; an ambiguous size throws with the
  // candidates listed, and the caller has to name one.
  std::vector<std::string> candidates = db.eeprom_ids_for_size(static_cast<std::int64_t>(eeprom_size));
  if (candidates.empty()) {
    throw InvalidValueError("No supported ECM type has EEPROM size " + std::to_string(eeprom_size) +
                            " bytes");
  }
  if (candidates.size() > 1) {
    std::string joined;
    for (std::size_t i = 0; i < candidates.size(); ++i) joined += (i ? ", " : "") + candidates[i];
    throw InvalidValueError("EEPROM size matches multiple ECM types: " + joined +
                            ". Pass ecm_id explicitly.");
  }
  return candidates.front();
}

double _read_value(const Bytes& eeprom, const EepromVariable& variable, std::int64_t index) {
  const std::int64_t width = element_width(variable);
  auto start = element_start(static_cast<std::int64_t>(eeprom.size()), variable, index, width);
  if (!start) outside(variable);
  // Little-endian: the loop starts at the highest address, so bytes 34 12 (hex) build 0x12 first
  // and then 0x1234, which is 4660.
  std::uint64_t raw = 0;
  for (std::int64_t i = width - 1; i >= 0; --i)
    raw = (raw << 8) | eeprom[static_cast<std::size_t>(*start + i)];
  // The raw number is unsigned, so a negative result can come only from scale or translate.
  // Translate is added after scaling and is therefore in the variable's final units.
  return static_cast<double>(raw) * variable.scale + variable.translate;
}

std::vector<std::vector<double>> _table_values(const Bytes& eeprom, const EepromVariable& variable) {
  std::vector<std::vector<double>> rows;
  // Skip is a gap between rows counted in elements: 10 columns and a skip of 2 give a stride of
  // 12, so row 2 begins at element 24.
  std::int64_t stride;
  if (__builtin_add_overflow(variable.cols, variable.skip, &stride)) outside(variable);
  if (variable.rows <= 0) return rows;
  std::int64_t row_bytes = 1;  // a row without cells still costs room
  if (variable.cols > 0) {
    // The elements read lie between these two (rows may overlap when skip
    // is negative); an overflow means an element beyond any image.
    const std::int64_t width = element_width(variable);
    // last_row is the index of the last row's first cell. Three rows of 10 with stride 12 give
    // last_row 24 and last 33. With 4 columns and skip -6 the stride is -2, so last_row is -4 and
    // the range runs from -4 to 3.
    std::int64_t last_row;
    std::int64_t last;
    if (__builtin_mul_overflow(variable.rows - 1, stride, &last_row) ||
        __builtin_add_overflow(std::max<std::int64_t>(0, last_row), variable.cols - 1, &last))
      outside(variable);
    const std::int64_t first = std::min<std::int64_t>(0, last_row);
    check_elements(eeprom, variable, first, last);
    row_bytes = variable.cols * width;  // one row's elements lie inside: no overflow
  }
  // With every element inside, the table outgrows the image only when its
  // rows overlap or hold no cells: refused before the rows are made.
  std::int64_t bytes;
  // Counts the cells to be returned, not the distinct bytes touched. Three rows of 4 one-byte
  // cells with stride 2 touch 8 bytes but count as 12, so a 10-byte image is refused.
  if (__builtin_mul_overflow(variable.rows, row_bytes, &bytes) ||
      bytes > static_cast<std::int64_t>(eeprom.size())) {
    throw InvalidValueError(variable.name + " is larger than the EEPROM image");
  }
  rows.reserve(static_cast<std::size_t>(variable.rows));
  for (std::int64_t r = 0; r < variable.rows; ++r) {
    std::vector<double> row;
    // Without the clamp a negative column count would become a huge unsigned size; with it the row
    // just stays empty.
    row.reserve(static_cast<std::size_t>(std::max<std::int64_t>(variable.cols, 0)));
    for (std::int64_t c = 0; c < variable.cols; ++c)
      row.push_back(_read_value(eeprom, variable, r * stride + c));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<double> _linear_values(const Bytes& eeprom, const EepromVariable& variable) {
  // A nonzero elements count wins; otherwise size 20 with element_size 2 gives 10, and a remainder
  // is dropped. A negative count ends as an empty list below.
  std::int64_t count = variable.elements != 0
                           ? variable.elements
                           : variable.size / std::max<std::int64_t>(variable.element_size, 1);
  std::vector<double> values;
  if (count <= 0) return values;
  // Every element is read: the last one inside means all are, and the
  // values take no more room than the image.
  check_elements(eeprom, variable, 0, count - 1);
  values.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) values.push_back(_read_value(eeprom, variable, i));
  return values;
}

std::vector<double> _axis_values(const Bytes& eeprom, const EcmDefinitionDatabase& db,
                                 const std::string& ecm_id, const std::optional<std::string>& axis_name,
                                 std::int64_t expected) {
  // An axis that is unnamed or unknown to the definitions gives an empty list, so the table
  // survives without it. An axis that is known but lies outside the image still throws, because
  // _linear_values runs outside the try.
  if (!axis_name || axis_name->empty()) return {};
  std::optional<EepromVariable> axis;
  try {
    axis = db.variable(ecm_id, *axis_name);
  } catch (const LookupError&) {
    return {};
  }
  std::vector<double> values = _linear_values(eeprom, *axis);
  // Expected is the table's row or column count. A longer axis loses its tail, so 13 values for 12
  // columns keep the first 12; a shorter one is returned as it is, without padding.
  if (expected < 0) expected = 0;
  if (values.size() > static_cast<std::size_t>(expected)) values.resize(static_cast<std::size_t>(expected));
  return values;
}

std::string _axis_units(const EcmDefinitionDatabase& db, const std::string& ecm_id,
                        const std::optional<std::string>& axis_name, const std::string& fallback) {
  // The fallback covers three cases: no axis name, a name the definitions lack, and an axis whose
  // units text is empty.
  if (!axis_name || axis_name->empty()) return fallback;
  try {
    std::string units = db.variable(ecm_id, *axis_name).units;
    return units.empty() ? fallback : units;
  } catch (const LookupError&) {
    return fallback;
  }
}

std::tuple<std::vector<std::vector<double>>, std::vector<double>, std::vector<double>>
_normalize_map_orientation(std::vector<std::vector<double>> values, std::vector<double> row_axis,
                           std::vector<double> col_axis) {
  // Just the two ends are compared, so an axis with equal ends or fewer than two values stays put.
  // Column axis 3000, 1000 over a row 7, 9 becomes 1000, 3000 over 9, 7: each cell keeps its
  // breakpoint.
  if (col_axis.size() > 1 && col_axis.front() > col_axis.back()) {
    std::reverse(col_axis.begin(), col_axis.end());
    for (auto& row : values) std::reverse(row.begin(), row.end());
  }
  if (row_axis.size() > 1 && row_axis.front() > row_axis.back()) {
    std::reverse(row_axis.begin(), row_axis.end());
    std::reverse(values.begin(), values.end());
  }
  return {std::move(values), std::move(row_axis), std::move(col_axis)};
}

MapSet extract_eeprom_maps(const Bytes& eeprom, const std::string& ecm_id, const EcmDefinitionDatabase* db,
                           const std::vector<std::string>& map_names) {
  // Declared at function scope because db may point into it until the return; it stays empty when
  // the caller brings a database.
  std::optional<EcmDefinitionDatabase> own_db;
  if (db == nullptr) db = &own_db.emplace();
  const std::string family = ecm_id.empty() ? _detect_ecm_id(*db, eeprom.size()) : ecm_id;
  MapSet result;
  for (const std::string& name : map_names) {
    std::optional<EepromVariable> variable;
    try {
      variable = db->variable(family, name);
    } catch (const LookupError&) {
      continue;
    }
    auto values = _table_values(eeprom, *variable);
    // The y axis runs along the rows and the x axis along the columns; swapping them would cut
    // each axis to the wrong count.
    auto row_axis = _axis_values(eeprom, *db, family, variable->yaxis, variable->rows);
    auto col_axis = _axis_values(eeprom, *db, family, variable->xaxis, variable->cols);
    std::tie(values, row_axis, col_axis) =
        _normalize_map_orientation(std::move(values), std::move(row_axis), std::move(col_axis));
    std::string row_units = _axis_units(*db, family, variable->yaxis, "Load");
    std::string col_units = _axis_units(*db, family, variable->xaxis, "RPM");
    // A variable without an entry in MAP_FILE_NAMES is stored under its own name, while
    // Tab_Fuel_Front, for one, becomes veBins1.
    std::string map_name = name;
    for (const auto& [variable_name, file_name] : MAP_FILE_NAMES) {
      if (variable_name == name) map_name = file_name;
    }
    result.set(map_name, MapData{map_name, std::move(values), std::move(row_axis), std::move(col_axis),
                                 std::move(row_units), std::move(col_units), variable->units});
  }
  return result;
}

MapFileData load_eeprom_maps(const std::filesystem::path& path, const std::string& ecm_id,
                             const EcmDefinitionDatabase* db) {
  std::optional<EcmDefinitionDatabase> own_db;
  if (db == nullptr) db = &own_db.emplace();
  // The family first: an id the definitions lack fails here, naming it,
  // instead of yielding a dump without maps.
  std::optional<EepromInfo> family;
  if (!ecm_id.empty()) family = db->eeprom_info(ecm_id);
  // Both sizes of each family count towards the limit, so a dump of the larger form is not refused
  // as too big.
  std::int64_t largest = 0;
  for (const EepromInfo& info : db->eeprom_infos()) largest = std::max({largest, info.size, info.xsize});

  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw IoError("Cannot read " + path.string() + ": it is a folder");
  // Sized before it is read, so a huge file is refused at once.
  const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
  // When the size cannot be determined, ec is set and this check is skipped; the bounded read
  // below then enforces the limit.
  if (!ec && file_size > static_cast<std::uintmax_t>(largest))
    throw InvalidValueError(_dump_size_message(path, std::to_string(file_size), family, largest));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("Cannot open " + path.string() + ": " + std::strerror(errno));
  // Never more than the largest EEPROM and one byte, whatever the file system
  // said: a device or a growing file cannot make the read endless.
  Bytes image(static_cast<std::size_t>(largest) + 1);
  in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is normal here as the buffer
  // has a spare byte. So only the bad bit counts as a failure, and gcount gives the real size.
  if (in.bad()) throw IoError("Cannot read " + path.string());
  image.resize(static_cast<std::size_t>(in.gcount()));
  if (image.size() > static_cast<std::size_t>(largest))
    throw InvalidValueError(_dump_size_message(path, "more than " + std::to_string(largest), family, largest));
  // The smaller of the two sizes is the floor: with 1000 and 1200, a file of 1000 bytes passes and
  // one of 999 fails. Without a family the size is left to _detect_ecm_id.
  if (family && static_cast<std::int64_t>(image.size()) < std::min(family->size, family->xsize))
    throw InvalidValueError(_dump_size_message(path, std::to_string(image.size()), family, largest));
  MapFileData data;
  data.path = path;
  data.maps = extract_eeprom_maps(image, ecm_id, db);
  return data;
}

// The file's size comes as text because the caller may know only a lower bound, such as "more than
// 4096".
std::string _dump_size_message(const std::filesystem::path& path, const std::string& file_bytes,
                               const std::optional<EepromInfo>& family, std::int64_t largest) {
  std::string text = path.filename().string() + " is " + file_bytes + " bytes, but ";
  if (!family) return text + "no ECM type has an EEPROM larger than " + std::to_string(largest) + " bytes.";
  text += "an EEPROM of ECM type " + family->ecm_id + " (" + family->ecm_type + ") has " +
          std::to_string(family->size) + " bytes";
  if (family->xsize != family->size) text += " (" + std::to_string(family->xsize) + " as a full image)";
  return text + ".";
}

}  // namespace tracemill
