// Loading funasr_nano files: what a good file gives (variant, capabilities, hyperparameters,
// chat pieces, front end, fused weights, the session's cache), the optional keys, and a table
// of malformed files, each refused with its status and message.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/core/env.h"
#include "speech/include/transcribe.h"
#include "speech/models/funasr_nano/model.h"
#include "speech/models/funasr_nano/session.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/fixture_refusals.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/funasr_nano/loaded.h"

namespace {

using funasr_nano_test::Loaded;
using funasr_nano_test::TensorSpec;
using funasr_nano_test::TinyFunAsrNano;
using speech_test::GgufFixture;
namespace fn = transcribe::funasr_nano;
namespace t = funasr_nano_test;

// Builds tiny GGUF files from an in-memory model description, changes keys, tensors or dimensions,
// and checks what loading yields. The tests for good files go through load_edited, the session
// fixture or a direct write, then read the loaded model's fields through a cast to its concrete
// type. The malformed files sit in one table that drives a parameterised test, with a closure per
// kind of edit. load_edited checks the status itself and hands back the model, which the calling
// test must release with transcribe_model_free; the directory belongs to the caller too.
transcribe_model* load_edited(const std::function<void(GgufFixture&)>& keys, transcribe_status expected,
                              speech_test::TempDir& dir, TinyFunAsrNano m = {}) {
  const std::string path = dir.file("m.gguf");
  EXPECT_TRUE(t::write_gguf(m, path, keys));
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), expected);
  return model;
}

