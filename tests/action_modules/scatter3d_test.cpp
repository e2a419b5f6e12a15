// The 3-D scatter: what a rebuild draws in each colour mode, the densities,
// the view kept across rebuilds, picking, wheel zoom and the cursor ring.
#include "tests/action_modules/scatter3d_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <tuple>

namespace tracemill::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// NaN compares unequal even to itself, so the tests look for it with std::isfinite or through the
// list of drawn samples, not with ==.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Gives n evenly spaced values from 0 to 1, both ends included: for n = 5 they are 0, 0.25, 0.5,
// 0.75 and 1. Callers need n of at least 2, since n = 1 would divide 0 by 0.
std::vector<double> cube_root_line(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i) / static_cast<double>(n - 1);
  return x;
}

// Densities as the bins are described: equal-width edges from the smallest to
// the largest value (widened by 0.5 when equal), a value's bin the number of
// edges at or below it minus one, clamped.
std::vector<double> literal_densities(const std::vector<double>& x, const std::vector<double>& y,
                                      const std::vector<double>& z) {
  const std::size_t n = x.size();
  // The cube root is rounded to the nearest whole number and then held between 8 and 80. 20 points
  // give 2.71, so 3, raised to 8; 700 give 8.88, so 9; 3000 give 14.42, so 14.
  const int bins = std::clamp(static_cast<int>(std::nearbyint(std::pow(double(n), 1.0 / 3.0))), 8, 80);
  // Needs a non-empty list of finite values, because the smallest and largest elements are
  // dereferenced straight away.
  auto bin_of = [bins](const std::vector<double>& v) {
    double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
    // Without the widening the step would be 0 and the edges would all coincide. A list of 3s gets
    // the range 2.5 to 3.5, so with 8 bins the step is 0.125 and 3.0 sits on edge 4, which puts it
    // in bin 4.
    if (lo == hi) {
      lo -= 0.5;
      hi += 0.5;
    }
    const double step = (hi - lo) / bins;
    std::vector<double> edges;
    for (int k = 0; k < bins; ++k) edges.push_back(k * step + lo);
    // The last edge is the maximum itself and not bins * step + lo, so rounding can't push it past
    // the largest value.
    edges.push_back(hi);
    std::vector<int> out;
    for (double value : v) {
      int at_or_below = 0;
      // The comparison adds 0 or 1. Over 0 to 1 with 8 bins, 0.5 has five edges at or below it and
      // goes to bin 4. The maximum 1 has nine, which would make bin 8, and the clamp below brings
      // it back to bin 7.
      for (double e : edges) at_or_below += e <= value;
      out.push_back(std::clamp(at_or_below - 1, 0, bins - 1));
    }
    return out;
  };
  const std::vector<int> bx = bin_of(x), by = bin_of(y), bz = bin_of(z);
  // Keyed by the bin triple, so occupied cells alone take memory; 80 bins per axis would otherwise
  // mean 512000 counters.
  std::map<std::tuple<int, int, int>, int> count;
  for (std::size_t i = 0; i < n; ++i) ++count[{bx[i], by[i], bz[i]}];
  std::vector<double> out;
  // A second pass is needed because a cell's count is final only after the last point. The result
  // keeps the input order, so entry i belongs to point i.
  for (std::size_t i = 0; i < n; ++i) out.push_back(count[{bx[i], by[i], bz[i]}]);
  return out;
}

// Replaces the whole filter list, so a second call doesn't add to the first. The limit is stored
// as text with six decimals (0.5 becomes "0.500000"), and the tests below expect a sample exactly
// at the limit to stay.
void filter_out_below(GuiApp& w, const std::string& channel, double min) {
  Json filter = Json::object();
  filter["channel"] = channel;
  filter["min"] = std::to_string(min);
  filter["max"] = "";
  w.settings["sample_filters"] = Json::array({filter});
}

// What a drawing leaves for others to read: the sample list, every point set, the colour bar, the view.
struct Drawing {
  // Entry k is the log index of the k-th drawn cloud point, so it follows drawing order and not
  // necessarily sample order.
  std::vector<std::size_t> indices;
  std::vector<std::array<std::vector<double>, 3>> points;
  std::vector<std::vector<QRgb>> colors;
  // Stays empty when the axes have no colour bar, so a drawing with a bar never equals one
  // without.
  std::optional<std::string> colorbar;
  std::array<Limits, 3> limits;
  std::array<double, 3> view;

  // Copies values out of the axes instead of keeping a pointer, because a refresh replaces the
  // axes and the tests compare drawings taken before and after one.
  explicit Drawing(const GuiApp& w) : indices(w.scatter3d_sample_indices) {
    const Axes3D& axes = *w.scatter3d_axes;
    for (const PointSet& set : axes.point_sets()) {
      points.push_back({set.x, set.y, set.z});
      colors.push_back(set.colors);
    }
    if (axes.colorbar()) colorbar = axes.colorbar()->label;
    limits = {axes.xlim(), axes.ylim(), axes.zlim()};
    view = {axes.elevation(), axes.azimuth(), axes.roll()};
  }
  // Compares the numbers exactly, with no tolerance, so equal drawings have the same points in the
  // same order. A NaN anywhere would make a drawing unequal to its own copy.
  bool operator==(const Drawing&) const = default;
};

