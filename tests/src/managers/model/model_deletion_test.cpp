/*
 * Deletes models through ModelManager::delete_model and checks three things together: what is left
 * on disk, what the registry still lists, and whether a "model-deleted" event went out. A test
 * lays out the hub cache or the models folder first and calls create() afterwards; tests that need
 * an unusual record then change it through with_model. Several cases put a file or folder next to
 * or outside the model, to show that a deletion stays within its bounds.
 */
#include <gtest/gtest.h>

#include "src/managers/model/model_manager.h"
#include "tests/src/managers/model/model_test_env.h"

namespace parlen {
namespace {

using testing::kUnifiedQ4;
using testing::kUnifiedQ8;
using testing::kUnifiedRepo;
using testing::ModelTestEnv;
using testing::write_gguf_file;
using testing::write_text;
namespace fs = std::filesystem;

// Forty hexadecimal digits, the form of a full Git commit id. It names the snapshot folder, and
// ForgedCommitIdNeverLeadsOutOfTheCache shows what happens to a ref that does not have this form.
const std::string kCommit = "89abcdef0123456789abcdef0123456789abcdef";

class ModelDeletionTest : public ModelTestEnv {
 protected:
  // Ids of hub models are the repository and the file name joined by a slash, so two quantisations
  // of one repository are separate records.
  std::string q8_id() const { return std::string(kUnifiedRepo) + "/" + kUnifiedQ8; }
  std::string q4_id() const { return std::string(kUnifiedRepo) + "/" + kUnifiedQ4; }
  size_t deleted_events() const { return app_->events_named("model-deleted").size(); }
};

TEST_F(ModelDeletionTest, UnknownModel) {
  ModelManager& manager = create();
  const auto st = manager.delete_model("nobody");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Model not found: nobody");
  EXPECT_EQ(deleted_events(), 0u);
}

TEST_F(ModelDeletionTest, DefaultCatalogFileRemovesTheRepositoryFolder) {
  const fs::path repo = make_hub_repo(kUnifiedRepo, "main", kCommit,
                                      {{kUnifiedQ8, {"parakeet", "", {}, false, false, false}},
                                       {kUnifiedQ4, {"parakeet", "", {}, false, false, false}}});
  // A second repository in the same cache, to catch a deletion that goes one folder too high.
  make_hub_repo("acme/neighbour", "main", kCommit, {{"n.gguf", {"whisper", "", {}, false, false, false}}});
  ModelManager& manager = create();
  ASSERT_TRUE(manager.get_model_info(q8_id())->is_downloaded);
  ASSERT_TRUE(manager.delete_model(q8_id()).ok());
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_TRUE(fs::exists(hub() / "models--acme--neighbour"));
  // The record outlives its files because it comes from the catalog; only its download state is
  // reset. The other quantisation is listed only while its file exists, so it disappears.
  const auto record = manager.get_model_info(q8_id());
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->is_downloaded);
  EXPECT_FALSE(manager.get_model_info(q4_id()).has_value());  // its file went with the folder
  const auto events = app_->events_named("model-deleted");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, q8_id());
}

TEST_F(ModelDeletionTest, NonDefaultQuantisationRemovesOnlyItsBlobAndLink) {
  const fs::path repo = make_hub_repo(kUnifiedRepo, "main", kCommit,
                                      {{kUnifiedQ8, {"parakeet", "", {}, false, false, false}},
                                       {kUnifiedQ4, {"parakeet", "", {}, false, false, false}}});
  ModelManager& manager = create();
  const fs::path link = repo / "snapshots" / kCommit / kUnifiedQ4;
  // Resolved before the deletion, since canonical() needs the link and its target to exist.
  const fs::path blob = fs::canonical(link);
  ASSERT_TRUE(manager.delete_model(q4_id()).ok());
  // symlink_status looks at the link itself. A plain exists() follows it and would also report
  // false for a dangling link left behind after its blob was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(blob));
  // The default file and the ref must survive: without them the repository would no longer resolve
  // for the model that stays.
  EXPECT_TRUE(fs::exists(repo / "snapshots" / kCommit / kUnifiedQ8));
  EXPECT_TRUE(fs::exists(repo / "refs" / "main"));
  EXPECT_FALSE(manager.get_model_info(q4_id()).has_value());
  EXPECT_TRUE(manager.get_model_info(q8_id())->is_downloaded);
  EXPECT_EQ(deleted_events(), 1u);
}

