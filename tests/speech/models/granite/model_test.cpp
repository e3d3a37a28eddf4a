// Loading granite files: the capabilities, pieces, sizes and budget a tiny file reports,
// the folded batch norms and the packed gate/up weights, and a table of malformed files
// each refused with its status and message.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite/hparams.h"
#include "speech/models/granite/model.h"
#include "tests/speech/kit/case_name.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/granite/granite_fixture.h"

namespace {

using granite_test::TensorSpec;
using granite_test::TinyGranite;
using speech_test::GgufFixture;
using transcribe::granite::GraniteModel;

// Writes a tiny model file into a temporary directory, loads it through the public entry point and
// keeps the outcome for the test to judge. One object therefore stands for one file and one load
// attempt, whether the load succeeds or is refused.
struct Loaded {
  // The two callbacks go to write_gguf unchanged: keys alters the file's metadata, edit alters its
  // tensor list. Tests that want the plain tiny file leave both empty.
  explicit Loaded(const TinyGranite& m, const std::function<void(GgufFixture&)>& keys = {},
                  const std::function<void(std::vector<TensorSpec>&)>& edit = {}) {
    EXPECT_TRUE(granite_test::write_gguf(m, dir.file("m.gguf"), keys, edit));
    // The status is stored rather than checked here, because the refusal tests expect a failure.
    // Tests that need a working model must assert on it themselves.
    status = transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model);
  }
  // The body runs before the members are destroyed, so the model is released while the directory
  // holding its file still exists. After a refused load this passes the null pointer.
  ~Loaded() { transcribe_model_free(model); }
  // The cast is unchecked and dereferences the pointer, so callers first assert that the load
  // returned TRANSCRIBE_OK.
  GraniteModel& granite() { return *static_cast<GraniteModel*>(model); }

  // Members are initialized before the constructor body runs, so the directory exists by the time
  // the file is written and loaded.
  speech_test::TempDir dir;
  transcribe_model* model = nullptr;
  transcribe_status status = TRANSCRIBE_OK;
};

using speech_test::read;

TEST(GraniteLoad, TinyFileReportsItsCapabilitiesPiecesAndSizes) {
  Loaded l{TinyGranite{}};
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  GraniteModel& m = l.granite();
  // With no variant in the file, the model reports the general name while hparams.variant stays
  // empty. A file that names a variant gives the same string in both places.
  EXPECT_EQ(m.variant, "granite-speech");
  EXPECT_EQ(m.hparams.variant, "");
  EXPECT_EQ(m.capabilities.sample_rate, 16000);
  EXPECT_EQ(m.capabilities.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);  // no word_timestamps key
  EXPECT_EQ(m.capabilities.translate, 1);
  EXPECT_NE(m.features & (uint64_t{1} << 3), 0u);
  EXPECT_EQ(m.features & transcribe::granite::kDiarizationFeature, 0u);
  EXPECT_EQ(m.pieces.audio, granite_test::kAudio);
  EXPECT_EQ(m.pieces.end_of_text, granite_test::kEot);
  EXPECT_EQ(m.pieces.pad, granite_test::kPad);
  EXPECT_EQ(m.pieces.start_of_role, granite_test::kSor);
  EXPECT_EQ(m.pieces.end_of_role, granite_test::kEor);
  EXPECT_EQ(m.hparams.eos_id, granite_test::kEot);
  EXPECT_EQ(m.hparams.pad_id, granite_test::kPad);
  // The piece count has to agree with the decoder's vocab_size; the vocab_size_differs row below
  // shows the load refused when they are one apart.
  EXPECT_EQ(m.hparams.n_pieces, granite_test::kVocab);
  EXPECT_NE(m.chat_template.find("<|start_of_role|>"), std::string::npos);
  ASSERT_TRUE(m.frontend.has_value());
  EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
  // W = 6, Dr = 2: q = 3; (1024 - 320) / 3 = 234 windows of 6 frames of 2 hops of 5 ms.
  EXPECT_EQ(m.capabilities.max_audio_ms, 6u * 80u * 234u * 2000u / 16000u);
  // The budget rests on the same geometry as the audio limit. A window lasts 6 * 2 * 5 = 60 ms and
  // yields 3 queries, hence 20 ms per token, and the 320 positions held back for prompt and output
  // are the ones subtracted in the limit above.
  EXPECT_TRUE(m.budget.present);
  EXPECT_EQ(m.budget.context_tokens, 1024);
  EXPECT_EQ(m.budget.prompt_allowance + m.budget.output_reserve, 320);
  EXPECT_DOUBLE_EQ(m.budget.audio_ms_per_token, 20.0);
  // The factors are keys plus values (2), 2 key/value heads, head width 8 and 2 layers, giving 64
  // elements for one token.
  EXPECT_EQ(m.budget.kv_elements_per_token, 2u * 2u * 8u * 2u);
  EXPECT_EQ(m.backend_name, "CPU");
}

