// The scatter histogram's arithmetic: bin edges, the bin of a value, display
// coordinates, the cell lists and the points, and the one-pass picture
// checked against those steps run in turn.
#include "app/action_modules/scatter_raster.h"
#include "app/actions.h"
#include "app/gui/gui_main.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/generated_files.h"
#include "tests/support/samples.h"
#include "tests/support/window_state.h"

#include <QSignalBlocker>
#include <QSpinBox>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tracemill::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using tracemill::test::expect_same_bits;
using tracemill::test::expect_samples;

// NaN compares unequal to itself, so a plain == or EXPECT_EQ on a list that holds it would fail
// even when the result is right. Expected lists with NaN therefore go to expect_samples, and lists
// that might pick it up go to expect_same_bits.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

using Edges = std::vector<double>;

// ---- Edges from bin centres ---------------------------------------------

struct CentersCase {
  std::vector<double> centers;
  // One entry longer than the centres, except for an empty list of centres, which still expects
  // the single cell from 0 to 1.
  Edges edges;
};

// Inner edges are the midpoints of neighbouring centres, and each outer edge mirrors the midpoint
// next to it. For 10, 20, 40 the midpoints are 15 and 30; the first edge is 10 - 5 = 5 and the
// last 40 + 10 = 50. A lone centre has no neighbour and takes half a unit on each side, so 7 gives
// 6.5 and 7.5.
TEST(HistogramEdges, FromCenters) {
  const CentersCase cases[] = {
      {{10, 20, 40}, {5, 15, 30, 50}},
      {{40, 20, 10}, {5, 15, 30, 50}},  // a descending axis is sorted first
      {{7}, {6.5, 7.5}},
      {{}, {0, 1}},
      {{10, 10, 20}, {10, 10, 15, 25}},  // repeated centres stay: a cell of zero width
      {{500, 1000}, {250, 750, 1250}},
  };
  for (const CentersCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.centers));
    expect_same_bits(PlotActions::_bin_edges_from_centers(c.centers), c.edges);
  }
}

TEST(HistogramEdges, ManyCentresGiveOneMoreEdgeEachOuterCentreMidCell) {
  const std::vector<double> centers = STANDARD_RPM_BINS;
  const Edges edges = PlotActions::_bin_edges_from_centers(centers);
  // An ASSERT, because the lines below index up to edges[centers.size()] and would read past the
  // end of a shorter list.
  ASSERT_EQ(edges.size(), centers.size() + 1);
  EXPECT_DOUBLE_EQ((edges[0] + edges[1]) / 2, centers.front());
  // Indices 19 and 20 are the last two edges only while STANDARD_RPM_BINS holds 20 centres; a list
  // of another length needs other indices here.
  EXPECT_DOUBLE_EQ((edges[19] + edges[20]) / 2, centers.back());
  for (std::size_t i = 0; i < centers.size(); ++i) {
    // Both comparisons are strict, which holds only for distinct ascending centres. A repeated
    // centre lies on its own edge, as the first 10 of 10, 10, 20 does in the table above.
    EXPECT_LT(edges[i], centers[i]);
    EXPECT_GT(edges[i + 1], centers[i]);
  }
}

// ---- Bin of a value -------------------------------------------------------

TEST(HistogramEdges, BinOfValue) {
  // Three cells, each closed below and open above, except that the last also takes its upper edge.
  // So 15 and 30 open the cells above them, while 50 stays in cell 2 instead of falling off the
  // end. Values outside, NaN and both infinities have no bin.
  const Edges edges = {5, 15, 30, 50};
  const std::pair<double, std::optional<int>> cases[] = {
      {5, 0},
      {15, 1},
      {29.999, 1},
      {30, 2},
      {49.9, 2},
      {50, 2},
      {4.9, std::nullopt},
      {50.1, std::nullopt},
      {NaN, std::nullopt},
      {INF, std::nullopt},
      {-INF, std::nullopt},
  };
  for (const auto& [value, bin] : cases) {
    EXPECT_EQ(PlotActions::_edge_bin_index(edges, value), bin) << value;
  }
  // 10 lies on both edges of the empty first cell and belongs to the second.
  EXPECT_EQ(PlotActions::_edge_bin_index({10, 10, 15, 25}, 10), 1);
  // It takes two edges to make a cell. With none or one there is no bin, even for a value equal to
  // the only edge.
  EXPECT_EQ(PlotActions::_edge_bin_index({}, 1.0), std::nullopt);
  EXPECT_EQ(PlotActions::_edge_bin_index({1.0}, 1.0), std::nullopt);
}

