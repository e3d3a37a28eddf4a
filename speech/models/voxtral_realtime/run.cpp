// One clip offline: padded like a stream, one mel computation, the whole-clip encoder, the
// streaming prompt's prefill, then one decoder position per audio token, either one step
// graph per token or a verify graph that checks a few guessed tokens at once.
#include "speech/models/voxtral_realtime/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <unordered_map>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/models/voxtral_realtime/graphs.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"

namespace transcribe::voxtral_realtime {
namespace {

// Sizes of the context that holds tensor and graph descriptors; the tensor data itself gets memory
// in allocate_graph.
constexpr size_t kEncoderContextBytes = 64 * kMiB;
constexpr size_t kPrefillContextBytes = 64 * kMiB;
constexpr size_t kStepContextBytes = 64 * kMiB;
constexpr size_t kVerifyContextBytes = 128 * kMiB;
constexpr size_t kTeacherContextBytes = 256 * kMiB;
constexpr int32_t kTeacherFiller = 11;
// A macro rather than a constant, so that it joins the string literals on either side at compile
// time.
#define VRT_DASH "\xE2\x80\x94"

// Mask values are added to the attention scores before the softmax: 0 leaves a score as it is, and
// minus infinity gives the cell a weight of zero. They are half floats because the mask tensors
// are F16.
const ggml_fp16_t kOpen = ggml_fp32_to_fp16(0.0f);
const ggml_fp16_t kShut = ggml_fp32_to_fp16(-INFINITY);

// T must have the size of the tensor's elements and v must not be longer than the tensor. The
// graph must be allocated first, since before that its inputs have no memory to write to.
template <typename T>
void upload(ggml_tensor* t, const std::vector<T>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// iota(40, 4) gives 40, 41, 42, 43, the positions of four consecutive rows.
std::vector<int32_t> iota(int64_t first, int64_t n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<int32_t>(first + i);
  return v;
}

// Expects s.mel to hold num_mel_bins * frames values and leaves n_audio rows of hidden_size floats
// in s.audio_embd. The rows are copied to the host because the decoder graphs reset the context
// and reuse the scheduler.
transcribe_status encode_clip(Session& s, const Model& m, int32_t frames, bool dumping, int32_t& n_audio) {
  const HParams& hp = m.hparams;
  if (!ensure_scheduler(s, m))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: scheduler creation failed");
  TRANSCRIBE_TRY(reset_compute_ctx(s, kEncoderContextBytes));
  const EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, frames, s.encoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // A clip whose audio tokens the decoder cannot hold is refused before its encoder runs: the
  // encoder of a long clip is the run's largest graph.
  if (g.n_audio >= hp.dec_max_positions)
    return log_fail(
        TRANSCRIBE_ERR_INPUT_TOO_LONG,
        "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
        "transcribe_capabilities.max_audio_ms.",
        g.n_audio + 1, hp.dec_max_positions);
  // Asked before allocation, so a graph that is too large ends in an out-of-memory status instead
  // of an attempt to reserve it.
  if (!graph_fits_memory(s.sched, g.graph, "voxtral_realtime run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime run: encoder graph allocation failed " VRT_DASH " out of memory.");
  // The front end keeps each bin's frames together; the encoder reads each frame's bins together.
  const int64_t bins = hp.num_mel_bins;
  // Transposes the mel. With 128 bins and 1000 frames, bin 3 of frame 2 is read at 3 * 1000 + 2 =
  // 3002 and written at 2 * 128 + 3 = 259.
  std::vector<float> input(static_cast<size_t>(bins) * static_cast<size_t>(frames));
  for (int64_t f = 0; f < frames; ++f)
    for (int64_t b = 0; b < bins; ++b)
      input[static_cast<size_t>(f * bins + b)] = s.mel[static_cast<size_t>(b * frames + f)];
  upload(g.mel, input);
  upload(g.positions, iota(0, g.T_enc));
  upload_encoder_window_mask(g.mask, g.T_enc, hp.enc_sliding_window);
  if (!compute_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: encoder compute failed");
  // The taps have to be read here, while this graph's tensors still exist; the next reset of the
  // context discards them.
  if (dumping) {
    dump_block_outputs_in_one_stage("enc", "enc.block", g.block_outputs);
    dump_tensor("enc.embedder.out", g.embedder_out, "enc");
    dump_tensor("enc.out", g.enc_out, "enc");
    dump_tensor("proj.out", g.output, "proj");
  }
  n_audio = g.n_audio;
  s.audio_embd.resize(static_cast<size_t>(n_audio) * static_cast<size_t>(hp.hidden_size));
  ggml_backend_tensor_get(g.output, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The pointer holds only until audio_embd is resized, and row is not checked against its length.
const float* embedding(const Session& s, const Model& m, int64_t row) {
  return s.audio_embd.data() + static_cast<size_t>(row) * static_cast<size_t>(m.hparams.hidden_size);
}

// Position j takes the token chosen at j - 1 together with audio row j, and its argmax is the next
// token. outputs must already hold the prefill's token. With P = 39 and n_audio = 100 the loop
// runs 61 times at most, so outputs ends with no more than 62 tokens.
transcribe_status step_loop(Session& s, const Model& m, int32_t P, int32_t n_audio,
                            std::vector<int32_t>& outputs) {
  TRANSCRIBE_TRY(reset_compute_ctx(s, kStepContextBytes));
  // The key window is n_audio wide from the start, so one allocated graph serves every step and
  // only its inputs change.
  const StepGraph g =
      build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, s.ada_scale, n_audio, s.decoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime run: step graph allocation failed " VRT_DASH " out of memory.");
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio), kShut);
  const int32_t eos = m.special.eos;
  int32_t last = outputs.back();
  // The prefill may already have chosen the end token, in which case there is nothing to step.
  if (last == eos) return TRANSCRIBE_OK;
  const size_t row_bytes = static_cast<size_t>(m.hparams.hidden_size) * sizeof(float);
  for (int32_t j = P; j < n_audio; ++j) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // The cache index tensor is I64 while the position tensor is I32, so the same number is needed
    // in both widths.
    const int64_t row = j;
    ggml_backend_tensor_set(g.id, &last, 0, sizeof last);
    ggml_backend_tensor_set(g.audio, embedding(s, m, j), 0, row_bytes);
    ggml_backend_tensor_set(g.position, &j, 0, sizeof j);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    // The first step opens the prompt's cells and its own: with P = 39, cells 0 to 39. Each later
    // step adds just cell j, because the mask is kept between steps.
    if (j == P)
      std::fill(mask.begin(), mask.begin() + std::min(P + 1, n_audio), kOpen);
    else
      mask[static_cast<size_t>(j)] = kOpen;
    upload(g.mask, mask);
    if (!compute_step_graph(s, g.graph))
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: step compute failed");
    // Rows 0 to j of the cache are now filled.
    s.kv.n_used = j + 1;
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    // The end token stops the loop without being stored, so no later token is appended after it.
    if (next == eos) break;
    outputs.push_back(next);
    last = next;
  }
  return TRANSCRIBE_OK;
}

// Each pass runs the last token and D guesses as D + 1 consecutive rows. A guess is accepted only
// if the decoder's argmax for the row before it is the same token, so guesses affect how many
// tokens a pass yields, while every token stored is the decoder's own choice.
transcribe_status speculative_loop(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                                   int32_t n_audio, int32_t D, std::vector<int32_t>& outputs) {
  const HParams& hp = m.hparams;
  TRANSCRIBE_TRY(reset_compute_ctx(s, kVerifyContextBytes));
  // Each pass reads T audio rows starting at cur, and cur can be n_audio - 1, so D zero rows are
  // added to keep that read inside the vector. The resize may move the storage, which invalidates
  // earlier embedding pointers.
  s.audio_embd.resize(s.audio_embd.size() + static_cast<size_t>(D) * static_cast<size_t>(hp.hidden_size),
                      0.0f);
  const int32_t T = D + 1;
  const VerifyGraph g =
      build_verify_graph(s.graph_ctx, m.weights, hp, s.kv, s.ada_scale, T, n_audio, s.decoder_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime run: verify graph allocation failed " VRT_DASH " out of memory.");
  const int32_t eos = m.special.eos;
  std::vector<int32_t> sequence = prompt;
  sequence.insert(sequence.end(), outputs.begin(), outputs.end());
  // Index of the newest token, which is chosen but not yet run through the decoder. A prompt of 39
  // tokens and one output give cur = 39.
  int32_t cur = static_cast<int32_t>(sequence.size()) - 1;
  // Maps a token id to a position in sequence; the guesses are copied from the positions after it.
  // A token repeated in the prompt keeps its last position there.
  std::unordered_map<int32_t, int32_t> latest;
  for (size_t i = 0; i < prompt.size(); ++i) latest[prompt[i]] = static_cast<int32_t>(i);
  int32_t last = sequence.back();
  // A vocabulary too small for the filler would make the guesses read outside the embedding.
  const int32_t filler = kGuessFiller < hp.vocab_size ? kGuessFiller : m.special.streaming_pad;

  std::vector<int32_t> ids(static_cast<size_t>(T)), predicted(static_cast<size_t>(T));
  std::vector<int64_t> rows(static_cast<size_t>(T));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(n_audio));
  // Every pass either commits at least one token, which moves cur forward, or leaves the loop, so
  // it ends.
  while (last != eos && cur < n_audio) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const auto found = latest.find(last);
    const int64_t b = found == latest.end() ? -1 : found->second;
    ids[0] = last;
    for (int32_t k = 0; k < D; ++k) {
      const int64_t at = b + 1 + k;
      // Guess k is the token at b + 1 + k. The filler stands in when last has no entry or that
      // index is past the end of sequence.
      ids[static_cast<size_t>(k + 1)] =
          b >= 0 && at < static_cast<int64_t>(sequence.size()) ? sequence[static_cast<size_t>(at)] : filler;
    }
    // Row k sees everything up to itself, including the earlier rows of the same pass. The mask is
    // only n_audio wide, so the limit is clipped: with n_audio = 100, cur = 98 and D = 3, the rows
    // open up to cells 98, 99, 99 and 99.
    for (int32_t k = 0; k < T; ++k) {
      rows[static_cast<size_t>(k)] = cur + k;
      const int32_t open_to = std::min(cur + k, n_audio - 1);
      ggml_fp16_t* r = mask.data() + static_cast<size_t>(k) * static_cast<size_t>(n_audio);
      for (int32_t c = 0; c < n_audio; ++c) r[c] = c <= open_to ? kOpen : kShut;
    }
    upload(g.ids, ids);
    ggml_backend_tensor_set(g.audio, embedding(s, m, cur), 0,
                            static_cast<size_t>(T) * static_cast<size_t>(hp.hidden_size) * sizeof(float));
    upload(g.positions, iota(cur, T));
    upload(g.kv_idx, rows);
    upload(g.mask, mask);
    if (!compute_step_graph(s, g.graph))
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: verify compute failed");
    ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
    // predicted[k] is the token that follows ids[k], so it is compared with ids[k + 1]. For ids 7,
    // 4, 9, 2 and predictions 4, 9, 6, 1, accepted becomes 2. The last condition keeps accepted
    // tokens from going past position n_audio.
    int32_t accepted = 0;
    while (accepted < D &&
           predicted[static_cast<size_t>(accepted)] == ids[static_cast<size_t>(accepted + 1)] &&
           cur + accepted + 2 <= n_audio)
      ++accepted;
    int32_t committed = 0;
    bool ended = false;
    // One token more than accepted is taken, because the first mismatching prediction still came
    // from correct inputs. In the example above 4, 9 and 6 are stored, and 1 is dropped since it
    // followed the wrong guess 2.
    for (int32_t k = 0; k <= accepted; ++k) {
      const int32_t token = predicted[static_cast<size_t>(k)];
      // A token may land on position n_audio itself, the same limit that the last iteration of
      // step_loop reaches.
      if (cur + k + 1 > n_audio) break;
      if (token == eos) {
        ended = true;
        break;
      }
      sequence.push_back(token);
      outputs.push_back(token);
      latest[token] = cur + k + 1;
      ++committed;
    }
    // Runs after the loop, so a token that repeats itself keeps the earlier position. If last was
    // at 39 and the same token was committed at 40, the entry ends as 39, and the next pass takes
    // sequence[40], that token again, as its first guess.
    latest[last] = cur;
    // Without a commit, last and cur stay the same, so another pass would repeat this one
    // endlessly.
    if (committed == 0) {
      if (predicted[0] != eos)
        log_printf(TRANSCRIBE_LOG_INFO,
                   "voxtral_realtime speculative decoding: no commit at cur_pos=%d (n_audio=%d, "
                   "predicted[0]=%d) " VRT_DASH " breaking",
                   cur, n_audio, predicted[0]);
      break;
    }
    last = sequence.back();
    s.kv.n_used = static_cast<int32_t>(sequence.size());
    // Rows written for rejected guesses start at the new cur, and the next pass writes from there,
    // so the cache needs no rollback.
    cur = static_cast<int32_t>(sequence.size()) - 1;
    if (ended) break;
  }
  return TRANSCRIBE_OK;
}

// With dumping on: the whole decoder once more over the chosen tokens, for per-layer taps.
transcribe_status teacher_forced_dump(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                                      const std::vector<int32_t>& outputs, int32_t n_audio) {
  const HParams& hp = m.hparams;
  const int32_t P = static_cast<int32_t>(prompt.size());
  std::vector<int32_t> ids = prompt;
  ids.insert(ids.end(), outputs.begin(), outputs.end());
  // Makes the sequence exactly n_audio long. An early end is filled up, and a full decode is cut
  // by one: 39 prompt tokens and 62 outputs make 101, of which 100 are kept.
  ids.resize(static_cast<size_t>(n_audio),
             kTeacherFiller < hp.vocab_size ? kTeacherFiller : m.special.streaming_pad);
  // Discards the cache of the finished decode, so this may run only once the outputs are final.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_used = 0;
  TRANSCRIBE_TRY(reset_compute_ctx(s, kTeacherContextBytes));
  const PrefillGraph g =
      build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, s.ada_scale, n_audio, s.decoder_use_flash, true);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "voxtral_realtime run: tail-forward graph allocation failed " VRT_DASH " out of memory.");
  upload(g.ids, ids);
  // Only the first n_audio rows are copied, which leaves out the zero rows speculative_loop
  // appended.
  ggml_backend_tensor_set(g.audio, s.audio_embd.data(), 0,
                          static_cast<size_t>(n_audio) * static_cast<size_t>(hp.hidden_size) * sizeof(float));
  upload(g.positions, iota(0, n_audio));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio) * static_cast<size_t>(n_audio));
  causal_lm::prefill_mask(mask.data(), n_audio, n_audio, 0);
  upload(g.mask, mask);
  if (!compute_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: teacher-forced dump compute failed");
  dump_tensor("dec.token_emb", g.token_emb, "dec");
  dump_tensor("dec.audio_injected", g.audio_injected, "dec");
  dump_tensor("dec.block.0.out", g.block0_out, "dec");
  std::string name = "dec.block." + std::to_string(hp.dec_n_layers / 2) + ".out";
  dump_tensor(name.c_str(), g.mid_out, "dec");
  // With two layers the middle index 2 / 2 = 1 is already the last layer, so there is no separate
  // tensor to dump.
  if (g.last_out != nullptr) {
    name = "dec.block." + std::to_string(hp.dec_n_layers - 1) + ".out";
    dump_tensor(name.c_str(), g.last_out, "dec");
  }
  dump_tensor("dec.out_before_head", g.out_before_head, "dec");
  const int64_t V = hp.vocab_size;
  std::vector<float> row(static_cast<size_t>(V));
  const int64_t shape[1] = {V};
  // Row P - 1 belongs to the last prompt token, so it holds the logits from which the first output
  // was chosen.
  ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(P - 1) * V * sizeof(float),
                          V * sizeof(float));
  dump_host_f32("dec.logits_raw", row.data(), V, shape, 1, "dec");
  // Row P - 1 chooses output 0, so row P + 7 chooses output 8. A clip with too few positions has
  // no such row and skips the dump.
  if (P + 7 < n_audio) {
    ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(P + 7) * V * sizeof(float),
                            V * sizeof(float));
    dump_host_f32("dec.logits_raw.gen8", row.data(), V, shape, 1, "dec");
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// The strict comparison keeps the lowest index on a tie: 2, 5, 5 gives 1. With n of 0 it returns 0
// without reading values.
int32_t first_max(const float* values, int64_t n) {
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (values[i] > values[best]) best = i;
  return static_cast<int32_t>(best);
}

