// Loading sortformer files: the model's fixed properties, and a table of malformed files
// refused with status 4 and the message that names what is wrong.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/sortformer/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"

namespace {

using sortformer_test::TensorSpec;
using sortformer_test::TinySortformer;
using speech_test::GgufFixture;
using speech_test::LogCapture;
using speech_test::TempDir;

transcribe_status load(const std::string& path, transcribe_model** out) {
  return transcribe_model_load_file(path.c_str(), nullptr, out);
}

TEST(SortformerModelTest, LoadsWithTheFixedPropertiesOfADiarizer) {
  TempDir dir;
  const std::string path = dir.file("diar.gguf");
  ASSERT_TRUE(sortformer_test::write_gguf(TinySortformer{}, path,
                                          [](GgufFixture& g) { g.set_str("stt.variant", ""); }));
  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
  speech_test::expect_model_names(model, "sortformer", "diar_streaming_sortformer_4spk-v2.1");
  EXPECT_TRUE(transcribe_model_supports(model, TRANSCRIBE_FEATURE_DIARIZATION));
  EXPECT_TRUE(transcribe_model_supports(model, 3));
  EXPECT_FALSE(transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC));
  const transcribe_capabilities caps = speech_test::capabilities_of(model);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(caps.streaming, 0);
  auto* m = reinterpret_cast<transcribe::sortformer::SortformerModel*>(model);
  // The folded batch norm of every layer is in place.
  for (const auto& layer : m->diarizer.conformer.layers) {
    EXPECT_NE(layer.block.bn_scale, nullptr);
    EXPECT_NE(layer.block.bn_shift, nullptr);
  }
  // The frontend is optional in the type, so its presence shows that the file's settings were
  // accepted; bad_frontend below covers the refusal.
  EXPECT_TRUE(m->diarizer.frontend.has_value());
  // m is the same object seen through its real type, so it must not be used after this.
  transcribe_model_free(model);
}

// The name is an arbitrary one, so the key's text has to be handed back as it stands and not
// matched against a list of known variants.
TEST(SortformerModelTest, TheVariantKeyNamesTheModel) {
  TempDir dir;
  const std::string path = dir.file("diar.gguf");
  ASSERT_TRUE(sortformer_test::write_gguf(TinySortformer{}, path,
                                          [](GgufFixture& g) { g.set_str("stt.variant", "tiny-2spk"); }));
  transcribe_model* model = nullptr;
  ASSERT_EQ(load(path, &model), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_variant_string(model), "tiny-2spk");
  transcribe_model_free(model);
}

// One way to spoil a good file. keys edits the metadata and tensors edits the tensor list before
// writing; a case gives one of them and leaves the other empty. message is text the error log must
// contain, a whole line or a part of it.
struct MalformedCase {
  const char* name;
  std::function<void(GgufFixture&)> keys;
  std::function<void(std::vector<TensorSpec>&)> tensors;
  const char* message;
};

// A name that matches nothing removes nothing: the file stays well formed, loads, and the case
// fails on its status.
void drop(std::vector<TensorSpec>& specs, const std::string& name) {
  std::erase_if(specs, [&](const TensorSpec& t) { return t.name == name; });
}
// The pointer refers into the vector, so it must not be kept once entries are added or removed.
// Null means no such name.
TensorSpec* find(std::vector<TensorSpec>& specs, const std::string& name) {
  for (TensorSpec& t : specs)
    if (t.name == name) return &t;
  return nullptr;
}
// The name must exist in specs, as the pointer from find is used directly.
void reshape(std::vector<TensorSpec>& specs, const std::string& name, std::vector<int64_t> ne) {
  TensorSpec* t = find(specs, name);
  t->ne = std::move(ne);
  // Values given for the old shape would no longer match the element count, so they are dropped
  // with it.
  t->values.clear();
}

