// Loading granite NAR files: what a good file announces, the keys with defaults, the folded
// batch normalisation, the derived limits, the session, and a table of malformed files,
// each refused with its status and message.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/granite_nar/hparams.h"
#include "speech/models/granite_nar/model.h"
#include "speech/models/granite_nar/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_file.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/granite_nar/granite_nar_fixture.h"
#include "tests/speech/models/granite_nar/loaded.h"

namespace {

using granite_nar_test::TensorSpec;
using granite_nar_test::TinyGraniteNar;
using speech_test::GgufFixture;
using transcribe::granite_nar::GraniteNarHParams;
using transcribe::granite_nar::GraniteNarModel;

using speech_test::KeyEdit;
using TensorEdit = speech_test::SpecEdit;
// Prefix of the model's own keys. The tokenizer and frontend keys sit outside it and are spelled
// out in full where a case edits them.
const std::string kP = "stt.granite_nar.";

// Adds typed access to the loaded file. nar() needs a model behind it, so the tests here assert
// TRANSCRIBE_OK before they call it; after a refusal the model is null.
struct Loaded : speech_test::LoadedFile {
  const GraniteNarModel& nar() const { return as<GraniteNarModel>(); }
};

// Writes the tiny model with the edits applied and loads it into out. Key edits act on the GGUF
// fixture and tensor edits on the list of tensor specs, so a case can break one and leave the
// other consistent. The defaults are empty functions and leave the file well formed.
void load(speech_test::LoadedFile& out, const TinyGraniteNar& m, const KeyEdit& keys = {},
          const TensorEdit& tensors = {}) {
  speech_test::load_written(
      out, [&](const std::string& path) { return granite_nar_test::write_gguf(m, path, keys, tensors); });
}

const auto find = speech_test::find_spec;

using speech_test::read;

// Checks the public view first, through the C interface, and then the parsed hyperparameters,
// frontend and decoder budget. The load status is asserted before anything else because the later
// lines dereference the model.
TEST(GraniteNarModel, AnnouncesWhatTheFileDescribes) {
  Loaded l;
  load(l, TinyGraniteNar{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const transcribe_capabilities caps = l.caps();
  speech_test::expect_untimed_capabilities(caps, {});
  // A fatal check: a different language count ends the test here. The duration below works out as
  // 4 * 80 * 1920 = 614400, times 2000 / 16000, which is 76800 ms.
  ASSERT_EQ(caps.n_languages, 2);
  // Bs 4, hop 80, (4096 - 256) / 2 windows, two mel frames per encoder frame.
  EXPECT_EQ(caps.max_audio_ms, 4ull * 80 * (3840 / 2) * 2000 / 16000);
  EXPECT_TRUE(transcribe_model_supports(l.model, 3));
  EXPECT_FALSE(transcribe_model_supports(l.model, 6));
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "granite_speech_nar");
  const GraniteNarModel& m = l.nar();
  EXPECT_EQ(m.variant, "granite-speech-nar");
  EXPECT_EQ(m.hparams.bos_id, granite_nar_test::kBos);  // the file says 77: the tokenizer wins
  EXPECT_EQ(m.hparams.eos_id, granite_nar_test::kEos);
  // The list is kept as written in the file: -1 is stored unresolved and still has to be turned
  // into a layer number by whoever uses it.
  EXPECT_EQ(m.hparams.layer_indices, (std::vector<int32_t>{1, -1}));
  EXPECT_EQ(m.hparams.ctc_chars.size(), 5u);
  EXPECT_TRUE(m.frontend.has_value());
  // 8000 is half of the 16000 Hz sample rate used in the sums of this test.
  EXPECT_FLOAT_EQ(m.frontend->config().f_max, 8000.0f);
  EXPECT_FLOAT_EQ(m.frontend->config().pre_emphasis, 0.0f);
  EXPECT_TRUE(m.budget.present);
  EXPECT_EQ(m.budget.output_reserve, 256);
  EXPECT_EQ(m.budget.prompt_allowance, 0);
  // One audio token covers two encoder frames, each made of two mel frames with a hop of 80
  // samples: 2 * 2 * 80 = 320 samples, or 20 ms at 16000 Hz.
  EXPECT_DOUBLE_EQ(m.budget.audio_ms_per_token, 2.0 * 2 * 80 * 1000 / 16000);
  EXPECT_EQ(m.budget.kv_elements_per_token, 2u * 2 * 8 * 2);
}

// Batch normalisation with fixed statistics is a linear map per channel, (x - mean) / sqrt(var +
// 1e-5) * w + b. It can therefore be stored as x * scale + shift, with scale = w / sqrt(var +
// 1e-5) and shift = b - mean * scale. The test recomputes both from the raw tensors, which remain
// readable after loading.
TEST(GraniteNarModel, FoldsTheBatchNormalisation) {
  Loaded l;
  load(l, TinyGraniteNar{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (const auto& layer : l.nar().weights.enc_layers) {
    ASSERT_NE(layer.bn_scale, nullptr);
    const std::vector<float> w = read(layer.bn_w), b = read(layer.bn_b), mean = read(layer.bn_mean),
                             var = read(layer.bn_var), scale = read(layer.bn_scale),
                             shift = read(layer.bn_shift);
    // The normalisation runs on the widened channels inside the convolution module, 16 here
    // against an encoder width of 8. The size is asserted because the loop indexes the other
    // vectors by it.
    ASSERT_EQ(scale.size(), 16u);
    for (size_t c = 0; c < scale.size(); ++c) {
      // The sum is done in double, and epsilon is added to the variance before the root. With w =
      // 1, var = 4 and mean = 3, scale is about 0.5 and shift is about b - 1.5.
      const double s = w[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      EXPECT_NEAR(scale[c], s, 1e-5);
      EXPECT_NEAR(shift[c], b[c] - mean[c] * s, 1e-5);
    }
  }
}

// One variation that must still load. The edits are applied while the file is written, and check
// runs only after the load has succeeded.
struct KeyCase {
  const char* name;
  KeyEdit keys;
  TensorEdit tensors;
  std::function<void(const Loaded&)> check;
};

// Some cases have to edit keys and tensors together, since the loader also compares the tensors
// with the dimensions the keys announce. Removing a key alone could otherwise end in a refusal
// instead of showing the default.
TEST(GraniteNarModel, ReadsOptionalKeysAndDefaults) {
  const std::vector<KeyCase> cases = {
      {"variant_from_file",
       [](GgufFixture& g) { g.set_str("stt.variant", "granite-speech-4.1-2b-nar"); },
       {},
       [](const Loaded& l) { EXPECT_EQ(l.nar().variant, "granite-speech-4.1-2b-nar"); }},
      {"translation_from_file",
       [](GgufFixture& g) { g.set_bool("stt.capability.translate", true); },
       {},
       [](const Loaded& l) { EXPECT_EQ(l.caps().translate, 1); }},
      {"no_layer_list_captures_the_last_layer",
       [](GgufFixture& g) {
         // Without the list the default is {-1}, a single capture. The announced count must drop
         // from 2 to 1 with it, because a count that differs from the list length is refused.
         g.remove_key(kP + "encoder.layer_indices");
         g.set_u32(kP + "projector.num_encoder_layers", 1);
       },
       [](std::vector<TensorSpec>& t) {
         // The projector's input is the captured layers side by side, so one capture of width 8
         // gives 8 inputs where two gave 16.
         find(t, "prj.layer_projector.weight")->ne = {8, 8};
         // Drops the normalisation of the second capture. rfind with position 0 can match only at
         // the start of the name, which makes it a prefix test, and the closing dot keeps a name
         // such as "prj.layer_norms.10." from matching.
         t.erase(
             std::remove_if(t.begin(), t.end(),
                            [](const TensorSpec& s) { return s.name.rfind("prj.layer_norms.1.", 0) == 0; }),
             t.end());
       },
       [](const Loaded& l) { EXPECT_EQ(l.nar().hparams.layer_indices, (std::vector<int32_t>{-1})); }},
      {"no_bpe_head", [](GgufFixture& g) { g.set_u32(kP + "encoder.bpe_output_dim", 0); },
       [](std::vector<TensorSpec>& t) {
         // An output dimension of 0 means the file has no such head, so its weight and bias both
         // go. The loaded weight pointer is then null, which the encoder reference also takes as
         // "no head".
         t.erase(std::remove_if(t.begin(), t.end(),
                                [](const TensorSpec& s) { return s.name.rfind("enc.ctc_bpe.", 0) == 0; }),
                 t.end());
       },
       [](const Loaded& l) { EXPECT_EQ(l.nar().weights.bpe_w, nullptr); }},
      {"blank_id_from_file",
       [](GgufFixture& g) { g.set_u32(kP + "encoder.bpe_blank_id", 9); },
       {},
       [](const Loaded& l) { EXPECT_EQ(l.nar().hparams.bpe_blank_id, 9); }},
      {"no_frontend_optionals",
       [](GgufFixture& g) {
         // Four optional keys go at once, and each has its own default: "reflect" padding, "htk"
         // mel normalisation, an empty character list, and projector attention with bias terms.
         g.remove_key("stt.frontend.pad_mode");
         g.remove_key("stt.frontend.mel_norm");
         g.remove_key(kP + "ctc_chars");
         g.remove_key(kP + "projector.attn_bias");
       },
       {},
       [](const Loaded& l) {
         EXPECT_EQ(l.nar().hparams.pad_mode, "reflect");
         EXPECT_EQ(l.nar().hparams.mel_norm, "htk");
         EXPECT_TRUE(l.nar().hparams.ctc_chars.empty());
         EXPECT_TRUE(l.nar().hparams.prj_attn_bias);
       }},
  };
  // Each case writes and loads a fresh model, so edits do not carry over. ASSERT_EQ returns from
  // the whole test, so a case that fails to load also stops the ones after it, and the trace names
  // it.
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded l;
    load(l, TinyGraniteNar{}, c.keys, c.tensors);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    c.check(l);
  }
}

TEST(GraniteNarModel, AMissingBlankIdIsLoggedAndTakenAsZero) {
  // The capture has to exist before the load, since the message is logged while the file is read.
  speech_test::LogCapture log;
  Loaded l;
  load(l, TinyGraniteNar{}, [](GgufFixture& g) { g.remove_key(kP + "encoder.bpe_blank_id"); });
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.nar().hparams.bpe_blank_id, 0);
  // The message says "required", yet the load succeeds and the id becomes 0. Exactly one
  // occurrence is expected, so logging the key twice would fail as well.
  EXPECT_EQ(log.count_containing(
                "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"),
            1u);
}

// Calls the two derivations directly on hand-filled hyperparameters, with no file involved, so it
// can also try values such as a zero block size.
TEST(GraniteNarModel, DerivesTheAudioLimitAndBudget) {
  struct Case {
    int32_t block, downsample, n_ctx;
    uint64_t max_ms;
    bool budget;
  };
  // First row: a block of 15 at rate 5 gives 3 tokens per window, (4096 - 256) / 3 = 1280 windows
  // fit, and 15 * 160 * 1280 * 2000 / 16000 = 384000 ms. A context of 256 leaves nothing after the
  // reserve, and 257 leaves one token, less than a window, so both give 0 but still have a budget.
  // Rate 20 yields no whole token from a block of 15, hence no budget. Rate 0 gives the same limit
  // as rate 5.
  const Case cases[] = {
      {15, 5, 4096, 384000, true}, {15, 5, 256, 0, true},  {15, 20, 4096, 0, false},
      {15, 0, 4096, 384000, true}, {0, 5, 4096, 0, false}, {15, 5, 257, 15ull * 160 * 0 * 2000 / 16000, true},
  };
  for (const Case& c : cases) {
    GraniteNarHParams h;
    h.prj_block_size = c.block;
    h.prj_downsample = c.downsample;
    h.max_position_embeddings = c.n_ctx;
    h.hop_length = 160;
    h.sample_rate = 16000;
    h.dec_n_kv_heads = 4;
    h.dec_head_dim = 64;
    h.dec_n_layers = 2;
    EXPECT_EQ(transcribe::granite_nar::max_audio_ms(h), c.max_ms)
        << c.block << " " << c.downsample << " " << c.n_ctx;
    const transcribe::granite_nar::DecoderBudget b = transcribe::granite_nar::decoder_budget(h);
    EXPECT_EQ(b.present, c.budget);
    // The token duration is compared only for rate 5, where it is 5 * 2 * 160 * 1000 / 16000 = 100
    // ms. The row with rate 0 has a budget too, but its duration is not checked.
    if (c.budget && c.downsample == 5) {
      EXPECT_DOUBLE_EQ(b.audio_ms_per_token, 100.0);
    }
  }
}

TEST(GraniteNarModel, SessionsStartWithTheirRequests) {
  // The context size of 512 is the only request made here; the other session values are what the
  // wrapper and the session start with.
  granite_nar_test::Loaded l(TinyGraniteNar{}, 512);
  EXPECT_EQ(l.session().n_ctx, 512);
  EXPECT_EQ(l.session().n_threads, 2);
  EXPECT_FALSE(l.session().encoder_use_flash);
  EXPECT_FALSE(l.session().decoder_use_flash);
  // The model offers no batch entry point, and beginning a stream reports that it is not
  // implemented.
  EXPECT_EQ(l.handle()->ops->run_batch, nullptr);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(l.session_handle(), nullptr, &sp), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

// One malformed file. message is matched as a part of the logged text, so a case may give just a
// tensor name. It is a borrowed pointer, so a string built at run time must outlive the table.
struct Refusal {
  const char* name;
  KeyEdit keys;
  TensorEdit tensors;
  const char* message;
};

// Replaces a tensor's shape, type and contents. The name must be in the list, because the result
// of find is dereferenced directly.
void set_tensor(std::vector<TensorSpec>& t, const std::string& name, std::vector<int64_t> ne,
                int type = GGML_TYPE_F32) {
  TensorSpec* s = find(t, name);
  // The element count is the product of the dimensions, 8 * 3 * 1 = 24 for {8, 3, 1}, and the
  // values are refilled to that count. Shape and data thus agree with each other, leaving the
  // mismatch with the model as the fault. The count is taken before ne is moved from.
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  s->ne = std::move(ne);
  s->values.assign(n, 0.5f);
  s->type = type;
}

TEST(GraniteNarModel, RefusesMalformedFiles) {
  // Valid ids run from 0 to one below the vocabulary size, so with 265 entries the last valid id
  // is 264. The string is a named local because the table keeps only its c_str().
  const std::string eos_outside =
      "granite_nar: tokenizer.ggml.eos_token_id = " + std::to_string(granite_nar_test::kVocab) +
      " out of range [0, " + std::to_string(granite_nar_test::kVocab - 1) + "]";
  // Cross-checks are provoked by changing one side of a relation: context size 6 needs distances
  // up to 5 where the table limit is 4, and 6 mel bins doubled make 12, not 16. The width
  // 0xFFFFFFFF would be -1 as a signed 32-bit value; the expected message shows it is reported as
  // 4294967295.
  const std::vector<Refusal> cases = {
      {"missing_required_key",
       [](GgufFixture& g) { g.remove_key(kP + "encoder.n_heads"); },
       {},
       "granite_nar: required KV \"stt.granite_nar.encoder.n_heads\" missing or wrong type"},
      {"float_where_int",
       [](GgufFixture& g) { g.set_f32(kP + "projector.block_size", 4.0f); },
       {},
       "granite_nar: required KV \"stt.granite_nar.projector.block_size\" missing or wrong type"},
      {"optional_of_wrong_type",
       [](GgufFixture& g) { g.set_u32(kP + "text.tie_word_embeddings", 1); },
       {},
       "granite_nar: optional KV \"stt.granite_nar.text.tie_word_embeddings\" has wrong type"},
      {"first_fault_in_order",
       [](GgufFixture& g) {
         // Both keys are missing, and the expected message names the vocabulary size. This pins
         // the reading order: the text keys come before the frontend keys.
         g.remove_key("stt.frontend.hop_length");
         g.remove_key(kP + "text.vocab_size");
       },
       {},
       "\"stt.granite_nar.text.vocab_size\" missing"},
      {"layer_list_of_strings",
       [](GgufFixture& g) { g.set_str_array(kP + "encoder.layer_indices", {"a"}); },
       {},
       "granite_nar: encoder.layer_indices wrong type"},
      {"ctc_chars_of_ints",
       [](GgufFixture& g) { g.set_i32_array(kP + "ctc_chars", {1}); },
       {},
       "granite_nar: ctc_chars wrong type"},
      {"layer_count_differs",
       [](GgufFixture& g) { g.set_u32(kP + "projector.num_encoder_layers", 3); },
       {},
       "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
      {"llm_dim_differs",
       [](GgufFixture& g) { g.set_u32(kP + "projector.llm_dim", 16); },
       {},
       "granite_nar: dec_hidden (32) != prj_llm_dim (16)"},
      {"huge_width",
       [](GgufFixture& g) { g.set_u32(kP + "encoder.hidden", 0xFFFFFFFFu); },
       {},
       "granite_speech_nar: stt.granite_nar.encoder.hidden = 4294967295 out of range [1, 65536]"},
      {"one_encoder_layer",
       [](GgufFixture& g) { g.set_u32(kP + "encoder.n_layers", 1); },
       {},
       "granite_nar: encoder hparams must be positive (and at least 2 layers)"},
      {"block_beyond_position_table",
       [](GgufFixture& g) { g.set_u32(kP + "encoder.context_size", 6); },
       {},
       "granite_nar: context_size (6) - 1 > max_pos_emb (4)"},
      {"input_not_two_frames",
       [](GgufFixture& g) { g.set_u32("stt.frontend.num_mels", 6); },
       {},
       "granite_nar: encoder input_dim (16) != 2 * num_mels (6)"},
      {"window_not_whole_tokens",
       [](GgufFixture& g) { g.set_u32(kP + "projector.downsample_rate", 3); },
       {},
       "granite_nar: projector block_size (4) not a multiple of downsample_rate (3)"},
      {"projector_width_differs",
       [](GgufFixture& g) { g.set_u32(kP + "projector.encoder_dim", 4); },
       {},
       "granite_nar: projector encoder_dim (4) != encoder hidden (8)"},
      {"kv_heads_do_not_divide",
       [](GgufFixture& g) { g.set_u32(kP + "text.n_kv_heads", 3); },
       {},
       "granite_nar: text n_heads (4) not divisible by n_kv_heads (3)"},
      {"bpe_beyond_vocabulary",
       [](GgufFixture& g) { g.set_u32(kP + "encoder.bpe_output_dim", 300); },
       {},
       "granite_nar: bpe_output_dim (300) does not map into the text vocabulary (265)"},
      {"vocab_differs",
       [](GgufFixture& g) { g.set_u32(kP + "text.vocab_size", 300); },
       {},
       "granite_nar: tokenizer vocab (265) != dec_vocab_size (300)"},
      {"no_eos",
       [](GgufFixture& g) { g.remove_key("tokenizer.ggml.eos_token_id"); },
       {},
       "granite_nar: tokenizer has no eos_token_id"},
      {"filterbank_of_wrong_size",
       {},
       [](std::vector<TensorSpec>& t) {
         // Appends a filterbank of 7 values. The file may carry this tensor, but then its size has
         // to fit the frontend.
         t.push_back({"frontend.mel_filterbank", {7}, std::vector<float>(7, 0.1f), 0});
       },
       "frontend.mel_filterbank"},
      {"missing_tensor",
       {},
       [](std::vector<TensorSpec>& t) {
         // The running variance is needed to fold the batch normalisation of that block, so a file
         // without it cannot be used.
         t.erase(
             std::remove_if(t.begin(), t.end(),
                            [](const TensorSpec& s) { return s.name == "enc.blocks.1.conv_bn.running_var"; }),
             t.end());
       },
       "granite_nar: missing tensor \"enc.blocks.1.conv_bn.running_var\""},
      {"vector_stored_as_f16",
       {},
       [](std::vector<TensorSpec>& t) { set_tensor(t, "prj.out_norm.bias", {8}, GGML_TYPE_F16); },
       "prj.out_norm.bias"},
      {"query_of_wrong_shape",
       {},
       [](std::vector<TensorSpec>& t) {
         // A window of 4 frames at rate 2 has 2 queries, so a tensor with 3 does not fit.
         set_tensor(t, "prj.query", {8, 3, 1});
       },
       "prj.query"},
      {"position_table_too_short",
       {},
       [](std::vector<TensorSpec>& t) {
         // The table is centred on distance 0 and reaches the limit of 4 on both sides, which
         // takes 9 rows; this one has 8.
         set_tensor(t, "enc.blocks.0.attn_rel_pos_emb.weight", {4, 8});
       },
       "enc.blocks.0.attn_rel_pos_emb.weight"},
      {"bpe_head_missing",
       {},
       [](std::vector<TensorSpec>& t) {
         // Only the bias goes, by exact name. The output dimension still announces the head, so
         // half of it is an error, unlike the case above where the key is set to 0 and both
         // tensors are gone.
         t.erase(std::remove_if(t.begin(), t.end(),
                                [](const TensorSpec& s) { return s.name == "enc.ctc_bpe.bias"; }),
                 t.end());
       },
       "granite_nar: missing tensor \"enc.ctc_bpe.bias\""},
      // Crafted numbers: each refused where it is read, before anything is sized by it.
      {"negative_norm_epsilon",
       [](GgufFixture& g) { g.set_f32(kP + "text.rms_norm_eps", -0.5f); },
       {},
       "granite_speech_nar: stt.granite_nar.text.rms_norm_eps = -0.5 out of range [1e-12, 1]"},
      {"end_token_outside_the_vocabulary",
       [](GgufFixture& g) {
         // The vocabulary size itself is the smallest id that is out of range.
         g.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(granite_nar_test::kVocab));
       },
       {},
       eos_outside.c_str()},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case keeps a message logged by an earlier file from satisfying this one.
    speech_test::LogCapture log;
    Loaded l;
    load(l, TinyGraniteNar{}, c.keys, c.tensors);
    // Each refusal must give the load error, leave the model pointer null, and log the expected
    // text at error level; a warning with the same words would not pass. These are non-fatal
    // checks, so the rest of the table still runs.
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
  }
}

}  // namespace
