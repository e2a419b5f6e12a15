// Whole EEPROM read over a pseudo-terminal, map extraction and framing.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "app/ecm/client.h"
#include "app/ecm/extract_maps.h"
#include "tests/ecm/ecm_simulator.h"

namespace tracemill {
namespace {

void ensure_qt() {
  static int argc = 1;
  static char name[] = "bench_ecm";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  (void)app;
}

Bytes image_for(const EcmDefinitionDatabase& db, const std::string& family) {
  Bytes image(static_cast<std::size_t>(db.eeprom_info(family).xsize));
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

void BM_ReadWholeEeprom(benchmark::State& state) {
  ensure_qt();
  EcmDefinitionDatabase db;
  const std::string family = "TM1A2";
  std::vector<testing::EcmSimulator::Page> pages;
  for (const EepromPage& p : db.pages(family)) {
    pages.push_back(
        {static_cast<int>(p.number), static_cast<std::size_t>(p.start), static_cast<std::size_t>(p.length)});
  }
  testing::EcmSimulator ecm(image_for(db, family), pages, "TM1A2-bench");
  SerialTransport transport(ecm.port(), 115200);
  EcmClient client(transport);
  for (auto _ : state) {
    auto result = client.read_eeprom("", &db);
    benchmark::DoNotOptimize(result);
  }
  state.counters["exchanges"] =
      static_cast<double>(ecm.requests().size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadWholeEeprom)->Unit(benchmark::kMillisecond);

void BM_ExtractPrimaryMaps(benchmark::State& state) {
  EcmDefinitionDatabase db;
  Bytes image = image_for(db, "TM2B4");
  for (auto _ : state) {
    MapSet maps = extract_eeprom_maps(image, "TM2B4", &db);
    benchmark::DoNotOptimize(maps);
  }
}
BENCHMARK(BM_ExtractPrimaryMaps)->Unit(benchmark::kMicrosecond);

void BM_EncodeDecodeFrame(benchmark::State& state) {
  Bytes payload(17, 0x5A);
  payload[0] = ACK;
  for (auto _ : state) {
    Pdu pdu = decode_pdu(encode_pdu(STOCK_ECM_ID, CLIENT_ID, payload));
    benchmark::DoNotOptimize(pdu);
  }
}
BENCHMARK(BM_EncodeDecodeFrame);

}  // namespace
}  // namespace tracemill
