#pragma once
// A cancellation token shared between the download that watches it and the command that
// triggers it. Copies share one flag.

#include <atomic>
#include <memory>

namespace parlen {

class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace parlen
