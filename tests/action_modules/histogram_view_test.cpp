// The "Scatter Histogram" tab on the real window: what a redraw puts on the
// figure (axes, points, colour bar, guide lines, selected cells, cursor
// readout), its stacking, and pixels of the rendered picture.
#include "app/action_modules/scatter_raster.h"
#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/colormaps.h"
#include "app/gui/gui_main.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/window_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLocale>
#include <QPointer>
#include <QSignalBlocker>
#include <QTabWidget>

#include <qcustomplot.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tracemill::testing {
namespace {

// Put into channels to make samples that have no place on the figure.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

using Channels = std::vector<std::pair<std::string, std::vector<double>>>;

// The area of a selected cell in display coordinates. The expected boxes below are written as bare
// braces, so they depend on this field order.
struct Box {
  double left, right, bottom, top;
  // std::set needs an ordering. It has to compare the same four fields as ==, or two different
  // boxes would count as one and vanish from the set.
  bool operator<(const Box& o) const {
    return std::tie(left, right, bottom, top) < std::tie(o.left, o.right, o.bottom, o.top);
  }
  bool operator==(const Box& o) const = default;
};

// A test sets the log, the map and the selectors, calls refresh() and then reads the figure back
// through the accessors. These look everything up anew on each call, because a redraw replaces the
// axes; a pointer held across refresh() may point to a deleted object.
class HistogramView : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    make_window();
    // Hand-made samples must stay as they are.
    const QSignalBlocker blocker(window->spike_filter_checkbox);
    window->spike_filter_checkbox->setChecked(false);
  }

  void put_log(const Channels& channels) {
    LogData log;
    // The first channel sets the length of the time axis, so all channels should have as many
    // samples as the first.
    const std::size_t n = channels.empty() ? 0 : channels.front().second.size();
    for (std::size_t i = 0; i < n; ++i) log.time.push_back(0.05 * static_cast<double>(i));
    for (const auto& [name, samples] : channels) log.channels.set(name, samples);
    window->log_data = std::move(log);
    window->filtered_channels.clear();
    // Back to the first sample, so a test that needs another cursor has to set it after put_log().
    window->cursor_index = 0;
  }
  void put_map(std::vector<double> row_bins, std::vector<double> col_bins, std::string row_units = "%") {
    MapData map;
    map.name = "veBins1";
    map.row_bins = std::move(row_bins);
    map.col_bins = std::move(col_bins);
    map.row_units = std::move(row_units);
    // The table must have one row per row bin and one column per column bin; the sizes are read
    // from the map since the parameters were moved into it.
    map.values.assign(map.row_bins.size(), std::vector<double>(map.col_bins.size(), 50.0));
    MapFileData maps;
    maps.maps.set(map.name, map);
    put_maps(*window, std::move(maps));
  }
  static void set_combo(QComboBox* combo, const QStringList& items, const QString& current) {
    const QSignalBlocker blocker(combo);
    // An empty list means the combo box keeps the entries it has, as the method selector does.
    if (!items.isEmpty()) {
      combo->clear();
      combo->addItems(items);
    }
    // A combo box that cannot be edited ignores text it has no entry for, so the choice must be
    // among the items by now.
    combo->setCurrentText(current);
  }
  // The selectors as the channel actions fill them, then these choices.
  void choose(const QString& x, const QString& y, const QString& value = "Hit count",
              const QString& method = "Count") {
    QStringList names;
    if (window->log_data) {
      for (const std::string& name : window->log_data->channel_names()) names << QString::fromStdString(name);
    }
    // The choice is appended even if the log has no such channel. That lets a test select "Speed"
    // and see how the redraw treats a missing channel; if the name is already listed, the
    // duplicate does no harm.
    set_combo(window->scatter_histogram_x_channel_combo, names + QStringList{x}, x);
    set_combo(window->scatter_histogram_y_channel_combo, names + QStringList{y}, y);
    set_combo(window->scatter_histogram_value_channel_combo,
              QStringList{"Hit count"} + names + QStringList{value}, value);
    set_combo(window->scatter_histogram_method_combo, {}, method);
  }
  void refresh() { window->actions->refresh_scatter_histogram_plot(); }

  QCustomPlot* figure() const { return window->scatter_histogram_figure; }
  QCPAxisRect* axes() const { return window->scatter_histogram_axes; }
  QCPAxis* x_axis() const { return axes()->axis(QCPAxis::atBottom); }
  QCPAxis* y_axis() const { return axes()->axis(QCPAxis::atLeft); }

  template <class T>
  std::vector<T*> items() const {
    std::vector<T*> found;
    // Items come back in the order they were added to the figure, which the tests rely on when
    // they take the first line of the crosshair as the vertical one.
    for (int i = 0; i < figure()->itemCount(); ++i) {
      if (auto* item = qobject_cast<T*>(figure()->item(i))) found.push_back(item);
    }
    return found;
  }
  // Guide lines and crosshair are items of the same class, and only their layer tells them apart.
  std::vector<QCPItemStraightLine*> lines_on(const QString& layer) const {
    std::vector<QCPItemStraightLine*> found;
    for (QCPItemStraightLine* line : items<QCPItemStraightLine>()) {
      if (line->layer()->name() == layer) found.push_back(line);
    }
    return found;
  }
  // Vertical guide lines' x, then horizontal ones' y.
  std::pair<std::vector<double>, std::vector<double>> guides() const {
    std::pair<std::vector<double>, std::vector<double>> out;
    for (QCPItemStraightLine* line : lines_on("scatter_histogram_guides")) {
      // A straight line runs through two points; equal X in both makes it vertical. It is then
      // described by that X alone, a horizontal one by its Y.
      if (line->point1->coords().x() == line->point2->coords().x()) {
        out.first.push_back(line->point1->coords().x());
      } else {
        out.second.push_back(line->point1->coords().y());
      }
    }
    return out;
  }
  std::set<Box> cell_boxes() const {
    std::set<Box> boxes;
    // The top left corner supplies left and top, the bottom right corner the other two sides.
    // Being a set, the result ignores drawing order and would merge two equal rectangles.
    for (QCPItemRect* rect : items<QCPItemRect>())
      boxes.insert({rect->topLeft->coords().x(), rect->bottomRight->coords().x(),
                    rect->bottomRight->coords().y(), rect->topLeft->coords().y()});
    return boxes;
  }
  ScatterRaster* raster() const {
    // Null when nothing was plotted, which the tests use as the sign of an empty picture.
    return figure()->plottableCount() > 0 ? dynamic_cast<ScatterRaster*>(figure()->plottable(0)) : nullptr;
  }
  template <class T>
  T* layout_element() const {
    // Searches only the direct children of the figure's layout and returns the first match, or
    // null. Title and colour bar are found this way, and a null result means the redraw did not
    // add one.
    for (QCPLayoutElement* element : figure()->plotLayout()->elements(false)) {
      if (auto* found = qobject_cast<T*>(element)) return found;
    }
    return nullptr;
  }
  QCPColorScale* colorbar() const { return layout_element<QCPColorScale>(); }
  QCPTextElement* title() const { return layout_element<QCPTextElement>(); }
  QString readout() const {
    const auto texts = items<QCPItemText>();
    // No text item reads as an empty string, so tests can compare with "" when no cursor is
    // marked.
    return texts.empty() ? QString() : texts.front()->text();
  }
  QImage render(int width = 800, int height = 500) {
    // The viewport takes the picture's size first, so that rect() and coordToPixel() refer
    // afterwards to the same pixels as the returned image.
    figure()->setViewport(QRect(0, 0, width, height));
    return figure()->toPixmap(width, height).toImage();
  }
};