// Fixes the values an unedited fixture loads with, so the edited files in the other tests can be
// read as departures from this one.
TEST(FunAsrNanoModel, LoadsWithDefaults) {
  TinyFunAsrNano m;
  Loaded l(m);
  const fn::FunAsrNanoModel& model = l.model();
  EXPECT_EQ(model.variant, "fun-asr-nano-2512");
  EXPECT_EQ(model.capabilities.sample_rate, 16000);
  EXPECT_EQ(model.capabilities.translate, 0);
  // With 4096 positions, 304 are held back and 3792 remain for audio. Times 8 frames, 6 hops and
  // 160 samples that is 29,122,560 samples, or 1,820,160 ms at 16 kHz.
  EXPECT_EQ(model.capabilities.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  // hop 160, lfr_n 6, eight audio positions per LFR frame.
  EXPECT_EQ(model.capabilities.max_audio_ms, 160ull * 6 * ((4096 - 304) * 8) * 1000 / 16000);
  EXPECT_TRUE(transcribe_model_supports(l.raw_model(), 3));
  EXPECT_TRUE(transcribe_model_supports(l.raw_model(), TRANSCRIBE_FEATURE_ITN));
  EXPECT_FALSE(transcribe_model_supports(l.raw_model(), TRANSCRIBE_FEATURE_PNC));
  EXPECT_FALSE(transcribe_model_supports(l.raw_model(), TRANSCRIBE_FEATURE_DIARIZATION));
  // The chat ids are looked up from the vocabulary by the loader, so they are compared with the
  // ids the fixture gave those pieces. The newline is a byte piece, not a named token.
  EXPECT_EQ(model.chat.im_start, t::kImStart);
  EXPECT_EQ(model.chat.im_end, t::kImEnd);
  EXPECT_EQ(model.chat.newline, t::byte_piece('\n'));
  EXPECT_EQ(model.chat.system, t::kSystem);
  EXPECT_EQ(model.chat.user, t::kUser);
  EXPECT_EQ(model.chat.assistant, t::kAssistant);
  EXPECT_EQ(model.hparams.eos_id, t::kEos);
  EXPECT_EQ(model.hparams.vocab_size, t::vocab_size());
  EXPECT_EQ(model.weights.encoders.size(), 2u);
  EXPECT_EQ(model.weights.tp_encoders.size(), 2u);
  EXPECT_EQ(model.weights.adaptor_blocks.size(), 2u);
  ASSERT_EQ(model.weights.dec_layers.size(), 2u);
  // The gate and up weights of a layer are stored as one tensor after loading, stacked along the
  // second dimension, which is why that dimension is twice the intermediate size.
  for (const auto& layer : model.weights.dec_layers) {
    // An assertion rather than an expectation, because the next line reads through the pointer.
    ASSERT_NE(layer.gate_up, nullptr);
    EXPECT_EQ(layer.gate_up->ne[1], 2 * m.intermediate);
  }
  ASSERT_NE(model.frontend, nullptr);
  EXPECT_EQ(model.frontend->config().feature_dim, 56);
  EXPECT_EQ(model.frontend->n_fft(), 512);
  // The session's cache has 2048 positions while the audio limit above was worked out from the
  // model's 4096, so the capability describes the model and not this session.
  EXPECT_EQ(l.session().kv.n_ctx, 2048);
  // F16 is the cache type for the fixture's default flash setting; turning flash off gives F32, as
  // a later test shows.
  EXPECT_EQ(l.session().kv.k->type, GGML_TYPE_F16);
  EXPECT_GT(model.load_time_us, 0);
  EXPECT_FALSE(model.backend_name.empty());
}

// An absent optional key falls back to a default, whereas a present one of the wrong type is
// refused (see optional_wrong_type in the table below).
TEST(FunAsrNanoModel, OptionalKeysAndVariant) {
  speech_test::TempDir dir;
  transcribe_model* model = load_edited(
      [](GgufFixture& g) {
        g.set_str("stt.variant", "tiny");
        // These keys are removed together in one file, so the load succeeds only if every one of
        // them is optional.
        for (const char* key :
             {"stt.funasr_nano.decoder.tie_word_embeddings", "stt.funasr_nano.adaptor.use_low_frame_rate",
              "stt.funasr_nano.encoder.normalize_before", "stt.frontend.apply_cmvn",
              "stt.frontend.upscale_samples", "stt.frontend.snip_edges"})
          g.remove_key(key);
        // "swish" has to be accepted as a decoder activation; "gelu" in the same key is refused by
        // a table row.
        g.set_str("stt.funasr_nano.decoder.activation", "swish");
        // One position above the 304 held back: 1 * 8 * 6 * 160 = 7680 samples, which is the 480
        // ms expected below.
        g.set_u32("stt.funasr_nano.decoder.max_position_embeddings", 305);
      },
      TRANSCRIBE_OK, dir);
  ASSERT_NE(model, nullptr);
  const auto* m = static_cast<const fn::FunAsrNanoModel*>(model);
  EXPECT_EQ(m->variant, "tiny");
  // Both keys were removed from the file, so true here is the loader's default and not a value it
  // read.
  EXPECT_TRUE(m->hparams.use_low_frame_rate);
  EXPECT_TRUE(m->hparams.tie_word_embeddings);
  EXPECT_EQ(m->capabilities.max_audio_ms, 480u);
  transcribe_model_free(model);
}

// Covers shapes at the edge of what the loader takes: no room for audio, no tp blocks, no adaptor
// blocks, another odd kernel, and no low frame rate.
TEST(FunAsrNanoModel, SmallestContextHasNoAudioAndGeometryEdgesLoad) {
  struct Case {
    std::function<void(TinyFunAsrNano&)> model;
    uint64_t max_audio_ms;
  };
  // The limit depends on the context and the frame rate, not on block counts, kernel or mel bins,
  // so three rows share 1,820,160 ms. Without low frame rate the factor 8 goes, leaving 3792 * 6 *
  // 160 samples, or 227,520 ms. A context of exactly 304 gives 0 and still loads. The ull suffix
  // matters: the product before the division is about 29 billion, beyond 32 bits.
  const Case cases[] = {
      {[](TinyFunAsrNano& m) { m.max_position = 304; }, 0},
      {[](TinyFunAsrNano& m) { m.tp_blocks = 0; }, 160ull * 6 * (4096 - 304) * 8 * 1000 / 16000},
      {[](TinyFunAsrNano& m) { m.kernel = 11; }, 160ull * 6 * (4096 - 304) * 8 * 1000 / 16000},
      {[](TinyFunAsrNano& m) {
         m.num_mels = 80;
         m.ad_blocks = 0;
       },
       160ull * 6 * (4096 - 304) * 8 * 1000 / 16000},
      {[](TinyFunAsrNano& m) { m.low_frame_rate = false; }, 160ull * 6 * (4096 - 304) * 1000 / 16000},
  };
  for (const Case& c : cases) {
    // A fresh description for each case, so that one case's change doesn't carry over into the
    // next.
    TinyFunAsrNano m;
    c.model(m);
    speech_test::TempDir dir;
    transcribe_model* model = load_edited({}, TRANSCRIBE_OK, dir, m);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(static_cast<const fn::FunAsrNanoModel*>(model)->capabilities.max_audio_ms, c.max_audio_ms);
    transcribe_model_free(model);
  }
}

TEST(FunAsrNanoModel, AnyFloatOrQuantisedTokenEmbeddingLoads) {
  // Q8_0 packs 32 values to a block, and the embedding rows of this fixture are 32 wide, so a row
  // is exactly one block and can be stored in that type.
  for (int type : {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0}) {
    TinyFunAsrNano m;
    m.random_decoder = true;
    speech_test::TempDir dir;
    const std::string path = dir.file("m.gguf");
    // This callback edits the tensor list before the file is written, so the stored type changes
    // while name and shape stay as the fixture made them.
    ASSERT_TRUE(t::write_gguf(m, path, {}, [type](std::vector<TensorSpec>& specs) {
      for (TensorSpec& s : specs)
        if (s.name == "dec.token_embd.weight") s.type = type;
    }));
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK)
        << ggml_type_name(ggml_type(type));
    transcribe_model_free(model);
  }
}

