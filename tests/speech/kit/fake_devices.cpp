/*
 * Answers device queries from a fixed list of fake devices and creates real ggml CPU backends in
 * their name. A device handle is the address of a registry entry; queries match it against the
 * known addresses before reading anything, so an unknown handle gives null or a default. Each
 * backend created is recorded together with its device, and the backend queries search that
 * record. ScopedFakeDevices installs such a registry when constructed and withdraws it when
 * destroyed.
 */
#include "tests/speech/kit/fake_devices.h"

#include <stdexcept>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace speech_test {

struct FakeDeviceRegistry::Entry {
  FakeDevice device;
};

FakeDeviceRegistry::FakeDeviceRegistry(std::vector<FakeDevice> devices) {
  // Every entry has its own heap allocation, so the address used as its handle and kept in
  // `created_` does not move when the vector grows.
  for (FakeDevice& d : devices) entries_.push_back(std::make_unique<Entry>(Entry{std::move(d)}));
}

// Defined here because destroying the `unique_ptr<Entry>` elements needs the complete `Entry`,
// which the header only declares.
FakeDeviceRegistry::~FakeDeviceRegistry() = default;

FakeDeviceRegistry::Entry* FakeDeviceRegistry::entry(transcribe::DeviceHandle device) const {
  for (const auto& e : entries_) {
    if (reinterpret_cast<transcribe::DeviceHandle>(e.get()) == device) return e.get();
  }
  return nullptr;
}

size_t FakeDeviceRegistry::device_count() {
  return entries_.size();
}

transcribe::DeviceHandle FakeDeviceRegistry::device_get(size_t index) {
  return handle(index);
}

transcribe::DeviceHandle FakeDeviceRegistry::handle(size_t index) const {
  return index < entries_.size() ? reinterpret_cast<transcribe::DeviceHandle>(entries_[index].get())
                                 : nullptr;
}

transcribe::DeviceHandle FakeDeviceRegistry::foreign_handle() const {
  // A member of the registry cannot share its address with a heap-allocated entry, so `entry`
  // finds nothing for this handle.
  return reinterpret_cast<transcribe::DeviceHandle>(const_cast<int*>(&foreign_));
}

const char* FakeDeviceRegistry::device_name(transcribe::DeviceHandle device) {
  Entry* e = entry(device);
  return e != nullptr ? e->device.name.c_str() : nullptr;
}

const char* FakeDeviceRegistry::device_description(transcribe::DeviceHandle device) {
  Entry* e = entry(device);
  return e != nullptr ? e->device.description.c_str() : nullptr;
}

int FakeDeviceRegistry::device_type(transcribe::DeviceHandle device) {
  Entry* e = entry(device);
  // -1 lies outside the type codes 0 to 3, so an unknown handle is not mistaken for a CPU.
  return e != nullptr ? e->device.type : -1;
}

const char* FakeDeviceRegistry::device_registry_name(transcribe::DeviceHandle device) {
  Entry* e = entry(device);
  return e != nullptr ? e->device.registry_name.c_str() : nullptr;
}

transcribe::DeviceProperties FakeDeviceRegistry::device_properties(transcribe::DeviceHandle device) {
  transcribe::DeviceProperties props;
  if (Entry* e = entry(device)) {
    if (e->device.properties_throw) throw std::runtime_error("fake device properties failure");
    props.name = e->device.name;
    props.description = e->device.description;
    props.device_id = e->device.device_id;
    props.memory_total = e->device.memory_total;
    props.memory_free = e->device.memory_free;
  }
  return props;
}

transcribe::BackendHandle FakeDeviceRegistry::device_init(transcribe::DeviceHandle device) {
  Entry* e = entry(device);
  if (e == nullptr) return nullptr;
  // Counted before the failure switches, so `inits` includes attempts that throw or return null,
  // but not unknown handles or `cpu_init` calls.
  ++inits;
  if (e->device.init_throws) throw std::runtime_error("fake device init failure");
  if (e->device.init_fails) return nullptr;
  transcribe::BackendHandle backend = ggml_backend_cpu_init();
  created_.emplace_back(backend, &e->device);
  return backend;
}

transcribe::BackendHandle FakeDeviceRegistry::cpu_init() {
  if (cpu_init_fails) return nullptr;
  transcribe::BackendHandle backend = ggml_backend_cpu_init();
  // The first CPU in the list stands behind the backend. Without one the backend is still created,
  // but `device_of` gives null for it and `names_of` gives "?".
  const FakeDevice* cpu = nullptr;
  for (const auto& e : entries_) {
    if (e->device.type == 0) {
      cpu = &e->device;
      break;
    }
  }
  created_.emplace_back(backend, cpu);
  return backend;
}

transcribe::DeviceHandle FakeDeviceRegistry::backend_device(transcribe::BackendHandle backend) {
  const FakeDevice* device = device_of(backend);
  if (device == nullptr) return nullptr;
  for (const auto& e : entries_) {
    // Compared by address, so devices with equal names stay distinct.
    if (&e->device == device) return reinterpret_cast<transcribe::DeviceHandle>(e.get());
  }
  return nullptr;
}

bool FakeDeviceRegistry::metal_has_simdgroup_mm(transcribe::BackendHandle backend) {
  const FakeDevice* device = device_of(backend);
  return device == nullptr || device->simdgroup_mm;
}

const FakeDevice* FakeDeviceRegistry::device_of(transcribe::BackendHandle backend) const {
  // Newest first: ggml may reuse the address of a freed backend.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    if (it->first == backend) return it->second;
  }
  return nullptr;
}

std::vector<std::string> FakeDeviceRegistry::names_of(
    const std::vector<transcribe::BackendHandle>& backends) const {
  std::vector<std::string> names;
  for (transcribe::BackendHandle b : backends) {
    const FakeDevice* d = device_of(b);
    names.push_back(d != nullptr ? d->name : "?");
  }
  return names;
}

ScopedFakeDevices::ScopedFakeDevices(std::vector<FakeDevice> devices) : registry_(std::move(devices)) {
  transcribe::set_device_registry(&registry_);
}

ScopedFakeDevices::~ScopedFakeDevices() {
  // This body runs before `registry_` is destroyed, so the installed pointer is withdrawn while
  // its target still exists. Null is set whatever was installed before: the end of an inner scope
  // does not reinstate an outer one.
  transcribe::set_device_registry(nullptr);
}

FakeDevice fake_cpu() {
  FakeDevice d;
  d.name = "CPU";
  d.description = "Fake host CPU";
  d.type = 0;
  d.registry_name = "CPU";
  // 16 GiB; the `ull` suffix makes this a 64-bit shift, as the result does not fit in 32 bits.
  d.memory_total = 16ull << 30;
  d.memory_free = 8ull << 30;
  return d;
}

FakeDevice fake_gpu(const std::string& name, const std::string& registry) {
  FakeDevice d;
  d.name = name;
  d.description = "Fake discrete GPU";
  d.type = 1;
  d.registry_name = registry;
  d.device_id = "0000:01:00.0";
  d.memory_total = 8ull << 30;
  d.memory_free = 6ull << 30;
  return d;
}

FakeDevice fake_metal(const std::string& name, bool simdgroup_mm) {
  // The description, device id and memory sizes remain those of the fake GPU.
  FakeDevice d = fake_gpu(name, "MTL");
  d.type = 1;
  d.simdgroup_mm = simdgroup_mm;
  return d;
}

FakeDevice fake_accel(const std::string& name) {
  FakeDevice d;
  d.name = name;
  d.description = "Fake accelerator";
  d.type = 3;
  d.registry_name = "BLAS";
  return d;
}

}  // namespace speech_test
