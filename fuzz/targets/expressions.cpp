// Channel expressions as the user types them: over a small log, and as a
// number for a map cell.
#include <cmath>

#include "app/expressions.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

namespace {

const ChannelMap& log_channels() {
  static const ChannelMap channels = [] {
    ChannelMap m;
    m.set("Time", Samples{0.0, 0.05, 0.1});
    m.set("RPM", Samples{900.0, -3000.0, 0.0});
    m.set("EGO Corr.", Samples{100.0, NAN, 95.5});
    m.set("Acceleration m/s\u00b2", Samples{0.5, 1.0, INFINITY});
    m.set("One", Samples{2.0});
    return m;
  }();
  return channels;
}

}  // namespace

TRACEMILL_FUZZ_TARGET(expressions) {
  const std::string_view text = fuzz::text(data, size);
  fuzz::expect_own_errors([&] {
    if (evaluate_channel_expression(text, log_channels()).size() != 3)
      fuzz::fail("a channel of another length");
  });
  fuzz::expect_own_errors([&] {
    if (!std::isfinite(evaluate_numeric_expression(text)))
      fuzz::fail("a numeric expression that is not finite");
  });
  (void)ChannelLookup::_identifier(text);
}
