#pragma once
// The model manager's own reader of a GGUF file's metadata section. It is independent of
// the speech library: discovery calls it on every GGUF file it finds to learn a custom
// model's name, architecture, languages and capability flags without loading the model.
// The reader looks for seven keys only, never touches tensor information, and any problem
// with the file simply yields no metadata.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlen {

struct GgufModelMetadata {
  std::optional<std::string> name;                    // "general.name"
  std::optional<std::string> architecture;            // "general.architecture"
  std::optional<std::string> variant;                 // "stt.variant"
  std::optional<std::vector<std::string>> languages;  // "general.languages"
  std::optional<bool> streaming;                      // "stt.capability.streaming"
  std::optional<bool> translate;                      // "stt.capability.translate"
  std::optional<bool> lang_detect;                    // "stt.capability.lang_detect"
  bool architecture_supported = false;                // architecture is one the app runs

  bool operator==(const GgufModelMetadata&) const = default;
};

// The metadata of a GGUF file (version 2 or 3), or nothing when the file cannot be read or
// is not well formed within the reader's limits. Never reports why.
std::optional<GgufModelMetadata> read_gguf_metadata(const std::filesystem::path& path);

// Whether the speech library (or one of its aliases) runs models of this architecture.
bool is_supported_gguf_architecture(std::string_view architecture);

// What a model's registry record takes from its metadata.
struct GgufCapabilities {
  std::vector<std::string> languages;  // normalised language list
  bool supports_streaming = false;
  bool supports_translation = false;
  bool supports_language_selection = false;  // more than one language
  bool supports_language_detection = false;
};
GgufCapabilities gguf_model_capabilities(const std::optional<GgufModelMetadata>& metadata);

// The trimmed "general.name", or nothing when absent or only white space.
std::optional<std::string> gguf_model_name(const GgufModelMetadata& metadata);

// A readable name made from a file stem: "parakeet-tdt_custom" gives "Parakeet Tdt Custom".
std::string display_name_from_file_stem(std::string_view stem);

// The parser over one window of the file's leading bytes, exposed for tests.
namespace gguf_parse {

struct NeedMore {
  uint64_t offset;  // the window must reach at least this many bytes
};
struct Invalid {
  std::string message;
};
template <class T>
using Outcome = std::variant<T, NeedMore, Invalid>;

// A GGUF string at `pos`: its text (invalid UTF-8 replaced by U+FFFD) and the advanced position.
Outcome<std::string> read_gguf_string(std::span<const uint8_t> window, uint64_t& pos);

// Parses the header and the key-value pairs held in `window`.
Outcome<GgufModelMetadata> parse_window(std::span<const uint8_t> window);

}  // namespace gguf_parse

}  // namespace parlen
