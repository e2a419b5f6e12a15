// Map files (.msq): XML with constants of numbers.
#include "app/parsers.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

TRACEMILL_FUZZ_TARGET(parse_msq) {
  const MapFileData file = parse_msq(fuzz::input_file("parse_msq", data, size));
  for (const auto& [name, map] : file.maps)
    if (name != map.name) fuzz::fail("map " + name + " is stored under another name");
}
