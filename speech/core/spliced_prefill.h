// The first pass of one utterance's prompt through an audio-language decoder: the token rows
// of the prompt with the audio rows spliced over its placeholders, every layer of the
// causal-LM stack, the final norm and the head over the last row. The taps the debug dumps
// read are named and kept. The builder only adds nodes; the family allocates, uploads and
// computes.
#pragma once

#include <cstdint>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_graphs.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe::causal_lm {

// Every member is null when the builder refused.
struct SplicedPrefillGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids" I32 [T_prompt]
  ggml_tensor* audio_in = nullptr;   // F32 [H, T_audio]; absent when T_audio is 0
  ggml_tensor* positions = nullptr;  // "dec.positions" I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;  // "dec.attn_mask" F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // [V], of the last row
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;  // the spliced rows the first layer reads
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* mid_out = nullptr;   // layer n/2 when its tap is asked for and it is not layer 0
  ggml_tensor* last_out = nullptr;  // null when the last layer is already tapped above
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0;
  int32_t T_audio = 0;
  int32_t prefix = 0;
  int32_t suffix = 0;
};

// What differs between the families: the names of their inputs, taps and error lines, and
// which taps they keep; a family gives only where it differs from the names most use.
struct SplicedPrefillNames {
  const char* family = nullptr;                // "<family> decoder: ..." error lines
  const char* audio = "dec.enc_out";           // the audio input
  const char* spliced = "dec.audio_injected";  // the spliced rows
  const char* logits = "dec.logits_raw";
  bool middle_layer = false;    // tap layer n/2 as well as the first and the last
  bool token_rows = true;       // tap the token rows as "dec.token_emb"
  bool audio_required = false;  // refuse a prompt without audio rows
  // The error lines' words: the audio row count's name, and the sum written
  // "prefix(3)+T_enc(5)+suffix(2)" when terse, "prefix_len(3) + T_audio(5) + suffix_len(2)" otherwise.
  const char* audio_count = "T_audio";
  bool terse_sum = false;
};

// Whether the prompt's geometry adds up and fits an initialised cache; otherwise false after
// "<family> decoder: ..." is logged in the family's words.
bool spliced_prompt_fits(ggml_context* ctx, const KvCache& kv, int32_t T_prompt, int32_t T_audio,
                         int32_t prefix, int32_t suffix, const SplicedPrefillNames& names);

// The token rows [H, n] of the prefix, the `n_audio` audio rows [H, n_audio], then the token rows
// of the suffix, as one tensor of its own (so that naming it never renames a graph input).
// `tokens` may be null without text rows, `audio` without audio rows.
ggml_tensor* splice_audio_rows(ggml_context* ctx, ggml_tensor* tokens, ggml_tensor* audio, int64_t prefix,
                               int64_t n_audio, int64_t suffix);

// The prompt's T_prompt rows are `prefix` text rows, T_audio audio rows and `suffix` text
// rows. With `last_only` the last layer's feed-forward runs on the last row alone (off while
// dumping, so that every row of every tap stays). Refuses, after "<family> decoder: ..."
// is logged, a prompt that does not add up or does not fit the cache.
SplicedPrefillGraph build_spliced_prefill(ggml_context* ctx, const DecoderModel& m, const KvCache& kv,
                                          int32_t T_prompt, int32_t T_audio, int32_t prefix, int32_t suffix,
                                          bool use_flash, bool last_only, const SplicedPrefillNames& names);

}  // namespace transcribe::causal_lm
