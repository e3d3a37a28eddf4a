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

// Runs make() as contain_status does; when it fails, whatever it left in `out` is freed with
// `free_object` and `out` cleared, so that a failed call hands out nothing.
template <class Object, class Free, class Make>
transcribe_status contain_creation(const char* entry_point, Object** out, Free free_object, Make&& make) {
  const transcribe_status status = contain_status(entry_point, make);
  if (status != TRANSCRIBE_OK && *out != nullptr) {
    free_object(*out);
    *out = nullptr;
  }
  return status;
}

// Deletes `object` (null is fine); a throwing destructor is reported under `entry_point`.
template <class Object>
void contain_delete(const char* entry_point, Object* object) {
  if (object == nullptr) return;
  try {
    delete object;
  } catch (...) {
    report_current_exception(entry_point);
  }
}

}  // namespace transcribe
