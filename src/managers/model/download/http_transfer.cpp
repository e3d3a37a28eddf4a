/*
 * Drives HTTP transfers through libcurl's multi interface. pump() waits, lets libcurl work, and
 * then hands each ended transfer to on_finished(). During that work header_callback() builds the
 * head and decides whether an answer is a redirect hop or the response, and write_callback() holds
 * the body back until accept_body() supplies a sink. A hop ends like a normal transfer, after
 * which on_finished() puts the same handle back on the session with the new address. The callbacks
 * cannot return error texts to libcurl, so they leave them in failure_ for on_finished().
 */
#include "src/managers/model/download/http_transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace parlen {

namespace {

// libcurl's global setup has to come before other use of the library. Both create() functions and
// resolve_redirect() call this first, and call_once makes a second thread wait until the setup is
// complete.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Large enough that a fast local transfer is not bound by callback overhead.
constexpr long kReceiveBufferBytes = 256 * 1024;

constexpr std::array<std::pair<long, std::string_view>, 40> kReasonPhrases = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
}};

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The parts of a URL that make its origin, or nothing when it cannot be parsed.
struct UrlParts {
  std::string url, scheme, host, port;
};

// Owns a libcurl URL handle. get() copies the part out and frees libcurl's string, and gives an
// empty string for a part the URL lacks.
struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  }
  UrlParts parts() const {
    // Scheme and host are lowered because they compare without regard to case. The default-port
    // flag fills in a missing port, so an https address without one and the same address with 443
    // count as one origin.
    return {get(CURLUPART_URL), lower(get(CURLUPART_SCHEME)), lower(get(CURLUPART_HOST)),
            get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  }
};

}  // namespace

// The easy handle goes first, since it refers to the header list, which libcurl does not copy.
struct HttpTransfer::Curl {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Curl() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

const std::string* HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string http_status_text(long status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return std::to_string(status);
}

Result<std::string> resolve_redirect(const std::string& from, const std::string& location,
                                     RedirectPolicy policy) {
  init_curl_once();
  CurlUrl base;
  CurlUrl target;
  // The target is first set to the old address, and setting `location` on top then resolves it as
  // a relative reference. From path /a/b, "c" leads to /a/c, while a full address replaces
  // everything.
  if (curl_url_set(base.handle, CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(target.handle, CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(target.handle, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return make_error(fmt::format("invalid redirect from {} to {}", from, location));
  }
  const UrlParts a = base.parts();
  const UrlParts b = target.parts();
  // Checked before the policy, so a redirect to another scheme is an error under SameOrigin too,
  // rather than a 3xx answer handed back.
  if (b.scheme != "http" && b.scheme != "https") {
    return make_error(fmt::format("refused redirect from {} to {}: unsupported scheme", from, b.url));
  }
  if (a.scheme == "https" && b.scheme != "https") {
    return make_error(fmt::format("refused redirect from {} to {}: it leaves https", from, b.url));
  }
  if (policy == RedirectPolicy::SameOrigin &&
      (a.scheme != b.scheme || a.host != b.host || a.port != b.port)) {
    return std::string();
  }
  return b.url;
}

HttpTransfer::HttpTransfer(HttpRequest request)
    : request_(std::move(request)), curl_(std::make_unique<Curl>()), current_url_(request_.url) {}

// Runs before the members are destroyed, so the easy handle has left the session by the time it is
// cleaned up.
HttpTransfer::~HttpTransfer() {
  if (session_) session_->remove(*this);
}

Result<std::unique_ptr<HttpTransfer>> HttpTransfer::create(HttpRequest request) {
  init_curl_once();
  // The transfer lives on the heap and cannot be copied, because configure() gives libcurl its
  // address as callback data.
  std::unique_ptr<HttpTransfer> transfer(new HttpTransfer(std::move(request)));
  if (!transfer->curl_->easy) return make_error("failed to create an HTTP client handle");
  if (auto st = transfer->configure(); !st.ok()) return std::move(st).take_error();
  return transfer;
}

Status HttpTransfer::configure() {
  CURL* easy = curl_->easy;
  for (const auto& [name, value] : request_.headers) {
    const std::string line = name + ": " + value;
    // On failure the append returns null and leaves the old list intact. Assigning only after the
    // check keeps that list reachable, so Curl's destructor can free it.
    curl_slist* grown = curl_slist_append(curl_->headers, line.c_str());
    if (!grown) return make_error("failed to build the request headers");
    curl_->headers = grown;
  }
  // FOLLOWLOCATION stays off so that each 3xx answer reaches header_callback(). PRIVATE stores the
  // transfer on its handle, which is how collect_finished() finds it again. NOSIGNAL keeps libcurl
  // from using signals, which do not suit a program with several threads.
  const CURLcode codes[] = {
      curl_easy_setopt(easy, CURLOPT_URL, current_url_.c_str()),
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, curl_->headers),
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout.count())),
      curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes),
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpTransfer::header_callback),
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, this),
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfer::write_callback),
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, this),
      curl_easy_setopt(easy, CURLOPT_PRIVATE, this),
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_),
  };
  for (CURLcode code : codes) {
    if (code != CURLE_OK)
      return make_error(fmt::format("HTTP client setup failed: {}", curl_easy_strerror(code)));
  }
  return {};
}

