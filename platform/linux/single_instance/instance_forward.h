#pragma once
// A later start's hand-over on its own, for a program that must load no more than this before
// it knows whether an instance runs: the transports of claim_or_forward (single_instance_linux.h),
// the session bus where there is one, else the instance socket, without claiming anything when
// no instance answers.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace parlen::platform::single_instance {

// Hands `arguments` (program path first) to the running instance and returns its answer (the
// later start's exit status); none when no instance runs or it went away before it answered; an
// error when one runs but did not take the request (it did not answer in time, say), which a
// start of this process's own would send a second time.
Result<std::optional<int>> forward_to_running_instance(const std::string& app_id,
                                                       const std::vector<std::string>& arguments);

// Where the socket lives for this user.
Result<std::filesystem::path> instance_socket_path(const std::string& app_id);

}  // namespace parlen::platform::single_instance
