// Reading the catalog document: standard JSON, then the schema with its strict rules (a
// read key twice in one object, a missing required key, a wrong type or an out-of-range
// number fails; unlisted keys are skipped at every level).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "src/catalog/catalog.h"
#include "src/utils/json_limits.h"

namespace parlen {

namespace {

using nlohmann::json;

// The catalog nests five levels and is a few hundred kilobytes.
constexpr JsonLimits kCatalogLimits{.max_bytes = 16u << 20, .max_depth = 32};

// The places in the document that the guard tells apart. Other covers whatever the reader doesn't
// look into, so keys there may repeat freely.
enum class Kind { Top, ModelsArray, Model, Caps, FilesArray, File, Other };

// Keys the reader takes from each kind of object; only these may not repeat.
bool is_read_key(Kind kind, const std::string& key) {
  // These sets go with read_file, read_model and parse_catalog_text: a key read there but not
  // listed here could occur twice without an error.
  static const std::set<std::string> kTop = {"mirrors", "models"};
  static const std::set<std::string> kModel = {"id",
                                               "revision",
                                               "name",
                                               "description",
                                               "architecture",
                                               "languages",
                                               "capabilities",
                                               "speed_score",
                                               "accuracy_score",
                                               "files",
                                               "default_quant",
                                               "recommended",
                                               "recommended_rank"};
  static const std::set<std::string> kCaps = {"streaming", "translate", "lang_detect"};
  static const std::set<std::string> kFile = {"filename", "quant", "size_bytes", "sha256"};
  switch (kind) {
    case Kind::Top:
      return kTop.count(key) > 0;
    case Kind::Model:
      return kModel.count(key) > 0;
    case Kind::Caps:
      return kCaps.count(key) > 0;
    case Kind::File:
      return kFile.count(key) > 0;
    default:
      return false;
  }
}

// Watches the parse for read keys that occur twice in one object; JSON itself allows them.
class DuplicateKeyGuard {
 public:
  // Follows the nesting with a stack: a start event pushes a frame, an end event pops it. Reading
  // the first file of the first model, the stack holds Top, ModelsArray, Model, FilesArray, File.
  // The kind comes from the parent's kind, the key whose value is starting, and whether that value
  // is an array or an object. A wrong shape, such as an object under "models", becomes Other here
  // and fails later in the schema step.
  bool on_event(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Kind kind = Kind::Other;
        if (frames_.empty()) {
          // A root that is an array gets Other; as_object rejects it after the parse.
          kind = event == json::parse_event_t::object_start ? Kind::Top : Kind::Other;
        } else {
          const Frame& parent = frames_.back();
          const bool array = event == json::parse_event_t::array_start;
          if (parent.kind == Kind::Top && parent.key == "models" && array)
            kind = Kind::ModelsArray;
          else if (parent.kind == Kind::ModelsArray && !array)
            kind = Kind::Model;
          else if (parent.kind == Kind::Model && parent.key == "capabilities" && !array)
            kind = Kind::Caps;
          else if (parent.kind == Kind::Model && parent.key == "files" && array)
            kind = Kind::FilesArray;
          else if (parent.kind == Kind::FilesArray && !array)
            kind = Kind::File;
        }
        // Other containers are pushed too, so that each end event pops its own frame. The push may
        // move the stack's storage, so the parent reference must not be used after it.
        frames_.push_back(Frame{kind, {}, {}});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!frames_.empty()) {
          Frame& frame = frames_.back();
          frame.key = parsed.get<std::string>();
          // insert reports false in its second member when the key was already seen in this
          // object. The error_ test comes last, so the key is recorded regardless and the first
          // duplicate found is the one reported.
          if (is_read_key(frame.kind, frame.key) && !frame.seen.insert(frame.key).second && error_.empty()) {
            error_ = "duplicate field `" + frame.key + "`";
          }
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    // Returning false would make the parser drop the value, so duplicates are only noted here and
    // reported once the parse is over.
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  // One open object or array. In an array's frame the key stays empty, since key events arrive
  // only for objects.
  struct Frame {
    Kind kind;
    std::string key;  // the key whose value is being read (objects only)
    std::set<std::string> seen;
  };
  std::vector<Frame> frames_;
  std::string error_;
};

// Schema errors carry the path of the offending value ("models[3].files[0].size_bytes").
struct SchemaError {
  // Thrown by the helpers below and caught in parse_catalog_text, which turns it into an error
  // result.
  std::string message;
};

std::string type_name(const json& v) {
  return v.type_name();
}

// The pointer refers into the object and lasts only as long as the document does.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Tests presence only: a null value passes here and then fails in the as_ helper as an invalid
// type.
const json& required(const json& object, const char* key, const std::string& where) {
  const json* v = member(object, key);
  if (!v) throw SchemaError{where + ": missing field `" + key + "`"};
  return *v;
}

std::string as_string(const json& v, const std::string& where) {
  if (!v.is_string()) throw SchemaError{where + ": invalid type " + type_name(v) + ", expected a string"};
  return v.get<std::string>();
}

bool as_bool(const json& v, const std::string& where) {
  if (!v.is_boolean()) throw SchemaError{where + ": invalid type " + type_name(v) + ", expected a boolean"};
  return v.get<bool>();
}

// The parser stores non-negative whole numbers as unsigned, so a signed integer here is a negative
// one and counts as out of range. A fraction such as 1.5 is neither and gets the invalid type
// message. The unsigned test must come first, because is_number_integer is true for unsigned
// values too.
uint64_t as_unsigned(const json& v, const std::string& where, uint64_t max) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > max) throw SchemaError{where + ": number out of range"};
    return n;
  }
  if (v.is_number_integer()) throw SchemaError{where + ": number out of range"};
  throw SchemaError{where + ": invalid type " + type_name(v) + ", expected a non-negative integer"};
}

