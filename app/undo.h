// The linear undo history of the program's user-visible changes.
#pragma once

#include "app/errors.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tracemill {

// What the base command raises for an operation a concrete command must supply.
class NotImplementedError : public Error {
 public:
  NotImplementedError() : Error("") {}
};

// One undoable change.
class Command {
 public:
  Command();
  virtual ~Command() = default;

  virtual bool can_execute();
  virtual void undo();
  // Also the command's first execution.
  virtual void redo();

  std::string info = "undoable action";
  // Wall-clock creation time, seconds since the Unix epoch.
  double time = 0.0;
};

class CommandStack {
 public:
  static constexpr std::size_t MAX_SIZE = 256;

  using Callback = std::function<void()>;
  using FeedbackCallback = std::function<void(const std::string& action, Command& command)>;

  CommandStack() = default;

  // Executes and records the command; false when it refuses to run.
  bool push(std::shared_ptr<Command> command);
  void undo();
  void redo();
  void flush_stack();
  // Removes the commands `drop` picks, wherever they stand, the position kept
  // on the commands around it; calls no callback.
  void remove_commands(const std::function<bool(Command&)>& drop);

  void _trim_stack();
  void _notify(const std::string& action = {}, Command* command = nullptr);

  // Oldest first; the first `index` commands are applied.
  std::vector<std::shared_ptr<Command>> stack;
  std::size_t index = 0;
  Callback callback;
  FeedbackCallback feedback_callback;
};

}  // namespace tracemill
