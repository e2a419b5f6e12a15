#include "app/parsers.h"

#include "app/errors.h"
#include "app/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>

namespace tracemill {
namespace {

namespace fs = std::filesystem;

constexpr double INF = std::numeric_limits<double>::infinity();

fs::path data_path(const char* name) { return fs::path(TRACEMILL_TEST_DATA) / name; }

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Scratch files live in the build tree, one folder per test.
class ParserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(TRACEMILL_BUILD_DIR) / "test_scratch" / "parsers" /
           (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

// Same values, NaN equal to NaN.
void expect_same(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "index " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << "index " << i;
    }
  }
}

TEST(UniqueHeaders, NumberingAndTrimming) {
  struct Case {
    std::vector<std::string> headers;
    std::vector<std::string> names;
    std::vector<std::string> originals;  // by position
  };
  const Case cases[] = {
      {{"RPM", "RPM", "", " "},
       {"RPM", "RPM 2", "unnamed", "unnamed 2"},
       {"RPM", "RPM", "unnamed", "unnamed"}},
      {{"RPM", " RPM", "RPM\t"}, {"RPM", "RPM 2", "RPM 3"}, {"RPM", "RPM", "RPM"}},
      {{"Time", "Time"}, {"Time", "Time 2"}, {"Time", "Time"}},
      // Numbering that meets an existing name counts on until the name is free.
      {{"A", "A 2", "A"}, {"A", "A 2", "A 3"}, {"A", "A 2", "A"}},
      {{"A", "A", "A 2"}, {"A", "A 2", "A 2 2"}, {"A", "A", "A 2"}},
      {{"\xE3\x80\x80Load\xC2\xA0"}, {"Load"}, {"Load"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    auto [names, original] = unique_headers(c.headers);
    EXPECT_EQ(names, c.names);
    ASSERT_EQ(original.size(), c.names.size());
    for (std::size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(original.at(c.names[i]), c.originals[i]);
  }
}

TEST(ParseMsl, FixtureWithTitleUnitsQuotesAndCrLf) {
  LogData log = parse_msl(data_path("log_basic.msl"));
  EXPECT_EQ(log.path, data_path("log_basic.msl"));
  EXPECT_EQ(log.channel_names(), (std::vector<std::string>{"RPM", "Load, %", "RPM 2", "unnamed"}));
  EXPECT_EQ(log.original_names,
            (std::map<std::string, std::string>{
                {"RPM", "RPM"}, {"Load, %", "Load, %"}, {"RPM 2", "RPM"}, {"unnamed", "unnamed"}}));
  // The units row is a sample of NaN; the two-cell row and the empty line are skipped.
  expect_same(log.time, {NAN, 0.0, 0.02, 0.04, 0.08});
  expect_same(log.channels.at("RPM"), {NAN, 1200, NAN, 1250, 1400});
  expect_same(log.channels.at("Load, %"), {NAN, 20.5, 21, NAN, 23.0});
  expect_same(log.channels.at("RPM 2"), {NAN, 1201, 1200, -INF, NAN});
  expect_same(log.channels.at("unnamed"), {NAN, NAN, NAN, NAN, NAN});
}

TEST_F(ParserFiles, LineEndsAndByteOrderMarkReadTheSame) {
  std::string crlf = read_bytes(data_path("log_basic.msl"));
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (std::size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size())
      s.replace(i, from.size(), to);
    return s;
  };
  std::string lf = replace_all(crlf, "\r\n", "\n");
  std::string cr = replace_all(crlf, "\r\n", "\r");
  LogData want = parse_msl(data_path("log_basic.msl"));
  for (const std::string& bytes : {lf, cr, "\xEF\xBB\xBF" + lf, "\xEF\xBB\xBF" + crlf}) {
    LogData got = parse_msl(write("variant.msl", bytes));
    EXPECT_EQ(got.channel_names(), want.channel_names());
    EXPECT_EQ(got.original_names, want.original_names);
    expect_same(got.time, want.time);
    for (const auto& [name, samples] : want.channels) expect_same(got.channels.at(name), *samples);
  }
}

TEST_F(ParserFiles, CellNumberRule) {
  const std::pair<const char*, double> cells[] = {
      {"12", 12},
      {" 12 ", 12},
      {"1e3", 1000},
      {"-.5", -0.5},
      {"1_000", 1000},
      {"", NAN},
      {"1,5", NAN},
      {"12 rpm", NAN},
      {"0x10", NAN},
      {"nan", NAN},
      {"-inf", -INF},
      {"Infinity", INF},
      {"5.", 5},
      {".", NAN},
      {"-", NAN},
      {"+3", 3},
      {"0.1", 0.1},
      {"-0.000123", -0.000123},
      {"12345678901234567890", 12345678901234567890.0},
      {"0.30000000000000004", 0.30000000000000004},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"\xD9\xA3", 3},
      {"4\xFF", NAN},
      {"\"7\"", 7},
      {"\"7\"x", NAN},
      {"1e999", INF},
      {"1_\xD9\xA2"
       "3",
       123},  // an underscore before a digit of another script
      {"1.5_\xD9\xA2"
       "3",
       1.523},
  };
  // Each cell also three times more in its row, so that the four-cell
  // reader meets it in a group.
  std::string text = "title\nTime\tv\tv\tv\tv\n";
  for (std::size_t i = 0; i < std::size(cells); ++i) {
    text += std::to_string(i);
    for (int k = 0; k < 4; ++k) text += std::string("\t") + cells[i].first;
    text += "\n";
  }
  LogData log = parse_msl(write("cells.msl", text));
  for (const char* name : {"v", "v 2", "v 3", "v 4"}) {
    const Samples& v = log.channels.at(name);
    ASSERT_EQ(v.size(), std::size(cells));
    for (std::size_t i = 0; i < std::size(cells); ++i) {
      SCOPED_TRACE(std::string(name) + ": " + cells[i].first);
      if (std::isnan(cells[i].second)) {
        EXPECT_TRUE(std::isnan(v[i]));
      } else {
        EXPECT_EQ(v[i], cells[i].second);
      }
    }
  }
  EXPECT_TRUE(std::signbit(parse_msl(write("z.msl", "t\nTime\n-0\n")).time.at(0)));
}

TEST_F(ParserFiles, FastCellPathAgreesWithTheNumberRule) {
  // Decimals of every length and shape, at every offset within a row, read
  // exactly as the number rule reads them.
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  std::string body = "t\nTime\tv\tw\n";
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    if (rng() % 4 == 0) t += '-';
    int int_digits = static_cast<int>(rng() % 21), frac_digits = static_cast<int>(rng() % 21);
    for (int d = 0; d < int_digits; ++d) t += static_cast<char>('0' + rng() % 10);
    if (rng() % 3) {
      t += '.';
      for (int d = 0; d < frac_digits; ++d) t += static_cast<char>('0' + rng() % 10);
    }
    texts.push_back(t);
    body += std::to_string(i) + "\t" + t + "\t" + std::string(rng() % 9, 'x') + (i % 2 ? "\n" : "\r\n");
  }
  LogData log = parse_msl(write("fast.msl", body));
  const Samples& v = log.channels.at("v");
  ASSERT_EQ(v.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto want = parse_number_form(texts[i]);
    if (!want) {
      EXPECT_TRUE(std::isnan(v[i])) << texts[i];
    } else {
      EXPECT_EQ(v[i], *want) << texts[i];
      EXPECT_EQ(std::signbit(v[i]), std::signbit(*want)) << texts[i];
    }
  }
}

TEST_F(ParserFiles, WideAndPortableCellReadersAgree) {
  // Rows wide enough for groups of four cells, with short cells of every
  // shape mixed in so that single cells of a group leave the fast shape.
  std::mt19937 rng(23);
  const char alphabet[] = "0123456789.-+e x";
  const int columns = 11;
  std::string body = "t\nTime";
  for (int c = 1; c < columns; ++c) body += "\tc" + std::to_string(c);
  body += "\n";
  std::vector<std::vector<std::string>> texts(columns);
  for (int r = 0; r < 4000; ++r) {
    for (int c = 0; c < columns; ++c) {
      std::string t;
      const int length = static_cast<int>(rng() % 11);
      const bool plain = rng() % 4 != 0;
      if (plain) {
        if (rng() % 3 == 0) t += '-';
        const int dot = rng() % 2 ? static_cast<int>(rng() % (length + 1)) : -1;
        for (int i = 0; i < length; ++i) t += i == dot ? '.' : static_cast<char>('0' + rng() % 10);
      } else {
        for (int i = 0; i < length; ++i) t += alphabet[rng() % (sizeof alphabet - 1)];
      }
      body += (c ? "\t" : "") + t;
      texts[c].push_back(t);
    }
    body += "\n";
  }
  const fs::path path = write("wide.msl", body);
  LogData wide = parse_msl(path);
  _allow_wide_cells(false);
  LogData portable = parse_msl(path);
  _allow_wide_cells(true);
  for (int c = 0; c < columns; ++c) {
    const std::string name = "c" + std::to_string(c);
    const Samples& a = c == 0 ? wide.time : wide.channels.at(name);
    const Samples& b = c == 0 ? portable.time : portable.channels.at(name);
    ASSERT_EQ(a.size(), texts[c].size());
    ASSERT_EQ(b.size(), texts[c].size());
    for (std::size_t r = 0; r < a.size(); ++r) {
      auto want = parse_number_form(texts[c][r]);
      for (double got : {a[r], b[r]}) {
        if (!want || std::isnan(*want)) {
          ASSERT_TRUE(std::isnan(got)) << "row " << r << ": " << texts[c][r];
        } else {
          ASSERT_EQ(got, *want) << "row " << r << ": " << texts[c][r];
          ASSERT_EQ(std::signbit(got), std::signbit(*want)) << "row " << r << ": " << texts[c][r];
        }
      }
    }
  }
}

TEST_F(ParserFiles, CellsAcrossManyBufferFills) {
  // Several megabytes of rows, so rows and cells fall on every kind of buffer
  // boundary; cells of every length either side of the fast paths' limits,
  // signs, exponents, quoted and blank cells, and mixed line ends.
  std::mt19937 rng(11);
  const char* const odd[] = {"1e3", "+7",    " 5",  "5 ", "\"4.25\"", "",   "-",
                             ".",   "1.2.3", "nan", "-0", "0x1",      "1_5"};
  auto random_cell = [&]() -> std::string {
    if (rng() % 10 == 0) return odd[rng() % std::size(odd)];
    std::string t = rng() % 3 == 0 ? "-" : "";
    const int length = 1 + static_cast<int>(rng() % 18);
    const int dot = rng() % 2 ? static_cast<int>(rng() % (length + 1)) : -1;
    for (int i = 0; i < length; ++i) t += i == dot ? '.' : static_cast<char>('0' + rng() % 10);
    return t;
  };
  const int columns = 7;
  std::string body = "title\nTime";
  for (int c = 1; c < columns; ++c) body += "\tc" + std::to_string(c);
  body += "\n";
  std::vector<std::vector<std::string>> texts(columns);
  const char* const ends[] = {"\n", "\r\n", "\r"};
  while (body.size() < 5'000'000) {
    for (int c = 0; c < columns; ++c) {
      std::string t = random_cell();
      body += (c ? "\t" : "") + t;
      if (t.size() > 1 && t.front() == '"') t = t.substr(1, t.size() - 2);
      texts[c].push_back(t);
    }
    body += ends[rng() % 3];
  }
  LogData log = parse_msl(write("many.msl", body));
  ASSERT_EQ(log.time.size(), texts[0].size());
  for (int c = 0; c < columns; ++c) {
    const Samples& got = c == 0 ? log.time : log.channels.at("c" + std::to_string(c));
    ASSERT_EQ(got.size(), texts[c].size());
    for (std::size_t r = 0; r < got.size(); ++r) {
      auto want = parse_number_form(texts[c][r]);
      if (!want || std::isnan(*want)) {
        ASSERT_TRUE(std::isnan(got[r])) << "row " << r << ": " << texts[c][r];
      } else {
        ASSERT_EQ(got[r], *want) << "row " << r << ": " << texts[c][r];
        ASSERT_EQ(std::signbit(got[r]), std::signbit(*want)) << "row " << r << ": " << texts[c][r];
      }
    }
  }
}

TEST_F(ParserFiles, RowCountGuessTooSmallOrTooLarge) {
  // The columns are reserved from the rows at the start of the file: long
  // first rows make the guess far too small, short first rows far too large.
  const std::string pad(400, 'x');  // a cell beyond the header count
  struct Case {
    const char* name;
    int long_rows, short_rows;
    bool long_first;
  };
  for (const Case& c : {Case{"small", 6000, 400000, true}, Case{"large", 6000, 20000, false}}) {
    SCOPED_TRACE(c.name);
    std::string body = "t\nTime\tv\n";
    std::vector<double> want;
    auto add = [&](int count, bool padded) {
      for (int i = 0; i < count; ++i) {
        const int k = static_cast<int>(want.size());
        body += std::to_string(k) + "\t" + std::to_string(k % 1000) + "." + std::to_string(k % 7) +
                (padded ? "\t" + pad : "") + "\n";
        want.push_back(k % 1000 + (k % 7) / 10.0);
      }
    };
    if (c.long_first) {
      add(c.long_rows, true);
      add(c.short_rows, false);
    } else {
      add(c.short_rows, false);
      add(c.long_rows, true);
    }
    LogData log = parse_msl(write("guess.msl", body));
    ASSERT_EQ(log.time.size(), want.size());
    const Samples& v = log.channels.at("v");
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(log.time[i], static_cast<double>(i));
      ASSERT_EQ(v[i], want[i]) << i;
    }
  }
}

