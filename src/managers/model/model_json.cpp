/*
 * Writes a registry record, or only its source, as compact JSON by appending to a string the
 * caller owns. Each object has a JsonObjectWriter that puts the commas between members, while the
 * braces and the nested values are written straight to the same string. The order of the calls is
 * therefore the order of the output, and every key must be followed by exactly one value. The
 * functions returning JSON values parse this text instead of building a second form.
 */
#include "src/managers/model/model_json.h"

#include "src/utils/json_string.h"

namespace parlen {

// Writes only the comma, the name and the colon; the caller has to append the value before it asks
// for the next key.
void JsonObjectWriter::key(std::string_view name) {
  if (!first) out += ',';
  first = false;
  json_write_string(out, name);
  out += ':';
}

void json_write_string(std::string& out, std::string_view text) {
  append_json_string(out, text);
}

void json_write_f32_field(JsonObjectWriter& object, std::string_view key, float value) {
  object.key(key);
  object.out += float32_json_text(value);
}

namespace {

void write_bool(JsonObjectWriter& object, std::string_view key, bool value) {
  object.key(key);
  object.out += value ? "true" : "false";
}
void write_u64(JsonObjectWriter& object, std::string_view key, uint64_t value) {
  object.key(key);
  object.out += std::to_string(value);
}
void write_text(JsonObjectWriter& object, std::string_view key, std::string_view value) {
  object.key(key);
  json_write_string(object.out, value);
}

}  // namespace

void serialize_model_source(const ModelSource& source, std::string& out) {
  if (const auto* url = std::get_if<UrlSource>(&source)) {
    out += "{\"Url\":";
    // The nested object needs a writer of its own: its fresh `first` flag keeps a comma from
    // following the opening brace, and the outer writer's flag stays as it was.
    JsonObjectWriter inner{out};
    out += '{';
    write_text(inner, "url", url->url);
    inner.key("sha256");
    if (url->sha256) {
      json_write_string(out, *url->sha256);
    } else {
      // The member is written even without a digest, so a reader finds "sha256" in every Url
      // source.
      out += "null";
    }
    out += "}}";
  } else if (const auto* hf = std::get_if<HuggingFaceSource>(&source)) {
    out += "{\"HuggingFace\":";
    JsonObjectWriter inner{out};
    out += '{';
    write_text(inner, "repo_id", hf->repo_id);
    write_text(inner, "revision", hf->revision);
    out += "}}";
  } else {
    out += "\"Local\"";
  }
}

void serialize_model_info(const ModelInfo& m, std::string& out) {
  out += '{';
  JsonObjectWriter object{out};
  write_text(object, "id", m.id);
  write_text(object, "name", m.name);
  write_text(object, "description", m.description);
  write_text(object, "filename", m.filename);
  // The source and the language list are no plain scalars, so only their key goes through the
  // writer; their value is appended to `out`, which is the string the writer refers to.
  object.key("source");
  serialize_model_source(m.source, out);
  write_u64(object, "size_mb", m.size_mb);
  write_bool(object, "is_downloaded", m.is_downloaded);
  write_bool(object, "is_downloading", m.is_downloading);
  write_u64(object, "partial_size", m.partial_size);
  write_bool(object, "is_directory", m.is_directory);
  write_text(object, "engine_type", engine_type_name(m.engine_type));
  json_write_f32_field(object, "accuracy_score", m.accuracy_score);
  json_write_f32_field(object, "speed_score", m.speed_score);
  write_bool(object, "supports_translation", m.supports_translation);
  write_bool(object, "is_recommended", m.is_recommended);
  object.key("supported_languages");
  out += '[';
  for (size_t i = 0; i < m.supported_languages.size(); ++i) {
    if (i) out += ',';
    json_write_string(out, m.supported_languages[i]);
  }
  out += ']';
  write_bool(object, "supports_language_selection", m.supports_language_selection);
  write_bool(object, "is_custom", m.is_custom);
  write_bool(object, "supports_streaming", m.supports_streaming);
  write_bool(object, "supports_language_detection", m.supports_language_detection);
  out += '}';
}

std::string model_info_json_text(const ModelInfo& info) {
  std::string out;
  serialize_model_info(info, out);
  return out;
}

// Read back from the one writer so that the list and the commands cannot drift apart. A
// float's text reads back as the double nearest to it, which prints with the same digits.
nlohmann::ordered_json model_info_to_json(const ModelInfo& info) {
  return nlohmann::ordered_json::parse(model_info_json_text(info));
}

nlohmann::ordered_json model_source_to_json(const ModelSource& source) {
  std::string out;
  serialize_model_source(source, out);
  // A local source is the bare string "Local" and not an object; parse() accepts that as a
  // complete JSON text too.
  return nlohmann::ordered_json::parse(out);
}

}  // namespace parlen
