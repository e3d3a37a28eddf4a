/*
 * Runs downloads through HubClient against a fake hub on a local server, then checks the cache
 * folder on disk, the byte ranges asked for, the progress calls and the error texts. The fixture's
 * fetch() builds a fresh client per call, and the server hands its requests to the shared hub_,
 * which records them and whose fields shape the answers, so a test sets those fields before it
 * fetches. The default content has 25000 bytes and chunks have 10000, so a full download takes
 * three data requests. Blob, lock and temporary file are named after the ETag, which by default
 * follows from the content.
 */
#include "src/managers/model/hubclient/hub_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "src/managers/model/download/sha256_verify.h"
#include "tests/src/managers/model/download/fake_hub.h"
#include "tests/support/file_text.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHub;
using testing::git_blob_id;
using testing::kHubCommit;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

// The fixed seed gives the same bytes on each call, so a failure can be repeated. The bytes vary
// along the file, so a chunk written at the wrong offset shows up when the contents are compared.
std::string pattern(size_t size) {
  std::mt19937 random(5);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// Records what the client reports.
struct RecordingProgress : HubProgress {
  void init(uint64_t total, std::string_view) override {
    std::lock_guard lock(mutex);
    calls.push_back("init " + std::to_string(total));
  }
  void update(uint64_t bytes) override {
    std::lock_guard lock(mutex);
    // Logs the first update alone, because its count tells where the download began: "start 0" for
    // a fresh one, "start 10000" for one resumed after its first chunk. Later updates depend on
    // how the transfer is split up, so they are just added to received.
    if (first_update) calls.push_back("start " + std::to_string(bytes));
    first_update = false;
    received += bytes;
  }
  void finish() override {
    std::lock_guard lock(mutex);
    calls.push_back("finish");
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  bool first_update = true;
  uint64_t received = 0;
};

class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's cache
    // folders.
    root_ = fs::temp_directory_path() / ("hub_client_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    hub_.content = pattern(25000);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes a new client over the same cache root, so what carries over from one call to the next is
  // the files on disk and the fixture's own hub_, progress_ and token_. The default filename has a
  // folder in it, which makes the snapshot link one level deeper than for a plain name.
  HubFetchResult fetch(const std::string& filename = "sub/model.gguf", size_t streams = 4) {
    // The short lock retry interval keeps the test with a busy lock quick.
    HubClientConfig config{.endpoint = server_.url(""),
                           .cache_root = root_,
                           .chunk_size = 10000,
                           .max_streams = streams,
                           .lock_retry_interval = 10ms};
    auto client = HubClient::create(config);
    EXPECT_TRUE(client.ok());
    return (*client)->download("org/repo", "main", filename, progress_, token_);
  }
  fs::path repo() const { return root_ / "models--org--repo"; }
  // The blob's name: the ETag the fake hub sends by default.
  std::string etag() const { return git_blob_id(hub_.content); }
  // Follows hub_.content, not hub_.etag. A test that overrides the ETag has to build the path from
  // its own value, as the digest tests do.
  fs::path temp() const { return repo() / "blobs" / (etag() + ".sync.part"); }
  // Up to four streams run at once, so requests reach the hub in no fixed order; sorting makes the
  // list comparable. The sort is by text, which matches the numeric order for the offsets used
  // here (0, 10000, 20000).
  std::vector<std::string> ranges() {
    std::lock_guard lock(hub_.mutex);
    auto out = hub_.data_ranges;
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  FakeHub hub_;
  // Declared after hub_ because its handler uses hub_: members are destroyed in reverse order, so
  // the server goes first, while hub_ still exists.
  TestHttpServer server_{[this](const TestRequest& r) { return hub_.answer(r); }};
  RecordingProgress progress_;
  CancellationToken token_;
};

TEST_F(HubClientTest, WritesTheCacheLayoutByteForByte) {
  auto result = fetch();
  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<HubError>(result).debug();
  const fs::path link = repo() / "snapshots" / kHubCommit / "sub" / "model.gguf";
  EXPECT_EQ(std::get<fs::path>(result), link);
  // The link is relative: from snapshots/<commit>/sub, three steps up lead to the repo folder and
  // then into blobs. The cache can therefore be moved as a whole without breaking its links.
  EXPECT_EQ(fs::read_symlink(link), fs::path("../../../blobs") / etag());
  EXPECT_EQ(parlen_test::file_text(link), hub_.content);
  EXPECT_EQ(parlen_test::file_text(repo() / "blobs" / etag()), hub_.content);
  EXPECT_EQ(parlen_test::file_text(repo() / "refs" / "main"), kHubCommit);
  // The lock file stays behind after a finished download, unlike the temporary file.
  EXPECT_TRUE(fs::exists(repo() / "blobs" / (etag() + ".lock")));
  EXPECT_FALSE(fs::exists(temp()));
  // Both ends of a range are inclusive, so the last chunk, 20000-24999, holds the remaining 5000
  // bytes.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-9999", "bytes=10000-19999", "bytes=20000-24999"}));
  EXPECT_EQ(progress_.calls, (std::vector<std::string>{"init 25000", "start 0", "finish"}));
  EXPECT_EQ(progress_.received, 25000u);
  const auto requests = server_.requests();
  EXPECT_EQ(requests.front().target, "/org/repo/resolve/main/sub/model.gguf");
  // The first request is a probe for a single byte: it brings the headers with commit, ETag and
  // size without transferring the file.
  EXPECT_EQ(*requests.front().header("range"), "bytes=0-0");
  EXPECT_TRUE(requests.front().header("user-agent")->starts_with("unknown/None; "));
  EXPECT_EQ(requests.front().header("authorization"), nullptr);
}

// A size that is an exact multiple of the chunk size must not produce an empty last chunk, and one
// byte more must produce a chunk of one byte, 10000-10000.
TEST_F(HubClientTest, ChunkBoundaries) {
  struct Case {
    size_t size;
    std::vector<std::string> ranges;
  };
  for (const auto& c : {Case{10000, {"bytes=0-9999"}}, Case{10001, {"bytes=0-9999", "bytes=10000-10000"}}}) {
    // Removes the root itself too, so the client has to create the whole folder tree again.
    fs::remove_all(root_);
    {
      std::lock_guard lock(hub_.mutex);
      hub_.data_ranges.clear();
    }
    // New content also means a new ETag, so etag() below names a different blob in each round.
    hub_.content = pattern(c.size);
    auto result = fetch("model.gguf");
    ASSERT_TRUE(std::holds_alternative<fs::path>(result));
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(fs::read_symlink(std::get<fs::path>(result)), fs::path("../../blobs") / etag());
  }
}

TEST_F(HubClientTest, MetadataErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> change;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"no commit", [](FakeHub& h) { h.send_commit = false; }, R"(MissingHeader("x-repo-commit"))"},
      {"size not a number", [](FakeHub& h) { h.linked_size_override = "12a"; }, R"(ParseIntError("12a"))"},
      {"etag that is a path", [](FakeHub& h) { h.etag = "../../x"; }, R"(InvalidHeader("etag"))"},
      {"not found", [](FakeHub& h) { h.fail_status = 404; },
       "RequestError(\"HTTP status 404 Not Found for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one hub, so the four overrides go back to their defaults first; otherwise a
    // case could fail with the error of the one before it.
    hub_.send_commit = true;
    hub_.linked_size_override.clear();
    hub_.etag.clear();
    hub_.fail_status = 0;
    c.change(hub_);
    auto result = fetch();
    ASSERT_TRUE(std::holds_alternative<HubError>(result));
    // Compares the start only, because the 404 text goes on with the URL, whose port depends on
    // the server of this run.
    EXPECT_TRUE(std::get<HubError>(result).debug().starts_with(c.debug))
        << std::get<HubError>(result).debug();
  }
}

TEST_F(HubClientTest, SizeFromContentRangeWithoutLinkedSize) {
  // Leaves the client with the total in the probe's Content-Range as its source for the size.
  hub_.send_linked_size = false;
  auto result = fetch();
  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<HubError>(result).debug();
  EXPECT_EQ(parlen_test::file_text(std::get<fs::path>(result)), hub_.content);
}

// The hub answers on one origin and redirects to a file server on another, as hubs do for
// large files: the probe's redirect is not followed, its location is probed for the size, and
// the data requests follow the redirect.
TEST_F(HubClientTest, CrossOriginRedirectOfTheFile) {
  // A second hub that stands for the file server. Its counters see nothing of the requests made to
  // front.
  FakeHub files;
  files.content = hub_.content;
  TestHttpServer file_server([&](const TestRequest& r) { return files.answer(r); });
  TestHttpServer front([&](const TestRequest&) {
    TestResponse response;
    response.status = 302;
    response.headers = {{"Location", file_server.url("/cdn/blob")},
                        {"X-Repo-Commit", kHubCommit},
                        {"ETag", "\"" + etag() + "\""}};
    return response;
  });
  HubClientConfig config{.endpoint = front.url(""), .cache_root = root_, .chunk_size = 10000};
  auto client = HubClient::create(config);
  auto result = (*client)->download("org/repo", "main", "model.gguf", progress_, token_);
  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<HubError>(result).debug();
  EXPECT_EQ(parlen_test::file_text(std::get<fs::path>(result)), hub_.content);
  // One probe of the redirect's target for the size, plus three chunks for 25000 bytes.
  EXPECT_EQ(files.metadata_requests + files.data_requests, 1 + 3);
}

// The temporary file is the full content length plus an 8-byte trailer that says how many leading
// bytes are valid, here 25000 + 8 = 25008. A file of another length has no usable trailer, so the
// download starts from zero.
TEST_F(HubClientTest, ResumesFromTheTrailer) {
  struct Case {
    const char* name;
    uint64_t file_length;  // of the temporary file before the call
    uint64_t committed;
    std::vector<std::string> ranges;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"committed prefix", 25008, 10000, {"bytes=10000-19999", "bytes=20000-24999"}, "start 10000"},
      {"already complete", 25008, 25000, {}, "start 25000"},
      {"wrong length", 777, 0, {"bytes=0-9999", "bytes=10000-19999", "bytes=20000-24999"}, "start 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left a finished blob under the same ETag, which has to go for the prepared
    // temporary file to matter.
    fs::remove_all(root_);
    fs::create_directories(temp().parent_path());
    {
      std::lock_guard lock(hub_.mutex);
      hub_.data_ranges.clear();
    }
    progress_.calls.clear();
    // progress_ outlives a single fetch. Without this reset, no "start" entry would be logged from
    // the second case on, and calls[1] would be something else.
    progress_.first_update = true;
    std::string prepared = hub_.content.substr(0, std::min<uint64_t>(c.committed, c.file_length));
    // For the committed prefix this pads 10000 real bytes with zeros to 25000, and the trailer
    // then brings the file to 25008. The zeros would show in the final comparison if the client
    // took them for downloaded data.
    prepared.resize(c.file_length - (c.file_length == 25008 ? 8 : 0), '\0');
    if (c.file_length == 25008) prepared += encode_committed(c.committed);
    std::ofstream(temp(), std::ios::binary) << prepared;
    auto result = fetch();
    ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<HubError>(result).debug();
    EXPECT_EQ(parlen_test::file_text(std::get<fs::path>(result)), hub_.content);
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(progress_.calls[1], c.start);
  }
}

TEST_F(HubClientTest, BusyLockFailsAfterItsRetries) {
  fs::create_directories(repo() / "blobs");
  const fs::path lock_path = repo() / "blobs" / (etag() + ".lock");
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
  // A flock belongs to the open file description, so it also blocks the client's own open of the
  // same path, although both are in one process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto result = fetch();
  ::close(held);
  ASSERT_TRUE(std::holds_alternative<HubError>(result));
  // The lock's name contains the ETag, so the probe has already run when the client gives up; no
  // data request may have followed.
  EXPECT_EQ(std::get<HubError>(result).display(), "Lock acquisition failed: " + lock_path.string());
  EXPECT_EQ(hub_.data_requests, 0);
}

TEST_F(HubClientTest, CancellationAbortsRunningChunksAndKeepsTheTemporaryFile) {
  hub_.stall_data_after = 100;
  // Cancels once all three chunk requests have arrived. The answers stall after 100 bytes and no
  // chunk can finish, so this needs at least three streams: with fewer, the third request would
  // never come and the loop would not end.
  std::thread canceller([this] {
    while (hub_.data_requests < 3) std::this_thread::sleep_for(5ms);
    token_.cancel();
  });
  auto result = fetch();
  canceller.join();
  server_.release_stalls();
  ASSERT_TRUE(std::holds_alternative<HubError>(result));
  EXPECT_EQ(std::get<HubError>(result).debug(), "Cancelled");
  // The file has its full length, 25000 + 8, although no chunk was completed: it is sized for the
  // whole content and not grown as bytes arrive.
  EXPECT_EQ(fs::file_size(temp()), 25008u);
  EXPECT_EQ(std::find(progress_.calls.begin(), progress_.calls.end(), "finish"), progress_.calls.end());
}

// A size no disk holds (one near 2^64 would wrap the chunk offsets) is refused before any data
// request, and leaves no temporary file behind, not even one from an earlier attempt.
TEST_F(HubClientTest, ASizeBeyondTheFreeDiskIsRefusedBeforeAnyDataRequest) {
  // The first value is 2^64 - 1. The second is 2^64 - 8, which wraps to exactly 0 once the 8-byte
  // trailer is added. The third is 2^50, which wraps nowhere and is simply too large for the disk.
  for (const char* size : {"18446744073709551615", "18446744073709551608", "1125899906842624"}) {
    SCOPED_TRACE(size);
    hub_.linked_size_override = size;
    fs::create_directories(temp().parent_path());
    // Lies at the path the client would use for this ETag, so the check below shows that a refusal
    // also clears away old data.
    std::ofstream(temp()) << "an earlier attempt";
    auto result = fetch();
    ASSERT_TRUE(std::holds_alternative<HubError>(result));
    const HubError& error = std::get<HubError>(result);
    EXPECT_EQ(error.kind, HubError::Kind::NotEnoughSpace);
    EXPECT_TRUE(
        error.display().starts_with(std::string("Not enough disk space: the file is ") + size + " bytes"))
        << error.display();
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_FALSE(fs::exists(repo() / "blobs" / etag()));
  }
  EXPECT_EQ(hub_.data_requests, 0);
}

// An ETag that is a SHA-256 is the content's: bytes that do not match it are refused and not
// kept for a resume.
TEST_F(HubClientTest, BytesThatDoNotMatchASha256EtagAreRefused) {
  const fs::path sample = root_ / "sample";
  std::ofstream(sample, std::ios::binary) << hub_.content;
  const std::string digest = *sha256_file_hex(sample);
  fs::remove(sample);
  std::string other = digest;
  // Changing one digit keeps the length and the hex form, so the value is still taken for a
  // SHA-256 and fails only when compared with the content.
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    std::string etag;
    bool accepted;
  };
  for (const Case& c : {Case{other, false}, Case{digest, true}}) {
    SCOPED_TRACE(c.etag);
    hub_.etag = "\"" + c.etag + "\"";
    const fs::path blob = repo() / "blobs" / c.etag;
    auto result = fetch();
    // Holds for both cases: after success the bytes are in the blob, and after a mismatch a kept
    // file would let a later call resume from wrong bytes.
    EXPECT_FALSE(fs::exists(blob.string() + ".sync.part"));
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<HubError>(result).debug();
      EXPECT_EQ(parlen_test::file_text(blob), hub_.content);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HubError>(result));
    EXPECT_EQ(std::get<HubError>(result).debug(),
              "DigestMismatch(\"expected " + other + ", got " + digest + "\")");
    EXPECT_FALSE(fs::exists(blob));
  }
}

