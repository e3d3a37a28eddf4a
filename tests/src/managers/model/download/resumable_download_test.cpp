/*
 * Runs download_url_resumable against a loopback TestHttpServer and checks the returned outcome,
 * the bytes left in the partial file and the events the app handle recorded. The fixture holds the
 * partial path, the token and the options, and run() passes on whatever they are at that moment,
 * so a test adjusts them before the call. Calling run() twice in one test exercises a resume,
 * because the partial file carries the state from one call to the next. Separate tables cover
 * Content-Range parsing, transfer failures, digest checks and redirect rules.
 */
#include "src/managers/model/download/resumable_download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "src/app/in_memory_app_handle.h"
#include "src/managers/model/download/http_transfer.h"
#include "src/managers/model/download/sha256_verify.h"
#include "tests/src/managers/model/download/test_http_server.h"
#include "tests/support/file_text.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::serve_bytes;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

// The fixed seed makes a size give the same bytes on each run, so a failure can be repeated. A
// different seed gives other content of the same length, which the mismatch and stale-file tests
// rely on.
std::string pattern(size_t size, uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// Replaces an existing file. The stream is a temporary that closes at the end of the statement, so
// the bytes can be read back as soon as this returns.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ResumableDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps test processes that run at the same time out of each other's files,
    // and TearDown can then remove the whole directory.
    dir_ = fs::temp_directory_path() / ("resumable_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    partial_ = dir_ / "model.bin.partial";
    // Far beyond what a busy machine needs to answer from 127.0.0.1; the cases about the
    // limits themselves shorten them.
    options_.stall_limit = options_.response_limit = 60s;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Leaving out the size and digest means the download must learn the total from the server and
  // has no hash to compare with.
  Result<DirectDownloadOutcome> run(const std::string& url, std::optional<uint64_t> size = std::nullopt,
                                    std::optional<std::string> sha = std::nullopt) {
    return download_url_resumable(size, app_, "m", url, partial_, token_, sha, options_);
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : app_.events()) names.push_back(e.name);
    return names;
  }

  fs::path dir_;
  fs::path partial_;
  // Events pile up over several run() calls in one test, so a table that counts them has to clear
  // them between cases.
  InMemoryAppHandle app_{InMemoryAppHandle::Options{.data_dir = fs::temp_directory_path()}};
  CancellationToken token_;
  DirectDownloadOptions options_;
};

TEST(ContentRangeStart, ReadsTheFirstBytePosition) {
  struct Case {
    const char* value;
    std::optional<uint64_t> start;
  };
  // Outer blanks are trimmed, a tab may follow the unit and a leading plus is accepted. The number
  // ends at the first dash, or at the end of the text as in "bytes 42". A start that is missing,
  // signed, followed by a stray control byte or too large for 64 bits gives nullopt: twenty nines
  // exceed 18446744073709551615.
  for (const auto& c :
       {Case{"bytes 100-199/200", 100}, Case{"  bytes 100-199/200 ", 100}, Case{"bytes\t7-8/9", 7},
        Case{"bytes +5-9/10", 5}, Case{"bytes 42", 42}, Case{"bytes=100-199/200", std::nullopt},
        Case{"bytes */200", std::nullopt}, Case{"bytes -1/2", std::nullopt},
        Case{"bytes +-1/2", std::nullopt}, Case{"items 1-2/3", std::nullopt},
        Case{"bytes 99999999999999999999-1/2", std::nullopt}, Case{"bytes 1\x01-2/3", std::nullopt}}) {
    EXPECT_EQ(parse_content_range_start(c.value), c.start) << c.value;
  }
}

