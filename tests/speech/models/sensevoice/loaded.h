// A tiny SenseVoice model loaded through the C interface with one session on it.
#pragma once

#include <functional>
#include <string>

#include "speech/include/transcribe.h"
#include "speech/models/sensevoice/model.h"
#include "speech/models/sensevoice/session.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/models/sensevoice/sensevoice_fixture.h"

namespace sensevoice_test {

// Tests check the inherited status before using the accessors, since a file can be refused. An
// edit changes the fixture's contents for one test; by default there is none.
struct LoadedSenseVoice : speech_test::TypedFixture<transcribe::sensevoice::SenseVoiceModel,
                                                    transcribe::sensevoice::SenseVoiceSession> {
  explicit LoadedSenseVoice(const TinySenseVoice& m = {}, int n_threads = 2,
                            const std::function<void(speech_test::GgufFixture&)>& edit = {});

  const transcribe::sensevoice::SenseVoiceModel& sv() const { return typed_model(); }
  // Gives a mutable session even from a const fixture, because decoding and encoding write their
  // results into it.
  transcribe::sensevoice::SenseVoiceSession& svs() const { return typed_session(); }
};

}  // namespace sensevoice_test
