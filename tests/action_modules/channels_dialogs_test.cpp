// The channel settings dialogs: wideband AFR, fuel correction, calculated
// channels and plot filters, each with its accept and cancel paths.
#include "tests/action_modules/channels_fixture.h"

#include "app/errors.h"
#include "app/fuel_correction.h"
#include "app/settings.h"
#include "app/text.h"
#include "app/wideband.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gmock/gmock.h>

#include <cmath>
#include <limits>

namespace tracemill::testing {
namespace {

// Drives the channel dialogs without a user: a test puts a callback in ui.on_exec and then calls
// an action, and the callback gets the open dialog, checks its widgets, edits them and accepts or
// rejects. The callback has to be in place before the action, since the dialog runs inside that
// call. After the action returns, the tests compare the settings in memory, the settings file, the
// number of writes and the channel list. The form helpers find a widget by the text of its row
// label, so renaming a label in a dialog breaks the lookups here as well as the label lists.
QStringList form_labels(QDialog& dialog) {
  QStringList labels;
  // The cast gives null for a dialog whose top layout is not a QFormLayout, and the loop below
  // dereferences it, so this works for form dialogs such as wideband and fuel correction, not for
  // the filter table.
  auto* form = qobject_cast<QFormLayout*>(dialog.layout());
  for (int row = 0; row < form->rowCount(); ++row) {
    QLayoutItem* label = form->itemAt(row, QFormLayout::LabelRole);
    // A widget added across both columns has no item in the label role. Such a row is reported as
    // "(spans)", which keeps its position visible in the expected lists.
    labels << (label ? qobject_cast<QLabel*>(label->widget())->text() : QStringLiteral("(spans)"));
  }
  return labels;
}

// Returns the field of the first row whose label equals the given text exactly. The result is null
// both when no label matches and when the field is not a W, so a wrong widget type looks the same
// as a wrong label. Callers that dereference the result at once rely on the label and the type
// being right.
template <class W>
W* form_field(QDialog& dialog, const QString& label) {
  auto* form = qobject_cast<QFormLayout*>(dialog.layout());
  for (int row = 0; row < form->rowCount(); ++row) {
    QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole);
    if (item && qobject_cast<QLabel*>(item->widget())->text() == label)
      return qobject_cast<W*>(form->itemAt(row, QFormLayout::FieldRole)->widget());
  }
  return nullptr;
}

// The expected limits and format of one number field, looked up by its row label. The step is left
// out because expect_spin requires 1.0 for every field.
struct SpinShape {
  const char* label;
  double minimum;
  double maximum;
  int decimals;
  const char* suffix;
};

void expect_spin(QDialog& dialog, const SpinShape& shape) {
  auto* box = form_field<QDoubleSpinBox>(dialog, shape.label);
  // A fatal assertion in a helper returns from the helper alone. The caller's loop goes on, so one
  // absent field does not hide the results for the fields after it.
  ASSERT_NE(box, nullptr) << shape.label;
  EXPECT_EQ(box->minimum(), shape.minimum) << shape.label;
  EXPECT_EQ(box->maximum(), shape.maximum) << shape.label;
  EXPECT_EQ(box->decimals(), shape.decimals) << shape.label;
  EXPECT_EQ(box->suffix(), shape.suffix) << shape.label;
  EXPECT_EQ(box->singleStep(), 1.0) << shape.label;
}

// Reads the file again on each call, so a comparison shows what reached the disk and not what the
// window holds in memory.
Json saved_settings(const fs::path& file) { return parse_json(read_text(file)); }

// ---------------------------------------------------------------- Wideband

TEST_F(ChannelsTest, WidebandFormShowsTheStoredRecordAndSavesItOnceOnOk) {
  GuiApp& w = make_window();
  // The record is partial and partly out of range on purpose: voltage_low has more decimals than
  // its field shows, the delay lies above the field's maximum, and two of the numbers are left out
  // so that defaults must fill them.
  w.settings["wideband"] = Json::object(
      {{"source_channel", "BAS"}, {"voltage_low", 0.12345}, {"sensor_delay_s", 45}, {"afr_high", 19}});
  window_with_log();
  // Counting starts after the window and log are set up, so the count below belongs to the dialog.
  SettingsWrites writes(settings_file);
  ui.on_exec = [&w](QDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "Wideband AFR");
    EXPECT_EQ(dialog.parentWidget(), &w);
    EXPECT_EQ(form_labels(dialog),
              (QStringList{"wideband Channel", "voltage low", "AFR at low voltage", "voltage high",
                           "AFR at high voltage", "AFR delta sensor delay", "(spans)"}));
    for (const SpinShape& shape :
         {SpinShape{"voltage low", -1000, 1000, 3, " V"}, SpinShape{"AFR at low voltage", 0, 100, 2, ""},
          SpinShape{"voltage high", -1000, 1000, 3, " V"}, SpinShape{"AFR at high voltage", 0, 100, 2, ""},
          SpinShape{"AFR delta sensor delay", 0, 30, 2, " s"}})
      expect_spin(dialog, shape);
    auto* source = form_field<QComboBox>(dialog, "wideband Channel");
    EXPECT_TRUE(source->isEditable());
    EXPECT_EQ(source->currentText(), "BAS");
    // The number depends on the log that window_with_log loads; the next test opens the dialog
    // without a log and finds 0 entries.
    EXPECT_EQ(source->count(), 16);
    // The box rounds to its 3 decimals, so the stored 0.12345 becomes 0.123, and that rounded
    // value is what OK saves.
    EXPECT_EQ(form_field<QDoubleSpinBox>(dialog, "voltage low")->value(), 0.123);
    // The stored 45 is above the field's maximum of 30, so the box holds 30.0 and OK saves that in
    // place of 45.
    EXPECT_EQ(form_field<QDoubleSpinBox>(dialog, "AFR delta sensor delay")->value(), 30.0);
    EXPECT_EQ(form_field<QDoubleSpinBox>(dialog, "AFR at high voltage")->value(), 19.0);
    // The combo is editable, so it takes a name the log does not have. The blanks around it are
    // gone in the saved record.
    source->setCurrentText("  Lambda ");
    dialog.accept();
  };
  w.actions->wideband_dialog();
  EXPECT_EQ(writes.count(), 1);
  // The values 10.0 and 5.0 belong to the two fields the stored record left out. Building the
  // expectation with to_mapping() also checks that the complete record is written, not just the
  // edited keys.
  const Json expected = WidebandSettings{"Lambda", 0.123, 10.0, 5.0, 19.0, 30.0}.to_mapping();
  EXPECT_EQ(w.settings["wideband"], expected);
  EXPECT_EQ(saved_settings(settings_file)["wideband"], expected);
  // The reload followed: the new source is missing.
  EXPECT_FALSE(w.log_data->channels.contains("AFR"));
  EXPECT_EQ(row_named(w.channel_list, "AFR")->toolTip(),
            "Configured wideband Channel 'Lambda' is not in the Log File.");