// ---- Display coordinates --------------------------------------------------

TEST(HistogramDisplay, ValuesToEdgeCoordinates) {
  // A coordinate is the cell's index plus the fraction of the cell already crossed, so cells of
  // unequal width become equally wide. 2000 lies 500 into the 1500 wide cell from 1500 to 3000 and
  // lands on 1.333; 5000, the last edge, gives 3.0, the number of cells.
  const Edges edges = {500, 1500, 3000, 5000};
  expect_samples(PlotActions::_values_to_edge_coordinates({500, 1000, 1500, 2000, 3000, 4000, 5000}, edges),
                 {0.0, 0.5, 1.0, 1 + 500.0 / 1500.0, 2.0, 2.5, 3.0});
  // Values without a cell turn into NaN and are neither dropped nor clamped, so the result stays
  // as long as the input and entry i still belongs to sample i.
  expect_samples(PlotActions::_values_to_edge_coordinates({499.9, 5000.1, NaN, INF, -INF}, edges),
                 {NaN, NaN, NaN, NaN, NaN});
  // A cell of zero width: a value on it belongs to the cell above.
  expect_samples(PlotActions::_values_to_edge_coordinates({1, 2, 0.5}, {0, 1, 1, 2}), {2.0, 3.0, 0.5});
  EXPECT_TRUE(PlotActions::_values_to_edge_coordinates({}, edges).empty());
}

// ---- Cell lists -----------------------------------------------------------

TEST(HistogramGrid, NoSampleTakingPartGivesOneCellPerCountedAxis) {
  // A sample takes part only if both its X and its Y are finite. Each of these three lacks one of
  // them, so the counted X axis has no range to divide and falls back to one cell from 0 to 1,
  // whatever the 40 asks for. The Y axis keeps the edges it was given.
  const ScatterHistogramGrid grid =
      PlotActions::_scatter_histogram_grid({NaN, 1.0, INF}, {2.0, NaN, 3.0}, nullptr, 40, Edges{5, 15, 30});
  expect_same_bits(grid.x_edges, {0.0, 1.0});
  expect_same_bits(grid.y_edges, {5, 15, 30});
  EXPECT_TRUE(grid.bin_samples.empty());
  const ScatterHistogramGrid empty = PlotActions::_scatter_histogram_grid({}, {}, nullptr, 2, 200);
  expect_same_bits(empty.x_edges, {0.0, 1.0});
  expect_same_bits(empty.y_edges, {0.0, 1.0});
}

TEST(HistogramGrid, EqualValuesSpreadOverOneUnit) {
  // All X are 7, a range of zero width, so it is widened by half a unit each way: 6.5 to 7.5 in 40
  // cells of 0.025. Y has the range 1 to 3 in two cells.
  const ScatterHistogramGrid grid =
      PlotActions::_scatter_histogram_grid({7, 7, 7}, {1, 2, 3}, nullptr, 40, 2);
  ASSERT_EQ(grid.x_edges.size(), 41u);
  EXPECT_EQ(grid.x_edges.front(), 6.5);
  EXPECT_EQ(grid.x_edges.back(), 7.5);
  EXPECT_DOUBLE_EQ(grid.x_edges[20], 7.0);
  expect_same_bits(grid.y_edges, {1, 2, 3});
  // 7 lies on the inner edge 20 and so in bin 20; y 2 on the inner edge, 3 on the top edge.
  EXPECT_THAT(grid.bin_samples,
              ElementsAre(Pair(Pair(20, 0), ElementsAre(0u)), Pair(Pair(20, 1), ElementsAre(1u, 2u))));
}