// ---- The redraw's outline ---------------------------------------------------

TEST_F(HistogramView, BeforeTheWindowHasItsAxesNothingChanges) {
  put_log({{"RPM", {1000, 2000}}, {"Load", {20, 40}}});
  choose("RPM", "Load");
  window->scatter_histogram_axes = nullptr;
  // A planted entry no redraw of this log would make. It has to survive, which shows that the
  // redraw returned before clearing any state.
  window->scatter_histogram_bin_samples[{7, 7}] = {1};
  refresh();
  EXPECT_EQ(window->scatter_histogram_axes, nullptr);
  EXPECT_EQ(figure()->plottableCount(), 0);
  EXPECT_EQ(figure()->itemCount(), 0);
  EXPECT_EQ(window->scatter_histogram_bin_samples.size(), 1u);
}

TEST_F(HistogramView, WithoutBothChannelsTheAxesStayEmptyAndLabelledGenerically) {
  struct Case {
    const char* what;
    bool log;
    QString x, y;
  };
  const Case cases[] = {
      {"no log", false, "RPM", "Load"},
      {"no such X", true, "Speed", "Load"},
      {"no such Y", true, "RPM", "Speed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.log) {
      put_log({{"RPM", {1000, 2000}}, {"Load", {20, 40}}});
    } else {
      window->log_data.reset();
    }
    // "Speed" gets into the selector although the log lacks it, so the redraw itself has to notice
    // the missing channel.
    choose(c.x, c.y);
    // Planted again, but here the axes exist and the redraw must clear it, or a click could still
    // find samples of an earlier picture.
    window->scatter_histogram_bin_samples[{7, 7}] = {1};
    const int rebuilds = window->scatter_histogram_rebuilds;
    // A QPointer turns null when its object is deleted. Comparing plain addresses would prove
    // little, since the new axes may be allocated where the old ones were.
    const QPointer<QCPAxisRect> before = axes();
    refresh();
    // A fresh axes every redraw.
    EXPECT_EQ(window->scatter_histogram_rebuilds, rebuilds + 1);
    EXPECT_TRUE(before.isNull());
    EXPECT_EQ(figure()->axisRect(0), axes());
    EXPECT_EQ(x_axis()->label(), "X Channel");
    EXPECT_EQ(y_axis()->label(), "Y Channel");
    EXPECT_EQ(title(), nullptr);
    EXPECT_EQ(colorbar(), nullptr);
    EXPECT_EQ(raster(), nullptr);
    EXPECT_EQ(figure()->itemCount(), 0);
    EXPECT_TRUE(window->scatter_histogram_bin_samples.empty());
    EXPECT_EQ(axes()->backgroundBrush().color(), QColor("#050807"));
  }
}

TEST_F(HistogramView, ColoursByHitCountOrBySampleValue) {
  // Two samples share the cell of RPM 1000, one is alone; CLT runs 60 to 90.
  put_log({{"RPM", {1000, 1000, 3000}}, {"Load", {20, 20, 40}}, {"CLT", {60, 75, 90}}});
  struct Case {
    QString method, value;
    QString label;
    double low, high;
  };
  // The count runs from 1 to 2 because the lone sample has one hit and the pair has two. With a
  // value channel each point keeps its own value under both Mean and Median: a mean per cell would
  // start at 67.5 for the pair 60 and 75, not at 60.
  const Case cases[] = {
      {"Count", "CLT", "Sample count", 1, 2},
      {"Mean", "Hit count", "Sample count", 1, 2},
      {"Median", "Hit count", "Sample count", 1, 2},
      {"Mean", "CLT", "CLT", 60, 90},
      {"Median", "CLT", "CLT", 60, 90},
      {"Mean", "Speed", "Sample count", 1, 2},  // names no channel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.method + " " + c.value).toStdString());
    choose("RPM", "Load", c.value, c.method);
    refresh();
    ASSERT_NE(colorbar(), nullptr);
    EXPECT_EQ(colorbar()->axis()->label(), c.label);
    EXPECT_EQ(colorbar()->dataRange(), QCPRange(c.low, c.high));
    EXPECT_EQ(colorbar()->axis()->labelColor(), QColor("#e6e6e6"));
    ASSERT_NE(raster(), nullptr);
    // One point per sample, even for the two that share a cell and a position.
    EXPECT_EQ(raster()->size(), 3u);
    ASSERT_NE(title(), nullptr);
    EXPECT_EQ(title()->text(), "Load vs. RPM");
    EXPECT_EQ(x_axis()->label(), "RPM");
    EXPECT_EQ(y_axis()->label(), "Load");
  }
}

