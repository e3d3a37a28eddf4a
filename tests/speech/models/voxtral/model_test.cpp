// Loading voxtral files: what a good file announces, the keys with defaults, the session's
// cache and attention switches, and a table of malformed files, each refused with its
// status and message.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral/hparams.h"
#include "speech/models/voxtral/model.h"
#include "speech/models/voxtral/session.h"
#include "tests/speech/kit/decoder_checks.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/kit/session_checks.h"
#include "tests/speech/models/voxtral/voxtral_fixture.h"

namespace {

using speech_test::GgufFixture;
using transcribe::voxtral::VoxtralModel;
using transcribe::voxtral::VoxtralSession;
using voxtral_test::TensorSpec;
using voxtral_test::TinyVoxtral;

// Gives each test the load status, the model and its capabilities from the kit's LoadedFile, and
// adds access to the voxtral type.
struct Loaded : speech_test::LoadedFile {
  // Lets tests read hparams, weights and control ids that lie behind the C handle. Use it only
  // after a load that succeeded and produced a voxtral model.
  const VoxtralModel& voxtral() const { return as<VoxtralModel>(); }
};

using speech_test::load_fixture;
using namespace speech_test::file_edits;

// Loads the unedited tiny file once and compares what the C API and the model object report with
// the constants the fixture was built from.
TEST(VoxtralModel, AnnouncesWhatTheFileDescribes) {
  Loaded l;
  load_fixture(l, TinyVoxtral{});
  // ASSERT ends the test here on a failed load, because everything below reads from the loaded
  // model.
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const transcribe_capabilities caps = l.caps();
  speech_test::expect_untimed_capabilities(caps, {.translate = 1});
  // 20 frames of hop 80 are 100 ms per chunk of 5 audio tokens; 1024 - 464 positions are free.
  EXPECT_EQ(caps.max_audio_ms, 100ull * 560 / 5);
  EXPECT_TRUE(transcribe_model_supports(l.model, 0));
  EXPECT_TRUE(transcribe_model_supports(l.model, 3));
  EXPECT_FALSE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC));
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "voxtral");
  const VoxtralModel& m = l.voxtral();
  EXPECT_EQ(m.variant, "voxtral-mini-3b-2507");
  // The expected ids are the fixture's constants. As the malformed files below show, bos and eos
  // come from their tokenizer keys, while [TRANSCRIBE] is found by its text in the token list.
  EXPECT_EQ(m.control.bos, voxtral_test::kBos);
  EXPECT_EQ(m.control.inst, voxtral_test::kInst);
  EXPECT_EQ(m.control.begin_audio, voxtral_test::kBeginAudio);
  EXPECT_EQ(m.control.inst_end, voxtral_test::kInstEnd);
  EXPECT_EQ(m.control.transcribe, voxtral_test::kTranscribe);
  EXPECT_EQ(m.control.eos, voxtral_test::kEos);
  EXPECT_EQ(m.hparams.tokenizer_vocab, voxtral_test::kVocab);
  EXPECT_TRUE(m.frontend.has_value());
  // Takes the gate and up matrices of the decoder layers as one fused pair. Such a pair needs a
  // single element type, which is why a file that mixes F32 and F16 there is refused below.
  speech_test::expect_fused_gate_up(m.weights.dec_layers, m.hparams.intermediate_size);
}

using KeyCase = speech_test::AcceptedCase<Loaded>;

