/*
 * Builds the contents of a tiny GGUF model from one TinyGraniteNar: metadata keys in write_keys,
 * tensor specs in tensors. Three part functions, for encoder, projector and decoder, push their
 * specs into a Builder, which numbers the seeded ones with a running counter. Both halves read the
 * same fields, so a shape changed on one side has to change on the other. Values of random tensors
 * are not made here but described by seed and scale; tensor_map fills them in, so that a reference
 * can calculate with the numbers of the model.
 */
#include "tests/speech/models/granite_nar/granite_nar_fixture.h"

#include <cmath>
#include <random>

#include "ggml.h"
#include "speech/core/unicode.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace granite_nar_test {
namespace {

using speech_test::GgufFixture;
using speech_test::seeded_floats;

// Collects tensor specs in the order of the calls. It keeps a reference to the model description,
// which must outlive it.
class Builder {
 public:
  explicit Builder(const TinyGraniteNar& m) : m_(m), seed_(m.seed) {}

  // Leaves the values empty and records a seed and a scale instead. Each call uses up one seed, so
  // adding, removing or reordering a random or positive tensor changes the values of the tensors
  // after it. Only specs marked as matrix follow matrix_type; the others stay F32.
  void random(const std::string& name, std::vector<int64_t> ne, bool matrix = false, float scale = 0.5f) {
    out_.push_back({name, std::move(ne), {}, seed_++, matrix ? m_.matrix_type : GGML_TYPE_F32, scale});
  }
  // For scales and variances, which should stay away from zero and below. The line maps -1 to lo,
  // 0 to the middle and 1 to hi: with the defaults 0.5, 1.0 and 1.5. It draws a seed from the same
  // counter as random, though the values are stored outright.
  void positive(const std::string& name, std::vector<int64_t> ne, float lo = 0.5f, float hi = 1.5f) {
    std::vector<float> v = seeded_floats(speech_test::element_count(ne), seed_++);
    for (float& x : v) x = lo + (x + 1.0f) * 0.5f * (hi - lo);
    add(name, std::move(ne), std::move(v), false);
  }
  void constant(const std::string& name, std::vector<int64_t> ne, float value, bool matrix = false) {
    // Counted before the shape is moved into the spec, as it may be empty afterwards.
    const size_t n = speech_test::element_count(ne);
    add(name, std::move(ne), std::vector<float>(n, value), matrix);
  }
  // Explicit values take no seed. Switching a tensor from random to constant therefore shifts the
  // seeds of the random tensors that follow on this builder.
  void add(const std::string& name, std::vector<int64_t> ne, std::vector<float> v, bool matrix) {
    out_.push_back({name, std::move(ne), std::move(v), 0, matrix ? m_.matrix_type : GGML_TYPE_F32, 1.0f});
  }
  // Moves the list out, so call it once, after the last tensor.
  std::vector<TensorSpec> take() { return std::move(out_); }

