// Reading the maps from the ECM: the port list, the connection dialog and the
// read against a simulated ECM on a pseudo-terminal, well-behaved or not.
#include "app/action_modules/files.h"

#include "app/ecm/definitions.h"
#include "app/ecm/transport.h"
#include "tests/action_modules/files_test_support.h"
#include "tests/support/generated_files.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLabel>
#include <QProgressDialog>
#include <QSpinBox>
#include <QStatusBar>

#include <chrono>
#include <thread>

// The simulator is a test helper of the ECM link; this program builds it in.
#include "tests/ecm/ecm_simulator.cpp"

namespace tracemill::testing {
namespace {

using Action = EcmSimulator::Action;

// The key is a pair of the priority and the device name. The prefixes are matched with their
// letter case, so "com3" and "/dev/ttyusb0" get 99, the priority of names that no prefix fits.
TEST(SerialPorts, SortKeyFollowsThePriorityTable) {
  const std::pair<const char*, int> keys[] = {
      {"/dev/ttyUSB0", 0}, {"/dev/ttyACM3", 1},       {"/dev/rfcomm0", 2},  {"COM3", 3},
      {"/dev/cu.usb", 4},  {"/dev/tty.Bluetooth", 5}, {"/dev/pts/4", 6},    {"/dev/ttyS0", 7},
      {"com3", 99},        {"/dev/ttyAMA0", 99},      {"/dev/ttyusb0", 99}, {"", 99},
  };
  for (const auto& [device, priority] : keys)
    EXPECT_EQ(FileActions::_serial_port_sort_key(device), std::make_pair(priority, std::string(device)));
  std::vector<std::string> devices = {"COM3",          "/dev/ttyUSB2", "com3",       "COM10",
                                      "/dev/ttyUSB10", "/dev/ttyAMA0", "/dev/ttyS1", "/dev/rfcomm0"};
  std::sort(devices.begin(), devices.end(), [](const std::string& a, const std::string& b) {
    return FileActions::_serial_port_sort_key(a) < FileActions::_serial_port_sort_key(b);
  });
  // Equal priorities are ordered by plain text and not by number: "/dev/ttyUSB10" comes before
  // "/dev/ttyUSB2" because 1 sorts before 2, and COM10 comes before COM3 for the same reason.
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/ttyUSB10", "/dev/ttyUSB2", "/dev/rfcomm0", "COM10",
                                               "COM3", "/dev/ttyS1", "/dev/ttyAMA0", "com3"}));
}

TEST(SerialPorts, OptionsHoldTheFixedEntriesAndPatternMatchesInOrder) {
  // Has to be open before the list is built, and stay open, for its device to be found.
  RawLine line;  // a pseudo-terminal that only the name patterns find
  const auto options = FileActions::_serial_port_options();
  std::set<std::string> devices;
  for (const auto& [device, label] : options) {
    EXPECT_TRUE(devices.insert(device).second) << "listed twice: " << device;
    // Every label starts with the device and the same separator. Reading a typed or edited entry
    // depends on this form, since the device is cut off at that separator.
    EXPECT_EQ(label.rfind(device + " — ", 0), 0u) << label;
  }
  for (int n = 0; n < 4; ++n) {
    const std::string device = "/dev/ttyUSB" + std::to_string(n);
    auto it = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == device; });
    ASSERT_NE(it, options.end()) << device;
    // The first four USB names are offered whether or not such a device exists. On a machine that
    // has one, the label may describe the real adapter, so the fixed text is checked only where
    // the device is absent.
    if (!fs::exists(device)) {
      EXPECT_EQ(it->second, device + " — USB serial adapter");
    }
  }
  auto pty =
      std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == line.port(); });
  ASSERT_NE(pty, options.end());
  EXPECT_EQ(pty->second, line.port() + " — Serial port");
  EXPECT_TRUE(std::is_sorted(options.begin(), options.end(), [](const auto& a, const auto& b) {
    return FileActions::_serial_port_sort_key(a.first) < FileActions::_serial_port_sort_key(b.first);
  }));
}

