#pragma once
// The page's TypeScript bindings, written from the registry: the exported types, the command
// object (one async function per command, named in camelCase, arguments positional under the
// registry's keys) and the event names with their payload types.

#include <string>
#include <vector>

#include "src/lib/registry/command_registry.h"

namespace parlen::registry {

struct PlainEvent {
  const char* name;
  const char* payload;  // TypeScript type of the payload
};

// The events the native side sends under a plain name (the typed events aside).
const std::vector<PlainEvent>& plain_events();

// The TypeScript form of a type description.
std::string typescript_type(const TypeDescription& type);

// The whole module. `bridge_module` is the import path of the page bridge (its `invoke`,
// `listen` and `bridge().emit`).
std::string render_typescript_bindings(const std::vector<CommandDescription>& commands,
                                       const std::vector<TypedEvent>& events, const NamedTypeRegistry& types,
                                       const std::string& bridge_module);

}  // namespace parlen::registry
