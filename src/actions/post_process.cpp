/*
 * Turns a raw transcript into the text to deliver. process_transcription_output works out the
 * effective language from the model in use, converts the Chinese script if that language calls for
 * it and then, on request, passes the converted text to post_process_transcription. That function
 * checks provider, model and prompt before sending anything, tries a structured request where the
 * provider supports one, and sends a plain prompt if that request fails. An empty optional from
 * the helpers means "keep the text"; from process_transcription_output it means the dictation was
 * cancelled.
 */
#include "src/actions/post_process.h"

#include <opencc.h>

#include <algorithm>

#include "src/llm_client/apple_llm.h"
#include "src/llm_client/chat_completion.h"
#include "src/llm_client/text_functions.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/language.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::actions";

// Empty text counts as blank, since all_of is true for an empty range. The unsigned char parameter
// matters: std::isspace is undefined for negative values, which UTF-8 bytes can be where char is
// signed.
bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// Closes the converter however the conversion ends.
class OpenCcConverter {
 public:
  explicit OpenCcConverter(const char* config) : handle_(opencc_open(config)) {}
  ~OpenCcConverter() {
    if (ok()) opencc_close(handle_);
  }
  OpenCcConverter(const OpenCcConverter&) = delete;
  OpenCcConverter& operator=(const OpenCcConverter&) = delete;
  // opencc_open reports failure as (opencc_t)-1, not as null, so a null test would miss it and the
  // destructor would close an invalid handle.
  bool ok() const { return handle_ != reinterpret_cast<opencc_t>(-1); }
  std::optional<std::string> convert(const std::string& text) const {
    // OpenCC allocates the result, so it is copied into a string and released with OpenCC's own
    // free function. Null means the conversion failed.
    char* converted = opencc_convert_utf8(handle_, text.data(), text.size());
    if (!converted) return std::nullopt;
    std::string out(converted);
    opencc_convert_utf8_free(converted);
    return out;
  }

 private:
  opencc_t handle_;
};

// Always yields text, even when the model ignored the schema. A reply of {"transcription": "Hi."}
// gives "Hi."; one that is not JSON, or lacks a string under that key, comes back whole, without
// its think block and invisible characters.
std::optional<std::string> structured_reply(const std::string& content, const std::string& provider_id) {
  const std::string unthought = llm::strip_think_block(content);
  // The false argument turns off exceptions: bad JSON gives a discarded value instead of throwing.
  nlohmann::json parsed = nlohmann::json::parse(unthought, nullptr, false);
  if (parsed.is_discarded()) {
    // nlohmann's non-throwing parse gives no message; parse again for it.
    std::string why;
    try {
      [[maybe_unused]] nlohmann::json again = nlohmann::json::parse(unthought);
    } catch (const std::exception& e) {
      why = e.what();
    }
    LOG_ERROR(kTarget, "Failed to parse structured output JSON: {}. Returning raw content.", why);
    return llm::strip_invisible_chars(unthought);
  }
  // The is_string test keeps get<std::string>() from throwing on a null or a number.
  if (parsed.is_object() && parsed.contains("transcription") && parsed["transcription"].is_string()) {
    std::string text = llm::strip_invisible_chars(parsed["transcription"].get<std::string>());
    LOG_DEBUG(kTarget,
              "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
              provider_id, text.size());
    return text;
  }
  LOG_ERROR(kTarget, "Structured output response missing 'transcription' field");
  return llm::strip_invisible_chars(unthought);
}

std::optional<std::string> apple_intelligence(const std::string& system_prompt, const std::string& text,
                                              const std::string& model) {
  const llm::AppleLlmBridge& bridge = llm::system_apple_llm_bridge();
  if (bridge.is_available() != 1) {
    LOG_DEBUG(kTarget, "Apple Intelligence selected but not currently available on this device");
    return std::nullopt;
  }
  // For this provider the model setting holds a number that is passed on as a limit: " 512 " is
  // trimmed and gives 512, while text that does not parse gives 0.
  auto limit = llm::parse_i32(trimmed(model));
  auto reply = llm::process_with_apple_llm(system_prompt, text, limit.ok() ? limit.value() : 0, bridge);
  if (!reply.ok()) {
    LOG_ERROR(kTarget, "Apple Intelligence post-processing failed: {}", reply.error());
    return std::nullopt;
  }
  if (is_blank(reply.value())) {
    LOG_DEBUG(kTarget, "Apple Intelligence returned an empty response");
    return std::nullopt;
  }
  std::string out = llm::strip_invisible_chars(reply.value());
  LOG_DEBUG(kTarget, "Apple Intelligence post-processing succeeded. Output length: {} chars", out.size());
  return out;
}

}  // namespace

