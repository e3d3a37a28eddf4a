// The tensor dump of a granite NAR run: layer 0 of the encoder step by step, each step
// checked against the double-precision reference over the features the run dumped.
// Dumping is switched on once per process, so this binary sets TRANSCRIBE_DUMP_DIR first.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/debug_dump.h"
#include "tests/speech/kit/dump_files.h"
#include "tests/speech/models/granite_nar/loaded.h"
#include "tests/speech/models/granite_nar/reference.h"

namespace {

using namespace granite_nar_test;

using speech_test::Dumped;
using speech_test::read_dump;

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
