/*
 * Runs ModelManager over the temporary folders of ModelTestEnv. Most tests put files in the models
 * folder, hub cache or resource folder, call create(), whose startup pass scans, migrates, copies
 * and selects, and then read records by id. Later passes are driven through cleanup_interrupted
 * and rescan_local_models. Downloads and extractions in flight are imitated by writing to the
 * manager's shared token, id and flag objects, so no network is needed. Sorting and list
 * formatting are tested on hand-made records without a manager.
 */
#include "src/managers/model/model_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/catalog/catalog.h"
#include "src/managers/model/model_list_text.h"
#include "src/settings/settings_store.h"
#include "tests/src/managers/history/log_capture.h"
#include "tests/src/managers/model/model_test_env.h"

namespace parlen {
namespace {

using testing::kUnifiedQ4;
using testing::kUnifiedQ8;
using testing::kUnifiedRepo;
using testing::ModelTestEnv;
using testing::write_text;
namespace fs = std::filesystem;

// Must be hex, because the content of a ref file is accepted as a commit id only when it is one
// hex component. It names the snapshot folder in the hub fixtures.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

using ModelManagerTest = ModelTestEnv;

TEST_F(ModelManagerTest, FreshDataFolderGivesBuiltInAndCatalogRecordsInFeaturedOrder) {
  ModelManager& manager = create();
  // SetUp makes only the data folder, so the models folder has to come from create().
  EXPECT_TRUE(fs::is_directory(models()));
  const auto models = manager.get_available_models();
  ASSERT_EQ(models.size(), 85u);
  for (const auto& m : models) EXPECT_FALSE(m.is_downloaded) << m.id;

  // Middle parts of the repository ids in rank order; the loop adds the owner in front and "-gguf"
  // behind. Ranks start at 1, so models[0] has rank 1.
  const std::vector<std::string> featured = {"parakeet-unified-en-0.6b", "nemotron-3.5-asr-streaming-0.6b",
                                             "canary-180m-flash",        "cohere-transcribe-03-2026",
                                             "whisper-medium",           "Voxtral-Mini-4B-Realtime-2602",
                                             "parakeet-tdt-0.6b-v3",     "parakeet-tdt-0.6b-v2",
                                             "Qwen3-ASR-0.6B",           "Fun-ASR-MLT-Nano-2512"};
  for (size_t i = 0; i < featured.size(); ++i) {
    EXPECT_EQ(models[i].hugging_face()->repo_id, "quiro-computer/" + featured[i] + "-gguf") << i;
    EXPECT_EQ(catalog_rank_of(models[i].id), i + 1);
  }
  // Then the other recommended record (the built-in Parakeet V3), then accuracy descending.
  EXPECT_EQ(models[10].id, "parakeet-tdt-0.6b-v3");
  // Starts at 12 so that the first pair compared is 11 and 12. The record at index 10 is placed by
  // its recommended flag, not by its accuracy, and would not have to fit the descending order.
  for (size_t i = 12; i < models.size(); ++i) {
    EXPECT_GE(models[i - 1].accuracy_score, models[i].accuracy_score) << models[i].id;
  }
  size_t builtin = 0, catalog = 0;
  for (const auto& m : models) {
    // A built-in id is a bare word such as "small", while a catalog id is the repository plus the
    // file name and so contains a slash. The two groups add up to the listing: 16 + 69 = 85.
    if (m.id.find('/') == std::string::npos) {
      ++builtin;
      EXPECT_TRUE(std::holds_alternative<UrlSource>(m.source));
    } else {
      ++catalog;
    }
  }
  EXPECT_EQ(builtin, 16u);
  EXPECT_EQ(catalog, 69u);
}

TEST_F(ModelManagerTest, BuiltInRowsCarryTheirDownloadAddressAndDigest) {
  ModelManager& manager = create();
  const auto small = manager.get_model_info("small");
  ASSERT_TRUE(small.has_value());
  const auto& url = std::get<UrlSource>(small->source);
  EXPECT_EQ(url.url, embedded_catalog().mirrors.front() + "/ggml-small.bin");
  EXPECT_EQ(url.sha256, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b");
  EXPECT_EQ(small->supported_languages.size(), 100u);
  // For a model kept as a folder, the archive in the address and the local name differ:
  // parakeet-v2-int8.tar.gz is fetched, but the record's filename is parakeet-tdt-0.6b-v2-int8.
  const auto v2 = manager.get_model_info("parakeet-tdt-0.6b-v2");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(std::get<UrlSource>(v2->source).url,
            embedded_catalog().mirrors.front() + "/parakeet-v2-int8.tar.gz");
  EXPECT_EQ(v2->filename, "parakeet-tdt-0.6b-v2-int8");
  EXPECT_TRUE(v2->is_directory);
  EXPECT_EQ(v2->engine_type, EngineType::Parakeet);
  EXPECT_EQ(
      model_info_json_text(*v2).find(R"("accuracy_score":0.85,"speed_score":0.85)") != std::string::npos,
      true);
  // Ids are matched with case, so "Small" does not find "small".
  EXPECT_FALSE(manager.get_model_info("Small").has_value());
}

// Each record is there to decide one rule. The catalog id leads although both its scores are 0,
// then the recommended record, then accuracy with NaN above every number. At accuracy 0.5 the
// higher speed puts "fast" first, and the remaining ties go by name in byte order: "Ab", "a",
// "ab", "b". "zero" precedes "negzero" although their speeds are equal and the names would say
// otherwise, so 0.0 has to rank above -0.0.
TEST(ModelListingOrderTest, TieBreakers) {
  const auto record = [](std::string name, float accuracy, float speed, bool recommended = false) {
    ModelInfo m;
    m.id = name;
    m.name = name;
    m.accuracy_score = accuracy;
    m.speed_score = speed;
    m.is_recommended = recommended;
    return m;
  };
  std::vector<ModelInfo> models = {
      record("b", 0.5f, 0.5f),         record("Ab", 0.5f, 0.5f),
      record("a", 0.5f, 0.5f),         record("ab", 0.5f, 0.5f),
      record("zero", 0.0f, 0.9f),      record("fast", 0.5f, 0.9f),
      record("rec", 0.1f, 0.1f, true), record("nan", std::numeric_limits<float>::quiet_NaN(), 0.0f),
      record("negzero", -0.0f, 0.9f),  {}};
  // Fills the empty last element. Its id has to be a real catalog id, since the rank is looked up
  // from the id.
  models.back() = record(kUnifiedRepo + std::string("/") + kUnifiedQ8, 0.0f, 0.0f);
  sort_models_for_listing(models);
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{kUnifiedRepo + std::string("/") + kUnifiedQ8, "rec", "nan",
                                             "fast", "Ab", "a", "ab", "b", "zero", "negzero"}));
}

TEST_F(ModelManagerTest, CapabilityUpdate) {
  ModelManager& manager = create();
  const std::string id = "small";
  // The first two flags are streaming and translation. An empty language list means "not known"
  // and leaves the 100 registered languages in place, while a filled list replaces them.
  manager.update_model_capabilities(id, true, false, true, {});
  auto m = *manager.get_model_info(id);
  EXPECT_TRUE(m.supports_streaming);
  EXPECT_FALSE(m.supports_translation);
  EXPECT_EQ(m.supported_languages.size(), 100u);
  EXPECT_TRUE(m.supports_language_selection);

  // One language leaves nothing to choose, so language selection is switched off.
  manager.update_model_capabilities(id, false, true, false, {"en"});
  m = *manager.get_model_info(id);
  EXPECT_EQ(m.supported_languages, std::vector<std::string>{"en"});
  EXPECT_FALSE(m.supports_language_selection);

  // Both codes reduce to "zh". The duplicate is dropped, and selection stays off because one
  // language is left, not two.
  manager.update_model_capabilities(id, false, true, false, {"zh-Hans", "zh"});
  m = *manager.get_model_info(id);
  EXPECT_EQ(m.supported_languages, std::vector<std::string>{"zh"});
  EXPECT_FALSE(m.supports_language_selection);

  // An unknown id is ignored and must not create a record.
  manager.update_model_capabilities("unknown", true, true, true, {"en", "de"});
  EXPECT_FALSE(manager.get_model_info("unknown").has_value());
}

// What happens depends on where the record came from. Those that exist only because a file was
// found, "mine" and the Q4 variant, are dropped. Those in the fixed listing, Q8 and "small", stay
// and merely stop counting as downloaded, so that they can be fetched again.
TEST_F(ModelManagerTest, MarkUnavailable) {
  write_text(models() / "mine.bin", "x");
  write_text(models() / kUnifiedQ4, "x");
  write_text(models() / "ggml-small.bin", "x");
  ModelManager& manager = create();
  const std::string q4_id = std::string(kUnifiedRepo) + "/" + kUnifiedQ4;
  const std::string q8_id = std::string(kUnifiedRepo) + "/" + kUnifiedQ8;
  ASSERT_TRUE(manager.get_model_info("mine").has_value());
  ASSERT_TRUE(manager.get_model_info(q4_id)->is_downloaded);
  // Set by hand to show that marking the model unavailable leaves a running download's flag alone.
  manager.with_model("small", [](ModelInfo& m) { m.is_downloading = true; });

  manager.mark_model_unavailable("mine");
  EXPECT_FALSE(manager.get_model_info("mine").has_value());
  manager.mark_model_unavailable(q4_id);
  EXPECT_FALSE(manager.get_model_info(q4_id).has_value());
  manager.mark_model_unavailable(q8_id);
  EXPECT_TRUE(manager.get_model_info(q8_id).has_value());
  manager.mark_model_unavailable("small");
  const auto small = manager.get_model_info("small");
  EXPECT_FALSE(small->is_downloaded);
  EXPECT_TRUE(small->is_downloading);
  // One event for each of the four known ids, including Q8, which was not downloaded to begin
  // with. The unknown id below adds none.
  EXPECT_EQ(app_->events_named("models-updated").size(), 4u);
  manager.mark_model_unavailable("nobody");
  EXPECT_EQ(app_->events_named("models-updated").size(), 4u);
}

TEST_F(ModelManagerTest, DiscoveryInTheModelsFolder) {
  // After architecture, name and languages come the flags, of which the first is streaming and the
  // second translation. The expectations below read them back from the records.
  testing::write_gguf_file(models() / "my-model.gguf",
                           {"whisper", "Custom Whisper", {"en", "de"}, false, true, false});
  testing::write_gguf_file(models() / "nameless_one.gguf", {"llama", "", {}, true, false, false});
  // 3 * 1024 * 1024 bytes gives size_mb 3, so the size is counted in units of 1,048,576 bytes.
  write_text(models() / "other.bin", std::string(3 * 1024 * 1024, 'x'));
  write_text(models() / "ggml-small.bin", "weights");
  write_text(models() / kUnifiedQ4, "q4");
  write_text(models() / kUnifiedQ8, "q8");
  // In turn: a hidden file, an extension in the wrong case, an unknown extension, no extension,
  // and an extension without a stem. The folder made below has a fitting name but is not a file.
  for (const char* ignored : {".hidden.gguf", "a.GGUF", "x.ggml", "abc", ".bin"})
    write_text(models() / ignored, "x");
  fs::create_directories(models() / "folder.gguf");
  ModelManager& manager = create();

  const auto custom = manager.get_model_info("my-model");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->name, "Custom Whisper");
  EXPECT_EQ(custom->description, "Not officially supported");
  EXPECT_EQ(custom->filename, "my-model.gguf");
  EXPECT_TRUE(custom->is_custom);
  EXPECT_TRUE(custom->is_downloaded);
  EXPECT_TRUE(custom->supports_translation);
  EXPECT_TRUE(custom->supports_language_selection);
  EXPECT_EQ(custom->source, ModelSource(LocalSource{}));