TEST_F(ParserFiles, RowsLongerThanTheReadBuffer) {
  // A quoted header cell and a sample row that span more than one buffer fill.
  std::string big(3'000'000, 'a');
  std::string body = "t\r\nTime\t\"" + big + "\n" + big + "\"\r\n";
  for (int i = 0; i < 50000; ++i)
    body += std::to_string(i) + "\t\"" + (i == 100 ? big : std::string("1")) + "\"\r\n";
  LogData log = parse_msl(write("big.msl", body));
  ASSERT_EQ(log.time.size(), 50000u);
  EXPECT_EQ(log.time.back(), 49999);
  EXPECT_EQ(log.channel_names().front().size(), 2 * big.size() + 1);
  EXPECT_TRUE(std::isnan(log.channels.at(log.channel_names().front())[100]));
  EXPECT_EQ(log.channels.at(log.channel_names().front())[101], 1);
}

TEST_F(ParserFiles, QuotedCells) {
  // A quoted cell holds tabs and line breaks; doubled quotes become one;
  // text after the closing quote joins the cell; a quote inside a cell is plain.
  LogData log = parse_msl(write("q.msl",
                                "t\n\"Ti\"\"me\"\tx\"y\t\"a\tb\nc\"\"\"d\tTime\n"
                                "\"1\"\t2\t3\t\"4\r\n\"\n"
                                "5\t6\t7\t\"8"));
  EXPECT_EQ(log.channel_names(), (std::vector<std::string>{"Ti\"me", "x\"y", "a\tb\nc\"d"}));
  // Row 1's quoted last cell spans the line break (white space around a number
  // is ignored); the unclosed last cell ends the file.
  expect_same(log.time, {4, 8});
  expect_same(log.channels.at("Ti\"me"), {1, 5});
  expect_same(log.channels.at("a\tb\nc\"d"), {3, 7});
}

