// The user's settings between runs: defaults, the native per-user store, the
// override file named by CORVANTA_SETTINGS and the legacy settings file.
#pragma once

#include "app/json.h"

#include <QVariant>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QSettings;

namespace tracemill {

// The eleven default keys in their fixed order; never changed at run time.
extern const Json DEFAULT_SETTINGS;

// A fresh dictionary on every call; never fails because of stored data. A
// settings file that is there but cannot be read is moved aside first, so no
// save writes over it; `notice` then receives the text that tells the user.
Json load_settings(std::string* notice = nullptr);

// Persists the whole dictionary; a failed write throws IoError and keeps the old file.
void save_settings(const Json& settings);

// The override file when CORVANTA_SETTINGS is in force, else the native store's file.
std::filesystem::path settings_path();

std::optional<std::filesystem::path> _settings_override_path();
std::unique_ptr<QSettings> _qt_settings();
std::filesystem::path _legacy_json_settings_path();
Json _decode_qsettings_value(const QVariant& value);
Json _load_legacy_json_settings();

}  // namespace tracemill
