/*
 * Takes the updater from manifest to installed file against a local HTTP server, first through the
 * Updater class and then through the plugin's commands. UpdateHost signs a package and serves it
 * with a manifest built anew for each request, so a test changes the version or signature by
 * setting a field before it checks. The order is check, download, install, where download needs
 * the release that check returned. Failure cases also look at the executable's folder, which must
 * hold the old file and nothing else.
 */
#include "src/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "src/app/in_memory_app_handle.h"
#include "src/lib/plugins/updater_plugin.h"
#include "tests/src/managers/model/download/test_http_server.h"
#include "tests/src/updater/minisign_writer.h"
#include "tests/support/file_text.h"
#include "tests/support/scratch_dir.h"

namespace parlen::updater {
namespace {

namespace fs = std::filesystem;
using parlen::testing::MinisignKeys;
using parlen::testing::TestHttpServer;
using parlen::testing::TestRequest;
using parlen::testing::TestResponse;
using parlen::testing::to_base64;

// A release host on 127.0.0.1 serving one manifest and one package, and an installed
// executable in a folder of its own.
class UpdateHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    installed_ = root_ / "bin/parlen";
    std::ofstream(installed_) << "old parlen";
    fs::permissions(installed_, fs::perms(0755));
    // Signed once here, so the manifest offers a valid signature unless a test overwrites
    // signature_.
    signature_ = to_base64(keys_.sign(package_));
  }

  // Reads version_ and signature_ at request time, so changes made after the server has started
  // still take effect. Any other path answers 404, which the missing-manifest test relies on.
  TestResponse serve(const TestRequest& request) {
    if (request.target == "/updates/latest.json") {
      nlohmann::json manifest = {
          {"version", version_}, {"notes", "Faster."}, {"pub_date", "2026-12-01T00:00:00Z"}};
      manifest["platforms"]["linux-x86_64"] = {{"url", server_->url("/parlen-0.4.0")},
                                               {"signature", signature_}};
      return {.body = manifest.dump()};
    }
    if (request.target == "/parlen-0.4.0") return {.body = package_};
    return {.status = 404};
  }

  // Returned by value, so a test can alter one setting and leave the rest valid. Plain HTTP has to
  // be allowed because the test server's addresses use it.
  UpdaterConfig config() const {
    return {.endpoints = {server_->url("/updates/latest.json")},
            .pubkey = to_base64(keys_.public_file()),
            .current_version = "0.3.1",
            .allow_plain_http = true};
  }

  // Files in the executable's folder other than the executable.
  std::vector<std::string> strays() const {
    // An install that leaves a temporary file behind, whether it succeeded or failed, shows up
    // here.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "bin"))
      if (entry.path() != installed_) names.push_back(entry.path().filename().string());
    return names;
  }

  MinisignKeys keys_ = MinisignKeys::generate(3);
  // 300,010 bytes, well over the 1000-byte limit that the oversized case sets.
  std::string package_ = std::string(300000, 'p') + "new parlen";
  std::string version_ = "0.4.0";
  std::string signature_;
  // Declared after the package, version and signature, so it is destroyed before the strings that
  // its handler reads through this.
  std::unique_ptr<TestHttpServer> server_ =
      std::make_unique<TestHttpServer>([this](const TestRequest& r) { return serve(r); });
  parlen_test::ScratchDir scratch_{"update"};
  // Initialised from scratch_, which must stay declared above it.
  const fs::path root_ = scratch_.path();
  fs::path installed_;
};

TEST_F(UpdateHost, NewerReleaseDownloadsVerifiedAndSwapsIn) {
  Updater updater(config());
  auto release = updater.check();
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(release->has_value());
  EXPECT_EQ((*release)->version, "0.4.0");

  // Optional, so that a length that was never announced differs from an announced zero and fails
  // the comparison below.
  std::optional<uint64_t> announced;
  uint64_t received = 0;
  bool finished = false;
  auto package = updater.download(**release, {.started = [&](auto length) { announced = length; },
                                              .progress = [&](uint64_t chunk) { received += chunk; },
                                              .finished = [&] { finished = true; }});
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(announced, package_.size());
  // The chunk sizes are summed, so progress must report each chunk's own length and not a running
  // total.
  EXPECT_EQ(received, package_.size());
  EXPECT_TRUE(finished);

  ASSERT_TRUE(install_executable(*package, installed_));
  EXPECT_EQ(parlen_test::file_text(installed_), package_);
  // The new file must carry the 0755 set in SetUp, or the updated program could not be started.
  EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(strays().empty());
}