TEST(HistogramGrid, CountedEdgesAtTheSpinBoxLimits) {
  // X climbs from -3 to 7, so its extremes are the first and last samples; the sine in Y reaches
  // its extremes somewhere inside the list.
  std::vector<double> x, y;
  for (int i = 0; i <= 1000; ++i) {
    x.push_back(-3.0 + 0.01 * i);
    y.push_back(std::sin(i * 0.1));
  }
  for (int bins : {2, 200}) {
    SCOPED_TRACE(bins);
    const ScatterHistogramGrid grid = PlotActions::_scatter_histogram_grid(x, y, nullptr, bins, bins);
    ASSERT_EQ(grid.x_edges.size(), static_cast<std::size_t>(bins) + 1);
    EXPECT_EQ(grid.x_edges.front(), -3.0);
    EXPECT_EQ(grid.x_edges.back(), x.back());
    // With 2 bins the step is (7 + 3) / 2 = 5 and the edges are -3, 2 and 7; with 200 bins it is
    // 0.05.
    const double step = (x.back() - -3.0) / bins;
    // Exact equality ties the edges to this order of operations: multiply first, then add the
    // start. A formula that is equal on paper, such as adding the step repeatedly, may round
    // differently. The last edge stays out of the loop because it must be the maximum itself,
    // checked above, and not a rounded product.
    for (int i = 0; i < bins; ++i) EXPECT_EQ(grid.x_edges[i], i * step + -3.0);
    std::size_t listed = 0;
    for (const auto& [cell, positions] : grid.bin_samples) {
      EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
      for (std::size_t p : positions) {
        // The cell lists must agree with the bin lookup for one value, X as the first part of the
        // key and Y as the second. Samples on an inner edge are where two ways of computing a bin
        // would part first.
        EXPECT_EQ(PlotActions::_edge_bin_index(grid.x_edges, x[p]), cell.first);
        EXPECT_EQ(PlotActions::_edge_bin_index(grid.y_edges, y[p]), cell.second);
      }
      listed += positions.size();
    }
    // The ends of a counted axis are its smallest and largest values: every sample is listed.
    EXPECT_EQ(listed, x.size());
  }
}

TEST(HistogramGrid, MapEdgesLeaveOutsideSamplesUnlistedButInTheCountedRange) {
  // Y 100 lies above the map's edges: not listed, yet the counted X axis runs to its X of 9.
  const ScatterHistogramGrid grid =
      PlotActions::_scatter_histogram_grid({1, 5, 9}, {10, 49.9, 100}, nullptr, 4, Edges{5, 15, 30, 50});
  EXPECT_EQ(grid.x_edges.front(), 1.0);
  EXPECT_EQ(grid.x_edges.back(), 9.0);
  EXPECT_THAT(grid.bin_samples,
              ElementsAre(Pair(Pair(0, 0), ElementsAre(0u)), Pair(Pair(2, 2), ElementsAre(1u))));
}

TEST(HistogramGrid, ValueSamplesThatAreNotFiniteDropTheirSample) {
  const std::vector<double> values = {NaN, 3.0, INF, 4.0};
  // The two remaining samples both have X 1 and Y 0. Each axis is widened to one unit, 0.5 to 1.5
  // and -0.5 to 0.5, and the common value lies on the inner edge, hence cell (1, 1).
  const ScatterHistogramGrid grid =
      PlotActions::_scatter_histogram_grid({NaN, 1, 1, 1}, {0, 0, 0, 0}, &values, 2, 2);
  // Positions count every sample handed in: the first listed one is 1; 2 has an infinite value.
  EXPECT_THAT(grid.bin_samples, ElementsAre(Pair(Pair(1, 1), ElementsAre(1u, 3u))));
}

