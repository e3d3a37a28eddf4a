// Backend selection and the device functions of the C interface.

#include "speech/core/backends.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/blas_threads.h"
#include "ggml.h"
#include "speech/core/contain.h"
#include "speech/core/env.h"
#include "speech/core/model.h"
#include "speech/core/process_init.h"
#include "speech/core/teardown.h"

namespace transcribe {
namespace {

// Chooses and opens the compute backends a model runs on, and answers the device functions of the
// C interface. select_backends takes either the caller's device or a search by request, and both
// paths fill one BackendSelection that owns the opened backends. In a finished selection a non-CPU
// primary comes first, accelerators follow and the CPU backend is last; a failed one is emptied
// again. Device queries go through device_registry(), and devices other than the default CPU are
// opened through safe_device_init, which turns a throw into null.
constexpr const char* kKindNames[] = {"unknown", "cpu",  "metal", "vulkan", "cuda",
                                      "rocm",    "sycl", "accel", "gpu"};

// GPU kinds by the prefix of their registry's name.
struct RegistryPrefix {
  // Compared case-sensitively over its own length, so a longer registry name such as "CUDA0" still
  // matches "CUDA".
  const char* prefix;
  int32_t kind;
};
// No prefix here begins another, so the order of entries does not matter; a new entry that breaks
// this must stand before the shorter one.
constexpr RegistryPrefix kGpuRegistries[] = {
    {"MTL", TRANSCRIBE_BACKEND_KIND_METAL},     {"Metal", TRANSCRIBE_BACKEND_KIND_METAL},
    {"Vulkan", TRANSCRIBE_BACKEND_KIND_VULKAN}, {"CUDA", TRANSCRIBE_BACKEND_KIND_CUDA},
    {"ROCm", TRANSCRIBE_BACKEND_KIND_ROCM},     {"SYCL", TRANSCRIBE_BACKEND_KIND_SYCL},
};

// Request -> kind a chosen device must have (0: any).
constexpr int32_t kRequestKinds[] = {
    TRANSCRIBE_BACKEND_KIND_UNKNOWN, TRANSCRIBE_BACKEND_KIND_CPU, TRANSCRIBE_BACKEND_KIND_METAL,
    TRANSCRIBE_BACKEND_KIND_VULKAN,  TRANSCRIBE_BACKEND_KIND_CPU, TRANSCRIBE_BACKEND_KIND_CUDA,
    TRANSCRIBE_BACKEND_KIND_ROCM,
};

// Takes the caller, then the device name; both places that log it must pass them in that order.
constexpr const char* kSimdgroupWarning =
    "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
    "incorrect and very slow";

// An empty name counts as missing, just like null. Log lines pass "?" as the fallback, while the
// environment check passes "".
const char* device_name_or(DeviceHandle device, const char* fallback) {
  const char* name = device_registry().device_name(device);
  return (name != nullptr && name[0] != '\0') ? name : fallback;
}

// Needs an opened backend, because the capability is asked of the backend and not of the device.
// The environment variable makes a named device count as lacking it.
bool metal_lacks_simdgroup(BackendHandle backend, DeviceHandle device) {
  return !device_registry().metal_has_simdgroup_mm(backend) ||
         env_names_device("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM", device_name_or(device, ""));
}

// wanted_kind 0 means any GPU kind. Explicit Metal requests keep a limited device with a
// warning; in auto mode such a device is skipped.
BackendHandle pick_gpu_backend(int32_t wanted_kind, const char* caller, DeviceHandle* chosen,
                               int32_t* chosen_kind) {
  DeviceRegistry& registry = device_registry();
  const size_t n = registry.device_count();
  // The whole list is searched for type 1 before type 2 is considered. With a type 2 device at
  // index 0 and a type 1 device at index 1, index 1 is tried first.
  for (int type : {1, 2}) {
    for (size_t i = 0; i < n; ++i) {
      DeviceHandle device = registry.device_get(i);
      if (device == nullptr || registry.device_type(device) != type) continue;
      const int32_t kind = device_backend_kind(device);
      // Filtering by kind before the init keeps devices that cannot be chosen from being opened at
      // all.
      if (wanted_kind != 0 && kind != wanted_kind) continue;
      BackendHandle backend = safe_device_init(device, caller);
      // A device that fails to open does not end the search; the next one is tried.
      if (backend == nullptr) continue;
      if (kind == TRANSCRIBE_BACKEND_KIND_METAL && metal_lacks_simdgroup(backend, device)) {
        if (wanted_kind == TRANSCRIBE_BACKEND_KIND_METAL) {
          log_printf(TRANSCRIBE_LOG_WARN, kSimdgroupWarning, caller, device_name_or(device, "?"));
        } else {
          log_printf(TRANSCRIBE_LOG_WARN,
                     "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                     caller, device_name_or(device, "?"));
          // The backend had to be opened for the check and is in no selection yet, so it must be
          // freed here or it would leak.
          safe_backend_free(backend);
          continue;
        }
      }
      log_printf(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", caller, backend_kind_name(kind),
                 device_name_or(device, "?"));
      *chosen = device;
      *chosen_kind = kind;
      // The caller now owns the backend. The two out values are written only on this path and stay
      // untouched when null is returned.
      return backend;
    }
  }
  return nullptr;
}

// Appends each accelerator that opens and never touches the primary. Finding none, or failing to
// open one, is not an error. Callers run it before they append the CPU backend, which keeps the
// CPU last.
void add_accel_backends(const char* caller, BackendSelection* out) {
  DeviceRegistry& registry = device_registry();
  const size_t n = registry.device_count();
  for (size_t i = 0; i < n; ++i) {
    DeviceHandle device = registry.device_get(i);
    if (device == nullptr || registry.device_type(device) != 3) continue;
    BackendHandle backend = safe_device_init(device, caller);
    if (backend == nullptr) continue;
    log_printf(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", caller, device_name_or(device, "?"));
    out->backends.push_back(backend);
  }
}

// Folds a throw and a null result into one null and logs the error itself, so callers only need to
// return the status.
BackendHandle init_cpu_backend(const char* caller) {
  BackendHandle cpu = nullptr;
  try {
    cpu = device_registry().cpu_init();
  } catch (...) {
    cpu = nullptr;
  }
  if (cpu == nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", caller);
  return cpu;
}

// Step 5 of the selection: accelerators, then the CPU backend last (primary if none yet).
transcribe_status finish_with_cpu(const char* caller, BackendSelection* out) {
  add_accel_backends(caller, out);
  BackendHandle cpu = init_cpu_backend(caller);
  // Backends already in the list are not freed here; select_backends releases them when it sees
  // the failure.
  if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
  // True only for an automatic request that found no GPU. Otherwise the primary is already set and
  // the CPU joins as the last backend.
  if (out->primary == nullptr) {
    out->primary = cpu;
    out->primary_kind = TRANSCRIBE_BACKEND_KIND_CPU;
    out->primary_device = device_registry().backend_device(cpu);
  }
  out->backends.push_back(cpu);
  return TRANSCRIBE_OK;
}

// Expects a non-null handle. Everything that can be refused is checked before the device is
// opened, so a refusal leaves nothing to free.
transcribe_status select_with_device(int32_t request, DeviceHandle device, const char* caller,
                                     BackendSelection* out) {
  DeviceRegistry& registry = device_registry();
  // The unsigned cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused
  // like 7.
  if (static_cast<uint32_t>(request) >= 7) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", caller, request);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Must come before the other registry queries, since the handle comes from the caller and may
  // not belong to this registry.
  if (!registry.is_registered(device)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: device handle is not registered with this runtime", caller);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (registry.device_type(device) == 3) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", caller,
               device_name_or(device, "?"));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int32_t kind = device_backend_kind(device);
  // Both CPU requests map to the CPU kind, so either accepts a CPU device. A GPU of no recognised
  // registry has the generic kind, which no request maps to, so only the automatic request accepts
  // it.
  if (request != TRANSCRIBE_BACKEND_AUTO && kind != backend_request_kind(request)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: selected %s device does not match requested %s backend", caller,
               backend_kind_name(kind), backend_kind_name(backend_request_kind(request)));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  BackendHandle backend = safe_device_init(device, caller);
  if (backend == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize selected device %s", caller,
               device_name_or(device, "?"));
    return TRANSCRIBE_ERR_BACKEND;
  }
  log_printf(TRANSCRIBE_LOG_INFO, "%s: using selected %s device: %s", caller, backend_kind_name(kind),
             device_name_or(device, "?"));
  // Unlike the search, this path only warns even for an automatic request, because the caller
  // named the device.
  if (kind == TRANSCRIBE_BACKEND_KIND_METAL && metal_lacks_simdgroup(backend, device)) {
    log_printf(TRANSCRIBE_LOG_WARN, kSimdgroupWarning, caller, device_name_or(device, "?"));
  }
  out->primary = backend;
  out->primary_kind = kind;
  out->primary_device = device;
  // The chosen device already is the CPU backend, so finish_with_cpu is skipped; it would open a
  // second one. Accelerators still go in before it.
  if (kind == TRANSCRIBE_BACKEND_KIND_CPU) {
    if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) add_accel_backends(caller, out);
    out->backends.push_back(backend);
    return TRANSCRIBE_OK;
  }
  out->backends.push_back(backend);
  return finish_with_cpu(caller, out);
}

transcribe_status select_without_device(int32_t request, const char* caller, BackendSelection* out) {
  // CPU requests return from this branch without looking at or opening a GPU.
  if (request == TRANSCRIBE_BACKEND_CPU || request == TRANSCRIBE_BACKEND_CPU_ACCEL) {
    BackendHandle cpu = init_cpu_backend(caller);
    if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
    log_printf(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", caller,
               request == TRANSCRIBE_BACKEND_CPU_ACCEL ? "with accel" : "strict");
    out->primary = cpu;
    out->primary_kind = TRANSCRIBE_BACKEND_KIND_CPU;
    out->primary_device = device_registry().backend_device(cpu);
    if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) add_accel_backends(caller, out);
    out->backends.push_back(cpu);
    return TRANSCRIBE_OK;
  }
  DeviceHandle device = nullptr;
  int32_t kind = 0;
  const int32_t wanted = request == TRANSCRIBE_BACKEND_AUTO ? 0 : backend_request_kind(request);
  BackendHandle gpu = pick_gpu_backend(wanted, caller, &device, &kind);
  // A request for a specific GPU kind fails rather than falling back to the CPU; only the
  // automatic request goes on without a GPU.
  if (gpu == nullptr && request != TRANSCRIBE_BACKEND_AUTO) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", caller,
               backend_kind_name(wanted));
    return TRANSCRIBE_ERR_BACKEND;
  }
  if (gpu != nullptr) {
    out->primary = gpu;
    out->primary_kind = kind;
    out->primary_device = device;
    out->backends.push_back(gpu);
  }
  return finish_with_cpu(caller, out);
}

}  // namespace