  const auto nameless = manager.get_model_info("nameless_one");
  ASSERT_TRUE(nameless.has_value());  // unsupported architecture is still registered from the folder
  // With no name in the metadata, the stem is made readable: the underscore turns into a space and
  // each word gets a capital.
  EXPECT_EQ(nameless->name, "Nameless One");
  EXPECT_TRUE(nameless->supports_streaming);

  const auto other = manager.get_model_info("other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->name, "Other");
  EXPECT_EQ(other->size_mb, 3u);
  // No metadata backs the .bin file, so it claims no languages and no capabilities.
  EXPECT_TRUE(other->supported_languages.empty());
  EXPECT_FALSE(other->supports_streaming || other->supports_translation ||
               other->supports_language_detection);

  // A file that belongs to a built-in model marks that record as downloaded. It must not turn up a
  // second time as a custom model named after its stem.
  EXPECT_FALSE(manager.get_model_info("ggml-small").has_value());
  EXPECT_TRUE(manager.get_model_info("small")->is_downloaded);

  const auto q4 = manager.get_model_info(std::string(kUnifiedRepo) + "/" + kUnifiedQ4);
  ASSERT_TRUE(q4.has_value());
  EXPECT_EQ(q4->name, "Parakeet Unified EN 0.6B (Q4_K_M)");
  EXPECT_TRUE(q4->is_downloaded);
  EXPECT_FALSE(q4->is_recommended);
  EXPECT_TRUE(manager.get_model_info(std::string(kUnifiedRepo) + "/" + kUnifiedQ8)->is_downloaded);

  // The four extra records are my-model, nameless_one, other and the Q4 variant. ggml-small.bin
  // and Q8 only change records that are already among the 85.
  EXPECT_EQ(manager.get_available_models().size(), 85u + 4u);
  for (const char* stem : {".hidden", "a", "x", "abc", "folder", ""}) {
    EXPECT_FALSE(manager.get_model_info(stem).has_value()) << stem;
  }
}

TEST_F(ModelManagerTest, DiscoveryInTheHubCache) {
  make_hub_repo("acme/tiny-asr", "main", kCommit,
                {{"tiny.gguf", {"moonshine", "", {"en"}, false, false, false}}});
  // The repository folder becomes models--acme--my--model. Reading it back turns each double dash
  // into a slash, which is why the id looked up below is acme/my/model/m.gguf.
  make_hub_repo("acme/my--model", "main", kCommit,
                {{"m.gguf", {"whisper", "Named", {}, false, false, true}}});
  make_hub_repo("acme/other-ref", "v1", kCommit, {{"o.gguf", {"parakeet", "", {}, false, false, false}}});
  // Unlike in the models folder, an unsupported architecture is skipped in the hub cache, which
  // may hold models meant for other programs.
  make_hub_repo("acme/unsupported", "main", kCommit, {{"u.gguf", {"llama", "", {}, false, false, false}}});
  fs::create_directories(hub() / "models--acme--empty-refs" / "refs");
  // The ref content is not a hex commit id. The snapshot folder made for it resolves to hf/etc,
  // still below the test's root, so TearDown removes it.
  make_hub_repo("acme/escape", "main", "../../../etc", {});
  make_hub_repo(kUnifiedRepo, "main", kCommit,
                {{kUnifiedQ4, {"parakeet", "", {}, false, false, false}},
                 {kUnifiedQ8, {"parakeet", "", {}, false, false, false}}});
  fs::create_directories(hub() / "datasets--acme--data" / "refs");
  ModelManager& manager = create();

  const auto tiny = manager.get_model_info("acme/tiny-asr/tiny.gguf");
  ASSERT_TRUE(tiny.has_value());
  // Without a metadata name the stem is used as it stands, "tiny" with a small letter, whereas the
  // models folder would give "Tiny".
  EXPECT_EQ(tiny->name, "tiny");
  EXPECT_EQ(tiny->description, "From Hugging Face cache: acme/tiny-asr");
  EXPECT_EQ(tiny->source, ModelSource(HuggingFaceSource{"acme/tiny-asr", "main"}));
  EXPECT_TRUE(tiny->is_downloaded);
  EXPECT_FALSE(tiny->is_custom);

  EXPECT_EQ(manager.get_model_info("acme/my/model/m.gguf")->name, "Named");
  // This repository has no main ref, so the record carries the ref that was found, "v1", as its
  // revision.
  EXPECT_EQ(std::get<HuggingFaceSource>(
                manager.get_model_info("acme/other-ref/o.gguf").value_or(ModelInfo{}).source)
                .revision,
            "v1");
  EXPECT_FALSE(manager.get_model_info("acme/unsupported/u.gguf").has_value());

  const auto q8 = manager.get_model_info(std::string(kUnifiedRepo) + "/" + kUnifiedQ8);
  EXPECT_TRUE(q8->is_downloaded);
  const auto q4 = manager.get_model_info(std::string(kUnifiedRepo) + "/" + kUnifiedQ4);
  ASSERT_TRUE(q4.has_value());
  // A file of a catalog repository gets its catalog name plus the quantization, not the stem, even
  // though it was found through the hub cache.
  EXPECT_EQ(q4->name, "Parakeet Unified EN 0.6B (Q4_K_M)");

  const std::string listing = format_model_list_text(manager.get_available_models());
  std::printf("%s", listing.c_str());
  EXPECT_NE(listing.find("  \u2713  acme/tiny-asr/tiny.gguf"), std::string::npos);
}

// Covers cleanup twice: at startup, with leftovers of an earlier run, and later through
// cleanup_interrupted, after files have vanished and while an extraction is marked as running.
TEST_F(ModelManagerTest, RefreshRemovesLeftoversAndVanishedDiscoveredModels) {
  write_text(models() / "mine.gguf", "x");
  make_hub_repo("acme/tiny-asr", "main", kCommit,
                {{"tiny.gguf", {"moonshine", "", {}, false, false, false}}});
  fs::create_directories(models() / "moonshine-base.extracting" / "inner");
  // The two partial files differ in length so that partial_size shows which one was measured: 7
  // bytes is moonshine-base.partial, 5 would be the archive name.
  write_text(models() / "moonshine-base.tar.gz.partial", "12345");
  write_text(models() / "moonshine-base.partial", "1234567");
  ModelManager& manager = create();
  EXPECT_FALSE(fs::exists(models() / "moonshine-base.extracting"));
  // Partial downloads survive startup, unlike the extraction folder.
  EXPECT_TRUE(fs::exists(models() / "moonshine-base.partial"));
  EXPECT_EQ(manager.get_model_info("moonshine-base")->partial_size, 7u);

  fs::remove(models() / "mine.gguf");
  fs::remove_all(hub() / "models--acme--tiny-asr");
  fs::create_directories(models() / "moonshine-base.extracting");
  {
    // Listing the id here marks the extraction as live, so the same folder that startup deleted
    // has to be left alone this time. The braces release the mutex before cleanup_interrupted
    // runs.
    std::lock_guard lock(manager.extracting_models()->mutex);
    manager.extracting_models()->ids.insert("moonshine-base");
  }
  manager.cleanup_interrupted();
  // The custom model goes when its file does. The hub model keeps its record, with is_downloaded
  // cleared, because its source still says where to fetch it.
  EXPECT_FALSE(manager.get_model_info("mine").has_value());
  const auto tiny = manager.get_model_info("acme/tiny-asr/tiny.gguf");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_FALSE(tiny->is_downloaded);
  EXPECT_TRUE(fs::exists(models() / "moonshine-base.extracting"));
}

TEST_F(ModelManagerTest, RefreshKeepsACustomModelThatIsDownloading) {
  write_text(models() / "mine.gguf", "x");
  ModelManager& manager = create();
  fs::remove(models() / "mine.gguf");
  {
    std::lock_guard lock(manager.cancel_tokens()->mutex);
    // A token under the model's id stands for a download in flight. It is what keeps the record
    // here, while in the test above a custom model without a token is dropped once its file is
    // gone.
    manager.cancel_tokens()->tokens.emplace("mine", CancellationToken{});
  }
  manager.cleanup_interrupted();
  ASSERT_TRUE(manager.get_model_info("mine").has_value());
  EXPECT_FALSE(manager.get_model_info("mine")->is_downloaded);
}

TEST_F(ModelManagerTest, CatalogFileOnlyUnderMainCountsAsDownloaded) {
  make_hub_repo(kUnifiedRepo, "main", kCommit, {{kUnifiedQ8, {"parakeet", "", {}, false, false, false}}});
  ModelManager& manager = create();
  const std::string id = std::string(kUnifiedRepo) + "/" + kUnifiedQ8;
  // No ref of this name exists in the fixture, so the file can be found only by falling back to
  // main. Cleanup works out is_downloaded again and must keep it true.
  manager.with_model(id, [](ModelInfo& m) { std::get<HuggingFaceSource>(m.source).revision = "feedbeef"; });
  manager.cleanup_interrupted();
  EXPECT_TRUE(manager.get_model_info(id)->is_downloaded);
}

TEST_F(ModelManagerTest, BundledResourceModelIsCopiedOnce) {
  write_text(resources() / "ggml-small.bin", "bundled");
  ModelManager& first = create();
  EXPECT_TRUE(first.get_model_info("small")->is_downloaded);
  std::ifstream in(models() / "ggml-small.bin");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "bundled");

