/*
 * Loads a MedASR model from GGUF metadata and answers questions about its timing. Loading runs in
 * a fixed order: hyperparameters are read and checked, tensors are bound to shapes derived from
 * them, each block's batch norm is folded into a scale and a shift, and the mel front-end is set
 * up from the stored window and filterbank. Each stage relies on the checks of the one before, and
 * a failed stage ends the load with its status. The timing helpers work from the hyperparameters
 * alone and need no weights.
 */
#include "speech/models/medasr/model.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/family_model.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/host_copy.h"
#include "speech/core/log.h"
#include "speech/core/mel_setup.h"
#include "speech/core/model_tables.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::medasr {
namespace {

constexpr const char* kFamily = "medasr";
// Added to the variance before the square root, so a channel with zero variance does not divide by
// zero.
constexpr float kBatchNormEps = 1e-5f;

// Sizes the graph relies on: rotary pairs need an even head width, the first dense layer
// reads the front-end's bands, and every kernel and class count must be positive.
transcribe_status check_geometry(const MedAsrHParams& h) {
  // The head width test divides by n_heads, so n_heads must already be known to be positive;
  // medasr_read_hparams checks that first. A hidden size of 24 with 8 heads gives width 3 and is
  // refused. Zero layers are allowed, and medasr_load then skips the batch-norm step.
  if (h.n_layers < 0 || h.hidden < 1 || h.intermediate < 1 || h.conv_kernel < 1 || h.sub_kernel < 1 ||
      h.sub_channels < 1 || h.max_pos_emb < 0 || (h.hidden / h.n_heads) % 2 != 0)
    return load_fail(
        "medasr: encoder hparams invalid (n_layers=%d hidden=%d n_heads=%d intermediate=%d conv_kernel=%d "
        "sub_kernel=%d sub_channels=%d — sizes must be positive, head width even)",
        h.n_layers, h.hidden, h.n_heads, h.intermediate, h.conv_kernel, h.sub_kernel, h.sub_channels);
  // Zero is a valid blank id, unlike a vocabulary size of zero.
  if (h.vocab_size < 1 || h.blank_id < 0)
    return load_fail("medasr: ctc vocab_size (%d) and stt.medasr.ctc.blank_id (%d) invalid", h.vocab_size,
                     h.blank_id);
  // The graph's mel input is sized by num_mels, but the first dense weight is bound with
  // num_mel_bins; their product needs the two to be equal.
  if (h.num_mel_bins != h.num_mels)
    return load_fail("medasr: encoder num_mel_bins (%d) != frontend num_mels (%d)", h.num_mel_bins,
                     h.num_mels);
  return TRANSCRIBE_OK;
}

}  // namespace

// Milliseconds of audio per encoder frame: the hop times the total subsampling factor. A hop of
// 160 at 16000 Hz with two stride-2 layers gives 160 * 4 * 1000 / 16000 = 40. The 64-bit product
// comes before the division, so only the final result is rounded down. Returns 0 when the hop or
// the sample rate is not positive.
int64_t medasr_frame_ms(const MedAsrHParams& h) {
  if (h.hop_length <= 0 || h.sample_rate <= 0) return 0;
  // Used when the subsampling fields are not set; it equals two stride-2 layers, the only shape
  // medasr_read_hparams accepts.
  int64_t factor = 4;
  if (h.sub_stride > 0 && h.sub_n_layers > 0) {
    factor = 1;
    for (int i = 0; i < h.sub_n_layers; ++i) factor *= h.sub_stride;
  }
  return static_cast<int64_t>(h.hop_length) * factor * 1000 / h.sample_rate;
}

// The position limit counts encoder frames, so 512 positions of 40 ms allow 20480 ms. A negative
// limit counts as 0, which keeps the result non-negative for the unsigned field it is stored in.
int64_t medasr_max_audio_ms(const MedAsrHParams& h) {
  return medasr_frame_ms(h) * std::max(h.max_pos_emb, 0);
}

// Counts the frames left after two unpadded stride-2 convolutions, each giving (t - k) / 2 + 1, or
// 0 when the input is shorter than the kernel. With k = 5, 100 mel frames give 48 and then 22, and
// 13 is the shortest input that still yields a frame. The stride is written into the formula, so
// it must change together with the check in medasr_read_hparams. Callers need at least one frame
// before building the graph.
int medasr_encoder_frames(const MedAsrHParams& h, int t) {
  const int k = h.sub_kernel;
  const int t1 = t < k ? 0 : (t - k) / 2 + 1;
  return t1 < k ? 0 : (t1 - k) / 2 + 1;
}

