// The chat-template pieces the families with a Qwen decoder (canary_qwen, funasr_nano,
// qwen3_asr) build their prompts from, looked up in the model's tokenizer at load.
#pragma once

#include <cstdint>

#include "speech/core/tokenizer.h"

namespace transcribe {

// Ids of the pieces; -1 until looked up.
struct QwenChatTokens {
  int32_t im_start = -1;  // <|im_start|>
  int32_t im_end = -1;    // <|im_end|>
  int32_t newline = -1;   // the byte-level piece of "\n"
  int32_t system = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

// Looks up <|im_start|> and <|im_end|>, then the newline and "system" when the prompt has a
// system turn, then "user" and "assistant"; status 4 after "<family>: chat-template piece
// "P" not in tokenizer" at the first one missing.
transcribe_status lookup_qwen_chat_tokens(const Tokenizer& tokenizer, const char* family, bool system_turn,
                                          QwenChatTokens& chat);

}  // namespace transcribe