// The property name must match the key structured_reply looks up. It is also the one required
// property, and additionalProperties rules out others.
nlohmann::json transcription_output_schema() {
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"transcription",
         {{"type", "string"}, {"description", "The cleaned and processed transcription text"}}}}},
      {"required", {"transcription"}},
      {"additionalProperties", false}};
}

std::optional<std::string> convert_chinese_script(const std::string& text,
                                                  std::string_view effective_language) {
  // The match is exact: a plain "zh" or "zh-CN" selects no configuration and leaves the text
  // alone.
  const char* config = nullptr;
  if (effective_language == "zh-Hans") config = "tw2sp.json";
  if (effective_language == "zh-Hant") config = "s2tw.json";
  if (!config) {
    LOG_DEBUG(kTarget, "effective language is not Simplified or Traditional Chinese; skipping conversion");
    return std::nullopt;
  }
  LOG_DEBUG(kTarget, "Starting Chinese variant conversion using OpenCC for language: {}", effective_language);
  OpenCcConverter converter(config);
  // A converter that did not open and a conversion that failed both end up as none and share the
  // error branch below.
  std::optional<std::string> converted = converter.ok() ? converter.convert(text) : std::nullopt;
  if (!converted) {
    LOG_ERROR(kTarget, "Failed to initialize OpenCC converter: {}. Falling back to original transcription.",
              opencc_error());
    return std::nullopt;
  }
  LOG_DEBUG(kTarget, "OpenCC translation completed. Input length: {}, Output length: {}", text.size(),
            converted->size());
  return converted;
}

std::optional<std::string> post_process_transcription(const AppSettings& settings, const std::string& text,
                                                      const CancelCheck& cancelled) {
  if (is_blank(text)) {
    LOG_DEBUG(kTarget, "Post-processing skipped because the transcription is empty");
    return std::nullopt;
  }
  const std::string& provider_id = settings.post_process_provider_id;
  auto provider = std::find_if(settings.post_process_providers.begin(), settings.post_process_providers.end(),
                               [&](const PostProcessProvider& p) { return p.id == provider_id; });
  if (provider == settings.post_process_providers.end()) {
    LOG_DEBUG(kTarget, "Post-processing enabled but no provider is selected");
    return std::nullopt;
  }
  // A missing entry becomes "", so it is caught by the same blank check as an empty setting. That
  // check also applies to apple_intelligence, whose model field holds the limit.
  const std::string model =
      llm::find_string_map_entry(settings.post_process_models, provider_id).value_or("");
  if (is_blank(model)) {
    LOG_DEBUG(kTarget, "Post-processing skipped because provider '{}' has no model configured", provider_id);
    return std::nullopt;
  }
  if (!settings.post_process_selected_prompt_id) {
    LOG_DEBUG(kTarget, "Post-processing skipped because no prompt is selected");
    return std::nullopt;
  }
  const std::string& prompt_id = *settings.post_process_selected_prompt_id;
  auto prompt = std::find_if(settings.post_process_prompts.begin(), settings.post_process_prompts.end(),
                             [&](const LLMPrompt& p) { return p.id == prompt_id; });
  if (prompt == settings.post_process_prompts.end()) {
    LOG_DEBUG(kTarget, "Post-processing skipped because prompt '{}' was not found", prompt_id);
    return std::nullopt;
  }
  if (is_blank(prompt->prompt)) {
    LOG_DEBUG(kTarget, "Post-processing skipped because the selected prompt is empty");
    return std::nullopt;
  }
  LOG_DEBUG(kTarget, "Starting LLM post-processing with provider '{}' (model: {})", provider_id, model);
  const std::string api_key =
      llm::find_string_map_entry(settings.post_process_api_keys, provider_id).value_or("");
  const bool disable_reasoning = provider_id == "openrouter" || provider_id == "custom";

  if (provider->supports_structured_output) {
    LOG_DEBUG(kTarget, "Using structured outputs for provider '{}'", provider_id);
    // In structured mode the instructions travel as the system prompt and the transcript as a
    // separate message, unlike the plain mode below, which puts the transcript into the prompt
    // itself.
    const std::string system_prompt = llm::substitute_output_placeholder(prompt->prompt);
    // Returns directly, so a failure here does not go on to the plain request below.
    if (provider_id == "apple_intelligence") return apple_intelligence(system_prompt, text, model);
    auto reply = llm::send_chat_completion(*provider, api_key, model, text, system_prompt,
                                           transcription_output_schema(), disable_reasoning, cancelled);
    // Asked before the reply is looked at, so that a request abandoned by a cancel is not taken
    // for a provider failure and followed by a second request. The first test is needed because
    // calling an empty std::function throws.
    if (cancelled && cancelled()) return std::nullopt;
    // Only a failed request falls through to the plain mode; a successful reply without content
    // ends the rewrite.
    if (reply.ok()) {
      if (!reply.value()) {
        LOG_ERROR(kTarget, "LLM API response has no content");
        return std::nullopt;
      }
      return structured_reply(*reply.value(), provider_id);
    }
    LOG_WARN(kTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.",
             provider_id, reply.error());
  }

  const std::string processed = llm::replace_all_str(prompt->prompt, llm::kOutputPlaceholder, text);
  LOG_DEBUG(kTarget, "Processed prompt length: {} chars", processed.size());
  auto reply = llm::send_chat_completion(*provider, api_key, model, processed, std::nullopt, std::nullopt,
                                         disable_reasoning, cancelled);
  if (cancelled && cancelled()) return std::nullopt;
  if (!reply.ok()) {
    LOG_ERROR(kTarget,
              "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
              provider_id, reply.error());
    return std::nullopt;
  }
  if (!reply.value()) {
    LOG_ERROR(kTarget, "LLM API response has no content");
    return std::nullopt;
  }
  std::string out = llm::strip_invisible_chars(llm::strip_think_block(*reply.value()));
  LOG_DEBUG(kTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars", provider_id,
            out.size());
  return out;
}

