/*
 * Reads the ECM definitions from JSON into a shared, constant tree and answers questions about it
 * with typed records. A question about one ECM cuts its id to the family, finds that family under
 * "eeprom", and uses the family's category number, written as text, as the key into "pages" or
 * "variables". Databases made without a path share one tree that is loaded on first use, while one
 * made with a path reads its own. Required parts that are absent raise LookupError, and values of
 * the wrong kind raise InvalidValueError.
 */
#include "app/ecm/definitions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#include "app/errors.h"
#include "app/paths.h"
#include "app/text.h"

namespace tracemill {

namespace {

// 16 MiB, far beyond any ECM's EEPROM.
constexpr std::int64_t MAX_IMAGE_SIZE = std::int64_t{1} << 24;

// A member of an object, or LookupError naming it.
const Json& member(const Json& object, const char* name) {
  // A value that is not an object counts as lacking the member, so a misshapen file gives the same
  // error as an incomplete one.
  if (!object.is_object()) throw LookupError(name);
  auto it = object.find(name);
  if (it == object.end()) throw LookupError(name);
  return *it;
}

// For optional parts: absence gives nullptr instead of an exception. A member that is present but
// null still gives a pointer, so callers test for both.
const Json* find_member(const Json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::int64_t as_integer(const Json& value, const std::string& what) {
  // A number held as floating point is refused even when it is whole. Unsigned values need the
  // check below because one above the int64 maximum would otherwise turn into a wrong signed
  // number.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw InvalidValueError(what + " is out of range");
    }
    return value.get<std::int64_t>();
  }
  throw InvalidValueError(what + " is not an integer");
}

// "M or d": null, false, 0 and the empty text count as not given.
std::int64_t integer_or(const Json& value, std::int64_t fallback, const std::string& what) {
  if (!json_truth(value)) return fallback;
  return as_integer(value, what);
}

std::string as_text(const Json& value, const std::string& what) {
  if (!value.is_string()) throw InvalidValueError(what + " is not a text");
  return value.get<std::string>();
}

// Only null means "none" here; an empty text is kept as a text.
std::optional<std::string> optional_text(const Json& value, const std::string& what) {
  if (value.is_null()) return std::nullopt;
  return as_text(value, what);
}

// A display text of "names": absent, null or empty gives the fallback.
std::string display_text(const Json& display, const char* key, const std::string& fallback,
                         const std::string& what) {
  const Json* value = find_member(display, key);
  if (value == nullptr || value->is_null()) return fallback;
  std::string text = as_text(*value, what);
  return text.empty() ? fallback : text;
}

// A family set to null is treated like one that is not listed. The reference points into data, so
// the tree must outlive it.
const Json& family_entry(const Json& data, const std::string& family) {
  const Json& eeprom = member(data, "eeprom");
  const Json* entry = find_member(eeprom, family);
  if (entry == nullptr || entry->is_null()) throw LookupError("Unsupported ECM type: " + family);
  return *entry;
}

}  // namespace

// Gives the first five characters, or the whole id when it is shorter. The cut falls on the lead
// byte of the sixth character: "ABCDE12" gives "ABCDE".
std::string _family_id(std::string_view ecm_id) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < ecm_id.size(); ++i) {
    // Count lead bytes only, so a character never gets cut in half.
    if ((static_cast<unsigned char>(ecm_id[i]) & 0xC0) != 0x80) {
      if (chars == 5) return std::string(ecm_id.substr(0, i));
      ++chars;
    }
  }
  return std::string(ecm_id);
}

// Unlike as_integer(), this never rejects a value for its kind: lists, objects, null and whatever
// json_number_form() cannot turn into a number give the default.
double _float(const Json& value, double default_value) {
  if (value.is_array() || value.is_object() || value.is_null()) return default_value;
  return json_number_form(value).value_or(default_value);
}

