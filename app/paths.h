// Where the program finds the data files that lie beside its executable.
#pragma once

#include <filesystem>
#include <string_view>

namespace tracemill {

// The folder of the running executable.
std::filesystem::path executable_dir();

// <executable folder>/app/resources
std::filesystem::path resource_dir();

// A file in the resource folder.
std::filesystem::path resource_path(std::string_view name);

}  // namespace tracemill
