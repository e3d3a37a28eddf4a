// One position of the rotary decoder's per-token path (speech/core/encdec_blocks_decode.h):
// a fresh one-token graph built, allocated, fed and computed on the session, then the greedy
// pick read back. The families dump what they want in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "speech/core/encdec_blocks_decode.h"
#include "speech/core/rotary_model.h"
#include "speech/include/transcribe.h"

struct ggml_context;

namespace transcribe::rotary_encdec {

// Builds the one-token graph in the context it is given.
using TokenGraphBuilder = std::function<RotaryDecoderGraph(ggml_context*)>;

// `token` at position n_past through the graph of `build`, made in a fresh context of
// `context_bytes`. Messages start with `caller` ("<family> <stage>: "): out of memory for the
// context or the allocation, "decoder compute failed (n_past=N)" with status 4; a graph that
// could not be built is status 4 too (its builder says why).
transcribe_status compute_token_graph(RotarySession& session, size_t context_bytes, const char* caller,
                                      int32_t token, int32_t n_past, const TokenGraphBuilder& build,
                                      RotaryDecoderGraph& out);

// The token a computed graph picks: its argmax, else the first largest score of the last row.
int32_t picked_token(const RotaryDecoderGraph& g);

}  // namespace transcribe::rotary_encdec