// An entry's data is preferred and its label is used where it has none. In a typed text everything
// from the first separator on is dropped and the blanks around the rest are removed, so "  my port
// — x — y " gives "my port".
TEST(SerialPorts, SelectedPortIsTheItemOrTheTypedDevice) {
  QComboBox port;
  port.setEditable(true);
  port.addItem("/dev/ttyUSB1 — USB serial adapter", "/dev/ttyUSB1");
  port.addItem("odd entry", QString());
  port.setCurrentIndex(0);
  EXPECT_EQ(FileActions::_selected_serial_port(&port), "/dev/ttyUSB1");
  port.setCurrentIndex(1);
  EXPECT_EQ(FileActions::_selected_serial_port(&port), "odd entry") << "no data: the label";
  const std::pair<QString, std::string> typed[] = {
      {"COM7", "COM7"},
      {"/dev/rfcomm0 — my adapter", "/dev/rfcomm0"},
      {"  my port — x — y ", "my port"},
      {"   ", ""},
  };
  for (const auto& [text, device] : typed) {
    // Replaces the text but leaves the current index on "odd entry", so the result must come from
    // the text that is shown and not from the entry selected before.
    port.setEditText(text);
    EXPECT_EQ(FileActions::_selected_serial_port(&port), device) << text.toStdString();
  }
}

class EcuTest : public FilesTest {
 protected:
  // The dialog as shown.
  struct Seen {
    QString title;
    QStringList rows;
    QString port_data;
    QString port_text;
    int baudrate = 0;
    bool race = false;
  };
  // Sets the hook that is run with the dialog in place of a user; a later call replaces it. `seen`
  // is held by reference and must outlive each dialog opened while the hook is set, whereas `act`
  // is copied.
  void watch(Seen& seen, std::function<void(QDialog&)> act = {}) {
    files.on_exec = [&seen, act](QDialog& dialog) {
      seen.title = dialog.windowTitle();
      auto* form = dialog.findChild<QFormLayout*>();
      // A row may have no item in the label column, or one that is not a QLabel. Such rows are
      // skipped, so `rows` lists only labelled fields.
      for (int row = 0; row < form->rowCount(); ++row)
        if (auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)
                                                    ? form->itemAt(row, QFormLayout::LabelRole)->widget()
                                                    : nullptr))
          seen.rows << label->text();
      auto* port = dialog.findChild<QComboBox*>();
      EXPECT_TRUE(port->isEditable());
      EXPECT_EQ(port->insertPolicy(), QComboBox::NoInsert);
      seen.port_data = port->currentData().toString();
      seen.port_text = port->currentText();
      seen.baudrate = dialog.findChild<QSpinBox*>()->value();
      seen.race = dialog.findChild<QCheckBox*>()->isChecked();
      EXPECT_EQ(dialog.findChild<QCheckBox*>()->text(), "Factory Race ECM address");
      // Runs after everything has been noted, so `seen` describes the dialog as it opened and not
      // as `act` changed it.
      if (act) act(dialog);
    };
  }
};

