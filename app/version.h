// Product metadata, read by the start-up, the settings store, the window and packaging.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracemill {

inline constexpr std::string_view APP_NAME = "tracemill";
inline constexpr std::string_view APP_DISPLAY_NAME = "tracemill";
inline constexpr std::string_view APP_DESCRIPTION =
    "Log viewer and fuel-map tuner for motorcycle engine control modules";
inline constexpr std::string_view ORGANIZATION_NAME = APP_NAME;
inline constexpr std::string_view VERSION = "0.1.0";
inline constexpr std::string_view AUTHOR = "the tracemill developers";
inline constexpr std::string_view COPYRIGHT_YEAR = "2026";
// "Copyright © <year> <author>", composed once at start-up.
extern const std::string COPYRIGHT;
inline constexpr std::string_view LICENSE_NAME = "GNU General Public License v3.0 or later";
inline constexpr std::string_view LICENSE_SPDX = "GPL-3.0-or-later";
inline constexpr std::string_view LICENSE_URL = "LICENSE";

// The ten metadata texts, in order: name, display_name, description,
// organization, version, author, copyright, license_name, license_spdx, license_url.
std::vector<std::pair<std::string, std::string>> metadata();

}  // namespace tracemill
