/*
 * Reads a tokenizer.json into a map from id to piece and a list of special ids. An unreadable
 * file, malformed JSON, an overlong piece or a missing or empty vocabulary fails the load, whereas
 * an entry whose id is not a non-negative integer is merely passed over.
 */
#include <nlohmann/json.hpp>

#include "engines/decode/vocabulary.h"
#include "engines/onnx/moonshine/moonshine_engine.h"
#include "engines/onnx_runtime/model_files.h"

namespace parlen::onnx {

namespace {

// A non-negative JSON integer, truncated to 32 bits as the ids are stored.
std::optional<int32_t> non_negative_id(const nlohmann::json& value) {
  // The JSON parser stores plain non-negative integers as unsigned, so parsed ids normally leave
  // here; the signed case below turns negative ones away.
  if (value.is_number_unsigned()) return static_cast<int32_t>(value.get<uint64_t>());
  if (value.is_number_integer() && value.get<int64_t>() >= 0)
    return static_cast<int32_t>(value.get<int64_t>());
  return std::nullopt;
}

}  // namespace

OnnxResult<MoonshineVocabulary> load_moonshine_tokenizer(const std::filesystem::path& path) {
  auto text = read_model_file(path);
  if (!text.ok()) return text.error();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return OnnxEngineError::config(e.what());
  }
  const nlohmann::json* vocab = nullptr;
  if (doc.is_object() && doc.contains("model") && doc["model"].is_object() && doc["model"].contains("vocab"))
    vocab = &doc["model"]["vocab"];
  // The pointer is still null when any level of the path is absent, so one test covers a missing,
  // mistyped and empty vocabulary.
  if (!vocab || !vocab->is_object() || vocab->empty())
    return OnnxEngineError::config("No vocabulary found in tokenizer.json");
  MoonshineVocabulary out;
  // The object's members come in ascending byte order of their names.
  for (const auto& [piece, id] : vocab->items()) {
    const auto value = non_negative_id(id);
    if (!value) continue;
    if (auto too_long = check_piece_length(piece, *value, path)) return *too_long;
    // When two pieces share an id, the later name wins: "a" and "b" both with id 5 leave "b".
    out.pieces[*value] = piece;
  }
  if (doc.contains("added_tokens") && doc["added_tokens"].is_array())
    for (const auto& token : doc["added_tokens"]) {
      // Only the JSON boolean true counts; the string "true" does not.
      if (!token.is_object() || !token.contains("special") || token["special"] != true ||
          !token.contains("id"))
        continue;
      if (auto id = non_negative_id(token["id"])) out.special_ids.push_back(*id);
    }
  return out;
}

}  // namespace parlen::onnx