// The case without a log runs first, since put_channels would leave one in the window for the rest
// of the test. In the second case X and Y exist and the Z selector alone names no channel, which
// is enough to empty the plot.
TEST_F(Scatter3dTest, WithoutALogOrAChannelTheAxesAreLabelledAndEmpty) {
  for (const bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "a selector names no channel" : "no log");
    if (with_log) put_channels({{"A", {1, 2}}, {"B", {3, 4}}});
    choose_channels("A", "B", with_log ? "Missing" : "A", "Density");
    // Holding the old axes keeps their address from being used again, so the inequality below
    // really proves that a new object was made.
    const std::shared_ptr<Axes3D> before = w().scatter3d_axes;
    actions().refresh_scatter3d_plot();
    ASSERT_NE(w().scatter3d_axes, before);
    // The window and the canvas have to share one axes object; otherwise clicks and limits would
    // be read from axes that aren't on screen.
    EXPECT_EQ(w().scatter3d_axes, w().scatter3d_canvas->axes_ptr());
    EXPECT_EQ(axes().axis(0).label, "X Channel");
    EXPECT_EQ(axes().axis(1).label, "Y Channel");
    EXPECT_EQ(axes().axis(2).label, "Z Channel");
    EXPECT_TRUE(axes().grid_on());
    EXPECT_TRUE(axes().point_sets().empty());
    EXPECT_FALSE(axes().colorbar());
    EXPECT_TRUE(w().scatter3d_sample_indices.empty());
    EXPECT_EQ(axes().rotate_buttons(), Qt::RightButton);
    EXPECT_EQ(axes().pan_buttons(), Qt::MiddleButton);
    EXPECT_EQ(axes().roll(), 0.0);
  }
}

// Sample 3 has F = 0 and falls below the limit of 0.5. The expected indices still count positions
// in the log, which is why 4 follows 2 and the numbers don't close up.
TEST_F(Scatter3dTest, PlainModeDrawsTheFilteredSamplesInSampleOrder) {
  put_channels({{"X", {0, 1, 2, 3, 4, 5}},
                {"Y", {10, 11, 12, 13, 14, 15}},
                {"Z", {20, 21, 22, 23, 24, 25}},
                {"F", {1, 1, 1, 0, 1, 1}}});
  filter_out_below(w(), "F", 0.5);
  choose_channels("X", "Y", "Z", "None");
  actions().refresh_scatter3d_plot();
  EXPECT_THAT(w().scatter3d_sample_indices, ElementsAre(0, 1, 2, 4, 5));
  ASSERT_TRUE(cloud());
  EXPECT_THAT(cloud()->x, ElementsAre(0, 1, 2, 4, 5));
  EXPECT_THAT(cloud()->y, ElementsAre(10, 11, 12, 14, 15));
  EXPECT_THAT(cloud()->z, ElementsAre(20, 21, 22, 24, 25));
  // An empty colour list means the cloud has one colour for its points, taken from the style's
  // face colour checked below.
  EXPECT_TRUE(cloud()->colors.empty());
  EXPECT_EQ(cloud()->style.area, 12.0);
  EXPECT_EQ(cloud()->style.alpha, 0.72);
  EXPECT_FALSE(cloud()->style.edge_color);
  EXPECT_EQ(cloud()->style.face_color, QColor("#1f77b4"));
  EXPECT_FALSE(axes().colorbar());
  EXPECT_EQ(axes().axis(0).label, "X");
  EXPECT_EQ(axes().axis(1).label, "Y");
  EXPECT_EQ(axes().axis(2).label, "Z");
  // The ring at the cursor sample comes after the cloud.
  ASSERT_EQ(axes().point_sets().size(), 2u);
  // This refers into the current axes and must not be used after another refresh.
  const PointSet& ring = axes().point_sets()[1];
  EXPECT_THAT(ring.x, ElementsAre(0));
  EXPECT_THAT(ring.y, ElementsAre(10));
  EXPECT_THAT(ring.z, ElementsAre(20));
  EXPECT_EQ(ring.style.area, 80.0);
  EXPECT_FALSE(ring.style.face_color);
  EXPECT_EQ(ring.style.edge_color, QColor("black"));
  EXPECT_EQ(ring.style.edge_width, 1.6);
  EXPECT_EQ(ring.style.zorder, 4);
}

// Going up in C, samples 2 and 4 tie at 1, then come sample 3 at 2, sample 0 at 3 and sample 5 at
// 7. Sample 1 has NaN and drops out. High values are drawn last, and the index list must be
// reordered along with the points.
TEST_F(Scatter3dTest, ChannelColourDrawsFromTheLowestValueUp) {
  put_channels({{"X", {0, 1, 2, 3, 4, 5}},
                {"Y", {0, 1, 2, 3, 4, 5}},
                {"Z", {0, 1, 2, 3, 4, 5}},
                {"C", {3, NaN, 1, 2, 1, 7}}});
  choose_channels("X", "Y", "Z", "C");
  actions().refresh_scatter3d_plot();
  // Equal values keep their sample order; a sample without a colour value is not drawn.
  EXPECT_THAT(w().scatter3d_sample_indices, ElementsAre(2, 4, 3, 0, 5));
  ASSERT_TRUE(cloud());
  EXPECT_THAT(cloud()->x, ElementsAre(2, 4, 3, 0, 5));
  ASSERT_TRUE(axes().colorbar());
  EXPECT_EQ(axes().colorbar()->label, "C");
  EXPECT_EQ(axes().colorbar()->vmin, 1.0);
  EXPECT_EQ(axes().colorbar()->vmax, 7.0);
  EXPECT_EQ(axes().colorbar()->colormap, &turbo_colormap());
  // Colours span the drawn range: (1 - 1) / (7 - 1) = 0 for the first point and (7 - 1) / (7 - 1)
  // = 1 for the last.
  EXPECT_EQ(cloud()->colors.front(), turbo_colormap().at(0.0));
  EXPECT_EQ(cloud()->colors.back(), turbo_colormap().at(1.0));
}

