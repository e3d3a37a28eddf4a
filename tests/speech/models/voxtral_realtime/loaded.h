// A tiny voxtral_realtime model written to a temporary file and loaded through the C
// interface, with one session on it, and the typed views the run and stream tests need.
#pragma once

#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/fixture_session.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace realtime_test {

using LoadedRealtime =
    speech_test::FixtureSession<transcribe::voxtral_realtime::Model, transcribe::voxtral_realtime::Session>;

}  // namespace realtime_test
