/*
 * Draws the selected channels of a log as curves over time, scaled to a common height, with a
 * cursor line, a legend of values and grey spans for the map selection. refresh_plot rebuilds it
 * all on new axes, while move_cursor_line and refresh_values update what is already there. The two
 * meet in the CurveReadout kept on a curve: refresh_plot fills it, and refresh_values compares it
 * with the current samples, offset and mask to avoid reading whole channels again. The legend
 * takes its time row from the time label, so the cursor line has to be placed before the legend is
 * rebuilt.
 */
#include "app/action_modules/plots.h"

#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/guard.h"
#include "app/gui/gui_main.h"
#include "app/gui/time_plot_items.h"

#include <qcustomplot.h>

#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tracemill {

namespace {

double not_a_number() { return std::numeric_limits<double>::quiet_NaN(); }

// An empty mask counts as all true, since no false entry is found.
bool all_true(const SampleMask& mask) { return std::find(mask.begin(), mask.end(), false) == mask.end(); }

// A curve's display values with the samples the mask excludes hidden, kept
// while the display values live and the mask is the same, so a rebuild with
// plot filters on reads the same shown values (and their summary) again.
SharedSamples shown_values(const SharedSamples& display, const std::shared_ptr<const SampleMask>& mask) {
  // The display values are held weakly so that an entry does not keep them alive; the mask and the
  // result are held strongly and go with the entry.
  struct Held {
    std::weak_ptr<const Samples> display;
    std::shared_ptr<const SampleMask> mask;
    SharedSamples shown;
  };
  // Ordered from least to most recently used: a hit moves its entry to the back, and a full list
  // loses its front.
  static std::vector<Held> held;
  constexpr std::size_t KEPT = 16;
  std::erase_if(held, [](const Held& entry) { return entry.display.expired(); });
  for (auto it = held.begin(); it != held.end(); ++it) {
    // Display values are matched by identity, which costs nothing. The mask falls back to
    // comparing contents, because refresh_plot makes a new mask object at each rebuild even when
    // the filters did not change.
    if (it->display.lock() != display || !(it->mask == mask || *it->mask == *mask)) continue;
    Held found = std::move(*it);
    held.erase(it);
    held.push_back(std::move(found));
    return held.back().shown;
  }
  auto shown =
      std::make_shared<const Samples>(PlotActions::_values_with_filtered_samples_hidden(*display, *mask));
  // With 16 entries held, a 17th pushes out the one that has gone unused the longest.
  if (held.size() >= KEPT) held.erase(held.begin());
  held.push_back({display, mask, shown});
  return shown;
}

// Fixed notation with three decimals, whatever the locale.
std::string three_decimals(double value) {
  // The largest double has 309 digits before the point, so with a sign, the point and three
  // decimals it needs 314 characters and fits.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  return error == std::errc() ? std::string(buffer, end) : std::string("—");
}

std::string signed_general(double value) {
  std::string text = format_general(value);
  return text.starts_with('-') ? text : "+" + text;
}

// A QFont is sized either in points or in pixels and reports -1 for the other, so the unit in use
// is the one scaled. 12 points become about 10; 10 pixels become 8.33, rounded to 8, and never
// less than 1.
QFont small_font(const QFont& base) {
  QFont font = base;
  if (font.pointSizeF() > 0) {
    font.setPointSizeF(font.pointSizeF() * 0.833);
  } else if (font.pixelSize() > 0) {
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pixelSize() * 0.833))));
  }
  return font;
}

// Refreshes a view when it shows while a refresh skipped behind its tab is owed.
class RefreshWhenShown : public QObject {
 public:
  // The view is the parent, so the watcher is deleted together with it and needs no other owner.
  RefreshWhenShown(QWidget* view, std::function<void()> refresh)
      : QObject(view), view_(view), refresh_(std::move(refresh)) {
    view->installEventFilter(this);
  }
  // Set when a refresh is skipped for a hidden view, cleared by _rebuild_when_shown once a rebuild
  // goes ahead.
  bool stale = false;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == view_ && event->type() == QEvent::Show && stale) {
      // Queued: a tab change refreshes the view it shows itself, and then nothing is owed here.
      QTimer::singleShot(0, this, [this] {
        // Both conditions are tested again when the timer fires: a refresh in between has cleared
        // the flag, and a view hidden again keeps it for its next Show event.
        if (stale && view_->isVisible()) guarded_quietly(QStringLiteral("Plots"), refresh_);
      });
    }
    // The event is only observed; returning true would keep it from the view.
    return false;
  }

 private:
  QWidget* view_;
  std::function<void()> refresh_;
};

}  // namespace

