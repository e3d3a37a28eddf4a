// Tiny MedASR GGUF files written at test time, and a model loaded from one.
#pragma once

#include <functional>
#include <string>

#include "speech/include/transcribe.h"
#include "speech/models/medasr/model.h"
#include "speech/models/medasr/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_model.h"

namespace medasr_test {

struct TinyMedAsr {
  int n_layers = 2;
  int hidden = 16;
  int n_heads = 2;
  int intermediate = 24;
  int conv_kernel = 3;
  int sub_kernel = 3;
  int sub_channels = 12;
  int num_mels = 8;
  int n_fft = 64;
  int win_length = 48;
  int hop_length = 16;
  int max_pos_emb = 64;
  float ff_w1 = 0.5f;
};

// 0 "<blank>", 1 "<s>", 2 "</s>", 3 "<unk>", then "▁x", "y", "▁z", "w".
constexpr int kVocab = 8;

bool write_gguf(const TinyMedAsr& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit = {});

struct LoadedMedAsr : speech_test::LoadedFixture {
  explicit LoadedMedAsr(const TinyMedAsr& m = {},
                        const std::function<void(speech_test::GgufFixture&)>& edit = {});
  const transcribe::medasr::MedAsrModel& mm() const {
    return *static_cast<const transcribe::medasr::MedAsrModel*>(model);
  }
  transcribe::medasr::MedAsrSession& ms() const {
    return *static_cast<transcribe::medasr::MedAsrSession*>(session);
  }
};

}  // namespace medasr_test
