/*
 * Performs blocking HTTP requests through libcurl and reports each as a response or as a failure
 * record whose flags name the stage that broke. A client is first built with its header lines,
 * then send checks the address, configures an easy handle and drives it through a multi handle so
 * that it can look at the cancel check between steps. Meanwhile the two callbacks fill one
 * TransferState, which send reads once the transfer is over. A failure before the headers are
 * complete is returned as an error; a later one travels inside the response, so the status is
 * kept. Addresses are redacted when failures are formatted.
 */
#include "src/llm_client/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "src/utils/log.h"
#include "src/utils/log_service.h"

namespace parlen::llm {

namespace {

constexpr const char* kTarget = "parlen_app_lib::llm_client";
constexpr size_t kMaxCauses = 16;
// How often a pending transfer looks at its cancel check.
constexpr int kCancelPollMs = 25;
// A chat completion or a model list is a few kilobytes; anything near this is a server gone
// wrong, and holding it whole would let one reply take the machine's memory.
constexpr size_t kMaxResponseBody = size_t{8} << 20;

void init_curl_once() {
  static std::once_flag once;
  // curl's global setup has to come before its other calls; call_once makes threads that arrive
  // together wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlListDeleter>;

// The multi handle with its one easy handle attached; detaches before cleaning up.
class MultiTransfer {
 public:
  // When curl_multi_init fails, multi_ stays null and the destructor does nothing, so users must
  // test get() first.
  explicit MultiTransfer(CURL* easy) : multi_(curl_multi_init()), easy_(easy) {
    if (multi_) curl_multi_add_handle(multi_, easy_);
  }
  ~MultiTransfer() {
    if (!multi_) return;
    // Detaching comes before the multi cleanup, as curl requires. The easy handle is not freed
    // here: it belongs to the caller and must outlive this object.
    curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  // A copy would detach and clean up the same handles twice.
  MultiTransfer(const MultiTransfer&) = delete;
  MultiTransfer& operator=(const MultiTransfer&) = delete;
  CURLM* get() const { return multi_; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

bool header_value_allowed(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Refuses control characters except tab (9), and also DEL. Line breaks (10 and 13) are among
    // them, as they would end the header line early; bytes from 128 up pass.
    return c <= 8 || (c >= 10 && c <= 31) || c == 127;
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view canonical_reason(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Empty for a code not listed; send then puts a placeholder in its place.
      return "";
  }
}

std::string version_text(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3.0";
    default:
      // Also covers the case where curl reports no version.
      return "HTTP/1.1";
  }
}

// Scheme, host and port, lower case, the port filled in from the scheme when not written.
std::optional<std::string> origin_of(CURLU* handle) {
  std::string parts[3];
  const std::pair<CURLUPart, unsigned int> wanted[3] = {
      {CURLUPART_SCHEME, 0u}, {CURLUPART_HOST, 0u}, {CURLUPART_PORT, CURLU_DEFAULT_PORT}};
  // An absent port is filled in by curl from the scheme: scheme HTTPS, host Api and no port become
  // https, api and 443. If one of the three parts can't be had, there is no origin.
  for (size_t i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(handle, wanted[i].first, &part, wanted[i].second) != CURLUE_OK || !part)
      return std::nullopt;
    parts[i] = lower(part);
    // curl allocated the string for the caller, so it is released once the lowered copy exists.
    curl_free(part);
  }
  return fmt::format("{}://{}:{}", parts[0], parts[1], parts[2]);
}

std::optional<std::string> origin_of(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  return origin_of(handle.get());
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made only of blanks gives an empty view; without this test the length below would be
  // computed from npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Shared by send and both callbacks through a raw pointer. It lives on send's stack, which works
// because send does not return before the transfer has ended or been detached.
struct TransferState {
  CURL* easy = nullptr;
  std::string origin;  // where the request was sent; keys and bodies go nowhere else
  std::string body;
  // Belongs to the latest header block only; on_header resets it at each status line.
  long status = 0;
  bool headers_done = false;
  bool too_large = false;
  bool cross_origin_redirect = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  // Tested before appending, so the buffer never exceeds 8388608 bytes; a body of exactly that
  // size is still accepted.
  if (state->body.size() + size * count > kMaxResponseBody) {
    // Returning short ends the transfer; the connection is closed without reading on.
    state->too_large = true;
    state->body.clear();
    // clear alone keeps the capacity, so this asks for the memory back as well.
    state->body.shrink_to_fit();
    return 0;
  }
  state->body.append(data, size * count);
  return size * count;
}

// The address a redirect answer points to sends the key headers and the posted body along,
// so it is followed only when it stays with the origin the request was made to.
bool redirect_stays_home(const TransferState& state, std::string_view location) {
  char* current = nullptr;
  // The address of the current hop, not of the first request. The string belongs to curl and must
  // not be freed here.
  curl_easy_getinfo(state.easy, CURLINFO_EFFECTIVE_URL, &current);
  UrlHandle handle(curl_url());
  if (!handle || !current || curl_url_set(handle.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return false;
  const std::string target(location);
  // Set on a handle holding the current address, a relative target is resolved against it.
  if (curl_url_set(handle.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  // An empty optional equals no string, so a target without a readable origin counts as foreign.
  // Moving from http to https on the same host is foreign too, since both scheme and port differ.
  return origin_of(handle.get()) == state.origin;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  // curl passes one header line at a time, line end included and not NUL-terminated, hence the
  // view with an explicit length.
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer) begins.
    state->headers_done = false;
    // Stays 0 when the status line has no space, and the location test below then can't match.
    // From "HTTP/1.1 302 Found" the three characters after the space give 302.
    state->status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos)
      state->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line closes the header block. send relies on this flag to tell a broken body from
    // a request that got no answer.
    state->headers_done = true;
  } else if (state->status >= 300 && state->status <= 399 && lower(line.substr(0, 9)) == "location:") {
    // Nine is the length of "location:". The check runs while the header is being read, before
    // curl can follow it.
    if (!redirect_stays_home(*state, trim_blanks(line.substr(9)))) {
      state->cross_origin_redirect = true;
      return 0;
    }
  }
  // Returning the full count tells curl to go on; any other count ends the transfer.
  return size * count;
}

RequestFailure curl_failure(CURLcode code, const char* detail, CURL* easy, const std::string& url) {
  RequestFailure failure;
  failure.url = url;
  failure.description = "error sending request";
  failure.causes.push_back(curl_easy_strerror(code));
  // The error buffer often repeats the general message, so it is added only when it is filled and
  // differs.
  if (detail && *detail && failure.causes.back() != detail) failure.causes.emplace_back(detail);
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  char* redirect_url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect_url);
  switch (code) {
    // Failures while reaching the server carry both flags and so read "connect, request".
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      failure.connect = true;
      failure.request = true;
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      double connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &connected);
      // curl reports a connect time of zero when no connection was made, which separates a timeout
      // while connecting from one while waiting for the answer.
      failure.connect = connected <= 0;
      failure.request = true;
      failure.timeout = true;
      break;
    }
    case CURLE_TOO_MANY_REDIRECTS:
      failure.redirect = true;
      break;
    // The same code covers a bad first address and a redirect to a scheme that is not allowed; a
    // followed or pending redirect tells them apart.
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (redirects > 0 || redirect_url) {
        failure.redirect = true;
      } else {
        failure.builder = true;
      }
      break;
    default:
      failure.request = true;
      break;
  }
  return failure;
}

// Only http and https are requested; anything else is refused before a byte is sent.
std::optional<RequestFailure> check_address(const std::string& url) {
  RequestFailure failure;
  failure.builder = true;
  failure.description = "builder error";
  UrlHandle handle(curl_url());
  if (!handle) {
    failure.causes.emplace_back("out of memory");
    return failure;
  }
  // The flag lets unknown schemes parse, so they reach the scheme test below and get its message,
  // not curl's parse error.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    failure.causes.emplace_back(curl_url_strerror(rc));
    return failure;
  }
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    failure.causes.emplace_back("URL has no scheme");
    return failure;
  }
  const std::string scheme_text = lower(scheme);
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    // The address is attached on this path alone; the failures above are reported without one.
    failure.url = url;
    failure.causes.emplace_back("URL scheme is not allowed");
    return failure;
  }
  // An empty result means the address may be requested.
  return std::nullopt;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Latin-1 byte values equal their code points, so two bytes are enough from 0x80 up: 0xE9
      // gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// Hands out the shared settings for reading and changing. send copies them when it starts, so a
// change reaches later requests only. There is no lock, so set them before requests run.
HttpTimeouts& llm_http_timeouts() {
  static HttpTimeouts timeouts;
  return timeouts;
}

// Besides building the text this writes an error line to the log, so call it once per failure. The
// labels follow the fixed order below, as in "HTTP request failed (kind: request, timeout, url:
// ...): caused by: A -> B".
std::string format_request_error(std::string_view context, const RequestFailure& failure) {
  std::vector<std::string_view> labels;
  if (failure.builder) labels.push_back("builder");
  if (failure.connect) labels.push_back("connect");
  if (failure.request) labels.push_back("request");
  if (failure.redirect) labels.push_back("redirect");
  if (failure.timeout) labels.push_back("timeout");
  if (failure.status) labels.push_back("status");
  if (failure.body) labels.push_back("body");
  if (failure.decode) labels.push_back("decode");
  if (failure.upgrade) labels.push_back("upgrade");
  std::string kinds = labels.empty() ? "unknown" : fmt::format("{}", fmt::join(labels, ", "));
  std::string address = failure.url ? fmt::format(", url: {}", redact_url(*failure.url)) : "";
  std::string cause;
  // Causes are preferred to the description, except for decode failures. A failure with an address
  // but no causes gets no tail at all.
  if (!failure.decode && !failure.causes.empty()) {
    const size_t n = std::min(failure.causes.size(), kMaxCauses);
    cause = fmt::format(": caused by: {}", fmt::join(failure.causes.begin(),
                                                     failure.causes.begin() + static_cast<long>(n), " -> "));
  } else if (!failure.url) {
    cause = fmt::format(": {}", failure.description);
  }
  std::string text = fmt::format("{} (kind: {}{}){}", context, kinds, address, cause);
  LOG_ERROR(kTarget, "{}", text);
  return text;
}

// Takes the address apart and rebuilds it without login, options, query and fragment:
// "u:p@host/v1?k=x#f" keeps only host and path after its scheme. Text that can't be parsed is
// replaced whole, since nobody can tell which part of it is private.
std::string redact_url(std::string_view url) {
  init_curl_once();
  UrlHandle handle(curl_url());
  if (!handle) return "<invalid URL>";
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "<invalid URL>";
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(handle.get(), part, nullptr, 0);
  char* out = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return "<invalid URL>";
  std::string redacted(out);
  curl_free(out);
  return redacted;
}

std::string HttpResponse::body_text() const {
  const std::string type = lower(content_type);
  const auto at = type.find("charset=");
  if (at != std::string::npos) {
    // Eight is the length of "charset=". The name runs to the next semicolon or blank and loses
    // its quotes, so charset="ISO-8859-1" compares as iso-8859-1.
    std::string charset = type.substr(at + 8);
    charset = charset.substr(0, charset.find_first_of("; "));
    std::erase(charset, '"');
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252")
      return latin1_to_utf8(body);
  }
  // Without a charset, or with one not listed above, the body is read as UTF-8.
  return utf8_lossy(body);
}

std::string HttpResponse::error_body_text(std::string_view read_failure_context) const {
  // After a broken transfer the body may be partial, so the read failure is reported in its place.
  return body_failure ? format_request_error(read_failure_context, *body_failure) : body_text();
}

Result<LlmHttpClient> build_llm_http_client(std::string_view provider_id, std::string_view api_key) {
  // However a request fails, its key never reaches a log line.
  log::register_secret(api_key);
  LlmHttpClient client;
  client.headers_ = {
      "Content-Type: application/json",
      fmt::format("Referer: {}", kProductSite),
      fmt::format("User-Agent: Parlen/1.0 (+{})", kProductSite),
      "X-Title: Parlen",
  };
  // An empty key sends no authentication header at all.
  if (!api_key.empty()) {
    const bool anthropic = provider_id == "anthropic";
    // Tested before the header line is put together; the error names the kind of header and leaves
    // the key out.
    if (!header_value_allowed(api_key))
      return make_error(
          fmt::format("{}: failed to parse header value",
                      anthropic ? "Invalid API key header value" : "Invalid authorization header value"));
    // Anthropic's API expects the key in its own header, together with a version header; the other
    // providers get a bearer token.
    if (anthropic) {
      client.headers_.push_back(fmt::format("x-api-key: {}", api_key));
      client.headers_.push_back("anthropic-version: 2023-06-01");
    } else {
      client.headers_.push_back(fmt::format("Authorization: Bearer {}", api_key));
    }
  }
  return client;
}

// Blocks until the transfer ends or is cancelled. Callers have to look at three things: the result
// itself, the status, and body_failure, which can be set even with status 200.
Result<HttpResponse, RequestFailure> LlmHttpClient::send(const std::string& url, const std::string* body,
                                                         const CancelCheck& cancelled) const {
  init_curl_once();
  if (auto refused = check_address(url)) return *refused;

  EasyHandle easy(curl_easy_init());
  HeaderList headers;
  RequestFailure setup_failure;
  setup_failure.url = url;
  setup_failure.builder = true;
  setup_failure.description = "builder error";
  if (!easy) {
    setup_failure.causes.emplace_back("the HTTP client could not be created");
    return setup_failure;
  }
  for (const std::string& header : headers_) {
    // For a list that isn't empty, append returns the same head. Releasing before reset matters:
    // reset alone would free the list it was just given. On failure the old list is intact and
    // still owned by headers.
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (!grown) {
      setup_failure.causes.emplace_back("out of memory");
      return setup_failure;
    }
    headers.release();
    headers.reset(grown);
  }
  // Without this curl holds large bodies back waiting for a "100 Continue".
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(grown);
  }