TEST_F(EcuTest, ConnectionDialogStartsFromTheSettings) {
  GuiApp& w = make_window();
  Seen first;
  watch(first);
  files.exec_result = QDialog::Rejected;
  EXPECT_EQ(w.actions->_ecu_connection_settings(), std::nullopt);
  EXPECT_EQ(first.title, "Read ECU Maps");
  EXPECT_EQ(first.rows, (QStringList{"Serial/Bluetooth port", "Baudrate", "Protocol"}));
  // With no port stored, the dialog starts on the first entry of the sorted list.
  EXPECT_EQ(first.port_data.toStdString(), FileActions::_serial_port_options().front().first);
  EXPECT_EQ(first.baudrate, 9600);
  EXPECT_FALSE(first.race);
  EXPECT_FALSE(fs::exists(settings_file)) << "cancelled: nothing stored";

  // Values outside the range of the box go to its nearest end: 250000 is shown as 115200 and 300
  // as 1200. Zero and an empty text count as not set and give 9600, while a number stored as text
  // or as a fraction is converted.
  const std::pair<Json, int> baudrates[] = {{250000, 115200}, {300, 1200},      {0, 9600},
                                            {"", 9600},       {"19200", 19200}, {57600.0, 57600}};
  for (const auto& [stored, shown] : baudrates) {
    Seen seen;
    watch(seen);
    w.settings["ecu_baudrate"] = stored;
    // The dialog is still being cancelled in this loop, so only the value shown matters and the
    // result is ignored.
    w.actions->_ecu_connection_settings();
    EXPECT_EQ(seen.baudrate, shown) << stored.dump();
  }

  // A stored port the list lacks is shown as typed and used unchanged.
  Seen typed;
  watch(typed);
  files.exec_result = QDialog::Accepted;
  w.settings["ecu_serial_port"] = "COM9";
  w.settings["ecu_baudrate"] = 38400;
  w.settings["ecu_race_protocol"] = true;
  const auto chosen = w.actions->_ecu_connection_settings();
  EXPECT_EQ(typed.port_text, "COM9");
  EXPECT_TRUE(typed.race);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->port, "COM9");
  EXPECT_EQ(chosen->baudrate, 38400);
  EXPECT_TRUE(chosen->race);
  // Read back from the file, which shows that accepting the dialog stored all three choices at
  // once.
  const Json saved = saved_settings();
  EXPECT_EQ(saved["ecu_serial_port"], "COM9");
  EXPECT_EQ(saved["ecu_baudrate"], 38400);
  EXPECT_EQ(saved["ecu_race_protocol"], true);

  // A stored port in the list selects its entry.
  Seen listed;
  watch(listed);
  w.settings["ecu_serial_port"] = "/dev/ttyUSB1";
  w.actions->_ecu_connection_settings();
  EXPECT_EQ(listed.port_data, "/dev/ttyUSB1");
}

TEST_F(EcuTest, ABlankPortIsRefused) {
  GuiApp& w = make_window();
  Seen seen;
  // The field is blanked after the dialog has opened, as a user would do it. The check therefore
  // works on what was typed and comes before anything is stored: no settings file is written.
  watch(seen, [](QDialog& dialog) { dialog.findChild<QComboBox*>()->setEditText("  "); });
  files.exec_result = QDialog::Accepted;
  w.actions->read_ecu_maps();
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_EQ(files.warnings[0].title, "Read ECU Maps");
  EXPECT_EQ(files.warnings[0].text, "Choose a serial/Bluetooth port first.");
  EXPECT_FALSE(fs::exists(settings_file));
  EXPECT_FALSE(w.map_file_data);
}

// A simulated stock ECM of the family TM1A2, laid out as the definitions say.
std::unique_ptr<EcmSimulator> simulated_ecm(const std::string& version = "TM1A2-1.04") {
  const EcmDefinitionDatabase db;
  const std::string family = "TM1A2";
  Bytes image(static_cast<std::size_t>(db.eeprom_info(family).xsize));
  // Fills the memory with a repeating pattern of values from 20 to 219: index 0 gives 20 and index
  // 30 gives 30, since 210 modulo 200 is 10.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(20 + (i * 7) % 200);
  std::vector<EcmSimulator::Page> pages;
  for (const EepromPage& p : db.pages(family))
    pages.push_back(
        {static_cast<int>(p.number), static_cast<std::size_t>(p.start), static_cast<std::size_t>(p.length)});
  return std::make_unique<EcmSimulator>(image, pages, version);
}