TEST_F(ResumableDownloadTest, FreshDownloadVerifiesAndReportsInOrder) {
  const std::string content = pattern(300000);
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, content); });
  // The digest comes from the same hashing function, run on a separate copy, so this checks that
  // the download hashed the right bytes and not the hash algorithm itself.
  auto digest = [&] {
    write_file(dir_ / "probe", content);
    return *sha256_file_hex(dir_ / "probe");
  }();
  auto outcome = run(server.url("/f"), std::nullopt, digest);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_EQ(parlen_test::file_text(partial_), content);
  const auto names = event_names();
  // Four is the least a full run reports: progress at zero, progress at the end, verification
  // started and verification completed. The check also guards the index size() - 2 below.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "model-download-progress");
  EXPECT_EQ(names[names.size() - 2], "model-verification-started");
  EXPECT_EQ(names.back(), "model-verification-completed");
  const auto progress = app_.events_named("model-download-progress");
  EXPECT_EQ(progress.front().payload.dump(),
            R"({"model_id":"m","downloaded":0,"total":300000,"percentage":0.0})");
  EXPECT_EQ(progress.back().payload.dump(),
            R"({"model_id":"m","downloaded":300000,"total":300000,"percentage":100.0})");
  // No partial file existed, so the request must not carry a Range header.
  EXPECT_EQ(server.requests().front().header("range"), nullptr);
}

TEST_F(ResumableDownloadTest, ProgressIsThrottledToTheInterval) {
  const std::string content = pattern(2'000'000);
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, content); });
  options_.progress_interval = 1h;  // only the first and the last report can pass
  ASSERT_TRUE(run(server.url("/f")).ok());
  EXPECT_EQ(app_.events_named("model-download-progress").size(), 2u);
}

TEST_F(ResumableDownloadTest, ResumesWithARangeRequest) {
  const std::string content = pattern(100000);
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, content); });
  // Bytes 0 to 3999 are present, so the first missing one is at offset 4000. The open range
  // "bytes=4000-" asks for the other 96000, and the first progress report already counts the 4000.
  write_file(partial_, content.substr(0, 4000));
  auto outcome = run(server.url("/f"), content.size());
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(parlen_test::file_text(partial_), content);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(*server.requests()[0].header("range"), "bytes=4000-");
  EXPECT_EQ(app_.events_named("model-download-progress").front().payload["downloaded"], 4000);
}

TEST_F(ResumableDownloadTest, ServerIgnoringTheRangeRestartsFromZero) {
  const std::string content = pattern(50000);
  // The handler sends the whole body with no Content-Range, whatever range was asked for. The 14
  // bytes already on disk must be dropped: appending would leave 50014 bytes with a wrong
  // beginning.
  TestHttpServer server([&](const TestRequest&) {
    TestResponse r;
    r.body = content;
    return r;
  });
  write_file(partial_, "garbage-prefix");
  ASSERT_TRUE(run(server.url("/f")).ok());
  EXPECT_EQ(parlen_test::file_text(partial_), content);
}

TEST_F(ResumableDownloadTest, FullSizePartialIsOnlyVerified) {
  const std::string content = pattern(1000);
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, content); });
  write_file(partial_, content);
  ASSERT_TRUE(run(server.url("/f"), content.size()).ok());
  // With the expected size known and already reached there is nothing to fetch, so no connection
  // is made. The verification events are still sent, even without a digest.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(app_.events_named("model-verification-completed").size(), 1u);
}

TEST_F(ResumableDownloadTest, OversizedPartialStartsFresh) {
  const std::string content = pattern(1000);
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, content); });
  // The file holds 2000 bytes where 1000 are expected, so it cannot be a prefix of the object. The
  // other seed makes any leftover byte show up in the final comparison.
  write_file(partial_, pattern(2000, 1));
  ASSERT_TRUE(run(server.url("/f"), content.size()).ok());
  EXPECT_EQ(server.requests()[0].header("range"), nullptr);
  EXPECT_EQ(parlen_test::file_text(partial_), content);
}

