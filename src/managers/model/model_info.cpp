/*
 * Turns registry records into text for log lines and maps engine types to their names and back.
 * Both engine lookups walk one shared table, so a new engine needs its row only there.
 * model_info_debug_text() builds its line from small helpers that quote strings as JSON, render
 * the source by its variant and print scores through float32_json_text(). The JSON writer uses
 * that float function too, so finite scores look the same in logs and in the front-end's data.
 */
#include "src/managers/model/model_info.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace parlen {

namespace {

constexpr std::array<std::pair<EngineType, std::string_view>, 8> kEngineNames = {{
    {EngineType::SpeechLibrary, "SpeechLibrary"},
    {EngineType::Parakeet, "Parakeet"},
    {EngineType::Moonshine, "Moonshine"},
    {EngineType::MoonshineStreaming, "MoonshineStreaming"},
    {EngineType::SenseVoice, "SenseVoice"},
    {EngineType::GigaAM, "GigaAM"},
    {EngineType::Canary, "Canary"},
    {EngineType::Cohere, "Cohere"},
}};

// Quoting as JSON escapes quotes and line breaks, which keeps a log entry on one line. dump()
// throws on text that is not UTF-8, so the strings given here must be valid UTF-8.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump();
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json_quoted(items[i]);
  }
  return out + "]";
}

// JSON has no text for non-finite numbers and gets "null" for all of them; the log keeps NaN, inf
// and -inf apart.
std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return float32_json_text(value);
}

std::string debug_source(const ModelSource& source) {
  if (const auto* url = std::get_if<UrlSource>(&source)) {
    return fmt::format("Url {{ url: {}, sha256: {} }}", json_quoted(url->url),
                       url->sha256 ? fmt::format("Some({})", json_quoted(*url->sha256)) : "None");
  }
  if (const auto* hf = std::get_if<HuggingFaceSource>(&source)) {
    return fmt::format("HuggingFace {{ repo_id: {}, revision: {} }}", json_quoted(hf->repo_id),
                       json_quoted(hf->revision));
  }
  return "Local";
}

}  // namespace

std::string_view engine_type_name(EngineType type) {
  for (const auto& [value, name] : kEngineNames) {
    if (value == type) return name;
  }
  // Reached only by a value without a row in the table, so the result is a usable name in every
  // case.
  return "SpeechLibrary";
}

// The match is exact, including case: "Canary" is found, "canary" gives nullopt.
std::optional<EngineType> engine_type_from_name(std::string_view name) {
  for (const auto& [value, text] : kEngineNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

std::string float32_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const float magnitude = std::fabs(value);
  // Plain decimal notation for the everyday range, exponent notation ("1e-7") outside it.
  const bool plain = magnitude == 0.0f || (magnitude >= 1e-5f && magnitude < 1e16f);
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // float, 0.79 rather than 0.790000021.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (plain) {
    // A whole number comes out of the fixed format without a point: 1 becomes "1" and then "1.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes "1e-07"; the JSON form carries no zero padding in the exponent.
  const auto e = text.find('e');
  // For "1.5e-07" the mantissa is "1.5" and the exponent "-07"; the sign is set aside, "07" loses
  // its zero, and the result is "1.5e-7". A plus sign is dropped, so "1e+16" becomes "1e16".
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return mantissa + "e" + sign + exponent;
}

std::string model_info_debug_text(const ModelInfo& m) {
  return fmt::format(
      "ModelInfo {{ id: {}, name: {}, description: {}, filename: {}, source: {}, size_mb: {}, "
      "is_downloaded: {}, is_downloading: {}, partial_size: {}, is_directory: {}, engine_type: {}, "
      "accuracy_score: {}, speed_score: {}, supports_translation: {}, is_recommended: {}, "
      "supported_languages: {}, supports_language_selection: {}, is_custom: {}, "
      "supports_streaming: {}, supports_language_detection: {} }}",
      json_quoted(m.id), json_quoted(m.name), json_quoted(m.description), json_quoted(m.filename),
      debug_source(m.source), m.size_mb, m.is_downloaded, m.is_downloading, m.partial_size, m.is_directory,
      engine_type_name(m.engine_type), debug_float(m.accuracy_score), debug_float(m.speed_score),
      m.supports_translation, m.is_recommended, debug_list(m.supported_languages),
      m.supports_language_selection, m.is_custom, m.supports_streaming, m.supports_language_detection);
}

}  // namespace parlen