  // Empties the copied file so that a second copy would show. Startup leaves a file that exists
  // untouched, even at zero bytes.
  write_text(models() / "ggml-small.bin", "");
  // Replaces the manager held by the fixture, so the reference `first` must not be used from here
  // on.
  create();
  std::ifstream again(models() / "ggml-small.bin");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "");
}

TEST_F(ModelManagerTest, ModelsFolderThatIsAFile) {
  fs::create_directories(root_ / "data");
  // With a plain file where the folder should be, startup still succeeds and nothing counts as
  // downloaded. It fails only once there is a bundled model to copy into that place.
  write_text(models(), "not a folder");
  ModelManager& manager = create();
  for (const auto& m : manager.get_available_models()) EXPECT_FALSE(m.is_downloaded) << m.id;

  write_text(resources() / "ggml-small.bin", "bundled");
  // Calls the factory directly because the fixture's create() expects success.
  EXPECT_FALSE(ModelManager::create(*app_).ok());
}

// The old layout was a single model file. Startup combines it with the vocabulary from the
// resources into the folder giga-am-v3-int8, and leaves behind neither the old file, its partial
// download nor the .migrating work folder.
TEST_F(ModelManagerTest, GigaamMigrationBuildsTheFolder) {
  write_text(models() / "giga-am-v3.int8.onnx", "onnx");
  write_text(models() / "giga-am-v3.int8.onnx.partial", "part");
  write_text(resources() / "gigaam_vocab.txt", "vocab");
  ModelManager& manager = create();
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3-int8" / "model.int8.onnx"));
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3-int8" / "vocab.txt"));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx"));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3.int8.onnx.partial"));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3-int8.migrating"));
  EXPECT_TRUE(manager.get_model_info("gigaam-v3-e2e-ctc")->is_downloaded);
}

