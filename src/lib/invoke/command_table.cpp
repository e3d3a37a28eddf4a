/*
 * Builds the command table from the command registry and lets handlers and run modes be changed
 * afterwards. For each registered command it translates the argument types into wire types,
 * attaches a stub handler and adds the result. Lookups and changes scan the same vector, where
 * names stay unique because a repeated one is refused on adding. A repeated name or an unreadable
 * argument type aborts the process, whereas an unknown name passed to a setter only returns false.
 */
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "src/lib/invoke/command_table.h"
#include "src/lib/registry/command_registry.h"

namespace parlen {

namespace {

using registry::Primitive;
using registry::TypeDescription;
using Kind = TypeDescription::Kind;

// How the dispatch reads an argument of the registry's type. The registry only declares
// argument types the dispatch has a reader for; any other is a programming error.
ArgSpec arg_spec(const registry::ArgumentDescription& arg, const registry::NamedTypeRegistry& types) {
  const TypeDescription& type = arg.type;
  // Gives no value for other kinds, so a compound type moves on to the branches below.
  auto primitive = [](const TypeDescription& t) -> std::optional<Primitive> {
    if (t.kind != Kind::Primitive) return std::nullopt;
    return t.primitive;
  };
  if (auto p = primitive(type)) {
    switch (*p) {
      case Primitive::Bool:
        return {arg.key, WireType::Flag};
      case Primitive::Text:
        return {arg.key, WireType::Text};
      case Primitive::U64:
        return {arg.key, WireType::U64};
      case Primitive::Usize:
        return {arg.key, WireType::Usize};
      case Primitive::I64:
        return {arg.key, WireType::I64};
      case Primitive::F64:
        return {arg.key, WireType::F64};
      case Primitive::F32:
        return {arg.key, WireType::F32};
      // U32 and U16 end up here: they have a reader only inside an optional, so a plain one
      // reaches the abort.
      default:
        break;
    }
  } else if (type.kind == Kind::Optional) {
    if (auto inner = primitive(type.inner.at(0))) {
      switch (*inner) {
        case Primitive::Text:
          return {arg.key, WireType::OptionalText};
        case Primitive::Usize:
          return {arg.key, WireType::OptionalUsize};
        case Primitive::U32:
          return {arg.key, WireType::OptionalU32};
        case Primitive::U16:
          return {arg.key, WireType::OptionalU16};
        case Primitive::I64:
          return {arg.key, WireType::OptionalI64};
        default:
          break;
      }
    }
  } else if (type.kind == Kind::List && primitive(type.inner.at(0)) == Primitive::Text) {
    // For an element type that is not a primitive, the lambda gives no value, which compares
    // unequal to Text, so such a list is not taken here.
    return {arg.key, WireType::TextList};
  } else if (type.kind == Kind::Reference) {
    // Tested by name before the definition is looked up, so this type gets its own reader, which
    // also takes numbers, even if it is defined as an enumeration.
    if (type.name == "LogLevel") return {arg.key, WireType::LogLevel};
    const registry::NamedTypeDefinition* definition = types.find(type.name);
    if (definition && definition->body == registry::NamedTypeDefinition::Body::Enumeration) {
      ArgSpec spec{arg.key, WireType::Enum};
      for (const auto& variant : definition->variants) spec.variants.push_back(variant.name);
      return spec;
    }
  }
  std::fprintf(stderr, "argument %s has a type the dispatch cannot read\n", arg.key.c_str());
  std::abort();
}

}  // namespace

std::string command_not_available_text(std::string_view command) {
  return fmt::format("Command {} is not available in this build yet", command);
}

void CommandTable::add(CommandSpec spec) {
  if (find(spec.name)) {
    std::fprintf(stderr, "command %s registered twice\n", spec.name.c_str());
    std::abort();
  }
  // Can move the stored commands, so a pointer from an earlier find must not be used after an add.
  commands_.push_back(std::move(spec));
}

bool CommandTable::set_handler(std::string_view name, CommandHandler handler) {
  for (auto& command : commands_) {
    if (command.name == name) {
      // Changed in place, so pointers from find stay valid and see the new handler.
      command.handler = std::move(handler);
      return true;
    }
  }
  return false;
}

bool CommandTable::set_blocking(std::string_view name) {
  for (auto& command : commands_) {
    if (command.name != name) continue;
    // A sync command keeps its mode. One that is already blocking passes and gives true again.
    if (command.runs == CommandRuns::Sync) return false;
    command.runs = CommandRuns::Blocking;
    return true;
  }
  return false;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  for (const auto& command : commands_)
    if (command.name.size() == name.size() && command.name == name) return &command;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  for (const auto& command : commands_) names.push_back(command.name);
  return names;
}

CommandTable build_command_table() {
  // Must live through the whole loop, because arg_spec looks up named types in it. The specs copy
  // the variant names and so do not depend on it afterwards.
  registry::NamedTypeRegistry types;
  CommandTable table;
  for (const auto& command : registry::build_command_registry(types)) {
    std::vector<ArgSpec> args;
    for (const auto& arg : command.arguments) args.push_back(arg_spec(arg, types));
    // The name is captured by copy, because the stub stays in the table after the registry's list
    // is gone.
    CommandHandler stub = [name = command.name](CommandCall&) -> CommandReply {
      return make_error(command_not_available_text(name));
    };
    table.add(CommandSpec{command.name, command.asynchronous ? CommandRuns::Async : CommandRuns::Sync,
                          std::move(args), std::move(stub)});
  }
  return table;
}

}  // namespace parlen
