/*
 * Exercises the named-channel container and the sharing of equal sample vectors. The map tests
 * take one object through set, erase, clear and copying, watching order, lookup results and
 * pointer identity. The last test compares the pointers that shared_copy hands out as its input
 * changes.
 */
#include "app/channel_map.h"

#include "app/errors.h"

#include <gtest/gtest.h>

#include <limits>

namespace tracemill {
namespace {

TEST(ChannelMap, KeepsInsertionOrderAcrossReplaceAndErase) {
  ChannelMap m;
  m.set("RPM", Samples{1, 2});
  m.set("Load", Samples{3, 4});
  m.set("TPS", Samples{5, 6});
  m.set("RPM", Samples{7, 8});  // in place
  EXPECT_EQ(m.names(), (std::vector<std::string>{"RPM", "Load", "TPS"}));
  EXPECT_EQ(m.at("RPM"), (Samples{7, 8}));
  EXPECT_TRUE(m.erase("Load"));
  EXPECT_FALSE(m.erase("Load"));
  EXPECT_EQ(m.names(), (std::vector<std::string>{"RPM", "TPS"}));
  // The index still finds channels that moved up.
  EXPECT_EQ(m.at("TPS"), (Samples{5, 6}));
  // A name set again after its erase goes to the end, not back to its old middle place.
  m.set("Load", Samples{9});
  EXPECT_EQ(m.names().back(), "Load");
  EXPECT_EQ(m.size(), 3u);
}

TEST(ChannelMap, MissingChannelsAndSharing) {
  ChannelMap m;
  EXPECT_THROW(m.at("x"), LookupError);
  EXPECT_EQ(m.find("x"), nullptr);
  EXPECT_EQ(m.shared("x"), nullptr);
  auto shared = std::make_shared<const Samples>(Samples{1.5});
  m.set("x", shared);
  EXPECT_EQ(m.shared("x").get(), shared.get());  // not copied
  ChannelMap copy = m;
  EXPECT_EQ(copy.find("x"), shared.get());
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(m.contains("x"));
  EXPECT_TRUE(copy.contains("x"));
}

// One copy for equal numbers (to the bit) while a copy is held, a copy of its own otherwise.
TEST(ChannelMap, SharedCopiesOfTheSameNumbersAreOne) {
  // The NaN matters: it compares unequal to itself, so a plain == on the numbers would miss the
  // held copy, while a comparison of bits finds it.
  Samples time{0.0, 0.02, std::numeric_limits<double>::quiet_NaN(), 0.06};
  SharedSamples first = shared_copy(time);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->data(), time.data());
  EXPECT_TRUE(same_samples(*first, time));
  EXPECT_EQ(shared_copy(Samples(time)), first);
  time[1] = -0.0;
  const SharedSamples other = shared_copy(time);
  EXPECT_NE(other, first);
  EXPECT_TRUE(same_samples(*other, time));
  EXPECT_EQ(first->at(1), 0.02) << "the first copy is left as it was";
}

}  // namespace
}  // namespace tracemill