TEST_F(ParserFiles, RowShapes) {
  // A header that ends in a tab has one more column; rows without that tab are one short.
  LogData trailing = parse_msl(write("a.msl", "t\nTime\tRPM\t\n1\t2\n3\t4\t\n"));
  EXPECT_EQ(trailing.channel_names(), (std::vector<std::string>{"RPM", "unnamed"}));
  expect_same(trailing.time, {3});

  // Header only: empty lists. Longer rows keep their first cells.
  LogData empty = parse_msl(write("b.msl", "t\n Time \tRPM\n"));
  EXPECT_TRUE(empty.time.empty());
  EXPECT_TRUE(empty.channels.at("RPM").empty());
  std::string surplus;  // surplus cells over more than one 64-byte stretch
  for (int i = 0; i < 100; ++i) surplus += "\t0";
  LogData longer = parse_msl(write("c.msl", "t\nTime\tRPM\n1\t2\t3\t4\n6\t7" + surplus + "\n\n\n5\n"));
  expect_same(longer.time, {1, 6});
  expect_same(longer.channels.at("RPM"), {2, 7});

  // Two Time columns: the second is a channel.
  LogData twice = parse_msl(write("d.msl", "t\nTime\tTime\n1\t2\n"));
  expect_same(twice.time, {1});
  expect_same(twice.channels.at("Time 2"), {2});
  EXPECT_EQ(twice.original_names, (std::map<std::string, std::string>{{"Time 2", "Time"}}));
}

TEST_F(ParserFiles, InvalidUtf8InHeadersIsReplaced) {
  LogData log = parse_msl(write("u.msl", "t\xFF\nTime\tAFR\xFE\n1\t14\xC3\n"));
  EXPECT_EQ(log.channel_names(), (std::vector<std::string>{"AFR\xEF\xBF\xBD"}));
  expect_same(log.channels.at("AFR\xEF\xBF\xBD"), {NAN});
}

TEST_F(ParserFiles, RoomFollowsTheRowsThatAreSamples) {
  // Hundreds of empty header cells, then rows of a single tab: short rows
  // that give no sample. The room for the columns was reserved (and made
  // resident) for every line break, about 100 MB for this 33 KB file.
  const std::string body = "title\nTime" + std::string(800, '\t') + "\n" + [] {
    std::string rows;
    for (int i = 0; i < 16000; ++i) rows += "\t\n";
    return rows;
  }();
  LogData log = parse_msl(write("tabs.msl", body));
  EXPECT_TRUE(log.time.empty());
  EXPECT_EQ(log.channels.size(), 800u);
  EXPECT_LE(log.time.capacity(), 64u);
  EXPECT_LE(log.channels.at("unnamed 800").capacity(), 64u);
}

