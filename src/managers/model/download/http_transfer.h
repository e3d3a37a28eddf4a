#pragma once
// HTTP requests for model downloads over libcurl's multi interface. A session drives any
// number of transfers from the one thread that calls pump(); a cancellation listener or
// another thread may call wakeup() to end a wait at once.
//
// A transfer stops before its body until the caller has looked at the response head and
// called accept_body(), so nothing of a response it refuses reaches its sink. Redirects are
// followed here, not by libcurl, so the policy below is applied to every hop: never from
// https to http, and for SameOrigin only to the same scheme, host and port (another target's
// 3xx answer is then the response). TLS peers and host names are always verified.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace parlen {

using SteadyClock = std::chrono::steady_clock;

enum class RedirectPolicy { Any, SameOrigin };

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as "name: value"
  RedirectPolicy redirects = RedirectPolicy::Any;
  int max_redirects = 10;
  std::chrono::milliseconds connect_timeout{15000};
};

struct HttpResponseHead {
  long status = 0;
  std::string url;                                           // the address that answered, after redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::optional<uint64_t> content_length;
  // The first value of a header (name in lower case), or null.
  const std::string* header(std::string_view name) const;
};

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string http_status_text(long status);

// Where a redirect from `from` to `location` leads, or an error naming why it is refused.
// `location` may be relative. An empty result means "do not follow" (SameOrigin and another
// origin): the 3xx answer stands as the response.
Result<std::string> resolve_redirect(const std::string& from, const std::string& location,
                                     RedirectPolicy policy);

class HttpSession;

class HttpTransfer {
 public:
  // Receives body bytes once accepted; false aborts the transfer (the caller keeps its reason).
  using BodySink = std::function<bool(std::string_view)>;

  static Result<std::unique_ptr<HttpTransfer>> create(HttpRequest request);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  bool head_ready() const { return head_ready_; }
  const HttpResponseHead& head() const { return head_; }
  // Lets the body flow into `sink`. Call once, after head_ready(), from the pumping thread.
  void accept_body(BodySink sink);

  bool done() const { return done_; }
  // After done(): success, or the transport's (or the redirect policy's) error text.
  const Status& result() const { return result_; }
  // When body bytes last arrived (the acceptance counts as arrival).
  SteadyClock::time_point last_data() const { return last_data_; }

 private:
  friend class HttpSession;
  struct Curl;
  explicit HttpTransfer(HttpRequest request);
  Status configure();
  void on_finished(int curl_code);
  static size_t header_callback(char* data, size_t size, size_t count, void* self);
  static size_t write_callback(char* data, size_t size, size_t count, void* self);

  HttpRequest request_;
  std::unique_ptr<Curl> curl_;
  HttpSession* session_ = nullptr;
  std::string current_url_;
  int redirects_ = 0;
  std::optional<std::string> redirect_to_;  // set when this answer is a hop to follow
  std::optional<std::string> failure_;      // why a callback stopped the transfer
  HttpResponseHead head_;
  bool head_ready_ = false;
  bool accepted_ = false;
  bool paused_ = false;
  bool done_ = false;
  Status result_;
  BodySink sink_;
  SteadyClock::time_point last_data_ = SteadyClock::now();
  char error_buffer_[256] = {};
};

class HttpSession {
 public:
  static Result<std::unique_ptr<HttpSession>> create();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  Status add(HttpTransfer& transfer);
  void remove(HttpTransfer& transfer);
  // Moves every transfer on, waiting at most `max_wait` for the network or a wakeup.
  void pump(std::chrono::milliseconds max_wait);
  // Ends a pump's wait early; safe from any thread.
  void wakeup();

 private:
  friend class HttpTransfer;
  HttpSession() = default;
  void collect_finished();
  void* multi_ = nullptr;
  std::vector<HttpTransfer*> transfers_;
};

}  // namespace parlen
