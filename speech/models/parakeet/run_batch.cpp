// The batched run: features of all utterances in parallel, one zero-padded batch through
// one encoder graph (padding masks keep every utterance's frames equal to its own run),
// then each utterance decoded on its own into the session's batch results.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_graph.h"
#include "speech/models/parakeet/encoder_graph.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/run.h"
#include "speech/models/parakeet/run_batch.h"
#include "speech/models/parakeet/session.h"

namespace transcribe::parakeet {
namespace {

// The context holds only tensor and graph descriptors, since recreate_compute_ctx opens it with
// no_alloc. The size therefore bounds the number of graph nodes, not the length of the audio.
constexpr size_t kComputeCtxBytes = 4u * 1024 * 1024;

// One utterance's frontend output. Each worker fills only its own element, and run_batch_encode
// later moves `mel` out, so after packing only the counts are still usable.
struct Features {
  std::vector<float> mel;
  int n_mels = 0;
  int n_frames = 0;
};

// The fallback when at least one utterance fails in the frontend. A bad utterance gets its own
// error status and the rest still run, so the function returns OK even when some entries failed.
// Only an abort ends the loop early, and the results pushed before it stay in the session.
transcribe_status run_one_by_one(ParakeetSession& s, const ParakeetModel& model, const float* const* samples,
                                 const int32_t* n_samples, int32_t count,
                                 const transcribe_run_params* params) {
  for (int32_t i = 0; i < count; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // An entry is pushed for the bad input too, so the position of a result in the batch stays
    // equal to the position of its samples.
    if (samples[i] == nullptr || n_samples[i] <= 0) {
      UtteranceResult empty;
      empty.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      utterance_results_push_back(&s, std::move(empty));
      continue;
    }
    // The session's single-utterance results serve as scratch space here: they are cleared, filled
    // by the offline run, then snapshotted into the batch list. Without the clear, a failed run
    // could be snapshotted with the text of the utterance before it.
    session_clear_results(&s);
    const transcribe_status st = parakeet_run_offline(s, model, samples[i], n_samples[i], params);
    utterance_results_push_back(&s, snapshot_utterance_result(&s, st));
  }
  return TRANSCRIBE_OK;
}

// One row per utterance: 1 for the first min(length, width) entries, 0 after.
void fill_stage_mask(ggml_tensor* mask, const std::vector<int32_t>& lengths) {
  if (mask == nullptr) return;
  std::vector<int> as_int(lengths.begin(), lengths.end());
  // The width comes from the tensor itself because each subsampling stage has its own frame count.
  const int width = static_cast<int>(mask->ne[1]);
  fill_binary_length_mask(mask, as_int, width, static_cast<int>(lengths.size()));
}

// Packs the features, builds and allocates one graph for `count` utterances, uploads its inputs,
// computes it and hands each utterance's rows to parakeet_decode. Inputs are uploaded after
// allocate_graph because the tensors have no backend memory before it.
transcribe_status run_batch_encode(ParakeetSession& s, const ParakeetModel& model,
                                   std::vector<Features>& features, int32_t count,
                                   const transcribe_run_params* params, int64_t frontend_us) {
  const ParakeetHparams& hp = model.hparams;
  const bool causal = hp.att_context_style == AttContextStyle::chunked_limited;
  int n_mels_max = 0;
  int t_mel = 0;
  for (const Features& f : features) {
    n_mels_max = std::max(n_mels_max, f.n_mels);
    t_mel = std::max(t_mel, f.n_frames);
  }
  // Masks are needed only when lengths differ. Lengths 300 and 300 leave `padded` false and the
  // graph is built without batch masks; 300 and 250 set it, and the second utterance gets 50
  // frames of padding.
  bool padded = false;
  std::vector<std::vector<float>> mels;
  std::vector<int> lengths;
  for (Features& f : features) {
    padded = padded || f.n_frames != t_mel;
    mels.push_back(std::move(f.mel));
    lengths.push_back(f.n_frames);
  }
  pack_padded_batch(s.batch_mel, mels, lengths, n_mels_max, t_mel);

  if (!recreate_compute_ctx(s, kComputeCtxBytes)) return TRANSCRIBE_ERR_GGUF_LOAD;
  EncoderGraphOptions options;
  options.batch_masks = padded;
  ParakeetEncoderGraph g = build_parakeet_encoder_graph(s.graph_ctx, model.weights, hp, t_mel,
                                                        kv_type_for_flash_setting(s.flash_attn),
                                                        model.backend_name.c_str(), nullptr, count, options);
  if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, model)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!graph_fits_memory(s.sched, g.graph, "parakeet run_batch")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(g.mel, s.batch_mel.data(), 0, ggml_nbytes(g.mel));
  const int32_t d = static_cast<int32_t>(g.output->ne[0]);
  const int32_t t_enc = static_cast<int32_t>(g.output->ne[1]);
  if (d < 1 || t_enc < 1) return TRANSCRIBE_ERR_GGUF_LOAD;

