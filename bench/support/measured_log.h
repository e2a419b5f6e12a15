// The log of the measured shape: a title line, Time and 60 channels named
// like a logger's (RPM, Load, TPS, MAP, CLT, … and their numbered repeats),
// slowly varying noisy values at 50 Hz, about 455 bytes a row, so that a
// 1 GB log holds about 2,200,000 rows. Deterministic.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace tracemill::bench {

inline constexpr int MEASURED_LOG_CHANNELS = 60;

struct MeasuredLog {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
  long rows = 0;
};

namespace measured_log_detail {

// One column: a value around `centre` with `decimals` (see `decimals_of`).
struct Column {
  const char* name;
  const char* unit;
  double centre;
  double spread;
  int decimals;
};

inline constexpr Column KINDS[] = {
    {"RPM", "rpm", 4500, 3000, 0},  {"Load", "%", 45, 40, 1},      {"TPS", "%", 30, 30, 1},
    {"MAP", "kPa", 70, 25, 1},      {"CLT", "C", 88, 6, 0},        {"IAT", "C", 31, 5, 0},
    {"Battery", "V", 13.8, 0.4, 2}, {"AFR1", "AFR", 14.2, 1.2, 2}, {"Advance", "deg", 24, 10, 1},
    {"PW1", "ms", 4.2, 2.5, 3},     {"EGO", "%", 100, 8, 1},       {"Speed", "km/h", 85, 60, 1},
    {"O2", "V", 0.45, 0.4, 3},      {"Gear", "", 3, 2, 0},         {"Knock", "", 0.3, 0.3, 2},
};

// Two more decimals than the kind has, three in one column of three.
inline int decimals_of(int column) {
  return KINDS[column % std::size(KINDS)].decimals + 2 + (column % 3 == 1);
}

}  // namespace measured_log_detail

// Writes rows until the file reaches `bytes`.
inline MeasuredLog write_measured_log(const std::filesystem::path& path, std::uintmax_t bytes) {
  using namespace measured_log_detail;
  MeasuredLog f;
  f.path = path;
  std::ofstream out(f.path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  std::string text = "Logged by bench rig 2, session 14\n";
  std::string header = "Time", units = "s";
  for (int c = 0; c < MEASURED_LOG_CHANNELS; ++c) {
    const Column& k = KINDS[c % std::size(KINDS)];
    header += '\t';
    header += k.name;
    if (c >= static_cast<int>(std::size(KINDS))) header += '_' + std::to_string(c);
    units += std::string("\t") + k.unit;
  }
  text += header + '\n' + units + '\n';
  std::uintmax_t written = 0;
  char buf[64];
  auto number = [&](double v, int decimals) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    text.append(buf, r.ptr);
  };
  for (long r = 0; written + text.size() < bytes; ++r) {
    number(static_cast<double>(r) * 0.02, 3);
    for (int c = 0; c < MEASURED_LOG_CHANNELS; ++c) {
      const Column& k = KINDS[c % std::size(KINDS)];
      const double v =
          k.centre + k.spread * (0.7 * std::sin(static_cast<double>(r) * 0.001 * (c + 1)) + 0.3 * noise(rng));
      text += '\t';
      number(v, decimals_of(c));
    }
    text += '\n';
    ++f.rows;
    if (text.size() > (1 << 20)) {
      out << text;
      written += text.size();
      text.clear();
    }
  }
  out << text;
  out.close();
  f.bytes = std::filesystem::file_size(f.path);
  return f;
}

}  // namespace tracemill::bench
