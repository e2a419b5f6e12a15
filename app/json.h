// JSON values and the JSON text the program reads and writes.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tracemill {

using Json = nlohmann::ordered_json;

// Reads one JSON document. Beyond standard JSON: the tokens NaN, Infinity and
// -Infinity; a real whose exponent is too large gives +-infinity; an integer
// of any length (outside 64 bits it is kept as a big integer, see below); of
// two equal keys in one object the later wins, keeping the first's place.
// Throws InvalidValueError on anything that is not exactly one document.
Json parse_json(std::string_view text);

// Sets every member of `source` in the object `target`, as `target[key] =
// value` in turn would, in time linear in both sizes: a key already there
// keeps its place, a new one goes last. TypeError when `target` is no object.
void merge_json_members(Json& target, const Json& source);

// Integers outside the 64-bit range are kept as their decimal digits.
bool is_big_integer(const Json& value);
std::string big_integer_digits(const Json& value);
Json make_big_integer(std::string digits);

// Any integer kind (signed, unsigned, big).
bool is_json_integer(const Json& value);

// One line, ", " and ": " separators, non-ASCII as \uXXXX escapes, reals as
// format_double, non-finite reals as NaN / Infinity / -Infinity.
std::string dump_json_line(const Json& value);

// Indented layout (two spaces by default), one member or item per line,
// ASCII escapes, no line end after the closing bracket.
std::string dump_json_indented(const Json& value, int indent = 2);

// The number form of a stored value: a number, true (1.0), false (0.0), or a
// string with a number form. A big integer gives the nearest double, or
// nullopt beyond the range of doubles.
std::optional<double> json_number_form(const Json& value);

// Text form where a channel name is expected: a string itself, an integer its
// digits, a real format_double, True / False, None; arrays and objects in the
// same spirit ("['a', 1]", "{'k': 1.0}").
std::string json_text_form(const Json& value);

// Truth value: null, false, 0, 0.0, "", [] and {} are false; all else true.
bool json_truth(const Json& value);

}  // namespace tracemill