// Each case edits the good file, expects it to load all the same, and then runs its own check on
// the result.
TEST(VoxtralModel, ReadsOptionalKeysAndDerivedLimits) {
  // The limit is chunk milliseconds times free positions divided by tokens per chunk, with 464
  // positions held back from the context. A context of 464 leaves nothing, and 0 stands for no
  // limit; 465 leaves one position, so 100 * 1 / 5 = 20 ms. Without nb_max_frames the limit is
  // also reported as 0, even though a chunk geometry can still be derived, as the last case shows.
  const std::vector<KeyCase> cases = {
      {"variant_from_file", set_str("stt.variant", "voxtral-small-24b-2507"),
       [](const Loaded& l) { EXPECT_EQ(l.voxtral().variant, "voxtral-small-24b-2507"); }},
      {"translation_switched_off", set_bool("stt.capability.translate", false),
       [](const Loaded& l) { EXPECT_EQ(l.caps().translate, 0); }},
      {"no_frame_count_reports_no_limit", remove_key("stt.frontend.nb_max_frames"),
       [](const Loaded& l) { EXPECT_EQ(l.caps().max_audio_ms, 0u); }},
      {"context_of_464_reports_no_limit", set_u32("stt.voxtral.decoder.max_position_embeddings", 464),
       [](const Loaded& l) { EXPECT_EQ(l.caps().max_audio_ms, 0u); }},
      {"context_of_465_reports_one_token", set_u32("stt.voxtral.decoder.max_position_embeddings", 465),
       [](const Loaded& l) { EXPECT_EQ(l.caps().max_audio_ms, 100u / 5); }},
      {"swish_decoder", set_str("stt.voxtral.decoder.hidden_act", "swish"),
       [](const Loaded& l) { EXPECT_EQ(l.voxtral().hparams.hidden_act, "swish"); }},
      {"frontend_defaults",
       [](GgufFixture& g) {
         // Both keys have to go: with either one present the chunk size would not rest on defaults
         // alone.
         g.remove_key("stt.frontend.n_samples");
         g.remove_key("stt.frontend.nb_max_frames");
       },
       [](const Loaded& l) {
         const transcribe::voxtral::ChunkGeometry geo =
             transcribe::voxtral::chunk_geometry(l.voxtral().hparams);
         // 480000 samples are 30 s at the fixture's 16000 Hz.
         EXPECT_EQ(geo.samples, 480000);
         // The frame count follows from the samples and the file's hop: 480000 / 80 = 6000, twice
         // what a hop of 160 would give.
         EXPECT_EQ(geo.frames, 6000);
         EXPECT_EQ(l.voxtral().hparams.pad_mode, "reflect");
         EXPECT_EQ(l.voxtral().hparams.mel_norm, "slaney");
         EXPECT_TRUE(l.voxtral().hparams.center);
       }},
  };
  speech_test::expect_accepted(TinyVoxtral{}, cases);
}

// Works on a hand-filled hparams struct with no file, so the derived numbers are checked at full
// size rather than at the fixture's tiny scale.
TEST(VoxtralModel, StockChunkGeometry) {
  transcribe::voxtral::VoxtralHParams hp;
  hp.sample_rate = 16000;
  hp.hop_length = 160;
  hp.max_source_positions = 1500;
  hp.downsample_factor = 4;
  hp.nb_max_frames = 3000;
  hp.max_position_embeddings = 131072;
  const transcribe::voxtral::ChunkGeometry geo = transcribe::voxtral::chunk_geometry(hp);
  // 3000 frames of hop 160 are 480000 samples, or 30000 ms at 16000 Hz.
  EXPECT_EQ(geo.samples, 480000);
  EXPECT_EQ(geo.frames, 3000);
  // 1500 encoder positions taken 4 at a time give 375 audio tokens.
  EXPECT_EQ(geo.tokens, 375);
  // One token stands for 30000 / 375 = 80 ms, so the 130608 free positions allow 10448640 ms,
  // close to three hours. The ull suffix keeps the product in 64 bits; 30000 * 130608 would
  // overflow a 32-bit integer.
  EXPECT_EQ(transcribe::voxtral::compute_max_audio_ms(hp), 30000ull * (131072 - 464) / 375);
}

using speech_test::RefusalCase;

