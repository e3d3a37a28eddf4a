/*
 * Turns run params into the token ids that open decoding. canary_request flattens the nullable
 * params into a plain request, the two table lookups check its languages against the model, and
 * build_prompt picks a builder by the model's format. An empty vector is the failure signal
 * throughout, so callers test for it before decoding.
 */
#include "speech/models/canary/prompt.h"

#include <cstring>

#include "speech/models/canary/model.h"

namespace transcribe::canary {
namespace {

bool all_known(const std::vector<int32_t>& ids) {
  for (int32_t id : ids)
    if (id < 0) return false;
  return true;
}

}  // namespace

CanaryRequest canary_request(const transcribe_run_params* params) {
  CanaryRequest r;
  if (params == nullptr) return r;
  if (params->language != nullptr) r.source = params->language;
  if (params->task == TRANSCRIBE_TASK_TRANSLATE) {
    r.task = "translate";
    // A translation without a target falls back to its source, so source "de" yields the pair
    // "de>de".
    r.target = params->target_language != nullptr ? params->target_language : r.source;
  } else {
    r.target = r.source;
  }
  r.pnc = params->pnc != TRANSCRIBE_TOGGLE_OFF;
  // Bit 0 alone decides: a value of 3 keeps special tokens, 2 does not.
  r.keep_special = (params->keep_special_tokens & 1u) != 0;
  return r;
}

int32_t language_token_id(const CanaryHParams& hp, const char* code) {
  if (code == nullptr) return -1;
  // The shorter of the two parallel vectors bounds the search, so a code without a matching id
  // counts as unknown.
  for (size_t i = 0; i < hp.lang_codes.size() && i < hp.lang_token_ids.size(); ++i)
    if (hp.lang_codes[i] == code) return hp.lang_token_ids[i];
  return -1;
}

bool translation_pair_allowed(const CanaryHParams& hp, const char* src, const char* tgt) {
  if (hp.translation_pairs.empty()) return true;
  if (src == nullptr || tgt == nullptr || *src == '\0' || *tgt == '\0') return false;
  const std::string pair = std::string(src) + ">" + tgt;
  for (const std::string& p : hp.translation_pairs)
    if (p == pair) return true;
  return false;
}

std::vector<int32_t> build_canary_prompt(const CanaryHParams& hp, int32_t src, int32_t tgt,
                                         const std::string& task, bool pnc) {
  // Differing languages select translation even when the task is "asr". A negative translate_id
  // falls back to transcribe_id instead of failing the build.
  const bool translate = (task == "translate" || src != tgt) && hp.translate_id >= 0;
  std::vector<int32_t> ids = {hp.startoftranscript_id, src, translate ? hp.translate_id : hp.transcribe_id,
                              tgt, pnc ? hp.pnc_id : hp.nopnc_id};
  // One negative id discards the whole prompt; a partial one would shift the remaining slots.
  return all_known(ids) ? ids : std::vector<int32_t>{};
}

std::vector<int32_t> build_canary2_prompt(const CanaryModel& model, const CanaryHParams& hp, int32_t src,
                                          int32_t tgt, bool pnc) {
  // This format has no task slot: source and target alone carry the direction. The result has nine
  // ids, or ten with the leading piece of single_sp.
  std::vector<int32_t> ids;
  if (hp.single_sp) ids.push_back(model.tokenizer.piece_to_id("\xE2\x96\x81"));
  const int32_t emotion = model.tokenizer.piece_to_id("<|emo:undefined|>");
  for (int32_t id : {hp.startofcontext_id, hp.startoftranscript_id, emotion, src, tgt,
                     pnc ? hp.pnc_id : hp.nopnc_id, hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id})
    ids.push_back(id);
  return all_known(ids) ? ids : std::vector<int32_t>{};
}

std::vector<int32_t> build_prompt(const CanaryModel& model, int32_t src, int32_t tgt,
                                  const CanaryRequest& req) {
  const CanaryHParams& hp = model.hparams;
  if (hp.prompt_format == "canary") return build_canary_prompt(hp, src, tgt, req.task, req.pnc);
  if (hp.prompt_format == "canary2") return build_canary2_prompt(model, hp, src, tgt, req.pnc);
  return {};
}

}  // namespace transcribe::canary
