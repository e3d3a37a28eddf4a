#pragma once
// Exception containment at the C boundary: nothing thrown inside the library may reach a
// C caller. Exhausted memory becomes TRANSCRIBE_ERR_OUT_OF_MEMORY, anything else
// TRANSCRIBE_ERR_BACKEND, each logged with the entry point's name.

#include <exception>
#include <new>

#include "speech/core/log.h"

namespace transcribe {

// Logs the exception currently being handled; returns the status it maps to.
inline transcribe_status report_current_exception(const char* entry_point) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: out of memory", entry_point);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry_point, e.what());
    return TRANSCRIBE_ERR_BACKEND;
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry_point);
    return TRANSCRIBE_ERR_BACKEND;
  }
}

// Runs body(), returning its status or the status of what it threw.
template <class Body>
transcribe_status contain_status(const char* entry_point, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      return report_current_exception(entry_point);
    } catch (...) {
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
}

// Runs body(), returning its value or `empty` when it threw.
template <class T, class Body>
T contain_value(const char* entry_point, T empty, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    try {
      report_current_exception(entry_point);
    } catch (...) {
    }
    return empty;
  }
}

}  // namespace transcribe
