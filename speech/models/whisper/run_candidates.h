// The sampled attempts of one window's temperature fallback, decoded side by side: one step
// graph computes the next token of every candidate at once (the candidates share the window's
// cross rows and the prefix's self rows, which are copied into each one's own rows), and each
// candidate samples with a generator of its own. The outcome is the one of trying them one
// after another, as the ladder says: the first accepted in ladder order, or the last. The
// candidates stop as soon as that outcome is known.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "speech/include/transcribe.h"
#include "speech/models/whisper/token_rules.h"

namespace transcribe::whisper {

class LogprobWorker;
struct WhisperSession;
struct WhisperModel;

// What one window's candidates share.
struct CandidateWindow {
  const TokenChoiceRules* rules = nullptr;
  FallbackThresholds limits;
  float nospeech = 0.0f;                          // the window's no-speech probability
  int32_t n_prefix = 0;                           // prefix tokens, already in the single cache's self rows
  int32_t max_n_kv = 0;                           // an attempt stops when its position reaches this
  int32_t T = 0;                                  // encoder length of the window
  const std::vector<float>* first_row = nullptr;  // logits after the prefix
};

// The candidates, in ladder order, each with its temperature and generator.
struct CandidateLadder {
  std::vector<float> temperatures;
  std::vector<std::mt19937> generators;
};

struct CandidateOutcome {
  int32_t chosen = -1;  // index of the candidate the ladder keeps
  std::vector<AttemptTokens> attempts;
  std::vector<FallbackDecision> decisions;  // of the candidates that finished
};

// Decodes the candidates of `ladder` (at least two) on the session's reused step graph path,
// their log-probabilities added by the run's `logprobs` (all added when it returns).
// TRANSCRIBE_ERR_ABORTED when the abort callback answered true between steps.
transcribe_status decode_candidates(WhisperSession& s, const WhisperModel& model,
                                    const CandidateWindow& window, CandidateLadder& ladder,
                                    LogprobWorker& logprobs, CandidateOutcome& out);

}  // namespace transcribe::whisper
