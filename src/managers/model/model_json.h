#pragma once
// The JSON form of a registry record as the front-end's model store reads it, written by hand
// so that its bytes are fixed: no whitespace, members in declaration order, names and
// descriptions (which may come from files on disk) copied byte for byte apart from the
// escapes JSON requires.

#include <string>
#include <string_view>

#include "src/managers/model/model_info.h"

namespace parlen {

// Writes the members of one JSON object; tracks whether a "," is due.
struct JsonObjectWriter {
  std::string& out;
  bool first = true;
  void key(std::string_view name);
};

void json_write_string(std::string& out, std::string_view text);
// One member with a 32-bit float: the shortest text that reads back as the value, or null.
void json_write_f32_field(JsonObjectWriter& object, std::string_view key, float value);

// Appends the record's JSON object to `out`.
void serialize_model_info(const ModelInfo& record, std::string& out);
// Appends the JSON form of where a model comes from to `out`.
void serialize_model_source(const ModelSource& source, std::string& out);

}  // namespace parlen
