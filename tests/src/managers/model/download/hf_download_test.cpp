/*
 * Runs download_hf_model against a local fake hub and checks the returned status, the events, the
 * files left on disk and the requests the servers saw. A test sets switches on the hub, the
 * catalog or the options and then calls run(), which blocks until the download ends, so tests that
 * cancel keep the run and the cancel on different threads. A cancelled download counts as a
 * success, but without a completion event.
 */
#include "src/managers/model/hf_download.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "src/commands/models/download_commands.h"
#include "src/commands/models/model_commands.h"
#include "src/managers/model/download/sha256_verify.h"
#include "tests/src/managers/model/download/fake_hub.h"
#include "tests/src/managers/model/model_test_env.h"
#include "tests/support/file_text.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHub;
using testing::serve_bytes;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::write_text;

constexpr const char* kRepo = "org/repo";
constexpr const char* kFile = "model-q8.gguf";
constexpr const char* kModelId = "org/repo/model-q8.gguf";
constexpr const char* kRevision = "1111111111111111111111111111111111111111";

// Polls every 5 ms for up to 60 s. The condition is evaluated once more for the result, so it must
// be safe to call repeatedly.
template <class F>
bool eventually(F&& condition) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return condition();
}

class HfDownloadTest : public testing::ModelTestEnv {
 protected:
  void SetUp() override {
    ModelTestEnv::SetUp();
    manager_ptr_ = &create();
    hub_.content = std::string(30000, 'h');
    // A hub model of the registry, pointed at this test's repository and file.
    for (const ModelInfo& m : manager().get_available_models()) {
      if (!m.hugging_face()) continue;
      template_id_ = m.id;
      break;
    }
    ASSERT_FALSE(template_id_.empty());
    // The registry entry keeps its own id; only its source and file name change, so that they
    // agree with the catalog entry built below.
    ASSERT_TRUE(manager().with_model(template_id_, [&](ModelInfo& m) {
      m.source = HuggingFaceSource{kRepo, kRevision};
      m.filename = kFile;
    }));
    // The digest helper takes a path, so the content is written to disk once just to be hashed.
    write_text(root_ / "probe", hub_.content);
    catalog_.models.push_back(CatalogModel{.id = kRepo, .revision = kRevision});
    catalog_.models.back().files.push_back(QuantFile{
        .filename = kFile, .size_bytes = hub_.content.size(), .sha256 = *sha256_file_hex(root_ / "probe")});
    // Keeps the waits between attempts negligible, so tests that use up all the attempts stay
    // fast.
    options_.backoff_unit = 1ms;
    options_.watchdog_period = 20ms;
    options_.stall_limit = 60s;  // the stall test shortens it
    options_.catalog = &catalog_;
    // The cache root is the same folder the tests inspect. With 10000-byte chunks the 30000-byte
    // file is split in three, so a download needs several ranged requests.
    options_.client =
        HubClientConfig{.endpoint = hub_server_.url(""), .cache_root = hub(), .chunk_size = 10000};
  }
  ModelManager& manager() { return *manager_ptr_; }
  // Only the returned copy carries kModelId. Events and registrations are therefore looked up by
  // kModelId, but the registry's model info by template_id_.
  ModelInfo model() {
    ModelInfo m = *manager().get_model_info(template_id_);
    m.id = kModelId;
    return m;
  }
  DownloadStatus run() { return download_hf_model(manager(), model(), kRepo, kRevision, options_); }

  ModelManager* manager_ptr_ = nullptr;
  std::string template_id_;
  // Declared before the server, whose handler uses it, so it is built first and destroyed last.
  FakeHub hub_;
  TestHttpServer hub_server_{[this](const TestRequest& r) { return hub_.answer(r); }};
  ModelCatalog catalog_;
  HubDownloadOptions options_;
};

TEST_F(HfDownloadTest, FetchesIntoTheHubCacheAndAnnouncesCompletion) {
  const auto status = run();
  ASSERT_TRUE(status.ok()) << *status.error;
  const auto found = hf_cache_snapshot_path(kRepo, kFile, kRevision);
  ASSERT_TRUE(found);
  EXPECT_EQ(parlen_test::file_text(*found), hub_.content);
  EXPECT_EQ(app_->events_named("model-download-complete").size(), 1u);
  EXPECT_EQ(app_->events_named("model-download-complete")[0].payload, kModelId);
  EXPECT_FALSE(is_download_registered(manager(), kModelId));
}

