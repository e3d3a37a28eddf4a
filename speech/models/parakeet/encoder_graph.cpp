/*
 * Turns a mel input into a ggml graph for the conformer encoder and supplies the host-side numbers
 * that graph needs. The build runs in data order: pre-encode, scaling, frame selection, speaker
 * kernels, then the layers and the prompt MLP, recording each input and tap in the returned
 * struct. The frame count after frame selection sizes the position table, masks and prompt input,
 * so steps that change it must come before them. After allocation a caller fills the inputs, using
 * the table and mask functions with the sizes and center the build chose, computes, and may then
 * dump the recorded tensors.
 */
#include "speech/models/parakeet/encoder_graph.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "speech/core/block_support.h"
#include "speech/core/conformer.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::parakeet {
namespace {

// Node capacity of the graph; ggml aborts when an expansion exceeds it, so more layers or taps may
// need a larger value.
constexpr int kGraphNodes = 8192;

// The input flag makes ggml's allocator give the tensor storage of its own at the start of the
// graph. It has no contents until the caller writes them after allocation.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                       const char* name) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
  if (t == nullptr) return nullptr;
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

bool contains_metal(const char* backend_name) {
  return backend_name != nullptr &&
         (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
}

// Names and keeps the five taps of layer 0.
void tap_block0(void* user_data, const char* tap, ggml_tensor* t) {
  // user_data is the graph struct still under construction in the builder, so the callback is
  // valid only during that build.
  auto* g = static_cast<ParakeetEncoderGraph*>(user_data);
  static const char* const kTaps[5] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
  char name[64];
  std::snprintf(name, sizeof name, "enc.block.0.%s", tap);
  ggml_set_name(t, name);
  debug_keep_tensor(t);
  // The index in kTaps is the slot in block0_taps, and dump_encoder reads the slots in the same
  // order. A tap with another name is still named and kept, but gets no slot.
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(tap, kTaps[i]) == 0) g->block0_taps[i] = t;
  }
}

// The one-hot vector is joined to the features of each frame along dimension 0, giving D +
// num_prompts inputs. Both tensors must therefore agree in frames and batch, which is why the
// prompt is repeated for each frame.
ggml_tensor* prompt_mlp(ggml_context* ctx, const ParakeetWeights& w, ggml_tensor* x, ggml_tensor* one_hot) {
  ggml_tensor* joined = ggml_concat(ctx, x, one_hot, 0);
  ggml_tensor* h = ggml_relu(ctx, linear(ctx, joined, w.prompt_w0, w.prompt_b0, false));
  return linear(ctx, h, w.prompt_w2, w.prompt_b2, false);
}

}  // namespace

// A kv_type other than the F32 and F16 constants selects the automatic type. Attention style and
// masks keep their defaults here; the caller sets them afterwards.
ConformerConfig layer_config(const ParakeetHparams& hp, int kv_type, bool flash, bool direct_pw,
                             bool direct_dw) {
  ConformerConfig cfg;
  cfg.d_model = hp.d_model;
  cfg.n_heads = hp.n_heads;
  cfg.conv_kernel = hp.conv_kernel;
  cfg.kv_type = kv_type == kKvTypeF32   ? GGML_TYPE_F32
                : kv_type == kKvTypeF16 ? GGML_TYPE_F16
                                        : kConformerKvTypeAuto;
  cfg.use_flash = flash;
  cfg.direct_pw = direct_pw;
  cfg.direct_dw = direct_dw;
  cfg.att_left = hp.att_context_left;
  cfg.att_right = hp.att_context_right;
  cfg.conv_pad_left = hp.conv_context_left;
  cfg.conv_pad_right = hp.conv_context_right;
  cfg.conv_layer_norm = hp.conv_norm_type == ConvNormType::layer_norm;
  return cfg;
}

int kv_type_for_flash_setting(int32_t flash_attn) {
  if (flash_attn == TRANSCRIBE_FLASH_OFF) return kKvTypeF32;
  if (flash_attn == TRANSCRIBE_FLASH_ON) return kKvTypeF16;
  return kKvTypeAuto;
}

