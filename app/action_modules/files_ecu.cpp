// Reading the maps straight from the ECM over a serial line.
#include "app/action_modules/files.h"

#include "app/action_modules/files_p.h"
#include "app/actions.h"
#include "app/ecm/client.h"
#include "app/ecm/extract_maps.h"
#include "app/ecm/transport.h"
#include "app/gui/dialogs.h"
#include "app/gui/guard.h"
#include "app/gui/gui_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QProgressDialog>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QStatusBar>

#include <glob.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <tuple>
#include <unordered_map>

namespace tracemill {

namespace {

// Devices the port enumeration may miss, such as bound Bluetooth serial ports.
const char* const FALLBACK_PATTERNS[] = {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/rfcomm*", "/dev/cu.*",
                                         "/dev/tty.*",   "/dev/pts/*",   "/dev/ttyS*"};

// The first matching prefix gives the rank, and a lower rank sorts nearer the top of the port
// list. A device that matches no prefix gets 99 in _serial_port_sort_key and so lands last.
const std::pair<const char*, int> PORT_PRIORITIES[] = {
    {"/dev/ttyUSB", 0}, {"/dev/ttyACM", 1}, {"/dev/rfcomm", 2}, {"COM", 3},
    {"/dev/cu.", 4},    {"/dev/tty.", 5},   {"/dev/pts/", 6},   {"/dev/ttyS", 7},
};

// A pattern with no match, or one glob cannot process, yields an empty vector, so the caller can
// loop over the result without a check.
std::vector<std::string> glob_paths(const char* pattern) {
  std::vector<std::string> paths;
  // Zeroed so that globfree below gets a valid structure even when glob fails before filling it.
  glob_t found{};
  if (::glob(pattern, 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return paths;
}

// The stored baud rate as a whole number; 9600 when absent, zero, empty or no number.
int stored_baudrate(const Json& settings) {
  if (!settings.is_object()) return 9600;
  auto it = settings.find("ecu_baudrate");
  if (it == settings.end()) return 9600;
  // Infinity and NaN are turned away here, before the arithmetic below. A fraction is cut off, not
  // rounded: 9600.7 gives 9600, while 0.4 becomes 0 and so falls back to the default.
  const std::optional<double> number = json_number_form(*it);
  if (!number || !std::isfinite(*number)) return 9600;
  const double whole = std::trunc(*number);
  if (whole == 0.0) return 9600;
  // Converting a double outside the range of int is undefined, so the value is clamped first.
  return static_cast<int>(std::clamp(whole, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

bool stored_race_protocol(const Json& settings) {
  if (!settings.is_object()) return false;
  auto it = settings.find("ecu_race_protocol");
  return it != settings.end() && json_truth(*it);
}

}  // namespace

// The whole exchange runs on the GUI thread: ask for the connection, read, decode, confirm, then
// install. The open maps are replaced only in the last step, so a cancelled dialog, a failed read
// or a refused confirmation leaves them as they were.
void FileActions::read_ecu_maps() {
  GuiApp& app = window();
  if (_refuse_while_loading(QStringLiteral("Read ECU Maps"))) return;
  const std::optional<EcuConnectionSettings> connection = _ecu_connection_settings();
  if (!connection) return;

  const std::unique_ptr<QProgressDialog> progress(
      _busy_dialog(&app, QStringLiteral("Read ECU Maps"), QStringLiteral("Reading ECU Maps…"), false));
  progress->show();
  // The read below blocks this thread, so the dialog has to be painted now or it would stay blank
  // until the read ends.
  QApplication::processEvents();
  try {
    std::string version;
    Bytes eeprom;
    {
      SerialTransport transport(connection->port, connection->baudrate);
      EcmClient client(transport, connection->race);
      std::tie(version, eeprom) = client.read_eeprom();
    }  // the port closes before anything is decoded
    MapFileData maps;
    maps.path = ecu_map_source_name(version);
    maps.maps = extract_eeprom_maps(eeprom, version);
    // Closed before the question, because a window-modal busy dialog would otherwise still be up
    // while the user has to answer.
    _close_busy_dialog(progress.get());
    if (!_confirm_discard_unsaved_maps(QStringLiteral("Read ECU Maps"), QStringLiteral("use the maps read")))
      return;
    load_map_data(std::move(maps), false);
    load_last_afr_target_map();
    app.statusBar()->showMessage(QStringLiteral("ECU Maps read from ") + _qtext(version), 5000);
  } catch (...) {
    dialogs().warning(&app, QStringLiteral("Read ECU Maps"), current_exception_text());
  }
  // When reading or decoding throws, the close inside the try block is skipped, and this one takes
  // the dialog down.
  _close_busy_dialog(progress.get());
}

// Returns nothing when the user cancels or leaves the port empty, and in both cases the stored
// settings stay untouched.
std::optional<EcuConnectionSettings> FileActions::_ecu_connection_settings() {
  GuiApp& app = window();
  QDialog dialog(&app);
  dialog.setWindowTitle(QStringLiteral("Read ECU Maps"));
  auto* form = new QFormLayout(&dialog);

  auto* port = new QComboBox(&dialog);
  // A port that no enumeration finds can still be typed. NoInsert keeps such text from becoming a
  // list entry.
  port->setEditable(true);
  port->setInsertPolicy(QComboBox::NoInsert);
  const std::string configured = _setting_text(app.settings, "ecu_serial_port");
  // The label is what the user sees and the bare device is the item's data, so the stored device
  // can be looked up with findData. A stored port that is not listed now is shown as typed text
  // instead.
  for (const auto& [device, label] : _serial_port_options()) port->addItem(_qtext(label), _qtext(device));
  if (!configured.empty()) {
    const int index = port->findData(_qtext(configured));
    if (index >= 0)
      port->setCurrentIndex(index);
    else
      port->setEditText(_qtext(configured));
  }

  auto* baudrate = new QSpinBox(&dialog);
  // The range has to be set before the value: a spin box starts with a maximum of 99 and would cut
  // 9600 down to it. A stored rate outside the range moves to the nearest limit, so 300 shows as
  // 1200.
  baudrate->setRange(1200, 115200);
  baudrate->setValue(stored_baudrate(app.settings));
  auto* race = new QCheckBox(QStringLiteral("Factory Race ECM address"), &dialog);
  race->setChecked(stored_race_protocol(app.settings));

  form->addRow(QStringLiteral("Serial/Bluetooth port"), port);
  form->addRow(QStringLiteral("Baudrate"), baudrate);
  form->addRow(QStringLiteral("Protocol"), race);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  form->addRow(buttons);

  if (dialogs().exec_dialog(dialog) != QDialog::Accepted) return std::nullopt;
  const std::string selected_port = _selected_serial_port(port);
  if (selected_port.empty()) {
    dialogs().warning(&app, QStringLiteral("Read ECU Maps"),
                      QStringLiteral("Choose a serial/Bluetooth port first."));
    return std::nullopt;
  }
  EcuConnectionSettings chosen{selected_port, baudrate->value(), race->isChecked()};
  // Stored before the read starts, so the choice is offered again even when the read fails.
  app.settings["ecu_serial_port"] = chosen.port;
  app.settings["ecu_baudrate"] = chosen.baudrate;
  app.settings["ecu_race_protocol"] = chosen.race;
  _remember_settings();
  return chosen;
}

std::string FileActions::_selected_serial_port(QComboBox* port) {
  const QString text = port->currentText().trimmed();
  const int index = port->currentIndex();
  // Typing in the box need not change its current index, so the item's device counts only while
  // the shown text is still that item's label.
  if (index >= 0 && port->itemText(index) == text) {
    const QString device = port->itemData(index).toString();
    return (device.isEmpty() ? text : device).trimmed().toStdString();
  }
  // Typed or edited text may still carry a label's tail: "/dev/ttyUSB0 — my cable" gives
  // "/dev/ttyUSB0". Text without the separator is used whole, and empty text stays empty, which
  // the caller reports.
  return text.section(QStringLiteral(" — "), 0, 0).trimmed().toStdString();
}

std::vector<std::pair<std::string, std::string>> FileActions::_serial_port_options() {
  std::vector<std::pair<std::string, std::string>> options;
  // Maps a device to its index in options. The indexes hold only while entries are appended, so
  // nothing may be offered after the sort.
  std::unordered_map<std::string, std::size_t> position;
  auto offer = [&](const std::string& device, const std::string& label, bool replace) {
    auto [it, added] = position.emplace(device, options.size());
    if (added)
      options.emplace_back(device, label);
    else if (replace)
      options[it->second].second = label;
  };
  // These ports come first because they carry real descriptions. The later sources pass false for
  // replace and so add only devices not yet listed.
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    const std::string device = info.systemLocation().toStdString();
    std::string description = info.description().toStdString();
    if (description.empty()) description = "Serial port";
    offer(device, device + " — " + description, true);
  }
  for (const char* pattern : FALLBACK_PATTERNS)
    for (const std::string& path : glob_paths(pattern)) offer(path, path + " — Serial port", false);
  // Offered whether or not the device exists at the moment, so an adapter can be chosen before it
  // is plugged in.
  for (int n = 0; n < 4; ++n) {
    const std::string device = "/dev/ttyUSB" + std::to_string(n);
    offer(device, device + " — USB serial adapter", false);
  }
  std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) {
    return _serial_port_sort_key(a.first) < _serial_port_sort_key(b.first);
  });
  return options;
}

// Pairs compare by rank and then by name, so /dev/ttyUSB1 (0) precedes /dev/ttyACM0 (1). Names
// compare as text, which puts /dev/ttyUSB10 ahead of /dev/ttyUSB2.
std::pair<int, std::string> FileActions::_serial_port_sort_key(const std::string& device) {
  for (const auto& [prefix, priority] : PORT_PRIORITIES)
    if (device.rfind(prefix, 0) == 0) return {priority, device};
  return {99, device};
}

}  // namespace tracemill
