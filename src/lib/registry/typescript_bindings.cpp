#include "src/lib/registry/typescript_bindings.h"

#include <fmt/format.h>

#include "src/utils/quoted_text.h"

namespace parlen::registry {

namespace {

// A doc comment, one source line per docs line.
std::string doc_comment(std::string_view docs, std::string_view indent) {
  if (docs.empty()) return {};
  std::string out = fmt::format("{}/**\n", indent);
  size_t start = 0;
  while (start <= docs.size()) {
    size_t end = docs.find('\n', start);
    if (end == std::string_view::npos) end = docs.size();
    std::string_view line = docs.substr(start, end - start);
    out += line.empty() ? fmt::format("{} *\n", indent) : fmt::format("{} * {}\n", indent, line);
    start = end + 1;
  }
  return out + fmt::format("{} */\n", indent);
}

std::string object_type(const std::vector<FieldDescription>& fields, std::string_view indent) {
  if (fields.empty()) return "Record<string, never>";
  std::string out = "{\n";
  for (const auto& field : fields) {
    out += doc_comment(field.docs, fmt::format("{}  ", indent));
    out += fmt::format("{}  {}{}: {};\n", indent, field.name, field.may_be_absent ? "?" : "",
                       typescript_type(field.type));
  }
  return out + std::string(indent) + "}";
}

std::string definition_body(const NamedTypeDefinition& definition) {
  switch (definition.body) {
    case NamedTypeDefinition::Body::Record:
      return object_type(definition.fields, "");
    case NamedTypeDefinition::Body::Alias:
      return typescript_type(*definition.aliased);
    case NamedTypeDefinition::Body::Enumeration:
      break;
  }
  std::vector<std::string> variants;
  for (const auto& variant : definition.variants) {
    if (definition.tag) {
      std::string members = fmt::format("{{ {}: {}", *definition.tag, double_quoted(variant.name));
      for (const auto& field : variant.fields)
        members += fmt::format("; {}{}: {}", field.name, field.may_be_absent ? "?" : "",
                               typescript_type(field.type));
      variants.push_back(members + " }");
    } else if (variant.fields.empty()) {
      variants.push_back(double_quoted(variant.name));
    } else {
      std::string members;
      for (const auto& field : variant.fields)
        members += fmt::format("{}{}{}: {}", members.empty() ? "" : "; ", field.name,
                               field.may_be_absent ? "?" : "", typescript_type(field.type));
      variants.push_back(fmt::format("{{ {}: {{ {} }} }}", variant.name, members));
    }
  }
  std::string out;
  for (size_t i = 0; i < variants.size(); ++i) out += (i ? " | " : "") + variants[i];
  return out;
}

std::string camel_case_name(std::string_view name) {
  return camel_case_key(name);
}

// historyUpdatePayload from HistoryUpdatePayload.
std::string lower_first(std::string_view name) {
  std::string out(name);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string command_function(const CommandDescription& command) {
  std::string params;
  std::string args;
  for (const auto& arg : command.arguments) {
    params += fmt::format("{}{}: {}", params.empty() ? "" : ", ", arg.key, typescript_type(arg.type));
    args += fmt::format("{}{}", args.empty() ? "" : ", ", arg.key);
  }
  const std::string result = typescript_type(command.result);
  const std::string call = fmt::format("invoke<{}>({}, {{{}}})", result, double_quoted(command.name),
                                       args.empty() ? "" : fmt::format(" {} ", args));
  std::string out = doc_comment(command.docs, "  ");
  const std::string name = camel_case_name(command.name);
  switch (command.shape) {
    case ResultShape::None:
      out += fmt::format("  async {}({}): Promise<void> {{\n    await {};\n  }},\n", name, params, call);
      break;
    case ResultShape::Value:
      out += fmt::format("  async {}({}): Promise<{}> {{\n    return await {};\n  }},\n", name, params,
                         result, call);
      break;
    case ResultShape::Outcome:
      out += fmt::format(
          "  async {}({}): Promise<Result<{}, string>> {{\n"
          "    try {{\n"
          "      return {{ status: \"ok\", data: await {} }};\n"
          "    }} catch (e) {{\n"
          "      if (e instanceof Error) throw e;\n"
          "      return {{ status: \"error\", error: e as string }};\n"
          "    }}\n"
          "  }},\n",
          name, params, result, call);
      break;
  }
  return out;
}

}  // namespace

const std::vector<PlainEvent>& plain_events() {
  static const std::vector<PlainEvent> events = {
      {"settings-changed", "{ setting: string; value: unknown; reset_bindings?: string[] }"},
      {"theme-changed", "Theme"},
      {"check-for-updates", "null"},
      {"secure-input-changed", "SecureInputStatus"},
      {"held-shortcuts-changed", "HeldShortcut[]"},
      {"shortcut-service-changed", "ShortcutServiceStatus"},
      {"quiro-keys-event",
       "{ modifiers: string[]; key: string | null; is_key_down: boolean; hotkey_string: string }"},
      {"model-state-changed",
       "{ event_type: \"loading_started\" | \"loading_completed\" | \"loading_failed\" | \"unloaded\" | "
       "\"selection_changed\"; model_id: string | null; model_name: string | null; error: string | null }"},
      {"model-download-progress",
       "{ model_id: string; downloaded: number; total: number; percentage: number }"},
      {"model-download-complete", "string"},
      {"model-download-failed", "{ model_id: string; error: string }"},
      {"model-download-cancelled", "string"},
      {"model-verification-started", "string"},
      {"model-verification-completed", "string"},
      {"model-extraction-started", "string"},
      {"model-extraction-completed", "string"},
      {"model-extraction-failed", "{ model_id: string; error: string }"},
      {"model-deleted", "unknown"},
      {"models-updated", "unknown"},
      {"no-model-selected", "unknown"},
      {"recording-error",
       "{ error_type: \"microphone_permission_denied\" | \"no_sound_server\" | \"no_input_device\" | "
       "\"unknown\"; detail: string }"},
      {"transcription-error", "string"},
      {"transcription-warning", "string"},
      {"paste-error", "unknown"},
      {"show-overlay", "\"recording\" | \"streaming\" | \"transcribing\" | \"processing\""},
      {"hide-overlay", "unknown"},
      {"recording-ready", "unknown"},
      {"mic-level", "number[]"},
  };
  return events;
}

std::string typescript_type(const TypeDescription& type) {
  using Kind = TypeDescription::Kind;
  switch (type.kind) {
    case Kind::Primitive:
      switch (type.primitive) {
        case Primitive::Bool:
          return "boolean";
        case Primitive::Text:
          return "string";
        default:
          return "number";
      }
    case Kind::List: {
      const std::string element = typescript_type(type.inner.at(0));
      return element.find(' ') == std::string::npos ? element + "[]" : fmt::format("({})[]", element);
    }
    case Kind::Optional:
      return typescript_type(type.inner.at(0)) + " | null";
    case Kind::Map:
      return fmt::format("Partial<{{ [key in string]: {} }}>", typescript_type(type.inner.at(0)));
    case Kind::Unit:
      return "null";
    case Kind::Reference:
      return type.name;
  }
  return "unknown";
}

std::string render_typescript_bindings(const std::vector<CommandDescription>& commands,
                                       const std::vector<TypedEvent>& events, const NamedTypeRegistry& types,
                                       const std::string& bridge_module) {
  std::string out =
      "// Generated at build time from the native command registry by parlen_bindings_gen.\n"
      "// Do not edit: change the registry and rebuild.\n"
      "/* eslint-disable */\n\n";
  out += fmt::format("import {{ bridge, invoke, listen, type EventHandler }} from {};\n\n",
                     double_quoted(bridge_module));
  out +=
      "/** A command's answer: its value, or the error text the native side refused the call with. */\n"
      "export type Result<T, E> = { status: \"ok\"; data: T } | { status: \"error\"; error: E };\n\n";

  out += "export const commands = {\n";
  for (const auto& command : commands) out += command_function(command);
  out += "};\n\n/** The same object under the name the pages' documentation uses. */\n";
  out += "export const nativeCommands = commands;\n\n";
  out += "/** Every command name, in registry order. */\nexport const COMMAND_NAMES = [\n";
  for (const auto& command : commands) out += fmt::format("  {},\n", double_quoted(command.name));
  out += "] as const;\nexport type CommandName = (typeof COMMAND_NAMES)[number];\n\n";

  for (const NamedTypeDefinition* definition : types.definitions()) {
    out += doc_comment(definition->docs, "");
    out += fmt::format("export type {} = {};\n\n", definition->name, definition_body(*definition));
  }

  out +=
      "/** Payload type of every event the native side sends, by event name. */\nexport type "
      "NativeEventPayloads = {\n";
  for (const auto& event : events)
    out += fmt::format("  {}: {};\n", double_quoted(event.name), typescript_type(event.payload));
  for (const auto& event : plain_events())
    out += fmt::format("  {}: {};\n", double_quoted(event.name), event.payload);
  out += "};\nexport type NativeEventName = keyof NativeEventPayloads;\n\n";
  out += "/** Every event name the native side sends. */\nexport const EVENT_NAMES = [\n";
  for (const auto& event : events) out += fmt::format("  {},\n", double_quoted(event.name));
  for (const auto& event : plain_events()) out += fmt::format("  {},\n", double_quoted(event.name));
  out += "] as const satisfies readonly NativeEventName[];\n\n";

  out +=
      "/** Subscribes to a native event by name; resolves to the function that ends the subscription. */\n"
      "export function listenNative<E extends NativeEventName>(\n"
      "  event: E,\n"
      "  handler: EventHandler<NativeEventPayloads[E]>,\n"
      "): Promise<() => Promise<void>> {\n"
      "  return listen<NativeEventPayloads[E]>(event, handler);\n"
      "}\n\n"
      "function typedEvent<T>(name: string) {\n"
      "  return {\n"
      "    listen: (handler: EventHandler<T>) => listen<T>(name, handler),\n"
      "    once: async (handler: EventHandler<T>) => {\n"
      "      let stop: (() => Promise<void>) | undefined;\n"
      "      let done = false;\n"
      "      stop = await listen<T>(name, (event) => {\n"
      "        if (done) return;\n"
      "        done = true;\n"
      "        void stop?.();\n"
      "        handler(event);\n"
      "      });\n"
      "      return stop;\n"
      "    },\n"
      "    emit: (payload: T) => bridge().emit(name, payload),\n"
      "  };\n"
      "}\n\n"
      "/** The typed events, one member per payload type. */\n"
      "export const nativeEvents = {\n";
  for (const auto& event : events)
    out += fmt::format("  {}: typedEvent<{}>({}),\n", lower_first(event.payload.name), event.payload.name,
                       double_quoted(event.name));
  out += "};\n";
  return out;
}

}  // namespace parlen::registry
