// A tiny voxtral_realtime model written to a temporary file and loaded through the C
// interface, with one session on it, and the typed views the run and stream tests need.
#pragma once

#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace realtime_test {

class LoadedRealtime : public speech_test::TypedSession<transcribe::voxtral_realtime::Model,
                                                        transcribe::voxtral_realtime::Session> {
 public:
  explicit LoadedRealtime(const TinyRealtime& m) : TypedSession(speech_test::fixture_writer(m)) {}
};

}  // namespace realtime_test
