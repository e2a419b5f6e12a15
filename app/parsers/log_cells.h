// The numbers of a log's cells: plain decimals read on fast paths (16 bytes
// at a time, eight in a register, four cells at once with AVX2), everything
// else by the full number rule. Every path gives the value the number rule
// gives.
#pragma once

#include "app/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define TRACEMILL_WIDE_CELLS 1
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace tracemill::parsers {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Exact powers of ten: a mantissa below 2^53 divided by one of these is
// correctly rounded, so the fast path reads exactly what the number rule reads.
constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Cells are at most this long on the fast path, so that 15 digits (below
// 2^53) fit one 16-byte load and no shift reaches 128 bits.
constexpr std::size_t FAST_CELL = 15;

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
// As convert_row, four cells at a time where they are short plain decimals.
__attribute__((target("avx2"))) void convert_row_avx2(const char* const* cut, std::size_t ncols, double* row,
                                                      std::size_t stride, std::size_t den_offset);
#endif

// Whether this processor takes the four-cell reader.
bool use_wide_cells();

// num[i] /= den[i]; vectorised, with wider vectors where the processor has them.
void divide(double* __restrict num, const double* __restrict den, std::size_t n);

}  // namespace tracemill::parsers
