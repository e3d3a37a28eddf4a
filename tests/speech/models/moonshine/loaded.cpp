/*
 * Writes the tiny model to a GGUF file through write_gguf, with any edit applied, and passes the
 * thread count and flash setting into the session parameters.
 */
#include "tests/speech/models/moonshine/loaded.h"

namespace moonshine_test {

LoadedMoonshine::LoadedMoonshine(const TinyMoonshine& m, int n_threads, int flash_attn,
                                 const std::function<void(speech_test::GgufFixture&)>& edit)
    : LoadedFixture(
          "tiny-moonshine.gguf", [&](const std::string& p) { return write_gguf(m, p, edit); },
          [n_threads, flash_attn](transcribe_session_params& sp) {
            sp.n_threads = n_threads;
            sp.flash_attn = flash_attn;
          }) {}

}  // namespace moonshine_test
