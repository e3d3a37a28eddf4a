#include "src/lib/process_app_handle.h"

#include "src/portable/app_dirs.h"

namespace parlen {

bool ProcessAppHandle::run_on_main_thread(std::function<void()> job) {
  job();
  return true;
}

Result<std::filesystem::path> ProcessAppHandle::app_data_dir() const {
  return resolve_app_data_dir();
}

Result<std::filesystem::path> ProcessAppHandle::app_log_dir() const {
  return parlen::app_log_dir();
}

std::filesystem::path ProcessAppHandle::resolve_resource(std::string_view relative) const {
  return resource_root() / std::filesystem::path(relative);
}

Status ProcessAppHandle::deliver(std::string_view, std::string_view, const EventPayload&) {
  return {};
}

}  // namespace parlen
