// The file-wide keys the tiny audio-language fixtures share: their mel front end and their
// byte-level BPE or unigram tokenizer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {

// The front end's leading keys as every family reads them: type, num_mels, a 16 kHz
// sample_rate, n_fft, win_length, hop_length, window and normalize.
struct FrontendGeometryKeys {
  const char* type = "mel";
  int32_t mels = 128;
  int32_t n_fft = 128;
  int32_t win_length = 128;
  int32_t hop = 80;
  const char* window = "hann_periodic";
  const char* normalize = "per_feature";
};
void set_frontend_geometry_keys(GgufFixture& g, const FrontendGeometryKeys& k);

// The Kaldi-style filterbank of the SAN-M families: 25 ms Hamming windows every 10 ms at
// 16 kHz, HTK-style bands, no dither; the low-frame-rate stacking keys are the caller's.
void set_kaldi_fbank_frontend_keys(GgufFixture& g, int32_t mels, const char* normalize);

// A 16 kHz mel front end from 0 to 8 kHz without dither; the rest as given.
struct MelFrontendKeys {
  int32_t mels = 128;
  const char* normalize = "per_feature";
  int32_t n_fft = 128;
  int32_t win_length = 128;
  int32_t hop = 80;
  const char* window = "hann_periodic";
  float pre_emphasis = 0.0f;
};
void set_mel_frontend_keys(GgufFixture& g, const MelFrontendKeys& k);

// A byte-level BPE tokenizer of `tokens` with one merge; the ids from `first_control` to
// `last_control` are control tokens, or those listed in `controls`.
void set_bpe_tokenizer_keys(GgufFixture& g, const char* pre, const std::vector<std::string>& tokens,
                            int32_t first_control, int32_t last_control, const std::string& merge);
void set_bpe_tokenizer_keys(GgufFixture& g, const char* pre, const std::vector<std::string>& tokens,
                            const std::vector<int32_t>& controls, const std::string& merge);
// The same with the merges `merges`.
void set_bpe_tokenizer_keys(GgufFixture& g, const char* pre, const std::vector<std::string>& tokens,
                            const std::vector<int32_t>& controls, const std::vector<std::string>& merges);

// The tokenizer's begin, end and unknown token ids (as unsigned keys).
void set_special_token_ids(GgufFixture& g, int32_t bos, int32_t eos, int32_t unk);

// A unigram tokenizer of `tokens` whose unknown token is `unk` and end of text `eos`; the ids
// in `normal` are normal tokens, every other one a control token.
void set_unigram_tokenizer_keys(GgufFixture& g, const std::vector<std::string>& tokens, int32_t unk,
                                int32_t eos, const std::vector<int32_t>& normal);

}  // namespace speech_test
