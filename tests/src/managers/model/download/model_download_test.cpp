/*
 * Takes download_model from the request to the installed file or folder, then checks the events
 * sent, the model's flags and what is left in the models folder. Tests redirect a built-in model
 * to a local server with point(): "small" is a single file, "moonshine-base" an archive that is
 * unpacked. The transfer writes a .partial file, and an archive goes through an .extracting folder
 * before it gets its final name, so the tests look for leftovers of both. The cancel test runs the
 * download on a second thread and uses the manager's registration to keep the two in step. The
 * last test compares the model list replies with the records' JSON.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "src/commands/models/download_commands.h"
#include "src/commands/models/model_commands.h"
#include "src/lib/invoke/dispatch_commands.h"
#include "src/managers/model/download/sha256_verify.h"
#include "src/managers/model/download_guard.h"
#include "src/managers/model/model_json.h"
#include "tests/src/lib/commands/call_command.h"
#include "tests/src/managers/model/download/tar_gz_writer.h"
#include "tests/src/managers/model/download/test_http_server.h"
#include "tests/src/managers/model/model_test_env.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::serve_bytes;
using testing::tar_gz;
using testing::TarEntry;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;
using testing::write_text;

// Goes through a file because the hash function takes a path. The scratch file is left there, so
// it should lie outside the models folder.
std::string digest_of(const fs::path& scratch, const std::string& bytes) {
  write_text(scratch, bytes);
  return *sha256_file_hex(scratch);
}

class ModelDownloadTest : public testing::ModelTestEnv {
 protected:
  void SetUp() override {
    ModelTestEnv::SetUp();
    // Written before the manager is created, so that the manager knows "mine" as a model without a
    // download source; the refusal test depends on that.
    write_text(models() / "mine.gguf", "x");
    manager_ptr_ = &create();
  }
  ModelManager& manager() { return *manager_ptr_; }
  // Replaces the model's source, so a sha256 left out here also removes the one it had. A failing
  // ASSERT in a helper returns from the helper alone, and the test itself runs on.
  void point(const std::string& id, const std::string& url,
             std::optional<std::string> sha256 = std::nullopt) {
    ASSERT_TRUE(manager().with_model(id, [&](ModelInfo& m) { m.source = UrlSource{url, sha256}; }));
  }
  // Event names in the order sent. Progress events are left out because their number depends on
  // how the transfer is split up, which would make exact comparisons unstable.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : app_->events()) {
      if (e.name != "model-download-progress") out.push_back(e.name);
    }
    return out;
  }
  // Gives the other thread time to enter its download. Without it, a second request could come
  // first and become the running download itself.
  void wait_registered(const std::string& id) {
    while (!is_download_registered(manager(), id)) std::this_thread::sleep_for(5ms);
  }
  ModelManager* manager_ptr_ = nullptr;
};

TEST_F(ModelDownloadTest, RefusalsWithoutATransferReportTheFailure) {
  struct Case {
    const char* id;
    const char* error;
  };
  for (const auto& c :
       {Case{"nobody", "Model not found: nobody"}, Case{"mine", "No download source for model"}}) {
    app_->clear_events();
    const auto st = download_model(manager(), c.id);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    const auto failed = app_->events_named("model-download-failed");
    // The failure event must be the only one: nothing was transferred, so no other step may have
    // been reported.
    ASSERT_EQ(app_->events().size(), 1u);
    // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
    // inserted.
    EXPECT_EQ(failed[0].payload.dump(),
              nlohmann::ordered_json({{"model_id", c.id}, {"error", c.error}}).dump());
  }
}

TEST_F(ModelDownloadTest, DirectDownloadInstallsTheFile) {
  const std::string content(70000, 'w');
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, content); });
  // The digest is that of the served bytes, so the verification has a real value to compare with
  // and must pass.
  point("small", server.url("/small.bin"), digest_of(root_ / "probe", content));
  ASSERT_TRUE(download_model(manager(), "small").ok());
  EXPECT_EQ(parlen_test::file_text(models() / "ggml-small.bin"), content);
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.partial"));
  EXPECT_EQ(names(), (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                               "model-download-complete"}));
  const auto model = *manager().get_model_info("small");
  EXPECT_TRUE(model.is_downloaded);
  EXPECT_FALSE(model.is_downloading);
  EXPECT_EQ(model.partial_size, 0u);
  EXPECT_FALSE(is_download_registered(manager(), "small"));
}

TEST_F(ModelDownloadTest, InstalledModelSucceedsAtOnceAndDropsALeftoverPartial) {
  // The manager already exists at this point, so the installed file has to be noticed later than
  // at its creation.
  write_text(models() / "ggml-small.bin", "done");
  write_text(models() / "ggml-small.bin.partial", "old");
  // Nothing is expected to listen on port 1, so any attempt at a transfer would fail and the call
  // would not return success.
  point("small", "http://127.0.0.1:1/never");
  ASSERT_TRUE(download_model(manager(), "small").ok());
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.partial"));
  EXPECT_TRUE(manager().get_model_info("small")->is_downloaded);
}

TEST_F(ModelDownloadTest, TransferErrorClearsTheFlagsAndReportsTheSameText) {
  TestHttpServer server([](const TestRequest&) {
    TestResponse r;
    r.status = 404;
    return r;
  });
  point("small", server.url("/gone"));
  const auto st = download_model(manager(), "small");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "server returned HTTP 404 Not Found");
  const auto failed = app_->events_named("model-download-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The caller's status and the event for the page must carry the same text, since either may be
  // what the user gets to see.
  EXPECT_EQ(failed[0].payload["error"], st.error());
  EXPECT_FALSE(manager().get_model_info("small")->is_downloading);
  EXPECT_FALSE(is_download_registered(manager(), "small"));
}

// A built-in model's listed size bounds its download: a body without a length that runs on, or
// a length beyond the bound, is refused and nothing of it is kept.
TEST_F(ModelDownloadTest, ABodyBeyondTheModelsSizeIsCutOffAndNotKept) {
  // "small" listed at 1 MB may have 2.25 MiB; the server has 3 MiB for it.
  const std::string content(3 * 1024 * 1024, 'e');
  struct Case {
    bool send_length;
    std::string error;
  };
  // Both bodies have 3 * 1048576 = 3145728 bytes against a bound of 2.25 * 1048576 = 2359296.
  // Without a length the excess shows only once more than the bound has arrived; with one, the
  // header is enough to refuse. The two error texts tell these paths apart.
  for (const Case& c :
       {Case{false, "server sent more than the 2359296 bytes allowed for small"},
        Case{true, "server advertises 3145728 bytes, more than the 2359296 bytes allowed for small"}}) {
    SCOPED_TRACE(c.error);
    TestHttpServer server([&](const TestRequest& r) {
      TestResponse response = serve_bytes(r, content);
      response.send_content_length = c.send_length;
      return response;
    });
    point("small", server.url("/endless"));
    // Comes before the download because the listed size is what the bound is worked out from.
    ASSERT_TRUE(manager().with_model("small", [](ModelInfo& m) { m.size_mb = 1; }));
    const auto st = download_model(manager(), "small");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    // Unlike after a cancel, the partial is dropped: a later try would otherwise resume from a
    // body that was already refused.
    EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.partial"));
    EXPECT_FALSE(fs::exists(models() / "ggml-small.bin"));
  }
}

TEST_F(ModelDownloadTest, CancelKeepsThePartialAndASecondRequestIsRefusedMeanwhile) {
  const std::string content(100000, 'c');
  TestHttpServer server([&](const TestRequest& r) {
    TestResponse response = serve_bytes(r, content);
    // Only a request without a Range stalls after 4000 bytes. The resumed download at the end
    // sends a Range, so it gets the rest without a pause.
    if (!r.header("range")) response.stall_after = 4000;
    return response;
  });
  point("small", server.url("/small.bin"));
  Status first;
  std::thread running([&] { first = download_model(manager(), "small"); });
  wait_registered("small");

  const auto second = download_model(manager(), "small");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Model small is already downloading");
  // Being refused as a duplicate is not a failed download. An event here would make the page show
  // the running transfer as failed, and the refused call must not clear the registration or the
  // flag of the first one either.
  EXPECT_TRUE(app_->events_named("model-download-failed").empty());
  EXPECT_TRUE(is_download_registered(manager(), "small"));
  EXPECT_TRUE(manager().get_model_info("small")->is_downloading);

  // Waits until the 4000 bytes are on disk and not merely sent, so that the cancel leaves a
  // partial of exactly that size.
  while (!fs::exists(models() / "ggml-small.bin.partial") ||
         fs::file_size(models() / "ggml-small.bin.partial") < 4000) {
    std::this_thread::sleep_for(5ms);
  }
  // The page's cancel button, through the dispatch.
  app_->manage(manager_);
  // The empty deleter lends the handle to the dispatch as a shared_ptr, while app_ remains its
  // owner. A normal deleter would destroy it twice.
  const std::shared_ptr<AppHandle> app(app_.get(), [](AppHandle*) {});
  const auto cancelled = testing_commands::call_command(*build_invoke_dispatch(), app, "cancel_download",
                                                        R"({"modelId": "small"})");
  EXPECT_TRUE(cancelled.ok) << cancelled.value.dump();
  EXPECT_EQ(cancelled.value, nullptr);
  // The cancel command only asks the transfer to stop. The download ends on its own thread some
  // time later, so the test polls for the end.
  const bool ended = parlen_test::eventually([&] { return !is_download_registered(manager(), "small"); });
  if (!ended) cancel_download(manager(), "small");  // so that the transfer ends and the thread joins
  ASSERT_TRUE(ended) << "the dispatch's cancel did not reach the download";
  // first is written by the other thread, so it may be read only after the join.
  running.join();
  // A cancelled download returns success, not an error, and sends no failure event.
  EXPECT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(app_->events_named("model-download-failed").empty());
  EXPECT_FALSE(is_download_registered(manager(), "small"));
  EXPECT_FALSE(manager().get_model_info("small")->is_downloading);
  EXPECT_EQ(fs::file_size(models() / "ggml-small.bin.partial"), 4000u);

  ASSERT_TRUE(download_model(manager(), "small").ok());
  EXPECT_EQ(parlen_test::file_text(models() / "ggml-small.bin"), content);
  // The partial's size becomes the offset of the resumed request: 4000 bytes kept, so it asks for
  // byte 4000 onward.
  EXPECT_EQ(*server.requests().back().header("range"), "bytes=4000-");
}

TEST_F(ModelDownloadTest, FolderModelIsUnpackedIntoPlace) {
  // The cases fix how the top level is treated. With exactly one folder, its contents become the
  // model folder, and a loose file beside it, such as README, is dropped. With two folders, or
  // files alone, the top level is kept as it is: a/x.onnx stays a/x.onnx.
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::vector<std::string> files;  // expected inside the final folder
  };
  const std::vector<Case> cases = {
      {"one folder and a loose file",
       {{"inner", AE_IFDIR, "", "", 0755},
        {"inner/encoder.onnx", AE_IFREG, "enc"},
        {"README", AE_IFREG, "r"}},
       {"encoder.onnx"}},
      {"two folders", {{"a/x.onnx", AE_IFREG, "1"}, {"b/y.onnx", AE_IFREG, "2"}}, {"a/x.onnx", "b/y.onnx"}},
      {"only files", {{"x.onnx", AE_IFREG, "1"}, {"tokens.txt", AE_IFREG, "t"}}, {"tokens.txt", "x.onnx"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->clear_events();
    // An installed model succeeds at once without a transfer, so the folder from the case before
    // has to go.
    fs::remove_all(models() / "moonshine-base");
    // Stands for an unpacking that was interrupted. The leftover folder must neither stop the new
    // one nor end up in the result.
    fs::create_directories(models() / "moonshine-base.extracting" / "leftover");
    const std::string archive = tar_gz(c.entries);
    TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, archive); });
    point("moonshine-base", server.url("/m.tar.gz"));
    ASSERT_TRUE(download_model(manager(), "moonshine-base").ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"model-verification-started", "model-verification-completed",
                                                 "model-extraction-started", "model-extraction-completed",
                                                 "model-download-complete"}));
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(models() / "moonshine-base")) {
      if (e.is_regular_file())
        found.push_back(e.path().lexically_relative(models() / "moonshine-base").string());
    }
    // A directory iterator gives no fixed order, so both lists are compared sorted.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.files);
    EXPECT_FALSE(fs::exists(models() / "moonshine-base.extracting"));
    EXPECT_FALSE(fs::exists(models() / "moonshine-base.partial"));
    EXPECT_TRUE(manager().get_model_info("moonshine-base")->is_downloaded);
  }
}

TEST_F(ModelDownloadTest, UnsafeOrBrokenArchivesAreRefusedAndNothingIsKept) {
  struct Case {
    const char* name;
    std::string archive;
    std::string error_start;
  };
  // The refusal names the offending entry. For "write through a link" that is m/dir/f and not
  // m/dir: a link to "." stays inside the folder and is accepted, but a file written through it is
  // refused, since its real place is not the one its name says.
  const std::vector<Case> cases = {
      {"corrupt gzip", "\x1f\x8b\x08\x00garbage-that-is-not-deflate", "Failed to extract archive: "},
      {"absolute name", tar_gz({{"/tmp/parlen-escape", AE_IFREG, "x"}}),
       "Failed to extract archive: refused archive entry /tmp/parlen-escape: its name leaves the model "
       "folder"},
      {"dot dot", tar_gz({{"m/../../escape", AE_IFREG, "x"}}),
       "Failed to extract archive: refused archive entry m/../../escape: its name leaves the model folder"},
      {"escaping link", tar_gz({{"m/link", AE_IFLNK, "", "../../outside"}}),
       "Failed to extract archive: refused archive entry m/link: link leads outside the model folder"},
      // Inside the unpacking folder, but beside the model or at the models folder once the
      // single top folder is moved into place.
      {"link out of the top folder", tar_gz({{"m/vocab.txt", AE_IFLNK, "", "../other"}}),
       "Failed to extract archive: refused archive entry m/vocab.txt: link leads outside the model folder"},
      {"link to the models folder", tar_gz({{"m/f", AE_IFREG, "x"}, {"m/up", AE_IFLNK, "", ".."}}),
       "Failed to extract archive: refused archive entry m/up: link leads outside the model folder"},
      {"absolute link", tar_gz({{"m/link", AE_IFLNK, "", "/etc"}}),
       "Failed to extract archive: refused archive entry m/link: link leads outside the model folder"},
      {"write through a link", tar_gz({{"m/dir", AE_IFLNK, "", "."}, {"m/dir/f", AE_IFREG, "x"}}),
       "Failed to extract archive: refused archive entry m/dir/f: its folder is a link"},
      {"hard link out", tar_gz({{"m/h", AE_IFREG, "", "../../etc/passwd", 0644, true}}),
       "Failed to extract archive: refused archive entry m/h: link leads outside the model folder"},
      {"device", tar_gz({{"m/null", AE_IFCHR}}),
       "Failed to extract archive: refused archive entry m/null: not a file, folder or link"},
      {"fifo", tar_gz({{"m/pipe", AE_IFIFO}}),
       "Failed to extract archive: refused archive entry m/pipe: not a file, folder or link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->clear_events();
    TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, c.archive); });
    point("moonshine-base", server.url("/m.tar.gz"));
    const auto st = download_model(manager(), "moonshine-base");
    ASSERT_FALSE(st.ok());
    // The gzip case lists just the common prefix, so the start is compared; the other cases give
    // the message with its reason.
    EXPECT_TRUE(st.error().starts_with(c.error_start)) << st.error();
    const auto failed = app_->events_named("model-extraction-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload["error"], st.error());
    // A failed unpacking is reported twice, as an extraction failure and as a download failure,
    // with the same text.
    EXPECT_EQ(app_->events_named("model-download-failed")[0].payload["error"], st.error());
    // The finished archive goes too. If it stayed, the next try would build on the same bad bytes.
    EXPECT_FALSE(fs::exists(models() / "moonshine-base.partial"));
    EXPECT_FALSE(fs::exists(models() / "moonshine-base.extracting"));
    EXPECT_FALSE(fs::exists(models() / "moonshine-base"));
    EXPECT_FALSE(fs::exists("/tmp/parlen-escape"));
    // An id left in this set would keep the model marked as being unpacked after the failure.
    EXPECT_FALSE(manager().extracting_models()->ids.count("moonshine-base"));
  }
}

TEST_F(ModelDownloadTest, ExtractionRestoresNoSpecialPermissionBits) {
  // Mode 06755 is the ordinary 0755 plus set-user-ID (04000) and set-group-ID (02000). Those two
  // must be gone after unpacking, or an archive could install a program that runs with its owner's
  // rights.
  const std::string archive =
      tar_gz({{"m/run", AE_IFREG, "#!", "", 06755}, {"m/inner", AE_IFLNK, "", "run"}});
  TestHttpServer server([&](const TestRequest& r) { return serve_bytes(r, archive); });
  point("moonshine-base", server.url("/m.tar.gz"));
  ASSERT_TRUE(download_model(manager(), "moonshine-base").ok());
  struct stat info {};
  ASSERT_EQ(::stat((models() / "moonshine-base" / "run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);
  EXPECT_EQ(info.st_uid, ::getuid());
  // A relative link to a neighbour inside the model folder is allowed, and it still resolves after
  // the folder has been moved into place.
  EXPECT_EQ(parlen_test::file_text(models() / "moonshine-base" / "inner"), "#!");
}

// The list is every record's own JSON text, in the manager's display order, as one array; one
// model's reply is its record's text, and an unknown id is null.
TEST_F(ModelDownloadTest, ListRepliesAreTheRecordsJson) {
  const auto records = manager().get_available_models();
  // More than one record is needed for the comma between records to be tested at all.
  ASSERT_GT(records.size(), 2u);
  std::string expected = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) expected += ",";
    // Appends to the string it is given, so the array is built up in place.
    serialize_model_info(records[i], expected);
  }
  expected += "]";
  EXPECT_EQ(get_available_models_reply(manager()), expected);

  std::string small;
  serialize_model_info(*manager().get_model_info("small"), small);
  // The expected texts come from the same serializer as the replies, so this literal start ties
  // the format to something independent of it.
  EXPECT_TRUE(small.starts_with(R"({"id":"small","name":"Whisper Small",)")) << small;
  EXPECT_EQ(get_model_info_reply(manager(), "small"), small);
  // The reply is the JSON text null, not an error, so a caller has to test for it.
  EXPECT_EQ(get_model_info_reply(manager(), "nobody"), "null");
}

}  // namespace
}  // namespace parlen
