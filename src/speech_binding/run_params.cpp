/*
 * Fills the C run-parameter record from RunOptions, starting from the library's defaults and
 * overwriting them with the application's values. Each text is checked for NUL, copied into the
 * owned object, and only then pointed to from the record. At most one extension record is
 * attached, chosen by the variant's alternative. A text with a NUL ends the build with an error
 * and discards what was built so far.
 */
#include "src/speech_binding/run_params.h"

#include <cstring>

namespace parlen {
namespace {

// A NUL inside an application text would silently cut it at the C boundary.
std::optional<size_t> nul_position(const std::string& text) {
  // Gives the offset of the first NUL: for the five characters 'e', 'n', NUL, 'u', 's' it is 2,
  // and C code would have read just "en".
  const size_t at = text.find('\0');
  return at == std::string::npos ? std::nullopt : std::optional<size_t>(at);
}

}  // namespace

TranscribeResult<std::unique_ptr<OwnedRunParams>> OwnedRunParams::build(const RunOptions& options) {
  // Lives on the heap from the start because params_ will point into its sibling strings; a short
  // std::string keeps its characters inside itself, so moving the object would leave those
  // pointers dangling.
  std::unique_ptr<OwnedRunParams> owned(new OwnedRunParams());
  transcribe_run_params& p = owned->params_;
  transcribe_run_params_init(&p);
  p.task = options.task;
  p.timestamps = options.timestamps;
  p.pnc = options.pnc;
  p.itn = options.itn;
  p.diarize = options.diarize;
  p.keep_special_tokens = options.keep_special_tokens;
  p.arch_option = options.arch_option;

  if (options.language) {
    if (auto at = nul_position(*options.language)) return TranscribeError::interior_nul(*at);
    owned->language_ = *options.language;
    p.language = owned->language_.c_str();
  }
  if (options.target_language) {
    if (auto at = nul_position(*options.target_language)) return TranscribeError::interior_nul(*at);
    owned->target_language_ = *options.target_language;
    p.target_language = owned->target_language_.c_str();
  }
  if (const auto* whisper = std::get_if<WhisperRunOptions>(&options.extension)) {
    auto ext = std::make_unique<transcribe_whisper_run_ext>();
    transcribe_whisper_run_ext_init(ext.get());
    if (whisper->initial_prompt) {
      if (auto at = nul_position(*whisper->initial_prompt)) return TranscribeError::interior_nul(*at);
      owned->initial_prompt_ = *whisper->initial_prompt;
      // The pointer goes to the string in the owned object, not to the caller's options, which may
      // be gone before the run.
      ext->initial_prompt = owned->initial_prompt_.c_str();
    }
    if (whisper->condition_on_prev_tokens)
      ext->condition_on_prev_tokens = *whisper->condition_on_prev_tokens ? 1 : 0;
    if (whisper->max_prompt_tokens) ext->max_prompt_tokens = *whisper->max_prompt_tokens;
    if (whisper->temperature) ext->temperature = *whisper->temperature;
    if (whisper->temperature_step) ext->temperature_step = *whisper->temperature_step;
    if (whisper->compression_ratio_limit) ext->compression_ratio_limit = *whisper->compression_ratio_limit;
    if (whisper->avg_logprob_limit) ext->avg_logprob_limit = *whisper->avg_logprob_limit;
    if (whisper->nospeech_prob_limit) ext->nospeech_prob_limit = *whisper->nospeech_prob_limit;
    // A negative seed wraps modulo 2^32: -1 becomes 4294967295.
    if (whisper->seed) ext->seed = static_cast<uint32_t>(*whisper->seed);
    if (whisper->initial_timestamp_limit) ext->initial_timestamp_limit = *whisper->initial_timestamp_limit;
    // Moving the unique_ptr does not move the record it holds, and params_.ext needs that record
    // alive as long as the parameters.
    owned->whisper_ = std::move(ext);
    p.ext = owned->whisper_.get();
  } else if (const auto* sortformer = std::get_if<SortformerRunOptions>(&options.extension)) {
    auto ext = std::make_unique<transcribe_sortformer_stream_ext>();
    transcribe_sortformer_stream_ext_init(ext.get());
    // A mode that is absent or outside 0..3 leaves the preset chosen by the init call.
    if (sortformer->mode && *sortformer->mode >= 0 && *sortformer->mode <= 3) {
      ext->preset = static_cast<uint32_t>(*sortformer->mode);
    }
    owned->sortformer_ = std::move(ext);
    p.ext = owned->sortformer_.get();
  }
  return owned;
}

}  // namespace parlen
