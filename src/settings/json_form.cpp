/*
 * Converts settings records to three outputs and reads their nested records back from JSON. The
 * stored form is a JSON value, the reply form is JSON text written straight into a string in
 * member order, and the debug text is for people and hides secret values. All three walk the
 * record through for_each_field and choose the format from the field's type at compile time.
 * Reading goes through read_record, which checks a value against a member table and returns
 * pointers that the deserialize functions then pick up by index. Each member table therefore has
 * to agree in order with the function that uses it.
 */
#include "src/settings/json_form.h"

#include <fmt/format.h>

#include <cmath>
#include <span>
#include <type_traits>

#include "src/settings/enum_names.h"
#include "src/settings/json_text.h"
#include "src/settings/settings_fields.h"

namespace parlen {

namespace {

using json_text::append_quoted;
using nlohmann::json;

// These traits let the `if constexpr` chains below match a whole family of types, where is_same_v
// could match just one.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// A map of bindings is deliberately not matched: its entries are records and need their own
// conversion in to_stored.
template <class T>
struct is_string_map : std::false_type {};
template <>
struct is_string_map<std::map<std::string, std::string>> : std::true_type {};
// SecretMap is a separate type and needs its own line, or to_stored would reach its static_assert.
template <>
struct is_string_map<SecretMap> : std::true_type {};

// ---------------------------------------------------------------- stored form

json binding_to_json(const ShortcutBinding& b) {
  // A braced list whose elements are pairs starting with a string becomes an object in this
  // library, not an array. The object sorts its keys, so the order written here does not show in
  // the stored record.
  return json{{"id", b.id},
              {"name", b.name},
              {"description", b.description},
              {"default_binding", b.default_binding},
              {"current_binding", b.current_binding}};
}

json provider_to_json(const PostProcessProvider& p) {
  // An absent endpoint is stored as null instead of being left out; the reader treats both alike.
  // Both arms are wrapped in json because the conditional needs one common type.
  return json{{"id", p.id},
              {"label", p.label},
              {"base_url", p.base_url},
              {"allow_base_url_edit", p.allow_base_url_edit},
              {"models_endpoint", p.models_endpoint ? json(*p.models_endpoint) : json(nullptr)},
              {"supports_structured_output", p.supports_structured_output}};
}

json prompt_to_json(const LLMPrompt& p) {
  return json{{"id", p.id}, {"name", p.name}, {"prompt", p.prompt}};
}

template <class T>
json to_stored(const T& value) {
  // bool has to be tested ahead of is_unsigned_v, which is true for bool as well; in the other
  // order true would be stored as 1.
  if constexpr (std::is_same_v<T, bool>) {
    return json(value);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    // Widening keeps the exact 32-bit value; reading it back as f32 gives the same value.
    return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr);
  } else if constexpr (std::is_unsigned_v<T>) {
    // Widening to uint64_t gives the unsigned number kind for any field width, which read_unsigned
    // in decode.cpp takes in its first branch.
    return json(static_cast<uint64_t>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json(value);
  } else if constexpr (SettingsEnum<T>) {
    return json(std::string(stored_name(value)));
  } else if constexpr (is_optional<T>::value) {
    // Calls itself with the inner type, so an optional list or text is stored just as a plain one
    // would be, and an absent one as null.
    return value ? to_stored(*value) : json(nullptr);
  } else if constexpr (std::is_same_v<T, std::map<std::string, ShortcutBinding>>) {
    json object = json::object();
    for (const auto& [key, binding] : value) object[key] = binding_to_json(binding);
    return object;
  } else if constexpr (is_string_map<T>::value) {
    // The texts of a SecretMap are written out as they are, because the stored record is where
    // they are read from again. Hiding them is the debug text's job.
    json object = json::object();
    for (const auto& [key, text] : value) object[key] = text;
    return object;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    json array = json::array();
    for (const auto& text : value) array.push_back(text);
    return array;
  } else if constexpr (std::is_same_v<T, std::vector<PostProcessProvider>>) {
    json array = json::array();
    for (const auto& provider : value) array.push_back(provider_to_json(provider));
    return array;
  } else if constexpr (std::is_same_v<T, std::vector<LLMPrompt>>) {
    json array = json::array();
    for (const auto& prompt : value) array.push_back(prompt_to_json(prompt));
    return array;
  } else {
    // A field type added to the settings without a stored form stops the build here.
    static_assert(sizeof(T) == 0, "no stored form for this field type");
  }
}

// ---------------------------------------------------------------- reply form

void append_reply_value(std::string& out, const ShortcutBinding& b) {
  // The three overloads for records must stand above the template. Its recursive calls find
  // functions of this unnamed namespace only if they are already declared; otherwise the template
  // would take the record itself and fail to compile in the map branch.
  serialize_shortcut_binding(b, out);
}
void append_reply_value(std::string& out, const LLMPrompt& p) {
  serialize_llm_prompt(p, out);
}
void append_reply_value(std::string& out, const PostProcessProvider& p) {
  serialize_post_process_provider(p, out);
}

template <class T>
void append_reply_value(std::string& out, const T& value) {
  // As in to_stored, bool comes before the unsigned branch, which would otherwise write 1 and 0.
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    // JSON has no notation for infinity or NaN, so both become null.
    out += std::isfinite(value) ? json_text::shortest_float(value) : "null";
  } else if constexpr (std::is_same_v<T, double>) {
    out += std::isfinite(value) ? json_text::shortest_double(value) : "null";
  } else if constexpr (std::is_unsigned_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, value);
  } else if constexpr (SettingsEnum<T>) {
    append_quoted(out, stored_name(value));
  } else if constexpr (is_optional<T>::value) {
    // A present value is written without any wrapper, so a reader of the reply sees the plain
    // value or null.
    if (value)
      append_reply_value(out, *value);
    else
      out += "null";
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_reply_value(out, value[i]);
    }
    out.push_back(']');
  } else {  // the maps
    // Takes whatever is left: the bindings, the plain text maps and SecretMap, whose real texts
    // therefore appear in the reply. Entries come out in the map's own order, and the value's type
    // decides which overload writes it.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, entry] : value) {
      if (!first) out.push_back(',');
      first = false;
      append_quoted(out, key);
      out.push_back(':');
      append_reply_value(out, entry);
    }
    out.push_back('}');
  }
}