TEST_F(HistogramView, OneColourValueWidensTheBarAboutIt) {
  put_log({{"RPM", {1000, 2000}}, {"Load", {20, 40}}, {"CLT", {80, 80}}, {"Zero", {0, 0}}});
  choose("RPM", "Load");
  refresh();
  // Each sample is alone in its cell, so every count is 1 and the range would have no width. It is
  // opened by 0.1 on either side.
  EXPECT_EQ(colorbar()->dataRange(), QCPRange(0.9, 1.1));
  choose("RPM", "Load", "Zero", "Mean");
  refresh();
  // At zero the margin is still 0.1; one taken purely as a share of the value would vanish here
  // and leave the bar empty.
  EXPECT_EQ(colorbar()->dataRange(), QCPRange(-0.1, 0.1));
}

TEST_F(HistogramView, TickLabelsWriteADecimalPointInEveryLocale) {
  // German writes 20,5 where the labels are expected to show 20.5, so a label formatted by the
  // figure's locale would be caught.
  figure()->setLocale(QLocale(QLocale::German, QLocale::Germany));
  put_log({{"CLT", {20.0, 20.5, 21.0}}, {"Load", {1.25, 1.5, 1.75}}});
  choose("CLT", "Load");
  refresh();
  // Tick labels are worked out when the figure is laid out and drawn, so they can only be read
  // after a render.
  render();
  // One sample per cell: the colour bar runs from 0.9 to 1.1.
  for (QCPAxis* axis : {x_axis(), y_axis(), colorbar()->axis()}) {
    const QStringList labels = axis->tickVectorLabels().toList();
    SCOPED_TRACE(labels.join(" ").toStdString());
    EXPECT_FALSE(labels.join("").contains(','));
    // The absence of a comma proves nothing if all labels are whole numbers; the narrow data
    // ranges make sure that fractions appear.
    EXPECT_TRUE(labels.join("").contains('.'));
  }
}

TEST_F(HistogramView, PlotFiltersKeepSamplesOutOfTheCellsButNotTheCursor) {
  // Counted axes; CLT above 70 is filtered out: samples 2 and 3.
  put_log({{"RPM", {1000, 1500, 2000, 9000}}, {"Load", {20, 30, 40, 99}}, {"CLT", {60, 65, 80, 95}}});
  // An empty bound is open: only the upper limit of 70 applies, which keeps CLT 60 and 65.
  window->settings["sample_filters"] = Json::array({Json{{"channel", "CLT"}, {"min", ""}, {"max", "70"}}});
  choose("RPM", "Load");
  // The cursor counts all samples of the log, filtered or not, so index 3 is the hidden sample
  // with RPM 9000.
  window->cursor_index = 3;
  refresh();
  std::size_t listed = 0;
  for (const auto& [cell, positions] : window->scatter_histogram_bin_samples) listed += positions.size();
  EXPECT_EQ(listed, 2u);
  EXPECT_EQ(raster()->size(), 2u);
  // The counted X axis spans the plotted samples only.
  EXPECT_EQ(x_axis()->range(), QCPRange(1000, 1500));
  // The hidden cursor sample still shows, outside the plotted range: no bin, no hits.
  EXPECT_EQ(readout(), "RPM: 9000\nLoad: 99\nHits: 0");
  EXPECT_EQ(lines_on("scatter_histogram_crosshair").size(), 2u);
  EXPECT_EQ(items<QCPItemTracer>().size(), 1u);

  // On map axes the hidden sample shares the cell of two plotted ones: they alone are its hits.
  put_log({{"RPM", {1000, 1010, 990, 3000}}, {"Load", {50, 51, 49, 90}}, {"CLT", {60, 65, 95, 60}}});
  put_map({10, 50, 90}, {1000, 2000, 3000});
  // put_log() has reset the cursor, so it is set again, now to the hidden sample 2. RPM 990 lies
  // between the edges 500 and 1500 and Load 49 between 30 and 70, the cell of samples 0 and 1.
  window->cursor_index = 2;
  refresh();
  EXPECT_EQ(readout(), "RPM: 990\nLoad: 49\nHits: 2");
  // Positions count the plotted samples only. With sample 2 filtered out, sample 3 of the log
  // appears as position 2.
  EXPECT_EQ(window->scatter_histogram_bin_samples,
            (ScatterHistogramBinSamples{{{0, 1}, {0, 1}}, {{2, 2}, {2}}}));
}

TEST_F(HistogramView, ACursorOffThePlotAreaMarksNothingOutsideIt) {
  // The cursor sample is filtered out and lies right of the plotted range, level with the colour bar.
  put_log({{"RPM", {1000, 1500, 1530}}, {"Load", {20, 30, 25}}, {"CLT", {60, 65, 95}}});
  window->settings["sample_filters"] = Json::array({Json{{"channel", "CLT"}, {"min", ""}, {"max", "70"}}});
  choose("RPM", "Load");
  window->cursor_index = 99;  // no cursor marks
  refresh();
  // The reference picture has no cursor marks, so any difference from the second one comes from
  // the cursor.
  const QImage unmarked = render();
  window->cursor_index = 2;
  refresh();
  // Proof that the cursor sample was handled. If it had been skipped, the two pictures would be
  // equal and the pixel count below would pass without testing anything.
  ASSERT_EQ(readout(), "RPM: 1530\nLoad: 25\nHits: 0");
  const QImage marked = render();
  const QRect plot_area = axes()->rect();
  int changed_outside = 0;
  for (int y = 0; y < marked.height(); ++y) {
    for (int x = 0; x < marked.width(); ++x) {
      // Two pixels around the plot area are left out of the comparison, so a mark drawn up to its
      // border and the frame itself do not count as changes outside.
      if (!plot_area.adjusted(-2, -2, 2, 2).contains(x, y) && marked.pixel(x, y) != unmarked.pixel(x, y))
        ++changed_outside;
    }
  }
  EXPECT_EQ(changed_outside, 0);
}

