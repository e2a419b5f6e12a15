// Finding the folder of the help pages.
#pragma once

#include <filesystem>
#include <vector>

namespace tracemill {

// The places a help folder may lie, in the order they are tried: beside the
// executable, next to the source tree that holds `window_source_file`, and in
// the current folder.
std::vector<std::filesystem::path> documentation_dir_candidates(
    const std::filesystem::path& executable_dir, const std::filesystem::path& window_source_file,
    const std::filesystem::path& current_dir);

// The first candidate that exists as a folder, else the first candidate.
std::filesystem::path first_existing_dir(const std::vector<std::filesystem::path>& candidates);

}  // namespace tracemill