 private:
  const TinyGraniteNar& m_;
  uint32_t seed_;
  std::vector<TensorSpec> out_;
};

// Shapes are in ggml order, fastest dimension first, so a linear weight reads {inputs, outputs}.
// With the defaults, f is 16, hd 8 and inner 16.
void encoder_tensors(const TinyGraniteNar& m, Builder& b) {
  const int64_t e = m.enc_hidden, f = e * m.ff_mult, hd = static_cast<int64_t>(m.enc_heads) * m.enc_head_dim;
  const int64_t inner = e * m.conv_expansion, o = m.char_classes, bpe = m.bpe_classes;
  // The input is two mel frames side by side, 2 * 8 = 16 values, matching encoder.input_dim in
  // write_keys.
  b.random("enc.input_linear.weight", {2 * m.mels, e}, true);
  b.random("enc.input_linear.bias", {e});
  // With zero weights the logits no longer depend on the audio: each frame scores 50 for class 0
  // and 0 for the rest, and the softmax of class 0 rounds to 1 in single precision.
  if (m.all_blank_chars) {
    b.constant("enc.ctc_proj.weight", {e, o}, 0.0f, true);
    std::vector<float> bias(static_cast<size_t>(o), 0.0f);
    bias[0] = 50.0f;
    b.add("enc.ctc_proj.bias", {o}, bias, false);
  } else {
    b.random("enc.ctc_proj.weight", {e, o}, true);
    b.random("enc.ctc_proj.bias", {o});
  }
  b.random("enc.ctc_bypass.weight", {o, e}, true);
  b.random("enc.ctc_bypass.bias", {e});
  // With bpe_classes at 0 the model has no BPE head at all.
  if (bpe > 0) {
    if (m.forced_bpe_class >= 0) {
      b.constant("enc.ctc_bpe.weight", {e, bpe}, 0.0f, true);
      std::vector<float> bias(static_cast<size_t>(bpe), 0.0f);
      // The class must be below bpe_classes. As the blank id is written as 0, class c decodes to
      // id c - 1: forcing class 5 yields id 4, which is kThe.
      bias[static_cast<size_t>(m.forced_bpe_class)] = 20.0f;
      b.add("enc.ctc_bpe.bias", {bpe}, bias, false);
    } else {
      b.random("enc.ctc_bpe.weight", {e, bpe}, true, 2.0f);
      b.random("enc.ctc_bpe.bias", {bpe});
    }
  }
  for (int l = 0; l < m.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    b.positive(p + "norm_ff1.weight", {e});
    b.random(p + "norm_ff1.bias", {e});
    b.random(p + "ff1_up.weight", {e, f}, true);
    b.random(p + "ff1_up.bias", {f});
    b.random(p + "ff1_down.weight", {f, e}, true);
    b.random(p + "ff1_down.bias", {e});
    b.positive(p + "norm_attn.weight", {e});
    b.random(p + "norm_attn.bias", {e});
    b.random(p + "attn_q.weight", {e, hd}, true);
    // One matrix makes keys and values together, hence twice the width of the query projection.
    b.random(p + "attn_kv.weight", {e, 2 * hd}, true);
    b.random(p + "attn_out.weight", {hd, e}, true);
    b.random(p + "attn_out.bias", {e});
    // One row for each distance from -max_pos to max_pos: 9 rows for the default of 4.
    b.random(p + "attn_rel_pos_emb.weight", {m.enc_head_dim, 2 * m.max_pos + 1}, true);
    b.positive(p + "norm_conv.weight", {e});
    b.random(p + "norm_conv.bias", {e});
    // The convolution weights are not marked as matrices, so they stay F32 whatever matrix_type
    // says. The first pointwise one puts out 2 * inner channels, twice what the depthwise one
    // takes in.
    b.random(p + "conv_pointwise1.weight", {1, e, 2 * inner});
    b.random(p + "conv_pointwise1.bias", {2 * inner});
    b.random(p + "conv_depthwise.weight", {m.conv_kernel, 1, inner});
    b.positive(p + "conv_bn.weight", {inner});
    b.random(p + "conv_bn.bias", {inner});
    b.random(p + "conv_bn.running_mean", {inner});
    // Batch norm divides by the root of the variance, so this one has to be positive, while the
    // running mean may have either sign.
    b.positive(p + "conv_bn.running_var", {inner});
    b.random(p + "conv_pointwise2.weight", {1, inner, e});
    b.random(p + "conv_pointwise2.bias", {e});
    b.positive(p + "norm_ff2.weight", {e});
    b.random(p + "norm_ff2.bias", {e});
    b.random(p + "ff2_up.weight", {e, f}, true);
    b.random(p + "ff2_up.bias", {f});
    b.random(p + "ff2_down.weight", {f, e}, true);
    b.random(p + "ff2_down.bias", {e});
    b.positive(p + "norm_post.weight", {e});
    b.random(p + "norm_post.bias", {e});
  }
}

void projector_tensors(const TinyGraniteNar& m, Builder& b) {
  const int64_t q = m.prj_hidden, ep = m.enc_hidden, nl = static_cast<int64_t>(m.layer_indices.size());
  const int64_t mlp = q * m.prj_mlp_ratio;
  // Takes the captured layers joined along the width: two entries in layer_indices give 2 * 8 = 16
  // inputs. Each capture has its own norm further down.
  b.random("prj.layer_projector.weight", {ep * nl, q}, true);
  b.random("prj.layer_projector.bias", {q});
  b.positive("prj.out_norm.weight", {q});
  b.random("prj.out_norm.bias", {q});
  b.random("prj.out_linear.weight", {q, m.hidden}, true);
  b.random("prj.out_linear.bias", {m.hidden});
  // A window of block_size frames is read by block_size / downsample queries, here 4 / 2 = 2, so
  // each window yields two audio tokens.
  b.random("prj.query", {q, m.block_size / m.downsample, 1});
  b.random("prj.window_positions", {q, m.block_size, 1});
  for (int64_t l = 0; l < nl; ++l) {
    const std::string p = "prj.layer_norms." + std::to_string(l) + ".";
    b.positive(p + "weight", {ep});
    b.random(p + "bias", {ep});
  }
  for (int l = 0; l < m.prj_layers; ++l) {
    const std::string p = "prj.blocks." + std::to_string(l) + ".";
    b.positive(p + "norm_attn.weight", {q});
    b.random(p + "norm_attn.bias", {q});
    for (const char* part : {"q", "k", "v", "o"}) {
      b.random(p + "cross_attn_" + part + ".weight", {q, q}, true);
      b.random(p + "cross_attn_" + part + ".bias", {q});
    }
    b.positive(p + "norm_ffn.weight", {q});
    b.random(p + "norm_ffn.bias", {q});
    b.random(p + "ffn_fc1.weight", {q, mlp}, true);
    b.random(p + "ffn_fc1.bias", {mlp});
    b.random(p + "ffn_fc2.weight", {mlp, q}, true);
    b.random(p + "ffn_fc2.bias", {q});
  }
}

// In the designed decoder every layer's output projections are zero, so each position keeps
// its scaled embedding, and the tied head scores a slot's own token (and the tokens sharing
// its embedding) highest.
void decoder_tensors(const TinyGraniteNar& m, Builder& b) {
  const int64_t h = m.hidden, v = kVocab, ff = m.intermediate;
  const int64_t qw = static_cast<int64_t>(m.dec_heads) * m.head_dim;
  // Fewer key and value heads than query heads: 2 * 8 = 16 wide against 32, so two query heads
  // share each pair.
  const int64_t kvw = static_cast<int64_t>(m.kv_heads) * m.head_dim;
  if (m.designed_decoder) {
    std::vector<float> embed(static_cast<size_t>(h * v), 0.0f);
    // One-hot rows that wrap at the width: with 32 dimensions, tokens 1 and 33 get the same
    // embedding even without a pair in same_embedding. Ids that must be told apart have to stay
    // below hidden.
    for (int64_t t = 0; t < v; ++t) embed[static_cast<size_t>(t * h + t % h)] = 1.0f;
    // Copies run in list order, so a later pair sees the rows that earlier pairs have changed.
    // With (4, 5), a slot holding 5 scores 4 and 5 equally, and the tie goes to 4.
    for (const auto& [a, c] : m.same_embedding)
      for (int64_t i = 0; i < h; ++i)
        embed[static_cast<size_t>(c * h + i)] = embed[static_cast<size_t>(a * h + i)];
    b.add("dec.token_embd.weight", {h, v}, embed, true);
  } else {
    b.random("dec.token_embd.weight", {h, v}, true, 1.0f);
  }
  for (int l = 0; l < m.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    b.positive(p + "norm_attn.weight", {h});
    b.positive(p + "norm_ffn.weight", {h});
    b.random(p + "attn.q.weight", {h, qw}, true);
    b.random(p + "attn.k.weight", {h, kvw}, true);
    b.random(p + "attn.v.weight", {h, kvw}, true);
    if (m.designed_decoder)
      b.constant(p + "attn.o.weight", {qw, h}, 0.0f, true);
    else
      b.random(p + "attn.o.weight", {qw, h}, true);
    b.random(p + "ffn.gate.weight", {h, ff}, true);
    b.random(p + "ffn.up.weight", {h, ff}, true);
    if (m.designed_decoder)
      b.constant(p + "ffn.down.weight", {ff, h}, 0.0f, true);
    else
      b.random(p + "ffn.down.weight", {ff, h}, true);
  }
  // Weights of 1 let the norm rescale a position without turning its direction, so the one-hot
  // embedding still matches its own row in the tied head.
  if (m.designed_decoder)
    b.constant("dec.output_norm.weight", {h}, 1.0f);
  else
    b.positive("dec.output_norm.weight", {h});
}

}  // namespace