// A refresh method calls this first and returns at once on true. The watcher keeps the method
// passed when it was created, so a view has to be used with the same refresh method on later
// calls.
bool PlotActions::_rebuild_when_shown(QWidget* view, void (PlotActions::*refresh)()) {
  RefreshWhenShown* watcher = nullptr;
  // The watcher class declares no Q_OBJECT, so Qt's own child search could not tell it from a
  // plain QObject; dynamic_cast can.
  for (QObject* child : view->children())
    if ((watcher = dynamic_cast<RefreshWhenShown*>(child)) != nullptr) break;
  // While the window itself is not visible nothing counts as hidden, so plots built before it
  // opens are built straight away.
  const bool hidden = view->window()->isVisible() && !view->isVisible();
  if (!hidden) {
    // A rebuild is about to run, so one already queued by the watcher finds nothing owed and does
    // not repeat the work.
    if (watcher != nullptr) watcher->stale = false;
    return false;
  }
  if (watcher == nullptr) {
    // The closure holds the facade by reference, so the facade has to outlive the view.
    Actions& actions = facade();
    watcher = new RefreshWhenShown(view, [&actions, refresh] { (actions.*refresh)(); });
  }
  watcher->stale = true;
  return true;
}

// The times must ascend. For times 0, 1, 2 with values 10, 20, 40 and target 1.5, the search ends
// with low at 2, so samples 1 and 2 are blended with fraction 0.5 and the result is 30.
double PlotActions::_interpolated_value_at_time(const std::vector<double>& times,
                                                const std::vector<double>& values, double target_time) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (times.empty() || target_time < times.front() || target_time > times.back()) return nan;
  std::ptrdiff_t low = 0;
  std::ptrdiff_t high = static_cast<std::ptrdiff_t>(times.size()) - 1;
  while (low <= high) {
    const std::ptrdiff_t mid = (low + high) / 2;
    if (times[mid] < target_time) {
      low = mid + 1;
    } else if (times[mid] > target_time) {
      high = mid - 1;
    } else {
      return static_cast<std::size_t>(mid) < values.size() ? values[mid] : nan;
    }
  }
  // Without an exact hit, low is the first sample later than the target. The range check above
  // makes it at least 1, so the left neighbour exists.
  const std::size_t left = static_cast<std::size_t>(low - 1);
  const std::size_t right = static_cast<std::size_t>(low);
  // The values may be shorter than the times; a neighbour without a value gives NaN instead of a
  // read past the end.
  if (right >= values.size() || right >= times.size()) return nan;
  // The target lies strictly between the two times here, so the divisor is not zero.
  const double fraction = (target_time - times[left]) / (times[right] - times[left]);
  return values[left] + (values[right] - values[left]) * fraction;
}