TEST_F(HfDownloadTest, PresentFileCompletesWithoutARequest) {
  struct Case {
    const char* name;
    std::function<void()> place;
  };
  const std::vector<Case> cases = {
      {"snapshot of the revision",
       [&] {
         // The file sits under the exact revision the download asks for.
         make_hub_repo(kRepo, kRevision, "ab12", {{kFile, {}}});
       }},
      {"snapshot of main",
       [&] {
         // The download asks for kRevision, yet a snapshot filed under main is accepted too.
         make_hub_repo(kRepo, "main", "cd34", {{kFile, {}}});
       }},
      {"models folder", [&] { write_text(models() / kFile, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both places leaves the file only where the current case puts it.
    fs::remove_all(hub());
    fs::remove(models() / kFile);
    app_->clear_events();
    c.place();
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(app_->events_named("model-download-complete").size(), 1u);
    EXPECT_TRUE(app_->events_named("model-download-progress").empty());
  }
  // The server's request list is not reset between cases, so this one check covers all three.
  EXPECT_TRUE(hub_server_.requests().empty());
}

TEST_F(HfDownloadTest, FourFailedAttemptsWithoutMirrorsReportTheLastError) {
  hub_.fail_status = 500;
  // Without mirrors there is no fallback, so the error has the form used for the hub alone, with
  // its attempt count.
  catalog_.mirrors.clear();
  const auto status = run();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(*status.error,
            "Hugging Face download failed after 4 attempt(s): RequestError(\"HTTP status 500 Internal Server "
            "Error for "
            "url (" +
                hub_server_.url("/org/repo/resolve/1111111111111111111111111111111111111111/model-q8.gguf") +
                ")\")");
  // Each attempt fails on its first request, the metadata probe, so four attempts make four
  // requests.
  EXPECT_EQ(hub_server_.requests().size(), 4u);
  EXPECT_FALSE(is_download_registered(manager(), kModelId));
}

TEST_F(HfDownloadTest, MirrorFallbackAfterTheHubFails) {
  hub_.fail_status = 503;
  TestHttpServer mirror([&](const TestRequest& r) { return serve_bytes(r, hub_.content); });
  // The surplus slashes at the end must not reach the request path: the target checked below has a
  // single slash after "files".
  catalog_.mirrors = {mirror.url("/files//")};
  const auto status = run();
  ASSERT_TRUE(status.ok()) << *status.error;
  // A file from a mirror goes into the models folder, not into the hub cache.
  EXPECT_EQ(parlen_test::file_text(models() / kFile), hub_.content);
  EXPECT_EQ(mirror.requests().front().target, std::string("/files/org/repo/") + kRevision + "/" + kFile);
  EXPECT_EQ(app_->events_named("model-download-complete").size(), 1u);
  EXPECT_EQ(app_->events_named("model-verification-completed").size(), 1u);
}

// The hub's ETag here is no SHA-256 (as for small files, or a proxy's own): the catalog's exact
// size and digest decide. A body of another size is refused before any data request, one of
// the right size but other bytes after its download; neither reaches the hub cache.
TEST_F(HfDownloadTest, TheCatalogsSizeAndDigestDecideWhenTheETagIsNoDigest) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"a short body", std::string(22000, 'h'),
       "SizeMismatch(\"the catalog lists 30000 bytes, the hub announces 22000\")"},
      {"other bytes", std::string(30000, 'x'), "DigestMismatch(\"expected "},
  };
  catalog_.mirrors.clear();
  // The loop overwrites hub_.content, so the original is kept for comparing sizes.
  const std::string wanted = hub_.content;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hub());
    // With no ETag set, the hub sends the blob id of whatever it serves. The 30000 other bytes
    // therefore agree with the hub's own id, and only the catalog's digest can expose them.
    hub_.content = c.body;
    hub_.data_requests = 0;
    const auto status = run();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error->find(c.error), std::string::npos) << *status.error;
    EXPECT_FALSE(hf_cache_snapshot_path(kRepo, kFile, kRevision));
    EXPECT_FALSE(fs::exists(models() / kFile));
    // Only the short body can be refused from the announced size; the other one has to be
    // downloaded before its digest is known.
    if (c.body.size() != wanted.size()) {
      EXPECT_EQ(hub_.data_requests, 0);
    }
  }
}

