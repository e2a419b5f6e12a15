// One open serial line to the ECM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSerialPort;

namespace tracemill {

using Bytes = std::vector<std::uint8_t>;

// What the framing and the client need of a line: write a whole request and
// wait until it has left, read an exact number of bytes.
class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  virtual void write(const Bytes& data) = 0;
  virtual Bytes read_exactly(std::size_t length) = 0;
};

// 8 data bits, no parity, one stop bit. The port opens at construction and
// closes at the end of the scope that made the transport (or at close()).
class SerialTransport : public ByteTransport {
 public:
  // Throws IoError when the port cannot be opened or set up.
  explicit SerialTransport(const std::string& port, int baudrate = 9600, double timeout = 1.0);
  ~SerialTransport() override;
  SerialTransport(const SerialTransport&) = delete;
  SerialTransport& operator=(const SerialTransport&) = delete;

  // Writes everything and waits until it has been transmitted.
  void write(const Bytes& data) override;
  // Every single read waits at most the time-out; a read that brings nothing
  // throws TimeoutError naming the whole count. Bytes read before are dropped.
  Bytes read_exactly(std::size_t length) override;
  void close();
  bool is_open() const;

 private:
  std::unique_ptr<QSerialPort> _serial;
  int _timeout_ms;
};

}  // namespace tracemill