// Whatever the old plot hands on (x range, time base, raster) is read before replace_axes, and the
// pointers to its curves and cursor line are reset right after. Without a log the canvas is left
// with bare axes.
void PlotActions::refresh_plot() {
  GuiApp& app = window();
  QCustomPlot* canvas = app.canvas;
  // Tick labels write numbers as every other text of the program does, whatever the user's locale.
  if (canvas->locale() != QLocale::c()) canvas->setLocale(QLocale::c());
  // Zoom and pan survive a rebuild, but only of a plot that showed curves.
  std::optional<QCPRange> kept;
  if (!app.plot_lines.empty() && app.axes != nullptr) kept = app.axes->axis(QCPAxis::atBottom)->range();
  // The overlay belongs to the old axes, so it goes before they do; a new one is made near the
  // end.
  _clear_curve_map_selection_overlay();
  // Taken while the old curves still hold them: equal times are not copied
  // again, and curves drawn as before show the old picture again.
  const std::shared_ptr<const TimeBase> times = app.log_data ? shared_time_base(app.log_data->time) : nullptr;
  // The curves of one rebuild share a single raster, so the first curve is enough to find it, and
  // this pointer keeps it alive once the curves are gone.
  std::shared_ptr<CurveRaster> previous_raster;
  if (!app.plot_lines.empty())
    if (auto* first = dynamic_cast<CurvePlottable*>(app.plot_lines.front()))
      previous_raster = first->raster();
  QCPAxisRect* axes = replace_axes(canvas);
  app.axes = axes;
  app.plot_lines.clear();
  // A null pointer makes move_cursor_line create a new line on the new axes.
  app.cursor_line = nullptr;

  if (app.log_data) {
    Actions& actions = facade();
    QCPAxis* x_axis = axes->axis(QCPAxis::atBottom);
    QCPAxis* y_axis = axes->axis(QCPAxis::atLeft);
    // One mask object serves all curves of this rebuild, which lets shown_values match it by
    // identity after the first.
    const auto mask = std::make_shared<const SampleMask>(actions.active_sample_mask());
    const bool mask_all_true = all_true(*mask);
    const auto raster = std::make_shared<CurveRaster>();
    if (previous_raster) raster->take_over(*previous_raster);
    for (const std::string& name : app.selected_channels) {
      // A selected channel the log lacks gets no curve. refresh_values skips by the same test,
      // which keeps its count in step with plot_lines.
      if (!app.log_data->channels.contains(name)) continue;
      CurveReadout readout;
      readout.channel = name;
      // refresh_values later compares this pointer with the active samples to notice that the
      // channel's data was replaced.
      readout.source = actions.active_channel_values(name);
      readout.offset = _channel_time_offset(name);
      readout.display = _curve_display_values(name);
      readout.mask = mask;
      readout.mask_all_true = mask_all_true;
      // With every sample passing, the shown values are the display values themselves.
      SharedSamples shown = readout.display;
      // A mask of another length also takes this path and yields an unmasked copy.
      if (!(mask_all_true && mask->size() == shown->size())) shown = shown_values(shown, mask);
      // Scaled as normalize scales them, but only where they are drawn.
      const auto [low, high] = curve_summary(shown)->range();
      readout.low = low;
      readout.high = high;
      const std::string label = _curve_legend_label(name, *shown, low, high);
      SharedSamples drawn = shown;
      CurveScale scale;
      // A range of zero width cannot be divided by, and a NaN low means there is no range at all.
      if (std::isnan(low) || low == high) {
        scale.flat = true;
      } else if (std::isfinite(low) && std::isfinite(high - low)) {
        // A channel running from 1000 to 6000 gets offset 1000 and range 5000. From -1e308 to
        // 1e308 the difference overflows to infinity, and the branch below is taken instead.
        scale.offset = low;
        scale.range = high - low;
      } else {
        // An infinite range does not keep finite values finite: scale them all here.
        drawn = std::make_shared<const Samples>(normalize(*shown).values);
      }
      // The plottable registers itself with the canvas, which owns it from then on; plot_lines
      // only refers to it. The colour index is the number of curves drawn so far, so skipped
      // channels use up no colour.
      auto* curve = new CurvePlottable(x_axis, y_axis, times, std::move(drawn), scale,
                                       default_cycle_color(app.plot_lines.size()), 1.1, raster);
      curve->setName(QString::fromStdString(label));
      curve->readout = std::move(readout);
      app.plot_lines.push_back(curve);
    }

    x_axis->setLabel(QStringLiteral("Time (s)"));
    y_axis->setLabel(QStringLiteral("Normalized value"));
    // Scaled curves span 0 to 1, with 5 % of room above and below.
    y_axis->setRange(-0.05, 1.05);
    if (kept) {
      x_axis->setRange(*kept);
    } else if (std::isfinite(times->low) && std::isfinite(times->high)) {
      // Automatic scaling: the log's times with a margin of 5 % on each side.
      const double span = times->high - times->low;
      // Times from 0 to 100 give -5 to 105. When all times are equal the span is zero, so the
      // margin comes from the time itself: 20 gives 19 to 21, and 0 gives -0.05 to 0.05.
      const double margin =
          span > 0.0 ? span * 0.05 : (times->low == 0.0 ? 0.05 : std::fabs(times->low) * 0.05);
      x_axis->setRange(times->low - margin, times->high + margin);
    }
    // 0.8 pt is about one pixel; a one-pixel pen keeps Qt on its fast line path.
    QPen grid_pen(QColor(0xb0, 0xb0, 0xb0), 1.0);
    QColor grid_color = grid_pen.color();
    grid_color.setAlphaF(0.25f);
    grid_pen.setColor(grid_color);
    for (QCPAxis* axis : {x_axis, y_axis}) {
      axis->grid()->setPen(grid_pen);
      // Without a pen of its own, the line at zero is drawn like the other grid lines.
      axis->grid()->setZeroLinePen(Qt::NoPen);
      axis->grid()->setVisible(true);
    }

    // These three steps ask for no redraw because the replot at the end covers them. The cursor
    // line comes before the legend, which shows the time text that move_cursor_line sets.
    refresh_curve_map_selection_overlay(false);
    move_cursor_line(false);
    _refresh_curve_legend();
  }
  // Queued replots are merged, so several refreshes in one turn of the event loop draw once.
  canvas->replot(QCustomPlot::rpQueuedReplot);
}

