/*
 * Looks a command up in the table, turns the page's arguments into one JSON object, runs the
 * handler on it and answers through the call's reply handle. Sync commands run on the calling
 * thread before dispatch_invoke returns; the others are handed to the application handle as a
 * task. Both ways go through run_command_contained, so an argument error, a handler's error and an
 * exception all end as a rejection of the same call.
 */
#include "src/lib/invoke/dispatch.h"

#include <fmt/format.h>

#include <exception>

#include "src/lib/invoke/command_args.h"

namespace parlen {

namespace {

using nlohmann::json;

Result<json> read_one(std::string_view command, const ArgSpec& arg, const InvokeBody& body) {
  // The readers give either a plain value or an optional one, and the requires test picks the
  // branch at compile time. An empty optional becomes null and a filled one is unwrapped twice,
  // once for the result and once for the optional.
  auto wrap = [](auto result) -> Result<json> {
    if (!result) return std::move(result).take_error();
    if constexpr (requires { result->has_value(); }) {
      if (!result->has_value()) return json(nullptr);
      return json(**result);
    } else {
      return json(*result);
    }
  };
  switch (arg.type) {
    case WireType::Flag:
      return wrap(command_arg_flag(command, arg.key, body));
    case WireType::Text:
      return wrap(command_arg_text(command, arg.key, body));
    case WireType::OptionalText:
      return wrap(command_arg_optional_text(command, arg.key, body));
    case WireType::TextList:
      return wrap(command_arg_text_list(command, arg.key, body));
    case WireType::U64:
      return wrap(command_arg_u64(command, arg.key, body));
    case WireType::Usize:
      return wrap(command_arg_usize(command, arg.key, body));
    case WireType::OptionalUsize:
      return wrap(command_arg_optional_usize(command, arg.key, body));
    case WireType::OptionalU32:
      return wrap(command_arg_optional_u32(command, arg.key, body));
    case WireType::OptionalU16:
      return wrap(command_arg_optional_u16(command, arg.key, body));
    case WireType::I64:
      return wrap(command_arg_i64(command, arg.key, body));
    case WireType::OptionalI64:
      return wrap(command_arg_optional_i64(command, arg.key, body));
    case WireType::F64:
      return wrap(command_arg_f64(command, arg.key, body));
    case WireType::F32:
      return wrap(command_arg_f32(command, arg.key, body));
    case WireType::Enum: {
      // These are views into arg.variants, so the ArgSpec must stay alive until the reader
      // returns.
      const std::vector<std::string_view> names(arg.variants.begin(), arg.variants.end());
      return wrap(command_arg_enum(command, arg.key, body, names));
    }
    case WireType::LogLevel:
      return wrap(command_arg_log_level(command, arg.key, body));
  }
  // Reached when arg.type matches none of the cases: the call is refused and its handler does not
  // run.
  return make_error("unknown wire type");
}

// Reads the arguments, runs the handler and answers; the whole of one call.
void run_command(const CommandSpec& command, Invoke& invoke) {
  // A refused argument ends the call here, before the handler can have any effect.
  auto args = read_command_args(command, invoke.body);
  if (!args) {
    invoke.reply->reject(args.error());
    return;
  }
  CommandCall call{*invoke.app, command.name, *args};
  CommandReply reply = command.handler(call);
  if (reply) {
    invoke.reply->resolve(*reply);
  } else {
    invoke.reply->reject(reply.error());
  }
}

// A handler that throws fails its call; the application goes on.
void run_command_contained(const CommandSpec& command, Invoke& invoke) {
  try {
    run_command(command, invoke);
  } catch (const std::exception& e) {
    invoke.reply->reject(command_internal_error_text(command.name, e.what()));
  } catch (...) {
    // A thrown value outside std::exception has no what() text, so a fixed wording takes its
    // place.
    invoke.reply->reject(command_internal_error_text(command.name, "unknown error"));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string command_internal_error_text(std::string_view command, std::string_view what) {
  return fmt::format("Command {} failed with an internal error: {}", command, what);
}

Result<json> read_command_args(const CommandSpec& command, const InvokeBody& body) {
  // Starts as an object so that a command without arguments hands its handler {} and not null.
  json args = json::object();
  for (const ArgSpec& arg : command.args) {
    auto value = read_one(command.name, arg, body);
    if (!value) return std::move(value).take_error();
    // An absent optional is stored as null, so the handler finds each declared key. Keys the page
    // sent beyond the declared ones are not taken over.
    args[arg.key] = std::move(*value);
  }
  return args;
}

bool InvokeDispatch::dispatch_invoke(Invoke invoke) const {
  const CommandSpec* command = table_.find(invoke.command);
  if (!command) return false;
  if (command->runs == CommandRuns::Sync) {
    run_command_contained(*command, invoke);
    return true;
  }
  // Both pointers are copied out first because invoke is moved into the task below, while the
  // spawn and the catch block still need them.
  std::shared_ptr<AppHandle> app = invoke.app;
  std::shared_ptr<ReplyHandle> reply = invoke.reply;
  if (!app) {
    reply->reject(command_internal_error_text(command->name, "no application handle"));
    // True although the call failed: it has been answered, and the caller rejects only on false.
    return true;
  }
  const auto pool =
      command->runs == CommandRuns::Blocking ? AppHandle::TaskKind::Blocking : AppHandle::TaskKind::Worker;
  // Nobody waits for a task: it answers the call itself when it ends. Its owner may drop the
  // dispatch meanwhile (a closed window's bridge), so the task runs its own copy of the command;
  // its call holds the handle, whose pools therefore outlive the task.
  try {
    // The lambda is mutable because run_command_contained takes the Invoke by non-const reference.
    app->spawn_task(pool, [command = *command, invoke = std::move(invoke)]() mutable {
      run_command_contained(command, invoke);
    });
  } catch (const std::exception& e) {
    // Covers a task that could not be started. Should the call have been answered already,
    // ReplyHandle drops this second answer.
    reply->reject(command_internal_error_text(command->name, e.what()));
  }
  return true;
}

}  // namespace parlen
