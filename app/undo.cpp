/*
 * Keeps commands in one list split by a position: those before it are applied, those from it on
 * can be redone. push, undo and redo ask can_execute first and change nothing when it refuses.
 * Observers are told only after the command has run and the position is settled.
 */
#include "app/undo.h"

#include <chrono>
#include <utility>

namespace tracemill {

Command::Command() {
  using namespace std::chrono;
  time = duration<double>(system_clock::now().time_since_epoch()).count();
}

bool Command::can_execute() { return true; }

void Command::undo() { throw NotImplementedError(); }

void Command::redo() { throw NotImplementedError(); }

bool CommandStack::push(std::shared_ptr<Command> command) {
  if (!command || !command->can_execute()) return false;
  // Discards the redoable commands, but only after the can_execute check, so a refused command
  // costs no redo history.
  stack.resize(index);
  stack.push_back(command);
  // Should redo fail, the command stays as the next redoable one and the position holds.
  command->redo();
  ++index;
  _trim_stack();
  _notify();
  return true;
}

void CommandStack::undo() {
  if (index == 0) return;
  std::shared_ptr<Command> command = stack[index - 1];
  if (!command->can_execute()) return;
  // Moves before the call, so a throw from undo() leaves the command redoable.
  --index;
  command->undo();
  _notify("undo", command.get());
}

void CommandStack::redo() {
  if (index >= stack.size()) return;
  std::shared_ptr<Command> command = stack[index];
  if (!command->can_execute()) return;
  command->redo();
  ++index;
  _notify("redo", command.get());
}

void CommandStack::flush_stack() {
  index = 0;
  stack.clear();
  if (callback) callback();
}

void CommandStack::remove_commands(const std::function<bool(Command&)>& drop) {
  std::vector<std::shared_ptr<Command>> kept;
  // With five commands and position 3, dropping the second and fifth leaves three commands and
  // position 2.
  std::size_t kept_index = 0;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (drop(*stack[i])) continue;
    if (i < index) ++kept_index;
    kept.push_back(std::move(stack[i]));
  }
  stack = std::move(kept);
  index = kept_index;
}

void CommandStack::_trim_stack() {
  if (stack.size() <= MAX_SIZE) return;
  const std::size_t overflow = stack.size() - MAX_SIZE;
  stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(overflow));
  // With 257 applied commands, one goes and the position becomes 256.
  index = index > overflow ? index - overflow : 0;
}

void CommandStack::_notify(const std::string& action, Command* command) {
  if (!action.empty() && command && feedback_callback) feedback_callback(action, *command);
  if (callback) callback();
}

}  // namespace tracemill