// Zero selects the one-token step loop and a positive result is the number of guesses per verify
// pass. Negative options become 1 and large ones are capped at kMaxGuesses.
int32_t guess_length(const transcribe_run_params* params) {
  // arch_option is read only after struct_size has been checked; a struct that is too small is
  // treated like a null one.
  if (params == nullptr || params->struct_size < 68) return 1;
  const int32_t v = params->arch_option;
  if (v == 0) return 0;
  if (v <= 1) return 1;
  return std::min(v, kMaxGuesses);
}

// Rounds the clip up to whole audio tokens and surrounds it with silence, so the length is a
// multiple of S. With S = 1280, 3000 samples count as 3 tokens, and with 32 tokens of left padding
// the clip starts at sample 40960.
std::vector<float> pad_clip(const Model& m, const float* samples, int64_t n, int32_t delay) {
  const int64_t S = samples_per_token(m.hparams);
  const int64_t n_tok = (n + S - 1) / S;
  const int64_t left = m.special.left_pad_tokens;
  std::vector<float> padded(static_cast<size_t>(S * (n_tok + left + delay + kRightPadExtra)), 0.0f);
  std::copy(samples, samples + n, padded.begin() + left * S);
  return padded;
}

// One bos, then padding tokens for the left silence and the delay. With 32 left tokens and a delay
// of 6 the prompt has 39 tokens.
std::vector<int32_t> streaming_prompt(const Model& m, int32_t delay) {
  std::vector<int32_t> prompt(static_cast<size_t>(m.special.left_pad_tokens + delay + 1),
                              m.special.streaming_pad);
  prompt[0] = m.special.bos;
  return prompt;
}