TEST_F(ModelDeletionTest, LinkPointingOutsideTheRepositoryLosesOnlyTheLink) {
  const fs::path repo = make_hub_repo(kUnifiedRepo, "main", kCommit, {});
  const fs::path outside = root_ / "precious.bin";
  write_text(outside, "keep me");
  // The link sits where a real snapshot file would, so the model is listed, but its target lies
  // outside the repository. Only the link may be removed, because the target is not the cache's to
  // delete.
  fs::create_symlink(outside, repo / "snapshots" / kCommit / kUnifiedQ4);
  ModelManager& manager = create();
  ASSERT_TRUE(manager.get_model_info(q4_id()).has_value());
  ASSERT_TRUE(manager.delete_model(q4_id()).ok());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "snapshots" / kCommit / kUnifiedQ4)));
}

TEST_F(ModelDeletionTest, SnapshotReachedOnlyThroughMain) {
  const fs::path repo =
      make_hub_repo(kUnifiedRepo, "main", kCommit, {{kUnifiedQ8, {"parakeet", "", {}, false, false, false}}});
  ModelManager& manager = create();
  // Gives the record a revision that has no ref in this repository, so the snapshot can be found
  // only through "main". This has to follow create(), as there is no record to change before it.
  manager.with_model(q8_id(),
                     [](ModelInfo& m) { std::get<HuggingFaceSource>(m.source).revision = "c0ffee"; });
  ASSERT_TRUE(manager.delete_model(q8_id()).ok());
  EXPECT_FALSE(fs::exists(repo));
}

TEST_F(ModelDeletionTest, ForgedCommitIdNeverLeadsOutOfTheCache) {
  // A ref that tries to climb out of the repository is not a commit id: nothing is found,
  // nothing outside is touched, and the entry is answered as stale.
  const fs::path victim = root_ / "victim";
  // The file carries the name the model is looked up by, so a deletion that followed the forged
  // ref would find a match and remove it.
  write_text(victim / kUnifiedQ8, "keep me");
  const fs::path repo = hub() / "models--quiro-computer--parakeet-unified-en-0.6b-gguf";
  write_text(repo / "refs" / "main", "../../../../victim\n");
  ModelManager& manager = create();
  // Success with one event, the same answer as for a model with nothing on disk. The repository
  // folder with its ref stays as it was.
  ASSERT_TRUE(manager.delete_model(q8_id()).ok());
  EXPECT_TRUE(fs::exists(victim / kUnifiedQ8));
  EXPECT_TRUE(fs::exists(repo / "refs" / "main"));
  EXPECT_EQ(deleted_events(), 1u);
}

