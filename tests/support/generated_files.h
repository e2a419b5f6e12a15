// Logs and map files made up for tests and benchmarks: a ride of a given
// length, and a map file whose fuel maps share the standard AFR target map's bins.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tracemill::testing {

// The standard AFR target map's bins: 13 load rows, 20 RPM columns.
inline const std::vector<double> STANDARD_LOAD_BINS = {10, 15, 20, 30, 40, 50, 60, 70, 80, 90, 100, 125, 150};
inline const std::vector<double> STANDARD_RPM_BINS = {800,  1000, 1350, 1600, 1900, 2200, 2500,
                                                      2800, 3100, 3400, 3700, 4000, 4500, 5000,
                                                      5500, 6000, 6500, 7000, 7500, 8000};

// A title line, then Time, RPM, Load, TPS 10Bit, speed mph, EGO Corr., BAS (wideband volts), CLT,
// then "Extra 1" … "Extra N" until `channels` logged channels (Time not
// counted). Values follow a slow ride with some noise; deterministic per seed.
// Handed to `sink` in pieces of about `chunk_rows` rows, so a long ride need
// not be held whole.
template <typename Sink>
void generate_log_text(Sink&& sink, std::size_t rows, std::size_t channels = 8, double hz = 20.0,
                       unsigned seed = 1, std::size_t chunk_rows = 4096) {
  static const char* const named[] = {"RPM", "Load", "TPS 10Bit", "speed mph", "EGO Corr.", "BAS", "CLT"};
  const std::size_t named_count = sizeof(named) / sizeof(named[0]);
  // A log file opens with a title line.
  std::string out = "Generated ride\nTime";
  for (std::size_t c = 0; c < channels; ++c) {
    out += '\t';
    out += c < named_count ? std::string(named[c]) : "Extra " + std::to_string(c - named_count + 1);
  }
  out += '\n';
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  char cell[32];
  for (std::size_t i = 0; i < rows; ++i) {
    const double t = static_cast<double>(i) / hz;
    const double phase = t / 37.0;
    const double rpm = 3800.0 + 3000.0 * std::sin(phase) + 300.0 * std::sin(t / 3.1) + 20.0 * noise(random);
    const double load = 70.0 + 55.0 * std::sin(phase * 1.3 + 0.5) + 2.0 * noise(random);
    const double values[] = {
        rpm,
        load,
        512.0 + 400.0 * std::sin(phase * 1.3 + 0.5),
        std::fmax(0.0, 45.0 + 40.0 * std::sin(phase * 0.7)),
        100.0 + 6.0 * std::sin(t / 5.0) + noise(random),
        2.3 + 0.6 * std::sin(t / 2.0) + 0.05 * noise(random),
        std::fmin(195.0, 60.0 + t * 0.5),
    };
    std::snprintf(cell, sizeof cell, "%.3f", t);
    out += cell;
    for (std::size_t c = 0; c < channels; ++c) {
      const double v =
          c < named_count ? values[c] : 10.0 * std::sin(t / (3.0 + static_cast<double>(c))) + noise(random);
      std::snprintf(cell, sizeof cell, "\t%.3f", v);
      out += cell;
    }
    out += '\n';
    if ((i + 1) % chunk_rows == 0) {
      sink(static_cast<const std::string&>(out));
      out.clear();
    }
  }
  if (!out.empty()) sink(static_cast<const std::string&>(out));
}

inline std::string generated_log_text(std::size_t rows, std::size_t channels = 8, double hz = 20.0,
                                      unsigned seed = 1) {
  std::string text;
  generate_log_text([&](const std::string& piece) { text += piece; }, rows, channels, hz, seed,
                    static_cast<std::size_t>(-1));
  return text;
}

inline void write_generated_log(const std::filesystem::path& path, std::size_t rows, std::size_t channels = 8,
                                double hz = 20.0, unsigned seed = 1) {
  std::ofstream out(path, std::ios::binary);
  generate_log_text([&](const std::string& piece) { out << piece; }, rows, channels, hz, seed);
}

// A map file with two fuel maps (veBins1, veBins2) on tpsBins1/rpmBins1 and
// two spark maps (advTable1, advTable2) on tpsBins2/rpmBins2, all on the given bins.
inline std::string generated_map_text(const std::vector<double>& row_bins = STANDARD_LOAD_BINS,
                                      const std::vector<double>& col_bins = STANDARD_RPM_BINS) {
  auto column = [](const std::vector<double>& values) {
    std::string text;
    for (double v : values) text += "      " + std::to_string(v) + "\n";
    return text;
  };
  auto axis = [&](const std::string& name, const std::vector<double>& values, const char* units) {
    return "    <constant name=\"" + name + "\" rows=\"" + std::to_string(values.size()) + "\" units=\"" +
           units + "\">\n" + column(values) + "    </constant>\n";
  };
  auto table = [&](const std::string& name, double base, double step, const char* units) {
    std::string text = "    <constant name=\"" + name + "\" rows=\"" + std::to_string(row_bins.size()) +
                       "\" cols=\"" + std::to_string(col_bins.size()) + "\" units=\"" + units + "\">\n";
    for (std::size_t r = 0; r < row_bins.size(); ++r) {
      text += "     ";
      for (std::size_t c = 0; c < col_bins.size(); ++c) {
        text += ' ';
        text += std::to_string(static_cast<long long>(std::lround(base + step * static_cast<double>(r + c))));
      }
      text += "\n";
    }
    return text + "    </constant>\n";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msq xmlns=\"http://www.example.org/tracemill/map\">\n"
         "  <page number=\"0\">\n" +
         axis("tpsBins1", row_bins, "%") + axis("rpmBins1", col_bins, "rpm") + table("veBins1", 40, 2, "%") +
         table("veBins2", 42, 2, "%") + "  </page>\n  <page number=\"1\">\n" +
         axis("tpsBins2", row_bins, "%") + axis("rpmBins2", col_bins, "rpm") +
         table("advTable1", 10, 1, "deg") + table("advTable2", 12, 1, "deg") + "  </page>\n</msq>";
}

inline void write_generated_map(const std::filesystem::path& path,
                                const std::vector<double>& row_bins = STANDARD_LOAD_BINS,
                                const std::vector<double>& col_bins = STANDARD_RPM_BINS) {
  std::ofstream(path, std::ios::binary) << generated_map_text(row_bins, col_bins);
}

}  // namespace tracemill::testing
