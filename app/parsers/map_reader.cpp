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
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

// The distinct names among many, each numbered in the order it first comes.
// Open addressing in one flat array: with a node per name, each lookup
// would miss the cache a few times over once the names outgrow it.
class NameNumbers {
 public:
  // The number of `name`, a new one when it is new.
  std::size_t number(std::string&& name, bool& added) {
    if (2 * (names_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.number == EMPTY) {
        slot = Slot{hash, names_.size()};
        names_.push_back(std::move(name));
        added = true;
        return slot.number;
      }
      if (slot.hash == hash && names_[slot.number] == name) {
        added = false;
        return slot.number;
      }
    }
  }
  const std::string& name(std::size_t number) const { return names_[number]; }
  std::vector<std::string> take_names() { return std::move(names_); }

 private:
  static constexpr std::size_t EMPTY = std::numeric_limits<std::size_t>::max();
  struct Slot {
    std::size_t hash, number;
  };
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()), Slot{0, EMPTY});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == EMPTY) continue;
      std::size_t i = slot.hash & mask_;
      while (slots_[i].number != EMPTY) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::vector<std::string> names_;
};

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

  // Each distinct name gets a number in the order of its first element,
  // and its record lives in a vector at that number; every constant's record
  // is built as soon as its text is complete. Keeping every element until
  // the document ends, and looking names up at every step, took memory and
  // cache misses that grew the time per constant with the file.
  struct Name {
    Constant record;   // of the name's last element
    std::size_t last;  // the position of its last element
  };
  std::vector<Name> distinct;
  std::vector<std::size_t> id_at;  // the number of the name at each position
  NameNumbers numbers;
  // The first constant that cannot be read, in document order. It fails the
  // read unless the XML does, which is only known at its end.
  std::exception_ptr bad_constant;

  struct Open {
    bool constant = false;
    bool had_child = false;
  };
  std::vector<Open> stack;
  // The text of the innermost open constant, until its first child or its end.
  std::string text;
  std::size_t text_of = 0;  // its name's number
  auto finish_text = [&] {
    if (!bad_constant) {
      try {
        distinct[text_of].record.values = _numbers(text);
      } catch (const InvalidValueError&) {
        bad_constant = std::current_exception();
      }
    }
    text.clear();
  };

  while (!xml.atEnd()) {
    QXmlStreamReader::TokenType token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (!stack.empty()) {
        if (stack.back().constant && !stack.back().had_child) finish_text();
        stack.back().had_child = true;
      }
      Open open;
      if (!stack.empty() && xml.name() == u"constant") {
        std::string name, rows_text, cols_text, units;
        for (const QXmlStreamAttribute& a : xml.attributes()) {
          if (!a.namespaceUri().isEmpty()) continue;
          if (a.name() == u"name")
            name = to_utf8(a.value());
          else if (a.name() == u"rows")
            rows_text = to_utf8(a.value());
          else if (a.name() == u"cols")
            cols_text = to_utf8(a.value());
          else if (a.name() == u"units")
            units = to_utf8(a.value());
        }
        const std::size_t pos = id_at.size();
        bool added = false;
        const std::size_t id = numbers.number(std::move(name), added);
        if (added) distinct.push_back(Name{{}, pos});
        distinct[id].last = pos;
        id_at.push_back(id);
        if (!bad_constant) {
          auto bad_count = [&](const char* attribute, const std::string& value) {
            bad_constant = std::make_exception_ptr(
                InvalidValueError("Map file constant " + quoted_excerpt(numbers.name(id)) +
                                  " has an invalid " + attribute + " attribute: " + quoted_excerpt(value)));
          };
          auto rows = parse_integer_attribute(rows_text);
          auto cols = rows ? parse_integer_attribute(cols_text) : std::nullopt;
          if (!rows) {
            bad_count("rows", rows_text);
          } else if (!cols) {
            bad_count("cols", cols_text);
          } else {
            // A later element of a name replaces the record of the earlier one.
            distinct[id].record = Constant{*rows, *cols, std::move(units), {}};
          }
        }
        open.constant = true;
        text_of = id;
      }
      stack.push_back(open);
    } else if (token == QXmlStreamReader::EndElement) {
      if (stack.back().constant && !stack.back().had_child) finish_text();
      stack.pop_back();
    } else if (token == QXmlStreamReader::Characters) {
      if (!stack.empty() && stack.back().constant && !stack.back().had_child) text += to_utf8(xml.text());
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
  if (bad_constant) std::rethrow_exception(bad_constant);
  bytes = FileBytes();
  const std::vector<std::string> names = numbers.take_names();
  auto record_at = [&](std::size_t pos) -> const Constant& { return distinct[id_at[pos]].record; };

  // The positions of the axis candidates by their rows attribute, ascending,
  // so that the nearest one before a map is a binary search away; and the
  // axis constants by name, for the axes named after a map.
  using Candidates = std::unordered_map<long long, std::vector<std::size_t>>;
  Candidates row_candidates, col_candidates;
  std::unordered_map<std::string_view, const Constant*> axes_by_name;
  for (std::size_t pos = 0; pos < id_at.size(); ++pos) {
    const std::string& name = names[id_at[pos]];
    const bool row = name.rfind("tpsBins", 0) == 0, col = !row && name.rfind("rpmBins", 0) == 0;
    if (!row && !col) continue;
    const Constant& record = distinct[id_at[pos]].record;
    (row ? row_candidates : col_candidates)[record.rows].push_back(pos);
    axes_by_name.emplace(name, &record);
  }
  auto previous_axis = [&](const Candidates& candidates, std::size_t map_position,
                           long long expected_rows) -> const Constant* {
    auto it = candidates.find(expected_rows);
    if (it == candidates.end()) return nullptr;
    const std::vector<std::size_t>& positions = it->second;
    auto after = std::lower_bound(positions.begin(), positions.end(), map_position);
    if (after == positions.begin()) return nullptr;
    return &record_at(*(after - 1));
  };

  // Rows beyond the numbers cost memory but no bytes of the file: the rows
  // of all maps together may not outnumber the file's bytes.
  std::size_t total_rows = 0;
  MapFileData result;
  result.path = path;
  // Every build of a repeated name uses the record of its last element and
  // replaces the one before, keeping the first one's place: only the build
  // at the last position counts, so it is the only one made.
  for (std::size_t id = 0; id < distinct.size(); ++id) {
    const Name& entry = distinct[id];
    const std::string& name = names[id];
    const Constant& record = entry.record;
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
      auto it = axes_by_name.find(prefix + suffix);
      if (it != axes_by_name.end() && static_cast<long long>(it->second->values.size()) == count)
        return it->second;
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