TEST_F(ResumableDownloadTest, RangeNotSatisfiableWithDigestVerifiesWhatIsThere) {
  const std::string content = pattern(1000);
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, content); });
  write_file(partial_, content);
  write_file(dir_ / "probe", content);
  const std::string digest = *sha256_file_hex(dir_ / "probe");
  // Without an expected size the client cannot tell that the file is complete, so it asks for
  // "bytes=1000-" and gets a 416. A digest settles the question: matching content counts as
  // success.
  ASSERT_TRUE(run(server.url("/f"), std::nullopt, digest).ok());
  EXPECT_EQ(parlen_test::file_text(partial_), content);

  // Same length but other bytes leads to the same 416, and now the digest does not match. The file
  // is deleted, as a resume from it could never produce the right content.
  write_file(partial_, pattern(1000, 3));
  auto mismatch = run(server.url("/f"), std::nullopt, digest);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "Download verification failed for model m: file is corrupt. Please retry.");
  EXPECT_FALSE(fs::exists(partial_));
}

// Every failure of the transfer: its text, and whether the partial file survives for a resume.
TEST_F(ResumableDownloadTest, FailureTable) {
  const std::string content = pattern(20000);
  struct Case {
    const char* name;
    std::string prefix;  // partial file before the call
    std::optional<uint64_t> expected_size;
    std::function<TestResponse(const TestRequest&)> answer;
    std::string error;
    bool partial_kept;          // the partial file exists afterwards
    bool short_limits = false;  // the case is about the stall and response limits
  };
  // Builds a handler that answers as a correct file server would and then lets the case spoil one
  // detail. `change` is captured by value because the handler outlives this call, while `content`
  // outlives the servers and can be a reference.
  const auto with = [&](auto change) {
    return [&, change](const TestRequest& r) {
      TestResponse response = serve_bytes(r, content);
      change(response);
      return response;
    };
  };
  // The partial file is removed when its bytes or the answer's position cannot be relied on, as
  // with a wrong Content-Range or a body of the wrong length. It stays when the answer is turned
  // down before its body is used, as with a 404, or when the transfer merely stalls. Cases that
  // switch off Content-Length get past the check on the advertised size, so the count of received
  // bytes has to catch them. An expected size of 0 is a real limit, not "unknown": a single byte
  // already exceeds it.
  const std::vector<Case> cases = {
      {"416 without digest", content, std::nullopt, with([](TestResponse&) {}),
       "server object ends before the expected size (HTTP 416)", false},
      {"404", "abc", std::nullopt, with([](TestResponse& r) { r.status = 404; }),
       "server returned HTTP 404 Not Found", true},
      {"503", "", std::nullopt, with([](TestResponse& r) { r.status = 503; }),
       "server returned HTTP 503 Service Unavailable", false},
      {"range from zero", content.substr(0, 50), std::nullopt, with([](TestResponse& r) {
         r.headers = {{"Content-Range", "bytes 0-19999/20000"}};
       }),
       "server returned Content-Range starting at Some(0), expected 50", false},
      {"range missing", content.substr(0, 50), std::nullopt, with([](TestResponse& r) { r.headers.clear(); }),
       "server returned Content-Range starting at None, expected 50", false},
      {"advertised size", content.substr(0, 50), 19999, with([](TestResponse&) {}),
       "server advertises 20000 bytes, expected 19999", true},
      {"longer than total", "", 100, with([&](TestResponse& r) {
         r.send_content_length = false;
         r.body = content;
       }),
       "server sent more than the expected 100 bytes", false},
      {"zero expected", "", 0, with([](TestResponse& r) {
         r.send_content_length = false;
         r.body = "x";
       }),
       "server sent more than the expected 0 bytes", false},
      {"ends early", "", 20000, with([](TestResponse& r) {
         r.send_content_length = false;
         r.body.resize(1000);
       }),
       "download incomplete: expected 20000 bytes, got 1000", false},
      {"stall", "", std::nullopt, with([](TestResponse& r) { r.stall_after = 5000; }),
       "transfer stalled: no data for 0.3s", true, true},
      {"no head", "abc", std::nullopt, with([](TestResponse& r) { r.head_delay = 3s; }),
       "no response within 0.3s from ", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty prefix has to mean that no file exists, so the one left by the previous case goes
    // first.
    fs::remove(partial_);
    if (!c.prefix.empty()) write_file(partial_, c.prefix);
    // The 300ms appear as "0.3s" in the two timeout messages, so changing one means changing the
    // other. The remaining cases keep 60s so that a slow machine does not turn them into timeouts.
    options_.stall_limit = options_.response_limit = c.short_limits ? 300ms : 60s;
    TestHttpServer server(c.answer);
    auto outcome = run(server.url("/f"), c.expected_size);
    ASSERT_FALSE(outcome.ok());
    // Only the start is compared, since a message can go on with text that varies, such as an
    // address with the server's random port.
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    EXPECT_EQ(fs::exists(partial_), c.partial_kept);
    server.release_stalls();
  }
}

TEST_F(ResumableDownloadTest, CutConnectionKeepsWhatArrivedForTheNextCall) {
  const std::string content = pattern(200000);
  // The handler runs on the server's worker threads, so state shared with the test has to be
  // atomic.
  std::atomic<int> calls = 0;
  TestHttpServer server([&](const TestRequest& r) {
    TestResponse response = serve_bytes(r, content);
    // Only the first answer is cut. Its Content-Length still promises 200000 bytes, so the client
    // sees a broken transfer and not a short object, and keeps the 70000 bytes. The second call
    // then needs only the remaining 130000.
    if (calls++ == 0) response.cut_after = 70000;
    return response;
  });
  auto first = run(server.url("/f"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(fs::file_size(partial_), 70000u);
  ASSERT_TRUE(run(server.url("/f")).ok());
  EXPECT_EQ(parlen_test::file_text(partial_), content);
}

TEST_F(ResumableDownloadTest, TwentyRandomCutsThenResumeGiveTheExactBytes) {
  const std::string content = pattern(3'000'000, 11);
  write_file(dir_ / "probe", content);
  const std::string digest = *sha256_file_hex(dir_ / "probe");
  std::mt19937 random(20);
  std::atomic<uint64_t> next_cut = 0;
  TestHttpServer server([&](const TestRequest& r) {
    TestResponse response = serve_bytes(r, content);
    // exchange(0) uses up the cut, so one value affects one request. After the loop none is
    // pending and the last call receives everything that is left.
    if (const uint64_t cut = next_cut.exchange(0); cut > 0) response.cut_after = cut;
    return response;
  });
  for (int i = 0; i < 20; ++i) {
    // A cut falls between 1 and 150000 bytes into the remaining body. Twenty of them add up to at
    // most 3000000, the size of the content, so the rounds keep resuming instead of finishing
    // early. Their results are ignored because a broken transfer is expected.
    next_cut = 1 + random() % 150000;
    (void)run(server.url("/f"), content.size(), digest);
  }
  auto last = run(server.url("/f"), content.size(), digest);
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_EQ(parlen_test::file_text(partial_), content);
}

TEST_F(ResumableDownloadTest, CancellationWhileWaitingEndsAtOnceAndKeepsThePartial) {
  const std::string content = pattern(100000);
  // The client can be blocked in two places: waiting for the response head, or waiting for more
  // body after the first 1000 bytes. A cancel has to end both waits.
  for (const bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "in body" : "before head");
    TestHttpServer server([&](const TestRequest& r) {
      TestResponse response = serve_bytes(r, content);
      if (in_body) {
        response.stall_after = 1000;
      } else {
        response.head_delay = 20s;
      }
      return response;
    });
    // The previous round cancelled the old token, so this round needs a fresh one.
    token_ = CancellationToken();
    options_.stall_limit = options_.response_limit = 60s;
    std::thread canceller([this] {
      std::this_thread::sleep_for(100ms);
      token_.cancel();
    });
    auto outcome = run(server.url("/f"));
    // The thread is joined before any ASSERT, because a failed one returns from the test and
    // destroying a thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    // A cancel is reported as a successful result with the flag set, not as an error.
    EXPECT_TRUE(outcome->cancelled);
    if (in_body) {
      EXPECT_EQ(fs::file_size(partial_), 1000u);
    }
    server.release_stalls();
  }
}

// A cancel while a large partial file is still being hashed ends the download at once: the
// hash of a transfer that will not finish is abandoned, not read on to the file's end.
TEST_F(ResumableDownloadTest, CancelDuringAResumeWithADigestDoesNotWaitForTheHash) {
  // Sparse, so it costs no disk; hashing it all would take tens of seconds.
  constexpr uint64_t kPresent = uint64_t{64} << 30;
  const std::string rest(1000, 'x');
  { std::ofstream(partial_, std::ios::binary).flush(); }
  // Growing the empty file sets its length to 64 GiB without writing data. The download then sees
  // 64 GiB present and only the 1000 bytes of `rest` missing.
  fs::resize_file(partial_, kPresent);
  const uint64_t total = kPresent + rest.size();
  TestHttpServer server([&](const TestRequest&) {
    TestResponse response;
    response.status = 206;
    response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", kPresent, total - 1, total));
    response.body = rest;
    // The transfer hangs after 10 of the 1000 bytes, so it cannot complete and only the cancel can
    // end the call early.
    response.stall_after = 10;
    return response;
  });
  // The future is declared after the server and the locals its task refers to. Its destructor
  // waits for the task, so they are still alive if an ASSERT below returns early.
  auto outcome =
      std::async(std::launch::async, [&] { return run(server.url("/f"), total, std::string(64, '0')); });
  // The first progress event comes once the hash of the present bytes has begun.
  while (app_.events().empty()) std::this_thread::sleep_for(5ms);
  token_.cancel();
  // Far below the time the whole partial file takes to hash, far above a busy machine's delay.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  const auto result = outcome.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result->cancelled);
  // Some of the 10 bytes sent may have been appended, so the exact size is open, but the bytes
  // that were present must not be cut off.
  EXPECT_GE(fs::file_size(partial_), kPresent);
  server.release_stalls();
}

// A writer that runs out of space after a fixed number of bytes, as a full disk does.
class FullDisk : public PartialFileWriter {
 public:
  FullDisk(std::unique_ptr<PartialFileWriter> inner, uint64_t room) : inner_(std::move(inner)), room_(room) {}
  // Passes on the part that still fits and then fails, so the file ends exactly at the limit. With
  // room for 100, a first write of 60 succeeds and leaves 40; a second write of 60 stores 40 and
  // returns the error. A write that fits exactly still succeeds.
  Status write(std::string_view bytes) override {
    const size_t fits = std::min<uint64_t>(bytes.size(), room_);
    if (fits > 0) (void)inner_->write(bytes.substr(0, fits));
    room_ -= fits;
    if (fits < bytes.size()) return make_error(os_error_text(ENOSPC));
    return {};
  }

 private:
  std::unique_ptr<PartialFileWriter> inner_;
  uint64_t room_;
};

TEST_F(ResumableDownloadTest, DiskFullFailsCleanlyAndKeepsThePartialForResume) {
  const std::string content = pattern(500000);
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, content); });
  // The hook wraps the real writer, so the bytes before the limit do reach the disk and can be
  // resumed from. A failure to open is passed on unchanged.
  options_.open_file = [](const fs::path& path, bool truncate) -> Result<std::unique_ptr<PartialFileWriter>> {
    auto inner = open_partial_file(path, truncate);
    if (!inner.ok()) return std::move(inner).take_error();
    return std::unique_ptr<PartialFileWriter>(std::make_unique<FullDisk>(std::move(*inner), 123456));
  };
  auto full = run(server.url("/f"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "No space left on device (os error 28)");
  EXPECT_EQ(parlen_test::file_text(partial_), content.substr(0, 123456));

  // With the real writer back, the second call continues from byte 123456 of the file that the
  // failure left behind.
  options_.open_file = open_partial_file;
  ASSERT_TRUE(run(server.url("/f")).ok());
  EXPECT_EQ(parlen_test::file_text(partial_), content);
}

