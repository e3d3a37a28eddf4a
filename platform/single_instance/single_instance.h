#pragma once
// One running instance per user: the first start keeps the claim and receives the arguments
// of every later start; a later start hands its arguments over and ends with the status the
// running instance answers.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace parlen::platform::single_instance {

// A later start's arguments (program path first) and working directory.
using SecondStartHandler =
    std::function<void(const std::vector<std::string>& arguments, const std::string& working_directory)>;

// Held by the running instance for the life of the process; dropping it gives the claim up.
class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
};

struct ClaimOutcome {
  std::unique_ptr<InstanceClaim> claim;  // set: this process is the running instance
  int forwarded_exit_status = 0;         // otherwise: what the running instance answered
};

}  // namespace parlen::platform::single_instance
