/*
 * Turns each request into a PDU exchange over the transport and builds the EEPROM image from many
 * small ones. read_eeprom() takes the version, looks up the family's size and page layout, checks
 * the whole layout, and then copies chunk after chunk to its place in the image. Each chunk goes
 * through send(), so a wrong address or a rejection throws and the partial image is lost.
 */
#include "app/ecm/client.h"

#include <algorithm>
#include <optional>

#include "app/errors.h"

namespace tracemill {

EcmClient::EcmClient(ByteTransport& transport_, bool race)
    : transport(transport_), ecm_id(race ? RACE_ECM_ID : STOCK_ECM_ID) {}

Pdu EcmClient::send(const Bytes& payload) {
  transport.write(encode_pdu(CLIENT_ID, ecm_id, payload));
  Pdu response = read_pdu(transport);
  if (response.sender != ecm_id) throw IoError("Response came from an unexpected ECM address");
  if (response.recipient != CLIENT_ID) throw IoError("Response was addressed to an unexpected recipient");
  if (!response.is_ack()) {
    throw IoError("ECM rejected request with error code " + std::to_string(response.payload.front()));
  }
  return response;
}

std::string EcmClient::read_version() {
  Bytes data = send(Bytes{CMD_VERSION}).data();
  std::string text;
  text.reserve(data.size());
  for (std::uint8_t byte : data) {
    if (byte < 0x80) {
      text += static_cast<char>(byte);
    } else {
      text += "\xEF\xBF\xBD";
    }
  }
  return text;
}

Bytes EcmClient::read_eeprom_chunk(int page, int offset, int length) {
  // The offset goes before the page in the request, and each of the three values is cut to one
  // byte.
  Bytes request{CMD_GET, static_cast<std::uint8_t>(offset & 0xFF), static_cast<std::uint8_t>(page & 0xFF),
                static_cast<std::uint8_t>(length & 0xFF)};
  Bytes data = send(request).data();
  // The caller copies whatever is returned into the image, so an answer of another length must
  // stop here or it could run past the page's place.
  if (data.size() != static_cast<std::size_t>(length)) {
    throw IoError("Requested " + std::to_string(length) + " EEPROM bytes but received " +
                  std::to_string(data.size()));
  }
  return data;
}

std::pair<std::string, Bytes> EcmClient::read_eeprom(const std::string& given_version,
                                                     const EcmDefinitionDatabase* db) {
  std::optional<EcmDefinitionDatabase> own_db;
  // own_db lives until the function returns, so db stays valid for the calls below.
  if (db == nullptr) db = &own_db.emplace();
  std::string version = given_version.empty() ? read_version() : given_version;
  EepromInfo info = db->eeprom_info(version);
  std::vector<EepromPage> pages = db->pages(version);
  // Bad definitions must never make us write outside the image, and page
  // offsets are single bytes: refuse such a layout before the first request.
  if (info.xsize < 0) throw InvalidValueError("EEPROM image size of " + info.ecm_id + " is negative");
  for (const EepromPage& page : pages) {
    // With length already known to lie in 0 to 256, subtracting it from xsize cannot overflow,
    // whereas start + length could. For an xsize of 512 and a length of 256, the last start
    // accepted is 256.
    if (page.start < 0 || page.length < 0 || page.length > 256 || page.start > info.xsize - page.length) {
      throw InvalidValueError("EEPROM page " + std::to_string(page.number) + " does not fit the image of " +
                              info.ecm_id);
    }
  }
  // Bytes that no page covers stay 0, and so does the whole image when the category has no pages.
  Bytes image(static_cast<std::size_t>(info.xsize), 0);
  for (const EepromPage& page : pages) {
    const int length = static_cast<int>(page.length);
    const int number = static_cast<int>(page.number & 0xFF);
    int position = 0;
    while (position < length) {
      int offset;
      int count;
      // Page 0 is read byte by byte and ends at PAGE_ZERO_OFFSET: a length of 4 asks for offsets
      // 252, 253, 254 and 255. Other pages start at offset 0 and go in steps of up to 16, so a
      // length of 40 gives 16, 16 and 8.
      if (page.number == 0) {
        offset = PAGE_ZERO_OFFSET - length + position + 1;
        count = 1;
      } else {
        offset = position;
        count = std::min(16, length - position);
      }
      Bytes chunk = read_eeprom_chunk(number, offset, count);
      // The place in the image depends on the page's start and the progress within it, not on the
      // ECM-side offset, which differs for page 0.
      std::copy(chunk.begin(), chunk.end(), image.begin() + page.start + position);
      position += count;
    }
  }
  return {version, image};
}

std::string ecu_map_source_name(const std::string& version) {
  std::string name = "ECU-";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < version.size() && chars < 5;) {
    unsigned char lead = static_cast<unsigned char>(version[i]);
    // The lead byte gives the length of a UTF-8 character, so that a longer one counts once and
    // becomes a single "_". "B2/é1x" gives "ECU-B2__1.eeprom". A stray continuation byte counts as
    // one character, and a character cut off at the end just ends the loop.
    std::size_t width = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 1;
    bool safe = width == 1 && ((lead >= '0' && lead <= '9') || (lead >= 'A' && lead <= 'Z') ||
                               (lead >= 'a' && lead <= 'z') || lead == '-' || lead == '_');
    name += safe ? static_cast<char>(lead) : '_';
    i += width;
    ++chars;
  }
  return name + ".eeprom";
}

}  // namespace tracemill
