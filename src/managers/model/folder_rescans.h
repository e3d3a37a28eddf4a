#pragma once
// Rescans of the models folder when it changes on disk, so a model copied in (or taken away)
// shows in the onboarding and the Models section without the user's Rescan. The rescan reads
// the disk, so it runs on a thread of its own; one runs at a time, and a change during one
// starts one more after it. Unlike the user's Rescan it clears no selection: a file moved away
// may come back.
//
// Threads: changed() from any thread; `mutex_` guards running_ and again_.

#include <memory>
#include <mutex>

#include "src/app/app_handle.h"
#include "src/managers/model/model_manager.h"

namespace parlen {

class FolderRescans : public std::enable_shared_from_this<FolderRescans> {
 public:
  FolderRescans(AppHandle& app, std::shared_ptr<ModelManager> models);
  void changed();

 private:
  void run();

  AppHandle& app_;
  std::shared_ptr<ModelManager> models_;
  std::mutex mutex_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace parlen
