// Loading Moonshine files: the model's properties and switches, and malformed files refused
// with their status and message.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/moonshine/loaded.h"

namespace {

using namespace speech_test::file_edits;

using moonshine_test::LoadedMoonshine;
using moonshine_test::TinyMoonshine;
using speech_test::GgufFixture;

// The tiny model is loaded unedited, so the values expected here follow from the keys write_gguf
// sets and, where it sets none, from the loader's defaults.
TEST(MoonshineModelLoad, PropertiesOfTheModel) {
  LoadedMoonshine loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::expect_model_names(loaded.model, "moonshine", "moonshine");
  const transcribe_capabilities caps = speech_test::capabilities_of(loaded.model);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.max_audio_ms, 16u * 250u);
  EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(caps.streaming, 0);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(caps.n_languages, 1);
  EXPECT_EQ(transcribe_model_supports(loaded.model, 3), 1);
  const auto& hp = loaded.ms().hparams;
  EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);  // absent keys take the head counts
  EXPECT_EQ(hp.dec_n_kv_heads, hp.dec_n_heads);
  EXPECT_EQ(loaded.ms().weights.encoder.size(), 2u);
  EXPECT_EQ(loaded.ms().weights.decoder.size(), 2u);
  EXPECT_TRUE(loaded.mss().encoder_use_flash);
  EXPECT_TRUE(loaded.mss().decoder_use_flash);
}