// ---- Points ---------------------------------------------------------------

TEST(HistogramPoints, HitCountsOrOwnValues) {
  // Samples 0 and 1 share cell (0, 0), samples 2 and 5 share (1, 0). Sample 3 has no X and sample
  // 4 lies beyond the last edge, so neither becomes a point.
  const Edges edges = {0, 1, 2};
  const std::vector<double> x = {0.5, 0.7, 1.5, NaN, 2.5, 1.2};
  const std::vector<double> y = {0.5, 0.6, 0.5, 0.5, 0.5, 0.5};
  const ScatterHistogramGrid grid = PlotActions::_scatter_histogram_grid(x, y, nullptr, edges, edges);
  const ScatterHistogramPoints by_count =
      PlotActions::_scatter_histogram_points(x, y, nullptr, edges, edges, grid.bin_samples);
  EXPECT_THAT(by_count.position, ElementsAre(0u, 1u, 2u, 5u));
  // Without values each point carries the number of samples in its cell: one entry per sample, not
  // one per cell.
  expect_samples(by_count.value, {2, 2, 2, 2});
  expect_samples(by_count.x, {0.5, 0.7, 1.5, 1.2});

  const std::vector<double> values = {10, NaN, 30, 40, 50, 60};
  const ScatterHistogramGrid valued = PlotActions::_scatter_histogram_grid(x, y, &values, edges, edges);
  const ScatterHistogramPoints by_value =
      PlotActions::_scatter_histogram_points(x, y, &values, edges, edges, valued.bin_samples);
  // Position 1 is missing because its value is NaN. The positions that follow keep their numbers,
  // so they still index the lists handed in.
  EXPECT_THAT(by_value.position, ElementsAre(0u, 2u, 5u));
  expect_samples(by_value.value, {10, 30, 60});
  // The NaN value leaves its sample out of the cell it would share.
  EXPECT_THAT(valued.bin_samples,
              ElementsAre(Pair(Pair(0, 0), ElementsAre(0u)), Pair(Pair(1, 0), ElementsAre(2u, 5u))));
}

// ---- The one-pass picture against the steps in turn ----------------------

ScatterHistogramPicture stepwise(const std::vector<double>& x, const std::vector<double>& y,
                                 const std::vector<double>* values, const SampleMask* mask,
                                 const ScatterHistogramAxisBins& x_bins,
                                 const ScatterHistogramAxisBins& y_bins) {
  // The mask is applied before binning, so positions in the cell lists count the kept samples:
  // with a mask of 1, 0, 1 the third sample gets position 1. The one-pass picture has to number
  // its samples the same way to compare equal.
  std::vector<double> fx, fy, fv;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (mask && !(*mask)[i]) continue;
    fx.push_back(x[i]);
    fy.push_back(y[i]);
    if (values) fv.push_back((*values)[i]);
  }
  // Null must stay null, since it selects hit counts. A pointer to the empty fv would ask for
  // sample values instead.
  const std::vector<double>* filtered_values = values ? &fv : nullptr;
  ScatterHistogramPicture picture;
  picture.grid = PlotActions::_scatter_histogram_grid(fx, fy, filtered_values, x_bins, y_bins);
  // An axis that holds edges is a map axis and is shown in cell units; one that holds a count is
  // shown in its own values.
  const bool x_map = std::holds_alternative<Edges>(x_bins);
  const bool y_map = std::holds_alternative<Edges>(y_bins);
  const Edges& xe = picture.grid.x_edges;
  const Edges& ye = picture.grid.y_edges;
  const std::vector<double> dx = x_map ? PlotActions::_values_to_edge_coordinates(fx, xe) : fx;
  const std::vector<double> dy = y_map ? PlotActions::_values_to_edge_coordinates(fy, ye) : fy;
  // Map edges 5, 15, 30 become 0, 1, 2, the scale _values_to_edge_coordinates uses, so points and
  // edges stay on one scale.
  for (std::size_t i = 0; i < xe.size(); ++i) picture.display_x_edges.push_back(x_map ? double(i) : xe[i]);
  for (std::size_t i = 0; i < ye.size(); ++i) picture.display_y_edges.push_back(y_map ? double(i) : ye[i]);
  // The points get display coordinates and display edges, but the cell lists come from the raw
  // values above. Binning is done once and is not repeated on converted, rounded numbers.
  picture.points = PlotActions::_scatter_histogram_points(dx, dy, filtered_values, picture.display_x_edges,
                                                          picture.display_y_edges, picture.grid.bin_samples);
  return picture;
}

