/*
 * Lists the places a help folder may lie and picks the first that is a directory; filesystem
 * errors land in error codes, so a failed lookup just moves on.
 */
#include "app/gui/help.h"

#include <system_error>

namespace tracemill {

std::vector<std::filesystem::path> documentation_dir_candidates(
    const std::filesystem::path& executable_dir, const std::filesystem::path& window_source_file,
    const std::filesystem::path& current_dir) {
  std::error_code ec;
  std::filesystem::path source = std::filesystem::weakly_canonical(window_source_file, ec);
  // A failed call returns an empty path, so the source path is made absolute instead.
  if (ec) source = std::filesystem::absolute(window_source_file, ec);
  // Three levels above the source file's folder: the folder beside the one that holds app/.
  std::filesystem::path tree = source.parent_path().parent_path().parent_path().parent_path();
  // For /a/b/app/gui/w.cpp the tree is /a, which gives /a/docu.
  return {executable_dir / "docu", tree / "docu", current_dir / "docu"};
}

std::filesystem::path first_existing_dir(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return candidates.empty() ? std::filesystem::path() : candidates.front();
}

}  // namespace tracemill
