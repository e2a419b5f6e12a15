// Replays every seed and every kept finding of each fuzz target once, so a
// finding stays mended: one test per target, one failure per input that
// throws anything but the program's own error kinds (sanitizer reports stop
// the program, as they do under the fuzzer).
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;
using tracemill::fuzz::Target;

const fs::path FUZZ_DIR = TRACEMILL_FUZZ_DIR;

// Paths under fuzz/regressions/ whose mend lives on another branch.
std::set<std::string> pending() {
  // Only the first word of a line is kept, so a note may follow the path. Blank lines and lines
  // whose first word starts with # add nothing, and without the file the set is empty.
  std::set<std::string> paths;
  std::ifstream in(FUZZ_DIR / "regressions" / "PENDING");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string path;
    if (words >> path && path[0] != '#') paths.insert(path);
  }
  return paths;
}

std::vector<fs::path> inputs(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A target without this folder gets an empty list; the error_code overload keeps a failed check
  // from throwing.
  if (!fs::is_directory(dir, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Directory iteration has no specified order, so sorting keeps the replay order the same from
  // run to run.
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Calls the entry directly: the replay form of the target macro adds no wrapper, so the program's
// own errors arrive here and are dropped. ADD_FAILURE does not end the test, so the inputs after a
// failing one still run.
void run_one(const Target& target, const std::string& bytes, const std::string& label) {
  SCOPED_TRACE(label);
  try {
    target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  } catch (const tracemill::Error&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "foreign exception " << typeid(e).name() << ": " << e.what();
  } catch (...) {
    ADD_FAILURE() << "an exception of no std::exception kind";
  }
}

class Replay : public testing::Test {
 public:
  explicit Replay(Target target) : target_(target) {}
  void TestBody() override {
    const std::vector<fs::path> seeds = inputs(FUZZ_DIR / "corpus" / target_.name);
    EXPECT_FALSE(seeds.empty()) << "no seeds in fuzz/corpus/" << target_.name;
    run_one(target_, std::string(), "the empty input");
    for (const fs::path& seed : seeds) run_one(target_, read_bytes(seed), seed.string());
    const fs::path kept_dir = FUZZ_DIR / "regressions";
    const std::set<std::string> skipped = pending();
    for (const fs::path& kept : inputs(kept_dir / target_.name)) {
      // PENDING entries must match this form: relative to the regressions folder, with forward
      // slashes, such as "json/name" for a file kept for the json target.
      if (skipped.count(fs::relative(kept, kept_dir).generic_string())) continue;
      run_one(target_, read_bytes(kept), kept.string());
    }
  }

 private:
  Target target_;
};

// An entry that names no file would skip nothing and go unnoticed, so it fails here.
TEST(FuzzReplay, PendingInputsExist) {
  for (const std::string& path : pending())
    EXPECT_TRUE(fs::is_regular_file(FUZZ_DIR / "regressions" / path))
        << "fuzz/regressions/PENDING names " << path;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The list is already full: each target's static Registration added its entry before main began.
  for (const Target& target : tracemill::fuzz::targets()) {
    // The factory copies the target, since it runs later, inside RUN_ALL_TESTS.
    testing::RegisterTest("FuzzReplay", target.name, nullptr, nullptr, __FILE__, __LINE__,
                          [target]() -> testing::Test* { return new Replay(target); });
  }
  return RUN_ALL_TESTS();
}
