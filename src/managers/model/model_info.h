#pragma once
// The registry record of one speech model (built in, from the catalog, or found on disk),
// where it comes from, and which engine loads it; with the JSON form the front-end receives.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlen {

// Which engine loads a model. SpeechLibrary covers every GGUF (and legacy ggml whisper) file:
// the library picks the model family from the file itself.
enum class EngineType {
  SpeechLibrary,
  Parakeet,
  Moonshine,
  MoonshineStreaming,
  SenseVoice,
  GigaAM,
  Canary,
  Cohere,
};

std::string_view engine_type_name(EngineType type);
std::optional<EngineType> engine_type_from_name(std::string_view name);

// Direct HTTP download into the models folder; a missing digest skips verification.
struct UrlSource {
  std::string url;
  std::optional<std::string> sha256;
  bool operator==(const UrlSource&) const = default;
};
// A file of a model-hub repository, kept in the hub's shared local cache.
struct HuggingFaceSource {
  std::string repo_id;
  std::string revision;
  bool operator==(const HuggingFaceSource&) const = default;
};
// Already on disk; nothing to download.
struct LocalSource {
  bool operator==(const LocalSource&) const = default;
};
using ModelSource = std::variant<UrlSource, HuggingFaceSource, LocalSource>;

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;  // file, folder (is_directory) or path inside the hub repository
  ModelSource source = LocalSource{};
  uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::SpeechLibrary;
  float accuracy_score = 0.0f;
  float speed_score = 0.0f;
  bool supports_translation = false;
  bool is_recommended = false;
  std::vector<std::string> supported_languages;
  bool supports_language_selection = false;
  bool is_custom = false;
  bool supports_streaming = false;
  bool supports_language_detection = false;

  bool operator==(const ModelInfo&) const = default;

  const HuggingFaceSource* hugging_face() const { return std::get_if<HuggingFaceSource>(&source); }
};

// The shortest decimal text that reads back as the same 32-bit value, always with a
// fraction or exponent ("0.79", "1.0", "0.0"); "null" for a value that is not finite.
std::string float32_json_text(float value);

// The record's JSON text as the front-end receives it (written by serialize_model_info, the
// one writer of this form), and the same read back into ordered JSON values for callers that
// re-indent it; reading back throws on text that is not UTF-8.
std::string model_info_json_text(const ModelInfo& info);
nlohmann::ordered_json model_info_to_json(const ModelInfo& info);
nlohmann::ordered_json model_source_to_json(const ModelSource& source);

// Debug rendering for log lines: the type name and every field in declaration order.
std::string model_info_debug_text(const ModelInfo& info);

}  // namespace parlen
