// The parallel log reader. The rows after the header are split into chunks
// of bytes, read in rounds spread over the threads:
//  1. for each chunk, the state where it ends for every state the row
//     structure may be in where it begins (only its quotes matter), and its
//     sample rows counted by the reader's own row loop from a guess of that
//     state: outside quotes, as the byte before the chunk leads. Going
//     through the chunks in order then settles the true state at each start.
//  2. the chunks whose guess was wrong (a quoted cell, which may hold line
//     breaks, runs across the start) counted again from the true state.
//  3. the rows converted, straight into their place in the columns, which
//     the sum of the counts sized once.
// Each thread reads its chunks through a buffer of its own, so the file is
// never held twice.
#include "app/parsers/log_parallel.h"

#include "app/parsers.h"
#include "app/parsers/file_bytes.h"
#include "app/parsers/log_row_states.h"
#include "app/parsers/log_rows.h"
#include "app/parsers/parallel_crew.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace tracemill {
namespace parsers {
namespace {

std::size_t chunk_bytes_for_tests = 0;

// A log of less than this is read on one thread: below it, starting the
// threads costs about what they save (measured: 1 MiB takes 2 ms either way).
constexpr std::size_t PARALLEL_FROM = 2 << 20;
// Each thread takes a chunk at a time, at most CHUNK_BYTES and at least
// MIN_CHUNKS chunks a thread, so that the threads end together.
constexpr std::size_t CHUNK_BYTES = 1 << 20, SMALLEST_CHUNK = 64 << 10;
constexpr std::size_t MIN_CHUNKS = 4;
// Each thread gets at least this much of a log: a thread costs more to
// start than it saves on less.
constexpr std::size_t THREAD_BYTES = 256 << 10;
// A thread reads this much past its chunk at once, for the row that the
// chunk's end cuts.
constexpr std::size_t CHUNK_SLACK = 16 << 10;
// Rows longer than this take turns between the threads.
constexpr std::size_t UNGATED_ROOM = 4 << 20;
// The buffers and blocks of all threads together stay within this.
constexpr std::size_t THREADS_MEMORY = 24 << 20;

}  // namespace

std::optional<Columns> read_in_parallel(const std::filesystem::path& path, Stream& in, std::size_t ncols,
                                        bool wide, std::size_t budget, unsigned threads,
                                        unsigned& threads_used) {
  const std::size_t body = in.offset_of(in.begin()), file_end = in.file_size();
  // A file beyond the budget is read on one thread: its samples seldom fit
  // (they take about as much as the text), and the reader on one thread
  // stops at the first row that does not fit, where the rounds here would
  // first go through the whole file (a sparse file of a terabyte).
  if (!in.regular() || file_end <= body || file_end > budget) return std::nullopt;
  const std::size_t bytes = file_end - body;
  std::size_t chunk = chunk_bytes_for_tests;
  if (chunk == 0) {
    if (bytes < PARALLEL_FROM) return std::nullopt;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, bytes / THREAD_BYTES));
    chunk = std::clamp<std::size_t>(bytes / (MIN_CHUNKS * threads), SMALLEST_CHUNK, CHUNK_BYTES);
  } else if (bytes / MIN_CHUNKS < chunk) {
    return std::nullopt;
  }
  const std::size_t count = (file_end - body + chunk - 1) / chunk;
  // The longest row the reader on one thread takes: its buffer doubles from
  // where the header left it while at most a sixteenth of the budget.
  std::size_t max_room = in.room();
  while (max_room <= budget / 16) max_room *= 2;
  const std::size_t room = std::min(chunk + std::min(chunk, CHUNK_SLACK), max_room);
  const std::size_t block_bytes = RowBlock(ncols, false, false).block_rows * ncols * 2 * sizeof(double);
  threads = static_cast<unsigned>(std::min<std::size_t>(
      {threads, count, std::max<std::size_t>(1, THREADS_MEMORY / (room + block_bytes))}));
  if (threads < 2) return std::nullopt;
  Crew crew(threads);
  if (crew.size() < 2) return std::nullopt;
  auto chunk_begin = [&](std::size_t k) { return std::min(file_end, body + k * chunk); };

  std::mutex gate;
  std::vector<std::unique_ptr<Stream>> streams(crew.size());
  std::vector<std::unique_ptr<RowBlock>> counters(crew.size()), converters(crew.size());
  auto stream_of = [&](unsigned thread) -> Stream& {
    if (!streams[thread])
      streams[thread] =
          std::make_unique<Stream>(path, in.fd(), room, max_room, std::max(room, UNGATED_ROOM), &gate);
    return *streams[thread];
  };

  struct Chunk {
    RowState ends[ROW_STATES];  // the state at the chunk's end, for each state at its start
    RowState guess = AT_ROW;    // the state at its start its rows were counted from
    RowState starts = AT_ROW;   // the true state at its start
    bool rows = false;          // whether a row begins in it
    std::size_t first = 0;      // where its first row begins
    std::size_t samples = 0;    // its sample rows
    std::size_t at = 0;         // the index of its first sample row in the columns
    RowsEnd next;               // where the first row after it begins
    std::exception_ptr error;   // met while counting; it stands only where the guess was right
    bool too_long = false;      // a row from the guess did not fit the buffer
  };
  std::vector<Chunk> chunks(count);

  // The sample rows that begin in chunk k, counted from the state c.guess at
  // its start (with `quotes`, first guessed); with `quotes`, also the state
  // at its end for every state at its start.
  auto count_rows = [&](unsigned thread, std::size_t k, bool quotes) {
    Stream& s = stream_of(thread);
    Stream::Settle settle{s};
    if (!counters[thread]) counters[thread] = std::make_unique<RowBlock>(ncols, false, wide);
    RowBlock& block = *counters[thread];
    Chunk& c = chunks[k];
    const std::size_t from = chunk_begin(k), to = chunk_begin(k + 1);
    // The byte before the chunk comes along for the guess. Rows counted
    // from a guess stay within the buffer: a wrong guess may take the rest
    // of the file for one row.
    s.start(k == 0 ? from : from - 1, file_end, quotes && k > 0);
    s.more();
    if (k > 0) {
      const char before = *s.begin();
      s.consume_to(s.begin() + 1);
      if (quotes) c.guess = before == '"' ? IN_TEXT : after_plain(before);
    }
    if (quotes) {
      RowState walks[4] = {AT_ROW, IN_TEXT, IN_QUOTES, AFTER_QUOTE};
      if (s.offset_of(s.data_end()) >= to) {
        follow_quotes(s.begin(), s.at_offset(to), walks, 4);
      } else {  // the chunk does not fit the buffer
        Stream other(path, in.fd(), room, max_room, max_room, &gate);
        other.start(from, to);
        while (other.more()) {
          follow_quotes(other.begin(), other.data_end(), walks, 4);
          other.consume_to(other.data_end());
        }
      }
      // AT_ROW and AT_CELL lead alike; they only differ in whether a row begins.
      c.ends[AT_ROW] = c.ends[AT_CELL] = walks[0];
      c.ends[IN_TEXT] = walks[1];
      c.ends[IN_QUOTES] = walks[2];
      c.ends[AFTER_QUOTE] = walks[3];
    }
    c.rows = c.too_long = false;
    c.samples = 0;
    c.error = nullptr;
    try {
      if (c.guess != AT_ROW) {
        // A row begins only after a line end that lies before the chunk's last byte.
        RowState walk = c.guess;
        const char* first = nullptr;
        do {
          const char* e = std::min(s.data_end(), s.at_offset(to - 1));
          first = next_row_start(walk, s.begin(), e);
          s.consume_to(first ? first : e);
          if (!first && s.offset_of(e) >= to - 1) return;
        } while (!first && s.more());
        if (!first) return;
      }
      c.first = s.offset_of(s.begin());
      c.rows = true;
      auto flush = [&] {
        c.samples += block.filled;
        block.filled = 0;
      };
#if defined(TRACEMILL_WIDE_CELLS)
      c.next = block.wide ? count_rows_avx2(s, block, to, flush) : read_rows<false>(s, block, to, flush);
#else
      c.next = read_rows<false>(s, block, to, flush);
#endif
      flush();
    } catch (const FileChanged&) {
      throw;
    } catch (const GuessTooLong&) {
      block.filled = 0;
      c.too_long = true;
    } catch (...) {
      // A row too long, say, may be one only for a wrong guess.
      block.filled = 0;
      c.error = std::current_exception();
    }
  };

  try {
    // 1. The states at each chunk's end, and its rows counted from a guess
    // of the state at its start: outside quotes, as the byte before it leads.
    crew.run(count, [&](unsigned thread, std::size_t k) { count_rows(thread, k, true); });
    RowState state = AT_ROW;
    std::vector<std::size_t> wrong;
    for (std::size_t k = 0; k < count; ++k) {
      chunks[k].starts = state;
      state = chunks[k].ends[state];
      if (chunks[k].starts != chunks[k].guess || chunks[k].too_long) wrong.push_back(k);
    }
    // 2. Counted again from the true state, where the guess was wrong (a
    // quoted cell runs across the chunk's start) or met a long row.
    if (!wrong.empty())
      crew.run(wrong.size(), [&](unsigned thread, std::size_t i) {
        Chunk& c = chunks[wrong[i]];
        c.guess = c.starts;
        count_rows(thread, wrong[i], false);
      });
    counters.clear();
    for (const Chunk& c : chunks)
      if (c.error) std::rethrow_exception(c.error);

    // The rows of the chunks must join up: each chunk's rows begin where the
    // previous chunk's rows end (or one byte before, where that is a CRLF
    // the row loop read as one line end and the chunk begins at its LF).
    RowsEnd expected{body, false};
    std::size_t total = 0;
    for (Chunk& c : chunks) {
      if (!c.rows) continue;
      if (c.first != expected.offset && !(expected.after_crlf && c.first + 1 == expected.offset))
        throw FileChanged();
      expected = c.next;
      c.at = total;
      total += c.samples;
    }
    if (expected.offset != file_end) throw FileChanged();
    if (total > budget / (ncols * sizeof(double))) throw_out_of_memory(path);

    Columns columns(ncols);
    crew.run(ncols, [&](unsigned, std::size_t i) {
      columns[i].reserve(total);
      prefer_huge_pages(columns[i].data(), total);
      columns[i].resize(total);
    });

    // 3. The rows converted into their place.
    crew.run(count, [&](unsigned thread, std::size_t k) {
      const Chunk& c = chunks[k];
      if (!c.rows || c.samples == 0) return;
      Stream& s = stream_of(thread);
      Stream::Settle settle{s};
      if (!converters[thread]) converters[thread] = std::make_unique<RowBlock>(ncols, true, wide);
      RowBlock& block = *converters[thread];
      std::size_t written = 0;
      auto flush = [&] {
        const std::size_t filled = block.filled;
        if (filled > c.samples - written) throw FileChanged();
        for (std::size_t i = 0; i < ncols; ++i) {
          double* values = block.values.get() + i * block.block_rows;
          divide(values, values + block.den_offset, filled);
          std::memcpy(columns[i].data() + c.at + written, values, filled * sizeof(double));
        }
        written += filled;
        block.filled = 0;
      };
      s.start(c.first, file_end);
      read_rows<true>(s, block, chunk_begin(k + 1), flush);
      flush();
      if (written != c.samples) throw FileChanged();
    });
    threads_used = crew.size();
    return columns;
  } catch (const FileChanged&) {
    return std::nullopt;
  }
}

}  // namespace parsers

void _set_parse_chunk_bytes(std::size_t bytes) { parsers::chunk_bytes_for_tests = bytes; }

}  // namespace tracemill