  // Cancel changes nothing and writes nothing.
  writes.reset();
  // The callback changes the source before rejecting, so a dialog that wrote to the settings while
  // being edited would fail the comparison with expected.
  ui.on_exec = [](QDialog& dialog) {
    form_field<QComboBox>(dialog, "wideband Channel")->setCurrentText("BAS");
    dialog.reject();
  };
  w.actions->wideband_dialog();
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(w.settings["wideband"], expected);
}

TEST_F(ChannelsTest, WidebandWithoutALogAndWithEqualVoltages) {
  GuiApp& w = make_window();
  // With no log there are no names to offer, yet the stored source must still appear as the
  // combo's text, or pressing OK would replace it with an empty name.
  w.settings["wideband"]["source_channel"] = "Volts";
  ui.on_exec = [](QDialog& dialog) {
    auto* source = form_field<QComboBox>(dialog, "wideband Channel");
    EXPECT_EQ(source->count(), 0);
    EXPECT_EQ(source->currentText(), "Volts");
    dialog.accept();
  };
  w.actions->wideband_dialog();
  EXPECT_EQ(saved_settings(settings_file)["wideband"]["source_channel"], "Volts");

  window_with_log();
  ui.on_exec = [](QDialog& dialog) {
    form_field<QComboBox>(dialog, "wideband Channel")->setCurrentText("BAS");
    // The low voltage is not touched in this test, so a high voltage of 0.0 makes the two equal.
    // That leaves no voltage span to map onto AFR values, and the dialog still accepts it: the
    // problem is reported on the channel row.
    form_field<QDoubleSpinBox>(dialog, "voltage high")->setValue(0.0);
    dialog.accept();
  };
  w.actions->wideband_dialog();
  // Both derived channels have to be absent, since the delta depends on the AFR that could not be
  // calculated.
  EXPECT_FALSE(w.log_data->channels.contains("AFR"));
  EXPECT_FALSE(w.log_data->channels.contains("AFR_delta"));
  EXPECT_EQ(row_named(w.channel_list, "AFR")->toolTip(), "Wideband voltage low and high cannot be the same.");
}

// ---------------------------------------------------------------- Fuel correction

class FuelCorrectionDialogTest : public ChannelsTest {
 protected:
  // Writes a four-row log with the correction columns the dialog offers, but does not open it.
  // Tests can therefore edit the settings first and load the log with window_with_log_file
  // afterwards.
  void SetUp() override {
    ChannelsTest::SetUp();
    write_log(dir / "corr.msl", {"Time", "RPM", "EGO Corr.", "Accel Corr.", "WUE", "OL Corr.", "O2", "CLT"},
              {{0.0, 2000, 100, 0, 100, 100, 0.4, 80},
               {0.1, 2100, 101, 0, 100, 100, 0.6, 80},
               {0.2, 2200, 99, 0, 100, 100, 0.4, 80},
               {0.3, 2300, 100, 0, 100, 100, 0.6, 80}});
  }
};