// A 40-digit ETag is the git blob id of a file kept in git itself: the bytes must have it. An
// ETag that is no digest at all (and no catalog digest) leaves nothing to check the bytes
// against, so the file is refused before any data request.
TEST_F(HubClientTest, TheBytesMustHaveTheHubsOwnDigest) {
  std::string other = etag();
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string etag;
    std::string debug;  // empty: accepted
  };
  // What an ETag is taken for depends on its form: 40 hex digits for a blob id, 64 for a SHA-256.
  // The third value is hex but has only 32 digits, so it counts as no digest.
  const std::vector<Case> cases = {
      {"the content's blob id", etag(), ""},
      {"another blob id", other, "DigestMismatch(\"expected " + other + ", got " + etag() + "\")"},
      {"no digest", "9f86d081884c7d659a2feaa0c55ad015", "NoDigest"},
      {"a weak validator", "W-1234", "NoDigest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    // The NoDigest cases expect a count of zero, and the cases before them did request data.
    hub_.data_requests = 0;
    hub_.etag = "\"" + c.etag + "\"";
    const fs::path blob = repo() / "blobs" / c.etag;
    auto result = fetch();
    EXPECT_FALSE(fs::exists(blob.string() + ".sync.part"));
    if (c.debug.empty()) {
      ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<HubError>(result).debug();
      EXPECT_EQ(parlen_test::file_text(blob), hub_.content);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<HubError>(result));
    EXPECT_EQ(std::get<HubError>(result).debug(), c.debug);
    EXPECT_FALSE(fs::exists(blob));
    // A mismatch can be found only after the bytes have arrived, so the count must be zero just
    // for the missing digest.
    if (c.debug == "NoDigest") {
      EXPECT_EQ(hub_.data_requests, 0);
    }
  }
}

