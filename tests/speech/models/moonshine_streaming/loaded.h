// A tiny streaming Moonshine model loaded through the C interface with one session on it.
#pragma once

#include "speech/include/transcribe.h"
#include "speech/models/moonshine_streaming/model.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/moonshine_streaming/streaming_fixture.h"

namespace streaming_test {

struct LoadedStreaming : speech_test::LoadedFixture {
  explicit LoadedStreaming(const TinyStreaming& m = {}, int n_threads = 2);

  transcribe::moonshine_streaming::MoonshineStreamingModel& ms() const {
    return *static_cast<transcribe::moonshine_streaming::MoonshineStreamingModel*>(model);
  }
  transcribe::moonshine_streaming::MoonshineStreamingSession& mss() const {
    return *static_cast<transcribe::moonshine_streaming::MoonshineStreamingSession*>(session);
  }
  // Pretends the primary backend is a GPU so that batches take the batched path (the
  // computation stays on the CPU).
  void take_gpu_paths() const { ms().selection.primary_kind = TRANSCRIBE_BACKEND_KIND_VULKAN; }
};

}  // namespace streaming_test