// Every key is required: the first one that fails ends the read with its status and leaves h
// partly filled, so h is usable only after success.
transcribe_status medasr_read_hparams(const gguf_context* g, MedAsrHParams& h) {
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.n_layers", kFamily, h.n_layers));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.hidden", kFamily, h.hidden));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.n_heads", kFamily, h.n_heads));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.n_kv_heads", kFamily, h.n_kv_heads));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.head_dim", kFamily, h.head_dim));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.intermediate", kFamily, h.intermediate));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.medasr.encoder.hidden_act", kFamily, &h.hidden_act));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.conv_kernel", kFamily, h.conv_kernel));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.medasr.encoder.conv_residual_w0", kFamily, &h.conv_residual_w0));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.medasr.encoder.conv_residual_w1", kFamily, &h.conv_residual_w1));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.medasr.encoder.ff_residual_w0", kFamily, &h.ff_residual_w0));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.medasr.encoder.ff_residual_w1", kFamily, &h.ff_residual_w1));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.medasr.encoder.layer_norm_eps", kFamily, &h.layer_norm_eps));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.max_pos_emb", kFamily, h.max_pos_emb));
  TRANSCRIBE_TRY(
      gguf_kv_require_f32(g, "stt.medasr.encoder.batch_norm_momentum", kFamily, &h.batch_norm_momentum));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.medasr.encoder.rope_theta", kFamily, &h.rope_theta));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.medasr.encoder.rope_type", kFamily, &h.rope_type));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.num_mel_bins", kFamily, h.num_mel_bins));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.sub_kernel", kFamily, h.sub_kernel));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.sub_stride", kFamily, h.sub_stride));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.sub_channels", kFamily, h.sub_channels));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.encoder.sub_n_layers", kFamily, h.sub_n_layers));
  // Has to run before check_geometry, which divides by n_heads. Attention reshapes hidden into
  // equal heads, so a remainder cannot be represented.
  if (h.n_heads < 1 || h.hidden % h.n_heads != 0)
    return load_fail("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", h.hidden, h.n_heads);
  // The graph builds exactly two convolutions and medasr_encoder_frames assumes stride 2, so any
  // other shape would give wrong frame counts.
  if (h.sub_n_layers != 2 || h.sub_stride != 2)
    return load_fail(
        "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
        h.sub_n_layers, h.sub_stride);
  if (h.rope_type != "default")
    return load_fail("medasr: unsupported rope_type=%s (expected default)", h.rope_type.c_str());
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.ctc.vocab_size", kFamily, h.vocab_size));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.medasr.ctc.blank_id", kFamily, h.blank_id));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.type", kFamily, &h.frontend_type));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.frontend.sample_rate", kFamily, h.sample_rate));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.frontend.num_mels", kFamily, h.num_mels));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.frontend.n_fft", kFamily, h.n_fft));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.frontend.win_length", kFamily, h.win_length));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.frontend.hop_length", kFamily, h.hop_length));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.window", kFamily, &h.window));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.normalize", kFamily, &h.normalize));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.pad_mode", kFamily, &h.pad_mode));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.mel_norm", kFamily, &h.mel_norm));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.log_clamp_min", kFamily, &h.log_clamp_min));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.mel_lower_hz", kFamily, &h.mel_lower_hz));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.mel_upper_hz", kFamily, &h.mel_upper_hz));
  // Runs last because it compares encoder, CTC and front-end values with each other.
  return check_geometry(h);
}

