// The chat prompt of a qwen3_asr run, the language hint that forces a language, and the
// reading of the model's answer line "language <Name><asr_text><transcript>". Shared by
// the run and run_batch slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/qwen_chat_tokens.h"
#include "speech/core/tokenizer.h"
#include "speech/include/transcribe.h"
#include "speech/models/qwen3_asr/hparams.h"

namespace transcribe::qwen3_asr {

// The language's publisher name ("de" -> "German"), or null for a code outside the table.
const char* language_name(const std::string& code);
// The code of a publisher name ("German" -> "de"), or null.
const char* language_code(const std::string& name);

// The tokens of "language <Name>" followed by the "<asr_text>" id. 0, 10 for a code
// outside the table, 4 when the tokenizer cannot encode or lacks "<asr_text>" (after the
// message), or the encoder's status. `out` is cleared first.
transcribe_status build_language_hint(const Tokenizer& tokenizer, const std::string& code,
                                      std::vector<int32_t>& out);

// The empty system turn, the user turn holding the audio placeholders, and the opened
// assistant turn ending in the hint, when given. `placeholders` gets the prompt index of
// every placeholder.
void build_prompt(const QwenAsrHParams& hp, const QwenChatTokens& chat, int32_t t_enc,
                  const std::vector<int32_t>* hint, std::vector<int32_t>& prompt,
                  std::vector<int64_t>& placeholders);

// The transcript of an answer line and, when `detect` is set, its language code (empty
// when none is named).
struct AnswerLine {
  std::string transcript;
  std::string language;
};
AnswerLine read_answer(const std::string& raw, bool detect);

}  // namespace transcribe::qwen3_asr