TEST_F(Scatter3dTest, DensityModeForDensityAnEmptyTextOrAnUnknownChannel) {
  // Two pairs share a cell (one of them at the maxima of X and Z), one point is alone.
  put_channels({{"X", {0, 0, 1, 1, 0.5}}, {"Y", {5, 5, 5, 5, 5}}, {"Z", {0, 0.1, 1, 1, 0.5}}});
  for (const std::string colour : {"Density", "", "Not a channel"}) {
    SCOPED_TRACE(colour);
    choose_channels("X", "Y", "Z", colour);
    actions().refresh_scatter3d_plot();
    // Five points use the minimum of 8 bins. Sample 4 is alone with density 1 and comes first; the
    // other four have density 2 and keep their sample order.
    EXPECT_THAT(w().scatter3d_sample_indices, ElementsAre(4, 0, 1, 2, 3));
    ASSERT_TRUE(axes().colorbar());
    EXPECT_EQ(axes().colorbar()->label, "Point density");
    EXPECT_EQ(axes().colorbar()->vmin, 1.0);
    EXPECT_EQ(axes().colorbar()->vmax, 2.0);
  }
}

TEST_F(Scatter3dTest, PointDensitiesOfWorkedExamples) {
  EXPECT_THAT(
      PlotActions::_scatter3d_point_densities({0, 0, 1, 1, 0.5}, {5, 5, 5, 5, 5}, {0, 0.1, 1, 1, 0.5}),
      ElementsAre(2, 2, 2, 2, 1));
  // No points must give an empty result without looking for a minimum or maximum, which an empty
  // list doesn't have.
  EXPECT_TRUE(PlotActions::_scatter3d_point_densities({}, {}, {}).empty());
  // With a single point the three ranges all have zero width, so each axis goes through the
  // widening.
  EXPECT_THAT(PlotActions::_scatter3d_point_densities({3}, {4}, {5}), ElementsAre(1));
  // One X value: binned over 2.5 .. 3.5, so 3.0 falls in the middle bin with the others.
  EXPECT_THAT(PlotActions::_scatter3d_point_densities({3, 3, 3}, {0, 0, 1}, {0, 0, 1}), ElementsAre(2, 2, 1));
}

// The cases sit on both sides of the half-way cubes, where rounding changes: 8.5 cubed is 614.125,
// so 614 points give 8 bins and 615 give 9. 79.5 cubed is 502459.875. A million points have a cube
// root of 100 and show the cap at 80.
TEST_F(Scatter3dTest, BinsPerAxisFollowTheCubeRootOfThePointCount) {
  // Points spread evenly along X: the first bin holds the points below the first inner edge.
  const std::pair<std::size_t, int> cases[] = {{614, 8},     {615, 9},     {857, 9},     {858, 10},
                                               {1157, 10},   {1158, 11},   {1520, 11},   {1521, 12},
                                               {502459, 79}, {502460, 80}, {1000000, 80}};
  for (const auto& [n, bins] : cases) {
    SCOPED_TRACE(n);
    // The two flat axes put every point in one bin each, so a density is simply the number of
    // points sharing the X bin.
    const std::vector<double> x = cube_root_line(n), flat(n, 1.0);
    auto first_bin = [&](int b) {
      const double edge = 1.0 * (1.0 / b);
      return static_cast<double>(std::count_if(x.begin(), x.end(), [edge](double v) { return v < edge; }));
    };
    // Both guards make sure the count can tell the expected number of bins from its neighbours.
    // For 614 points the first bin holds 77 with 8 bins, 88 with 7 and 69 with 9; were two of them
    // equal, the check below would prove nothing.
    ASSERT_NE(first_bin(bins), first_bin(bins - 1));
    ASSERT_NE(first_bin(bins), first_bin(bins + 1));
    const std::vector<double> density = PlotActions::_scatter3d_point_densities(x, flat, flat);
    EXPECT_EQ(density.front(), first_bin(bins));
    EXPECT_EQ(density.back(), density[n - 2]) << "the maximum lies in the last bin";
  }
}

// Compares the tested function with the slow count over every edge above. Exact equality is right
// here, because densities are whole numbers and one point in a wrong bin changes them.
TEST_F(Scatter3dTest, PointDensitiesMatchTheLiteralBinning) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> grid(0, 40);
  std::normal_distribution<double> spread(0.0, 1.0);
  // The three sizes lead to 8, 9 and 14 bins, so both the lower clamp and plain rounding are
  // covered.
  for (const std::size_t n : {20u, 700u, 3000u}) {
    SCOPED_TRACE(n);
    std::vector<double> x, y, z;
    for (std::size_t i = 0; i < n; ++i) {
      // Values on a coarse grid land on bin edges; far from zero the edges are coarse.
      x.push_back(grid(random) * 0.25);
      // Doubles near 1e15 are 0.125 apart, so computed edges get rounded to eighths. The order of
      // the arithmetic then decides which side of an edge a value falls on.
      y.push_back(1e15 + grid(random));
      z.push_back(spread(random));
    }
    EXPECT_EQ(PlotActions::_scatter3d_point_densities(x, y, z), literal_densities(x, y, z));
  }
}

// Samples 1 to 4 each have one bad coordinate and drop out in all modes. Sample 5 has good
// coordinates but an infinite C, so it goes missing only when C gives the colour.
TEST_F(Scatter3dTest, NonFiniteSamplesAreLeftOutInEveryMode) {
  put_channels({{"X", {0, NaN, 2, Inf, 4, 5, 6}},
                {"Y", {0, 1, -Inf, 3, 4, 5, 6}},
                {"Z", {0, 1, 2, 3, NaN, 5, 6}},
                {"C", {1, 1, 1, 1, 1, Inf, 2}}});
  const std::pair<std::string, std::vector<std::size_t>> modes[] = {
      {"None", {0, 5, 6}}, {"C", {0, 6}}, {"Density", {0, 5, 6}}};
  for (const auto& [colour, drawn] : modes) {
    SCOPED_TRACE(colour);
    choose_channels("X", "Y", "Z", colour);
    actions().refresh_scatter3d_plot();
    // The coloured modes reorder the samples, and this test asks which are drawn, not in what
    // order, so a sorted copy is compared.
    std::vector<std::size_t> sorted = w().scatter3d_sample_indices;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, drawn);
    ASSERT_TRUE(cloud());
    for (std::size_t k = 0; k < cloud()->size(); ++k) {
      EXPECT_TRUE(std::isfinite(cloud()->x[k]) && std::isfinite(cloud()->y[k]) &&
                  std::isfinite(cloud()->z[k]));
    }
    if (axes().colorbar()) {
      EXPECT_TRUE(std::isfinite(axes().colorbar()->vmin));
      EXPECT_TRUE(std::isfinite(axes().colorbar()->vmax));
    }
    for (int a = 0; a < 3; ++a) {
      // One infinite or NaN sample let into the fit would spoil the limits of its axis, and with
      // them the projection of every point.
      EXPECT_TRUE(std::isfinite(axes().lim(a).first) && std::isfinite(axes().lim(a).second));
    }
  }
}

