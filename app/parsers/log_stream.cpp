/*
 * Feeds a file through a sliding window: limit() tells how far whole rows reach, the caller
 * consumes them, and more() shifts the rest to the front and fills the room behind it. The window
 * runs from pos_ to have_, and dropped_ ties it to file offsets. A stream that opened its file
 * reads on from the descriptor's position; one given a descriptor uses pread up to the end set by
 * start(). Pointers into the buffer do not outlive more(), which may move or replace the bytes.
 */
#include "app/parsers/log_stream.h"

#include "app/parsers/file_bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tracemill::parsers {

ReadBuffer::ReadBuffer(std::size_t room)
    : block_(static_cast<char*>(::operator new (FRONT + room + PAD, std::align_val_t{FRONT}))), room_(room) {
  // The pads are only read where a fast path loads a whole word and masks
  // what lies outside the text; zeros keep those loads defined.
  std::memset(data() - PAD, 0, PAD);
  std::memset(data() + room, 0, PAD);
}

// The old block is released only after the copy, so both are held for a moment, and a failed
// allocation leaves the buffer as it was.
void ReadBuffer::resize(std::size_t room, std::size_t keep) {
  ReadBuffer bigger(room);
  std::memcpy(bigger.data(), data(), std::min(keep, room));
  *this = std::move(bigger);
}

Stream::Stream(const std::filesystem::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_io(path, errno);
  owned_ = true;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(errno);
  if (S_ISDIR(st.st_mode)) fail(EISDIR);
  if (S_ISREG(st.st_mode)) {
    file_size_ = static_cast<std::size_t>(st.st_size);
    regular_ = true;
  }
  // A small file gets a buffer about its size. From 64 KiB by doubling, a
  // buffer that grows for a long row takes the sizes it would have taken
  // from CHUNK, so the same rows fit.
  std::size_t room = regular_ ? CHUNK / 16 : CHUNK;
  while (room < CHUNK && room <= file_size_) room *= 2;
  // For a regular file smaller than CHUNK the room is strictly larger than the file: 65,536 bytes
  // get 131,072. The first more() thus also reaches the read of 0 that sets eof_.
  buf_ = ReadBuffer(room);
}

Stream::Stream(const std::filesystem::path& path, int fd, std::size_t room, std::size_t max_room,
               std::size_t gated, std::mutex* gate)
    : path_(path), fd_(fd), base_room_(room), max_room_(max_room), gated_(gated), gate_(gate) {
  buf_ = ReadBuffer(room);
}

Stream::~Stream() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

const char* Stream::limit() const {
  if (eof_) return data_end();
  const char* b = begin();
  const char* e = after_last_line_end(b, data_end());
  // With "a\r\nb\r" in the buffer the end falls back to just after the \n, since the next byte
  // read may be the \n that belongs to the last \r.
  if (e > b && e[-1] == '\r' && e == data_end()) e = after_last_line_end(b, e - 1);
  return e;
}

bool Stream::more() {
  if (eof_) return false;
  if (pos_ > 0) {
    std::memmove(data(), data() + pos_, have_ - pos_);
    dropped_ += pos_;
    have_ -= pos_;
    pos_ = 0;
  }
  if (have_ == room()) grow();
  while (have_ < room()) {
    const std::size_t n = owned_ ? read_some() : read_at();
    if (n == 0) {
      eof_ = true;
      break;
    }
    have_ += n;
  }
  // Also true when the read met the end: the caller gets one more pass with eof() set, in which
  // limit() takes in a last row without a line end.
  return true;
}

