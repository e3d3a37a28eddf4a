// Loading canary_qwen files: what a good file gives (variant, capabilities, the fixed
// prompt pieces, the weight preparation, the session's cache), and a table of malformed
// files, each refused with its status and message.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary_qwen/model.h"
#include "speech/models/canary_qwen/run.h"
#include "speech/models/canary_qwen/session.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/fixture_refusals.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/canary_qwen/loaded.h"

namespace {

using canary_qwen_test::letter;
using canary_qwen_test::Loaded;
using canary_qwen_test::TensorSpec;
using canary_qwen_test::TinyCanaryQwen;
using speech_test::GgufFixture;
namespace cq = transcribe::canary_qwen;
namespace t = canary_qwen_test;

TEST(CanaryQwenModel, LoadsWithDefaultsAndFixedPrompt) {
  TinyCanaryQwen m;
  Loaded l(m);
  const cq::CanaryQwenModel& model = l.model();
  EXPECT_EQ(model.variant, "canary-qwen-2.5b");
  EXPECT_EQ(model.capabilities.translate, 0);
  EXPECT_EQ(model.capabilities.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(model.capabilities.max_audio_ms, 8ull * (4096 - 288) * 160 * 1000 / 16000);
  EXPECT_NE(model.features & (1ull << 3), 0u);
  EXPECT_EQ(model.hparams.eos_id, t::kEos);
  const std::vector<int32_t> prefix = {
      t::kImStart, letter('u'), letter('s'), letter('e'), letter('r'), letter('\n'), letter('T'), letter('r'),
      letter('a'), letter('n'), letter('s'), letter('c'), letter('r'), letter('i'),  letter('b'), letter('e'),
      t::kThe,     letter(' '), letter('f'), letter('o'), letter('l'), letter('l'),  letter('o'), letter('w'),
      letter('i'), letter('n'), letter('g'), letter(':'), letter(' ')};
  EXPECT_EQ(model.prompt_prefix, prefix);
  const std::vector<int32_t> suffix = {t::kImEnd,   letter('\n'), t::kImStart, letter('a'), letter('s'),
                                       letter('s'), letter('i'),  letter('s'), letter('t'), letter('a'),
                                       letter('n'), letter('t'),  letter('\n')};
  EXPECT_EQ(model.prompt_suffix, suffix);
  const std::vector<int32_t> prompt = cq::assemble_prompt(model, 3);
  EXPECT_EQ(prompt.size(), prefix.size() + 3 + suffix.size());
  EXPECT_EQ(prompt[prefix.size() + 1], t::kAudio);
  EXPECT_EQ(l.session().kv.n_ctx, 2048);
  EXPECT_EQ(l.session().kv.k->type, GGML_TYPE_F32);  // flash_attn off asks for an F32 cache
  EXPECT_TRUE(l.session().decoder_use_flash);
  EXPECT_FALSE(l.session().encoder_use_flash);
}

TEST(CanaryQwenModel, VariantKeyAndOptionalKeys) {
  speech_test::TempDir dir;
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(t::write_gguf(TinyCanaryQwen{}, path, [](GgufFixture& g) {
    g.set_str("stt.variant", "tiny");
    g.remove_key("stt.canary_qwen.perception.output_dim");
    g.remove_key("stt.canary_qwen.decoder.tie_word_embeddings");
    g.set_i32("stt.canary_qwen.perception.audio_locator_id", t::kAudio);
    g.set_u32("stt.canary_qwen.decoder.max_position_embeddings", 289);
  }));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  const auto* m = static_cast<const cq::CanaryQwenModel*>(model);
  EXPECT_EQ(m->variant, "tiny");
  EXPECT_EQ(m->hparams.output_dim, m->hparams.hidden_size);
  EXPECT_EQ(m->capabilities.max_audio_ms, 80u);
  transcribe_model_free(model);
}

TEST(CanaryQwenModel, WeightPreparationWidensConvAndBf16Weights) {
  TinyCanaryQwen m;
  m.conv_type = GGML_TYPE_F16;
  m.matrix_type = GGML_TYPE_BF16;
  Loaded l(m);
  const cq::CanaryQwenWeights& w = l.model().weights;
  for (const auto& layer : w.enc_layers) {
    EXPECT_EQ(layer.block.pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(layer.block.dw_w->type, GGML_TYPE_F32);
    EXPECT_EQ(layer.block.pw2_w->type, GGML_TYPE_F32);
    EXPECT_EQ(layer.block.q_w->type, GGML_TYPE_F32);
    EXPECT_NE(layer.block.bn_scale, nullptr);
  }
  EXPECT_EQ(w.token_embd->type, GGML_TYPE_F32);
  EXPECT_EQ(w.proj_w->type, GGML_TYPE_F32);
  for (const auto& layer : w.dec_layers) EXPECT_EQ(layer.gate_up->type, GGML_TYPE_F32);
}

TEST(CanaryQwenModel, SessionParamsShortOfNCtxAndForeignModels) {
  TinyCanaryQwen m;
  Loaded l(m);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_ctx = 300;
  sp.flash_attn = TRANSCRIBE_FLASH_ON;
  sp.struct_size = 16;
  transcribe_session* session = nullptr;
  ASSERT_EQ(cq::session_init(l.raw_model(), &sp, &session), TRANSCRIBE_OK);
  EXPECT_EQ(session->n_ctx, 0);
  EXPECT_EQ(static_cast<cq::CanaryQwenSession*>(session)->kv.k->type, GGML_TYPE_F16);
  delete session;
  transcribe_model other;
  EXPECT_EQ(cq::session_init(&other, &sp, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

using BadFile = speech_test::FixtureRefusal<TinyCanaryQwen>;

const auto find = speech_test::find_spec;

using speech_test::set_f32;
using speech_test::set_u32;

class CanaryQwenRefusal : public ::testing::TestWithParam<BadFile> {};

TEST_P(CanaryQwenRefusal, RefusedWithStatusAndMessage) {
  speech_test::expect_fixture_refused(GetParam());
}

const BadFile kBadFiles[] = {
    {"missing_key",
     [](GgufFixture& g) { g.remove_key("stt.canary_qwen.encoder.d_model"); },
     {},
     {},
     4,
     "canary_qwen: required KV \"stt.canary_qwen.encoder.d_model\" missing or wrong type"},
    {"wrong_key_type",
     [](GgufFixture& g) { g.set_f32("stt.canary_qwen.decoder.n_layers", 2.0f); },
     {},
     {},
     4,
     "canary_qwen: required KV \"stt.canary_qwen.decoder.n_layers\" missing or wrong type"},
    {"no_locator",
     [](GgufFixture& g) { g.remove_key("stt.canary_qwen.perception.audio_locator_id"); },
     {},
     {},
     4,
     "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
    {"negative_locator",
     [](GgufFixture& g) { g.set_i32("stt.canary_qwen.perception.audio_locator_id", -2); },
     {},
     {},
     4,
     "canary_qwen: audio_locator_id must be >= 0"},
    {"locator_past_vocab",
     set_u32("stt.canary_qwen.perception.audio_locator_id", 29),
     {},
     {},
     4,
     "canary_qwen: audio_locator_id (29) must be below dec.vocab_size (29)"},
    {"kv_heads",
     set_u32("stt.canary_qwen.decoder.n_kv_heads", 3),
     {},
     {},
     4,
     "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
    {"head_width",
     set_u32("stt.canary_qwen.decoder.head_dim", 4),
     {},
     {},
     4,
     "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
    {"heads_overflow",
     [](GgufFixture& g) {
       g.set_u32("stt.canary_qwen.decoder.n_heads", 65536);
       g.set_u32("stt.canary_qwen.decoder.n_kv_heads", 65536);
       g.set_u32("stt.canary_qwen.decoder.head_dim", 65536);
     },
     {},
     {},
     4,
     "canary_qwen: stt.canary_qwen.decoder.n_heads = 65536 out of range [1, 1024]"},
    {"output_dim",
     set_u32("stt.canary_qwen.perception.output_dim", 16),
     {},
     {},
     4,
     "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding "
     "stream"},
    {"subsampling",
     set_u32("stt.canary_qwen.encoder.subsampling_factor", 4),
     {},
     {},
     4,
     "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
    {"mels",
     set_u32("stt.frontend.num_mels", 80),
     {},
     {},
     4,
     "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
    {"width_out_of_range",
     set_u32("stt.canary_qwen.encoder.d_model", 0xFFFFFFFFu),
     {},
     {},
     4,
     "canary_qwen: stt.canary_qwen.encoder.d_model = 4294967295 out of range [1, 65536]"},
    {"heads_not_dividing",
     set_u32("stt.canary_qwen.encoder.n_heads", 3),
     {},
     {},
     4,
     "canary_qwen: encoder d_model (8) not divisible by n_heads (3)"},
    {"even_kernel",
     set_u32("stt.canary_qwen.encoder.conv_kernel", 4),
     {},
     {},
     4,
     "canary_qwen: encoder conv_kernel (4) must be odd"},
    {"odd_head_dim",
     [](GgufFixture& g) {
       g.set_u32("stt.canary_qwen.decoder.n_heads", 32);
       g.set_u32("stt.canary_qwen.decoder.n_kv_heads", 32);
       g.set_u32("stt.canary_qwen.decoder.head_dim", 1);
     },
     {},
     {},
     4,
     "canary_qwen: dec.head_dim (1) must be even for rotary embedding"},
    {"tie_type",
     set_u32("stt.canary_qwen.decoder.tie_word_embeddings", 1),
     {},
     {},
     4,
     "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
    {"vocab_size",
     set_u32("stt.canary_qwen.decoder.vocab_size", 30),
     {},
     {},
     4,
     "canary_qwen: tokenizer vocab (29) != decoder vocab_size (30)"},
    {"no_eos",
     [](GgufFixture& g) { g.remove_key("tokenizer.ggml.eos_token_id"); },
     {},
     {},
     4,
     "canary_qwen: GGUF tokenizer has no eos_token_id"},
    {"no_chat_piece",
     [](GgufFixture& g) {
       std::vector<std::string> v = t::vocabulary();
       v[t::kAssistant] = "helper";
       g.set_str_array("tokenizer.ggml.tokens", v);
     },
     {},
     {},
     4,
     "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
    {"no_merges",
     [](GgufFixture& g) { g.remove_key("tokenizer.ggml.merges"); },
     {},
     {},
     4,
     "canary_qwen: tokenizer has no BPE encoder \xE2\x80\x94 cannot tokenize chat template at load time"},
    {"prompt_letter_missing",
     [](GgufFixture& g) {
       std::vector<std::string> v = t::vocabulary();
       v[static_cast<size_t>(letter('w'))] = "W";
       g.set_str_array("tokenizer.ggml.tokens", v);
     },
     {},
     {},
     4,
     "canary_qwen: prefix BPE encode failed"},
    {"missing_tensor",
     {},
     [](std::vector<TensorSpec>& s) { s.erase(s.end() - 1); },
     {},
     4,
     "canary_qwen: missing tensor \"dec.blocks.1.ffn.down.weight\""},
    {"tensor_shape",
     {},
     [](std::vector<TensorSpec>& s) {
       TensorSpec* p = find(s, "enc.proj.weight");
       p->ne = {8, 16};
       p->values.clear();
     },
     {},
     4,
     "canary_qwen: tensor \"enc.proj.weight\" shape mismatch"},
    {"tensor_type",
     {},
     [](std::vector<TensorSpec>& s) { find(s, "dec.output_norm.weight")->type = GGML_TYPE_F16; },
     {},
     4,
     "canary_qwen: tensor \"dec.output_norm.weight\" type mismatch"},
    {"gate_up_types",
     {},
     [](std::vector<TensorSpec>& s) { find(s, "dec.blocks.0.ffn.gate.weight")->type = GGML_TYPE_F16; },
     {},
     4,
     "canary_qwen: pack_gate_up entry 0 gate/up type mismatch"},
    // Crafted numbers: each refused where it is read, before anything is sized by it.
    {"nan_norm_epsilon",
     set_f32("stt.canary_qwen.decoder.rms_norm_eps", NAN),
     {},
     {},
     4,
     "canary_qwen: stt.canary_qwen.decoder.rms_norm_eps = nan out of range [1e-12, 1]"},
    {"fft_of_two_billion_points",
     set_u32("stt.frontend.n_fft", 0x7FFFFFFFu),
     {},
     {},
     4,
     "canary_qwen: stt.frontend.n_fft = 2147483647 out of range [1, 65536]"},
};

INSTANTIATE_TEST_SUITE_P(Files, CanaryQwenRefusal, ::testing::ValuesIn(kBadFiles), speech_test::CaseName());

}  // namespace
