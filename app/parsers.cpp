#include "app/parsers.h"

#include "app/errors.h"
#include "app/text.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TRACEMILL_WIDE_CELLS 1
#endif
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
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

void MapSet::_append_new(const std::string& name, MapData map) {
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

[[noreturn]] void throw_out_of_memory(const std::filesystem::path& path) {
  throw IoError("Not enough memory to read " + path.string());
}

// Runs a reader, turning what the standard library throws into our errors naming the file.
template <class Reader>
auto read_reporting(const std::filesystem::path& path, Reader read) {
  try {
    return read(path);
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(path);
  } catch (const std::length_error&) {
    throw_out_of_memory(path);
  } catch (const std::exception& e) {
    throw IoError("Cannot read " + path.string() + ": " + e.what());
  }
}

std::size_t budget_for_tests = 0;

// The most memory a reader takes for one file: half of the machine's memory,
// or of a lower limit set on the process. A file that needs more (a sparse
// file of a terabyte, a row without end) fails with a message instead of
// exhausting the system.
std::size_t memory_budget() {
  if (budget_for_tests != 0) return budget_for_tests;
  static const std::size_t budget = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t total = pages > 0 && page > 0
                              ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                              : std::uint64_t{1} << 32;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
      struct rlimit limit {};
      if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        total = std::min<std::uint64_t>(total, limit.rlim_cur);
    }
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(total / 2, std::numeric_limits<std::size_t>::max()));
  }();
  return budget;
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
  // The XML reader takes several times the file's size on top of it.
  const std::size_t limit = memory_budget() / 8;
  FileBytes out;
  // One byte more than the file, so that the end shows without regrowing.
  std::size_t capacity =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
  if (capacity > limit) throw_out_of_memory(path);
  out.data.reset(new char[capacity]);
  while (true) {
    if (out.size == capacity) {  // the file grew, or is no regular file
      if (capacity > limit / 2) throw_out_of_memory(path);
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

// Exact powers of ten: a mantissa below 2^53 divided by one of these is
// correctly rounded, so the fast path reads exactly what the number rule reads.
constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Cells are at most this long on the fast path, so that 15 digits (below
// 2^53) fit one 16-byte load and no shift reaches 128 bits.
constexpr std::size_t FAST_CELL = 15;

// Readable bytes the fast paths may load before and after the data.
constexpr std::size_t PAD = 64;

// The value of eight digit values (0-9 per byte, the first byte the most
// significant digit).
inline std::uint64_t eight_digits(std::uint64_t v) {
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFULL) * 0x000F424000000064ULL) +
          (((v >> 16) & 0x000000FF000000FFULL) * 0x0000271000000001ULL)) >>
         32;
}

// A cell's value as an exact quotient. Dividing is left until a block of
// rows is appended, where whole columns are divided at once: one division
// per cell in the scan would bound its speed.
struct Quotient {
  double num, den;
};

// A plain decimal of 1 to FAST_CELL bytes ("12", "0.5", "5.", ".5") that
// ends at e, with 16 bytes readable before e. Sets `ok` false for anything else.
inline Quotient plain_decimal(const char* e, std::size_t n, bool& ok) {
  // The cell is loaded so that it ends in the last byte; bytes before it are
  // other text and are masked out.
  std::uint32_t digit_bits, dot_bits;
  std::uint64_t high, low;  // digit values, the first byte of `high` the most significant
#if defined(__SSE2__)
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16));
  const __m128i in_cell = _mm_cmpgt_epi8(index, _mm_set1_epi8(static_cast<char>(15 - n)));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i is_digit = _mm_and_si128(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d), in_cell);
  digit_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(is_digit));
  dot_bits = static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), in_cell)));
  ok = digit_bits != 0 && (digit_bits | dot_bits) == (0xFFFFu << (16 - n) & 0xFFFFu) &&
       (dot_bits & (dot_bits - 1)) == 0;
  if (!ok) return {};
  // The digits before the dot move up one byte into its place.
  const int point = dot_bits ? __builtin_ctz(dot_bits) : -1;
  const __m128i kept = _mm_and_si128(d, is_digit);
  const __m128i before = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(point + 1)), index);
  const __m128i closed =
      _mm_or_si128(_mm_and_si128(before, _mm_slli_si128(kept, 1)), _mm_andnot_si128(before, kept));
  high = static_cast<std::uint64_t>(_mm_cvtsi128_si64(closed));
  low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(closed, closed)));
