// Reads an ECM's version and its whole EEPROM over an open line.
#pragma once

#include <string>
#include <utility>

#include "app/ecm/definitions.h"
#include "app/ecm/pdu.h"
#include "app/ecm/transport.h"

namespace tracemill {

// ECM-side offset of the last byte of EEPROM page 0.
inline constexpr int PAGE_ZERO_OFFSET = 255;

// One request at a time, no retries; the first failure ends the read.
class EcmClient {
 public:
  explicit EcmClient(ByteTransport& transport, bool race = false);

  ByteTransport& transport;  // not owned
  int ecm_id;                // bus address of the ECM

  // One exchange. IoError when the answer comes from another address, is
  // meant for another recipient or is a rejection.
  Pdu send(const Bytes& payload);
  // The version as ASCII; bytes from 0x80 up become U+FFFD.
  std::string read_version();
  Bytes read_eeprom_chunk(int page, int offset, int length);
  // (version, image of the family's xsize bytes). A non-empty version text is
  // taken as given instead of asking the ECM; without db the definitions
  // beside the program are used.
  std::pair<std::string, Bytes> read_eeprom(const std::string& version = "",
                                            const EcmDefinitionDatabase* db = nullptr);
};

// The name a map set read from the ECM goes by: "ECU-" + the first five
// characters of the version + ".eeprom", with every character other than a
// letter, digit, "-" or "_" replaced by "_", since the version comes from
// outside and must not steer a path.
std::string ecu_map_source_name(const std::string& version);

}  // namespace tracemill
