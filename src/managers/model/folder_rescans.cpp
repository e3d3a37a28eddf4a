#include "src/managers/model/folder_rescans.h"

#include <chrono>
#include <thread>

namespace parlen {

namespace {
// A file being copied in changes many times; the rescan waits for the burst to settle a little.
constexpr auto kSettle = std::chrono::milliseconds(300);
}  // namespace

FolderRescans::FolderRescans(AppHandle& app, std::shared_ptr<ModelManager> models)
    : app_(app), models_(std::move(models)) {}

void FolderRescans::changed() {
  {
    std::lock_guard lock(mutex_);
    again_ = true;
    if (running_) return;
    running_ = true;
  }
  app_.spawn_detached([self = shared_from_this()] { self->run(); });
}

void FolderRescans::run() {
  for (;;) {
    std::this_thread::sleep_for(kSettle);
    {
      std::lock_guard lock(mutex_);
      if (!again_) {
        running_ = false;
        return;
      }
      again_ = false;
    }
    models_->follow_folder_change();
  }
}

}  // namespace parlen
