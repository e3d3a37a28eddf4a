#pragma once
// The one gate for text that leaves Parlen for another program's input: a transcript or a
// language model's reply that is pasted, typed or printed. What a terminal or a shell would
// act on rather than show is taken out, so no delivered text can run a command or rewrite
// the screen; what a user would read is kept.

#include <string>
#include <string_view>

namespace parlen {

// `text` without the C0 controls other than tab and newline (ESC, BEL, NUL, CR, …), DEL, the
// C1 controls (U+0080–U+009F) and the bidirectional overrides and isolates (U+202A–U+202E,
// U+2066–U+2069); each ill-formed UTF-8 subpart becomes U+FFFD first, as utf8_lossy() does.
std::string deliverable_text(std::string_view text);

}  // namespace parlen
