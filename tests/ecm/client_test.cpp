/*
 * Runs the ECM client over a serial transport against a simulated ECM, or against a raw line where
 * a test writes the answer bytes itself. A definition database supplies the page layout both to
 * the simulator and to the client, and the patterned image shows whether bytes land where they
 * belong. The tests then compare the image read, the exact request frames in order and the error
 * text. Faults are scripted by request number before the read starts, so those numbers depend on
 * whether a version request goes first.
 */
#include "app/ecm/client.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/ecm/extract_maps.h"
#include "app/errors.h"
#include "tests/ecm/ecm_simulator.h"

namespace tracemill {
namespace {

using testing::EcmSimulator;
using testing::Frame;
using testing::RawLine;
using Action = EcmSimulator::Action;

constexpr double SHORT_TIMEOUT_S = 0.3;

const EcmDefinitionDatabase& fixture_db() {
  // Built on the first call and kept for the whole run, so tests can pass its address to
  // read_eeprom without caring about lifetime.
  static const EcmDefinitionDatabase db(std::filesystem::path(TRACEMILL_TEST_DATA) / "ecm" /
                                        "definitions.json");
  return db;
}

std::vector<EcmSimulator::Page> sim_pages(const EcmDefinitionDatabase& db, const std::string& family) {
  std::vector<EcmSimulator::Page> out;
  for (const EepromPage& p : db.pages(family)) {
    out.push_back(
        {static_cast<int>(p.number), static_cast<std::size_t>(p.start), static_cast<std::size_t>(p.length)});
  }
  return out;
}

// Distinct bytes wherever a page lies, so a byte in the wrong place shows.
Bytes patterned_image(const EcmDefinitionDatabase& db, const std::string& family) {
  // Bytes that no page covers stay 0, which is also what the client is expected to return for
  // them.
  Bytes image(static_cast<std::size_t>(db.eeprom_info(family).xsize), 0);
  for (const EepromPage& p : db.pages(family)) {
    for (std::int64_t i = 0; i < p.length; ++i) {
      // Page 1 starts with 71 + 5 = 76 and page 2 with 142 + 5 = 147, so swapped pages differ.
      // Because 13 is odd, up to 256 neighbouring bytes of one page are all different.
      image[static_cast<std::size_t>(p.start + i)] =
          static_cast<std::uint8_t>((p.number * 71 + i * 13 + 5) & 0xFF);
    }
  }
  return image;
}

Frame read_request(int offset, int page, int count, int address = 0x42) {
  // Offset, page and count are each cut to one byte, so an offset must lie within 0 to 255; places
  // further on are reached through the page number.
  return EcmSimulator::frame(0x00, address,
                             {0x52, static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(page),
                              static_cast<std::uint8_t>(count)});
}

// The fourth byte is the payload length plus one: 2 here for the single byte 0x56, 5 for the four
// bytes of a read request. The last byte is the XOR of everything after the leading 0x01:
// 00^42^02^FF^02^56^03 = E8.
const Frame VERSION_REQUEST = {0x01, 0x00, 0x42, 0x02, 0xFF, 0x02, 0x56, 0x03, 0xE8};

TEST(EcmClient, AddressesStockOrRaceEcm) {
  RawLine line;
  SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
  EXPECT_EQ(EcmClient(transport).ecm_id, 0x42);
  EXPECT_EQ(EcmClient(transport, true).ecm_id, 0x55);
}

TEST(EcmClient, WholeReadWalksThePagesInOrder) {
  EcmDefinitionDatabase db;
  const std::string family = "TM1A2";
  Bytes image = patterned_image(db, family);
  EcmSimulator ecm(image, sim_pages(db, family), "TM1A2-1.04");
  SerialTransport transport(ecm.port());
  EcmClient client(transport);

  auto [version, read] = client.read_eeprom("", &db);
  EXPECT_EQ(version, "TM1A2-1.04");
  EXPECT_EQ(read, image);

  // The version, pages 1 and 2 in 16-byte requests, then page 0 byte by byte
  // from the top of its offsets.
  std::vector<Frame> expected{VERSION_REQUEST};
  for (int page : {1, 2}) {
    for (int offset = 0; offset < 256; offset += 16) expected.push_back(read_request(offset, page, 16));
  }
  for (int offset = 256 - 64; offset < 256; ++offset) expected.push_back(read_request(offset, 0, 1));
  // One version request, 2 pages of 256 / 16 = 16 blocks each, and 64 single bytes: 1 + 32 + 64 =
  // 97.
  ASSERT_EQ(ecm.requests().size(), 97u);
  EXPECT_EQ(ecm.requests(), expected);
  EXPECT_EQ(expected[1], (Frame{0x01, 0x00, 0x42, 0x05, 0xFF, 0x02, 0x52, 0x00, 0x01, 0x10, 0x03, 0xFA}));
  EXPECT_EQ(expected.back(), (Frame{0x01, 0x00, 0x42, 0x05, 0xFF, 0x02, 0x52, 0xFF, 0x00, 0x01, 0x03, 0x15}));
}

TEST(EcmClient, SmallPagesLandWhereTheLayoutPutsThem) {
  // Page 0 of 3 bytes first, then page 1 of 20 bytes, in a 300-byte image.
  Bytes image = patterned_image(fixture_db(), "ab300");
  EcmSimulator ecm(image, sim_pages(fixture_db(), "ab300"), "ab300 test");
  SerialTransport transport(ecm.port(), 9600, SHORT_TIMEOUT_S);
  auto [version, read] = EcmClient(transport).read_eeprom("", &fixture_db());
  EXPECT_EQ(version, "ab300 test");
  // Page 0 has 3 bytes at the top of its 256 offsets, hence 253 to 255, yet they belong at 300 - 3
  // = 297 in the image. The 20 bytes of page 1 split into 16 + 4.
  std::vector<Frame> expected{VERSION_REQUEST,         read_request(253, 0, 1), read_request(254, 0, 1),
                              read_request(255, 0, 1), read_request(0, 1, 16),  read_request(16, 1, 4)};
  EXPECT_EQ(ecm.requests(), expected);
  ASSERT_EQ(read.size(), 300u);
  EXPECT_EQ(Bytes(read.begin() + 297, read.end()), Bytes(image.begin() + 297, image.end()));
  EXPECT_EQ(Bytes(read.begin(), read.begin() + 20), Bytes(image.begin(), image.begin() + 20));
  EXPECT_EQ(read, image);
}

TEST(EcmClient, GivenVersionSkipsTheVersionRequest) {
  Bytes image = patterned_image(fixture_db(), "Zq123");
  EcmSimulator ecm(image, sim_pages(fixture_db(), "Zq123"), "not asked");
  SerialTransport transport(ecm.port(), 9600, SHORT_TIMEOUT_S);
  auto [version, read] = EcmClient(transport).read_eeprom("Zq123 given", &fixture_db());
  EXPECT_EQ(version, "Zq123 given");
  // Pages of 0, 16 and 17 bytes: no request, one, and two (16 + 1).
  EXPECT_EQ(ecm.requests(),
            (std::vector<Frame>{read_request(0, 2, 16), read_request(0, 3, 16), read_request(16, 3, 1)}));
  ASSERT_EQ(read.size(), 64u);
  EXPECT_EQ(read, image);
  // The pages hold 0 + 16 + 17 = 33 bytes, so indexes 33 to 63 must keep the zero fill.
  for (std::size_t i = 33; i < 64; ++i) EXPECT_EQ(read[i], 0) << i;  // no page covers these
}

// Passing a version by default leaves out the version request, so request 0 is already an EEPROM
// read. If nothing is thrown, the marker text comes back and the comparison with the expected
// message fails.
std::string failure_of(EcmClient& client, const std::string& version = "ab300") {
  try {
    client.read_eeprom(version, &fixture_db());
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

TEST(EcmClient, FailedExchangeEndsTheReadAtOnce) {
  struct Case {
    // Zero-based number of the request whose answer is spoiled.
    std::size_t index;
    Action action;
    // Depends on the action: the error code for Reject, the false address for FromAddress and
    // ToRecipient, and 0 for the other two.
    int arg;
    std::string message;
  };
  // With the version given: requests 0-2 read page 0, request 3 the first 16 bytes of page 1.
  const Case cases[] = {
      {1, Action::Reject, 21, "ECM rejected request with error code 21"},
      {0, Action::FromAddress, 0x55, "Response came from an unexpected ECM address"},
      {2, Action::ToRecipient, 0x01, "Response was addressed to an unexpected recipient"},
      {3, Action::BadChecksum, 0, "PDU checksum is invalid"},
      {3, Action::ShortData, 0, "Requested 16 EEPROM bytes but received 15"},
  };
  for (const Case& c : cases) {
    // A new simulator for each case starts the request count at 0 again, which the scripted index
    // relies on.
    EcmSimulator ecm(patterned_image(fixture_db(), "ab300"), sim_pages(fixture_db(), "ab300"), "ab300");
    ecm.script(c.index, c.action, c.arg);
    SerialTransport transport(ecm.port(), 9600, SHORT_TIMEOUT_S);
    EcmClient client(transport);
    EXPECT_EQ(failure_of(client), c.message);
    EXPECT_EQ(ecm.requests().size(), c.index + 1) << c.message;  // no retry, no further request
  }
}

TEST(EcmClient, TricklingAnswerIsReadOn) {
  Bytes image = patterned_image(fixture_db(), "ab300");
  EcmSimulator ecm(image, sim_pages(fixture_db(), "ab300"), "ab300");
  ecm.script(0, Action::Trickle, 15);
  // The empty version puts the version request at index 0, so index 3 is the last single byte of
  // page 0 here, not the first block of page 1 as in the failure cases above.
  ecm.script(3, Action::Trickle, 5);
  SerialTransport transport(ecm.port(), 9600, SHORT_TIMEOUT_S);
  EXPECT_EQ(EcmClient(transport).read_eeprom("", &fixture_db()).second, image);
}

TEST(EcmClient, SilentEcmFailsAfterOneTimeOut) {
  EcmSimulator ecm(patterned_image(fixture_db(), "ab300"), sim_pages(fixture_db(), "ab300"), "ab300");
  ecm.script(0, Action::Silent);
  SerialTransport transport(ecm.port(), 9600);  // the 1 s time-out the program uses
  EcmClient client(transport);
  try {
    client.read_eeprom("", &fixture_db());
    FAIL() << "no time-out";
  } catch (const TimeoutError& error) {
    // Six bytes precede the payload in a frame, as in VERSION_REQUEST, and the wait for them is
    // what runs out. The single request counted below shows that the client does not ask again.
    EXPECT_STREQ(error.what(), "Timeout reading 6 bytes from ECU");
  }
  EXPECT_EQ(ecm.requests().size(), 1u);
}

TEST(EcmClient, RaceEcmAnswersOnItsOwnAddress) {
  EcmSimulator ecm(patterned_image(fixture_db(), "ab300"), sim_pages(fixture_db(), "ab300"), "ab300 race",
                   0x55);
  SerialTransport transport(ecm.port(), 9600, SHORT_TIMEOUT_S);
  EcmClient client(transport, true);
  EXPECT_EQ(client.read_version(), "ab300 race");
  // Only the address and the checksum differ from VERSION_REQUEST: E8 ^ 42 ^ 55 = FF.
  EXPECT_EQ(ecm.requests().front(), (Frame{0x01, 0x00, 0x55, 0x02, 0xFF, 0x02, 0x56, 0x03, 0xFF}));
}

TEST(EcmClient, UnknownFamilyFailsBeforeAnyEepromRequest) {
  EcmSimulator ecm({}, {}, "XX999 v1");
  SerialTransport transport(ecm.port(), 9600, SHORT_TIMEOUT_S);
  EcmClient client(transport);
  try {
    client.read_eeprom("", &fixture_db());
    FAIL();
  } catch (const LookupError& error) {
    EXPECT_STREQ(error.what(), "Unsupported ECM type: XX999");
  }
  // The one request is the version query that yielded the family; the failed lookup comes before
  // any page is asked for.
  EXPECT_EQ(ecm.requests().size(), 1u);
}

TEST(EcmClient, PageOutsideTheImageIsRefusedBeforeAnyRequest) {
  EcmSimulator ecm(Bytes(100, 0), {{1, 0, 100}}, "BROKN");
  SerialTransport transport(ecm.port(), 9600, SHORT_TIMEOUT_S);
  EcmClient client(transport);
  EXPECT_THROW(client.read_eeprom("BROKN", &fixture_db()), InvalidValueError);
  // Gives a stray request time to reach the simulator; without the pause the check for no requests
  // could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ecm.requests().empty());
}

TEST(EcmClient, CorruptImageOrPageSizeIsRefusedBeforeAnyRequest) {
  // Before, a huge image size was allocated (std::bad_alloc) and a page size
  // of the lowest integer overflowed the layout arithmetic.
  for (const char* family :
       {R"("xsize": 9000000000000000000}}, "pages": {"3": [{"page": 1, "size": 16}]}})",
        R"("xsize": 64}}, "pages": {"3": [{"page": 0, "size": -9223372036854775808}]}})"}) {
    // The shared prefix stops inside the FAM01 entry. Each fragment supplies xsize, closes the
    // entry and adds the page list for category 3.
    EcmDefinitionDatabase db(std::make_shared<const Json>(parse_json(
        std::string(R"({"eeprom": {"FAM01": {"category": 3, "size": 64, "type": "t", )") + family)));
    EcmSimulator ecm(Bytes(64, 0), {{1, 0, 16}}, "FAM01");
    SerialTransport transport(ecm.port(), 9600, SHORT_TIMEOUT_S);
    EcmClient client(transport);
    EXPECT_THROW(client.read_eeprom("FAM01", &db), InvalidValueError) << family;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ecm.requests().empty());
  }
}

TEST(EcmClient, ForeignSenderWinsOverRejection) {
  RawLine line;
  SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
  EcmClient client(transport);
  // The answer is on the line before the request is sent. It is wrong twice, with sender 0x55
  // instead of 0x42 and a payload of 0x15, so the error text tells which check comes first.
  line.write(EcmSimulator::frame(0x55, 0x00, {0x15}));
  try {
    client.send({0x56});
    FAIL();
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "Response came from an unexpected ECM address");
  }
  EXPECT_EQ(line.read_available(50), VERSION_REQUEST);
}

TEST(EcmClient, VersionBytesAboveAsciiBecomeReplacementCharacters) {
  RawLine line;
  SerialTransport transport(line.port(), 9600, SHORT_TIMEOUT_S);
  EcmClient client(transport);
  line.write(EcmSimulator::frame(0x42, 0x00, {0x06, 0x41, 0xE9, 0x00, 0x0A}));
  // The leading 0x06 is not part of the text. The length is given because of the embedded NUL: 1
  // byte for A, 3 for the replacement character, 1 for NUL and 1 for the newline make 6.
  EXPECT_EQ(client.read_version(), std::string("A\xEF\xBF\xBD\0\n", 6));
}

TEST(EcmClient, MapSourceNameNeverCarriesPathCharacters) {
  // The name uses the first five characters, counted as characters and not bytes: the three-byte
  // replacement character becomes one underscore, and x is the fifth. Dots and both kinds of slash
  // become underscores too, while a hyphen stays.
  const std::pair<std::string, std::string> cases[] = {
      {"TM1A2-1.04", "ECU-TM1A2.eeprom"},
      {"../..", "ECU-_____.eeprom"},
      {"a/b\\c", "ECU-a_b_c.eeprom"},
      {"A\xEF\xBF\xBD_-xyz", "ECU-A__-x.eeprom"},
      {"ab", "ECU-ab.eeprom"},
  };
  for (const auto& [version, name] : cases) EXPECT_EQ(ecu_map_source_name(version), name) << version;
}

}  // namespace
}  // namespace tracemill
