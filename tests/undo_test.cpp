/*
 * Exercises the undo history through commands that write to a journal, which the change callback
 * writes to as well, so one list shows what ran, in which order and who was told. The stack's
 * index counts the commands that are done: those below it can be undone, those from it onward wait
 * for a redo. A push runs the command's redo, drops whatever was waiting and moves the index up.
 * The later tests cover removal, refusal and exceptions, where the index must still match what was
 * done.
 */
#include "app/undo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tracemill {
namespace {

// Records every call in a shared journal so that tests can check the order.
class JournalCommand : public Command {
 public:
  // The journal is held by reference and must outlive the command.
  JournalCommand(std::vector<std::string>& journal, std::string name)
      : journal_(journal), name_(std::move(name)) {
    // The base's description carries the name, so tests can identify a command through a plain
    // Command reference.
    info = name_;
  }
  bool can_execute() override { return executable; }
  void redo() override {
    // Thrown before the journal entry, so a failed run leaves no trace and an empty journal proves
    // that nothing completed.
    if (fail_redo) throw std::runtime_error("redo failed");
    journal_.push_back("redo " + name_);
  }
  void undo() override {
    if (fail_undo) throw std::runtime_error("undo failed");
    journal_.push_back("undo " + name_);
  }

  // Public so that a test can change a command's behaviour after it has been pushed.
  bool executable = true;
  bool fail_redo = false;
  bool fail_undo = false;

 private:
  std::vector<std::string>& journal_;
  std::string name_;
};

// Each test gets a fresh fixture, hence an empty history and journal.
class CommandStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack.callback = [this] { journal.push_back("changed"); };
  }
  std::shared_ptr<JournalCommand> make(const std::string& name) {
    return std::make_shared<JournalCommand>(journal, name);
  }
  // Lists the whole history, oldest first, including undone commands that still wait for a redo.
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& command : stack.stack) result.push_back(command->info);
    return result;
  }

  // Declared before the stack so that it is destroyed after it: the stored commands and the
  // callback refer to it.
  std::vector<std::string> journal;
  CommandStack stack;
};

TEST(CommandTest, BaseCommandDescribesItselfAndCannotRun) {
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Command command;
  EXPECT_EQ(command.info, "undoable action");
  EXPECT_TRUE(command.can_execute());
  // The creation time is in seconds since the epoch. The margins absorb rounding, small clock
  // adjustments and a slow machine.
  EXPECT_GE(command.time, before - 1.0);
  EXPECT_LE(command.time, before + 60.0);
  EXPECT_THROW(command.redo(), NotImplementedError);
  EXPECT_THROW(command.undo(), NotImplementedError);
  // Caught by hand because EXPECT_THROW checks the type but gives no access to the message.
  try {
    command.redo();
  } catch (const NotImplementedError& error) {
    EXPECT_STREQ(error.what(), "");
  }
  // The base cannot run, so a push of it fails with the command's own error.
  CommandStack stack;
  EXPECT_THROW(stack.push(std::make_shared<Command>()), NotImplementedError);
}

TEST_F(CommandStackTest, PushUndoRedoRunCommandsAndNotify) {
  EXPECT_TRUE(stack.push(make("A")));
  EXPECT_TRUE(stack.push(make("B")));
  stack.undo();
  stack.undo();
  stack.redo();
  EXPECT_EQ(journal, (std::vector<std::string>{"redo A", "changed", "redo B", "changed", "undo B", "changed",
                                               "undo A", "changed", "redo A", "changed"}));
  // Two pushes, two undos and one redo leave one command done, while B stays in the list for a
  // further redo.
  EXPECT_EQ(stack.index, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(CommandStackTest, EndsOfTheHistoryDoNothing) {
  stack.undo();
  stack.redo();
  EXPECT_TRUE(journal.empty());
  stack.push(make("A"));
  journal.clear();
  stack.redo();
  EXPECT_TRUE(journal.empty());
  stack.undo();
  // The first undo brought the index to 0, so this one must neither run a command nor notify.
  stack.undo();
  EXPECT_EQ(journal, (std::vector<std::string>{"undo A", "changed"}));
  EXPECT_EQ(stack.index, 0u);
}

TEST_F(CommandStackTest, PushAfterUndoDropsTheRedoTail) {
  stack.push(make("A"));
  stack.push(make("B"));
  stack.undo();
  stack.push(make("C"));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "C"}));
  // B is gone and C took its place, so the index equals the size and nothing is left to redo.
  EXPECT_EQ(stack.index, 2u);
  journal.clear();
  stack.redo();
  EXPECT_TRUE(journal.empty());
}