TEST_F(ResumableDownloadTest, VerificationCases) {
  // The cases verify an empty file, so the digest below is the one that the "match" case has to
  // produce.
  const fs::path file = dir_ / "v";
  write_file(file, "");
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* name;
    bool present;
    std::optional<std::string> digest;
    std::string error;  // empty: success
    bool kept;
    // A success sends two events, started and completed; a failure sends only the first. Having no
    // digest counts as success and sends both.
    size_t events;
  };
  std::string upper = empty_digest;
  // Only the letters change, so the digest has the same value in another spelling. The comparison
  // is by exact text, so it fails and the file is deleted.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::vector<Case> cases = {
      {"match", true, empty_digest, "", true, 2},
      {"upper case never matches", true, upper,
       "Download verification failed for model m: file is corrupt. Please retry.", false, 1},
      {"no digest", true, std::nullopt, "", true, 2},
      {"vanished file", false, empty_digest,
       "Failed to verify download for model m: No such file or directory (os error 2). Please retry.", false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.clear_events();
    if (c.present) {
      write_file(file, "");
    } else {
      fs::remove(file);
    }
    const auto st = verify_download_sha256(c.digest, "m", file, download_event_callback(app_, "m"));
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error);
    EXPECT_EQ(fs::exists(file), c.kept);
    EXPECT_EQ(app_.events().size(), c.events);
  }
}

}  // namespace
}  // namespace parlen

