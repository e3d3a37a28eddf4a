// The granite NAR graphs against plain double-precision references of the same tiny network
// (differences relative to the reference's largest value, at most 1e-4; 1e-3 for the
// projector, whose GELU the CPU backend reads from a half-precision table): the encoder with
// and without padded blocks, the projector with and without a padded window, the decoder
// with each logits scaling; and the builders' refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/granite_conformer.h"
#include "speech/models/granite_nar/graphs.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/granite_nar/loaded.h"
#include "tests/speech/models/granite_nar/reference.h"

namespace {

using granite_nar_test::Loaded;
using granite_nar_test::relative_error;
using granite_nar_test::TinyGraniteNar;
namespace nar = transcribe::granite_nar;

// Applies to the encoder and the decoder; the projector gets the looser bound.
constexpr double kTolerance = 1e-4;
constexpr double kGeluTolerance = 1e-3;

// A descriptor-only context and a CPU allocator for one graph at a time.
class Graph {
 public:
  // The context is created with no_alloc set, so its 64 MiB hold only tensor and graph
  // descriptions. Tensors have no data until allocate has run, hence the order in each test:
  // build, allocate, write the inputs, compute, read.
  Graph() {
    ggml_init_params params{64 * 1024 * 1024, nullptr, true};
    ctx_ = ggml_init(params);
    cpu_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu_, 2);
    alloc_ = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  }
  ~Graph() {
    ggml_gallocr_free(alloc_);
    ggml_backend_free(cpu_);
    ggml_free(ctx_);
  }
  ggml_context* ctx() const { return ctx_; }
  bool allocate(ggml_cgraph* g) { return ggml_gallocr_alloc_graph(alloc_, g); }
  bool compute(ggml_cgraph* g) { return ggml_backend_graph_compute(cpu_, g) == GGML_STATUS_SUCCESS; }

 private:
  ggml_context* ctx_ = nullptr;
  ggml_backend_t cpu_ = nullptr;
  ggml_gallocr_t alloc_ = nullptr;
};

using speech_test::read;

// The tensor must already be allocated. A wrong size ends only this helper, as ASSERT returns from
// the function it stands in: the test is marked as failed but runs on.
void write(ggml_tensor* t, const std::vector<float>& v) {
  ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size());
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

TEST(GraniteNarGraphs, EncoderMatchesTheReference) {
  Loaded l(TinyGraniteNar{});
  const nar::GraniteNarHParams& hp = l.model().hparams;
  // Two full blocks, three blocks with 3 frames in the last, and a single block with 1 frame. For
  // 11 frames that is (11 + 3) / 4 = 3 blocks and 11 - 4 * 2 = 3 frames left.
  for (int32_t n : {8, 11, 1}) {
    SCOPED_TRACE(n);
    // 16 values per row, the two stacked frames of 8 mels. Adding n to the seed gives each length
    // its own features.
    const std::vector<float> features = speech_test::seeded_floats(static_cast<size_t>(n) * 16, 5 + n);
    Graph graph;
    const nar::GraniteNarEncoderOutputs g = nar::build_encoder_graph(graph.ctx(), l.model().weights, hp, n);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_blocks, (n + 3) / 4);
    EXPECT_EQ(g.last_block_len, n - 4 * (g.n_blocks - 1));
    // The padding input exists only when the last block is short, so callers have to test it
    // before writing.
    EXPECT_EQ(g.zero_pad != nullptr, n % 4 != 0);
    ASSERT_TRUE(graph.allocate(g.graph));
    write(g.mel_in, features);
    // Block size and max_pos are both 4, so the indices run from 1 to 7 within the table's 9 rows.
    const std::vector<int32_t> dists = nar::attention_dists(4, 4);
    ggml_backend_tensor_set(g.attention_dists, dists.data(), 0, dists.size() * sizeof(int32_t));
    // The masks cover all the blocks, not just the last one, so the buffer grows with n_blocks.
    write(g.last_block_mask, transcribe::granite_conformer::block_masks(4, g.n_blocks, g.last_block_len));
    // Allocated memory isn't cleared, so the zeros for the padding have to be written like any
    // other input.
    if (g.zero_pad != nullptr)
      write(g.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f));
    ASSERT_TRUE(graph.compute(g.graph));
    const granite_nar_test::EncoderReference want =
        granite_nar_test::reference_encoder(l.model(), features, n);
    EXPECT_LT(relative_error(read(g.cat_out), want.cat), kTolerance);
    EXPECT_LT(relative_error(read(g.ctc_logits), want.ctc_logits), kTolerance);
    EXPECT_LT(relative_error(read(g.mid_blank_probs), want.blank), kTolerance);
    EXPECT_LT(relative_error(read(g.ctc_bpe_logits), want.bpe_logits), kTolerance);
  }
}

TEST(GraniteNarGraphs, EncoderRefusesALayerItCannotCapture) {
  Loaded l(TinyGraniteNar{});
  // A copy, so the loaded model keeps its own indices.
  nar::GraniteNarHParams hp = l.model().hparams;
  // The encoder has two layers. Entry -1 resolves to layer 1 and can be captured, but entry 3
  // resolves to layer 2, which does not exist. The builder then has to return no outputs at all,
  // not even the captures it could make.
  hp.layer_indices = {-1, 3};
  speech_test::LogCapture log;
  Graph graph;
  const nar::GraniteNarEncoderOutputs g = nar::build_encoder_graph(graph.ctx(), l.model().weights, hp, 8);
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_EQ(g.cat_out, nullptr);
  EXPECT_TRUE(log.contains("granite_nar encoder: missing capture for layer index 3", TRANSCRIBE_LOG_ERROR));
}