#else
  unsigned char b[16] = {};
  const char* s = e - n;
  int point = -1;
  digit_bits = dot_bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(s[i] - '0');
    const unsigned bit = static_cast<unsigned>(16 - n + i);
    if (x < 10) digit_bits |= 1u << bit;
    if (s[i] == '.') dot_bits |= 1u << bit;
  }
  ok = digit_bits != 0 && (digit_bits | dot_bits) == (0xFFFFu << (16 - n) & 0xFFFFu) &&
       (dot_bits & (dot_bits - 1)) == 0;
  if (!ok) return {};
  if (dot_bits) point = __builtin_ctz(dot_bits);
  for (int i = 15, j = static_cast<int>(n) - 1; j >= 0; --j)
    if (16 - static_cast<int>(n) + j != point) b[i--] = static_cast<unsigned char>(s[j] - '0');
  std::memcpy(&high, b, 8);
  std::memcpy(&low, b + 8, 8);
#endif
  const std::uint64_t mantissa = eight_digits(high) * 100000000 + eight_digits(low);
  // Without a dot the divisor is 1: a branch on the shape of a cell
  // mispredicts from column to column.
  const unsigned frac = 15 - static_cast<unsigned>(__builtin_ctz(dot_bits | 0x8000u));
  // The mantissa (below 2^50) becomes a double exactly through the bits of
  // 2^52 + mantissa: the compiler's conversion instruction writes only part
  // of its register and would chain every cell to the previous division.
  const double m = std::bit_cast<double>(0x4330000000000000ULL | mantissa) - 4503599627370496.0;
  return {m, POW10[frac]};
}

// A plain decimal of 1 to 8 bytes that ends at e, with 8 bytes readable
// before e; as plain_decimal, in general-purpose registers only.
inline Quotient short_plain_decimal(const char* e, std::size_t n, bool& ok) {
  constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7FULL, HIGH = 0x8080808080808080ULL;
  // The cell ends in the top byte; `cell` holds the high bit of each of its
  // bytes, `other` that bit where the byte is no digit, `dot` where it is a dot.
  std::uint64_t w;
  std::memcpy(&w, e - 8, 8);
  const std::uint64_t cell = HIGH << (8 * (8 - n));
  const std::uint64_t x = w ^ 0x3030303030303030ULL;  // digits become 0-9
  const std::uint64_t other = ((((x & LOW7) + 0x7676767676767676ULL) | x) & cell);
  const std::uint64_t y = w ^ 0x2E2E2E2E2E2E2E2EULL;  // dots become 0
  const std::uint64_t dot = ~(((y & LOW7) + LOW7) | y) & cell;
  ok = (other & ~dot) == 0 && (dot & (dot - 1)) == 0 && other != cell;
  // Digit values only, then the digits before the dot move up one byte into
  // its place (without a dot nothing moves).
  const std::uint64_t digits = x & ((cell ^ other) >> 7) * 0xFF;
  const std::uint64_t before = (dot >> 7) - (dot != 0);
  const std::uint64_t closed = ((digits & before) << 8) | (digits & ~before);
  const std::uint64_t mantissa = eight_digits(closed);
  const unsigned frac = 7 - static_cast<unsigned>(__builtin_ctzll(dot | (std::uint64_t{1} << 63))) / 8;
  const double m = std::bit_cast<double>(0x4330000000000000ULL | mantissa) - 4503599627370496.0;
  return {m, POW10[frac]};
}

