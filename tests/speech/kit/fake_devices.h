#pragma once
// A device list for backend-selection tests: fake CPU, GPU, integrated GPU and
// accelerator devices whose backends are real ggml CPU backends, so selection runs end
// to end without the hardware. Install with ScopedFakeDevices.

#include <memory>
#include <string>
#include <vector>

#include "speech/core/device_registry.h"

namespace speech_test {

struct FakeDevice {
  std::string name;
  std::string description;
  int type = 0;               // 0 CPU, 1 GPU, 2 iGPU, 3 accel
  std::string registry_name;  // "CPU", "Vulkan", "MTL", "BLAS", ...
  std::string device_id;
  uint64_t memory_total = 0;
  uint64_t memory_free = 0;
  bool init_fails = false;        // init returns null
  bool init_throws = false;       // init throws
  bool simdgroup_mm = true;       // Metal only
  bool properties_throw = false;  // reading its properties throws
};

class FakeDeviceRegistry final : public transcribe::DeviceRegistry {
 public:
  explicit FakeDeviceRegistry(std::vector<FakeDevice> devices);
  ~FakeDeviceRegistry() override;

  size_t device_count() override;
  transcribe::DeviceHandle device_get(size_t index) override;
  const char* device_name(transcribe::DeviceHandle device) override;
  const char* device_description(transcribe::DeviceHandle device) override;
  int device_type(transcribe::DeviceHandle device) override;
  const char* device_registry_name(transcribe::DeviceHandle device) override;
  transcribe::DeviceProperties device_properties(transcribe::DeviceHandle device) override;
  transcribe::BackendHandle device_init(transcribe::DeviceHandle device) override;
  transcribe::BackendHandle cpu_init() override;
  transcribe::DeviceHandle backend_device(transcribe::BackendHandle backend) override;
  bool metal_has_simdgroup_mm(transcribe::BackendHandle backend) override;

  // The fake device a backend was created for (the CPU device for cpu_init), or null.
  const FakeDevice* device_of(transcribe::BackendHandle backend) const;
  // Handle of the index-th device (what transcribe_device_get returns).
  transcribe::DeviceHandle handle(size_t index) const;
  // Names of the devices behind a backend list, in order ("?" when unknown).
  std::vector<std::string> names_of(const std::vector<transcribe::BackendHandle>& backends) const;
  // A handle that is not registered.
  transcribe::DeviceHandle foreign_handle() const;

  int inits = 0;
  bool cpu_init_fails = false;

 private:
  struct Entry;
  Entry* entry(transcribe::DeviceHandle device) const;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<std::pair<transcribe::BackendHandle, const FakeDevice*>> created_;
  int foreign_ = 0;
};

// Installs a fake registry for the scope.
class ScopedFakeDevices {
 public:
  explicit ScopedFakeDevices(std::vector<FakeDevice> devices);
  ~ScopedFakeDevices();
  FakeDeviceRegistry& registry() { return registry_; }

 private:
  FakeDeviceRegistry registry_;
};

// Common lists.
FakeDevice fake_cpu();
FakeDevice fake_gpu(const std::string& name = "Fake GPU", const std::string& registry = "Vulkan");
FakeDevice fake_metal(const std::string& name = "Apple M1", bool simdgroup_mm = true);
FakeDevice fake_accel(const std::string& name = "Fake BLAS");

}  // namespace speech_test