TEST_F(ModelManagerTest, GigaamMigrationLeavesBothLayoutsAlone) {
  write_text(models() / "giga-am-v3.int8.onnx", "onnx");
  // The old file and the new folder exist side by side. Neither is touched: the file stays, and
  // the folder is not filled.
  fs::create_directories(models() / "giga-am-v3-int8");
  create();
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3.int8.onnx"));
  EXPECT_TRUE(fs::is_empty(models() / "giga-am-v3-int8"));

  fs::remove_all(models());
  // write_text creates the models folder again after remove_all. A partial download alone is no
  // finished model, so it is neither migrated nor deleted.
  write_text(models() / "giga-am-v3.int8.onnx.partial", "part");
  create();
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3.int8.onnx.partial"));
}

// The vocabulary is not among this build's resources: the start goes on and says why the old
// file was not moved.
TEST_F(ModelManagerTest, GigaamMigrationWithoutVocabularyKeepsTheOldFileAndStarts) {
  write_text(models() / "giga-am-v3.int8.onnx", "onnx");
  // Has to exist before create(), because the warning is logged during startup.
  LogCapture log;
  auto created = ModelManager::create(*app_);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_TRUE(log.has({"WARN", "GigaAM migration did not run;", "giga-am-v3.int8.onnx stays in place:",
                       "GigaAM migration: vocabulary", "gigaam_vocab.txt not found"}));
  // The old file is the only copy of the model, so a migration that cannot finish has to leave it
  // in place and must not leave a half-built folder behind.
  EXPECT_TRUE(fs::exists(models() / "giga-am-v3.int8.onnx"));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3-int8"));
  EXPECT_FALSE(fs::exists(models() / "giga-am-v3-int8.migrating"));
}