void expect_same_picture(const ScatterHistogramPicture& fast, const ScatterHistogramPicture& slow) {
  expect_same_bits(fast.grid.x_edges, slow.grid.x_edges);
  expect_same_bits(fast.grid.y_edges, slow.grid.y_edges);
  expect_same_bits(fast.display_x_edges, slow.display_x_edges);
  expect_same_bits(fast.display_y_edges, slow.display_y_edges);
  // Compared inside EXPECT_TRUE, so a mismatch is reported without printing two maps that may list
  // thousands of positions.
  EXPECT_TRUE(fast.grid.bin_samples == slow.grid.bin_samples);
  EXPECT_EQ(fast.points.position, slow.points.position);
  expect_same_bits(fast.points.x, slow.points.x);
  expect_same_bits(fast.points.y, slow.points.y);
  expect_same_bits(fast.points.value, slow.points.value);
}

// Samples that hit edges, cells of zero width, the outside of map edges and
// every kind of value that is not finite.
std::vector<double> awkward_samples(std::mt19937& random, const Edges& edges, std::size_t n) {
  // The range reaches a fifth of its width past both ends: edges from 0 to 100 draw from -20 to
  // 120. Both ends must be finite, and their difference too.
  std::uniform_real_distribution<double> spread(edges.front() - 0.2 * (edges.back() - edges.front()),
                                                edges.back() + 0.2 * (edges.back() - edges.front()));
  // Out of 20 kinds, one is NaN, one infinite, two sit exactly on an edge, one just below and one
  // just above an edge, and the other 14 are spread evenly.
  std::uniform_int_distribution<int> kind(0, 19);
  std::uniform_int_distribution<std::size_t> edge(0, edges.size() - 1);
  std::vector<double> out(n);
  for (double& v : out) {
    switch (kind(random)) {
      case 0:
        v = NaN;
        break;
      case 1:
        // A second draw picks the sign, each with even chance.
        v = kind(random) < 10 ? INF : -INF;
        break;
      case 2:
      case 3:
        v = edges[edge(random)];
        break;
      case 4:
        // The nearest double below an edge belongs to the cell below it, so a comparison that is
        // off by one rounding step shows up here.
        v = std::nextafter(edges[edge(random)], -INF);
        break;
      case 5:
        v = std::nextafter(edges[edge(random)], INF);
        break;
      default:
        v = spread(random);
    }
  }
  return out;
}