double PlotActions::_channel_time_offset(const std::string& channel) {
  const std::map<std::string, double>& offsets = window().channel_time_offsets_s;
  const auto it = offsets.find(channel);
  return it == offsets.end() ? 0.0 : it->second;
}

// Without an offset the active samples themselves are returned, not a copy, so shown_values can
// recognise them on the next rebuild. With an offset a new array is made on each call.
SharedSamples PlotActions::_curve_display_values(const std::string& channel) {
  GuiApp& app = window();
  SharedSamples samples = facade().active_channel_values(channel);
  const double offset = _channel_time_offset(channel);
  // An offset that is not a number shifts nothing, as the legend shows none.
  if (!(std::fabs(offset) > 1e-9) || !app.log_data || app.log_data->time.size() < 2) return samples;
  const std::vector<double>& times = app.log_data->time;
  // With an offset of 0.5 the sample at time 2.0 shows the value logged at 2.5, so the curve moves
  // left and the last samples, whose source time lies past the end, become NaN.
  auto shifted = std::make_shared<Samples>(times.size());
  for (std::size_t i = 0; i < times.size(); ++i)
    (*shifted)[i] = _interpolated_value_at_time(times, *samples, times[i] + offset);
  return shifted;
}

std::vector<double> PlotActions::_values_with_filtered_samples_hidden(const std::vector<double>& values,
                                                                      const SampleMask& sample_mask) {
  // Masks and values are matched by position, which means nothing when the lengths differ. With
  // equal lengths, values 1, 2, 3 and mask true, false, true give 1, NaN, 3.
  if (sample_mask.size() != values.size()) return values;
  std::vector<double> hidden = values;
  for (std::size_t i = 0; i < hidden.size(); ++i)
    if (!sample_mask[i]) hidden[i] = not_a_number();
  return hidden;
}

// The line is created once for each set of axes and then only moved or hidden.
void PlotActions::move_cursor_line(bool redraw) {
  GuiApp& app = window();
  if (!app.log_data || app.axes == nullptr) return;
  const std::vector<double>& times = app.log_data->time;
  const std::int64_t cursor = app.cursor_index;
  const double t =
      cursor >= 0 && static_cast<std::size_t>(cursor) < times.size() ? times[cursor] : not_a_number();
  auto* line = dynamic_cast<QCPItemStraightLine*>(app.cursor_line);
  if (line == nullptr) {
    line = new QCPItemStraightLine(app.canvas);
    line->setClipToAxisRect(true);
    line->setClipAxisRect(app.axes);
    line->setSelectable(false);
    // A new item starts on the canvas's default axes, so both ends are tied to the current ones;
    // otherwise their coordinates would be read on the wrong scale.
    for (QCPItemPosition* end : {line->point1, line->point2}) {
      end->setAxisRect(app.axes);
      end->setAxes(app.axes->axis(QCPAxis::atBottom), app.axes->axis(QCPAxis::atLeft));
    }
    line->setPen(QPen(QColor(0, 0, 0, 204), points_to_pixels(1.0)));
    app.cursor_line = line;
  }
  // No time to stand at (no sample there, or a time that is not finite): no line.
  const bool shown = std::isfinite(t);
  line->setVisible(shown);
  if (shown) {
    // Two points with the same time define a vertical line, and a straight line item extends
    // beyond both, so it fills the plot at any y range.
    line->point1->setCoords(t, 0.0);
    line->point2->setCoords(t, 1.0);
  }
  app.time_label->setText(QString::fromStdString(shown ? "Time: " + three_decimals(t) + " s" : "Time: —"));
  if (redraw) app.canvas->replot(QCustomPlot::rpQueuedReplot);
}

