// The size of a one-token step graph, as the automatic thread count weighs it.
#pragma once

struct ggml_cgraph;

namespace transcribe {

struct StepWork;

// The graph's nodes and the bytes of the weights its matrix products read (those of a custom
// node: its sources in a weights buffer).
StepWork step_work(ggml_cgraph* graph);

}  // namespace transcribe