// The flash setting given for a session decides F32 or F16 for the cache, while the two use_flash
// flags follow the environment variable. The expectation reads that variable as well, so the test
// holds whether or not it is set.
TEST(FunAsrNanoModel, SessionFlashChoiceOnlyPicksTheCacheType) {
  TinyFunAsrNano m;
  Loaded l(m, TRANSCRIBE_FLASH_OFF);
  EXPECT_EQ(l.session().kv.k->type, GGML_TYPE_F32);
  EXPECT_EQ(l.session().decoder_use_flash, !transcribe::env_flag("TRANSCRIBE_NO_FLASH"));
  EXPECT_EQ(l.session().encoder_use_flash, !transcribe::env_flag("TRANSCRIBE_NO_FLASH"));
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  // Set after the init call, which fills the struct and would overwrite it.
  sp.n_ctx = 300;
  // Declares just 16 bytes of the struct as filled in. The n_ctx of 300 must then be ignored, and
  // the session keeps 0.
  sp.struct_size = 16;
  transcribe_session* session = nullptr;
  ASSERT_EQ(fn::session_init(l.raw_model(), &sp, &session), TRANSCRIBE_OK);
  EXPECT_EQ(session->n_ctx, 0);
  // This session was made by calling session_init directly, outside the fixture, so the test has
  // to delete it.
  delete session;
  // A bare base-class model is not a funasr_nano model, and session_init must refuse it instead of
  // casting it.
  transcribe_model other;
  EXPECT_EQ(fn::session_init(&other, &sp, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

using BadFile = speech_test::FixtureRefusal<TinyFunAsrNano>;

const auto find = speech_test::find_spec;

using speech_test::drop;
using speech_test::retype;
using speech_test::set_f32;
using speech_test::set_str;
using speech_test::set_u32;

// Carries no state of its own; the table row arrives through GetParam.
class FunAsrNanoRefusal : public ::testing::TestWithParam<BadFile> {};

TEST_P(FunAsrNanoRefusal, RefusedWithStatusAndMessage) {
  speech_test::expect_fixture_refused(GetParam());
}

// Makes an edit that gives one tensor new dimensions. The shape is copied into the closure, but
// the name is kept as a pointer, so it must outlive the table; the rows pass string literals.
auto reshape(const char* name, std::vector<int64_t> ne) {
  return [name, ne](std::vector<TensorSpec>& specs) {
    // The result is used at once, so the name has to be one the fixture writes.
    TensorSpec* s = find(specs, name);
    s->ne = ne;
    // The old values were counted for the old shape and no longer fit the new one.
    s->values.clear();
  };
}
// A row holds a name, an edit of the keys, an edit of the tensor list, a change to the model
// description, the status and the expected message, which may be just a part of the full text. An
// empty {} means no edit. A row must pass the checks that come before its own, or another message
// appears. In d_input, 80 mel bins times 7 stacked frames need 560, so the key's 512 fails. The \x
// escapes are UTF-8 bytes for the dash and the multiplication sign in the messages.
const BadFile kBadFiles[] = {
    {"missing_key",
     [](GgufFixture& g) { g.remove_key("stt.funasr_nano.encoder.d_model"); },
     {},
     {},
     4,
     "funasr_nano: required KV \"stt.funasr_nano.encoder.d_model\" missing or wrong type"},
    {"wrong_key_type",
     [](GgufFixture& g) { g.set_f32("stt.funasr_nano.decoder.n_layers", 2.0f); },
     {},
     {},
     4,
     "funasr_nano: required KV \"stt.funasr_nano.decoder.n_layers\" missing or wrong type"},
    {"optional_wrong_type",
     [](GgufFixture& g) { g.set_u32("stt.funasr_nano.decoder.tie_word_embeddings", 1); },
     {},
     {},
     4,
     "funasr_nano: optional KV \"stt.funasr_nano.decoder.tie_word_embeddings\" has wrong type"},
    {"one_block",
     set_u32("stt.funasr_nano.encoder.n_blocks", 1),
     {},
     {},
     4,
     "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=2"},
    {"even_kernel",
     set_u32("stt.funasr_nano.encoder.kernel_size", 10),
     {},
     {},
     4,
     "kernel=10 \xE2\x80\x94 kernel must be positive and odd)"},
    {"d_model_overflow",
     set_u32("stt.funasr_nano.encoder.d_model", 0x80000000u),
     {},
     {},
     4,
     "funasr_nano: stt.funasr_nano.encoder.d_model = 2147483648 out of range [1, 65536]"},
    {"heads_do_not_divide",
     set_u32("stt.funasr_nano.encoder.n_heads", 3),
     {},
     {},
     4,
     "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
    {"d_input",
     set_u32("stt.funasr_nano.encoder.d_input", 512),
     {},
     [](TinyFunAsrNano& m) { m.num_mels = 80; },
     4,
     "funasr_nano: encoder d_input (512) must equal num_mels (80) \xC3\x97 lfr_m (7) = 560"},
    {"attention_type",
     set_str("stt.funasr_nano.encoder.attention_type", "mha"),
     {},
     {},
     4,
     "funasr_nano: unsupported encoder attention type \"mha\""},
    {"adaptor_width",
     set_u32("stt.funasr_nano.adaptor.d_head", 4),
     {},
     {},
     4,
     "funasr_nano: adaptor llm_dim (32) != n_heads (4) * d_head (4)"},
    {"adaptor_activation",
     set_str("stt.funasr_nano.adaptor.activation", "gelu"),
     {},
     {},
     4,
     "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
    {"decoder_zero",
     set_u32("stt.funasr_nano.decoder.n_layers", 0),
     {},
     {},
     4,
     "funasr_nano: stt.funasr_nano.decoder.n_layers = 0 out of range [1, 1024]"},
    {"kv_heads",
     set_u32("stt.funasr_nano.decoder.n_kv_heads", 3),
     {},
     {},
     4,
     "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
    {"decoder_activation",
     set_str("stt.funasr_nano.decoder.activation", "gelu"),
     {},
     {},
     4,
     "funasr_nano: unsupported decoder activation \"gelu\""},
    {"untied",
     [](GgufFixture& g) { g.set_bool("stt.funasr_nano.decoder.tie_word_embeddings", false); },
     {},
     {},
     4,
     "funasr_nano: decoder.tie_word_embeddings=false is not supported"},
    {"llm_dim",
     [](GgufFixture& g) {
       g.set_u32("stt.funasr_nano.adaptor.llm_dim", 16);
       // The head count changes along with the width: 2 heads of 8 make 16, so the adaptor's own
       // width check passes and the comparison with the decoder's 32 is what fails.
       g.set_u32("stt.funasr_nano.adaptor.n_heads", 2);
     },
     {},
     {},
     4,
     "funasr_nano: adaptor.llm_dim (16) != decoder.hidden_size (32)"},
    {"frontend_type",
     set_str("stt.frontend.type", "mel"),
     {},
     {},
     4,
     "funasr_nano: unsupported frontend type \"mel\""},
    {"window",
     set_str("stt.frontend.window", "hann"),
     {},
     {},
     4,
     "funasr_nano: unsupported frontend window \"hann\""},
    {"normalize",
     set_str("stt.frontend.normalize", "cmvn"),
     {},
     {},
     4,
     "funasr_nano: unsupported frontend normalize \"cmvn\" (only \"none\" is implemented; CMVN was dropped "
     "at "
     "convert)"},
    {"fbank_style",
     set_str("stt.frontend.fbank_style", "librosa"),
     {},
     {},
     4,
     "funasr_nano: unsupported fbank_style \"librosa\""},
    {"encoder_dim",
     set_u32("stt.funasr_nano.adaptor.encoder_dim", 8),
     {},
     {},
     4,
     "funasr_nano: adaptor.encoder_dim (8) != encoder.d_model (16)"},
    {"odd_head_dim",
     [](GgufFixture& g) { g.set_u32("stt.funasr_nano.decoder.head_dim", 7); },
     {},
     {},
     4,
     "funasr_nano: dec head_dim (7) must be even"},
    {"zero_hop",
     set_u32("stt.frontend.hop_length", 0),
     {},
     {},
     4,
     "funasr_nano: stt.frontend.hop_length = 0 out of range [1, 65536]"},
    {"cmvn_without_statistics",
     [](GgufFixture& g) { g.set_bool("stt.frontend.apply_cmvn", true); },
     {},
     {},
     4,
     "funasr_nano: frontend settings rejected"},
    {"vocab_size",
     set_u32("stt.funasr_nano.decoder.vocab_size", 100),
     {},
     {},
     4,
     "funasr_nano: tokenizer vocab (265) != decoder vocab_size (100)"},
    {"no_eos",
     [](GgufFixture& g) { g.remove_key("tokenizer.ggml.eos_token_id"); },
     {},
     {},
     4,
     "funasr_nano: GGUF tokenizer has no eos_token_id"},
    {"no_assistant_piece",
     [](GgufFixture& g) {
       std::vector<std::string> v = t::vocabulary();
       // Replacing the piece, not removing it, keeps the vocabulary at 265 entries. The size check
       // still passes and the lookup of "assistant" is what fails.
       v[t::kAssistant] = "helper";
       g.set_str_array("tokenizer.ggml.tokens", v);
     },
     {},
     {},
     4,
     "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
    {"missing_tensor",
     {},
     drop("enc.tp_norm.bias"),
     {},
     4,
     "funasr_nano: missing tensor \"enc.tp_norm.bias\""},
    {"tp_norm_needed_without_tp_layers",
     {},
     drop("enc.tp_norm.weight"),
     [](TinyFunAsrNano& m) { m.tp_blocks = 0; },
     4,
     "funasr_nano: missing tensor \"enc.tp_norm.weight\""},
    {"wrong_tensor_type",
     {},
     retype("enc.encoders.0.norm_attn.weight", GGML_TYPE_F16),
     {},
     4,
     "funasr_nano: tensor \"enc.encoders.0.norm_attn.weight\" type mismatch"},
    {"wrong_tensor_shape",
     {},
     reshape("adaptor.blocks.1.ffn.fc1.weight", {32, 41}),
     {},
     4,
     "funasr_nano: tensor \"adaptor.blocks.1.ffn.fc1.weight\" shape mismatch"},
    {"fsmn_kernel_shape",
     {},
     reshape("enc.encoders0.0.attn.fsmn.weight", {5, 1, 16}),
     {},
     4,
     "funasr_nano: tensor \"enc.encoders0.0.attn.fsmn.weight\" shape mismatch"},
    {"no_token_embedding",
     {},
     drop("dec.token_embd.weight"),
     {},
     4,
     "funasr_nano: missing tensor \"dec.token_embd.weight\""},
    {"token_embedding_width",
     {},
     reshape("dec.token_embd.weight", {16, 265}),
     {},
     4,
     "funasr_nano: dec.token_embd.weight ne[0]=16, expected 32"},
    {"token_embedding_rows",
     {},
     reshape("dec.token_embd.weight", {32, 264}),
     {},
     4,
     "funasr_nano: dec.token_embd.weight ne[1]=264, expected 265"},
    {"gate_up_types",
     {},
     [](std::vector<TensorSpec>& specs) {
       for (TensorSpec& s : specs) {
         // Changes the gate of layer 1 and leaves its up weight alone. The two are fused into one
         // tensor at load, and one tensor can have just one type.
         if (s.name == "dec.layers.1.ffn.gate.weight") s.type = GGML_TYPE_F16;
       }
     },
     [](TinyFunAsrNano& m) { m.random_decoder = true; },
     4,
     "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
    {"decoder_q_shape",
     {},
     reshape("dec.layers.0.attn.q.weight", {32, 16}),
     {},
     4,
     "funasr_nano: tensor \"dec.layers.0.attn.q.weight\" shape mismatch"},
    // Crafted numbers: each refused where it is read, before anything is sized by it.
    {"negative_norm_epsilon",
     set_f32("stt.funasr_nano.decoder.rms_norm_eps", -1.0f),
     {},
     {},
     4,
     "funasr_nano: stt.funasr_nano.decoder.rms_norm_eps = -1 out of range [1e-12, 1]"},
    {"window_of_two_billion_samples",
     set_u32("stt.frontend.win_length", 0x7FFFFFFFu),
     {},
     {},
     4,
     "funasr_nano: stt.frontend.win_length = 2147483647 out of range [1, 65536]"},
};

// Turns each row into a test of its own, so a failing row doesn't stop the others. Without this
// line the table would not be run.
INSTANTIATE_TEST_SUITE_P(Files, FunAsrNanoRefusal, ::testing::ValuesIn(kBadFiles), speech_test::CaseName());

}  // namespace
