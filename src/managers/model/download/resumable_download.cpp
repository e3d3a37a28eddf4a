/*
 * Runs one download from start to end on the calling thread. The size of the partial file on disk
 * sets the offset, the response head confirms or resets it, and the rest of the function (open
 * mode, hasher, totals) is built on that settled value. The body then flows through a sink that
 * checks sizes, writes, tells the hasher and reports progress, while a loop pumps the session and
 * watches for cancellation and silence. Timeouts, cancellation and broken connections leave the
 * partial file for a later call to resume; an oversized one is removed.
 */
#include "src/managers/model/download/resumable_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "src/managers/model/download/http_transfer.h"
#include "src/managers/model/download/sha256_verify.h"
#include "src/managers/model/download/streaming_sha256.h"
#include "src/utils/log.h"

namespace parlen {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kLongestPoll{1000};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::optional<uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Time left for one pump, rounded up and kept within 0 to 1000 ms. With 0.4 ms left it gives 1 ms,
// where rounding down would give 0 and spin until the deadline; with 5 s left it gives 1000 ms, so
// the loops come back to their checks.
milliseconds until(SteadyTime deadline, SteadyTime now) {
  return std::clamp(std::chrono::ceil<milliseconds>(deadline - now), milliseconds(0), kLongestPoll);
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string seconds_text(milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000);
  return fmt::format("{}", static_cast<double>(duration.count()) / 1000.0);
}

std::optional<uint64_t> parse_content_range_start(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  value = trim(value);
  if (!value.starts_with("bytes")) return std::nullopt;
  value.remove_prefix(5);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  value = trim(value.substr(0, value.find('-')));
  // std::from_chars takes no leading plus sign, so one is removed here; a lone "+" becomes empty
  // and gives none.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t start = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  // The number must use up the whole text, so "10x" is refused, as is a value too large for 64
  // bits.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return start;
}

Result<DirectDownloadOutcome> download_url_resumable(std::optional<uint64_t> expected_size, AppHandle& app,
                                                     const std::string& model_id, const std::string& url,
                                                     const fs::path& partial_path,
                                                     const CancellationToken& token,
                                                     const std::optional<std::string>& expected_sha256,
                                                     const DirectDownloadOptions& options) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const DownloadEventCallback on_event = download_event_callback(app, model_id);
  // Called without an argument it has the file read from disk; with one it uses the digest
  // computed during the transfer.
  const auto verify = [&](std::optional<Result<std::string>> computed =
                              std::nullopt) -> Result<DirectDownloadOutcome> {
    if (auto st =
            verify_download_sha256(expected_sha256, model_id, partial_path, on_event, std::move(computed));
        !st.ok()) {
      return std::move(st).take_error();
    }
    return DirectDownloadOutcome{false};
  };

  // A missing or unreadable file counts as zero bytes, which means a fresh download.
  uint64_t offset = file_size_of(partial_path).value_or(0);
  if (options.size_limit && offset > *options.size_limit) {
    remove_quietly(partial_path);
    offset = 0;
  }
  if (expected_size) {
    // A file longer than the expected size cannot be a beginning of it, so nothing of it is worth
    // resuming.
    if (offset > *expected_size) {
      remove_quietly(partial_path);
      offset = 0;
    } else if (offset == *expected_size && *expected_size > 0) {
      LOG_INFO(kDownloadLogTarget, "Partial download of {} is already full-size; verifying", model_id);
      return verify();
    }
  }
  if (offset > 0) {
    LOG_INFO(kDownloadLogTarget, "Resuming download of {} from byte {}", model_id, offset);
  } else {
    LOG_INFO(kDownloadLogTarget, "Starting fresh download of {} from {}", model_id, url);
  }

  auto session = HttpSession::create();
  if (!session.ok()) return std::move(session).take_error();
  HttpRequest request{.url = url, .connect_timeout = options.connect_timeout};
  // An open-ended range: with 500 bytes on disk the header is "bytes=500-", everything from the
  // 501st byte on.
  if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  auto created = HttpTransfer::create(std::move(request));
  if (!created.ok()) return std::move(created).take_error();
  HttpTransfer& transfer = **created;
  if (auto st = (*session)->add(transfer); !st.ok()) return std::move(st).take_error();
  // Cancelling wakes the session, so the loops see the token without sitting out the current poll.
  // The callback holds a raw session pointer; `wake` is declared after `session` and so is
  // destroyed before it.
  const auto wake = token.on_cancel([s = session->get()] { s->wakeup(); });

  // Fixed once for the whole wait for headers, unlike the stall deadline below, which moves with
  // the data.
  const SteadyTime response_deadline = now() + options.response_limit;
  while (!transfer.head_ready()) {
    if (token.is_cancelled()) return DirectDownloadOutcome{true};
    if (transfer.done()) {
      if (!transfer.result().ok()) return make_error(transfer.result().error());
      return make_error(fmt::format("connection to {} closed before a response", url));
    }
    const SteadyTime t = now();
    if (t >= response_deadline) {
      return make_error(
          fmt::format("no response within {}s from {}", seconds_text(options.response_limit), url));
    }
    (*session)->pump(until(response_deadline, t));
  }

