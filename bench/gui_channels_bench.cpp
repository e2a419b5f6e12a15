// The channel actions on the shown window (the ride of 1,000,000 or 144,000
// rows with 60 logged channels, its maps and the standard AFR target map opened
// through the File menu, three calculated channels defined): the reload of the
// derived channels after a changed definition, wideband line or fuel-correction
// setting (what the dialogs' OK runs), the first one after the ride was opened
// again, and a keystroke in the channel filter (the reload with nothing to
// reuse is in gui_load_bench). Each is timed until the event loop is idle and
// the window is drawn.
#include "bench/support/window_session.h"

#include "bench/support/calculated_channels.h"

#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QTest>

#include <benchmark/benchmark.h>

namespace tracemill::bench {
namespace {

Json stored_settings() {
  Json settings = Json::object();
  settings["calculated_channels"] = bench_calculated_channels();
  settings["selected_channels"] = Json::array({"RPM", "Load", "AFR", "Half RPM"});
  return settings;
}

WindowSession* channels_session(benchmark::State& state) {
  return session_on_tab(state, 0, stored_settings());
}

// A reload after `change` (run untimed, with the flip of each iteration) altered the settings.
void reload_after(benchmark::State& state, const std::function<void(GuiApp&, bool)>& change) {
  WindowSession* session = channels_session(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  bool flip = false;
  time_each(
      state, *session, [&] { w.actions->reload_calculated_channels(); },
      [&] {
        flip = !flip;
        change(w, flip);
      });
}

// A definition changed: the built-in results are reused.
void BM_ReloadAfterDefinitionChange(benchmark::State& state) {
  reload_after(state, [](GuiApp& w, bool flip) {
    w.settings["calculated_channels"][1]["expression"] = flip ? "RPM / 3" : "RPM / 2";
  });
}

// The wideband line changed: AFR, AFR delta and the fuel corrections (which read every channel) are made
// again.
void BM_ReloadAfterWidebandChange(benchmark::State& state) {
  reload_after(state, [](GuiApp& w, bool flip) { w.settings["wideband"]["afr_high"] = flip ? 20.5 : 20.0; });
}

// A fuel-correction setting changed: the estimator runs again, the other steps are reused.
void BM_ReloadAfterFuelCorrectionChange(benchmark::State& state) {
  reload_after(
      state, [](GuiApp& w, bool flip) { w.settings["fuel_correction"]["idle_delay_s"] = flip ? 0.9 : 1.0; });
}

// The first reload after the ride was opened again through the File menu (untimed).
void BM_FirstReloadAfterOpen(benchmark::State& state) {
  WindowSession* session = channels_session(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  const fs::path ride = generated_ride(static_cast<std::size_t>(state.range(0)));
  bool reopened = true;
  time_each(
      state, *session, [&] { w.actions->reload_calculated_channels(); },
      [&] { reopened = reopened && session->open_log(ride); });
  if (!reopened) state.SkipWithError("the ride did not open again");
}

// A keystroke in the channel filter, "x" and Backspace in turn, over every channel of the ride.
void BM_FilterKeystroke(benchmark::State& state) {
  WindowSession* session = channels_session(state);
  if (session == nullptr) return;
  GuiApp& w = session->window();
  QTest::keyClicks(w.channel_filter, QStringLiteral("e"));
  run_until_idle();
  bool typed = false;
  time_each(state, *session, [&] {
    QTest::keyClick(w.channel_filter, typed ? Qt::Key_Backspace : Qt::Key_X);
    typed = !typed;
  });
  w.channel_filter->clear();
  run_until_idle();
}

const bool registered = register_for_both_rides({
    {"BM_ReloadAfterDefinitionChange", BM_ReloadAfterDefinitionChange, 6},
    {"BM_ReloadAfterWidebandChange", BM_ReloadAfterWidebandChange, 6},
    {"BM_ReloadAfterFuelCorrectionChange", BM_ReloadAfterFuelCorrectionChange, 6},
    {"BM_FirstReloadAfterOpen", BM_FirstReloadAfterOpen, 3},
    {"BM_FilterKeystroke", BM_FilterKeystroke, 10},
});

}  // namespace
}  // namespace tracemill::bench
