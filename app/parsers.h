// Log and map records, and the readers of log files (.msl) and map files (.msq).
#pragma once

#include "app/channel_map.h"

#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracemill {

struct LogData {
  std::filesystem::path path;
  std::vector<double> time;
  ChannelMap channels;
  std::map<std::string, std::string> original_names;

  std::vector<std::string> channel_names() const { return channels.names(); }
};

struct MapData {
  std::string name;
  std::vector<std::vector<double>> values;
  std::vector<double> row_bins;
  std::vector<double> col_bins;
  std::string row_units;
  std::string col_units;
  std::string units;
};

// Maps by name in source order. A map stays at its address while others are
// added or removed, so the window may hold pointers to the maps it shows.
class MapSet {
 public:
  using Entry = std::pair<std::string, MapData>;
  bool contains(const std::string& name) const;
  MapData* find(const std::string& name);
  const MapData* find(const std::string& name) const;
  // Replaces in place or appends.
  void set(const std::string& name, MapData map);
  // Appends without looking for the name: the caller knows it is not there.
  void _append_new(const std::string& name, MapData map);
  bool erase(const std::string& name);
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::list<Entry>::iterator begin() { return entries_.begin(); }
  std::list<Entry>::iterator end() { return entries_.end(); }
  std::list<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::list<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::list<Entry> entries_;
};

struct MapFileData {
  std::filesystem::path path;
  MapSet maps;
};

// Unique channel names for the header cells and, for each, its trimmed header.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> unique_headers(
    const std::vector<std::string>& headers);

// Throws InvalidValueError (bad content) or IoError (cannot open or read,
// or the file needs more memory than the machine can give). A log of 2 MiB
// or more is read on every processor, with the same result as on one.
LogData parse_msl(const std::filesystem::path& path);

// Throws InvalidValueError (bad content, XML that is not well-formed or that
// declares entities, or tables with more rows than the file has bytes) or
// IoError (cannot open or read, or not enough memory).
MapFileData parse_msq(const std::filesystem::path& path);

// Whether parse_msl may read four cells at a time where the processor can
// (on by default); tests turn it off to check the portable reader.
void _allow_wide_cells(bool allowed);

// The threads parse_msl reads a log on; 0 (the default) means one per
// processor, 1 the reader on one thread. Tests compare the two.
void _set_parse_threads(unsigned threads);

// The bytes per chunk that parse_msl hands a thread; 0 (the default) sizes
// them from the log. With a size set, a log of four chunks or more (and
// within the memory budget) is read in parallel: tests set a small size so
// that small files meet many chunk boundaries.
void _set_parse_chunk_bytes(std::size_t bytes);

// The threads the last parse_msl of the calling thread read its rows on
// (1: the reader on one thread, also where it fell back to it or failed
// before the rows).
unsigned _threads_of_last_parse();

// The memory the readers may take for one file, in bytes; 0 (the default)
// means half of the machine's. Tests set a small one.
void _set_memory_budget(std::size_t bytes);

// The numbers of a constant's text, split at runs of Unicode white space.
// Throws InvalidValueError naming the first piece that is not a number.
std::vector<double> _numbers(std::string_view text);

// `rows` rows cut from the flat list, each `cols` long, the last ones short or
// empty when the list runs out.
std::vector<std::vector<double>> _matrix(const std::vector<double>& values, long long rows, long long cols);

// The trailing run of decimal digits (any script) of a constant name.
std::string _suffix(std::string_view name);

}  // namespace tracemill
