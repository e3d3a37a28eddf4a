// The encoder passes: one utterance for the run slot, every utterance of a batch in one
// graph for run_batch.
#include <algorithm>
#include <cmath>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/models/qwen3_asr/encoder.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/session.h"

namespace transcribe::qwen3_asr {
namespace {

// Both passes build in a context of this size. It holds tensor descriptors only, so a longer
// utterance changes the shapes in it but not the room they take.
constexpr size_t kEncoderContextMiB = 16;

// Logs and hands the status back, so that an error path is a single return statement.
transcribe_status fail(transcribe_status status, const char* message) {
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", message);
  return status;
}

// An F32 host array uploaded as F32, or converted when the tensor holds F16.
void upload_mask(ggml_tensor* t, const std::vector<float>& values) {
  // The builders make the mask F16 for flash attention and F32 otherwise, so the tensor's own type
  // picks the upload. Both values in use, 0 and minus infinity, survive the conversion to half
  // precision exactly.
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    return;
  }
  std::vector<ggml_fp16_t> half(values.size());
  ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
  ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
}

// Must run after the compute, since it reads tensor contents. The intermediate tensors may be
// null, such as block_last_out in an encoder of one block; the output may not, and encode_one has
// returned before this point if it is.
void dump_encoder(const QwenAsrEncoderGraph& g, int32_t n_blocks) {
  if (!debug_dump_enabled()) return;
  if (g.subsample_out != nullptr) dump_tensor("enc.subsample.out", g.subsample_out, "enc.subsample");
  if (g.pos_add_out != nullptr) dump_tensor("enc.pos_add.out", g.pos_add_out, "enc.pos_add");
  if (g.block0_out != nullptr) dump_tensor("enc.block.0.out", g.block0_out, "enc.block.0");
  if (g.block_last_out != nullptr) {
    const std::string name = "enc.block." + std::to_string(n_blocks - 1) + ".out";
    dump_tensor(name.c_str(), g.block_last_out, "enc.block.last");
  }
  if (g.ln_post_out != nullptr) dump_tensor("enc.ln_post.out", g.ln_post_out, "enc.ln_post");
  dump_tensor("enc.proj.out", g.output, "enc.proj");
}

}  // namespace

