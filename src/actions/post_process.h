#pragma once
// The text step after a successful transcription: Chinese script conversion to the script the
// user selected, then, when the dictation asked for it, a rewrite by the selected language
// model. Every failure falls back to the text it had before; the step never fails.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

struct ProcessedTranscriptionOutput {
  std::string final_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};

// True once the dictation has been cancelled; a pending request is then abandoned.
using CancelCheck = std::function<bool()>;

// None only when `cancelled` turned true while a language-model request was pending.
std::optional<ProcessedTranscriptionOutput> process_transcription_output(AppHandle& app,
                                                                         const std::string& transcript,
                                                                         bool post_process,
                                                                         const CancelCheck& cancelled = {});

// The language-model rewrite alone; none leaves the text unchanged (also when cancelled).
std::optional<std::string> post_process_transcription(const AppSettings& settings, const std::string& text,
                                                      const CancelCheck& cancelled = {});

// "zh-Hans" converts with OpenCC's tw2sp, "zh-Hant" with s2tw; none for any other language or
// when the converter cannot be built (logged).
std::optional<std::string> convert_chinese_script(const std::string& text,
                                                  std::string_view effective_language);

// The structured-output schema of every structured request.
nlohmann::json transcription_output_schema();

}  // namespace parlen
