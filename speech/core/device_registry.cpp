/*
 * Forwards the DeviceRegistry interface to ggml's global device functions and decides which
 * registry the program uses. One stateless adapter is the default, and a replaceable pointer, null
 * at start, takes precedence over it. device_registry() looks at that pointer on each call, so a
 * replacement takes effect at the next call, while references handed out earlier still lead to the
 * old registry.
 */
#include "speech/core/device_registry.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace transcribe {
namespace {

// ggml's own registry. Backends register themselves on first use.
class GgmlDeviceRegistry final : public DeviceRegistry {
 public:
  size_t device_count() override { return ggml_backend_dev_count(); }
  DeviceHandle device_get(size_t index) override { return ggml_backend_dev_get(index); }
  const char* device_name(DeviceHandle device) override { return ggml_backend_dev_name(device); }
  const char* device_description(DeviceHandle device) override {
    return ggml_backend_dev_description(device);
  }
  int device_type(DeviceHandle device) override { return static_cast<int>(ggml_backend_dev_type(device)); }
  const char* device_registry_name(DeviceHandle device) override {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    return reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
  }
  // Each text is copied only when ggml supplies it, because building a std::string from a null
  // pointer is undefined. A missing one stays empty.
  DeviceProperties device_properties(DeviceHandle device) override {
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(device, &props);
    DeviceProperties out;
    if (props.name != nullptr) out.name = props.name;
    if (props.description != nullptr) out.description = props.description;
    if (props.device_id != nullptr) out.device_id = props.device_id;
    out.memory_total = props.memory_total;
    out.memory_free = props.memory_free;
    return out;
  }
  BackendHandle device_init(DeviceHandle device) override { return ggml_backend_dev_init(device, nullptr); }
  BackendHandle cpu_init() override { return ggml_backend_cpu_init(); }
  DeviceHandle backend_device(BackendHandle backend) override { return ggml_backend_get_device(backend); }
  // This build carries no Metal backend, so no device ever reaches this question; a GPU
  // of another kind has no such limitation.
  bool metal_has_simdgroup_mm(BackendHandle) override { return true; }
};

GgmlDeviceRegistry g_ggml_registry;
DeviceRegistry* g_installed = nullptr;

}  // namespace

// Compares handles by address only and never dereferences the argument, so a stale or foreign
// handle can be asked about. The walk uses the virtual calls, so an installed fake answers for its
// own list.
bool DeviceRegistry::is_registered(DeviceHandle device) {
  if (device == nullptr) return false;
  const size_t n = device_count();
  for (size_t i = 0; i < n; ++i) {
    if (device_get(i) == device) return true;
  }
  return false;
}

DeviceRegistry& device_registry() {
  return g_installed != nullptr ? *g_installed : g_ggml_registry;
}

// The pointer is borrowed: the caller keeps ownership and must keep the registry alive until it is
// replaced or reset.
void set_device_registry(DeviceRegistry* registry) {
  g_installed = registry;
}

}  // namespace transcribe