  const HttpTimeouts timeouts = llm_http_timeouts();
  TransferState state;
  state.easy = easy.get();
  // If this fails the origin stays empty, which no target equals, so redirects are then refused.
  if (auto origin = origin_of(url)) state.origin = *origin;
  // Zeroed so that curl_failure finds an empty string when curl writes no detail.
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // curl follows redirects by itself, at most ten, but on_header ends the transfer at the first
  // one that leaves the origin.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its timeouts, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Ends a transfer that stays below one byte per second for this long. curl counts whole seconds
  // here: 2500 becomes 2, and 400 would become 0, which turns the check off, so it is raised to 1.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(timeouts.stall.count() / 1000)));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl keeps the pointer and does not copy, so the caller's string must stay unchanged until
    // send returns. A null body leaves the request a GET.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }

  // Declared after the easy handle, so it is destroyed first and detaches before that handle is
  // cleaned up.
  MultiTransfer transfer(c);
  if (!transfer.get()) {
    setup_failure.causes.emplace_back("the HTTP client could not be created");
    return setup_failure;
  }
  int running = 1;
  while (running) {
    // Does the work that is possible without waiting; the poll at the end of the loop then sleeps
    // until there is socket activity or 25 ms have passed, which bounds how late a cancel is
    // noticed when idle.
    if (curl_multi_perform(transfer.get(), &running) != CURLM_OK) break;
    if (!running) break;
    // An empty check is skipped. Returning from here destroys transfer, which detaches the handle
    // and abandons the request.
    if (cancelled && cancelled()) {
      RequestFailure failure;
      failure.url = url;
      failure.request = true;
      failure.cancelled = true;
      failure.description = "request abandoned";
      failure.causes.emplace_back("the request was cancelled");
      return failure;
    }
    curl_multi_poll(transfer.get(), nullptr, 0, kCancelPollMs, nullptr);
  }
  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(transfer.get(), &queued))
    if (message->msg == CURLMSG_DONE) code = message->data.result;

  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  // Tested before code, because the callback's short return would otherwise show up as a general
  // write error.
  if (state.cross_origin_redirect) {
    RequestFailure failure;
    failure.url = url;
    failure.redirect = true;
    failure.description = "error following redirect";
    failure.causes.emplace_back("redirect to another origin refused");
    return failure;
  }
  // A refused redirect arrives after a complete redirect answer; it is the request's failure,
  // not a broken body.
  const bool redirect_refused = code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS;
  // A timeout before the headers are complete is returned as a failure here; the same timeout
  // midway through a 200 body goes on below and becomes body_failure.
  if (code != CURLE_OK && (redirect_refused || !(state.headers_done && response.status > 0)))
    return curl_failure(code, error_buffer, c, url);

  long version = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  response.version = version_text(version);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  // After a redirect this is the final address. The copy is needed because curl's string goes away
  // with the handle.
  response.url = effective ? effective : url;
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  response.content_type = type ? type : "";
  // The registered reason phrase, not the server's own wording, as status lines are shown
  // everywhere else.
  const std::string_view reason = canonical_reason(response.status);
  // Gives "404 Not Found", or "418 <unknown status code>" for a code outside the table.
  response.status_text = fmt::format("{} {}", response.status,
                                     reason.empty() ? std::string_view("<unknown status code>") : reason);
  response.body = std::move(state.body);
  // Takes precedence over code, which also holds an error after on_body stopped the transfer. The
  // body is already empty in this case.
  if (state.too_large) {
    RequestFailure failure;
    failure.body = true;
    failure.description = "response too large";
    response.body_failure = std::move(failure);
  } else if (code != CURLE_OK) {
    RequestFailure failure = curl_failure(code, error_buffer, c, url);
    // The answer had begun, so the flags for earlier stages are cleared. timeout is kept on
    // purpose: a stalled body reads "timeout, body".
    failure.connect = failure.request = failure.builder = failure.redirect = false;
    failure.body = true;
    failure.description = "error reading a body from connection";
    response.body_failure = std::move(failure);
  }
  return response;
}

}  // namespace parlen::llm
