#include "speech/models/cohere/weights.h"

#include <cstdio>
#include <limits>
#include <string>

#include "ggml.h"
#include "speech/core/conformer_hparams.h"
#include "speech/core/encdec_tensors.h"
#include "speech/core/log.h"

namespace transcribe::cohere {
namespace {

constexpr const char* kFamily = "cohere";

constexpr encdec::EncDecTensorNames kTensors = {
    "enc_dec_proj",
    {"dec.blocks.%d.", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out"},
    "dec.final_norm",
    "head",
    true};

// A [D, V] matrix whose second extent is the vocabulary of the logits.
bool token_table_fits(const ggml_tensor* t, int64_t D, int64_t) {
  if (t->ne[0] != D) {
    log_printf(TRANSCRIBE_LOG_ERROR, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
               static_cast<long long>(t->ne[0]), static_cast<long long>(D));
    return false;
  }
  // The table is gathered from and multiplied as a matrix [D, V]: a higher rank or a type
  // ggml cannot turn into floats would make it read outside the tensor or abort.
  if (t->ne[1] < 1 || t->ne[1] > std::numeric_limits<int32_t>::max() || t->ne[2] != 1 || t->ne[3] != 1 ||
      (t->type != GGML_TYPE_F32 && ggml_get_type_traits(t->type)->to_float == nullptr)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "cohere: dec.embed.token.weight must be a [%lld, V] float or quantised matrix",
               static_cast<long long>(D));
    return false;
  }
  return true;
}

}  // namespace

transcribe_status load_cohere_tensors(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w) {
  const transcribe_status st =
      encdec::bind_encdec_tensors(ctx, kFamily, hp, kTensors, true, token_table_fits, 0, w);
  if (w.dec.token_embd != nullptr) w.vocab = static_cast<int32_t>(w.dec.token_embd->ne[1]);
  return st;
}

}  // namespace transcribe::cohere
