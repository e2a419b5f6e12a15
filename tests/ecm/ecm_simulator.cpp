/*
 * Plays the ECM's side of a serial line on a pseudo-terminal, so that client code can be tested
 * without hardware. A background thread gathers bytes from the master end, cuts them into frames,
 * stores and numbers them, and answers those sent to its address from the page table and image,
 * bent by the action scripted for that number. The script, the stored requests and the receive
 * buffer are shared with the test's thread under one mutex. RawLine opens the same kind of line
 * without a thread, for tests that handle the bytes themselves.
 */
#include "tests/ecm/ecm_simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>
#include <QCoreApplication>

namespace tracemill::testing {

namespace {

// Raw mode passes bytes unchanged; a cooked line would echo them and take 0x03, which closes every
// payload here, as the interrupt character.
void open_raw_pty(int& master, int& slave, std::string& port) {
  termios raw{};
  cfmakeraw(&raw);
  char name[256] = {};
  if (openpty(&master, &slave, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  port = name;
}

// A write may take only part of the data, so the loop goes on with the rest. An interrupted call
// is retried; another error drops what remains without a report.
void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// The length byte counts the payload and the closing 0x03, so a payload can have at most 254
// bytes. The checksum is the XOR of everything after the leading 0x01.
Frame EcmSimulator::frame(int sender, int recipient, const Frame& payload) {
  Frame out;
  out.reserve(payload.size() + 8);
  for (int byte : {0x01, sender, recipient, static_cast<int>(payload.size() + 1), 0xFF, 0x02}) {
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  for (std::uint8_t byte : payload) out.push_back(byte);
  out.push_back(0x03);
  std::uint8_t sum = 0;
  for (std::size_t i = 1; i < out.size(); ++i) sum ^= out[i];
  out.push_back(sum);
  return out;
}

EcmSimulator::EcmSimulator(std::vector<std::uint8_t> image, std::vector<Page> pages, std::string version,
                           int address)
    : _image(std::move(image)), _pages(std::move(pages)), _version(std::move(version)), _address(address) {
  open_raw_pty(_master, _slave, _port);
  _thread = std::thread([this] { run(); });
}

EcmSimulator::~EcmSimulator() {
  // The thread must end before its descriptor is closed. It sees the flag after at most one 20 ms
  // poll, or once the answer in progress is sent.
  _stop = true;
  _thread.join();
  ::close(_master);
  ::close(_slave);
}

// Indexes count every complete frame, also those for other addresses. An entry must be in place
// before its request is handled.
void EcmSimulator::script(std::size_t request_index, Action action, int arg) {
  std::lock_guard<std::mutex> lock(_mutex);
  _script[request_index] = {action, arg};
}

void EcmSimulator::write_raw(const Frame& bytes) { write_all(_master, bytes.data(), bytes.size()); }

std::vector<Frame> EcmSimulator::requests() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _requests;
}

std::size_t EcmSimulator::pending_bytes() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _buffer.size();
}

void EcmSimulator::run() {
  while (!_stop) {
    pollfd pfd{_master, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN)) continue;
    std::uint8_t chunk[512];
    ssize_t n = ::read(_master, chunk, sizeof chunk);
    if (n <= 0) continue;
    std::vector<std::pair<Frame, std::size_t>> complete;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _buffer.insert(_buffer.end(), chunk, chunk + n);
      // A read can bring several frames or part of one; a part waits in the buffer. A one-byte
      // payload has length byte 2, so its frame is complete at 6 + 2 + 1 = 9 bytes.
      while (_buffer.size() >= 6) {
        std::size_t total = 6 + static_cast<std::size_t>(_buffer[3]) + 1;
        if (_buffer.size() < total) break;
        Frame request(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(total));
        _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(total));
        _requests.push_back(request);
        complete.emplace_back(std::move(request), _requests.size() - 1);
      }
    }
    // Runs after the lock is released, because handle() takes the same non-recursive mutex and a
    // trickled answer sleeps between bytes.
    for (const auto& [request, index] : complete) handle(request, index);
  }
}

void EcmSimulator::handle(const Frame& request, std::size_t index) {
  // A real ECM ignores frames for other bus addresses.
  if (request[2] != _address) return;
  std::pair<Action, int> step{Action::Answer, 0};
  {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _script.find(index);
    if (it != _script.end()) step = it->second;
  }
  const Frame payload(request.begin() + 6, request.end() - 2);
  Frame answer;
  if (payload.size() == 1 && payload[0] == 0x56) {
    answer.push_back(0x06);
    for (char c : _version) answer.push_back(static_cast<std::uint8_t>(c));
  } else if (payload.size() == 4 && payload[0] == 0x52) {
    const std::size_t offset = payload[1], number = payload[2], count = payload[3];
    const Page* page = nullptr;
    for (const Page& p : _pages) {
      if (static_cast<std::size_t>(p.number) == number) page = &p;
    }
    std::size_t first = 0;
    bool ok = page != nullptr;
    // With a page 0 of 64 bytes, offset 192 is its first byte: 192 + 64 - 256 = 0. The sum is
    // compared before subtracting because the values are unsigned.
    if (ok && number == 0) {
      ok = offset + page->length >= 256;
      first = page->start + (offset + page->length - 256);
    } else if (ok) {
      first = page->start + offset;
    }
    ok = ok && first + count <= page->start + page->length;
    if (ok) {
      answer.push_back(0x06);
      for (std::size_t i = first; i < first + count; ++i) answer.push_back(_image[i]);
    } else {
      answer.push_back(0x15);
    }
  } else {
    answer.push_back(0x15);
  }
  int sender = _address;
  int recipient = request[1];
  switch (step.first) {
    case Action::Silent:
      return;
    case Action::FromAddress:
      sender = step.second;
      break;
    case Action::ToRecipient:
      recipient = step.second;
      break;
    case Action::Reject:
      answer.assign(1, static_cast<std::uint8_t>(step.second));
      break;
    // The frame is built afterwards, so the shortened answer still has a matching length and
    // checksum.
    case Action::ShortData:
      if (answer.size() > 1) answer.pop_back();
      break;
    default:
      break;
  }
  Frame out = frame(sender, recipient, answer);
  if (step.first == Action::BadChecksum) out.back() ^= 0xFF;
  send(out, step.first == Action::Trickle ? step.second : 0);
}

void EcmSimulator::send(const Frame& bytes, int trickle_ms) {
  if (trickle_ms <= 0) {
    write_all(_master, bytes.data(), bytes.size());
    return;
  }
  for (std::uint8_t byte : bytes) {
    write_all(_master, &byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms));
  }
}

RawLine::RawLine() { open_raw_pty(_master, _slave, _port); }

RawLine::~RawLine() {
  ::close(_master);
  ::close(_slave);
}

void RawLine::write(const Frame& bytes) { write_all(_master, bytes.data(), bytes.size()); }

termios RawLine::settings() const {
  termios tio{};
  if (tcgetattr(_slave, &tio) != 0) throw std::runtime_error("tcgetattr failed");
  return tio;
}

Frame RawLine::read_available(int wait_ms) {
  Frame out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Data does not end the wait: reading goes on until the deadline, a failed poll or a failed
  // read.
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{_master, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t chunk[512];
    ssize_t n = ::read(_master, chunk, sizeof chunk);
    if (n <= 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

}  // namespace tracemill::testing