// The kind is the index into kKindNames, so names and kind values must stay in step. The result is
// a string literal and may be kept for the life of the process.
const char* backend_kind_name(int32_t kind) {
  if (kind < 1 || kind > 8) return "unknown";
  return kKindNames[kind];
}

// The registry name matters only for types 1 and 2. Type 1 with "Vulkan" gives the Vulkan kind;
// type 2 with a null or unlisted name gives the generic GPU kind.
int32_t backend_kind_of_device(int device_type, const char* registry_name) {
  switch (device_type) {
    case 0:
      return TRANSCRIBE_BACKEND_KIND_CPU;
    case 3:
      return TRANSCRIBE_BACKEND_KIND_ACCEL;
    case 1:
    case 2:
      if (registry_name != nullptr) {
        for (const RegistryPrefix& entry : kGpuRegistries) {
          if (std::strncmp(registry_name, entry.prefix, std::strlen(entry.prefix)) == 0) return entry.kind;
        }
      }
      return TRANSCRIBE_BACKEND_KIND_GPU;
    default:
      return TRANSCRIBE_BACKEND_KIND_UNKNOWN;
  }
}

int32_t device_backend_kind(DeviceHandle device) {
  DeviceRegistry& registry = device_registry();
  return backend_kind_of_device(registry.device_type(device), registry.device_registry_name(device));
}

