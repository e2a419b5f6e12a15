/*
 * Sorts the samples of one log channel into the cells of the current map and writes the mean or
 * median of each cell into a table shaped like that map. A refresh collects the inputs, looks for
 * a kept result made from the same ones, and on a miss assigns samples to cells, then computes
 * counts and texts. Drawing comes last and reads that result, so the minimum hit count can change
 * without new statistics. The handlers for temperature limits and time offset store their value
 * first and then run the same refresh. Means are summed exactly, so the order of the samples
 * cannot change a digit.
 */
#include "app/action_modules/value_table.h"

#include "app/actions.h"
#include "app/fuel_correction.h"
#include "app/gui/dialogs.h"
#include "app/gui/gui_main.h"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMenu>
#include <QPoint>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace tracemill {

namespace {

// The exact sum of finite doubles: every double is an integer multiple of
// 2^-1074, so the sum is one wide integer, kept in 32-bit chunks with room for
// carries. mean() divides it by the count and rounds once.
class ExactSum {
 public:
  // Splits the double into sign, mantissa and exponent and adds it as a multiple of 2^-1074. The
  // value must be finite, because an infinity or NaN would be read as an ordinary large number.
  // For 1.0 the mantissa is 2^52 and the shift 1022, so k is 31 and 2^18 lands in chunk 33: bit 33
  // * 32 + 18 = 1074, as it should be.
  void add(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int shift = 0;  // value = mantissa * 2^(shift - 1074)
    // Subnormals (exponent field 0) have no implicit leading bit but share the scale of exponent
    // field 1, so both get shift 0.
    if (biased != 0) {
      mantissa |= std::uint64_t{1} << 52;
      shift = biased - 1;
    }
    if (mantissa == 0) return;
    // Up to 53 mantissa bits moved by up to 31 places take 84 bits: too wide for 64, but covered
    // by three 32-bit parts. The largest k is 2045 / 32 = 63, so k + 2 stays inside the array.
    const unsigned __int128 wide = static_cast<unsigned __int128>(mantissa) << (shift % 32);
    const std::size_t k = static_cast<std::size_t>(shift / 32);
    const std::int64_t parts[3] = {static_cast<std::int64_t>(wide & 0xffffffffu),
                                   static_cast<std::int64_t>((wide >> 32) & 0xffffffffu),
                                   static_cast<std::int64_t>(wide >> 64)};
    if (bits >> 63) {
      for (std::size_t i = 0; i < 3; ++i) chunks_[k + i] -= parts[i];
    } else {
      for (std::size_t i = 0; i < 3; ++i) chunks_[k + i] += parts[i];
    }
    if (++adds_ == CARRY_INTERVAL) {
      propagate(chunks_);
      adds_ = 0;
    }
  }

