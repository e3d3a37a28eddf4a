// Tiny GigaAM GGUF files written at test time, with a CTC or an RNN-T head.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/speech/kit/gguf_fixture.h"

namespace gigaam_test {

struct TinyGigaam {
  bool ctc = true;
  int n_layers = 2;
  int d_model = 16;
  int n_heads = 2;
  int d_ff = 24;
  int conv_kernel = 3;
  int subs_kernel = 3;
  int num_mels = 8;
  int n_fft = 64;
  int win_length = 48;
  int hop_length = 16;
  int pred_hidden = 8;
  int joint_hidden = 12;
};

// "▁a", "b", "c", "▁d", "e", "<blk>" (blank last).
std::vector<std::string> vocabulary();

bool write_gguf(const TinyGigaam& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit = {});

}  // namespace gigaam_test
