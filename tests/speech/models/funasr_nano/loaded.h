// A tiny funasr_nano model written to a temporary file and loaded through the C interface, with
// one session on it, and the typed views the graph and run tests need.
#pragma once

#include "speech/include/transcribe.h"
#include "speech/models/funasr_nano/model.h"
#include "speech/models/funasr_nano/session.h"
#include "tests/speech/kit/fixture_session.h"
#include "tests/speech/models/funasr_nano/funasr_nano_fixture.h"

namespace funasr_nano_test {

using Loaded = speech_test::FixtureSession<transcribe::funasr_nano::FunAsrNanoModel,
                                           transcribe::funasr_nano::FunAsrNanoSession>;

}  // namespace funasr_nano_test
