#pragma once
// Ending ONNX Runtime runs from another thread: a cancel sets the terminate flag of the run
// options of every run in progress under a RunTerminator, which ONNX Runtime checks between the
// graph's nodes, and later runs under it end at once. Engines need not know: a
// TerminationScope puts a terminator on the calling thread, and every OnnxSession run on that
// thread uses it.
//
// Threads: terminate() from any thread; reset() and the scope on the running thread.

#include <mutex>
#include <optional>
#include <vector>

#include "engines/onnx_runtime/onnx_error.h"

struct OrtRunOptions;

namespace parlen::onnx {

class RunTerminator {
 public:
  RunTerminator() = default;
  RunTerminator(const RunTerminator&) = delete;
  RunTerminator& operator=(const RunTerminator&) = delete;

  // Before a new transcription: runs go on again.
  void reset();
  // Ends the runs in progress and every later one until reset().
  void terminate();
  bool terminated() const;

  // For OnnxSession: run options bound to this terminator, or the error of a terminated one
  // ("the run was terminated"); release() after the run.
  OnnxResult<OrtRunOptions*, RuntimeError> acquire();
  void release(OrtRunOptions* options);

 private:
  mutable std::mutex mutex_;  // guards both
  bool terminated_ = false;
  std::vector<OrtRunOptions*> active_;
};

// While it lives, runs of OnnxSession on this thread are ended by `terminator` (null: none).
class TerminationScope {
 public:
  explicit TerminationScope(RunTerminator* terminator);
  ~TerminationScope();
  TerminationScope(const TerminationScope&) = delete;
  TerminationScope& operator=(const TerminationScope&) = delete;

 private:
  RunTerminator* previous_;
};

// The terminator of this thread's current scope, or null.
RunTerminator* current_run_terminator();

// The error text of a run ended by its terminator.
inline constexpr const char* kRunTerminatedText = "the run was terminated";

}  // namespace parlen::onnx
