// EEPROM images (read from the ECM or from a dump file), with the program's
// own ECM definitions. The first byte chooses how the family is found: by the
// image's size, or named (one of the defined families in turn).
#include "app/ecm/definitions.h"
#include "app/ecm/extract_maps.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

TRACEMILL_FUZZ_TARGET(eeprom_maps) {
  if (size == 0) return;
  static const EcmDefinitionDatabase db;
  static const std::vector<EepromInfo> infos = db.eeprom_infos();
  const std::size_t choice = data[0] % (infos.size() + 1);
  const Bytes image(data + 1, data + size);
  if (choice == 0) {
    fuzz::expect_own_errors([&] { (void)extract_eeprom_maps(image, "", &db); });
    // A dump file goes the same way.
    (void)load_eeprom_maps(fuzz::input_file("eeprom_maps", image.data(), image.size()), "", &db);
  } else {
    (void)extract_eeprom_maps(image, infos[choice - 1].ecm_id, &db);
  }
}