  // The sum divided by count (> 0), correctly rounded to the nearest double, ties to even.
  double mean(std::uint64_t count) const {
    // Works on a copy, so more values can be added after a mean is read. Once carried, the chunks
    // below the last are in 0..2^32-1 and the last one alone holds the sign.
    Chunks c = chunks_;
    propagate(c);
    const bool negative = c.back() < 0;
    // The division needs a magnitude. Negating the chunks one by one makes them negative again
    // below the top, so a second carry pass is needed before they fit unsigned limbs.
    if (negative) {
      for (std::int64_t& chunk : c) chunk = -chunk;
      propagate(c);
    }
    std::array<std::uint32_t, CHUNKS> limbs{};
    for (std::size_t i = 0; i < CHUNKS; ++i) limbs[i] = static_cast<std::uint32_t>(c[i]);
    // Long division in base 2^32 from the highest limb down. The remainder stays below count, so
    // each partial quotient fits in 32 bits.
    unsigned __int128 remainder = 0;
    for (std::size_t i = CHUNKS; i-- > 0;) {
      const unsigned __int128 current = (remainder << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(current / count);
      remainder = current % count;
    }
    // The position of the highest set bit of the quotient, or -1 when the quotient is zero.
    int top = -1;
    for (std::size_t i = CHUNKS; i-- > 0;) {
      if (limbs[i] != 0) {
        top = static_cast<int>(i) * 32 + 31 - std::countl_zero(limbs[i]);
        break;
      }
    }
    auto bit = [&](int position) {
      return (limbs[static_cast<std::size_t>(position / 32)] >> (position % 32)) & 1u;
    };
    std::uint64_t mantissa = 0;
    int shift = 0;
    bool round_up = false;
    // Doubling the remainder compares the lost fraction with one half in integers, with no
    // rounding of its own.
    const unsigned __int128 twice = remainder * 2;
    // The whole quotient fits in 53 bits, so just the fraction left by the division is rounded.
    // Three units over a count of 2 give quotient 1 and remainder 1: a tie with an odd mantissa,
    // rounded up to 2.
    if (top < 53) {
      for (int position = top; position >= 0; --position) mantissa = (mantissa << 1) | bit(position);
      round_up = twice > count || (twice == count && (mantissa & 1));
    } else {
      // Keeps the top 53 bits. The first dropped bit is the half, and sticky tells whether
      // anything nonzero lies below it, the division's remainder included. The mean of 1.0 and 1.0
      // + 2^-52 drops a lone half bit from an even mantissa and so stays 1.0.
      shift = top - 52;
      for (int position = top; position >= shift; --position) mantissa = (mantissa << 1) | bit(position);
      bool sticky = remainder != 0;
      const int below = shift - 1;
      for (std::size_t i = 0; !sticky && i < static_cast<std::size_t>(below / 32); ++i)
        sticky = limbs[i] != 0;
      if (!sticky && below % 32 != 0)
        sticky =
            (limbs[static_cast<std::size_t>(below / 32)] & ((std::uint32_t{1} << (below % 32)) - 1)) != 0;
      round_up = bit(below) && (sticky || (mantissa & 1));
    }
    // A carry out of 53 ones gives 2^53, which a double still holds exactly, so ldexp needs no
    // special case for it.
    if (round_up) ++mantissa;
    const double result = std::ldexp(static_cast<double>(mantissa), shift - 1074);
    return negative ? -result : result;
  }

 private:
  // Bits up to 2^2098 times a 32-bit count, and a chunk for the sign.
  static constexpr std::size_t CHUNKS = 68;
  // One add changes a chunk by less than 2^32, so 2^30 adds stay below 2^62 and leave an int64
  // room for what the last carry pass left behind. A longer interval has to respect that bound.
  static constexpr std::uint32_t CARRY_INTERVAL = 1u << 30;
  using Chunks = std::array<std::int64_t, CHUNKS>;

  // Relies on the right shift rounding towards minus infinity: -1 becomes carry -1 and remainder
  // 0xffffffff, which is again -1 in total. The last chunk is not masked, so it keeps the sign.
  static void propagate(Chunks& c) {
    for (std::size_t i = 0; i + 1 < CHUNKS; ++i) {
      const std::int64_t carry = c[i] >> 32;
      c[i] &= 0xffffffff;
      c[i + 1] += carry;
    }
  }

  // Chunk i counts units of 2^(32 * i - 1074). Between carry passes chunks may be negative or
  // exceed 32 bits; their weighted total is what stays exact.
  Chunks chunks_{};
  std::uint32_t adds_ = 0;
};

// NaN is handled first so that its sign bit cannot show in the text. The largest double needs 309
// integer digits, so 400 characters are enough for sign, point and two decimals.
std::string fixed_two(double value) {
  if (std::isnan(value)) return "nan";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

// NaN, or the infinity the values hold, where an exact sum is not defined.
std::optional<double> non_finite_mean(const std::vector<double>& values) {
  // The infinities are judged after the whole walk, because a later NaN or an infinity of the
  // other sign turns the result into NaN.
  bool positive = false;
  bool negative = false;
  for (double v : values) {
    if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
    if (std::isinf(v)) (v > 0 ? positive : negative) = true;
  }
  if (positive && negative) return std::numeric_limits<double>::quiet_NaN();
  if (positive) return std::numeric_limits<double>::infinity();
  if (negative) return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// The values must not be empty, since their count is the divisor; the caller returns before that
// case.
double exact_mean(const std::vector<double>& values) {
  if (const std::optional<double> special = non_finite_mean(values)) return *special;
  ExactSum sum;
  for (double v : values) sum.add(v);
  return sum.mean(values.size());
}

// The median as a stable sort of the values in their order would give it; NaN sorts last.
double stable_median(std::vector<double> values) {
  // Plain < is no valid sort order once NaN is present, so NaN is ranked after the numbers. Equal
  // values, 0.0 and -0.0 among them, keep their input order.
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The zero that a stable sort of the values puts at `position`, where the sorted values hold a zero.
double stable_zero(const double* begin, const double* end, std::size_t position) {
  // Sorted values run negatives first, then zeros in input order, so position minus negatives says
  // which zero is wanted. For {0.0, -1.0, -0.0} and position 2 that is 1: the first zero is
  // skipped and -0.0 returned.
  std::size_t negatives = 0;
  for (const double* v = begin; v != end; ++v) negatives += *v < 0.0;
  std::size_t zero = position - negatives;
  for (const double* v = begin; v != end; ++v) {
    if (*v != 0.0) continue;
    if (zero == 0) return *v;
    --zero;
  }
  return 0.0;
}

// stable_median of finite values without sorting them: a selection finds the
// middle numbers, and a zero among them takes the sign of the zero the stable order puts there.
double fast_median(const double* begin, const double* end, std::vector<double>& scratch) {
  // Needs at least one value. For {3, 1, 2, 4} the selection puts 3 at index 2, the largest value
  // before it is 2, and the median is 2.5. The scratch buffer keeps its capacity from cell to
  // cell.
  const std::size_t n = static_cast<std::size_t>(end - begin);
  const std::size_t middle = n / 2;
  scratch.assign(begin, end);
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(middle), scratch.end());
  double upper = scratch[middle];
  // 0.0 and -0.0 compare equal, so the selection may leave either one here, yet they print as
  // "0.00" and "-0.00".
  if (upper == 0.0) upper = stable_zero(begin, end, middle);
  if (n % 2 == 1) return upper;
  // After the selection the elements before the middle are the lower half.
  double lower = *std::max_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(middle));
  if (lower == 0.0) lower = stable_zero(begin, end, middle - 1);
  return (lower + upper) / 2.0;
}

bool is_median(const QComboBox* method_combo) { return method_combo->currentText().toLower() == "median"; }

// Compares bit patterns: a NaN bin matches itself, and 0.0 differs from -0.0. Empty vectors skip
// memcmp, as their data pointer may be null.
bool same_bins(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The counts and texts of a table, with everything they were computed from
// (the samples held, so that new samples cannot be taken for old ones at the
// same address): a refresh from the same inputs reads them again.
struct ValueTableCells {
  SharedSamples values;  // before any division by 100
  bool divided = false;
  SharedSamples rows, columns, temperature;
  double minimum_temperature = 0.0;
  std::vector<double> row_bins, col_bins;
  std::size_t row_count = 0, col_count = 0;
  bool median = false;
  std::vector<std::int64_t> counts;
  std::vector<std::string> texts;

  // Sample arrays are compared by pointer, not by content, which makes the test cheap. The
  // temperature limit counts just when a temperature channel is used. The counts and texts are
  // results and stay out of the comparison.
  bool same_inputs(const ValueTableCells& other) const {
    return values == other.values && divided == other.divided && rows == other.rows &&
           columns == other.columns && temperature == other.temperature &&
           (!temperature || minimum_temperature == other.minimum_temperature) &&
           same_bins(row_bins, other.row_bins) && same_bins(col_bins, other.col_bins) &&
           row_count == other.row_count && col_count == other.col_count && median == other.median;
  }
};

// The last two tables, most recent first: switching "Remove spikes" back and forth finds both.
ValueTableCells& value_table_cells(const ValueTableCells& inputs) {
  // With A and B kept, a request for C swaps them, drops B and returns a blank entry in front of
  // A. The caller must test same_inputs again to notice the blank and fill it. The returned
  // reference holds the requested table until the next call.
  static std::array<ValueTableCells, 2> kept;
  if (!kept[0].same_inputs(inputs)) {
    std::swap(kept[0], kept[1]);
    if (!kept[0].same_inputs(inputs)) kept[0] = ValueTableCells();
  }
  return kept[0];
}

}  // namespace

double ValueTableActions::_interpolated_value_at_time(const std::vector<double>& times,
                                                      const std::vector<double>& values, double target_time) {
  return PlotActions::_interpolated_value_at_time(times, values, target_time);
}

void ValueTableActions::refresh_value_table() {
  GuiApp& app = window();
  Actions& actions = facade();
  update_min_temp_controls_for_value_channel();
  QTableWidget* table = app.calculation_table;
  // Signals live: a selection still held is reported as emptied.
  table->clear();
  if (!app.log_data || app.current_map == nullptr) {
    table->setRowCount(0);
    table->setColumnCount(0);
    app.calculation_hits.clear();
    actions.update_hits_label();
    return;
  }
  const LogData& log = *app.log_data;
  const MapData& map = *app.current_map;
  // Shaped and compacted like the map table; where items follow, one compaction after them does both.
  MapActions::_shape_map_shaped_table(table, map);
  // Leaves the shaped grid without values and drops the old hit counts before the label is
  // updated.
  const auto stop_without_items = [&] {
    actions._resize_map_table_cells(table);
    app.calculation_hits.clear();
    actions.update_hits_label();
  };
  const std::string channel = app.calculation_channel_combo->currentText().toStdString();
  if (channel.empty() || !log.channels.contains(channel) || map.row_bins.empty() || map.col_bins.empty()) {
    stop_without_items();
    return;
  }
  // Sizes come from the shaped table, not from the bins, so a nearest bin can lie outside them;
  // the cell loop checks for that.
  const std::size_t rows = static_cast<std::size_t>(table->rowCount());
  const std::size_t cols = static_cast<std::size_t>(table->columnCount());
  const bool fuel_corrections = channel == FuelCorrection::channel_name;
  const std::string column_source =
      fuel_corrections && log.channels.contains(FuelCorrection::affected_rpm_channel_name)
          ? FuelCorrection::affected_rpm_channel_name
          : "RPM";
  const SharedSamples column_samples =
      log.channels.contains(column_source) ? actions.active_channel_values(column_source) : nullptr;
  const SharedSamples row_samples = actions._map_row_values(map);
  const SharedSamples active_values = actions.active_channel_values(channel);
  const bool divided = !fuel_corrections && _is_percent_correction_channel(channel);
  // Without the column or the row channel no sample has a cell: nothing is counted.
  if (!column_samples || !row_samples) {
    stop_without_items();
    return;
  }

  // The temperature test of every sample, decided once for the whole log.
  SharedSamples temperature;
  // "CLT" wins when both channels exist, the same order as in _sample_passes_min_temp. With
  // neither channel, or for fuel corrections, temperature stays null and no sample is rejected by
  // it.
  double minimum_temperature = 0.0;
  if (!fuel_corrections) {
    if (log.channels.contains("CLT")) {
      temperature = actions.active_channel_values("CLT");
      minimum_temperature = app.min_temp_c_spinbox->value();
    } else if (log.channels.contains("CLT_F")) {
      temperature = actions.active_channel_values("CLT_F");
      minimum_temperature = app.min_temp_f_spinbox->value();
    }
  }

  ValueTableCells inputs;
  inputs.values = active_values;
  inputs.divided = divided;
  inputs.rows = row_samples;
  inputs.columns = column_samples;
  inputs.temperature = temperature;
  inputs.minimum_temperature = minimum_temperature;
  inputs.row_bins = map.row_bins;
  inputs.col_bins = map.col_bins;
  inputs.row_count = rows;
  inputs.col_count = cols;
  inputs.median = is_median(app.calculation_method_combo);
  ValueTableCells& cells = value_table_cells(inputs);
  // True when value_table_cells handed back a blank entry. The minimum hit count is not among the
  // inputs, so changing it just redraws from the kept texts.
  if (!cells.same_inputs(inputs)) {
    SharedSamples value_samples = active_values;
    if (divided) {
      // Divides a copy, because the active samples are shared with other holders, the kept inputs
      // included.
      auto hundredths = std::make_shared<Samples>(*value_samples);
      for (double& v : *hundredths) v /= 100.0;
      value_samples = std::move(hundredths);
    }
    const std::vector<std::uint32_t>& row_index =
        actions._cached_nearest_bin_indices(app.value_table_row_bin_index, row_samples, map.row_bins);
    const std::vector<std::uint32_t>& col_index =
        actions._cached_nearest_bin_indices(app.value_table_col_bin_index, column_samples, map.col_bins);
    // The channels may differ in length; the shortest one limits the loop.
    std::size_t samples = std::min({value_samples->size(), row_index.size(), col_index.size()});
    if (temperature) samples = std::min(samples, temperature->size());

    // Each sample's cell, or none: a failed temperature test, a value, RPM or
    // row value that is not finite, or a nearest bin beyond a table shorter than its axis.
    constexpr std::uint32_t NO_CELL = std::numeric_limits<std::uint32_t>::max();
    const double* values = value_samples->data();
    const double* row_values = row_samples->data();
    const double* column_values = column_samples->data();
    const double* temperatures = temperature ? temperature->data() : nullptr;
    // Remembers the outcome of the tests per sample, so the grouping passes below use exactly the
    // samples that were counted.
    std::vector<std::uint32_t> sample_cell(samples, NO_CELL);
    std::vector<std::int64_t> counts(rows * cols, 0);
    for (std::size_t s = 0; s < samples; ++s) {
      // Written as a negated >= so that a NaN temperature is rejected too; a plain < would let it
      // through.
      if (temperatures != nullptr && !(temperatures[s] >= minimum_temperature)) continue;
      if (!std::isfinite(values[s])) continue;
      // Without an RPM or a row value a sample has no cell (the nearest-bin rule would say the first).
      if (!std::isfinite(row_values[s]) || !std::isfinite(column_values[s])) continue;
      const std::size_t r = row_index[s];
      const std::size_t c = col_index[s];
      if (r >= rows || c >= cols) continue;
      // Cells are numbered row by row: with 16 columns, row 2 and column 3 give 35.
      const std::size_t cell = r * cols + c;
      sample_cell[s] = static_cast<std::uint32_t>(cell);
      ++counts[cell];
    }

    std::vector<std::string> texts(rows * cols);
    if (is_median(app.calculation_method_combo)) {
      // The cells' values in sample order, one stretch per cell.
      std::vector<std::size_t> start(rows * cols + 1, 0);
      // Running totals mark where each stretch begins: counts 2, 0, 3 give starts 0, 2, 2, 5.
      for (std::size_t cell = 0; cell < rows * cols; ++cell)
        start[cell + 1] = start[cell] + static_cast<std::size_t>(counts[cell]);
      // Write positions that advance as values are placed; start itself must stay intact to
      // delimit the stretches afterwards.
      std::vector<std::size_t> fill(start.begin(), start.end() - 1);
      std::vector<double> grouped(start.back());
      for (std::size_t s = 0; s < samples; ++s)
        if (sample_cell[s] != NO_CELL) grouped[fill[sample_cell[s]]++] = values[s];
      std::vector<double> scratch;
      for (std::size_t cell = 0; cell < rows * cols; ++cell) {
        if (counts[cell] == 0) continue;
        texts[cell] =
            fixed_two(fast_median(grouped.data() + start[cell], grouped.data() + start[cell + 1], scratch));
      }
    } else {
      std::vector<ExactSum> sums(rows * cols);
      for (std::size_t s = 0; s < samples; ++s)
        if (sample_cell[s] != NO_CELL) sums[sample_cell[s]].add(values[s]);
      for (std::size_t cell = 0; cell < rows * cols; ++cell)
        if (counts[cell] > 0)
          texts[cell] = fixed_two(sums[cell].mean(static_cast<std::uint64_t>(counts[cell])));
    }
    // The inputs are moved in first, since that assignment replaces the whole entry, empty counts
    // and texts included. Results stored before it would be lost.
    cells = std::move(inputs);
    cells.counts = std::move(counts);
    cells.texts = std::move(texts);
  }
  const std::vector<std::int64_t>& counts = cells.counts;
  const std::vector<std::string>& texts = cells.texts;

  app.calculation_hits.assign(rows, std::vector<std::int64_t>(cols, 0));
  const std::int64_t minimum_hits = app.min_hits_spinbox->value();
  for (std::size_t r = 0; r < rows; ++r) {
    // Hits and texts are indexed by data row, table items by display row, and the two need not
    // agree.
    const int display_row = actions._display_row_for_data_row(table, static_cast<int>(r));
    for (std::size_t c = 0; c < cols; ++c) {
      const std::int64_t count = counts[r * cols + c];
      app.calculation_hits[r][c] = count;
      // A cell below the minimum keeps its item and tool tip: with a minimum of 3 and two samples
      // it shows no text but reports "2 samples". With a minimum of 0, an unsampled cell is still
      // blank because its text is empty.
      auto* item = new QTableWidgetItem(count < minimum_hits ? QString()
                                                             : QString::fromStdString(texts[r * cols + c]));
      item->setToolTip(QString::number(count) + QStringLiteral(" samples"));
      table->setItem(display_row, static_cast<int>(c), item);
    }
  }
  // Runs after the items are set, so the sizing and the highlights work on the new items and not
  // on the cleared table.
  actions._resize_map_table_cells(table);
  actions.apply_table_highlights();
  actions.update_hits_label();
}

void ValueTableActions::refresh_calculation_table() { refresh_value_table(); }

void ValueTableActions::update_min_temp_controls_for_value_channel() {
  GuiApp& app = window();
  const bool fuel_corrections = app.calculation_channel_combo->currentText() == FuelCorrection::channel_name;
  const QString tip =
      fuel_corrections
          ? QStringLiteral("Fuel corrections already apply their configured minimum engine temperature.")
          : QString();
  // The casts give the braced list one element type, which the loop needs to deduce it.
  for (QWidget* widget :
       {static_cast<QWidget*>(app.min_temp_c_spinbox), static_cast<QWidget*>(app.min_temp_f_spinbox),
        static_cast<QWidget*>(app.min_temp_c_label), static_cast<QWidget*>(app.min_temp_f_label)}) {
    widget->setEnabled(!fuel_corrections);
    widget->setToolTip(tip);
  }
}

void ValueTableActions::min_temp_c_changed(double value) {
  GuiApp& app = window();
  {
    // Without the blocker, writing the converted value would emit the other box's change signal
    // and could start a second conversion and refresh. The block ends before the refresh. A limit
    // of 70 °C writes 158 °F.
    const QSignalBlocker blocker(app.min_temp_f_spinbox);
    app.min_temp_f_spinbox->setValue(value * 9.0 / 5.0 + 32.0);
  }
  refresh_value_table();
  facade().refresh_map_cursor();
}

void ValueTableActions::min_temp_f_changed(double value) {
  GuiApp& app = window();
  {
    // The reverse conversion, guarded the same way: 158 °F writes 70 °C.
    const QSignalBlocker blocker(app.min_temp_c_spinbox);
    app.min_temp_c_spinbox->setValue((value - 32.0) * 5.0 / 9.0);
  }
  refresh_value_table();
  facade().refresh_map_cursor();
}

// Takes raw values, so unlike the refresh, which filters them out, it must cope with NaN and
// infinities; hence the sorting median and the mean with its non-finite check.
std::string ValueTableActions::_format_value_table_cell(const std::vector<double>& values) {
  if (values.empty()) return {};
  if (is_median(window().calculation_method_combo)) return fixed_two(stable_median(values));
  return fixed_two(exact_mean(values));
}

bool ValueTableActions::_sample_passes_min_temp(std::size_t index) {
  GuiApp& app = window();
  if (!app.log_data) return false;
  if (app.calculation_channel_combo->currentText() == FuelCorrection::channel_name) return true;
  const ChannelMap& channels = app.log_data->channels;
  for (const auto& [name, spinbox] :
       {std::pair<const char*, QDoubleSpinBox*>{"CLT", app.min_temp_c_spinbox},
        std::pair<const char*, QDoubleSpinBox*>{"CLT_F", app.min_temp_f_spinbox}}) {
    // The first channel present decides alone. An index past its end or a NaN temperature fails
    // the test.
    if (!channels.contains(name)) continue;
    const SharedSamples temperature = facade().active_channel_values(name);
    return index < temperature->size() && (*temperature)[index] >= spinbox->value();
  }
  // A log with neither temperature channel gives no reason to reject a sample.
  return true;
}

// Returns its own copy, so the division leaves the shared samples alone. Fuel corrections are
// exempt from it, as in the refresh.
std::vector<double> ValueTableActions::_value_channel_values(const std::string& channel) {
  std::vector<double> values = *facade().active_channel_values(channel);
  if (channel != FuelCorrection::channel_name && _is_percent_correction_channel(channel))
    for (double& v : values) v /= 100.0;
  return values;
}

bool ValueTableActions::_is_percent_correction_channel(const std::string& channel) {
  static const std::string suffix = " Corr.";
  // The length test comes first, because the subtraction would wrap around for a name shorter than
  // the suffix.
  return channel == "Gego" || channel == "AFV" || channel == "EGO Corr." ||
         (channel.size() >= suffix.size() &&
          channel.compare(channel.size() - suffix.size(), suffix.size(), suffix) == 0);
}

void ValueTableActions::value_channel_context_menu_requested(const QPoint& position) {
  GuiApp& app = window();
  const double offset = app.value_table_time_offset_s;
  // Adds a plus sign where the text has no minus, so 0.6 reads "+0.60".
  std::string current = fixed_two(offset);
  if (current.front() != '-') current.insert(current.begin(), '+');
  QMenu menu(app.calculation_channel_combo);
  QAction* shown = menu.addAction(QString::fromStdString("Current time offset: " + current + " s"));
  shown->setEnabled(false);
  QAction* set = menu.addAction(QStringLiteral("Set time offset…"));
  QAction* standard = menu.addAction(
      QString::fromStdString("Use standard O2 delay (" + fixed_two(STANDARD_VALUE_TIME_OFFSET_S) + " s)"));
  QAction* clear = menu.addAction(QStringLiteral("Clear time offset"));
  clear->setEnabled(std::fabs(offset) > 1e-9);
  QAction* chosen = dialogs().exec_menu(menu, app.calculation_channel_combo->mapToGlobal(position));
  // A null result means that no entry was picked. The entries belong to the local menu and are
  // told apart by pointer while it is alive.
  if (chosen == nullptr || !chosen->isEnabled()) return;
  if (chosen == set)
    prompt_value_table_time_offset();
  else if (chosen == standard)
    set_value_table_time_offset(STANDARD_VALUE_TIME_OFFSET_S);
  else if (chosen == clear)
    set_value_table_time_offset(0.0);
}

void ValueTableActions::prompt_value_table_time_offset() {
  GuiApp& app = window();
  // Proposes the current offset, or the standard delay when none is set. Without an entered
  // number, nothing is stored or refreshed.
  const double offset = app.value_table_time_offset_s;
  const std::optional<double> entered =
      dialogs().get_double(&app, QStringLiteral("Value time offset"),
                           QStringLiteral("Offset Value samples by seconds\n(positive uses later samples):"),
                           std::fabs(offset) > 1e-9 ? offset : STANDARD_VALUE_TIME_OFFSET_S, -30.0, 30.0, 2);
  if (entered) set_value_table_time_offset(*entered);
}

void ValueTableActions::set_value_table_time_offset(double seconds) {
  window().value_table_time_offset_s = seconds;
  refresh_value_table();
}

std::vector<double> ValueTableActions::_time_offset_values(const std::vector<double>& values) {
  GuiApp& app = window();
  const double offset = app.value_table_time_offset_s;
  // Offsets within 1e-9 s count as none, matching the menu's test for its clear entry. Fewer than
  // two times leave nothing to interpolate between.
  if (std::fabs(offset) <= 1e-9 || !app.log_data) return values;
  const std::vector<double>& times = app.log_data->time;
  if (times.size() < 2) return values;
  std::vector<double> shifted;
  // The result has one value per log time, whatever the length of the input. With an offset of
  // 0.6, the entry for 10.0 s is the value read at 10.6 s.
  shifted.reserve(times.size());
  for (double t : times) shifted.push_back(facade()._interpolated_value_at_time(times, values, t + offset));
  return shifted;
}

}  // namespace tracemill
