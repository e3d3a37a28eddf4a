#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for download tests: one request per connection, each
// answered by the test's handler, with knobs for the faults a download must survive (a late
// head, a stall, a cut connection, a body longer or shorter than announced).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlen::testing {

struct TestRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> header_names;       // as sent, in order
  std::string body;                            // the Content-Length bytes after the head
  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct TestResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Instead of `body`: a byte range of a file, sent with sendfile (for large bodies).
  std::optional<std::filesystem::path> body_file;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
  // The Content-Length sent; the body's real length by default, none for a close-delimited body.
  std::optional<uint64_t> content_length_override;
  bool send_content_length = true;
  std::chrono::milliseconds head_delay{0};  // silence before the head
  std::optional<uint64_t> stall_after;      // body bytes sent before going silent until shutdown
  std::optional<uint64_t> cut_after;        // body bytes sent before closing the connection
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class TestHttpServer {
 public:
  explicit TestHttpServer(TestHandler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<TestRequest> requests() const;
  // Ends every stall now (stalled connections close); the server keeps serving.
  void release_stalls();
  // Waits until every accepted connection has been answered, then counts the bodies that the
  // client closed the connection on before they were sent whole.
  size_t bodies_cut_by_client() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// The answer of a plain file server to `request` for `content`: 200 with the whole body, 206
// for "bytes=a-" and "bytes=a-b", 416 when the range starts at or past the end.
TestResponse serve_bytes(const TestRequest& request, const std::string& content);
// The same for a file on disk, sent from the file.
TestResponse serve_file(const TestRequest& request, const std::filesystem::path& file);

}  // namespace parlen::testing
