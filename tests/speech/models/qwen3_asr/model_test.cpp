// Loading qwen3_asr files: what a good file announces, the keys with defaults, the
// session's cache and attention switches, and a table of malformed files, each refused
// with its status and message.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/qwen3_asr/hparams.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/session.h"
#include "tests/speech/kit/decoder_checks.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/kit/session_checks.h"
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"

namespace {

using qwen3_asr_test::TensorSpec;
using qwen3_asr_test::TinyQwenAsr;
using speech_test::GgufFixture;
using transcribe::qwen3_asr::QwenAsrModel;
using transcribe::qwen3_asr::QwenAsrSession;

// Gives the tests a typed view of the loaded model. `as` casts to this family's class, so call
// `qwen()` only after a load that succeeded with a qwen3_asr file.
struct Loaded : speech_test::LoadedFile {
  const QwenAsrModel& qwen() const { return as<QwenAsrModel>(); }
};

using speech_test::load_fixture;
using namespace speech_test::file_edits;

using speech_test::ScopedEnv;

TEST(QwenAsrModel, AnnouncesWhatTheFileDescribes) {
  Loaded l;
  load_fixture(l, TinyQwenAsr{});
  // A fatal assertion, because the lines below read through the model and a failed load would
  // leave them nothing valid to read.
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const transcribe_capabilities caps = l.caps();
  speech_test::expect_untimed_capabilities(caps, {});
  // Each audio token covers eight hops of 80 samples: 40 ms per position beyond 304.
  EXPECT_EQ(caps.max_audio_ms, (1024ull - 304) * 40);
  EXPECT_TRUE(transcribe_model_supports(l.model, 3));
  EXPECT_FALSE(transcribe_model_supports(l.model, 0));
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "qwen3_asr");
  const QwenAsrModel& m = l.qwen();
  // `write_keys` sets no `stt.variant`, so this value is the loader's own default rather than
  // something read back from the file.
  EXPECT_EQ(m.variant, "qwen3-asr");
  // The file carries no ids for the chat pieces. The loader finds them by their text in the token
  // list, so these six checks also pin that the `Piece` enum and the order of `vocabulary()`
  // agree. If a piece is inserted in one and not in the other, they fail here first.
  EXPECT_EQ(m.chat.im_start, qwen3_asr_test::kImStart);
  EXPECT_EQ(m.chat.im_end, qwen3_asr_test::kImEnd);
  EXPECT_EQ(m.chat.newline, qwen3_asr_test::kNewline);
  EXPECT_EQ(m.chat.system, qwen3_asr_test::kSystem);
  EXPECT_EQ(m.chat.user, qwen3_asr_test::kUser);
  EXPECT_EQ(m.chat.assistant, qwen3_asr_test::kAssistant);
  EXPECT_EQ(m.hparams.eos_id, qwen3_asr_test::kEos);
  // The count is taken from the token list. It has to equal the decoder's vocab_size key, and the
  // refusal table below has a file where the two differ by one.
  EXPECT_EQ(m.hparams.tokenizer_vocab, qwen3_asr_test::vocab_size());
  EXPECT_FALSE(m.chat_template.empty());
  EXPECT_TRUE(m.frontend.has_value());
  speech_test::expect_fused_gate_up(m.weights.dec_layers, m.hparams.intermediate_size);
}

using KeyCase = speech_test::AcceptedCase<Loaded>;