// Adds each layer 0 kernel's two-layer MLP to x as a residual. Kernels run in list order and each
// sees the sum left by the previous ones, so the order matters. Masking needs both masks; their
// [1, T] shape broadcasts over the features of a frame.
ggml_tensor* apply_speaker_kernels(ggml_context* ctx, ggml_tensor* x,
                                   const std::vector<SpeakerKernel>& kernels, bool apply,
                                   ggml_tensor* spk_mask, ggml_tensor* bg_mask) {
  if (!apply || kernels.empty()) return x;
  const bool masked = spk_mask != nullptr && bg_mask != nullptr;
  for (const SpeakerKernel& k : kernels) {
    if (k.layer != 0) continue;
    ggml_tensor* in = x;
    if (masked) {
      in = ggml_mul(ctx, x, k.background ? bg_mask : spk_mask);
    } else if (k.background) {
      // Without masks the background kernel sees an all-zero input: only its biases act.
      ggml_tensor* h = ggml_relu(ctx, k.b0);
      // With a zero input the first layer reduces to b0, so y is a single vector of D values that
      // ggml_add broadcasts over all frames.
      ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, k.w3, h), k.b3);
      x = ggml_add(ctx, x, y);
      continue;
    }
    ggml_tensor* h = ggml_relu(ctx, linear(ctx, in, k.w0, k.b0, false));
    x = ggml_add(ctx, x, linear(ctx, h, k.w3, k.b3, false));
  }
  return x;
}

