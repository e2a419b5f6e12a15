// Every file the program writes (map files, AFR target maps, the settings file)
// goes through here, so that no failure of any kind leaves a damaged file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tracemill {

// Replaces the file at `path` with `bytes` through a temporary file beside it,
// creating the missing folders above it first when `create_folders` is set.
// Throws IoError "Could not write <what> <path>: <the system's reason>" and
// leaves an existing file whole when not every byte reached the disk; refuses
// a target that exists and is not a regular file (a folder, a pipe, a device).
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, std::string_view what,
                           bool create_folders = false);

// "it is a folder" or "it is not a regular file" for a path that exists and is
// neither (writing would replace a pipe or device, reading one would wait);
// empty for a regular file or none at all.
std::string why_not_a_regular_file(const std::filesystem::path& path);

}  // namespace tracemill