TEST(HistogramPicture, OnePassEqualsTheStepsInTurn) {
  // One generator feeds every axis pair and variant in turn, so adding or moving a case changes
  // the samples of all cases after it.
  std::mt19937 random(14);
  const Edges rpm = PlotActions::_bin_edges_from_centers(STANDARD_RPM_BINS);
  const Edges odd = PlotActions::_bin_edges_from_centers({100, 80, 80, 20, 10, 10, 5});  // stored descending
  const Edges wide = PlotActions::_bin_edges_from_centers({1e-3, 2e-3, 1e5});
  struct Axes {
    ScatterHistogramAxisBins x, y;
    // The ranges are kept apart from the bins because awkward_samples needs finite ends, which a
    // bin count lacks and the odd edges below may lack too.
    Edges x_range, y_range;
  };
  // Y range 3 to 3 yields only 3, its two neighbouring doubles and values that are not finite.
  // Whenever a neighbour occurs, 7 cells divide a range of at most two rounding steps, so edges
  // must repeat. For the centres -1e308 and 1e308 the gap itself overflows a double.
  const Axes axes[] = {
      {rpm, PlotActions::_bin_edges_from_centers(STANDARD_LOAD_BINS), rpm, {0, 160}},
      {40, 40, {0, 100}, {-5, 5}},
      {2, rpm, {-1, 1}, rpm},
      {odd, 200, odd, {0, 1e6}},
      {wide, 7, wide, {3, 3}},
      // Bins that are not finite (an AFR target file may hold NaN or Infinity) make odd edges.
      {PlotActions::_bin_edges_from_centers({10, INF}), 5, {0, 100}, {0, 1}},
      {PlotActions::_bin_edges_from_centers({-INF, 10}), 5, {-100, 100}, {0, 1}},
      {PlotActions::_bin_edges_from_centers({NaN, 5, 20}), 5, {0, 30}, {0, 1}},
      {PlotActions::_bin_edges_from_centers({-1e308, 1e308}), 5, {-1e307, 1e307}, {0, 1}},
      {Edges{NaN, 0, 10, 20}, Edges{0, NaN, 10, 20}, {-5, 25}, {-5, 25}},
  };
  for (const Axes& a : axes) {
    SCOPED_TRACE(&a - axes);
    // Odd variants pass values, variants 2 and 3 pass a mask, so the four cover each combination.
    // Variant 3 has only three samples, where a mask may leave few or none.
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE(variant);
      const std::size_t n = variant == 3 ? 3 : 3000;
      const std::vector<double> x = awkward_samples(random, a.x_range, n);
      const std::vector<double> y = awkward_samples(random, a.y_range, n);
      const std::vector<double> values = awkward_samples(random, {-10, 10}, n);
      SampleMask mask(n);
      for (std::size_t i = 0; i < n; ++i) mask[i] = random() % 4 != 0;
      const std::vector<double>* v = variant % 2 ? &values : nullptr;
      const SampleMask* m = variant >= 2 ? &mask : nullptr;
      expect_same_picture(PlotActions::_scatter_histogram_picture(x, y, v, m, a.x, a.y),
                          stepwise(x, y, v, m, a.x, a.y));
    }
  }
}

TEST(HistogramPicture, PassesSharedAmongThreadsEqualTheSteps) {
  std::mt19937 random(8);
  const Edges rpm = PlotActions::_bin_edges_from_centers(STANDARD_RPM_BINS);
  // Forty times the sample count of the test above, with the same demand: every list must match
  // the steps, however the work is divided.
  const std::size_t n = 120000;
  const std::vector<double> x = awkward_samples(random, rpm, n);
  const std::vector<double> y = awkward_samples(random, {0, 100}, n);
  const std::vector<double> values = awkward_samples(random, {-10, 10}, n);
  SampleMask mask(n);
  for (std::size_t i = 0; i < n; ++i) mask[i] = random() % 5 != 0;
  // Both entries are cast to one pointer type, because a braced list of nullptr and an address has
  // no common type for the loop to deduce.
  for (const std::vector<double>* v :
       {static_cast<const std::vector<double>*>(nullptr), static_cast<const std::vector<double>*>(&values)}) {
    for (const SampleMask* m :
         {static_cast<const SampleMask*>(nullptr), static_cast<const SampleMask*>(&mask)}) {
      expect_same_picture(PlotActions::_scatter_histogram_picture(x, y, v, m, rpm, 40),
                          stepwise(x, y, v, m, rpm, 40));
    }
  }
}

