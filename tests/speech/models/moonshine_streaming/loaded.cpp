/*
 * Writes the tiny model to a GGUF file, has the shared fixture load it, and sets the session's
 * thread count.
 */
#include "tests/speech/models/moonshine_streaming/loaded.h"

namespace streaming_test {

LoadedStreaming::LoadedStreaming(const TinyStreaming& m, int n_threads)
    : LoadedFixture(
          "tiny-moonshine-streaming.gguf", [&](const std::string& p) { return write_gguf(m, p); },
          [n_threads](transcribe_session_params& sp) { sp.n_threads = n_threads; }) {}

}  // namespace streaming_test