// The value of the unquoted cell [s, e), with 16 bytes readable before e:
// plain decimals on the fast path, everything else by the full number rule.
inline Quotient cell_value(const char* s, const char* e) {
  const std::size_t len = static_cast<std::size_t>(e - s);
  const bool negative = len > 0 && *s == '-';
  const std::size_t n = len - negative;
  if (n - 1 < FAST_CELL) {
    bool ok;
    Quotient q = n <= 8 ? short_plain_decimal(e, n, ok) : plain_decimal(e, n, ok);
    if (ok) {
      // Negating the dividend negates the quotient exactly.
      q.num = std::bit_cast<double>(std::bit_cast<std::uint64_t>(q.num) ^ std::uint64_t{negative} << 63);
      return q;
    }
  }
  auto v = parse_number_form(std::string_view(s, len));
  return {v ? *v : NaN, 1.0};
}

// The cells of a row, cell k from cut[k] + 1 to cut[k + 1], into
// row[k * stride] (dividends) and row[k * stride + den_offset] (divisors).
inline void convert_row(const char* const* cut, std::size_t ncols, double* row, std::size_t stride,
                        std::size_t den_offset) {
  for (std::size_t i = 0; i < ncols; ++i) {
    const Quotient q = cell_value(cut[i] + 1, cut[i + 1]);
    row[i * stride] = q.num;
    row[i * stride + den_offset] = q.den;
  }
}

#if defined(TRACEMILL_WIDE_CELLS)
// The high bit of each byte of `where` at which y has a zero byte.
__attribute__((target("avx2"))) inline __m256i zero_bytes_avx2(__m256i y, __m256i where) {
  const __m256i low7 = _mm256_set1_epi64x(0x7F7F7F7F7F7F7F7FLL);
  return _mm256_andnot_si256(_mm256_or_si256(_mm256_add_epi64(_mm256_and_si256(y, low7), low7), y), where);
}

