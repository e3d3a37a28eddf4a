/*
 * Turns the run parameters into the token ids that go before and after the audio embeddings.
 * build_prompt gets the task sentence from build_instruction and wraps it in chat roles when the
 * template and tokenizer support them, or in plain USER/ASSISTANT text otherwise. Ordinary text
 * goes through encode, while control pieces are pushed as ids found at load. run_validate refuses
 * task combinations that diarization cannot serve, and shares diarize_requested with
 * build_instruction so that both agree on when it is on.
 */
#include "speech/models/granite/prompt.h"

#include <cctype>
#include <cstring>
#include <exception>

#include "speech/core/log.h"
#include "speech/core/model.h"
#include "speech/models/granite/model.h"

namespace transcribe::granite {
namespace {

constexpr const char* kPlusVariant = "granite-speech-4.1-2b-plus";

struct TargetLanguage {
  const char* input;
  const char* word;
};

// The inputs must be lower case, because target_language_word lowers the caller's text before
// comparing. Matching is exact, so a regional code such as "pt-br" finds nothing unless it has its
// own row.
constexpr TargetLanguage kTargets[] = {
    {"de", "German"},         {"ger", "German"},
    {"deu", "German"},        {"german", "German"},
    {"fr", "French"},         {"fra", "French"},
    {"fre", "French"},        {"french", "French"},
    {"es", "Spanish"},        {"spa", "Spanish"},
    {"spanish", "Spanish"},   {"pt", "Portuguese"},
    {"por", "Portuguese"},    {"portuguese", "Portuguese"},
    {"ja", "Japanese"},       {"jpn", "Japanese"},
    {"japanese", "Japanese"}, {"it", "Italian"},
    {"ita", "Italian"},       {"italian", "Italian"},
    {"zh", "Mandarin"},       {"zh-cn", "Mandarin"},
    {"cmn", "Mandarin"},      {"mandarin", "Mandarin"},
    {"chinese", "Mandarin"},  {"en", "English"},
    {"eng", "English"},       {"english", "English"},
};

// Text to ids; a failure (including text the tokenizer cannot take) gives its status.
transcribe_status encode(const GraniteModel& m, const std::string& text, std::vector<int32_t>& out) {
  // Ids are collected in a local vector and appended only on success, so a failed call leaves the
  // caller's list as it was. Exceptions become a status here and do not reach the callers.
  std::vector<int32_t> ids;
  transcribe_status st = TRANSCRIBE_OK;
  try {
    st = m.tokenizer.encode(text, ids);
  } catch (const std::exception&) {
    st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (st == TRANSCRIBE_OK) out.insert(out.end(), ids.begin(), ids.end());
  return st;
}

// Both conditions are needed: the template must use role markers, and the tokenizer must have ids
// for them, since append_role pushes those ids unchecked.
bool role_format(const GraniteModel& m) {
  return m.chat_template.find("<|start_of_role|>") != std::string::npos && m.pieces.start_of_role >= 0 &&
         m.pieces.end_of_role >= 0;
}

// "<start_of_role>`role`<end_of_role>" after `ids`.
transcribe_status append_role(const GraniteModel& m, const char* role, std::vector<int32_t>& ids) {
  ids.push_back(m.pieces.start_of_role);
  TRANSCRIBE_TRY(encode(m, role, ids));
  ids.push_back(m.pieces.end_of_role);
  return TRANSCRIBE_OK;
}

// "`text`<end_of_text>\n" after `ids`: one turn's body.
transcribe_status append_turn(const GraniteModel& m, const std::string& text, std::vector<int32_t>& ids) {
  TRANSCRIBE_TRY(encode(m, text, ids));
  ids.push_back(m.pieces.end_of_text);
  return encode(m, "\n", ids);
}

}  // namespace

// Asking for diarization on a model without the feature bit counts as not asking, so such a run
// gets the ordinary instruction instead of an error.
bool diarize_requested(const GraniteModel& m, const transcribe_run_params* params) {
  return (m.features & kDiarizationFeature) != 0 && params != nullptr &&
         params->diarize == TRANSCRIBE_TOGGLE_ON;
}

transcribe_status run_validate(transcribe_session* session, const transcribe_run_params* params) {
  if (session == nullptr || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& m = *static_cast<const GraniteModel*>(session->model);
  if (!diarize_requested(m, params)) return TRANSCRIBE_OK;
  if (params->task == TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Diarization produces speaker tags in place of time tags, so explicit segment, word or token
  // timestamps are refused; other settings pass.
  if (params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT ||
      params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD || params->timestamps == TRANSCRIBE_TIMESTAMPS_TOKEN)
    return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  return TRANSCRIBE_OK;
}

std::string target_language_word(const char* target) {
  if (target == nullptr) return {};
  std::string lower(target);
  // The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
  // which bytes outside ASCII can give where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const TargetLanguage& t : kTargets)
    if (lower == t.input) return t.word;
  return {};
}

transcribe_status build_instruction(const GraniteModel& m, const transcribe_run_params* params,
                                    std::string& out) {
  // Picks the plain transcription sentence first; the branches below replace it for other tasks.
  // The strings are prompt text, so the leading space in some of them changes the tokens and must
  // be kept.
  const std::string& variant = m.hparams.variant;
  if (variant == "granite-speech-4.1-2b")
    out = "transcribe the speech with proper punctuation and capitalization.";
  else if (variant == kPlusVariant)
    out = " can you transcribe the speech into a written format?";
  else
    out = "can you transcribe the speech into a written format?";
  if (params == nullptr) return TRANSCRIBE_OK;
  // Translation is tested first and so wins over timestamps and diarization. "DE" is lowered to
  // "de", maps to "German" and gives "can you translate the speech into German?".
  if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
    if (params->target_language == nullptr || params->target_language[0] == '\0') {
      log_printf(LOG_ERROR, "granite: translate task requires --target-language");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const std::string word = target_language_word(params->target_language);
    if (word.empty()) {
      log_printf(LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    out = "can you translate the speech into " + word + "?";
  } else if (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
    // run_validate refuses this pair too, with a different status; the test here covers callers
    // that build a prompt without validating.
    if (diarize_requested(m, params)) {
      log_printf(
          LOG_ERROR,
          "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    out =
        " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
        "centiseconds, e.g. hello [T:45] world [T:82]";
  } else if (diarize_requested(m, params)) {
    out =
        " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: "
        "tags before speaker turns.";
  }
  return TRANSCRIBE_OK;
}

transcribe_status build_prompt(const GraniteModel& m, const transcribe_run_params* params,
                               GranitePrompt& out) {
  out.prefix.clear();
  out.suffix.clear();
  std::string instruction;
  TRANSCRIBE_TRY(build_instruction(m, params, instruction));
  // The user turn is split around the audio: its role header ends the prefix, and its text opens
  // the suffix. The suffix closes with an assistant header and no end-of-text, so generation
  // continues as the assistant's reply.
  if (role_format(m)) {
    const char* system =
        m.hparams.variant == kPlusVariant
            ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
              "Granite, developed by IBM. You are a helpful AI assistant"
            : "You are a helpful assistant. Please ensure responses are professional, accurate, and "
              "safe.";
    TRANSCRIBE_TRY(append_role(m, "system", out.prefix));
    TRANSCRIBE_TRY(append_turn(m, system, out.prefix));
    TRANSCRIBE_TRY(append_role(m, "user", out.prefix));
    TRANSCRIBE_TRY(append_turn(m, instruction, out.suffix));
    return append_role(m, "assistant", out.suffix);
  }
  // The plain form keeps the same split: "USER: ", then the audio, then the instruction and "\n
  // ASSISTANT:" for the model to continue.
  transcribe_status st = encode(m, "USER: ", out.prefix);
  if (st != TRANSCRIBE_OK) {
    log_printf(LOG_ERROR, "granite: tokenize(prefix) failed");
    return st;
  }
  st = encode(m, instruction + "\n ASSISTANT:", out.suffix);
  if (st != TRANSCRIBE_OK) log_printf(LOG_ERROR, "granite: tokenize(suffix) failed");
  return st;
}

}  // namespace transcribe::granite