// Three starts over the same data folder, each building on the settings and files of the one
// before.
TEST_F(ModelManagerTest, AutoSelectionClearsAndChooses) {
  update_settings(*app_, [](AppSettings& s) { s.selected_model = "gone"; });
  write_text(models() / "ggml-small.bin", "x");
  create();
  EXPECT_EQ(load_stored_settings(*app_).selected_model, "");  // before onboarding: cleared, not chosen

  // A registered model that is not downloaded is no valid selection either. With onboarding done,
  // a replacement is chosen from the two downloaded models, and Q8, the featured record, wins over
  // "small".
  update_settings(*app_, [](AppSettings& s) {
    s.selected_model = "medium";  // registered, not downloaded
    s.onboarding_completed = true;
  });
  write_text(models() / kUnifiedQ8, "x");
  create();
  EXPECT_EQ(load_stored_settings(*app_).selected_model, std::string(kUnifiedRepo) + "/" + kUnifiedQ8);

  create();  // a downloaded selection stays
  EXPECT_EQ(load_stored_settings(*app_).selected_model, std::string(kUnifiedRepo) + "/" + kUnifiedQ8);
}

// Finished onboarding alone selects nothing; without a downloaded model the selection stays empty.
TEST_F(ModelManagerTest, AutoSelectionWithNothingDownloaded) {
  update_settings(*app_, [](AppSettings& s) { s.onboarding_completed = true; });
  create();
  EXPECT_EQ(load_stored_settings(*app_).selected_model, "");
}