// Git hashes a short header with the content's length before the content, so the id is not the
// plain SHA-1 of the file. Checking the production function and the fake hub's helper against
// fixed ids keeps a mistake common to both from passing unnoticed.
TEST(GitBlobId, KnownIds) {
  const fs::path file = fs::temp_directory_path() / ("blob_id_" + std::to_string(std::random_device{}()));
  struct Case {
    std::string content;
    const char* id;  // what `git hash-object` prints
  };
  for (const Case& c : {Case{"", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
                        Case{"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"}}) {
    std::ofstream(file, std::ios::binary) << c.content;
    EXPECT_EQ(*git_blob_id_file_hex(file), c.id);
    EXPECT_EQ(git_blob_id(c.content), c.id);
  }
  fs::remove(file);
}

// The filename becomes part of paths under the cache root, so a parent step, an absolute path or
// an empty component is refused before the server hears of it.
TEST_F(HubClientTest, UnsafeNamesAreRefusedBeforeAnyRequest) {
  for (const char* name : {"../escape.gguf", "/abs.gguf", "a//b.gguf", ""}) {
    auto result = fetch(name);
    ASSERT_TRUE(std::holds_alternative<HubError>(result)) << name;
    EXPECT_EQ(std::get<HubError>(result).kind, HubError::Kind::IoError);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(HubErrorText, DisplayAndDebugForms) {
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces. display() is the sentence for the user and may drop the
  // detail, as for ParseIntError; debug() gives the kind with its detail quoted, or the bare kind
  // for Cancelled.
  EXPECT_EQ((HubError{HubError::Kind::MissingHeader, "etag"}).display(), "Header etag is missing");
  EXPECT_EQ((HubError{HubError::Kind::MissingHeader, "etag"}).debug(), R"(MissingHeader("etag"))");
  EXPECT_EQ((HubError{HubError::Kind::Cancelled, ""}).display(), "Download cancelled");
  EXPECT_EQ((HubError{HubError::Kind::Cancelled, ""}).debug(), "Cancelled");
  EXPECT_EQ((HubError{HubError::Kind::ParseIntError, "x"}).display(), "Cannot parse int");
  EXPECT_EQ((HubError{HubError::Kind::NotEnoughSpace, "x"}).display(), "Not enough disk space: x");
  EXPECT_EQ((HubError{HubError::Kind::NotEnoughSpace, "x"}).debug(), R"(NotEnoughSpace("x"))");
  EXPECT_EQ((HubError{HubError::Kind::DigestMismatch, "x"}).display(),
            "Downloaded file does not match its sha256: x");
}

}  // namespace
}  // namespace parlen