TEST_F(Scatter3dTest, AnEmptyLogOrEverySampleFilteredDrawsNothing) {
  put_channels({{"X", {}}, {"Y", {}}, {"Z", {}}});
  choose_channels("X", "Y", "Z", "Density");
  actions().refresh_scatter3d_plot();
  EXPECT_TRUE(axes().point_sets().empty());
  EXPECT_FALSE(axes().colorbar());
  EXPECT_TRUE(w().scatter3d_sample_indices.empty());
  // The channels exist, though they hold no samples, so the axes carry their names and not the
  // general "X Channel" labels.
  EXPECT_EQ(axes().axis(0).label, "X");
  EXPECT_EQ(actions()._nearest_scatter3d_sample_index(0.0, 0.0), std::nullopt);

  put_channels({{"X", {1, 2}}, {"Y", {3, 4}}, {"Z", {5, 6}}, {"F", {0, 0}}});
  // This drawing has points, which the check of the kept limits below depends on: limits carry
  // over from a drawing with points and not from an empty one.
  actions().refresh_scatter3d_plot();
  filter_out_below(w(), "F", 1.0);
  axes().set_xlim(-7, 7);
  actions().refresh_scatter3d_plot();
  // The cursor is on sample 0, which has finite coordinates, yet no ring is expected either: with
  // an empty cloud nothing is drawn.
  EXPECT_TRUE(axes().point_sets().empty());
  EXPECT_EQ(axes().xlim(), Limits(-7, 7)) << "the previous drawing had points";
  EXPECT_EQ(axes().axis(2).label, "Z");
  w().settings["sample_filters"] = Json::array();
  actions().refresh_scatter3d_plot();
  EXPECT_EQ(axes().xlim(), Limits(1, 2)) << "after a drawing without points the limits fit the data";
}

// Follows one window through a chain of redraws, so the order of the steps matters: each
// expectation rests on the limits and angles left by the drawing before it.
TEST_F(Scatter3dTest, TheRotationSurvivesRedrawsAndTheZoomOnlyWhileTheChannelsStay) {
  put_channels({{"X", {1, 2, 3}}, {"X2", {100, 200, 300}}, {"Y", {3, 4, 5}}, {"Z", {5, 6, 9}}});
  choose_channels("X", "Y", "Z", "None");
  actions().refresh_scatter3d_plot();
  // A full copy, because the next refresh replaces the axes and the starting angles are compared
  // again at the end.
  const Axes3D fresh = axes();
  EXPECT_EQ(fresh.xlim(), Limits(1, 3));
  EXPECT_EQ(fresh.zlim(), Limits(5, 9));
  // As a rotation, a pan and a zoom leave them.
  const auto turn_and_zoom = [this] {
    axes().view_init(40, 10, 5);
    axes().set_xlim(1.5, 2.5);
    axes().set_ylim(0, 10);
    axes().set_zlim(-1, 1);
  };
  const auto expect_turned = [this] {
    EXPECT_EQ(axes().elevation(), 40);
    EXPECT_EQ(axes().azimuth(), 10);
    EXPECT_EQ(axes().roll(), 5);
  };
  turn_and_zoom();
  // The same channels in another colour, and spike removal switched on: the zoom stays.
  choose_channels("X", "Y", "Z", "Density");
  // The zoom belongs to the X, Y and Z channels. The colour mode changes what the cloud looks like
  // but not where its points lie, so limits set by hand remain valid.
  actions().refresh_scatter3d_plot();
  w().spike_filter_checkbox->setChecked(true);
  actions().refresh_scatter3d_plot();
  w().spike_filter_checkbox->setChecked(false);
  expect_turned();
  EXPECT_EQ(axes().xlim(), Limits(1.5, 2.5));
  EXPECT_EQ(axes().ylim(), Limits(0, 10));
  EXPECT_EQ(axes().zlim(), Limits(-1, 1));
  // Another X channel: the limits fit the new cloud again, the rotation stays.
  choose_channels("X2", "Y", "Z", "Density");
  actions().refresh_scatter3d_plot();
  expect_turned();
  // Keeping 1.5 to 2.5 here would leave all points of X2, which run from 100 to 300, out of view.
  EXPECT_EQ(axes().xlim(), Limits(100, 300));
  EXPECT_EQ(axes().ylim(), Limits(3, 5));
  EXPECT_EQ(axes().zlim(), Limits(5, 9));
  EXPECT_EQ(axes().axis(0).label, "X2");
  // Another log with the same channel names: fitted to it.
  turn_and_zoom();
  put_channels({{"X2", {-40, 0, 40}}, {"Y", {3, 4, 5}}, {"Z", {5, 6, 9}}});
  // The names match the previous drawing, so comparing names alone would keep the old zoom; the
  // changed log has to count as well.
  actions().refresh_scatter3d_plot();
  expect_turned();
  EXPECT_EQ(axes().xlim(), Limits(-40, 40));
  EXPECT_EQ(axes().ylim(), Limits(3, 5));
  put_channels({{"X", {1, 2, 3}}, {"X2", {100, 200, 300}}, {"Y", {3, 4, 5}}, {"Z", {5, 6, 9}}});
  actions().refresh_scatter3d_plot();
  // The angles are kept even without a log; the limits only with one.
  const std::optional<LogData> log = w().log_data;
  w().log_data.reset();
  // The axes drawn without a log still take over the turned angles, while the limits go back to
  // those of new axes.
  actions().refresh_scatter3d_plot();
  EXPECT_EQ(axes().elevation(), 40);
  EXPECT_EQ(axes().xlim(), Limits(0, 1)) << "the unset limits of new axes";
  w().log_data = log;
  actions().refresh_scatter3d_plot();
  // The drawing just before had no log, so this one starts again from the default angles and
  // fitted limits, although the same log is back.
  EXPECT_EQ(axes().elevation(), fresh.elevation());
  EXPECT_EQ(axes().azimuth(), fresh.azimuth());
  EXPECT_EQ(axes().roll(), 0.0);
  EXPECT_EQ(axes().xlim(), Limits(100, 300));
}