TEST_F(ModelManagerTest, RescanFindsNewFilesAndKeepsChangedRecords) {
  ModelManager& manager = create();
  testing::write_gguf_file(models() / "later.gguf", {"whisper", "", {}, false, false, false});
  EXPECT_TRUE(manager.rescan_local_models());
  EXPECT_TRUE(manager.get_model_info("later").has_value());
  // Exactly one event, so create() itself sends none and the rescan sends one for its whole
  // result.
  EXPECT_EQ(app_->events_named("models-updated").size(), 1u);

  // Raising the flag imitates a rescan that is still running. The second call then gives up at
  // once, returning false and sending no event.
  manager.rescan_in_progress()->store(true);
  EXPECT_FALSE(manager.rescan_local_models());
  EXPECT_EQ(app_->events_named("models-updated").size(), 1u);
}

// Covers both halves of a cancel separately: "small" has the flag but no token, as after a
// download that is gone, and "medium" has a token but no flag.
TEST_F(ModelManagerTest, CancelDownloadWithoutDownload) {
  ModelManager& manager = create();
  manager.with_model("small", [](ModelInfo& m) { m.is_downloading = true; });
  CancellationToken token;
  {
    std::lock_guard lock(manager.cancel_tokens()->mutex);
    // The map holds a copy of the token, yet the local one reports the cancel below, so copies
    // share one state.
    manager.cancel_tokens()->tokens.emplace("medium", token);
  }
  manager.cancel_download("small");
  EXPECT_FALSE(manager.get_model_info("small")->is_downloading);
  manager.cancel_download("medium");
  EXPECT_TRUE(token.is_cancelled());
  const auto events = app_->events_named("model-download-cancelled");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "small");
  // Cancelling only signals. The token stays in the map, so removing it is not the job of
  // cancel_download.
  EXPECT_EQ(manager.cancel_tokens()->tokens.count("medium"), 1u);
}

