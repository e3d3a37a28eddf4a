// A tiny GigaAM model loaded through the C interface with one session on it.
#pragma once

#include <functional>

#include "speech/include/transcribe.h"
#include "speech/models/gigaam/model.h"
#include "speech/models/gigaam/session.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/gigaam/gigaam_fixture.h"

namespace gigaam_test {

struct LoadedGigaam : speech_test::LoadedFixture {
  explicit LoadedGigaam(const TinyGigaam& m = {},
                        const std::function<void(speech_test::GgufFixture&)>& edit = {});

  const transcribe::gigaam::GigaamModel& gm() const {
    return *static_cast<const transcribe::gigaam::GigaamModel*>(model);
  }
  transcribe::gigaam::GigaamSession& gs() const {
    return *static_cast<transcribe::gigaam::GigaamSession*>(session);
  }
};

}  // namespace gigaam_test
