// A file of ECM definitions, asked everything the ECM link and the map
// extraction ask of it, then used to extract the maps of a blank image of
// each family.
#include "app/ecm/definitions.h"
#include "app/ecm/extract_maps.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

TRACEMILL_FUZZ_TARGET(ecm_definitions) {
  const EcmDefinitionDatabase db(fuzz::input_file("ecm_definitions", data, size));
  std::vector<EepromInfo> infos;
  fuzz::expect_own_errors([&] { infos = db.eeprom_infos(); });
  for (const EepromInfo& info : infos) {
    fuzz::expect_own_errors([&] { (void)db.eeprom_ids_for_size(info.size); });
    fuzz::expect_own_errors([&] { (void)db.pages(info.ecm_id); });
    for (const auto& names : MAP_FILE_NAMES) {
      fuzz::expect_own_errors([&] {
        const EepromVariable v = db.variable(info.ecm_id, names.first);
        if (v.xaxis) (void)db.variable(info.ecm_id, *v.xaxis);
        if (v.yaxis) (void)db.variable(info.ecm_id, *v.yaxis);
      });
    }
    // The image a read would bring; the harness itself allocates no more than 1 MiB.
    for (const std::int64_t length : {info.size, info.xsize}) {
      if (length <= 0 || length > (1 << 20)) continue;
      fuzz::expect_own_errors([&] {
        (void)extract_eeprom_maps(Bytes(static_cast<std::size_t>(length), 0x5A), info.ecm_id, &db);
      });
    }
  }
}