// audio must point at one row of hidden_size floats per prompt token. The prompt goes into cache
// rows 0 to T - 1, so the caller has to clear the cache first if it holds another clip. On success
// logits holds vocab_size values for the last prompt position only.
transcribe_status prefill_prompt(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                                 const float* audio, const char* who, std::vector<float>& logits) {
  const HParams& hp = m.hparams;
  const int32_t T = static_cast<int32_t>(prompt.size());
  TRANSCRIBE_TRY(reset_compute_ctx(s, kPrefillContextBytes));
  const PrefillGraph g =
      build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, s.ada_scale, T, s.decoder_use_flash, false);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Repeated here so that a caller that did not go through encode_clip also has a scheduler.
  if (!ensure_scheduler(s, m))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: scheduler creation failed", who);
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "%s: prefill graph allocation failed " VRT_DASH " out of memory.", who);
  upload(g.ids, prompt);
  ggml_backend_tensor_set(g.audio, audio, 0,
                          static_cast<size_t>(T) * static_cast<size_t>(hp.hidden_size) * sizeof(float));
  upload(g.positions, iota(0, T));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
  causal_lm::prefill_mask(mask.data(), T, T, 0);
  upload(g.mask, mask);
  if (!compute_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: prefill compute failed", who);
  s.kv.n_used = T;
  logits.resize(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status run_offline(Session& s, const Model& m, const float* samples, int32_t n_samples,
                              int32_t delay, bool dumping, int32_t guesses, std::string& out_text) {
  if (!m.frontend.has_value())
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
  const HParams& hp = m.hparams;
  const int64_t t_mel = ggml_time_us();
  int32_t frames = 0;
  {
    // The inner block frees the padded samples before the encoder runs.
    const std::vector<float> padded = pad_clip(m, samples, n_samples, delay);
    int bins = 0;
    const transcribe_status st =
        m.frontend->compute(padded.data(), padded.size(), s.mel, bins, frames, s.n_threads);
    if (st != TRANSCRIBE_OK)
      return log_fail(st, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_string(st));
    // encode_clip indexes s.mel with hp.num_mel_bins, so another bin count would read the wrong
    // cells.
    if (bins != hp.num_mel_bins)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run: mel bins %d != %d", bins,
                      hp.num_mel_bins);
  }
  s.frontend_us = ggml_time_us() - t_mel;
  if (dumping) {
    const int64_t shape[2] = {hp.num_mel_bins, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }

  const int64_t t_encode = ggml_time_us();
  int32_t n_audio = 0;
  TRANSCRIBE_TRY(encode_clip(s, m, frames, dumping, n_audio));
  s.encode_us = ggml_time_us() - t_encode;

  // Must come before the decoder graphs are built, because they take s.ada_scale as an input.
  TRANSCRIBE_TRY(time_condition(s, m, delay));
  const std::vector<int32_t> prompt = streaming_prompt(m, delay);
  const int32_t P = static_cast<int32_t>(prompt.size());
  // The decode loops need at least one audio position after the prompt.
  if (P >= n_audio)
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
  // Verify graphs write their guesses' rows past the last audio token too.
  const int64_t rows_needed = static_cast<int64_t>(n_audio) + guesses;
  // A cache that is already large enough is kept for this clip. Otherwise the capacity doubles
  // until it is strictly above rows_needed, so a need equal to one capacity takes the next. The
  // old cache is freed first, so the two never occupy memory together.
  if (rows_needed >= s.kv.n_ctx) {
    int64_t capacity = kInitialKvPositions;
    while (capacity <= rows_needed) capacity *= 2;
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m.selection.primary, static_cast<int32_t>(capacity), hp.n_kv_heads,
                            hp.head_dim, hp.dec_n_layers, kv_type_for(s)))
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "voxtral_realtime run: KV cache allocation failed " VRT_DASH " out of memory.");
  }

  const int64_t t_decode = ggml_time_us();
  // The cache may still hold the previous clip's rows, since it is reused between runs.
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.n_used = 0;
  s.kv.head = 0;
  std::vector<float> logits;
  TRANSCRIBE_TRY(prefill_prompt(s, m, prompt, s.audio_embd.data(), "voxtral_realtime run", logits));
  // outputs starts with one token, which the decode loops rely on when they read its last element.
  std::vector<int32_t> outputs{first_max(logits.data(), static_cast<int64_t>(logits.size()))};
  if (guesses >= 1)
    TRANSCRIBE_TRY(speculative_loop(s, m, prompt, n_audio, guesses, outputs));
  else
    TRANSCRIBE_TRY(step_loop(s, m, P, n_audio, outputs));
  s.decode_us = ggml_time_us() - t_decode;
  // Runs after decode_us is taken, so the extra pass does not count as decoding time, but its
  // failure still fails the run.
  if (dumping) TRANSCRIBE_TRY(teacher_forced_dump(s, m, prompt, outputs, n_audio));

  // The result drops control tokens and outer white space, while raw_text decodes every output id
  // untrimmed.
  out_text = decode_text(m, outputs);
  s.raw_text = m.tokenizer.decode(outputs.data(), static_cast<int32_t>(outputs.size()));
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Model* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  const bool dumping = debug_dump_enabled();
  const int32_t guesses = guess_length(params);
  std::string text;
  const transcribe_status status = causal_lm::with_host_buffers("voxtral_realtime", "run", [&] {
    return run_offline(s, *m, samples, n_samples, m->hparams.default_delay, dumping, guesses, text);
  });
  // The session's text, segment and valid flag are written only past this point, so a failed run
  // does not mark a result as valid.
  if (status != TRANSCRIBE_OK) return status;
  s.text = text;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = true;
  SegmentResult segment;
  segment.text = text;
  segment.t0_ms = 0;
  const int32_t rate = m->frontend->config().sample_rate;
  // Uses the caller's sample count, not the padded length: 48000 samples at 16000 Hz give 3000 ms.
  // The 64-bit product matters, as an int32 would overflow after about 134 seconds at that rate.
  segment.t1_ms = rate != 0 ? static_cast<int64_t>(n_samples) * 1000 / rate : 0;
  s.segments.push_back(segment);
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "voxtral_realtime run: mel=%.1f ms encode=%.1f ms decode=%.1f ms (%d guesses)",
               static_cast<double>(s.frontend_us) / 1e3, static_cast<double>(s.encode_us) / 1e3,
               static_cast<double>(s.decode_us) / 1e3, guesses);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
