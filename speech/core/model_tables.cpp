/*
 * Fills the model's capabilities first, then its languages, then the tokenizer, stopping at the
 * first failure. With a null tokenizer the result is success once the first two reads pass.
 */
#include "speech/core/model_tables.h"

#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/model.h"
#include "speech/core/tokenizer.h"

namespace transcribe {

transcribe_status read_model_tables(const ModelMeta* meta, transcribe_model& model, Tokenizer* tokenizer) {
  TRANSCRIBE_TRY(gguf_read_capabilities(meta->gguf, &model.capabilities));
  TRANSCRIBE_TRY(gguf_read_languages(meta->gguf, &model));
  return tokenizer != nullptr ? tokenizer->load(meta->gguf) : TRANSCRIBE_OK;
}

}  // namespace transcribe
