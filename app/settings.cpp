#include "app/settings.h"

#include "app/atomic_write.h"
#include "app/errors.h"
#include "app/text.h"
#include "app/version.h"
#include "app/wideband.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <cstdlib>
#include <optional>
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
    if (bytes.isEmpty()) {
      read.problem = "it is empty";
      return read;
    }
    const std::string_view text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (!is_valid_utf8(text)) {
      read.problem = "it is not UTF-8 text";
      return read;
    }
    Json parsed;
    try {
      parsed = parse_json(text);
    } catch (const InvalidValueError& error) {
      read.problem = std::string("it is cut short or damaged: ") + error.what();
      return read;
    }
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

// Qt 6.4's QSettings::sync() writes the store's file through a buffered
// QSaveFile that renames its temporary file even when the last flush failed:
// a full disk left a cut-off store, reported as saved. So where the store is a
// file (not a preference domain or the registry) every save reads it back,
// and one that did not keep every entry is undone.
#if defined(Q_OS_DARWIN) || defined(Q_OS_WIN)
constexpr bool NATIVE_STORE_IS_A_FILE = false;
#else
constexpr bool NATIVE_STORE_IS_A_FILE = true;
#endif

// The one text of a native save that failed.
IoError store_not_written(const std::filesystem::path& file, const std::string& reason) {
  return IoError("Could not write the settings to " + file.string() + ": " + reason);
}

// The store's file as it is now; nothing when there is none. Throws when it
// cannot be read, since it could then not be put back either.
std::optional<QByteArray> store_bytes(const std::filesystem::path& file) {
  auto fail = [&](const std::string& reason) { throw store_not_written(file, reason); };
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  if (std::string reason = why_not_a_regular_file(file); !reason.empty()) fail(reason);
  QFile in(QString::fromStdString(file.string()));
  QByteArray bytes;
  if (in.open(QIODevice::ReadOnly)) bytes = in.readAll();
  if (!in.isOpen() || in.error() != QFileDevice::NoError) fail(in.errorString().toStdString());
  return bytes;
}

// A name beside `file` that no QSettings of this run has used.
QString unused_name_beside(const std::filesystem::path& file) {
  static unsigned count = 0;
  return QString::fromStdString(file.string()) +
         QStringLiteral(".check-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
}

// Whether the store's file holds exactly `expected`. Qt answers a second
// QSettings on the same file from memory, so the file is read under another name.
bool reads_back(const std::filesystem::path& file, const QMap<QString, QVariant>& expected) {
  const QString copy = unused_name_beside(file);
  const std::filesystem::path copy_path = copy.toStdString();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return expected.isEmpty();
  std::filesystem::create_hard_link(file, copy_path, ec);
  if (ec) std::filesystem::copy_file(file, copy_path, ec);
  if (ec) return false;  // not even a copy fits beside it: taken as cut off
  bool same;
  {
    QSettings copy_store(copy, QSettings::IniFormat);
    same = copy_store.status() == QSettings::NoError && copy_store.allKeys().size() == expected.size();
    for (auto entry = expected.cbegin(); same && entry != expected.cend(); ++entry)
      same = copy_store.value(entry.key()) == entry.value();
  }
  std::filesystem::remove(copy_path, ec);
  return same;
}

// Why the store's file could not be written, in the system's words: QSettings
// keeps them to itself, so a file beside it is made to grow until it fails.
std::string why_writes_fail(const std::filesystem::path& file) {
  if (std::string reason = why_not_a_regular_file(file); !reason.empty()) return reason;
  QFile probe(unused_name_beside(file));
  std::string reason = "not all of it reached the disk";
  if (!probe.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return probe.errorString().toStdString();
  // A short write says nothing; the next one that writes nothing says why.
  const QByteArray block(64 * 1024, '\n');
  for (int i = 0; i < 4; ++i) {
    if (probe.write(block) >= 0) continue;
    reason = probe.errorString().toStdString();
    break;
  }
  probe.remove();
  return reason;
}

// Puts back the store's file as it was before a write that did not reach the
// disk whole (none when there was none), and throws why.
[[noreturn]] void undo_cut_off_write(const std::filesystem::path& file,
                                     const std::optional<QByteArray>& before) {
  const std::string reason = why_writes_fail(file);
  std::error_code ec;
  if (!before) {
    std::filesystem::remove(file, ec);
    throw store_not_written(file, reason);
  }
  try {
    write_file_atomically(
        file, std::string_view(before->constData(), static_cast<std::size_t>(before->size())), "settings");
  } catch (const IoError& error) {
    throw store_not_written(
        file, reason + "; the earlier settings could not be put back either (" + error.what() + ")");
  }
  throw store_not_written(file, reason);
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
  store->setFallbacksEnabled(false);  // the entries of this user's own file alone
  const std::filesystem::path file = store->fileName().toStdString();
  const std::optional<QByteArray> before = NATIVE_STORE_IS_A_FILE ? store_bytes(file) : std::nullopt;
  store->remove("ve_correction");
  for (const auto& [key, value] : persisted.items())
    store->setValue(QString::fromStdString(key), QString::fromStdString(dump_json_line(value)));
  QMap<QString, QVariant> expected;
  if (NATIVE_STORE_IS_A_FILE)
    for (const QString& key : store->allKeys()) expected.insert(key, store->value(key));
  store->sync();
  if (store->status() != QSettings::NoError) throw store_not_written(file, why_writes_fail(file));
  if (NATIVE_STORE_IS_A_FILE && !reads_back(file, expected)) undo_cut_off_write(file, before);
}

std::filesystem::path settings_path() {
  if (auto path = _settings_override_path()) return *path;
  return std::filesystem::path(_qt_settings()->fileName().toStdString());
}

}  // namespace tracemill
