#pragma once
// The invoke dispatch: finds an application command by its exact name, reads its arguments
// as the command table declares them, runs its handler in place (sync) or as a task on one of
// the application handle's pools (async, blocking), and answers the call exactly once, also
// when the handler throws.

#include "src/lib/invoke/command_table.h"
#include "src/lib/invoke/invoke.h"

namespace parlen {

// The arguments of one call as the handler sees them: an object of the declared keys, each
// converted to its wire type (absent optional values as null). The first refused key fails.
Result<nlohmann::json> read_command_args(const CommandSpec& command, const InvokeBody& body);

class InvokeDispatch {
 public:
  explicit InvokeDispatch(CommandTable table) : table_(std::move(table)) {}

  // True when the name is a command of the table: the dispatch then owns the call and
  // answers it (at once for sync commands, from the task for async ones). False for an
  // unknown name; the call is left unanswered for the caller to reject.
  bool dispatch_invoke(Invoke invoke) const;

  CommandTable& table() { return table_; }
  const CommandTable& table() const { return table_; }

 private:
  CommandTable table_;
};

// "Command {} not found", the answer the bridge gives for a name no table knows.
std::string command_not_found_text(std::string_view command);
// The answer to a call whose handler threw, or whose task could not start: "Command {} failed
// with an internal error: {}" (the command, the exception's text).
std::string command_internal_error_text(std::string_view command, std::string_view what);

}  // namespace parlen
