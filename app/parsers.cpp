#include "app/parsers.h"

#include "app/errors.h"
#include "app/text.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace tracemill {

// ---------------------------------------------------------------- MapSet

bool MapSet::contains(const std::string& name) const { return find(name) != nullptr; }

MapData* MapSet::find(const std::string& name) {
  for (auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

const MapData* MapSet::find(const std::string& name) const {
  for (const auto& e : entries_)
    if (e.first == name) return &e.second;
  return nullptr;
}

void MapSet::set(const std::string& name, MapData map) {
  if (MapData* existing = find(name)) {
    *existing = std::move(map);
    return;
  }
  entries_.emplace_back(name, std::move(map));
}

bool MapSet::erase(const std::string& name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<std::string> MapSet::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

[[noreturn]] void throw_io(const std::filesystem::path& path, int error) {
  throw IoError(std::string(std::strerror(error)) + ": " + path.string());
}

// A file's bytes, in a buffer that is not zero-filled before the read.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

FileBytes read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_io(path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_io(path, errno);
  if (S_ISDIR(st.st_mode)) throw_io(path, EISDIR);
  auto read_some = [&](char* into, std::size_t room) -> std::size_t {
    while (true) {
      ssize_t n = ::read(fd, into, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw_io(path, errno);
    }
  };
  FileBytes out;
  std::size_t capacity =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 1 << 16;
  out.data.reset(new char[capacity]);
  while (true) {
    if (out.size == capacity) {  // the file grew, or is no regular file
      capacity *= 2;
      std::unique_ptr<char[]> bigger(new char[capacity]);
      std::memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
    }
    std::size_t n = read_some(out.data.get() + out.size, capacity - out.size);
    if (n == 0) break;
    out.size += n;
  }
  return out;
}

// ---------------------------------------------------------------- log files

// Bytes that end an unquoted cell.
struct Stops {
  bool table[256] = {};
  constexpr Stops() {
    table[static_cast<unsigned char>('\t')] = true;
    table[static_cast<unsigned char>('\n')] = true;
    table[static_cast<unsigned char>('\r')] = true;
  }
};
constexpr Stops STOPS;

inline bool is_stop(char c) { return STOPS.table[static_cast<unsigned char>(c)]; }

// Exact powers of ten for the fast path below.
constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t POW10_INT[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// Number of leading decimal digits (0-8) among eight bytes, and their bytes
// with '0' taken away (exact for the digit bytes, no borrows between bytes).
inline int leading_digits(std::uint64_t w, std::uint64_t& values) {
  values = w ^ 0x3030303030303030ULL;
  const std::uint64_t high = values & 0xF0F0F0F0F0F0F0F0ULL;
  const std::uint64_t over =
      ((values & 0x0F0F0F0F0F0F0F0FULL) + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL;
  const std::uint64_t not_digit = high | over;
  return not_digit ? __builtin_ctzll(not_digit) >> 3 : 8;
}

// The value of the first k (1-8) digit bytes.
inline std::uint64_t digits_value(std::uint64_t values, int k) {
  std::uint64_t v = values << (64 - 8 * k);  // the first digit becomes the most significant
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
       (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
      32;
  return v;
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Reads one unquoted cell starting at p, returns its value and leaves p on the
// byte that ended it. Plain decimals ("-12.5") are converted here: a mantissa
// below 2^53 and at most 22 fraction digits make one exact division, so the
// result is correctly rounded. Anything else goes to the full number rule.
inline double read_plain_cell(const char*& p, const char* end) {
  const char* start = p;
  const char* q = p;
  bool negative = false;
  if (q < end && *q == '-') {
    negative = true;
    ++q;
  }
  std::uint64_t mantissa = 0;
  int digits = 0, frac = 0;
  if (end - q >= 18) {
    // Eight bytes at a time for the integer and the fraction digits.
    std::uint64_t values;
    int k = leading_digits(load8(q), values);
    if (k < 8) {
      if (k) mantissa = digits_value(values, k);
      digits = k;
      q += k;
      if (*q == '.') {
        ++q;
        int f = leading_digits(load8(q), values);
        if (f < 8) {
          if (f) mantissa = mantissa * POW10_INT[f] + digits_value(values, f);
          digits += f;
          frac = f;
          q += f;
        } else {
          q = end;  // too long for this path
        }
      }
      if (q < end && is_stop(*q) && digits > 0) {
        p = q;
        double v = static_cast<double>(mantissa);
        if (frac) v /= POW10[frac];
        return negative ? -v : v;
      }
    }
    q = start;
    if (negative) ++q;
    mantissa = 0;
    digits = frac = 0;
  }
  while (q < end && static_cast<unsigned>(*q - '0') < 10) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
    ++digits;
    ++q;
  }
  if (q < end && *q == '.') {
    ++q;
    while (q < end && static_cast<unsigned>(*q - '0') < 10) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*q - '0');
      ++digits;
      ++frac;
      ++q;
    }
  }
  if ((q == end || is_stop(*q)) && digits > 0 && digits <= 19 && frac <= 22 &&
      mantissa <= (std::uint64_t{1} << 53)) {
    p = q;
    double v = static_cast<double>(mantissa);
    if (frac) v /= POW10[frac];
    return negative ? -v : v;
  }
  while (q < end && !is_stop(*q)) ++q;
  p = q;
  auto v = parse_number_form(std::string_view(start, static_cast<std::size_t>(q - start)));
  return v ? *v : NaN;
}

// Reads a quoted cell starting at the opening quote, with whatever follows the
// closing quote up to the next tab or row end; leaves p on the ending byte.
std::string read_quoted_cell(const char*& p, const char* end) {
  std::string cell;
  ++p;
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!q) {  // unclosed: the cell holds the rest of the text
      cell.append(p, static_cast<std::size_t>(end - p));
      p = end;
      return cell;
    }
    cell.append(p, static_cast<std::size_t>(q - p));
    p = q + 1;
    if (p < end && *p == '"') {
      cell.push_back('"');
      ++p;
      continue;
    }
    break;
  }
  const char* q = p;
  while (q < end && !is_stop(*q)) ++q;
  cell.append(p, static_cast<std::size_t>(q - p));
  p = q;
  return cell;
}

// After a cell (p on a tab, a line end or the end): true when another cell
// of the same row follows; otherwise steps over the row end.
inline bool next_cell(const char*& p, const char* end) {
  if (p >= end) return false;
  const char c = *p++;
  if (c == '\t') return true;
  if (c == '\r' && p < end && *p == '\n') ++p;
  return false;
}

// One whole row as texts (title and header rows).
std::vector<std::string> read_text_row(const char*& p, const char* end, bool& ran_out) {
  std::vector<std::string> cells;
  ran_out = false;
  if (p < end && (*p == '\n' || *p == '\r')) {  // empty line: a row with no cells
    next_cell(p, end);
    return cells;
  }
  do {
    if (p < end && *p == '"') {
      cells.push_back(read_quoted_cell(p, end));
    } else {
      const char* q = p;
      while (q < end && !is_stop(*q)) ++q;
      cells.emplace_back(p, static_cast<std::size_t>(q - p));
      p = q;
    }
    if (p >= end) {
      ran_out = true;
      break;
    }
  } while (next_cell(p, end));
  return cells;
}

// A file read in pieces through one buffer, so that the whole text is never
// held: only the part that holds the rows being read.
class Stream {
 public:
  Stream(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_io(path, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(errno);
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    buf_.resize(CHUNK);
  }
  ~Stream() { ::close(fd_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const char* begin() const { return buf_.data() + pos_; }
  const char* data_end() const { return buf_.data() + have_; }
  bool eof() const { return eof_; }
  void consume_to(const char* p) { pos_ = static_cast<std::size_t>(p - buf_.data()); }

  // End of the rows that are surely complete: after the last line break, but
  // not after a carriage return that may be the first half of a CRLF.
  const char* limit() const {
    if (eof_) return data_end();
    const char* b = begin();
    const char* e = data_end();
    while (e > b && e[-1] != '\n' && e[-1] != '\r') --e;
    if (e > b && e[-1] == '\r' && e == data_end()) {
      --e;
      while (e > b && e[-1] != '\n' && e[-1] != '\r') --e;
    }
    return e;
  }

  // Reads on; the unread rest moves to the front, the buffer grows when a
  // single row fills it. False at the end of the file.
  bool more() {
    if (eof_) return false;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
      have_ -= pos_;
      pos_ = 0;
    }
    if (have_ == buf_.size()) buf_.resize(buf_.size() * 2);
    while (have_ < buf_.size()) {
      ssize_t n = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno);
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      have_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Line breaks from here to the end of the file: an upper bound of the rows.
  std::size_t count_rest() {
    std::size_t lf = 0, cr = 0;
    auto count = [&](const char* b, const char* e) {
      for (const char* q = b;
           (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(e - q)))); ++q)
        ++lf;
      for (const char* q = b;
           (q = static_cast<const char*>(std::memchr(q, '\r', static_cast<std::size_t>(e - q)))); ++q)
        ++cr;
    };
    count(begin(), data_end());
    if (!eof_) {
      off_t here = ::lseek(fd_, 0, SEEK_CUR);
      std::vector<char> scratch(CHUNK);
      while (here >= 0) {
        ssize_t n = ::read(fd_, scratch.data(), scratch.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count(scratch.data(), scratch.data() + n);
      }
      if (here >= 0) ::lseek(fd_, here, SEEK_SET);
    }
    return std::max(lf, cr) + 1;
  }

 private:
  static constexpr std::size_t CHUNK = 1 << 20;
  [[noreturn]] void fail(int error) {
    ::close(fd_);
    fd_ = -1;
    throw_io(path_, error);
  }
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<char> buf_;
  std::size_t pos_ = 0, have_ = 0;
  bool eof_ = false;
};

}  // namespace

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

LogData parse_msl(const std::filesystem::path& path) {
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

  const std::size_t expected_rows = in.count_rest();
  std::vector<std::vector<double>> columns(ncols);
  for (auto& c : columns) c.reserve(expected_rows);

  // Rows are parsed into a small row-major block that stays in cache and is
  // then appended column by column: writing to every column per cell would
  // touch as many memory streams as there are columns.
  const std::size_t block_rows = std::clamp<std::size_t>(16384 / std::max<std::size_t>(ncols, 1), 16, 4096);
  std::vector<double> block(block_rows * ncols);
  std::size_t filled = 0;
  auto flush = [&] {
    for (std::size_t i = 0; i < ncols; ++i) {
      std::vector<double>& column = columns[i];
      const double* src = block.data() + i;
      for (std::size_t r = 0; r < filled; ++r) column.push_back(src[r * ncols]);
    }
    filled = 0;
  };

  while (true) {
    const char* p = in.begin();
    const char* end = in.limit();
    while (p < end) {
      if (*p == '\n' || *p == '\r') {  // empty line: no sample
        next_cell(p, end);
        continue;
      }
      const char* row_start = p;
      double* row = block.data() + filled * ncols;
      std::size_t n = 0;
      bool ran_out = false;
      do {
        if (n >= ncols) {
          if (p < end && *p == '"') read_quoted_cell(p, end);
          while (p < end && !is_stop(*p)) ++p;
        } else if (p < end && *p == '"') {
          std::string cell = read_quoted_cell(p, end);
          auto parsed = parse_number_form(cell);
          row[n] = parsed ? *parsed : NaN;
        } else {
          row[n] = read_plain_cell(p, end);
        }
        ++n;
        if (p >= end) {
          ran_out = true;
          break;
        }
      } while (next_cell(p, end));
      if (ran_out && !in.eof()) {  // a quoted cell runs on past the rows read so far
        p = row_start;
        break;
      }
      // A short row leaves its cells in the block, to be overwritten.
      if (n >= ncols && ++filled == block_rows) flush();
    }
    in.consume_to(p);
    if (!in.more()) break;
  }
  flush();

  LogData log;
  log.path = path;
  for (auto& c : columns)
    if (c.capacity() > c.size() + c.size() / 8 + 16) c.shrink_to_fit();
  log.time = std::move(columns[time_index]);
  for (std::size_t i = 0; i < ncols; ++i) {
    if (i == time_index) continue;
    log.channels.set(names[i], std::move(columns[i]));
  }
  original.erase("Time");
  log.original_names = std::move(original);
  return log;
}

// ---------------------------------------------------------------- map files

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
    if (!v) throw InvalidValueError("Map file value is not a number: \"" + std::string(piece) + "\"");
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

MapFileData parse_msq(const std::filesystem::path& path) {
  FileBytes bytes = read_whole_file(path);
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
      return InvalidValueError("Map file constant \"" + e.name + "\" has an invalid " + attribute +
                               " attribute: \"" + value + "\"");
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

  auto previous_axis = [&](std::size_t map_position, const std::string& prefix,
                           long long expected_rows) -> const Constant* {
    for (std::size_t i = map_position; i-- > 0;) {
      const std::string& name = ordered_names[i];
      if (name.rfind(prefix, 0) != 0) continue;
      const Constant& c = constants.at(name);
      if (c.rows == expected_rows) return &c;
    }
    return nullptr;
  };

  MapFileData result;
  result.path = path;
  for (std::size_t pos = 0; pos < ordered_names.size(); ++pos) {
    const std::string& name = ordered_names[pos];
    const Constant& record = constants.at(name);
    if (record.rows <= 1 || record.cols <= 1) continue;
    if (record.rows > MAX_MAP_ROWS) {
      throw InvalidValueError("Map file constant \"" + name +
                              "\" has too many rows: " + std::to_string(record.rows));
    }
    const std::string suffix = _suffix(name);
    auto axis = [&](const std::string& prefix, long long count) -> const Constant* {
      auto it = constants.find(prefix + suffix);
      if (it != constants.end() && static_cast<long long>(it->second.values.size()) == count)
        return &it->second;
      return previous_axis(pos, prefix, count);
    };
    const Constant* row_axis = axis("tpsBins", record.rows);
    const Constant* col_axis = axis("rpmBins", record.cols);
    MapData map;
    map.name = name;
    map.values = _matrix(record.values, record.rows, record.cols);
    if (row_axis) map.row_bins = row_axis->values;
    if (col_axis) map.col_bins = col_axis->values;
    map.row_units = row_axis ? row_axis->units : "TPS";
    map.col_units = col_axis ? col_axis->units : "RPM";
    map.units = record.units;
    result.maps.set(name, std::move(map));
  }
  return result;
}

}  // namespace tracemill
