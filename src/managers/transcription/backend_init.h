#pragma once

namespace parlen {

// One-time start-up of the speech library: its log forwarding, then its compute backends
// (no device work yet). A failure is logged as a warning; model loads then report it.
void init_speech_library_backends();

}  // namespace parlen
