/*
 * Adds two in-place custom nodes to a graph that leave the tensor data alone and only run a
 * callback on the compute threads. The first callback saves the thread's MXCSR register and sets
 * the two flush bits; the second writes the saved value back.
 */
#include "speech/core/subnormal_mode.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "ggml.h"

namespace transcribe {
namespace {

#if defined(__SSE2__)
constexpr unsigned int kFlushToZero = 0x8000;
constexpr unsigned int kDenormalsAreZero = 0x0040;
#endif

// Each compute thread runs both nodes of a graph, so it keeps its own mode to return to.
thread_local unsigned int mode_before_graph = 0;

void as_zero(ggml_tensor*, const ggml_tensor*, int, int, void*) {
#if defined(__SSE2__)
  mode_before_graph = _mm_getcsr();
  _mm_setcsr(mode_before_graph | kFlushToZero | kDenormalsAreZero);
#endif
}

void as_before(ggml_tensor*, const ggml_tensor*, int, int, void*) {
#if defined(__SSE2__)
  // Puts back the whole register, so as_zero must have run earlier on this same thread.
  _mm_setcsr(mode_before_graph);
#endif
}

}  // namespace

void subnormals_as_zero_from_here(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* first_input) {
  // GGML_N_TASKS_MAX asks for one task per thread.
  ggml_build_forward_expand(graph,
                            ggml_map_custom1_inplace(ctx, first_input, as_zero, GGML_N_TASKS_MAX, nullptr));
}

void subnormals_as_before_from_here(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* last_output) {
  ggml_build_forward_expand(graph,
                            ggml_map_custom1_inplace(ctx, last_output, as_before, GGML_N_TASKS_MAX, nullptr));
}

}  // namespace transcribe
