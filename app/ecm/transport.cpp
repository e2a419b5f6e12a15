/*
 * Carries whole requests and exact-length answers over a QSerialPort using blocking waits. The
 * constructor opens and configures the port or throws; write then returns once the bytes have been
 * sent, and read_exactly collects an answer piece by piece. Both refuse a closed port, except when
 * there is nothing to transfer.
 */
#include "app/ecm/transport.h"

#include <termios.h>
#include <QSerialPort>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/errors.h"

namespace tracemill {

namespace {

std::string port_error_text(const QSerialPort& serial) { return serial.errorString().toStdString(); }

}  // namespace

SerialTransport::SerialTransport(const std::string& port, int baudrate, double timeout)
    : _serial(std::make_unique<QSerialPort>()) {
  // Clamped as a double before the cast, since converting an out-of-range value to int is
  // undefined. 1.0 s becomes 1000 ms; negative or non-finite values become 0, and the ceiling is
  // one hour.
  double ms = std::isfinite(timeout) ? std::round(timeout * 1000.0) : 0.0;
  _timeout_ms = ms <= 0.0 ? 0 : (ms > 3600000.0 ? 3600000 : static_cast<int>(ms));
  _serial->setPortName(QString::fromStdString(port));
  if (!_serial->open(QIODevice::ReadWrite)) {
    throw IoError("Cannot open serial port " + port + ": " + port_error_text(*_serial));
  }
  bool ok = _serial->setBaudRate(baudrate) && _serial->setDataBits(QSerialPort::Data8) &&
            _serial->setParity(QSerialPort::NoParity) && _serial->setStopBits(QSerialPort::OneStop) &&
            _serial->setFlowControl(QSerialPort::NoFlowControl);
  if (!ok) {
    // The text is copied before close(), which may reset the port's error string.
    std::string text = port_error_text(*_serial);
    _serial->close();
    throw IoError("Cannot set up serial port " + port + ": " + text);
  }
}

SerialTransport::~SerialTransport() { close(); }

bool SerialTransport::is_open() const { return _serial && _serial->isOpen(); }

void SerialTransport::close() {
  if (is_open()) _serial->close();
}

void SerialTransport::write(const Bytes& data) {
  if (!is_open()) throw IoError("Serial port is not open");
  if (data.empty()) return;
  qint64 written =
      _serial->write(reinterpret_cast<const char*>(data.data()), static_cast<qint64>(data.size()));
  if (written != static_cast<qint64>(data.size())) {
    throw IoError("Writing to the ECU failed: " + port_error_text(*_serial));
  }
  // A write never sits in a buffer while we wait for the answer: hand it all
  // to the driver, then wait until the driver has sent it out.
  int write_wait_ms = _timeout_ms > 1000 ? _timeout_ms : 1000;
  // The wait is at least one second, so a zero read time-out does not make writing fail at once.
  while (_serial->bytesToWrite() > 0) {
    if (!_serial->waitForBytesWritten(write_wait_ms)) {
      throw IoError("Writing to the ECU failed: " + port_error_text(*_serial));
    }
  }
  int fd = static_cast<int>(_serial->handle());
  // A signal can interrupt tcdrain before the output has drained, so EINTR means wait again.
  while (tcdrain(fd) != 0) {
    if (errno != EINTR) throw IoError(std::string("Writing to the ECU failed: ") + std::strerror(errno));
  }
}

Bytes SerialTransport::read_exactly(std::size_t length) {
  Bytes out;
  if (length == 0) return out;
  if (!is_open()) throw IoError("Serial port is not open");
  out.reserve(length);
  while (out.size() < length) {
    // The result of the wait is ignored: the read below shows whether anything came. The time-out
    // restarts with each wait, so 6 bytes that trickle in can take almost six time-outs.
    if (_serial->bytesAvailable() == 0) _serial->waitForReadyRead(_timeout_ms);
    QByteArray got = _serial->read(static_cast<qint64>(length - out.size()));
    if (got.isEmpty()) {
      QSerialPort::SerialPortError error = _serial->error();
      if (error != QSerialPort::NoError && error != QSerialPort::TimeoutError) {
        throw IoError("Reading from the ECU failed: " + port_error_text(*_serial));
      }
      // Cleared so that this time-out does not linger as the port's error state in a later call.
      _serial->clearError();
      throw TimeoutError("Timeout reading " + std::to_string(length) + " bytes from ECU");
    }
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

}  // namespace tracemill