TEST_F(ParserFiles, OutOfMemoryIsAnErrorNamingTheFile) {
  const std::size_t budget = 16 << 20;
  _set_memory_budget(budget);
  struct Restore {
    ~Restore() { _set_memory_budget(0); }
  } restore;
  auto out_of_memory = [](const fs::path& path) {
    try {
      parse_msl(path);
    } catch (const IoError& error) {
      return std::string(error.what());
    }
    return std::string("<no input/output error>");
  };
  // A sparse file of a terabyte: 1 MB of rows, then a hole of zero bytes
  // (one row without end). The rows guessed from its size were reserved at
  // once and std::bad_alloc left the reader.
  std::string rows = "t\nTime\tRPM\n";
  while (rows.size() < (1 << 20)) rows += "0.01\t1000\n";
  const fs::path sparse = write("sparse.msl", rows);
  std::error_code ec;
  fs::resize_file(sparse, std::uintmax_t{1} << 40, ec);
  const fs::path sparse_map = write("sparse.msq", "<msq></msq>");
  fs::resize_file(sparse_map, std::uintmax_t{1} << 40, ec);
  if (!ec) {
    EXPECT_EQ(out_of_memory(sparse), "Not enough memory to read " + sparse.string());
    EXPECT_THROW(parse_msq(sparse_map), IoError);
  }
  fs::remove(sparse);
  fs::remove(sparse_map);

  // Samples beyond the budget, and a row that alone outgrows it.
  std::string many = "t\nTime\tRPM\n";
  std::size_t samples = 0;
  for (; many.size() < budget / 2; ++samples) many += "1\t2\n";
  const fs::path big = write("many.msl", many);
  EXPECT_EQ(out_of_memory(big), "Not enough memory to read " + big.string());
  const fs::path row = write("row.msl", "t\nTime\tRPM\n0\t\"" + std::string(budget / 8, 'x'));
  EXPECT_EQ(out_of_memory(row), "Not enough memory to read " + row.string());

  // Within the budget the same kinds of file read as ever.
  _set_memory_budget(budget * 4);
  EXPECT_EQ(parse_msl(big).time.size(), samples);
  EXPECT_EQ(parse_msl(row).time.size(), 1u);
}

TEST_F(ParserFiles, Failures) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "Log File has no header row"},
      {"only a title\n", "Log File has no header row"},
      {"only a title", "Log File has no header row"},
      {"\xEF\xBB\xBF", "Log File has no header row"},
      {"title\n\n1\n", "Log File does not contain a Time channel"},
      {"Time\tRPM\n1\t2\n", "Log File does not contain a Time channel"},
      {"t\ntime\tTIME\n", "Log File does not contain a Time channel"},
  };
  for (const auto& [bytes, message] : cases) {
    try {
      parse_msl(write("f.msl", bytes));
      ADD_FAILURE() << "no error for: " << bytes;
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_THROW(parse_msl(dir_ / "missing.msl"), IoError);
  EXPECT_THROW(parse_msl(dir_), IoError);
}

// ---------------------------------------------------------------- on every core

// What a read gives: the log, or the kind and text of its error.
struct Outcome {
  std::optional<LogData> log;
  std::string error;
  unsigned threads = 0;  // the threads the rows were read on (1 after an error)
};

Outcome read_log(const fs::path& path, unsigned threads, std::size_t chunk_bytes = 0) {
  struct Restore {
    ~Restore() {
      _set_parse_threads(0);
      _set_parse_chunk_bytes(0);
    }
  } restore;
  _set_parse_threads(threads);
  _set_parse_chunk_bytes(chunk_bytes);
  Outcome out;
  try {
    out.log = parse_msl(path);
  } catch (const InvalidValueError& e) {
    out.error = std::string("invalid value: ") + e.what();
  } catch (const IoError& e) {
    out.error = std::string("input/output: ") + e.what();
  }
  out.threads = _threads_of_last_parse();
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) {
           return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
         });
}

// The same error, or the same log to the last bit of every sample.
::testing::AssertionResult same_outcome(const Outcome& got, const Outcome& want) {
  if (got.error != want.error || got.log.has_value() != want.log.has_value())
    return ::testing::AssertionFailure() << "error \"" << got.error << "\", want \"" << want.error << "\"";
  if (!want.log) return ::testing::AssertionSuccess();
  const LogData &a = *got.log, &b = *want.log;
  if (a.channel_names() != b.channel_names() || a.original_names != b.original_names)
    return ::testing::AssertionFailure() << "other channels";
  if (!same_bits(a.time, b.time))
    return ::testing::AssertionFailure()
           << "other time: " << a.time.size() << " samples, want " << b.time.size();
  for (const auto& [name, samples] : b.channels)
    if (!same_bits(a.channels.at(name), *samples)) return ::testing::AssertionFailure() << "other " << name;
  return ::testing::AssertionSuccess();
}

// Reads `path` on 1 to 16 threads with each of the chunk sizes, and every
// chunk size from 1 to `every_size_to` on three threads, against the reader
// on one thread. Where it reads rows in parallel, it must not have fallen
// back to one thread; a failed read reports one thread, whatever the read
// before it took.
// Returns what the reader on one thread gave.
Outcome expect_every_split_alike(const fs::path& path, std::initializer_list<std::size_t> chunk_sizes,
                                 std::size_t every_size_to) {
  Outcome want = read_log(path, 1);
  EXPECT_EQ(want.threads, 1u);
  auto check = [&](unsigned threads, std::size_t chunk) {
    const Outcome got = read_log(path, threads, chunk);
    EXPECT_TRUE(same_outcome(got, want)) << threads << " threads, chunks of " << chunk;
    if (!got.log) {
      EXPECT_EQ(got.threads, 1u) << threads << " threads, chunks of " << chunk;
    }
    if (got.log && threads > 1 && fs::file_size(path) >= 8 * chunk + 100) {  // rows beyond 4 chunks
      EXPECT_GT(got.threads, 1u) << threads << " threads, chunks of " << chunk;
    }
  };
  for (std::size_t chunk : chunk_sizes)
    for (unsigned threads = 1; threads <= 16; ++threads) check(threads, chunk);
  for (std::size_t chunk = 1; chunk <= every_size_to; ++chunk) check(3, chunk);
  return want;
}

TEST_F(ParserFiles, ParallelReaderOnTheFixtures) {
  std::string crlf = read_bytes(data_path("log_basic.msl"));
  auto replace_all = [](std::string s, const std::string& from, const std::string& to) {
    for (std::size_t i = 0; (i = s.find(from, i)) != std::string::npos; i += to.size())
      s.replace(i, from.size(), to);
    return s;
  };
  const std::string lf = replace_all(crlf, "\r\n", "\n");
  const std::tuple<const char*, std::string, std::size_t> files[] = {
      {"crlf", crlf, 5},
      {"lf", lf, 5},
      {"cr", replace_all(crlf, "\r\n", "\r"), 5},
      {"bom", "\xEF\xBB\xBF" + lf, 5},
      {"quotes", "t\n\"Ti\"\"me\"\tx\"y\t\"a\tb\nc\"\"\"d\tTime\n\"1\"\t2\t3\t\"4\r\n\"\n5\t6\t7\t\"8", 2},
      {"shapes", "t\nTime\tRPM\t\n1\t2\n3\t4\t\n\n\n5\t6\t7\t8\n9\t10\t\r\n", 3},
      {"no header", "only a title\n", 0},
      {"no time", "t\ntime\tRPM\n1\t2\n3\t4\n5\t6\n", 0},
  };
  for (const auto& [name, bytes, rows] : files) {
    SCOPED_TRACE(name);
    const Outcome want = expect_every_split_alike(write("fixture.msl", bytes), {1, 2, 5, 16}, 40);
    EXPECT_EQ(want.log ? want.log->time.size() : 0, rows);
  }
  // A read that fails in the header follows one read in parallel.
  ASSERT_GT(read_log(write("parallel.msl", lf), 4, 1).threads, 1u);
  EXPECT_EQ(read_log(write("title.msl", "only a title\n"), 4, 1).threads, 1u);
}