TEST_F(UpdateHost, SameOrOlderVersionIsNoUpdate) {
  // 0.3.1-rc.1 is a pre-release and sorts before the installed 0.3.1. In all three cases check
  // succeeds with an empty release, which callers must tell apart from an error.
  for (const char* version : {"0.3.1", "0.3.0", "0.3.1-rc.1"}) {
    version_ = version;
    auto release = Updater(config()).check();
    ASSERT_TRUE(release) << version << ": " << release.error();
    EXPECT_FALSE(release->has_value()) << version;
  }
}

TEST_F(UpdateHost, UnreachableOrInvalidManifestIsReported) {
  UpdaterConfig missing = config();
  missing.endpoints = {server_->url("/nothing.json")};
  UpdaterConfig plain = config();
  plain.allow_plain_http = false;
  // One fails with a 404 and the other because its http address is not allowed, yet both give the
  // same text. Having no endpoints at all has its own message.
  for (const UpdaterConfig& c : {missing, plain}) {
    auto release = Updater(c).check();
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), kInvalidReleaseText);
  }
  UpdaterConfig none = config();
  none.endpoints.clear();
  auto release = Updater(none).check();
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), kNoEndpointsText);
}

// A package whose signature does not hold is refused before anything is written.
TEST_F(UpdateHost, BadSignatureIsRefusedAndNothingWritten) {
  // Same seed, so the same key id as keys_ but another key: the id matches and only the signature
  // check itself can refuse the package.
  const MinisignKeys stranger = MinisignKeys::generate(3);
  for (const std::string& signature :
       {to_base64(stranger.sign(package_)), to_base64(keys_.sign("other bytes")), std::string("garbage")}) {
    signature_ = signature;
    Updater updater(config());
    auto release = updater.check();
    // check does not judge the signature, so even "garbage" yields a release here and the refusal
    // comes from download.
    ASSERT_TRUE(release && release->has_value());
    auto package = updater.download(**release, {});
    ASSERT_FALSE(package);
    EXPECT_NE(package.error().find("the update was refused"), std::string::npos) << package.error();
    EXPECT_EQ(parlen_test::file_text(installed_), "old parlen");
    EXPECT_TRUE(strays().empty());
  }
}

TEST_F(UpdateHost, OversizedPackageIsRefused) {
  UpdaterConfig small = config();
  small.max_package_bytes = 1000;
  Updater updater(small);
  auto release = updater.check();
  ASSERT_TRUE(release && release->has_value());
  auto package = updater.download(**release, {});
  ASSERT_FALSE(package);
  EXPECT_NE(package.error().find("larger than 1000 bytes"), std::string::npos) << package.error();
}

TEST_F(UpdateHost, FailedInstallLeavesTheOldExecutable) {
  const std::string bytes = "new";
  const std::span<const uint8_t> package(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // There is no executable at this path to replace, and the attempt must not create one.
  EXPECT_FALSE(install_executable(package, root_ / "bin/missing"));
  if (geteuid() != 0) {  // root writes into read-only folders
    // The executable itself stays writable by its owner, so the failure expected here comes from
    // the folder, where no new entry can be made.
    fs::permissions(root_ / "bin", fs::perms(0555));
    Status installed = install_executable(package, installed_);
    // Restored before the assertion, because a failing ASSERT leaves the test at once and the
    // read-only folder would then hinder the clean-up.
    fs::permissions(root_ / "bin", fs::perms(0755));
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(root_.string()), std::string::npos) << installed.error();
  }
  EXPECT_EQ(parlen_test::file_text(installed_), "old parlen");
  EXPECT_TRUE(strays().empty());
}

