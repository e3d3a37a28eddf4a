#pragma once
// What the language-model requests share: an HTTP client over libcurl with the fixed default
// headers and the provider's authentication, the one text format of a failed request, and
// the redaction of addresses before they reach a log line or an error text.
//
// Requests verify TLS certificates, follow redirects only within the origin they were sent to
// (another scheme, host or port would receive the key headers and the posted transcript), give
// up after the time-outs below, stop reading a body past 8 MiB, and are abandoned within about
// 25 ms of a cancel check turning true. A client is built per request and never shared between
// threads.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parlen::llm {

// True once the caller no longer wants the answer.
using CancelCheck = std::function<bool()>;

// One failed request, described by the kinds that apply to it (in the order they are
// printed), the address it was for, its own description and the chain of its causes.
struct RequestFailure {
  bool builder = false;
  bool connect = false;
  bool request = false;
  bool redirect = false;
  bool timeout = false;
  bool status = false;
  bool body = false;
  bool decode = false;
  bool upgrade = false;
  bool cancelled = false;
  std::optional<std::string> url;
  std::string description;
  std::vector<std::string> causes;
};

// "{context} (kind: {labels}[, url: {redacted}]){cause}"; logged at error level.
std::string format_request_error(std::string_view context, const RequestFailure& failure);

// The absolute address without user name, password, query and fragment; "<invalid URL>" for
// anything that does not parse as one.
std::string redact_url(std::string_view url);

struct HttpResponse {
  long status = 0;
  std::string status_text;  // "400 Bad Request"
  std::string version;      // "HTTP/1.1"
  std::string url;          // the address that answered, after redirects
  std::string content_type;
  std::string body;
  // Set when the connection failed while the body was being read, or the body outgrew the
  // client's bound ("response too large"; the body is then empty).
  std::optional<RequestFailure> body_failure;

  bool success() const { return status >= 200 && status <= 299; }
  // The body decoded with the content type's character set (UTF-8 when none is declared),
  // undecodable bytes replaced.
  std::string body_text() const;
  // What an error text quotes of a failed response: body_text(), or, when the body could not
  // be read, the failure under `read_failure_context`.
  std::string error_body_text(std::string_view read_failure_context) const;
};

// Time-outs of every provider request; process-wide so tests can shorten them.
struct HttpTimeouts {
  std::chrono::milliseconds connect{15'000};
  // A transfer that moves no byte for this long fails as timed out.
  std::chrono::milliseconds stall{60'000};
  std::chrono::milliseconds total{300'000};
};
HttpTimeouts& llm_http_timeouts();

class LlmHttpClient {
 public:
  // `body` is sent as the request body (POST); without one the request is a GET.
  Result<HttpResponse, RequestFailure> send(const std::string& url, const std::string* body,
                                            const CancelCheck& cancelled = {}) const;
  const std::vector<std::string>& headers() const { return headers_; }

 private:
  friend Result<LlmHttpClient> build_llm_http_client(std::string_view provider_id, std::string_view api_key);
  std::vector<std::string> headers_;
};

// The client with Content-Type, Referer, User-Agent and X-Title, plus "x-api-key" and
// "anthropic-version" for Anthropic or a bearer Authorization for the others when the key is
// not empty. A key holding a byte that a header value cannot carry is refused.
Result<LlmHttpClient> build_llm_http_client(std::string_view provider_id, std::string_view api_key);

// The product's web-site address, sent as Referer and inside the User-Agent.
inline constexpr std::string_view kProductSite = "https://parlen.app";

}  // namespace parlen::llm
