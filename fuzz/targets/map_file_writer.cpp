// The map-file writer: the input read as a map file, written back in both
// forms (generated, and with the input itself as the template), and the
// written file read again. Both must read back as the maps that were
// written, to the precision of the writer's number text.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/action_modules/files.h"
#include "app/parsers.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

namespace {

namespace fs = std::filesystem;

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// What `value` reads back as once written; fails when the text loses more
// than its 6 significant digits (whole values and non-finite ones exactly).
double as_written(double value) {
  const std::string text = FileActions::_format_map_file_value(value);
  const std::vector<double> read = _numbers(text);
  if (read.size() != 1) fuzz::fail("the value text \"" + text + "\" is not one number");
  const double back = read.front();
  const bool exact = !std::isfinite(value) || std::trunc(value) == value;
  const bool kept = exact ? same(back, value) || (value == 0.0 && back == 0.0)
                          : std::fabs(back - value) <= 5e-6 * std::fabs(value) * (1 + 1e-9);
  if (!kept) fuzz::fail("the value text \"" + text + "\" does not keep its value");
  return back;
}

std::vector<double> written(const std::vector<double>& values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (double value : values) out.push_back(as_written(value));
  return out;
}

void expect_numbers(const std::string& what, const std::vector<double>& expected,
                    const std::vector<double>& read) {
  if (expected.size() != read.size())
    fuzz::fail(what + ": " + std::to_string(read.size()) + " values read back instead of " +
               std::to_string(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!same(expected[i], read[i])) fuzz::fail(what + ": value " + std::to_string(i) + " changed");
}

void expect_text(const std::string& what, const std::string& expected, const std::string& read) {
  if (expected != read) fuzz::fail(what + " reads back as \"" + read + "\" instead of \"" + expected + "\"");
}

// A map as it should read back: the table and, when known, its axes.
struct Expected {
  const MapData* map;
  std::vector<double> row_bins, col_bins;
  std::string row_units, col_units;
  bool check_axes;
};

void expect_maps(const char* form, const std::vector<Expected>& expected, const MapFileData& read) {
  const std::string prefix = std::string(form) + " form: ";
  if (read.maps.size() != expected.size())
    fuzz::fail(prefix + std::to_string(read.maps.size()) + " maps read back instead of " +
               std::to_string(expected.size()));
  auto it = read.maps.begin();
  for (const Expected& want : expected) {
    const auto& [name, got] = *it++;
    const std::string what = prefix + "map \"" + want.map->name + "\"";
    expect_text(prefix + "a map name", want.map->name, name);
    if (got.values.size() != want.map->values.size())
      fuzz::fail(what + ": " + std::to_string(got.values.size()) + " rows read back instead of " +
                 std::to_string(want.map->values.size()));
    for (std::size_t r = 0; r < got.values.size(); ++r)
      expect_numbers(what + " row " + std::to_string(r), written(want.map->values[r]), got.values[r]);
    expect_text(what + " units", want.map->units, got.units);
    if (!want.check_axes) continue;
    expect_numbers(what + " row bins", want.row_bins, got.row_bins);
    expect_numbers(what + " column bins", want.col_bins, got.col_bins);
    expect_text(what + " row units", want.row_units, got.row_units);
    expect_text(what + " column units", want.col_units, got.col_units);
  }
}

MapFileData read_back(const char* form, const fs::path& path) {
  try {
    return parse_msq(path);
  } catch (const Error& e) {
    fuzz::fail(std::string(form) + " form does not read back: " + e.what());
  }
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The generated form: the four standard tables that have a first row of at
// least two values (a shorter one is written with fewer than two columns and
// is no map when read). Each table's own axes stand right before it, numbered
// by its position; the reader tries the axes numbered like the digit of the
// table's name first, so the bins it gets follow that rule.
void check_generated(const MapFileData& original, const fs::path& scratch) {
  MapFileData source{scratch.parent_path() / "map_file_writer_dump.bin", original.maps};
  const fs::path destination = scratch.parent_path() / "map_file_writer_generated.msq";
  _write_map_file(destination, _generated_map_file_text(source));
  const MapFileData read = read_back("generated", destination);

  std::vector<const MapData*> tables;
  for (const char* name : {"veBins1", "veBins2", "advTable1", "advTable2"})
    if (const MapData* map = original.maps.find(name)) tables.push_back(map);
  auto axis = [&](std::size_t index, std::size_t count, bool rows) -> const MapData* {
    auto bins = [&](const MapData* map) { return rows ? map->row_bins.size() : map->col_bins.size(); };
    const std::size_t digit = static_cast<std::size_t>(tables[index]->name.back() - '0');
    if (digit <= tables.size() && bins(tables[digit - 1]) == count) return tables[digit - 1];
    for (std::size_t j = index + 1; j-- > 0;)
      if (bins(tables[j]) == count) return tables[j];
    return nullptr;
  };
  std::vector<Expected> expected;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const MapData& map = *tables[i];
    const std::size_t cols = map.values.empty() ? 0 : map.values.front().size();
    if (map.values.size() < 2 || cols < 2) continue;
    const MapData* row_axis = axis(i, map.values.size(), true);
    const MapData* col_axis = axis(i, cols, false);
    expected.push_back({&map, row_axis ? written(row_axis->row_bins) : std::vector<double>(),
                        col_axis ? written(col_axis->col_bins) : std::vector<double>(),
                        row_axis ? row_axis->row_units : "TPS", col_axis ? col_axis->col_units : "RPM",
                        true});
  }
  expect_maps("generated", expected, read);
}

// The template form, written over the template itself: every map again, in
// its place, with its values as written; the axes stay as read unless an axis
// constant is itself a map (then its text is that map's values).
void check_template(const MapFileData& original, const fs::path& source) {
  const std::string bytes = _map_file_template_text(source, original.maps);
  _write_map_file(source, bytes);

  // The reader refuses more rows in all than the file has bytes; the
  // template's comments, declarations and number texts may be longer than
  // what is written for them.
  std::size_t rows = 0;
  for (const auto& [name, map] : original.maps) rows += map.values.size();
  if (rows > bytes.size()) {
    try {
      parse_msq(source);
    } catch (const InvalidValueError&) {
      return;
    }
    fuzz::fail("template form: more rows than bytes read back without an error");
  }

  const MapFileData read = read_back("template", source);
  bool axes_replaced = false;
  for (const auto& [name, map] : original.maps)
    axes_replaced = axes_replaced || starts_with(name, "tpsBins") || starts_with(name, "rpmBins");
  // Axis constants are not rewritten, so their values read back exactly.
  std::vector<Expected> expected;
  for (const auto& [name, map] : original.maps)
    expected.push_back({&map, map.row_bins, map.col_bins, map.row_units, map.col_units, !axes_replaced});
  expect_maps("template", expected, read);
}

}  // namespace

TRACEMILL_FUZZ_TARGET(map_file_writer) {
  const fs::path source = fuzz::input_file("map_file_writer.msq", data, size);
  MapFileData original;
  try {
    original = parse_msq(source);
  } catch (const Error&) {
    // The template is read again at save time and may have changed on disk
    // since it was loaded: the writer reads what the reader refused too.
    MapSet maps;
    maps.set("veBins1", MapData{"veBins1", {{1.5, 2}, {3, NAN}}, {}, {}, "", "", ""});
    maps.set("", MapData{"", {{-1, 1e300}}, {}, {}, "", "", ""});
    fuzz::expect_own_errors([&] { (void)_map_file_template_text(source, maps); });
    return;
  }
  check_generated(original, source);
  check_template(original, source);
}
