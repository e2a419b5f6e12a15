#include "app/settings.h"

#include "app/atomic_write.h"
#include "app/errors.h"
#include "app/text.h"
#include "app/version.h"
#include "app/wideband.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace tracemill {

namespace {

QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

Json make_default_settings() {
  // The wideband record owns its defaults; the stored form is its mapping.
  Json wideband = WidebandSettings{}.to_mapping();

  Json scatter3d = Json::object();
  scatter3d["x"] = "RPM";
  scatter3d["y"] = "Load";
  scatter3d["z"] = "TPS 10Bit";
  scatter3d["color"] = "Density";

  Json histogram = Json::object();
  histogram["x"] = "RPM";
  histogram["y"] = "Load";
  histogram["value"] = "Hit count";
  histogram["method"] = "Count";
  histogram["x_bins"] = 40;
  histogram["y_bins"] = 40;

  Json neutral = Json::object();
  neutral["Accel Corr."] = 0.0;
  neutral["WUE"] = 100.0;

  Json fuel = Json::object();
  fuel["source_channel"] = "EGO Corr.";
  fuel["o2_switch_voltage"] = 0.5;
  fuel["o2_lean_voltage"] = 0.35;
  fuel["o2_rich_voltage"] = 0.65;
  fuel["neutral_enrichment_value"] = 0.0;
  fuel["excluded_correction_channels"] = Json::array({"Accel Corr.", "WUE"});
  fuel["neutral_enrichment_values"] = neutral;
  fuel["correction_epsilon"] = 0.0;
  fuel["ecu_update_period_s"] = 0.2;
  fuel["expected_ego_step_factor"] = 0.013;
  fuel["controller_bias"] = 0.0;
  fuel["crossed_bias"] = 0.0;
  fuel["idle_delay_s"] = 0.9;
  fuel["cruise_delay_s"] = 0.6;
  fuel["high_rpm_delay_s"] = 0.4;

  Json settings = Json::object();
  settings["selected_channels"] = Json::array();
  settings["last_map_file"] = "";
  settings["last_afr_target_file"] = "";
  settings["last_folder"] = "";
  settings["calculated_channels"] = Json::array();
  settings["wideband"] = wideband;
  settings["scatter3d_channels"] = scatter3d;
  settings["scatter_histogram"] = histogram;
  settings["fuel_correction"] = fuel;
  settings["splitter_sizes"] = Json::object();
  settings["sample_filters"] = Json::array();
  return settings;
}

// A settings file's members, empty when it cannot be used; `problem` says why
// a file that is there could not be used (empty for a missing file).
struct SettingsFileRead {
  Json members = Json::object();
  std::string problem;
  bool regular_file = false;
};

SettingsFileRead read_settings_file(const std::filesystem::path& path) {
  SettingsFileRead read;
  try {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return read;
    // Opening a pipe would wait for a writer; a folder holds no settings.
    if (!std::filesystem::is_regular_file(status)) {
      read.problem = "it is not a regular file";
      return read;
    }
    read.regular_file = true;
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) {
      read.problem = file.errorString().toStdString();
      return read;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
      read.problem = file.errorString().toStdString();
      return read;
    }
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (!is_valid_utf8(text)) {
      read.problem = "it is not UTF-8 text";
      return read;
    }
    Json parsed = parse_json(text);
    if (!parsed.is_object()) {
      read.problem = "it holds no settings object";
      return read;
    }
    read.members = std::move(parsed);
  } catch (const std::exception& error) {
    read.members = Json::object();
    read.problem = error.what();
  }
  return read;
}

// Settings files that could not be read and could not be moved aside either:
// never written over in this run.
std::set<std::filesystem::path>& kept_settings_files() {
  static std::set<std::filesystem::path> paths;
  return paths;
}

// Moves an unreadable settings file aside, beside it and under a name that
// says so, before any save could write the defaults over it; the text tells
// the user where it went.
std::string move_unreadable_settings_file(const std::filesystem::path& path, const std::string& problem) {
  const QString from = QString::fromStdString(path.string());
  const std::string intro = "The settings file " + path.string() + " could not be read (" + problem + ")";
  QString reason;
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string aside = path.string() + ".unreadable";
    if (attempt > 1) {
      aside += '-';
      aside += std::to_string(attempt);
    }
    QFile file(from);
    // Never over an earlier one: rename refuses an existing destination.
    if (file.rename(QString::fromStdString(aside)))
      return intro + ". It was moved to " + aside + ", and the program starts with the default settings.";
    reason = file.errorString();
    std::error_code ec;
    if (!std::filesystem::exists(aside, ec)) break;
  }
  kept_settings_files().insert(path);
  return intro + " and could not be moved aside (" + reason.toStdString() +
         "). The program starts with the default settings and does not save them over that file.";
}

