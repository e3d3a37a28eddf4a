// A tiny canary_qwen model written to a temporary file and loaded through the C interface, with
// one session on it, and the typed views the graph and run tests need.
#pragma once

#include "speech/include/transcribe.h"
#include "speech/models/canary_qwen/model.h"
#include "speech/models/canary_qwen/session.h"
#include "tests/speech/kit/fixture_session.h"
#include "tests/speech/models/canary_qwen/canary_qwen_fixture.h"

namespace canary_qwen_test {

using Loaded = speech_test::FixtureSession<transcribe::canary_qwen::CanaryQwenModel,
                                           transcribe::canary_qwen::CanaryQwenSession, TRANSCRIBE_FLASH_OFF>;

}  // namespace canary_qwen_test
