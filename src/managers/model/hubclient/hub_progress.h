#pragma once
// The progress hooks the model-hub client calls while it fetches one file. Implementations
// must be safe to call from several threads at once and never fail towards the client.

#include <cstdint>
#include <string_view>

namespace parlen {

class HubProgress {
 public:
  virtual ~HubProgress() = default;
  // Once per file, when its size is known and before any data is requested.
  virtual void init(uint64_t total_size, std::string_view filename) = 0;
  // First the offset a resumed download starts from (0 for a fresh one), then every piece.
  virtual void update(uint64_t bytes) = 0;
  // Once the file is complete; not after a failure or a cancellation.
  virtual void finish() = 0;
};

}  // namespace parlen
