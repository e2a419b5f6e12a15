/*
 * Builds resource paths from the target of the /proc/self/exe link, or from the working directory
 * when that link cannot be read.
 */
#include "app/paths.h"

#include <system_error>

namespace tracemill {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

std::filesystem::path resource_dir() { return executable_dir() / "app" / "resources"; }

std::filesystem::path resource_path(std::string_view name) {
  // An absolute `name` would replace the folder.
  return resource_dir() / std::filesystem::path(name);
}

}  // namespace tracemill