// The catalog lists no digest for most hub files: the hub's own decides, and a file with no
// digest anywhere is refused at once, with nothing fetched or kept.
TEST_F(HfDownloadTest, WithoutACatalogDigestTheHubsOwnDecides) {
  catalog_.models.back().files.back().sha256.reset();
  catalog_.mirrors.clear();
  const std::string content = hub_.content;
  struct Case {
    const char* name;
    std::string etag;   // empty: the content's blob id
    std::string error;  // empty: downloaded
  };
  // The first ETag has 32 hex digits, while a git blob id has 40 and a SHA-256 has 64, so it
  // cannot serve as either. The second has the right form but belongs to other content, so it
  // fails only when compared with the downloaded bytes.
  const std::vector<Case> cases = {
      {"no digest", "\"9f86d081884c7d659a2feaa0c55ad015\"",
       std::string("Download verification failed for model ") + kModelId +
           ": no digest is known for this file. Please retry."},
      {"another file's blob id", "\"" + testing::git_blob_id("other") + "\"", "DigestMismatch(\"expected "},
      {"the file's blob id", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hub());
    app_->clear_events();
    hub_.etag = c.etag;
    hub_.data_requests = 0;
    const auto status = run();
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << *status.error;
      const auto found = hf_cache_snapshot_path(kRepo, kFile, kRevision);
      ASSERT_TRUE(found);
      EXPECT_EQ(parlen_test::file_text(*found), content);
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error->find(c.error), std::string::npos) << *status.error;
    EXPECT_FALSE(hf_cache_snapshot_path(kRepo, kFile, kRevision));
    EXPECT_FALSE(fs::exists(models() / kFile));
    // Only this case is refused before any data request; a mismatch shows up after the bytes have
    // arrived.
    if (c.name == std::string("no digest")) {
      EXPECT_EQ(*status.error, c.error);
      EXPECT_EQ(hub_.data_requests, 0);
    }
  }
}

TEST_F(HfDownloadTest, FailedMirrorNamesTheHubErrorAndTheMirrorCount) {
  hub_.fail_status = 503;
  // The mirror answers successfully but with 12 wrong bytes, so the fallback fails on content
  // rather than on the connection.
  TestHttpServer mirror([&](const TestRequest& r) { return serve_bytes(r, "not the file"); });
  catalog_.mirrors = {mirror.url("")};
  const auto status = run();
  ASSERT_FALSE(status.ok());
  // The hub's error is checked only by its start, as the text in between depends on the server's
  // address.
  EXPECT_TRUE(status.error->starts_with("Download failed from Hugging Face (RequestError(")) << *status.error;
  EXPECT_TRUE(status.error->ends_with(") and 1 mirror(s)")) << *status.error;
}

TEST_F(HfDownloadTest, StallOnFourStreamsRetriesOnceWithOneStream) {
  // Every data response stops after 10 bytes, so the retry with one stream stalls as well.
  hub_.stall_data_after = 10;
  options_.stall_limit = 300ms;
  const auto status = run();
  // Lets the server's stalled responses go before the checks, which may leave the test early.
  hub_server_.release_stalls();
  ASSERT_FALSE(status.ok());
  // A stall allows two attempts, not the four that a failing status gets; 300 ms is printed as
  // 0.3s.
  EXPECT_EQ(*status.error,
            "Hugging Face download failed after 2 attempt(s): transfer stalled: no progress for 0.3s");
  EXPECT_EQ(hub_.metadata_requests, 2);
}

TEST_F(HfDownloadTest, CancelDuringBackOffEndsAtOnceWithSuccess) {
  hub_.fail_status = 500;
  // The wait is made so long that the run can only end promptly if the cancel interrupts it.
  options_.backoff_unit = 60s;
  std::thread canceller([&] {
    while (hub_server_.requests().empty()) std::this_thread::sleep_for(5ms);
    // The first request has only just been seen; the pause gives the attempt time to fail and
    // enter its back-off.
    std::this_thread::sleep_for(50ms);
    cancel_download(manager(), kModelId);
  });
  const auto status = run();
  canceller.join();
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(app_->events_named("model-download-complete").empty());
  EXPECT_FALSE(is_download_registered(manager(), kModelId));
  // A single request shows that the cancel did not lead to a second attempt.
  EXPECT_EQ(hub_server_.requests().size(), 1u);
}

