// The map-file reader: constants read from the XML, then each map paired
// with its axes.
#include "app/parsers.h"

#include "app/errors.h"
#include "app/parsers/file_bytes.h"
#include "app/text.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

namespace tracemill {

using parsers::FileBytes;
using parsers::read_whole_file;

namespace {

// Calls f(piece) for every run of non-white-space code points.
template <typename F>
void for_each_piece(std::string_view text, F&& f) {
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    char32_t c;
    std::size_t n = decode_utf8(text, i, c);
    bool space = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : is_unicode_space(c);
    if (space) {
      if (start != std::string_view::npos) f(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) f(text.substr(start));
}

// The integer rule of rows and cols: an empty attribute is 0; otherwise white
// space around, a sign, digits of any script with single underscores between.
std::optional<long long> parse_integer_attribute(std::string_view text) {
  if (text.empty()) return 0;
  std::u32string cps = utf8_to_u32(strip_unicode_space(text));
  std::size_t i = 0;
  bool negative = false;
  if (i < cps.size() && (cps[i] == U'+' || cps[i] == U'-')) negative = cps[i++] == U'-';
  if (i == cps.size()) return std::nullopt;
  // Saturate: such a count can only mean "no map" or an absurd size, refused later.
  constexpr long long LIMIT = std::numeric_limits<long long>::max() / 10 - 10;
  long long value = 0;
  bool prev_digit = false;
  for (; i < cps.size(); ++i) {
    int d = decimal_digit_value(cps[i]);
    if (d >= 0) {
      value = value >= LIMIT ? LIMIT : value * 10 + d;
      prev_digit = true;
    } else if (cps[i] == U'_' && prev_digit && i + 1 < cps.size() && decimal_digit_value(cps[i + 1]) >= 0) {
      prev_digit = false;
    } else {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// Far beyond any real table; keeps a corrupt rows attribute from exhausting memory.
constexpr long long MAX_MAP_ROWS = 1'000'000;

struct Constant {
  long long rows = 0;
  long long cols = 0;
  std::string units;
  std::vector<double> values;
};

std::string to_utf8(QStringView s) { return s.toString().toStdString(); }

}  // namespace

std::vector<double> _numbers(std::string_view text) {
  std::vector<double> out;
  for_each_piece(text, [&](std::string_view piece) {
    auto v = parse_number_form(piece);
    if (!v) throw InvalidValueError("Map file value is not a number: " + quoted_excerpt(piece));
    out.push_back(*v);
  });
  return out;
}

std::vector<std::vector<double>> _matrix(const std::vector<double>& values, long long rows, long long cols) {
  std::vector<std::vector<double>> out;
  if (rows <= 0) return out;
  out.resize(static_cast<std::size_t>(rows));
  const std::size_t size = values.size();
  const std::size_t width = cols > 0 ? static_cast<std::size_t>(cols) : 0;
  if (width == 0) return out;
  for (std::size_t r = 0; r < out.size(); ++r) {
    if (r > size / width) break;  // also guards r * width against overflow
    std::size_t begin = r * width;
    if (begin >= size) break;
    std::size_t stop = size - begin < width ? size : begin + width;
    out[r].assign(values.begin() + static_cast<std::ptrdiff_t>(begin),
                  values.begin() + static_cast<std::ptrdiff_t>(stop));
  }
  return out;
}

std::string _suffix(std::string_view name) {
  std::u32string cps = utf8_to_u32(name);
  std::size_t i = cps.size();
  while (i > 0 && decimal_digit_value(cps[i - 1]) >= 0) --i;
  return u32_to_utf8(std::u32string_view(cps).substr(i));
}

namespace {

MapFileData read_msq(const std::filesystem::path& path) {
  FileBytes bytes = read_whole_file(path);
  const std::size_t file_size = bytes.size;
  QXmlStreamReader xml(QByteArray::fromRawData(bytes.data.get(), static_cast<qsizetype>(bytes.size)));

  struct Open {
    int constant = -1;  // index into `elements`, or -1 for another element
    bool had_child = false;
  };
  struct Element {
    std::string name;
    Constant record;
    std::string rows_text, cols_text;
    std::string text;
  };
  std::vector<Element> elements;  // constant elements in document order
  std::vector<Open> stack;

  while (!xml.atEnd()) {
    QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (!stack.empty()) stack.back().had_child = true;
      Open open;
      if (!stack.empty() && xml.name() == u"constant") {
        Element e;
        for (const QXmlStreamAttribute& a : xml.attributes()) {
          if (!a.namespaceUri().isEmpty()) continue;
          if (a.name() == u"name")
            e.name = to_utf8(a.value());
          else if (a.name() == u"rows")
            e.rows_text = to_utf8(a.value());
          else if (a.name() == u"cols")
            e.cols_text = to_utf8(a.value());
          else if (a.name() == u"units")
            e.record.units = to_utf8(a.value());
        }
        open.constant = static_cast<int>(elements.size());
        elements.push_back(std::move(e));
      }
      stack.push_back(open);
    } else if (token == QXmlStreamReader::EndElement) {
      stack.pop_back();
    } else if (token == QXmlStreamReader::Characters) {
      if (!stack.empty() && stack.back().constant >= 0 && !stack.back().had_child)
        elements[static_cast<std::size_t>(stack.back().constant)].text += to_utf8(xml.text());
    } else if (token == QXmlStreamReader::DTD && !xml.entityDeclarations().isEmpty()) {
      // The XML reader bounds each entity, not the whole document: a few
      // declarations can make a small file expand beyond memory. Map files
      // need only the predefined entities and character references.
      throw InvalidValueError("Map file declares XML entities, which map files do not use: line " +
                              std::to_string(xml.lineNumber()) + ", column " +
                              std::to_string(xml.columnNumber()));
    }
  }
  if (xml.hasError()) {
    throw InvalidValueError(xml.errorString().toStdString() + ": line " + std::to_string(xml.lineNumber()) +
                            ", column " + std::to_string(xml.columnNumber()));
  }
  bytes = FileBytes();

  std::unordered_map<std::string, Constant> constants;
  std::vector<std::string> ordered_names;
  ordered_names.reserve(elements.size());
  for (Element& e : elements) {
    ordered_names.push_back(e.name);
    auto bad_count = [&](const char* attribute, const std::string& value) {
      return InvalidValueError("Map file constant " + quoted_excerpt(e.name) + " has an invalid " +
                               attribute + " attribute: " + quoted_excerpt(value));
    };
    auto rows = parse_integer_attribute(e.rows_text);
    if (!rows) throw bad_count("rows", e.rows_text);
    auto cols = parse_integer_attribute(e.cols_text);
    if (!cols) throw bad_count("cols", e.cols_text);
    e.record.rows = *rows;
    e.record.cols = *cols;
    e.record.values = _numbers(e.text);
    constants[e.name] = std::move(e.record);
  }
  elements = {};

  // Every build of a repeated name uses the record of its last element and
  // replaces the one before, keeping the first one's place: only the build
  // at the last position counts, so it is the only one made.
  struct Name {
    std::size_t first, last;
    const Constant* record;
  };
  std::unordered_map<std::string_view, Name> names;
  names.reserve(ordered_names.size());
  for (std::size_t pos = 0; pos < ordered_names.size(); ++pos) {
    auto [it, added] = names.try_emplace(ordered_names[pos], Name{pos, pos, nullptr});
    it->second.last = pos;
    if (added) it->second.record = &constants.at(ordered_names[pos]);
  }

  // The positions of the axis candidates by their rows attribute, ascending,
  // so that the nearest one before a map is a binary search away.
  using Candidates = std::unordered_map<long long, std::vector<std::size_t>>;
  auto index_prefix = [&](std::string_view prefix) {
    Candidates found;
    for (std::size_t pos = 0; pos < ordered_names.size(); ++pos) {
      const std::string& name = ordered_names[pos];
      if (name.rfind(prefix, 0) == 0) found[names.at(name).record->rows].push_back(pos);
    }
    return found;
  };
  const Candidates row_candidates = index_prefix("tpsBins");
  const Candidates col_candidates = index_prefix("rpmBins");
  auto previous_axis = [&](const Candidates& candidates, std::size_t map_position,
                           long long expected_rows) -> const Constant* {
    auto it = candidates.find(expected_rows);
    if (it == candidates.end()) return nullptr;
    const std::vector<std::size_t>& positions = it->second;
    auto after = std::lower_bound(positions.begin(), positions.end(), map_position);
    if (after == positions.begin()) return nullptr;
    return names.at(ordered_names[*(after - 1)]).record;
  };

  // Rows beyond the numbers cost memory but no bytes of the file: the rows
  // of all maps together may not outnumber the file's bytes.
  std::size_t total_rows = 0;
  MapFileData result;
  result.path = path;
  for (std::size_t pos = 0; pos < ordered_names.size(); ++pos) {
    const std::string& name = ordered_names[pos];
    const Name& entry = names.at(name);
    if (entry.first != pos) continue;
    const Constant& record = *entry.record;
    if (record.rows <= 1 || record.cols <= 1) continue;
    if (record.rows > MAX_MAP_ROWS) {
      throw InvalidValueError("Map file constant " + quoted_excerpt(name) +
                              " has too many rows: " + std::to_string(record.rows));
    }
    total_rows += static_cast<std::size_t>(record.rows);
    if (total_rows > file_size) {
      throw InvalidValueError("Map file constant " + quoted_excerpt(name) + " has more rows (" +
                              std::to_string(record.rows) + ") than the file can hold");
    }
    const std::string suffix = _suffix(name);
    auto axis = [&](const std::string& prefix, const Candidates& candidates,
                    long long count) -> const Constant* {
      auto it = constants.find(prefix + suffix);
      if (it != constants.end() && static_cast<long long>(it->second.values.size()) == count)
        return &it->second;
      return previous_axis(candidates, entry.last, count);
    };
    const Constant* row_axis = axis("tpsBins", row_candidates, record.rows);
    const Constant* col_axis = axis("rpmBins", col_candidates, record.cols);
    MapData map;
    map.name = name;
    map.values = _matrix(record.values, record.rows, record.cols);
    if (row_axis) map.row_bins = row_axis->values;
    if (col_axis) map.col_bins = col_axis->values;
    map.row_units = row_axis ? row_axis->units : "TPS";
    map.col_units = col_axis ? col_axis->units : "RPM";
    map.units = record.units;
    // Names are distinct here: no search for an earlier map of the name.
    result.maps._append_new(name, std::move(map));
  }
  return result;
}

}  // namespace

MapFileData parse_msq(const std::filesystem::path& path) { return parsers::read_reporting(path, read_msq); }

}  // namespace tracemill
