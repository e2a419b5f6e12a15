/*
 * Pins the program's identity constants and checks that its data files are found through the path
 * helpers. The metadata test compares plain values, while the other looks at the disk, so it
 * passes only when the test executable lies in the configured build directory with the data files
 * beside it.
 */
#include "app/version.h"

#include "app/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tracemill {
namespace {

TEST(Version, MetadataListsTheTenConstantsInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"name", "tracemill"},
      {"display_name", "tracemill"},
      {"description", std::string(APP_DESCRIPTION)},
      {"organization", "tracemill"},
      {"version", "0.1.0"},
      {"author", "the tracemill developers"},
      {"copyright", "Copyright \u00A9 2026 the tracemill developers"},
      {"license_name", "GNU General Public License v3.0 or later"},
      {"license_spdx", "GPL-3.0-or-later"},
      {"license_url", "LICENSE"},
  };
  // Vector equality covers length, order and both strings of each pair, so an added or moved entry
  // fails as well.
  EXPECT_EQ(metadata(), expected);
  EXPECT_EQ(COPYRIGHT, "Copyright \u00A9 2026 the tracemill developers");
  EXPECT_FALSE(APP_DESCRIPTION.empty());
  EXPECT_EQ(ORGANIZATION_NAME, APP_NAME);
}

TEST(Version, DataFilesLieBesideTheExecutable) {
  namespace fs = std::filesystem;
  EXPECT_TRUE(fs::equivalent(executable_dir(), fs::path(TRACEMILL_BUILD_DIR)));
  EXPECT_TRUE(fs::is_regular_file(resource_path("afr_target_standard.json")));
  EXPECT_TRUE(fs::is_regular_file(resource_path("ecm_definitions.json")));
  EXPECT_TRUE(fs::is_directory(executable_dir() / "docu"));
  EXPECT_TRUE(fs::is_regular_file(executable_dir() / std::string(LICENSE_URL)));
}

}  // namespace
}  // namespace tracemill
