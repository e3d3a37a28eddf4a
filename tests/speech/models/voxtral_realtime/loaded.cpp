/*
 * Drives a loaded model through the transcription calls the tests need: a single run, a batch and
 * a stream, all on the same session. `offline` and `stream` check each status on the way and
 * return the session's text, while `run`, `batch` and `begin` hand the status back so that a test
 * can expect a failure.
 */
#include "tests/speech/models/voxtral_realtime/loaded.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "speech/models/voxtral_realtime/run.h"

namespace realtime_test {

transcribe_status LoadedRealtime::run(const std::vector<float>& audio, const int32_t* option) const {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  if (option != nullptr) rp.arch_option = *option;
  // Without an option the parameters are passed as null, not as an initialised struct, so that
  // path is exercised too.
  return transcribe_run(raw_session(), audio.data(), static_cast<int32_t>(audio.size()),
                        option != nullptr ? &rp : nullptr);
}

std::string LoadedRealtime::text() const {
  return transcribe_full_text(raw_session());
}

std::string LoadedRealtime::offline(const std::vector<float>& audio, std::optional<int32_t> option) const {
  EXPECT_EQ(run(audio, option ? &*option : nullptr), TRANSCRIBE_OK);
  return text();
}

transcribe_status LoadedRealtime::batch(const std::vector<std::vector<float>>& clips,
                                        const std::vector<bool>& empty) const {
  std::vector<const float*> pointers;
  std::vector<int32_t> counts;
  for (size_t i = 0; i < clips.size(); ++i) {
    // `empty` may be shorter than `clips`; clips beyond its end count as present.
    const bool none = i < empty.size() && empty[i];
    pointers.push_back(none ? nullptr : clips[i].data());
    counts.push_back(none ? 0 : static_cast<int32_t>(clips[i].size()));
  }
  // Clears the results of an earlier batch before the new one starts.
  session().batch_results.clear();
  return transcribe::voxtral_realtime::run_batch(raw_session(), pointers.data(), counts.data(),
                                                 static_cast<int32_t>(clips.size()), nullptr);
}

transcribe_status LoadedRealtime::begin(const transcribe_voxtral_realtime_stream_ext* ext) const {
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = ext;
  return transcribe_stream_begin(raw_session(), nullptr, &sp);
}

std::string LoadedRealtime::stream(const std::vector<float>& audio, size_t piece,
                                   const transcribe_voxtral_realtime_stream_ext* ext,
                                   const std::function<void()>& after_feed) const {
  EXPECT_EQ(begin(ext), TRANSCRIBE_OK);
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  // `piece` must be above zero or the loop would not advance. The last piece may be shorter.
  for (size_t at = 0; at < audio.size(); at += piece) {
    const size_t n = std::min(piece, audio.size() - at);
    EXPECT_EQ(transcribe_stream_feed(raw_session(), audio.data() + at, static_cast<int32_t>(n), &update),
              TRANSCRIBE_OK);
    // The time is the running total, rounded down: pieces of 1000 samples give 62 ms, then 125.
    EXPECT_EQ(update.audio_ms, static_cast<int64_t>((at + n) * 1000 / 16000));
    if (after_feed) after_feed();
  }
  EXPECT_EQ(transcribe_stream_finalize(raw_session(), &update), TRANSCRIBE_OK);
  EXPECT_EQ(update.changed, 1);
  EXPECT_EQ(update.is_final, 1);
  EXPECT_EQ(update.processed_ms, update.audio_ms);
  return text();
}

}  // namespace realtime_test
