// The diarizer's network graph against the plain double-precision reference, with F32 and
// F16 weights, and the relative-position table it is given.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/diarizer/sortformer_network.h"
#include "speech/core/session_compute.h"
#include "speech/core/teardown.h"
#include "speech/include/transcribe.h"
#include "speech/models/sortformer/model.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/sortformer/reference.h"
#include "tests/speech/models/sortformer/sortformer_fixture.h"

namespace {

using sortformer_test::TinySortformer;
using speech_test::TempDir;
using transcribe::sortformer::SortformerModel;

// Writes the fixture to a temporary file, loads it and opens a session. Each failing step returns
// early and leaves the later handles null, so a test need only check session. The destructor body
// runs before the members are destroyed, so the session and model go first and the directory last.
struct Loaded {
  TempDir dir;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  explicit Loaded(const TinySortformer& m) {
    const std::string path = dir.file("diar.gguf");
    if (!sortformer_test::write_gguf(m, path)) return;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) return;
    // One compute thread: a tiny graph on a busy machine would spend its time in barriers.
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = 1;
    transcribe_session_init(model, &params, &session);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // The C handle is reinterpreted without a check. That holds because the fixture names the
  // sortformer architecture, and the call must wait until loading is known to have succeeded.
  const SortformerModel& sortformer() const { return *reinterpret_cast<const SortformerModel*>(model); }
};

// One weight type and input length. The tolerance bounds the largest absolute error of any single
// probability, not an average.
struct NetworkCase {
  const char* name;
  int matrix_type;
  int frames;
  double tolerance;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const NetworkCase& c, std::ostream* os) {
  *os << c.name;
}

class SortformerNetworkTest : public ::testing::TestWithParam<NetworkCase> {
 protected:
  // The reference has no reduced-precision attention path.
  static void SetUpTestSuite() { setenv("TRANSCRIBE_NO_FLASH", "1", 1); }
  // The environment belongs to the whole process, so the variable is removed again for the suites
  // that run after this one.
  static void TearDownTestSuite() { unsetenv("TRANSCRIBE_NO_FLASH"); }
};

TEST_P(SortformerNetworkTest, MatchesTheReference) {
  const NetworkCase& c = GetParam();
  TinySortformer m;
  m.matrix_type = c.matrix_type;
  Loaded loaded(m);
  ASSERT_NE(loaded.session, nullptr);
  const auto& diar = loaded.sortformer().diarizer;
  const int D = diar.hparams.enc_d_model, S = diar.hparams.max_speakers, G = c.frames;

  // The last field is no_alloc: the context holds only tensor and graph records, and the scheduler
  // provides the storage for the data later.
  ggml_context* ctx = ggml_init(ggml_init_params{16u * 1024 * 1024, nullptr, true});
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, G);
  ggml_set_input(x);
  // One row for each distance between two frames, from G - 1 down to -(G - 1): 13 frames need 25
  // rows, a single frame needs one.
  ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * G - 1);
  ggml_set_input(pos);
  const auto switches = transcribe::sortformer::network_switches(loaded.sortformer().backend_name.c_str());
  ASSERT_FALSE(switches.flash);
  ggml_tensor* probs = transcribe::sortformer::sortformer_network(ctx, diar.hparams, diar.conformer,
                                                                  diar.head, x, pos, switches);
  ASSERT_NE(probs, nullptr);
  // Marked as an output so that the allocator does not reuse its buffer before the values are read
  // back.
  ggml_set_output(probs);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  ggml_build_forward_expand(graph, probs);
  ggml_backend_sched* sched =
      transcribe::new_session_scheduler(loaded.session, loaded.sortformer().selection.backends, 8192);
  ASSERT_NE(sched, nullptr);
  // The input tensors have no storage before this call, so their values can be set only after it.
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
  const std::vector<float> input = speech_test::seeded_floats(static_cast<size_t>(D) * G, 21);
  std::vector<float> table, freq;
  transcribe::sortformer::rel_pos_table_fill(table, freq, 2 * G - 1, D);
  ggml_backend_tensor_set(x, input.data(), 0, ggml_nbytes(x));
  ggml_backend_tensor_set(pos, table.data(), 0, ggml_nbytes(pos));
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
  std::vector<float> got(static_cast<size_t>(G) * S);
  // ne[0] is the fastest dimension, so these two checks establish that got holds G rows of S
  // values, the layout the reference returns.
  ASSERT_EQ(probs->ne[0], S);
  ASSERT_EQ(probs->ne[1], G);
  ggml_backend_tensor_get(probs, got.data(), 0, got.size() * sizeof(float));
  // The probabilities are already copied into got, so the scheduler and then the context can go
  // before the comparison. The weights belong to the loaded model and stay valid for the
  // reference.
  transcribe::safe_sched_free(sched);
  ggml_free(ctx);

  // Widening float to double is exact, so both networks start from identical input.
  const std::vector<double> want =
      sortformer_test::reference_network(diar, std::vector<double>(input.begin(), input.end()));
  ASSERT_EQ(want.size(), got.size());
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LT(worst, c.tolerance);
  // Not a degenerate network: the probabilities differ between frames.
  if (G < 2) return;
  double spread = 0;
  // Compares every later frame with frame 0 for the same speaker: with S = 4, index 9 is frame 2
  // of speaker index 1 and is held against index 1. The reference values serve here, as the check
  // above has tied the graph to them.
  for (size_t i = S; i < got.size(); ++i) spread = std::max(spread, std::abs(want[i] - want[i % S]));
  EXPECT_GT(spread, 1e-3);
}

// The single frame covers the smallest position table, where attention has only distance 0. The
// F16 case is allowed an error 200 times that of F32.
INSTANTIATE_TEST_SUITE_P(Weights, SortformerNetworkTest,
                         ::testing::Values(NetworkCase{"f32", GGML_TYPE_F32, 13, 1e-4},
                                           NetworkCase{"f32_one_frame", GGML_TYPE_F32, 1, 1e-4},
                                           NetworkCase{"f16", GGML_TYPE_F16, 9, 2e-2}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(SortformerPositionTableTest, RowsRunFromTheLastFrameDownToMinusItWithSinAndCosInterleaved) {
  std::vector<float> table, freq;
  transcribe::sortformer::rel_pos_table_fill(table, freq, 5, 4);  // T = 3
  ASSERT_EQ(table.size(), 20u);
  // The frequency of the second sin/cos pair is 10000^(-2/4) = 0.01; the first pair has frequency
  // 1. So the row for position 2 holds sin 2, cos 2, sin 0.02, cos 0.02.
  const double f1 = std::exp(-std::log(10000.0) * 2.0 / 4.0);
  const int positions[5] = {2, 1, 0, -1, -2};
  for (int r = 0; r < 5; ++r) {
    const double p = positions[r];
    EXPECT_NEAR(table[r * 4 + 0], std::sin(p), 1e-6);
    EXPECT_NEAR(table[r * 4 + 1], std::cos(p), 1e-6);
    EXPECT_NEAR(table[r * 4 + 2], std::sin(p * f1), 1e-6);
    EXPECT_NEAR(table[r * 4 + 3], std::cos(p * f1), 1e-6);
  }
  // A width of 1 has no room for a sin/cos pair, and the call must then leave the table as it
  // found it, neither resized nor cleared.
  std::vector<float> untouched = {7.0f};
  transcribe::sortformer::rel_pos_table_fill(untouched, freq, 3, 1);
  EXPECT_EQ(untouched, std::vector<float>{7.0f});
}

}  // namespace
