// The chat prompt of a funasr_nano utterance: the system-and-user opener with the Chinese
// transcription instruction, one placeholder per audio position, and the assistant turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

namespace transcribe {
struct QwenChatTokens;
struct Tokenizer;
}  // namespace transcribe

namespace transcribe::funasr_nano {

// The user turn's instruction: "语音转写" (or "语音转写成" + language), the no-normalisation
// clause unless itn is on, and a full-width colon.
std::string instruction_text(const char* language, bool itn_on);

// Appends the ids of `text`, with "<|im_start|>" and "<|im_end|>" taken as their single
// pieces wherever they occur; 0 or the tokenizer's status.
transcribe_status encode_with_chat_markers(const Tokenizer& tokenizer, const QwenChatTokens& chat,
                                           const std::string& text, std::vector<int32_t>& out_ids);

// Prefix (opener and instruction), T_audio zeros, suffix; 0 or the tokenizer's status.
transcribe_status build_prompt(const Tokenizer& tokenizer, const QwenChatTokens& chat, const char* language,
                               bool itn_on, int32_t T_audio, std::vector<int32_t>& out_ids,
                               int32_t& out_prefix_len);

// Audio positions of the prompt for T_lfr encoder frames.
int32_t audio_token_count(int32_t T_lfr, bool use_low_frame_rate);

}  // namespace transcribe::funasr_nano