void PlotActions::center_plot_on_cursor() {
  GuiApp& app = window();
  if (!app.log_data || app.axes == nullptr) return;
  const std::vector<double>& times = app.log_data->time;
  const std::int64_t cursor = app.cursor_index;
  if (cursor < 0 || static_cast<std::size_t>(cursor) >= times.size()) return;
  const double t = times[cursor];
  // A time that is not finite would make the axis range unusable, so the view stays where it is.
  if (!std::isfinite(t)) return;
  QCPAxis* x_axis = app.axes->axis(QCPAxis::atBottom);
  const double width = x_axis->range().upper - x_axis->range().lower;
  // A view 10 s wide with the cursor at 50 s becomes 45 to 55.
  x_axis->setRange(t - width / 2.0, t + width / 2.0);
  app.canvas->replot(QCustomPlot::rpQueuedReplot);
}

// For a selected channel the text comes either from the curve's stored readout, reading one
// sample, or from a full read of the channel, which then renews that readout.
void PlotActions::refresh_values() {
  GuiApp& app = window();
  // Done before the check for a log, so that no labels remain once the log is gone.
  _clear_cursor_value_labels();
  if (!app.log_data) return;
  Actions& actions = facade();
  const SampleMask mask = actions.active_sample_mask();
  // Worked out on first need and reused for the remaining channels, as is the shared mask copy
  // below, so the mask is scanned and copied at most once per call.
  std::optional<bool> mask_all_true;
  std::shared_ptr<const SampleMask> shared_mask;
  const std::int64_t cursor = app.cursor_index;
  // Counts the selected channels found in the log, which is the order in which refresh_plot filled
  // plot_lines. If the selection has changed since, the name test below notices the mismatch.
  std::size_t k = 0;
  for (const std::string& name : app.selected_channels) {
    if (!app.log_data->channels.contains(name)) continue;
    double low = not_a_number();
    double high = not_a_number();
    std::string cursor_text;
    // The curve drawn for this channel remembers its range and shown values:
    // while what they came from is unchanged, one sample at the cursor is read.
    auto* curve = k < app.plot_lines.size() ? dynamic_cast<CurvePlottable*>(app.plot_lines[k]) : nullptr;
    bool current = false;
    if (curve != nullptr) {
      const CurveReadout& readout = curve->readout;
      // Cheap tests come first: name, sample identity, offset and mask length decide before any
      // mask contents are looked at.
      current = readout.channel == name && readout.display && readout.mask &&
                readout.source == actions.active_channel_values(name) &&
                readout.offset == _channel_time_offset(name) && readout.mask->size() == mask.size();
      if (current) {
        if (!mask_all_true) mask_all_true = all_true(mask);
        // Two masks of equal length that are all true are equal, and one that is all true differs
        // from one that is not. Contents are compared only when both exclude samples.
        current = readout.mask_all_true ? *mask_all_true : (!*mask_all_true && *readout.mask == mask);
      }
    }
    if (current) {
      const CurveReadout& readout = curve->readout;
      const Samples& display = *readout.display;
      low = readout.low;
      high = readout.high;
      double value = not_a_number();
      if (cursor >= 0 && static_cast<std::size_t>(cursor) < display.size()) {
        // Follows _values_with_filtered_samples_hidden for a single sample, including its rule
        // that a mask of another length hides nothing.
        const bool hidden = mask.size() == display.size() && !mask[static_cast<std::size_t>(cursor)];
        value = hidden ? not_a_number() : display[static_cast<std::size_t>(cursor)];
      }
      cursor_text = _cursor_value_text(name, display.size(), value);
    } else {
      SharedSamples source = actions.active_channel_values(name);
      SharedSamples display = _curve_display_values(name);
      const std::vector<double> shown = _values_with_filtered_samples_hidden(*display, mask);
      std::tie(low, high) = value_range(shown);
      cursor_text = _cursor_value_display(name, shown);
      if (curve != nullptr) {
        // What changed behind the plot is read once; the next cursor moves read from here.
        if (!shared_mask) shared_mask = std::make_shared<const SampleMask>(mask);
        if (!mask_all_true) mask_all_true = all_true(mask);
        // Only the readout is replaced here; the samples and the scale the curve draws with are
        // set in refresh_plot.
        curve->readout = CurveReadout{name,
                                      std::move(source),
                                      _channel_time_offset(name),
                                      std::move(display),
                                      shared_mask,
                                      *mask_all_true,
                                      low,
                                      high};
      }
    }
    // A channel selected after the last rebuild may have no curve yet; it still gets a value label
    // below.
    if (k < app.plot_lines.size())
      app.plot_lines[k]->setName(QString::fromStdString(_curve_legend_text(name, low, high, cursor_text)));
    ++k;
    // Held beside the time text, which no layout shows either; they go with it.
    auto* value_label = new QLabel(QString::fromStdString(name + ": " + cursor_text), app.time_label.get());
    QLabel*& held = app.cursor_value_labels[name];
    // The map was emptied above, so an entry exists here only if the same name is selected twice;
    // the later label replaces the earlier.
    if (held != nullptr) held->deleteLater();
    held = value_label;
  }
  _refresh_curve_legend();
  if (app.axes != nullptr) app.canvas->replot(QCustomPlot::rpQueuedReplot);
}