// Writes {"a":..,"b":..} from (name, value) pairs given in order.
class ReplyObject {
 public:
  // Opens the object at once and keeps a reference to the caller's string, which must outlive this
  // writer. Nothing else may append to it between members.
  explicit ReplyObject(std::string& out) : out_(out) { out_.push_back('{'); }
  // The closing brace is written here, so the text is complete only once the writer is gone. A
  // nested record closes itself when its serialize function returns, before the outer writer adds
  // its next comma.
  ~ReplyObject() { out_.push_back('}'); }
  template <class T>
  void member(std::string_view name, const T& value) {
    // The comma goes in front of a member, not behind it, so no trailing comma has to be removed
    // and an object without members is "{}".
    if (!first_) out_.push_back(',');
    first_ = false;
    append_quoted(out_, name);
    out_.push_back(':');
    append_reply_value(out_, value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// ---------------------------------------------------------------- debug text

void append_debug_value(std::string& out, const ShortcutBinding& b);
// Declared ahead of the template, with the definitions further down, because the two need each
// other: the template must see these overloads for lists and maps of records, and they call the
// template through DebugRecord.
void append_debug_value(std::string& out, const PostProcessProvider& p);
void append_debug_value(std::string& out, const LLMPrompt& p);

template <class T>
void append_debug_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    out += json_text::shortest_float(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out += json_text::shortest_double(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, value);
  } else if constexpr (SettingsEnum<T>) {
    // Enumerators appear without quotes and under their debug name, so a theme reads as Dark here
    // and as "dark" in the reply.
    out += debug_name(value);
  } else if constexpr (is_optional<T>::value) {
    // Presence is spelled out, unlike in the reply: an endpoint "/models" appears as
    // Some("/models") and an absent one as None.
    if (value) {
      out += "Some(";
      append_debug_value(out, *value);
      out.push_back(')');
    } else {
      out += "None";
    }
  } else if constexpr (std::is_same_v<T, SecretMap>) {
    // Has to stay above the final branch. That one accepts any map and would print the keys
    // themselves.
    out += debug_secret_map(value);
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      append_debug_value(out, value[i]);
    }
    out.push_back(']');
  } else {  // the other maps
    out.push_back('{');
    bool first = true;
    for (const auto& [key, entry] : value) {
      if (!first) out += ", ";
      first = false;
      append_quoted(out, key);
      out += ": ";
      append_debug_value(out, entry);
    }
    out.push_back('}');
  }
}

// Writes "Type { a: .., b: .. }".
class DebugRecord {
 public:
  // Ends in "{" without a space, since field() puts " " or ", " in front of what it writes. A
  // prompt begins as LLMPrompt { id: "a", name: and so on.
  DebugRecord(std::string& out, std::string_view type) : out_(out) {
    out_ += type;
    out_ += " {";
  }
  // As with ReplyObject, the record is closed on destruction, so `out` must still exist and be
  // otherwise untouched until then.
  ~DebugRecord() { out_ += " }"; }
  template <class T>
  void field(std::string_view name, const T& value) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    append_debug_value(out_, value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_debug_value(std::string& out, const ShortcutBinding& b) {
  DebugRecord record(out, "ShortcutBinding");
  record.field("id", b.id);
  record.field("name", b.name);
  record.field("description", b.description);
  record.field("default_binding", b.default_binding);
  record.field("current_binding", b.current_binding);
}

void append_debug_value(std::string& out, const PostProcessProvider& p) {
  DebugRecord record(out, "PostProcessProvider");
  record.field("id", p.id);
  record.field("label", p.label);
  record.field("base_url", p.base_url);
  record.field("allow_base_url_edit", p.allow_base_url_edit);
  record.field("models_endpoint", p.models_endpoint);
  record.field("supports_structured_output", p.supports_structured_output);
}

void append_debug_value(std::string& out, const LLMPrompt& p) {
  DebugRecord record(out, "LLMPrompt");
  record.field("id", p.id);
  record.field("name", p.name);
  record.field("prompt", p.prompt);
}

// ---------------------------------------------------------------- nested readers

enum class MemberKind { String, Bool, OptionalString };

// One row describes a member's key, its position in the array form and the kind it must have.
// `required` concerns absence alone: an optional Bool may be left out, yet a null in its place is
// still refused.
struct MemberSpec {
  std::string_view name;
  MemberKind kind;
  bool required;
};

// The returned true carries no information; callers test for success and pass the error on.
// Checking kinds here lets the later get<>() calls run without throwing.
Result<bool> check_member_kind(const json& value, MemberKind kind) {
  switch (kind) {
    case MemberKind::String:
      if (!value.is_string()) return make_error(json_text::invalid_type(value, "a string"));
      break;
    case MemberKind::Bool:
      if (!value.is_boolean()) return make_error(json_text::invalid_type(value, "a boolean"));
      break;
    case MemberKind::OptionalString:
      if (!value.is_null() && !value.is_string())
        return make_error(json_text::invalid_type(value, "a string"));
      break;
  }
  return true;
}

// Reads a record given as an object (members by name, others skipped) or as an array
// (members by position). Entry i of the result is member i's value, or null when the
// member is absent (only optional members may be).
Result<std::vector<const json*>> read_record(const json& value, std::string_view struct_name,
                                             std::span<const MemberSpec> members) {
  // The entries point into `value` and own nothing, so the result is usable only while `value`
  // exists and is not modified.
  std::vector<const json*> found(members.size(), nullptr);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      for (size_t i = 0; i < members.size(); ++i) {
        // A key without a row finds no match and is skipped without its kind being looked at.
        if (members[i].name != key) continue;
        if (auto ok = check_member_kind(member, members[i].kind); !ok) return std::move(ok).take_error();
        // `member` refers to the element inside `value`, not to a copy made by the loop, so its
        // address remains good afterwards.
        found[i] = &member;
      }
    }
    // Runs after the loop over the members, so a wrong kind is reported ahead of a missing member.
    // Of several missing ones, the first in table order is named.
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].required && found[i] == nullptr)
        return make_error(json_text::missing_field(members[i].name));
    return found;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < members.size(); ++i) {
      // Optional members sit at the end of the table, so an array may stop before them. A provider
      // of three elements is accepted, one of two fails with the length 2 and an expected count of
      // 6.
      if (i >= value.size()) {
        if (members[i].required)
          return make_error(json_text::invalid_length(
              value.size(), fmt::format("struct {} with {} elements", struct_name, members.size())));
        continue;
      }
      if (auto ok = check_member_kind(value[i], members[i].kind); !ok) return std::move(ok).take_error();
      found[i] = &value[i];
    }
    // Extra elements are refused, unlike extra keys in the object form, since a position beyond
    // the table has no member to belong to.
    if (value.size() > members.size())
      return make_error(json_text::invalid_length(value.size(), "fewer elements in array"));
    return found;
  }
  return make_error(json_text::invalid_type(value, fmt::format("struct {}", struct_name)));
}