std::shared_ptr<const Json> _read_definitions_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw IoError("Cannot read ECM definitions " + path.string() + ": " + std::strerror(errno));
  }
  std::string text;
  // Running out of memory is reported as IoError with the path, so callers handle it like other
  // read failures.
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::bad_alloc&) {
    throw IoError("Not enough memory to read ECM definitions " + path.string());
  } catch (const std::length_error&) {
    throw IoError("Not enough memory to read ECM definitions " + path.string());
  }
  if (in.bad()) throw IoError("Cannot read ECM definitions " + path.string());
  if (!is_valid_utf8(text))
    throw InvalidValueError("ECM definitions " + path.string() + " are not UTF-8 text");
  return std::make_shared<const Json>(parse_json(text));
}

// The lock is held during the load, so threads that arrive together wait for one read and get the
// same tree. If the load throws, _data stays empty and the next call tries again.
std::shared_ptr<const Json> _DefinitionsCache::get(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_data) _data = _read_definitions_file(path);
  return _data;
}

std::shared_ptr<const Json> _load_definitions(const std::optional<std::filesystem::path>& path) {
  if (path) return _read_definitions_file(*path);
  // The static lives for the rest of the process, so later changes to the resource file are not
  // seen. An explicit path bypasses it and is read each time.
  static _DefinitionsCache resource_cache;
  return resource_cache.get(resource_path(ECM_DEFINITIONS_FILE));
}

EcmDefinitionDatabase::EcmDefinitionDatabase() : _data(_load_definitions()) {}

EcmDefinitionDatabase::EcmDefinitionDatabase(const std::filesystem::path& file)
    : path(file), _data(_load_definitions(file)) {}

EcmDefinitionDatabase::EcmDefinitionDatabase(std::shared_ptr<const Json> data) : _data(std::move(data)) {
  // The other methods dereference _data without a check, so a null tree is refused at
  // construction.
  if (!_data) throw InvalidValueError("ECM definitions are missing");
}

// The ecm_id in the result is the shortened family, not the id passed in. Error texts built from
// it elsewhere therefore name the family.
EepromInfo EcmDefinitionDatabase::eeprom_info(std::string_view ecm_id) const {
  std::string family = _family_id(ecm_id);
  const Json& entry = family_entry(*_data, family);
  std::int64_t category = as_integer(member(entry, "category"), family + " category");
  std::int64_t size = as_integer(member(entry, "size"), family + " size");
  std::int64_t xsize = as_integer(member(entry, "xsize"), family + " xsize");
  std::string type = as_text(member(entry, "type"), family + " type");
  return EepromInfo{family, category, size, xsize, type};
}