TEST_F(FuelCorrectionDialogTest, FormShowsTheStoredRecordAndOkWritesAllFieldsOnce) {
  GuiApp& w = make_window();
  // 300 is above the field's maximum of 250, and idle_rpm has no row in the form at all. The two
  // show what happens to a stored value the form must limit and to one it cannot display.
  w.settings["fuel_correction"]["min_engine_temp_c"] = 300;
  w.settings["fuel_correction"]["idle_rpm"] = 900;
  w.settings["fuel_correction"]["source_channel"] = "Gego";
  // "Decel Corr." is not a column of corr.msl. It gets no entry in the exclusion list and so
  // disappears from the record on OK.
  w.settings["fuel_correction"]["excluded_correction_channels"] =
      Json::array({"Accel Corr.", "WUE", "Decel Corr."});
  window_with_log_file(dir / "corr.msl");
  SettingsWrites writes(settings_file);
  ui.on_exec = [](QDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "Edit fuel correction");
    EXPECT_EQ(dialog.minimumWidth(), 520);
    EXPECT_EQ(form_labels(dialog),
              (QStringList{"source Channel", "neutral enrichment value", "active tolerance", "neutral values",
                           "O2 lean voltage", "O2 rich voltage", "expected EGO step", "min engine temp C",
                           "max TPS rate %/s", "max RPM rate /s", "definite-state bias", "crossed-state bias",
                           "idle delay s", "cruise delay s", "high-RPM delay s", "require closed loop",
                           "exclude when active", "(spans)"}));
    for (const SpinShape& shape :
         {SpinShape{"neutral enrichment value", -1000000, 1000000, 3, ""},
          SpinShape{"active tolerance", 0, 1000000, 3, ""}, SpinShape{"O2 lean voltage", 0, 1.5, 3, ""},
          SpinShape{"O2 rich voltage", 0, 1.5, 3, ""}, SpinShape{"expected EGO step", 0, 0.25, 4, ""},
          SpinShape{"min engine temp C", -40, 250, 3, ""}, SpinShape{"max TPS rate %/s", 0, 1000, 3, ""},
          SpinShape{"max RPM rate /s", 0, 100000, 3, ""}, SpinShape{"definite-state bias", 0, 0.25, 4, ""},
          SpinShape{"crossed-state bias", 0, 0.25, 4, ""}, SpinShape{"idle delay s", 0, 5, 3, ""},
          SpinShape{"cruise delay s", 0, 5, 3, ""}, SpinShape{"high-RPM delay s", 0, 5, 3, ""}})
      expect_spin(dialog, shape);
    auto* source = form_field<QComboBox>(dialog, "source Channel");
    // Unlike the wideband source, this combo is not editable, so a stored name outside its list
    // cannot be shown as text.
    EXPECT_FALSE(source->isEditable());
    // The stored "Gego" is not offered: the first name is current.
    EXPECT_EQ(source->currentIndex(), 0);
    EXPECT_EQ(source->currentText(), "RPM");
    auto* neutral = form_field<QLineEdit>(dialog, "neutral values");
    EXPECT_EQ(neutral->text(), "Accel Corr.=0, WUE=100");
    EXPECT_EQ(neutral->placeholderText(), "Example: Accel Corr.=0, WUE=100");
    EXPECT_EQ(form_field<QDoubleSpinBox>(dialog, "min engine temp C")->value(), 250.0);
    EXPECT_TRUE(form_field<QCheckBox>(dialog, "require closed loop")->isChecked());
    auto* excluded = form_field<QListWidget>(dialog, "exclude when active");
    // The list follows the column order of the log and leaves out RPM, O2 and CLT, which are no
    // corrections. The index used further down relies on this order.
    EXPECT_EQ(list_texts(excluded), (QStringList{"EGO Corr.", "Accel Corr.", "WUE", "OL Corr."}));
    QStringList ticked;
    for (int i = 0; i < excluded->count(); ++i)
      if (excluded->item(i)->checkState() == Qt::Checked) ticked << excluded->item(i)->text();
    EXPECT_EQ(ticked, (QStringList{"Accel Corr.", "WUE"}));
    // Item 3 is "OL Corr.", counting from 0. It joins the two stored ticks, which gives the three
    // names expected after OK.
    excluded->item(3)->setCheckState(Qt::Checked);
    // A combo that is not editable ignores a text it does not list, so this also needs "EGO Corr."
    // to be among the offered sources.
    source->setCurrentText("EGO Corr.");
    // The field keeps 3 decimals, so 1.23456 is rounded to 1.235 in the saved record.
    form_field<QDoubleSpinBox>(dialog, "idle delay s")->setValue(1.23456);
    dialog.accept();
  };
  w.actions->edit_fuel_correction_dialog();
  EXPECT_EQ(writes.count(), 1);

  // Starts from the defaults and sets just what the stored record and the callback changed. Fields
  // without a row in the form are expected at their default values.
  FuelCorrectionSettings expected;
  expected.source_channel = "EGO Corr.";
  expected.min_engine_temp_c = 250.0;
  expected.idle_delay_s = 1.235;
  expected.excluded_correction_channels = {"Accel Corr.", "WUE", "OL Corr."};
  EXPECT_EQ(w.settings["fuel_correction"], expected.to_mapping());
  EXPECT_EQ(saved_settings(settings_file)["fuel_correction"], expected.to_mapping());
  // The mapping has 28 keys while the form has 17 labelled rows, so OK must also write keys that
  // the user cannot see.
  EXPECT_EQ(w.settings["fuel_correction"].size(), 28u);
  // The stored 900 is not carried over: a key without a form row comes back as its default,
  // 1200.0.
  EXPECT_EQ(w.settings["fuel_correction"]["idle_rpm"], 1200.0);
}