TEST_F(Scatter3dTest, AFilterMaskOfAnotherLengthIsIgnored) {
  put_channels({{"X", {1, 2, 3}}, {"Y", {1, 2, 3}}, {"Z", {1, 2, 3}}});
  // Now there are two times for three values per channel. The filter on X at 100 would drop every
  // sample if it were applied, so three drawn samples show that its mask was left aside.
  w().log_data->time.pop_back();
  filter_out_below(w(), "X", 100.0);
  choose_channels("X", "Y", "Z", "None");
  actions().refresh_scatter3d_plot();
  EXPECT_THAT(w().scatter3d_sample_indices, ElementsAre(0, 1, 2));
}

TEST_F(Scatter3dTest, ARebuildWhileAnotherTabShowsDrawsWhatTheShownTabWould) {
  // The cursor sample is filtered out and lies beyond the cloud: the ring widens the fitted limits.
  put_channels({{"X", {50, 1, 2, 3, 2}},
                {"Y", {-9, 3, 4, 6, 4}},
                {"Z", {0.5, 5, 6, 8, 6}},
                {"C", {0, 3, 1, 2, 1}},
                {"F", {0, 1, 1, 1, 1}}});
  filter_out_below(w(), "F", 0.5);
  for (const std::string colour : {"None", "C", "Density"}) {
    // A first drawing, one that keeps its view, then a pick and a wheel step right after.
    struct Seen {
      // Members are filled in this order by the braces in the lambda, which are evaluated left to
      // right.
      Drawing first, again;
      std::optional<std::size_t> pick;
      Drawing zoomed;
    };
    // Each run begins with a drawing whose X channel is missing. That empties the plot, so the
    // next one fits its limits afresh and doesn't inherit the wheel zoom of the run before.
    const auto draw = [&](int tab) {
      w().plot_tabs->setCurrentIndex(tab);
      choose_channels("Missing", "Y", "Z", colour);
      actions().refresh_scatter3d_plot();
      choose_channels("X", "Y", "Z", colour);
      actions().refresh_scatter3d_plot();
      // Taken before the next refresh, as it would otherwise describe the second drawing.
      const Drawing first(w());
      actions().refresh_scatter3d_plot();
      const Drawing again(w());
      const std::optional<std::size_t> pick = actions()._nearest_scatter3d_sample_index(0.3, -0.2);
      actions().zoom_scatter3d("up");
      return Seen{first, again, pick, Drawing(w())};
    };
    const Seen shown = draw(SCATTER3D_TAB);
    ASSERT_EQ(shown.first.indices.size(), 4u);
    // The cloud alone spans 1 to 3 in X. The upper limit of 50 comes from the ring at the
    // filtered-out cursor sample.
    EXPECT_EQ(shown.first.limits[0], Limits(1, 50));
    // Without this, two missing picks would compare equal further down and hide a failure.
    ASSERT_TRUE(shown.pick);
    for (const int tab : {0, 1}) {
      SCOPED_TRACE(colour + " on tab " + std::to_string(tab));
      const Seen hidden = draw(tab);
      EXPECT_TRUE(hidden.first == shown.first);
      // Repeats part of the comparison above, because a failure here prints the indices, while the
      // line above can report no more than false.
      EXPECT_EQ(hidden.first.indices, shown.first.indices);
      EXPECT_TRUE(hidden.again == shown.again);
      EXPECT_EQ(hidden.pick, shown.pick);
      EXPECT_TRUE(hidden.zoomed == shown.zoomed);
      EXPECT_EQ(hidden.zoomed.limits, shown.zoomed.limits);
    }
  }
}