// Each case changes a good file in one place, so its message can be tied to one cause. The tiny
// model is 8 wide, which neither 5 nor 3 heads divide. Zero heads must be caught before a
// remainder is taken, since dividing by zero is undefined. 0x80000000 is 2147483648, one more than
// a signed 32-bit integer holds, and must be reported as that number and not turn negative.
std::vector<MalformedCase> malformed_cases() {
  return {
      {"missing_speakers",
       [](GgufFixture& g) { g.remove_key("stt.sortformer.max_speakers"); },
       {},
       "sortformer: missing KV stt.sortformer.max_speakers"},
      {"no_encoder_layers",
       [](GgufFixture& g) { g.set_u32("stt.sortformer.encoder.n_layers", 0); },
       {},
       "sortformer: KV stt.sortformer.encoder.n_layers = 0 out of range [1, 1048576]"},
      {"missing_update_period",
       [](GgufFixture& g) { g.remove_key("stt.sortformer.stream.spkcache_update_period"); },
       {},
       "sortformer: missing KV stt.sortformer.stream.spkcache_update_period"},
      {"speakers_wrong_type",
       [](GgufFixture& g) { g.set_i32("stt.sortformer.max_speakers", 4); },
       {},
       "stt.sortformer.max_speakers has the wrong type"},
      {"normalize_wrong_type",
       [](GgufFixture& g) { g.set_u32("stt.frontend.normalize", 1); },
       {},
       "stt.frontend.normalize has the wrong type"},
      {"pre_ln_true",
       [](GgufFixture& g) { g.set_bool("stt.sortformer.transformer.pre_ln", true); },
       {},
       "sortformer: pre_ln=true transformer not supported (post-LN only)"},
      {"pre_ln_wrong_type",
       [](GgufFixture& g) { g.set_u32("stt.sortformer.transformer.pre_ln", 0); },
       {},
       "stt.sortformer.transformer.pre_ln has the wrong type"},
      {"five_heads",
       [](GgufFixture& g) { g.set_u32("stt.sortformer.transformer.n_heads", 5); },
       {},
       "sortformer: tf_d_model 8 not divisible by tf_n_heads 5"},
      {"no_heads",
       [](GgufFixture& g) { g.set_u32("stt.sortformer.transformer.n_heads", 0); },
       {},
       "sortformer: tf_d_model 8 not divisible by tf_n_heads 0"},
      {"huge_width",
       [](GgufFixture& g) { g.set_u32("stt.sortformer.encoder.d_model", 0x80000000u); },
       {},
       "stt.sortformer.encoder.d_model = 2147483648 out of range"},
      {"no_speakers",
       [](GgufFixture& g) { g.set_u32("stt.sortformer.max_speakers", 0); },
       {},
       "stt.sortformer.max_speakers = 0 out of range"},
      {"encoder_heads_do_not_divide",
       [](GgufFixture& g) { g.set_u32("stt.sortformer.encoder.n_heads", 3); },
       {},
       "sortformer: d_model 8 not divisible by n_heads 3"},
      {"even_kernel",
       [](GgufFixture& g) { g.set_u32("stt.sortformer.encoder.conv_kernel", 4); },
       {},
       "sortformer: conv_kernel 4 must be odd"},
      {"bad_frontend",
       [](GgufFixture& g) { g.set_u32("stt.frontend.win_length", 4096); },
       {},
       "sortformer: frontend settings rejected"},
      {"missing_conformer_tensor",
       {},
       [](auto& s) { drop(s, "enc.blocks.1.conv.bn.running_var"); },
       "sortformer: missing conformer tensor enc.blocks.1.conv.bn.running_var"},
      {"missing_pre_encode_tensor",
       {},
       [](auto& s) { drop(s, "enc.pre_encode.conv.5.bias"); },
       "sortformer: missing conformer tensor enc.pre_encode.conv.5.bias"},
      {"misshapen_conformer_tensor",
       {},
       [](auto& s) {
         // The name is right and the first dimension is the encoder width of 8; the 6 in the
         // second must be enough for a refusal.
         reshape(s, "enc.blocks.0.attn.linear_q.weight", {8, 6});
       },
       "tensor \"enc.blocks.0.attn.linear_q.weight\" shape mismatch"},
      {"misshapen_feed_forward",
       {},
       [](auto& s) {
         // Here the second number is the encoder width and the first is wrong, so a check of one
         // dimension would not do for both cases.
         reshape(s, "enc.blocks.0.ff1.linear2.weight", {10, 8});
       },
       "tensor \"enc.blocks.0.ff1.linear2.weight\" shape mismatch"},
      {"missing_unused_head_bias",
       {},
       [](auto& s) { drop(s, "diar.spk_head.bias"); },
       "sortformer: missing tensor diar.spk_head.bias"},
      {"head_one_speaker_too_many",
       {},
       [](auto& s) {
         // The head has one output per speaker, so 5 outputs do not fit a model of 4 speakers.
         reshape(s, "diar.single_spk_head.weight", {8, 5});
       },
       "sortformer: tensor diar.single_spk_head.weight shape mismatch: have [8,5] want [8,4]"},
      {"bias_given_two_dimensions",
       {},
       [](auto& s) {
         // The first dimension is the expected 12, so the extra second one has to give it away.
         // The -1 in the message stands for a dimension that is not expected to be there.
         reshape(s, "tf.blocks.1.ff.in.bias", {12, 2});
       },
       "sortformer: tensor tf.blocks.1.ff.in.bias shape mismatch: have [12,2] want [12,-1]"},
      {"missing_transformer_tensor",
       {},
       [](auto& s) { drop(s, "tf.blocks.1.norm_2.weight"); },
       "sortformer: missing tensor tf.blocks.1.norm_2.weight"},
      {"head_of_wrong_type",
       {},
       [](auto& s) {
         // Name and shape stay right and just the element type changes, so the type alone must
         // lead to the refusal.
         TensorSpec* t = find(s, "diar.fc1.bias");
         t->type = GGML_TYPE_F16;
       },
       "tensor \"diar.fc1.bias\" type mismatch"},
  };
}

class SortformerMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// A refusal has three parts: the load status, no model handed out, and the message in the log at
// error level.
TEST_P(SortformerMalformedTest, IsRefusedWithStatus4AndItsMessage) {
  const MalformedCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("bad.gguf");
  // The spoiled file still has to be written without error; a failure here would be the fixture's
  // and not the loader's.
  ASSERT_TRUE(sortformer_test::write_gguf(TinySortformer{}, path, c.keys, c.tensors));
  LogCapture log;
  transcribe_model* model = nullptr;
  EXPECT_EQ(load(path, &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
}

// The case table is built when the tests are registered, before the first one runs. Each name
// becomes a test name suffix, under the same naming rule as any other parameterized suite: unique,
// with letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, SortformerMalformedTest, ::testing::ValuesIn(malformed_cases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