// Each case pairs one edit of the keys with a check on the model that results. An empty edit
// checks the fixture as it stands.
TEST(QwenAsrModel, ReadsOptionalKeysAndDerivedLimits) {
  // The duration limit is (positions - 304) times the milliseconds per audio token. The unedited
  // fixture gives 720 * 40 = 28800 ms. With exactly 304 positions nothing remains for audio and
  // the capability becomes 0, which reads as "no limit", so the boundary has a case of its own.
  const std::vector<KeyCase> cases = {
      {"variant_from_file", set_str("stt.variant", "qwen3-asr-1.7b"),
       [](const Loaded& l) { EXPECT_EQ(l.qwen().variant, "qwen3-asr-1.7b"); }},
      {"empty_variant_is_the_default", set_str("stt.variant", ""),
       [](const Loaded& l) { EXPECT_EQ(l.qwen().variant, "qwen3-asr"); }},
      {"context_of_304_reports_no_limit", set_u32("stt.qwen3_asr.decoder.max_position_embeddings", 304),
       [](const Loaded& l) { EXPECT_EQ(l.caps().max_audio_ms, 0u); }},
      {"each_position_above_304_is_80_ms_at_hop_160",
       [](GgufFixture& g) {
         // 306 positions leave two above 304. Doubling the hop to 160 makes a token cover 8 * 160
         // = 1280 samples, 80 ms at 16 kHz, so the limit is 2 * 80 = 160 ms. Both keys change
         // together to show that the duration follows the hop length and is not a fixed 40 ms.
         g.set_u32("stt.qwen3_asr.decoder.max_position_embeddings", 306);
         g.set_u32("stt.frontend.hop_length", 160);
       },
       [](const Loaded& l) { EXPECT_EQ(l.caps().max_audio_ms, 160u); }},
      {"tie_absent_means_tied",
       [](GgufFixture& g) {
         // Both flags are refused when present and false. That the file still loads without them
         // shows that an absent flag is not taken as false. Only the tie flag is also read back.
         g.remove_key("stt.qwen3_asr.decoder.tie_word_embeddings");
         g.remove_key("stt.qwen3_asr.decoder.rope_mrope_interleaved");
       },
       [](const Loaded& l) { EXPECT_TRUE(l.qwen().hparams.tie_word_embeddings); }},
      {"mistyped_chat_template_is_ignored", set_u32("tokenizer.chat_template", 3),
       [](const Loaded& l) { EXPECT_TRUE(l.qwen().chat_template.empty()); }},
      {"translation_flag_from_file", set_bool("stt.capability.translate", true),
       [](const Loaded& l) { EXPECT_EQ(l.caps().translate, 1); }},
      {"swish_decoder", set_str("stt.qwen3_asr.decoder.hidden_act", "swish"),
       [](const Loaded& l) { EXPECT_EQ(l.qwen().hparams.hidden_act, "swish"); }},
      {"frontend_defaults",
       {},
       [](const Loaded& l) {
         EXPECT_EQ(l.qwen().hparams.pad_mode, "reflect");
         EXPECT_EQ(l.qwen().hparams.mel_norm, "slaney");
         EXPECT_TRUE(l.qwen().hparams.center);
         EXPECT_EQ(l.qwen().hparams.nb_max_frames, 0);
       }},
  };
  speech_test::expect_accepted(TinyQwenAsr{}, cases);
}

using speech_test::RefusalCase;