// Expects an entry that read_record has passed as a string; get<std::string>() throws on any other
// kind, null included.
std::string string_or_empty(const json* value) {
  return value ? value->get<std::string>() : std::string();
}

// Row numbers are used as indexes: m[3] in deserialize_shortcut_binding is "default_binding".
// Moving a row changes both that lookup and the accepted array form.
constexpr MemberSpec kBindingMembers[] = {
    {"id", MemberKind::String, true},
    {"name", MemberKind::String, true},
    {"description", MemberKind::String, true},
    {"default_binding", MemberKind::String, true},
    {"current_binding", MemberKind::String, true},
};

// The optional rows have to stay behind the required ones, because an array can leave out members
// only from its end.
constexpr MemberSpec kProviderMembers[] = {
    {"id", MemberKind::String, true},
    {"label", MemberKind::String, true},
    {"base_url", MemberKind::String, true},
    {"allow_base_url_edit", MemberKind::Bool, false},
    {"models_endpoint", MemberKind::OptionalString, false},
    {"supports_structured_output", MemberKind::Bool, false},
};

constexpr MemberSpec kPromptMembers[] = {
    {"id", MemberKind::String, true},
    {"name", MemberKind::String, true},
    {"prompt", MemberKind::String, true},
};

// Reads elements in order and stops at the first failure, dropping what was read so far. An empty
// array gives an empty list.
template <class T, class ReadOne>
Result<std::vector<T>> read_sequence(const json& value, ReadOne read_one) {
  if (!value.is_array()) return make_error(json_text::invalid_type(value, "a sequence"));
  std::vector<T> items;
  for (const auto& element : value) {
    auto item = read_one(element);
    if (!item) return std::move(item).take_error();
    items.push_back(std::move(item).value());
  }
  return items;
}

}  // namespace

