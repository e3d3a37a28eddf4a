/*
 * Builds the token sequences for transcription and translation, and the English instruction text
 * for the latter. Both builders start with open_audio, which writes three control tokens and the
 * audio placeholders, then append their own ending and report how many tokens lie on either side
 * of the audio. That layout must match the ids exactly, because prefill uses it to decide which
 * positions take audio embeddings. If encoding fails, out_ids holds a partial prompt and layout is
 * unchanged.
 */
#include "speech/models/voxtral/prompt.h"

#include <cstring>
#include <stdexcept>

#include "speech/core/log.h"
#include "speech/models/voxtral/model.h"

namespace transcribe::voxtral {
namespace {

// Must equal the number of tokens open_audio pushes before the placeholders; changing one without
// the other shifts the audio span.
constexpr int32_t kPrefix = 3;

struct LanguageName {
  const char* code;
  const char* name;
};
constexpr LanguageName kLanguageNames[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

// The tokenizer's encoding of `text`; its status on failure. Malformed UTF-8 cannot reach
// here through the checked run parameters, but the tokenizer reports it by throwing.
transcribe_status encode(const VoxtralModel& model, const std::string& text, std::vector<int32_t>& ids) {
  try {
    return model.tokenizer.encode(text, ids);
  } catch (const std::invalid_argument&) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
}

void open_audio(const VoxtralModel& model, int32_t n_audio, std::vector<int32_t>& ids) {
  ids.clear();
  // The extra 16 only saves reallocations; a longer ending still grows the vector. n_audio must
  // not be negative, since the cast would turn it into a huge size.
  ids.reserve(static_cast<size_t>(n_audio) + 16);
  ids.push_back(model.control.bos);
  ids.push_back(model.control.inst);
  ids.push_back(model.control.begin_audio);
  ids.insert(ids.end(), static_cast<size_t>(n_audio), model.hparams.audio_token_id);
}

}  // namespace

std::string language_name(const char* code) {
  if (code == nullptr || code[0] == '\0') return "English";
  // The match is exact and case-sensitive: "de" gives "German", but "DE" comes back as "DE".
  for (const LanguageName& l : kLanguageNames)
    if (std::strcmp(code, l.code) == 0) return l.name;
  return code;
}

std::string translate_instruction(const char* target_language) {
  return "Translate this to " + language_name(target_language) + ".";
}

transcribe_status build_transcribe_prompt(const VoxtralModel& model, const char* language, int32_t n_audio,
                                          std::vector<int32_t>& out_ids, PromptLayout& layout) {
  open_audio(model, n_audio, out_ids);
  out_ids.push_back(model.control.inst_end);
  // Without a language the hint is left out, and the suffix is just [/INST] and [TRANSCRIBE]. The
  // hint uses the code itself, not its English name.
  if (language != nullptr && language[0] != '\0') {
    const std::string hint = std::string("lang:") + language;
    std::vector<int32_t> pieces;
    const transcribe_status st = encode(model, hint, pieces);
    if (st != TRANSCRIBE_OK) {
      log_printf(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode \"%s\"", hint.c_str());
      return st;
    }
    out_ids.insert(out_ids.end(), pieces.begin(), pieces.end());
  }
  out_ids.push_back(model.control.transcribe);
  layout.prefix = kPrefix;
  // Counted from the finished ids because the hint's token count varies: 383 ids with 375 audio
  // tokens leave 383 - 3 - 375 = 5.
  layout.suffix = static_cast<int32_t>(out_ids.size()) - kPrefix - n_audio;
  return TRANSCRIBE_OK;
}

transcribe_status build_translate_prompt(const VoxtralModel& model, const std::string& instruction,
                                         int32_t n_audio, std::vector<int32_t>& out_ids,
                                         PromptLayout& layout) {
  open_audio(model, n_audio, out_ids);
  std::vector<int32_t> pieces;
  const transcribe_status st = encode(model, instruction, pieces);
  if (st != TRANSCRIBE_OK) {
    log_printf(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text");
    return st;
  }
  // The instruction goes before [/INST], inside the user turn, whereas the language hint above
  // follows it; [TRANSCRIBE] is not used here.
  out_ids.insert(out_ids.end(), pieces.begin(), pieces.end());
  out_ids.push_back(model.control.inst_end);
  layout.prefix = kPrefix;
  layout.suffix = static_cast<int32_t>(out_ids.size()) - kPrefix - n_audio;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
