// Binding the layers of the shared transformer decoder (speech/core/encdec_decoder.h) by
// name: the files of its families agree on the tensor layout and differ only in names.
#pragma once

#include <cstdint>

#include "speech/core/encdec_decoder.h"
#include "speech/core/encdec_decoder_dims.h"
#include "speech/core/gguf_load.h"

namespace transcribe::encdec {

// The names that differ, each below the layer's prefix.
struct DecoderLayerNames {
  const char* layer;       // printf format of the prefix, one %d for the layer: "dec.layer.%d."
  const char* norm_self;   // "norm1"
  const char* norm_cross;  // "norm2"
  const char* norm_ff;     // "norm3"
  const char* attn_out;    // the output projection in both attentions: "o"
  const char* ff_in;       // "ffn.up"
  const char* ff_out;      // "ffn.down"
};

// Binds layer `index` of width D and feed-forward width F, one tensor after the other in a
// fixed order (so the first missing one is the one reported).
void bind_decoder_layer(TensorLookup& t, const DecoderLayerNames& names, int64_t D, int64_t F, int index,
                        DecoderLayerWeights& l);

// The embedding's learned positions ("dec.embed.pos_enc", max_position rows) and norm
// ("dec.embed.norm.*"), then every layer, of the sizes in `dims`; the token table and the
// final norm and head are the family's.
void bind_decoder_stack(TensorLookup& t, const DecoderLayerNames& names, const DecoderDims& dims,
                        DecoderWeights& w);

}  // namespace transcribe::encdec
