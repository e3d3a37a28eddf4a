// Loading voxtral_realtime files: what a good file announces, the keys with defaults, the
// session's caches and attention switches, the extension check, and a table of malformed
// files, each refused with its status and message.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/decoder_checks.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/kit/session_checks.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace {

using realtime_test::TensorSpec;
using realtime_test::TinyRealtime;
using speech_test::GgufFixture;
using transcribe::voxtral_realtime::Model;
using transcribe::voxtral_realtime::Session;

// Adds a typed view to the loaded file. Take it only after the status was checked as
// TRANSCRIBE_OK, since the view reads the model that the load produced.
struct Loaded : speech_test::LoadedFile {
  const Model& realtime() const { return as<Model>(); }
};

using speech_test::find_spec;
using speech_test::load_fixture;
using namespace speech_test::file_edits;

// Loads the unedited fixture and compares what the C interface and the typed model report with the
// values that write_keys put in the file, or with the loader's defaults where write_keys sets no
// key.
TEST(VoxtralRealtimeModel, AnnouncesWhatTheFileDescribes) {
  Loaded l;
  load_fixture(l, TinyRealtime{});
  // ASSERT rather than EXPECT: the lines below read the model, so the test has to stop here when
  // the load failed.
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const transcribe_capabilities caps = l.caps();
  speech_test::expect_untimed_capabilities(caps, {.streaming = 1});
  EXPECT_EQ(caps.extra_capability, 1);
  EXPECT_EQ(caps.lang_detect, 0);
  EXPECT_EQ(caps.max_audio_ms, 0u);
  EXPECT_EQ(caps.n_languages, 2);
  EXPECT_TRUE(transcribe_model_supports(l.model, 3));
  EXPECT_FALSE(transcribe_model_supports(l.model, 0));
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "voxtral_realtime");
  const Model& m = l.realtime();
  // write_keys sets no stt.variant, so this name is the loader's own default; the
  // variant_from_file case below covers a name taken from the file.
  EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_EQ(m.special.bos, realtime_test::kBos);
  EXPECT_EQ(m.special.eos, realtime_test::kEos);
  // kPad is 3 while the loader falls back to 32 when the key is absent, so this equality shows
  // that the key was really read.
  EXPECT_EQ(m.special.streaming_pad, realtime_test::kPad);
  EXPECT_EQ(m.special.left_pad_tokens, 32);
  // kVocab is 263: the seven named pieces, ids 0 to 6, plus 256 byte pieces.
  EXPECT_EQ(m.hparams.tokenizer_vocab, realtime_test::kVocab);
  EXPECT_EQ(m.hparams.default_delay, 2);
  EXPECT_TRUE(m.frontend.has_value());
  // 1.5 has an exact float representation, so the value survives the trip through the file and can
  // be compared with == and no tolerance.
  EXPECT_EQ(m.frontend->config().global_log_mel_max, 1.5f);
  // A fatal failure inside a helper returns only from that helper. The macro makes the test itself
  // stop as well, so nothing further runs on weights whose gate and up were found not to be fused.
  ASSERT_NO_FATAL_FAILURE(
      speech_test::expect_fused_gate_up(m.weights.dec_layers, m.hparams.intermediate_size));
  // Both arguments count. The stream slot with the tag VRST is accepted, and the two checks after
  // it change one argument each: the same tag in the run slot, then another tag in the stream
  // slot. Either change alone must turn the answer to false.
  EXPECT_TRUE(transcribe::voxtral_realtime::ext_check(l.model, TRANSCRIBE_EXT_STREAM,
                                                      TRANSCRIBE_FOURCC('V', 'R', 'S', 'T')));
  EXPECT_FALSE(transcribe::voxtral_realtime::ext_check(l.model, TRANSCRIBE_EXT_RUN,
                                                       TRANSCRIBE_FOURCC('V', 'R', 'S', 'T')));
  EXPECT_FALSE(transcribe::voxtral_realtime::ext_check(l.model, TRANSCRIBE_EXT_STREAM,
                                                       TRANSCRIBE_FOURCC('M', 'S', 'S', 'T')));
}

using KeyCase = speech_test::AcceptedCase<Loaded>;

