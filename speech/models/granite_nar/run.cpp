// One granite NAR run: stacked log-mel features, the encoder (BPE-CTC logits and a speech
// probability per frame), the CTC hypothesis pooled over speech-weighted windows, the
// projector's audio embeddings, and one bidirectional decoder pass over the audio and
// the text slots; the per-slot choices become the text.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/gguf_load.h"
#include "speech/core/granite_conformer.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/metadata_context.h"
#include "speech/core/session_compute.h"
#include "speech/models/granite_nar/decoding.h"
#include "speech/models/granite_nar/graphs.h"
#include "speech/models/granite_nar/model.h"
#include "speech/models/granite_nar/session.h"

namespace transcribe::granite_nar {
namespace {

// These contexts hold only tensor and graph descriptors; the tensor data lives in buffers of the
// scheduler.
constexpr size_t kEncoderContextBytes = 32 * kMiB;
constexpr size_t kProjectorContextBytes = 16 * kMiB;
constexpr size_t kDecoderContextBytes = 128 * kMiB;
// Above the core's default: this family's graphs need more room on one scheduler.
constexpr size_t kLargeGraphSchedulerNodes = 32768;
// Kept as a literal of its own, joined to its neighbours by the compiler: a hex escape swallows
// any hex digits that follow it in the same literal.
#define GRANITE_NAR_DASH "\xE2\x80\x94"

// A descriptor-only graph context that frees itself; the encoder's is the session's own.

bool allocate(GraniteNarSession& s, ggml_cgraph* graph) {
  // The three graphs of a run share one scheduler. The reset drops the previous graph's
  // allocation, so its outputs must have been copied out before this call.
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, graph);
}

// Copies the whole tensor to host memory and replaces what the vector held. The tensor must hold
// 32-bit floats, as the byte count assumes.
void read_tensor(const ggml_tensor* t, std::vector<float>& out) {
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// Accepts null because the padding inputs exist only when a graph needs padding.
void set_zeros(ggml_tensor* t) {
  if (t == nullptr) return;
  const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
  ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size() * sizeof(float));
}

// Runs the encoder over s.features and leaves the results in the session: stacked layer states for
// the projector and, if the model has the heads, the logits. importance receives one speech weight
// per frame, or stays empty when the graph offers no blank probabilities.
transcribe_status run_encoder(GraniteNarSession& s, const GraniteNarModel& m,
                              std::vector<float>& importance) {
  const GraniteNarHParams& hp = m.hparams;
  // The context of the previous run is released only now, since it belongs to the session and not
  // to this call.
  if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
  ggml_init_params params{kEncoderContextBytes, nullptr, true};
  s.graph_ctx = ggml_init(params);
  if (s.graph_ctx == nullptr)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite_nar run: compute context allocation failed " GRANITE_NAR_DASH " out of memory.");
  const GraniteNarEncoderOutputs g = build_encoder_graph(s.graph_ctx, m.weights, hp, s.n_frames);
  if (g.graph == nullptr || g.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Created on the first run and kept for later ones. The projector and decoder steps use it
  // without a test, so the encoder has to run first.
  if (s.sched == nullptr) {
    const std::vector<ggml_backend_t> backends(m.selection.backends.begin(), m.selection.backends.end());
    s.sched = backends.empty() ? nullptr : new_session_scheduler(&s, backends, kLargeGraphSchedulerNodes);
    if (s.sched == nullptr) return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar run: sched_new failed");
  }
  // Checked before allocation, so that a graph too large for memory ends in a status and is never
  // attempted.
  if (!graph_fits_memory(s.sched, g.graph, "granite_nar run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite_nar run: encoder graph allocation failed " GRANITE_NAR_DASH " out of memory.");
  // Inputs can be written only after the allocation, because before it the tensors have no memory
  // behind them.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
  const std::vector<int32_t> dists = attention_dists(hp.context_size, hp.max_pos_emb);
  ggml_backend_tensor_set(g.attention_dists, dists.data(), 0, dists.size() * sizeof(int32_t));
  // The final block may hold fewer than context_size frames, so the mask is built from its real
  // length.
  const std::vector<float> masks =
      granite_conformer::block_masks(hp.context_size, g.n_blocks, g.last_block_len);
  ggml_backend_tensor_set(g.last_block_mask, masks.data(), 0, masks.size() * sizeof(float));
  set_zeros(g.zero_pad);

  use_run_threads(s, GraphSize::window, nullptr);
  const int64_t start = ggml_time_us();
  const int status = static_cast<int>(ggml_backend_sched_graph_compute(s.sched, g.graph));
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar run: encoder compute failed (%d)", status);
  s.encode_us = ggml_time_us() - start;
  if (debug_dump_enabled())
    for (const ggml_tensor* t : g.taps) dump_tensor(ggml_get_name(t), t, "encoder");

  // Copied to the host now, because allocating the projector graph reuses the scheduler's memory.
  read_tensor(g.cat_out, s.encoder_layers);
  if (g.ctc_logits != nullptr) read_tensor(g.ctc_logits, s.ctc_logits);
  if (g.ctc_bpe_logits != nullptr) read_tensor(g.ctc_bpe_logits, s.bpe_logits);
  importance.clear();
  if (g.mid_blank_probs != nullptr) {
    read_tensor(g.mid_blank_probs, importance);
    // The graph gives the probability of blank; its complement serves as the speech weight. A
    // blank probability of 0.9 leaves a weight of 0.1.
    for (float& p : importance) p = 1.0f - p;
  }
  return TRANSCRIBE_OK;
}

// Turns s.encoder_layers into s.audio_embd and sets s.n_audio. Must follow run_encoder of the same
// run, which fills the states and s.n_frames that size this graph.
transcribe_status run_projector(GraniteNarSession& s, const GraniteNarModel& m) {
  const GraniteNarHParams& hp = m.hparams;
  const ggml_context_ptr scope = metadata_context(kProjectorContextBytes);
  if (scope == nullptr)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite_nar run: projector compute context allocation failed " GRANITE_NAR_DASH
                    " out of memory.");
  const GraniteNarProjectorOutputs g = build_projector_graph(scope.get(), m.weights, hp, s.n_frames);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite_nar run: projector graph allocation failed " GRANITE_NAR_DASH " out of memory.");
  ggml_backend_tensor_set(g.enc_in, s.encoder_layers.data(), 0, s.encoder_layers.size() * sizeof(float));
  set_zeros(g.t_pad_zero);
  const int status = static_cast<int>(ggml_backend_sched_graph_compute(s.sched, g.graph));
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar run: projector compute failed (%d)", status);
  if (debug_dump_enabled()) {
    dump_tensor("proj.qformer.out", g.qformer_out, "projector");
    dump_tensor("proj.out", g.out, "projector");
  }
  // Drops the tokens that stand for padding. 100 frames in blocks of 15 at rate 5 give 21 tokens
  // from 7 windows, but only 100 / 5 = 20 are kept.
  const int32_t by_frames = hp.prj_downsample > 0 ? s.n_frames / hp.prj_downsample : 0;
  s.n_audio = std::min(g.n_tokens, by_frames);
  s.audio_embd.resize(static_cast<size_t>(s.n_audio) * static_cast<size_t>(hp.dec_hidden));
  // Reads from the start of the tensor, so the surplus tokens at the end are left behind. A row is
  // dec_hidden wide, which check() made equal to the projector's output width.
  ggml_backend_tensor_get(g.out, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// One pass over the audio embeddings and all text slots together; there is no token-by-token loop.
// logits receives the text part, which the caller reads as one row of vocab_size per slot.
transcribe_status run_decoder(GraniteNarSession& s, const GraniteNarModel& m,
                              const std::vector<int32_t>& slots, std::vector<float>& logits) {
  const GraniteNarHParams& hp = m.hparams;
  const int32_t n_text = static_cast<int32_t>(slots.size());
  const ggml_context_ptr scope = metadata_context(kDecoderContextBytes);
  if (scope == nullptr)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite_nar run: decoder compute context allocation failed " GRANITE_NAR_DASH
                    " out of memory.");
  const GraniteNarDecoderOutputs g = build_decoder_graph(scope.get(), m.weights, hp, s.n_audio, n_text);
  if (g.graph == nullptr || g.text_logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The size depends on the audio and text lengths of this run, so the memory test is repeated
  // here although the encoder passed its own.
  if (!graph_fits_memory(s.sched, g.graph, "granite_nar run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite_nar run: decoder graph allocation failed " GRANITE_NAR_DASH " out of memory.");
  ggml_backend_tensor_set(g.audio_in, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
  ggml_backend_tensor_set(g.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
  std::vector<int32_t> positions(static_cast<size_t>(g.n_total));
  // Audio and text share one running count of positions, from 0 to n_total - 1.
  for (int32_t i = 0; i < g.n_total; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const int64_t start = ggml_time_us();
  const int status = static_cast<int>(ggml_backend_sched_graph_compute(s.sched, g.graph));
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar run: decoder compute failed (%d)", status);
  s.decode_us = ggml_time_us() - start;
  if (debug_dump_enabled()) {
    dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
    dump_tensor("dec.text_logits", g.text_logits, "decoder");
  }
  read_tensor(g.text_logits, logits);
  return TRANSCRIBE_OK;
}

// The text after the decoder pass (or none), as one segment over the whole audio.
void finish(GraniteNarSession& s, const GraniteNarHParams& hp, const std::string& text, int32_t n_samples) {
  s.text = text;
  s.raw_text = text;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = true;
  SegmentResult segment;
  segment.text = text;
  // Widened before the multiplication, since n_samples * 1000 passes 32 bits after about 2.1
  // million samples. 40000 samples at 16000 Hz end at 2500 ms.
  segment.t1_ms = hp.sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate : 0;
  s.segments.push_back(std::move(segment));
}

transcribe_status transcribe_one(GraniteNarSession& s, const GraniteNarModel& m, int32_t n_samples) {
  const GraniteNarHParams& hp = m.hparams;
  // Clears the audio of an earlier run, so that a run ending before the projector does not leave
  // old embeddings in the session.
  s.n_audio = 0;
  s.audio_embd.clear();
  std::vector<float> importance;
  TRANSCRIBE_TRY(run_encoder(s, m, importance));
  std::vector<int32_t> hypothesis;
  // Needs both a BPE head and the speech weights; if either is absent the hypothesis stays empty
  // and the run ends below.
  if (hp.bpe_output_dim >= 1 && !importance.empty())
    bpe_ctc_decode(importance, s.bpe_logits.data(), hp.bpe_output_dim, s.n_frames, hp.bpe_pool_window,
                   hp.bpe_blank_id, hypothesis);
  // No hypothesis is a valid result, as with audio that holds no speech: the run succeeds with one
  // empty segment and skips the projector and decoder.
  if (hypothesis.empty()) {
    finish(s, hp, "", n_samples);
    return TRANSCRIBE_OK;
  }
  TRANSCRIBE_TRY(run_projector(s, m));
  std::vector<int32_t> slots;
  make_text_slots(hypothesis, hp.eos_id, slots);
  const int32_t n_text = static_cast<int32_t>(slots.size());
  // The limit takes both the session's context size and the model's maximum into account.
  const int32_t limit = causal_lm::context_limit(s.n_ctx, hp.max_position_embeddings);
  // Tested before any decoder work. The sum is formed in 64 bits so that two large counts cannot
  // wrap around and pass.
  if (static_cast<int64_t>(s.n_audio) + n_text > limit)
    return log_fail(TRANSCRIBE_ERR_INPUT_TOO_LONG,
                    "granite_nar run: input too long " GRANITE_NAR_DASH
                    " %d audio + %d text tokens exceed the %d-token context. Shorten audio or see "
                    "transcribe_capabilities.max_audio_ms.",
                    s.n_audio, n_text, limit);
  // The decoder scales every input by the embedding multiplier; audio must enter unscaled.
  if (hp.embedding_multiplier > 0.0f)
    for (float& v : s.audio_embd) v /= hp.embedding_multiplier;
  std::vector<float> logits;
  TRANSCRIBE_TRY(run_decoder(s, m, slots, logits));
  std::vector<int32_t> ids;
  // The logits hold n_text rows of vocab_size values, and the end token that fills the slots is
  // passed along so that it can be told apart from text.
  collapse_slot_logits(logits.data(), hp.vocab_size, n_text, hp.eos_id, ids);
  finish(s, hp, m.tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size())), n_samples);
  return TRANSCRIBE_OK;
}

}  // namespace

// Entry point for one run. The session must belong to this family, since both casts below are
// unchecked; the run parameters are ignored.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  debug_dump_init();
  auto& s = *static_cast<GraniteNarSession*>(session);
  const auto& m = *static_cast<const GraniteNarModel*>(s.model);
  if (!m.frontend.has_value())
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite_nar run: model has no MelFrontend");
  const int64_t start = ggml_time_us();
  // Fills s.features and s.n_frames together. The encoder graph is sized by the frame count and
  // its input is then filled with the whole feature vector, so the two must stay in step.
  const transcribe_status st =
      mel_stack_pairs(*m.frontend, samples, n_samples, s.n_threads, s.features, s.n_frames);
  if (st != TRANSCRIBE_OK)
    return log_fail(st, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
  s.frontend_us = ggml_time_us() - start;
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {s.n_frames, m.hparams.enc_input_dim};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "encoder");
  }
  return transcribe_one(s, m, n_samples);
}

}  // namespace transcribe::granite_nar
