#pragma once
// Single instance on Linux. With a session bus the claim is a GApplication name on it (the
// bus admits only its own user). Without one it is a Unix socket in a folder only the user
// can enter ($XDG_RUNTIME_DIR, else <cache folder>/<app id>/instance, mode 0700), and the
// running instance accepts a connection only from a peer of its own user id, and only a
// request sent whole within a few seconds; clients are read concurrently.
//
// The running instance calls the handler on the GLib main context (bus) or on the socket's
// listener thread (socket).

#include <sys/types.h>
#include <filesystem>
#include <optional>

#include "platform/linux/single_instance/instance_forward.h"
#include "platform/single_instance/single_instance.h"

namespace parlen::platform::single_instance {

// Claims the instance or forwards `arguments` to the instance that holds it.
Result<ClaimOutcome> claim_or_forward(const std::string& app_id, const std::vector<std::string>& arguments,
                                      SecondStartHandler handler);

// The socket transport on its own, for runs without a session bus. `accepted_uid` is the
// user whose connections count (the process's own by default).
Result<ClaimOutcome> claim_or_forward_socket(const std::filesystem::path& socket_path,
                                             const std::vector<std::string>& arguments,
                                             SecondStartHandler handler,
                                             std::optional<uid_t> accepted_uid = std::nullopt);

}  // namespace parlen::platform::single_instance
