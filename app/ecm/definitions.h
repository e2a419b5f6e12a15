// The ECM definitions: per ECM family the EEPROM sizes, the page layout of its
// EEPROM image and the variables (tables and axes) that lie in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"

namespace tracemill {

inline constexpr const char* ECM_DEFINITIONS_FILE = "ecm_definitions.json";

struct EepromInfo {
  std::string ecm_id;
  std::int64_t category;
  std::int64_t size;
  std::int64_t xsize;
  std::string ecm_type;
};

struct EepromPage {
  std::int64_t number;
  std::int64_t start;
  std::int64_t length;
};

struct EepromVariable {
  std::string name;
  std::string label;
  std::int64_t offset;
  std::int64_t size;
  std::int64_t rows;
  std::int64_t cols;
  std::int64_t elements;
  std::int64_t element_size;
  std::int64_t skip;
  double scale;
  double translate;
  double axis_scale;
  double axis_translate;
  std::optional<std::string> xaxis;
  std::optional<std::string> yaxis;
  std::string units;
};

// Missing data (family, variable, section, member) throws LookupError; a
// member of the wrong JSON type throws InvalidValueError.
class EcmDefinitionDatabase {
 public:
  // The definitions that lie beside the program, parsed once per process.
  EcmDefinitionDatabase();
  // A file of its own, read now and never cached.
  explicit EcmDefinitionDatabase(const std::filesystem::path& path);
  // Definitions already parsed (shared, never modified).
  explicit EcmDefinitionDatabase(std::shared_ptr<const Json> data);

  std::optional<std::filesystem::path> path;

  EepromInfo eeprom_info(std::string_view ecm_id) const;
  std::vector<std::string> eeprom_ids_for_size(std::int64_t size) const;
  std::vector<EepromInfo> eeprom_infos() const;
  // The image layout in file order. InvalidValueError for an image size
  // beyond 16 MiB or page sizes that overflow the layout's arithmetic.
  std::vector<EepromPage> pages(std::string_view ecm_id) const;
  EepromVariable variable(std::string_view ecm_id, std::string_view name) const;

  const Json& data() const { return *_data; }

 private:
  std::shared_ptr<const Json> _data;
};

// The first five characters (code points) of an id or version text.
std::string _family_id(std::string_view ecm_id);

// A number, a truth value as 1/0, or a text holding one decimal number;
// anything else gives the default.
double _float(const Json& value, double default_value);

// Reads and parses one definitions file: IoError when it cannot be read,
// InvalidValueError when it is not UTF-8 or not JSON.
std::shared_ptr<const Json> _read_definitions_file(const std::filesystem::path& path);

// A one-entry cache of a definitions file: the first successful read is kept
// for good, a failed one is not; safe when two threads fill it at once.
class _DefinitionsCache {
 public:
  std::shared_ptr<const Json> get(const std::filesystem::path& path);

 private:
  std::mutex _mutex;
  std::shared_ptr<const Json> _data;
};

// Without a path: the resource definitions, cached; else the file, uncached.
std::shared_ptr<const Json> _load_definitions(
    const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace tracemill
