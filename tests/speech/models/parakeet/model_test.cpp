/*
 * Checks what loading a parakeet file yields, using tiny model files written on the fly. Valid
 * variants are loaded and the resulting hyperparameters, capabilities and tensors inspected.
 * Broken ones come from a table in which each entry edits the keys or tensors of a small model and
 * names the error the loader must log. A last test cuts a written file short. The tests share no
 * state, as each writes and loads its own file.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"

#include "speech/include/transcribe.h"
#include "speech/models/parakeet/decoder_weights.h"
#include "speech/models/parakeet/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace {

using parakeet_test::TensorSpec;
using parakeet_test::TinyParakeet;
using speech_test::find_spec;
using speech_test::GgufFixture;
using speech_test::load_fixture;
using speech_test::LoadedFile;
using speech_test::LogCapture;
using speech_test::TempDir;
using namespace speech_test::file_edits;
using transcribe::parakeet::ParakeetModel;

// With the variant key removed, all three heads report the same default name, the CTC one
// included. The symbol limit does depend on the head: 10 for the two transducer heads and 0 for
// CTC.
TEST(ParakeetLoadTest, EachHeadLoadsWithItsDefaults) {
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    TinyParakeet m;
    m.head = head;
    LoadedFile l;
    load_fixture(l, m, remove_key("stt.variant"));
    // Asserted before the model is touched, because a refused load leaves no model to look into.
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << head;
    const ParakeetModel& p = l.as<ParakeetModel>();
    EXPECT_EQ(p.variant, "tdt-0.6b-v2");
    EXPECT_EQ(p.hparams.max_symbols, std::string(head) == "ctc" ? 0 : 10) << head;
    EXPECT_EQ(p.capabilities.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_EQ(p.capabilities.streaming, 0);
    EXPECT_TRUE(transcribe_model_supports(l.model, 3));
    // The CTC vocabulary size is one less than the number of outputs of the head's weight, as the
    // extra class is not a vocabulary entry.
    if (std::string(head) == "ctc") {
      EXPECT_EQ(p.hparams.ctc_vocab, parakeet_test::kVocab);
    }
  }
}

// Streaming depends on the style together with its contexts, not on the style alone.
TEST(ParakeetLoadTest, ChunkedStyleWithContextsAdvertisesStreaming) {
  struct Case {
    std::string style;
    int left, right;
    std::vector<int32_t> menu;
    bool streams;
  };
  // chunked_limited needs a bounded left context, so 4 streams and -1 does not. The _with_rc style
  // streams with both contexts at -1 because its chunk menus are filled. The regular style does
  // not stream even with the same contexts as the first case.
  const Case cases[] = {{"chunked_limited", 4, 1, {}, true},
                        {"chunked_limited", -1, 1, {}, false},
                        {"chunked_limited_with_rc", -1, -1, {2}, true},
                        {"regular", 4, 1, {}, false}};
  for (const Case& c : cases) {
    TinyParakeet m;
    m.head = "rnnt";
    m.style = c.style;
    m.att_left = c.left;
    m.att_right = c.right;
    // One list fills all three menus, so they are either all empty or all of one entry.
    m.chunk_left = m.chunk_chunk = m.chunk_right = c.menu;
    LoadedFile l;
    load_fixture(l, m);
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << c.style;
    EXPECT_EQ(l.as<ParakeetModel>().capabilities.streaming, c.streams ? 1 : 0) << c.style << " " << c.left;
  }
}

// Batch norm at inference is w * (x - mean) / sqrt(var + eps) + b, which is x * scale + shift with
// scale = w / sqrt(var + eps) and shift = b - mean * scale. The source tensors must stay readable
// after the load, since both this test and the reference encoder use them.
TEST(ParakeetLoadTest, BatchNormIsFoldedIntoScaleAndShift) {
  TinyParakeet m;
  LoadedFile l;
  load_fixture(l, m);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // Layer 1 rather than 0, so that folding only the first layer would be noticed.
  const auto& layer = l.as<ParakeetModel>().weights.layers[1];
  std::vector<float> w, b, mean, var, scale, shift;
  ASSERT_TRUE(transcribe::parakeet::read_tensor_to_f32(layer.bn_weight, w));
  ASSERT_TRUE(transcribe::parakeet::read_tensor_to_f32(layer.bn_bias, b));
  ASSERT_TRUE(transcribe::parakeet::read_tensor_to_f32(layer.bn_running_mean, mean));
  ASSERT_TRUE(transcribe::parakeet::read_tensor_to_f32(layer.bn_running_var, var));
  ASSERT_TRUE(transcribe::parakeet::read_tensor_to_f32(layer.block.bn_scale, scale));
  ASSERT_TRUE(transcribe::parakeet::read_tensor_to_f32(layer.block.bn_shift, shift));
  for (size_t i = 0; i < w.size(); ++i) {
    // The 1e-5 has to equal the epsilon used when folding. Leaving it aside, w = 2, var = 4, mean
    // = 3 and b = 1 give scale 1 and shift 1 - 3 * 1 = -2.
    const double s = w[i] / std::sqrt(static_cast<double>(var[i]) + 1e-5);
    EXPECT_NEAR(scale[i], s, 1e-6);
    EXPECT_NEAR(shift[i], b[i] - mean[i] * s, 1e-6);
  }
}

// The promotion to F32 is selective: the two pointwise convolution weights change type, while the
// attention query weight keeps the F16 it was stored with. A loader that converted every matrix
// would fail the last check.
TEST(ParakeetLoadTest, F16PointwiseWeightsArePromotedOnTheCpu) {
  TinyParakeet m;
  m.matrix_type = GGML_TYPE_F16;
  LoadedFile l;
  load_fixture(l, m);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (const auto& layer : l.as<ParakeetModel>().weights.layers) {
    EXPECT_EQ(layer.block.pw1_w->type, GGML_TYPE_F32);
    EXPECT_EQ(layer.block.pw2_w->type, GGML_TYPE_F32);
    EXPECT_EQ(layer.block.q_w->type, GGML_TYPE_F16);
  }
}

// One broken file: the model to start from, the edits to its keys and tensors, and the error
// expected. An empty edit leaves that part as it is. The name becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores.
struct Malformed {
  const char* name;
  TinyParakeet model;
  speech_test::KeyEdit keys;
  speech_test::SpecEdit tensors;
  const char* message;
};

// For cases whose check is reached only with a certain head, such as the CTC tensors.
TinyParakeet with_head(const char* head) {
  TinyParakeet m;
  m.head = head;
  return m;
}

// A valid prompt dictionary of two locales, each with its own index in [0, 2). The prompt cases
// each spoil one thing about it.
TinyParakeet prompted() {
  TinyParakeet m;
  m.prompts = 2;
  m.prompt_locales = {"en", "de"};
  m.prompt_indices = {0, 1};
  return m;
}

// Every entry should break a single rule, because the loader stops at a failure and the entry
// passes only if its own message was logged. An edit that also breaks an earlier check would bring
// out another message. The overflow entries use 0x80000000, which is 2147483648, one more than a
// signed 32-bit integer holds, so the message also proves that the value was not turned negative.
std::vector<Malformed> malformed_cases() {
  // These two wrap a lambda in the edit type that the field expects; the ready-made edits such as
  // remove_key go in without them.
  auto key = [](auto fn) { return speech_test::KeyEdit(fn); };
  auto tensor = [](auto fn) { return speech_test::SpecEdit(fn); };
  return {
      {"missing_layers",
       {},
       remove_key("stt.parakeet.encoder.n_layers"),
       {},
       "parakeet: required KV \"stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {"d_model_as_string",
       {},
       set_str("stt.parakeet.encoder.d_model", "8"),
       {},
       "parakeet: required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
      {"layers_overflow",
       {},
       set_u32("stt.parakeet.encoder.n_layers", 0x80000000u),
       {},
       "parakeet: stt.parakeet.encoder.n_layers = 2147483648 out of range [1, 1024]"},
      {"heads_do_not_divide",
       {},
       set_u32("stt.parakeet.encoder.n_heads", 3),
       {},
       "parakeet: encoder d_model (8) not divisible by n_heads (3)"},
      {"empty_context_menu",
       {},
       key([](GgufFixture& g) { g.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {}); }),
       {},
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
      {"inconsistent_context_menu",
       {},
       key([](GgufFixture& g) {
         // The first pair of the menu must equal the left and right contexts stored on their own,
         // which are -1 and -1 in the default model. An even length gets this list past the pair
         // check of the entry above.
         g.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 13});
       }),
       {},
       "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (-1, -1); GGUF is "
       "inconsistent"},
      {"menu_wrong_type",
       {},
       key([](GgufFixture& g) { g.set_f32_array("stt.parakeet.encoder.att_chunk_left_choices", {1.0f}); }),
       {},
       "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
      {"unknown_style",
       {},
       set_str("stt.parakeet.encoder.att_context_style", "sideways"),
       {},
       "parakeet: unsupported att_context_style \"sideways\""},
      {"buffered_without_menus",
       {},
       key([](GgufFixture& g) {
         // Only the style is changed, so the three menus it depends on are still empty, hence
         // 0/0/0. The expected text starts in the middle of the message, which works because it is
         // searched for as a part.
         g.set_str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
       }),
       {},
       "requires non-empty att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 0/0/0 entries"},
      {"unknown_conv_norm",
       {},
       set_str("stt.parakeet.encoder.conv_norm_type", "group_norm"),
       {},
       "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
      {"unknown_head",
       {},
       set_str("stt.parakeet.head_kind", "attention"),
       {},
       "parakeet: unsupported head_kind \"attention\" (allowed: tdt, rnnt, ctc)"},
      {"durations_missing",
       {},
       remove_key("stt.parakeet.tdt.durations"),
       {},
       "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
      {"durations_short",
       {},
       key([](GgufFixture& g) {
         // Four durations against five extra joint outputs; each of those outputs stands for one
         // duration, so the counts have to agree.
         g.set_i32_array("stt.parakeet.tdt.durations", {0, 1, 2, 3});
       }),
       {},
       "parakeet: stt.parakeet.tdt.durations length (4) must equal stt.parakeet.joint.num_extra_outputs (5)"},
      {"duration_negative",
       {},
       key([](GgufFixture& g) {
         // Still five entries, so the length check passes and the sign of the third one is what
         // gets refused.
         g.set_i32_array("stt.parakeet.tdt.durations", {0, 1, -2, 3, 4});
       }),
       {},
       "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
      {"max_symbols_overflow",
       {},
       set_u32("stt.parakeet.tdt.max_symbols", 0x80000000u),
       {},
       "parakeet: stt.parakeet.tdt.max_symbols = 2147483648 out of range [0, 16777216]"},
      {"max_symbols_wrong_type",
       {},
       key([](GgufFixture& g) { g.set_i32("stt.parakeet.tdt.max_symbols", 3); }),
       {},
       "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
      {"rnnt_with_durations",
       with_head("rnnt"),
       set_u32("stt.parakeet.joint.num_extra_outputs", 2),
       {},
       "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
      {"joint_activation",
       {},
       set_str("stt.parakeet.joint.activation", "gelu"),
       {},
       "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
      {"predictor_vocab_one",
       {},
       set_u32("stt.parakeet.predictor.vocab", 1),
       {},
       "parakeet: predictor hparams must be positive"},
      {"window_longer_than_fft",
       {},
       set_u32("stt.frontend.win_length", 1024),
       {},
       "parakeet: frontend win_length (1024) > n_fft (512)"},
      {"fft_not_power_of_two",
       {},
       set_u32("stt.frontend.n_fft", 500),
       {},
       "parakeet: frontend n_fft (500) must be a power of 2 (radix-2 FFT requirement)"},
      {"mel_band_inverted",
       {},
       set_f32("stt.frontend.f_min", 9000.0f),
       {},
       "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
      {"hamming_window",
       {},
       set_str("stt.frontend.window", "hamming"),
       {},
       "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"global_normalize",
       {},
       set_str("stt.frontend.normalize", "global"),
       {},
       "parakeet: unsupported frontend normalize \"global\""},
      {"zero_hop",
       {},
       set_u32("stt.frontend.hop_length", 0),
       {},
       "parakeet: stt.frontend.hop_length = 0 out of range [1, 65536]"},
      {"prompt_locales_missing",
       prompted(),
       remove_key("stt.parakeet.prompt.dictionary.locales"),
       {},
       "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
      {"prompt_lengths_differ",
       prompted(),
       key([](GgufFixture& g) { g.set_i32_array("stt.parakeet.prompt.dictionary.indices", {0}); }),
       {},
       "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
      {"prompt_index_out_of_range",
       prompted(),
       key([](GgufFixture& g) {
         // Two indices match the two locales, so the length check passes. The upper bound is
         // exclusive, which makes 2 the smallest index that is too large.
         g.set_i32_array("stt.parakeet.prompt.dictionary.indices", {0, 2});
       }),
       {},
       "parakeet: prompt dictionary index 2 out of range [0, 2)"},
      {"prompt_auto_id_out_of_range",
       prompted(),
       set_u32("stt.parakeet.prompt.auto_id", 5),
       {},
       "parakeet: prompt.auto_id 5 out of range [0, 2)"},
      {"prompt_activation",
       prompted(),
       set_str("stt.parakeet.prompt.activation", "gelu"),
       {},
       "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
      {"speaker_kernel_layer",
       {},
       key([](GgufFixture& g) {
         // A kernel on layer 0 is the supported case, so layer 1 is the nearest one that must be
         // refused. The type is set as well, to a value that is accepted, leaving the layer number
         // as the only fault.
         g.set_i32_array("stt.parakeet.encoder.spk_kernel_layers", {1});
         g.set_str("stt.parakeet.encoder.spk_kernel_type", "ff");
       }),
       {},
       "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
      {"tensor_shape",
       {},
       {},
       reshape("enc.blocks.1.ff2.linear1.weight", {8, 12}),
       "parakeet: tensor \"enc.blocks.1.ff2.linear1.weight\" shape mismatch: expected ne[1]=16, got 12"},
      {"tensor_rank",
       {},
       {},
       reshape("enc.pre_encode.out.bias", {4, 2}),
       "parakeet: tensor \"enc.pre_encode.out.bias\" shape mismatch"},
      {"tensor_type",
       {},
       {},
       retype("enc.blocks.0.attn.pos_bias_u", GGML_TYPE_F16),
       "parakeet: tensor \"enc.blocks.0.attn.pos_bias_u\" type mismatch: expected one of {f32}, got f16"},
      {"tensor_missing",
       {},
       {},
       tensor([](std::vector<TensorSpec>& t) { t.erase(t.begin() + static_cast<long>(t.size()) - 1); }),
       "parakeet: missing tensor \"joint.out.bias\""},
      {"pre_encode_width",
       {},
       {},
       reshape("enc.pre_encode.out.weight", {12, 8}),
       "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got 12"},
      {"ctc_head_missing",
       with_head("ctc"),
       {},
       tensor([](std::vector<TensorSpec>& t) { find_spec(t, "head.ctc.weight")->name = "head.ctc.w"; }),
       "parakeet: missing tensor \"head.ctc.weight\""},
      {"ctc_head_one_class",
       with_head("ctc"),
       {},
       tensor([](std::vector<TensorSpec>& t) {
         // The shape and the values shrink together, 1 * 8 = 8, so the file itself stays well
         // formed and the loader's own check has to catch it. The class count is ne[0]; with one
         // class, vocab+1 = 1 would mean a vocabulary of zero.
         TensorSpec* w = find_spec(t, "head.ctc.weight");
         w->ne = {1, 8, 1};
         w->values.resize(8);
       }),
       "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
      {"ctc_bias_short",
       with_head("ctc"),
       {},
       tensor([](std::vector<TensorSpec>& t) {
         // The weight is untouched and fixes the class count at 9, so it is the bias with 4 values
         // that is reported.
         TensorSpec* b = find_spec(t, "head.ctc.bias");
         b->ne = {4};
         b->values.resize(4);
       }),
       "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=9, got 4"},
  };
}

class ParakeetMalformedTest : public ::testing::TestWithParam<Malformed> {};

// All entries end in the same status, so the logged message is what tells which check refused the
// file. The capture must exist before the load to see it. A failed load must also leave the model
// pointer null, so a caller has nothing to free.
TEST_P(ParakeetMalformedTest, IsRefusedWithItsMessage) {
  const Malformed& c = GetParam();
  LogCapture log;
  LoadedFile l;
  load_fixture(l, c.model, c.keys, c.tensors);
  EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(l.model, nullptr);
  EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << "expected: " << c.message;
}

// The generator turns the name of each entry into the test's suffix, so a failure shows which file
// was at fault, not just an index.
INSTANTIATE_TEST_SUITE_P(Cases, ParakeetMalformedTest, ::testing::ValuesIn(malformed_cases()),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The header, keys and tensor list survive the cut and still describe the full data, which GGUF
// keeps at the end of the file. The loader therefore has to compare the promised size with what is
// there.
TEST(ParakeetLoadTest, TruncatedFileIsRefused) {
  TempDir dir;
  const std::string path = dir.file("model.gguf");
  ASSERT_TRUE(parakeet_test::write_gguf(TinyParakeet{}, path));
  std::vector<unsigned char> bytes = speech_test::read_file_bytes(path);
  // The size is unsigned, so the file must be longer than 100 bytes for this subtraction to hold.
  bytes.resize(bytes.size() - 100);
  ASSERT_TRUE(speech_test::write_file_bytes(path, bytes));
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
  // Nothing is freed here, as the refused load gave out no model.
  EXPECT_EQ(model, nullptr);
}

}  // namespace