// A family matches by either its size or its xsize. Here a member that is not an integer just
// fails to match, but an absent one still raises LookupError.
std::vector<std::string> EcmDefinitionDatabase::eeprom_ids_for_size(std::int64_t size) const {
  std::vector<std::string> ids;
  const Json& eeprom = member(*_data, "eeprom");
  if (!eeprom.is_object()) return ids;
  for (auto it = eeprom.begin(); it != eeprom.end(); ++it) {
    const Json& size_value = member(*it, "size");
    if (size_value.is_number_integer() && as_integer(size_value, it.key() + " size") == size) {
      ids.push_back(it.key());
      // Without this, a family whose size and xsize are both equal to the argument would be listed
      // twice.
      continue;
    }
    const Json& xsize_value = member(*it, "xsize");
    if (xsize_value.is_number_integer() && as_integer(xsize_value, it.key() + " xsize") == size) {
      ids.push_back(it.key());
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// One family with a missing or mistyped member makes the whole call throw; there is no partial
// list.
std::vector<EepromInfo> EcmDefinitionDatabase::eeprom_infos() const {
  std::vector<std::string> ids;
  const Json& eeprom = member(*_data, "eeprom");
  if (eeprom.is_object()) {
    for (auto it = eeprom.begin(); it != eeprom.end(); ++it) ids.push_back(it.key());
  }
  std::sort(ids.begin(), ids.end());
  std::vector<EepromInfo> infos;
  infos.reserve(ids.size());
  for (const std::string& id : ids) infos.push_back(eeprom_info(id));
  return infos;
}

// Lays the pages out in list order. Page 0 goes at the end of the image and leaves the running
// position alone; the others follow one another from 0. With an xsize of 1000, page 0 of 100 bytes
// starts at 900, and pages 1 and 2 of 256 bytes start at 0 and 256.
std::vector<EepromPage> EcmDefinitionDatabase::pages(std::string_view ecm_id) const {
  EepromInfo info = eeprom_info(ecm_id);
  // The image is made this size before it is read: a corrupt size must
  // fail here, not exhaust memory.
  if (info.xsize > MAX_IMAGE_SIZE) {
    throw InvalidValueError("EEPROM image size of " + info.ecm_id +
                            " is too large: " + std::to_string(info.xsize) + " bytes");
  }
  std::vector<EepromPage> result;
  const Json& all_pages = member(*_data, "pages");
  const Json* list = find_member(all_pages, std::to_string(info.category));
  // A category without a page list gives an empty layout rather than an error.
  if (list == nullptr || list->is_null()) return result;
  if (!list->is_array())
    throw InvalidValueError("pages of category " + std::to_string(info.category) + " are not a list");
  std::int64_t running = 0;
  for (const Json& page : *list) {
    std::int64_t number = as_integer(member(page, "page"), "page number");
    std::int64_t length = as_integer(member(page, "size"), "page size");
    // Whether a page fits is the reader's question; sizes that overflow the
    // arithmetic have no layout at all.
    std::int64_t start = running;
    // start already holds the old running position, so the addition can move running on to the
    // next page without changing where this one begins. For page 0 the subtraction overwrites
    // start instead.
    if ((number == 0 && __builtin_sub_overflow(info.xsize, length, &start)) ||
        (number != 0 && __builtin_add_overflow(running, length, &running))) {
      throw InvalidValueError("EEPROM page " + std::to_string(number) + " of " + info.ecm_id +
                              " has an invalid size: " + std::to_string(length));
    }
    result.push_back(EepromPage{number, start, length});
  }
  return result;
}

// Numbers and axes come from "variables" under the family's category, while the label and units
// come from "names", which is keyed by the variable's name alone and so shared by all categories.
EepromVariable EcmDefinitionDatabase::variable(std::string_view ecm_id, std::string_view name_view) const {
  EepromInfo info = eeprom_info(ecm_id);
  const std::string name(name_view);
  const Json& all_variables = member(*_data, "variables");
  const Json* family_variables = find_member(all_variables, std::to_string(info.category));
  const Json* entry = family_variables ? find_member(*family_variables, name) : nullptr;
  if (entry == nullptr || entry->is_null()) throw LookupError(name + " is not defined for " + info.ecm_id);

  const Json* display = find_member(member(*_data, "names"), name);
  // A variable without display texts is given an empty object, so the lookups below fall back to
  // the name as label and to empty units. It is static so that the pointer stays valid.
  static const Json empty_object = Json::object();
  if (display == nullptr) display = &empty_object;
  std::string label = display_text(*display, "name", name, name + " display name");

  const Json& v = *entry;
  EepromVariable var{};
  var.name = name;
  var.label = label;
  // member() demands that each key exist even where its value may be null. offset and size must
  // also be integers, while the counts after them accept null as 0.
  var.offset = as_integer(member(v, "offset"), name + " offset");
  var.size = as_integer(member(v, "size"), name + " size");
  var.rows = integer_or(member(v, "rows"), 0, name + " rows");
  var.cols = integer_or(member(v, "cols"), 0, name + " cols");
  var.elements = integer_or(member(v, "elements"), 0, name + " elements");
  // An element size of 0 or null becomes 1, unlike the other counts, which become 0.
  var.element_size = integer_or(member(v, "element_size"), 1, name + " element_size");
  var.skip = integer_or(member(v, "skip"), 0, name + " skip");
  var.scale = _float(member(v, "scale"), 1.0);
  var.translate = _float(member(v, "translate"), 0.0);
  var.axis_scale = _float(member(v, "axis_scale"), 1.0);
  var.axis_translate = _float(member(v, "axis_translate"), 0.0);
  var.xaxis = optional_text(member(v, "xaxis"), name + " xaxis");
  var.yaxis = optional_text(member(v, "yaxis"), name + " yaxis");
  var.units = display_text(*display, "units", "", name + " units");
  return var;
}

}  // namespace tracemill
