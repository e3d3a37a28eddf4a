/*
 * Has write_gguf write the tiny model, with the caller's edit, to the path the base class
 * supplies, and sets the session's thread count.
 */
#include "tests/speech/models/sensevoice/loaded.h"

namespace sensevoice_test {

LoadedSenseVoice::LoadedSenseVoice(const TinySenseVoice& m, int n_threads,
                                   const std::function<void(speech_test::GgufFixture&)>& edit)
    : TypedFixture(
          "tiny-sensevoice.gguf", [&](const std::string& p) { return write_gguf(m, p, edit); },
          [n_threads](transcribe_session_params& sp) { sp.n_threads = n_threads; }) {}

}  // namespace sensevoice_test
