/*
 * Turns a GGUF file into a ready GigaAM model. Loading reads and checks the hyperparameters first,
 * because the expected shape of each tensor is derived from them, then binds and places the
 * weights, and last makes plain float copies of the head, window and filterbank for the code that
 * runs on the host. The head is either CTC or RNN-T; that choice, made once from the metadata,
 * decides which keys are required, which tensors are bound and which copies are made. A failed
 * step ends the load with its status.
 */
#include "speech/models/gigaam/model.h"

#include <cstdio>
#include <initializer_list>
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
#include "speech/core/model_tables.h"
#include "speech/core/weight_placement.h"
#include "speech/core/weights.h"

namespace transcribe::gigaam {
namespace {

constexpr const char* kFamily = "gigaam";

// Sizes the graph and the front-end rely on: odd kernels keep the lengths the masks and
// residuals expect, rotary pairs need an even head width, and the window must fit the FFT.
transcribe_status check_geometry(const GigaamHParams& h) {
  // The division by n_heads relies on gigaam_read_hparams having refused values below 1 already. A
  // head width of 768 / 16 = 48 passes, while 6 / 2 = 3 is refused because rotation works on
  // pairs.
  if (h.n_layers < 0 || h.d_model < 1 || h.d_ff < 1 || h.conv_kernel < 1 || h.conv_kernel % 2 == 0 ||
      h.subs_kernel_size < 1 || h.subs_kernel_size % 2 == 0 || (h.d_model / h.n_heads) % 2 != 0)
    return load_fail(
        "gigaam: encoder hparams invalid (n_layers=%d d_model=%d n_heads=%d d_ff=%d conv_kernel=%d "
        "subs_kernel_size=%d — kernels must be positive and odd, head width even)",
        h.n_layers, h.d_model, h.n_heads, h.d_ff, h.conv_kernel, h.subs_kernel_size);
  // Only the sizes of the selected head are tested; those of the other head were never read from
  // the file.
  if (h.head_is_ctc
          ? h.head_n_classes < 1
          : (h.pred_hidden < 1 || h.pred_n_layers < 1 || h.joint_hidden < 1 || h.joint_n_classes < 1))
    return load_fail("gigaam: head sizes must be positive");
  if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 || h.hop_length < 1 ||
      h.win_length > h.n_fft)
    return load_fail("gigaam: frontend dimensions invalid (num_mels=%d n_fft=%d win_length=%d hop_length=%d)",
                     h.num_mels, h.n_fft, h.win_length, h.hop_length);
  // The graph creates its input with num_mels channels and the first convolution is bound with
  // feat_in input channels, so the two must agree.
  if (h.feat_in != h.num_mels)
    return load_fail("gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", h.feat_in, h.num_mels);
  return TRANSCRIBE_OK;
}

// Float copy of a tensor for host code. A null tensor gives an empty vector, and a failed
// conversion is logged but not returned as a status. The length checks at the start of the
// decoders turn an empty copy into an error before it is used.
std::vector<float> host_copy(const ggml_tensor* t) {
  std::vector<float> out;
  if (t != nullptr && !tensor_to_host_f32(t, out))
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
               ggml_type_name(t->type));
  return out;
}

}  // namespace