TEST(GraniteLoad, CapabilityKeysSwitchTimestampsTranslationAndDiarization) {
  // These values are the opposite of what the plain tiny file reports, so a key that was ignored
  // would leave its old result and fail the test.
  Loaded l{TinyGranite{}, [](GgufFixture& g) {
             g.set_bool("stt.capability.word_timestamps", true);
             g.set_bool("stt.capability.translate", false);
             g.set_bool("stt.capability.speaker_diarization", true);
           }};
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.granite().capabilities.timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
  EXPECT_EQ(l.granite().capabilities.translate, 0);
  EXPECT_NE(l.granite().features & transcribe::granite::kDiarizationFeature, 0u);
}

TEST(GraniteLoad, VariantTiedHeadAndPlainTokenizerLoad) {
  TinyGranite tiny;
  tiny.variant = "granite-speech-4.1-2b";
  // A tied head reuses the embedding matrix, so the load must succeed without a separate output
  // tensor and leave weights.output null. Untied files are refused when dec.output.weight is
  // absent.
  tiny.tied = true;
  tiny.role_pieces = false;
  // With no captured layers the projector input width becomes 8 * (1 + 0) = 8 instead of the 16
  // that one captured layer gives, and the load has to accept that.
  tiny.cat_layers = {};
  Loaded l{tiny};
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.granite().variant, "granite-speech-4.1-2b");
  EXPECT_EQ(l.granite().hparams.variant, "granite-speech-4.1-2b");
  EXPECT_EQ(l.granite().weights.output, nullptr);
  // Role markers are optional pieces: -1 records that the tokenizer lacks them. The pad piece has
  // no such fallback, and its absence refuses the file.
  EXPECT_EQ(l.granite().pieces.start_of_role, -1);
  EXPECT_EQ(l.granite().pieces.end_of_role, -1);
  EXPECT_TRUE(l.granite().hparams.cat_hidden_layers.empty());
}