// A log of rows that keep the row structure busy: quoted cells with tabs,
// line breaks of every kind, doubled quotes and text after the closing
// quote; quotes inside cells; short, long and empty rows; mixed line ends;
// bytes that are no UTF-8.
std::string tricky_log(std::mt19937& rng, int rows) {
  const char* const cells[] = {
      "12",       "-0.5",     "1e3",          "",          " 7 ",    "1_000",        "nan",         "x",
      "\"1\t2\"", "\"3\n4\"", "\"5\r\n\"",    "\"\"\"6\"", "\"7\"x", "\"8\"\"\"",    "\"\"",        "\"9\r\"",
      "1\"2",     "ab\"",     "\"\r\r\n\n\"", "4\xFF",     "\xC3",   "\"\xE2\x82\"", "\"1\"\"\t\"", "0.25"};
  const char* const ends[] = {"\n", "\r", "\r\n"};
  std::string s = "\xEF\xBB\xBF\"a\tquoted\ntitle\"\r\nTime\tRPM\t\"Lo\tad\"\tAFR\xFF\n";
  for (int r = 0; r < rows; ++r) {
    const unsigned shape = rng() % 10;
    const int count = shape == 0 ? 0 : shape == 1 ? 3 : shape == 2 ? 6 : 4;
    for (int c = 0; c < count; ++c) {
      if (c) s += '\t';
      s += cells[rng() % std::size(cells)];
    }
    s += ends[rng() % 3];
  }
  return s;
}

TEST_F(ParserFiles, ParallelReaderOnQuotesAndLineEndsAtChunkBoundaries) {
  std::mt19937 rng(5);
  const std::string body = tricky_log(rng, 150);
  // The file's end: a line end, none, a carriage return, an open quoted cell.
  const std::pair<const char*, std::string> files[] = {
      {"line end", body},
      {"no line end", body + "1\t2\t3\t4"},
      {"carriage return", body + "1\t2\t3\t4\r"},
      {"open quote", body + "1\t2\t\"3\n4\t5\n"},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const Outcome want = expect_every_split_alike(write("tricky.msl", bytes), {3, 16, 64, 500}, 120);
    ASSERT_TRUE(want.log) << want.error;
    EXPECT_GT(want.log->time.size(), 100u);
  }
}

TEST_F(ParserFiles, ParallelReaderWithinLongQuotedCellsAndManyRows) {
  // Chunks that lie wholly within a quoted cell (their start state guessed
  // wrong), rows longer than many chunks, and enough rows for several blocks
  // per chunk.
  std::mt19937 rng(9);
  std::string bytes = tricky_log(rng, 3000);
  for (int i = 0; i < 6; ++i) {
    bytes += "1\t\"";
    bytes.append(20000 + i, i % 2 ? '\n' : '\t');
    bytes += "\"\t3\t4\r\n";
    bytes += tricky_log(rng, 300).substr(bytes.size() % 2 ? 0 : 3);
  }
  const fs::path path = write("long.msl", bytes);
  const Outcome want = read_log(path, 1);
  ASSERT_TRUE(want.log) << want.error;
  for (std::size_t chunk : {64, 1000, 4096, 32768})
    for (unsigned threads : {2, 5, 16}) {
      const Outcome got = read_log(path, threads, chunk);
      EXPECT_TRUE(same_outcome(got, want)) << threads << " threads, chunks of " << chunk;
      EXPECT_GT(got.threads, 1u);
    }
}

TEST_F(ParserFiles, ParallelReaderWithChunksLongerThanItsBuffers) {
  // Under a small budget a thread's buffer is shorter than a chunk: the
  // quote states are followed through the chunk a buffer at a time.
  _set_memory_budget(8 << 20);
  struct Restore {
    ~Restore() { _set_memory_budget(0); }
  } restore;
  std::mt19937 rng(11);
  std::string bytes = tricky_log(rng, 100);
  while (bytes.size() < (6 << 20)) {
    bytes += tricky_log(rng, 40).substr(3);
    bytes += "1\t\"";
    const std::size_t quoted = rng() % 5000;
    bytes.append(quoted, "\n\tx"[rng() % 3]);
    bytes += "\"\t";
    bytes.append(200, 'x');
    bytes += "\t4\n";
  }
  const fs::path path = write("big.msl", bytes);
  const Outcome want = read_log(path, 1);
  ASSERT_TRUE(want.log) << want.error;
  for (std::size_t chunk : {(1 << 20) + 1, 3 << 19})
    for (unsigned threads : {2, 5}) {
      const Outcome got = read_log(path, threads, chunk);
      EXPECT_TRUE(same_outcome(got, want)) << threads << " threads, chunks of " << chunk;
      EXPECT_GT(got.threads, 1u) << threads << " threads, chunks of " << chunk;
    }
}

TEST_F(ParserFiles, ParallelReaderHoldsRowsLongerThanItsTurnForLongRows) {
  // Rows of several megabytes each in many chunks at once: the threads take
  // turns to hold them.
  std::string bytes = "t\nTime\tv\n";
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < 2000; ++k) bytes += std::to_string(k) + "\t" + std::to_string(i) + "\n";
    bytes += std::to_string(i) + "\t\"" + std::string(5'000'000, "\n\t"[i % 2]) + "\"\n";
  }
  const fs::path path = write("rows.msl", bytes);
  const Outcome want = read_log(path, 1);
  ASSERT_TRUE(want.log);
  EXPECT_EQ(want.log->time.size(), 10005u);
  for (unsigned threads : {4, 16}) EXPECT_TRUE(same_outcome(read_log(path, threads, 1 << 20), want));
}