nlohmann::json settings_to_json_value(const AppSettings& settings) {
  json object = json::object();
  // Keys come from the same field walk that settings_from_json_value uses, so a name written here
  // is found again on reading. The rule is not needed, as the stored form depends on the type
  // alone.
  settings_fields::for_each_field(settings,
                                  [&](std::string_view name, const auto& field, settings_fields::Rule) {
                                    object[std::string(name)] = to_stored(field);
                                  });
  return object;
}

// The order of the calls is the order in the text, unlike the stored form, where the object sorts
// its keys.
void serialize_shortcut_binding(const ShortcutBinding& b, std::string& out) {
  ReplyObject object(out);
  object.member("id", b.id);
  object.member("name", b.name);
  object.member("description", b.description);
  object.member("default_binding", b.default_binding);
  object.member("current_binding", b.current_binding);
}

void serialize_llm_prompt(const LLMPrompt& p, std::string& out) {
  ReplyObject object(out);
  object.member("id", p.id);
  object.member("name", p.name);
  object.member("prompt", p.prompt);
}

void serialize_post_process_provider(const PostProcessProvider& p, std::string& out) {
  ReplyObject object(out);
  object.member("id", p.id);
  object.member("label", p.label);
  object.member("base_url", p.base_url);
  object.member("allow_base_url_edit", p.allow_base_url_edit);
  // Passed as an optional, so an absent endpoint still has its key in the reply, with null as the
  // value.
  object.member("models_endpoint", p.models_endpoint);
  object.member("supports_structured_output", p.supports_structured_output);
}

std::string serialize_app_settings(const AppSettings& settings) {
  std::string out;
  {
    // The inner block ends the writer before the return, so the closing brace is surely in the
    // string that is handed back.
    ReplyObject object(out);
    settings_fields::for_each_field(settings, [&](std::string_view name, const auto& field,
                                                  settings_fields::Rule) { object.member(name, field); });
  }
  return out;
}

// Lets a caller pass on the outcome of a load directly: a failure keeps its error text, a success
// becomes the reply text.
Result<std::string> serialize_app_settings(const Result<AppSettings>& result) {
  if (!result) return make_error(result.error());
  return serialize_app_settings(result.value());
}