  // Without padding each utterance owns all t_enc output frames, so this initial value is already
  // the final one.
  std::vector<int32_t> enc_len(static_cast<size_t>(count), t_enc);
  if (padded) {
    std::vector<std::vector<int32_t>> stages(3, std::vector<int32_t>(static_cast<size_t>(count)));
    for (int32_t i = 0; i < count; ++i) {
      int32_t n = lengths[i];
      // Each stage shortens the length left by the stage before it, so stages[k] holds the lengths
      // after k + 1 steps. The steps must follow the convolutions' own rounding, which depends on
      // `causal`, or the masks would end at the wrong frame.
      for (int k = 0; k < 3; ++k) {
        n = subsample_once(n, causal);
        stages[k][i] = n;
      }
      // The clamp keeps the later row counts inside the t_enc rows that the output tensor has per
      // utterance.
      enc_len[i] = std::min(n, t_enc);
    }
    const std::vector<int> as_int(enc_len.begin(), enc_len.end());
    fill_additive_length_mask(g.att_pad_mask, as_int, t_enc, count);
    fill_binary_length_mask(g.conv_pad_mask_batch, as_int, t_enc, count);
    for (int k = 0; k < 3; ++k) fill_stage_mask(g.pre_masks[k], stages[k]);
  }
  upload_position_inputs(s, model, g);
  if (g.prompt_one_hot != nullptr) {
    const char* language = params != nullptr ? params->language : nullptr;
    // The run parameters are shared, so one prompt id serves the whole batch and an unknown
    // language fails the batch as a whole.
    const int32_t p = prompt_id_for_language(hp, language);
    if (p < 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: language %s%s%s not in prompt dictionary",
                 language != nullptr ? "\"" : "", language != nullptr ? language : "<null>",
                 language != nullptr ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    const int32_t width = static_cast<int32_t>(g.prompt_one_hot->ne[0]);
    if (!build_prompt_one_hot(one_hot, width, t_enc, count, {p})) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", p, width);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.prompt_one_hot, one_hot.data(), 0, ggml_nbytes(g.prompt_one_hot));
  }

  const int64_t start = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t encode_us = ggml_time_us() - start;
  const bool dumping = debug_dump_enabled();
  if (dumping) {
    dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_encoder_layers(g);
  }
  // Utterances lie one after another, each with t_enc rows of d floats whatever its real length.
  // With d = 4 and t_enc = 10, utterance 2 starts at float 80.
  std::vector<float> enc(static_cast<size_t>(count) * t_enc * d);
  ggml_backend_tensor_get(g.output, enc.data(), 0, enc.size() * sizeof(float));
  if (dumping && hp.has_prompts()) {
    // The decoder's own dumps show the prompted output; these are the encoder's, before the prompt.
    std::vector<float> plain(enc.size());
    ggml_backend_tensor_get(g.enc_final, plain.data(), 0, plain.size() * sizeof(float));
    char name[48];
    for (int32_t i = 0; i < count; ++i) {
      std::snprintf(name, sizeof name, "dec.enc_out.b%d", i);
      // Only the valid rows are dumped; the padding rows after enc_len[i] are left out.
      const int64_t shape[2] = {enc_len[i], d};
      dump_host_f32(name, plain.data() + static_cast<size_t>(i) * d * t_enc,
                    static_cast<int64_t>(enc_len[i]) * d, shape, 2, "decoder.enc_out");
    }
  }
  const char* dump_name = hp.has_prompts() ? "dec.enc_out_prompted" : nullptr;
  // The stride between utterances is the padded size, while the decoder gets enc_len[index] as its
  // row count. Passing t_enc there would let it decode padding as if it were speech.
  return run_batch_collect(&s, count, enc.data(), static_cast<size_t>(d) * t_enc, encode_us, frontend_us,
                           [&](int index, const float* data) {
                             return parakeet_decode(s, model, params, data, enc_len[index], d, index,
                                                    dump_name);
                           });
}

}  // namespace

transcribe_status parakeet_run_batch(transcribe_session* session, const float* const* samples,
                                     const int32_t* n_samples, int32_t count,
                                     const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || count < 1 ||
      session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto& model = *static_cast<const ParakeetModel*>(session->model);
  if (model.selection.backends.empty() || !model.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<ParakeetSession*>(session);
  debug_dump_init();
  if (params != nullptr && params->diarize == TRANSCRIBE_TOGGLE_ON && model.diarizer != nullptr)
    log_printf(TRANSCRIBE_LOG_WARN,
               "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded "
               "single-speaker (use transcribe_run for multitalker)");

  const int64_t start = ggml_time_us();
  std::vector<Features> features(static_cast<size_t>(count));
  // Parallelism is across utterances, so each frontend call gets a single thread. Workers write to
  // distinct elements of `features`, which is sized beforehand and does not grow, so they need no
  // lock.
  const bool all = parallel_for(count, s.n_threads, [&](int i) {
    if (samples[i] == nullptr || n_samples[i] <= 0) return false;
    Features& f = features[i];
    const transcribe_status st = model.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), f.mel,
                                                         f.n_mels, f.n_frames, 1);
    return st == TRANSCRIBE_OK && f.n_frames > 0;
  });
  const int64_t frontend_us = ggml_time_us() - start;
  // One failure discards the features of the whole batch, and the fallback computes them again per
  // utterance. That path can report which utterance failed, which the single flag `all` cannot.
  if (!all) return run_one_by_one(s, model, samples, n_samples, count, params);
  return run_batch_encode(s, model, features, count, params, frontend_us);
}

}  // namespace transcribe::parakeet
