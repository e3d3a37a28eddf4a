#pragma once
// Failures the user must learn of wherever they are. The pages show them as toasts in the main
// window; the desktop application also hands each one to the desktop as a notification while
// that window is not on screen. Each place that emits such a failure's event reports it here too.

#include <functional>
#include <string>

#include "src/app/app_handle.h"

namespace parlen {

struct FailureNotice {
  enum class Kind { Recording, Paste, Transcription, ModelLoad };
  Kind kind = Kind::Recording;
  std::string error_type;  // Recording: the class of the recording-error event
  std::string detail;      // the error text, which names the cause
  std::string model_name;  // ModelLoad: the model's name; empty when unknown
  // Transcription: the model could not be loaded, a failure its ModelLoad notice already told.
  bool told_by_model_load = false;
};

// What the application does with a reported failure (managed state); without one, nothing.
struct FailureNotices {
  std::function<void(const FailureNotice&)> report;
};

// Any thread; returns at once.
inline void report_failure(AppHandle& app, const FailureNotice& notice) {
  if (auto notices = app.try_state<FailureNotices>(); notices && notices->report) notices->report(notice);
}

}  // namespace parlen