// libcurl calls this once per header line, including the status line and the closing blank line.
// Any return value other than n aborts the transfer.
size_t HttpTransfer::header_callback(char* data, size_t size, size_t count, void* self_ptr) {
  auto& self = *static_cast<HttpTransfer*>(self_ptr);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // A status line opens a new header block, so headers of an interim 1xx answer do not mix with
  // those of the final one.
  if (line.starts_with("HTTP/")) {
    self.head_.headers.clear();
    return n;
  }
  if (!trim(line).empty()) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self.head_.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }
  // The blank line ends one header block.
  long code = 0;
  curl_easy_getinfo(self.curl_->easy, CURLINFO_RESPONSE_CODE, &code);
  // An interim answer such as 100 is not the response: the final header block is still to come.
  if (code < 200) return n;
  const std::string* location = self.head_.header("location");
  // A 3xx answer without a Location header, such as 304, falls through and becomes the response.
  if (code >= 300 && code < 400 && location) {
    auto target = resolve_redirect(self.current_url_, *location, self.request_.redirects);
    if (!target.ok()) {
      self.failure_ = target.error();
      return 0;
    }
    if (!target->empty()) {
      // redirects_ counts the hops already followed. With a limit of 10, the tenth redirect sees 9
      // and passes, and the eleventh sees 10 and fails.
      if (self.redirects_ >= self.request_.max_redirects) {
        self.failure_ = fmt::format("too many redirects (more than {}) from {}", self.request_.max_redirects,
                                    self.request_.url);
        return 0;
      }
      // head_ready_ stays false here, so the caller never sees the head of a hop. The jump itself
      // waits until on_finished(), when libcurl is done with this request.
      self.redirect_to_ = std::move(*target);
      return n;
    }
  }
  self.head_.status = code;
  self.head_.url = self.current_url_;
  // libcurl reports -1 when the length is unknown, and content_length then stays empty.
  curl_off_t length = -1;
  if (curl_easy_getinfo(self.curl_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    self.head_.content_length = static_cast<uint64_t>(length);
  }
  self.head_ready_ = true;
  return n;
}

