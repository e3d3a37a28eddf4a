// Prefill of prompts longer than one graph holds: consecutive chunks of positions, each
// attending over the cache the earlier chunks filled.
#include <algorithm>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/models/voxtral/graphs.h"
#include "speech/models/voxtral/model.h"
#include "speech/models/voxtral/run.h"
#include "speech/models/voxtral/session.h"

namespace transcribe::voxtral {

// Feeds the prompt through the decoder from position 0, one graph per chunk, and returns logits
// from the last chunk only. s.audio_embd must already hold n_audio_total rows of hidden_size
// floats. On failure out_logits is not written, but the cache may hold the earlier chunks.
transcribe_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m,
                                  const std::vector<int32_t>& prompt, int32_t prefix, int32_t n_audio_total,
                                  int32_t chunk, std::vector<float>& out_logits) {
  const int32_t T = static_cast<int32_t>(prompt.size());
  if (chunk < 1 || T < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Rounds up so a partial tail gets its own chunk: 383 tokens in chunks of 256 make 2.
  const int32_t chunks = (T + chunk - 1) / chunk;
  const int64_t H = m.hparams.hidden_size;
  log_printf(TRANSCRIBE_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, chunks, chunk);
  for (int32_t i = 0; i < chunks; ++i) {
    const int32_t s0 = i * chunk;
    const int32_t T_chunk = std::min(chunk, T - s0);
    const int32_t e = s0 + T_chunk;
    // Each count is the overlap of [s0, e) with one section of the prompt, clamped at 0. With
    // prefix 3, 375 audio tokens and 383 in total, chunk 0 of 256 gets 3 + 253 + 0 and chunk 1
    // gets 0 + 122 + 5.
    const int32_t n_prefix = std::max(0, std::min(prefix, e) - s0);
    const int32_t n_audio = std::max(0, std::min(prefix + n_audio_total, e) - std::max(prefix, s0));
    const int32_t n_suffix = T_chunk - n_prefix - n_audio;
    const bool is_last = i == chunks - 1;
    if (!new_compute_ctx(s, kPrefillContextBytes))
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "voxtral prefill: ggml_init failed \xE2\x80\x94 out of memory.");
    // Passing e as max_n_kv makes the attention window cover all earlier chunks plus this one.
    const VoxtralChunkGraph g =
        build_prefill_chunk_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T_chunk, e, n_prefix, n_audio,
                                  n_suffix, s.decoder_use_flash, is_last);
    if (g.graph == nullptr || (is_last && g.logits == nullptr)) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (!allocate_graph(s, g.graph))
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "voxtral prefill: chunk %d/%d graph alloc failed \xE2\x80\x94 out of memory.", i + 1,
                      chunks);
    // A chunk made only of audio has no ids input. Otherwise the whole slice is uploaded,
    // placeholders included, because the input is T_chunk long.
    if (g.input_ids != nullptr)
      ggml_backend_tensor_set(g.input_ids, prompt.data() + s0, 0,
                              static_cast<size_t>(T_chunk) * sizeof(int32_t));
    if (n_audio > 0) {
      // Index of the chunk's first audio row: in the example above chunk 1 starts at 256 - 3 =
      // 253, right after the 253 rows chunk 0 used.
      const size_t first = static_cast<size_t>(std::max(prefix, s0) - prefix);
      ggml_backend_tensor_set(g.enc_out, s.audio_embd.data() + first * H, 0,
                              static_cast<size_t>(n_audio) * H * sizeof(float));
    }
    causal_lm::upload_chunk_positions(g.positions, g.kv_idx, g.attn_mask, s0, T_chunk);
    const int status = compute_graph(s, g.graph);
    if (status != GGML_STATUS_SUCCESS)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral prefill: chunk %d/%d compute failed (%d)", i + 1,
                      chunks, status);
    // Advanced only after a successful compute, so the cache never counts positions from a failed
    // chunk.
    s.kv.n_used = e;
    if (is_last) {
      if (debug_dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      out_logits.resize(static_cast<size_t>(m.hparams.vocab_size));
      ggml_backend_tensor_get(g.logits, out_logits.data(), 0, out_logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