// Each case makes one edit to an otherwise good file, which must still load, and then runs its own
// check on the result.
TEST(VoxtralRealtimeModel, ReadsOptionalKeys) {
  // A removed key tests the default and a replaced key tests that the file's value wins. Tying is
  // special: an absent key counts as tied, while an explicit false is refused, as the untied_head
  // case in the next table shows.
  const std::vector<KeyCase> cases = {
      {"variant_from_file", set_str("stt.variant", "voxtral-other"),
       [](const Loaded& l) { EXPECT_EQ(l.realtime().variant, "voxtral-other"); }},
      {"pad_id_defaults_to_32", remove_key("stt.voxtral_realtime.streaming_pad_token_id"),
       [](const Loaded& l) { EXPECT_EQ(l.realtime().special.streaming_pad, 32); }},
      {"untied_key_absent", remove_key("stt.voxtral_realtime.decoder.tie_word_embeddings"),
       [](const Loaded& l) { EXPECT_TRUE(l.realtime().hparams.tie_word_embeddings); }},
      {"streaming_switched_off", set_bool("stt.capability.streaming", false),
       [](const Loaded& l) { EXPECT_EQ(l.caps().streaming, 0); }},
      {"swish_everywhere",
       [](GgufFixture& g) {
         // The loader accepts swish beside silu for both halves of the network. It keeps the name
         // as the file spells it, so code that compares hidden_act after loading has to expect
         // either spelling.
         g.set_str("stt.voxtral_realtime.decoder.hidden_act", "swish");
         g.set_str("stt.voxtral_realtime.encoder.hidden_act", "swish");
       },
       [](const Loaded& l) { EXPECT_EQ(l.realtime().hparams.enc_hidden_act, "swish"); }},
      {"frontend_defaults",
       [](GgufFixture& g) {
         // With these three keys gone, the values checked below can come only from the loader's
         // defaults.
         g.remove_key("stt.frontend.pad_mode");
         g.remove_key("stt.frontend.mel_norm");
         g.remove_key("stt.frontend.center");
       },
       [](const Loaded& l) {
         EXPECT_EQ(l.realtime().hparams.pad_mode, "reflect");
         EXPECT_EQ(l.realtime().hparams.mel_norm, "slaney");
         EXPECT_TRUE(l.realtime().hparams.center);
       }},
  };
  speech_test::expect_accepted(TinyRealtime{}, cases);
}

using speech_test::RefusalCase;

