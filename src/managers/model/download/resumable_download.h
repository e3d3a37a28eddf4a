#pragma once
// Fetches one file over HTTP(S) into a partial file, continuing an earlier partial file with
// a byte-range request, comparing every size that is known, streaming the body to disk with a
// limit on how long the server may stay silent, and verifying the SHA-256 at the end. The
// final path is never touched: the caller renames or unpacks the partial file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/managers/model/cancellation_token.h"
#include "src/managers/model/download/partial_file.h"
#include "src/managers/model/download_progress.h"

namespace parlen {

struct DirectDownloadOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds response_limit{60000};  // request sent until response headers
  std::chrono::milliseconds stall_limit{60000};     // longest silence between body chunks
  std::chrono::milliseconds progress_interval = kProgressInterval;
  PartialFileOpener open_file = open_partial_file;
  // The most the file may hold when its exact size is not known: a server that advertises or
  // sends more is refused (and the partial file removed), so an endless body cannot fill the disk.
  std::optional<uint64_t> size_limit;
};

struct DirectDownloadOutcome {
  bool cancelled = false;  // false: the partial file is complete and verified
};

Result<DirectDownloadOutcome> download_url_resumable(std::optional<uint64_t> expected_size, AppHandle& app,
                                                     const std::string& model_id, const std::string& url,
                                                     const std::filesystem::path& partial_path,
                                                     const CancellationToken& token,
                                                     const std::optional<std::string>& expected_sha256,
                                                     const DirectDownloadOptions& options = {});

// The first byte position of a Content-Range value ("bytes 100-199/200" gives 100), or none.
std::optional<uint64_t> parse_content_range_start(std::string_view value);

// A duration in seconds as error texts show it: "60", or "0.25" for a shortened test limit.
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace parlen