TEST(HistogramPicture, AGridTooLargeForOneTableStillEqualsTheSteps) {
  std::vector<double> centers;
  // Half-unit spacing gives 12000 X cells, and with 200 Y cells a grid of 2.4 million for only
  // 5000 samples, so nearly all cells are empty.
  for (int i = 0; i < 12000; ++i) centers.push_back(i * 0.5);
  const Edges many = PlotActions::_bin_edges_from_centers(centers);
  std::mt19937 random(3);
  const std::vector<double> x = awkward_samples(random, many, 5000);
  const std::vector<double> y = awkward_samples(random, {0, 1}, 5000);
  expect_same_picture(PlotActions::_scatter_histogram_picture(x, y, nullptr, nullptr, many, 200),
                      stepwise(x, y, nullptr, nullptr, many, 200));
}

TEST(HistogramPicture, NothingDrawableKeepsTheEdges) {
  // Both Y values are finite, but neither X is, so no sample takes part.
  const std::vector<double> x = {NaN, INF}, y = {1, 2};
  const ScatterHistogramPicture p =
      PlotActions::_scatter_histogram_picture(x, y, nullptr, nullptr, 40, Edges{5, 15, 30});
  expect_same_bits(p.display_x_edges, {0, 1});
  expect_same_bits(p.display_y_edges, {0, 1, 2});
  EXPECT_TRUE(p.grid.bin_samples.empty());
  EXPECT_EQ(p.points.size(), 0u);
  // Both axes on the map: the map's edges stand, nothing is listed.
  const ScatterHistogramPicture m =
      PlotActions::_scatter_histogram_picture(x, y, nullptr, nullptr, Edges{5, 15, 30, 50}, Edges{5, 15, 30});
  expect_same_bits(m.grid.x_edges, {5, 15, 30, 50});
  expect_same_bits(m.display_x_edges, {0, 1, 2, 3});
  expect_same_bits(m.display_y_edges, {0, 1, 2});
  EXPECT_TRUE(m.grid.bin_samples.empty());
  EXPECT_EQ(m.points.size(), 0u);
}

// ---- Map axes -------------------------------------------------------------

class HistogramMapAxes : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // put() and actions() dereference the window, so it has to exist before a test body runs.
    make_window();
  }
  // A log with the given channels (one sample each) and one map with these row units.
  void put(const std::vector<std::string>& channels, const std::string& row_units,
           std::vector<double> row_bins = {10, 50, 90}, std::vector<double> col_bins = {10, 20, 40}) {
    LogData log;
    log.time = {0.0};
    // Every channel gets one sample to match the single time entry; these tests ask about channel
    // names, not about data.
    for (const std::string& name : channels) log.channels.set(name, std::vector<double>{1.0});
    window->log_data = std::move(log);
    MapFileData maps;
    MapData map;
    map.name = "veBins1";
    map.row_bins = std::move(row_bins);
    map.col_bins = std::move(col_bins);
    // Sized from the map's own bins, because the parameters have been moved from by now.
    map.values.assign(map.row_bins.size(), std::vector<double>(map.col_bins.size(), 50.0));
    map.row_units = row_units;
    maps.maps.set("veBins1", std::move(map));
    put_maps(*window, std::move(maps));
  }
  Actions& actions() { return *window->actions; }
};