// As convert_row, four cells at a time: short_plain_decimal in 64-bit lanes,
// with the sign taken inside the lane. A group with any cell outside that
// shape (longer than 8 bytes with its sign, or no plain decimal) is read
// cell by cell.
__attribute__((target("avx2"))) void convert_row_avx2(const char* const* cut, std::size_t ncols, double* row,
                                                      std::size_t stride, std::size_t den_offset) {
  const __m256i LOW7 = _mm256_set1_epi64x(0x7F7F7F7F7F7F7F7FLL);
  const __m256i HIGH = _mm256_set1_epi64x(static_cast<long long>(0x8080808080808080ULL));
  const __m256i ONE = _mm256_set1_epi64x(1);
  const __m256i ZERO = _mm256_setzero_si256();
  const __m256i BYTE_ONES = _mm256_set1_epi64x(0x0101010101010101LL);
  const __m256i EXP = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d TWO52 = _mm256_set1_pd(4503599627370496.0);
  // 1e0 to 1e7 are exact as floats.
  const __m256 POW10F = _mm256_setr_ps(1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f);
  const __m256i EVEN = _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0);
  std::size_t i = 0;
  for (; i + 4 <= ncols; i += 4) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cut + i + 1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cut + i));
    const __m256i len = _mm256_sub_epi64(_mm256_sub_epi64(e, b), ONE);
    std::uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, cut[i + 1] - 8, 8);
    std::memcpy(&w1, cut[i + 2] - 8, 8);
    std::memcpy(&w2, cut[i + 3] - 8, 8);
    std::memcpy(&w3, cut[i + 4] - 8, 8);
    const __m256i w = _mm256_setr_epi64x(static_cast<long long>(w0), static_cast<long long>(w1),
                                         static_cast<long long>(w2), static_cast<long long>(w3));
    // Shifts of 64 or more (an empty cell, or one longer than 8 bytes) give
    // no cell bytes, so that the cell fails the test for a plain decimal.
    const __m256i shift = _mm256_slli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(8), len), 3);
    __m256i cell = _mm256_sllv_epi64(HIGH, shift);
    const __m256i first = _mm256_and_si256(cell, _mm256_sub_epi64(ZERO, cell));
    const __m256i minus =
        zero_bytes_avx2(_mm256_xor_si256(w, _mm256_set1_epi64x(0x2D2D2D2D2D2D2D2DLL)), first);
    cell = _mm256_xor_si256(cell, minus);
    const __m256i x = _mm256_xor_si256(w, _mm256_set1_epi64x(0x3030303030303030LL));
    const __m256i other = _mm256_and_si256(
        _mm256_or_si256(_mm256_add_epi64(_mm256_and_si256(x, LOW7), _mm256_set1_epi64x(0x7676767676767676LL)),
                        x),
        cell);
    const __m256i dot = zero_bytes_avx2(_mm256_xor_si256(w, _mm256_set1_epi64x(0x2E2E2E2E2E2E2E2ELL)), cell);
    // As in short_plain_decimal: digits and at most one dot, and not only a dot.
    const __m256i only_digits_and_dots = _mm256_cmpeq_epi64(_mm256_andnot_si256(dot, other), ZERO);
    const __m256i one_dot = _mm256_cmpeq_epi64(_mm256_and_si256(dot, _mm256_sub_epi64(dot, ONE)), ZERO);
    const __m256i fine =
        _mm256_andnot_si256(_mm256_cmpeq_epi64(other, cell), _mm256_and_si256(only_digits_and_dots, one_dot));
    if (_mm256_movemask_pd(_mm256_castsi256_pd(fine)) != 0xF) {
      convert_row(cut + i, 4, row + i * stride, stride, den_offset);
      continue;
    }
    const __m256i digit_bytes = _mm256_srli_epi64(_mm256_xor_si256(cell, other), 7);
    const __m256i digits =
        _mm256_and_si256(x, _mm256_sub_epi64(_mm256_slli_epi64(digit_bytes, 8), digit_bytes));
    const __m256i d1 = _mm256_srli_epi64(dot, 7);
    const __m256i before = _mm256_sub_epi64(_mm256_sub_epi64(d1, ONE), _mm256_cmpeq_epi64(d1, ZERO));
    const __m256i closed = _mm256_or_si256(_mm256_slli_epi64(_mm256_and_si256(digits, before), 8),
                                           _mm256_andnot_si256(before, digits));
    const __m256i pairs = _mm256_maddubs_epi16(closed, _mm256_set1_epi16(0x010A));
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00010064));
    const __m256i mantissa =
        _mm256_add_epi64(_mm256_mul_epu32(quads, _mm256_set1_epi64x(10000)), _mm256_srli_epi64(quads, 32));
    __m256d m = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(EXP, mantissa)), TWO52);
    // Negating the dividend negates the quotient exactly.
    const __m256i positive = _mm256_cmpeq_epi64(minus, ZERO);
    m = _mm256_xor_pd(m, _mm256_castsi256_pd(_mm256_andnot_si256(positive, _mm256_set1_epi64x(INT64_MIN))));
    // Digits after the dot: the cell's bytes above it.
    const __m256i above = _mm256_andnot_si256(_mm256_sub_epi64(_mm256_add_epi64(d1, d1), ONE), BYTE_ONES);
    const __m256i frac = _mm256_permutevar8x32_epi32(_mm256_sad_epu8(above, ZERO), EVEN);
    const __m256d den = _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_permutevar8x32_ps(POW10F, frac)));
    alignas(32) double nums[4], dens[4];
    _mm256_store_pd(nums, m);
    _mm256_store_pd(dens, den);
    for (int k = 0; k < 4; ++k) {
      row[(i + k) * stride] = nums[k];
      row[(i + k) * stride + den_offset] = dens[k];
    }
  }
  convert_row(cut + i, ncols - i, row + i * stride, stride, den_offset);
}
#endif

bool wide_cells_allowed = true;

// Whether this processor takes the four-cell reader.
bool use_wide_cells() {
#if defined(TRACEMILL_WIDE_CELLS)
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported && wide_cells_allowed;
#else
  return false;
#endif
}

