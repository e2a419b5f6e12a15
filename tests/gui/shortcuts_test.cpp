/*
 * Fires the window's QShortcut objects by emitting activated() directly, so no key events, focus
 * or visible window are needed. The tests pick shortcuts by position, which makes the order pinned
 * by the first test the basis for indexes 2 to 5 in the others. Effects are read from the undo
 * stack, the cursor index and the recording dialogs.
 */
#include "app/gui/shortcuts.h"
#include "app/actions.h"
#include "tests/gui/window_fixture.h"

#include <QShortcut>

namespace tracemill::testing {
namespace {

// Keeps a net count, so a repeated redo would read 2 and an undo too many -1.
class StepCommand : public Command {
 public:
  void redo() override { ++applied; }
  void undo() override { --applied; }
  int applied = 0;
};

TEST_F(WindowTest, ShortcutsAreRegisteredInTableOrder) {
  GuiApp& w = make_window();
  const std::vector<QKeySequence> keys = {QKeySequence("Ctrl+O"),     QKeySequence("Ctrl+Shift+O"),
                                          QKeySequence("Ctrl+Z"),     QKeySequence("Ctrl+Y"),
                                          QKeySequence(Qt::Key_Left), QKeySequence(Qt::Key_Right)};
  // Fatal on a mismatch, because the loop indexes the window's list by the length of keys.
  ASSERT_EQ(w.shortcuts->shortcuts.size(), keys.size());
  EXPECT_EQ(&w.shortcuts->window, &w);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    QShortcut* shortcut = w.shortcuts->shortcuts[i];
    EXPECT_EQ(shortcut->key(), keys[i]) << i;
    EXPECT_EQ(shortcut->context(), Qt::WindowShortcut);
    EXPECT_EQ(shortcut->parent(), &w);
    EXPECT_TRUE(shortcut->autoRepeat());
    EXPECT_TRUE(shortcut->isEnabled());
  }
}

TEST_F(WindowTest, UndoAndRedoKeysStepTheHistory) {
  GuiApp& w = make_window();
  QShortcut* undo = w.shortcuts->shortcuts[2];
  QShortcut* redo = w.shortcuts->shortcuts[3];
  // With an empty stack both keys must leave the index at 0.
  emit undo->activated();
  emit redo->activated();
  EXPECT_EQ(w.undo_stack.index, 0u);

  auto command = std::make_shared<StepCommand>();
  w.undo_stack.push(command);
  emit redo->activated();
  EXPECT_EQ(command->applied, 1) << "nothing to redo";
  emit undo->activated();
  EXPECT_EQ(command->applied, 0);
  // The command is already undone; undoing it again would give -1.
  emit undo->activated();
  EXPECT_EQ(command->applied, 0);
  emit redo->activated();
  EXPECT_EQ(command->applied, 1);
  EXPECT_TRUE(fake.warnings.empty());
}

TEST_F(WindowTest, ArrowKeysWithoutSelectionDoNothing) {
  GuiApp& w = make_window();
  emit w.shortcuts->shortcuts[4]->activated();
  emit w.shortcuts->shortcuts[5]->activated();
  EXPECT_EQ(w.cursor_index, 0);
  EXPECT_TRUE(fake.warnings.empty());
  EXPECT_TRUE(fake.asked.empty());
}

}  // namespace
}  // namespace tracemill::testing