Stream::RowGuess Stream::estimate_rows(std::size_t columns) const {
  const char* b = begin();
  const char* e = limit();
  RowGuess guess;
  std::size_t tabs = 0;
  bool empty = true;
  const char* q = b;
#if defined(__SSE2__)
  // 64 bytes at a time: the line ends one by one, the tabs between them counted.
  for (; e - q >= 64; q += 64) {
    std::uint64_t tab_bits = 0, end_bits = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * i));
      const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
      const __m128i end =
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
      tab_bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(tab))) << (16 * i);
      end_bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(end))) << (16 * i);
    }
    std::uint64_t text_bits = ~end_bits;  // any of these makes its line no empty line
    while (end_bits) {
      // The bits below the lowest line end: for end_bits 101000 this is 000111, and done becomes
      // 001111, which clears that line from the masks.
      const std::uint64_t before = (end_bits & (0 - end_bits)) - 1;
      tabs += static_cast<std::size_t>(__builtin_popcountll(tab_bits & before));
      empty = empty && (text_bits & before) == 0;
      guess.here += !empty && tabs + 1 >= columns;
      tabs = 0;
      empty = true;
      const std::uint64_t done = before | (before + 1);
      tab_bits &= ~done;
      text_bits &= ~done;
      end_bits &= end_bits - 1;
    }
    tabs += static_cast<std::size_t>(__builtin_popcountll(tab_bits));
    empty = empty && text_bits == 0;
  }
#endif
  for (; q < e; ++q) {
    const char c = *q;
    if (c == '\n' || c == '\r') {
      guess.here += !empty && tabs + 1 >= columns;
      tabs = 0;
      empty = true;
    } else {
      tabs += c == '\t';
      empty = false;
    }
  }
  if (eof_) {
    guess.here += !empty && tabs + 1 >= columns;
    guess.total = guess.here;
    return guess;
  }
  const std::size_t sample = static_cast<std::size_t>(e - b);
  const std::size_t here = dropped_ + pos_;
  // Nothing to scale from: no full row yet, or a size not past this position, as for a pipe, whose
  // file_size_ stays 0.
  if (guess.here == 0 || file_size_ <= here) return {};
  // Scaled by bytes: 100 rows in a sample of 1,000 bytes, with 5,000 bytes from here to the end,
  // give 500.
  guess.total = std::max(guess.here, static_cast<std::size_t>(static_cast<double>(guess.here) *
                                                              static_cast<double>(file_size_ - here) /
                                                              static_cast<double>(sample)));
  return guess;
}

const char* Stream::after_last_line_end(const char* b, const char* e) {
  for (const char* stop = e - std::min<std::size_t>(static_cast<std::size_t>(e - b), 4096); e > stop; --e)
    if (e[-1] == '\n' || e[-1] == '\r') return e;
  const auto* lf = static_cast<const char*>(::memrchr(b, '\n', static_cast<std::size_t>(e - b)));
  const char* from = lf ? lf + 1 : b;
  const auto* cr = static_cast<const char*>(::memrchr(from, '\r', static_cast<std::size_t>(e - from)));
  return cr ? cr + 1 : from;
}

void Stream::grow() {
  std::size_t to = room() * 2;
  if (owned_) {
    if (room() > memory_budget() / 16) throw_out_of_memory(path_);
  } else {
    if (tentative_) throw GuessTooLong();
    if (room() >= max_room_) throw_out_of_memory(path_);
    to = std::min(to, max_room_);
    // Taken before the larger buffer is allocated and kept until settle(); the owns_lock() test
    // keeps a second growth from locking the same mutex again.
    if (to > gated_ && !held_.owns_lock()) held_ = std::unique_lock<std::mutex>(*gate_);
  }
  buf_.resize(to, have_);
}

std::size_t Stream::read_some() {
  while (true) {
    ssize_t n = ::read(fd_, data() + have_, room() - have_);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail(errno);
  }
}

std::size_t Stream::read_at() {
  // want is capped at this stream's end, so 0 here is the normal end, while a pread of 0 below
  // means the file got shorter.
  const std::size_t at = next_read_, want = std::min(room() - have_, file_size_ - at);
  if (want == 0) return 0;
  while (true) {
    ssize_t n = ::pread(fd_, data() + have_, want, static_cast<off_t>(at));
    if (n > 0) {
      next_read_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (n == 0) throw FileChanged();
    if (errno != EINTR) throw_io(path_, errno);
  }
}

// Closing here matters in the constructor, where a throw skips the destructor; elsewhere fd_ at -1
// keeps the destructor from closing the descriptor twice.
void Stream::fail(int error) {
  if (owned_) ::close(fd_);
  fd_ = -1;
  throw_io(path_, error);
}

}  // namespace tracemill::parsers
