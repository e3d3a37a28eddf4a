// Compute threads that treat subnormal floats as zero while one graph computes.
//
// A step's attention weighs hundreds of rows, many of whose exponentials fall far below the
// largest; those come out subnormal, and on x86 every product with one can take a slow
// microcode path. Such terms are below what the sums beside them can hold, so for the graph
// each compute thread flushes them to zero (MXCSR flush-to-zero and denormals-are-zero) and
// afterwards returns to its own mode. A no-op where the processor has no such mode. Only for
// graphs computed on the CPU backend: the mode is a CPU thread's.
#pragma once

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace transcribe {

// Adds the node that switches every compute thread to the flushing mode; call it before
// anything else is expanded into `graph`, on one of the graph's inputs (it is left unchanged).
void subnormals_as_zero_from_here(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* first_input);

// Adds the node that returns every compute thread to the mode it had before; call it after
// the graph's last output is expanded, on that output (it is left unchanged).
void subnormals_as_before_from_here(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* last_output);

}  // namespace transcribe
