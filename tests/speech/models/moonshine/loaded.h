// A tiny Moonshine model loaded through the C interface with one session on it.
#pragma once

#include <functional>

#include "speech/include/transcribe.h"
#include "speech/models/moonshine/model.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"

namespace moonshine_test {

struct LoadedMoonshine : speech_test::LoadedFixture {
  explicit LoadedMoonshine(const TinyMoonshine& m = {}, int n_threads = 2, int flash_attn = 0,
                           const std::function<void(speech_test::GgufFixture&)>& edit = {});

  transcribe::moonshine::MoonshineModel& ms() const {
    return *static_cast<transcribe::moonshine::MoonshineModel*>(model);
  }
  transcribe::moonshine::MoonshineSession& mss() const {
    return *static_cast<transcribe::moonshine::MoonshineSession*>(session);
  }
  // Pretends the primary backend is a GPU, so that runs take the step-graph and batched
  // paths (the computation stays on the CPU).
  void take_gpu_paths() const { ms().selection.primary_kind = TRANSCRIBE_BACKEND_KIND_VULKAN; }
};

}  // namespace moonshine_test