// Success is signalled by a non-null graph field. Some failures return a struct that already holds
// inputs such as mel, so testing another field is not enough.
ParakeetEncoderGraph build_parakeet_encoder_graph(ggml_context* ctx, const ParakeetWeights& w,
                                                  const ParakeetHparams& hp, int32_t n_mel_frames,
                                                  int kv_type, const char* backend_name,
                                                  const EncoderWindow* window, int32_t batch,
                                                  const EncoderGraphOptions& options) {
  ParakeetEncoderGraph g;
  const int64_t B = std::max(batch, 1);
  const bool direct_pw = use_direct_conv_pw(backend_name != nullptr ? backend_name : "");
  const bool direct_dw = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  // Unlike the switch for the layers above, the value passed here depends on the backend: false
  // for a name containing Metal, true otherwise, including a null name.
  const bool direct_dw_pre =
      env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !contains_metal(backend_name));
  const bool causal = hp.att_context_style == AttContextStyle::chunked_limited;
  bool flash = true;
  bool unused = true;
  apply_flash_env(flash, unused);

  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
               static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  if (hp.subsampling_factor != 8) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return g;
  }
  // For example, 80 mel bins pass and 100 are rejected, since 100 leaves a remainder of 4.
  if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d",
               hp.num_mels, hp.subsampling_factor);
    return g;
  }
  g.mel = new_input(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B, "mel.in");
  if (g.mel == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate mel_in tensor");
    return g;
  }
  debug_keep_tensor(g.mel);

  const bool batch_masks = options.batch_masks && B >= 2;
  PreEncodeOptions pre;
  pre.direct_pw = direct_pw;
  pre.direct_dw_layers = direct_dw;
  pre.direct_dw_pre_encode = direct_dw_pre;
  pre.causal = causal;
  PreEncodeMasks masks;
  ggml_tensor* x = conformer_pre_encode(ctx, w.pre_encode, g.mel, pre, "enc.pre_encode", "parakeet",
                                        batch_masks ? &masks : nullptr);
  if (x == nullptr) return g;
  g.pre_masks[0] = masks.s1;
  g.pre_masks[1] = masks.s2;
  g.pre_masks[2] = masks.s3;
  g.pre_encode_out = x;
  debug_keep_tensor(x);
  const int64_t D = hp.d_model;

  if (hp.xscaling)
    x = tensor_set_name(ggml_scale(ctx, x, std::sqrt(static_cast<float>(D))), "enc.pre_encode.xscaled");

  // Speaker supervision handles one utterance only: the reshape to [D, T] below has no room for a
  // second batch entry.
  const bool supervised = options.speaker_supervision && B == 1;
  if (supervised && options.n_keep > 0) {
    // Holds the indices of the encoder frames to keep, each below the pre-encode frame count.
    // Gathering makes the sequence n_keep frames long.
    g.keep = new_input(ctx, GGML_TYPE_I32, options.n_keep, 1, 1, 1, "mt_keep.in");
    x = tensor_set_name(ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, D, x->ne[1]), g.keep),
                        "enc.pre_encode.mt_gathered");
    x = ggml_reshape_3d(ctx, x, D, x->ne[1], 1);
  }
  // Read after the gathering, so everything sized by T follows the kept frames and not the
  // pre-encode length.
  const int64_t T = x->ne[1];
  if (hp.has_spk_kernels()) {
    if (supervised) {
      g.spk_mask = new_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "spk_mask.in");
      g.bg_mask = new_input(ctx, GGML_TYPE_F32, 1, T, 1, 1, "bg_mask.in");
    }
    // Without supervision both masks are null: the kernels still run, speaker kernels on the full
    // input and background kernels through their biases.
    x = tensor_set_name(apply_speaker_kernels(ctx, x, w.speaker_kernels, true, g.spk_mask, g.bg_mask),
                        "enc.pre_encode.spk_injected");
  }

  const bool limited = hp.att_context_left >= 0 && hp.att_context_right >= 0;
  g.chunk_mask_used = hp.att_context_style == AttContextStyle::chunked_limited ||
                      (hp.att_context_style == AttContextStyle::chunked_limited_with_rc && window != nullptr);
  // Unlimited or chunk-masked attention needs every offset between two frames: T = 100 gives 199
  // rows with center 99, offsets 99 to -99. Limited attention needs only its own span: left and
  // right of 128 give 257 rows with center 128, whatever T is.
  const int64_t L =
      (g.chunk_mask_used || !limited) ? 2 * T - 1 : hp.att_context_left + hp.att_context_right + 1;
  g.pos_center = (!g.chunk_mask_used && limited) ? hp.att_context_left : static_cast<int32_t>((L - 1) / 2);
  g.pos_emb = new_input(ctx, GGML_TYPE_F32, D, L, 1, 1, "pos_emb.in");
  if (g.chunk_mask_used) g.chunk_mask = new_input(ctx, GGML_TYPE_F32, T, T, 1, 1, "attn.chunked_mask.in");
  // Created only when the window ends in padding; a window with all T frames valid needs no mask.
  if (window != nullptr && window->valid >= 0 && window->valid < T)
    g.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, T, 1, 1, 1, "conv.pad_mask.in");
  // The two masks hold the batch in different dimensions, the fourth for attention and the third
  // for the convolution, so their shapes are not interchangeable.
  if (batch_masks) {
    g.att_pad_mask = new_input(ctx, GGML_TYPE_F32, T, 1, 1, B, "attn.pad_mask.in");
    g.conv_pad_mask_batch = new_input(ctx, GGML_TYPE_F32, T, 1, B, 1, "conv.pad_mask.batch.in");
  }

  ConformerConfig cfg = layer_config(hp, kv_type, flash, direct_pw, direct_dw);
  cfg.att_style = g.chunk_mask_used ? 1 : 0;
  cfg.style_mask = g.chunk_mask;
  cfg.att_mask = g.att_pad_mask;
  cfg.conv_mask = g.conv_pad_mask != nullptr ? g.conv_pad_mask : g.conv_pad_mask_batch;

  BlockTap tap{tap_block0, &g};
  const int n_layers = static_cast<int>(w.layers.size());
  for (int l = 0; l < n_layers; ++l) {
    x = conformer_block(ctx, x, g.pos_emb, w.layers[l].block, cfg, l == 0 ? &tap : nullptr);
    if (x == nullptr) return ParakeetEncoderGraph{};
    g.layer_outputs.push_back(x);
    // Layer 0 is left out because its output is handled by tap_block0.
    if (l > 0 && debug_dump_enabled()) {
      // Every layer's output survives the computation, so that runs can be compared layer by layer.
      ggml_format_name(x, "enc.block.%d.out", l);
      debug_keep_tensor(x);
    }
    // With 24 layers this is index 12; dump_encoder repeats the same division to form the name.
    if (l == n_layers / 2) {
      g.mid_out = x;
      debug_keep_tensor(x);
    }
  }
  g.last_out = x;
  g.enc_final = tensor_set_name(x, "enc.final");
  debug_keep_tensor(x);
  g.output = x;

  if (hp.has_prompts()) {
    // With prompts enc_final is only an intermediate result, whose memory the allocator could
    // reuse for the MLP. The output flag keeps it readable after computing.
    ggml_set_output(g.enc_final);
    g.prompt_one_hot = new_input(ctx, GGML_TYPE_F32, hp.num_prompts, T, B, 1, "prompt.one_hot.in");
    if (g.prompt_one_hot == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet encoder: failed to allocate prompt.one_hot.in tensor");
      return ParakeetEncoderGraph{};
    }
    g.prompt_out = tensor_set_name(prompt_mlp(ctx, w, g.enc_final, g.prompt_one_hot), "enc.prompted");
    g.output = g.prompt_out;
  }
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet encoder: ggml_new_graph_custom failed");
    return ParakeetEncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.output);
  if (hp.has_prompts()) ggml_build_forward_expand(g.graph, g.enc_final);
  return g;
}

