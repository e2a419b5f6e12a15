// The JSON reader and both printers: whatever the reader accepts, each printer
// writes a text that the reader reads back to the same value, so printing
// that again gives the same text.
#include "app/json.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

namespace {

void round_trip(const Json& value, const std::string& printed, const char* printer,
                std::string (*print)(const Json&)) {
  Json again;
  try {
    again = parse_json(printed);
  } catch (const Error& e) {
    fuzz::fail(std::string(printer) + " wrote a text the reader refuses: " + e.what());
  }
  if (print(again) != printed) fuzz::fail(std::string(printer) + " text changes when read and printed again");
  if (dump_json_line(again) != dump_json_line(value))
    fuzz::fail(std::string(printer) + " text loses the value");
}

}  // namespace

TRACEMILL_FUZZ_TARGET(json) {
  const Json value = parse_json(fuzz::text(data, size));
  round_trip(value, dump_json_line(value), "dump_json_line", [](const Json& v) { return dump_json_line(v); });
  round_trip(value, dump_json_indented(value), "dump_json_indented",
             [](const Json& v) { return dump_json_indented(v); });
  // The readings the settings and the definitions take of stored values.
  (void)json_number_form(value);
  (void)json_text_form(value);
  (void)json_truth(value);
}
