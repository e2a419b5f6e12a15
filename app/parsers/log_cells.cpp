#include "app/parsers/log_cells.h"

#include "app/parsers.h"

#if defined(TRACEMILL_WIDE_CELLS)
#include <immintrin.h>
#endif

namespace tracemill {
namespace parsers {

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

namespace {
bool wide_cells_allowed = true;
}  // namespace

bool use_wide_cells() {
#if defined(TRACEMILL_WIDE_CELLS)
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported && wide_cells_allowed;
#else
  return false;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__)
__attribute__((target_clones("avx", "default")))
#endif
void divide(double* __restrict num, const double* __restrict den, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) num[i] /= den[i];
}

}  // namespace parsers

void _allow_wide_cells(bool allowed) { parsers::wide_cells_allowed = allowed; }

}  // namespace tracemill
