// A tiny voxtral_realtime model written to a temporary file and loaded through the C
// interface, with one session on it, its typed views and the runs, batches and streams the
// run, batch and stream tests drive it with.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/fixture_session.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace realtime_test {

class LoadedRealtime : public speech_test::FixtureSession<transcribe::voxtral_realtime::Model,
                                                          transcribe::voxtral_realtime::Session> {
 public:
  using FixtureSession::FixtureSession;

  // Runs with the trailing integer set to `option` (none: no run parameters at all).
  transcribe_status run(const std::vector<float>& audio, const int32_t* option = nullptr) const;
  std::string text() const;
  // Runs as `run` does and expects it to succeed; the text.
  std::string offline(const std::vector<float>& audio, std::optional<int32_t> option = std::nullopt) const;

  // Runs the clips as one batch, those flagged in `empty` as null sample pointers.
  transcribe_status batch(const std::vector<std::vector<float>>& clips,
                          const std::vector<bool>& empty = {}) const;

  transcribe_status begin(const transcribe_voxtral_realtime_stream_ext* ext) const;
  // Feeds the audio in pieces of `piece` samples and finalizes; the final text.
  std::string stream(const std::vector<float>& audio, size_t piece,
                     const transcribe_voxtral_realtime_stream_ext* ext = nullptr,
                     const std::function<void()>& after_feed = {}) const;
};

}  // namespace realtime_test