TEST_F(EcuTest, ReadingTheEcmInstallsItsMaps) {
  // Written before the window is made, so that the window starts with a last map file whose entry
  // the read must leave alone.
  write_settings({{"last_map_file", "/kept/last.msq"}});
  GuiApp& w = make_window();
  auto ecm = simulated_ecm();
  w.settings["ecu_serial_port"] = ecm->port();
  QProgressDialog* busy = nullptr;
  // The dialog is left as it opened, so the port and the other choices come from the settings.
  files.on_exec = [&](QDialog&) {};
  QObject::connect(w.statusBar(), &QStatusBar::messageChanged, [&](const QString&) {
    if (!busy) busy = w.findChild<QProgressDialog*>();
  });
  w.actions->read_ecu_maps();
  EXPECT_TRUE(files.warnings.empty()) << files.warnings[0].text.toStdString();
  ASSERT_TRUE(w.map_file_data);
  // Maps read from the ECM get a made-up name and not the path of a file on disk. That is why
  // "last_map_file" keeps its earlier value while the port is stored.
  EXPECT_EQ(w.map_file_data->path, "ECU-TM1A2.eeprom");
  EXPECT_EQ(w.map_file_label->text(), "ECU-TM1A2.eeprom");
  EXPECT_EQ(combo_items(w.map_combo), (QStringList{"veBins1", "veBins2", "advTable1", "advTable2"}));
  EXPECT_EQ(w.statusBar()->currentMessage(), "ECU Maps read from TM1A2-1.04");
  EXPECT_EQ(saved_settings().value("last_map_file", ""), "/kept/last.msq");
  EXPECT_EQ(saved_settings().value("ecu_serial_port", ""), ecm->port());
  // One request for the version and 96 for the pages. A page that was asked for twice or left out
  // would change the total.
  EXPECT_EQ(ecm->requests().size(), 97u) << "the version, then every page";
  for (QProgressDialog* dialog : w.findChildren<QProgressDialog*>()) EXPECT_FALSE(dialog->isVisible());
}

TEST_F(EcuTest, UnsavedEditsAreAskedAboutBeforeTheMapsReadReplaceThem) {
  GuiApp& w = make_window();
  const fs::path maps = dir / "kept.msq";
  write_generated_map(maps);
  w.actions->load_map_file(maps, false);
  // One edited cell makes the map unsaved and puts a single entry on the undo stack, which the
  // loop uses to tell kept edits from discarded ones.
  w.actions->apply_map_value_expression({{0, 0}}, "+1");
  files.on_exec = [&](QDialog&) {};
  // Refusing comes first because it keeps the maps, the edit and its undo entry, so the second
  // round again has something to ask about. Accepting then installs the maps read and empties the
  // undo stack. The questions add up over both rounds, hence one and then two.
  for (const bool discard : {false, true}) {
    auto ecm = simulated_ecm();
    w.settings["ecu_serial_port"] = ecm->port();
    files.discard_answers = {discard};
    w.actions->read_ecu_maps();
    ASSERT_EQ(files.questions.size(), discard ? 2u : 1u);
    EXPECT_EQ(files.questions.back().title, "Read ECU Maps");
    EXPECT_EQ(files.questions.back().text,
              "veBins1 has edits that were not saved. Discard them and use the maps read?");
    EXPECT_EQ(w.map_file_data->path, discard ? fs::path("ECU-TM1A2.eeprom") : maps);
    EXPECT_EQ(w.undo_stack.stack.size(), discard ? 0u : 1u);
    for (QProgressDialog* dialog : w.findChildren<QProgressDialog*>()) EXPECT_FALSE(dialog->isVisible());
  }
  EXPECT_TRUE(files.warnings.empty());
}