// Guards against a redraw that reuses too much: every input is changed in turn, and each change
// must show in the next drawing.
TEST_F(Scatter3dTest, ARebuildFromOtherInputsDrawsThemAndFromTheSameInputsTheSameCloud) {
  put_channels({{"X", {0, 1, 2, 3}}, {"Y", {3, 0, 2, 1}}, {"Z", {1, 3, 0, 2}}, {"F", {1, 1, 1, 1}}});
  choose_channels("X", "Y", "Z", "Density");
  actions().refresh_scatter3d_plot();
  const Drawing first(w());
  {
    // Someone still holds the replaced axes: it keeps what it showed.
    const std::shared_ptr<Axes3D> held = w().scatter3d_axes;
    actions().refresh_scatter3d_plot();
    // The replaced axes must still own their points and colours, so a redraw can't move or
    // overwrite those arrays while someone else holds the axes.
    EXPECT_EQ(held->point_sets().front().x, first.points.front()[0]);
    EXPECT_EQ(held->point_sets().front().colors, first.colors.front());
    EXPECT_TRUE(Drawing(w()) == first);
  }
  // The extra holder is gone by now, so this covers the same redraw with the old axes no longer
  // kept alive by the test.
  actions().refresh_scatter3d_plot();
  EXPECT_TRUE(Drawing(w()) == first);

  // Samples replaced in place, other filters, another colour mode, the cursor moved.
  w().log_data->channels.set("X", std::vector<double>{7, 1, 2, 3});
  actions().refresh_scatter3d_plot();
  EXPECT_THAT(axes().point_sets().front().x, ::testing::UnorderedElementsAre(7, 1, 2, 3));
  filter_out_below(w(), "X", 2);
  actions().refresh_scatter3d_plot();
  // Sample 1 has X = 1 and goes; sample 2 has X = 2, exactly the limit, and stays.
  EXPECT_THAT(w().scatter3d_sample_indices, ::testing::UnorderedElementsAre(0, 2, 3));
  choose_channels("X", "Y", "Z", "None");
  actions().refresh_scatter3d_plot();
  EXPECT_THAT(w().scatter3d_sample_indices, ElementsAre(0, 2, 3));
  EXPECT_TRUE(axes().point_sets().front().colors.empty());
  EXPECT_FALSE(axes().colorbar());
  w().cursor_index = 3;
  actions().refresh_scatter3d_plot();
  EXPECT_THAT(axes().point_sets().back().x, ElementsAre(3)) << "the ring follows the cursor";
  // Axes put back from an older drawing are not taken for the last one.
  const std::shared_ptr<Axes3D> older = w().scatter3d_axes;
  actions().refresh_scatter3d_plot();
  // The window now holds axes that are not those of the latest refresh. With the filters cleared,
  // the next drawing must contain all four samples and not the three shown by either earlier
  // drawing.
  w().scatter3d_axes = older;
  w().settings["sample_filters"] = Json::array();
  actions().refresh_scatter3d_plot();
  EXPECT_THAT(w().scatter3d_sample_indices, ElementsAre(0, 1, 2, 3));
}

// Points spread in all three axes, so that no two project to one place in the views below.
class Scatter3dPickTest : public Scatter3dTest {
 protected:
  // The base class must run first, since it makes the window and shows the tab that the rest
  // relies on.
  void SetUp() override {
    Scatter3dTest::SetUp();
    put_channels({{"X", {0, 1, 2, 3, 4, 5}}, {"Y", {5, 1, 4, 0, 3, 2}}, {"Z", {2, 5, 0, 4, 1, 3}}});
    choose_channels("X", "Y", "Z", "None");
    actions().refresh_scatter3d_plot();
  }

  // The pick as the user sees it: the first drawn point nearest on screen, or none.
  std::optional<std::size_t> expected_pick(double x, double y) {
    // Needs a drawn cloud, as cloud() gives a null pointer when there are no point sets.
    const PointSet& c = *cloud();
    const QPointF click = axes().view_to_pixel(QPointF(x, y));
    std::optional<std::size_t> best;
    double best_distance = INFINITY;
    for (std::size_t k = 0; k < c.size(); ++k) {
      const ViewPoint p = axes().project(c.x[k], c.y[k], c.z[k]);
      const QPointF on_screen = axes().view_to_pixel(QPointF(p.x, p.y));
      const double distance = std::hypot(on_screen.x() - click.x(), on_screen.y() - click.y());
      // The strict comparison keeps the earliest drawn point when distances tie, and points
      // outside the limits never compete, however near they are.
      if (p.inside && distance < best_distance) {
        best_distance = distance;
        // k is a position in the drawing; the index list turns it into the log sample that a pick
        // reports.
        best = w().scatter3d_sample_indices[k];
      }
    }
    return best;
  }
};

TEST_F(Scatter3dPickTest, AClickPicksTheNearestPointInEveryView) {
  const std::array<double, 3> views[] = {{30, -60, 0}, {90, -90, 0}, {0, 0, 0}, {25, 140, 30}};
  for (const auto& [elevation, azimuth, roll] : views) {
    SCOPED_TRACE(::testing::Message() << elevation << " " << azimuth << " " << roll);
    axes().view_init(elevation, azimuth, roll);
    for (std::size_t k = 0; k < cloud()->size(); ++k) {
      const ViewPoint p = axes().project(cloud()->x[k], cloud()->y[k], cloud()->z[k]);
      // The click is slightly off the point in both directions, so the pick has to find the
      // nearest point and can't rely on an exact hit.
      EXPECT_EQ(actions()._nearest_scatter3d_sample_index(p.x + 1e-3, p.y - 1e-3),
                w().scatter3d_sample_indices[k]);
    }
    // There is no greatest distance.
    for (const auto& [x, y] : {std::pair{5.0, 5.0}, {-40.0, 3.0}, {0.2, -100.0}})
      EXPECT_EQ(actions()._nearest_scatter3d_sample_index(x, y), expected_pick(x, y));
  }
}