TEST_F(FuelCorrectionDialogTest, HelpKeepsTheFormOpenAndCancelChangesNothing) {
  GuiApp& w = window_with_log_file(dir / "corr.msl");
  // A copy taken before the dialog opens, so later changes to the settings cannot alter the value
  // compared against.
  const Json before = w.settings["fuel_correction"];
  SettingsWrites writes(settings_file);
  std::vector<QString> titles;
  ui.on_exec = [&](QDialog& dialog) {
    titles.push_back(dialog.windowTitle());
    // Help opens a second dialog while the first is still running, so this callback is entered
    // again from inside itself. The title tells the two apart, and the inner call closes the help
    // dialog at once so that click() below can return.
    if (dialog.windowTitle() != "Edit fuel correction") {
      dialog.accept();
      return;
    }
    const QStringList offered = combo_texts(form_field<QComboBox>(dialog, "source Channel"));
    // The three names share a prefix but are treated differently. Filtering sources by the prefix
    // "fuel_corrections" would wrongly remove the affected-RPM channel too.
    EXPECT_TRUE(offered.contains("fuel_corrections_affected_rpm"));
    EXPECT_FALSE(offered.contains("fuel_corrections"));
    EXPECT_FALSE(offered.contains("fuel_corrections_confidence"));
    EXPECT_EQ(form_field<QComboBox>(dialog, "source Channel")->currentText(), "EGO Corr.");
    // An edit that would empty the neutral values if it were stored, which gives the cancel check
    // at the end something to detect.
    form_field<QLineEdit>(dialog, "neutral values")->setText("");
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    buttons->button(QDialogButtonBox::Help)->click();
    EXPECT_TRUE(dialog.result() == 0) << "Help neither accepts nor rejects";
    dialog.reject();
  };
  w.actions->edit_fuel_correction_dialog();
  // The order shows that the help dialog came from within the one edit dialog, and that the form
  // was not opened a second time.
  EXPECT_EQ(titles, (std::vector<QString>{"Edit fuel correction", "Fuel corrections"}));
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(w.settings["fuel_correction"], before);

  // Without a log the stored source alone is offered, and no exclusion survives OK.
  window.reset();
  // The reset above ends the window that w refers to, so the rest of the test must go through this
  // new reference.
  GuiApp& bare = make_window();
  ui.on_exec = [](QDialog& dialog) {
    EXPECT_EQ(combo_texts(form_field<QComboBox>(dialog, "source Channel")), QStringList{"EGO Corr."});
    EXPECT_EQ(form_field<QListWidget>(dialog, "exclude when active")->count(), 0);
    dialog.accept();
  };
  bare.actions->edit_fuel_correction_dialog();
  // The exclusions are read from the ticked items, and without a log there are no items to tick,
  // so OK stores an empty list.
  EXPECT_EQ(bare.settings["fuel_correction"]["excluded_correction_channels"], Json::array());
}

TEST_F(FuelCorrectionDialogTest, NeutralValuesTextIsReadPartByPart) {
  // The expected entries form an ordered list of pairs, so a case checks the order of the names as
  // well as their values.
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, double>> values;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Parts are split at commas and trimmed. A part without "=", without a name or without a
  // readable number is skipped and does not spoil its neighbours: of "novalue, =3, X=abc, Y=,
  // Z=1_000" just Z remains, with the underscore read as a digit separator. A repeated name keeps
  // its first place but takes the last value, so "A=1, B=2, A=3" gives A=3, then B=2. Names differ
  // by letter case.
  const Case cases[] = {
      {"", {}},
      {"Accel Corr.=0, WUE=100", {{"Accel Corr.", 0.0}, {"WUE", 100.0}}},
      {" WUE = 1e2 ,Extra=-5", {{"WUE", 100.0}, {"Extra", -5.0}}},
      {"novalue, =3, X=abc, Y=, Z=1_000", {{"Z", 1000.0}}},
      {"A=1, B=2, A=3", {{"A", 3.0}, {"B", 2.0}}},
      {"A=inf, B=-Infinity, C=+1.5E-3", {{"A", inf}, {"B", -inf}, {"C", 0.0015}}},
      {"a=1, A=2", {{"a", 1.0}, {"A", 2.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ChannelActions::_parse_fuel_correction_neutral_values(c.text).entries, c.values);
  }
  // NaN is not equal to itself, so this input cannot go through the comparison in the table and
  // needs isnan.
  const auto nan = ChannelActions::_parse_fuel_correction_neutral_values("W=nan").entries;
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan[0].second));
}

TEST_F(FuelCorrectionDialogTest, NonFiniteNeutralValuesSurviveARestart) {
  GuiApp& w = window_with_log_file(dir / "corr.msl");
  ui.on_exec = [](QDialog& dialog) {
    // Covers the three non-finite values plus a large whole number and a very small one, whose
    // written forms are the easiest to get wrong.
    form_field<QLineEdit>(dialog, "neutral values")
        ->setText("WUE=inf, Accel Corr.=nan, Cold=-Infinity, Big=1234567.0, Small=0.00001");
    dialog.accept();
  };
  w.actions->edit_fuel_correction_dialog();
  // The raw text is compared because Infinity and NaN are not standard JSON and a parsed NaN would
  // not compare equal. It also fixes the number style: 1234567.0 keeps its ".0" and 0.00001
  // becomes 1e-05.
  EXPECT_THAT(
      read_text(settings_file),
      ::testing::HasSubstr(
          R"("WUE": Infinity, "Accel Corr.": NaN, "Cold": -Infinity, "Big": 1234567.0, "Small": 1e-05})"));
  EXPECT_TRUE(w.log_data->channels.contains("fuel_corrections"));

  // A new window over the same settings file.
  window.reset();
  // Use this reference from here on; w belonged to the window that was reset.
  GuiApp& again = make_window();
  QString shown;
  ui.on_exec = [&](QDialog& dialog) {
    shown = form_field<QLineEdit>(dialog, "neutral values")->text();
    // Rejecting matters because the text shown has six significant digits: accepting it would turn
    // 1234567 into 1234570.
    dialog.reject();
  };
  again.actions->edit_fuel_correction_dialog();
  // The field shortens numbers that the file holds in full, and "Accel Corr." now stands before
  // "WUE" although it was typed after it.
  EXPECT_EQ(shown, "Accel Corr.=nan, WUE=inf, Cold=-inf, Big=1.23457e+06, Small=1e-05");
  window_with_log_file(dir / "corr.msl");
  // The reload is called directly so that an exception caused by the NaN or infinite values read
  // from the file fails here with a clear message.
  ASSERT_NO_THROW(again.actions->reload_calculated_channels());
  EXPECT_TRUE(again.log_data->channels.contains("fuel_corrections"));
}