float as_float(const json& v, const std::string& where) {
  // Whole numbers are accepted as well, so 85 and 85.0 read alike.
  if (!v.is_number()) throw SchemaError{where + ": invalid type " + type_name(v) + ", expected a number"};
  return static_cast<float>(v.get<double>());
}

// Hands the same value back after the check, so that it can stand directly in a loop header.
const json& as_array(const json& v, const std::string& where) {
  if (!v.is_array()) throw SchemaError{where + ": invalid type " + type_name(v) + ", expected an array"};
  return v;
}

const json& as_object(const json& v, const std::string& where) {
  if (!v.is_object()) throw SchemaError{where + ": invalid type " + type_name(v) + ", expected an object"};
  return v;
}

// Optional keys: absent and null mean the same.
const json* optional(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && !v->is_null() ? v : nullptr;
}

std::vector<std::string> string_list(const json& v, const std::string& where) {
  std::vector<std::string> out;
  size_t i = 0;
  for (const auto& item : as_array(v, where)) {
    // The index goes into the path, so a number as the second entry is reported at "languages[1]"
    // under its model. An empty array gives an empty list.
    out.push_back(as_string(item, where + "[" + std::to_string(i++) + "]"));
  }
  return out;
}

QuantFile read_file(const json& v, const std::string& where) {
  as_object(v, where);
  QuantFile f;
  f.filename = as_string(required(v, "filename", where), where + ".filename");
  f.quant = as_string(required(v, "quant", where), where + ".quant");
  f.size_bytes = as_unsigned(required(v, "size_bytes", where), where + ".size_bytes",
                             std::numeric_limits<uint64_t>::max());
  // The digest may be missing, and such a file then gets no mirror candidates.
  if (const json* s = optional(v, "sha256")) f.sha256 = as_string(*s, where + ".sha256");
  return f;
}

