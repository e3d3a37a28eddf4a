// The batched run: recordings of at most one window are decoded together in one batched
// step graph; everything else goes through the long-form run one recording at a time.
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/models/whisper/graphs.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/run.h"
#include "speech/models/whisper/run_support.h"
#include "speech/models/whisper/segments.h"
#include "speech/models/whisper/session.h"
#include "speech/models/whisper/token_rules.h"

namespace transcribe::whisper {
namespace {

// Everything but the status keeps its default, so a failed recording still fills its place in the
// output list.
UtteranceResult empty_result(int32_t status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

// One recording through the long-form run, its results copied out of the session.
UtteranceResult run_one(WhisperSession& s, const float* samples, int32_t count,
                        const transcribe_run_params* params) {
  // A bad recording or a failed run becomes the status of its own result, so the recordings after
  // it still run.
  if (samples == nullptr || count < 1) return empty_result(TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const transcribe_status st = whisper_run(&s, samples, count, params);
  return st == TRANSCRIBE_OK ? snapshot_utterance_result(&s, st) : empty_result(st);
}

// Each result goes into the session as soon as it is ready, so after an abort the recordings
// already processed stay there. The batched path differs: it pushes nothing until push_all.
transcribe_status run_batch_serial(WhisperSession& s, const float* const* samples, const int32_t* counts,
                                   int32_t n, const transcribe_run_params* params) {
  for (int32_t j = 0; j < n; ++j) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    utterance_results_push_back(&s, run_one(s, samples[j], counts[j], params));
  }
  return TRANSCRIBE_OK;
}

// Decides by exclusion: a backend kind other than these three takes the batched path.
bool kind_decodes_batched(int32_t kind) {
  return kind != TRANSCRIBE_BACKEND_KIND_UNKNOWN && kind != TRANSCRIBE_BACKEND_KIND_CPU &&
         kind != TRANSCRIBE_BACKEND_KIND_ACCEL;
}

// One recording's way through the batch. It starts as done (invalid input), serial or batched, and
// can move from batched to serial when its mel, encoding or language detection fails, or when its
// decoded window ends early. Its index in rec is also its row in the batched graph, masks and
// logits.
struct Recording {
  bool done = false;
  // Marks the recording for serial_pass, which skips it once done is set.
  bool serial = false;
  // Stays true when finish_utterance hands the recording to the long-form run, so its row is still
  // decoded in later attempts and batched_count still includes it.
  bool batched = false;
  // The batch has nothing more to decide for this recording: it has a result or was handed to the
  // long-form run. decode_all no longer judges it, whereas done means that the result itself
  // exists.
  bool done_for_batch = false;
  std::vector<float> mel;  // frame-major, F frames
  std::vector<float> enc_host;
  int32_t T = 0;
  DecoderPrefix prefix;
  std::string language;
  AttemptTokens attempt;
  bool finished = false;
  // The token chosen in the last step, fed back as the input of the next one.
  int32_t last = 0;
  // Copies of the latest judged attempt, needed because decode_attempt clears the attempt itself
  // before the next temperature.
  std::vector<int32_t> kept_tokens;
  std::vector<int32_t> kept_text;
  bool kept_completed = false;
  // Measured in the first attempt only and reused when the later ones are judged.
  float nospeech = 0.0f;
  std::mt19937 rng;
  UtteranceResult result;
};

// State of one batched run. The methods depend on each other's fields and run in the order
// whisper_run_batch calls them: request, plan, mels, encoding, cache, step preparation, decoding,
// serial pass, push. Graph rows exist for all n recordings, including those not batched, so a row
// index always equals a recording index.
struct BatchRun {
  WhisperSession& s;
  const WhisperModel& model;
  const WhisperHParams& hp;
  const transcribe_run_params* params;
  WhisperRequest req;
  TokenChoiceRules rules;
  std::vector<Recording> rec;
  int32_t n = 0;
  int32_t F = 3000;
  int32_t N = 480000;
  // Prefix length in tokens, taken from the first batched recording and applied to all of them, so
  // their prefixes must have equal length. They come from the same request and differ in the
  // language token.
  int32_t f = 0;
  // Number of positions the self-attention cache holds; no step may run at position cap or beyond.
  int32_t cap = 0;
  // Number of cache positions the current step graph attends over, at most cap. It is also the row
  // stride of self_mask, so the two must change together.
  int32_t w = 0;
  // Longest encoder output seen, and the row stride of cross_mask.
  int32_t T_max = 0;
  // Set once at the end of encode_recordings and used to share out the common timings.
  int32_t batched_count = 0;
  WhisperStepGraph step;
  std::vector<ggml_fp16_t> cross_mask;
  std::vector<ggml_fp16_t> self_mask;
  std::vector<int32_t> token_in, pos_in;
  std::vector<int64_t> row_in;
  std::vector<float> logits;
  int64_t mel_us = 0, enc_us = 0, dec_us = 0;

  BatchRun(WhisperSession& session, const WhisperModel& m, const transcribe_run_params* p)
      : s(session), model(m), hp(m.hparams), params(p) {}

  // The cross mask can be written only after scheduling, when its tensor has memory, and must be
  // written again for each new graph. The other inputs are set at every step. The decoded
  // positions live in s.kv_cache, outside the compute context, so a rebuild in mid-attempt keeps
  // them.
  bool rebuild_step_graph(int32_t window) {
    if (!recreate_compute_ctx(s, 32 * kMiB)) return false;
    step = build_step_graph_batched(s.graph_ctx, model.weights, hp, s.kv_cache, window, T_max, n,
                                    s.dec_use_flash);
    if (step.graph == nullptr || step.logits == nullptr) return false;
    if (!schedule_graph(s, step.graph)) return false;
    ggml_backend_tensor_set(step.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    return true;
  }

  // Makes room for position j by doubling the window, clipped to cap: with w = 64 and cap = 448
  // the sizes are 64, 128, 256, 448. Short decodings thus attend over a small window, and the
  // graph is rebuilt only when a size is outgrown.
  bool grow_step_window(int32_t j) {
    if (j < w) return true;
    int32_t grown = w;
    while (grown <= j && grown < cap) grown *= 2;
    grown = std::min(grown, cap);
    if (grown == w) return true;
    w = grown;
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    // A new w moves the start of each row, so the mask is built afresh rather than extended.
    // Positions 0 to j-1 are already in the cache and are opened here; step_compute opens j.
    self_mask.assign(static_cast<size_t>(w) * n, neg_inf);
    for (int32_t b = 0; b < n; ++b) {
      for (int32_t p = 0; p < j; ++p) self_mask[static_cast<size_t>(b) * w + p] = ggml_fp32_to_fp16(0.0f);
    }
    return rebuild_step_graph(w);
  }

  // Runs one step with all rows at the same position j, reading token_in as the caller filled it.
  // Needs j < w, so grow_step_window(j) comes first; otherwise the mask write would land in the
  // next row or past the end.
  transcribe_status step_compute(int32_t j) {
    for (int32_t b = 0; b < n; ++b) {
      pos_in[static_cast<size_t>(b)] = j;
      row_in[static_cast<size_t>(b)] = j;
      self_mask[static_cast<size_t>(b) * w + j] = ggml_fp32_to_fp16(0.0f);
    }
    set_step_inputs(step, token_in.data(), pos_in.data(), row_in.data(), self_mask);
    if (ggml_backend_sched_graph_compute(s.sched, step.graph) != GGML_STATUS_SUCCESS)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    return TRANSCRIBE_OK;
  }

  // Fetches the logits of all n rows for the last computed step; row b starts at b * vocab_size.
  void read_logits() {
    ggml_backend_tensor_get(step.logits, logits.data(), 0, logits.size() * sizeof(float));
  }

  // Chooses the next token of row b from the logits last read. The chooser gets a copy of the row,
  // so the shared buffer stays as the backend returned it. The end token marks the attempt
  // complete and is not appended to it.
  void select(int32_t b, bool first, float temperature) {
    Recording& r = rec[static_cast<size_t>(b)];
    std::vector<float> row(logits.begin() + static_cast<std::ptrdiff_t>(b) * hp.vocab_size,
                           logits.begin() + static_cast<std::ptrdiff_t>(b + 1) * hp.vocab_size);
    const int32_t t = choose_token(row.data(), rules, first, temperature, r.attempt, r.rng, s.scratch);
    r.last = t;
    if (t == req.eot) {
      r.finished = true;
      r.attempt.completed = true;
    } else {
      push_decoded_token(r.attempt, t, req.ts_begin, hp.vocab_size);
    }
  }

  // One pass over all batched rows at one temperature: the prefix is fed token by token, then
  // tokens are chosen until all rows finish or a limit is reached. Recordings settled in an
  // earlier attempt run along, but decode_all ignores their new tokens.
  transcribe_status decode_attempt(float temperature, int k) {
    // Closing the whole mask hides the positions the previous attempt left in the cache; each is
    // opened again once this attempt has rewritten it. The window keeps the size it had grown to.
    std::fill(self_mask.begin(), self_mask.end(), ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (Recording& r : rec) {
      r.attempt.clear();
      r.last = 0;
      // Rows that are not batched count as finished from the start, so they never hold up the loop
      // and are fed the end token as filler.
      r.finished = !r.batched;
    }
    for (int32_t j = 0; j < f; ++j) {
      if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
      if (!grow_step_window(j)) return TRANSCRIBE_ERR_GGUF_LOAD;
      for (int32_t b = 0; b < n; ++b) {
        const Recording& r = rec[static_cast<size_t>(b)];
        token_in[static_cast<size_t>(b)] = r.batched ? r.prefix.tokens[static_cast<size_t>(j)] : req.eot;
      }
      if (transcribe_status st = step_compute(j); st != TRANSCRIBE_OK) return st;
      const int32_t sot_at = static_cast<int32_t>(rec_first_batched().prefix.sot_index);
      // The no-speech probability comes from the logits at the start-of-transcript position. The
      // prefix is the same at any temperature, so the first attempt's value serves the later ones.
      // The id is checked because it indexes the logits row.
      if (k == 0 && j == sot_at && req.nospeech_id >= 0 && req.nospeech_id < hp.vocab_size) {
        read_logits();
        for (int32_t b = 0; b < n; ++b) {
          Recording& r = rec[static_cast<size_t>(b)];
          if (!r.batched) continue;
          r.nospeech = nospeech_probability(&logits[static_cast<size_t>(b) * hp.vocab_size], hp.vocab_size,
                                            req.nospeech_id);
        }
      }
    }
    // The logits now belong to the last prefix token, so the first token is chosen from them
    // without another step.
    read_logits();
    for (int32_t b = 0; b < n; ++b) {
      if (rec[static_cast<size_t>(b)].batched) select(b, true, temperature);
    }
    // At most 255 steps here, plus the token chosen after the prefix, give 256 tokens per attempt.
    // With f = 4, j runs from 4 to 258.
    for (int32_t j = f; j <= f + 254; ++j) {
      if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
      bool all_finished = true;
      for (const Recording& r : rec) all_finished = all_finished && r.finished;
      // Running out of cache positions is not an error: unfinished rows keep their tokens, with
      // completed left unset.
      if (all_finished || j >= cap) return TRANSCRIBE_OK;
      if (!grow_step_window(j)) return TRANSCRIBE_ERR_GGUF_LOAD;
      for (int32_t b = 0; b < n; ++b) {
        const Recording& r = rec[static_cast<size_t>(b)];
        // A finished row still has to be computed with the others, so it gets the end token; its
        // logits are no longer read.
        token_in[static_cast<size_t>(b)] = r.finished ? req.eot : r.last;
      }
      if (transcribe_status st = step_compute(j); st != TRANSCRIBE_OK) return st;
      read_logits();
      for (int32_t b = 0; b < n; ++b) {
        if (!rec[static_cast<size_t>(b)].finished) select(b, false, temperature);
      }
    }
    return TRANSCRIBE_OK;
  }

  // The request every batched recording shares. Within one window there is no previous
  // text, so conditioning needs no start-of-previous token unless a prompt is given.
  bool prepare_request(const transcribe_whisper_run_ext& ext) {
    const RequestModel request_model = model.request_model();
    RequestParams request_params = request_params_of(params);
    const bool has_prompt = (ext.prompt_tokens != nullptr && ext.n_prompt_tokens != 0) ||
                            (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0');
    const int32_t sop =
        hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : model.tokenizer.piece_to_id("<|startofprev|>");
    // Changes go into a copy, so the caller's extension stays as it was. The copy must live until
    // both prepare calls below have returned, because request_params points at it.
    transcribe_whisper_run_ext relaxed = ext;
    if (sop < 0 && !has_prompt) {
      relaxed.condition_on_prev_tokens = 0;
      relaxed.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT;
      request_params.ext = &relaxed;
      request_params.present = true;
    }
    bool ok = prepare_request_head(request_model, request_params, req) == TRANSCRIBE_OK &&
              prepare_request_tail(request_model, request_params, req) == TRANSCRIBE_OK;
    // An id outside the vocabulary makes the function return false, and the caller then sends the
    // whole batch through the serial path.
    for (int32_t id : req.prompt_tokens) ok = ok && id >= 0 && id < hp.vocab_size;
    if (ok) rules = token_rules_for(hp, req);
    return ok;
  }

  // Invalid recordings fail on their own, longer ones go the long-form way.
  void plan_recordings(const float* const* samples, const int32_t* counts) {
    rec.resize(static_cast<size_t>(n));
    for (int32_t j = 0; j < n; ++j) {
      Recording& r = rec[static_cast<size_t>(j)];
      if (samples[j] == nullptr || counts[j] < 1) {
        r.result = empty_result(TRANSCRIBE_ERR_INVALID_ARGUMENT);
        r.done = true;
      } else if (counts[j] > N) {
        r.serial = true;
      } else {
        r.batched = true;
      }
    }
  }

  // The batched recordings' mels, one window each, computed in parallel.
  void compute_mels(const float* const* samples, const int32_t* counts) {
    const int32_t n_mels = hp.num_mel_bins;
    const int64_t t0 = ggml_time_us();
    const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
    // Each worker writes only to its own Recording, so no lock is needed. A failed mel just clears
    // batched and does not stop the other recordings.
    parallel_for(n, threads, [&](int j) {
      Recording& r = rec[static_cast<size_t>(j)];
      if (!r.batched) return true;
      // Shorter audio is padded with zeros to the full window, so all mels cover the same span.
      std::vector<float> audio(static_cast<size_t>(N), 0.0f);
      std::memcpy(audio.data(), samples[j], static_cast<size_t>(std::min(N, counts[j])) * sizeof(float));
      std::vector<float> features;
      int bands = 0, frames = 0;
      if (model.frontend->compute(audio.data(), audio.size(), features, bands, frames, 1) != TRANSCRIBE_OK ||
          bands != n_mels || frames < 1) {
        r.batched = false;
        return true;
      }
      mel_to_frame_major(features, n_mels, frames, r.mel);
      // In frame-major order the resize adds or drops whole frames at the end and leaves the
      // others in place; a band-major matrix would be scrambled.
      r.mel.resize(static_cast<size_t>(F) * n_mels, 0.0f);
      return true;
    });
    mel_us = ggml_time_us() - t0;
    // What is neither done, serial nor batched at this point is a recording whose mel failed.
    for (Recording& r : rec) {
      if (!r.done && !r.serial && !r.batched) r.serial = true;
    }
  }

  // Encodes each batched recording in turn, keeps its encoder output on the host and
  // builds its decoder prefix (detecting its language when the request leaves it open).
  transcribe_status encode_recordings() {
    for (int32_t j = 0; j < n; ++j) {
      Recording& r = rec[static_cast<size_t>(j)];
      if (!r.batched) continue;
      if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
      const int64_t t0 = ggml_time_us();
      int32_t T = 0;
      // The encoder output lands in the session, where the next recording's encoding replaces it,
      // hence the host copy below.
      const transcribe_status st = whisper_encode(s, model, r.mel.data(), hp.num_mel_bins, F, false, T);
      enc_us += ggml_time_us() - t0;
      if (st != TRANSCRIBE_OK || T < 1) {
        r.batched = false;
        r.serial = true;
        continue;
      }
      r.T = T;
      r.enc_host.resize(static_cast<size_t>(hp.dec_d_model) * T);
      ggml_backend_tensor_get(s.enc_out.tensor, r.enc_host.data(), 0, r.enc_host.size() * sizeof(float));
      // Taken before the language check, so a recording that then drops out can still raise T_max.
      // That only adds masked frames for the rest.
      T_max = std::max(T_max, T);
      // A copy per recording, so a detected language does not carry over to the next one.
      WhisperRequest own = req;
      if (req.multilingual && req.language_token < 0 && !model.language_token_ids.empty()) {
        if (detect_language(s, model, r.enc_host.data(), T, own.language_token, r.language) != TRANSCRIBE_OK)
          return TRANSCRIBE_ERR_GGUF_LOAD;
      }
      // Detection can succeed without choosing a language; no prefix can be built then, and the
      // long-form run takes the recording.
      if (req.multilingual && own.language_token < 0) {
        r.batched = false;
        r.serial = true;
        continue;
      }
      r.prefix = decoder_prefix(own, {}, true, false);
    }
    for (const Recording& r : rec) batched_count += r.batched ? 1 : 0;
    return TRANSCRIBE_OK;
  }

  // The recordings left to the long-form run, one by one.
  transcribe_status serial_pass(const float* const* samples, const int32_t* counts, bool poll_abort) {
    for (int32_t j = 0; j < n; ++j) {
      Recording& r = rec[static_cast<size_t>(j)];
      if (r.done || !r.serial) continue;
      if (poll_abort && abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
      r.result = run_one(s, samples[j], counts[j], params);
      r.done = true;
    }
    return TRANSCRIBE_OK;
  }

  // Pushes in input order, however each recording was decoded. The results are moved out, so this
  // must be the last step.
  transcribe_status push_all() {
    for (Recording& r : rec) utterance_results_push_back(&s, std::move(r.result));
    return TRANSCRIBE_OK;
  }

  // The batched cache sized for the prefix plus a window of steps, then the cross rows
  // of every batched recording filled from their encoder outputs.
  transcribe_status fill_batched_cache() {
    f = static_cast<int32_t>(rec_first_batched().prefix.tokens.size());
    // Doubles from 256 until the prefix and 256 further tokens fit, then clips to the decoder
    // context. For f = 4, 260 positions are needed, so capacity becomes 512, and a context of 448
    // makes cap 448.
    int32_t capacity = 256;
    while (capacity < f + 256) capacity *= 2;
    cap = std::min(capacity, hp.max_target_positions);
    // At least one position must remain after the prefix for decoding.
    if (f >= cap) {
      log_printf(TRANSCRIBE_LOG_ERROR, "whisper run_batch: prefix length %d exceeds decoder context %d", f,
                 cap);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const int kv_type = kv_type_for(s, model);
    WhisperKvCache& cache = s.kv_cache;
    // The tensors have fixed shapes, so a cache left by an earlier run is reused only if batch
    // size, encoder length and context all match; otherwise it is freed and allocated anew below.
    if (cache.ctx != nullptr && (cache.n_batch != n || cache.T != T_max || cache.n_ctx != cap))
      kv_cache_free(cache);
    if (cache.ctx == nullptr) {
      if (!kv_cache_init_batched(cache, model.selection.primary, cap, T_max, hp.dec_d_model, hp.dec_n_layers,
                                 n, kv_type)) {
        log_printf(TRANSCRIBE_LOG_ERROR, "whisper run_batch: kv_cache_init_batched failed");
        return TRANSCRIBE_ERR_BACKEND;
      }
    } else {
      ggml_backend_buffer_clear(cache.buffer, 0);
      cache.n_past = cache.n_past_copy = 0;
      cache.cross_ready = false;
    }

    if (!recreate_compute_ctx(s, 16 * kMiB) || !ensure_scheduler(s, model)) return TRANSCRIBE_ERR_GGUF_LOAD;
    WhisperDecoderGraph cross = build_cross_kv_graph_batched(s.graph_ctx, model.weights, hp, cache, T_max, n);
    if (cross.graph == nullptr || !schedule_graph(s, cross.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Each recording gets a block of T_max frames. Shorter outputs leave zeros at the end of
    // theirs, and rows that are not batched are all zeros; cross_mask keeps those padding frames
    // out of attention for the batched rows.
    const size_t block = static_cast<size_t>(T_max) * hp.dec_d_model;
    std::vector<float> enc(block * static_cast<size_t>(n), 0.0f);
    for (int32_t j = 0; j < n; ++j) {
      const Recording& r = rec[static_cast<size_t>(j)];
      if (r.batched)
        std::copy(r.enc_host.begin(), r.enc_host.end(), enc.begin() + static_cast<std::ptrdiff_t>(block * j));
    }
    ggml_backend_tensor_set(cross.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, cross.graph) != GGML_STATUS_SUCCESS)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    // Set only after the compute succeeded, so a failure never leaves the cache marked as filled.
    cache.cross_ready = true;
    return TRANSCRIBE_OK;
  }

  // Masks, host inputs and the first step graph; each recording's sampler seeded.
  transcribe_status prepare_steps() {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    cross_mask.assign(static_cast<size_t>(T_max) * n, neg_inf);
    for (int32_t j = 0; j < n; ++j) {
      const Recording& r = rec[static_cast<size_t>(j)];
      // A row that is not batched keeps one open frame: softmax over a row of nothing but minus
      // infinity gives NaN.
      const int32_t open = r.batched ? std::min(r.T, T_max) : 1;
      for (int32_t t = 0; t < open; ++t) cross_mask[static_cast<size_t>(j) * T_max + t] = zero;
    }
    // For a small context the window starts at the largest power of two within cap, for example 32
    // when cap is 48.
    w = 64;
    if (cap < 64) {
      w = 1;
      while (w * 2 <= cap) w *= 2;
    }
    self_mask.assign(static_cast<size_t>(w) * n, neg_inf);
    token_in.assign(static_cast<size_t>(n), 0);
    pos_in.assign(static_cast<size_t>(n), 0);
    row_in.assign(static_cast<size_t>(n), 0);
    logits.assign(static_cast<size_t>(hp.vocab_size) * n, 0.0f);
    // Must follow the cross mask, which the rebuild uploads, and the cache, whose tensors the
    // graph refers to.
    if (!rebuild_step_graph(w)) return TRANSCRIBE_ERR_GGUF_LOAD;
    for (int32_t j = 0; j < n; ++j) {
      // Reproducible by default: a fixed base seed when the caller leaves it to the run.
      const uint32_t base = req.ext.seed != 0 ? req.ext.seed : 0x5733B17Eu;
      // Adding the index gives each recording its own random sequence. It is seeded once, so a
      // later attempt continues the sequence instead of repeating the earlier draws.
      rec[static_cast<size_t>(j)].rng.seed(base + static_cast<uint32_t>(j));
    }
    return TRANSCRIBE_OK;
  }

  // Attempts at rising temperatures for the recordings not yet accepted; the last
  // attempt of a recording that never was is kept.
  transcribe_status decode_all() {
    const FallbackThresholds limits{req.ext.compression_ratio_limit, req.ext.avg_logprob_limit,
                                    req.ext.nospeech_prob_limit};
    const int64_t t0 = ggml_time_us();
    for (size_t k = 0; k < req.temperatures.size(); ++k) {
      bool pending = false;
      for (const Recording& r : rec) pending = pending || (r.batched && !r.done_for_batch);
      if (!pending) break;
      if (transcribe_status st = decode_attempt(req.temperatures[k], static_cast<int>(k));
          st != TRANSCRIBE_OK)
        return st;
      for (int32_t j = 0; j < n; ++j) {
        Recording& r = rec[static_cast<size_t>(j)];
        if (!r.batched || r.done_for_batch) continue;
        const FallbackDecision d = judge_attempt(r.attempt, req.eot, hp.vocab_size, r.nospeech, limits);
        // Overwritten after each attempt, so when none is accepted the last one is what remains.
        r.kept_tokens = r.attempt.tokens;
        r.kept_text = r.attempt.text_tokens;
        r.kept_completed = r.attempt.completed;
        // Silence is tested before acceptance and finishes the recording with no tokens, whatever
        // the attempt decoded.
        if (d.silent) {
          finish_utterance(j, {}, {});
        } else if (d.accepted) {
          finish_utterance(j, r.kept_tokens, r.kept_text);
        }
      }
    }
    for (int32_t j = 0; j < n; ++j) {
      Recording& r = rec[static_cast<size_t>(j)];
      if (r.batched && !r.done_for_batch) finish_utterance(j, r.kept_tokens, r.kept_text);
    }
    dec_us = ggml_time_us() - t0;
    // The decoding time is known only now, after the results were built. It is divided evenly
    // among the batched recordings; those handed to the long-form run get no share written here.
    for (Recording& r : rec) {
      if (r.batched && r.done && !r.serial) r.result.decode_us = dec_us / std::max(batched_count, 1);
    }
    return TRANSCRIBE_OK;
  }

  // The batched and serial counts can overlap: if 4 of 4 recordings were batched and one was then
  // handed over, it prints batched=4 serial=1.
  void report() const {
    int32_t serial_count = 0;
    for (const Recording& r : rec) serial_count += r.serial ? 1 : 0;
    log_printf(
        TRANSCRIBE_LOG_DEBUG,
        "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap "
        "%d) prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
        n, batched_count, serial_count, static_cast<int>(req.temperatures.size()), req.want_ts ? 1 : 0, T_max,
        w, cap, f, mel_us / 1000.0, enc_us / 1000.0, batched_count, dec_us / 1000.0);
  }

  // The fallback to the front element matters only when nothing is batched, and whisper_run_batch
  // returns before the callers run in that case. rec is not resized after planning, so the
  // reference stays valid.
  const Recording& rec_first_batched() const {
    for (const Recording& r : rec) {
      if (r.batched) return r;
    }
    return rec.front();
  }

  // Turns the chosen tokens into the recording's result, or hands the recording to serial_pass.
  // Either way done_for_batch is set, so it is called once per recording.
  void finish_utterance(int32_t j, const std::vector<int32_t>& tokens,
                        const std::vector<int32_t>& text_tokens) {
    Recording& r = rec[static_cast<size_t>(j)];
    const DecodeFn decode = [this](const int32_t* ids, int32_t count) { return model.decode(ids, count); };
    WindowSegments ws =
        assemble_window_segments(tokens, decode, 0, F, req.want_ts, req.ts_begin, hp.vocab_size);
    // With F = 3000, an advance of 2400 sends the recording to the long-form run, while 0 or 3000
    // keeps the batched result. Leaving done unset is what lets serial_pass pick it up.
    if (ws.seek_advance > 0 && ws.seek_advance < F) {
      // The window ended inside a segment: the recording may hold more speech than
      // one decoding covered, so the long-form run takes it.
      r.serial = true;
      r.done_for_batch = true;
      return;
    }
    UtteranceResult& out = r.result;
    out = UtteranceResult{};
    out.text = strip_ascii_blanks(model.decode(text_tokens.data(), static_cast<int32_t>(text_tokens.size())));
    // Without timestamps the whole text becomes a single segment whose times keep their defaults.
    if (!req.want_ts) {
      SegmentResult seg;
      seg.text = out.text;
      out.segments.push_back(std::move(seg));
    } else {
      append_segment_results(ws.segments, out.segments);
    }
    out.raw_text = render_raw_text(decode, tokens, req.ts_begin);
    out.language = r.language;
    out.timestamp_kind = req.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
    out.valid = true;
    out.status = TRANSCRIBE_OK;
    // Mel and encoding times were measured for the whole batch, so each result carries an equal
    // share, not its own cost.
    const int32_t count = std::max(batched_count, 1);
    out.frontend_us = mel_us / count;
    out.encode_us = enc_us / count;
    r.done = true;
    r.done_for_batch = true;
  }
};

}  // namespace

// Chooses between the serial and the batched path, then drives BatchRun through its stages. An
// error or abort in a batched stage returns before push_all, so none of this batch's results reach
// the session; a failure of one recording in the long-form run only sets that result's status.
transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples,
                                    const int32_t* counts, int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || counts == nullptr || n < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<WhisperSession&>(*session);
  const auto& model = static_cast<const WhisperModel&>(*session->model);
  if (model.selection.backends.empty() || !model.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const void* ext_ptr = params ? params->ext : nullptr;
  // The extension must pass this check before the cast below reads it as the whisper type. Without
  // one, the initialised defaults apply.
  if (transcribe_status st = transcribe_ext_check(ext_ptr, TRANSCRIBE_EXT_WHISPER_RUN, kRunExtSize);
      st != TRANSCRIBE_OK)
    return st;
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  if (ext_ptr != nullptr) ext = *static_cast<const transcribe_whisper_run_ext*>(ext_ptr);
  const int32_t timestamps = params ? params->timestamps : 0;

  // Cases left to the long-form run, among them a single recording, word timestamps and active
  // debug dumps. They are sorted out before BatchRun allocates anything.
  if (n == 1 || !s.dec_use_flash || !kind_decodes_batched(model.selection.primary_kind) ||
      debug_dump_enabled() || timestamps == TRANSCRIBE_TIMESTAMPS_WORD ||
      (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS &&
       (ext.condition_on_prev_tokens & 1) == 0)) {
    return run_batch_serial(s, samples, counts, n, params);
  }

  debug_dump_init();
  BatchRun run(s, model, params);
  const WhisperHParams& hp = model.hparams;
  run.n = n;
  run.F = hp.nb_max_frames >= 1 ? hp.nb_max_frames : 3000;
  run.N = hp.n_samples >= 1 ? hp.n_samples : 480000;
  if (!run.prepare_request(ext)) return run_batch_serial(s, samples, counts, n, params);
  run.plan_recordings(samples, counts);
  run.compute_mels(samples, counts);
  if (transcribe_status st = run.encode_recordings(); st != TRANSCRIBE_OK) return st;
  // With nothing to batch there is no prefix or encoder length to size the cache from, so what is
  // not yet done goes serial.
  if (run.batched_count == 0 || run.T_max < 1) {
    for (Recording& r : run.rec) {
      if (!r.done) r.serial = true;
    }
    run.serial_pass(samples, counts, false);
    return run.push_all();
  }
  if (transcribe_status st = run.fill_batched_cache(); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = run.prepare_steps(); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = run.decode_all(); st != TRANSCRIBE_OK) return st;
  // Must follow decode_all, which can add recordings whose window ended early.
  if (transcribe_status st = run.serial_pass(samples, counts, true); st != TRANSCRIBE_OK) return st;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) run.report();
  return run.push_all();
}

}  // namespace transcribe::whisper
