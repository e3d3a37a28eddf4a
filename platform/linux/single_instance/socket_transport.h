#pragma once
// The socket transport's two ends share these: a later start sends its arguments as one JSON
// document {"args": [...], "cwd": "..."} and reads back the running instance's exit status as
// text.

#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parlen::platform::single_instance {

inline constexpr size_t kMaxMessage = 64 * 1024;

Result<sockaddr_un> socket_address(const std::filesystem::path& path);
// Writes all of `data`; a peer that hung up ends the write, never the process.
void write_all(int fd, std::string_view data);
// Sends the arguments to a running instance; none when nobody listens on the socket.
std::optional<int> forward_over_socket(const sockaddr_un& address, const std::vector<std::string>& arguments);

}  // namespace parlen::platform::single_instance