std::optional<ProcessedTranscriptionOutput> process_transcription_output(AppHandle& app,
                                                                         const std::string& transcript,
                                                                         bool post_process,
                                                                         const CancelCheck& cancelled) {
  // The provider's key may still be on its way from the keyring at start.
  if (post_process) (void)wait_for_stored_api_keys(app);
  // Loaded after the wait above, so that this snapshot can include keys that arrived during it.
  const AppSettings settings = load_stored_settings(app);
  ProcessedTranscriptionOutput output{transcript, std::nullopt, std::nullopt};

  std::string model_id = settings.selected_model;
  // The manager's current model takes precedence over the selected one, because the language must
  // be resolved against the model in use. A model without info leaves the selected language as it
  // is.
  if (auto transcription = app.try_state<TranscriptionManager>()) {
    if (auto current = transcription->get_current_model()) model_id = *current;
  }
  std::string language = settings.selected_language;
  if (auto models = app.try_state<ModelManager>()) {
    if (auto info = models->get_model_info(model_id))
      language = resolve_language_intent(settings.selected_language, info->supported_languages,
                                         info->supports_language_detection);
  }
  if (auto converted = convert_chinese_script(output.final_text, language))
    output.final_text = std::move(*converted);

  if (!post_process) {
    // Recorded only if the script conversion changed something; otherwise the field stays none.
    // The prompt stays none either way, since no language model ran.
    if (output.final_text != transcript) output.post_processed_text = output.final_text;
    return output;
  }
  // The rewrite starts from the converted text, so a skipped or failed rewrite still delivers the
  // conversion.
  auto rewritten = post_process_transcription(settings, output.final_text, cancelled);
  // The rewrite returns none for a cancel as well as for a skip or failure, so the check is asked
  // again to tell them apart.
  if (cancelled && cancelled()) return std::nullopt;
  if (rewritten) {
    // Copied first and moved second; in the reverse order the copy would be taken from a
    // moved-from string.
    output.post_processed_text = *rewritten;
    output.final_text = std::move(*rewritten);
    // Keeps the prompt as configured, with its placeholder, not the text that was sent with the
    // transcript filled in.
    if (const auto& id = settings.post_process_selected_prompt_id) {
      for (const LLMPrompt& prompt : settings.post_process_prompts)
        if (prompt.id == *id) {
          output.post_process_prompt = prompt.prompt;
          break;
        }
    }
  }
  return output;
}

}  // namespace parlen