// num[i] /= den[i]; vectorised, with wider vectors where the processor has them.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__)
__attribute__((target_clones("avx", "default")))
#endif
void divide(double* __restrict num, const double* __restrict den, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) num[i] /= den[i];
}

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
  Stream(const std::filesystem::path& path) : path_(path) {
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
    buf_.resize(CHUNK + 2 * PAD);
  }
  // A stream over the open file `fd` that starts at `at` (see `start`). Its
  // buffer begins `room` long and grows, for one row that does not fit, to
  // at most `max_room`; past `gated` it first takes `gate`, so that only one
  // thread at a time holds such a row.
  Stream(const std::filesystem::path& path, int fd, std::size_t room, std::size_t max_room, std::size_t gated,
         std::mutex* gate)
      : path_(path), fd_(fd), base_room_(room), max_room_(max_room), gated_(gated), gate_(gate) {
    buf_.resize(room + 2 * PAD);
  }
  ~Stream() {
    if (owned_ && fd_ >= 0) ::close(fd_);
  }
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
    if (room() > base_room_) std::vector<char>(base_room_ + 2 * PAD).swap(buf_);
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
  std::size_t room() const { return buf_.size() - 2 * PAD; }

  // End of the rows that are surely complete: after the last line break, but
  // not after a carriage return that may be the first half of a CRLF.
  const char* limit() const {
    if (eof_) return data_end();
    const char* b = begin();
    const char* e = after_last_line_end(b, data_end());
    if (e > b && e[-1] == '\r' && e == data_end()) e = after_last_line_end(b, e - 1);
    return e;
  }

  // Reads on; the unread rest moves to the front, the buffer grows when a
  // single row fills it. False at the end of the file.
  bool more() {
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
    return true;
  }

  // Sample rows from here on, guessed from the complete rows in the buffer
  // that have a cell for each of `columns` headers (shorter rows and empty
  // lines are no samples) and from the file's size.
  struct RowGuess {
    std::size_t here = 0;   // rows counted in the buffer
    std::size_t total = 0;  // guessed rows to the end of the file
  };
  RowGuess estimate_rows(std::size_t columns) const {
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
        tab_bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(tab)))
                    << (16 * i);
        end_bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(end)))
                    << (16 * i);
      }
      std::uint64_t text_bits = ~end_bits;  // any of these makes its line no empty line
      while (end_bits) {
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
    if (guess.here == 0 || file_size_ <= here) return {};
    guess.total = std::max(guess.here, static_cast<std::size_t>(static_cast<double>(guess.here) *
                                                                static_cast<double>(file_size_ - here) /
                                                                static_cast<double>(sample)));
    return guess;
  }

 private:
  static constexpr std::size_t CHUNK = 1 << 20;
  // Just after the last line feed or carriage return in [b, e), or b. Rows
  // are short, so a walk back finds it at once; past a row's worth, a search
  // takes over (a row without end may fill the buffer many times over).
  static const char* after_last_line_end(const char* b, const char* e) {
    for (const char* stop = e - std::min<std::size_t>(static_cast<std::size_t>(e - b), 4096); e > stop; --e)
      if (e[-1] == '\n' || e[-1] == '\r') return e;
    const auto* lf = static_cast<const char*>(::memrchr(b, '\n', static_cast<std::size_t>(e - b)));
    const char* from = lf ? lf + 1 : b;
    const auto* cr = static_cast<const char*>(::memrchr(from, '\r', static_cast<std::size_t>(e - from)));
    return cr ? cr + 1 : from;
  }
  // One row fills the buffer. The reader on one thread doubles it while it
  // is at most a sixteenth of the memory budget; a thread of the parallel
  // reader goes as far as the reader on one thread would, so both refuse
  // the same rows.
  void grow() {
    std::size_t to = room() * 2;
    if (owned_) {
      if (room() > memory_budget() / 16) throw_out_of_memory(path_);
    } else {
      if (tentative_) throw GuessTooLong();
      if (room() >= max_room_) throw_out_of_memory(path_);
      to = std::min(to, max_room_);
      if (to > gated_ && !held_.owns_lock()) held_ = std::unique_lock<std::mutex>(*gate_);
    }
    buf_.resize(to + 2 * PAD);
  }
  std::size_t read_some() {
    while (true) {
      ssize_t n = ::read(fd_, data() + have_, room() - have_);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail(errno);
    }
  }
  // Up to the end this stream was given; a file that ends before it has
  // changed since it was measured.
  std::size_t read_at() {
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
  // The buffer keeps PAD bytes before and after the data it reads into.
  char* data() { return buf_.data() + PAD; }
  const char* data() const { return buf_.data() + PAD; }
  [[noreturn]] void fail(int error) {
    if (owned_) ::close(fd_);
    fd_ = -1;
    throw_io(path_, error);
  }
  std::filesystem::path path_;
  int fd_ = -1;
  bool owned_ = false, regular_ = false;
  std::vector<char> buf_;
  std::size_t pos_ = 0, have_ = 0;
  std::size_t dropped_ = 0;    // bytes moved out of the buffer so far
  std::size_t next_read_ = 0;  // the file offset of the next read (parallel reader)
  std::size_t file_size_ = 0;
  std::size_t base_room_ = 0, max_room_ = 0, gated_ = 0;
  std::mutex* gate_ = nullptr;
  std::unique_lock<std::mutex> held_;
  bool eof_ = false, tentative_ = false;
};

}  // namespace

