#pragma once
// OpenBLAS's thread count for the process, chosen once by whichever part of the program uses
// BLAS first (the speech library, the ONNX engines' features).

namespace parlen {

// Keeps OpenBLAS's products on the calling thread unless OPENBLAS_NUM_THREADS is set. The
// program's products (mel and filter-bank projections, small heads) take a millisecond or so
// each; OpenBLAS's own workers would wake for every one and then spin in sched_yield beside the
// compute threads of ggml or ONNX Runtime, doubling the time under load. A user's explicit
// count wins. Safe to call from any thread, any number of times.
void keep_blas_on_calling_thread();

}  // namespace parlen
