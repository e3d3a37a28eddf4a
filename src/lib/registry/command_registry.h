#pragma once
// The registry of the commands the pages may call: each command's name, its arguments (the
// handler's parameter names with their type descriptions), the shape of its answer, whether
// it runs as a task, and its documentation; beside it the named types those descriptions refer
// to and the typed events. The invoke dispatch's table and the page's generated bindings are
// both built from it, so the two sides cannot disagree on a key, a type or a result shape.

#include <string>
#include <string_view>
#include <vector>

#include "src/lib/registry/type_description.h"

namespace parlen::registry {

struct ArgumentDescription {
  std::string name;  // the handler's parameter, snake_case
  std::string key;   // the key the page sends it under, camelCase
  TypeDescription type;
};

// None: the handler answers nothing and cannot fail. Value: a plain value. Outcome: a value
// or an error text.
enum class ResultShape { None, Value, Outcome };

struct CommandDescription {
  std::string name;
  bool asynchronous = false;
  std::vector<ArgumentDescription> arguments;
  ResultShape shape = ResultShape::Outcome;
  TypeDescription result;  // the success value; unit for commands that answer null
  std::string docs;
};

struct TypedEvent {
  std::string name;  // the payload type's name in kebab case
  TypeDescription payload;
};

// Every command, in registration order (118), with their named types defined in `types`.
std::vector<CommandDescription> build_command_registry(NamedTypeRegistry& types);
// The typed events, their payload types added to `types`.
std::vector<TypedEvent> register_typed_events(NamedTypeRegistry& types);

// provider_id -> providerId: every underscore followed by a letter becomes that letter in
// upper case.
std::string camel_case_key(std::string_view snake_name);
// HistoryUpdatePayload -> history-update-payload.
std::string kebab_case(std::string_view type_name);

}  // namespace parlen::registry