// Reads the metadata into h and refuses settings that the rest of the code does not implement.
// Relations between values are tested as soon as both sides are known, and check_geometry judges
// the sizes at the end, when every field it looks at has been read.
transcribe_status gigaam_read_hparams(const gguf_context* g, GigaamHParams& h) {
  std::string head_kind;
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.gigaam.head_kind", kFamily, &head_kind));
  if (head_kind != "ctc" && head_kind != "rnnt")
    return load_fail("gigaam: unsupported stt.gigaam.head_kind=%s", head_kind.c_str());
  // Selects the branch below and later steers tensor binding, the host copies and the decoder, so
  // it has to be set before any of them runs.
  h.head_is_ctc = head_kind == "ctc";
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.n_layers", kFamily, h.n_layers));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.d_model", kFamily, h.d_model));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.n_heads", kFamily, h.n_heads));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.d_ff", kFamily, h.d_ff));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.conv_kernel", kFamily, h.conv_kernel));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.subsampling_factor", kFamily, h.subsampling_factor));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.subs_kernel_size", kFamily, h.subs_kernel_size));
  TRANSCRIBE_TRY(
      gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.pos_emb_max_len", kFamily, h.pos_emb_max_len));
  TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.encoder.feat_in", kFamily, h.feat_in));
  TRANSCRIBE_TRY(
      gguf_kv_require_str(g, "stt.gigaam.encoder.self_attention_model", kFamily, &h.self_attention_model));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.gigaam.encoder.conv_norm_type", kFamily, &h.conv_norm_type));
  // Testing n_heads first keeps the remainder from dividing by zero; check_geometry depends on
  // this test as well. The attention code cuts d_model into equal heads, so no remainder is
  // allowed.
  if (h.n_heads < 1 || h.d_model % h.n_heads != 0)
    return load_fail("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", h.d_model,
                     h.n_heads);
  // The encoder graph builds rotary attention only; another kind would load and then compute wrong
  // values.
  if (h.self_attention_model != "rotary")
    return load_fail("gigaam: unsupported self_attention_model=%s (expected rotary)",
                     h.self_attention_model.c_str());
  // The graph builder switches layer norm on for every convolution module, without consulting this
  // field again.
  if (h.conv_norm_type != "layer_norm")
    return load_fail("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", h.conv_norm_type.c_str());
  if (h.head_is_ctc) {
    TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.head.feat_in", kFamily, h.head_feat_in));
    TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.head.num_classes", kFamily, h.head_n_classes));
    // The CTC decoder multiplies encoder rows of d_model values directly with the head matrix.
    if (h.head_feat_in != h.d_model)
      return load_fail("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", h.head_feat_in, h.d_model);
  } else {
    TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.predictor.hidden", kFamily, h.pred_hidden));
    TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.predictor.n_layers", kFamily, h.pred_n_layers));
    TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.predictor.vocab", kFamily, h.pred_vocab));
    TRANSCRIBE_TRY(gguf_kv_require_int_clamped(g, "stt.gigaam.joint.hidden", kFamily, h.joint_hidden));
    TRANSCRIBE_TRY(
        gguf_kv_require_int_clamped(g, "stt.gigaam.joint.num_classes", kFamily, h.joint_n_classes));
    TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.gigaam.joint.activation", kFamily, &h.joint_activation));
    // The ids the joint emits are fed back as embedding row numbers, so both sides must cover the
    // same range; a smaller embedding would be read past its end.
    if (h.pred_vocab != h.joint_n_classes)
      return load_fail("gigaam: pred_vocab (%d) != joint_n_classes (%d)", h.pred_vocab, h.joint_n_classes);
  }
  TRANSCRIBE_TRY(read_frontend_geometry(FamilyKeys(g, kFamily), h, h.frontend_type, h.window, h.normalize));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.dither", kFamily, &h.dither));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.pre_emphasis", kFamily, &h.pre_emphasis));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.f_min", kFamily, &h.f_min));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.f_max", kFamily, &h.f_max));
  // The only optional key in this function: when it is absent, center is false.
  TRANSCRIBE_TRY(gguf_kv_opt_bool(g, "stt.frontend.center", kFamily, false, &h.center));
  TRANSCRIBE_TRY(gguf_kv_require_str(g, "stt.frontend.mel_norm", kFamily, &h.mel_norm));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.log_clamp_min", kFamily, &h.log_clamp_min));
  TRANSCRIBE_TRY(gguf_kv_require_f32(g, "stt.frontend.log_clamp_max", kFamily, &h.log_clamp_max));
  return check_geometry(h);
}

