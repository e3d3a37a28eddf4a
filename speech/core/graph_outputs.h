// How a builder ends its graph: the tensors the host reads flagged as outputs, and the
// graph expanded by them and by the debug taps in a fixed order, so that every family's
// graphs hold their nodes in the order the callers and the dumps expect.
#pragma once

#include <cstddef>
#include <initializer_list>

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe {

// Flags each of `outputs` as a graph output and expands the graph by them, in order.
void expand_outputs(ggml_cgraph* graph, std::initializer_list<ggml_tensor*> outputs);

// Expands the graph by each of `taps` the builder made (null ones skipped), in order,
// flagging none: a tap is kept by the debug dump's own flag.
void expand_taps(ggml_cgraph* graph, std::initializer_list<ggml_tensor*> taps);

// A graph of up to `nodes` nodes in `ctx` expanded by `outputs` as expand_outputs does, then
// by `taps` as expand_taps does; null after new_graph_logged's "<family> <what>" line when
// the context has no room for it.
ggml_cgraph* new_output_graph(ggml_context* ctx, size_t nodes, const char* family, const char* what,
                              std::initializer_list<ggml_tensor*> outputs,
                              std::initializer_list<ggml_tensor*> taps = {});

}  // namespace transcribe