// The legend box is made once per set of axes, but its rows are rebuilt on each call. With a log
// and no curves it shows the time row alone.
void PlotActions::_refresh_curve_legend() {
  GuiApp& app = window();
  if (app.axes == nullptr) return;
  QCPLegend* legend = axes_legend(app.axes);
  if (app.plot_lines.empty() && !app.log_data) {
    // Removing an element from a QCustomPlot layout also deletes it.
    if (legend != nullptr) app.axes->insetLayout()->remove(legend);
    return;
  }
  if (legend == nullptr) {
    legend = new QCPLegend;
    app.axes->insetLayout()->addElement(legend, Qt::AlignRight | Qt::AlignTop);
    app.axes->insetLayout()->setMargins(QMargins(6, 6, 6, 6));
    // The layer is looked up by name in the parent plot, which the legend has only after it was
    // added to the layout.
    legend->setLayer(QStringLiteral("legend"));
    legend->setSelectableParts(QCPLegend::spNone);
    legend->setFont(small_font(app.canvas->font()));
    legend->setBrush(QColor(255, 255, 255, 204));
    legend->setBorderPen(QPen(QColor(0xcc, 0xcc, 0xcc), 1.0));
    legend->setIconSize(23, 10);
    legend->setIconTextPadding(8);
    // The rows' spacing lies inside each row (see below), so the last row needs less margin.
    legend->setRowSpacing(0);
    legend->setMargins(QMargins(6, 4, 6, 2));
  }
  // The axes the window starts with carry the plotting library's hidden legend.
  legend->setVisible(true);
  // Rows point to their curves, so they are thrown away and made again from the current
  // plot_lines.
  legend->clearItems();
  for (QCPAbstractPlottable* line : app.plot_lines) legend->addItem(new QCPPlottableLegendItem(legend, line));
  if (app.log_data) legend->addItem(new TextLegendItem(legend, app.time_label->text()));
  // A row is clipped to its outer rectangle, raised by a pixel: without room below
  // the text, underscores and descenders ("x_x", "mph") are cut away.
  for (int i = 0; i < legend->itemCount(); ++i) legend->item(i)->setMargins(QMargins(0, 0, 0, 2));
}

std::string PlotActions::_curve_legend_label(const std::string& channel, const std::vector<double>& values,
                                             double low, double high) {
  return _curve_legend_text(channel, low, high, _cursor_value_display(channel, values));
}

// Gives text such as "rpm [800..6500] 3000 offset +0.5s", with the offset part left out when there
// is none.
std::string PlotActions::_curve_legend_text(const std::string& channel, double low, double high,
                                            const std::string& cursor_text) {
  std::string label = channel + " [" + format_general(low) + ".." + format_general(high) + "] " + cursor_text;
  const double offset = _channel_time_offset(channel);
  // The threshold is the one in _curve_display_values, so an offset too small to shift the curve
  // is not announced either.
  if (std::fabs(offset) > 1e-9) label += " offset " + signed_general(offset) + "s";
  return label;
}

std::string PlotActions::_cursor_value_display(const std::string& channel,
                                               const std::vector<double>& values) {
  const std::int64_t cursor = window().cursor_index;
  const bool inside = cursor >= 0 && static_cast<std::size_t>(cursor) < values.size();
  // The 0.0 for a cursor outside the values is never printed, because _cursor_value_text makes the
  // same range check and returns the dash.
  return _cursor_value_text(channel, values.size(), inside ? values[static_cast<std::size_t>(cursor)] : 0.0);
}