// Each row holds a name, an edit of the keys, an edit of the tensors and the exact message
// expected; empty braces leave that side of the file alone. As the whole message is compared,
// rewording one in the loader or reordering its checks can break rows here.
TEST(VoxtralRealtimeModel, RefusesMalformedFiles) {
  // Key prefixes of the encoder and the decoder. The lambda in zero_heads_fail_positivity_first
  // captures them by reference, so they have to outlive the table and the call that runs it.
  const std::string e = "stt.voxtral_realtime.encoder.", d = "stt.voxtral_realtime.decoder.";
  // Many rows sit right at a limit. Ids run from 0 to 262, so a pad id of 263 is the first one
  // outside; 0x80000000 is one more than the largest int32; projector width 17 misses 8 * 2 = 16
  // by one; 4 heads over 3 key-value heads leave a remainder of 1. Type rows show that the reader
  // does not convert: an integer stored where a float is required is reported like a missing key.
  const std::vector<RefusalCase> cases = {
      {"missing_key",
       remove_key(e + "n_layers"),
       {},
       "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.n_layers\" missing or wrong type"},
      {"float_key_as_int",
       set_u32(d + "rope_theta", 10000),
       {},
       "voxtral_realtime: required KV \"stt.voxtral_realtime.decoder.rope_theta\" missing or wrong type"},
      {"string_key_as_int",
       set_u32(e + "hidden_act", 1),
       {},
       "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.hidden_act\" missing or wrong type"},
      {"pad_id_as_int32",
       [](GgufFixture& g) { g.set_i32("stt.voxtral_realtime.streaming_pad_token_id", 3); },
       {},
       "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"pad_id_beyond_int",
       set_u32("stt.voxtral_realtime.streaming_pad_token_id", 0x80000000u),
       {},
       "voxtral_realtime: invalid streaming_pad token id"},
      {"pad_id_beyond_vocabulary",
       set_u32("stt.voxtral_realtime.streaming_pad_token_id", realtime_test::kVocab),
       {},
       "voxtral_realtime: special token id outside the vocabulary (263)"},
      {"zero_encoder_layers",
       set_u32(e + "n_layers", 0),
       {},
       "voxtral_realtime: stt.voxtral_realtime.encoder.n_layers = 0 out of range [1, 1024]"},
      {"zero_heads_fail_positivity_first",
       [&](GgufFixture& g) {
         // Both counts go to zero together, so that n_heads == n_kv_heads still holds and the
         // full-attention check has nothing to object to. The refusal must therefore come from the
         // range check, which names n_heads.
         g.set_u32(e + "n_heads", 0);
         g.set_u32(e + "n_kv_heads", 0);
       },
       {},
       "voxtral_realtime: stt.voxtral_realtime.encoder.n_heads = 0 out of range [1, 1024]"},
      {"zero_window",
       set_u32(e + "sliding_window", 0),
       {},
       "voxtral_realtime: stt.voxtral_realtime.encoder.sliding_window = 0 out of range [1, 65536]"},
      {"encoder_width_beyond_int",
       set_u32(e + "d_model", 0xFFFFFFFFu),
       {},
       "voxtral_realtime: stt.voxtral_realtime.encoder.d_model = 4294967295 out of range [1, 65536]"},
      {"grouped_encoder_heads",
       set_u32(e + "n_kv_heads", 1),
       {},
       "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
      {"projector_width_mismatch",
       set_u32("stt.voxtral_realtime.projector.input_dim", 17),
       {},
       "voxtral_realtime: projector input_dim (17) != enc_d_model*downsample (16)"},
      {"zero_downsample",
       [](GgufFixture& g) {
         // input_dim is zeroed as well, so the width rule still holds: 8 * 0 = 0. That leaves the
         // range check on downsample_factor as the one to refuse the file, before a frame count
         // could be divided by it.
         g.set_u32("stt.voxtral_realtime.projector.downsample_factor", 0);
         g.set_u32("stt.voxtral_realtime.projector.input_dim", 0);
       },
       {},
       "voxtral_realtime: stt.voxtral_realtime.projector.downsample_factor = 0 out of range [1, 65536]"},
      {"zero_mel_hops_per_token",
       set_u32("stt.voxtral_realtime.projector.audio_length_per_tok", 0),
       {},
       "voxtral_realtime: stt.voxtral_realtime.projector.audio_length_per_tok = 0 out of range [1, 65536]"},
      {"zero_decoder_width",
       set_u32(d + "hidden_size", 0),
       {},
       "voxtral_realtime: stt.voxtral_realtime.decoder.hidden_size = 0 out of range [1, 65536]"},
      {"kv_heads_do_not_divide",
       set_u32(d + "n_kv_heads", 3),
       {},
       "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
      {"untied_head",
       set_bool(d + "tie_word_embeddings", false),
       {},
       "voxtral_realtime: decoder expects tied lm_head"},
      {"gelu_decoder",
       set_str(d + "hidden_act", "gelu"),
       {},
       "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
      {"relu_encoder",
       set_str(e + "hidden_act", "relu"),
       {},
       "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
      {"silu_projector",
       set_str("stt.voxtral_realtime.projector.hidden_act", "silu"),
       {},
       "voxtral_realtime: unsupported projector hidden_act \"silu\""},
      {"time_width_mismatch",
       set_u32("stt.voxtral_realtime.time.embed_dim", 30),
       {},
       "voxtral_realtime: time_embed_dim (30) != dec_hidden (32)"},
      {"fbank_frontend",
       set_str("stt.frontend.type", "fbank"),
       {},
       "voxtral_realtime: unsupported frontend type \"fbank\""},
      {"vocab_size_mismatch",
       set_u32(d + "vocab_size", realtime_test::kVocab - 1),
       {},
       "voxtral_realtime: tokenizer vocab (263) != decoder vocab_size (262)"},
      {"no_bos",
       remove_key("tokenizer.ggml.bos_token_id"),
       {},
       "voxtral_realtime: tokenizer missing bos/eos id"},
      {"missing_query_bias",
       {},
       drop("enc.blocks.1.attn.q.bias"),
       "voxtral_realtime: missing tensor \"enc.blocks.1.attn.q.bias\""},
      {"missing_time_frequencies",
       {},
       drop("dec.time_embed.inv_freq"),
       "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
      {"norm_stored_as_f16",
       {},
       retype("dec.blocks.0.norm_attn.weight", GGML_TYPE_F16),
       "voxtral_realtime: tensor \"dec.blocks.0.norm_attn.weight\" type mismatch"},
      {"conv_bias_as_f16",
       {},
       retype("enc.conv.1.bias", GGML_TYPE_F16),
       "voxtral_realtime: tensor \"enc.conv.1.bias\" type mismatch"},
      {"ada_of_wrong_shape",
       {},
       reshape("dec.blocks.1.ada.linear_1.weight", {32, 9}, 5),
       "voxtral_realtime: tensor \"dec.blocks.1.ada.linear_1.weight\" shape mismatch"},
      {"embedding_of_wrong_rank",
       {},
       reshape("dec.token_embd.weight", {32, realtime_test::kVocab, 1, 2}),
       "voxtral_realtime: tensor \"dec.token_embd.weight\" has unexpected non-1 ne[3]=2"},
      {"decoder_gate_and_up_of_different_types",
       {},
       [](std::vector<TensorSpec>& t) {
         // Gate and up of a layer must share one type, as they are used fused. Q8_0 packs 32
         // values to a block and a decoder gate row holds exactly hidden = 32, so the type fits
         // here; the encoder's rows of 8 would not fill a block, and its case below uses F16
         // instead. Editing layer 1 also shows that the message carries the layer's index.
         find_spec(t, "dec.blocks.1.ffn.gate.weight")->type = GGML_TYPE_Q8_0;
         find_spec(t, "dec.blocks.1.ffn.up.weight")->type = GGML_TYPE_F16;
       },
       "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
      {"encoder_gate_and_up_of_different_types",
       {},
       retype("enc.blocks.0.ffn.up.weight", GGML_TYPE_F16),
       "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 0"},
      {"window_of_wrong_length",
       {},
       [](std::vector<TensorSpec>& t) {
         // Neither the encoder part nor the decoder part of the fixture writes a window, so one is
         // appended. A file may leave it out, but a window that is present has to have the
         // expected length.
         t.push_back({"frontend.window", {3}, {1, 1, 1}, 0, GGML_TYPE_F32});
       },
       "voxtral_realtime: tensor \"frontend.window\" has 3 elements, expected 128"},
      // Crafted numbers: each refused where it is read, before anything is sized by it.
      {"nan_encoder_norm_epsilon",
       set_f32(e + "rms_norm_eps", std::nanf("")),
       {},
       "voxtral_realtime: stt.voxtral_realtime.encoder.rms_norm_eps = nan out of range [1e-12, 1]"},
      {"fft_of_two_billion_points",
       set_u32("stt.frontend.n_fft", 0x7FFFFFFFu),
       {},
       "voxtral_realtime: stt.frontend.n_fft = 2147483647 out of range [1, 65536]"},
  };
  TinyRealtime tiny;
  // The mismatch rows depend on this type: an F16 up weight differs from its gate only while the
  // other matrices are F32. With F16 matrices the encoder row would describe a consistent layer.
  tiny.matrix_type = GGML_TYPE_F32;
  speech_test::expect_fixture_refusals(tiny, cases);
}

// Besides the cache type, this expects flash attention to be on for encoder and decoder, and a new
// session to start with ada_delay at -1, a value below any count of delay tokens.
TEST(VoxtralRealtimeSession, CacheTypeFollowsTheFlashChoiceAndSwitchesStayOn) {
  speech_test::expect_fixture_cache_follows_flash_choice<Session>(
      TinyRealtime{}, transcribe::voxtral_realtime::kInitialKvPositions, /*encoder_flash=*/true,
      /*decoder_flash=*/true, [](const Session& s) { EXPECT_EQ(s.ada_delay, -1); });
}

// Passes the family's session_init itself to the shared check, which hands it a model of another
// family and expects a refusal.
TEST(VoxtralRealtimeSession, RefusesAModelOfAnotherFamily) {
  speech_test::expect_refuses_another_familys_model(transcribe::voxtral_realtime::session_init);
}

}  // namespace