// The service as the page calls it: check, then download_and_install with progress messages
// on the page's channel.
class UpdaterPluginTest : public UpdateHost {
 protected:
  // The configuration is fixed when the plugin is made, but allowed_ is read through this on each
  // query, so a test can switch it at any time.
  std::shared_ptr<UpdaterPlugin> plugin() {
    return std::make_shared<UpdaterPlugin>(UpdaterPlugin::Options{
        .config = config(), .install_target = installed_, .updates_allowed = [this](AppHandle&) {
          return allowed_;
        }});
  }

  // Calls the plugin and waits for its answer: {ok, value}.
  std::pair<bool, nlohmann::ordered_json> call(UpdaterPlugin& plugin, std::string command,
                                               nlohmann::json args = {}) {
    // A promise cannot be copied, so the reply callback shares ownership of it, and it lives as
    // long as the reply handle does, even past this call.
    auto answered = std::make_shared<std::promise<std::pair<bool, nlohmann::ordered_json>>>();
    auto result = answered->get_future();
    // Without arguments args is a null JSON value, which is sent as an empty object.
    Invoke invoke{
        .app = app_,
        .window_label = "main",
        .command = "plugin:updater|" + command,
        .body = args.is_null() ? nlohmann::json::object() : args,
        .reply = std::make_shared<ReplyHandle>([answered](bool ok, const nlohmann::ordered_json& value) {
          answered->set_value({ok, value});
        })};
    // handle returning true only says that the plugin knows the command; the outcome arrives
    // through the reply, possibly later.
    EXPECT_TRUE(plugin.handle(command, std::move(invoke)));
    EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return result.get();
  }

  bool allowed_ = true;
  std::shared_ptr<InMemoryAppHandle> app_ = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{});
};

TEST_F(UpdaterPluginTest, CheckThenInstallWithProgress) {
  auto updater = plugin();
  auto [checked, info] = call(*updater, "check");
  ASSERT_TRUE(checked) << info.dump();
  EXPECT_EQ(info["version"], "0.4.0");
  EXPECT_EQ(info["currentVersion"], "0.3.1");
  EXPECT_EQ(info["body"], "Faster.");
  EXPECT_EQ(info["date"], "2026-12-01T00:00:00Z");

  const std::string channel = "updater://download-progress/1";
  // The rid from check's answer is what names the release to install, so check has to run first.
  auto [installed, reply] =
      call(*updater, "download_and_install", {{"rid", info["rid"]}, {"onEvent", channel}});
  ASSERT_TRUE(installed) << reply.dump();
  EXPECT_EQ(parlen_test::file_text(installed_), package_);

  auto messages = app_->events_named(channel);
  // At least Started, one Progress and Finished.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().payload["event"], "Started");
  EXPECT_EQ(messages.front().payload["data"]["contentLength"], package_.size());
  EXPECT_EQ(messages.back().payload["event"], "Finished");
  uint64_t total = 0;
  // Walks only the messages between the first and the last: with four messages i takes 1 and 2.
  // Writing i + 1 < size also avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].payload["event"], "Progress");
    total += messages[i].payload["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(total, package_.size());

  // An id that no check handed out is answered with an error, not with a download.
  auto [unknown, error] = call(*updater, "download_and_install", {{"rid", 99u}, {"onEvent", channel}});
  EXPECT_FALSE(unknown);
  EXPECT_EQ(error, "no update with resource id 99");
}

TEST_F(UpdaterPluginTest, SwitchedOffFetchesNothing) {
  allowed_ = false;
  auto updater = plugin();
  auto [checked, info] = call(*updater, "check");
  // While updates are switched off, check still succeeds but answers null, whereas a direct
  // install request is an error.
  EXPECT_TRUE(checked);
  EXPECT_TRUE(info.is_null());
  auto [installed, error] = call(*updater, "download_and_install", {{"rid", 1u}, {"onEvent", "updater://x"}});
  EXPECT_FALSE(installed);
  // The server records its requests, so an empty list proves that not even the manifest was
  // fetched.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(parlen_test::file_text(installed_), "old parlen");
  // A command that the plugin does not know makes handle return false.
  EXPECT_FALSE(updater->handle("install", Invoke{}));
}

}  // namespace
}  // namespace parlen::updater