// The user cancels while the hub has sent a response's head and then nothing more (far short of
// the stall limit): the download ends with success and no completion, the model is no longer
// downloading, and a temporary file already begun stays in the hub cache for the next download,
// which then completes.
TEST_F(HfDownloadTest, ACancelWhileTheHubStallsEndsTheDownload) {
  struct Case {
    const char* name;
    bool stall_probe;
    std::optional<uint64_t> stall_data_after;
    bool temporary_file_left;
  };
  // Far longer than the 30 s allowed below, so the stall limit cannot be what ends the download.
  options_.stall_limit = 600s;
  // The temporary file is named after the blob id the hub sends as its ETag, so the path can be
  // worked out beforehand.
  const fs::path temporary =
      hub() / hf_repo_folder_name(kRepo) / "blobs" / (testing::git_blob_id(hub_.content) + ".sync.part");
  // A stall after 0 bytes still leaves a temporary file, because it is begun once data is
  // requested; the probe alone creates none.
  for (const Case& c : {Case{"metadata probe", true, std::nullopt, false}, Case{"data", false, 0, true},
                        Case{"data after some bytes", false, 10, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hub());
    app_->clear_events();
    hub_.stall_probe = c.stall_probe;
    hub_.stall_data_after = c.stall_data_after;
    hub_.metadata_requests = 0;
    hub_.data_requests = 0;
    auto running = std::async(std::launch::async, [&] { return run(); });
    // Cancels only once the hub has counted the request this case is about, so the cancel does not
    // arrive before the transfer has begun.
    ASSERT_TRUE(
        eventually([&] { return c.stall_probe ? hub_.metadata_requests > 0 : hub_.data_requests > 0; }));
    cancel_download(manager(), kModelId);
    // A watchdog, not a measure: the attempt is given 5 s after the cancel.
    const bool ended = running.wait_for(30s) == std::future_status::ready;
    // Must come before the assertion: a future from std::async waits for its thread when
    // destroyed, so a run still stuck on the hub would otherwise block the failing test.
    hub_server_.release_stalls();
    ASSERT_TRUE(ended) << "the cancelled download did not end";
    const DownloadStatus status = running.get();
    EXPECT_TRUE(status.ok()) << *status.error;
    EXPECT_TRUE(app_->events_named("model-download-complete").empty());
    EXPECT_FALSE(is_download_registered(manager(), kModelId));
    EXPECT_FALSE(manager().get_model_info(template_id_)->is_downloading);
    EXPECT_FALSE(hf_cache_snapshot_path(kRepo, kFile, kRevision));
    EXPECT_EQ(fs::exists(temporary), c.temporary_file_left);
    if (c.temporary_file_left) {
      // 30000 + 8 = 30008 bytes whether 0 or 10 bytes per response arrived, so the size says
      // nothing about progress.
      EXPECT_EQ(fs::file_size(temporary), hub_.content.size() + 8) << "the file with its trailer";
    }
  }
  // The hub cache is not cleared here, so this run starts with the temporary file the last case
  // left.
  hub_.stall_probe = false;
  hub_.stall_data_after.reset();
  const auto status = run();
  ASSERT_TRUE(status.ok()) << *status.error;
  const auto found = hf_cache_snapshot_path(kRepo, kFile, kRevision);
  ASSERT_TRUE(found);
  EXPECT_EQ(parlen_test::file_text(*found), hub_.content);
  // Once the download completes, the temporary file must no longer exist under its old name.
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(HfDownloadTest, ClientThatCannotBeBuiltEndsAfterOneAttempt) {
  // An empty cache root makes building the client fail, so the error carries no attempt count and
  // no request is sent.
  options_.client->cache_root.clear();
  const auto status = run();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(*status.error, "Failed to init Hugging Face API: no model-hub cache folder given");
  EXPECT_TRUE(hub_server_.requests().empty());
  EXPECT_FALSE(is_download_registered(manager(), kModelId));
  EXPECT_FALSE(manager().get_model_info(template_id_)->is_downloading);
}

TEST_F(HfDownloadTest, SecondRequestIsRefusedWhileTheFirstRuns) {
  // Keeps the first download in progress while the second is requested.
  hub_.stall_data_after = 10;
  options_.stall_limit = 60s;
  DownloadStatus first;
  // The thread writes first, so it may be read only after the join.
  std::thread running([&] { first = run(); });
  while (hub_.data_requests == 0) std::this_thread::sleep_for(5ms);
  const auto second = run();
  EXPECT_TRUE(second.refused);
  EXPECT_EQ(*second.error, std::string("Model ") + kModelId + " is already downloading");
  // The refused request must not remove the registration that belongs to the running download.
  EXPECT_TRUE(is_download_registered(manager(), kModelId));
  cancel_download(manager(), kModelId);
  // Joining before the stalls are released shows that the cancel alone ends the first download.
  running.join();
  hub_server_.release_stalls();
  EXPECT_TRUE(first.ok());
}

}  // namespace
}  // namespace parlen