TEST_F(HistogramView, NothingToPlotStillDrawsGuidesTitleAndLabels) {
  const Channels all_nan = {{"RPM", {NaN, NaN}}, {"Load", {20, 40}}};
  const Channels empty_log = {{"RPM", {}}, {"Load", {}}};
  const Channels infinite = {{"RPM", {INF, -INF}}, {"Load", {20, 40}}};
  const Channels filtered = {{"RPM", {1000, 2000}}, {"Load", {20, 40}}, {"CLT", {90, 95}}};
  // The four logs reach the same empty result by different ways: no finite X, no samples, infinite
  // X, and a filter that excludes everything. The loop runs over addresses so that the filtered
  // log can be recognised by its pointer.
  for (const Channels* channels : {&all_nan, &empty_log, &infinite, &filtered}) {
    put_log(*channels);
    // Plot filters that exclude every sample.
    window->settings["sample_filters"] =
        channels == &filtered ? Json::array({Json{{"channel", "CLT"}, {"min", ""}, {"max", "70"}}})
                              : Json::array();
    choose("RPM", "Load");
    refresh();
    EXPECT_EQ(raster(), nullptr);
    EXPECT_EQ(colorbar(), nullptr);
    ASSERT_NE(title(), nullptr);
    EXPECT_EQ(title()->text(), "Load vs. RPM");
    EXPECT_EQ(x_axis()->label(), "RPM");
    // With no sample taking part, both counted axes fall back to one cell from 0 to 1, which is
    // also why each has just two guide lines.
    EXPECT_EQ(x_axis()->range(), QCPRange(0, 1));
    EXPECT_EQ(y_axis()->range(), QCPRange(0, 1));
    const auto [vertical, horizontal] = guides();
    EXPECT_EQ(vertical, (std::vector<double>{0, 1}));
    EXPECT_EQ(horizontal, (std::vector<double>{0, 1}));
    EXPECT_TRUE(window->scatter_histogram_bin_samples.empty());
    // The cursor sample has no place (or there is none); a filtered one still shows, in no cell.
    EXPECT_EQ(readout(), channels == &filtered ? "RPM: 1000\nLoad: 20\nHits: 0" : "");
  }
}

TEST_F(HistogramView, InfiniteAndNanSamplesAreLeftOutOfCountedAxes) {
  put_log({{"CLT", {60, INF, 70, NaN, 80}}, {"Load", {20, 30, -INF, 40, 50}}});
  choose("CLT", "Load");
  {
    const QSignalBlocker blocker(window->scatter_histogram_x_bins_spinbox);
    window->scatter_histogram_x_bins_spinbox->setValue(2);
  }
  refresh();
  // Only samples 0 and 4 have both values finite. Sample 2 has a good CLT of 70 but an infinite
  // Load and is dropped as a whole.
  EXPECT_EQ(raster()->size(), 2u);
  EXPECT_EQ(x_axis()->range(), QCPRange(60, 80));
  // Two cells between the smallest and largest plotted CLT: 60, 60 + 10 and 80. The Load axis
  // still uses its own 40 bins and so has 41 lines.
  EXPECT_EQ(guides().first, (std::vector<double>{60, 70, 80}));
  EXPECT_EQ(guides().second.size(), 41u);
}

// ---- Map axes ---------------------------------------------------------------

