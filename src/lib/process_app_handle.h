#pragma once
// The application handle of a process without a desktop shell (headless runs, and every
// run until the shell supplies its own): folders as app_dirs decides them, main-thread
// jobs run at once on the caller's thread (there is no event loop to queue them on), and
// events reach nobody, since no window exists.

#include "src/app/app_handle.h"

namespace parlen {

class ProcessAppHandle : public AppHandle {
 public:
  bool run_on_main_thread(std::function<void()> job) override;
  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_log_dir() const override;
  std::filesystem::path resolve_resource(std::string_view relative) const override;

 protected:
  Status deliver(std::string_view window_label, std::string_view event, const EventPayload& payload) override;
};

}  // namespace parlen