// Recomputes from the source tensors, which stay readable after loading, what the loader derived
// from them.
TEST(GraniteLoad, BatchNormIsFoldedAndGateUpPacked) {
  Loaded l{TinyGranite{}};
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  GraniteModel& m = l.granite();
  for (const auto& layer : m.weights.enc_layers) {
    const std::vector<float> w = read(layer.bn_w), b = read(layer.bn_b), mean = read(layer.bn_mean),
                             var = read(layer.bn_var), scale = read(layer.bn_scale),
                             shift = read(layer.bn_shift);
    // Stops the test before the loop below indexes scale by the length of w.
    ASSERT_EQ(scale.size(), 16u);
    for (size_t c = 0; c < w.size(); ++c) {
      // Batch norm computes w * (x - mean) / sqrt(var + eps) + b, which folds into scale * x +
      // shift with scale = w / sqrt(var + eps) and shift = b - mean * scale. Leaving out eps, w =
      // 2, b = 1, mean = 3 and var = 4 give scale 1 and shift -2. The eps here must equal the
      // loader's, or channels with small variance drift past the tolerance.
      const double s = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      EXPECT_NEAR(scale[c], s, 1e-6);
      EXPECT_NEAR(shift[c], b[c] - mean[c] * s, 1e-6);
    }
  }
  for (const auto& layer : m.weights.dec_layers) {
    ASSERT_NE(layer.gate_up, nullptr);
    // Dimension 0 is the decoder width, 32, and is contiguous in memory. Stacking along dimension
    // 1 thus puts all the gate rows first and all the up rows after them, 48 rows in total.
    EXPECT_EQ(layer.gate_up->ne[0], 32);
    EXPECT_EQ(layer.gate_up->ne[1], 48);
    const std::vector<float> packed = read(layer.gate_up), gate = read(layer.gate), up = read(layer.up);
    // Packing copies values without arithmetic, so the comparison is exact. The up half is
    // compared through to the end of the packed data, which also catches surplus or missing
    // elements.
    EXPECT_EQ(std::vector<float>(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(gate.size())),
              gate);
    EXPECT_EQ(std::vector<float>(packed.begin() + static_cast<std::ptrdiff_t>(gate.size()), packed.end()),
              up);
  }
}

TEST(GraniteHParams, MaximumAudioAndBudgetFollowTheWindowGeometry) {
  // The parameters are filled in by hand, so the formulas are tested without a file and can take
  // values that a load would refuse.
  transcribe::granite::GraniteHParams hp;
  hp.window_size = 15;
  hp.downsample_rate = 5;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  hp.max_position_embeddings = 4096;
  hp.dec_n_kv_heads = 8;
  hp.dec_head_dim = 128;
  hp.dec_n_layers = 40;
  // 15 / 5 = 3 queries per window, and (4096 - 320) / 3 = 1258 whole windows. A window covers 15 *
  // 2 * 160 = 4800 samples, or 300 ms, so the limit is 1258 * 300 = 377400 ms. The remainder of
  // the division is dropped, since a partial window has no room for its queries.
  EXPECT_EQ(transcribe::granite::max_audio_ms(hp), 377400u);
  const transcribe::granite::DecoderBudget b = transcribe::granite::decoder_budget(hp);
  EXPECT_TRUE(b.present);
  // 300 ms of audio spread over 3 queries.
  EXPECT_DOUBLE_EQ(b.audio_ms_per_token, 100.0);
  EXPECT_EQ(b.kv_elements_per_token, 2u * 8u * 128u * 40u);
  // The held-back 320 positions use up the whole context, leaving no window for audio.
  hp.max_position_embeddings = 320;
  EXPECT_EQ(transcribe::granite::max_audio_ms(hp), 0u);
  hp.max_position_embeddings = 4096;
  // 15 / 16 is zero in integer division, so a window yields no queries. The limit has to come out
  // as zero without dividing by that count.
  hp.downsample_rate = 16;
  EXPECT_EQ(transcribe::granite::max_audio_ms(hp), 0u);
  hp.downsample_rate = 0;  // three queries per window
  // A zero rate cannot be used as a divisor, so the function returns a fixed count instead.
  EXPECT_EQ(transcribe::granite::queries_per_window(hp), 3);
}

// One malformed file and the refusal it must cause. The three callbacks act at different stages:
// tiny changes the recipe before anything is written, while keys and tensors alter the metadata
// and tensor list made from it.
struct RefusalCase {
  const char* name;
  // A change here carries through to what is derived from the recipe, whereas a key override can
  // leave the metadata contradicting itself or the tensors.
  std::function<void(TinyGranite&)> tiny;
  std::function<void(GgufFixture&)> keys;
  std::function<void(std::vector<TensorSpec>&)> tensors;
  transcribe_status status;
  // Text looked for among the captured error messages. It may be just a part, as in the filterbank
  // row, which gives only the tensor name.
  const char* message;
};

