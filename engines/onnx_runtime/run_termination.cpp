/*
 * Lets one thread stop ONNX Runtime runs that another has started. A mutex guards a flag and the
 * list of run options in use, and a thread-local pointer tells a session which terminator applies
 * to its thread.
 */
#include "engines/onnx_runtime/run_termination.h"

#include <onnxruntime_c_api.h>

#include <algorithm>

#include "engines/onnx_runtime/session.h"

namespace parlen::onnx {

namespace {

thread_local RunTerminator* t_terminator = nullptr;

}  // namespace

void RunTerminator::reset() {
  std::lock_guard lock(mutex_);
  terminated_ = false;
}

void RunTerminator::terminate() {
  std::lock_guard lock(mutex_);
  terminated_ = true;
  // The lock is held throughout, so release() cannot free options that are being flagged here.
  for (OrtRunOptions* options : active_)
    if (OrtStatus* status = ort_api()->RunOptionsSetTerminate(options)) ort_api()->ReleaseStatus(status);
}

bool RunTerminator::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

OnnxResult<OrtRunOptions*, RuntimeError> RunTerminator::acquire() {
  const OrtApi* api = ort_api();
  OrtRunOptions* options = nullptr;
  if (OrtStatus* status = api->CreateRunOptions(&options)) {
    RuntimeError error{api->GetErrorMessage(status)};
    api->ReleaseStatus(status);
    return error;
  }
  std::lock_guard lock(mutex_);
  // Tested under the lock that terminate() takes: a run is either refused here or already listed
  // when the flag is set.
  if (terminated_) {
    api->ReleaseRunOptions(options);
    return RuntimeError{kRunTerminatedText};
  }
  active_.push_back(options);
  return options;
}

void RunTerminator::release(OrtRunOptions* options) {
  {
    std::lock_guard lock(mutex_);
    std::erase(active_, options);
  }
  ort_api()->ReleaseRunOptions(options);
}

// Scopes nest: the destructor restores the outer terminator, and a null scope suspends it.
TerminationScope::TerminationScope(RunTerminator* terminator) : previous_(t_terminator) {
  t_terminator = terminator;
}

TerminationScope::~TerminationScope() {
  t_terminator = previous_;
}

RunTerminator* current_run_terminator() {
  return t_terminator;
}

}  // namespace parlen::onnx
