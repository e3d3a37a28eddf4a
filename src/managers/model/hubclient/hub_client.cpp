/*
 * Fetches one hub file into the local cache layout and returns the path of its snapshot link.
 * HubClient::download learns the file's ETag, commit and size from one-byte range requests,
 * settles on a digest and takes a lock for that blob. Under the lock, TempFileDownload fetches the
 * byte ranges into a temporary file, which is renamed to the blob once its digest matches. The
 * link and then the ref are written last. Failures travel as HubError values, and a cancelled
 * token also wakes the network session.
 */
#include "src/managers/model/hubclient/hub_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "src/app/app_version.h"
#include "src/managers/model/download/http_fetch.h"
#include "src/managers/model/download/http_transfer.h"
#include "src/managers/model/download/partial_file.h"
#include "src/managers/model/download/sha256_verify.h"

namespace parlen {

namespace fs = std::filesystem;

namespace {

// Upper bound of one wait for network events, so the token is looked at again about once a second
// even when nothing arrives.
constexpr std::chrono::milliseconds kLongestPoll{1000};

HubError hub_error(HubError::Kind kind, std::string detail = {}) {
  return HubError{kind, std::move(detail)};
}
HubError io_error(int error_number) {
  return hub_error(HubError::Kind::IoError, os_error_text(error_number));
}
HubError io_error(const std::error_code& ec) {
  return io_error(ec.value());
}

// An empty value passes and a tab is allowed; other control bytes, DEL and bytes from 0x80 up are
// not. The cast matters where char is signed.
bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

// One name that can only ever be one folder entry.
bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// "a/b/c" of plain components only.
bool is_plain_relative(std::string_view path) {
  if (path.empty()) return false;
  // Each piece between slashes must be a plain component, so "/a", "a//b" and "a/" fail on their
  // empty piece and "a/../b" on its "..". At the last piece the count passed to substr runs past
  // the end, which takes the rest.
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (!is_plain_component(path.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  uint64_t value = 0;
  // The whole text must be digits: from_chars takes no leading space or sign here, "12x" fails
  // because end stops early, and a value above 2^64 - 1 fails with an error code.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string user_agent() {
  return fmt::format("unknown/None; parlen-hub-client/{}; libcurl/{}", kAppVersion,
                     curl_version_info(CURLVERSION_NOW)->version);
}

// Owns a descriptor, with -1 for none. Move assignment swaps, so the descriptor held before is
// closed when the source of the move is destroyed.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Holds the blob's lock file locked; unlocking is closing.
struct BlobLock {
  Fd file;
};

std::variant<BlobLock, HubError> lock_blob(const fs::path& lock_path, const HubClientConfig& config,
                                           const CancellationToken& token) {
  // The lock belongs to the open file, so a ".lock" file left on disk holds nobody up. O_CLOEXEC
  // keeps a program started meanwhile from inheriting the descriptor and with it the lock.
  Fd file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return io_error(errno);
  // The lock is tried without blocking so that the token can be looked at between tries. With
  // lock_retries at 5 there are up to six tries and five pauses. An error other than EWOULDBLOCK
  // ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) return BlobLock{std::move(file)};
    if (errno != EWOULDBLOCK || attempt >= config.lock_retries) break;
    if (token.is_cancelled()) return hub_error(HubError::Kind::Cancelled);
    std::this_thread::sleep_for(config.lock_retry_interval);
  }
  return hub_error(HubError::Kind::LockAcquisition, lock_path.string());
}

struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string* header(std::string_view name) const {
    // Names are compared exactly and the first match wins; the callers ask in lower case. The
    // pointer is valid as long as this Head is.
    for (const auto& [key, value] : headers) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// One GET with "range: bytes=0-0" whose body is dropped; 400 to 599 is a request error.
std::variant<Head, HubError> probe(HttpSession& session, const std::string& url, RedirectPolicy redirects,
                                   const CancellationToken& token) {
  auto fetched =
      fetch_into_memory(session,
                        HttpRequest{.url = url,
                                    .headers = {{"range", "bytes=0-0"}, {"user-agent", user_agent()}},
                                    .redirects = redirects},
                        MemoryFetchLimits{.discard_body = true, .poll = kLongestPoll},
                        MemoryFetchHooks{.cancelled = [&token] { return token.is_cancelled(); }});
  if (!fetched.ok()) {
    if (fetched.error().kind == FetchError::Kind::Cancelled) return hub_error(HubError::Kind::Cancelled);
    return hub_error(HubError::Kind::RequestError, fetched.error().text);
  }
  const HttpResponseHead& head = fetched->head;
  // A redirect that was not followed has a 3xx status and passes as a Head, because fetch_metadata
  // needs its headers.
  if (head.status >= 400 && head.status <= 599) {
    return hub_error(HubError::Kind::RequestError,
                     fmt::format("HTTP status {} for url ({})", http_status_text(head.status), head.url));
  }
  return Head{head.status, head.headers};
}

std::variant<std::string, HubError> text_header(const Head& head, std::string_view name) {
  const std::string* value = head.header(name);
  if (!value) return hub_error(HubError::Kind::MissingHeader, std::string(name));
  if (!is_visible_ascii(*value)) return hub_error(HubError::Kind::ToStr, std::string(name));
  return *value;
}

struct Metadata {
  std::string etag;
  std::string commit;
  uint64_t size = 0;
};

// The first probe follows redirects within the same origin, so that the hub's own headers are seen
// before any storage server's. The ETag and the commit must come from that answer; the size may
// need a second probe at the redirect target.
std::variant<Metadata, HubError> fetch_metadata(HttpSession& session, const std::string& url,
                                                const CancellationToken& token) {
  auto first = probe(session, url, RedirectPolicy::SameOrigin, token);
  if (auto* e = std::get_if<HubError>(&first)) return *e;
  const Head& head = std::get<Head>(first);

  Metadata meta;
  const char* etag_name = head.header("x-linked-etag") ? "x-linked-etag" : "etag";
  auto etag = text_header(head, etag_name);
  if (auto* e = std::get_if<HubError>(&etag)) {
    return e->kind == HubError::Kind::MissingHeader ? hub_error(HubError::Kind::MissingHeader, "etag") : *e;
  }
  for (char c : std::get<std::string>(etag)) {
    if (c != '"') meta.etag += c;
  }
  // The ETag becomes a file name below "blobs", so it must be one path component. A weak tag such
  // as W/"abc" turns into W/abc once the quotes are gone and is refused for its slash.
  if (!is_plain_component(meta.etag)) return hub_error(HubError::Kind::InvalidHeader, "etag");

  auto commit = text_header(head, "x-repo-commit");
  if (auto* e = std::get_if<HubError>(&commit)) return *e;
  meta.commit = std::get<std::string>(commit);
  if (!is_plain_component(meta.commit)) return hub_error(HubError::Kind::InvalidHeader, "x-repo-commit");

  // When the hub states the size itself, no second request is made. A header that is present but
  // unreadable is an error and does not fall through to Content-Range.
  if (head.header("x-linked-size")) {
    auto size_text = text_header(head, "x-linked-size");
    if (auto* e = std::get_if<HubError>(&size_text)) return *e;
    const auto size = parse_u64(std::get<std::string>(size_text));
    if (!size) return hub_error(HubError::Kind::ParseIntError, std::get<std::string>(size_text));
    meta.size = *size;
    return meta;
  }

  Head sized = head;
  if (head.status >= 300 && head.status <= 399) {
    auto location = text_header(head, "location");
    if (auto* e = std::get_if<HubError>(&location)) return *e;
    // The location may be relative, so it is resolved against the request's URL. From here on
    // other origins are allowed, as just the size is taken from the answer.
    auto target = resolve_redirect(url, std::get<std::string>(location), RedirectPolicy::Any);
    if (!target.ok()) return hub_error(HubError::Kind::RequestError, target.error());
    auto second = probe(session, *target, RedirectPolicy::Any, token);
    if (auto* e = std::get_if<HubError>(&second)) return *e;
    sized = std::get<Head>(second);
  }
  auto range = text_header(sized, "content-range");
  if (auto* e = std::get_if<HubError>(&range)) return *e;
  const std::string& range_text = std::get<std::string>(range);
  const auto size = parse_u64(std::string_view(range_text).substr(range_text.rfind('/') + 1));
  if (!size) return hub_error(HubError::Kind::ParseIntError, range_text);
  meta.size = *size;
  return meta;
}

// One chunk request: its inclusive range and the bytes collected so far.
struct Chunk {
  uint64_t first = 0;
  uint64_t last = 0;
  std::string bytes;
  std::unique_ptr<HttpTransfer> transfer;
  bool accepted = false;
  std::optional<HubError> failure;
};

// Fetches the content into a temporary file that can be continued later. While unfinished, the
// file is the full size plus an 8-byte trailer holding how many leading bytes are written. run()
// plans the missing ranges, run_chunks() keeps the requests going, and finish_chunk() writes data
// and moves the trailer on. It holds references, so the arguments must outlive it.
class TempFileDownload {
 public:
  TempFileDownload(HttpSession& session, const HubClientConfig& config, const std::string& url, uint64_t size,
                   HubProgress& progress, const CancellationToken& token)
      : session_(session), config_(config), url_(url), size_(size), progress_(progress), token_(token) {}

  std::optional<HubError> run(const fs::path& temp_path) {
    uint64_t start = 0;
    Fd file(::open(temp_path.c_str(), O_RDWR | O_CLOEXEC));
    if (file.fd >= 0) {
      struct stat info {};
      // Only a file of exactly data plus trailer is continued. For a size of 1000 that is 1008
      // bytes; a file of 1000 bytes has lost its trailer already, so start stays 0 and the content
      // is fetched anew.
      if (::fstat(file.fd, &info) == 0 && static_cast<uint64_t>(info.st_size) == size_ + 8) {
        unsigned char trailer[8];
        if (::pread(file.fd, trailer, 8, static_cast<off_t>(size_)) == 8) start = decode_committed(trailer);
      }
    } else {
      file = Fd(::open(temp_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (file.fd < 0) return io_error(errno);
      if (::ftruncate(file.fd, static_cast<off_t>(size_ + 8)) != 0) return io_error(errno);
    }
    fd_ = file.fd;
    committed_ = start;
    // Bytes kept from an earlier run count as progress at once, so that the total can still be
    // reached.
    progress_.update(start);
    if (token_.is_cancelled()) return hub_error(HubError::Kind::Cancelled);

    // Written so that no sum passes size_: a size near 2^64 must not wrap the offsets.
    for (uint64_t offset = start; offset < size_;) {
      if (token_.is_cancelled()) return hub_error(HubError::Kind::Cancelled);
      // Ranges are inclusive. A size of 25 with chunks of 10 gives 0-9, 10-19 and 20-24; resumed
      // at 10, it gives the last two.
      const uint64_t last = size_ - offset > config_.chunk_size ? offset + config_.chunk_size - 1 : size_ - 1;
      pending_.push_back({offset, last});
      offset = last + 1;
    }
    if (auto failure = run_chunks()) return failure;
    // Cuts off the trailer, so the digest and the renamed blob cover the content alone.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return io_error(errno);
    progress_.finish();
    return std::nullopt;
  }

 private:
  std::optional<HubError> run_chunks() {
    std::vector<std::unique_ptr<Chunk>> running;
    size_t next = 0;
    while (next < pending_.size() || !running.empty()) {
      // Tops the running requests up to max_streams, with 0 treated as 1. Each holds its chunk in
      // memory until it is complete, so memory use grows with streams times chunk size.
      while (next < pending_.size() && running.size() < std::max<size_t>(1, config_.max_streams)) {
        // Each chunk has its own allocation because the body receiver keeps a reference to it,
        // which must hold while the vector grows or erases.
        auto chunk = std::make_unique<Chunk>();
        chunk->first = pending_[next].first;
        chunk->last = pending_[next].second;
        ++next;
        auto created = HttpTransfer::create(
            HttpRequest{.url = url_,
                        .headers = {{"range", fmt::format("bytes={}-{}", chunk->first, chunk->last)},
                                    {"user-agent", user_agent()}}});
        if (!created.ok()) return hub_error(HubError::Kind::RequestError, created.error());
        chunk->transfer = std::move(*created);
        if (auto st = session_.add(*chunk->transfer); !st.ok()) {
          return hub_error(HubError::Kind::RequestError, st.error());
        }
        running.push_back(std::move(chunk));
      }
      if (token_.is_cancelled()) return hub_error(HubError::Kind::Cancelled);
      session_.pump(kLongestPoll);
      for (auto it = running.begin(); it != running.end();) {
        Chunk& chunk = **it;
        // Runs before the test for done, so that a failure noted for the chunk, with its exact
        // reason, is returned ahead of the transfer's own result.
        step(chunk);
        if (chunk.failure) return chunk.failure;
        if (!chunk.transfer->done()) {
          ++it;
          continue;
        }
        if (auto failure = finish_chunk(chunk)) return failure;
        it = running.erase(it);
      }
    }
    return std::nullopt;
  }

  void step(Chunk& chunk) {
    HttpTransfer& transfer = *chunk.transfer;
    if (!transfer.head_ready() || chunk.accepted) return;
    // Set before the status is judged, so the receiver is installed at most once per chunk.
    chunk.accepted = true;
    const long status = transfer.head().status;
    if (status >= 400 && status <= 599) {
      chunk.failure = hub_error(
          HubError::Kind::RequestError,
          fmt::format("HTTP status {} for url ({})", http_status_text(status), transfer.head().url));
      return;
    }
    const uint64_t expected = chunk.last - chunk.first + 1;
    chunk.bytes.reserve(expected);
    transfer.accept_body([this, &chunk, expected](std::string_view piece) {
      // A server that ignores the range would otherwise put the whole file at this offset.
      if (chunk.bytes.size() + piece.size() > expected) {
        chunk.failure = hub_error(HubError::Kind::RequestError,
                                  fmt::format("server sent more than the {} bytes of range {}-{}", expected,
                                              chunk.first, chunk.last));
        return false;
      }
      chunk.bytes.append(piece);
      progress_.update(piece.size());
      return true;
    });
  }

  std::optional<HubError> finish_chunk(Chunk& chunk) {
    if (!chunk.transfer->result().ok()) {
      return hub_error(HubError::Kind::RequestError, chunk.transfer->result().error());
    }
    if (!chunk.accepted) step(chunk);
    if (chunk.failure) return chunk.failure;
    const uint64_t expected = chunk.last - chunk.first + 1;
    // The receiver has already refused any excess, so this catches a body that ended short.
    // Nothing of such a chunk is written.
    if (chunk.bytes.size() != expected) {
      return hub_error(HubError::Kind::RequestError,
                       fmt::format("server sent {} of the {} bytes of range {}-{}", chunk.bytes.size(),
                                   expected, chunk.first, chunk.last));
    }
    if (auto st = write_all_at(fd_, chunk.bytes, chunk.first); !st.ok()) {
      return hub_error(HubError::Kind::IoError, st.error());
    }
    // Chunks may finish out of order, but the trailer can describe one leading run only. With
    // chunks of 10, if 10-19 finishes first, committed_ stays 0; when 0-9 follows, the loop moves
    // it to 10 and then to 20. A run stopped in between fetches 10-19 again.
    finished_[chunk.first] = chunk.last;
    chunk.bytes = {};
    const uint64_t before = committed_;
    for (auto it = finished_.begin(); it != finished_.end() && it->first == committed_;
         it = finished_.erase(it)) {
      committed_ = it->second + 1;
    }
    if (committed_ != before) {
      // Written after the data it counts. If the run stops between the two writes, the trailer
      // still holds the lower count and the chunk is fetched again.
      if (auto st = write_all_at(fd_, encode_committed(committed_), size_); !st.ok()) {
        return hub_error(HubError::Kind::IoError, st.error());
      }
    }
    return std::nullopt;
  }

  HttpSession& session_;
  const HubClientConfig& config_;
  const std::string& url_;
  uint64_t size_;
  HubProgress& progress_;
  const CancellationToken& token_;
  int fd_ = -1;
  uint64_t committed_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pending_;
  std::map<uint64_t, uint64_t> finished_;  // first offset -> last offset of finished chunks
};

// A file this size (with the 8-byte trailer) must fit in what the disk has free, counting what
// a resumable temporary file already holds; the client refuses it before planning any request.
std::optional<HubError> check_free_space(const fs::path& blobs, const fs::path& temp, uint64_t size) {
  struct statvfs disk {};
  if (::statvfs(blobs.c_str(), &disk) != 0) return std::nullopt;  // unknown: the writes will tell
  // Sums saturate: the sizes come from a server and may be anything up to 2^64 - 1.
  const auto saturating_add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  // Blocks times block size is tested by division first, because the product itself could wrap.
  const uint64_t free_bytes = disk.f_frsize != 0 && disk.f_bavail > UINT64_MAX / disk.f_frsize
                                  ? UINT64_MAX
                                  : static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  uint64_t held = 0;
  struct stat partial {};
  // Allocated blocks are counted instead of the file's length, because ftruncate gives the
  // temporary file its full length before the data exists.
  if (::stat(temp.c_str(), &partial) == 0 && S_ISREG(partial.st_mode))
    held = static_cast<uint64_t>(partial.st_blocks) * 512;
  // With a size of 1000, 600 bytes free and 500 held, 1008 <= 1100 lets the download go on.
  if (saturating_add(size, 8) <= saturating_add(free_bytes, held)) return std::nullopt;
  return hub_error(
      HubError::Kind::NotEnoughSpace,
      fmt::format("the file is {} bytes and {} has {} bytes free", size, blobs.string(), free_bytes));
}

bool is_lower_hex(std::string_view text, size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Hub ETags of large (LFS) files are the content's SHA-256: 64 lowercase hexadecimal digits.
bool is_sha256_hex(std::string_view etag) {
  return is_lower_hex(etag, 64);
}
// The ETag of a file kept in git itself is its git blob id: 40 lowercase hexadecimal digits.
bool is_git_blob_id(std::string_view etag) {
  return is_lower_hex(etag, 40);
}

// What the downloaded bytes are checked against.
struct WantedDigest {
  enum class Kind { Sha256, GitBlobId } kind;
  std::string hex;
};

// "../" for each component of the file name and one for the commit folder.
fs::path snapshot_link_target(const std::string& filename, const std::string& etag) {
  fs::path target;
  // For "a/b.bin" there is one slash, so n is 3 and the target is ../../../blobs/<etag>: out of
  // "a", the commit folder and "snapshots". Being relative, the link survives a move of the cache.
  for (size_t i = 0, n = static_cast<size_t>(std::count(filename.begin(), filename.end(), '/')) + 2; i < n;
       ++i) {
    target /= "..";
  }
  return target / "blobs" / etag;
}

}  // namespace

// Least significant byte first on any machine: 258 (0x0102) becomes 02 01 and six zero bytes.
// decode_committed reads from the last byte down to undo it.
std::string encode_committed(uint64_t committed) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((committed >> (8 * i)) & 0xff);
  return out;
}

uint64_t decode_committed(const unsigned char bytes[8]) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

Result<std::unique_ptr<HubClient>> HubClient::create(HubClientConfig config) {
  if (config.cache_root.empty()) return make_error("no model-hub cache folder given");
  // With 0, the planning loop in run() would set last to offset - 1 and never advance.
  if (config.chunk_size == 0) return make_error("chunk size must not be 0");
  return std::unique_ptr<HubClient>(new HubClient(std::move(config)));
}

std::string HubClient::file_url(const std::string& repo_id, const std::string& revision,
                                const std::string& filename) const {
  // The revision has to stay one segment of the URL: "refs/pr/1" becomes "refs%2Fpr%2F1". Slashes
  // in the repository id and the file name are kept as separators.
  std::string escaped;
  for (char c : revision) {
    if (c == '/') {
      escaped += "%2F";
    } else {
      escaped += c;
    }
  }
  return fmt::format("{}/{}/resolve/{}/{}", config_.endpoint, repo_id, escaped, filename);
}

HubFetchResult HubClient::download(const std::string& repo_id, const std::string& revision,
                                   const std::string& filename, HubProgress& progress,
                                   const CancellationToken& token,
                                   const std::optional<HubExpectedFile>& expected) {
  if (token.is_cancelled()) return hub_error(HubError::Kind::Cancelled);
  // These three names become both URL and cache paths, so they are refused before a session is
  // opened or a folder made.
  if (!is_plain_relative(filename)) {
    return hub_error(HubError::Kind::IoError,
                     fmt::format("refused file name {}: not a plain relative path", filename));
  }
  if (!is_plain_relative(revision)) {
    return hub_error(HubError::Kind::IoError,
                     fmt::format("refused revision {}: not a plain relative path", revision));
  }
  if (!is_plain_relative(repo_id)) {
    return hub_error(HubError::Kind::IoError, fmt::format("refused repository id {}", repo_id));
  }
  auto session = HttpSession::create();
  if (!session.ok()) return hub_error(HubError::Kind::RequestError, session.error());
  // Declared after the session, so the subscription with its raw pointer is gone before the
  // session is destroyed.
  const auto wake = token.on_cancel([s = session->get()] { s->wakeup(); });

  const std::string url = file_url(repo_id, revision, filename);
  auto fetched = fetch_metadata(**session, url, token);
  if (auto* e = std::get_if<HubError>(&fetched)) return *e;
  const Metadata& meta = std::get<Metadata>(fetched);
  if (expected && meta.size != expected->size) {
    return hub_error(
        HubError::Kind::SizeMismatch,
        fmt::format("the catalog lists {} bytes, the hub announces {}", expected->size, meta.size));
  }
  // The digest the content must have: the catalog's, else the hub's own in the ETag. A file
  // with neither is refused before any data is fetched: its bytes could not be checked.
  std::optional<WantedDigest> wanted;
  if (expected && expected->sha256) {
    wanted = WantedDigest{WantedDigest::Kind::Sha256, *expected->sha256};
  } else if (is_sha256_hex(meta.etag)) {
    wanted = WantedDigest{WantedDigest::Kind::Sha256, meta.etag};
  } else if (is_git_blob_id(meta.etag)) {
    wanted = WantedDigest{WantedDigest::Kind::GitBlobId, meta.etag};
  } else {
    return hub_error(HubError::Kind::NoDigest, "");
  }
  // Only a catalog digest can differ here, since one taken from the ETag equals it. Testing now
  // spares the transfer of a file that would fail the check below.
  if (wanted->kind == WantedDigest::Kind::Sha256 && is_sha256_hex(meta.etag) && meta.etag != wanted->hex) {
    return hub_error(HubError::Kind::DigestMismatch,
                     fmt::format("the catalog lists {}, the hub's file is {}", wanted->hex, meta.etag));
  }

  std::string folder = "models--";
  for (char c : repo_id) folder += c == '/' ? std::string("--") : std::string(1, c);
  const fs::path repo = config_.cache_root / folder;
  const fs::path blobs = repo / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return io_error(ec);
  const fs::path blob = blobs / meta.etag;
  auto locked = lock_blob(blobs / (meta.etag + ".lock"), config_, token);
  if (auto* e = std::get_if<HubError>(&locked)) return *e;
  {
    // The lock is moved into this block and so released at its end, after the rename, or on any
    // return from within.
    BlobLock lock = std::move(std::get<BlobLock>(locked));
    const fs::path temp = blobs / (meta.etag + ".sync.part");
    // A refused file is not resumed later: its temporary file goes with the refusal. A failed
    // transfer keeps it.
    if (auto refused = check_free_space(blobs, temp, meta.size)) {
      fs::remove(temp, ec);
      return *refused;
    }
    progress.init(meta.size, filename);
    TempFileDownload download(**session, config_, url, meta.size, progress, token);
    if (auto failure = download.run(temp)) return *failure;
    auto digest =
        wanted->kind == WantedDigest::Kind::Sha256 ? sha256_file_hex(temp) : git_blob_id_file_hex(temp);
    if (!digest.ok()) return hub_error(HubError::Kind::IoError, digest.error());
    if (*digest != wanted->hex) {
      // Removed so that the next try starts from nothing instead of building on bytes that failed
      // the check.
      fs::remove(temp, ec);
      return hub_error(HubError::Kind::DigestMismatch,
                       fmt::format("expected {}, got {}", wanted->hex, *digest));
    }
    fs::rename(temp, blob, ec);
    if (ec) return io_error(ec);
  }

  const fs::path link = repo / "snapshots" / meta.commit / filename;
  fs::create_directories(link.parent_path(), ec);
  // The name itself is tested without following it, because create_symlink fails on any existing
  // entry. An existing one is kept.
  if (!fs::exists(fs::symlink_status(link, ec))) {
    fs::create_symlink(snapshot_link_target(filename, meta.etag), link, ec);
    if (ec) return io_error(ec);
  }
  // The ref comes last: lookups start from it, so once it names this commit the link is already in
  // place.
  const fs::path ref = repo / "refs" / revision;
  fs::create_directories(ref.parent_path(), ec);
  if (ec) return io_error(ec);
  Fd ref_file(::open(ref.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (ref_file.fd < 0) return io_error(errno);
  if (auto st = write_all_at(ref_file.fd, meta.commit, 0); !st.ok())
    return hub_error(HubError::Kind::IoError, st.error());
  return link;
}

}  // namespace parlen
