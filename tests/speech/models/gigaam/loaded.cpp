/*
 * Gives the shared fixture one callback that writes the tiny model file and one that sets two
 * session threads.
 */
#include "tests/speech/models/gigaam/loaded.h"

namespace gigaam_test {

LoadedGigaam::LoadedGigaam(const TinyGigaam& m, const std::function<void(speech_test::GgufFixture&)>& edit)
    : LoadedFixture(
          "tiny-gigaam.gguf", [&](const std::string& p) { return write_gguf(m, p, edit); },
          [](transcribe_session_params& sp) { sp.n_threads = 2; }) {}

}  // namespace gigaam_test
