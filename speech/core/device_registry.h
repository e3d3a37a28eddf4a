#pragma once
// The seam between backend selection and ggml's device registry. Production code uses
// the registry of the linked ggml; tests install a fake list (for example a CPU device
// plus a fake "GPU") to drive the GPU selection paths on a machine without one.
//
// Device handles are opaque: only the registry that listed a device interprets it.

#include <cstddef>
#include <cstdint>
#include <string>

struct ggml_backend;
struct ggml_backend_device;

namespace transcribe {

using DeviceHandle = ggml_backend_device*;
using BackendHandle = ggml_backend*;

struct DeviceProperties {
  std::string name;
  std::string description;
  std::string device_id;  // empty when unknown
  uint64_t memory_total = 0;
  uint64_t memory_free = 0;
};

class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;

  virtual size_t device_count() = 0;
  virtual DeviceHandle device_get(size_t index) = 0;
  virtual const char* device_name(DeviceHandle device) = 0;
  virtual const char* device_description(DeviceHandle device) = 0;
  virtual int device_type(DeviceHandle device) = 0;                   // 0 CPU, 1 GPU, 2 iGPU, 3 accel
  virtual const char* device_registry_name(DeviceHandle device) = 0;  // e.g. "CPU", "Vulkan", "MTL"
  virtual DeviceProperties device_properties(DeviceHandle device) = 0;
  // Initialises a backend on the device with default parameters; may throw or return null.
  virtual BackendHandle device_init(DeviceHandle device) = 0;
  // The CPU backend used as the scheduler's last resort.
  virtual BackendHandle cpu_init() = 0;
  // The device a backend runs on, or null.
  virtual DeviceHandle backend_device(BackendHandle backend) = 0;
  // Metal only: whether the GPU offers simdgroup matrix multiplication (Apple7+).
  virtual bool metal_has_simdgroup_mm(BackendHandle backend) = 0;

  bool is_registered(DeviceHandle device);
};

// The registry in force: the installed one, else ggml's.
DeviceRegistry& device_registry();

// Installs a replacement registry (tests); nullptr restores ggml's. Not thread-safe:
// install before any device work and remove after.
void set_device_registry(DeviceRegistry* registry);

}  // namespace transcribe
