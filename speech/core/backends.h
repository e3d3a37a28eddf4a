#pragma once
// Compute backends: turning a caller's backend request (and optional device) into the
// ordered list of ggml backends a model's schedulers use.

#include <cstdint>
#include <vector>

#include "speech/core/device_registry.h"
#include "speech/include/transcribe.h"

namespace transcribe {

// "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"; else "unknown".
const char* backend_kind_name(int32_t kind);

// Kind of a device from its type (0 CPU, 1 GPU, 2 iGPU, 3 accel) and registry name.
int32_t backend_kind_of_device(int device_type, const char* registry_name);
int32_t device_backend_kind(DeviceHandle device);

// Kind a request asks for (AUTO and invalid requests: 0, meaning any).
int32_t backend_request_kind(int32_t request);

// The CPU, an accelerator beside it, or a kind not known: the backends whose graphs compute on
// the CPU's threads, where a one-token graph is cheaper rebuilt per position than reused.
bool cpu_class_kind(int32_t kind);

// Kept in the architecture's model. Owns its backends: they are freed from last to first
// by release() (also run by the destructor), so free every buffer and scheduler built on
// them before.
struct BackendSelection {
  int32_t request = 0;
  BackendHandle primary = nullptr;
  int32_t primary_kind = TRANSCRIBE_BACKEND_KIND_UNKNOWN;
  DeviceHandle primary_device = nullptr;
  // Priority order: GPU primary (if any), accelerators, the CPU backend last.
  std::vector<BackendHandle> backends;

  BackendSelection() = default;
  ~BackendSelection();
  BackendSelection(BackendSelection&& other) noexcept;
  BackendSelection& operator=(BackendSelection&& other) noexcept;
  BackendSelection(const BackendSelection&) = delete;
  BackendSelection& operator=(const BackendSelection&) = delete;

  void release();
};

// 0, 1 (invalid request, unregistered device, accelerator as primary, device of another
// kind) or 8 (backend unavailable or failed to initialise). A failure leaves `out` empty.
transcribe_status select_backends(int32_t request, transcribe_device device, const char* caller,
                                  BackendSelection* out);

// Initialises a device, containing exceptions (logged as warnings); null on failure.
BackendHandle safe_device_init(DeviceHandle device, const char* caller);

}  // namespace transcribe
