/*
 * Handles the steps around the network runs that work on plain arrays. The ids from bpe_ctc_decode
 * are spread over the decoder's slots by make_text_slots, and collapse_slot_logits turns the
 * scores of those slots back into ids. Both slot functions need the same eos, since it marks an
 * empty slot.
 */
#include "speech/models/granite_nar/decoding.h"

#include <algorithm>
#include <cmath>

#include "speech/core/granite_conformer.h"
#include "speech/core/log.h"

namespace transcribe::granite_nar {
namespace {

// The strict comparison keeps the lowest index on a tie. With n below 2 the row is not read and
// the result is 0.
int32_t first_max(const float* row, int64_t n) {
  int32_t best = 0;
  for (int64_t i = 1; i < n; ++i)
    if (row[i] > row[best]) best = static_cast<int32_t>(i);
  return best;
}

}  // namespace

transcribe_status mel_stack_pairs(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                  int n_threads, std::vector<float>& rows, int32_t& n_rows) {
  return granite_conformer::mel_stack_pairs(frontend, samples, n_samples, n_threads, "granite_nar", rows,
                                            n_rows);
}

void bpe_ctc_decode(const std::vector<float>& importance, const float* logits, int32_t n_classes,
                    int32_t n_frames, int32_t window, int32_t blank, std::vector<int32_t>& out) {
  out.clear();
  if (n_classes < 1 || n_frames < 1 || window < 1 || logits == nullptr) return;
  if (importance.size() < static_cast<size_t>(n_frames)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d",
               importance.size(), n_frames);
    return;
  }
  if (n_classes < 2) return;
  const size_t b = static_cast<size_t>(n_classes);
  // Rounds up: 10 frames with a window of 4 give 3 windows, the last with 2 frames.
  const int32_t n_windows = (n_frames - 1) / window + 1;
  std::vector<float> pooled(b);
  int32_t prev = -1;
  for (int32_t j = 0; j < n_windows; ++j) {
    const int32_t begin = j * window;
    const int32_t end = std::min(n_frames, begin + window);
    float sum = 0.0f;
    for (int32_t t = begin; t < end; ++t) sum += importance[static_cast<size_t>(t)];
    int32_t d = blank;
    // A sum near zero would blow up the division and a NaN would spread through the pool, so
    // either leaves d at blank.
    if (!(sum <= 1e-9f) && !std::isnan(sum)) {
      std::fill(pooled.begin(), pooled.end(), 0.0f);
      for (int32_t t = begin; t < end; ++t) {
        // Importances 0.6 and 0.2 in one window become weights 0.75 and 0.25.
        const float weight = importance[static_cast<size_t>(t)] / sum;
        const float* row = logits + static_cast<size_t>(t) * b;
        for (size_t c = 0; c < b; ++c) pooled[c] = std::fma(weight, row[c], pooled[c]);
      }
      d = first_max(pooled.data(), n_classes);
    }
    if (d != blank && d != prev) out.push_back(blank == 0 ? d - 1 : d);
    // A blank updates prev too, so a class on both sides of a blank window is emitted twice, while
    // direct neighbours merge.
    prev = d;
  }
}

void make_text_slots(const std::vector<int32_t>& ids, int32_t eos, std::vector<int32_t>& slots) {
  // Two ids a and b give e a e b e e e e; five ids give 11 slots.
  const size_t n = std::max<size_t>(8, 2 * ids.size() + 1);
  slots.assign(n, eos);
  for (size_t i = 0; i < ids.size(); ++i) slots[2 * i + 1] = ids[i];
}

void collapse_slot_logits(const float* logits, int32_t vocab, int32_t n_slots, int32_t eos,
                          std::vector<int32_t>& out) {
  out.clear();
  int32_t prev = -1;
  for (int32_t s = 0; s < n_slots; ++s) {
    const int32_t d =
        vocab < 2 ? 0 : first_max(logits + static_cast<size_t>(s) * static_cast<size_t>(vocab), vocab);
    // The choices 5 5 e 5 yield 5 5, because the eos in between ends the run.
    if (d != eos && d != prev) out.push_back(d);
    prev = d;
  }
}

}  // namespace transcribe::granite_nar
