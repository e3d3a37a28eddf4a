/*
 * Limits how much text a transcript may hold for the length of its audio. transcript_byte_bound
 * turns milliseconds into a byte limit, and one template applies it to a session or to a single
 * utterance's result. The text, the raw text and the token, word and segment lists are each
 * measured against the full limit, not a share of it. run_batch_bounded lets the batch finish and
 * then bounds the stored results, so a cut shows in the utterance's status, not in the returned
 * one.
 */
#include "speech/core/transcript_bound.h"

#include <algorithm>
#include <string>
#include <vector>

#include "speech/core/arch_ops.h"
#include "speech/core/log.h"
#include "speech/core/model.h"
#include "speech/core/progress.h"
#include "speech/core/results.h"

namespace transcribe {
namespace {

constexpr size_t kBaseBytes = 4096;
constexpr int64_t kBytesPerSecond = 256;

// `text` cut to at most `limit` bytes, back to the start of a UTF-8 character.
bool cut_text(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  // With limit 4 and a three-byte character at bytes 2 to 4, bytes 4 and 3 are continuations, so
  // end falls to 2 and the whole character goes.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

// The entries of `results` whose texts fit the bound in order: the first to pass it is cut,
// the rest dropped.
template <class Result>
bool cut_results(std::vector<Result>& results, size_t limit) {
  size_t used = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    std::string& text = results[i].text;
    if (used + text.size() <= limit) {
      used += text.size();
      continue;
    }
    cut_text(text, limit - used);
    // An entry whose text was cut to nothing is dropped as well.
    results.resize(text.empty() ? i : i + 1);
    return true;
  }
  return false;
}

// The texts and results of a session or of one utterance's result cut to `limit`.
template <class Holder>
bool cut_transcript(Holder& h, size_t limit) {
  bool cut = cut_text(h.text, limit);
  // The call stands left of || so that it still runs after an earlier part was cut.
  cut = cut_text(h.raw_text, limit) || cut;
  cut = cut_results(h.tokens, limit) || cut;
  cut = cut_results(h.words, limit) || cut;
  cut = cut_results(h.segments, limit) || cut;
  return cut;
}

}  // namespace

size_t transcript_byte_bound(int64_t audio_ms) {
  const int64_t ms = audio_ms > 0 ? audio_ms : 0;
  // Whole seconds and the remainder are scaled apart to keep the product from overflowing: 1500 ms
  // gives 256 + 128, so 4480 bytes with the base.
  return kBaseBytes + static_cast<size_t>(ms / 1000 * kBytesPerSecond + ms % 1000 * kBytesPerSecond / 1000);
}

bool bound_session_transcript(transcribe_session* session, int64_t audio_ms) {
  if (session == nullptr) return false;
  return cut_transcript(*session, transcript_byte_bound(audio_ms));
}

bool bound_utterance_transcript(UtteranceResult& result, int64_t audio_ms) {
  return cut_transcript(result, transcript_byte_bound(audio_ms));
}

int32_t run_batch_bounded(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  const transcribe_arch_ops* ops =
      session != nullptr && session->model != nullptr ? session->model->ops : nullptr;
  if (ops == nullptr || ops->run_batch == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  const int32_t status = ops->run_batch(session, samples, n_samples, n, params);
  // The loop stops at the shorter of the results and n, as n_samples is read by the same index; a
  // negative n counts as 0 instead of wrapping to a huge size_t.
  for (size_t i = 0; i < session->batch_results.size() && i < static_cast<size_t>(std::max(0, n)); ++i) {
    UtteranceResult& r = session->batch_results[i];
    const int64_t ms = samples_to_ms(session, n_samples[i]);
    if (!bound_utterance_transcript(r, ms)) continue;
    log_printf(
        TRANSCRIBE_LOG_WARN,
        "run_batch: the transcript of utterance %zu (%lld ms of audio) passed %zu bytes and was cut there", i,
        static_cast<long long>(ms), transcript_byte_bound(ms));
    // An error the family already set for this utterance is kept.
    if (r.status == TRANSCRIBE_OK) r.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  }
  return status;
}

}  // namespace transcribe
