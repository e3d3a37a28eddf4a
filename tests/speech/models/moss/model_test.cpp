// Loading moss files: what a good file gives, and a table of malformed files, each refused
// with its status and message.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/session.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/moss/loaded.h"

namespace {

using moss_test::Loaded;
using moss_test::TensorSpec;
using moss_test::TinyMoss;
using speech_test::GgufFixture;
namespace mo = transcribe::moss;

// The variant expected here is a fallback that write_keys does not set itself; the next test sets
// stt.variant and gets that value instead. The sample count and end token, by contrast, come
// straight from the fixture's keys.
TEST(MossModel, LoadsWithDefaults) {
  Loaded l(TinyMoss{});
  const mo::MossModel& m = l.model();
  EXPECT_EQ(m.variant, "moss-transcribe-diarize");
  EXPECT_EQ(m.capabilities.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_EQ(m.capabilities.translate, 0);
  EXPECT_EQ(m.capabilities.max_audio_ms, 0u);
  EXPECT_EQ(transcribe_model_supports(l.raw_model(), TRANSCRIBE_FEATURE_DIARIZATION), 1);
  EXPECT_EQ(m.chat_template, "{{ messages }}");
  EXPECT_EQ(m.hparams.eos_id, moss_test::kEos);
  EXPECT_EQ(m.hparams.n_samples, 16000);
  // The session's cache holds 2048 positions although the fixture allows 4096, so the cache size
  // must not be read as the model's context limit.
  EXPECT_EQ(l.session().kv.n_ctx, 2048);
  // Half precision goes with flash attention here; the next test turns flash attention off and
  // expects the F32 cache.
  EXPECT_EQ(l.session().kv.k->type, GGML_TYPE_F16);
  EXPECT_TRUE(l.session().encoder_use_flash);
  // Each decoder layer must have its gate_up tensor. The gate_up_types row below shows the
  // condition for it: a layer whose gate and up weights differ in type is refused at load.
  for (const auto& layer : m.weights.dec_layers) EXPECT_NE(layer.gate_up, nullptr);
}

// Shows which departures from the usual keys a load tolerates, then that a session cannot be made
// on a model of another kind.
TEST(MossModel, OptionalKeysAndForeignModels) {
  speech_test::TempDir dir;
  const std::string path = dir.file("m.gguf");
  ASSERT_TRUE(moss_test::write_gguf(TinyMoss{}, path, [](GgufFixture& g) {
    // Leaving the key out is accepted, while an explicit false is refused in the "untied" row, so
    // absence counts as tied.
    g.remove_key("stt.moss.decoder.tie_word_embeddings");
    g.set_str("stt.moss.decoder.hidden_act", "swish");
    // A chat template stored as a number does not stop the load. That leniency is per key:
    // stt.frontend.n_samples with a wrong type is refused below.
    g.set_u32("tokenizer.chat_template", 7);
    g.set_str("stt.variant", "small");
  }));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  // The C handle points to the base type, and this downcast holds only because the file's
  // architecture is "moss".
  EXPECT_EQ(static_cast<mo::MossModel*>(model)->variant, "small");
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.flash_attn = TRANSCRIBE_FLASH_OFF;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
  EXPECT_EQ(static_cast<mo::MossSession*>(session)->kv.k->type, GGML_TYPE_F32);
  // The session goes first, since it was made on the model that is freed at the end of the test.
  transcribe_session_free(session);
  // A plain base object is no MossModel, so session_init has to check what it is given before
  // treating it as one. It is called directly here, not through transcribe_session_init.
  transcribe_model other;
  EXPECT_EQ(mo::session_init(&other, &sp, &session), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_model_free(model);
}

using BadFile = speech_test::RefusalCase;

// Gives a pointer that the tensor edits below write through, changing the spec in the list before
// the file is written.
const auto find = speech_test::find_spec;
using speech_test::set_f32;
using speech_test::set_u32;

class MossRefusal : public ::testing::TestWithParam<BadFile> {};

// Writes the default TinyMoss with the row's edits and expects the load to fail. The status is the
// same for every row, so the message is what proves that the intended check fired. An edit given
// as {} leaves the keys or the tensors as they were.
TEST_P(MossRefusal, RefusedWithStatusAndMessage) {
  const BadFile& c = GetParam();
  speech_test::expect_file_refused(
      [&](const std::string& path) { return moss_test::write_gguf(TinyMoss{}, path, c.keys, c.tensors); },
      TRANSCRIBE_ERR_GGUF_LOAD, c.message);
}

// The numbers in the messages follow from the TinyMoss defaults: width 32, 4 decoder heads, 16 mel
// bands and 25 vocabulary entries, so changing a default means changing these texts. In
// default_chunk_too_long the removed key falls back to 480000 samples, which at hop 160 and a
// halving in the encoder needs 480000 / 160 / 2 = 1500 positions, far above the fixture's 50.
const BadFile kBadFiles[] = {
    {"missing_key",
     [](GgufFixture& g) { g.remove_key("stt.moss.encoder.ffn_dim"); },
     {},
     "moss: required KV \"stt.moss.encoder.ffn_dim\" missing or wrong type"},
    {"digits_before_frontend",
     [](GgufFixture& g) {
       // Nine entries instead of ten, and the frontend type is removed as well. With two faults in
       // one file, the message shows that the digit tokens are checked before the frontend is
       // read.
       g.set_i32_array("stt.moss.digit_tokens", {6, 7, 8, 9, 10, 11, 12, 13, 14});
       g.remove_key("stt.frontend.type");
     },
     {},
     "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
    {"missing_array",
     [](GgufFixture& g) { g.remove_key("stt.moss.prompt_suffix_tokens"); },
     {},
     "moss: missing required KV stt.moss.prompt_suffix_tokens"},
    {"array_type",
     [](GgufFixture& g) {
       // The values themselves would be fine as token ids; only the unsigned element type causes
       // the refusal.
       g.set_u32_array("stt.moss.prompt_prefix_tokens", {1, 2});
     },
     {},
     "moss: KV stt.moss.prompt_prefix_tokens has wrong type (want i32 array)"},
    {"empty_array",
     [](GgufFixture& g) { g.set_i32_array("stt.moss.prompt_prefix_tokens", {}); },
     {},
     "moss: KV stt.moss.prompt_prefix_tokens is an empty array"},
    {"opt_u32_type",
     [](GgufFixture& g) { g.set_f32("stt.frontend.n_samples", 1.0f); },
     {},
     "moss: \"stt.frontend.n_samples\" has wrong type"},
    {"encoder_zero",
     set_u32("stt.moss.encoder.n_heads", 0),
     {},
     "moss: stt.moss.encoder.n_heads = 0 out of range [1, 1024]"},
    {"encoder_heads",
     set_u32("stt.moss.encoder.n_heads", 3),
     {},
     "moss: encoder d_model (32) not divisible by n_heads (3)"},
    {"activation",
     [](GgufFixture& g) { g.set_str("stt.moss.encoder.activation", "relu"); },
     {},
     "moss: unsupported encoder activation \"relu\" (only gelu)"},
    {"merge_zero",
     set_u32("stt.moss.audio_merge_size", 0),
     {},
     "moss: stt.moss.audio_merge_size = 0 out of range [1, 64]"},
    {"decoder_zero",
     set_u32("stt.moss.decoder.n_kv_heads", 0),
     {},
     "moss: stt.moss.decoder.n_kv_heads = 0 out of range [1, 1024]"},
    {"kv_heads",
     set_u32("stt.moss.decoder.n_kv_heads", 3),
     {},
     "moss: n_heads (4) not divisible by n_kv_heads (3)"},
    {"hidden_act",
     [](GgufFixture& g) { g.set_str("stt.moss.decoder.hidden_act", "gelu"); },
     {},
     "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
    {"frontend_type",
     [](GgufFixture& g) { g.set_str("stt.frontend.type", "fbank"); },
     {},
     "moss: unsupported frontend type \"fbank\""},
    {"untied",
     [](GgufFixture& g) { g.set_bool("stt.moss.decoder.tie_word_embeddings", false); },
     {},
     "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
    {"mel_bins",
     set_u32("stt.moss.encoder.num_mel_bins", 20),
     {},
     "moss: encoder num_mel_bins (20) != frontend num_mels (16)"},
    {"chunk_too_long",
     set_u32("stt.frontend.n_samples", 0x7FFFFFFFu),
     {},
     "moss: stt.frontend.n_samples = 2147483647 out of range [0, 16777216]"},
    {"default_chunk_too_long",
     [](GgufFixture& g) { g.remove_key("stt.frontend.n_samples"); },
     {},
     "moss: chunk of 480000 samples (stt.frontend.n_samples) exceeds the encoder's 50 positions "
     "(stt.moss.encoder.max_source_positions)"},
    {"vocab",
     set_u32("stt.moss.decoder.vocab_size", 30),
     {},
     "moss: tokenizer vocab (25) != decoder vocab_size (30)"},
    {"no_eos",
     [](GgufFixture& g) { g.remove_key("tokenizer.ggml.eos_token_id"); },
     {},
     "moss: GGUF tokenizer has no eos_token_id"},
    {"audio_id_outside",
     set_u32("stt.moss.audio_token_id", 25),
     {},
     "moss: stt.moss.audio_token_id = 25 out of range [0, 24]"},
    {"prompt_id_outside",
     [](GgufFixture& g) {
       // The first id is valid and the second is not, so the check has to go past the first entry.
       // Valid ids run from 0 to 24.
       g.set_i32_array("stt.moss.prompt_prefix_tokens", {2, -1});
     },
     {},
     "moss: prompt token -1 outside the vocabulary (25)"},
    {"missing_tensor",
     {},
     [](std::vector<TensorSpec>& s) { s.erase(s.begin()); },
     "moss: missing tensor \"enc.conv.0.weight\""},
    {"token_embd_shape",
     {},
     [](std::vector<TensorSpec>& s) {
       TensorSpec* t = find(s, "dec.token_embd.weight");
       // One vocabulary row fewer, while the vocab_size key stays at 25, so the tokenizer check
       // still passes and only the tensor's shape is wrong.
       t->ne = {32, 24};
       // The data shrinks with the shape, from 800 to 768 floats, to keep the spec consistent in
       // itself.
       t->values.resize(32 * 24);
     },
     "moss: dec.token_embd.weight shape [32,24], expected [32,25]"},
    {"gate_up_types",
     {},
     [](std::vector<TensorSpec>& s) { find(s, "dec.blocks.1.ffn.gate.weight")->type = GGML_TYPE_F16; },
     "moss: ffn gate/up dtype mismatch at layer 1"},
    // Crafted numbers: each refused where it is read, before anything is sized by it.
    {"infinite_norm_epsilon",
     set_f32("stt.moss.decoder.rms_norm_eps", -INFINITY),
     {},
     "moss: stt.moss.decoder.rms_norm_eps = -inf out of range [1e-12, 1]"},
    {"fft_of_two_billion_points",
     set_u32("stt.frontend.n_fft", 0x7FFFFFFFu),
     {},
     "moss: stt.frontend.n_fft = 2147483647 out of range [1, 65536]"},
};

// GoogleTest requires the generated names to be unique and made of letters, digits and
// underscores, a form the row names above keep.
INSTANTIATE_TEST_SUITE_P(Files, MossRefusal, ::testing::ValuesIn(kBadFiles), speech_test::CaseName());

}  // namespace
