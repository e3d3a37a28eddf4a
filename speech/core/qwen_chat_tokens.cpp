/*
 * Walks a table that pairs each piece with the field its id goes to, so the table's order decides
 * which missing piece is reported.
 */
#include "speech/core/qwen_chat_tokens.h"

#include <vector>

#include "speech/core/gguf_load.h"

namespace transcribe {

transcribe_status lookup_qwen_chat_tokens(const Tokenizer& tokenizer, const char* family, bool system_turn,
                                          QwenChatTokens& chat) {
  struct Entry {
    const char* piece;
    int32_t* id;
  };
  std::vector<Entry> entries = {{"<|im_start|>", &chat.im_start}, {"<|im_end|>", &chat.im_end}};
  // Without a system turn these two fields are not written, and a tokenizer that lacks the pieces
  // still passes.
  if (system_turn) entries.insert(entries.end(), {{"\xC4\x8A", &chat.newline}, {"system", &chat.system}});
  entries.insert(entries.end(), {{"user", &chat.user}, {"assistant", &chat.assistant}});
  for (const Entry& e : entries) {
    *e.id = tokenizer.piece_to_id(e.piece);
    if (*e.id < 0) return load_fail("%s: chat-template piece \"%s\" not in tokenizer", family, e.piece);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
