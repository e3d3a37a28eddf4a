// The host side of a granite NAR run: the stacked features, the BPE-CTC hypothesis pooled
// over speech-weighted windows, the text slots the decoder fills, and the collapse of its
// per-slot choices into token ids.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/include/transcribe.h"

namespace transcribe {
class MelFrontend;
}

namespace transcribe::granite_nar {

// Log-mel frames stacked in pairs (2 x bins per row); `n_rows` is N. 0, 1, 4 or the front
// end's status.
transcribe_status mel_stack_pairs(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                  int n_threads, std::vector<float>& rows, int32_t& n_rows);

// Pools the BPE logits [N][B] over windows of `window` frames, each frame weighted by its
// share of the window's importance (speech probability), and collapses the per-window best
// classes CTC-style. A window without importance counts as blank. With blank 0 the classes
// map one down onto decoder ids.
void bpe_ctc_decode(const std::vector<float>& importance, const float* logits, int32_t n_classes,
                    int32_t n_frames, int32_t window, int32_t blank, std::vector<int32_t>& out);

// e, x0, e, x1, ..., e, then e up to at least 8 entries.
void make_text_slots(const std::vector<int32_t>& ids, int32_t eos, std::vector<int32_t>& slots);

// Per slot the first best id; slot tokens and repeats of the previous choice are dropped.
void collapse_slot_logits(const float* logits, int32_t vocab, int32_t n_slots, int32_t eos,
                          std::vector<int32_t>& out);

}  // namespace transcribe::granite_nar
