// The settings file, named by CORVANTA_SETTINGS, through load_settings and
// the readers of the sections the program takes from it.
#include <cstdlib>

#include "app/channel_map.h"
#include "app/filters.h"
#include "app/fuel_correction.h"
#include "app/settings.h"
#include "app/wideband.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

// Runs the input as a settings file through load_settings, which must give an object, then hands
// its wideband, fuel-correction and sample-filter sections to their readers, where the project's
// own errors count as a valid outcome.
TRACEMILL_FUZZ_TARGET(settings) {
  const auto path = fuzz::input_file("settings", data, size);
  ::setenv("CORVANTA_SETTINGS", path.c_str(), 1);
  const Json settings = load_settings();
  ::unsetenv("CORVANTA_SETTINGS");
  if (!settings.is_object()) fuzz::fail("load_settings gave no dictionary");

  fuzz::expect_own_errors([&] { (void)WidebandSettings::from_mapping(settings.at("wideband")); });
  fuzz::expect_own_errors(
      [&] { (void)FuelCorrectionSettings::from_mapping(settings.at("fuel_correction")); });
  // The sample count 3 passed below has to match the length of both channels, and the NAN gives
  // the filters one sample that compares false with any limit.
  fuzz::expect_own_errors([&] {
    const Json& stored = settings.at("sample_filters");
    if (!stored.is_array()) return;
    ChannelMap channels;
    channels.set("RPM", Samples{900.0, 3000.0, NAN});
    channels.set("TPS", Samples{0.0, 55.0, 100.0});
    const std::vector<Json> filters(stored.begin(), stored.end());
    (void)sample_filter_mask(channels, filters, 3);
  });
}
