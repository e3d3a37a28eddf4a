// The encoder graph against the plain double-precision reference of the same tiny network,
// alone and in a padded batch. Log-probabilities agree within 2e-3.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "speech/models/sensevoice/encode.h"
#include "tests/speech/models/sensevoice/loaded.h"
#include "tests/speech/models/sensevoice/reference.h"

namespace {

using sensevoice_test::LoadedSenseVoice;
using sensevoice_test::TinySenseVoice;
using transcribe::sensevoice::EncodeRequest;

constexpr double kTolerance = 2e-3;

// Row-major, one row of d_input values for each frame. The same seed gives the same values, so a
// failing case can be repeated.
std::vector<float> features(int frames, int d_input, uint32_t seed) {
  return speech_test::seeded_floats(static_cast<size_t>(frames) * d_input, seed);
}

// The offset is where an utterance starts in the output. More values than wanted are accepted,
// because in a batch the padding and the next utterances follow.
void expect_near(const std::vector<float>& got, size_t offset, const std::vector<double>& want) {
  ASSERT_GE(got.size(), offset + want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[offset + i], want[i], kTolerance) << "at " << i;
}

struct GraphCase {
  const char* name;
  TinySenseVoice geometry;
};

class SenseVoiceGraph : public ::testing::TestWithParam<GraphCase> {};

TEST_P(SenseVoiceGraph, OneUtteranceMatchesTheReference) {
  LoadedSenseVoice loaded(GetParam().geometry);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const auto& model = loaded.sv();
  const int T = 7;
  const std::vector<float> x = features(T, model.hparams.d_input, 5);
  EncodeRequest request;
  // The request holds only a pointer, so x has to live until the encoder returns.
  request.features = x.data();
  request.frames = T;
  request.language_id = model.hparams.prefix.lang_en;
  request.textnorm_id = model.hparams.prefix.withitn;
  ASSERT_EQ(transcribe::sensevoice::sensevoice_encode(loaded.svs(), model, request), TRANSCRIBE_OK);
  expect_near(loaded.svs().log_probs, 0,
              sensevoice_test::reference_log_probs(model, x, T, request.language_id, request.textnorm_id));
}

TEST_P(SenseVoiceGraph, PaddedBatchMatchesEachUtteranceAlone) {
  LoadedSenseVoice loaded(GetParam().geometry);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const auto& model = loaded.sv();
  const int d = model.hparams.d_input;
  const std::vector<int> frames = {5, 9, 3};
  const int t_max = 9;
  // Every utterance gets t_max rows, and those behind its own frames stay zero: the one with 5
  // frames leaves 4 such rows, the one with 3 leaves 6.
  std::vector<float> packed(frames.size() * t_max * d, 0.0f);
  std::vector<std::vector<float>> each;
  for (size_t i = 0; i < frames.size(); ++i) {
    each.push_back(features(frames[i], d, 20 + static_cast<uint32_t>(i)));
    // Utterance i starts at row i * t_max, whatever the lengths of those before it.
    std::copy(each[i].begin(), each[i].end(), packed.begin() + static_cast<long>(i * t_max * d));
  }
  EncodeRequest request;
  request.features = packed.data();
  request.frames = t_max;
  request.batch = 3;
  request.with_masks = true;
  // The network works on 4 rows more than there are feature frames, and the lengths have to count
  // them: 5, 9 and 3 frames become 9, 13 and 7. Lengths without them would mask real frames.
  for (int f : frames) request.lengths.push_back(f + 4);
  request.language_id = model.hparams.prefix.lang_auto;
  request.textnorm_id = model.hparams.prefix.woitn;
  ASSERT_EQ(transcribe::sensevoice::sensevoice_encode(loaded.svs(), model, request), TRANSCRIBE_OK);
  const size_t V = static_cast<size_t>(model.hparams.vocab_size);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    // In the output an utterance takes t_max + 4 = 13 rows of V values, so the third starts at row
    // 26. Only as many values as the reference has are compared.
    expect_near(loaded.svs().log_probs, i * (t_max + 4) * V,
                sensevoice_test::reference_log_probs(model, each[i], frames[i], request.language_id,
                                                     request.textnorm_id));
  }
}

// An empty second stack must be passed over without changing what the first one hands on.
TinySenseVoice without_second_stack() {
  TinySenseVoice m;
  m.tp_blocks = 0;
  return m;
}

// More blocks in both stacks, a wider kernel and more heads. The kernel has to stay odd and the
// heads have to divide d_model, or the file is refused at loading.
TinySenseVoice deeper() {
  TinySenseVoice m;
  m.n_blocks = 4;
  m.tp_blocks = 3;
  m.kernel = 5;
  m.n_heads = 4;
  return m;
}

INSTANTIATE_TEST_SUITE_P(Geometries, SenseVoiceGraph,
                         ::testing::Values(GraphCase{"tiny", TinySenseVoice{}},
                                           GraphCase{"no_second_stack", without_second_stack()},
                                           GraphCase{"deeper", deeper()}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