// Reads the fields in a fixed order and stops at the first fault, so one error is reported even
// when a model has several.
CatalogModel read_model(const json& v, const std::string& where) {
  as_object(v, where);
  CatalogModel m;
  m.id = as_string(required(v, "id", where), where + ".id");
  if (const json* r = optional(v, "revision")) m.revision = as_string(*r, where + ".revision");
  m.name = as_string(required(v, "name", where), where + ".name");
  m.description = as_string(required(v, "description", where), where + ".description");
  if (const json* a = optional(v, "architecture")) m.architecture = as_string(*a, where + ".architecture");
  m.languages = string_list(required(v, "languages", where), where + ".languages");
  const std::string caps_where = where + ".capabilities";
  // The capabilities object and its three flags are all required; none falls back to false when
  // left out.
  const json& caps = as_object(required(v, "capabilities", where), caps_where);
  m.capabilities.streaming = as_bool(required(caps, "streaming", caps_where), caps_where + ".streaming");
  m.capabilities.translate = as_bool(required(caps, "translate", caps_where), caps_where + ".translate");
  m.capabilities.lang_detect =
      as_bool(required(caps, "lang_detect", caps_where), caps_where + ".lang_detect");
  if (const json* s = optional(v, "speed_score")) m.speed_score = as_float(*s, where + ".speed_score");
  if (const json* s = optional(v, "accuracy_score"))
    m.accuracy_score = as_float(*s, where + ".accuracy_score");
  const std::string files_where = where + ".files";
  size_t i = 0;
  // An empty array is accepted, which is why the default file lookup has to cope with a model
  // without files.
  for (const auto& file : as_array(required(v, "files", where), files_where)) {
    m.files.push_back(read_file(file, files_where + "[" + std::to_string(i++) + "]"));
  }
  // Not compared with the files read above: when none carries this quantisation, the default falls
  // to the first file.
  if (const json* d = optional(v, "default_quant")) m.default_quant = as_string(*d, where + ".default_quant");
  // "recommended" may be absent but not null.
  if (const json* r = member(v, "recommended")) m.recommended = as_bool(*r, where + ".recommended");
  if (const json* r = optional(v, "recommended_rank")) {
    // as_unsigned has already refused anything above the 32-bit maximum, so the cast loses
    // nothing.
    m.recommended_rank = static_cast<uint32_t>(
        as_unsigned(*r, where + ".recommended_rank", std::numeric_limits<uint32_t>::max()));
  }
  return m;
}

}  // namespace

// Works in four steps, each relying on the one before: size and depth limits, the JSON parse, the
// duplicate check, then the schema. Any failure comes back as an error result with no partial
// catalog.
Result<ModelCatalog> parse_catalog_text(std::string_view text) {
  // A catalog may come from the network: bound it before anything recursive reads it.
  if (auto within = check_json_limits(text, kCatalogLimits); !within) return std::move(within).take_error();
  DuplicateKeyGuard guard;
  json document;
  try {
    document =
        json::parse(text.begin(), text.end(), [&guard](int depth, json::parse_event_t event, json& parsed) {
          return guard.on_event(depth, event, parsed);
        });
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
  // Has to come before the schema step, because the parsed object keeps a single value per key and
  // no longer shows that one was repeated.
  if (!guard.error().empty()) return make_error(guard.error());

  try {
    as_object(document, "catalog");
    ModelCatalog catalog;
    // "mirrors" may be absent but not null.
    if (const json* mirrors = member(document, "mirrors")) {
      catalog.mirrors = string_list(*mirrors, "mirrors");
    }
    size_t i = 0;
    // The reference from required points into document, which outlives the loop. Here "models" is
    // required, but an empty array is valid and gives a catalog without models.
    for (const auto& model : as_array(required(document, "models", "catalog"), "models")) {
      catalog.models.push_back(read_model(model, "models[" + std::to_string(i++) + "]"));
    }
    return catalog;
  } catch (const SchemaError& e) {
    return make_error(e.message);
  }
}

ModelCatalog parse_bundled_catalog() {
  // Passes the embedded text through the same limits and schema as any other catalog text.
  auto parsed = parse_catalog_text(bundled_catalog_text());
  if (!parsed.ok()) {
    // The document is part of the build: a failure here is a programming error, not a user's.
    std::fprintf(stderr, "bundled catalog.json is valid JSON matching the catalog schema: %s\n",
                 parsed.error().c_str());
    std::abort();
  }
  return std::move(parsed).value();
}

}  // namespace parlen