TEST_F(ParserFiles, ParallelReaderRefusesWhatTheReaderOnOneThreadRefuses) {
  const std::size_t budget = 16 << 20;
  _set_memory_budget(budget);
  struct Restore {
    ~Restore() { _set_memory_budget(0); }
  } restore;
  // The reader on one thread takes a row of up to 2 MiB under this budget,
  // counted with its line end (and the byte after a carriage return); the
  // row at the file's end with one byte more.
  const std::size_t longest = 2 << 20;
  std::string head = "t\nTime\tRPM\n";
  for (int i = 0; i < 20000; ++i) head += "0.01\t1000\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool fits;
  };
  std::vector<Case> cases;
  for (std::size_t over : {0, 1}) {
    const std::size_t cell = longest - 3 + over;  // "0\t" and the cell, then the line end
    cases.push_back({"line feed", head + "0\t" + std::string(cell, 'x') + "\n1\t2\n", over == 0});
    cases.push_back({"carriage return", head + "0\t" + std::string(cell - 1, 'x') + "\r1\t2\n", over == 0});
    cases.push_back({"end of file", head + "0\t" + std::string(cell, 'x'), over == 0});
    cases.push_back({"quoted", head + "0\t\"" + std::string(cell - 2, '\n') + "\"\n1\t2\n", over == 0});
  }
  // Samples up to the budget, and one more.
  for (std::size_t over : {0, 1}) {
    std::string rows = "t\nTime\tRPM\n";
    for (std::size_t i = 0; i < budget / 16 + over; ++i) rows += "1\t2\n";
    cases.push_back({"samples", rows, over == 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.fits ? ", fits" : ", one byte too long"));
    const fs::path path = write("budget.msl", c.bytes);
    const Outcome want = read_log(path, 1);
    EXPECT_EQ(want.error, c.fits ? "" : "input/output: Not enough memory to read " + path.string());
    for (unsigned threads : {2, 7, 16})
      for (std::size_t chunk : {4096, 100000, 1 << 20})
        EXPECT_TRUE(same_outcome(read_log(path, threads, chunk), want))
            << threads << " threads, chunks of " << chunk;
  }
}

// ---------------------------------------------------------------- map files