TEST_F(CommandStackTest, RefusedPushChangesNothing) {
  stack.push(make("A"));
  journal.clear();
  auto refused = make("R");
  refused->executable = false;
  EXPECT_FALSE(stack.push(refused));
  // A null command is refused with false, just like one that cannot execute.
  EXPECT_FALSE(stack.push(nullptr));
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(stack.index, 1u);
}

TEST_F(CommandStackTest, OverflowDropsTheOldest) {
  // One push more than the history holds: "1" falls out, leaving "2" to "257", and the index stays
  // at 256 instead of following the count of pushes.
  for (int i = 1; i <= 257; ++i) stack.push(make(std::to_string(i)));
  ASSERT_EQ(stack.stack.size(), CommandStack::MAX_SIZE);
  EXPECT_EQ(stack.index, 256u);
  EXPECT_EQ(stack.stack.front()->info, "2");
  EXPECT_EQ(stack.stack.back()->info, "257");
  for (int i = 0; i < 256; ++i) stack.undo();
  EXPECT_EQ(stack.index, 0u);
  // The last entry is the "changed" notice, so the command's own entry is the one before it.
  EXPECT_EQ(journal.end()[-2], "undo 2");
  journal.clear();
  stack.undo();
  EXPECT_TRUE(journal.empty());
}

TEST_F(CommandStackTest, FullHistoryWithUndoneCommandsIsNotTrimmed) {
  for (int i = 1; i <= 256; ++i) stack.push(make(std::to_string(i)));
  stack.undo();
  stack.undo();
  // The tail goes before the size matters: 256 commands less two undone is 254, plus the new one
  // 255, so "1" need not be dropped.
  stack.push(make("new"));
  EXPECT_EQ(stack.stack.size(), 255u);
  EXPECT_EQ(stack.index, 255u);
  EXPECT_EQ(stack.stack.front()->info, "1");
  EXPECT_EQ(stack.stack.back()->info, "new");
}

TEST_F(CommandStackTest, FlushEmptiesAndNotifiesOnce) {
  int feedback = 0;
  stack.feedback_callback = [&](const std::string&, Command&) { ++feedback; };
  // Flushing an already empty history still notifies.
  stack.flush_stack();
  EXPECT_EQ(journal, (std::vector<std::string>{"changed"}));
  stack.push(make("A"));
  stack.push(make("B"));
  stack.undo();
  journal.clear();
  // The undo above was reported as feedback, so the count starts again to show that the flush
  // itself reports none.
  feedback = 0;
  stack.flush_stack();
  EXPECT_EQ(journal, (std::vector<std::string>{"changed"}));
  EXPECT_EQ(feedback, 0);
  EXPECT_TRUE(stack.stack.empty());
  EXPECT_EQ(stack.index, 0u);
  journal.clear();
  stack.undo();
  stack.redo();
  EXPECT_TRUE(journal.empty());
}

