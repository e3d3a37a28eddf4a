#pragma once
// The table of application commands the pages may call: each command's name, how it runs,
// the keys and wire types of its arguments, and its handler. The dispatch reads and checks
// the arguments from this table before a handler runs, so a handler only sees values of the
// declared types (under the same keys; optional ones may be null).
//
// Registration seam: the table starts with every command of the protocol and a stub handler
// that answers "Command {} is not available in this build yet"; each subsystem installs its
// handlers with set_handler as its commands land.

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/app/app_handle.h"

namespace parlen {

enum class WireType {
  Flag,
  Text,
  OptionalText,
  TextList,
  U64,
  Usize,
  OptionalUsize,
  OptionalU32,
  OptionalU16,
  I64,
  OptionalI64,
  F64,
  F32,
  Enum,  // one of ArgSpec::variants
  LogLevel,
};

struct ArgSpec {
  std::string key;  // camelCase, as the page sends it
  WireType type;
  std::vector<std::string> variants = {};  // names of an Enum argument
};

// Sync commands run in the dispatch on the main thread; async ones as a task on one of the
// application handle's workers; blocking ones as a task on its blocking pool, for handlers
// that wait on the disk, the network or a model load.
enum class CommandRuns { Sync, Async, Blocking };

// What a handler gets: the application and the checked arguments, keyed as sent.
struct CommandCall {
  AppHandle& app;
  std::string_view command;
  const nlohmann::json& args;
};

// The reply: a JSON value, or an error text that rejects the page's call.
using CommandReply = Result<nlohmann::ordered_json>;
using CommandHandler = std::function<CommandReply(CommandCall&)>;

struct CommandSpec {
  std::string name;
  CommandRuns runs = CommandRuns::Sync;
  std::vector<ArgSpec> args;
  CommandHandler handler;
};

class CommandTable {
 public:
  // Adds a command; a name already present is a programming error and aborts.
  void add(CommandSpec spec);
  // Replaces the handler of a command of the table; false when the name is unknown.
  bool set_handler(std::string_view name, CommandHandler handler);
  // Moves an async command's task to the blocking pool; false when the name is unknown or
  // the command runs in place.
  bool set_blocking(std::string_view name);
  // Exact, byte-for-byte lookup among the names of the same length.
  const CommandSpec* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  std::vector<CommandSpec> commands_;
};

// Every command of the command registry, each with the stub handler, in registry order.
CommandTable build_command_table();

// The stub's answer for a command whose handler has not been installed.
std::string command_not_available_text(std::string_view command);

}  // namespace parlen
