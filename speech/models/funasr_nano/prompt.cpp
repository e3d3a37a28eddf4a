/*
 * Turns a language and an audio length into the token ids of one utterance. Text is cut at the
 * chat markers: the stretches between them go through the tokenizer, while the markers themselves
 * become ids from the chat table. build_prompt also reports the length of the part before the
 * audio, which tells the prefill where the audio positions begin.
 */
#include "speech/models/funasr_nano/prompt.h"

#include <stdexcept>

#include "speech/core/gguf_load.h"
#include "speech/core/tokenizer.h"
#include "speech/models/funasr_nano/model.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kImStart = "<|im_start|>";
constexpr const char* kImEnd = "<|im_end|>";
constexpr const char* kOpener =
    "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
constexpr const char* kSuffix = "<|im_end|>\n<|im_start|>assistant\n";

transcribe_status encode_plain(const Tokenizer& tokenizer, const std::string& text,
                               std::vector<int32_t>& out) {
  // Empty stretches are normal: kOpener begins with a marker, so its first stretch has no text.
  if (text.empty()) return TRANSCRIBE_OK;
  std::vector<int32_t> ids;
  transcribe_status st = TRANSCRIBE_OK;
  try {
    st = tokenizer.encode(text, ids);
  } catch (const std::invalid_argument&) {
    // A language code that is not UTF-8 cannot be spelled by the tokenizer.
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (st != TRANSCRIBE_OK) return st;
  out.insert(out.end(), ids.begin(), ids.end());
  return TRANSCRIBE_OK;
}

}  // namespace

std::string instruction_text(const char* language, bool itn_on) {
  // Null and "" both give the instruction without a language; anything else is appended exactly as
  // the caller spelled it.
  std::string text =
      language != nullptr && language[0] != '\0'
          ? std::string("\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90") + language
          : std::string("\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99");
  if (!itn_on)
    text +=
        "\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4";
  text += "\xEF\xBC\x9A";
  return text;
}

transcribe_status encode_with_chat_markers(const Tokenizer& tokenizer, const QwenChatTokens& chat,
                                           const std::string& text, std::vector<int32_t>& out_ids) {
  size_t at = 0;
  while (true) {
    const size_t start = text.find(kImStart, at);
    const size_t end = text.find(kImEnd, at);
    if (start == std::string::npos && end == std::string::npos)
      return encode_plain(tokenizer, text.substr(at), out_ids);
    // The nearer marker is handled first. In kSuffix the end marker is at 0 and the start marker
    // at 11, so im_end is pushed and at becomes 10; the next round encodes "\n", pushes im_start
    // and moves to 23, leaving "assistant\n" for the final encode.
    const bool is_start = end == std::string::npos || (start != std::string::npos && start < end);
    const size_t marker = is_start ? start : end;
    TRANSCRIBE_TRY(encode_plain(tokenizer, text.substr(at, marker - at), out_ids));
    out_ids.push_back(is_start ? chat.im_start : chat.im_end);
    at = marker + std::char_traits<char>::length(is_start ? kImStart : kImEnd);
  }
}

transcribe_status build_prompt(const Tokenizer& tokenizer, const QwenChatTokens& chat, const char* language,
                               bool itn_on, int32_t T_audio, std::vector<int32_t>& out_ids,
                               int32_t& out_prefix_len) {
  out_ids.clear();
  out_prefix_len = 0;
  // Opener and instruction are joined before encoding, so "user\n" and the instruction reach the
  // tokenizer as one stretch.
  TRANSCRIBE_TRY(encode_with_chat_markers(
      tokenizer, chat, std::string(kOpener) + instruction_text(language, itn_on), out_ids));
  // Taken before the placeholders are added, so it counts the opener and instruction only.
  out_prefix_len = static_cast<int32_t>(out_ids.size());
  out_ids.insert(out_ids.end(), static_cast<size_t>(T_audio > 0 ? T_audio : 0), 0);
  return encode_with_chat_markers(tokenizer, chat, kSuffix, out_ids);
}

int32_t audio_token_count(int32_t T_lfr, bool use_low_frame_rate) {
  // Division by 8 rounded up: 8 frames give 1 position, 9 give 2 and 100 give 13.
  return use_low_frame_rate ? (T_lfr - 1) / 8 + 1 : T_lfr;
}

}  // namespace transcribe::funasr_nano
