/*
 * Looks up the decoder's token embedding by its fixed name and lets the family's callback judge
 * it.
 */
#include "speech/core/encdec_tensors.h"

#include "speech/core/log.h"
#include "speech/core/weights.h"

namespace transcribe::encdec {

ggml_tensor* bind_token_table(ggml_context* ctx, const char* family,
                              bool (*check)(const ggml_tensor* table, int64_t D, int64_t V), int64_t D,
                              int64_t V) {
  ggml_tensor* t = find_weight(ctx, "dec.embed.token.weight");
  if (t == nullptr) {
    // Only absence is logged here; a table that `check` rejects also yields null, without a second
    // message.
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"dec.embed.token.weight\"", family);
    return nullptr;
  }
  return check(t, D, V) ? t : nullptr;
}

}  // namespace transcribe::encdec