TEST_F(HistogramView, MapAxesAreEqualCellsLabelledWithTheirBins) {
  put_log({{"RPM", {22.5, 50, 50.1, 4.9}}, {"CLT", {1, 2, 3, 4}}});
  put_map({10, 50, 90}, {10, 20, 40});
  choose("RPM", "CLT");
  refresh();
  EXPECT_EQ(x_axis()->range(), QCPRange(0, 3));
  auto* ticker = dynamic_cast<QCPAxisTickerText*>(x_axis()->ticker().data());
  ASSERT_NE(ticker, nullptr);
  // Labels stand at the cell middles, 0.5, 1.5 and 2.5, and show the bin centres; the cells are
  // equally wide although the bins are 10 and 20 apart.
  EXPECT_EQ(ticker->ticks(), (QMap<double, QString>{{0.5, "10"}, {1.5, "20"}, {2.5, "40"}}));
  // 22.5 sits halfway across the second cell, 50 on the last edge; 50.1 and 4.9 lie outside.
  ASSERT_NE(raster(), nullptr);
  EXPECT_EQ(raster()->size(), 2u);
  bool found = false;
  // The extent of the points themselves, not of the axis, which runs from 0 to 3.
  EXPECT_EQ(raster()->getKeyRange(found), QCPRange(1.5, 3.0));
  EXPECT_EQ(guides().first, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(guides().second.size(), 41u);  // CLT by the spin box's 40 bins
  // Only the map axis is relabelled.
  EXPECT_EQ(dynamic_cast<QCPAxisTickerText*>(y_axis()->ticker().data()), nullptr);
}

TEST_F(HistogramView, MapAxisLabelsFollowTheSortedBins) {
  put_log({{"RPM", {1000}}, {"Load", {50}}});
  struct Case {
    std::vector<double> col_bins;
    QMap<double, QString> ticks;
  };
  // Labels follow the ascending order of the cells, not the stored order, and keep six significant
  // digits: 12.345678 becomes 12.3457, and 1234567 switches to 1.23457e+06. Negative zero sorts
  // below 0.00001 and keeps its sign.
  const Case cases[] = {
      {{40, 20, 10}, {{0.5, "10"}, {1.5, "20"}, {2.5, "40"}}},  // stored descending
      {{1000, 0.5, 1500000, 0.0001}, {{0.5, "0.0001"}, {1.5, "0.5"}, {2.5, "1000"}, {3.5, "1.5e+06"}}},
      {{1234567, 12.345678, -0.0, 0.00001},
       {{0.5, "-0"}, {1.5, "1e-05"}, {2.5, "12.3457"}, {3.5, "1.23457e+06"}}},
      {{7}, {{0.5, "7"}}},
      {{}, {}},  // no bins: one cell without labels
  };
  for (const Case& c : cases) {
    put_map({10, 50, 90}, c.col_bins);
    choose("RPM", "Load");
    refresh();
    auto* ticker = dynamic_cast<QCPAxisTickerText*>(x_axis()->ticker().data());
    ASSERT_NE(ticker, nullptr);
    EXPECT_EQ(ticker->ticks(), c.ticks);
    // One unit per bin, but never less than one cell, so a map without bins still has an axis from
    // 0 to 1.
    EXPECT_EQ(x_axis()->range(), QCPRange(0, std::max<double>(1, c.col_bins.size())));
  }
}

TEST_F(HistogramView, BothAxesOnTheMapAreLabelledFromTheirBins) {
  put_log({{"RPM", {1000, 3000}}, {"Load", {20, 80}}});
  // Three rows and four columns, so exchanged axes would show in both the labels and the ranges.
  put_map({10, 50, 90}, {1000, 2000, 3000, 4000});
  choose("Load", "RPM");
  refresh();
  auto* x_ticks = dynamic_cast<QCPAxisTickerText*>(x_axis()->ticker().data());
  auto* y_ticks = dynamic_cast<QCPAxisTickerText*>(y_axis()->ticker().data());
  ASSERT_TRUE(x_ticks && y_ticks);
  EXPECT_EQ(x_ticks->ticks().values(), (QList<QString>{"10", "50", "90"}));
  EXPECT_EQ(y_ticks->ticks().values(), (QList<QString>{"1000", "2000", "3000", "4000"}));
  EXPECT_EQ(x_axis()->range(), QCPRange(0, 3));
  EXPECT_EQ(y_axis()->range(), QCPRange(0, 4));
}

// ---- Selected cells ---------------------------------------------------------

TEST_F(HistogramView, SelectedCellsCoverTheirDisplayCells) {
  put_log({{"RPM", {1000, 3000}}, {"Load", {20, 80}}, {"CLT", {70, 80}}});
  struct Case {
    const char* what;
    std::vector<double> row_bins;
    QString x, y;
    // Cells are pairs of data row and data column, rows being Load and columns RPM, whichever axis
    // each of them is shown on.
    std::set<MapCell> cells;
    std::set<Box> boxes;
  };
  const std::vector<double> rows = {10, 50, 90};
  // Cell (2, 1) spans column 1 and row 2: with RPM on X that is 1 to 2 across and 2 to 3 up, and
  // with RPM on Y the two are exchanged. The map has 3 rows and 4 columns, so row 3, column 4 and
  // negative indices draw nothing. Both map channels must be on the axes, or a cell has no place
  // at all.
  const Case cases[] = {
      {"RPM on X", rows, "RPM", "Load", {{0, 0}, {2, 1}}, {{0, 1, 0, 1}, {1, 2, 2, 3}}},
      {"RPM on Y", rows, "Load", "RPM", {{0, 0}, {2, 1}}, {{0, 1, 0, 1}, {2, 3, 1, 2}}},
      {"outside or negative",
       rows,
       "RPM",
       "Load",
       {{3, 0}, {0, 4}, {-1, 0}, {0, -1}, {1, 3}},
       {{3, 4, 1, 2}}},
      {"a channel off the map", rows, "RPM", "CLT", {{0, 0}}, {}},
      {"both RPM", rows, "RPM", "RPM", {{0, 0}}, {}},
      {"nothing selected", rows, "RPM", "Load", {}, {}},
      // Stored descending: data row 0 (90) is the top display row.
      {"descending rows", {90, 50, 10}, "RPM", "Load", {{0, 0}, {2, 3}}, {{0, 1, 2, 3}, {3, 4, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_map(c.row_bins, {1000, 2000, 3000, 4000});
    window->selected_map_cells = c.cells;
    choose(c.x, c.y);
    refresh();
    // Each case starts from a fresh redraw, so boxes of the previous selection must be gone as
    // well.
    EXPECT_EQ(cell_boxes(), c.boxes);
  }
  put_map(rows, {1000, 2000, 3000, 4000});
  window->selected_map_cells = {{1, 1}};
  choose("RPM", "Load");
  refresh();
  const QCPItemRect* rect = items<QCPItemRect>().front();
  // QColor keeps 16 bits per channel and compares them exactly. The expected colour is built from
  // fractions, as an alpha of 0.22 rounded to 8 bits would not compare equal.
  EXPECT_EQ(rect->brush().color(), QColor::fromRgbF(1.0f, 230 / 255.0f, 128 / 255.0f, 0.22f));
  EXPECT_EQ(rect->pen().color(), QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.22f));
}

// ---- Cursor -----------------------------------------------------------------

TEST_F(HistogramView, CursorReadoutShowsValuesAndTheHitsOfItsCell) {
  // 17 samples in the cell of RPM 2500 and Load 42.25 (between the centres 40 and 50), one elsewhere.
  std::vector<double> rpm(17, 2500.0), load(17, 42.25);
  rpm.push_back(6000);
  load.push_back(90);
  put_log({{"RPM", rpm}, {"Load", load}});
  put_map({10, 20, 40, 50, 90}, {1000, 2000, 2500, 3000, 6000});
  choose("RPM", "Load");
  window->cursor_index = 5;
  refresh();
  EXPECT_EQ(readout(), "RPM: 2500\nLoad: 42.25\nHits: 17");
  const auto crosshair = lines_on("scatter_histogram_crosshair");
  ASSERT_EQ(crosshair.size(), 2u);
  // RPM 2500 is the centre of cell 2; Load 42.25 lies 0.225 across cell 2 (edges 30, 45).
  EXPECT_DOUBLE_EQ(crosshair[0]->point1->coords().x(), 2.5);
  // (42.25 - 30) / 15 is about 0.817, so the horizontal line stands near 2.817. It marks the
  // sample's own place, not the middle of its cell.
  EXPECT_DOUBLE_EQ(crosshair[1]->point1->coords().y(), 2 + (42.25 - 30) / 15);
  const auto rings = items<QCPItemTracer>();
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0]->position->coords(), QPointF(2.5, 2 + (42.25 - 30) / 15));
  EXPECT_EQ(rings[0]->brush().style(), Qt::NoBrush);
  const QCPItemText* text = items<QCPItemText>().front();
  // Placed as a fraction of the axes' rectangle, so the text keeps its corner whatever range the
  // axes show.
  EXPECT_EQ(text->position->type(), QCPItemPosition::ptAxisRectRatio);
  EXPECT_EQ(text->position->coords(), QPointF(0.03, 0.03));
  EXPECT_TRUE(text->font().bold());
}

TEST_F(HistogramView, CursorWithoutAPlaceDrawsNoMark) {
  // Set once for all cases, since put_log() leaves the map alone. The RPM edges run from 500 to
  // 3500, so 4000 has no cell.
  put_map({10, 50, 90}, {1000, 2000, 3000});
  struct Case {
    const char* what;
    std::vector<double> rpm;
    std::int64_t cursor;
  };
  const Case cases[] = {
      {"X value NaN", {NaN, 2000}, 0},
      {"RPM outside the map's edges", {4000, 2000}, 0},
      {"cursor past the samples", {1000, 2000}, 2},
      {"negative cursor", {1000, 2000}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_log({{"RPM", c.rpm}, {"Load", {50, 50}}});
    // After put_log(), which would otherwise put the cursor back to 0 and turn the last two cases
    // into ordinary ones.
    window->cursor_index = c.cursor;
    choose("RPM", "Load");
    refresh();
    EXPECT_EQ(readout(), "");
    EXPECT_TRUE(lines_on("scatter_histogram_crosshair").empty());
    EXPECT_TRUE(items<QCPItemTracer>().empty());
  }
}

// ---- Redraws from the same samples -------------------------------------------

std::size_t listed(const GuiApp& window) {
  std::size_t count = 0;
  for (const auto& [cell, positions] : window.scatter_histogram_bin_samples) count += positions.size();
  return count;
}

// The changes build on one another: each step keeps the log, filter and bin count left by the one
// before, so the expected numbers hold only in this order.
TEST_F(HistogramView, EveryChangeOfWhatIsBinnedShowsAtTheNextRedraw) {
  put_log({{"RPM", {1000, 2000, 3000, 4000, 5000}},
           {"Load", {20, 30, 200, 40, 50}},
           {"CLT", {60, 70, 80, 90, 95}}});
  choose("RPM", "Load");
  window->cursor_index = 1;
  refresh();
  EXPECT_EQ(y_axis()->range(), QCPRange(20, 200));
  EXPECT_EQ(readout(), "RPM: 2000\nLoad: 30\nHits: 1");
  // The same samples again, with another cursor: the readout follows, the bins stay.
  const ScatterHistogramBinSamples before = window->scatter_histogram_bin_samples;
  window->cursor_index = 3;
  refresh();
  EXPECT_EQ(window->scatter_histogram_bin_samples, before);
  EXPECT_EQ(readout(), "RPM: 4000\nLoad: 40\nHits: 1");
  // Spike removal turns sample 2 into a value from its neighbours.
  {
    const QSignalBlocker blocker(window->spike_filter_checkbox);
    window->spike_filter_checkbox->setChecked(true);
  }
  refresh();
  // Load 200 stood between 30 and 40. Only the drop is checked, not the replacement, which depends
  // on how the spike filter computes it.
  EXPECT_LT(y_axis()->range().upper, 200);
  {
    const QSignalBlocker blocker(window->spike_filter_checkbox);
    window->spike_filter_checkbox->setChecked(false);
  }
  // A channel replaced in the log.
  window->log_data->channels.set("RPM", std::vector<double>{1000, 2000, 3000, 4000, 9000});
  // Names and sample count are the same as before and only the last RPM differs, so the redraw has
  // to notice the changed data itself.
  refresh();
  EXPECT_EQ(x_axis()->range(), QCPRange(1000, 9000));
  // A plot filter.
  window->settings["sample_filters"] = Json::array({Json{{"channel", "CLT"}, {"min", "65"}, {"max", ""}}});
  refresh();
  // The lower bound of 65 removes the first sample with CLT 60, and the X axis now starts at the
  // next RPM, 2000.
  EXPECT_EQ(listed(*window), 4u);
  EXPECT_EQ(x_axis()->range(), QCPRange(2000, 9000));
  // Another bin count.
  {
    const QSignalBlocker blocker(window->scatter_histogram_x_bins_spinbox);
    window->scatter_histogram_x_bins_spinbox->setValue(5);
  }
  refresh();
  // Five cells have six edges, each with a guide line.
  EXPECT_EQ(guides().first.size(), 6u);
  // A map whose axes take over RPM and Load.
  put_map({10, 50, 90}, {1000, 2000, 3000});
  refresh();
  // The map's three columns replace both the data range and the count of 5 from the spin box.
  EXPECT_EQ(x_axis()->range(), QCPRange(0, 3));
  EXPECT_EQ(listed(*window), 1u);  // only RPM 2000 and 3000 lie on the map, and only 2000 with its Load
}

// ---- Stacking and pixels ------------------------------------------------------

QColor faded(const char* name, double alpha) {
  QColor color(name);
  // The alpha is set as a fraction on the colour itself, so it is stored at the same precision as
  // the alphas it is compared with.
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

TEST_F(HistogramView, EveryMarkInItsStyle) {
  put_log({{"RPM", {1000, 3000}}, {"Load", {20, 80}}});
  put_map({10, 50, 90}, {1000, 2000, 3000});
  window->selected_map_cells = {{0, 0}};
  choose("RPM", "Load");
  refresh();
  // Widths in the table are in points, 72 to the inch; this factor turns them into pixels at the
  // figure's resolution.
  const double pt = FIGURE_DPI / 72.0;
  struct PenCase {
    const char* what;
    QPen pen;
    QColor color;
    double width_pt;
  };
  // The lists are read with front(), so every mark has to exist: put_log() left the cursor on the
  // first sample, which lies on the map, and cell (0, 0) is selected.
  const PenCase pens[] = {
      {"guide line", lines_on("scatter_histogram_guides").front()->pen(), faded("#d8d8d8", 0.28), 0.8},
      {"crosshair", lines_on("scatter_histogram_crosshair").front()->pen(), faded("#eeeeee", 0.9), 0.9},
      {"ring", items<QCPItemTracer>().front()->pen(), QColor("#eeeeee"), 1.4},
      {"cell outline", items<QCPItemRect>().front()->pen(), faded("#ffffff", 0.22), 1.6},
      {"frame", x_axis()->basePen(), QColor("#aeb4b8"), 0.8},
      {"right frame", axes()->axis(QCPAxis::atRight)->basePen(), QColor("#aeb4b8"), 0.8},
      {"tick", y_axis()->tickPen(), QColor("#74f6e9"), 0.8},
      {"colour bar outline", colorbar()->axis()->basePen(), QColor("#aeb4b8"), 0.8},
      {"colour bar tick", colorbar()->axis()->tickPen(), QColor("#74f6e9"), 0.8},
  };
  for (const PenCase& c : pens) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.pen.color(), c.color);
    EXPECT_DOUBLE_EQ(c.pen.widthF(), c.width_pt * pt);
  }
  // Dotted guides, at every edge of both axes.
  const QPen guide = lines_on("scatter_histogram_guides").front()->pen();
  EXPECT_EQ(guide.style(), Qt::CustomDashLine);
  // Qt measures dashes in pen widths: a dot one width long, then a gap of 1.65 widths. The dots
  // therefore grow with the line.
  EXPECT_EQ(guide.dashPattern(), (QList<qreal>{1.0, 1.65}));
  // Three bins on each axis make three cells and four edges.
  EXPECT_EQ(lines_on("scatter_histogram_guides").size(), 4u + 4u);
  // The ring: an unfilled circle of 90 square points.
  const QCPItemTracer* ring = items<QCPItemTracer>().front();
  EXPECT_EQ(ring->style(), QCPItemTracer::tsCircle);
  // The size is a length, so it is the root of the area: about 9.49 points.
  EXPECT_DOUBLE_EQ(ring->size(), std::sqrt(90.0) * pt);
  // Texts.
  EXPECT_EQ(items<QCPItemText>().front()->color(), QColor("#e6e6e6"));
  EXPECT_EQ(title()->textColor(), QColor("#e6e6e6"));
  EXPECT_TRUE(title()->font().bold());
  for (QCPAxis* axis : {x_axis(), y_axis(), colorbar()->axis()}) {
    EXPECT_EQ(axis->labelColor(), QColor("#e6e6e6"));
    EXPECT_EQ(axis->tickLabelColor(), QColor("#74f6e9"));
  }
  EXPECT_EQ(axes()->backgroundBrush().color(), QColor("#050807"));
}

TEST_F(HistogramView, LayersStackGuidesPointsCrosshairCellsReadoutRing) {
  put_log({{"RPM", {1000, 3000}}, {"Load", {20, 80}}});
  put_map({10, 50, 90}, {1000, 2000, 3000});
  window->selected_map_cells = {{0, 0}};
  choose("RPM", "Load");
  refresh();
  // Layers are painted in ascending index, so a higher index lies on top. Comparing neighbours in
  // the chain is enough to fix the whole order.
  const int guides = lines_on("scatter_histogram_guides").front()->layer()->index();
  const int points = raster()->layer()->index();
  const int crosshair = lines_on("scatter_histogram_crosshair").front()->layer()->index();
  const int cells = items<QCPItemRect>().front()->layer()->index();
  const int readout_layer = items<QCPItemText>().front()->layer()->index();
  const int ring = items<QCPItemTracer>().front()->layer()->index();
  EXPECT_LT(axes()->layer()->index(), guides);
  EXPECT_LT(guides, points);
  EXPECT_LT(points, crosshair);
  EXPECT_LT(crosshair, cells);
  EXPECT_LT(cells, readout_layer);
  EXPECT_LT(readout_layer, ring);
}

// The largest difference in red, green or blue; alpha is ignored. A limit on it bounds each
// channel by itself, where a sum could hide one that is far off.
int channel_gap(QRgb a, QRgb b) {
  return std::max(
      {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

QRgb over(QRgb top, double alpha, QRgb below) {
  // Blends a colour of the given opacity over an opaque one and rounds to the nearest step. Red
  // 255 at 0.22 over 5 gives 56.1 + 3.9 = 60.
  auto mix = [&](int t, int b) { return static_cast<int>(std::lround(t * alpha + b * (1 - alpha))); };
  return qRgb(mix(qRed(top), qRed(below)), mix(qGreen(top), qGreen(below)), mix(qBlue(top), qBlue(below)));
}

TEST_F(HistogramView, RenderedPointsCellsAndColourBar) {
  // Two points at cell centres coloured by CLT 0 and 10: the ends of the turbo map.
  put_log({{"RPM", {1000, 3000}}, {"Load", {10, 50}}, {"CLT", {0, 10}}});
  put_map({10, 50, 90}, {1000, 2000, 3000});
  window->selected_map_cells = {{2, 1}};  // an empty cell
  window->cursor_index = 0;
  // Mean colours each point by its own CLT, so 0 and 10 are the two ends of the colour range. By
  // hit count both points would have the same colour.
  choose("RPM", "Load", "CLT", "Mean");
  window->cursor_index = 99;  // no cursor marks over the points
  refresh();
  const QImage image = render();
  const QRgb face = qRgb(5, 8, 7);
  const Colormap& turbo = turbo_colormap();
  auto pixel = [&](double x, double y) {
    // coordToPixel() returns a fraction; rounding down names the pixel that contains it.
    return image.pixel(static_cast<int>(std::floor(x_axis()->coordToPixel(x))),
                       static_cast<int>(std::floor(y_axis()->coordToPixel(y))));
  };
  // Load 10 and 50 are the centres of rows 0 and 1, so the points lie at (0.5, 0.5) and (2.5,
  // 1.5). Points are 85 percent opaque over the dark face, and three steps are allowed for
  // rounding.
  EXPECT_LE(channel_gap(pixel(0.5, 0.5), over(turbo.table().front(), 0.85, face)), 3);
  EXPECT_LE(channel_gap(pixel(2.5, 1.5), over(turbo.table().back(), 0.85, face)), 3);
  // Nothing drawn beside a point.
  EXPECT_EQ(pixel(0.8, 0.5), face);
  // The selected cell's middle: the rectangle's face over the dark axes.
  EXPECT_LE(channel_gap(pixel(1.5, 2.5), over(qRgb(0xff, 0xe6, 0x80), 0.22, face)), 3);
  // The colour bar runs from the first turbo entry at the bottom to the last at the top.
  const QRect bar = colorbar()->axis()->axisRect()->rect();
  // Sampled three pixels inside the bar to miss its outline, where the colour has already moved a
  // little from the end of the table; hence the wider limit of 8.
  EXPECT_LE(channel_gap(image.pixel(bar.center().x(), bar.bottom() - 3), turbo.table().front()), 8);
  EXPECT_LE(channel_gap(image.pixel(bar.center().x(), bar.top() + 3), turbo.table().back()), 8);
  // The figure's face.
  EXPECT_EQ(image.pixel(1, 1), face);

  // New colour values in the same view paint anew.
  window->log_data->channels.set("CLT", std::vector<double>{10, 0});
  // Positions, ranges and picture size are unchanged and only the two colours trade places, so an
  // image kept by view alone would show the old ones.
  refresh();
  const QImage again = render();
  auto pixel_again = [&](double x, double y) {
    return again.pixel(static_cast<int>(std::floor(x_axis()->coordToPixel(x))),
                       static_cast<int>(std::floor(y_axis()->coordToPixel(y))));
  };
  EXPECT_LE(channel_gap(pixel_again(0.5, 0.5), over(turbo.table().back(), 0.85, face)), 3);
  EXPECT_LE(channel_gap(pixel_again(2.5, 1.5), over(turbo.table().front(), 0.85, face)), 3);
}

TEST_F(HistogramView, RasterSharedAmongThreadsPaintsTheSamePixels) {
  std::mt19937 random(2);
  std::normal_distribution<double> spread(0.0, 1.0);
  std::vector<double> x(150000), y(150000), value(150000);
  // Y leans on X, so the points crowd along a slope and overlap heavily. Their values run through
  // 0 to 96, which makes a changed painting order visible in the pixels.
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = spread(random);
    y[i] = spread(random) + 0.3 * x[i];
    value[i] = static_cast<double>(i % 97);
  }
  put_log({{"X", x}, {"Y", y}, {"V", value}});
  choose("X", "Y", "V", "Mean");
  refresh();
  const QImage shared = render(640, 400);
  _allow_parallel_passes(false);
  render(600, 400);  // the last image is kept: paint another first
  const QImage alone = render(640, 400);
  // The switch is a free function and not part of this window, so it is turned back on before the
  // checks and does not stay off for later tests.
  _allow_parallel_passes(true);
  EXPECT_TRUE(shared == alone);
  // Every sample is finite and a counted axis reaches from the smallest to the largest value, so
  // none is lost.
  EXPECT_EQ(raster()->size(), x.size());
}

TEST_F(HistogramView, TwoWindowsKeepTheirOwnPictures) {
  put_log({{"RPM", {1000, 2000, 3000}}, {"Load", {20, 50, 80}}});
  choose("RPM", "Load");
  refresh();
  // A copy, because later redraws rewrite the window's own map and there would be nothing left to
  // compare with.
  const ScatterHistogramBinSamples first_cells = window->scatter_histogram_bin_samples;
  const QImage first_image = render();

  GuiApp other;
  LogData log;
  log.time = {0.0, 0.05};
  // Both samples are identical, so the second window has exactly one cell, where the first has
  // three samples in cells of their own.
  log.channels.set("RPM", std::vector<double>{1500, 1500});
  log.channels.set("Load", std::vector<double>{30, 30});
  other.log_data = std::move(log);
  other.cursor_index = 1;
  for (QComboBox* combo :
       {other.scatter_histogram_x_channel_combo, other.scatter_histogram_y_channel_combo}) {
    const QSignalBlocker blocker(combo);
    combo->addItems({"RPM", "Load"});
  }
  {
    const QSignalBlocker blocker(other.scatter_histogram_y_channel_combo);
    other.scatter_histogram_y_channel_combo->setCurrentText("Load");
  }
  other.actions->refresh_scatter_histogram_plot();
  EXPECT_EQ(other.scatter_histogram_bin_samples.size(), 1u);
  EXPECT_EQ(other.scatter_histogram_bin_samples.begin()->second, (std::vector<std::size_t>{0, 1}));

  // The first window's picture, painted and rebuilt after the other's, is still its own.
  EXPECT_TRUE(render() == first_image);
  refresh();
  EXPECT_EQ(window->scatter_histogram_bin_samples, first_cells);
  EXPECT_EQ(raster()->size(), 3u);
  EXPECT_TRUE(render() == first_image);
  other.actions->refresh_scatter_histogram_plot();
  // The same check the other way round, after the first window has been rebuilt.
  EXPECT_EQ(other.scatter_histogram_bin_samples.size(), 1u);
}

// ---- Redraws and the tab ------------------------------------------------------

TEST_F(HistogramView, AHiddenCanvasRendersOnceWhenItsTabIsShown) {
  put_log({{"RPM", {1000, 3000}}, {"Load", {20, 80}}});
  choose("RPM", "Load");
  int renders = 0;
  // afterReplot fires once per finished render. The figure is also the context object, so the
  // connection ends with it.
  QObject::connect(figure(), &QCustomPlot::afterReplot, figure(), [&] { ++renders; });
  window->show();
  // Once shown the canvas has its size; later shows cost no resize.
  window->plot_tabs->setCurrentIndex(1);
  // A replot may be queued instead of run at once; handling the pending events makes it happen
  // before the count is read.
  QApplication::processEvents();
  window->plot_tabs->setCurrentIndex(0);
  QApplication::processEvents();
  // The renders caused by showing the window and changing tabs do not count, so the tally starts
  // here.
  renders = 0;
  refresh();  // the tab is hidden
  QApplication::processEvents();
  EXPECT_EQ(renders, 0);
  EXPECT_NE(raster(), nullptr);  // the last picture stays
  // A new size reaches the hidden canvas when the whole window is drawn; it waits for the show too.
  window->resize(1200, 800);
  QApplication::processEvents();
  // Drawing the whole window into a pixmap settles its layout, which brings the new size to the
  // hidden page.
  window->grab();
  EXPECT_EQ(renders, 0);
  // The tab change redraws (the wiring) and shows the canvas: one render.
  window->plot_tabs->setCurrentIndex(1);
  QApplication::processEvents();
  // Handling events can post new ones. The second round lets a surplus render come through, so
  // that the count of one really means one.
  QApplication::processEvents();
  EXPECT_EQ(renders, 1);
  refresh();
  QApplication::processEvents();
  // With the tab visible, a redraw renders without waiting for a tab change, and again only once.
  EXPECT_EQ(renders, 2);
  window->hide();
}

}  // namespace
}  // namespace tracemill::testing