// Runs front end, plan, graph build, allocation, upload, compute and read-back in that order, with
// s.mel, s.graph_ctx and s.sched as working state. t_enc is set only after a successful compute,
// so it is 0 on every error return, while s.frontend_us may already hold the new time.
transcribe_status encode_one(QwenAsrSession& s, const QwenAsrModel& m, const float* samples,
                             int32_t n_samples, int32_t& t_enc, EncodeTimings& timings) {
  debug_dump_init();
  t_enc = 0;
  if (!m.frontend.has_value())
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
  const QwenAsrHParams& hp = m.hparams;
  const int64_t t_mel = ggml_time_us();
  int bins = 0, frames = 0;
  const transcribe_status st =
      m.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, bins, frames, s.n_threads);
  if (st != TRANSCRIBE_OK) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)",
               transcribe_status_string(st));
    return st;
  }
  s.frontend_us = ggml_time_us() - t_mel;
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {bins, frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                  "frontend.mel.norm");
  }

  const int64_t t_build = ggml_time_us();
  // Zero frames give a plan without chunks, which is refused here before any graph memory is
  // touched.
  const QwenAsrChunkPlan plan = make_chunk_plan(frames, hp);
  if (plan.n_chunks < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", frames);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The packed chunks must fill the encoder's input exactly.
  if (bins != hp.num_mel_bins) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: front end gave %d mel bins, the encoder reads %d", bins,
               hp.num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (new_compute_ctx(s, kEncoderContextMiB) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr run: ggml_init for compute_ctx failed");
  const QwenAsrEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, plan, s.encoder_use_flash);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, m))
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr run: ggml_backend_sched_new failed");
  // The attention mask alone has T x T entries, so memory grows faster than the audio length.
  // Asking before the allocation turns an oversized utterance into an ordinary error status.
  if (!graph_fits_memory(s.sched, g.graph, "qwen3_asr run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory.");

  // Must match the element count of mel_in, which is shaped from hp.num_mel_bins; the bins check
  // above makes the two agree. With 100 frames per chunk, 128 bins and 3 chunks it is 38400
  // floats.
  std::vector<float> packed(static_cast<size_t>(plan.chunk_frames) * static_cast<size_t>(bins) *
                            static_cast<size_t>(plan.n_chunks));
  pack_mel_chunks(s.mel.data(), bins, frames, plan, packed.data());
  // Uploads have to follow allocate_graph: until then the input tensors are descriptors without
  // storage.
  ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
  // One chunk's worth of positions is enough, because the graph adds the same table to each chunk.
  const std::vector<float> pos = sinusoid_positions(hp.enc_d_model, plan.tokens_per_chunk, 10000.0);
  ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
  // All zeros is right here because the graph cuts the padding tokens off before the first block,
  // which leaves only real tokens to attend to.
  upload_mask(g.attn_mask_in, full_attention_mask(plan));
  timings.build_us = ggml_time_us() - t_build;

  const int64_t t_compute = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = ggml_time_us() - t_compute;
  dump_encoder(g, static_cast<int32_t>(m.weights.enc_blocks.size()));

  const int64_t t_d2h = ggml_time_us();
  // The row count comes from the output tensor, whose second dimension is the plan's valid_tokens.
  // The buffer is resized before its pointer is taken for the read.
  t_enc = static_cast<int32_t>(g.output->ne[1]);
  s.enc_out.resize(static_cast<size_t>(hp.output_dim) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  timings.d2h_us = ggml_time_us() - t_d2h;
  timings.d2h_floats = s.enc_out.size();
  return TRANSCRIBE_OK;
}

// Utterance u keeps slot u in every array and tensor, even when it turns out invalid, so no index
// mapping is needed. A bad utterance only loses its valid flag; an error status means that the
// shared graph failed for all of them.
transcribe_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* samples,
                                     const int32_t* n_samples, int32_t n, std::vector<uint8_t>& valid,
                                     std::vector<std::vector<float>>& embeddings, std::vector<int32_t>& t_enc,
                                     int64_t& mel_us, int64_t& encode_us) {
  const QwenAsrHParams& hp = m.hparams;
  const size_t count = static_cast<size_t>(n);
  std::vector<std::vector<float>> mels(count);
  std::vector<int32_t> frames(count, 0);
  // One byte per flag lets the worker threads below set neighbouring flags without a data race,
  // which a std::vector<bool> would not.
  valid.assign(count, 0);
  embeddings.assign(count, {});
  t_enc.assign(count, 0);

  const int threads = s.n_threads >= 1 ? s.n_threads : resolve_n_threads(8);
  const int64_t t_mel = ggml_time_us();
  // Each task writes only to elements of its own index. A failure is recorded by leaving valid[u]
  // at 0, and the task still returns true.
  parallel_for(n, threads, [&](int i) {
    const size_t u = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    int bins = 0, f = 0;
    // The threads are spent across utterances, so each front-end call gets just one.
    if (m.frontend->compute(samples[i], static_cast<size_t>(n_samples[i]), mels[u], bins, f, 1) !=
        TRANSCRIBE_OK)
      return true;
    if (bins != hp.num_mel_bins) return true;
    frames[u] = f;
    valid[u] = 1;
    return true;
  });
  mel_us += ggml_time_us() - t_mel;

  std::vector<QwenAsrChunkPlan> plans(count);
  int32_t n_chunks_max = 0;
  bool any = false;
  for (size_t u = 0; u < count; ++u) {
    if (valid[u] == 0) continue;
    plans[u] = make_chunk_plan(frames[u], hp);
    if (plans[u].n_chunks <= 0) {
      valid[u] = 0;
      continue;
    }
    // Taken from the plan before the graph exists, because the mask and the read-back both need
    // the count of real tokens per utterance.
    t_enc[u] = plans[u].valid_tokens;
    n_chunks_max = std::max(n_chunks_max, plans[u].n_chunks);
    any = true;
  }
  // A batch with nothing to encode is not an error: the caller sees it from the valid flags, which
  // are all 0.
  if (!any) return TRANSCRIBE_OK;
  n_chunks_max = std::max(n_chunks_max, 1);

  if (new_compute_ctx(s, kEncoderContextMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The graph is sized for all n slots and for the longest utterance's chunks.
  const QwenAsrEncoderGraphBatched g =
      build_encoder_graph_batched(s.graph_ctx, m.weights, hp, n_chunks_max, n, s.encoder_use_flash);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, m) || !allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;

  const size_t chunk_values = static_cast<size_t>(2 * hp.n_window) * static_cast<size_t>(hp.num_mel_bins);
  const size_t slot_values = chunk_values * static_cast<size_t>(n_chunks_max);
  // The zero fill covers the slots of invalid utterances and the chunks past the end of shorter
  // ones, since pack_mel_chunks writes only the chunks of its own plan. With 12800 values per
  // chunk and 3 chunks per slot, utterance 1 starts at float 38400.
  std::vector<float> mel_in(slot_values * count, 0.0f);
  for (size_t u = 0; u < count; ++u)
    if (valid[u] != 0)
      pack_mel_chunks(mels[u].data(), hp.num_mel_bins, frames[u], plans[u], mel_in.data() + u * slot_values);
  ggml_backend_tensor_set(g.mel_in, mel_in.data(), 0, mel_in.size() * sizeof(float));
  const std::vector<float> pos = sinusoid_positions(hp.enc_d_model, g.tokens_per_chunk, 10000.0);
  ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));

  // Each utterance's queries see its own tokens only; an invalid one sees key 0, so that no
  // row is closed everywhere.
  const size_t Tu = static_cast<size_t>(g.tokens_per_utterance);
  // Starts fully closed. Only an utterance's last chunk can be short, so its real tokens are a
  // prefix of its Tu tokens and one run of zeros per row opens them.
  std::vector<float> mask(Tu * Tu * count, -INFINITY);
  for (size_t u = 0; u < count; ++u) {
    const size_t open = valid[u] != 0 ? static_cast<size_t>(std::max(1, t_enc[u])) : 1;
    // Padding queries get open keys too: a softmax over a row of nothing but minus infinity gives
    // NaN. With Tu = 39 and 33 real tokens, row r of utterance 1 starts at (39 + r) * 39 and has
    // 33 open keys followed by 6 closed ones.
    for (size_t r = 0; r < Tu; ++r)
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>((u * Tu + r) * Tu), open, 0.0f);
  }
  upload_mask(g.attn_mask_in, mask);

  const int64_t t_encode = ggml_time_us();
  if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  encode_us += ggml_time_us() - t_encode;

  const size_t O = static_cast<size_t>(hp.output_dim);
  for (size_t u = 0; u < count; ++u) {
    if (valid[u] == 0) continue;
    embeddings[u].resize(O * static_cast<size_t>(t_enc[u]));
    // Slot u starts O * Tu floats after the one before it. Only the first t_enc[u] rows are read;
    // the padding rows behind them carry no audio.
    ggml_backend_tensor_get(g.output, embeddings[u].data(), u * O * Tu * sizeof(float),
                            embeddings[u].size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
