/*
 * Runs SerialTransport on a port supplied by RawLine, with the test playing the device at the
 * other end. Bytes written to the line must come out of read_exactly in the requested counts, and
 * bytes written by the transport must show up on the line. Time-outs, port settings, failed
 * opening and closing are checked as well.
 */
#include "app/ecm/transport.h"

#include <termios.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/errors.h"
#include "tests/ecm/ecm_simulator.h"

namespace tracemill {
namespace {

using testing::Frame;
using testing::RawLine;

// Must stay well above the 50 ms pauses of the writer threads, yet below the 300 ms that six of
// them take, or the trickling test proves nothing.
constexpr double SHORT_TIMEOUT_S = 0.2;

TEST(SerialTransport, ReadZeroBytesTakesNothingFromTheLine) {
  RawLine line;
  SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
  line.write({0x11});
  EXPECT_TRUE(transport.read_exactly(0).empty());
  EXPECT_EQ(transport.read_exactly(1), (Bytes{0x11}));
}

TEST(SerialTransport, CollectsPartialReadsUntilTheCountIsReached) {
  RawLine line;
  SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
  line.write({1, 2});
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    line.write({3, 4, 5, 6, 7});
  });
  Bytes got = transport.read_exactly(6);
  later.join();
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6}));
  // What came beyond the count stays for the next read.
  EXPECT_EQ(transport.read_exactly(1), (Bytes{7}));
}

TEST(SerialTransport, TricklingBytesKeepTheReadGoingPastOneTimeOut) {
  RawLine line;
  SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
  // Each gap is shorter than the time-out, all of them together longer.
  std::thread trickle([&] {
    for (std::uint8_t byte = 1; byte <= 6; ++byte) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      line.write({byte});
    }
  });
  Bytes got;
  // An exception that got past this line would destroy the joinable thread and so end the whole
  // program; caught here, it leaves the join to run.
  EXPECT_NO_THROW(got = transport.read_exactly(6));
  trickle.join();
  EXPECT_EQ(got, (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(SerialTransport, SilenceAfterPartOfTheCountTimesOutAndDropsWhatCame) {
  RawLine line;
  SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
  line.write({1, 2, 3});
  try {
    transport.read_exactly(6);
    FAIL() << "no time-out";
  } catch (const TimeoutError& error) {
    // The message gives the full count asked for, not the three bytes still missing.
    EXPECT_STREQ(error.what(), "Timeout reading 6 bytes from ECU");
  }
  line.write({9, 8});
  // Had the three early bytes been kept, this read would return 1 and 2.
  EXPECT_EQ(transport.read_exactly(2), (Bytes{9, 8}));
}

TEST(SerialTransport, WriteHasLeftWhenItReturns) {
  RawLine line;
  SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
  transport.write({0x01, 0x00, 0x42});
  EXPECT_EQ(line.read_available(100), (Frame{0x01, 0x00, 0x42}));
}

TEST(SerialTransport, OpensWithTheLineSettings) {
  RawLine line;
  {
    // Opened with the port alone, so the checks below cover the default speed of 9600 with eight
    // data bits, no parity and one stop bit. The settings are read while the port is open, and the
    // inner scope closes it before the next one opens.
    SerialTransport transport(line.port());
    termios tio = line.settings();
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
  }
  SerialTransport fast(line.port(), 19200, SHORT_TIMEOUT_S);
  termios fast_tio = line.settings();
  EXPECT_EQ(cfgetospeed(&fast_tio), static_cast<speed_t>(B19200));
}

TEST(SerialTransport, PortThatCannotBeOpenedIsAnIoError) {
  EXPECT_THROW(SerialTransport("/nonexistent/tty-of-nothing"), IoError);
}

TEST(SerialTransport, LeavingTheScopeOnAnErrorClosesThePort) {
  RawLine line;
  // The transport is local to the lambda, so the time-out thrown by the read destroys it on the
  // way out.
  auto failing_read = [&] {
    SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
    transport.read_exactly(1);
  };
  EXPECT_THROW(failing_read(), TimeoutError);
  // The port is free again: it opens, and nothing of the old one lingers.
  SerialTransport again(line.port(), 9600, SHORT_TIMEOUT_S);
  EXPECT_TRUE(again.is_open());
  again.close();
  EXPECT_FALSE(again.is_open());
  EXPECT_THROW(again.read_exactly(1), IoError);
}

}  // namespace
}  // namespace tracemill
