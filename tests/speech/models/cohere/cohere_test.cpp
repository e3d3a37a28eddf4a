// The cohere-asr family on tiny generated files: loading (with a table of malformed files),
// the graphs against double-precision references, runs that follow a designed token chain
// through the tied head, and batched runs against one-by-one runs.
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/encdec_session.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"
#include "speech/include/transcribe.h"
#include "speech/models/cohere/graphs.h"
#include "speech/models/cohere/model.h"
#include "speech/models/cohere/run.h"
#include "speech/models/cohere/session.h"
#include "tests/speech/kit/conformer_dims.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/fake_devices.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/canary/canary_fixture.h"
#include "tests/speech/models/cohere/cohere_fixture.h"

namespace {

using namespace cohere_test;
using canary_test::test_audio;
using speech_test::GgufFixture;
using transcribe::cohere::CohereModel;
using transcribe::cohere::CohereSession;
namespace encdec = transcribe::encdec;

// Owns one tiny model and a session on it, both made through the public C API. The destructor body
// frees the session before the model it was opened on. The members go after that body, so the fake
// devices and the temporary directory outlive both.
class Loaded {
 public:
  explicit Loaded(const TinyCohere& m, int32_t n_ctx = 0, const std::function<void(GgufFixture&)>& keys = {},
                  bool gpu = false) {
    // The fake devices have to be in place before the load, because the model chooses its backend
    // while loading.
    if (gpu)
      fake_.emplace(std::vector<speech_test::FakeDevice>{{"FakeGPU", "fake gpu", 1, "Vulkan"},
                                                         {"CPU", "cpu", 0, "CPU"}});
    // The checks here are EXPECT because gtest's ASSERT macros return from the function and cannot
    // be used in a constructor. A test looks at status itself.
    EXPECT_TRUE(write_gguf(m, dir_.file("m.gguf"), keys));
    status = transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_);
    // After a refused load session_ stays null, so run(), text() and session() are only for a
    // Loaded whose model came up.
    if (model_ == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.flash_attn = TRANSCRIBE_FLASH_OFF;
    EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
  }
  ~Loaded() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  // The downcast is unchecked. It holds because the fixture writes files of the cohere
  // architecture, and it needs a model that loaded.
  CohereModel& model() { return *static_cast<CohereModel*>(model_); }
  CohereSession& session() { return *static_cast<CohereSession*>(session_); }
  transcribe_status run(const std::vector<float>& a, const transcribe_run_params* p = nullptr) {
    return transcribe_run(session_, a.data(), static_cast<int32_t>(a.size()), p);
  }
  // The returned string is a copy, so a test can keep it across the next run of the session.
  std::string text() const { return transcribe_full_text(session_); }
  std::string raw() const { return transcribe_raw_text(session_); }

  transcribe_status status = TRANSCRIBE_OK;

 private:
  std::optional<speech_test::ScopedFakeDevices> fake_;
  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

// The largest absolute error divided by the largest reference magnitude, with that divisor held at
// 1 or more. For want {4, -2} and got {4.002, -2} it is 0.002 / 4 = 0.0005. When the references
// all lie within 1 the result is the plain absolute error. On a size mismatch the test fails, and
// only the common prefix is compared.
double relative_diff(const std::vector<float>& got, const std::vector<double>& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0, scale = 1.0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return worst / scale;
}

TEST(CohereModel, LoadsAndFoldsTheQueryBiasIntoThePositionBiases) {
  Loaded l(TinyCohere{});
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const CohereModel& m = l.model();
  EXPECT_EQ(m.variant, "cohere-asr");
  EXPECT_STREQ(transcribe_model_arch_string(&l.model()), "cohere_asr");
  EXPECT_EQ(m.capabilities.translate, 0);
  EXPECT_EQ(m.weights.vocab, kVocab);
  // Attention scores use (Wx + b + u) · k, which equals (Wx + (b + u)) · k. The query bias b can
  // therefore move into the position bias once at load, and no layer keeps a bias tensor of its
  // own.
  for (const auto& layer : m.weights.enc_layers) EXPECT_EQ(layer.block.q_b, nullptr);
  // pos_bias_u now holds the file's value plus the file's query bias.
  const std::vector<TensorSpec> specs = tensors(TinyCohere{});
  // Rebuilds what the fixture wrote for a tensor: its explicit values, or the floats its seed
  // gives for ne[0] * ne[1] elements, with a missing second dimension counting as 1. An unknown
  // name gives an empty vector.
  auto values_of = [&](const std::string& name) {
    for (const TensorSpec& t : specs)
      if (t.name == name)
        return t.values.empty() ? speech_test::seeded_floats(
                                      static_cast<size_t>(t.ne[0] * (t.ne.size() > 1 ? t.ne[1] : 1)), t.seed)
                                : t.values;
    return std::vector<float>{};
  };
  const std::vector<float> u = values_of("enc.blocks.1.attn.pos_bias_u");
  const std::vector<float> q = values_of("enc.blocks.1.attn.linear_q.bias");
  std::vector<float> got(u.size());
  // Weights live in a backend buffer, so they are read through the backend, which takes its offset
  // and size in bytes.
  ggml_backend_tensor_get(m.weights.enc_layers[1].block.pos_bias_u, got.data(), 0,
                          got.size() * sizeof(float));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], u[i] + q[i], 1e-6);
}