// A case holds a name, an edit of the keys, an edit of the tensor list and the expected message;
// empty braces leave that side unchanged. An edit should break one rule only, or the message will
// depend on which check runs first.
TEST(QwenAsrModel, RefusesMalformedFiles) {
  const int32_t V = qwen3_asr_test::vocab_size();
  // The cases take this text through `c_str()`, so the strings that depend on the vocabulary size
  // are named locals that outlive both the table and the call that walks it.
  const std::string vocab_message = "qwen3_asr: tokenizer vocab (" + std::to_string(V) +
                                    ") != decoder vocab_size (" + std::to_string(V + 1) + ")";
  // Builds the refusal for a token id outside the tokenizer. The upper bound printed is the last
  // valid id, V - 1, and not the size.
  const auto vocab_range = [V](const char* key, int64_t id) {
    return "qwen3_asr: " + std::string(key) + " = " + std::to_string(id) + " out of range [0, " +
           std::to_string(V - 1) + "]";
  };
  // The case stores 0x80000000, one more than an int32 can hold. The message shows -1 and not
  // -2147483648, so an id that does not fit becomes -1 before the vocabulary check, instead of
  // wrapping round.
  const std::string audio_beyond = vocab_range("stt.qwen3_asr.audio_token_id", -1);
  // V itself is the first id past the end, which makes this the off-by-one case of the range
  // check.
  const std::string start_outside = vocab_range("stt.qwen3_asr.audio_start_token_id", V);
  const std::string end_all_ones = vocab_range("stt.qwen3_asr.audio_end_token_id", -1);
  const std::string embd_rows =
      "qwen3_asr: dec.token_embd.weight ne[1]=" + std::to_string(V - 1) + ", expected " + std::to_string(V);
  // A required key of the wrong type gets the same message as a missing one, while an optional key
  // has a message for the wrong type alone, since its absence is allowed. The NaN case matters
  // because NaN compares false with both bounds: a check written as "below the minimum or above
  // the maximum" would let it through. In the gate/up case, 1 and 0 are the ggml type numbers of
  // F16 and F32.
  const std::vector<RefusalCase> cases = {
      {"missing_key",
       remove_key("stt.qwen3_asr.encoder.n_layers"),
       {},
       "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_layers\" missing or wrong type"},
      {"unused_key_still_required",
       remove_key("stt.qwen3_asr.encoder.n_window_infer"),
       {},
       "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_window_infer\" missing or wrong type"},
      {"float_key_as_int",
       set_u32("stt.qwen3_asr.decoder.rope_theta", 10000),
       {},
       "qwen3_asr: required KV \"stt.qwen3_asr.decoder.rope_theta\" missing or wrong type"},
      {"optional_u32_of_wrong_type",
       set_str("stt.frontend.nb_max_frames", "3000"),
       {},
       "qwen3_asr: \"stt.frontend.nb_max_frames\" has wrong type"},
      {"optional_bool_of_wrong_type",
       set_u32("stt.qwen3_asr.decoder.rope_mrope_interleaved", 1),
       {},
       "qwen3_asr: optional KV \"stt.qwen3_asr.decoder.rope_mrope_interleaved\" has wrong type"},
      {"zero_encoder_layers",
       set_u32("stt.qwen3_asr.encoder.n_layers", 0),
       {},
       "qwen3_asr: stt.qwen3_asr.encoder.n_layers = 0 out of range [1, 1024]"},
      {"conv_channels_beyond_int",
       set_u32("stt.qwen3_asr.encoder.downsample_hidden", 0xFFFFFFFFu),
       {},
       "qwen3_asr: stt.qwen3_asr.encoder.downsample_hidden = 4294967295 out of range [1, 65536]"},
      {"heads_do_not_divide_width",
       set_u32("stt.qwen3_asr.encoder.n_heads", 3),
       {},
       "qwen3_asr: encoder d_model (8) not divisible by n_heads (3)"},
      {"zero_decoder_width",
       set_u32("stt.qwen3_asr.decoder.hidden_size", 0),
       {},
       "qwen3_asr: stt.qwen3_asr.decoder.hidden_size = 0 out of range [1, 65536]"},
      {"kv_heads_do_not_divide",
       set_u32("stt.qwen3_asr.decoder.n_kv_heads", 3),
       {},
       "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu_decoder",
       set_str("stt.qwen3_asr.decoder.hidden_act", "gelu"),
       {},
       "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"relu_encoder",
       set_str("stt.qwen3_asr.encoder.activation", "relu"),
       {},
       "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
      {"fbank_frontend",
       set_str("stt.frontend.type", "fbank"),
       {},
       "qwen3_asr: unsupported frontend type \"fbank\""},
      {"untied_head",
       set_bool("stt.qwen3_asr.decoder.tie_word_embeddings", false),
       {},
       "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port"},
      {"rope_sections_do_not_cover_half_the_head",
       set_u32("stt.qwen3_asr.decoder.rope_mrope_section_t", 3),
       {},
       "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4)"},
      {"rope_sections_overflowing_int",
       [](GgufFixture& g) {
         // Each value fits an int, but their sum does not. The refusal has to come from the range
         // of the single section, before t + h + w is added up. Section t is the one reported
         // although h is just as large, so t is checked first.
         g.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_t", 0x7FFFFFFFu);
         g.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_h", 0x7FFFFFFFu);
       },
       {},
       "qwen3_asr: stt.qwen3_asr.decoder.rope_mrope_section_t = 2147483647 out of range [0, 16777216]"},
      {"plain_rope_layout",
       set_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", false),
       {},
       "qwen3_asr: dec_rope_mrope_interleaved=false is not supported"},
      {"audio_width_differs",
       set_u32("stt.qwen3_asr.encoder.output_dim", 16),
       {},
       "qwen3_asr: enc_output_dim (16) != dec_hidden (32); audio injection requires matching dims"},
      {"vocab_size_mismatch",
       set_u32("stt.qwen3_asr.decoder.vocab_size", static_cast<uint32_t>(V + 1)),
       {},
       vocab_message.c_str()},
      {"no_eos",
       remove_key("tokenizer.ggml.eos_token_id"),
       {},
       "qwen3_asr: GGUF tokenizer has no eos_token_id"},
      // Crafted numbers: each refused where it is read, before anything is sized by it.
      {"nan_norm_epsilon",
       set_f32("stt.qwen3_asr.decoder.rms_norm_eps", std::nanf("")),
       {},
       "qwen3_asr: stt.qwen3_asr.decoder.rms_norm_eps = nan out of range [1e-12, 1]"},
      {"negative_norm_epsilon",
       set_f32("stt.qwen3_asr.decoder.rms_norm_eps", -1e-6f),
       {},
       "qwen3_asr: stt.qwen3_asr.decoder.rms_norm_eps = -1e-06 out of range [1e-12, 1]"},
      {"infinite_rope_theta",
       set_f32("stt.qwen3_asr.decoder.rope_theta", INFINITY),
       {},
       "qwen3_asr: stt.qwen3_asr.decoder.rope_theta = inf out of range [1, 1e+10]"},
      {"fft_of_two_billion_points",
       set_u32("stt.frontend.n_fft", 0x7FFFFFFFu),
       {},
       "qwen3_asr: stt.frontend.n_fft = 2147483647 out of range [1, 65536]"},
      {"two_billion_layers",
       set_u32("stt.qwen3_asr.decoder.n_layers", 0x7FFFFFFFu),
       {},
       "qwen3_asr: stt.qwen3_asr.decoder.n_layers = 2147483647 out of range [1, 1024]"},
      {"audio_token_at_the_int_limit",
       set_u32("stt.qwen3_asr.audio_token_id", 0x7FFFFFFFu),
       {},
       "qwen3_asr: stt.qwen3_asr.audio_token_id = 2147483647 out of range [0, 16777216]"},
      {"audio_token_beyond_the_int_range",
       set_u32("stt.qwen3_asr.audio_token_id", 0x80000000u),
       {},
       audio_beyond.c_str()},
      {"audio_start_token_outside_the_vocabulary",
       set_u32("stt.qwen3_asr.audio_start_token_id", static_cast<uint32_t>(V)),
       {},
       start_outside.c_str()},
      {"audio_end_token_of_all_ones",
       set_u32("stt.qwen3_asr.audio_end_token_id", 0xFFFFFFFFu),
       {},
       end_all_ones.c_str()},
      {"no_assistant_piece",
       [](GgufFixture& g) {
         // One piece is renamed in a copy of the list and none is removed. The length stays V, so
         // the vocabulary size check still passes and only the lookup of the chat piece can fail.
         std::vector<std::string> v = qwen3_asr_test::vocabulary();
         v[qwen3_asr_test::kAssistant] = "assistant_";
         g.set_str_array("tokenizer.ggml.tokens", v);
       },
       {},
       "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
      {"frontend_bins_differ_from_encoder",
       set_u32("stt.frontend.num_mels", 20),
       {},
       "qwen3_asr: frontend num_mels (20) != encoder num_mel_bins (16)"},
      {"missing_key_bias",
       {},
       drop("enc.blocks.1.attn.k.bias"),
       "qwen3_asr: missing tensor \"enc.blocks.1.attn.k.bias\""},
      {"norm_stored_as_f16",
       {},
       retype("dec.blocks.0.attn.q_norm.weight", GGML_TYPE_F16),
       "qwen3_asr: tensor \"dec.blocks.0.attn.q_norm.weight\" type mismatch"},
      {"bf16_conv_kernel",
       {},
       retype("enc.conv.1.weight", GGML_TYPE_BF16),
       "qwen3_asr: tensor \"enc.conv.1.weight\" type mismatch"},
      {"conv_out_for_other_bins",
       {},
       reshape("enc.conv_out.weight", {12, 8}),
       "qwen3_asr: tensor \"enc.conv_out.weight\" shape mismatch"},
      {"projector_of_wrong_rank",
       {},
       reshape("enc.proj2.weight", {8, 32, 2}),
       "qwen3_asr: tensor \"enc.proj2.weight\" has unexpected non-1 ne[2]=2"},
      {"embedding_of_wrong_width",
       {},
       reshape("dec.token_embd.weight", {16, V}),
       "qwen3_asr: dec.token_embd.weight ne[0]=16, expected 32"},
      {"embedding_short_of_rows", {}, reshape("dec.token_embd.weight", {32, V - 1}), embd_rows.c_str()},
      {"missing_embedding",
       {},
       drop("dec.token_embd.weight"),
       "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
      {"integer_embedding",
       {},
       retype("dec.token_embd.weight", GGML_TYPE_I32),
       "qwen3_asr: dec.token_embd.weight has unusable type i32"},
      {"gate_and_up_of_different_types",
       {},
       retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16),
       "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (1 vs 0)"},
      {"window_of_wrong_length",
       {},
       [](std::vector<TensorSpec>& t) {
         // The fixture's own tensor list has no window, and files without one load. The edit
         // therefore appends a tensor, where the other cases change or drop one. Once present, the
         // tensor must have the expected length.
         t.push_back({"frontend.window", {3}, {1, 1, 1}, 0, GGML_TYPE_F32});
       },
       "qwen3_asr: tensor \"frontend.window\" has 3 elements, expected 128"},
  };
  speech_test::expect_fixture_refusals(TinyQwenAsr{}, cases);
}

// The two defaults differ: the encoder starts without flash attention and the decoder with it. The
// test below relies on this difference to tell its two switches apart.
TEST(QwenAsrSession, CacheTypeFollowsTheFlashChoiceAndTheSwitchesTheirDefaults) {
  speech_test::expect_fixture_cache_follows_flash_choice<QwenAsrSession>(
      TinyQwenAsr{}, transcribe::qwen3_asr::kInitialKvPositions, /*encoder_flash=*/false,
      /*decoder_flash=*/true);
}

// First the environment switches with no parameters given, then a parameter struct that declares
// itself shorter than it is.
TEST(QwenAsrSession, EnvironmentSwitchesAndShortParams) {
  Loaded l;
  load_fixture(l, TinyQwenAsr{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  struct Case {
    const char* env;
    bool encoder;
    bool decoder;
  };
  // Either switch sets both halves, but against the defaults each one changes only one of them:
  // NO_FLASH turns the decoder off, and FORCE_FLASH turns the encoder on. Both cases are needed to
  // see that the encoder and the decoder each obey.
  for (const Case& c :
       {Case{"TRANSCRIBE_NO_FLASH", false, false}, Case{"TRANSCRIBE_FORCE_FLASH", true, true}}) {
    SCOPED_TRACE(c.env);
    // Declared inside the loop body so that it ends with the iteration and the two switches are
    // not set together. It must come before `session_init`, which is where the choice is made.
    ScopedEnv env(c.env, "1");
    transcribe_session* session = nullptr;
    ASSERT_EQ(transcribe::qwen3_asr::session_init(l.model, nullptr, &session), TRANSCRIBE_OK);
    // The cast is valid because this family's `session_init` created the object.
    const auto* s = static_cast<const QwenAsrSession*>(session);
    // Non-fatal checks, so that a mismatch still reaches the `delete` below. The caller owns the
    // session.
    EXPECT_EQ(s->encoder_use_flash, c.encoder);
    EXPECT_EQ(s->decoder_use_flash, c.decoder);
    delete session;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  // A value other than 0, so that the check at the end can tell a field that was skipped from one
  // that was read.
  sp.n_ctx = 512;
  // Set after the init call, which could otherwise overwrite it. The smaller size makes the struct
  // look like one from a caller that knows fewer fields.
  sp.struct_size = 16;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe::qwen3_asr::session_init(l.model, &sp, &session), TRANSCRIBE_OK);
  // The 512 must not arrive: a field outside the declared size keeps its default of 0, even though
  // the memory behind it is there. Reading it anyway would mean reading past the end of a struct
  // that really is that short.
  EXPECT_EQ(session->n_ctx, 0);
  delete session;
}

// The static casts to this family's types are valid only for its own models, so `session_init` has
// to turn down others before it uses them.
TEST(QwenAsrSession, RefusesAModelOfAnotherFamily) {
  speech_test::expect_refuses_another_familys_model(transcribe::qwen3_asr::session_init);
}

}  // namespace
