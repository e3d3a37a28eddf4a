#pragma once
// A model hub on 127.0.0.1 for one repository file: answers the metadata probe and the ranged
// data requests of "/{repo}/resolve/{revision}/{file}", with switches for the ways real hubs
// and proxies differ or fail.

#include <openssl/evp.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tests/src/managers/model/download/test_http_server.h"

namespace parlen::testing {

inline constexpr const char* kHubCommit = "0123456789abcdef0123456789abcdef01234567";

// The git blob id of `content`, as a hub gives it in the ETag of a file kept in git.
inline std::string git_blob_id(const std::string& content) {
  const std::string object = "blob " + std::to_string(content.size()) + std::string(1, '\0') + content;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(object.data(), object.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

struct FakeHub {
  std::string content;
  std::string etag;  // sent as it stands; empty: the content's git blob id, quoted
  bool send_linked_size = true;
  bool send_commit = true;
  std::string linked_size_override;  // sent instead of the real size when not empty
  int fail_status = 0;               // every request answered with this status when not 0
  std::optional<uint64_t> stall_data_after;
  bool stall_probe = false;  // the metadata probe's head is sent, its body never
  std::atomic<int> metadata_requests = 0;
  std::atomic<int> data_requests = 0;
  std::mutex mutex;  // guards data_ranges
  std::vector<std::string> data_ranges;

  TestResponse answer(const TestRequest& request) {
    TestResponse response;
    if (fail_status) {
      response.status = fail_status;
      return response;
    }
    const std::string* range = request.header("range");
    // The client's probe; tests keep files longer than one chunk byte so no data request
    // asks for the same range.
    const bool metadata = range && *range == "bytes=0-0";
    response = serve_bytes(request, content);
    if (metadata) {
      ++metadata_requests;
      if (stall_probe) response.stall_after = 0;
      response.headers.emplace_back("ETag", etag.empty() ? "\"" + git_blob_id(content) + "\"" : etag);
      if (send_commit) response.headers.emplace_back("X-Repo-Commit", kHubCommit);
      if (send_linked_size) {
        response.headers.emplace_back("X-Linked-Size", linked_size_override.empty()
                                                           ? std::to_string(content.size())
                                                           : linked_size_override);
      }
      return response;
    }
    ++data_requests;
    {
      std::lock_guard lock(mutex);
      data_ranges.push_back(range ? *range : "");
    }
    if (stall_data_after) response.stall_after = stall_data_after;
    return response;
  }
};

}  // namespace parlen::testing
