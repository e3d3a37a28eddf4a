/*
 * Builds the host-side token ids, audio rows, positions and masks for decoder prompts, and reads a
 * predicted token back. Prompts are made first, then laid out together in flat vectors with one
 * block of positions per prompt. The smaller builders make the positions and masks of a single
 * prompt or a single step.
 */
#include "tests/speech/kit/audio_prompts.h"

#include <algorithm>
#include <cmath>

#include "speech/core/causal_lm.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {

AudioPrompt make_audio_prompt(const std::vector<int32_t>& prefix, int32_t placeholder, int n_audio,
                              const std::vector<int32_t>& suffix, int width, uint32_t seed) {
  AudioPrompt p;
  p.n_audio = n_audio;
  p.ids = prefix;
  p.ids.insert(p.ids.end(), static_cast<size_t>(n_audio), placeholder);
  p.ids.insert(p.ids.end(), suffix.begin(), suffix.end());
  const std::vector<float> a = seeded_floats(static_cast<size_t>(n_audio) * width, seed);
  p.audio.assign(a.begin(), a.end());
  return p;
}

BatchedPrefillInputs batched_prefill_inputs(const std::vector<AudioPrompt>& prompts, int positions,
                                            int prefix, int width) {
  const int T = positions, H = width, n = static_cast<int>(prompts.size());
  BatchedPrefillInputs in;
  in.ids.assign(static_cast<size_t>(T) * n, 0);
  in.positions.resize(static_cast<size_t>(T));
  in.last.resize(static_cast<size_t>(n));
  in.audio.assign(static_cast<size_t>(T) * n * H, 0.0f);
  in.text_mask.assign(static_cast<size_t>(T) * n, 1.0f);
  in.kv_rows.resize(static_cast<size_t>(T) * n);
  for (int i = 0; i < n; ++i) {
    const AudioPrompt& p = prompts[static_cast<size_t>(i)];
    // A prompt may hold at most T ids; a longer one would spill into the next prompt's block, or
    // past the end for the last. Shorter ones keep the zero padding.
    std::copy(p.ids.begin(), p.ids.end(), in.ids.begin() + i * T);
    for (int a = 0; a < p.n_audio; ++a) {
      // Audio row a lands at flat row i * T + prefix + a: with T = 8 and prefix = 2, the first
      // audio row of prompt 1 goes to row 10.
      in.text_mask[static_cast<size_t>(i * T + prefix + a)] = 0.0f;
      for (int h = 0; h < H; ++h)
        in.audio[static_cast<size_t>((i * T + prefix + a) * H + h)] =
            static_cast<float>(p.audio[static_cast<size_t>(a * H + h)]);
    }
    in.last[static_cast<size_t>(i)] = static_cast<int32_t>(p.ids.size()) - 1;
    for (int t = 0; t < T; ++t) in.kv_rows[static_cast<size_t>(i * T + t)] = t;
  }
  for (int t = 0; t < T; ++t) in.positions[static_cast<size_t>(t)] = t;
  in.mask.resize(static_cast<size_t>(T) * T);
  transcribe::causal_lm::prefill_mask(in.mask.data(), T, T, 0);
  return in;
}

std::vector<int32_t> positions_from_zero(int n) {
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  return pos;
}

std::vector<ggml_fp16_t> causal_mask(int n) {
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * n);
  transcribe::causal_lm::prefill_mask(mask.data(), n, n, 0);
  return mask;
}

std::vector<ggml_fp16_t> step_mask(int positions, int pos) {
  // Starts fully blocked, then opens rows 0 to pos: 5 positions at pos 2 give 0, 0, 0, -inf, -inf.
  // pos must be below positions, or the fill runs past the end.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(positions), ggml_fp32_to_fp16(-INFINITY));
  std::fill(mask.begin(), mask.begin() + pos + 1, ggml_fp32_to_fp16(0.0f));
  return mask;
}

int32_t read_argmax(ggml_tensor* argmax) {
  int32_t got = -1;
  ggml_backend_tensor_get(argmax, &got, 0, sizeof got);
  return got;
}

}  // namespace speech_test