TEST_F(FuelCorrectionDialogTest, AStoredValueOfTheWrongTypeIsShownAndNothingIsWritten) {
  GuiApp& w = window_with_log_file(dir / "corr.msl");
  w.settings["fuel_correction"]["cruise_delay_s"] = "slow";
  // The bad value is saved before counting starts, so the file holds it and any write seen later
  // would come from the menu action.
  save_settings(w.settings);
  SettingsWrites writes(settings_file);
  // The list needs a real size and layout, because the position of the row is used below to say
  // where the menu was requested.
  w.resize(1300, 850);
  w.show();
  // Names the menu entry to be chosen in place of a user's click; it has to be set before the menu
  // is requested.
  ui.pick = "Edit fuel correction";
  QListWidgetItem* row = row_named(w.channel_list, "fuel_corrections");
  ASSERT_NE(row, nullptr);
  w._channel_list_context_menu_requested(w.channel_list->visualItemRect(row).center());
  ASSERT_EQ(ui.warnings.size(), 1u);
  EXPECT_EQ(ui.warnings[0].title, "Edit fuel correction");
  EXPECT_EQ(ui.warnings[0].text, "Fuel-correction setting \"cruise_delay_s\": \"slow\" is not a number.");
  // The record is checked before the form is built, so the warning replaces the dialog. A form
  // opened with a substitute value could overwrite "slow" on OK.
  EXPECT_EQ(ui.dialogs_run, 0);
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(saved_settings(settings_file)["fuel_correction"]["cruise_delay_s"], "slow");
}

// ---------------------------------------------------------------- Calculated channels

// Accepts the calculated-channel dialog with the given texts.
std::function<void(QDialog&)> type_definition(QString name, QString expression) {
  // The texts are captured by value because the returned function runs later, after the parameters
  // are gone. The fields are found by position: the name first, then the expression.
  return [name, expression](QDialog& dialog) {
    const QList<QLineEdit*> fields = dialog.findChildren<QLineEdit*>();
    fields[0]->setText(name);
    fields[1]->setText(expression);
    dialog.accept();
  };
}

// Lists the names in stored order, so a comparison also shows where a definition ended up. Each
// entry needs a string "name"; a different type makes get() throw.
QStringList definition_names(const Json& settings) {
  QStringList names;
  for (const Json& d : settings["calculated_channels"])
    names << QString::fromStdString(d["name"].get<std::string>());
  return names;
}

TEST_F(ChannelsTest, CalculatedChannelDialogShowsItsFieldsAndTexts) {
  GuiApp& w = make_window();
  w.settings["calculated_channels"] = Json::array({definition("Foo", "RPM / 2")});
  std::vector<QString> titles;
  ui.on_exec = [&](QDialog& dialog) {
    titles.push_back(dialog.windowTitle());
    EXPECT_EQ(dialog.minimumWidth(), 520);
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    // A failed fatal assertion leaves the callback, so the indexing below is not reached with too
    // few labels. The same holds for the check on the fields.
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[0]->text(), "Name");
    EXPECT_EQ(labels[1]->text(), "Expression");
    const QList<QLineEdit*> fields = dialog.findChildren<QLineEdit*>();
    ASSERT_EQ(fields.size(), 2);
    EXPECT_EQ(fields[0]->placeholderText(), "Example: TPS Percent");
    EXPECT_EQ(fields[1]->placeholderText(), "Example: rpm * 2 or channel(\"TPS 10Bit\") / 1023 * 100");
    if (dialog.windowTitle() == "Edit Calculated Channel") {
      EXPECT_EQ(fields[0]->text(), "Foo");
      EXPECT_EQ(fields[1]->text(), "RPM / 2");
    }
    dialog.reject();
  };
  w.add_calculated_channel_button->click();
  // "FOO" finds the stored "Foo", so lookup ignores letter case, and the dialog shows the stored
  // spelling. "Bar" matches nothing and opens no dialog, which is why there are two titles for
  // three calls.
  w.actions->edit_calculated_channel_dialog("FOO");
  w.actions->edit_calculated_channel_dialog("Bar");
  EXPECT_EQ(titles, (std::vector<QString>{"Add Calculated Channel", "Edit Calculated Channel"}));
}