TEST_F(Scatter3dPickTest, TheWidthsOfTheLimitsDoNotWeighTheOffsets) {
  // From above with X limits ten times as wide as Y's: view x follows X, view y follows Y.
  const auto look = [this] {
    axes().view_init(90, -90, 0);
    axes().set_xlim(0, 10);
    axes().set_ylim(0, 1);
    axes().set_zlim(-1, 1);
  };
  look();
  // View units per data unit along X, and below along Y. Dividing a wanted view offset by these
  // gives the data offset that produces it.
  const double kx = axes().project(1, 0, 0).x - axes().project(0, 0, 0).x;
  const double ky = axes().project(0, 1, 0).y - axes().project(0, 0, 0).y;
  const ViewPoint click = axes().project(5, 0.5, 0);
  const double e = 0.01;
  // Point 0 lies to the right of the click, point 1 above it; the nearer one wins.
  struct Case {
    double right, up;
    std::size_t winner;
  };
  for (const Case c : {Case{2 * e, 1.5 * e, 1}, Case{1.5 * e, 2 * e, 0}, Case{10 * e, 9.9 * e, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.right << " right, " << c.up << " up");
    // Point 0 is moved along X only and point 1 along Y only. In the first case they end up 0.02
    // to the right and 0.015 above the click, so point 1 is nearer.
    put_channels({{"X", {5 + c.right / kx, 5}}, {"Y", {0.5, 0.5 + c.up / ky}}, {"Z", {0, 0}}});
    actions().refresh_scatter3d_plot();
    // The new log makes the refresh fit the limits to its two points, so the limits under which
    // kx, ky and the click were computed have to be set again.
    look();
    EXPECT_EQ(actions()._nearest_scatter3d_sample_index(click.x, click.y), c.winner);
  }
}

TEST_F(Scatter3dPickTest, PointsOutsideTheLimitsAreNotPicked) {
  axes().view_init(90, -90, 0);
  // X from 0 to 2.5 leaves the samples with X 3, 4 and 5 outside, undrawn.
  axes().set_xlim(0, 2.5);
  // This is exactly where sample 4 lies. A pick that forgot the limits would return it at distance
  // 0.
  const ViewPoint outside = axes().project(4, 3, 1);
  ASSERT_FALSE(outside.inside);
  const std::optional<std::size_t> picked = actions()._nearest_scatter3d_sample_index(outside.x, outside.y);
  ASSERT_TRUE(picked);
  EXPECT_LE(*picked, 2u);
  EXPECT_EQ(picked, expected_pick(outside.x, outside.y));
  // Nothing inside: no pick, the cursor stays.
  w().cursor_index = 4;
  axes().set_xlim(100, 200);
  EXPECT_EQ(actions()._nearest_scatter3d_sample_index(outside.x, outside.y), std::nullopt);
  const std::shared_ptr<Axes3D> before = w().scatter3d_axes;
  actions().select_nearest_scatter3d_point(outside.x, outside.y);
  // A pick that finds nothing must neither move the cursor nor cause a redraw; the unchanged axes
  // pointer shows the latter.
  EXPECT_EQ(w().cursor_index, 4);
  EXPECT_EQ(w().scatter3d_axes, before);
}

TEST_F(Scatter3dPickTest, AManyPointPickAgreesWithTheScoreOverEveryPoint) {
  // Enough points to be shared out among threads; a coarse grid gives ties across the shares.
  std::mt19937 random(5);
  // Seven values per axis make 343 places for 200000 points, so hundreds of samples share each
  // place. The answer must be the first drawn of them, whichever share of the work finds it.
  std::uniform_int_distribution<int> grid(0, 6);
  std::vector<double> x, y, z;
  for (int i = 0; i < 200000; ++i) {
    x.push_back(grid(random));
    y.push_back(grid(random) * 10.0);
    z.push_back(grid(random));
  }
  put_channels({{"X", x}, {"Y", y}, {"Z", z}});
  actions().refresh_scatter3d_plot();
  axes().view_init(35, -50, 10);
  std::uniform_real_distribution<double> click(-1.0, 1.0);
  for (int k = 0; k < 6; ++k) {
    const double cx = click(random), cy = click(random);
    EXPECT_EQ(actions()._nearest_scatter3d_sample_index(cx, cy), expected_pick(cx, cy));
  }
}

// Samples 1 and 3 have the same coordinates. Plain mode draws in sample order, so 1 comes first.
// Colouring by C draws sample 3 (value 2) before sample 1 (value 5), so the winner changes with
// the mode.
TEST_F(Scatter3dTest, AtOneProjectedPlaceTheFirstDrawnPointWins) {
  put_channels({{"X", {0, 1, 9, 1}}, {"Y", {0, 1, 9, 1}}, {"Z", {0, 1, 9, 1}}, {"C", {0, 5, 9, 2}}});
  for (const auto& [colour, winner] : {std::pair{"None", 1u}, {"C", 3u}}) {
    SCOPED_TRACE(colour);
    choose_channels("X", "Y", "Z", colour);
    actions().refresh_scatter3d_plot();
    const ViewPoint p = axes().project(1, 1, 1);
    EXPECT_EQ(actions()._nearest_scatter3d_sample_index(p.x, p.y), winner);
  }
}

TEST_F(Scatter3dTest, APickWithNothingDrawnLeavesEverythingAsItIs) {
  choose_channels("X", "Y", "Z", "None");
  actions().refresh_scatter3d_plot();
  // Kept alive so that pointer equality after the pick means the same axes and not a new object at
  // the same address.
  std::shared_ptr<Axes3D> before = w().scatter3d_axes;
  actions().select_nearest_scatter3d_point(0.0, 0.0);
  EXPECT_EQ(w().scatter3d_axes, before) << "no log";

  put_channels({{"X", {1, 2}}, {"Y", {1, 2}}, {"Z", {1, 2}}});
  w().cursor_index = 1;
  filter_out_below(w(), "X", 5);
  actions().refresh_scatter3d_plot();
  before = w().scatter3d_axes;
  actions().select_nearest_scatter3d_point(0.0, 0.0);
  EXPECT_EQ(w().scatter3d_axes, before) << "every sample filtered out";
  EXPECT_EQ(w().cursor_index, 1);

  w().settings["sample_filters"] = Json::array();
  actions().refresh_scatter3d_plot();
  before = w().scatter3d_axes;
  actions().select_nearest_scatter3d_point(0.0, 0.0);
  EXPECT_NE(w().scatter3d_axes, before) << "a pick redraws";
}

// One step up multiplies each width by 0.8 about its middle. X from 1000 to 5000 has middle 3000
// and half-width 2000, which becomes 1600, so the limits are 1400 and 4600.
TEST_F(Scatter3dTest, WheelStepsScaleEveryRangeAboutItsMiddle) {
  put_channels({{"X", {1000, 5000}}, {"Y", {0, 100}}, {"Z", {-1, 1}}});
  choose_channels("X", "Y", "Z", "None");
  actions().refresh_scatter3d_plot();
  actions().zoom_scatter3d("up");
  EXPECT_EQ(axes().xlim(), Limits(1400, 4600));
  EXPECT_EQ(axes().ylim(), Limits(10, 90));
  EXPECT_EQ(axes().zlim(), Limits(-0.8, 0.8));
  actions().zoom_scatter3d("up");
  EXPECT_DOUBLE_EQ(axes().xlim().second - axes().xlim().first, 4000 * 0.64);
  EXPECT_DOUBLE_EQ(axes().xlim().first + axes().xlim().second, 6000);
  // A step down divides by 0.8, so it exactly undoes a step up: 2560 becomes 3200 again. The
  // comparison allows for rounding.
  actions().zoom_scatter3d("down");
  EXPECT_DOUBLE_EQ(axes().xlim().first, 1400);
  EXPECT_DOUBLE_EQ(axes().xlim().second, 4600);
  // Any direction other than "up" tried here widens the range: Y goes from 10 to 90 back to 0 to
  // 100.
  actions().zoom_scatter3d("sideways");
  EXPECT_DOUBLE_EQ(axes().ylim().first, 0);
  EXPECT_DOUBLE_EQ(axes().ylim().second, 100);
  const Limits zoomed = axes().xlim();
  // The zoom survives a redraw of a drawing with points; angles are untouched.
  actions().refresh_scatter3d_plot();
  EXPECT_EQ(axes().xlim(), zoomed);

  // Without points the empty axes still scale.
  w().log_data.reset();
  actions().refresh_scatter3d_plot();
  const Limits empty = axes().xlim();
  actions().zoom_scatter3d("up");
  EXPECT_DOUBLE_EQ(axes().xlim().second - axes().xlim().first, (empty.second - empty.first) * 0.8);
}

// Sample 0 alone is drawn: sample 1 has a NaN, 2 is filtered out and 3 is infinite. The ring
// depends on the cursor sample's own coordinates and not on the filter, so it also appears for
// sample 2.
TEST_F(Scatter3dTest, TheRingMarksTheCursorSampleWhenItHasAPlace) {
  put_channels({{"X", {1, 2, 3, 4}}, {"Y", {1, NaN, 3, 4}}, {"Z", {1, 2, 3, Inf}}, {"F", {1, 1, 0, 1}}});
  filter_out_below(w(), "F", 0.5);
  choose_channels("X", "Y", "Z", "None");
  struct Case {
    std::int64_t cursor;
    bool ring;
  };
  // NaN and infinite coordinates have no place; 4 lies beyond the log.
  for (const Case& c :
       {Case{0, true}, Case{1, false}, Case{2, true}, Case{3, false}, Case{4, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.cursor);
    w().cursor_index = c.cursor;
    actions().refresh_scatter3d_plot();
    EXPECT_THAT(w().scatter3d_sample_indices, ElementsAre(0));
    ASSERT_EQ(axes().point_sets().size(), c.ring ? 2u : 1u);
    if (c.ring) {
      // X is the sample index plus one, so this checks that the ring sits on the cursor sample and
      // not on the drawn one.
      EXPECT_EQ(axes().point_sets()[1].x.front(), c.cursor + 1.0) << "filtered out, still ringed";
    }
  }
}

// A 0.72 blend of a colour over the near-white background.
void expect_blend(QRgb pixel, QRgb colour) {
  for (auto [got, want] : {std::pair{qRed(pixel), qRed(colour)},
                           {qGreen(pixel), qGreen(colour)},
                           {qBlue(pixel), qBlue(colour)}}) {
    // 0.72 is the cloud's alpha and 255 stands in for the background. For #1f77b4 the red part is
    // 0.72 * 31 + 0.28 * 255, about 94. The tolerance of 10 covers rounding and a background that
    // isn't pure white.
    EXPECT_NEAR(got, 0.72 * want + 0.28 * 255, 10);
  }
}

TEST_F(Scatter3dTest, ARenderedPointShowsItsColour) {
  // Two points inside the box, away from its edges; two more at its corners.
  const std::vector<double> colour_values = {0, 1, 0.5, 0.5};
  // The corner samples stretch the limits to 0 and 4, which keeps the two tested points well
  // inside. Their colour value of 0.5 leaves the range at 0 to 1, so a sample's C is also its
  // position in the colour map.
  put_channels(
      {{"X", {1.3, 2.7, 0, 4}}, {"Y", {1.1, 2.9, 0, 4}}, {"Z", {1.2, 2.8, 0, 4}}, {"C", colour_values}});
  w().cursor_index = 9;  // no ring over the points
  const QSize size(640, 420);
  for (const std::string colour : {"None", "C"}) {
    SCOPED_TRACE(colour);
    choose_channels("X", "Y", "Z", colour);
    actions().refresh_scatter3d_plot();
    // The size has to match the rendered image, or view_to_pixel would give positions for another
    // canvas and the wrong pixels would be read.
    axes().set_canvas_size(size);
    const QImage image = axes().render_image(size);
    for (std::size_t k = 0; k < cloud()->size(); ++k) {
      // Colouring by C reorders the cloud to samples 0, 2, 3, 1, so the expected colour must be
      // looked up by sample and not by k.
      const std::size_t sample = w().scatter3d_sample_indices[k];
      if (sample > 1) continue;
      const ViewPoint v = axes().project(cloud()->x[k], cloud()->y[k], cloud()->z[k]);
      const QPointF at = axes().view_to_pixel(QPointF(v.x, v.y));
      // The cast cuts off the fraction and so selects the pixel that contains the point's centre.
      const QRgb pixel = image.pixel(static_cast<int>(at.x()), static_cast<int>(at.y()));
      expect_blend(pixel,
                   colour == "None" ? QColor("#1f77b4").rgb() : turbo_colormap().at(colour_values[sample]));
    }
  }
}

}  // namespace
}  // namespace tracemill::testing