TEST(GraniteNarGraphs, ProjectorMatchesTheReference) {
  Loaded l(TinyGraniteNar{});
  const nar::GraniteNarHParams& hp = l.model().hparams;
  struct Case {
    int32_t n, windows, pad, tokens;
  };
  // Windows are 4 frames long and give 2 tokens each. 10 frames need 3 windows, 3 * 4 - 10 = 2
  // padded frames and 6 tokens; 8 fit exactly; a single frame is padded by 3 and still gives 2
  // tokens.
  for (const Case c : {Case{10, 3, 2, 6}, Case{8, 2, 0, 4}, Case{1, 1, 3, 2}}) {
    SCOPED_TRACE(c.n);
    // 16 values per frame: two captured layers, each 8 wide.
    const std::vector<float> cat = speech_test::seeded_floats(static_cast<size_t>(c.n) * 16, 40 + c.n);
    Graph graph;
    const nar::GraniteNarProjectorOutputs g =
        nar::build_projector_graph(graph.ctx(), l.model().weights, hp, c.n);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_windows, c.windows);
    EXPECT_EQ(g.n_pad, c.pad);
    EXPECT_EQ(g.n_tokens, c.tokens);
    EXPECT_EQ(g.t_pad_zero != nullptr, c.pad > 0);
    ASSERT_TRUE(graph.allocate(g.graph));
    write(g.enc_in, cat);
    if (g.t_pad_zero != nullptr)
      write(g.t_pad_zero, std::vector<float>(static_cast<size_t>(ggml_nelements(g.t_pad_zero)), 0.0f));
    ASSERT_TRUE(graph.compute(g.graph));
    EXPECT_LT(relative_error(read(g.out), granite_nar_test::reference_projector(l.model(), cat, c.n)),
              kGeluTolerance);
  }
}

TEST(GraniteNarGraphs, ProjectorRefusesHeadsThatDoNotDivideItsWidth) {
  Loaded l(TinyGraniteNar{});
  nar::GraniteNarHParams hp = l.model().hparams;
  // 1024 % 12 is 4, so the heads can't share the width evenly. The loaded weights are still 8 wide
  // and no longer fit these parameters, so the check on the heads is all this test can reach.
  hp.prj_hidden = 1024;
  hp.prj_n_heads = 12;
  speech_test::LogCapture log;
  Graph graph;
  EXPECT_EQ(nar::build_projector_graph(graph.ctx(), l.model().weights, hp, 8).graph, nullptr);
  EXPECT_TRUE(
      log.contains("granite_nar projector: prj_hidden (1024) % n_heads (12) != 0", TRANSCRIBE_LOG_ERROR));
}

TEST(GraniteNarGraphs, DecoderMatchesTheReference) {
  // The scaling is written into the model file, so each value needs a model of its own. 1 would
  // leave logits unchanged under a division, and 0 can't be divided by, so it covers the special
  // case.
  for (float scaling : {4.0f, 1.0f, 0.0f}) {
    SCOPED_TRACE(scaling);
    TinyGraniteNar tiny;
    tiny.logits_scaling = scaling;
    Loaded l(tiny);
    // Five audio positions, each as wide as the decoder's hidden size of 32.
    const std::vector<float> audio = speech_test::seeded_floats(5 * 32, 9);
    // The layout make_text_slots gives for tokens 4 and 5 with slot token 2, filled up to 8.
    const std::vector<int32_t> slots = {2, 4, 2, 5, 2, 2, 2, 2};
    Graph graph;
    const nar::GraniteNarDecoderOutputs g =
        nar::build_decoder_graph(graph.ctx(), l.model().weights, l.model().hparams, 5, 8);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_total, 13);
    ASSERT_TRUE(graph.allocate(g.graph));
    write(g.audio_in, audio);
    ggml_backend_tensor_set(g.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
    std::vector<int32_t> positions(13);
    // Positions run on from the audio into the text: audio takes 0 to 4 and the slots 5 to 12.
    // Starting the text at 0 again would give it other rotary angles than the reference.
    for (int32_t i = 0; i < 13; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ASSERT_TRUE(graph.compute(g.graph));
    EXPECT_LT(
        relative_error(read(g.text_logits), granite_nar_test::reference_decoder(l.model(), audio, 5, slots)),
        kTolerance);
  }
}

// Either side being empty is enough for a refusal: first no audio with 8 slots, then 3 audio
// positions with no slots. The builder reports this through a null graph and a log line, not by
// aborting.
TEST(GraniteNarGraphs, DecoderRefusesEmptyInputs) {
  Loaded l(TinyGraniteNar{});
  speech_test::LogCapture log;
  Graph graph;
  EXPECT_EQ(nar::build_decoder_graph(graph.ctx(), l.model().weights, l.model().hparams, 0, 8).graph, nullptr);
  EXPECT_TRUE(log.contains("granite_nar decoder: invalid (n_audio=0, n_text=8)", TRANSCRIBE_LOG_ERROR));
  EXPECT_EQ(nar::build_decoder_graph(graph.ctx(), l.model().weights, l.model().hparams, 3, 0).graph, nullptr);
}

}  // namespace
