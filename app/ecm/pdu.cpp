/*
 * Builds, checks and reads the frames exchanged with the ECM. A frame is a six-byte header (SOH,
 * sender, recipient, length, EOH, SOT), the payload, EOT and a checksum. read_pdu takes the header
 * first to learn how much follows, then passes the joined bytes to decode_pdu.
 */
#include "app/ecm/pdu.h"

#include <cstdio>
#include <exception>

#include "app/errors.h"

namespace tracemill {

namespace {

std::string hex_bytes(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace

std::uint8_t checksum(const Bytes& packet) {
  std::uint8_t sum = 0;
  if (packet.size() < 3) return 0;
  for (std::size_t i = 1; i + 1 < packet.size(); ++i) sum ^= packet[i];
  return sum;
}

Bytes encode_pdu(int sender, int recipient, const Bytes& payload) {
  Bytes frame;
  frame.reserve(payload.size() + 8);
  frame.push_back(SOH);
  frame.push_back(static_cast<std::uint8_t>(sender & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(recipient & 0xFF));
  // The length counts the payload plus one byte, so a one-byte payload gives 2 in a frame of 9
  // bytes.
  frame.push_back(static_cast<std::uint8_t>((payload.size() + 1) & 0xFF));
  frame.push_back(EOH);
  frame.push_back(SOT);
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(EOT);
  frame.push_back(0);
  // The placeholder must be in place first, since checksum leaves out the last byte, whatever it
  // holds.
  frame.back() = checksum(frame);
  return frame;
}

Pdu decode_pdu(const Bytes& packet) {
  const std::size_t n = packet.size();
  // Eight bytes of framing plus at least one of payload; this also keeps the fixed indices below
  // in range.
  if (n < 9) throw InvalidValueError("PDU is too short");
  if (packet[0] != SOH) throw InvalidValueError("PDU does not start with SOH");
  if (packet[4] != EOH) throw InvalidValueError("PDU is missing EOH");
  if (packet[5] != SOT) throw InvalidValueError("PDU is missing SOT");
  if (n - 7 != packet[3]) throw InvalidValueError("PDU length does not match header");
  if (packet[n - 2] != EOT) throw InvalidValueError("PDU is missing EOT");
  if (checksum(packet) != packet[n - 1]) throw InvalidValueError("PDU checksum is invalid");
  return Pdu{packet[1], packet[2], Bytes(packet.begin() + 6, packet.end() - 2)};
}

Pdu read_pdu(ByteTransport& transport) {
  Bytes frame = transport.read_exactly(6);
  if (frame.size() != 6 || frame[0] != SOH || frame[4] != EOH || frame[5] != SOT) {
    throw IoError("Invalid PDU header: " + hex_bytes(frame));
  }
  // The length already covers payload and EOT; the extra byte is the checksum. A length of 2 reads
  // 3 more bytes.
  Bytes rest = transport.read_exactly(static_cast<std::size_t>(frame[3]) + 1);
  frame.insert(frame.end(), rest.begin(), rest.end());
  try {
    return decode_pdu(frame);
  } catch (const InvalidValueError& error) {
    // The decoding error stays reachable as the nested cause.
    std::throw_with_nested(IoError(error.what()));
  }
}

}  // namespace tracemill
