// A tiny moss model written to a temporary file and loaded through the C interface, with
// one session on it, and the typed views the graph and run tests need.
#pragma once

#include "speech/include/transcribe.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/session.h"
#include "tests/speech/kit/fixture_session.h"
#include "tests/speech/models/moss/moss_fixture.h"

namespace moss_test {

using Loaded = speech_test::FixtureSession<transcribe::moss::MossModel, transcribe::moss::MossSession>;

}  // namespace moss_test