// The parameters are initialised with the library's defaults first, so the refusal is about
// streaming itself, matching the zero streaming capability, and not about a malformed argument.
TEST(MoonshineModelLoad, StreamingIsRefused) {
  LoadedMoonshine loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  transcribe_stream_params stream;
  transcribe_stream_params_init(&stream);
  EXPECT_EQ(transcribe_stream_begin(loaded.session, &run, &stream), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST(MoonshineModelLoad, RotatedAndPaddedHeadWidths) {
  // The rotated part is cut down to an even number, as rotation works on pairs: 64 * 0.9 = 57.6
  // gives 56 and 64 * 0.8 = 51.2 gives 50, while 36 * 0.9 = 32.4 gives 32.
  EXPECT_EQ(transcribe::rotary_encdec::rotary_dims(36, 0.9f), 32);
  EXPECT_EQ(transcribe::rotary_encdec::rotary_dims(64, 0.9f), 56);
  EXPECT_EQ(transcribe::rotary_encdec::rotary_dims(64, 0.8f), 50);
  // The head width is rounded up to the next multiple: 40 becomes 48 for 16, and 64 already fits.
  // A multiple of 0 turns padding off.
  EXPECT_EQ(transcribe::rotary_encdec::padded_head_dim(40, 16), 48);
  EXPECT_EQ(transcribe::rotary_encdec::padded_head_dim(64, 16), 64);
  EXPECT_EQ(transcribe::rotary_encdec::padded_head_dim(36, 0), 36);
}

// One backend kind with the two environment values and the flash switches a new session should end
// up with. A null value leaves that variable untouched.
struct FlashCase {
  const char* name;
  int32_t kind;
  const char* no_flash;
  const char* force_flash;
  bool encoder;
  bool decoder;
};

class MoonshineFlashSwitches : public ::testing::TestWithParam<FlashCase> {};

// The switches are fixed when a session is created, so the kind and the environment are changed
// first and a second session is opened to read them; the one inside the fixture was created before
// the change.
TEST_P(MoonshineFlashSwitches, FollowTheBackendAndTheEnvironment) {
  const FlashCase& c = GetParam();
  LoadedMoonshine loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  loaded.ms().selection.primary_kind = c.kind;
  if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", c.no_flash, 1);
  if (c.force_flash) setenv("TRANSCRIBE_FORCE_FLASH", c.force_flash, 1);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(loaded.model, nullptr, &session), TRANSCRIBE_OK);
  // Cleared as soon as the session exists, so that these values do not reach later tests in the
  // process.
  unsetenv("TRANSCRIBE_NO_FLASH");
  unsetenv("TRANSCRIBE_FORCE_FLASH");
  const auto* s = static_cast<transcribe::moonshine::MoonshineSession*>(session);
  EXPECT_EQ(s->encoder_use_flash, c.encoder);
  EXPECT_EQ(s->decoder_use_flash, c.decoder);
  // The fixture does not know this second session, so the test frees it, while the model is still
  // loaded.
  transcribe_session_free(session);
}

// Metal keeps flash attention in the encoder but not in the decoder unless it is forced; the
// no-flash variable turns off both, even on the CPU.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoonshineFlashSwitches,
    ::testing::Values(FlashCase{"Cpu", TRANSCRIBE_BACKEND_KIND_CPU, nullptr, nullptr, true, true},
                      FlashCase{"Metal", TRANSCRIBE_BACKEND_KIND_METAL, nullptr, nullptr, true, false},
                      FlashCase{"MetalForced", TRANSCRIBE_BACKEND_KIND_METAL, nullptr, "1", true, true},
                      FlashCase{"NoFlash", TRANSCRIBE_BACKEND_KIND_CPU, "1", nullptr, false, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// One change to a good file and the outcome expected of it. The edit runs after the whole model
// has been assembled, so it can replace or remove keys and tensors.
struct LoadCase {
  const char* name;
  std::function<void(GgufFixture&)> edit;
  transcribe_status status;
  const char* message;  // a part of the logged message; empty: none checked
};

class MoonshineLoadCases : public ::testing::TestWithParam<LoadCase> {};

TEST_P(MoonshineLoadCases, LoadsOrIsRefused) {
  const LoadCase& c = GetParam();
  speech_test::expect_load_status(
      [&](const std::string& p) { return moonshine_test::write_gguf(TinyMoonshine{}, p, c.edit); }, c.status,
      c.message);
}

constexpr transcribe_status kOk = TRANSCRIBE_OK;
// The refusals in the table share this status, so the message is what shows that the intended
// check fired and not some earlier one.
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

// Several cases sit right at a limit: a rotary factor of 1 loads while 1.5 does not, and an end id
// of 10 is the first one outside a vocabulary of 10, whose last id is 9. A width of 0x80000000 is
// one more than a signed 32-bit integer holds, and the message must still show it unwrapped. The
// decoder's n_kv_heads key is absent from the plain file, so that edit adds it rather than
// replacing it.
INSTANTIATE_TEST_SUITE_P(
    Table, MoonshineLoadCases,
    ::testing::Values(
        LoadCase{"RotaryFactorOne", set_f32("stt.moonshine.partial_rotary_factor", 1.0f), kOk, ""},
        LoadCase{"RotaryFactorZero", set_f32("stt.moonshine.partial_rotary_factor", 0.0f), kBad,
                 "moonshine: stt.moonshine.partial_rotary_factor = 0 out of range [1e-06, 1]"},
        LoadCase{"RotaryFactorAboveOne", set_f32("stt.moonshine.partial_rotary_factor", 1.5f), kBad,
                 "moonshine: stt.moonshine.partial_rotary_factor = 1.5 out of range [1e-06, 1]"},
        LoadCase{"RotaryFactorWrongType", set_u32("stt.moonshine.partial_rotary_factor", 1), kBad,
                 "moonshine: KV stt.moonshine.partial_rotary_factor has wrong type"},
        LoadCase{"KvHeadsWrongType", set_f32("stt.moonshine.decoder.n_kv_heads", 2.0f), kBad,
                 "moonshine: KV stt.moonshine.decoder.n_kv_heads has wrong type"},
        LoadCase{"MissingLayers", remove_key("stt.moonshine.encoder.n_layers"), kBad,
                 "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
        LoadCase{"ZeroEncoderLayers", set_u32("stt.moonshine.encoder.n_layers", 0), kBad,
                 "moonshine: stt.moonshine.encoder.n_layers = 0 out of range [1, 1024]"},
        LoadCase{"HugeEncoderWidth", set_u32("stt.moonshine.encoder.d_model", 0x80000000u), kBad,
                 "moonshine: stt.moonshine.encoder.d_model = 2147483648 out of range [1, 65536]"},
        LoadCase{"EncoderHeadsDoNotDivide", set_u32("stt.moonshine.encoder.n_heads", 3), kBad,
                 "moonshine: enc d_model (40) not divisible by n_heads (3)"},
        LoadCase{"ZeroVocabulary", set_u32("stt.moonshine.decoder.vocab_size", 0), kBad,
                 "moonshine: stt.moonshine.decoder.vocab_size = 0 out of range [1, 16777216]"},
        LoadCase{"DecoderHeadsDoNotDivide", set_u32("stt.moonshine.decoder.n_heads", 7), kBad,
                 "moonshine: dec d_model (40) not divisible by n_heads (7)"},
        LoadCase{"WidthsDiffer", set_u32("stt.moonshine.decoder.d_model", 48), kBad,
                 "moonshine: encoder d_model (40) != decoder d_model (48); cross-attn would mismatch"},
        LoadCase{"EncoderActivation", set_str("stt.moonshine.encoder.activation", "relu"), kBad,
                 "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        LoadCase{"DecoderActivation", set_str("stt.moonshine.decoder.activation", "gelu"), kBad,
                 "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
        LoadCase{"UntiedEmbeddings", set_bool("stt.moonshine.decoder.tie_word_embeddings", false), kBad,
                 "tie_word_embeddings=false is not supported"},
        LoadCase{"AttentionBias", set_bool("stt.moonshine.attention_bias", true), kBad,
                 "moonshine: stt.moonshine.attention_bias=true is not supported"},
        LoadCase{"Frontend", set_str("stt.frontend.type", "mel"), kBad,
                 "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        LoadCase{"SampleRate", set_u32("stt.frontend.sample_rate", 8000), kBad,
                 "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        LoadCase{"TwoStrides",
                 [](GgufFixture& g) {
                   // Two strides against three channels and three kernel sizes; the three lists
                   // describe the same stages, so they must be of equal length.
                   g.set_i32_array("stt.moonshine.conv_stem.strides", {4, 2});
                 },
                 kBad,
                 "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        LoadCase{"FloatStrides",
                 [](GgufFixture& g) {
                   // The numbers and the length stay plausible and just the element type is wrong;
                   // 6 in the message is GGUF's type number for a 32-bit float.
                   g.set_f32_array("stt.moonshine.conv_stem.strides", {4, 2, 2});
                 },
                 kBad,
                 "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
        LoadCase{"StridesNotArray", set_u32("stt.moonshine.conv_stem.strides", 2), kBad,
                 "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
        LoadCase{"StridesMissing", remove_key("stt.moonshine.conv_stem.strides"), kBad,
                 "moonshine: missing required KV stt.moonshine.conv_stem.strides"},
        LoadCase{"ChannelsDisagree",
                 [](GgufFixture& g) {
                   // The last stage's output is the encoder's input, so its channel count must
                   // equal the model width: 39 misses 40 by one.
                   g.set_i32_array("stt.moonshine.conv_stem.channels", {40, 24, 39});
                 },
                 kBad, "moonshine: conv stem channels [40, 24, 39] disagree with enc_d_model=40"},
        LoadCase{"ZeroStride",
                 [](GgufFixture& g) {
                   // The frame count divides by the stride, so zero has to be caught while
                   // loading.
                   g.set_i32_array("stt.moonshine.conv_stem.strides", {4, 0, 2});
                 },
                 kBad, "moonshine: conv stem entries must be positive"},
        LoadCase{"GroupNormGroups", set_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2), kBad,
                 "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        LoadCase{"SpecialIdUnset", set_u32("stt.moonshine.pad_token_id", 0xFFFFFFFFu), kBad,
                 "moonshine: special token IDs must be set"},
        LoadCase{"EndIdBeyondVocabulary", set_u32("stt.moonshine.eos_token_id", 10), kBad,
                 "must be below vocab_size (10)"},
        LoadCase{"MissingTensor", remove_tensor("dec.blocks.1.ffn.fc2.bias"), kBad,
                 "moonshine: missing tensor \"dec.blocks.1.ffn.fc2.bias\""},
        LoadCase{"WrongShape",
                 [](GgufFixture& g) {
                   // The old tensor goes first, so that the name stands in the file once. The new
                   // one has 32 rows where the width of 40 asks for 40.
                   g.remove_tensor("enc.blocks.0.attn.q.weight");
                   g.add_f32_tensor("enc.blocks.0.attn.q.weight", {40, 32});
                 },
                 kBad, "moonshine: tensor \"enc.blocks.0.attn.q.weight\" shape mismatch"},
        LoadCase{"WrongType",
                 [](GgufFixture& g) {
                   g.remove_tensor("enc.conv.1.bias");
                   // The shape is unchanged and the values are half floats, where the plain file
                   // stores biases as F32.
                   g.add_f16_tensor("enc.conv.1.bias", {24});
                 },
                 kBad, "moonshine: tensor \"enc.conv.1.bias\" type mismatch"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
