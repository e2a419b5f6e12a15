// Frames from the ECM: one packet decoded whole, then the input as a stream
// of frames read one by one, then the same stream as the answers of an ECM to
// the client's version and EEPROM reads.
#include <algorithm>

#include "app/ecm/client.h"
#include "app/ecm/pdu.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

namespace {

// A line that brings the input and then stays silent; writes go nowhere.
class ScriptedLine : public ByteTransport {
 public:
  ScriptedLine(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void write(const Bytes&) override {}
  Bytes read_exactly(std::size_t length) override {
    if (size_ - position_ < length) throw TimeoutError("the line stays silent");
    Bytes out(data_ + position_, data_ + position_ + length);
    position_ += length;
    return out;
  }
  bool exhausted() const { return position_ == size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace

TRACEMILL_FUZZ_TARGET(pdu) {
  fuzz::expect_own_errors([&] {
    const Pdu pdu = decode_pdu(Bytes(data, data + size));
    if (encode_pdu(pdu.sender, pdu.recipient, pdu.payload) != Bytes(data, data + size))
      fuzz::fail("a decoded frame encodes to other bytes");
    (void)pdu.data();
  });
  fuzz::expect_own_errors([&] {
    ScriptedLine line(data, size);
    while (!line.exhausted()) (void)read_pdu(line);
  });
  fuzz::expect_own_errors([&] {
    ScriptedLine line(data, size);
    EcmClient client(line);
    const std::string version = client.read_version();
    (void)ecu_map_source_name(version);
    (void)client.read_eeprom(version);
  });
}
