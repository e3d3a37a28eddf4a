/*
 * Transcribes a set of utterances and, on success, appends one result record per utterance to the
 * session in input order. run_batch chooses between a loop over the family's single run and
 * BatchedRun, which keeps one row of state per utterance through all its stages. The stages depend
 * on their order: the encoder lengths fix T_enc_max_, which sizes the cache, the cross mask and
 * the step graph. A row that fails stays in the batch as an inactive row and gets an error record,
 * while a failure of a shared stage ends the call with its status.
 */
#include "speech/core/encdec_batch.h"

#include <algorithm>
#include <limits>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/batched_decode.h"
#include "speech/core/byte_units.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_graph.h"

namespace transcribe::encdec {
namespace {

// Cap on the tokens generated per utterance; run() also uses it to size the self-attention cache.
constexpr int32_t kMaxNewTokens = 512;

// A bad or failing utterance yields an error record and the loop goes on. An abort seen between
// two utterances returns at once and leaves the records already pushed in place.
transcribe_status run_one_by_one(EncDecSession& s, const BatchFamily& f, const float* const* samples,
                                 const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || n_samples[i] < 1) {
      utterance_results_push_back(&s, status_record(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    // The one session serves every utterance in turn, so what the previous run left is reset
    // first. Without zeroed timings, a run that adds to them would report the sum so far.
    session_clear_results(&s);
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const transcribe_status st = f.run_one(&s, samples[i], n_samples[i], params);
    utterance_results_push_back(&s,
                                st == TRANSCRIBE_OK ? snapshot_utterance_result(&s, st) : status_record(st));
  }
  return TRANSCRIBE_OK;
}

// State of one batch row. status is reported only if the row ends inactive, so a row that fails
// without a more specific code is reported as an invalid argument.
struct Utterance {
  bool active = false;
  std::vector<float> mel;
  int32_t frames = 0;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> enc;
  int32_t T_enc = 0;
  std::vector<int32_t> tokens;
  bool truncated = false;
};

// Holds references and the caller's raw sample arrays, so it must not outlive them. T_enc_max_
// only grows while encoding, so an object serves one run().
class BatchedRun {
 public:
  BatchedRun(EncDecSession& s, const BatchFamily& f, const float* const* samples, const int32_t* counts,
             int32_t n)
      : s_(s), f_(f), samples_(samples), counts_(counts), n_(n), u_(static_cast<size_t>(n)) {}

  transcribe_status run();

 private:
  void compute_features();
  transcribe_status encode_all();
  transcribe_status allocate_cache();
  transcribe_status fill_cross_kv();
  bool step_graph_builder(int window, EncDecStepIO& io);
  void store_results(int64_t decode_us);

  EncDecSession& s_;
  const BatchFamily& f_;
  const float* const* samples_;
  const int32_t* counts_;
  int32_t n_;
  std::vector<Utterance> u_;
  std::vector<int32_t> prompt_;
  int32_t T_enc_max_ = 0;
  int32_t kv_cap_ = 0;
  // Kept as a member because step_graph_builder uploads it again for each graph it builds.
  std::vector<ggml_fp16_t> cross_mask_;
  BatchedStepGraph step_;
  int64_t mel_us_ = 0;
  int64_t enc_us_ = 0;
};

// Each task writes just its own entry of u_, so the rows need no lock between them. A null, empty
// or failed input simply leaves its row inactive; the callback returns true even then, so one bad
// row is not reported as a failure of the loop.
void BatchedRun::compute_features() {
  const int threads = s_.n_threads >= 1 ? s_.n_threads : resolve_n_threads(8);
  const int64_t t0 = ggml_time_us();
  parallel_for(n_, threads, [this](int i) {
    Utterance& u = u_[static_cast<size_t>(i)];
    if (samples_[i] == nullptr || counts_[i] < 1) return true;
    int bands = 0;
    int frames = 0;
    if (f_.frontend->compute(samples_[i], static_cast<size_t>(counts_[i]), u.mel, bands, frames, 1) ==
            TRANSCRIBE_OK &&
        frames >= 1) {
      u.frames = frames;
      u.active = true;
    }
    return true;
  });
  mel_us_ = ggml_time_us() - t0;
}

// Encodes the active rows one after another. A row that is too long or fails is switched off and
// the others go on; only an abort ends the stage.
transcribe_status BatchedRun::encode_all() {
  for (int32_t i = 0; i < n_; ++i) {
    if (abort_requested(s_)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& u = u_[static_cast<size_t>(i)];
    if (!u.active) continue;
    // The encoder length follows from the mel frame count, so an over-long row is turned away
    // before any encoder work is spent on it. A limit or factor below 1 switches the check off.
    if (f_.pos_emb_max_len >= 1 && f_.subsampling_factor >= 1) {
      const int32_t T = encoder_frames_for(u.frames, f_.subsampling_factor);
      if (T > f_.pos_emb_max_len) {
        log_printf(
            TRANSCRIBE_LOG_ERROR,
            "%s run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
            "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.",
            f_.name, i, T, f_.pos_emb_max_len,
            static_cast<double>(f_.model->capabilities.max_audio_ms) / 1000.0);
        u.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
        u.active = false;
        continue;
      }
    }
    int32_t T = 0;
    if (f_.encode(u.mel.data(), u.frames, u.enc, T, enc_us_) != TRANSCRIBE_OK || T < 1) {
      u.active = false;
      continue;
    }
    u.T_enc = T;
    T_enc_max_ = std::max(T_enc_max_, T);
  }
  return TRANSCRIBE_OK;
}

// The batch size is n_, not the number of active rows, so that row i belongs to utterance i in the
// cache, the masks and the decoded tokens. A cache with the same batch, encoder length and context
// is cleared and used again, as its layout already fits.
transcribe_status BatchedRun::allocate_cache() {
  const int32_t D = f_.spec.d_model;
  const int32_t L = f_.n_layers;
  KvCache& cache = s_.kv_cache;
  if (cache.buffer != nullptr && cache.batch == n_ && cache.T_enc == T_enc_max_ && cache.n_ctx == kv_cap_) {
    kv_cache_clear(cache);
    return TRANSCRIBE_OK;
  }
  // The old cache goes first, so that the two never have to fit in memory together.
  release_kv_cache(cache);
  const ggml_type type = kv_type_for(s_) == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  if (kv_cache_alloc(cache, f_.selection->primary, kv_cap_, T_enc_max_, D, L, n_, type, nullptr))
    return TRANSCRIBE_OK;
  if (f_.cache_failure_sizes)
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "%s run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
        "%d batch) \xE2\x80\x94 out of memory.",
        f_.name, kv_cap_, T_enc_max_, D, L, n_);
  else
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.", f_.name);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Projects the encoder output of the whole batch into the cross cache with one graph, then
// prepares the mask that hides the padding. It needs the cache from allocate_cache and must finish
// before the decode starts.
transcribe_status BatchedRun::fill_cross_kv() {
  const int32_t D = f_.spec.d_model;
  if (!new_compute_ctx(s_, 8 * kMiB)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s", f_.cross_ctx_failure);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  DecoderGraph g =
      build_cross_kv_graph_batched(s_.graph_ctx, *f_.decoder, f_.spec, s_.kv_cache, T_enc_max_, n_);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s_, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s", f_.cross_graph_failure);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Row i starts at slot * i; what a shorter row does not fill, and the whole of an inactive row,
  // stays zero. With D = 512 and T_enc_max_ = 100 a slot is 51200 floats and row 2 starts at
  // 102400.
  const size_t slot = static_cast<size_t>(T_enc_max_) * D;
  std::vector<float> host(slot * static_cast<size_t>(n_), 0.0f);
  for (int32_t i = 0; i < n_; ++i) {
    const Utterance& u = u_[static_cast<size_t>(i)];
    if (u.active) std::copy(u.enc.begin(), u.enc.end(), host.begin() + static_cast<std::ptrdiff_t>(slot * i));
  }
  ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
  if (compute_graph(s_, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Set only after the compute succeeded, so that a failure above does not mark the cache as
  // filled.
  s_.kv_cache.cross_ready = true;

  // The mask is added to the attention scores: zero keeps a frame, minus infinity removes it.
  // Lengths 3 and 5 give rows of five entries, the first with three open and two closed, the
  // second fully open. A softmax over nothing but minus infinity would give NaN.
  cross_mask_.assign(static_cast<size_t>(T_enc_max_) * n_,
                     ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (int32_t i = 0; i < n_; ++i) {
    const Utterance& u = u_[static_cast<size_t>(i)];
    // An inactive row keeps one open entry, so that no row is masked entirely.
    const int32_t open = std::min(T_enc_max_, u.active ? u.T_enc : 1);
    for (int32_t t = 0; t < open; ++t)
      cross_mask_[static_cast<size_t>(i) * T_enc_max_ + t] = ggml_fp32_to_fp16(0.0f);
  }
  return TRANSCRIBE_OK;
}

// The greedy decoder calls this whenever it needs a graph for a given window. On success io points
// at the tensors of that new graph, which replaces the one held in step_.
bool BatchedRun::step_graph_builder(int window, EncDecStepIO& io) {
  if (!new_compute_ctx(s_, 16 * kMiB)) return false;
  step_ = build_step_graph_batched(s_.graph_ctx, *f_.decoder, f_.spec, s_.kv_cache, window, T_enc_max_, n_,
                                   s_.use_flash_decoder);
  if (step_.graph == nullptr || step_.argmax == nullptr) return false;
  if (!allocate_graph(s_, step_.graph)) return false;
  // A newly allocated graph has no input values yet, and this mask is not among the tensors handed
  // back through io, so it has to be written here.
  ggml_backend_tensor_set(step_.cross_mask, cross_mask_.data(), 0, cross_mask_.size() * sizeof(ggml_fp16_t));
  io.tokens = step_.token_ids;
  io.positions = step_.pos_ids;
  io.positions64 = step_.kv_idx;
  io.kv_mask = step_.self_mask;
  io.next_tokens = step_.argmax;
  io.graph = step_.graph;
  return true;
}

// Texts come from the tokens, and the batch's times are shared out evenly: 900 ms of decoding over
// 3 active rows is reported as 300 ms each. Error records carry no share.
void BatchedRun::store_results(int64_t decode_us) {
  int64_t active = 0;
  for (const Utterance& u : u_) active += u.active ? 1 : 0;
  active = std::max<int64_t>(active, 1);
  for (Utterance& u : u_) {
    if (!u.active) {
      utterance_results_push_back(&s_, status_record(u.status));
      continue;
    }
    UtteranceResult r;
    SegmentResult segment;
    f_.texts(u.tokens, r.raw_text, segment.text);
    r.text = segment.text;
    r.segments.push_back(std::move(segment));
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.valid = true;
    // A truncated row keeps its text and stays valid; the status and the session's flag tell that
    // it was cut short.
    r.status = u.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
    if (u.truncated) s_.truncated = true;
    r.frontend_us = mel_us_ / active;
    r.encode_us = enc_us_ / active;
    r.decode_us = decode_us / active;
    utterance_results_push_back(&s_, std::move(r));
  }
}

transcribe_status BatchedRun::run() {
  debug_dump_init();
  // The prompt comes first, so that a family that refuses the parameters costs no feature or
  // encoder work.
  transcribe_status st = f_.prompt(prompt_);
  if (st != TRANSCRIBE_OK) return st;
  if (prompt_.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  compute_features();
  st = encode_all();
  if (st != TRANSCRIBE_OK) return st;
  // With no encoded row there is no length to size a cache with, so each row just gets its error
  // record and the call itself succeeds.
  if (T_enc_max_ < 1) {
    for (const Utterance& u : u_) utterance_results_push_back(&s_, status_record(u.status));
    return TRANSCRIBE_OK;
  }
  const int32_t W = static_cast<int32_t>(prompt_.size());
  // Doubles from 1024 until the prompt and kMaxNewTokens fit, then is capped by the session's
  // context or the model's positions. A 600-token prompt needs 1112 places, so P becomes 2048;
  // with 1024 positions the capacity is 1024.
  int32_t P = 1024;
  while (P < W + kMaxNewTokens) P *= 2;
  const int32_t Q = (s_.n_ctx >= 1 && s_.n_ctx < f_.positions) ? s_.n_ctx : f_.positions;
  kv_cap_ = std::min(P, Q);
  // The prompt is fed position by position into the cache and its mask.
  if (kv_cap_ < W) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s run_batch: decoder context (%d) is smaller than the %d-token prompt",
               f_.name, kv_cap_, W);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  st = allocate_cache();
  if (st != TRANSCRIBE_OK) return st;

  // The clock starts before the cross projection, so the reported decode time includes it.
  const int64_t decode_start = ggml_time_us();
  st = fill_cross_kv();
  if (st != TRANSCRIBE_OK) return st;
  // Starts at 64 and halves until it fits, so a capacity of 40 gives 32. The prompt check above
  // ensures a capacity of at least 1, which ends the loop.
  int32_t window = 64;
  while (window > kv_cap_) window /= 2;
  std::vector<uint8_t> active(static_cast<size_t>(n_));
  for (int32_t i = 0; i < n_; ++i) active[static_cast<size_t>(i)] = u_[static_cast<size_t>(i)].active ? 1 : 0;
  std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n_));
  std::vector<uint8_t> truncated;
  st = encdec_greedy_decode_batched(
      &s_, s_.sched, [this](int w, EncDecStepIO& io) { return step_graph_builder(w, io); }, prompt_.data(), W,
      window, kMaxNewTokens, kv_cap_, f_.eos_id, n_, active.data(), tokens, nullptr, &truncated);
  if (st != TRANSCRIBE_OK) return st;
  const int64_t decode_us = ggml_time_us() - decode_start;
  for (int32_t i = 0; i < n_; ++i) {
    Utterance& u = u_[static_cast<size_t>(i)];
    u.tokens = std::move(tokens[static_cast<size_t>(i)]);
    // A flag list shorter than the batch counts as not truncated for the rows it lacks.
    u.truncated = i < static_cast<int32_t>(truncated.size()) && truncated[static_cast<size_t>(i)] != 0;
  }
  store_results(decode_us);
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
               "(serial x%d)  decode=%.1fms (batched)",
               f_.name, n_, T_enc_max_, kv_cap_, W, mel_us_ / 1000.0, enc_us_ / 1000.0, n_,
               decode_us / 1000.0);
  return TRANSCRIBE_OK;
}

}  // namespace

// The bit test finds powers of two, which round up, while other factors round down: 101 frames
// give 13 at factor 8 but 16 at factor 6.
int32_t encoder_frames_for(int32_t n, int32_t factor) {
  if (n < 1 || factor < 1) return 0;
  if (factor == 1) return n;
  if ((factor & (factor - 1)) == 0) return (n - 1) / factor + 1;
  return n / factor;
}

transcribe_status run_batch(EncDecSession& session, const BatchFamily& family, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  // Any one of these conditions failing sends the whole call through the loop; the two paths are
  // never mixed within a call.
  const bool batched = n != 1 && family.step_graph && session.use_flash_decoder && !debug_dump_init();
  if (!batched) return run_one_by_one(session, family, samples, n_samples, n, params);
  BatchedRun batch(session, family, samples, n_samples, n);
  return batch.run();
}

}  // namespace transcribe::encdec