// An out-of-range request gives 0, the same value that stands for any kind.
int32_t backend_request_kind(int32_t request) {
  if (request < 0 || request >= static_cast<int32_t>(std::size(kRequestKinds))) return 0;
  return kRequestKinds[request];
}

// The unknown kind counts as CPU class, so a released selection does too.
bool cpu_class_kind(int32_t kind) {
  return kind == TRANSCRIBE_BACKEND_KIND_UNKNOWN || kind == TRANSCRIBE_BACKEND_KIND_CPU ||
         kind == TRANSCRIBE_BACKEND_KIND_ACCEL;
}

BackendSelection::~BackendSelection() {
  release();
}

// Relies on the assignment below, whose release finds an empty list in a new object.
BackendSelection::BackendSelection(BackendSelection&& other) noexcept {
  *this = std::move(other);
}

BackendSelection& BackendSelection::operator=(BackendSelection&& other) noexcept {
  // Without this test a self-move would free the very backends it is meant to keep.
  if (this != &other) {
    release();
    request = other.request;
    primary = other.primary;
    primary_kind = other.primary_kind;
    primary_device = other.primary_device;
    backends = std::move(other.backends);
    // A moved-from vector is not promised to be empty; handles left in it would be freed a second
    // time by the other object's destructor.
    other.backends.clear();
    other.primary = nullptr;
    other.primary_device = nullptr;
    other.primary_kind = 0;
  }
  return *this;
}