void set_u32(GgufFixture& g, const char* key, uint32_t v) {
  g.set_u32(key, v);
}

// Returns the first match, or null if the name is absent. The pointer refers into the vector, so
// it holds only until the list grows or shrinks. Callers below dereference it directly, so they
// must name tensors that the tiny file has.
TensorSpec* find(std::vector<TensorSpec>& specs, const std::string& name) {
  for (TensorSpec& t : specs)
    if (t.name == name) return &t;
  return nullptr;
}

// A row should break one rule and leave the others satisfied, so that the expected message
// identifies the check that fired. When adding a row, keep related values consistent, or an
// earlier check may refuse the file with a different message.
std::vector<RefusalCase> refusal_cases() {
  using G = GgufFixture;
  using S = std::vector<TensorSpec>;
  // Rows without a change use functions that do nothing instead of empty ones, because the test
  // calls tiny unconditionally and calling an empty std::function throws.
  const auto none_t = [](TinyGranite&) {};
  const auto none_k = [](G&) {};
  const auto none_s = [](S&) {};
  // Some rows depend on the tiny file's numbers. A head_dim of 3 with 2 heads gives 6, not 8; a
  // window of 4 over a rate of 2 gives 2 queries, not a multiple of 3. Captured layer 0 passes the
  // range [0, 3) and is refused by the narrower [1, 2], so it needs a row of its own. The layer
  // count 4294967295 must be reported unsigned, which shows it is checked before being narrowed to
  // int.
  return {
      {"missing_required_key", none_t, [](G& g) { g.remove_key("stt.granite.encoder.hidden"); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: required KV \"stt.granite.encoder.hidden\" missing or wrong type"},
      {"required_key_of_wrong_type", none_t, [](G& g) { g.set_str("stt.granite.decoder.n_layers", "2"); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: required KV \"stt.granite.decoder.n_layers\" missing or wrong type"},
      {"float_key_of_wrong_type", none_t, [](G& g) { g.set_u32("stt.granite.decoder.logits_scaling", 1); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: required KV \"stt.granite.decoder.logits_scaling\" missing or wrong type"},
      {"optional_key_of_wrong_type", none_t,
       [](G& g) { g.set_u32("stt.granite.decoder.tie_word_embeddings", 1); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: optional KV \"stt.granite.decoder.tie_word_embeddings\" has wrong type"},
      {"capability_key_of_wrong_type", none_t, [](G& g) { g.set_u32("stt.capability.word_timestamps", 1); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: optional KV \"stt.capability.word_timestamps\" has wrong type"},
      {"cat_layers_of_wrong_type", none_t,
       [](G& g) { g.set_u32_array("stt.granite.encoder.cat_hidden_layers", {1}); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"zero_block_length", none_t, [](G& g) { set_u32(g, "stt.granite.encoder.context_size", 0); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD,
       "granite_speech: stt.granite.encoder.context_size = 0 out of range [1, 65536]"},
      {"layer_count_beyond_int", none_t,
       [](G& g) { set_u32(g, "stt.granite.encoder.n_layers", 0xFFFFFFFFu); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD,
       "granite_speech: stt.granite.encoder.n_layers = 4294967295 out of range [1, 1024]"},
      {"heads_times_width", none_t, [](G& g) { set_u32(g, "stt.granite.encoder.head_dim", 3); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: encoder n_heads * head_dim (2 * 3) != hidden (8)"},
      {"block_longer_than_table", none_t, [](G& g) { set_u32(g, "stt.granite.encoder.context_size", 5); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD, "granite: context_size (5) > max_pos_emb (4)"},
      {"projector_input_width", none_t,
       [](G& g) { set_u32(g, "stt.granite.projector.encoder_hidden_size", 8); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: prj.encoder_hidden_size (8) does not match hidden*(1+|cat_hidden_layers|) = 8 * (1 + 1) = "
       "16"},
      {"cat_layer_out_of_range", none_t,
       [](G& g) { g.set_i32_array("stt.granite.encoder.cat_hidden_layers", {3}); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: cat_hidden_layers entry 3 out of range [0, 3)"},
      {"cat_layer_negative", none_t,
       [](G& g) { g.set_i32_array("stt.granite.encoder.cat_hidden_layers", {-1}); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: cat_hidden_layers entry -1 out of range [0, 3)"},
      {"cat_layer_zero_captures_nothing", none_t,
       [](G& g) { g.set_i32_array("stt.granite.encoder.cat_hidden_layers", {0}); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: cat_hidden_layers entry 0 must lie in [1, 2]"},
      {"cat_layer_repeated",
       [](TinyGranite& t) {
         // Set in the recipe so that the projector width follows the two entries, 8 * (1 + 2) =
         // 24. The repetition is then what gets refused, not the width.
         t.cat_layers = {1, 1};
       },
       none_k, none_s, TRANSCRIBE_ERR_GGUF_LOAD, "granite: cat_hidden_layers entry 1 repeated"},
      {"projector_heads", none_t, [](G& g) { set_u32(g, "stt.granite.projector.n_heads", 3); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: projector hidden (8) not divisible by n_heads (3)"},
      {"projector_zero_width", none_t, [](G& g) { set_u32(g, "stt.granite.projector.intermediate", 0); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite_speech: stt.granite.projector.intermediate = 0 out of range [1, 262144]"},
      {"projector_activation", none_t, [](G& g) { g.set_str("stt.granite.projector.hidden_act", "relu"); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD, "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"projector_positions", none_t,
       [](G& g) { g.set_str("stt.granite.projector.position_embedding_type", "rotary"); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
      {"decoder_zero_heads", none_t, [](G& g) { set_u32(g, "stt.granite.decoder.n_kv_heads", 0); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite_speech: stt.granite.decoder.n_kv_heads = 0 out of range [1, 1024]"},
      {"decoder_grouping", none_t, [](G& g) { set_u32(g, "stt.granite.decoder.n_kv_heads", 3); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder_heads_times_width", none_t, [](G& g) { set_u32(g, "stt.granite.decoder.head_dim", 4); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD, "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
      {"decoder_activation", none_t, [](G& g) { g.set_str("stt.granite.decoder.hidden_act", "gelu"); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"decoder_multiplier", none_t, [](G& g) { g.set_f32("stt.granite.decoder.logits_scaling", 0.0f); },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite_speech: stt.granite.decoder.logits_scaling = 0 out of range [1e-06, 1e+06]"},
      {"frontend_type", none_t, [](G& g) { g.set_str("stt.frontend.type", "fbank"); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: unsupported frontend type \"fbank\""},
      {"frontend_normalize", none_t, [](G& g) { g.set_str("stt.frontend.normalize", "per_feature"); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"frontend_mel_norm", none_t, [](G& g) { g.set_str("stt.frontend.mel_norm", "slaney"); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"queries_not_whole_repeats", none_t, [](G& g) { set_u32(g, "stt.granite.window_size", 4); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: window_size (4) / downsample_rate (2) must be a positive multiple of 3"},
      {"missing_pad_piece", none_t,
       [](G& g) {
         // The pad piece is renamed in place, keeping the vocabulary at 268 entries. Removing it
         // would shift the later ids and make the count disagree with vocab_size.
         std::vector<std::string> v = granite_test::vocabulary();
         v[granite_test::kPad] = "<pad>";
         g.set_str_array("tokenizer.ggml.tokens", v);
       },
       none_s, TRANSCRIBE_ERR_GGUF_LOAD, "granite: tokenizer missing required piece \"<|pad|>\""},
      {"vocab_size_differs", none_t,
       [](G& g) { set_u32(g, "stt.granite.decoder.vocab_size", granite_test::kVocab + 1); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: tokenizer vocab (268) != decoder vocab_size (269)"},
      {"missing_tensor", none_t, none_k,
       [](S& s) {
         // Takes the tensor from the second encoder block, so a loader that checked just the first
         // block would fail this row.
         std::erase_if(s, [](const TensorSpec& t) { return t.name == "enc.blocks.1.conv.bn.running_var"; });
       },
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
      {"missing_output_head", none_t, none_k,
       [](S& s) { std::erase_if(s, [](const TensorSpec& t) { return t.name == "dec.output.weight"; }); },
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: missing tensor \"dec.output.weight\""},
      {"vector_of_wrong_type", none_t, none_k,
       [](S& s) { find(s, "enc.blocks.0.norm_ff1.weight")->type = GGML_TYPE_F16; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch"},
      {"queries_of_wrong_shape", none_t, none_k,
       [](S& s) {
         // The geometry calls for 6 / 2 = 3 queries of width 8; this shape declares 2.
         TensorSpec* t = find(s, "proj.query");
         t->ne = {8, 2, 1};
       },
       TRANSCRIBE_ERR_GGUF_LOAD, "granite: tensor \"proj.query\" shape mismatch"},
      {"gate_up_types_differ", none_t, none_k,
       [](S& s) { find(s, "dec.blocks.1.ffn.gate.weight")->type = GGML_TYPE_F16; }, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite: ffn gate/up dtype mismatch at dec layer 1"},
      {"filterbank_of_wrong_size", none_t, none_k,
       [](S& s) {
         // Appended as an extra tensor whose 7 values match its own declared shape, so it is well
         // formed and wrong only in size for the frontend.
         s.push_back({"frontend.mel_filterbank", {7}, std::vector<float>(7, 0.1f), 0, GGML_TYPE_F32});
       },
       TRANSCRIBE_ERR_GGUF_LOAD, "frontend.mel_filterbank"},
      // Crafted numbers: each refused where it is read, before anything is sized by it.
      {"attention_window_of_two_billion_frames", none_t,
       [](G& g) { g.set_u32("stt.granite.window_size", 0x7FFFFFFFu); }, none_s, TRANSCRIBE_ERR_GGUF_LOAD,
       "granite_speech: stt.granite.window_size = 2147483647 out of range [1, 65536]"},
      {"nan_norm_epsilon", none_t, [](G& g) { g.set_f32("stt.granite.decoder.rms_norm_eps", NAN); }, none_s,
       TRANSCRIBE_ERR_GGUF_LOAD,
       "granite_speech: stt.granite.decoder.rms_norm_eps = nan out of range [1e-12, 1]"},
  };
}

class GraniteRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Builds the row's file, attempts the load and checks three things: the status, that no model is
// handed back, and the logged reason.
TEST_P(GraniteRefusal, IsRefusedWithStatusAndMessage) {
  const RefusalCase& c = GetParam();
  TinyGranite tiny;
  // Holds the matrices at F32, so the row that turns one gate weight into F16 is sure to differ
  // from its up weight. It is set before the row's own change, which could still override it.
  tiny.matrix_type = GGML_TYPE_F32;
  c.tiny(tiny);
  // Must be created before the load, since the message is logged while Loaded is being
  // constructed.
  speech_test::LogCapture log;
  Loaded l{tiny, c.keys, c.tensors};
  EXPECT_EQ(l.status, c.status);
  EXPECT_EQ(l.model, nullptr);
  // The message must arrive at error level; the same text at another level does not satisfy the
  // check. The expected text is printed on failure.
  EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
}

// The rows are built when the tests are registered, before any test body runs. GoogleTest needs
// the generated names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Files, GraniteRefusal, ::testing::ValuesIn(refusal_cases()),
                         speech_test::CaseName());

}  // namespace