Json variant_to_json(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::UnknownType:
      return nullptr;
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
      return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    case QMetaType::QStringList: {
      Json items = Json::array();
      for (const QString& item : value.toStringList()) items.push_back(item.toStdString());
      return items;
    }
    case QMetaType::QVariantList: {
      Json items = Json::array();
      for (const QVariant& item : value.toList()) items.push_back(variant_to_json(item));
      return items;
    }
    case QMetaType::QVariantMap: {
      Json members = Json::object();
      const QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it)
        members[it.key().toStdString()] = variant_to_json(it.value());
      return members;
    }
    default:
      return value.toString().toStdString();
  }
}

}  // namespace

const Json DEFAULT_SETTINGS = make_default_settings();

std::optional<std::filesystem::path> _settings_override_path() {
  const char* value = std::getenv("CORVANTA_SETTINGS");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::unique_ptr<QSettings> _qt_settings() {
  return std::make_unique<QSettings>(qstr(ORGANIZATION_NAME), qstr(APP_NAME));
}

std::filesystem::path _legacy_json_settings_path() {
  return std::filesystem::path(QDir::homePath().toStdString()) / "Library" / "Application Support" /
         std::string(std::string_view(APP_NAME)) / "settings.json";
}

Json _decode_qsettings_value(const QVariant& value) {
  if (value.typeId() != QMetaType::QString) return variant_to_json(value);
  const std::string text = value.toString().toStdString();
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return text;
  }
}

Json _load_legacy_json_settings() { return read_settings_file(_legacy_json_settings_path()).members; }

Json load_settings(std::string* notice) {
  Json settings = DEFAULT_SETTINGS;
  Json stored = Json::object();
  if (auto override_path = _settings_override_path()) {
    SettingsFileRead read = read_settings_file(*override_path);
    stored = std::move(read.members);
    if (read.regular_file && !read.problem.empty()) {
      const std::string moved = move_unreadable_settings_file(*override_path, read.problem);
      if (notice != nullptr) *notice = moved;
    }
  } else {
    auto store = _qt_settings();
    auto look_up = [&](const std::string& key) {
      const QString name = QString::fromStdString(key);
      if (store->contains(name)) stored[key] = _decode_qsettings_value(store->value(name));
    };
    for (const auto& [key, value] : DEFAULT_SETTINGS.items()) look_up(key);
    look_up("ve_correction");
    if (stored.empty()) stored = _load_legacy_json_settings();
  }

  merge_json_members(settings, stored);
  if (!stored.contains("fuel_correction") && stored.contains("ve_correction"))
    settings["fuel_correction"] = stored["ve_correction"];
  settings.erase("ve_correction");
  if (!json_truth(settings["last_map_file"]) && stored.contains("last_calibration_file") &&
      json_truth(stored["last_calibration_file"]))
    settings["last_map_file"] = stored["last_calibration_file"];
  return settings;
}

void save_settings(const Json& settings) {
  // The keys of `settings` are distinct already: appended without a search,
  // so that a store with very many keys is written in linear time.
  Json persisted = Json::object();
  Json::object_t::Container& members = persisted.get_ref<Json::object_t&>();
  for (const auto& [key, value] : settings.items())
    if (key != "ve_correction") members.emplace_back(key, value);

  if (auto path = _settings_override_path()) {
    if (kept_settings_files().count(*path))
      throw IoError("Could not write settings file " + path->string() +
                    ": it could not be read at start-up and is kept as it is");
    write_file_atomically(*path, dump_json_line(persisted), "settings file", true);
    return;
  }

  auto store = _qt_settings();
  store->remove("ve_correction");
  for (const auto& [key, value] : persisted.items())
    store->setValue(QString::fromStdString(key), QString::fromStdString(dump_json_line(value)));
  store->sync();
  if (store->status() != QSettings::NoError)
    throw IoError("Cannot write the settings to " + store->fileName().toStdString());
}

std::filesystem::path settings_path() {
  if (auto path = _settings_override_path()) return *path;
  return std::filesystem::path(_qt_settings()->fileName().toStdString());
}

}  // namespace tracemill