TEST_F(HistogramMapAxes, MapRowByRowSourceOrByUnits) {
  struct Case {
    std::vector<std::string> logged;
    std::string units;
    std::string channel;
    bool map_row;
  };
  const Case cases[] = {
      {{"RPM", "TPD"}, "TPS", "TPD", true},          // the row source
      {{"RPM", "Load", "TPD"}, "TPS", "TPD", true},  // by the units, though "Load" is the source
      {{"RPM", "Load"}, "TPS", "tp d", true},        // spaces and case do not count
      {{"RPM", "Load"}, "TPS", "TPS", true},
      {{"RPM", "Load"}, "kPa load", "Load", true},
      {{"RPM", "Load"}, "kPa load", "load", true},
      {{"RPM", "Load", "TPS 10Bit"}, "kPa load", "TPS 10Bit", false},
      {{"RPM", "TPS 10Bit"}, "%", "TPS 10Bit", true},  // the row source when nothing else is logged
      {{"RPM", "Load"}, "", "tps", false},
      {{"RPM", "Load"}, "TPS", "RPM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + " with units " + c.units);
    // Log and map are both replaced for each case, so no channel or unit carries over from the
    // case before.
    put(c.logged, c.units);
    EXPECT_EQ(actions()._scatter_histogram_axis_is_map_row(c.channel), c.map_row);
  }
  // Without a current map there is no row axis, and even the channel "Load" is not one.
  window->current_map = nullptr;
  EXPECT_FALSE(actions()._scatter_histogram_axis_is_map_row("Load"));
}

TEST_F(HistogramMapAxes, BinsFromTheMapOrTheSpinBoxes) {
  {
    // The blockers keep setValue from triggering whatever listens to the spin boxes, and end with
    // this scope.
    const QSignalBlocker bx(window->scatter_histogram_x_bins_spinbox),
        by(window->scatter_histogram_y_bins_spinbox);
    window->scatter_histogram_x_bins_spinbox->setValue(2);
    window->scatter_histogram_y_bins_spinbox->setValue(200);
  }
  put({"RPM", "Load", "CLT"}, "%");
  // RPM takes the map's columns 10, 20, 40 and Load its rows 10, 50, 90, which give the outer
  // edges 10 - 20 = -10 and 90 + 20 = 110.
  auto [x, y] = actions()._scatter_histogram_edges("RPM", "Load");
  EXPECT_EQ(x, ScatterHistogramAxisBins(Edges{5, 15, 30, 50}));
  EXPECT_EQ(y, ScatterHistogramAxisBins(Edges{-10, 30, 70, 110}));
  // Lower-case "rpm" is not taken as the map's column axis and falls back to the spin box, unlike
  // the row channel, which is matched without regard to case.
  std::tie(x, y) = actions()._scatter_histogram_edges("rpm", "CLT");
  EXPECT_EQ(x, ScatterHistogramAxisBins(2));
  EXPECT_EQ(y, ScatterHistogramAxisBins(200));
  std::tie(x, y) = actions()._scatter_histogram_edges("RPM", "RPM");
  // The spin boxes hold 2 and 200, so the two sides can only be equal if neither axis fell back to
  // its count.
  EXPECT_EQ(x, y);
  window->current_map = nullptr;
  std::tie(x, y) = actions()._scatter_histogram_edges("RPM", "Load");
  EXPECT_EQ(x, ScatterHistogramAxisBins(2));
  EXPECT_EQ(y, ScatterHistogramAxisBins(200));
}

TEST_F(HistogramMapAxes, DisplayCoordinatesOnMapAxesOnly) {
  put({"RPM", "Load", "CLT"}, "%");
  // RPM is on the map: 22.5 is halfway from 15 to 30 and becomes 1.5, 50 is the last edge, and the
  // other two lie outside. CLT is not on the map and passes through unchanged, values and edges
  // alike.
  const ScatterHistogramDisplay d = actions()._scatter_histogram_display_coordinates(
      "RPM", "CLT", {22.5, 50, 50.1, 4.9}, {1, 2, 3, 4}, {5, 15, 30, 50}, {1, 2.5, 4});
  expect_samples(d.x_values, {1.5, 3.0, NaN, NaN});
  expect_same_bits(d.x_edges, {0, 1, 2, 3});
  expect_samples(d.y_values, {1, 2, 3, 4});
  expect_same_bits(d.y_edges, {1, 2.5, 4});
  window->current_map = nullptr;
  const auto [values, edges] = actions()._scatter_histogram_display_axis("RPM", {22.5}, {5, 15, 30, 50});
  expect_samples(values, {22.5});
  expect_same_bits(edges, {5, 15, 30, 50});
}

}  // namespace
}  // namespace tracemill::testing
