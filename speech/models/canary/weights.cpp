#include "speech/models/canary/weights.h"

#include <cstdio>
#include <string>

#include "ggml.h"
#include "speech/core/conformer_hparams.h"
#include "speech/core/encdec_tensors.h"
#include "speech/core/log.h"

namespace transcribe::canary {
namespace {

constexpr const char* kFamily = "canary";

constexpr encdec::EncDecTensorNames kTensors = {
    "enc.proj",
    {"dec.layer.%d.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down"},
    "dec.norm",
    "dec.head"};

// Any storage type ggml can gather rows from, of exactly [D, V].
bool token_table_fits(const ggml_tensor* t, int64_t D, int64_t V) {
  // Rows past the second extent would be gathered from outside the tensor.
  if (t->ne[0] != D || t->ne[1] != V || t->ne[2] != 1 || t->ne[3] != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
               static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(D),
               static_cast<long long>(V));
    return false;
  }
  // ggml aborts on gathering rows of a type it cannot turn into floats.
  if (t->type != GGML_TYPE_F32 && ggml_get_type_traits(t->type)->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: dec.embed.token.weight has unsupported type %s",
               ggml_type_name(t->type));
    return false;
  }
  return true;
}

}  // namespace

transcribe_status load_canary_tensors(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
  return encdec::bind_encdec_tensors(ctx, kFamily, hp, kTensors, hp.encoder_decoder_proj, token_table_fits,
                                     hp.vocab_size, w);
}

}  // namespace transcribe::canary