TEST_F(ChannelsTest, DefinitionsAreReplacedByNameInAnyLetterCaseAndMoveToTheEnd) {
  // stored and selected are the settings before the dialog, edited is the definition to open, and
  // name and expression are typed into it. names and selection are the results expected
  // afterwards.
  struct Case {
    const char* what;
    Json stored;
    Json selected;
    const char* edited;  // nullptr: an add
    const char* name;
    const char* expression;
    QStringList names;
    Json selection;
  };
  // Saving removes the edited definition and every one with the new name, then appends the result.
  // Renaming A to B in A, B, C drops A and the old B and gives C, B. In the selection the new name
  // takes the place of the old one, so RPM, FOO, Load becomes RPM, Bar, Load when foo is renamed
  // to Bar; a name not yet selected goes to the end.
  const Case cases[] = {
      {"add over another case",
       Json::array({definition("foo", "1"), definition("X", "2")}),
       Json::array(),
       nullptr,
       "Foo",
       "RPM",
       {"X", "Foo"},
       Json::array({"Foo"})},
      {"rename onto an existing name",
       Json::array({definition("A", "1"), definition("B", "2"), definition("C", "3")}),
       Json::array({"C"}),
       "A",
       "B",
       "RPM",
       {"C", "B"},
       Json::array({"C", "B"})},
      {"unchanged edit moves to the end",
       Json::array({definition("A", "1"), definition("B", "2")}),
       Json::array({"A", "Load"}),
       "A",
       "A",
       "1",
       {"B", "A"},
       Json::array({"A", "Load"})},
      {"blanks are trimmed",
       Json::array(),
       Json::array({"RPM"}),
       nullptr,
       "  Spaced  ",
       "  RPM * 2 ",
       {"Spaced"},
       Json::array({"RPM", "Spaced"})},
      {"an add drops nameless definitions",
       Json::array({definition("", "1"), Json::object({{"expression", "2"}})}),
       Json::array(),
       nullptr,
       "New",
       "Load",
       {"New"},
       Json::array({"New"})},
      {"a selected channel keeps its place",
       Json::array({definition("foo", "1")}),
       Json::array({"RPM", "FOO", "Load"}),
       "foo",
       "Bar",
       "2",
       {"Bar"},
       Json::array({"RPM", "Bar", "Load"})},
  };
  GuiApp& w = window_with_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One window serves all cases, so both keys are replaced each time to keep the result of one
    // case out of the next.
    w.settings["calculated_channels"] = c.stored;
    w.settings["selected_channels"] = c.selected;
    SettingsWrites writes(settings_file);
    ui.on_exec = type_definition(c.name, c.expression);
    if (c.edited) {
      w.actions->edit_calculated_channel_dialog(c.edited);
    } else {
      w.actions->add_calculated_channel_dialog();
    }
    // Definitions and selection must be saved together in one write, and an edit that changes no
    // text still counts as a save.
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(definition_names(w.settings), c.names);
    EXPECT_EQ(w.settings["selected_channels"], c.selection);
    EXPECT_EQ(saved_settings(settings_file)["calculated_channels"], w.settings["calculated_channels"]);
    const Json& last = w.settings["calculated_channels"].back();
    // Both texts are expected without surrounding blanks, so "  RPM * 2 " is stored as "RPM * 2"
    // while the blanks inside stay.
    EXPECT_EQ(last, definition(std::string(strip_unicode_space(c.name)),
                               std::string(strip_unicode_space(c.expression))));
    // The reload ticked the channel and made it.
    EXPECT_EQ(
        row_named(w.channel_list, QString::fromStdString(last["name"].get<std::string>()))->checkState(),
        Qt::Checked);
  }
}

TEST_F(ChannelsTest, EmptyTextsCancelAndBadStoredListsSaveNothing) {
  GuiApp& w = window_with_log();
  w.settings["calculated_channels"] = Json::array({definition("A", "RPM")});
  SettingsWrites writes(settings_file);
  // The dialog is accepted both times, but a name or an expression made of blanks is empty after
  // trimming and is treated like a cancel.
  for (auto [name, expression] : {std::pair{"   ", "RPM"}, std::pair{"B", " \t"}}) {
    ui.on_exec = type_definition(name, expression);
    w.actions->add_calculated_channel_dialog();
  }
  ui.on_exec = [](QDialog& dialog) {
    dialog.findChildren<QLineEdit*>()[0]->setText("B");
    dialog.reject();
  };
  w.actions->add_calculated_channel_dialog();
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(definition_names(w.settings), QStringList{"A"});

  // A hand-edited value that is no list is not overwritten.
  w.settings["calculated_channels"] = "RPM";
  ui.on_exec = type_definition("B", "RPM");
  // Written as try and catch because the message is checked too; EXPECT_THROW would confirm just
  // the type. ADD_FAILURE covers the path where nothing is thrown.
  try {
    w.actions->add_calculated_channel_dialog();
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "Calculated Channels in the settings must be a list.");
  }
  // Deleting has to refuse the same value, since treating it as an empty list and saving would
  // destroy the hand-edited text.
  EXPECT_THROW(w.actions->delete_calculated_channel("A"), InvalidValueError);
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(w.settings["calculated_channels"], "RPM");

  // An expression that cannot be evaluated is saved and shown disabled with its error.
  w.settings["calculated_channels"] = Json::array();
  // The syntax is judged when the channel is calculated, not when the dialog is accepted, so the
  // user's text is kept and can be corrected later.
  ui.on_exec = type_definition("Oops", "RPM +");
  w.actions->add_calculated_channel_dialog();
  EXPECT_EQ(writes.count(), 1);
  EXPECT_FALSE(row_named(w.channel_list, "Oops")->flags() & Qt::ItemIsEnabled);
  EXPECT_EQ(row_named(w.channel_list, "Oops")->toolTip(), "Invalid expression syntax");
}

TEST_F(ChannelsTest, DeletingRemovesEveryLetterCaseFromDefinitionsAndSelection) {
  GuiApp& w = make_window();
  // Three spellings of one name surround "Keep", so stopping at the first match or comparing exact
  // spelling would leave an entry behind.
  w.settings["calculated_channels"] = Json::array(
      {definition("foo", "1"), definition("Keep", "2"), definition("Foo", "3"), definition("FOO", "4")});
  w.settings["selected_channels"] = Json::array({"RPM", "foo", "Foo", "Keep"});
  window_with_log();
  // The samples take the length of the log's time axis, so the added channel has one value per
  // time point like the others.
  w.log_data->channels.set("FOO", Samples(w.log_data->time.size(), 1.0));
  w.actions->reload_calculated_channels();
  SettingsWrites writes(settings_file);
  // "fOo" equals none of the stored spellings, so the call works only if letter case is ignored.
  w.actions->delete_calculated_channel("fOo");
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(definition_names(w.settings), QStringList{"Keep"});
  EXPECT_EQ(w.settings["selected_channels"], Json::array({"RPM", "Keep"}));
  EXPECT_FALSE(w.log_data->channels.contains("foo"));
  EXPECT_EQ(w.calculated_channel_names, std::set<std::string>{"Keep"});
}

// ---------------------------------------------------------------- Time offsets

