/*
 * Runs one HTTP request to its end on the caller's thread and gathers the body in a string. Each
 * round asks for a cancel, pumps the session, handles the head once when it is there, and then
 * checks for a stall. The body arrives through a sink that runs inside pump() or accept_body(), so
 * it cannot return an error itself and leaves it in a local for after the loop.
 */
#include "src/managers/model/download/http_fetch.h"

#include <fmt/format.h>

#include <memory>

#include "src/utils/duration_text.h"

namespace parlen {
namespace {

FetchError failure(FetchError::Kind kind, std::string text) {
  return FetchError{kind, std::move(text)};
}

// Keeps the transfer on the session only while the fetch runs.
struct Enrolment {
  // Declared after the transfer in the function below, so it is destroyed first and remove() still
  // gets a live object.
  HttpSession& session;
  HttpTransfer& transfer;
  ~Enrolment() { session.remove(transfer); }
};

}  // namespace

Result<FetchedResponse, FetchError> fetch_into_memory(HttpSession& session, HttpRequest request,
                                                      const MemoryFetchLimits& limits,
                                                      const MemoryFetchHooks& hooks) {
  // Copied because the request is moved away on the next line, while the error texts still need
  // the address.
  const std::string url = request.url;
  auto created = HttpTransfer::create(std::move(request));
  if (!created) return failure(FetchError::Kind::Transport, created.error());
  std::unique_ptr<HttpTransfer> transfer = std::move(created).value();
  if (Status added = session.add(*transfer); !added)
    return failure(FetchError::Kind::Transport, added.error());
  Enrolment enrolment{session, *transfer};

  const auto too_large = [&] { return fmt::format("{} is larger than {} bytes", url, limits.max_bytes); };
  FetchedResponse response;
  std::optional<FetchError> refused;
  bool accepted = false;
  while (!transfer->done()) {
    if (hooks.cancelled && hooks.cancelled())
      return failure(FetchError::Kind::Cancelled, fmt::format("the request to {} was cancelled", url));
    session.pump(limits.poll);
    // head_ready() stays true for the rest of the transfer, so the flag keeps the hooks and
    // accept_body() to a single run.
    if (transfer->head_ready() && !accepted) {
      accepted = true;
      response.head = transfer->head();
      if (hooks.check_head) {
        if (Status checked = hooks.check_head(response.head); !checked)
          return failure(FetchError::Kind::Refused, checked.error());
      }
      const auto& announced = response.head.content_length;
      if (!limits.discard_body && announced && *announced > limits.max_bytes)
        return failure(FetchError::Kind::TooLarge, too_large());
      if (hooks.on_accepted) hooks.on_accepted(response.head);
      transfer->accept_body([&](std::string_view piece) {
        if (!limits.discard_body) {
          // Catches a body whose length was not announced. With a cap of 100 and 90 bytes held, a
          // piece of 10 fits and one of 11 ends the transfer.
          if (response.body.size() + piece.size() > limits.max_bytes) {
            refused = failure(FetchError::Kind::TooLarge, too_large());
            return false;
          }
          response.body.append(piece);
        }
        if (hooks.on_chunk) hooks.on_chunk(piece.size());
        return true;
      });
    }
    // The clock starts when the transfer is created, so a long wait for the head counts as a stall
    // too.
    if (limits.stall && !transfer->done() && SteadyClock::now() - transfer->last_data() > *limits.stall) {
      return failure(FetchError::Kind::Stalled,
                     fmt::format("{} sent nothing for {}", url, debug_duration(*limits.stall)));
    }
  }
  // Tested before result(), which after an aborted sink holds only the transport's general write
  // error.
  if (refused) return *refused;
  if (!transfer->result()) return failure(FetchError::Kind::Transport, transfer->result().error());
  if (!accepted) return failure(FetchError::Kind::Transport, fmt::format("{} gave no answer", url));
  return response;
}

}  // namespace parlen
