// A tiny GigaAM model loaded through the C interface with one session on it.
#pragma once

#include <functional>

#include "speech/include/transcribe.h"
#include "speech/models/gigaam/model.h"
#include "speech/models/gigaam/session.h"
#include "tests/speech/models/gigaam/gigaam_fixture.h"

namespace gigaam_test {

struct LoadedGigaam {
  explicit LoadedGigaam(const TinyGigaam& m = {},
                        const std::function<void(speech_test::GgufFixture&)>& edit = {});
  ~LoadedGigaam();
  LoadedGigaam(const LoadedGigaam&) = delete;
  LoadedGigaam& operator=(const LoadedGigaam&) = delete;

  const transcribe::gigaam::GigaamModel& gm() const {
    return *static_cast<const transcribe::gigaam::GigaamModel*>(model);
  }
  transcribe::gigaam::GigaamSession& gs() const {
    return *static_cast<transcribe::gigaam::GigaamSession*>(session);
  }

  speech_test::TempDir dir;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  transcribe_status status = TRANSCRIBE_OK;
};

}  // namespace gigaam_test