size_t HttpTransfer::write_callback(char* data, size_t size, size_t count, void* self_ptr) {
  auto& self = *static_cast<HttpTransfer*>(self_ptr);
  const size_t n = size * count;
  if (self.redirect_to_) return n;  // the body of a hop is not the file
  if (!self.accepted_) {
    // A paused write is not lost: libcurl keeps these bytes and delivers them again once
    // accept_body() resumes the transfer.
    self.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self.last_data_ = SteadyClock::now();
  // Returning 0 for a non-empty piece makes libcurl end the transfer with a write error.
  if (!self.sink_(std::string_view(data, n))) return 0;
  return n;
}

void HttpTransfer::accept_body(BodySink sink) {
  // The flag and the sink must be in place before the resume below, because curl_easy_pause() may
  // call write_callback() before it returns.
  accepted_ = true;
  sink_ = std::move(sink);
  last_data_ = SteadyClock::now();
  if (paused_) {
    paused_ = false;
    curl_easy_pause(curl_->easy, CURLPAUSE_CONT);
  }
}

void HttpTransfer::on_finished(int curl_code) {
  // A hop whose transfer failed is not followed and ends below with its error.
  if (redirect_to_ && curl_code == CURLE_OK) {
    ++redirects_;
    current_url_ = std::move(*redirect_to_);
    redirect_to_.reset();
    head_ = {};
    // Kept in a local because remove() clears session_. Taking the handle out and adding it again
    // is what makes libcurl start a new request on it.
    HttpSession* session = session_;
    session->remove(*this);
    curl_easy_setopt(curl_->easy, CURLOPT_URL, current_url_.c_str());
    if (auto st = session->add(*this); !st.ok()) {
      done_ = true;
      result_ = st;
    }
    // done_ is still false after a successful add, so a caller that loops until done() simply goes
    // on pumping through the redirect.
    return;
  }
  done_ = true;
  // The callback's own reason comes first, since libcurl knows only that a callback stopped the
  // transfer.
  if (failure_) {
    result_ = make_error(*failure_);
  } else if (curl_code != CURLE_OK) {
    const auto code = static_cast<CURLcode>(curl_code);
    result_ = make_error(error_buffer_[0] ? fmt::format("{}: {}", curl_easy_strerror(code), error_buffer_)
                                          : std::string(curl_easy_strerror(code)));
  }
}

Result<std::unique_ptr<HttpSession>> HttpSession::create() {
  init_curl_once();
  std::unique_ptr<HttpSession> session(new HttpSession());
  session->multi_ = curl_multi_init();
  if (!session->multi_) return make_error("failed to create an HTTP session");
  return session;
}

HttpSession::~HttpSession() {
  // Walks a copy because remove() erases from transfers_. Clearing each session_ also keeps a
  // transfer that outlives the session from calling into it later.
  for (HttpTransfer* transfer : std::vector<HttpTransfer*>(transfers_)) remove(*transfer);
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// The session stores a plain pointer and does not own the transfer. It is recorded only once
// libcurl has taken the handle, so a failed add leaves nothing to undo.
Status HttpSession::add(HttpTransfer& transfer) {
  const CURLMcode code = curl_multi_add_handle(static_cast<CURLM*>(multi_), transfer.curl_->easy);
  if (code != CURLM_OK) return make_error(fmt::format("HTTP session: {}", curl_multi_strerror(code)));
  transfer.session_ = this;
  transfers_.push_back(&transfer);
  return {};
}

void HttpSession::remove(HttpTransfer& transfer) {
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), transfer.curl_->easy);
  transfer.session_ = nullptr;
  std::erase(transfers_, &transfer);
}

void HttpSession::collect_finished() {
  // Collected first and handled afterwards: on_finished() may remove a handle, and libcurl's
  // message is not valid beyond that.
  std::vector<std::pair<HttpTransfer*, CURLcode>> finished;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(static_cast<CURLM*>(multi_), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
    finished.emplace_back(static_cast<HttpTransfer*>(owner), msg->data.result);
  }
  for (auto [transfer, code] : finished) transfer->on_finished(code);
}

// Header and write callbacks, and with them the caller's sink, run inside curl_multi_perform() on
// this thread. Ended transfers are collected last, so their done() is already true when pump()
// returns.
void HttpSession::pump(std::chrono::milliseconds max_wait) {
  auto* multi = static_cast<CURLM*>(multi_);
  // libcurl shortens the wait to its own timers, so a freshly added transfer starts at once.
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(0, max_wait.count())), nullptr);
  int running = 0;
  curl_multi_perform(multi, &running);
  collect_finished();
}

// A wakeup sent while no pump is waiting is not lost: the next curl_multi_poll() returns at once.
void HttpSession::wakeup() {
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

}  // namespace parlen
