// Loading streaming Moonshine files: the model's properties, and malformed files refused
// with their status and message.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/moonshine_streaming/loaded.h"

namespace {

using namespace speech_test::file_edits;

using speech_test::GgufFixture;
using streaming_test::LoadedStreaming;
using streaming_test::TinyStreaming;
namespace mss = transcribe::moonshine_streaming;

TEST(StreamingModelLoad, PropertiesOfTheModel) {
  LoadedStreaming loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::expect_model_names(loaded.model, "moonshine_streaming", "moonshine-streaming");
  const transcribe_capabilities caps = speech_test::capabilities_of(loaded.model);
  // That is 2048 samples at 16 per millisecond, so 128 ms.
  EXPECT_EQ(caps.max_audio_ms, 64u * 4u * 8u / 16u);  // 64 positions of 4 frames of 8 samples
  EXPECT_EQ(caps.streaming, 1);
  EXPECT_EQ(caps.translate, 0);
  EXPECT_EQ(transcribe_model_supports(loaded.model, 3), 1);
  const auto& hp = loaded.ms().hparams;
  EXPECT_EQ(hp.enc_n_kv_heads, hp.enc_n_heads);
  EXPECT_EQ(hp.dec_n_kv_heads, hp.dec_n_heads);
  EXPECT_EQ(hp.encoder_hidden_size, hp.enc_d_model);
  // The default tiny model has no projection, so its adapter adds positions and keeps the encoder
  // width.
  EXPECT_EQ(loaded.ms().weights.adapter_proj, nullptr);
  // Both attention paths start fused; tests that want the unfused encoder clear the session flag
  // after loading.
  EXPECT_TRUE(loaded.mss().encoder_use_flash);
  EXPECT_TRUE(loaded.mss().decoder_use_flash);
}

// Kind and tag both have to match: the streaming tag is refused for a run, and a different tag is
// refused for a stream.
TEST(StreamingModelLoad, OnlyTheStreamExtensionIsAccepted) {
  EXPECT_TRUE(mss::ext_check(nullptr, TRANSCRIBE_EXT_STREAM, TRANSCRIBE_FOURCC('M', 'S', 'S', 'T')));
  EXPECT_FALSE(mss::ext_check(nullptr, TRANSCRIBE_EXT_RUN, TRANSCRIBE_FOURCC('M', 'S', 'S', 'T')));
  EXPECT_FALSE(mss::ext_check(nullptr, TRANSCRIBE_EXT_STREAM, TRANSCRIBE_FOURCC('V', 'R', 'S', 'T')));
}

// One row of the load table. The edit changes an otherwise loadable tiny model before it is
// written, and the message is the text expected with the given status, empty for files that load.
// The projection flag comes last with a default, so rows that do not need a projection can omit
// it.
struct LoadCase {
  const char* name;
  std::function<void(GgufFixture&)> edit;
  transcribe_status status;
  const char* message;
  bool adapter_proj = false;
};

class StreamingLoadCases : public ::testing::TestWithParam<LoadCase> {};

// The projection is chosen in the model description, before the edit runs, so that the
// MissingProjection row has a tensor to remove. The helper gets a function that writes the file to
// a path, together with the expected outcome.
TEST_P(StreamingLoadCases, LoadsOrIsRefused) {
  const LoadCase& c = GetParam();
  TinyStreaming m;
  m.adapter_proj = c.adapter_proj;
  speech_test::expect_load_status(
      [&](const std::string& p) { return streaming_test::write_gguf(m, p, c.edit); }, c.status, c.message);
}

// Prefix of the architecture's own keys. The sample rate lies outside it, so its row spells out
// the whole key.
const std::string k = "stt.moonshine_streaming.";

// Every refusal in the table ends in the same status, so the message is what tells one cause from
// another.
constexpr transcribe_status kOk = TRANSCRIBE_OK;
constexpr transcribe_status kBad = TRANSCRIBE_ERR_GGUF_LOAD;

// Rows change one property each, so a refusal points at that property. The head checks differ: the
// encoder case exceeds the width with 4 * 12 = 48 against 40, while the decoder case falls short
// with 4 * 8 = 32 and is refused because equality is required. Limits are probed at their edges: a
// rotary factor of 1 loads and 0 does not, and start token 10 is the first id outside a vocabulary
// of 10.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamingLoadCases,
    ::testing::Values(
        LoadCase{"KvHeadsWrongType", set_f32(k + "encoder.n_kv_heads", 4.0f), kBad,
                 "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
        LoadCase{"HeadsWiderThanModel", set_u32(k + "encoder.head_dim", 12), kBad,
                 "moonshine_streaming: encoder d_model (40) < n_heads (4) * head_dim (12)"},
        LoadCase{"DecoderHeadsDisagree", set_u32(k + "decoder.head_dim", 8), kBad,
                 "moonshine_streaming: decoder d_model (40) != n_heads (4) * head_dim (8)"},
        LoadCase{"ZeroFfn", set_u32(k + "decoder.ffn_dim", 0), kBad,
                 "moonshine_streaming: stt.moonshine_streaming.decoder.ffn_dim = 0 out of range [1, 65536]"},
        LoadCase{"MissingFrameMs",
                 [](GgufFixture& g) { g.remove_key("stt.moonshine_streaming.encoder.frame_ms"); }, kBad,
                 "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing"},
        LoadCase{"EncoderActivation", set_str(k + "encoder.activation", "relu"), kBad,
                 "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        LoadCase{"TiedEmbeddings", set_bool(k + "decoder.tie_word_embeddings", true), kBad,
                 "moonshine_streaming: tie_word_embeddings=true is not supported"},
        LoadCase{"AttentionBias", set_bool(k + "attention_bias", true), kBad,
                 "moonshine_streaming: attention_bias=true is not supported"},
        LoadCase{"RotaryOne", set_f32(k + "partial_rotary_factor", 1.0f), kOk, ""},
        LoadCase{
            "RotaryZero", set_f32(k + "partial_rotary_factor", 0.0f), kBad,
            "moonshine_streaming: stt.moonshine_streaming.partial_rotary_factor = 0 out of range [1e-06, 1]"},
        LoadCase{"SampleRate", set_u32("stt.frontend.sample_rate", 8000), kBad,
                 "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        LoadCase{
            "ZeroFrameLength", set_u32(k + "encoder.frame_len", 0), kBad,
            "moonshine_streaming: stt.moonshine_streaming.encoder.frame_len = 0 out of range [1, 65536]"},
        LoadCase{"ShortWindowList",
                 [](GgufFixture& g) {
                   // The list holds a left and a right width for each layer, so two layers need
                   // four entries and three are refused.
                   g.set_u32_array("stt.moonshine_streaming.encoder.sliding_windows", {3, 2, 5});
                 },
                 kBad, "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        LoadCase{"IntWindowList",
                 [](GgufFixture& g) {
                   // Signed integers are accepted as well as unsigned ones. The pairs read as left
                   // 3, right 2 for layer 0 and left 5, right 1 for layer 1.
                   g.set_i32_array("stt.moonshine_streaming.encoder.sliding_windows", {3, 2, 5, 1});
                 },
                 kOk, ""},
        LoadCase{"FloatWindowList",
                 [](GgufFixture& g) {
                   // The same values as in the accepted integer list, so the element type alone
                   // causes the refusal.
                   g.set_f32_array("stt.moonshine_streaming.encoder.sliding_windows", {3, 2, 5, 1});
                 },
                 kBad, "array element type is not u32/i32 (got 6)"},
        LoadCase{"ZeroLeftWidth",
                 [](GgufFixture& g) {
                   // Index 2 is the left width of layer 1. Since that width counts the frame
                   // itself, 0 would start the window of frame i at i + 1, which is also its end
                   // when right is 1, leaving nothing to attend to.
                   g.set_u32_array("stt.moonshine_streaming.encoder.sliding_windows", {3, 2, 0, 1});
                 },
                 kBad, "moonshine_streaming: encoder.sliding_windows layer 1 left width 0 is below 1"},
        LoadCase{"HiddenSizeDisagrees", set_u32(k + "encoder_hidden_size", 32), kBad,
                 "moonshine_streaming: encoder_hidden_size (32) disagrees with encoder.d_model (40)"},
        LoadCase{"SpecialIdUnset", set_u32(k + "bos_token_id", 0xFFFFFFFFu), kBad,
                 "moonshine_streaming: special token IDs must be set"},
        LoadCase{"StartBeyondVocabulary", set_u32(k + "decoder_start_token_id", 10), kBad,
                 "must be below vocab_size (10)"},
        LoadCase{"MissingHead", [](GgufFixture& g) { g.remove_tensor("dec.lm_head.weight"); }, kBad,
                 "moonshine_streaming: missing tensor \"dec.lm_head.weight\""},
        LoadCase{"MissingProjection", [](GgufFixture& g) { g.remove_tensor("adapter.proj.weight"); }, kBad,
                 "moonshine_streaming: missing tensor \"adapter.proj.weight\"", true},
        LoadCase{"PositionTableTooShort",
                 [](GgufFixture& g) {
                   // The tensor is taken out first so that its replacement is the sole one under
                   // this name.
                   g.remove_tensor("adapter.pos_emb.weight");
                   // Dimensions are given innermost first: the width of 40 is right, but there are
                   // 32 positions where the model states 64.
                   g.add_f32_tensor("adapter.pos_emb.weight", {40, 32});
                 },
                 kBad, "moonshine_streaming: tensor \"adapter.pos_emb.weight\" shape mismatch"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