// The messages quote values of the good file, which help when adding a case: encoder width 8 with
// 2 heads of 4, downsample 2 and so a projector input of 16, 10 source positions, 4 decoder heads
// and 269 tokens. Changing one of these in the fixture means updating the messages that print it.
TEST(VoxtralModel, RefusesMalformedFiles) {
  // Valid ids run from 0 to vocabulary size minus one, here 268, so the size itself is the
  // smallest id that must be refused.
  const std::string last_id = std::to_string(voxtral_test::kVocab - 1);
  // These two messages are built at run time from kVocab. The strings are declared ahead of the
  // table because it takes their c_str() pointers, which must stay valid until the table has been
  // used.
  const std::string audio_outside =
      "voxtral: stt.voxtral.audio_token_id = " + std::to_string(voxtral_test::kVocab) + " out of range [0, " +
      last_id + "]";
  const std::string bos_outside =
      "voxtral: tokenizer.ggml.bos_token_id = " + std::to_string(voxtral_test::kVocab) +
      " out of range [0, " + last_id + "]";
  // Each row holds a name, an edit of the keys, an edit of the tensor list and the expected
  // message; an empty {} leaves that half of the file as it was. Key types are matched strictly:
  // rope_theta stored as an integer counts as missing, and chunk_length stored as the string "30"
  // is refused although the key is optional. Ranges are tested on the unsigned value, so a d_model
  // of 0xFFFFFFFF is reported as 4294967295 and not as -1.
  const std::vector<RefusalCase> cases = {
      {"missing_key",
       remove_key("stt.voxtral.encoder.n_layers"),
       {},
       "voxtral: required KV \"stt.voxtral.encoder.n_layers\" missing or wrong type"},
      {"float_key_as_int",
       set_u32("stt.voxtral.decoder.rope_theta", 10000),
       {},
       "voxtral: required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
      {"optional_key_of_wrong_type",
       set_str("stt.frontend.chunk_length", "30"),
       {},
       "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
      {"optional_bool_of_wrong_type",
       set_u32("stt.voxtral.decoder.tie_word_embeddings", 1),
       {},
       "voxtral: optional KV \"stt.voxtral.decoder.tie_word_embeddings\" has wrong type"},
      {"zero_encoder_layers",
       set_u32("stt.voxtral.encoder.n_layers", 0),
       {},
       "voxtral: stt.voxtral.encoder.n_layers = 0 out of range [1, 1024]"},
      {"encoder_width_beyond_int",
       set_u32("stt.voxtral.encoder.d_model", 0xFFFFFFFFu),
       {},
       "voxtral: stt.voxtral.encoder.d_model = 4294967295 out of range [1, 65536]"},
      {"heads_do_not_divide_width",
       set_u32("stt.voxtral.encoder.n_heads", 3),
       {},
       "voxtral: encoder d_model (8) not divisible by n_heads (3)"},
      {"head_dim_mismatch",
       set_u32("stt.voxtral.encoder.head_dim", 5),
       {},
       "voxtral: encoder head_dim (5) != d_model/n_heads (4)"},
      {"zero_downsample",
       set_u32("stt.voxtral.projector.downsample_factor", 0),
       {},
       "voxtral: stt.voxtral.projector.downsample_factor = 0 out of range [1, 65536]"},
      {"projector_width_mismatch",
       set_u32("stt.voxtral.projector.input_dim", 17),
       {},
       "voxtral: projector input_dim (17) != enc_d_model*downsample (16)"},
      {"positions_not_divisible",
       [](GgufFixture& g) {
         // With downsample 3 the projector input must become 8 * 3 = 24 as well. Otherwise the
         // file would also break the width rule, and the case would no longer single out 10
         // positions not dividing by 3.
         g.set_u32("stt.voxtral.projector.downsample_factor", 3);
         g.set_u32("stt.voxtral.projector.input_dim", 24);
       },
       {},
       "voxtral: max_source_positions (10) not divisible by downsample (3)"},
      {"zero_decoder_width",
       set_u32("stt.voxtral.decoder.hidden_size", 0),
       {},
       "voxtral: stt.voxtral.decoder.hidden_size = 0 out of range [1, 65536]"},
      {"kv_heads_do_not_divide",
       set_u32("stt.voxtral.decoder.n_kv_heads", 3),
       {},
       "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu_decoder",
       set_str("stt.voxtral.decoder.hidden_act", "gelu"),
       {},
       "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"relu_encoder",
       set_str("stt.voxtral.encoder.activation", "relu"),
       {},
       "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
      {"silu_projector",
       set_str("stt.voxtral.projector.hidden_act", "silu"),
       {},
       "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
      {"fbank_frontend",
       set_str("stt.frontend.type", "fbank"),
       {},
       "voxtral: unsupported frontend type \"fbank\""},
      {"vocab_size_mismatch",
       set_u32("stt.voxtral.decoder.vocab_size", voxtral_test::kVocab + 1),
       {},
       "voxtral: tokenizer vocab (269) != decoder vocab_size (270)"},
      {"no_eos",
       remove_key("tokenizer.ggml.eos_token_id"),
       {},
       "voxtral: GGUF tokenizer has no eos_token_id"},
      {"no_bos", remove_key("tokenizer.ggml.bos_token_id"), {}, "voxtral: tokenizer missing bos/eos id"},
      {"no_transcribe_token",
       [](GgufFixture& g) {
         // One token is renamed rather than removed, so the list keeps its 269 entries, the size
         // still agrees with vocab_size, and only the lookup by text can fail.
         std::vector<std::string> v = voxtral_test::vocabulary();
         v[voxtral_test::kTranscribe] = "[TRANSCRIBE_]";
         g.set_str_array("tokenizer.ggml.tokens", v);
       },
       {},
       "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"missing_query_bias",
       {},
       drop("enc.blocks.1.attn.q.bias"),
       "voxtral: missing tensor \"enc.blocks.1.attn.q.bias\""},
      {"norm_stored_as_f16",
       {},
       retype("dec.blocks.0.norm_attn.weight", GGML_TYPE_F16),
       "voxtral: tensor \"dec.blocks.0.norm_attn.weight\" type mismatch"},
      {"positions_table_too_short",
       {},
       [](std::vector<TensorSpec>& t) {
         // The width of 8 stays right and only the number of positions is one short, 9 where the
         // encoder has 10.
         speech_test::find_spec(t, "enc.pos_emb.weight")->ne = {8, 9};
       },
       "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch"},
      {"head_of_wrong_rank",
       {},
       reshape("dec.output.weight", {32, voxtral_test::kVocab / 1, 1, 2}),
       "voxtral: tensor \"dec.output.weight\" has unexpected non-1 ne[3]=2"},
      {"gate_and_up_of_different_types",
       {},
       retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16),
       "voxtral: ffn gate/up dtype mismatch at layer 1 (1 vs 0)"},
      {"window_of_wrong_length",
       {},
       [](std::vector<TensorSpec>& t) {
         // The good file has no such tensor; when one is added, its length must be 128, so three
         // values are refused.
         t.push_back({"frontend.window", {3}, {1, 1, 1}, 0, GGML_TYPE_F32});
       },
       "voxtral: tensor \"frontend.window\" has 3 elements, expected 128"},
      // Crafted numbers: each refused where it is read, before anything is sized by it.
      {"infinite_norm_epsilon",
       set_f32("stt.voxtral.decoder.rms_norm_eps", INFINITY),
       {},
       "voxtral: stt.voxtral.decoder.rms_norm_eps = inf out of range [1e-12, 1]"},
      {"no_sample_rate",
       set_u32("stt.frontend.sample_rate", 0),
       {},
       "voxtral: stt.frontend.sample_rate = 0 out of range [1, 384000]"},
      {"fft_of_two_billion_points",
       set_u32("stt.frontend.n_fft", 0x7FFFFFFFu),
       {},
       "voxtral: stt.frontend.n_fft = 2147483647 out of range [1, 65536]"},
      {"audio_token_outside_the_vocabulary",
       set_u32("stt.voxtral.audio_token_id", static_cast<uint32_t>(voxtral_test::kVocab)),
       {},
       audio_outside.c_str()},
      {"bos_outside_the_vocabulary",
       set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(voxtral_test::kVocab)),
       {},
       bos_outside.c_str()},
  };
  // Starts from a fresh good file for the table, so a refusal comes from the row's own edit.
  speech_test::expect_fixture_refusals(TinyVoxtral{}, cases);
}

// Compares the session's cache with the flash attention choice, given the expected initial number
// of cache positions and both the encoder and decoder switches expected on.
TEST(VoxtralSession, CacheTypeFollowsTheFlashChoiceAndSwitchesStayOn) {
  speech_test::expect_fixture_cache_follows_flash_choice<VoxtralSession>(
      TinyVoxtral{}, transcribe::voxtral::kInitialKvPositions, /*encoder_flash=*/true,
      /*decoder_flash=*/true);
}

// session_init is handed a model of a different family and has to turn it down, since reading that
// model as a VoxtralModel would interpret its memory wrongly.
TEST(VoxtralSession, RefusesAModelOfAnotherFamily) {
  speech_test::expect_refuses_another_familys_model(transcribe::voxtral::session_init);
}

}  // namespace
