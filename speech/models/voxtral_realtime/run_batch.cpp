// Several clips at once: one batched encoder graph, one batched prefill and a lock-step
// greedy loop over one batched step graph. Without the flash decoder path, with tensor
// dumping or for a single clip, the clips go one by one through the run slot instead.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/models/voxtral_realtime/graphs.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/run.h"
#include "speech/models/voxtral_realtime/session.h"

namespace transcribe::voxtral_realtime {
namespace {

// UTF-8 bytes of an em dash. As a literal of its own it ends the last hex escape before the
// neighbouring text is joined on, so a following hex digit cannot be read as part of the escape.
#define VRT_DASH "\xE2\x80\x94"

// One input's state through the batch. A clip keeps its index in the vector as its slot in each
// batched tensor, so a rejected clip is switched off with `active` and not erased; erasing it
// would shift the slots and the order of results.
struct Clip {
  bool active = true;
  // Reported as it stands for a clip that drops out, unless a more precise status is stored first.
  // A clip that stays active has it replaced by TRANSCRIBE_OK when its result is built.
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Stored bin by bin: value f of bin b is at b * frames + f. The encoder input is laid out frame
  // by frame, so encode_batch transposes it.
  std::vector<float> mel;
  int32_t frames = 0;
  std::vector<float> embeddings;
  int32_t n_audio = 0;
  // Cache row, position id and audio embedding index of the next token to feed; `last` is that
  // token. The three coincide because the prompt starts at row 0 and each token is paired with one
  // audio embedding.
  int32_t position = 0;
  int32_t last = 0;
  std::vector<int32_t> outputs;
};

// Used by the early exits of run_batched, which still owe the caller one result per input in input
// order. Clips that are still active at such an exit are reported with their default error status.
void push_status_results(Session& s, const std::vector<Clip>& clips) {
  for (const Clip& c : clips) {
    UtteranceResult r;
    r.status = c.status;
    utterance_results_push_back(&s, std::move(r));
  }
}

// Lock-step greedy decoding of every active clip; finished clips ride along unchanged.
transcribe_status batched_step_loop(Session& s, const StepBatchGraph& g, int32_t B, int32_t max_n_kv,
                                    int32_t eos, int32_t H, std::vector<Clip>& clips) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  // Starts as done for all, so a rejected clip can't hold the loop open; the loop below clears the
  // flag only for active clips that still have a token to produce.
  std::vector<uint8_t> done(static_cast<size_t>(B), 1);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(B) * static_cast<size_t>(max_n_kv),
                                ggml_fp32_to_fp16(-INFINITY));
  for (int32_t i = 0; i < B; ++i) {
    const Clip& c = clips[static_cast<size_t>(i)];
    if (!c.active) continue;
    // An end token from the prefill finishes the clip before any step. If this holds for all
    // active clips, the loop returns without computing the graph.
    done[static_cast<size_t>(i)] = c.last == eos || c.position >= c.n_audio;
    ggml_fp16_t* row = mask.data() + static_cast<size_t>(i) * static_cast<size_t>(max_n_kv);
    // Opens columns 0 to position inclusive, since the token being fed must also see the cache row
    // it writes itself. With position 39, 40 columns are open and the rest of the row stays at
    // minus infinity.
    std::fill(row, row + std::min(c.position, max_n_kv - 1) + 1, open);
  }
  std::vector<int32_t> ids(static_cast<size_t>(B)), positions(static_cast<size_t>(B)),
      next(static_cast<size_t>(B));
  std::vector<int64_t> rows(static_cast<size_t>(B));
  std::vector<float> audio(static_cast<size_t>(B) * static_cast<size_t>(H));
  // Unfinished clips share one position, as they start at the prompt length and advance together.
  // A step runs only while some clip has position < n_audio, so the rows written stay below
  // max_n_kv. With a prompt of 39 and 100 audio tokens a clip takes at most 61 steps, giving 62
  // tokens with the one from the prefill.
  for (;;) {
    if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) return TRANSCRIBE_OK;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // Cleared each round so that the slots of rejected clips, which are skipped below, hold zeros.
    std::fill(audio.begin(), audio.end(), 0.0f);
    for (int32_t i = 0; i < B; ++i) {
      const Clip& c = clips[static_cast<size_t>(i)];
      // Filled for rejected and finished clips too, because the graph has a fixed batch size. They
      // repeat the same row and their argmax is ignored.
      ids[static_cast<size_t>(i)] = c.last;
      positions[static_cast<size_t>(i)] = c.position;
      rows[static_cast<size_t>(i)] = c.position;
      if (!c.active) continue;
      // A clip that ran to its end has position == n_audio, one past its last embedding. The clamp
      // keeps the copy inside the vector while that clip waits for the others.
      const int32_t at = c.n_audio < 2 ? 0 : std::min(c.position, c.n_audio - 1);
      std::copy_n(c.embeddings.begin() + static_cast<ptrdiff_t>(at) * H, H,
                  audio.begin() + static_cast<ptrdiff_t>(i) * H);
    }
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute_graph(s, g.graph))
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run_batch: step compute failed");
    ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    for (int32_t i = 0; i < B; ++i) {
      Clip& c = clips[static_cast<size_t>(i)];
      if (!c.active || done[static_cast<size_t>(i)]) continue;
      const int32_t token = next[static_cast<size_t>(i)];
      c.last = token;
      ++c.position;
      if (token == eos) {
        done[static_cast<size_t>(i)] = 1;
        continue;
      }
      c.outputs.push_back(token);
      // The new token needs an audio embedding to be fed with. If there is one, its cache column
      // is opened for the next step; if not, the clip ends here even without an end token, its
      // last token already kept.
      if (c.position < c.n_audio) {
        if (c.position < max_n_kv)
          mask[static_cast<size_t>(i) * static_cast<size_t>(max_n_kv) + static_cast<size_t>(c.position)] =
              open;
      } else {
        done[static_cast<size_t>(i)] = 1;
      }
    }
  }
}