TEST_F(ChannelsTest, OffsetsAreStoredClearedAndOutliveTheLog) {
  GuiApp& w = window_with_log();
  // An answer of 0.0 means no offset: the entry is removed, not stored as zero, so a channel with
  // an entry is one that is really shifted.
  ui.answer = 0.0;
  w.channel_time_offsets_s["RPM"] = 2.0;
  w.actions->prompt_channel_time_offset("RPM");
  EXPECT_FALSE(w.channel_time_offsets_s.count("RPM"));
  // No value stands for a cancelled prompt, which must not create an entry.
  ui.answer = std::nullopt;
  w.actions->prompt_channel_time_offset("Load");
  EXPECT_FALSE(w.channel_time_offsets_s.count("Load"));
  ui.answer = 0.6;
  w.actions->prompt_channel_time_offset("Load");
  EXPECT_DOUBLE_EQ(w.channel_time_offsets_s.at("Load"), 0.6);
  // A tiny offset counts as zero, so 1e-9 clears the 0.6 stored just before.
  w.actions->set_channel_time_offset("Load", 1e-9);
  EXPECT_FALSE(w.channel_time_offsets_s.count("Load"));
  // Only the prompt limits the value; the operation stores any number.
  for (double seconds : {45.0, -1e6, -30.0}) {
    w.actions->set_channel_time_offset("Load", seconds);
    EXPECT_EQ(w.channel_time_offsets_s.at("Load"), seconds);
  }
  // The value is refused before anything is stored, so the earlier offset survives the exception.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(w.actions->set_channel_time_offset("Load", bad), InvalidValueError) << bad;
    EXPECT_DOUBLE_EQ(w.channel_time_offsets_s.at("Load"), -30.0);
  }
  // Another log: the offset stays and colours the channel of that name.
  window_with_log(50);
  EXPECT_DOUBLE_EQ(w.channel_time_offsets_s.at("Load"), -30.0);
  // Offsets are kept by channel name and not by log, so the new log's "Load" is coloured as
  // shifted straight away.
  EXPECT_EQ(row_named(w.channel_list, "Load")->foreground().color().name(), OFFSET_CHANNEL_COLOR);
}

// ---------------------------------------------------------------- Plot filters

QTableWidget* filter_table(QDialog& dialog) { return dialog.findChild<QTableWidget*>(); }

