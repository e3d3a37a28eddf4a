#pragma once
// One request whose answer is collected in memory: a session is pumped until the transfer ends,
// bounded by a byte cap, a stall limit and the caller's cancel check. For small answers (update
// manifests, hub probes, a package that is verified whole before use); files go through
// HttpTransfer with a file sink instead.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "src/managers/model/download/http_transfer.h"

namespace parlen {

struct MemoryFetchLimits {
  // Body bytes kept at most; a longer body, announced or received, is refused.
  uint64_t max_bytes = 0;
  // The body is read and dropped (only the head matters); `max_bytes` does not apply then.
  bool discard_body = false;
  // Given up when no body byte arrived for this long; none: only the cancel check ends a wait.
  std::optional<std::chrono::milliseconds> stall;
  // The longest wait of one pump, which bounds how late a cancel is seen.
  std::chrono::milliseconds poll{200};
};

struct MemoryFetchHooks {
  std::function<bool()> cancelled;
  // Sees the head before any body byte; an error refuses the response.
  std::function<Status(const HttpResponseHead&)> check_head;
  // The head passed the check and the size cap: the body follows.
  std::function<void(const HttpResponseHead&)> on_accepted;
  std::function<void(uint64_t bytes)> on_chunk;
};

struct FetchedResponse {
  HttpResponseHead head;
  std::string body;
};

struct FetchError {
  enum class Kind { Cancelled, Refused, TooLarge, Stalled, Transport };
  Kind kind = Kind::Transport;
  std::string text;  // names the address and what went wrong
};

// Adds the transfer to `session`, drives it to its end and removes it again on every way out.
Result<FetchedResponse, FetchError> fetch_into_memory(HttpSession& session, HttpRequest request,
                                                      const MemoryFetchLimits& limits,
                                                      const MemoryFetchHooks& hooks = {});

}  // namespace parlen
