// The decoder prompts of the two canary prompt formats, the language-table lookups they
// use, and the request fields a run reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/encdec_batch.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary/hparams.h"

namespace transcribe::canary {

struct CanaryModel;

using encdec::encoder_frames_for;

// What a run asks for, from its (possibly absent) run params.
struct CanaryRequest {
  std::string task = "asr";  // "asr" or "translate"
  std::string source = "en";
  std::string target = "en";
  bool pnc = true;
  bool keep_special = false;
};
CanaryRequest canary_request(const transcribe_run_params* params);

// Id of `code` in the language table; -1 for null or unknown codes (exact match).
int32_t language_token_id(const CanaryHParams& hp, const char* code);
// True when the file lists no pairs; else only for "src>tgt" in the list.
bool translation_pair_allowed(const CanaryHParams& hp, const char* src, const char* tgt);

// Empty when an id the prompt needs is negative (or a piece is unknown).
std::vector<int32_t> build_canary_prompt(const CanaryHParams& hp, int32_t src, int32_t tgt,
                                         const std::string& task, bool pnc);
std::vector<int32_t> build_canary2_prompt(const CanaryModel& model, const CanaryHParams& hp, int32_t src,
                                          int32_t tgt, bool pnc);
// The prompt of the model's format; empty for an unknown format or a failed build.
std::vector<int32_t> build_prompt(const CanaryModel& model, int32_t src, int32_t tgt,
                                  const CanaryRequest& req);

}  // namespace transcribe::canary