// For a built graph, rows is the second dimension of pos_emb and center is pos_center.
void fill_position_table(std::vector<float>& out, int32_t d_model, int32_t rows, int32_t center) {
  fill_rel_position_table(out, d_model, rows, center);
}

// Row q is the query frame and column k the key. With left = 4 and right = 1 chunks have 2 frames
// and reach back 2 chunks: q = 7 lies in chunk 3 and opens keys 2 to 7. The division rounds down,
// so left = 5 gives the same mask.
void fill_chunk_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t right) {
  out.assign(static_cast<size_t>(T) * T, 0.0f);
  // A model without right context has no chunks: it attends without limit.
  if (right < 0) return;
  const int32_t chunk = right + 1;
  const int32_t nl = left / chunk;
  for (int32_t q = 0; q < T; ++q) {
    const int32_t c = q / chunk;
    const int32_t lo = std::max(c - nl, 0) * chunk;
    const int32_t hi = (c + 1) * chunk;
    float* row = out.data() + static_cast<size_t>(q) * T;
    for (int32_t k = 0; k < T; ++k) row[k] = (k >= lo && k < hi) ? 0.0f : -INFINITY;
  }
}

// Unlike fill_chunk_mask, left counts frames exactly and right extends past the end of the chunk.
// With T = 8, left = 4, chunk = 2, right = 1 and valid = 7, frame 5 has chunk start 4 and opens
// keys 0 to 6; frame 6 opens 2 to 6, as key 7 is padding.
void build_window_mask(std::vector<float>& out, int32_t T, int32_t left, int32_t chunk, int32_t right,
                       int32_t valid) {
  out.assign(static_cast<size_t>(T) * T, -INFINITY);
  // A padded frame sees only itself: a row with every key closed would turn its softmax,
  // and through the convolution its neighbours, into NaN.
  for (int32_t i = std::max(valid, 0); i < T; ++i) out[static_cast<size_t>(i) * T + i] = 0.0f;
  if (chunk < 1) return;
  for (int32_t i = 0; i < T && i < valid; ++i) {
    const int32_t s = chunk * (i / chunk);
    const int32_t hi = std::min(s + chunk - 1 + right, T - 1);
    float* row = out.data() + static_cast<size_t>(i) * T;
    for (int32_t t = std::max(s - left, 0); t <= hi && t < valid; ++t) row[t] = 0.0f;
  }
}

namespace {

// Skips tensors the build did not create, such as the prompted output of a model without prompts.
void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

}  // namespace

// n_layers must equal the layer count of the build, because the names of the middle and last
// outputs are computed from it and not read from the tensors.
void dump_encoder(const ParakeetEncoderGraph& g, int n_layers) {
  static const char* const kTaps[5][2] = {{"enc.block.0.ff1", "encoder.block0.ff1"},
                                          {"enc.block.0.attn", "encoder.block0.attn"},
                                          {"enc.block.0.conv", "encoder.block0.conv"},
                                          {"enc.block.0.ff2", "encoder.block0.ff2"},
                                          {"enc.block.0.out", "encoder.block0.out"}};
  dump_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  for (int i = 0; i < 5; ++i) dump_if(kTaps[i][0], g.block0_taps[i], kTaps[i][1]);
  char name[64];
  std::snprintf(name, sizeof name, "enc.block.%d.out", n_layers / 2);
  dump_if(name, g.mid_out, "encoder.block.mid.out");
  std::snprintf(name, sizeof name, "enc.block.%d.out", n_layers - 1);
  dump_if(name, g.last_out, "encoder.block.last.out");
  dump_if("enc.final", g.enc_final, "encoder.final");
  dump_if("enc.prompted", g.prompt_out, "encoder.prompted");
}

// Relies on the build having kept every layer's output; otherwise the allocator may have reused
// that memory for later layers.
void dump_encoder_layers(const ParakeetEncoderGraph& g) {
  char name[64];
  for (size_t l = 0; l < g.layer_outputs.size(); ++l) {
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    dump_if(name, g.layer_outputs[l], "encoder.block.bisect");
  }
}

}  // namespace transcribe::parakeet