TEST_F(EcuTest, MisbehavingEcmsEndInABoxWithinTheTimeOut) {
  GuiApp& w = make_window();
  const fs::path maps = dir / "kept.msq";
  write_generated_map(maps);
  w.actions->load_map_file(maps, false);
  const QStringList before = combo_items(w.map_combo);
  struct Case {
    const char* name;
    std::function<void(EcmSimulator&)> misbehave;
    QString message;
  };
  // The header is six bytes long: of the seven garbage bytes, sent before the read begins, the
  // message shows the first six. Error codes are reported in decimal, so 0x15 appears as 21. The
  // last case answers correctly, but its version names a family that the definitions lack.
  const Case cases[] = {
      {"silent", [](EcmSimulator& e) { e.script(0, Action::Silent); }, "Timeout reading 6 bytes from ECU"},
      {"garbage",
       [](EcmSimulator& e) {
         e.write_raw({0x55, 0xAA, 0x00, 0x13, 0x37, 0x42, 0x99});
       },
       "Invalid PDU header: 55 aa 00 13 37 42"},
      {"bad checksum", [](EcmSimulator& e) { e.script(2, Action::BadChecksum); }, "PDU checksum is invalid"},
      {"rejecting", [](EcmSimulator& e) { e.script(0, Action::Reject, 0x15); },
       "ECM rejected request with error code 21"},
      {"another family", [](EcmSimulator&) {}, "Unsupported ECM type: XX999"},
  };
  for (const Case& c : cases) {
    // Emptied for each case, since exactly one box is expected from each read.
    files.warnings.clear();
    auto ecm = simulated_ecm(std::string(c.name) == "another family" ? "XX999-2" : "TM1A2-1.04");
    c.misbehave(*ecm);
    w.settings["ecu_serial_port"] = ecm->port();
    QElapsedTimer clock;
    clock.start();
    w.actions->read_ecu_maps();
    EXPECT_LT(clock.elapsed(), 5000) << c.name;
    ASSERT_EQ(files.warnings.size(), 1u) << c.name;
    EXPECT_EQ(files.warnings[0].title, "Read ECU Maps");
    // Letter case is ignored, so the hexadecimal digits in the message may be written either way,
    // and further text may follow the expected start.
    EXPECT_TRUE(files.warnings[0].text.startsWith(c.message, Qt::CaseInsensitive))
        << c.name << ": " << files.warnings[0].text.toStdString();
    // A failed read must leave the open map file and its list of maps as they were.
    EXPECT_EQ(w.map_file_data->path, maps) << c.name;
    EXPECT_EQ(combo_items(w.map_combo), before);
    for (QProgressDialog* dialog : w.findChildren<QProgressDialog*>()) EXPECT_FALSE(dialog->isVisible());
  }

  // A peer that starts an answer and then trickles slower than the time-out.
  {
    files.warnings.clear();
    RawLine line;
    // Waits up to three seconds for the request, in steps of 50 ms, and then answers in pieces.
    // The six bytes of a header are complete only 1.7 seconds after the first one, so the read has
    // to give up although part of an answer has arrived.
    std::thread peer([&line] {
      for (int waited = 0; waited < 3000 && line.read_available(50).empty(); waited += 50) {
      }
      line.write({0x01});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      line.write({0x42});
      std::this_thread::sleep_for(std::chrono::milliseconds(1400));
      line.write({0x00, 0x0B, 0xFF, 0x02});
    });
    w.settings["ecu_serial_port"] = line.port();
    QElapsedTimer clock;
    clock.start();
    w.actions->read_ecu_maps();
    // Taken before the join, because the peer may still be sleeping and its remaining time does
    // not belong to the read.
    const qint64 elapsed = clock.elapsed();
    // Must come before the first ASSERT: that macro leaves the function on failure, and destroying
    // a thread that was not joined ends the whole program. The thread also uses `line`, which has
    // to exist until it is done.
    peer.join();
    EXPECT_LT(elapsed, 3000);
    ASSERT_EQ(files.warnings.size(), 1u);
    EXPECT_EQ(files.warnings[0].text, "Timeout reading 6 bytes from ECU");
    EXPECT_EQ(w.map_file_data->path, maps);
  }

  // A port that cannot be opened: the layer's own text; the choice is kept.
  files.warnings.clear();
  // A path inside the test's own folder at which no device exists. Unlike a blank port it passes
  // the dialog's check, so the choice is stored before opening it fails.
  w.settings["ecu_serial_port"] = (dir / "no-such-port").string();
  w.actions->read_ecu_maps();
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_TRUE(files.warnings[0].text.startsWith("Cannot open serial port"))
      << files.warnings[0].text.toStdString();
  EXPECT_EQ(saved_settings().value("ecu_serial_port", ""), (dir / "no-such-port").string());
  EXPECT_EQ(w.map_file_data->path, maps);
}

}  // namespace
}  // namespace tracemill::testing