std::string PlotActions::_cursor_value_text(const std::string& channel, std::size_t count, double value) {
  GuiApp& app = window();
  const std::int64_t cursor = app.cursor_index;
  if (!app.log_data || cursor < 0 || static_cast<std::size_t>(cursor) >= count) return "—";
  // NaN stands for a sample hidden by the filters or without a value at the shifted time.
  if (std::isnan(value)) return "—";
  double raw = value;
  const Samples* logged = app.log_data->channels.find(channel);
  if (logged != nullptr && static_cast<std::size_t>(cursor) < logged->size())
    raw = (*logged)[static_cast<std::size_t>(cursor)];
  // Raw is the logged sample at the cursor, without offset: a shown 12.5 over a logged 12 reads
  // "12.5 (raw 12)". If the channel has no logged sample there, raw keeps the shown value and one
  // number is printed.
  if (value == raw) return format_general(value);
  return format_general(value) + " (raw " + format_general(raw) + ")";
}

// Runs are inclusive at both ends. With times 0, 1, 2, 3 and only samples 1 and 2 outside the
// selection, the span runs from 0.5 to 2.5.
void PlotActions::refresh_curve_map_selection_overlay(bool redraw) {
  GuiApp& app = window();
  // The old overlay goes even when no new mask follows, so clearing the selection also clears the
  // shading.
  _clear_curve_map_selection_overlay();
  const std::optional<std::vector<bool>> mask = facade()._selected_log_sample_mask(app.current_map);
  if (mask && app.axes != nullptr && app.log_data) {
    const std::vector<double>& t = app.log_data->time;
    const std::size_t n = t.size();
    std::vector<std::pair<double, double>> spans;
    // Shaded and clear stretches meet halfway between their outer samples.
    // A sample without a time (the units row a log opens with) bounds no
    // stretch: the span runs between the run's samples that have one.
    const auto timed = [&](std::size_t i) { return std::isfinite(t[i]); };
    for (auto [start, end] : SelectionActions::_false_runs(*mask)) {
      // The mask may be longer than the time list; a run reaching past the last time is skipped,
      // which keeps the reads below in range.
      if (start >= n || end >= n) continue;
      while (start < end && !timed(start)) ++start;
      while (end > start && !timed(end)) --end;
      // The two loops stop on one sample when the run has no usable time, and then there is
      // nothing to shade.
      if (!timed(start)) continue;
      // At the start of the log, or beside a sample without a time, there is no neighbour to meet
      // halfway, so the span begins at its own sample. The right edge works the same way.
      const double left = start == 0 || !timed(start - 1) ? t[start] : (t[start - 1] + t[start]) / 2.0;
      const double right = end == n - 1 || !timed(end + 1) ? t[end] : (t[end] + t[end + 1]) / 2.0;
      spans.emplace_back(left, right);
    }
    QColor color(0xbd, 0xbd, 0xbd);
    color.setAlphaF(0.35f);
    auto* overlay =
        new SpanOverlay(app.axes->axis(QCPAxis::atBottom), app.axes->axis(QCPAxis::atLeft), spans, color);
    overlay->setLayer(span_layer(app.canvas));
    app.map_selection_overlay = overlay;
    // Moved only after the overlay was built from the list.
    app.map_selection_spans = std::move(spans);
  }
  if (redraw) app.canvas->replot(QCustomPlot::rpQueuedReplot);
}

void PlotActions::_clear_curve_map_selection_overlay() {
  GuiApp& app = window();
  if (QCPAbstractPlottable* overlay = app.map_selection_overlay.data()) {
    QCustomPlot* plot = overlay->parentPlot();
    // removePlottable deletes the overlay itself but accepts only plottables the canvas knows; one
    // that is no longer registered is deleted directly.
    if (plot != nullptr && plot->hasPlottable(overlay)) {
      plot->removePlottable(overlay);
    } else {
      delete overlay;
    }
  }
  app.map_selection_overlay = nullptr;
  app.map_selection_spans = {};
}

// The labels are deleted once control returns to the event loop, while the map is emptied at once,
// so no pointer to a dying label stays behind.
void PlotActions::_clear_cursor_value_labels() {
  GuiApp& app = window();
  for (auto& [name, label] : app.cursor_value_labels)
    if (label != nullptr) label->deleteLater();
  app.cursor_value_labels.clear();
}

}  // namespace tracemill