void _allow_wide_cells(bool allowed) { wide_cells_allowed = allowed; }

void _set_memory_budget(std::size_t bytes) { budget_for_tests = bytes; }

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

// The rows of a block before they join the columns: column c of row r at
// c * block_rows + r, the dividends, then the divisors. Rows are parsed into
// a small block that stays in cache and is then appended column by column:
// writing to every column per cell would touch as many memory streams as
// there are columns.
struct RowBlock {
  RowBlock(std::size_t columns, bool convert, bool wide_cells)
      : ncols(columns),
        block_rows(std::clamp<std::size_t>(16384 / std::max<std::size_t>(columns, 1), 16, 4096)),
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

// Makes the room of a column's samples `from` to `to` resident at once: a
// page fault per page costs more than reading the cells. Only a hint: where
// the system refuses, pages are faulted in as they are written.
void make_resident(std::vector<double>& column, std::size_t from, std::size_t to) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(column.data());
  // The page where the room starts may hold other data; the page where the
  // last step ended is this column's and is taken now.
  const std::uintptr_t b =
      std::max((first + page - 1) & ~(page - 1), (first + from * sizeof(double)) & ~(page - 1));
  const std::uintptr_t e = (first + to * sizeof(double)) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
}

// Gives the whole pages of a column's unused room back to the system (a
// guess that was too large made them resident). The room stays reserved, so
// nothing is copied.
void release_unused(std::vector<double>& column) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto* data = reinterpret_cast<const char*>(column.data());
  const std::uintptr_t b =
      (reinterpret_cast<std::uintptr_t>(data + column.size() * sizeof(double)) + page - 1) & ~(page - 1);
  const std::uintptr_t e =
      reinterpret_cast<std::uintptr_t>(data + column.capacity() * sizeof(double)) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

using Columns = std::vector<std::vector<double>>;

// Asks for huge pages for the room of `count` samples at `data`: the columns
// of a large log are faulted in many times faster, and read faster too.
// Only a hint.
void prefer_huge_pages(double* data, std::size_t count) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t e = reinterpret_cast<std::uintptr_t>(data + count) & ~(HUGE_PAGE - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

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

  RowBlock block(ncols, true, wide);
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

// ---------------------------------------------------------------- on every core
//
// The rows after the header are split into chunks of bytes, read in rounds
// spread over the threads:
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

// Where the row structure stands between two bytes.
enum RowState : std::uint8_t {
  AT_ROW,       // a row begins
  AT_CELL,      // a cell begins after a tab
  IN_TEXT,      // within a cell that is not quoted, or after a quoted cell's closing quote
  IN_QUOTES,    // within a quoted cell
  AFTER_QUOTE,  // within a quoted cell after a quote: a second one stands for a quote, else the cell closed
};
constexpr int ROW_STATES = 5;

// The state after the byte c, not a quote, from any state but IN_QUOTES.
inline RowState after_plain(char c) {
  return c == '\t' ? AT_CELL : c == '\n' || c == '\r' ? AT_ROW : IN_TEXT;
}

inline RowState after_quote(RowState s) {
  switch (s) {
    case IN_TEXT:
      return IN_TEXT;  // a quote inside a cell is an ordinary character
    case IN_QUOTES:
      return AFTER_QUOTE;
    default:
      return IN_QUOTES;
  }
}

// Follows the states `s` (one walk per entry) over [p, e). Only the quotes
// need a step each: over a stretch without quotes, every state but IN_QUOTES
// ends where the stretch's last byte leads.
void follow_quotes(const char* p, const char* e, RowState* s, int count) {
  const char* from = p;
  while (p < e) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
    if (!q) break;
    for (int i = 0; i < count; ++i) {
      if (q > from && s[i] != IN_QUOTES) s[i] = after_plain(q[-1]);
      s[i] = after_quote(s[i]);
    }
    p = from = q + 1;
  }
  if (e > from)
    for (int i = 0; i < count; ++i)
      if (s[i] != IN_QUOTES) s[i] = after_plain(e[-1]);
}

