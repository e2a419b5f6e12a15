// A simulated ECM on a pseudo-terminal: answers version and EEPROM read
// requests from an image, and can be told to misbehave on a given request.
#pragma once

#include <termios.h>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tracemill::testing {

using Frame = std::vector<std::uint8_t>;

class EcmSimulator {
 public:
  struct Page {
    int number;
    std::size_t start;   // position in the image
    std::size_t length;  // page 0 sits at the top of the 256 one-byte offsets
  };

  enum class Action {
    Answer,       // the proper answer
    Silent,       // no answer at all
    Trickle,      // the proper answer, one byte every arg milliseconds
    FromAddress,  // answer with sender arg
    ToRecipient,  // answer addressed to arg
    BadChecksum,  // answer with a flipped checksum
    Reject,       // answer with the status byte arg instead of ACK
    ShortData,    // accepted answer with its last data byte missing
  };

  EcmSimulator(std::vector<std::uint8_t> image, std::vector<Page> pages, std::string version,
               int address = 0x42);
  ~EcmSimulator();
  EcmSimulator(const EcmSimulator&) = delete;
  EcmSimulator& operator=(const EcmSimulator&) = delete;

  // The device path of the line's far end, for the transport to open.
  const std::string& port() const { return _port; }

  // What to do with the request of this index (0 = the first).
  void script(std::size_t request_index, Action action, int arg = 0);
  // Puts bytes on the line now, unasked.
  void write_raw(const Frame& bytes);
  // Every complete frame received so far, in order.
  std::vector<Frame> requests() const;
  // Bytes received that did not (yet) form a frame.
  std::size_t pending_bytes() const;

  // Independent of the code under test: a frame as the protocol lays it.
  static Frame frame(int sender, int recipient, const Frame& payload);

 private:
  void run();
  void handle(const Frame& request, std::size_t index);
  void send(const Frame& bytes, int trickle_ms);

  std::vector<std::uint8_t> _image;
  std::vector<Page> _pages;
  std::string _version;
  int _address;
  int _master = -1;
  int _slave = -1;
  std::string _port;
  mutable std::mutex _mutex;
  std::map<std::size_t, std::pair<Action, int>> _script;
  std::vector<Frame> _requests;
  Frame _buffer;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// A pseudo-terminal whose far end the test drives by hand.
class RawLine {
 public:
  RawLine();
  ~RawLine();
  const std::string& port() const { return _port; }
  void write(const Frame& bytes);
  // Whatever arrives within the wait.
  Frame read_available(int wait_ms);
  // The line settings in force, as the near end set them.
  termios settings() const;

 private:
  int _master = -1;
  int _slave = -1;
  std::string _port;
};

}  // namespace tracemill::testing