void BackendSelection::release() {
  // Frees in reverse list order, so with a GPU primary the CPU goes first and the GPU last. The
  // primary is also in the list and needs no free of its own.
  for (auto it = backends.rbegin(); it != backends.rend(); ++it) safe_backend_free(*it);
  backends.clear();
  primary = nullptr;
  primary_device = nullptr;
  primary_kind = TRANSCRIBE_BACKEND_KIND_UNKNOWN;
}

BackendHandle safe_device_init(DeviceHandle device, const char* caller) {
  const char* name = device_name_or(device, "?");
  try {
    // Thrown inside the try block, so an injected fault takes the same path as a real one.
    if (env_names_device("TRANSCRIBE_TEST_DEV_INIT_THROW", name)) {
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    }
    return device_registry().device_init(device);
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", caller, name, e.what());
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", caller,
               name);
  }
  return nullptr;
}

transcribe_status select_backends(int32_t request, transcribe_device device, const char* caller,
                                  BackendSelection* out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Lets a selection be reused: its earlier backends are freed before new ones are opened.
  out->release();
  out->request = static_cast<uint32_t>(request) < 7 ? request : 0;
  transcribe_status status = TRANSCRIBE_OK;
  try {
    DeviceHandle handle = reinterpret_cast<DeviceHandle>(device);
    status = handle != nullptr ? select_with_device(request, handle, caller, out)
                               : select_without_device(request, caller, out);
  } catch (...) {
    status = report_current_exception(caller);
  }
  // Leaves the selection either complete or empty. If the GPU opened but the CPU did not, the GPU
  // is freed here.
  if (status != TRANSCRIBE_OK) out->release();
  return status;
}

void run_process_init_once() {
  static std::once_flag once;
  // Threads arriving during the first run wait for it to finish; later calls return at once.
  std::call_once(once, [] {
    ggml_time_init();
    // The library's BLAS products (mel and filter-bank projections, small decoder heads)
    // belong on the calling thread, beside the compute threads.
    parlen::keep_blas_on_calling_thread();
  });
}

}  // namespace transcribe

