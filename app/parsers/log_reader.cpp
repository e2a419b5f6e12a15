// The log reader: the title and header rows, then the samples on one thread
// or, for a large log, on every processor.
#include "app/parsers.h"

#include "app/errors.h"
#include "app/parsers/file_bytes.h"
#include "app/parsers/log_columns.h"
#include "app/parsers/log_parallel.h"
#include "app/parsers/log_rows.h"
#include "app/parsers/parallel_crew.h"
#include "app/text.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tracemill {

using namespace parsers;

std::pair<std::vector<std::string>, std::map<std::string, std::string>> unique_headers(
    const std::vector<std::string>& headers) {
  std::vector<std::string> names;
  std::map<std::string, std::string> original;
  std::unordered_map<std::string, long long> counts;
  std::unordered_set<std::string> used;
  names.reserve(headers.size());
  for (const std::string& cell : headers) {
    std::string name(strip_unicode_space(cell));
    if (name.empty()) name = "unnamed";
    long long& n = counts[name];
    ++n;
    std::string unique = n == 1 ? name : name + " " + std::to_string(n);
    // Numbering can meet a name another column already has (A, A 2, A):
    // count on until the name is free.
    while (used.count(unique)) unique = name + " " + std::to_string(++n);
    used.insert(unique);
    original[unique] = name;
    names.push_back(std::move(unique));
  }
  return {std::move(names), std::move(original)};
}

namespace {

unsigned parse_threads_for_tests = 0;
thread_local unsigned threads_of_last_parse = 0;

Columns read_on_one_thread(const std::filesystem::path& path, Stream& in, std::size_t ncols, bool wide,
                           std::size_t budget) {
  // Reserving from a guess avoids regrowing; a guess too small costs a
  // regrowth. The room is made resident only as far as the rows already in
  // the buffer, then up to the guess in steps that double it as the column
  // fills: a guess too large (rows that turn out short, a sparse file) costs
  // address space but no memory.
  const std::size_t row_bytes = ncols * sizeof(double);
  const Stream::RowGuess guess = in.estimate_rows(ncols);
  const std::size_t expected_rows = std::min(guess.total, budget / 2 / row_bytes);
  Columns columns(ncols);
  std::vector<std::size_t> resident(ncols, std::min(guess.here, expected_rows));
  for (std::size_t i = 0; i < ncols; ++i) {
    columns[i].reserve(expected_rows + expected_rows / 32 + 16);
    make_resident(columns[i], 0, resident[i]);
  }

  // A log that the buffer holds whole has its rows counted already.
  RowBlock block(ncols, true, wide, in.eof() ? guess.total : std::numeric_limits<std::size_t>::max());
  std::size_t rows_kept = 0;
  auto flush = [&] {
    const std::size_t filled = block.filled;
    rows_kept += filled;
    if (rows_kept > budget / row_bytes) throw_out_of_memory(path);
    for (std::size_t i = 0; i < ncols; ++i) {
      double* values = block.values.get() + i * block.block_rows;
      divide(values, values + block.den_offset, filled);
      std::vector<double>& column = columns[i];
      const std::size_t size = column.size() + filled;
      // Within the guess the column never moves; past it, pages are faulted
      // in as they are written.
      if (size > resident[i] && size <= expected_rows) {
        const std::size_t to = std::min(expected_rows, std::max(size, 2 * resident[i]));
        make_resident(column, resident[i], to);
        resident[i] = to;
      }
      column.insert(column.end(), values, values + filled);
    }
    block.filled = 0;
  };
  read_rows<true>(in, block, std::numeric_limits<std::size_t>::max(), flush);
  flush();
  return columns;
}

LogData read_msl(const std::filesystem::path& path) {
  threads_of_last_parse = 1;
  Stream in(path);
  in.more();
  while (!in.eof() && in.data_end() - in.begin() < 3) in.more();
  if (std::string_view(in.begin(), static_cast<std::size_t>(in.data_end() - in.begin())).substr(0, 3) ==
      "\xEF\xBB\xBF")
    in.consume_to(in.begin() + 3);

  // Title line, then the header row (an empty line counts as a row here).
  // Invalid UTF-8 only matters for the header texts: a replaced byte in a
  // sample cell makes it no number either way, and no replacement can swallow
  // a tab, quote or line end.
  auto text_row = [&](std::vector<std::string>& cells) -> bool {
    while (true) {
      const char* p = in.begin();
      if (p == in.data_end() && in.eof()) return false;
      const char* end = in.limit();
      if (p < end) {
        bool ran_out = false;
        cells = read_text_row(p, end, ran_out);
        if (!ran_out || in.eof()) {
          in.consume_to(p);
          return true;
        }
      }
      in.more();
    }
  };
  std::vector<std::string> header;
  if (!text_row(header)) throw InvalidValueError("Log File has no header row");
  header.clear();
  if (!text_row(header)) throw InvalidValueError("Log File has no header row");
  for (auto& h : header)
    if (!is_valid_utf8(h)) h = sanitize_utf8(h);

  auto [names, original] = unique_headers(header);
  const std::size_t ncols = names.size();
  std::size_t time_index = ncols;
  for (std::size_t i = 0; i < ncols; ++i) {
    if (names[i] == "Time") {
      time_index = i;
      break;
    }
  }
  if (time_index == ncols) throw InvalidValueError("Log File does not contain a Time channel");

  const std::size_t budget = memory_budget();
  const bool wide = use_wide_cells();
  const unsigned threads = parse_threads_for_tests ? parse_threads_for_tests : processor_count();
  std::optional<Columns> parallel;
  if (threads > 1) parallel = read_in_parallel(path, in, ncols, wide, budget, threads, threads_of_last_parse);
  Columns columns = parallel ? std::move(*parallel) : read_on_one_thread(path, in, ncols, wide, budget);

  LogData log;
  log.path = path;
  for (auto& c : columns) release_unused(c);
  log.time = std::move(columns[time_index]);
  for (std::size_t i = 0; i < ncols; ++i) {
    if (i == time_index) continue;
    log.channels.set(names[i], std::move(columns[i]));
  }
  original.erase("Time");
  log.original_names = std::move(original);
  return log;
}

}  // namespace

void _set_parse_threads(unsigned threads) { parse_threads_for_tests = threads; }

unsigned _threads_of_last_parse() { return threads_of_last_parse; }

LogData parse_msl(const std::filesystem::path& path) { return read_reporting(path, read_msl); }

}  // namespace tracemill
