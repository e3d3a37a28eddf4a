// Transcription: designed decoders followed to their end, truncation, random networks
// against the reference's greedy decoding, the step-graph path, and batched runs equal to
// one-by-one runs.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/moonshine/model.h"
#include "tests/speech/kit/batch_pointers.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/memory_refusal.h"
#include "tests/speech/models/moonshine/loaded.h"
#include "tests/speech/models/moonshine/reference.h"

namespace {

using moonshine_test::Decoder;
using moonshine_test::LoadedMoonshine;
using moonshine_test::TinyMoonshine;

// With the fixture's default stem (kernels 7, 3, 3 and strides 4, 2, 2) these become 400, then
// 199, then 99 encoder frames.
constexpr int kSamples = 1603;

TinyMoonshine designed(Decoder decoder, int max_positions = 16) {
  TinyMoonshine m;
  m.decoder = decoder;
  m.max_positions = max_positions;
  return m;
}

// Runs encoder and greedy decoder of the reference on the same loaded weights, so a difference
// from the library's text lies in the computation, not in the file.
std::string reference_text(const LoadedMoonshine& loaded, const std::vector<float>& audio, bool* ended) {
  const auto frames = moonshine_test::reference_encoder(loaded.ms(), audio);
  const std::vector<int32_t> ids = moonshine_test::reference_greedy(loaded.ms(), frames, ended);
  std::string text = loaded.ms().tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
  // Decoding leaves a space before the first word. transcribe_full_text has none, so one is
  // dropped here to make the strings comparable.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

// The parameter picks how tokens are decoded: false leaves the loaded model as it is, true
// switches it through take_gpu_paths.
class MoonshineRunPaths : public ::testing::TestWithParam<bool> {
 protected:
  // Call it after the load status is checked and before the first run.
  void take_path(const LoadedMoonshine& loaded) const {
    if (GetParam()) loaded.take_gpu_paths();
  }
};

// The chain has seven ids, 3 to 9, before the end token, so the default cap of 16 positions leaves
// room for the end to be reached.
TEST_P(MoonshineRunPaths, DesignedChainIsFollowedToItsEnd) {
  LoadedMoonshine loaded(designed(Decoder::kChain));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  take_path(loaded);
  const std::vector<float> audio = moonshine_test::test_audio(kSamples);
  ASSERT_EQ(transcribe_run(loaded.session, audio.data(), kSamples, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(loaded.session), "the cat sat on a mat.");
  // The raw text keeps the leading space that the full text loses.
  EXPECT_STREQ(transcribe_raw_text(loaded.session), " the cat sat on a mat.");
  ASSERT_EQ(transcribe_n_segments(loaded.session), 1);
  EXPECT_FALSE(loaded.mss().truncated);
}

TEST_P(MoonshineRunPaths, HalfPrecisionCacheFollowsTheChainToo) {
  // Flash attention asked for explicitly keeps the keys and values in F16.
  LoadedMoonshine loaded(designed(Decoder::kChain), 2, TRANSCRIBE_FLASH_ON);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  take_path(loaded);
  const std::vector<float> audio = moonshine_test::test_audio(kSamples);
  ASSERT_EQ(transcribe_run(loaded.session, audio.data(), kSamples, nullptr), TRANSCRIBE_OK);
  // The cache must exist after the run before its type can be read, hence ASSERT and not EXPECT.
  ASSERT_NE(loaded.mss().kv.kv_self_k, nullptr);
  EXPECT_EQ(loaded.mss().kv.kv_self_k->type, GGML_TYPE_F16);
  EXPECT_STREQ(transcribe_full_text(loaded.session), "the cat sat on a mat.");
}

struct CapCase {
  int max_positions;
  const char* text;
  const char* message;
};

// A cap of 3 gives ids 3, 4 and 5 and then stops without an end token. The run reports truncation
// as an error status, yet the text decoded so far must remain readable.
TEST_P(MoonshineRunPaths, PositionCapTruncatesAndKeepsTheText) {
  for (const CapCase& c : {CapCase{3, "the cat sat", "output truncated at 3 tokens"},
                           CapCase{1, "the", "output truncated at 1 tokens"}}) {
    SCOPED_TRACE(c.max_positions);
    LoadedMoonshine loaded(designed(Decoder::kChain, c.max_positions));
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    take_path(loaded);
    // Capturing starts after the load, so the messages looked for below come from the run.
    speech_test::LogCapture log;
    const std::vector<float> audio = moonshine_test::test_audio(kSamples);
    ASSERT_EQ(transcribe_run(loaded.session, audio.data(), kSamples, nullptr),
              TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_STREQ(transcribe_full_text(loaded.session), c.text);
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_TRUE(log.contains("decode reached the position cap (" + std::to_string(c.max_positions) + ")"));
  }
}

TEST_P(MoonshineRunPaths, RandomNetworkDecodesAsTheReference) {
  TinyMoonshine m;
  m.pad_head_multiple = 16;
  // A low cap also bounds the reference's work, since it recomputes the whole prefix for each
  // token.
  m.max_positions = 8;
  LoadedMoonshine loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  take_path(loaded);
  const std::vector<float> audio = moonshine_test::test_audio(kSamples, 7);
  const transcribe_status st = transcribe_run(loaded.session, audio.data(), kSamples, nullptr);
  bool ended = false;
  const std::string want = reference_text(loaded, audio, &ended);
  // Random weights may or may not produce the end token within the cap, so the reference decides
  // which status is expected.
  EXPECT_EQ(st, ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(std::string(transcribe_full_text(loaded.session)), want);
}

// A file whose tensors lie off the kernels' alignment gives the results of an aligned one, bit
// for bit: the weights are copied into aligned memory either way.
TEST(MoonshineRun, TensorsOffTheKernelsAlignmentGiveTheSameResults) {
  TinyMoonshine m;
  m.pad_head_multiple = 16;
  m.max_positions = 8;
  // Both files come from the same settings; only the edit that shifts the tensor data sets them
  // apart.
  LoadedMoonshine mapped(m);
  LoadedMoonshine copied(m, 2, 0, [](speech_test::GgufFixture& g) { g.misalign_tensor_data(); });
  ASSERT_EQ(mapped.status, TRANSCRIBE_OK);
  ASSERT_EQ(copied.status, TRANSCRIBE_OK);

  const std::vector<float> audio = moonshine_test::test_audio(kSamples, 7);
  const transcribe_status a = transcribe_run(mapped.session, audio.data(), kSamples, nullptr);
  const transcribe_status b = transcribe_run(copied.session, audio.data(), kSamples, nullptr);
  EXPECT_EQ(a, b);
  // Two empty outputs would compare equal and prove nothing.
  ASSERT_FALSE(mapped.mss().encoder_out.empty());
  // Exact comparison without a tolerance: the same weights on the same kernels must give the same
  // floats.
  EXPECT_EQ(mapped.mss().encoder_out, copied.mss().encoder_out);
  EXPECT_EQ(std::string(transcribe_full_text(mapped.session)),
            std::string(transcribe_full_text(copied.session)));
}

// Four audios; word kFirstWord + i reads the average cross value through the dual basis
// of the four audios' averages, so it sees 1 for audio i and 0 for the others: each audio
// starts its own chain.
std::vector<std::vector<float>> four_audios() {
  // Seeds 1 to 4 also set the lengths, 1763 to 2243 samples in steps of 160, so the audios differ
  // in both content and size.
  std::vector<std::vector<float>> audio;
  for (uint32_t seed = 1; seed <= 4; ++seed)
    audio.push_back(moonshine_test::test_audio(kSamples + 160 * static_cast<int>(seed), seed));
  return audio;
}

// The probe has no directions set and serves only to measure the four averages. The result holds
// as long as the encoder and layer 0's cross values come out the same in the file later written
// with the directions; weights that changed with them would make the measured averages useless.
TinyMoonshine audio_chain(const std::vector<std::vector<float>>& audio) {
  TinyMoonshine m = designed(Decoder::kAudioChain);
  LoadedMoonshine probe(m);
  std::vector<std::vector<double>> z;
  for (const auto& a : audio)
    z.push_back(moonshine_test::reference_mean_cross_value(probe.ms(),
                                                           moonshine_test::reference_encoder(probe.ms(), a)));
  const size_t n = z.size();
  const size_t D = z[0].size();
  // Solve (Z Z^T) C = I; the directions are C Z.
  std::vector<std::vector<double>> gram(n, std::vector<double>(2 * n, 0.0));
  // Each row holds the products of one average with all the others, followed by a row of the
  // identity. Gauss-Jordan elimination turns the left half into the identity and the right half
  // into the inverse C.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j)
      for (size_t c = 0; c < D; ++c) gram[i][j] += z[i][c] * z[j][c];
    gram[i][n + i] = 1.0;
  }
  for (size_t col = 0; col < n; ++col) {
    // Takes the largest remaining entry of the column as pivot, to keep rounding small. The swap
    // moves whole rows, right half included, so the inverse still comes out in the original order.
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r)
      if (std::fabs(gram[r][col]) > std::fabs(gram[pivot][col])) pivot = r;
    std::swap(gram[col], gram[pivot]);
    const double p = gram[col][col];
    // The pivot is non-zero only if the averages are linearly independent; two identical audios
    // would break this.
    for (double& v : gram[col]) v /= p;
    // Clears the column above and below the pivot, so no back substitution is needed.
    for (size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = gram[r][col];
      for (size_t c = 0; c < 2 * n; ++c) gram[r][c] -= f * gram[col][c];
    }
  }
  m.word_directions.assign(n, std::vector<double>(D, 0.0));
  // Direction i is the sum of C[i][k] * z[k]. For averages (2, 0) and (1, 1) the products are [4
  // 2; 2 2] and C is [0.5 -0.5; -0.5 1]. Direction 0 is then (0.5, -0.5), which gives 1 on the
  // first average and 0 on the second; direction 1 is (0, 1), which gives 0 and 1.
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < n; ++k)
      for (size_t c = 0; c < D; ++c) m.word_directions[i][c] += gram[i][n + k] * z[k][c];
  return m;
}

TEST_P(MoonshineRunPaths, AudioChoosesTheFirstWord) {
  const std::vector<std::vector<float>> audio = four_audios();
  LoadedMoonshine loaded(audio_chain(audio));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  take_path(loaded);
  // Audio i enters the chain at id 3 + i, so each text is the previous one without its first word.
  const char* want[] = {"the cat sat on a mat.", "cat sat on a mat.", "sat on a mat.", "on a mat."};
  // One session takes all four audios, and their lengths differ, so state left over from an
  // earlier run would show up in a later text.
  for (size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(transcribe_run(loaded.session, audio[i].data(), static_cast<int32_t>(audio[i].size()), nullptr),
              TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(loaded.session), want[i]);
    // The reference must agree and must reach the end token itself, which shows that the design
    // works and not just that both sides stop at the cap.
    bool ended = false;
    EXPECT_EQ(std::string(transcribe_full_text(loaded.session)), reference_text(loaded, audio[i], &ended));
    EXPECT_TRUE(ended);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, MoonshineRunPaths, ::testing::Values(false, true), [](const auto& test_case) {
  return std::string(test_case.param ? "StepGraph" : "PerToken");
});

// The start token becomes 9, the last word, whose successor in the chain is the end token. The
// first choice therefore ends decoding: the run succeeds, with no segment and no valid result.
TEST(MoonshineRun, EndTokenFirstLeavesNoText) {
  speech_test::TempDir dir;
  ASSERT_TRUE(moonshine_test::write_gguf(designed(Decoder::kChain), dir.file("m.gguf"), [](auto& g) {
    g.set_u32("stt.moonshine.decoder_start_token_id", moonshine_test::kVocab - 1);
  }));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(dir.file("m.gguf").c_str(), nullptr, &model), TRANSCRIBE_OK);
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(kSamples);
  EXPECT_EQ(transcribe_run(session, audio.data(), kSamples, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_n_segments(session), 0);
  EXPECT_FALSE(session->valid);
  // The session was made from the model, so it is freed first.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

// Keeping the cache depends on the frame count, not on the audio: the second run differs in
// content but not in length, the third in length.
TEST(MoonshineRun, CacheIsReusedForTheSameFrameCount) {
  LoadedMoonshine loaded(designed(Decoder::kChain));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(kSamples + 400);
  ASSERT_EQ(transcribe_run(loaded.session, audio.data(), kSamples, nullptr), TRANSCRIBE_OK);
  const auto* buffer = loaded.mss().kv.buffer;
  const int32_t frames = loaded.mss().kv.T_enc;
  // A mark on the cache's own tensor survives only if the cache is kept: one made again, even
  // at the same address, has fresh tensors.
  ggml_set_name(loaded.mss().kv.kv_self_k, "kept by the test");
  // Starts one sample later for different audio of equal length; the 400 extra samples keep the
  // read within the buffer.
  ASSERT_EQ(transcribe_run(loaded.session, audio.data() + 1, kSamples, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(loaded.mss().kv.buffer, buffer);
  EXPECT_STREQ(ggml_get_name(loaded.mss().kv.kv_self_k), "kept by the test");
  ASSERT_EQ(transcribe_run(loaded.session, audio.data(), kSamples + 400, nullptr), TRANSCRIBE_OK);
  // 2003 samples give 500, 249 and then 124 frames instead of 99, so the cross-attention part
  // needs another size.
  EXPECT_NE(loaded.mss().kv.T_enc, frames);
}

// The encoder's attention grows with the square of the recording: a recording whose graph
// exceeds what the machine can hold (here lowered to 24 MiB) is refused before the scheduler
// allocates anything, while a piece of it still runs under the same bound.
TEST(MoonshineRun, ARecordingBeyondTheMemoryBoundIsRefusedBeforeAllocation) {
  LoadedMoonshine loaded(designed(Decoder::kChain));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // 1,920,000 samples become 119,999 encoder frames, so one head's full score matrix would have
  // about 14 billion entries, far beyond 24 MiB. The short recording has 99 frames and 9,801
  // entries.
  speech_test::expect_refused_beyond_bound(loaded.session, transcribe::moonshine::run, "moonshine run", 24,
                                           moonshine_test::test_audio(120 * 16000),
                                           moonshine_test::test_audio(kSamples));
}

TEST(MoonshineRun, AbortStopsTheRun) {
  LoadedMoonshine loaded(designed(Decoder::kChain));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  // Asks for a stop the first time it is polled, so the run must return the abort status and also
  // set the session's flag.
  loaded.session->abort_callback = [](void*) { return true; };
  const std::vector<float> audio = moonshine_test::test_audio(kSamples);
  EXPECT_EQ(transcribe_run(loaded.session, audio.data(), kSamples, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(loaded.session->aborted);
}

// Utterances of different lengths, one without samples.
using Batch = speech_test::AudioBatch;

// The lengths are 2203, 3103, 4303 and 4903 samples. Only the third pointer is cleared: its audio
// stays in b.audio, so audio_chain still gets four averages and the indices stay aligned.
Batch make_batch() {
  std::vector<std::vector<float>> audio;
  for (uint32_t seed : {2u, 5u, 9u, 11u})
    audio.push_back(moonshine_test::test_audio(kSamples + 300 * static_cast<int>(seed), seed));
  Batch b(std::move(audio));
  b.pointers[2] = nullptr;
  return b;
}

class MoonshineBatch : public ::testing::TestWithParam<bool> {};

TEST_P(MoonshineBatch, EqualsOneByOne) {
  Batch b = make_batch();
  // Each utterance has its own text, so results stored under the wrong index would be noticed. The
  // three that run also have 7, 6 and 4 tokens, so they end at different steps of the batch.
  LoadedMoonshine loaded(audio_chain(b.audio));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  if (GetParam()) loaded.take_gpu_paths();
  std::vector<std::string> alone;
  for (size_t i = 0; i < b.audio.size(); ++i) {
    if (b.pointers[i] == nullptr) {
      // An empty placeholder keeps alone[i] in step with the batch index.
      alone.emplace_back();
      continue;
    }
    ASSERT_EQ(transcribe_run(loaded.session, b.pointers[i], b.counts[i], nullptr), TRANSCRIBE_OK);
    // Copied into a string at once, because the next run replaces the session's text.
    alone.emplace_back(transcribe_full_text(loaded.session));
  }
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // The call as a whole succeeds even though one utterance has no samples; that failure appears
  // only in its own result.
  ASSERT_EQ(transcribe::moonshine::run_batch(loaded.session, b.pointers.data(), b.counts.data(),
                                             static_cast<int32_t>(b.counts.size()), &params),
            TRANSCRIBE_OK);
  const auto& results = loaded.session->batch_results;
  ASSERT_EQ(results.size(), b.audio.size());
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    if (b.pointers[i] == nullptr) {
      EXPECT_EQ(results[i].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
      EXPECT_TRUE(results[i].text.empty());
      continue;
    }
    EXPECT_EQ(results[i].status, TRANSCRIBE_OK);
    EXPECT_EQ(results[i].text, alone[i]);
    EXPECT_TRUE(results[i].valid);
    ASSERT_EQ(results[i].segments.size(), 1u);
  }
}

// Here too the call returns OK, and truncation is reported per utterance along with the text kept.
TEST_P(MoonshineBatch, TruncatedUtterancesKeepTheirText) {
  LoadedMoonshine loaded(designed(Decoder::kChain, 3));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  if (GetParam()) loaded.take_gpu_paths();
  Batch b = make_batch();
  speech_test::LogCapture log;
  ASSERT_EQ(transcribe::moonshine::run_batch(loaded.session, b.pointers.data(), b.counts.data(),
                                             static_cast<int32_t>(b.counts.size()), nullptr),
            TRANSCRIBE_OK);
  const auto& results = loaded.session->batch_results;
  ASSERT_EQ(results.size(), b.audio.size());
  for (size_t i = 0; i < results.size(); ++i) {
    if (b.pointers[i] == nullptr) continue;
    EXPECT_EQ(results[i].status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(results[i].text, "the cat sat");
  }
  // The summary line is expected on the batched path only. The utterance without samples counts in
  // the total of 4 but not among the 3 truncated.
  if (GetParam()) {
    EXPECT_TRUE(log.contains("moonshine run_batch: 3 of 4 utterances truncated"));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, MoonshineBatch, ::testing::Values(false, true), [](const auto& test_case) {
  return std::string(test_case.param ? "Batched" : "Serial");
});

// A missing pointer list or a count of 0 fails the whole call, whereas null entries in a proper
// list fail one by one. A batch with nothing to decode still returns OK and fills one result per
// entry.
TEST(MoonshineBatch, BadArgumentsAreRefused) {
  LoadedMoonshine loaded;
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const float* pointers[1] = {nullptr};
  const int32_t counts[1] = {0};
  EXPECT_EQ(transcribe::moonshine::run_batch(loaded.session, nullptr, counts, 1, nullptr),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe::moonshine::run_batch(loaded.session, pointers, counts, 0, nullptr),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  loaded.take_gpu_paths();
  const float* two[2] = {nullptr, nullptr};
  const int32_t zero[2] = {0, 0};
  ASSERT_EQ(transcribe::moonshine::run_batch(loaded.session, two, zero, 2, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(loaded.session->batch_results.size(), 2u);
  EXPECT_EQ(loaded.session->batch_results[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
