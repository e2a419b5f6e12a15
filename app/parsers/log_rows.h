// The rows of a log: its cells cut at the tabs and line ends that a 64-byte
// scan finds, quoted cells read one by one, and the one row loop that both
// the reader on one thread and every thread of the parallel reader run.
#pragma once

#include "app/parsers/log_cells.h"
#include "app/parsers/log_stream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tracemill::parsers {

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

// Bit i set when byte i of the 64 at p is a tab, a line end or a quote;
// `tabs` gets the bits of the tabs alone.
inline std::uint64_t structure_bits(const char* p, std::uint64_t& tabs) {
#if defined(__SSE2__)
  std::uint64_t bits = 0;
  tabs = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(tab, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(hit))) << (16 * i);
    tabs |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(tab))) << (16 * i);
  }
  return bits;
#else
  std::uint64_t bits = 0;
  tabs = 0;
  for (int i = 0; i < 64; ++i) {
    bits |= std::uint64_t{is_stop(p[i]) || p[i] == '"'} << i;
    tabs |= std::uint64_t{p[i] == '\t'} << i;
  }
  return bits;
#endif
}

// Reads a quoted cell starting at the opening quote, with whatever follows the
// closing quote up to the next tab or row end; leaves p on the ending byte.
std::string read_quoted_cell(const char*& p, const char* end);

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
std::vector<std::string> read_text_row(const char*& p, const char* end, bool& ran_out);

// The rows of a block before they join the columns: column c of row r at
// c * block_rows + r, the dividends, then the divisors. Rows are parsed into
// a small block that stays in cache and is then appended column by column:
// writing to every column per cell would touch as many memory streams as
// there are columns.
struct RowBlock {
  // A block for no more than `most_rows` rows where fewer are known to come.
  RowBlock(std::size_t columns, bool convert, bool wide_cells,
           std::size_t most_rows = std::numeric_limits<std::size_t>::max())
      : ncols(columns),
        block_rows(std::clamp<std::size_t>(std::min(16384 / std::max<std::size_t>(columns, 1), most_rows), 16,
                                           4096)),
        den_offset(block_rows * columns),
        values(convert ? std::make_unique_for_overwrite<double[]>(2 * block_rows * columns) : nullptr),
        cut(columns + 2),
        wide(wide_cells) {}
  std::size_t ncols, block_rows, den_offset;
  // Not zeroed: a row counts only once all its cells are written, and every
  // thread of the parallel reader takes a block.
  std::unique_ptr<double[]> values;
  // Cell k of a row runs from cut[k] + 1 to cut[k + 1]; the ends of surplus
  // cells go to the last slot, unread.
  std::vector<const char*> cut;
  std::size_t filled = 0;
  bool wide;
};

// Where the rows read up to a stop end: the file offset at which the first
// row at or after the stop begins (or the end of the file), and whether the
// row before it ended in a CRLF read as one line end.
struct RowsEnd {
  std::size_t offset = 0;
  bool after_crlf = false;
};