// Returns the first button with exactly this text, or null. Callers click the result directly, so
// the text must match the dialog's.
QPushButton* button_named(QDialog& dialog, const QString& text) {
  for (QPushButton* button : dialog.findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

TEST_F(ChannelsTest, PlotFiltersDialogShowsStoredRowsAndStoresThemOnOk) {
  GuiApp& w = make_window();
  // Three kinds of stored entry: a disabled filter for a channel the log lacks, one without
  // "enabled" and "min" and with a number as its maximum, and one that is no object and gets no
  // row.
  w.settings["sample_filters"] =
      Json::array({Json::object({{"enabled", false}, {"channel", "Gone"}, {"min", "1"}, {"max", ""}}),
                   Json::object({{"channel", "RPM"}, {"max", 3000}}), Json("skipped")});
  window_with_log();
  SettingsWrites writes(settings_file);
  ui.on_exec = [](QDialog& dialog) {
    EXPECT_EQ(dialog.windowTitle(), "Plot filters");
    EXPECT_EQ(dialog.size(), QSize(560, 360));
    QTableWidget* table = filter_table(dialog);
    ASSERT_EQ(table->columnCount(), 4);
    QStringList headers;
    for (int c = 0; c < 4; ++c) headers << table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{"Enabled", "Channel", "Min", "Max"}));
    ASSERT_EQ(table->rowCount(), 2);
    auto* gone = qobject_cast<QComboBox*>(table->cellWidget(0, 1));
    EXPECT_EQ(gone->currentText(), "Gone");
    // A channel that is not in the log is added as the last entry of its own row's combo. Without
    // that, the row would show another channel and OK would store the wrong name.
    EXPECT_EQ(gone->currentIndex(), gone->count() - 1);
    EXPECT_EQ(table->item(0, 0)->checkState(), Qt::Unchecked);
    // This entry has no "enabled" key, which counts as enabled.
    EXPECT_EQ(table->item(1, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(qobject_cast<QLineEdit*>(table->cellWidget(0, 2))->text(), "1");
    EXPECT_EQ(qobject_cast<QLineEdit*>(table->cellWidget(1, 3))->text(), "3000");
    EXPECT_EQ(qobject_cast<QLineEdit*>(table->cellWidget(1, 2))->placeholderText(), "no min");
    EXPECT_EQ(qobject_cast<QLineEdit*>(table->cellWidget(1, 3))->placeholderText(), "no max");
    button_named(dialog, "Add")->click();
    ASSERT_EQ(table->rowCount(), 3);
    EXPECT_EQ(qobject_cast<QComboBox*>(table->cellWidget(2, 1))->currentText(), "RPM");
    qobject_cast<QComboBox*>(table->cellWidget(2, 1))->setCurrentText("Load");
    qobject_cast<QLineEdit*>(table->cellWidget(2, 2))->setText("  5 ");
    // The limit is not checked when the dialog is accepted: "abc" is stored as typed, while the
    // blanks around "5" are removed.
    qobject_cast<QLineEdit*>(table->cellWidget(2, 3))->setText("abc");
    dialog.accept();
  };
  w.sample_filter_button->click();
  EXPECT_EQ(writes.count(), 1);
  // OK writes each row with the same four keys and with both limits as text, so the number 3000
  // comes back as "3000" and the absent minimum as an empty string.
  const Json expected =
      Json::array({Json::object({{"enabled", false}, {"channel", "Gone"}, {"min", "1"}, {"max", ""}}),
                   Json::object({{"enabled", true}, {"channel", "RPM"}, {"min", ""}, {"max", "3000"}}),
                   Json::object({{"enabled", true}, {"channel", "Load"}, {"min", "5"}, {"max", "abc"}})});
  EXPECT_EQ(w.settings["sample_filters"], expected);
  EXPECT_EQ(saved_settings(settings_file)["sample_filters"], expected);
  // Two of the three rows count: "Gone" is disabled, and Load counts although its maximum is not a
  // number.
  EXPECT_THAT(w.sample_filter_status_label->text().toStdString(),
              ::testing::StartsWith("Plot filters: 2 active, "));
  EXPECT_FALSE(w.sample_filter_button->styleSheet().isEmpty());
}

TEST_F(ChannelsTest, PlotFiltersDeleteOnlyTheRowsTheUserSelected) {
  GuiApp& w = make_window();
  w.settings["sample_filters"] = Json::array({Json::object({{"channel", "RPM"}, {"min", "1000"}}),
                                              Json::object({{"channel", "Load"}, {"max", "80"}})});
  window_with_log();
  // Both start with values that fail the checks at the end, so the test cannot pass if the
  // callback stops before setting them.
  int rows_after_focus = -1;
  bool enabled_after_focus = true;
  ui.on_exec = [&](QDialog& dialog) {
    // Focus events reach a window that is shown and active, so the test waits for that before
    // giving the table the focus.
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QTableWidget* table = filter_table(dialog);
    QPushButton* remove = button_named(dialog, "Delete selected");
    // Taking focus makes the first row current, with nothing selected.
    table->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    ASSERT_EQ(table->currentRow(), 0);
    enabled_after_focus = remove->isEnabled();
    // A mouse click on a disabled button has no effect, so both rows must remain even though row 0
    // is current.
    QTest::mouseClick(remove, Qt::LeftButton);
    rows_after_focus = table->rowCount();

    // A click on the second row's header selects that row.
    QHeaderView* header = table->verticalHeader();
    // The click goes to the header's viewport, which is the widget that receives the mouse. The
    // point is the middle of section 1, found from its position plus half its height, so it does
    // not depend on font or row size.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->width() / 2, header->sectionViewportPosition(1) + header->sectionSize(1) / 2));
    QCoreApplication::processEvents();
    EXPECT_TRUE(remove->isEnabled());
    QTest::mouseClick(remove, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_FALSE(remove->isEnabled()) << "nothing is selected any more";
    dialog.accept();
  };
  w.sample_filter_button->click();
  EXPECT_FALSE(enabled_after_focus);
  EXPECT_EQ(rows_after_focus, 2);
  // The remaining RPM row is stored in full form, with "enabled" and an empty "max" added.
  EXPECT_EQ(w.settings["sample_filters"],
            Json::array({Json::object({{"enabled", true}, {"channel", "RPM"}, {"min", "1000"}, {"max", ""}})}));
}

TEST_F(ChannelsTest, PlotFiltersCancelKeepsEverythingAndClearStoresAnEmptyList) {
  GuiApp& w = make_window();
  w.settings["sample_filters"] = Json::array({Json::object({{"channel", "RPM"}, {"min", "1000"}})});
  window_with_log();
  const Json before = w.settings["sample_filters"];
  const QString status = w.sample_filter_status_label->text();
  SettingsWrites writes(settings_file);
  ui.on_exec = [](QDialog& dialog) {
    QTableWidget* table = filter_table(dialog);
    // Nothing is selected when the dialog opens, so this click must leave the row alone.
    button_named(dialog, "Delete selected")->click();
    EXPECT_EQ(table->rowCount(), 1) << "no current row";
    // Setting the current cell from code also selects it, unlike the focus change in the test
    // above, and one selected cell is enough to delete its row.
    table->setCurrentCell(0, 2);
    button_named(dialog, "Delete selected")->click();
    EXPECT_EQ(table->rowCount(), 0);
    // Leaves the table different from the stored filters in both directions, one row deleted and
    // one added, before the cancel.
    button_named(dialog, "Add")->click();
    dialog.reject();
  };
  w.actions->sample_filters_dialog();
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(w.settings["sample_filters"], before);
  EXPECT_EQ(w.sample_filter_status_label->text(), status);

  // Clear empties the table alone; the settings change when the dialog is accepted, and the stored
  // value is then an empty list.
  ui.on_exec = [](QDialog& dialog) {
    button_named(dialog, "Clear")->click();
    EXPECT_EQ(filter_table(dialog)->rowCount(), 0);
    dialog.accept();
  };
  w.actions->sample_filters_dialog();
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(w.settings["sample_filters"], Json::array());
  EXPECT_EQ(w.sample_filter_status_label->text(), "Plot filters: off");
  EXPECT_TRUE(w.sample_filter_button->styleSheet().isEmpty());

  // Without a log a new row has no channel and is dropped.
  window.reset();
  GuiApp& bare = make_window();
  ui.on_exec = [](QDialog& dialog) {
    button_named(dialog, "Add")->click();
    // The new row's combo has nothing to offer, so the row has no channel name, and OK leaves it
    // out instead of storing a filter for no channel.
    EXPECT_EQ(qobject_cast<QComboBox*>(filter_table(dialog)->cellWidget(0, 1))->count(), 0);
    dialog.accept();
  };
  bare.actions->sample_filters_dialog();
  EXPECT_EQ(bare.settings["sample_filters"], Json::array());
}

}  // namespace
}  // namespace tracemill::testing
