// Frames of the serial protocol to the ECM.
#pragma once

#include <cstdint>

#include "app/ecm/transport.h"

namespace tracemill {

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOH = 0xFF;
inline constexpr std::uint8_t SOT = 0x02;
inline constexpr std::uint8_t EOT = 0x03;
inline constexpr std::uint8_t CLIENT_ID = 0x00;
inline constexpr std::uint8_t STOCK_ECM_ID = 0x42;
inline constexpr std::uint8_t RACE_ECM_ID = 0x55;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t CMD_VERSION = 0x56;
inline constexpr std::uint8_t CMD_GET = 0x52;
inline constexpr std::uint8_t CMD_RT_DATA = 0x43;
inline constexpr std::uint8_t CMD_SET = 0x57;

// One decoded frame.
struct Pdu {
  int sender;
  int recipient;
  Bytes payload;

  bool is_ack() const { return !payload.empty() && payload.front() == ACK; }
  // The answer without its status byte when accepted, else the whole payload.
  Bytes data() const { return is_ack() ? Bytes(payload.begin() + 1, payload.end()) : payload; }
};

// XOR of every byte but the first and the last; 0 for fewer than three bytes.
std::uint8_t checksum(const Bytes& packet);

// Addresses and the length byte keep their low 8 bits.
Bytes encode_pdu(int sender, int recipient, const Bytes& payload);

// Throws InvalidValueError naming the first check that fails.
Pdu decode_pdu(const Bytes& packet);

// Reads one frame: IoError for a bad header or frame; the transport's
// TimeoutError passes unchanged.
Pdu read_pdu(ByteTransport& transport);

}  // namespace tracemill