namespace parlen {
namespace {

TEST(RedirectPolicy, NeverFromHttpsToHttpAndSameOriginOnlyWhenAsked) {
  struct Case {
    const char* from;
    const char* location;
    RedirectPolicy policy;
    // An empty target is a third result: the call succeeds but gives no address to follow, as when
    // SameOrigin meets another port or scheme.
    std::string target;  // "!" followed by the start of the error for a refusal
  };
  const std::vector<Case> cases = {
      {"https://a.test/x", "http://a.test/y", RedirectPolicy::Any, "!refused redirect from https://a.test/x"},
      {"https://a.test/x", "http://b.test/y", RedirectPolicy::SameOrigin, "!refused redirect"},
      {"https://a.test/x", "ftp://a.test/y", RedirectPolicy::Any, "!refused redirect"},
      {"https://a.test/x", "https://b.test/y", RedirectPolicy::Any, "https://b.test/y"},
      {"http://a.test/x", "https://a.test/y", RedirectPolicy::Any, "https://a.test/y"},
      {"http://a.test/dir/x", "../y?q=1", RedirectPolicy::SameOrigin, "http://a.test/y?q=1"},
      {"http://a.test/x", "http://a.test:8080/y", RedirectPolicy::SameOrigin, ""},
      {"http://a.test/x", "https://a.test/y", RedirectPolicy::SameOrigin, ""},
      {"http://a.test:80/x", "http://a.test/y", RedirectPolicy::SameOrigin, "http://a.test/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
    const auto resolved = resolve_redirect(c.from, c.location, c.policy);
    if (c.target.starts_with("!")) {
      ASSERT_FALSE(resolved.ok());
      EXPECT_TRUE(resolved.error().starts_with(c.target.substr(1))) << resolved.error();
    } else {
      ASSERT_TRUE(resolved.ok()) << resolved.error();
      EXPECT_EQ(*resolved, c.target);
    }
  }
}

TEST_F(ResumableDownloadTest, FollowsRedirectsButNotEndlessly) {
  const std::string content = pattern(5000);
  TestHttpServer server([&](const TestRequest& r) {
    TestResponse response;
    // The Location has no host, so the client must resolve it against the address it just asked.
    // "/loop" names itself and only a limit on the number of redirects can end it.
    if (r.target == "/moved") {
      response.status = 302;
      response.headers = {{"Location", "/file"}};
    } else if (r.target == "/loop") {
      response.status = 302;
      response.headers = {{"Location", "/loop"}};
    } else {
      response = serve_bytes(r, content);
    }
    return response;
  });
  ASSERT_TRUE(run(server.url("/moved")).ok());
  EXPECT_EQ(parlen_test::file_text(partial_), content);

  auto endless = run(server.url("/loop"));
  ASSERT_FALSE(endless.ok());
  EXPECT_NE(endless.error().find("too many redirects"), std::string::npos) << endless.error();
}

}  // namespace
}  // namespace parlen