// Looks up all tensors the hyperparameters call for and checks type and shape. Shapes are in ggml
// order, fastest dimension first, so {d, ff} is a matrix taking d inputs to ff outputs; copied to
// the host, it reads as ff rows of d columns, the layout the decoders pass to BLAS. The LSTM lists
// are appended to, so w is expected to arrive with them empty.
transcribe_status gigaam_bind_tensors(ggml_context* ctx, const GigaamHParams& hp, GigaamTensors& w) {
  TensorLookup t{ctx, kFamily};
  const int64_t d = hp.d_model;
  const int64_t ff = hp.d_ff;
  // A real signal of n_fft samples has n_fft / 2 + 1 distinct bins, 201 for 400. gigaam_load
  // computes the front-end's n_bins by the same formula, and the two must stay equal.
  w.mel_filterbank = t.get("frontend.mel_filterbank", kF32Types, {hp.n_fft / 2 + 1, hp.num_mels});
  w.window = t.get("frontend.window", kF32Types, {hp.win_length});
  w.conv0_w = t.get("enc.pre_encode.conv.0.weight", kConvTypes, {hp.subs_kernel_size, hp.feat_in, d});
  w.conv0_b = t.get("enc.pre_encode.conv.0.bias", kF32Types, {d});
  w.conv2_w = t.get("enc.pre_encode.conv.2.weight", kConvTypes, {hp.subs_kernel_size, d, d});
  w.conv2_b = t.get("enc.pre_encode.conv.2.bias", kF32Types, {d});
  // Sized once before the loop, so the reference b stays valid. With zero layers the list is empty
  // and the graph consists of the subsampling alone.
  w.blocks.assign(static_cast<size_t>(hp.n_layers), {});
  for (int i = 0; i < hp.n_layers && t.ok; ++i) {
    ConformerLayerWeights& b = w.blocks[static_cast<size_t>(i)];
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // Every weight has its bias, as wide as the weight's last dimension.
    auto affine = [&](const char* name, TensorTypes types, std::initializer_list<int64_t> ne,
                      ggml_tensor*& weight, ggml_tensor*& bias) {
      weight = t.get(p + name + ".weight", types, ne);
      bias = t.get(p + name + ".bias", kF32Types, {*(ne.end() - 1)});
    };
    affine("norm_ff1", kF32Types, {d}, b.ff1_norm_w, b.ff1_norm_b);
    affine("ff1.linear1", kMatrixTypes, {d, ff}, b.ff1_w1, b.ff1_b1);
    affine("ff1.linear2", kMatrixTypes, {ff, d}, b.ff1_w2, b.ff1_b2);
    affine("norm_conv", kF32Types, {d}, b.conv_norm_w, b.conv_norm_b);
    // Here weight and bias are wider than the model: the last dimension is 2 * d, so the bias has
    // 2 * d values too.
    affine("conv.pointwise1", kConvTypes, {1, d, 2 * d}, b.pw1_w, b.pw1_b);
    // The middle dimension of 1 means that each of the d filters sees a single channel.
    affine("conv.depthwise", kConvTypes, {hp.conv_kernel, 1, d}, b.dw_w, b.dw_b);
    affine("conv.ln", kF32Types, {d}, b.conv_ln_w, b.conv_ln_b);
    affine("conv.pointwise2", kConvTypes, {1, d, d}, b.pw2_w, b.pw2_b);
    affine("norm_attn", kF32Types, {d}, b.att_norm_w, b.att_norm_b);
    affine("attn.linear_q", kMatrixTypes, {d, d}, b.q_w, b.q_b);
    affine("attn.linear_k", kMatrixTypes, {d, d}, b.k_w, b.k_b);
    affine("attn.linear_v", kMatrixTypes, {d, d}, b.v_w, b.v_b);
    affine("attn.linear_out", kMatrixTypes, {d, d}, b.out_w, b.out_b);
    affine("norm_ff2", kF32Types, {d}, b.ff2_norm_w, b.ff2_norm_b);
    affine("ff2.linear1", kMatrixTypes, {d, ff}, b.ff2_w1, b.ff2_b1);
    affine("ff2.linear2", kMatrixTypes, {ff, d}, b.ff2_w2, b.ff2_b2);
    affine("norm_out", kF32Types, {d}, b.final_norm_w, b.final_norm_b);
  }
  if (hp.head_is_ctc) {
    // Stored as a convolution of width 1, which is the same as a matrix: d * classes values,
    // exactly the count gigaam_ctc_decode tests for.
    w.ctc_w = t.get("head.ctc.weight", kConvTypes, {1, d, hp.head_n_classes});
    w.ctc_b = t.get("head.ctc.bias", kF32Types, {hp.head_n_classes});
    // A CTC model ends here, so its predictor and joint pointers are not looked up.
    return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t H = hp.pred_hidden;
  const int64_t J = hp.joint_hidden;
  // One row of H values per token id, so the row of an id starts at id * H in the host copy.
  w.pred_embed = t.get("pred.embed.weight", kMatrixTypes, {H, hp.pred_vocab});
  for (int j = 0; j < hp.pred_n_layers && t.ok; ++j) {
    const std::string p = "pred.lstm." + std::to_string(j) + ".";
    // The 4 * H outputs are the four gates stacked in the order gigaam_lstm_step takes them apart.
    // The three lists grow together, so one index addresses one layer in all of them.
    w.lstm_wx.push_back(t.get(p + "Wx", kMatrixTypes, {H, 4 * H}));
    w.lstm_wh.push_back(t.get(p + "Wh", kMatrixTypes, {H, 4 * H}));
    w.lstm_b.push_back(t.get(p + "bias", kF32Types, {4 * H}));
  }
  w.joint_enc_w = t.get("joint.enc.weight", kMatrixTypes, {d, J});
  w.joint_enc_b = t.get("joint.enc.bias", kF32Types, {J});
  w.joint_pred_w = t.get("joint.pred.weight", kMatrixTypes, {H, J});
  w.joint_pred_b = t.get("joint.pred.bias", kF32Types, {J});
  w.joint_out_w = t.get("joint.out.weight", kMatrixTypes, {J, hp.joint_n_classes});
  w.joint_out_b = t.get("joint.out.bias", kF32Types, {hp.joint_n_classes});
  // One test covers the whole run of lookups above, the loops included.
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

// Copies the head's weights into float vectors, converting other storage types where possible,
// because the decoders work with BLAS on the host and not in a ggml graph. It reads tensor data,
// so it may run only after the weights have been placed. Only the vectors of the model's own head
// are filled.
GigaamHostHead gigaam_prepare_host_head(const GigaamTensors& w, const GigaamHParams& hp) {
  GigaamHostHead h;
  if (hp.head_is_ctc) {
    h.ctc_w = host_copy(w.ctc_w);
    h.ctc_b = host_copy(w.ctc_b);
    return h;
  }
  h.embed = host_copy(w.pred_embed);
  for (size_t j = 0; j < w.lstm_wx.size(); ++j)
    h.lstm.push_back({host_copy(w.lstm_wx[j]), host_copy(w.lstm_wh[j]), host_copy(w.lstm_b[j])});
  h.joint_enc_w = host_copy(w.joint_enc_w);
  h.joint_enc_b = host_copy(w.joint_enc_b);
  h.joint_pred_w = host_copy(w.joint_pred_w);
  h.joint_pred_b = host_copy(w.joint_pred_b);
  h.joint_out_w = host_copy(w.joint_out_w);
  h.joint_out_b = host_copy(w.joint_out_b);
  return h;
}

// Loads a complete model. `out` is set to null at once, so a caller sees no stale pointer after a
// failure, and it receives the model only in the last step. Until then the model is owned locally,
// so an early return frees it.
transcribe_status gigaam_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                              transcribe_model** out) {
  if (meta == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t start = ggml_time_us();
  auto model = new_family_model<GigaamModel>(meta, "gigaam-v3-e2e-rnnt", TRANSCRIBE_TIMESTAMPS_TOKEN);
  model->capabilities.translate = 0;
  model->capabilities.max_audio_ms = 25000;

  TRANSCRIBE_TRY(read_tables_and_hparams(meta, *model, gigaam_read_hparams));
  model->capabilities.max_audio_ms = 25000;
  // A reference into the model, used by the binder and the front-end setup; it must not be read
  // once the model has been moved at the end.
  const GigaamHParams& hp = model->hparams;

  // The shapes to bind depend on hp, so this has to follow the metadata step. Binding happens in
  // the callback, once a context holding the tensors exists.
  TRANSCRIBE_TRY(place_family_weights(meta, params, kFamily, *model, [&](ggml_context* ctx) {
    return gigaam_bind_tensors(ctx, hp, model->tensors);
  }));

  // Needs the placed weights, whose data is converted here once so that decoding does not repeat
  // the work for each utterance.
  model->head = gigaam_prepare_host_head(model->tensors, hp);
  GigaamFrontend& fe = model->frontend;
  // The filterbank is stored with this many values per mel band, and the front-end uses n_bins as
  // its row stride.
  fe.n_bins = hp.n_fft / 2 + 1;
  fe.num_mels = hp.num_mels;
  fe.n_fft = hp.n_fft;
  fe.win_length = hp.win_length;
  fe.hop_length = hp.hop_length;
  // The front-end runs on the host and needs plain floats. gigaam_frontend_compute compares the
  // lengths of both vectors with the geometry above before it reads them.
  tensor_to_host_f32(model->tensors.window, fe.window);
  tensor_to_host_f32(model->tensors.mel_filterbank, fe.filterbank);

  return hand_out_model(std::move(model), start, out);
}

}  // namespace transcribe::gigaam