  const HttpResponseHead& head = transfer.head();
  if (offset > 0) {
    if (head.status == 416) {
      // With no known size, a 416 may just mean that the file is already complete: 500 bytes on
      // disk of a 500-byte object leave nothing to send. The digest decides, and a mismatch
      // deletes the file.
      if (!expected_size && expected_sha256) return verify();
      remove_quietly(partial_path);
      return make_error("server object ends before the expected size (HTTP 416)");
    }
    // A 200 answer to a range request carries the whole object from byte 0. Resetting the offset
    // makes the open below truncate and the hasher start afresh; appending would put a second
    // beginning after the old bytes.
    if (head.status == 200) {
      remove_quietly(partial_path);
      offset = 0;
    }
  }
  if (head.status < 200 || head.status > 299) {
    return make_error(fmt::format("server returned HTTP {}", http_status_text(head.status)));
  }
  if (offset > 0 && head.status == 206) {
    const std::string* range = head.header("content-range");
    const auto start = range ? parse_content_range_start(*range) : std::nullopt;
    // An empty optional also differs from the offset, so a 206 without a readable Content-Range is
    // refused. Appending bytes from another position would corrupt the file.
    if (start != offset) {
      remove_quietly(partial_path);
      return make_error(fmt::format("server returned Content-Range starting at {}, expected {}",
                                    start ? fmt::format("Some({})", *start) : std::string("None"), offset));
    }
  }
  // Content-Length of a resumed response counts the remaining bytes, so the offset is added: 400
  // on disk and 600 advertised match an expected 1000.
  if (expected_size && head.content_length && offset + *head.content_length != *expected_size) {
    return make_error(fmt::format("server advertises {} bytes, expected {}", offset + *head.content_length,
                                  *expected_size));
  }
  if (options.size_limit && head.content_length && offset + *head.content_length > *options.size_limit) {
    remove_quietly(partial_path);
    return make_error(fmt::format("server advertises {} bytes, more than the {} bytes allowed for {}",
                                  offset + *head.content_length, *options.size_limit, model_id));
  }
  // The advertised length stands in for a missing expected size, so the overflow and final size
  // checks still have a figure to compare with.
  std::optional<uint64_t> total = expected_size;
  if (!total && head.content_length) total = offset + *head.content_length;

  // Must come after the status checks, since a 200 answer may have set the offset back to 0 and
  // with it the choice to truncate.
  auto opened = options.open_file(partial_path, offset == 0);
  if (!opened.ok()) return std::move(opened).take_error();
  std::unique_ptr<PartialFileWriter> file = std::move(*opened);

  // Hashing alongside the transfer keeps verification from adding a second pass over the file.
  std::optional<StreamingSha256> hasher;
  // Started after the file is opened, because the hashing thread opens the same path for reading
  // and needs it to exist with its stale content already truncated.
  if (expected_sha256) hasher.emplace(partial_path, offset);

  uint64_t downloaded = offset;
  const auto report = [&](uint64_t value) {
    on_event({DownloadEvent::Kind::Progress, make_download_progress(model_id, value, total.value_or(0))});
  };
  report(downloaded);
  SteadyTime last_report = now();

  // Set by the body sink, which cannot return an error through libcurl.
  std::optional<std::string> sink_error;
  bool overflowed = false;
  transfer.accept_body([&](std::string_view chunk) {
    // Checked before writing, so the file does not grow past the total: at 990 of 1000 bytes a
    // 20-byte chunk is refused whole.
    if (total && downloaded + chunk.size() > *total) {
      overflowed = true;
      sink_error = fmt::format("server sent more than the expected {} bytes", *total);
      return false;
    }
    if (options.size_limit && downloaded + chunk.size() > *options.size_limit) {
      overflowed = true;
      sink_error =
          fmt::format("server sent more than the {} bytes allowed for {}", *options.size_limit, model_id);
      return false;
    }
    if (auto st = file->write(chunk); !st.ok()) {
      sink_error = st.error();
      return false;
    }
    // Announced after the write has succeeded, since the hasher reads these bytes back from the
    // file and would hit its end otherwise.
    if (hasher) hasher->advance(chunk.size());
    downloaded += chunk.size();
    const SteadyTime t = now();
    if (t - last_report >= options.progress_interval) {
      report(downloaded);
      last_report = t;
    }
    return true;
  });

  while (!transfer.done() && !sink_error) {
    if (token.is_cancelled()) return DirectDownloadOutcome{true};
    // Counted from the latest data on each pass, so a slow but steady transfer may run for hours;
    // silence is limited, not total time.
    const SteadyTime stall_deadline = transfer.last_data() + options.stall_limit;
    const SteadyTime t = now();
    if (t >= stall_deadline) {
      return make_error(fmt::format("transfer stalled: no data for {}s", seconds_text(options.stall_limit)));
    }
    (*session)->pump(until(stall_deadline, t));
  }
  // Closes the file before it is measured, verified or removed.
  file.reset();
  if (sink_error) {
    // Too many bytes mean the content cannot be right, so the file goes. After a failed write,
    // such as a full disk, it stays and can be resumed.
    if (overflowed) remove_quietly(partial_path);
    return make_error(*sink_error);
  }
  if (!transfer.result().ok()) return make_error(transfer.result().error());
  // The sink limits how often it reports, so the last chunk may have gone unreported; this sends
  // the final count.
  report(downloaded);

  if (total) {
    std::error_code ec;
    const uint64_t on_disk = fs::file_size(partial_path, ec);
    if (ec) return make_error(os_error_text(ec.value()));
    if (on_disk != *total) {
      remove_quietly(partial_path);
      return make_error(fmt::format("download incomplete: expected {} bytes, got {}", *total, on_disk));
    }
  }
  // Earlier returns skip finish(), and destroying the hasher then abandons the hash.
  if (hasher) return verify(hasher->finish());
  return verify();
}

}  // namespace parlen