// Binds handles by name, type and shape. The four batch-norm tensors of a block go to raw_bn
// instead of w, because the graph uses only the values fused from them. Shapes follow ggml's
// order, with the innermost dimension first, so a matrix is listed as {input, output}.
transcribe_status medasr_bind_tensors(ggml_context* ctx, const MedAsrHParams& hp, MedAsrTensors& w,
                                      std::vector<RawBatchNorm>& raw_bn) {
  TensorLookup t{ctx, kFamily};
  const int64_t d = hp.hidden;
  const int64_t ff = hp.intermediate;
  // A real FFT of n_fft points has n_fft / 2 + 1 bins: 512 gives 257. The mel index varies fastest
  // in this layout, which medasr_load turns around for the front-end.
  w.mel_filterbank = t.get("frontend.mel_filterbank", kF32Types, {hp.num_mels, hp.n_fft / 2 + 1});
  w.window = t.get("frontend.window", kF32Types, {hp.win_length});
  w.dense0_w = t.get("enc.subsampling.dense_0.weight", kMatrixTypes, {hp.num_mel_bins, d});
  w.dense0_b = t.get("enc.subsampling.dense_0.bias", kF32Types, {d});
  // Kernels are listed as {width, input channels, output channels}. The first convolution keeps
  // the hidden width and the second changes it to sub_channels, which dense_1 maps back to hidden.
  w.conv0_w = t.get("enc.subsampling.conv_0.weight", kConvTypes, {hp.sub_kernel, d, d});
  w.conv0_b = t.get("enc.subsampling.conv_0.bias", kF32Types, {d});
  w.conv1_w = t.get("enc.subsampling.conv_1.weight", kConvTypes, {hp.sub_kernel, d, hp.sub_channels});
  w.conv1_b = t.get("enc.subsampling.conv_1.bias", kF32Types, {hp.sub_channels});
  w.dense1_w = t.get("enc.subsampling.dense_1.weight", kMatrixTypes, {hp.sub_channels, d});
  w.dense1_b = t.get("enc.subsampling.dense_1.bias", kF32Types, {d});
  // The cast needs a non-negative layer count, which check_geometry has made sure of.
  w.blocks.assign(static_cast<size_t>(hp.n_layers), {});
  raw_bn.assign(static_cast<size_t>(hp.n_layers), {});
  for (int i = 0; i < hp.n_layers && t.ok; ++i) {
    MedAsrBlock& b = w.blocks[static_cast<size_t>(i)];
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    b.norm_ff1 = t.get(p + "norm_ff1.weight", kF32Types, {d});
    b.ff1_up = t.get(p + "ff1_up.weight", kMatrixTypes, {d, ff});
    b.ff1_down = t.get(p + "ff1_down.weight", kMatrixTypes, {ff, d});
    b.norm_attn = t.get(p + "norm_attn.weight", kF32Types, {d});
    b.attn_q = t.get(p + "attn_q.weight", kMatrixTypes, {d, d});
    b.attn_k = t.get(p + "attn_k.weight", kMatrixTypes, {d, d});
    b.attn_v = t.get(p + "attn_v.weight", kMatrixTypes, {d, d});
    b.attn_o = t.get(p + "attn_o.weight", kMatrixTypes, {d, d});
    b.norm_conv = t.get(p + "norm_conv.weight", kF32Types, {d});
    // This gives 2 * d channels while the second pointwise kernel takes d, so the convolution
    // module has to halve them in between.
    b.pw1 = t.get(p + "conv_pointwise1.weight", kConvTypes, {1, d, 2 * d});
    // Depthwise: each of the d filters sees one input channel.
    b.dw = t.get(p + "conv_depthwise.weight", kConvTypes, {hp.conv_kernel, 1, d});
    b.pw2 = t.get(p + "conv_pointwise2.weight", kConvTypes, {1, d, d});
    // The order weight, bias, mean, variance is a contract with fuse_batch_norm, which reads these
    // slots by index.
    RawBatchNorm& bn = raw_bn[static_cast<size_t>(i)];
    bn[0] = t.get(p + "conv_bn.weight", kF32Types, {d});
    bn[1] = t.get(p + "conv_bn.bias", kF32Types, {d});
    bn[2] = t.get(p + "conv_bn.running_mean", kF32Types, {d});
    bn[3] = t.get(p + "conv_bn.running_var", kF32Types, {d});
    b.norm_ff2 = t.get(p + "norm_ff2.weight", kF32Types, {d});
    b.ff2_up = t.get(p + "ff2_up.weight", kMatrixTypes, {d, ff});
    b.ff2_down = t.get(p + "ff2_down.weight", kMatrixTypes, {ff, d});
    b.norm_post = t.get(p + "norm_post.weight", kF32Types, {d});
  }
  w.out_norm = t.get("enc.out_norm.weight", kF32Types, {d});
  // A convolution of width 1 over time; the graph reshapes it into a plain matrix.
  w.ctc_w = t.get("ctc.proj.weight", kConvTypes, {1, d, hp.vocab_size});
  w.ctc_b = t.get("ctc.proj.bias", kF32Types, {hp.vocab_size});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Turns inference-time batch norm, weight * (x - mean) / sqrt(var + eps) + bias, into x * scale +
// shift for each channel, so the graph needs one multiply and one add. With weight 2, bias 1, mean
// 3 and variance 4, scale is about 1 and shift about -2; an input of 5 gives 3 either way. The
// results are host vectors, one per layer, that are later fed to the graph's inputs.
transcribe_status fuse_batch_norm(const MedAsrHParams& hp, std::vector<RawBatchNorm>& raw_bn,
                                  std::vector<std::vector<float>>& scale,
                                  std::vector<std::vector<float>>& shift) {
  // A model without layers is an error here, so callers skip the call in that case.
  if (hp.n_layers < 1 || hp.hidden < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
               raw_bn.size(), hp.n_layers);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  scale.assign(raw_bn.size(), {});
  shift.assign(raw_bn.size(), {});
  for (size_t i = 0; i < raw_bn.size(); ++i) {
    std::vector<float> v[4];
    for (size_t j = 0; j < 4; ++j) {
      // Covers an unbound handle, a failed copy to the host and a wrong length alike, so the
      // channel loop below can index all four vectors up to hidden.
      if (raw_bn[i][j] == nullptr || !tensor_to_host_f32(raw_bn[i][j], v[j]) ||
          v[j].size() != static_cast<size_t>(hp.hidden)) {
        log_printf(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %zu", i);
        return TRANSCRIBE_ERR_GGUF_LOAD;
      }
    }
    scale[i].resize(static_cast<size_t>(hp.hidden));
    shift[i].resize(static_cast<size_t>(hp.hidden));
    for (size_t c = 0; c < static_cast<size_t>(hp.hidden); ++c) {
      scale[i][c] = v[0][c] / std::sqrt(v[3][c] + kBatchNormEps);
      // Uses the scale just computed, so the two assignments must stay in this order.
      shift[i][c] = v[1][c] - v[2][c] * scale[i][c];
    }
  }
  // Only the list of handles is dropped, and only on success; the tensors belong to their ggml
  // context.
  raw_bn.clear();
  return TRANSCRIBE_OK;
}

// Builds the model in a local owner and moves it out in the last statement, so after the argument
// check any failure leaves *out null.
transcribe_status medasr_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                              transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = new_family_model<MedAsrModel>(meta, "medasr", TRANSCRIBE_TIMESTAMPS_TOKEN);
  model->capabilities.lang_detect = 0;
  model->capabilities.streaming = 0;

  // Must come first: the audio limit, the tensor shapes and the front-end setup below all read hp.
  TRANSCRIBE_TRY(read_tables_and_hparams(meta, *model, medasr_read_hparams));
  MedAsrHParams& hp = model->hparams;
  model->capabilities.max_audio_ms = static_cast<uint64_t>(medasr_max_audio_ms(hp));

  // Declared outside the callback because the handles collected while binding are needed again
  // once the weights are in place.
  std::vector<RawBatchNorm> raw_bn;
  TRANSCRIBE_TRY(place_family_weights(meta, params, kFamily, *model, [&](ggml_context* ctx) {
    return medasr_bind_tensors(ctx, hp, model->tensors, raw_bn);
  }));
  if (hp.n_layers > 0) {
    // Reads tensor values and not just shapes, so it has to wait until place_family_weights has
    // returned.
    TRANSCRIBE_TRY(fuse_batch_norm(hp, raw_bn, model->bn_scale, model->bn_shift));
  }

  // Takes the size settings from hp; the fields below are set by hand. Padding, window name and
  // normalization are constants here and do not follow the strings read into hp, so changing those
  // keys in a file does not change the front-end.
  MelFrontendConfig config = mel_config_geometry(hp);
  config.pre_emphasis = 0.0f;
  config.f_min = hp.mel_lower_hz;
  config.f_max = hp.mel_upper_hz;
  config.pad_mode = "none";
  config.window = "hann_symmetric";
  config.normalize = "none";
  config.log_clamp_min = hp.log_clamp_min;
  // The window samples come from the file's own tensor, bound with win_length values.
  tensor_to_host_f32(model->tensors.window, config.window_values);
  std::vector<float> stored;  // n_bins rows of num_mels values
  tensor_to_host_f32(model->tensors.mel_filterbank, stored);
  const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  const size_t mels = static_cast<size_t>(hp.num_mels);
  config.mel_filterbank.resize(stored.size());
  // Transposes from one row per frequency bin to one row per mel band. With 128 bands and 257
  // bins, band 2 of bin 3 moves from 3 * 128 + 2 = 386 to 2 * 257 + 3 = 517. The shape check at
  // binding ties the stored size to bins * mels.
  for (size_t k = 0; k < bins; ++k)
    for (size_t m = 0; m < mels; ++m) config.mel_filterbank[m * bins + k] = stored[k * mels + m];
  // The config is moved from here and must not be read afterwards. Construction reports problems
  // through valid() and error(), so the check has to follow directly.
  model->frontend.emplace(std::move(config));
  if (!model->frontend->valid()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr: %s", model->frontend->error().c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Passes on the start time taken at the top, so the time measured from it covers the whole load.
  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::medasr
