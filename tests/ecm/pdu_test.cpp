/*
 * Checks how packets for the ECU are framed, taken apart and read from a line. encode_pdu and
 * checksum are held against frames written out by hand, decode_pdu is given whole frames, and
 * read_pdu draws its bytes from a ScriptedLine, whose record of requested lengths shows in which
 * steps it reads. decode_error and read_error turn a thrown error into its message, so that a test
 * can tell which check spoke first.
 */
#include "app/ecm/pdu.h"

#include <deque>
#include <exception>

#include <gtest/gtest.h>

#include "app/errors.h"

namespace tracemill {
namespace {

// A line that hands out scripted reads and records what was asked of it.
class ScriptedLine : public ByteTransport {
 public:
  explicit ScriptedLine(Bytes bytes) : _bytes(bytes.begin(), bytes.end()) {}
  void write(const Bytes&) override {}
  Bytes read_exactly(std::size_t length) override {
    // Recorded before the length check, so a request that times out is listed too. A request
    // beyond the script throws and leaves the remaining bytes in place.
    asked.push_back(length);
    if (_bytes.size() < length)
      throw TimeoutError("Timeout reading " + std::to_string(length) + " bytes from ECU");
    Bytes out(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(length));
    _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(length));
    return out;
  }
  std::size_t left() const { return _bytes.size(); }
  std::vector<std::size_t> asked;

 private:
  std::deque<std::uint8_t> _bytes;
};

// Gives the message of the InvalidValueError, or an empty string when the frame decodes. An error
// of an unrelated type is not caught and fails the test.
std::string decode_error(const Bytes& frame) {
  try {
    decode_pdu(frame);
  } catch (const InvalidValueError& error) {
    return error.what();
  }
  return "";
}

TEST(Pdu, EncodesRequestsByteForByte) {
  struct Case {
    int sender, recipient;
    Bytes payload, frame;
  };
  const Case cases[] = {
      {0x00, 0x42, {0x56}, {0x01, 0x00, 0x42, 0x02, 0xFF, 0x02, 0x56, 0x03, 0xE8}},
      {0x00, 0x55, {0x56}, {0x01, 0x00, 0x55, 0x02, 0xFF, 0x02, 0x56, 0x03, 0xFF}},
      {0x00,
       0x42,
       {0x52, 0x00, 0x01, 0x10},
       {0x01, 0x00, 0x42, 0x05, 0xFF, 0x02, 0x52, 0x00, 0x01, 0x10, 0x03, 0xFA}},
      {0x00,
       0x42,
       {0x52, 0xFF, 0x00, 0x01},
       {0x01, 0x00, 0x42, 0x05, 0xFF, 0x02, 0x52, 0xFF, 0x00, 0x01, 0x03, 0x15}},
      // Addresses keep their low 8 bits.
      {0x100, 0x142, {0x56}, {0x01, 0x00, 0x42, 0x02, 0xFF, 0x02, 0x56, 0x03, 0xE8}},
      {0x00, 0x42, {}, {0x01, 0x00, 0x42, 0x01, 0xFF, 0x02, 0x03, 0xBD}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_pdu(c.sender, c.recipient, c.payload), c.frame);
    // The checksum is the XOR of the bytes between the first and the last, so passing the whole
    // frame is right: 00^42^02^FF^02^56^03 gives E8 for the first case.
    EXPECT_EQ(checksum(c.frame), c.frame.back());
  }
}

TEST(Pdu, ChecksumOfTinyPacketsIsZero) {
  EXPECT_EQ(checksum({}), 0);
  EXPECT_EQ(checksum({0x01, 0x42}), 0);
  // With the first and last byte left out, only 0x42 remains; the two-byte packet above has
  // nothing in between.
  EXPECT_EQ(checksum({0x01, 0x42, 0x07}), 0x42);
}

TEST(Pdu, DecodesWhatItEncodes) {
  Pdu pdu = decode_pdu(encode_pdu(0x00, 0x42, {0x56}));
  EXPECT_EQ(pdu.sender, 0x00);
  EXPECT_EQ(pdu.recipient, 0x42);
  EXPECT_EQ(pdu.payload, (Bytes{0x56}));

  Pdu answer = decode_pdu(encode_pdu(0x42, 0x00, {0x06, 0xAA, 0xBB}));
  EXPECT_EQ(answer.sender, 0x42);
  EXPECT_TRUE(answer.is_ack());
  EXPECT_EQ(answer.data(), (Bytes{0xAA, 0xBB}));
}

TEST(Pdu, AcknowledgementAndData) {
  EXPECT_TRUE((Pdu{0x42, 0, {0x06}}.is_ack()));
  EXPECT_TRUE((Pdu{0x42, 0, {0x06}}.data().empty()));
  EXPECT_FALSE((Pdu{0x42, 0, {0x15, 0x01}}.is_ack()));
  // data() drops the first payload byte only when it is the acknowledgement 0x06, so 0x15 stays
  // in.
  EXPECT_EQ((Pdu{0x42, 0, {0x15, 0x01}}.data()), (Bytes{0x15, 0x01}));
  EXPECT_FALSE((Pdu{0x42, 0, {}}.is_ack()));
}

TEST(Pdu, DecodeReportsTheFirstFailingCheck) {
  // Ten bytes: the header is 0 to 5, with the length at 3, the payload is 6 and 7, EOT is 8 and
  // the checksum 9. A byte changed through with() leaves the checksum stale as well, so the
  // messages expected below also show that the checksum is tested last.
  const Bytes good = encode_pdu(0x42, 0x00, {0x06, 0x10});
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes frame = good;
    frame[at] = value;
    return frame;
  };
  Bytes long_length = with(3, 0x04);
  Bytes bad_eot = with(good.size() - 2, 0x04);
  Bytes bad_sum = with(good.size() - 1, static_cast<std::uint8_t>(good.back() ^ 1));
  Bytes bad_eoh_and_sum = with(4, 0xFE);
  bad_eoh_and_sum.back() ^= 0x55;
  // Eight bytes without SOH break two rules, and the length must be reported first. A frame needs
  // nine bytes, hence a payload of at least one; encode_pdu builds an empty one, but decode_pdu
  // refuses it.
  Bytes short_without_soh = {0x00, 0x42, 0x00, 0x01, 0xFF, 0x02, 0x03, 0x41};
  Bytes bad_sot_and_eot = with(5, 0x00);
  bad_sot_and_eot[good.size() - 2] = 0x00;