TEST(CohereModel, RefusesMalformedFiles) {
  // One way to spoil an otherwise valid file. `keys` edits the metadata and `tensors` edits the
  // list of tensors to write; an empty function leaves its part as it was. `message` must turn up
  // in the log at error level.
  struct Case {
    const char* name;
    std::function<void(GgufFixture&)> keys;
    std::function<void(std::vector<TensorSpec>&)> tensors;
    const char* message;
  };
  // Returns an edit that removes the named tensor. The inner lambda copies only the pointer, which
  // is enough because the names passed are string literals and live as long as the program.
  auto drop = [](const char* name) {
    return [name](std::vector<TensorSpec>& t) {
      t.erase(std::remove_if(t.begin(), t.end(), [name](const TensorSpec& s) { return s.name == name; }),
              t.end());
    };
  };
  const std::vector<Case> cases = {
      {"missing_hidden",
       [](GgufFixture& g) { g.remove_key("stt.cohere.decoder.hidden_size"); },
       {},
       "cohere: required KV \"stt.cohere.decoder.hidden_size\" missing or wrong type"},
      {"missing_start_token",
       [](GgufFixture& g) { g.remove_key("stt.cohere.decoder_start_token_id"); },
       {},
       "cohere: required KV \"stt.cohere.decoder_start_token_id\" missing or wrong type"},
      {"zero_encoder_layers",
       [](GgufFixture& g) { g.set_u32("stt.cohere.encoder.n_layers", 0); },
       {},
       "cohere_asr: stt.cohere.encoder.n_layers = 0 out of range [1, 1024]"},
      {"decoder_heads",
       [](GgufFixture& g) { g.set_u32("stt.cohere.decoder.n_heads", 5); },
       {},
       "cohere: decoder hidden (32) not divisible by n_heads (5)"},
      {"activation",
       [](GgufFixture& g) { g.set_str("stt.cohere.decoder.activation", "gelu"); },
       {},
       "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"window_longer_than_fft",
       [](GgufFixture& g) { g.set_u32("stt.frontend.win_length", 1024); },
       {},
       "cohere: frontend win_length (1024) > n_fft (512)"},
      {"empty_mel_band",
       [](GgufFixture& g) { g.set_f32("stt.frontend.f_max", 0.0f); },
       {},
       "cohere_asr: stt.frontend.f_max = 0 out of range [1, 192000]"},
      {"fft_not_power_of_two",
       [](GgufFixture& g) {
         // Both values change together so that the window is no longer than the transform and the
         // check on win_length passes. What is left to refuse is 400 itself, which lies between
         // the powers 256 and 512.
         g.set_u32("stt.frontend.n_fft", 400);
         g.set_u32("stt.frontend.win_length", 400);
       },
       {},
       "cohere: frontend n_fft (400) must be a power of 2"},
      {"pad_mode",
       [](GgufFixture& g) { g.set_str("stt.frontend.pad_mode", "edge"); },
       {},
       "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
      {"no_eos",
       [](GgufFixture& g) { g.remove_key("tokenizer.ggml.eos_token_id"); },
       {},
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      {"missing_q_bias",
       {},
       drop("enc.blocks.0.attn.linear_q.bias"),
       "cohere: missing tensor \"enc.blocks.0.attn.linear_q.bias\""},
      {"missing_projection",
       {},
       drop("enc_dec_proj.weight"),
       "cohere: missing tensor \"enc_dec_proj.weight\""},
      {"embedding_width",
       {},
       [](std::vector<TensorSpec>& t) {
         // The width is one short of the decoder's 32. The explicit values are emptied with the
         // shape, since their count fits only the old one; an empty list stands for seeded values.
         for (TensorSpec& s : t)
           if (s.name == "dec.embed.token.weight") s.ne = {31, kVocab}, s.values.clear();
       },
       "cohere: dec.embed.token.weight ne[0]=31, expected 32"},
      {"head_bias_of_another_vocabulary",
       {},
       [](std::vector<TensorSpec>& t) {
         // One entry more than the vocabulary, so the head bias disagrees with the token embedding
         // it is used with.
         for (TensorSpec& s : t)
           if (s.name == "head.bias") s.ne = {kVocab + 1}, s.values.clear();
       },
       "cohere: tensor \"head.bias\" shape mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    speech_test::TempDir dir;
    // ASSERT, because a file that was never written would also fail to load, and the refusal would
    // then prove nothing about the case.
    ASSERT_TRUE(write_gguf(TinyCohere{}, dir.file("m.gguf"), c.keys, c.tensors));
    // Capturing starts after the file is written, so the message found comes from the load.
    speech_test::LogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused load must leave the caller's pointer null, which is also why nothing is freed
    // here.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
  }
}

// Runs the stages by hand in the order a run needs them: mel, encoder with projection,
// cross-attention cache, then the decoder over the whole prompt. Each activation gets its own file
// and its own session.
TEST(CohereGraphs, EncoderAndDecoderMatchTheReferences) {
  for (const char* activation : {"relu", "silu"}) {
    SCOPED_TRACE(activation);
    TinyCohere m;
    m.random_decoder = true;
    m.activation = activation;
    Loaded l(m);
    CohereSession& s = l.session();
    const CohereModel& model = l.model();
    std::vector<float> mel;
    int bands = 0, frames = 0;
    const std::vector<float> audio = test_audio(0.7);
    ASSERT_EQ(model.frontend->compute(audio.data(), audio.size(), mel, bands, frames, 1), TRANSCRIBE_OK);
    // Receives the encoder output already projected to the decoder's width, T frames of it. T then
    // sizes the cross-attention part of the cache, so encoding comes before the cache is made.
    std::vector<float> enc;
    int32_t T = 0;
    int64_t us = 0;
    ASSERT_EQ(transcribe::cohere::encode_one_to_host(s, model, mel.data(), frames, enc, T, us),
              TRANSCRIBE_OK);
    transcribe::ConformerDims dims = speech_test::conformer_dims_of(model.hparams);
    dims.bins = 16;
    // The loaded weights carry each query bias inside the position biases, which leaves the
    // scores unchanged, so the reference reads them as they are.
    const speech_test::Rows x = speech_test::reference_conformer_encoder(
        model.weights.pre_encode, model.weights.enc_layers, dims, 128, mel, frames);
    const speech_test::Rows want = speech_test::reference_linear(
        x, model.hparams.enc_d_model, model.hparams.dec.d_model, model.weights.proj_w, model.weights.proj_b);
    EXPECT_LT(relative_diff(enc, want), 2e-3);

    ASSERT_TRUE(encdec::kv_cache_init_logged(s.kv_cache, model.selection.primary,
                                             model.hparams.dec.max_position, T, model.hparams.dec.d_model,
                                             model.hparams.dec.n_layers, 0, "cohere", " (only F16/F32)"));
    // Each graph is built in a fresh context with 4 MiB for its metadata. The cross-attention keys
    // and values outlast this one because they are written to s.kv_cache, where the decoder graph
    // finds them.
    ASSERT_TRUE(transcribe::encdec::new_compute_ctx(s, 4u << 20));
    encdec::DecoderGraph cross =
        encdec::build_cross_kv_graph(s.graph_ctx, model.weights.dec, model.decoder_spec(), s.kv_cache, T);
    ASSERT_TRUE(transcribe::allocate_graph(s, cross.graph));
    // Inputs can be set only after allocate_graph, as a tensor of the graph has no memory before
    // that.
    ggml_backend_tensor_set(cross.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    ASSERT_EQ(transcribe::compute_graph(s, cross.graph), GGML_STATUS_SUCCESS);
    std::string unknown;
    const std::vector<int32_t> prompt = transcribe::cohere::prompt_ids(model, nullptr, unknown);
    // The decoder graph below is built for exactly 10 tokens, and the upload copies prompt.size()
    // ids into it, so another length must stop the test here.
    ASSERT_EQ(prompt.size(), 10u);
    ASSERT_TRUE(transcribe::encdec::new_compute_ctx(s, 4u << 20));
    encdec::DecoderGraph g = encdec::build_decoder_graph_kv(
        s.graph_ctx, model.weights.dec, model.decoder_spec(), s.kv_cache, 10, 0, T, false, false);
    ASSERT_EQ(g.block_out.size(), 2u);
    ASSERT_TRUE(transcribe::allocate_graph(s, g.graph));
    std::vector<int32_t> pos(10);
    // Nothing is cached before the prompt, so its positions run from 0 to 9, and the mask is
    // filled for the same 0 past and 10 new tokens.
    for (int32_t i = 0; i < 10; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<float> mask;
    encdec::fill_causal_mask(mask, 0, 10);
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    ASSERT_EQ(transcribe::compute_graph(s, g.graph), GGML_STATUS_SUCCESS);
    const std::vector<float> logits = speech_test::read(g.logits_raw);
    // The reference decoder starts from the encoder output computed above, not from the reference
    // encoder's. An encoder error therefore cannot show up as a decoder one.
    const speech_test::Rows enc_rows(enc.begin(), enc.end());
    EXPECT_LT(relative_diff(logits, speech_test::reference_decoder_logits(
                                        model.weights.dec, model.decoder_spec(), enc_rows, prompt)),
              1e-3);
  }
}

TEST(CohereRun, FollowsTheDesignedChainThroughTheTiedHead) {
  Loaded l(TinyCohere{});
  ASSERT_EQ(l.run(test_audio(1.2)), TRANSCRIBE_OK);
  // The pieces carry their leading space: the raw text keeps it and the full text drops it.
  EXPECT_EQ(l.text(), "the cat sat");
  EXPECT_EQ(l.raw(), " the cat sat");
  ASSERT_EQ(l.session().segments.size(), 1u);
}

TEST(CohereRun, EndsWithItsStatus) {
  // One run and how it must end. `chain` lists pairs of a token and the token that follows it;
  // left empty, the fixture's own chain stays. An empty `message` means that no log line is
  // checked.
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> chain;
    int32_t n_ctx;
    std::function<void(GgufFixture&)> keys;
    const char* language;
    transcribe_status status;
    const char* text;
    const char* message;
  };
  // The chains start at kNoDiarize, after which generation begins. An end token right there is a
  // success with empty text. A context of 11 less the 10 prompt tokens leaves room for one token,
  // so "the" is kept and the run reports truncation; a context of 9 cannot even hold the prompt.
  const std::vector<Case> cases = {
      {"stop_first", {{kNoDiarize, kEos}}, 0, {}, nullptr, TRANSCRIBE_OK, "", ""},
      {"room_for_one",
       {{kNoDiarize, kThe}, {kThe, kCat}},
       11,
       {},
       nullptr,
       TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       "the",
       "cohere run: output truncated at 1 tokens"},
      {"context_below_the_prompt",
       {},
       9,
       {},
       nullptr,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "",
       "cohere run: decoder context (9) is smaller than the 10-token prompt"},
      {"unknown_language", {}, 0, {}, "fr", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "", ""},
      {"language_without_its_piece",
       {},
       0,
       [](GgufFixture& g) {
         // Listing "fr" gets the request past the language check that stops the case before. The
         // run then fails later and with another status, because the vocabulary has no <|fr|>
         // piece for the prompt.
         g.set_str_array("general.languages", {"en", "de", "fr"});
       },
       "fr",
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "",
       "cohere run: unknown prompt token '<|fr|>'"},
      {"too_long",
       {},
       0,
       [](GgufFixture& g) { g.set_u32("stt.cohere.encoder.pos_emb_max_len", 4); },
       nullptr,
       TRANSCRIBE_ERR_INPUT_TOO_LONG,
       "",
       "cohere run: input too long \xE2\x80\x94 16 encoder frames exceed the 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyCohere m;
    if (!c.chain.empty()) m.chain = c.chain;
    Loaded l(m, c.n_ctx, c.keys);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = c.language;
    // Made after the load, so only lines of the run itself can match.
    speech_test::LogCapture log;
    EXPECT_EQ(l.run(test_audio(1.2), &p), c.status);
    // The text is checked on failures too: a truncated run keeps what it decoded, the other
    // failing cases leave none.
    EXPECT_EQ(l.text(), c.text);
    if (c.message[0] != '\0') {
      EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
  }
}

// The same file and audio are decoded on the CPU device and on a fake GPU, which decodes with step
// graphs. The fake GPU computes on ggml's CPU backend, so the texts are expected to be identical.
TEST(CohereRun, StepGraphDecodingMatchesPerTokenDecoding) {
  TinyCohere m;
  m.random_decoder = true;
  m.max_seq_len = 30;
  std::vector<std::string> cpu;
  {
    // The inner scope frees the CPU model before the fake devices are registered for the second
    // one.
    Loaded l(m);
    for (uint32_t seed : {1u, 2u}) {
      // The status is ignored on purpose of the comparison: a random decoder may not reach its end
      // token within the limit, and the text it got to is still comparable.
      l.run(test_audio(0.8 + 0.3 * seed, seed));
      cpu.push_back(l.raw());
    }
  }
  Loaded l(m, 0, {}, true);
  // Without this check a fallback to the CPU would compare per-token decoding with itself.
  ASSERT_EQ(l.model().selection.primary_kind, TRANSCRIBE_BACKEND_KIND_VULKAN);
  for (uint32_t seed : {1u, 2u}) {
    l.run(test_audio(0.8 + 0.3 * seed, seed));
    EXPECT_EQ(l.raw(), cpu[seed - 1]);
    // Two empty texts would match without showing anything.
    EXPECT_FALSE(l.raw().empty());
  }
}

// Uses the fake GPU because this family batches only where it decodes on step graphs.
TEST(CohereBatch, BatchedRunsMatchOneByOneRuns) {
  for (const bool random : {false, true}) {
    SCOPED_TRACE(random ? "random decoder" : "designed chain");
    TinyCohere m;
    m.random_decoder = random;
    m.max_seq_len = 30;
    Loaded l(m, 0, {}, true);
    // The lengths differ, so the utterances do not fill the batch evenly, and the empty one sits
    // in the middle to show that its failure neither stops the others nor shifts their results.
    const std::vector<std::vector<float>> audio = {
        test_audio(0.6, 1), {}, test_audio(1.3, 2), test_audio(0.9, 3)};
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& a : audio) {
      ptrs.push_back(a.empty() ? nullptr : a.data());
      counts.push_back(static_cast<int32_t>(a.size()));
    }
    // The batch as a whole succeeds although one utterance is invalid; that failure is found in
    // the utterance's own result.
    ASSERT_EQ(l.model().ops->run_batch(&l.session(), ptrs.data(), counts.data(), 4, nullptr), TRANSCRIBE_OK);
    // A copy, because the single runs below use the same session.
    const std::vector<transcribe::UtteranceResult> got = l.session().batch_results;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    for (size_t i : {0u, 2u, 3u}) {
      const transcribe_status st = l.run(audio[i]);
      if (st == TRANSCRIBE_OK) {
        EXPECT_EQ(got[i].raw_text, l.raw());
        EXPECT_EQ(got[i].status, TRANSCRIBE_OK);
      } else {
        // A single run that did not end well, such as one cut at the length limit, may hold less
        // text than the batch. Its text must then be a prefix: " a b" alone agrees with " a b c"
        // from the batch.
        EXPECT_EQ(got[i].raw_text.compare(0, l.raw().size(), l.raw()), 0);
      }
      // Only the designed chain has a text known in advance, the same for each audio; the random
      // decoder has just the single run to be compared with.
      if (!random) {
        EXPECT_EQ(got[i].text, "the cat sat");
      }
    }
  }
}

}  // namespace
