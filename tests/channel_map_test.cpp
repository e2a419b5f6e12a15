#include "app/channel_map.h"

#include "app/errors.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tracemill