TEST_F(CommandStackTest, RemovedCommandsLeaveThePositionOnTheCommandsAroundThem) {
  for (const char* name : {"a", "b", "c", "d", "e"}) stack.push(make(name));
  stack.undo();
  stack.undo();  // d and e wait for a redo
  journal.clear();
  // The index is 3 here, after a, b and c. Removing b from below it lowers it to 2, still just
  // after c; removing d from above it changes nothing.
  stack.remove_commands([](Command& command) { return command.info == "b" || command.info == "d"; });
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(stack.index, 2u);
  EXPECT_TRUE(journal.empty()) << "nothing run, nobody told";
  stack.undo();
  stack.redo();
  // With d removed, the redo after c goes straight to e.
  stack.redo();
  EXPECT_EQ(journal, (std::vector<std::string>{"undo c", "changed", "redo c", "changed", "redo e", "changed"}));
  stack.remove_commands([](Command&) { return true; });
  EXPECT_TRUE(stack.stack.empty());
  EXPECT_EQ(stack.index, 0u);
}

TEST_F(CommandStackTest, FeedbackHearsUndoAndRedoBeforeTheChange) {
  stack.feedback_callback = [this](const std::string& action, Command& command) {
    journal.push_back(action + " heard " + command.info);
  };
  stack.push(make("A"));
  stack.undo();
  stack.redo();
  stack.flush_stack();
  // The command runs first, then feedback, then the change callback. Push and flush skip feedback,
  // so the flush adds only the final "changed".
  EXPECT_EQ(journal, (std::vector<std::string>{"redo A", "changed", "undo A", "undo heard A", "changed",
                                               "redo A", "redo heard A", "changed", "changed"}));
}

TEST_F(CommandStackTest, CommandThatCannotRunBlocksTheHistory) {
  auto a = make("A");
  auto b = make("B");
  stack.push(a);
  stack.push(b);
  b->executable = false;
  journal.clear();
  // B refuses, and the undo does not reach past it to A, which would undo commands out of order.
  stack.undo();
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(stack.index, 2u);
  b->executable = true;
  stack.undo();
  stack.undo();
  a->executable = false;
  journal.clear();
  stack.redo();
  // A second redo does not skip the blocked A to run B either.
  stack.redo();
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(stack.index, 0u);
}

TEST_F(CommandStackTest, FailuresPassThroughAndLeaveTheirMark) {
  stack.push(make("A"));
  stack.push(make("B"));
  stack.undo();
  journal.clear();

  // A failing push: tail dropped, command at the position, nobody notified.
  auto bad = make("bad");
  bad->fail_redo = true;
  EXPECT_THROW(stack.push(bad), std::runtime_error);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "bad"}));
  // The failed command sits at position 1 but is not counted as done, so the next redo tries it
  // again.
  EXPECT_EQ(stack.index, 1u);
  EXPECT_TRUE(journal.empty());

  // A failing redo keeps the position.
  EXPECT_THROW(stack.redo(), std::runtime_error);
  EXPECT_EQ(stack.index, 1u);

  // A failing undo counts as undone.
  auto a = std::static_pointer_cast<JournalCommand>(stack.stack[0]);
  a->fail_undo = true;
  EXPECT_THROW(stack.undo(), std::runtime_error);
  // The index has already moved down when the exception leaves, so A now counts as waiting for a
  // redo.
  EXPECT_EQ(stack.index, 0u);
  EXPECT_TRUE(journal.empty());
}

TEST_F(CommandStackTest, FailingCallbackLeavesTheChangeStanding) {
  stack.callback = [] { throw std::runtime_error("refresh failed"); };
  EXPECT_THROW(stack.push(make("A")), std::runtime_error);
  // The callback runs after the command and the index update, so its exception reaches the caller
  // without rolling back the push.
  EXPECT_EQ(stack.index, 1u);
  EXPECT_EQ(journal, (std::vector<std::string>{"redo A"}));

  bool change_heard = false;
  stack.callback = [&] { change_heard = true; };
  stack.feedback_callback = [](const std::string&, Command&) { throw std::runtime_error("feedback failed"); };
  EXPECT_THROW(stack.undo(), std::runtime_error);
  EXPECT_EQ(stack.index, 0u);
  // Feedback comes before the change callback, so when it throws the callback is never reached,
  // although the undo stands.
  EXPECT_FALSE(change_heard);
}

}  // namespace
}  // namespace tracemill
