// Loading SenseVoice files: the model's properties, and malformed files refused with their
// status and message.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/sensevoice/loaded.h"

namespace {

using namespace speech_test::file_edits;

using sensevoice_test::LoadedSenseVoice;
using sensevoice_test::TinySenseVoice;
using speech_test::GgufFixture;

TEST(SenseVoiceModelLoad, PropertiesOfTheModel) {
  LoadedSenseVoice loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::expect_model_names(loaded.model, "sensevoice", "sensevoice-small");
  const transcribe_capabilities caps = speech_test::capabilities_of(loaded.model);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.max_audio_ms, 30000u);
  EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(caps.n_languages, 5);
  EXPECT_EQ(caps.streaming, 0);
  EXPECT_EQ(transcribe_model_supports(loaded.model, 3), 1);
  EXPECT_EQ(transcribe_model_supports(loaded.model, TRANSCRIBE_FEATURE_ITN), 1);
  EXPECT_EQ(transcribe_model_supports(loaded.model, TRANSCRIBE_FEATURE_PNC), 0);
  const auto& m = loaded.sv();
  EXPECT_EQ(m.hparams.vocab_size, 12);
  // The file declares two encoder blocks, but this list holds one: it is one shorter than the
  // declared count. The second stack's list has its full count.
  EXPECT_EQ(m.weights.encoders.size(), 1u);
  EXPECT_EQ(m.weights.tp_encoders.size(), 1u);
  // 8 mel bands times 3 stacked frames.
  EXPECT_EQ(m.frontend->config().feature_dim, 24);
  // The first shift and the last scale are read, so the check touches both tensors and both ends
  // of the 24 values.
  EXPECT_FLOAT_EQ(m.frontend->config().cmvn_shift[0], -10.0f);
  EXPECT_FLOAT_EQ(m.frontend->config().cmvn_scale[23], 0.25f);
}

// One change to a file that otherwise loads, with the status and message it must lead to. The
// message is empty for files that load, and d_model is last with a default so that only the case
// that needs another width names it.
struct LoadCase {
  const char* name;
  std::function<void(GgufFixture&)> edit;
  transcribe_status status;
  const char* message;  // a part of the logged message
  int d_model = 16;
};

class SenseVoiceLoadCases : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SenseVoiceLoadCases, LoadsOrIsRefused) {
  const LoadCase& c = GetParam();
  TinySenseVoice m;
  m.d_model = c.d_model;
  // The writer is passed as a function of the path, so the helper decides where the file goes; the
  // edit and the width come from the case.
  speech_test::expect_load_status(
      [&](const std::string& p) { return sensevoice_test::write_gguf(m, p, c.edit); }, c.status, c.message);
}

// Some bounds are tested right at their edge: the prefix table has 16 rows, so id 16 is the first
// one outside it. One block lies within the allowed range of 1 to 1024 and is refused by a later
// check instead. The count 0x80000000 must be reported as 2147483648, not as a negative number. A
// number stored as a string gets the same message as a missing key.
INSTANTIATE_TEST_SUITE_P(
    Files, SenseVoiceLoadCases,
    ::testing::Values(
        LoadCase{
            "even_kernel", set_u32("stt.sensevoice.encoder.kernel_size", 10), TRANSCRIBE_ERR_GGUF_LOAD,
            "sensevoice: encoder hparams invalid (n_blocks=2 tp_blocks=1 d_model=16 d_input=24 n_heads=2 "
            "d_ff=24 kernel=10 — kernel must be positive and odd)"},
        LoadCase{"one_block", set_u32("stt.sensevoice.encoder.n_blocks", 1), TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: encoder hparams invalid (n_blocks=1"},
        LoadCase{"huge_block_count", set_u32("stt.sensevoice.encoder.n_blocks", 0x80000000u),
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: stt.sensevoice.encoder.n_blocks = 2147483648 out of range [1, 1024]"},
        LoadCase{"heads_do_not_divide", set_u32("stt.sensevoice.encoder.n_heads", 3),
                 TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        LoadCase{"zero_hop", set_u32("stt.frontend.hop_length", 0), TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: stt.frontend.hop_length = 0 out of range [1, 65536]"},
        LoadCase{"window_of_two_billion_samples", set_u32("stt.frontend.win_length", 0x7FFFFFFFu),
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: stt.frontend.win_length = 2147483647 out of range [1, 65536]"},
        LoadCase{"d_input_mismatch", set_u32("stt.sensevoice.encoder.d_input", 20), TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: encoder d_input (20) must equal num_mels (8) × lfr_m (3) = 24"},
        LoadCase{"attention_type", set_str("stt.sensevoice.encoder.attention_type", "rel_pos"),
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: unsupported attention type \"rel_pos\" (only \"sanm\" is implemented)"},
        LoadCase{"frontend_type", set_str("stt.frontend.type", "mel"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        LoadCase{"hann_window", set_str("stt.frontend.window", "hann"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        LoadCase{"normalize", set_str("stt.frontend.normalize", "none"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        LoadCase{"fbank_style", set_str("stt.frontend.fbank_style", "slaney"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: unsupported fbank_style \"slaney\" (only \"kaldi_htk\" is implemented)"},
        LoadCase{"prefix_id_outside_table", set_u32("stt.sensevoice.special.withitn", 16),
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: special id withitn (16) is outside the prefix embedding table (16 rows)"},
        LoadCase{"missing_key", [](GgufFixture& g) { g.remove_key("stt.frontend.lfr_n"); },
                 TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
        LoadCase{"key_of_wrong_type", set_str("stt.sensevoice.encoder.d_ff", "24"), TRANSCRIBE_ERR_GGUF_LOAD,
                 "sensevoice: required KV \"stt.sensevoice.encoder.d_ff\" missing or wrong type"},
        LoadCase{"missing_tensor", [](GgufFixture& g) { g.remove_tensor("enc.tp_encoders.0.ffn.fc2.bias"); },
                 TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: missing tensor \"enc.tp_encoders.0.ffn.fc2.bias\""},
        LoadCase{"tensor_of_wrong_type",
                 [](GgufFixture& g) {
                   // The tensor is removed first and then added again under its name. The shape of
                   // 24 values is the right one, so the type alone is what the loader can object
                   // to.
                   g.remove_tensor("frontend.cmvn.shift");
                   g.add_f16_tensor("frontend.cmvn.shift", {24});
                 },
                 TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: tensor \"frontend.cmvn.shift\" type mismatch"},
        LoadCase{"tensor_of_wrong_shape",
                 [](GgufFixture& g) {
                   // The bias needs one value for each of the 12 vocabulary entries, so 11 is one
                   // short while the type still matches.
                   g.remove_tensor("ctc.head.bias");
                   g.add_f32_tensor("ctc.head.bias", {11});
                 },
                 TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice: tensor \"ctc.head.bias\" shape mismatch"},
        LoadCase{"quantised_head_loads",
                 [](GgufFixture& g) {
                   // Q8_0 packs values in blocks of 32, so a row's length must be a multiple of
                   // 32. That is why this case raises d_model from 16 to 32, which makes each of
                   // the 12 rows exactly one block.
                   g.remove_tensor("ctc.head.weight");
                   g.add_q8_0_tensor("ctc.head.weight", {32, 12});
                 },
                 TRANSCRIBE_OK, "", 32},
        LoadCase{"empty_variant_is_small", set_str("stt.variant", ""), TRANSCRIBE_OK, ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