// Reuses the session's batched cache if the batch size matches exactly and the capacity is at
// least what is asked for, so for an unchanged batch size it grows but doesn't shrink. A different
// batch size forces a new allocation.
transcribe_status ensure_batched_cache(Session& s, const Model& m, int32_t B, int32_t capacity) {
  if (s.kv_batched.k == nullptr || s.kv_batched_n != B || s.kv_batched_capacity < capacity) {
    causal_lm::kv_free(s.kv_batched);
    // Zeroed before the allocation is tried. If it fails, the recorded size matches no batch, and
    // the next call allocates again instead of using a freed cache.
    s.kv_batched_n = 0;
    s.kv_batched_capacity = 0;
    const HParams& hp = m.hparams;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.selection.primary, capacity, hp.n_kv_heads, hp.head_dim,
                                    hp.dec_n_layers, B, kv_type_for(s)))
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "voxtral_realtime run_batch: batched KV cache allocation failed " VRT_DASH
                      " out of memory.");
    s.kv_batched_n = B;
    s.kv_batched_capacity = capacity;
  }
  // Runs for a reused cache as well, so that no keys or values of an earlier batch remain.
  ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  s.kv_batched.n_used = 0;
  return TRANSCRIBE_OK;
}

// Encodes all clips in one graph padded to T_max frames, then cuts each clip's own embeddings out
// of the output. Sets n_audio and embeddings, and drops clips too short for one audio token.
// Positions and window mask are shared by the batch; a clip's real length matters only when the
// input is filled and the output is read.
transcribe_status encode_batch(Session& s, const Model& m, std::vector<Clip>& clips, int32_t T_max) {
  const HParams& hp = m.hparams;
  const int32_t B = static_cast<int32_t>(clips.size());
  if (!ensure_scheduler(s, m))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run_batch: scheduler creation failed");
  TRANSCRIBE_TRY(reset_compute_ctx(s, 64 * kMiB));
  const EncoderBatchGraph g =
      build_encoder_graph_batched(s.graph_ctx, m.weights, hp, T_max, B, s.encoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime run_batch: encoder graph allocation failed " VRT_DASH
                    " out of memory.");
  const size_t bins = static_cast<size_t>(hp.num_mel_bins);
  std::vector<float> input(bins * static_cast<size_t>(T_max) * static_cast<size_t>(B), 0.0f);
  for (int32_t i = 0; i < B; ++i) {
    const Clip& c = clips[static_cast<size_t>(i)];
    if (!c.active) continue;
    float* slot = input.data() + static_cast<size_t>(i) * bins * static_cast<size_t>(T_max);
    // Transposes the mel and leaves the frames after the clip's end at zero. With 128 bins and 10
    // frames, frame 3 of bin 2 moves from index 2 * 10 + 3 = 23 to 3 * 128 + 2 = 386.
    for (size_t f = 0; f < static_cast<size_t>(c.frames); ++f)
      for (size_t b = 0; b < bins; ++b) slot[f * bins + b] = c.mel[b * static_cast<size_t>(c.frames) + f];
  }
  ggml_backend_tensor_set(g.mel, input.data(), 0, input.size() * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(g.T_enc));
  for (int32_t t = 0; t < g.T_enc; ++t) positions[static_cast<size_t>(t)] = t;
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  upload_encoder_window_mask(g.mask, g.T_enc, hp.enc_sliding_window);
  if (!compute_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run_batch: encoder compute failed");

  const size_t H = static_cast<size_t>(hp.hidden_size);
  const size_t per_clip = H * static_cast<size_t>(g.n_audio);
  for (Clip& c : clips) {
    if (!c.active) continue;
    const int64_t n = audio_tokens_for_frames(hp, c.frames);
    // Bounded by the graph's tokens per clip, so the read below can't run into the next clip's
    // output.
    c.n_audio = static_cast<int32_t>(std::min<int64_t>(n, g.n_audio));
    if (c.n_audio < 1) {
      c.active = false;
      continue;
    }
    c.embeddings.resize(H * static_cast<size_t>(c.n_audio));
    const size_t index = static_cast<size_t>(&c - clips.data());
    // The offset steps by the padded length per clip while the size is the clip's own length,
    // which leaves the embeddings of the padding frames behind.
    ggml_backend_tensor_get(g.output, c.embeddings.data(), index * per_clip * sizeof(float),
                            c.embeddings.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// Runs the same prompt for each clip over its first P audio embeddings, fills cache rows 0 to P -
// 1 and takes the first token from the last prompt position. Needs a cleared cache for this batch
// size, and at least P embeddings in each active clip, which run_batched has checked.
transcribe_status prefill_batch(Session& s, const Model& m, std::vector<Clip>& clips,
                                const std::vector<int32_t>& prompt) {
  const HParams& hp = m.hparams;
  const int32_t B = static_cast<int32_t>(clips.size()), P = static_cast<int32_t>(prompt.size());
  const size_t H = static_cast<size_t>(hp.hidden_size);
  TRANSCRIBE_TRY(reset_compute_ctx(s, 64 * kMiB));
  const PrefillBatchGraph g = build_prefill_graph_batched(s.graph_ctx, m.weights, hp, s.kv_batched,
                                                          s.ada_scale, P, B, s.decoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime run_batch: prefill graph allocation failed " VRT_DASH
                    " out of memory.");
  std::vector<int32_t> ids, positions(static_cast<size_t>(P)), last(static_cast<size_t>(B), P - 1);
  std::vector<int64_t> rows;
  std::vector<float> audio(H * static_cast<size_t>(P) * static_cast<size_t>(B), 0.0f);
  for (int32_t i = 0; i < B; ++i) {
    ids.insert(ids.end(), prompt.begin(), prompt.end());
    // Cache rows are listed per clip and count from 0 in each, whereas the position ids and the
    // mask are uploaded once for the whole batch.
    for (int32_t t = 0; t < P; ++t) rows.push_back(t);
    const Clip& c = clips[static_cast<size_t>(i)];
    if (c.active)
      std::copy_n(c.embeddings.begin(), H * static_cast<size_t>(P),
                  audio.begin() + static_cast<ptrdiff_t>(i) * static_cast<ptrdiff_t>(H) * P);
  }
  for (int32_t t = 0; t < P; ++t) positions[static_cast<size_t>(t)] = t;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(P) * static_cast<size_t>(P));
  causal_lm::prefill_mask(mask.data(), P, P, 0);
  ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  if (!compute_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run_batch: prefill compute failed");
  std::vector<int32_t> first(static_cast<size_t>(B));
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  for (int32_t i = 0; i < B; ++i) {
    Clip& c = clips[static_cast<size_t>(i)];
    // Set for rejected clips as well, since the step loop feeds `last` for each slot and needs a
    // token id there.
    c.last = first[static_cast<size_t>(i)];
    if (c.active) c.outputs.push_back(c.last);
  }
  return TRANSCRIBE_OK;
}

// Takes the batch through mel, encoder, length checks, prefill and step loop. A problem with one
// clip only deactivates it, but a failed graph, allocation or abort returns before any result has
// been pushed. Results are pushed once at the end, or at one of the two early exits.
transcribe_status run_batched(Session& s, const Model& m, const float* const* samples, const int32_t* counts,
                              int32_t B) {
  const HParams& hp = m.hparams;
  const int32_t delay = hp.default_delay;
  std::vector<Clip> clips(static_cast<size_t>(B));

  const int64_t t_mel = ggml_time_us();
  int32_t T_max = 0;
  for (int32_t i = 0; i < B; ++i) {
    Clip& c = clips[static_cast<size_t>(i)];
    if (samples[i] == nullptr || counts[i] <= 0) {
      c.active = false;
      continue;
    }
    const std::vector<float> padded = pad_clip(m, samples[i], counts[i], delay);
    int bins = 0;
    if (m.frontend->compute(padded.data(), padded.size(), c.mel, bins, c.frames, s.n_threads) !=
            TRANSCRIBE_OK ||
        bins != hp.num_mel_bins) {
      c.active = false;
      continue;
    }
    T_max = std::max(T_max, c.frames);
  }
  const int64_t mel_us = ggml_time_us() - t_mel;
  // T_max is still 0 if no clip got through the frontend. In that case, or with at most 4 frames,
  // no encoder graph is built.
  if (T_max <= 4) {
    push_status_results(s, clips);
    return TRANSCRIBE_OK;
  }

  const int64_t t_encode = ggml_time_us();
  TRANSCRIBE_TRY(encode_batch(s, m, clips, T_max));
  const int64_t encode_us = ggml_time_us() - t_encode;
  if (time_condition(s, m, delay) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;

  const std::vector<int32_t> prompt = streaming_prompt(m, delay);
  const int32_t P = static_cast<int32_t>(prompt.size());
  const int32_t cap = hp.dec_max_positions;
  int32_t N = 0;
  for (int32_t i = 0; i < B; ++i) {
    Clip& c = clips[static_cast<size_t>(i)];
    if (!c.active) continue;
    // A clip needs an audio token beyond the prompt to have anything to decode, and prefill_batch
    // copies P embeddings without checking.
    if (P >= c.n_audio) {
      c.active = false;
    } else if (cap >= 1 && c.n_audio >= cap) {
      log_printf(
          TRANSCRIBE_LOG_ERROR,
          "voxtral_realtime run_batch: utterance %d input too long " VRT_DASH
          " %d audio tokens exceed the model's %d-token absolute position cap (dec_max_position, ~2.9 h). "
          "Shorten the audio. See transcribe_capabilities.max_audio_ms.",
          i, c.n_audio, cap);
      c.active = false;
      c.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
    } else {
      N = std::max(N, c.n_audio);
    }
  }
  // Active clips have more than P audio tokens at this point, so this holds exactly when none is
  // left and N is still 0.
  if (N <= P) {
    push_status_results(s, clips);
    return TRANSCRIBE_OK;
  }

  // Doubles until strictly above N: 1023 gives 1024, 1024 gives 2048. The position cap replaces w
  // if it is not larger; clips with n_audio >= cap were dropped, so the capacity exceeds N either
  // way. Power-of-two sizes let batches of similar length share one cache.
  int64_t w = 1024;
  while (N >= w) w *= 2;
  const int32_t capacity = static_cast<int32_t>(cap >= 1 && cap <= w ? cap : w);
  const int32_t max_n_kv = std::min(capacity, N);
  TRANSCRIBE_TRY(ensure_batched_cache(s, m, B, capacity));
  for (Clip& c : clips) {
    c.last = 0;
    // Rejected clips get a position too, because the step loop feeds their slots and the row must
    // lie inside the cache.
    c.position = P;
    c.outputs.clear();
  }

  const int64_t t_decode = ggml_time_us();
  TRANSCRIBE_TRY(prefill_batch(s, m, clips, prompt));
  // The step graph gets a fresh compute context after the prefill; what carries over is the cache
  // content and each clip's last token. It is built once and computed again for each step.
  TRANSCRIBE_TRY(reset_compute_ctx(s, 32 * kMiB));
  const StepBatchGraph g = build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv_batched, s.ada_scale,
                                                    max_n_kv, B, s.decoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime run_batch: step graph allocation failed " VRT_DASH " out of memory.");
  TRANSCRIBE_TRY(batched_step_loop(s, g, B, max_n_kv, m.special.eos, hp.hidden_size, clips));
  const int64_t decode_us = ggml_time_us() - t_decode;

  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "voxtral_realtime run_batch: %d clips, mel=%.1f ms encode=%.1f ms decode=%.1f ms", B,
               static_cast<double>(mel_us) / 1e3, static_cast<double>(encode_us) / 1e3,
               static_cast<double>(decode_us) / 1e3);
  // Stage times are measured for the whole batch and split evenly over the clips that finished: 90
  // ms of mel work over 3 active clips is reported as 30 ms each.
  const int64_t A =
      std::max<int64_t>(1, std::count_if(clips.begin(), clips.end(), [](const Clip& c) { return c.active; }));
  const int32_t rate = m.frontend->config().sample_rate;
  for (int32_t i = 0; i < B; ++i) {
    const Clip& c = clips[static_cast<size_t>(i)];
    UtteranceResult r;
    r.status = c.status;
    if (c.active) {
      r.status = TRANSCRIBE_OK;
      r.text = decode_text(m, c.outputs);
      r.raw_text = m.tokenizer.decode(c.outputs.data(), static_cast<int32_t>(c.outputs.size()));
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
      r.valid = true;
      SegmentResult segment;
      segment.text = r.text;
      // Uses the caller's sample count, not the padded one, so the segment ends with the real
      // audio: 40000 samples at 16000 Hz give 2500 ms. Widening before the multiplication keeps
      // long clips from overflowing 32 bits.
      segment.t1_ms = rate != 0 ? static_cast<int64_t>(counts[i]) * 1000 / rate : 0;
      r.segments.push_back(segment);
      r.frontend_us = mel_us / A;
      r.encode_us = encode_us / A;
      r.decode_us = decode_us / A;
    }
    utterance_results_push_back(&s, std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Runs the clips one after another through `run` and stores a result for each. A failing clip
// doesn't stop the rest: its status goes into its own result and the call still returns
// TRANSCRIBE_OK. An abort seen before a clip ends the call, with the results of earlier clips
// already pushed.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* counts, int32_t n, const transcribe_run_params* params) {
  auto& s = *static_cast<Session*>(session);
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || counts[i] <= 0) {
      UtteranceResult r;
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      utterance_results_push_back(&s, std::move(r));
      continue;
    }
    // `run` leaves its outcome in the session, so the state of the previous clip is cleared first
    // and a successful outcome is captured by the snapshot below before the next round clears it.
    session_clear_results(&s);
    s.truncated = false;
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const transcribe_status st = run(&s, samples[i], counts[i], params);
    if (st == TRANSCRIBE_OK) {
      utterance_results_push_back(&s, snapshot_utterance_result(&s, st));
    } else {
      UtteranceResult r;
      r.status = st;
      utterance_results_push_back(&s, std::move(r));
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* counts,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Model* m = model_of(session);
  // run_batched uses the frontend without checking it, so its presence is settled here.
  if (m == nullptr || !m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  if (!s.decoder_use_flash || debug_dump_enabled() || n == 1)
    return run_batch_serial(session, samples, counts, n, params);
  debug_dump_init();
  return causal_lm::with_host_buffers("voxtral_realtime", "run_batch",
                                      [&] { return run_batched(s, *m, samples, counts, n); });
}

}  // namespace transcribe::voxtral_realtime