extern "C" {

// Runs only the one-time process setup and opens no device; repeated calls are harmless.
transcribe_status transcribe_init_backends_default(void) {
  return transcribe::contain_status("transcribe_init_backends_default", [] {
    transcribe::run_process_init_once();
    return TRANSCRIBE_OK;
  });
}

int32_t transcribe_device_count(void) {
  return transcribe::contain_value<int32_t>("transcribe_device_count", 0, [] {
    // Clamped before the cast, so a huge count cannot turn negative.
    return static_cast<int32_t>(std::min<size_t>(transcribe::device_registry().device_count(), INT32_MAX));
  });
}

transcribe_device transcribe_device_get(int32_t index) {
  return transcribe::contain_value<transcribe_device>(
      "transcribe_device_get", nullptr, [&]() -> transcribe_device {
        transcribe::DeviceRegistry& registry = transcribe::device_registry();
        if (index < 0 || static_cast<size_t>(index) >= registry.device_count()) return nullptr;
        return reinterpret_cast<transcribe_device>(registry.device_get(static_cast<size_t>(index)));
      });
}

// The caller must set struct_size before the call, since it decides how much may be written. The
// returned strings belong to the library and must not be freed.
transcribe_status transcribe_device_get_info(transcribe_device device, transcribe_device_info* info) {
  if (info == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (info->struct_size < 32) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return transcribe::contain_status("transcribe_device_get_info", [&] {
    transcribe::DeviceRegistry& registry = transcribe::device_registry();
    auto handle = reinterpret_cast<transcribe::DeviceHandle>(device);
    if (!registry.is_registered(handle)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // The strings must outlive the call: devices live for the process, so their texts are
    // kept per device in a table that only grows.
    struct Texts {
      std::string name, description, device_id;
    };
    static std::mutex mutex;
    static std::vector<std::pair<transcribe::DeviceHandle, std::unique_ptr<Texts>>> table;
    const transcribe::DeviceProperties props = registry.device_properties(handle);
    const int32_t kind = transcribe::device_backend_kind(handle);
    // The name falls back from the registry to the device properties and then to the kind name, so
    // it is never empty. The description has no such last resort and may be empty.
    std::string name = registry.device_name(handle) != nullptr ? registry.device_name(handle) : "";
    if (name.empty()) name = props.name;
    if (name.empty()) name = transcribe::backend_kind_name(kind);
    std::string description =
        registry.device_description(handle) != nullptr ? registry.device_description(handle) : "";
    if (description.empty()) description = props.description;

    const Texts* texts = nullptr;
    {
      // Held over both search and insert, so two threads asking about a new device cannot add it
      // twice.
      std::lock_guard lock(mutex);
      for (auto& [key, value] : table) {
        if (key == handle) texts = value.get();
      }
      if (texts == nullptr) {
        // The texts sit behind a pointer, so growth of the table moves only pointers and strings
        // handed out earlier stay valid. They are fixed by the first call for a device, while the
        // memory figures are read anew each time.
        table.emplace_back(handle, std::make_unique<Texts>(Texts{name, description, props.device_id}));
        texts = table.back().second.get();
      }
    }
    transcribe_device_info full;
    transcribe_device_info_init(&full);
    // Puts the caller's size back, so the copy below does not change the field the caller set.
    full.struct_size = info->struct_size;
    full.name = texts->name.c_str();
    full.description = texts->description.c_str();
    full.backend = transcribe::backend_kind_name(kind);
    full.device_id = texts->device_id.empty() ? nullptr : texts->device_id.c_str();
    full.memory_total = props.memory_total;
    full.memory_free = props.memory_free;
    const int type = registry.device_type(handle);
    // A type outside 0 to 3 is reported as 1.
    full.type = (type >= 0 && type < 4) ? type : 1;
    // Copies no more than both sides hold. With struct_size 32 only the first 32 bytes are
    // written; with a size above this library's struct, the caller's extra bytes stay as they
    // were.
    std::memcpy(static_cast<void*>(info), &full,
                static_cast<size_t>(std::min<uint64_t>(info->struct_size, sizeof full)));
    return TRANSCRIBE_OK;
  });
}

transcribe_device transcribe_model_device(const transcribe_model* model) {
  return transcribe::contain_value<transcribe_device>(
      "transcribe_model_device", nullptr, [&]() -> transcribe_device {
        if (model == nullptr || model->primary_backend == nullptr) return nullptr;
        transcribe::DeviceRegistry& registry = transcribe::device_registry();
        transcribe::DeviceHandle device = registry.backend_device(model->primary_backend);
        // A device outside the registry is reported as null, since transcribe_device_get_info
        // would refuse its handle.
        if (device == nullptr || !registry.is_registered(device)) return nullptr;
        return reinterpret_cast<transcribe_device>(device);
      });
}

}  // extern "C"
