// The tensor dump of a granite NAR run: layer 0 of the encoder step by step, each step
// checked against the double-precision reference over the features the run dumped.
// Dumping is switched on once per process, so this binary sets TRANSCRIBE_DUMP_DIR first.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/debug_dump.h"
#include "tests/speech/models/granite_nar/loaded.h"
#include "tests/speech/models/granite_nar/reference.h"

namespace {

using namespace granite_nar_test;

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

TEST(GraniteNarDump, LayerZeroStepByStepMatchesTheReference) {
  speech_test::TempDir dumps;
  setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
  if (!transcribe::debug_dump_init())
    GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  Loaded l(TinyGraniteNar{});
  ASSERT_EQ(l.run(test_audio(0.25)), TRANSCRIBE_OK);
  unsetenv("TRANSCRIBE_DUMP_DIR");

  const Dumped features = read_dump(dumps, "enc.mel.in");
  ASSERT_EQ(features.shape.size(), 2u);
  const int32_t n = static_cast<int32_t>(features.shape[0]);
  ASSERT_GT(n, 4);  // more than one attention block
  const EncoderReference want = reference_encoder(l.model(), features.values, n);
  const int64_t E = l.model().hparams.enc_hidden;
  const struct {
    const char* name;
    const Rows& rows;
  } steps[] = {{"enc.block.0.post_ff1", want.layer0_steps[0]},
               {"enc.block.0.post_attn", want.layer0_steps[1]},
               {"enc.block.0.post_conv", want.layer0_steps[2]},
               {"enc.block.0.post_ff2", want.layer0_steps[3]},
               {"enc.block.0.out", want.layer0_out}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const Dumped got = read_dump(dumps, s.name);
    EXPECT_EQ(got.shape, (std::vector<int64_t>{n, E}));
    EXPECT_LT(relative_error(got.values, s.rows), 1e-4);
  }
}

}  // namespace