// Reads the rows of `in` from its position, which begins a row, until a row
// begins at or after the file offset `stop` or the file ends. Every sample
// row goes into the block (with CONVERT, its cells converted; without, only
// counted); `flush()` empties a full block. The same loop serves the reader
// on one thread and each thread of the parallel reader, so both cut the
// same rows.
template <bool CONVERT, typename Flush>
RowsEnd read_rows(Stream& in, RowBlock& b, std::size_t stop, Flush&& flush) {
  const std::size_t ncols = b.ncols, block_rows = b.block_rows, den_offset = b.den_offset;
  auto block_row = [&]() -> double* {
    if constexpr (CONVERT)
      return b.values.get() + b.filled;
    else
      return nullptr;
  };
  [[maybe_unused]] auto put = [&](double* row, std::size_t column, Quotient q) {
    row[column * block_rows] = q.num;
    row[column * block_rows + den_offset] = q.den;
  };

  // One row read cell by cell, for rows with quoted cells. False when a
  // quoted cell runs on past the data read so far and the file goes on.
  auto general_row = [&](const char*& p, const char* end) -> bool {
    const char* row_start = p;
    [[maybe_unused]] double* row = block_row();
    std::size_t n = 0;
    bool ran_out = false;
    do {
      if (p < end && *p == '"') {
        std::string cell = read_quoted_cell(p, end);
        if constexpr (CONVERT) {
          if (n < ncols) {
            auto parsed = parse_number_form(cell);
            put(row, n, {parsed ? *parsed : NaN, 1.0});
          }
        }
      } else {
        const char* q = p;
        while (q < end && !is_stop(*q)) ++q;
        if constexpr (CONVERT) {
          if (n < ncols) put(row, n, cell_value(p, q));
        }
        p = q;
      }
      ++n;
      if (p >= end) {
        ran_out = true;
        break;
      }
    } while (next_cell(p, end));
    if (ran_out && !in.eof()) {
      p = row_start;
      return false;
    }
    // A short row leaves its cells in the block, to be overwritten.
    if (n >= ncols && ++b.filled == block_rows) flush();
    return true;
  };

  const char** cut = b.cut.data();
  [[maybe_unused]] const bool wide = b.wide;
  RowsEnd done;
  // The rows that hold no quoted cell are cut at the tabs and line ends that
  // a 64-byte scan finds, so each cell's extent is known before it is read.
  while (true) {
    const char* end = in.limit();
    const char* const stop_at = in.at_offset(stop);
    const char* row_start = in.begin();
    const char* cell = row_start;
    const char* base = row_start;
    [[maybe_unused]] double* row = block_row();
    std::size_t n = 0;
    bool stalled = false, stopped = false;
    while (base < end && !stalled && !stopped) {
      std::uint64_t tabs;
      std::uint64_t bits = structure_bits(base, tabs);
      const std::size_t left = static_cast<std::size_t>(end - base);
      if (left < 64) bits &= (std::uint64_t{1} << left) - 1;
      const char* next_base = base + 64;
      if (bits == (bits & tabs)) {  // most stretches hold only cell ends
        if (bits) cell = base + (64 - __builtin_clzll(bits));
        if constexpr (CONVERT) {
          while (bits) {
            cut[std::min(n, ncols) + 1] = base + __builtin_ctzll(bits);
            bits &= bits - 1;
            ++n;
          }
        } else {
          n += static_cast<std::size_t>(__builtin_popcountll(bits));
        }
        base = next_base;
        continue;
      }
      while (bits) {
        const char* c = base + __builtin_ctzll(bits);
        bits &= bits - 1;
        const char ch = *c;
        if (ch == '\t') {
          if (CONVERT && n < ncols) cut[n + 1] = c;
          ++n;
          cell = c + 1;
          continue;
        }
        if (ch == '"') {
          if (c != cell) continue;  // a quote inside a cell is an ordinary character
          const char* q = row_start;
          if (!general_row(q, end)) {
            stalled = true;
            break;
          }
          done.after_crlf = q - row_start >= 2 && q[-1] == '\n' && q[-2] == '\r';
          row = block_row();
          row_start = cell = next_base = q;
          n = 0;
          stopped = row_start >= stop_at;
          break;
        }
        if (c != row_start) {  // an empty line is no sample
          if (CONVERT && n < ncols) cut[n + 1] = c;
          if (++n >= ncols) {
            if constexpr (CONVERT) {
              // The cells are read once the row is cut: without the scan's
              // branches in between, many cells are converted at once.
              cut[0] = row_start - 1;
#if defined(TRACEMILL_WIDE_CELLS)
              if (wide)
                convert_row_avx2(cut, ncols, row, block_rows, den_offset);
              else
#endif
                convert_row(cut, ncols, row, block_rows, den_offset);
            }
            if (++b.filled == block_rows) flush();
            row = block_row();
          }
        }
        n = 0;
        row_start = cell = c + 1;
        done.after_crlf = false;
        if (row_start >= stop_at) {
          stopped = true;
          break;
        }
      }
      base = next_base;
    }
    if (stopped) {
      done.offset = in.offset_of(row_start);
      in.consume_to(row_start);
      return done;
    }
    // At the end of the file the last row may have no line end.
    if (!stalled && row_start < end) general_row(row_start, end);
    in.consume_to(row_start);
    if (!in.more()) break;
  }
  done.offset = in.offset_of(in.data_end());
  done.after_crlf = false;
  return done;
}

#if defined(TRACEMILL_WIDE_CELLS)
// read_rows counting rows only, with the processor's popcount instruction:
// the library is built for processors without it, and counting calls the
// library's software popcount once per 64 bytes. For processors that take
// the four-cell reader (AVX2 comes with popcount).
template <typename Flush>
__attribute__((target("avx2"), flatten)) RowsEnd count_rows_avx2(Stream& in, RowBlock& b, std::size_t stop,
                                                                 Flush&& flush) {
  return read_rows<false>(in, b, stop, flush);
}
#endif

}  // namespace tracemill::parsers