// From state s, just past the first line end outside quotes in [p, e), where
// the next row begins; nullptr (s the state at e) when there is none.
const char* next_row_start(RowState& s, const char* p, const char* e) {
  while (p < e) {
    if (s == IN_QUOTES) {
      const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
      if (!q) return nullptr;
      s = AFTER_QUOTE;
      p = q + 1;
      continue;
    }
    const char c = *p++;
    s = c == '"' ? after_quote(s) : after_plain(c);
    if (s == AT_ROW) return p;
  }
  return nullptr;
}

unsigned parse_threads_for_tests = 0;
std::size_t chunk_bytes_for_tests = 0;
thread_local unsigned threads_of_last_parse = 0;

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

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Threads that take the chunks of one round after another; the calling
// thread is one of them.
class Crew {
 public:
  // Starts up to threads - 1 helpers; where the system refuses more, those
  // started share the work.
  explicit Crew(unsigned threads) {
    try {
      helpers_.reserve(threads - 1);
      for (unsigned i = 1; i < threads; ++i) helpers_.emplace_back([this, i] { serve(i); });
    } catch (const std::exception&) {
    }
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  unsigned size() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // Runs work(thread, k) for every k below `count`, each k on one thread
  // (numbered from 0, this one). The error of the lowest k is rethrown, as
  // the reader on one thread would have met it first; after an error no
  // further k is started.
  void run(std::size_t count, const std::function<void(unsigned, std::size_t)>& work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      work_ = &work;
      count_ = count;
      next_ = 0;
      failed_ = false;
      error_ = nullptr;
      error_at_ = count;
      busy_ = helpers_.size();
      ++round_;
    }
    wake_.notify_all();
    take(0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void serve(unsigned thread) {
    std::size_t seen = 0;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
      }
      take(thread);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
  void take(unsigned thread) {
    std::size_t k = count_;
    try {
      while (!failed_.load(std::memory_order_relaxed) && (k = next_.fetch_add(1)) < count_)
        (*work_)(thread, k);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (k <= error_at_) {
        error_at_ = k;
        error_ = std::current_exception();
      }
      failed_ = true;
    }
  }
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(unsigned, std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0, round_ = 0, busy_ = 0, error_at_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  bool quit_ = false;
};

// The columns read on `threads` threads, or nothing where the file is to be
// read on one thread (too small, no regular file, no thread to start, or
// changed while being read). `in` stands just after the header row and is
// left there.
std::optional<Columns> read_in_parallel(const std::filesystem::path& path, Stream& in, std::size_t ncols,
                                        bool wide, std::size_t budget, unsigned threads) {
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
      c.next = read_rows<false>(s, block, to, flush);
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
    threads_of_last_parse = crew.size();
    return columns;
  } catch (const FileChanged&) {
    return std::nullopt;
  }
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
  if (threads > 1) parallel = read_in_parallel(path, in, ncols, wide, budget, threads);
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

void _set_parse_chunk_bytes(std::size_t bytes) { chunk_bytes_for_tests = bytes; }

unsigned _threads_of_last_parse() { return threads_of_last_parse; }

LogData parse_msl(const std::filesystem::path& path) { return read_reporting(path, read_msl); }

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

MapFileData parse_msq(const std::filesystem::path& path) { return read_reporting(path, read_msq); }

}  // namespace tracemill
