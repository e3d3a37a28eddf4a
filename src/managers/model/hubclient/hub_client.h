#pragma once
// The model-hub client: fetches one file of one model repository into the hub's local cache,
// which other hub tools share:
//   <root>/models--<org>--<name>/blobs/<etag>             the content
//   <root>/models--<org>--<name>/blobs/<etag>.lock        held while the blob is fetched; left on disk
//   <root>/models--<org>--<name>/blobs/<etag>.sync.part   the download: content, then an 8-byte
//                                                          little-endian count complete from offset 0
//   <root>/models--<org>--<name>/snapshots/<commit>/<file>  relative link to the blob
//   <root>/models--<org>--<name>/refs/<revision>          the commit, no line end
// The etag and commit come from the server, so they are used only as single plain path
// components; the file name and revision only as relative paths of plain components.
//
// Threads: one client serves one call at a time on the caller's thread; its parallel chunk
// requests share one libcurl multi session, and the progress hooks are called from that thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "src/managers/model/cancellation_token.h"
#include "src/managers/model/hubclient/hub_error.h"
#include "src/managers/model/hubclient/hub_progress.h"

namespace parlen {

inline constexpr const char* kDefaultHubEndpoint = "https://huggingface.co";

struct HubClientConfig {
  std::string endpoint = kDefaultHubEndpoint;
  std::filesystem::path cache_root;
  uint64_t chunk_size = 10'000'000;
  size_t max_streams = 4;
  std::chrono::milliseconds lock_retry_interval{1000};
  int lock_retries = 5;  // further tries after the first
};

using HubFetchResult = std::variant<std::filesystem::path, HubError>;

// What the file must be, when the caller knows it (the catalog lists every file's exact size
// and most files' SHA-256): the hub's ETag is a SHA-256 only for large files, and a proxy or a
// changed repository may answer with anything.
struct HubExpectedFile {
  uint64_t size = 0;
  std::optional<std::string> sha256;  // lowercase hexadecimal
};

class HubClient {
 public:
  static Result<std::unique_ptr<HubClient>> create(HubClientConfig config);

  // Fetches `filename` of model repository `repo_id` at `revision`; the result is the path of
  // the file's snapshot link. With `expected`, a file of another size is refused before any
  // data request and one of another digest after its download.
  HubFetchResult download(const std::string& repo_id, const std::string& revision,
                          const std::string& filename, HubProgress& progress, const CancellationToken& token,
                          const std::optional<HubExpectedFile>& expected = std::nullopt);

  // "{endpoint}/{repo}/resolve/{revision with / as %2F}/{filename}".
  std::string file_url(const std::string& repo_id, const std::string& revision,
                       const std::string& filename) const;

 private:
  explicit HubClient(HubClientConfig config) : config_(std::move(config)) {}
  HubClientConfig config_;
};

// The 8-byte little-endian trailer of a temporary file.
std::string encode_committed(uint64_t committed);
uint64_t decode_committed(const unsigned char bytes[8]);

}  // namespace parlen
