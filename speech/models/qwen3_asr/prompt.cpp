/*
 * Turns a language code into prompt tokens, lays out the chat prompt around the audio, and takes
 * the model's answer apart again. The hint from build_language_hint becomes the tail of
 * build_prompt, so generation continues right after <asr_text>; without a hint the model writes
 * that line itself and read_answer parses it. One table serves both directions, code to name for
 * the hint and name to code for the answer. No state is kept between calls.
 */
#include "speech/models/qwen3_asr/prompt.h"

#include <cstring>

#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/models/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {
namespace {

struct Language {
  const char* code;
  const char* name;
};

// The languages the model names in its answers, with the names it uses for them.
constexpr Language kLanguages[] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

constexpr const char* kAsrText = "<asr_text>";
constexpr const char* kLanguagePrefix = "language ";

}  // namespace

// The match is exact and case-sensitive: "de" is found, "DE" or "de-DE" is not.
const char* language_name(const std::string& code) {
  for (const Language& l : kLanguages)
    if (code == l.code) return l.name;
  return nullptr;
}

const char* language_code(const std::string& name) {
  for (const Language& l : kLanguages)
    if (name == l.name) return l.code;
  return nullptr;
}

transcribe_status build_language_hint(const Tokenizer& tokenizer, const std::string& code,
                                      std::vector<int32_t>& out) {
  out.clear();
  const char* name = language_name(code);
  if (name == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"",
               code.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (!tokenizer.can_encode()) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Looked up before encoding, so a vocab without the marker fails while `out` is still empty. The
  // id is later appended directly rather than encoded as text.
  const int32_t asr_text = tokenizer.piece_to_id(kAsrText);
  if (asr_text < 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  TRANSCRIBE_TRY(tokenizer.encode(std::string(kLanguagePrefix) + name, out));
  out.push_back(asr_text);
  return TRANSCRIBE_OK;
}

void build_prompt(const QwenAsrHParams& hp, const QwenChatTokens& chat, int32_t t_enc,
                  const std::vector<int32_t>* hint, std::vector<int32_t>& prompt,
                  std::vector<int64_t>& placeholders) {
  prompt.clear();
  placeholders.clear();
  // The fixed pieces take 15 slots, 9 before the audio and 6 after it. With t_enc = 2 and no hint
  // the placeholders are 9 and 10 and the prompt has 17 tokens.
  prompt.reserve(static_cast<size_t>(t_enc) + 16 + (hint != nullptr ? hint->size() : 0));
  prompt.insert(prompt.end(), {chat.im_start, chat.system, chat.newline, chat.im_end, chat.newline});
  prompt.insert(prompt.end(), {chat.im_start, chat.user, chat.newline, hp.audio_start_token_id});
  for (int32_t t = 0; t < t_enc; ++t) {
    placeholders.push_back(static_cast<int64_t>(prompt.size()));
    prompt.push_back(hp.audio_token_id);
  }
  prompt.insert(prompt.end(), {hp.audio_end_token_id, chat.im_end, chat.newline});
  prompt.insert(prompt.end(), {chat.im_start, chat.assistant, chat.newline});
  if (hint != nullptr) prompt.insert(prompt.end(), hint->begin(), hint->end());
}

AnswerLine read_answer(const std::string& raw, bool detect) {
  AnswerLine a;
  const size_t marker = raw.find(kAsrText);
  // Without the marker the whole text counts as transcript and the language stays empty.
  if (marker == std::string::npos) {
    a.transcript = raw;
    return a;
  }
  if (detect) {
    const size_t prefix = raw.find(kLanguagePrefix);
    if (prefix != std::string::npos && prefix < marker) {
      const size_t begin = prefix + std::strlen(kLanguagePrefix);
      // For "language German<asr_text>Hallo", begin is 9 and marker is 15, which leaves "German"
      // and so "de". Whitespace before the marker is trimmed because the table lookup is exact.
      size_t end = marker;
      while (end > begin && (raw[end - 1] == ' ' || raw[end - 1] == '\t' || raw[end - 1] == '\n')) --end;
      const char* code = language_code(raw.substr(begin, end - begin));
      // A name outside the table leaves the language empty; the transcript is still returned.
      if (code != nullptr) a.language = code;
    }
  }
  a.transcript = raw.substr(marker + std::strlen(kAsrText));
  return a;
}

}  // namespace transcribe::qwen3_asr