  const std::pair<Bytes, std::string> cases[] = {
      {encode_pdu(0x00, 0x42, {}), "PDU is too short"},
      {short_without_soh, "PDU is too short"},
      {with(0, 0x02), "PDU does not start with SOH"},
      {bad_eoh_and_sum, "PDU is missing EOH"},
      {bad_sot_and_eot, "PDU is missing SOT"},
      {long_length, "PDU length does not match header"},
      {bad_eot, "PDU is missing EOT"},
      {bad_sum, "PDU checksum is invalid"},
  };
  for (const auto& [frame, message] : cases) EXPECT_EQ(decode_error(frame), message);
}

std::string read_error(ScriptedLine& line) {
  try {
    read_pdu(line);
  } catch (const IoError& error) {
    return error.what();
  }
  return "";
}

TEST(ReadPdu, ReadsHeaderThenTheAnnouncedRest) {
  Bytes frame = encode_pdu(0x42, 0x00, {0x06, 1, 2, 3});
  Bytes line_bytes = frame;
  line_bytes.push_back(0x77);  // start of whatever comes next
  ScriptedLine line(line_bytes);
  Pdu pdu = read_pdu(line);
  EXPECT_EQ(pdu.data(), (Bytes{1, 2, 3}));
  // Six bytes of header come first. Its length byte is 5, four payload bytes plus EOT, and the
  // checksum is not counted in it, so the second read asks for 5 + 1 = 6.
  EXPECT_EQ(line.asked, (std::vector<std::size_t>{6, 6}));
  EXPECT_EQ(line.left(), 1u);
}

TEST(ReadPdu, BadHeaderConsumesExactlySixBytes) {
  ScriptedLine line({0x00, 0x42, 0x00, 0x03, 0xff, 0x02, 0x06, 0x03, 0x47});
  EXPECT_EQ(read_error(line), "Invalid PDU header: 00 42 00 03 ff 02");
  EXPECT_EQ(line.asked, (std::vector<std::size_t>{6}));
  // The header is judged before its length byte is used, so the last three of the nine bytes stay
  // on the line.
  EXPECT_EQ(line.left(), 3u);

  ScriptedLine missing_sot({0x01, 0x42, 0x00, 0x03, 0xFF, 0x0A});
  EXPECT_EQ(read_error(missing_sot), "Invalid PDU header: 01 42 00 03 ff 0a");
  ScriptedLine missing_eoh({0x01, 0x42, 0x00, 0x03, 0x00, 0x02});
  EXPECT_EQ(read_error(missing_eoh), "Invalid PDU header: 01 42 00 03 00 02");
}

TEST(ReadPdu, TooShortFramesFromTheLengthByte) {
  // Length 1 reads two more bytes, length 0 one more; both are too short.
  ScriptedLine one({0x01, 0x42, 0x00, 0x01, 0xFF, 0x02, 0x03, 0xBE});
  EXPECT_EQ(read_error(one), "PDU is too short");
  EXPECT_EQ(one.asked, (std::vector<std::size_t>{6, 2}));
  ScriptedLine zero({0x01, 0x42, 0x00, 0x00, 0xFF, 0x02, 0x03});
  EXPECT_EQ(read_error(zero), "PDU is too short");
  EXPECT_EQ(zero.asked, (std::vector<std::size_t>{6, 1}));
}

TEST(ReadPdu, DecodingErrorsBecomeIoErrorsKeepingTheCause) {
  Bytes frame = encode_pdu(0x42, 0x00, {0x06, 0x01});
  frame.back() ^= 0x01;
  ScriptedLine line(frame);
  try {
    read_pdu(line);
    FAIL() << "accepted a bad checksum";
  } catch (const InvalidValueError&) {
    FAIL() << "decoding error leaked unwrapped";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "PDU checksum is invalid");
    try {
      // Returns quietly when the error carries no nested cause, and then the FAIL below is
      // reached.
      std::rethrow_if_nested(error);
      FAIL() << "no cause kept";
    } catch (const InvalidValueError& cause) {
      EXPECT_STREQ(cause.what(), "PDU checksum is invalid");
    }
  }
}

TEST(ReadPdu, TimeOutPassesUnchanged) {
  ScriptedLine empty({});
  EXPECT_THROW(read_pdu(empty), TimeoutError);
  // The length byte 3 makes read_pdu ask for four more bytes while only one is there. The message
  // must name those four, and the type must still be TimeoutError.
  ScriptedLine header_only({0x01, 0x42, 0x00, 0x03, 0xFF, 0x02, 0x06});
  try {
    read_pdu(header_only);
    FAIL();
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "Timeout reading 4 bytes from ECU");
  }
}

}  // namespace
}  // namespace tracemill
