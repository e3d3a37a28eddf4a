/*
 * Connects a test to its fake engines through one shared script: the test sets what a build or a
 * run should do, fake_builder and FakeEngine read it at the moment of use, and their counts come
 * back through the same object. SetUp prepares only the folders, the environment and the
 * application handle, so a test must call create() before it uses models_ or manager_. TearDown
 * takes everything down in the reverse order.
 */
#pragma once
// A throw-away data folder with a models folder, a model manager over it, and a transcription
// manager whose engines are fakes that a test scripts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "src/app/in_memory_app_handle.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/settings_store.h"
#include "tests/support/env_override.h"

namespace parlen::testing {

namespace fs = std::filesystem;

// What the fake engines do when run; shared by every engine the builder makes.
struct FakeEngineScript {
  // Looked up at each run, so a test may replace it after the engine is loaded.
  std::function<Result<EngineRunOutput>(const std::vector<float>&, const EngineRunRequest&)> run =
      [](const std::vector<float>&, const EngineRunRequest&) -> Result<EngineRunOutput> {
    EngineRunOutput out;
    out.text = "hello world";
    return out;
  };
  std::optional<std::string> build_error;
  // Counts attempts, failed ones included. Atomic because a background load builds on another
  // thread.
  std::atomic<int> builds{0};
  // Engines constructed and not yet destroyed; tests use it to show that an engine was really
  // released.
  std::atomic<int> alive{0};
};

class FakeEngine : public LoadedEngine {
 public:
  explicit FakeEngine(std::shared_ptr<FakeEngineScript> script) : script_(std::move(script)) {
    ++script_->alive;
  }
  ~FakeEngine() override { --script_->alive; }
  EngineType engine_type() const override { return EngineType::SpeechLibrary; }
  std::string backend_name() const override { return "fake-cpu"; }
  Result<EngineRunOutput> transcribe(const std::vector<float>& samples,
                                     const EngineRunRequest& request) override {
    return script_->run(samples, request);
  }

 private:
  // Shared ownership, because an engine can be destroyed on a loading thread after the test has
  // let go of its own reference.
  std::shared_ptr<FakeEngineScript> script_;
};

inline EngineBuilder fake_builder(std::shared_ptr<FakeEngineScript> script) {
  return [script](const EngineBuildRequest& request, AppHandle&) -> Result<std::unique_ptr<LoadedEngine>> {
    ++script->builds;
    if (script->build_error)
      return make_error(
          fmt::format("Failed to load whisper model {}: {}", request.model.id, *script->build_error));
    // Converted to the base pointer by hand, so that the return only has to wrap it in a Result.
    return std::unique_ptr<LoadedEngine>(std::make_unique<FakeEngine>(script));
  };
}

class TranscriptionTestEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("transcription_env_" + std::to_string(std::random_device{}()));
    fs::create_directories(models());
    fs::create_directories(root_ / "hf" / "hub");
    fs::create_directories(root_ / "res" / "resources");
    // Points the hub cache into the scratch folder, so models cached on the developer's machine
    // cannot affect a test.
    hf_home_.emplace("HF_HOME", (root_ / "hf").string());
    // Written before create() runs, so the model manager finds it and lists it under the id
    // "tiny".
    write_file(models() / "tiny.bin", "not a real model");
    app_ = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{
        .data_dir = root_ / "data", .log_dir = {}, .resources_dir = root_ / "res"});
  }
  void TearDown() override {
    manager_.reset();
    models_.reset();
    app_.reset();
    hf_home_.reset();
    fs::remove_all(root_);
  }

  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is written when
    // the function returns.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path models() const { return root_ / "data" / "models"; }

  TranscriptionManager& create(TranscriptionManager::Options options = {}) {
    auto created = ModelManager::create(*app_);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    models_ = created.value();
    // Replaces whatever builder the caller passed in; the other options are kept.
    options.engine_builder = fake_builder(script_);
    manager_ = TranscriptionManager::create(*app_, models_, std::move(options));
    // The reference is valid only until manager_ is reset or replaced.
    return *manager_;
  }

  void set_settings(const std::function<void(AppSettings&)>& change) { update_settings(*app_, change); }

  // The event types of every model-state-changed event so far.
  std::vector<std::string> state_events() const {
    std::vector<std::string> types;
    for (const auto& event : app_->events_named("model-state-changed"))
      types.push_back(event.payload.at("event_type").get<std::string>());
    return types;
  }

  fs::path root_;
  std::optional<parlen_test::EnvOverride> hf_home_;
  std::unique_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<ModelManager> models_;
  std::shared_ptr<TranscriptionManager> manager_;
  // Made together with the fixture, so a test can script it before create().
  std::shared_ptr<FakeEngineScript> script_ = std::make_shared<FakeEngineScript>();
};

}  // namespace parlen::testing
