// A log file read in pieces through one buffer, at any file offset.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>

namespace tracemill::parsers {

// Readable bytes the fast paths may load before and after the data.
constexpr std::size_t PAD = 64;

// Room to read a file into: it starts on a page (reads into a buffer just
// past a page boundary run at a fraction of the speed on some machines) and
// is not zero-filled, so a fresh buffer costs only the pages that the file's
// bytes land in. PAD bytes before and after the room stay readable.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  explicit ReadBuffer(std::size_t room);
  // To `room` bytes, keeping the first `keep`.
  void resize(std::size_t room, std::size_t keep);
  char* data() { return block_.get() + FRONT; }
  const char* data() const { return block_.get() + FRONT; }
  std::size_t room() const { return room_; }

 private:
  static constexpr std::size_t FRONT = 4096;  // a page before the room, of which PAD bytes are used
  struct Free {
    void operator()(char* p) const { ::operator delete (p, std::align_val_t{FRONT}); }
  };
  std::unique_ptr<char, Free> block_;
  std::size_t room_ = 0;
};

// A file that turned out shorter than measured, or whose rows differ between
// the rounds: it changed while being read, and the reader on one thread
// reads it again as it is now.
struct FileChanged : std::exception {};

// A row too long for the buffer of a stream that reads rows from a guessed
// start (see Stream::tentative): the guess may be wrong, and the row no row.
struct GuessTooLong : std::exception {};

// A file read in pieces through one buffer, so that the whole text is never
// held: only the part that holds the rows being read. The reader on one
// thread reads the file in order; the threads of the parallel reader each
// read their own stretches of it, at their offsets.
class Stream {
 public:
  explicit Stream(const std::filesystem::path& path);
  // A stream over the open file `fd` that starts at `at` (see `start`). Its
  // buffer begins `room` long and grows, for one row that does not fit, to
  // at most `max_room`; past `gated` it first takes `gate`, so that only one
  // thread at a time holds such a row.
  Stream(const std::filesystem::path& path, int fd, std::size_t room, std::size_t max_room, std::size_t gated,
         std::mutex* gate);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reading starts over at the file offset `at`; the file ends at `end` for
  // this stream. A tentative stream never grows: a row that does not fit
  // throws GuessTooLong.
  void start(std::size_t at, std::size_t end, bool tentative = false) {
    tentative_ = tentative;
    pos_ = have_ = 0;
    dropped_ = next_read_ = at;
    file_size_ = end;
    eof_ = false;
  }

  // Gives back a buffer grown for a long row, and with it the turn to hold one.
  void settle() {
    if (room() > base_room_) buf_ = ReadBuffer(base_room_);
    if (held_.owns_lock()) held_.unlock();
    pos_ = have_ = 0;
  }
  // Settles the stream when the work on a chunk ends, however it ends.
  struct Settle {
    Stream& s;
    ~Settle() { s.settle(); }
  };

  const char* begin() const { return data() + pos_; }
  const char* data_end() const { return data() + have_; }
  bool eof() const { return eof_; }
  void consume_to(const char* p) { pos_ = static_cast<std::size_t>(p - data()); }
  // The file offset of a position in the buffer, and the position in the
  // buffer of a file offset (past the data: just past its end).
  std::size_t offset_of(const char* p) const { return dropped_ + static_cast<std::size_t>(p - data()); }
  const char* at_offset(std::size_t offset) const {
    return offset - dropped_ <= have_ ? data() + (offset - dropped_) : data_end() + 1;
  }
  int fd() const { return fd_; }
  bool regular() const { return regular_; }
  std::size_t file_size() const { return file_size_; }
  std::size_t room() const { return buf_.room(); }

  // End of the rows that are surely complete: after the last line break, but
  // not after a carriage return that may be the first half of a CRLF.
  const char* limit() const;

  // Reads on; the unread rest moves to the front, the buffer grows when a
  // single row fills it. False at the end of the file.
  bool more();

  // Sample rows from here on, guessed from the complete rows in the buffer
  // that have a cell for each of `columns` headers (shorter rows and empty
  // lines are no samples) and from the file's size.
  struct RowGuess {
    std::size_t here = 0;   // rows counted in the buffer
    std::size_t total = 0;  // guessed rows to the end of the file
  };
  RowGuess estimate_rows(std::size_t columns) const;

 private:
  static constexpr std::size_t CHUNK = 1 << 20;
  // Just after the last line feed or carriage return in [b, e), or b. Rows
  // are short, so a walk back finds it at once; past a row's worth, a search
  // takes over (a row without end may fill the buffer many times over).
  static const char* after_last_line_end(const char* b, const char* e);
  // One row fills the buffer. The reader on one thread doubles it while it
  // is at most a sixteenth of the memory budget; a thread of the parallel
  // reader goes as far as the reader on one thread would, so both refuse
  // the same rows.
  void grow();
  std::size_t read_some();
  // Up to the end this stream was given; a file that ends before it has
  // changed since it was measured.
  std::size_t read_at();
  char* data() { return buf_.data(); }
  const char* data() const { return buf_.data(); }
  [[noreturn]] void fail(int error);
  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = false, regular_ = false;
  ReadBuffer buf_;
  std::size_t pos_ = 0, have_ = 0;
  std::size_t dropped_ = 0;    // bytes moved out of the buffer so far
  std::size_t next_read_ = 0;  // the file offset of the next read (parallel reader)
  std::size_t file_size_ = 0;
  std::size_t base_room_ = 0, max_room_ = 0, gated_ = 0;
  std::mutex* gate_ = nullptr;
  std::unique_lock<std::mutex> held_;
  bool eof_ = false, tentative_ = false;
};

}  // namespace tracemill::parsers