TEST(MapHelpers, NumbersMatrixSuffix) {
  EXPECT_EQ(_numbers(" 1 2\t3\n4\xE2\x80\x83"
                     "5 "),
            (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(_numbers("").empty());
  EXPECT_TRUE(_numbers(" \n ").empty());
  EXPECT_TRUE(std::isnan(_numbers("nan")[0]));
  EXPECT_THROW(_numbers("1 On 2"), InvalidValueError);

  std::vector<double> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(_matrix(ten, 3, 4), (std::vector<std::vector<double>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
  EXPECT_EQ(_matrix(ten, 2, 4), (std::vector<std::vector<double>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
  EXPECT_EQ(_matrix(ten, 4, 3), (std::vector<std::vector<double>>{{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9}}));
  EXPECT_EQ(_matrix({1}, 3, 2), (std::vector<std::vector<double>>{{1}, {}, {}}));
  EXPECT_EQ(_matrix(ten, 2, std::numeric_limits<long long>::max()).size(), 2u);

  EXPECT_EQ(_suffix("veBins1"), "1");
  EXPECT_EQ(_suffix("advTable12"), "12");
  EXPECT_EQ(_suffix("veBins"), "");
  EXPECT_EQ(_suffix("map\xD9\xA2"), "\xD9\xA2");
}

TEST(ParseMsq, FixtureWithNamespaceLatin1AndTwoTables) {
  MapFileData file = parse_msq(data_path("map_basic.msq"));
  EXPECT_EQ(file.path, data_path("map_basic.msq"));
  EXPECT_EQ(file.maps.names(), (std::vector<std::string>{"veBins1", "advTable1"}));
  const MapData& ve = *file.maps.find("veBins1");
  EXPECT_EQ(ve.name, "veBins1");
  EXPECT_EQ(ve.values,
            (std::vector<std::vector<double>>{{50, 51, 52, 53}, {60, 61, 62, 63}, {70, 71, 72, 73}}));
  EXPECT_EQ(ve.row_bins, (std::vector<double>{0, 25, 100}));
  EXPECT_EQ(ve.col_bins, (std::vector<double>{1000, 2000, 4000, 8000}));
  EXPECT_EQ(ve.row_units, "\xC2\xB0");  // the Latin-1 degree sign, now UTF-8
  EXPECT_EQ(ve.col_units, "rpm");
  EXPECT_EQ(ve.units, "%");
  const MapData& adv = *file.maps.find("advTable1");
  EXPECT_EQ(adv.values[2], (std::vector<double>{18.5, 19.5, 20.5, 21.5}));
  EXPECT_EQ(adv.units,
            "\xC2\xB0"
            "BTDC");
  EXPECT_EQ(adv.row_bins, ve.row_bins);
}

std::string msq(const std::string& body) { return "<?xml version=\"1.0\"?>\n<msq>" + body + "</msq>"; }

TEST_F(ParserFiles, MsqAxisSelection) {
  // tpsBins2 is too short for the map (and its rows is 3); the nearest earlier
  // tpsBins constant with rows 2 serves, whatever its count of values.
  MapFileData file = parse_msq(write("a.msq", msq(R"(
    <constant name="tpsBinsA" rows="2" units="kPa">1 2 3</constant>
    <constant name="tpsBinsB" rows="3">7 8 9</constant>
    <constant name="tpsBins2" rows="3">5</constant>
    <constant name="rpmBins" units="r">10 20 30</constant>
    <constant name="veBins2" rows="2" cols="3">1 2 3 4 5 6</constant>
    <constant name="advTable" rows="2" cols="3">1 2 3 4 5 6 7 8</constant>
    <constant name="advTable2" rows="2" cols="2">1 2 3 4</constant>
    <constant name="rpmBins2" rows="2">100 200</constant>
  )")));
  EXPECT_EQ(file.maps.names(), (std::vector<std::string>{"veBins2", "advTable", "advTable2"}));
  const MapData& ve = *file.maps.find("veBins2");
  EXPECT_EQ(ve.row_bins, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(ve.row_units, "kPa");
  EXPECT_TRUE(ve.col_bins.empty());  // rpmBins has no rows attribute and no suffix match
  EXPECT_EQ(ve.col_units, "RPM");
  // No suffix: the constants named exactly tpsBins / rpmBins; rpmBins has 3 values.
  const MapData& adv = *file.maps.find("advTable");
  EXPECT_EQ(adv.col_bins, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(adv.col_units, "r");
  EXPECT_EQ(adv.values.back(), (std::vector<double>{4, 5, 6}));  // surplus dropped
  // An axis found by its exact name may stand after the map.
  const MapData& adv2 = *file.maps.find("advTable2");
  EXPECT_EQ(adv2.col_bins, (std::vector<double>{100, 200}));
  EXPECT_EQ(adv2.col_units, "");
  EXPECT_EQ(adv2.row_bins, (std::vector<double>{1, 2, 3}));  // tpsBins2 has 1 value; tpsBinsA has rows 2
}

TEST_F(ParserFiles, MsqNoAxesNestingNamespacesAndRepeats) {
  MapFileData file = parse_msq(write("b.msq", R"(<?xml version="1.0"?>
<m:msq xmlns:m="urn:x" xmlns="urn:y"><deep><deeper>
  <constant name="advTable2" rows="2" cols="2" x:rows="9" xmlns:x="urn:z">1 2 3 nan</constant>
  <m:constant name="one" rows="1" cols="5">1 2 3 4 5</m:constant>
  <constant name="veBins" rows="2" cols="2">1 2 3 4<child>99</child>8</constant>
  <constant name="advTable2" rows="2" cols="2" units="deg">5 6 7 8</constant>
</deeper></deep></m:msq>)"));
  EXPECT_EQ(file.maps.names(), (std::vector<std::string>{"advTable2", "veBins"}));
  const MapData& adv = *file.maps.find("advTable2");
  EXPECT_EQ(adv.values, (std::vector<std::vector<double>>{{5, 6}, {7, 8}}));  // the later element's cells
  EXPECT_EQ(adv.units, "deg");
  EXPECT_TRUE(adv.row_bins.empty());
  EXPECT_EQ(adv.row_units, "TPS");
  EXPECT_EQ(adv.col_units, "RPM");
  EXPECT_EQ(file.maps.find("veBins")->values[1], (std::vector<double>{3, 4}));  // text before the child only

  MapFileData none = parse_msq(write("c.msq", msq(R"(<constant name="a" rows="1" cols="1">1</constant>)")));
  EXPECT_TRUE(none.maps.empty());
}

TEST_F(ParserFiles, MsqCountAttributes) {
  const std::pair<const char*, long long> ok[] = {{"", 0},     {"016", 16}, {"+16", 16},    {" 3 ", 3},
                                                  {"1_6", 16}, {"-4", -4},  {"\xD9\xA3", 3}};
  for (const auto& [text, rows] : ok) {
    std::string body =
        std::string("<constant name=\"m\" rows=\"") + text + "\" cols=\"2\">1 2 3 4</constant>";
    MapFileData file = parse_msq(write("ok.msq", msq(body)));
    SCOPED_TRACE(text);
    if (rows > 1) {
      ASSERT_TRUE(file.maps.contains("m"));
      EXPECT_EQ(file.maps.find("m")->values.size(), static_cast<std::size_t>(rows));
    } else {
      EXPECT_FALSE(file.maps.contains("m"));
    }
  }
  for (const char* text : {" ", "16.0", "1e2", "0x10", "1__6", "_1", "16_", "+"}) {
    std::string body = std::string("<constant name=\"m\" rows=\"2\" cols=\"") + text + "\">1</constant>";
    EXPECT_THROW(parse_msq(write("bad.msq", msq(body))), InvalidValueError) << text;
  }
}

TEST_F(ParserFiles, MsqFailures) {
  // A constant whose text is not a number fails the read, even one that is no map.
  EXPECT_THROW(parse_msq(write("a.msq", msq(R"(<constant name="flag">On</constant>)"))), InvalidValueError);
  EXPECT_THROW(parse_msq(write("b.msq", "<msq><constant name=\"x\">1</msq>")), InvalidValueError);
  EXPECT_THROW(parse_msq(write("c.msq", "")), InvalidValueError);
  EXPECT_THROW(
      parse_msq(write("d.msq", msq(R"(<constant name="m" rows="99999999999" cols="2">1</constant>)"))),
      InvalidValueError);
  EXPECT_THROW(parse_msq(dir_ / "missing.msq"), IoError);
}

TEST_F(ParserFiles, MsqNearestEarlierAxisAmongManyConstants) {
  // Thousands of axis candidates and maps in a mixed order, names repeated:
  // each map's fallback axis is the nearest candidate with the right rows
  // attribute before the last element of its name, as a plain search finds.
  std::mt19937 rng(5);
  struct Element {
    std::string name;
    int rows, cols;
  };
  std::vector<Element> elements;
  for (int i = 0; i < 6000; ++i) {
    const int kind = static_cast<int>(rng() % 4);
    const int rows = 2 + static_cast<int>(rng() % 4);
    if (kind == 0) elements.push_back({"tpsBins_" + std::to_string(i), rows, 0});
    if (kind == 1) elements.push_back({"rpmBins_" + std::to_string(i), rows, 0});
    if (kind >= 2)
      elements.push_back({"map" + std::to_string(rng() % 1500) + "x", rows, 2 + static_cast<int>(rng() % 4)});
  }
  std::string body;
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    last[e.name] = i;
    body += "<constant name=\"" + e.name + "\" rows=\"" + std::to_string(e.rows) + "\"" +
            (e.cols ? " cols=\"" + std::to_string(e.cols) + "\"" : "") + ">" + std::to_string(i) +
            "</constant>\n";
  }
  MapFileData file = parse_msq(write("many.msq", msq(body)));
  std::vector<std::string> order;
  for (const Element& e : elements) {
    if (e.cols == 0 || std::find(order.begin(), order.end(), e.name) != order.end()) continue;
    order.push_back(e.name);
  }
  ASSERT_EQ(file.maps.names(), order);
  auto nearest = [&](std::size_t before, const std::string& prefix, int rows) -> std::vector<double> {
    for (std::size_t i = before; i-- > 0;) {
      const Element& e = elements[i];
      // The rows attribute of a name is that of its last element; axis names are not repeated.
      if (e.name.rfind(prefix, 0) == 0 && e.rows == rows) return {static_cast<double>(i)};
    }
    return {};
  };
  for (const std::string& name : order) {
    const std::size_t at = last[name];
    const MapData& map = *file.maps.find(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(map.values.size(), static_cast<std::size_t>(elements[at].rows));
    ASSERT_EQ(map.values[0], std::vector<double>{static_cast<double>(at)});  // the last element's cells
    EXPECT_EQ(map.row_bins, nearest(at, "tpsBins", elements[at].rows));
    EXPECT_EQ(map.col_bins, nearest(at, "rpmBins", elements[at].cols));
  }
}

TEST_F(ParserFiles, MsqRowsBeyondTheNumbersAreBoundedByTheFile) {
  // Rows past the numbers are empty rows; the file keeps them as they are
  // as long as the rows of all maps do not outnumber its bytes.
  MapFileData short_table =
      parse_msq(write("a.msq", msq(R"(<constant name="m" rows="20" cols="2">1 2 3</constant>)")));
  const auto& values = short_table.maps.find("m")->values;
  ASSERT_EQ(values.size(), 20u);
  EXPECT_EQ(values[0], (std::vector<double>{1, 2}));
  EXPECT_EQ(values[1], (std::vector<double>{3}));
  EXPECT_TRUE(values[19].empty());

  // 100 constants of a million empty rows each in 4.6 KB took 2.35 GB.
  std::string body;
  for (int i = 0; i < 100; ++i)
    body += "<constant name=\"m" + std::to_string(i) + "\" rows=\"1000000\" cols=\"2\"/>";
  try {
    parse_msq(write("b.msq", msq(body)));
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Map file constant \"m0\" has more rows (1000000) than the file can hold");
  }
  // The total counts, not each constant alone: 30 constants of about 40
  // bytes each, with 20 rows or with 60.
  auto thirty = [](int rows) {
    std::string text;
    for (int i = 0; i < 30; ++i)
      text +=
          "<constant name=\"m" + std::to_string(i) + "\" rows=\"" + std::to_string(rows) + "\" cols=\"2\"/>";
    return msq(text);
  };
  EXPECT_EQ(parse_msq(write("c.msq", thirty(20))).maps.size(), 30u);
  EXPECT_THROW(parse_msq(write("d.msq", thirty(60))), InvalidValueError);
}

TEST_F(ParserFiles, MsqEntitiesAndLongPiecesInMessages) {
  // An internal entity made a 62 KB file take 770 MB: declarations are refused.
  const std::string entity = R"(<?xml version="1.0"?>
<!DOCTYPE msq [
<!ENTITY a "1 2 3 4 ">
]>
<msq><constant name="m" rows="2" cols="2">&a;</constant></msq>)";
  try {
    parse_msq(write("entity.msq", entity));
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Map file declares XML entities, which map files do not use: line 4, column 2");
  }
  // A document type without entities, the predefined entities and character
  // references still read.
  MapFileData plain = parse_msq(write("plain.msq", R"(<?xml version="1.0"?>
<!DOCTYPE msq>
<msq><constant name="a&amp;b" rows="2" cols="2">&#49; 2 &#x33; 4</constant></msq>)"));
  EXPECT_EQ(plain.maps.find("a&b")->values, (std::vector<std::vector<double>>{{1, 2}, {3, 4}}));

  // Digits of another script after an underscore, as in a log cell.
  MapFileData scripts = parse_msq(write("s.msq", msq("<constant name=\"m\" rows=\"2\" cols=\"2\">1_\xD9\xA2"
                                                     "3 4e1_\xD9\xA3"
                                                     "0 5 6</constant>")));
  EXPECT_EQ(scripts.maps.find("m")->values, (std::vector<std::vector<double>>{{123, 4e130}, {5, 6}}));

  // A piece quoted in a message is cut to a readable length.
  auto message = [&](const std::string& body) {
    try {
      parse_msq(write("m.msq", msq(body)));
    } catch (const InvalidValueError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(message("<constant name=\"m\">1 On</constant>"), "Map file value is not a number: \"On\"");
  const std::string long_piece = "x" + std::string(1'000'000, '9');
  EXPECT_EQ(message("<constant name=\"m\">" + long_piece + "</constant>"),
            "Map file value is not a number: \"" + long_piece.substr(0, 60) + "...\"");
  std::string long_name;  // two bytes a character: the cut falls between characters
  for (int i = 0; i < 100; ++i) long_name += "\xC3\xA9";
  EXPECT_EQ(message("<constant name=\"" + long_name + "\" rows=\"x\"/>"),
            "Map file constant \"" + long_name.substr(0, 120) + "...\" has an invalid rows attribute: \"x\"");
}

TEST_F(ParserFiles, MsqReportsTheFirstFailureInDocumentOrder) {
  // Constants are read as the XML goes by; the first one that cannot be
  // read fails the file, unless the XML itself is broken further on.
  const std::pair<const char*, const char*> cases[] = {
      {R"(<constant name="a">1 x</constant><constant name="b" rows="y"/>)",
       "Map file value is not a number: \"x\""},
      {R"(<constant name="a" rows="y">1 x</constant>)",
       "Map file constant \"a\" has an invalid rows attribute: \"y\""},
      {R"(<constant name="a" rows="2" cols="z">1 x</constant>)",
       "Map file constant \"a\" has an invalid cols attribute: \"z\""},
      // The text before a child belongs to the outer constant and is read first.
      {R"(<constant name="a">1 x<constant name="b">y</constant></constant>)",
       "Map file value is not a number: \"x\""},
      {R"(<constant name="a"><constant name="b">y</constant>x</constant>)",
       "Map file value is not a number: \"y\""},
      // A later element of the name is read too, though its record replaces the first.
      {R"(<constant name="a">x</constant><constant name="a">1</constant>)",
       "Map file value is not a number: \"x\""},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    try {
      parse_msq(write("m.msq", msq(body)));
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  try {
    parse_msq(write("x.msq", "<msq><constant name=\"a\">x</constant><b></msq>"));
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("not a number"), std::string::npos) << e.what();
  }
}

TEST(MapSet, OrderReplaceErase) {
  MapSet set;
  MapData a;
  a.name = "a";
  set.set("a", a);
  MapData b;
  b.name = "b";
  set.set("b", b);
  a.units = "new";
  set.set("a", a);
  EXPECT_EQ(set.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set.find("a")->units, "new");
  EXPECT_TRUE(set.erase("a"));
  EXPECT_FALSE(set.erase("a"));
  EXPECT_EQ(set.find("a"), nullptr);
  EXPECT_TRUE(set.contains("b"));
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace tracemill
