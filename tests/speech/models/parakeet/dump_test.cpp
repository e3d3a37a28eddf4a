// The decoders' tensor dumps: the first transducer iteration (the predictor's input, each
// layer's candidate state and the joint's output as log-probabilities) and the CTC head's
// log-probabilities, with the designed texts unchanged by dumping. Dumping is switched on
// once per process, so this binary sets TRANSCRIBE_DUMP_DIR before the first run.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/debug_dump.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"

namespace {

using namespace parakeet_test;

struct Dumped {
  std::vector<float> values;
  std::vector<int64_t> shape;  // outermost first
};

Dumped read_dump(const speech_test::TempDir& dir, const std::string& name) {
  Dumped d;
  const std::vector<unsigned char> raw = speech_test::read_file_bytes(dir.file(name + ".f32"));
  d.values.resize(raw.size() / sizeof(float));
  if (!d.values.empty()) std::memcpy(d.values.data(), raw.data(), d.values.size() * sizeof(float));
  std::ifstream in(dir.file(name + ".json"));
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = text.str();
  const size_t open = json.find("\"shape\": [");
  if (open == std::string::npos) return d;
  std::stringstream dims(json.substr(open + 10, json.find(']', open) - open - 10));
  for (std::string dim; std::getline(dims, dim, ',');) d.shape.push_back(std::stoll(dim));
  return d;
}

double probability_mass(const float* log_probs, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(log_probs[i]));
  return sum;
}

int argmax(const std::vector<float>& values, size_t n) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i)
    if (values[i] > values[best]) best = i;
  return static_cast<int>(best);
}

// Runs a tiny model of `head` with dumping on and returns its text.
std::string run(const TinyParakeet& m, const speech_test::TempDir& models) {
  const std::string path = models.file(m.head + ".gguf");
  EXPECT_TRUE(write_gguf(m, path));
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_session_init(model, nullptr, &session), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(1.2);
  EXPECT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_OK);
  std::string text = transcribe_full_text(session);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return text;
}

TEST(ParakeetDecoderDump, FirstIterationAndCtcLogProbabilities) {
  const speech_test::TempDir dumps;
  const speech_test::TempDir models;
  setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
  if (!transcribe::debug_dump_init())
    GTEST_SKIP() << "tensor dumping was switched off earlier in this process";

  for (const char* head : {"tdt", "rnnt"}) {
    SCOPED_TRACE(head);
    TinyParakeet m;
    m.head = head;
    m.pred_layers = 2;
    EXPECT_EQ(run(m, models), "there cat");  // dumping leaves every decision as it was
    const Dumped embed = read_dump(dumps, "dec.embed.0");
    EXPECT_EQ(embed.shape, (std::vector<int64_t>{m.pred_hidden}));
    // The first step predicts from no token: a zero input.
    EXPECT_EQ(embed.values, std::vector<float>(static_cast<size_t>(m.pred_hidden), 0.0f));
    for (int l = 0; l < m.pred_layers; ++l) {
      for (const char* part : {".h.0", ".c.0"}) {
        const Dumped state = read_dump(dumps, "dec.lstm." + std::to_string(l) + part);
        EXPECT_EQ(state.shape, (std::vector<int64_t>{m.pred_hidden})) << l << part;
      }
    }
    const Dumped joint = read_dump(dumps, "dec.joint.0");
    const size_t extra = std::string(head) == "tdt" ? m.durations.size() : 0;
    const size_t width = static_cast<size_t>(m.vocab) + extra;  // tokens with the blank, then durations
    ASSERT_EQ(joint.shape, (std::vector<int64_t>{static_cast<int64_t>(width)}));
    EXPECT_NEAR(probability_mass(joint.values.data(), width), 1.0, 1e-4);
    EXPECT_EQ(argmax(joint.values, static_cast<size_t>(m.vocab)), m.chain.front());
  }

  TinyParakeet ctc;
  ctc.head = "ctc";
  EXPECT_EQ(run(ctc, models), "the");
  const Dumped all = read_dump(dumps, "dec.ctc.logprobs");
  ASSERT_EQ(all.shape.size(), 2u);
  const size_t frames = static_cast<size_t>(all.shape[0]);
  const size_t classes = static_cast<size_t>(all.shape[1]);
  ASSERT_GT(frames, 1u);
  ASSERT_EQ(all.values.size(), frames * classes);
  for (size_t t = 0; t < frames; ++t)
    EXPECT_NEAR(probability_mass(all.values.data() + t * classes, classes), 1.0, 1e-4) << t;
  const Dumped first = read_dump(dumps, "dec.ctc.logprobs.0");
  EXPECT_EQ(first.shape, (std::vector<int64_t>{static_cast<int64_t>(classes)}));
  EXPECT_EQ(first.values, std::vector<float>(all.values.begin(), all.values.begin() + classes));
  unsetenv("TRANSCRIBE_DUMP_DIR");
}

}  // namespace