TEST(ModelListTextTest, AlignsIdsAndMarksInstalled) {
  ModelInfo a;
  a.id = "small";
  a.name = "Whisper Small";
  a.is_downloaded = true;
  ModelInfo b;
  b.id = "acme/long-id";
  b.name = "Long";
  b.is_recommended = true;
  // The id column is as wide as the longest id: "small" has 5 characters and "acme/long-id" 12, so
  // 7 spaces of padding come before the gap of two. A row that is not installed has a blank in
  // place of the mark.
  EXPECT_EQ(format_model_list_text({a, b}),
            "Available models (\u2713 = installed):\n"
            "  \u2713  small         Whisper Small\n"
            "     acme/long-id  Long  [recommended]\n");
  EXPECT_EQ(format_model_list_text({}), "No models available.\n");
  EXPECT_EQ(format_model_list_json({}), "[]\n");
  // rfind with position 0 can match only at the start, so this checks a prefix: two-space
  // indentation, with the id first and the name second.
  EXPECT_EQ(format_model_list_json({a}).rfind("[\n  {\n    \"id\": \"small\",\n    \"name\"", 0), 0u);
}

// A model's name comes from a file's metadata: printed raw, escape codes would retitle the
// terminal or forge list lines. Every control character becomes U+FFFD in the text list.
TEST(ModelListText, ControlCharactersInNamesAreReplaced) {
  const std::string r = "\uFFFD";
  // Each control character gives one replacement. U+009B is two bytes in UTF-8, \xc2\x9b, but
  // still yields one, and so does the lone byte \x9b. Those literals are split before "2J" because
  // the 2 would otherwise be read as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plain name \u00e9\u4e2d", "Plain name \u00e9\u4e2d"},
      {"\x1b]0;owned\x07Title", r + "]0;owned" + r + "Title"},
      {"\x1b[31mred\x1b[0m", r + "[31mred" + r + "[0m"},
      {"two\n  \u2713  forged-line", "two" + r + "  \u2713  forged-line"},
      {"cr\rtab\tdel\x7f", "cr" + r + "tab" + r + "del" + r},
      {"c1 csi \xc2\x9b"
       "2J",
       "c1 csi " + r + "2J"},
      {"lone byte \x9b"
       "2J",
       "lone byte " + r + "2J"},
  };
  for (const auto& [name, shown] : cases) {
    ModelInfo m;
    m.id = "evil";
    m.name = name;
    EXPECT_EQ(format_model_list_text({m}),
              "Available models (\u2713 = installed):\n     evil  " + shown + "\n")
        << shown;
  }
  // Ids are built from file names and get the same treatment as names.
  ModelInfo id_only;
  id_only.id = "id\x1b[2J";
  id_only.name = "n";
  EXPECT_EQ(format_model_list_text({id_only}),
            "Available models (\u2713 = installed):\n     id" + r + "[2J  n\n");
}

}  // namespace
}  // namespace parlen
