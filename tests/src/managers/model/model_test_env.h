/*
 * Supplies the fixture that gives each test its own folder tree, with HF_HOME pointing into it,
 * and a ModelManager built on request. Tests fill the folders first and then call create(), since
 * startup reads them. FakeTranscription replaces the transcription side: it records loads and
 * unloads and hands out one loading claim at a time.
 */
#pragma once
// A throw-away data folder, resource folder and model-hub cache for model manager tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "src/app/in_memory_app_handle.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/transcription_port.h"
#include "tests/src/managers/model/gguf_test_writer.h"
#include "tests/support/env_override.h"

namespace parlen::testing {

namespace fs = std::filesystem;

// The catalog's unified Parakeet repository and two of its files, which the tests place in
// the hub cache or the models folder.
inline constexpr const char* kUnifiedRepo = "quiro-computer/parakeet-unified-en-0.6b-gguf";
inline constexpr const char* kUnifiedQ8 = "parakeet-unified-en-0.6b-Q8_0.gguf";
inline constexpr const char* kUnifiedQ4 = "parakeet-unified-en-0.6b-Q4_K_M.gguf";

// Makes missing parent folders and replaces any earlier content. Binary mode keeps line ends as
// written, so byte counts hold on each platform.
inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ModelTestEnv : public ::testing::Test {
 protected:
  // Leaves data/models out on purpose of the tests that check that create() makes it, or that put
  // a plain file in its place.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("model_env_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "res" / "resources" / "models");
    fs::create_directories(hub());
    // Names the parent of hub(), and has to be set before a manager looks into the cache.
    hf_home_.emplace("HF_HOME", (root_ / "hf").string());
    app_ = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{
        .data_dir = root_ / "data", .log_dir = {}, .resources_dir = root_ / "res"});
  }
  void TearDown() override {
    // The manager goes first, because it was built on *app_ and works in the folders deleted
    // below.
    manager_.reset();
    hf_home_.reset();
    fs::remove_all(root_);
  }

  fs::path models() const { return root_ / "data" / "models"; }
  fs::path hub() const { return root_ / "hf" / "hub"; }
  fs::path resources() const { return root_ / "res" / "resources" / "models"; }

  // Calling it again acts as a restart over the same data. The new manager replaces the one in
  // manager_, so references returned earlier must not be used afterwards.
  ModelManager& create() {
    auto created = ModelManager::create(*app_);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    manager_ = created.ok() ? *created : nullptr;
    return *manager_;
  }

  // A hub repository with one ref pointing at `commit`, and the files as links into blobs/.
  fs::path make_hub_repo(const std::string& repo_id, const std::string& ref, const std::string& commit,
                         const std::vector<std::pair<std::string, GgufFileSpec>>& files) {
    const fs::path repo = hub() / hf_repo_folder_name(repo_id);
    // The line end is there because readers of a ref have to trim it.
    write_text(repo / "refs" / ref, commit + "\n");
    fs::create_directories(repo / "snapshots" / commit);
    fs::create_directories(repo / "blobs");
    int n = 0;
    for (const auto& [name, contents] : files) {
      // The counter keeps the blobs of one repository apart: the first file of a commit starting
      // with 0123 is stored as blob00123.
      const fs::path blob = repo / "blobs" / ("blob" + std::to_string(n++) + commit.substr(0, 4));
      write_gguf_file(blob, contents);
      const fs::path link = repo / "snapshots" / commit / name;
      // A name may contain subfolders, and creating a link does not make its parent folder.
      fs::create_directories(link.parent_path());
      fs::create_symlink(blob, link);
    }
    return repo;
  }

  fs::path root_;
  std::optional<parlen_test::EnvOverride> hf_home_;
  std::unique_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<ModelManager> manager_;
};

// The transcription manager as the model commands see it.
class FakeTranscription : public TranscriptionPort {
 public:
  // Holds the loading flag for as long as it lives. It keeps a reference into the fake, so it must
  // be destroyed before the fake is.
  struct Claim : LoadingClaim {
    explicit Claim(bool& flag) : flag_(flag) { flag_ = true; }
    ~Claim() override { flag_ = false; }
    bool& flag_;
  };
  std::unique_ptr<LoadingClaim> try_claim_loading() override {
    if (loading) return nullptr;
    return std::make_unique<Claim>(loading);
  }
  // Notes the attempt and whether a claim was held before it can fail, so tests can check both
  // after an error. A failed load leaves the current model as it was.
  Status load_model(const std::string& model_id) override {
    loads.push_back(model_id);
    load_saw_claim = loading;
    if (!load_error.empty()) return make_error(load_error);
    current = model_id;
    return {};
  }
  void unload_model() override {
    ++unloads;
    current.reset();
  }
  std::optional<std::string> get_current_model() const override { return current; }

  bool loading = false;
  bool load_saw_claim = false;
  // Empty means that loads succeed; other text becomes the error load_model returns.
  std::string load_error;
  std::vector<std::string> loads;
  int unloads = 0;
  std::optional<std::string> current;
};

}  // namespace parlen::testing