std::string debug_secret_map(const SecretMap& keys) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, key] : keys) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, id);
    out += ": ";
    // An unset key stays visible as "" so that the text shows which providers have one, for
    // example {"a": "[REDACTED]", "b": ""}. The length of a key is not revealed either.
    append_quoted(out, key.empty() ? "" : "[REDACTED]");
  }
  out += "}";
  return out;
}

std::string debug_app_settings(const AppSettings& settings) {
  std::string out;
  {
    // Closed by the block before `out` is returned, for the same reason as in
    // serialize_app_settings. Hiding rests on the field's type: a text kept outside a SecretMap is
    // printed in full.
    DebugRecord record(out, "AppSettings");
    settings_fields::for_each_field(settings, [&](std::string_view name, const auto& field,
                                                  settings_fields::Rule) { record.field(name, field); });
  }
  return out;
}

Result<ShortcutBinding> deserialize_shortcut_binding(const json& value) {
  auto members = read_record(value, "ShortcutBinding", kBindingMembers);
  if (!members) return std::move(members).take_error();
  const auto& m = members.value();
  // Values go in by position, so the struct's member order must match the rows of kBindingMembers.
  // All five are texts, and a swap would compile without complaint.
  return ShortcutBinding{string_or_empty(m[0]), string_or_empty(m[1]), string_or_empty(m[2]),
                         string_or_empty(m[3]), string_or_empty(m[4])};
}

Result<PostProcessProvider> deserialize_post_process_provider(const json& value) {
  auto members = read_record(value, "PostProcessProvider", kProviderMembers);
  if (!members) return std::move(members).take_error();
  const auto& m = members.value();
  PostProcessProvider provider;
  provider.id = string_or_empty(m[0]);
  provider.label = string_or_empty(m[1]);
  provider.base_url = string_or_empty(m[2]);
  // A missing flag reads as false. The pointer is tested first because an optional member that did
  // not occur is a null pointer here.
  provider.allow_base_url_edit = m[3] != nullptr && m[3]->get<bool>();
  // The table also lets a JSON null through for this member, so a non-null pointer does not yet
  // mean that there is a text to take.
  if (m[4] != nullptr && m[4]->is_string()) provider.models_endpoint = m[4]->get<std::string>();
  provider.supports_structured_output = m[5] != nullptr && m[5]->get<bool>();
  return provider;
}

Result<LLMPrompt> deserialize_llm_prompt(const json& value) {
  auto members = read_record(value, "LLMPrompt", kPromptMembers);
  if (!members) return std::move(members).take_error();
  const auto& m = members.value();
  // By position again, in the order of kPromptMembers.
  return LLMPrompt{string_or_empty(m[0]), string_or_empty(m[1]), string_or_empty(m[2])};
}

Result<std::map<std::string, ShortcutBinding>> deserialize_bindings_map(const json& value) {
  if (!value.is_object()) return make_error(json_text::invalid_type(value, "a map"));
  std::map<std::string, ShortcutBinding> bindings;
  // The map key is the member name in the object; the binding's own "id" is read separately and
  // not compared with it. One unreadable binding fails the whole map.
  for (const auto& [key, member] : value.items()) {
    auto binding = deserialize_shortcut_binding(member);
    if (!binding) return std::move(binding).take_error();
    bindings[key] = std::move(binding).value();
  }
  return bindings;
}

Result<std::vector<PostProcessProvider>> deserialize_post_process_providers(const json& value) {
  // The per-record reader is passed in as a function, so a provider in either object or array form
  // is accepted within the list.
  return read_sequence<PostProcessProvider>(value, deserialize_post_process_provider);
}

Result<std::vector<LLMPrompt>> deserialize_llm_prompts(const json& value) {
  return read_sequence<LLMPrompt>(value, deserialize_llm_prompt);
}

Result<std::map<std::string, std::string>> deserialize_string_map(const json& value) {
  // The refused value is given to the error builder. For this reason decode.cpp turns away a text
  // standing in place of the secret map before it calls this function.
  if (!value.is_object()) return make_error(json_text::invalid_type(value, "a map"));
  std::map<std::string, std::string> map;
  for (const auto& [key, member] : value.items()) {
    // A null entry is refused like a number would be; an empty text is accepted and kept.
    if (!member.is_string()) return make_error(json_text::invalid_type(member, "a string"));
    map[key] = member.get<std::string>();
  }
  return map;
}

}  // namespace parlen