std::vector<std::string> vocabulary() {
  std::vector<std::string> v = {"<unk>",     "<|begin_of_text|>", "<|end_of_text|>", "<|pad|>",  "\u0120the",
                                "\u0120cat", "\u0120sat",         "\u0120on",        "\u0120mat"};
  for (int b = 0; b < 256; ++b)
    v.push_back(transcribe::unicode::byte_to_mapped_char(static_cast<uint8_t>(b)));
  return v;
}

void write_keys(const TinyGraniteNar& m, GgufFixture& g) {
  const std::string p = "stt.granite_nar.";
  g.set_str("general.architecture", "granite_speech_nar");
  g.set_str("general.name", "tiny granite nar");
  g.set_str_array("general.languages", {"en", "fr"});
  g.set_u32(p + "encoder.n_layers", m.enc_layers);
  g.set_u32(p + "encoder.hidden", m.enc_hidden);
  g.set_u32(p + "encoder.n_heads", m.enc_heads);
  g.set_u32(p + "encoder.head_dim", m.enc_head_dim);
  g.set_u32(p + "encoder.input_dim", 2 * m.mels);
  g.set_u32(p + "encoder.output_dim", m.char_classes);
  g.set_u32(p + "encoder.bpe_output_dim", m.bpe_classes);
  g.set_u32(p + "encoder.bpe_pool_window", m.bpe_window);
  g.set_u32(p + "encoder.bpe_blank_id", 0);
  // With two layers this is layer 1.
  g.set_u32(p + "encoder.self_cond_layer", m.enc_layers / 2);
  g.set_u32(p + "encoder.feedforward_mult", m.ff_mult);
  g.set_u32(p + "encoder.conv_kernel_size", m.conv_kernel);
  g.set_u32(p + "encoder.conv_expansion", m.conv_expansion);
  g.set_u32(p + "encoder.max_pos_emb", m.max_pos);
  g.set_u32(p + "encoder.context_size", m.context);
  // The default {1, -1} stands for the first and the last layer. The projector's layer count below
  // is the length of this same list.
  g.set_i32_array(p + "encoder.layer_indices", m.layer_indices);
  g.set_u32(p + "projector.n_layers", m.prj_layers);
  g.set_u32(p + "projector.hidden", m.prj_hidden);
  g.set_u32(p + "projector.mlp_ratio", m.prj_mlp_ratio);
  g.set_u32(p + "projector.n_heads", m.prj_heads);
  g.set_u32(p + "projector.encoder_dim", m.enc_hidden);
  g.set_u32(p + "projector.num_encoder_layers", static_cast<uint32_t>(m.layer_indices.size()));
  g.set_u32(p + "projector.block_size", m.block_size);
  g.set_u32(p + "projector.downsample_rate", m.downsample);
  g.set_u32(p + "projector.llm_dim", m.hidden);
  g.set_f32(p + "projector.layernorm_eps", 1e-6f);
  // Both bias flags are true because projector_tensors writes a bias for each attention and
  // feed-forward projection.
  g.set_bool(p + "projector.attn_bias", true);
  g.set_bool(p + "projector.mlp_bias", true);
  g.set_bool(p + "scale_projected_embeddings", true);
  g.set_u32(p + "text.n_layers", m.dec_layers);
  g.set_u32(p + "text.hidden", m.hidden);
  g.set_u32(p + "text.intermediate", m.intermediate);
  g.set_u32(p + "text.n_heads", m.dec_heads);
  g.set_u32(p + "text.n_kv_heads", m.kv_heads);
  g.set_u32(p + "text.head_dim", m.head_dim);
  g.set_str(p + "text.hidden_act", "silu");
  g.set_f32(p + "text.rms_norm_eps", 1e-5f);
  g.set_f32(p + "text.rope_theta", 10000.0f);
  g.set_u32(p + "text.max_position_embeddings", m.max_positions);
  // The head reuses the token embedding, so decoder_tensors writes no output matrix.
  g.set_bool(p + "text.tie_word_embeddings", true);
  g.set_u32(p + "text.vocab_size", kVocab);
  g.set_f32(p + "text.embedding_multiplier", m.embedding_multiplier);
  g.set_f32(p + "text.logits_scaling", m.logits_scaling);
  g.set_f32(p + "text.attention_multiplier", m.attention_multiplier);
  g.set_f32(p + "text.residual_multiplier", m.residual_multiplier);
  // These differ from the tokenizer's kBos and kEos set at the end (1 and 2), so taking an id from
  // the wrong group gives a visibly different number.
  g.set_u32(p + "text.bos_id", 77);
  g.set_u32(p + "text.eos_id", 78);
  g.set_u32(p + "text.pad_id", kPad);
  g.set_str("stt.frontend.type", "mel");
  g.set_u32("stt.frontend.sample_rate", 16000);
  g.set_u32("stt.frontend.num_mels", m.mels);
  g.set_u32("stt.frontend.n_fft", 128);
  g.set_u32("stt.frontend.win_length", 128);
  // 80 samples at 16 kHz are 5 ms, so a stacked pair of frames covers 10 ms of new audio.
  g.set_u32("stt.frontend.hop_length", 80);
  g.set_str("stt.frontend.window", "hann_periodic");
  g.set_str("stt.frontend.normalize", "per_feature");
  // Five fixed entries for the default char_classes of 5; the list does not follow that field.
  g.set_str_array(p + "ctc_chars", {"_", "a", "b", "c", "d"});
  speech_test::set_bpe_tokenizer_keys(g, "gpt2", vocabulary(), kUnk, kPad, "t h");
  speech_test::set_special_token_ids(g, kBos, kEos, kUnk);
}

std::vector<TensorSpec> tensors(const TinyGraniteNar& m) {
  return speech_test::specs_of_parts<Builder>(m, encoder_tensors, projector_tensors, decoder_tensors);
}

std::map<std::string, TensorSpec> tensor_map(const TinyGraniteNar& m) {
  std::map<std::string, TensorSpec> out;
  // Values are filled in before the spec is copied into the map, so seeded tensors arrive there
  // with their numbers. Names are the keys, so they have to be unique.
  for (TensorSpec& t : tensors(m)) {
    t.values = speech_test::spec_values(t);
    out[t.name] = t;
  }
  return out;
}

}  // namespace granite_nar_test