// A catalog model fetched from its mirror lives in the models folder, not in the hub cache:
// deleting it removes that file and any unfinished download of it.
TEST_F(ModelDeletionTest, CatalogModelFromTheMirrorLosesItsFileAndPartialDownload) {
  struct Case {
    const char* name;
    bool file;
    bool partial;
  };
  // The rounds share one models folder. That works because a successful round leaves neither the
  // file nor the partial behind for the next one.
  for (const Case& c : {Case{"finished", true, false}, Case{"interrupted", false, true},
                        Case{"finished with a leftover partial", true, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = models() / kUnifiedQ8;
    const fs::path partial = models() / (std::string(kUnifiedQ8) + ".partial");
    if (c.file) write_gguf_file(file, {"parakeet", "", {}, false, false, false});
    if (c.partial) write_text(partial, "1234");
    ModelManager& manager = create();
    // Checks the starting state first, so the zeros asserted after the deletion are known to be a
    // change. The partial size is the byte count on disk: "1234" gives 4.
    ASSERT_EQ(manager.get_model_info(q8_id())->is_downloaded, c.file);
    ASSERT_EQ(manager.get_model_info(q8_id())->partial_size, c.partial ? 4u : 0u);
    ASSERT_TRUE(manager.delete_model(q8_id()).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    const auto record = manager.get_model_info(q8_id());
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->is_downloaded);
    EXPECT_EQ(record->partial_size, 0u);
  }
}

TEST_F(ModelDeletionTest, FolderModelWithOnlyAPartialFile) {
  // For a folder model the unfinished download is a single file beside the folder's place, named
  // after the id with ".partial" added.
  write_text(models() / "moonshine-base.partial", "123");
  ModelManager& manager = create();
  ASSERT_TRUE(manager.delete_model("moonshine-base").ok());
  EXPECT_FALSE(fs::exists(models() / "moonshine-base.partial"));
  EXPECT_TRUE(manager.get_model_info("moonshine-base").has_value());
  EXPECT_EQ(manager.get_model_info("moonshine-base")->partial_size, 0u);
}

TEST_F(ModelDeletionTest, FolderModelIsRemovedWithItsContent) {
  write_text(models() / "moonshine-base" / "encoder.onnx", "x");
  ModelManager& manager = create();
  // The folder alone marks the model as downloaded here, with just one file in it; the deletion
  // then has to be recursive.
  ASSERT_TRUE(manager.get_model_info("moonshine-base")->is_downloaded);
  ASSERT_TRUE(manager.delete_model("moonshine-base").ok());
  EXPECT_FALSE(fs::exists(models() / "moonshine-base"));
  EXPECT_FALSE(manager.get_model_info("moonshine-base")->is_downloaded);
}

TEST_F(ModelDeletionTest, CustomModelLeavesTheRegistry) {
  // The id is the file name without its extension. The content is not GGUF, yet the file is listed
  // as a model. Since no catalog entry stands behind it, the record goes with the file, unlike
  // "moonshine-base" above.
  write_text(models() / "mine.gguf", "x");
  ModelManager& manager = create();
  ASSERT_TRUE(manager.delete_model("mine").ok());
  EXPECT_FALSE(fs::exists(models() / "mine.gguf"));
  EXPECT_FALSE(manager.get_model_info("mine").has_value());
}

TEST_F(ModelDeletionTest, NothingOnDiskIsStillSuccess) {
  ModelManager& manager = create();
  // The wanted end state already holds, so this counts as a deletion, event included. An id that
  // is not in the registry is an error instead, as in UnknownModel.
  ASSERT_TRUE(manager.delete_model("turbo").ok());
  EXPECT_TRUE(manager.get_model_info("turbo").has_value());
  EXPECT_EQ(deleted_events(), 1u);
}

TEST_F(ModelDeletionTest, FailedRemovalRepliesTheSystemErrorAndEmitsNothing) {
  write_text(models() / "ggml-small.bin" / "unexpected", "x");  // a non-empty folder where a file belongs
  ModelManager& manager = create();
  // The model is a single file, so its removal is not recursive and fails on a folder with
  // content. The system's message reaches the caller, and no event claims a deletion that did not
  // happen.
  const auto st = manager.delete_model("small");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("not empty"), std::string::npos) << st.error();
  EXPECT_EQ(deleted_events(), 0u);
}

TEST_F(ModelDeletionTest, RemovalThroughALinkedFolderIsRefused) {
  // A record whose file sits below a link that leads out of the models folder.
  const fs::path outside = root_ / "elsewhere";
  write_text(outside / "model.bin", "keep me");
  // The models folder must exist before a link can be created in it.
  fs::create_directories(models());
  fs::create_directory_symlink(outside, models() / "linked");
  ModelManager& manager = create();
  // The name has no ".." and looks as if it stayed inside the models folder; only resolving the
  // link shows that it leads out. A check of the text alone would let the file be deleted.
  manager.with_model("small", [](ModelInfo& m) { m.filename = "linked/model.bin"; });
  const auto st = manager.delete_model("small");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("outside"), std::string::npos) << st.error();
  EXPECT_TRUE(fs::exists(outside / "model.bin"));
}

}  // namespace
}  // namespace parlen
