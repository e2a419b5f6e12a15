/*
 * Checks how the main window's splitters share out space and how their sizes travel to and from
 * the settings file. Restoring is tested by writing JSON before a window is built, saving by
 * emitting splitterMoved and reading the file back with load_settings(). Since Qt adjusts
 * requested sizes to the room available, expected values for restored sizes come from a second,
 * reference window given the same request, not from the raw numbers.
 */
#include "app/settings.h"
#include "tests/gui/window_fixture.h"

#include <QApplication>
#include <QSplitter>

#include <algorithm>
#include <cstdlib>

namespace tracemill::testing {
namespace {

QList<int> sizes_of(QSplitter* splitter) { return splitter->sizes(); }

// Showing the window and running the pending events lets the layout finish, so sizes read
// afterwards are the final ones.
void settle(QWidget& window) {
  window.show();
  QApplication::processEvents();
}

TEST_F(WindowTest, SidebarStartsAt260AndKeepsItsWidth) {
  GuiApp& w = make_window();
  // The sidebar asks for 260 pixels; its header may need a little more.
  const int sidebar = std::max(260, w.top_splitter->widget(0)->minimumSizeHint().width());
  EXPECT_EQ(w.top_splitter->sizes()[0], sidebar) << "already before the window is shown";
  settle(w);
  const QList<int> start = sizes_of(w.top_splitter);
  ASSERT_EQ(start.size(), 2);
  EXPECT_EQ(start[0], sidebar);
  // Both panes and the handle between them must fill the splitter exactly.
  EXPECT_EQ(start[0] + start[1] + w.top_splitter->handleWidth(), w.top_splitter->width());
  const QList<int> tables = sizes_of(w.table_splitter);
  const QList<int> content = sizes_of(w.map_table_content_splitter);
  const QList<int> main = sizes_of(w.main_splitter);

  // The checks below expect 200 more pixels each way, so they rely on a window that starts at 1300
  // by 850.
  w.resize(1500, 1050);
  QApplication::processEvents();
  const QList<int> wider = sizes_of(w.top_splitter);
  EXPECT_EQ(wider[0], start[0]);
  EXPECT_EQ(wider[1], start[1] + 200);
  // The other panes all take part in the added space; the top half takes more height.
  const QList<int> wider_tables = sizes_of(w.table_splitter);
  EXPECT_GT(wider_tables[0], tables[0]);
  EXPECT_GT(wider_tables[1], tables[1]);
  EXPECT_EQ(wider_tables[0] + wider_tables[1], tables[0] + tables[1] + 200);
  const QList<int> wider_content = sizes_of(w.map_table_content_splitter);
  EXPECT_GT(wider_content[0], content[0]);
  EXPECT_GT(wider_content[1], content[1]);
  const QList<int> taller = sizes_of(w.main_splitter);
  EXPECT_EQ(taller[0] + taller[1], main[0] + main[1] + 200);
  // Of the 200 added pixels the top half must get more than 100, yet the bottom still has to grow.
  EXPECT_GT(taller[0] - main[0], taller[1] - main[1]);
  EXPECT_GT(taller[1], main[1]);
}

// What a splitter of a window without saved sizes reports when given `sizes`.
class SavedSizesTest : public WindowTest {
 protected:
  // Asks the reference window what Qt makes of the sizes, then puts the old ones back so that
  // defaults() stays valid. The member pointer selects the same splitter in the reference as in
  // the window under test.
  QList<int> fitted(QSplitter* GuiApp::*member, const QList<int>& sizes) {
    if (!reference) {
      // The reference must be built without saved sizes, so the variable points at a separate file
      // during construction and is then set back for later make_window() calls.
      setenv("CORVANTA_SETTINGS", (dir / "reference.json").c_str(), 1);
      reference = std::make_unique<GuiApp>();
      setenv("CORVANTA_SETTINGS", settings_file.c_str(), 1);
    }
    QSplitter* splitter = (*reference).*member;
    const QList<int> before = splitter->sizes();
    splitter->setSizes(sizes);
    const QList<int> result = splitter->sizes();
    splitter->setSizes(before);
    return result;
  }
  QList<int> defaults(QSplitter* GuiApp::*member) {
    // Called to make sure the reference exists; whatever the empty list does to the sizes is
    // undone before it returns.
    fitted(member, {});
    return ((*reference).*member)->sizes();
  }
  // Built on first use and kept for the whole test, so every comparison shares one set of default
  // sizes.
  std::unique_ptr<GuiApp> reference;
};

TEST_F(SavedSizesTest, SavedSizesReplaceTheDefaults) {
  // Each pair mixes accepted forms: " 300 " gives 300, 900.7 is cut to 900, true counts as 1,
  // 250.9 becomes 250 and "+350" becomes 350.
  write_text(settings_file,
             R"({"splitter_sizes": {"main": [300, 400], "top": [" 300 ", 900.7], "tables": [true, 0],)"
             R"( "map_table_content": [250.9, "+350"], "other": [1, 2, 3]}})");
  GuiApp& w = make_window();
  EXPECT_EQ(sizes_of(w.main_splitter), fitted(&GuiApp::main_splitter, {300, 400}));
  EXPECT_EQ(sizes_of(w.top_splitter), fitted(&GuiApp::top_splitter, {300, 900}));
  EXPECT_EQ(sizes_of(w.top_splitter)[0], 300);
  EXPECT_EQ(sizes_of(w.table_splitter), fitted(&GuiApp::table_splitter, {1, 0}));
  EXPECT_EQ(sizes_of(w.table_splitter)[1], 0) << "a stored 0 collapses its pane";
  EXPECT_EQ(sizes_of(w.map_table_content_splitter), fitted(&GuiApp::map_table_content_splitter, {250, 350}));
  // Without this, the comparisons above could also pass if the saved sizes were ignored and
  // happened to match the defaults.
  EXPECT_NE(sizes_of(w.main_splitter), defaults(&GuiApp::main_splitter));
  EXPECT_EQ(w.settings["splitter_sizes"]["other"], (Json{1, 2, 3}))
      << "restoring changes nothing in the settings";
}

TEST_F(SavedSizesTest, UnusableSavedSizesLeaveThatSplitterAlone) {
  // Wrong counts, wrong kinds and numbers beyond int: 3000000000 is above 2147483647. A fraction
  // is refused as text ("3.5"), although a plain number such as 900.7 is accepted and cut.
  const char* const unusable[] = {"[300, 900, 100]",   "[300]",          "\"300, 900\"", "[300, \"wide\"]",
                                  "[300, null]",       "[300, [1]]",     "[300, {}]",    "[300, 1e400]",
                                  "[300, 3000000000]", "[300, \"3.5\"]", "[300, \"\"]",  "[300, \"+-3\"]"};
  const QList<int> main = fitted(&GuiApp::main_splitter, {310, 420});
  for (const char* top : unusable) {
    write_text(settings_file, std::string(R"({"splitter_sizes": {"main": [310, 420], "top": )") + top + "}}");
    GuiApp& w = make_window();
    EXPECT_EQ(sizes_of(w.top_splitter), defaults(&GuiApp::top_splitter)) << top;
    EXPECT_EQ(sizes_of(w.main_splitter), main) << "the other splitters are still restored";
  }
  // Here the whole mapping is of the wrong kind, so main falls back to its defaults as well.
  for (const char* stored : {R"("text")", "[1, 2]", "null", "7"}) {
    write_text(settings_file, std::string(R"({"splitter_sizes": )") + stored + "}");
    GuiApp& w = make_window();
    EXPECT_EQ(sizes_of(w.top_splitter), defaults(&GuiApp::top_splitter)) << stored;
    EXPECT_EQ(sizes_of(w.main_splitter), defaults(&GuiApp::main_splitter)) << stored;
  }
  write_text(settings_file, R"({"splitter_sizes": {"top": ["-5", 900]}})");
  EXPECT_EQ(sizes_of(make_window().top_splitter), fitted(&GuiApp::top_splitter, {-5, 900}))
      << "a signed text is a whole number";
}

TEST_F(WindowTest, MovingAHandleSavesThatSplitter) {
  GuiApp& w = make_window();
  settle(w);
  // setSizes() does not emit splitterMoved, so the drag is completed by hand below. The sizes are
  // read back first because Qt may adjust 400 and 880 to fit.
  w.top_splitter->setSizes({400, 880});
  const QList<int> moved = w.top_splitter->sizes();
  emit w.top_splitter->splitterMoved(400, 1);
  Json expected_top = Json::array();
  for (int size : moved) expected_top.push_back(size);
  // Comparing the whole mapping shows that moving one handle stores that splitter alone, in memory
  // and in the file.
  EXPECT_EQ(w.settings["splitter_sizes"], (Json{{"top", expected_top}}));
  EXPECT_EQ(load_settings()["splitter_sizes"], (Json{{"top", expected_top}}));

  // A second save must add main beside the stored top, not replace the mapping.
  emit w.main_splitter->splitterMoved(10, 1);
  Json saved = load_settings()["splitter_sizes"];
  EXPECT_TRUE(saved.contains("top") && saved.contains("main"));
  EXPECT_TRUE(saved["main"][0].is_number_integer());

  // A restart gives the dragged widths back.
  window.reset();
  GuiApp& again = make_window();
  // Checked before and after showing, since the first layout could still shift restored sizes.
  EXPECT_EQ(again.top_splitter->sizes(), moved);
  settle(again);
  EXPECT_EQ(again.top_splitter->sizes(), moved);
}

TEST_F(WindowTest, CollapsedPaneComesBackCollapsed) {
  GuiApp& w = make_window();
  settle(w);
  // A size of 0 collapses the first pane; it has to survive both the save and the restart as
  // exactly 0.
  w.table_splitter->setSizes({0, 1200});
  emit w.table_splitter->splitterMoved(0, 1);
  EXPECT_EQ(load_settings()["splitter_sizes"]["tables"][0], 0);
  window.reset();
  GuiApp& again = make_window();
  settle(again);
  EXPECT_EQ(again.table_splitter->sizes()[0], 0);
}

TEST_F(WindowTest, SavingOverAnotherKindStartsAFreshMapping) {
  write_text(settings_file, R"({"splitter_sizes": "broken"})");
  GuiApp& w = make_window();
  // The stored text cannot hold a key, so the save must replace it with an object containing just
  // this splitter.
  emit w.map_table_content_splitter->splitterMoved(5, 1);
  Json saved = load_settings()["splitter_sizes"];
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved.contains("map_table_content"));
}

TEST_F(WindowTest, FailedSplitterSaveKeepsSizesAndStaysInside) {
  write_text(dir / "blocker", "a file where a folder should be");
  // The parent of this path is a regular file, so the settings cannot be written there. It is set
  // before the window is built, and TearDown clears it.
  setenv("CORVANTA_SETTINGS", (dir / "blocker" / "settings.json").c_str(), 1);
  GuiApp& w = make_window();
  emit w.top_splitter->splitterMoved(100, 1);
  EXPECT_TRUE(w.settings["splitter_sizes"].contains("top")) << "the sizes wait in memory for the next save";
  EXPECT_TRUE(fake.warnings.empty()) << "a drag is not interrupted by boxes";
}

// A picture of the window as built, for a person to look at.
TEST_F(WindowTest, WindowPictureRenders) {
  GuiApp& w = make_window();
  settle(w);
  const QPixmap picture = w.grab();
  // A pixmap counts device pixels and a widget logical ones, so equality relies on a pixel ratio
  // of 1.
  EXPECT_EQ(picture.size(), w.size());
  const fs::path out = fs::path(TRACEMILL_BUILD_DIR) / "window.png";
  // save() reports failure by returning false, for instance when the build folder cannot be
  // written.
  EXPECT_TRUE(picture.save(QString::fromStdString(out.string())));
}

}  // namespace
}  // namespace tracemill::testing
