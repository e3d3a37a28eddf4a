// Loading model files through the C interface into the kit's test architecture.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "speech/core/arch_registry.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/test_arch.h"

namespace {

using speech_test::GgufFixture;

// Writes small model files into a temporary folder, loads them through the C interface and checks
// the status, the returned model pointer and the captured log. SetUp clears the shared test script
// and installs the test architecture, and TearDown uninstalls it, so a test may install its own
// operations table over the default one. The test script, the architecture registration and the
// legacy loader hook live outside the fixture and outlast a test unless they are reset. The cases
// move from refused arguments and unreadable files, through identity keys, to failures inside the
// architecture's load and finally the accessors of a loaded model.
class ModelLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_test::reset_test_script();
    speech_test::install_test_arch();
  }
  void TearDown() override { speech_test::uninstall_test_arch(); }

  // Returns the full path inside dir_. With the default name a second call in the same test writes
  // to the same path. A failed write is recorded with EXPECT because the gtest ASSERT macros
  // cannot be used in a function that returns a value.
  std::string write(GgufFixture& f, const std::string& name = "model.gguf") {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(f.write(path));
    return path;
  }
  std::string write_test_model() {
    GgufFixture f;
    speech_test::fill_test_model(f);
    return write(f);
  }

  // googletest builds a new fixture object for each test, so the folder and the captured log are
  // not shared between tests. Both exist before SetUp runs.
  speech_test::TempDir dir_;
  speech_test::LogCapture log_;
};

TEST_F(ModelLoadTest, GeneratedFileLoadsIntoTheTestArchitecture) {
  GgufFixture f;
  speech_test::fill_test_model(f);
  // The variant, the name and the timestamp kind are set here so that the checks below compare
  // against values this test chose. The 3 must come back as capabilities.timestamp_kind.
  f.set_str("stt.variant", "tiny").set_str("general.name", "Kit").set_u32("stt.kit_test.timestamp_kind", 3);
  const std::string path = write(f);
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(transcribe_model_arch_string(model), "kit_test");
  EXPECT_STREQ(transcribe_model_variant_string(model), "tiny");
  EXPECT_STRNE(transcribe_model_backend(model), "");
  EXPECT_EQ(model->metadata.at("general.name"), "Kit");
  EXPECT_EQ(model->metadata.at("general.architecture"), "kit_test");
  EXPECT_EQ(model->capabilities.timestamp_kind, 3);
  EXPECT_NE(transcribe_model_device(model), nullptr);
  // After TRANSCRIBE_OK the model belongs to the caller, who has to free it.
  transcribe_model_free(model);
}

TEST_F(ModelLoadTest, RefusalsOfTheArgumentsComeFirst) {
  const std::string path = write_test_model();
  // A pointer that is neither null nor usable. If the load left the output alone on a refusal, the
  // null check below would still see 0x1 and fail.
  transcribe_model* model = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The output pointer is valid here, so the call has to set it to null even though the missing
  // path makes it refuse.
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(model, nullptr);

  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  // The file itself is loadable and the other fields keep their initial values, so the size of 23
  // is the only ground for the refusal.
  params.struct_size = 23;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), TRANSCRIBE_ERR_STRUCT_SIZE);

  struct Case {
    int32_t backend;
    transcribe_status expected;
  };
  // Values on both sides of the accepted range: -1 and 7 must be refused as arguments, while 1 and
  // 4 must load.
  for (const Case& c : {Case{-1, TRANSCRIBE_ERR_INVALID_ARGUMENT}, Case{7, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                        Case{1, TRANSCRIBE_OK}, Case{4, TRANSCRIBE_OK}}) {
    transcribe_model_load_params_init(&params);
    params.backend = c.backend;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &params, &model), c.expected) << c.backend;
    // Runs after the refused cases too, where model is null, so the free function has to accept
    // null.
    transcribe_model_free(model);
    model = nullptr;
  }
  EXPECT_TRUE(log_.contains("transcribe_model_load_file: invalid backend request -1", TRANSCRIBE_LOG_ERROR));
}

TEST_F(ModelLoadTest, FileProblemsGiveTheirStatus) {
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(dir_.file("absent.gguf").c_str(), nullptr, &model),
            TRANSCRIBE_ERR_FILE_NOT_FOUND);
  // A missing file is reported by its status alone. This check has to stay ahead of the loads
  // below, since those write to the same captured log.
  EXPECT_TRUE(log_.lines().empty());

  const std::string short_file = dir_.file("short.bin");
  // Three bytes that agree with the start of the GGUF magic but are one short of its four, so the
  // load must fail on the length and say so in the log.
  ASSERT_TRUE(speech_test::write_file_bytes(short_file, {'G', 'G', 'U'}));
  EXPECT_EQ(transcribe_model_load_file(short_file.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("transcribe_model_load_file: short read on file magic for " + short_file));

  const std::string garbage = dir_.file("garbage.gguf");
  // With 64 bytes the magic can be read in full, so this file is refused for its content and not
  // for a short read.
  ASSERT_TRUE(speech_test::write_file_bytes(garbage, std::vector<unsigned char>(64, 0x5A)));
  EXPECT_EQ(transcribe_model_load_file(garbage.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(model, nullptr);
}

// A FIFO or a folder in place of a model file is refused at once: a load never waits in open()
// for a writer that may never come. The guard below only turns a load that blocks into a failure.
TEST_F(ModelLoadTest, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
  const std::string fifo = dir_.file("fifo.gguf");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_.file("folder.gguf");
  // On Linux open() for reading succeeds on a folder, so a successful open does not show that the
  // path is a model file.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, folder}) {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    transcribe_status status = TRANSCRIBE_OK;
    transcribe_model* model = nullptr;
    // The load runs on its own thread so that the test can stop waiting for it. The thread works
    // on locals of this loop body by reference, which is why it must be joined before the body
    // ends.
    std::thread loader([&] {
      // Called without the mutex held. Otherwise a blocked load would keep the lock, and the timed
      // wait below could not return.
      const transcribe_status s = transcribe_model_load_file(path.c_str(), nullptr, &model);
      std::lock_guard lock(mutex);
      status = s;
      done = true;
      done_changed.notify_all();
    });
    bool returned = false;
    {
      std::unique_lock lock(mutex);
      // The predicate covers a load that finishes before the wait begins, whose notification would
      // be missed, as well as spurious wakeups. The result is false only if done is still unset
      // after 20 seconds.
      returned = done_changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
    }
    if (!returned) {
      // Lets a load blocked on the FIFO go on, so the test can end.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening the write end releases a reader blocked in open(), and closing it gives that
      // reader end of file. With O_NONBLOCK this open fails at once when nobody is reading, so the
      // rescue cannot hang as well.
      if (writer >= 0) close(writer);
    }
    // The join orders the thread's writes before the unlocked reads of status and model below.
    loader.join();
    EXPECT_TRUE(returned) << path << ": the load waited in open()";
    EXPECT_EQ(status, TRANSCRIBE_ERR_GGUF_LOAD) << path;
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(
        log_.contains("transcribe_model_load_file: " + path + " is not a regular file", TRANSCRIBE_LOG_ERROR))
        << path;
  }
}

TEST_F(ModelLoadTest, IdentityKeysDecideBeforeArchitectureCode) {
  // build is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    void (*build)(GgufFixture&);
    transcribe_status expected;
  };
  const Case cases[] = {
      {"no architecture", [](GgufFixture&) {}, TRANSCRIBE_ERR_GGUF_LOAD},
      {"architecture as array", [](GgufFixture& f) { f.set_str_array("general.architecture", {"kit_test"}); },
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"variant as u32",
       [](GgufFixture& f) { f.set_str("general.architecture", "kit_test").set_u32("stt.variant", 3); },
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"other case", [](GgufFixture& f) { f.set_str("general.architecture", "Kit_Test"); },
       TRANSCRIBE_ERR_UNSUPPORTED_ARCH},
      {"unknown", [](GgufFixture& f) { f.set_str("general.architecture", "parakeet2"); },
       TRANSCRIBE_ERR_UNSUPPORTED_ARCH},
      {"capability of another type",
       [](GgufFixture& f) {
         // The identity keys are valid here, so the architecture's load is reached. The refusal
         // comes from a capability stored as u32, where other tests store it as a bool.
         f.set_str("general.architecture", "kit_test").set_u32("stt.capability.translate", 1);
       },
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"languages of another type",
       [](GgufFixture& f) {
         f.set_str("general.architecture", "kit_test").set_i32_array("general.languages", {1});
       },
       TRANSCRIBE_ERR_GGUF_LOAD},
  };
  for (const Case& c : cases) {
    // Sets the load counter back, so the check at the end of the loop counts this case alone.
    speech_test::reset_test_script();
    GgufFixture f;
    c.build(f);
    const std::string path = write(f, std::string("case.gguf"));
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.expected) << c.name;
    EXPECT_EQ(model, nullptr) << c.name;
    // The expectation depends on the case name: only names containing "of another type" are
    // expected to reach the architecture. "variant as u32" gives the same status but must show 0
    // loads, because it fails on an identity key. Renaming a case can therefore change what is
    // checked.
    const bool reaches_load =
        c.expected == TRANSCRIBE_ERR_GGUF_LOAD && std::strstr(c.name, "of another type");
    EXPECT_EQ(speech_test::test_script().loads, reaches_load ? 1 : 0) << c.name;
  }
}

TEST_F(ModelLoadTest, AFailedArchitectureLoadLeavesNothingBehind) {
  GgufFixture f;
  speech_test::fill_test_model(f);
  // The file carries the status that the test architecture's load is to return. The core must pass
  // it on unchanged and hand out no model.
  f.set_u32("stt.kit_test.load_status", TRANSCRIBE_ERR_UNSUPPORTED_VARIANT);
  const std::string path = write(f);
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_UNSUPPORTED_VARIANT);
  EXPECT_EQ(model, nullptr);
}

TEST_F(ModelLoadTest, ATableWithoutLoadIsNotImplemented) {
  // Starts from the normal table so that load is the only empty slot. Installing it replaces the
  // table from SetUp.
  transcribe_arch_ops ops = speech_test::test_arch_ops();
  ops.load = nullptr;
  speech_test::install_test_arch(&ops);
  const std::string path = write_test_model();
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST_F(ModelLoadTest, ExceptionsInLoadBecomeStatuses) {
  struct Case {
    transcribe_status (*load)(const transcribe::ModelMeta*, const transcribe_model_load_params*,
                              transcribe_model**);
    transcribe_status expected;
    const char* message;
  };
  // std::bad_alloc derives from std::exception, so it must be caught ahead of the general handler,
  // or the first case would come back as TRANSCRIBE_ERR_BACKEND.
  const Case cases[] = {
      {[](const transcribe::ModelMeta*, const transcribe_model_load_params*,
          transcribe_model**) -> transcribe_status { throw std::bad_alloc(); },
       TRANSCRIBE_ERR_OUT_OF_MEMORY, "transcribe_model_load_file: out of memory"},
      {[](const transcribe::ModelMeta*, const transcribe_model_load_params*,
          transcribe_model**) -> transcribe_status { throw std::runtime_error("boom"); },
       TRANSCRIBE_ERR_BACKEND, "transcribe_model_load_file: caught backend exception: boom"},
      {[](const transcribe::ModelMeta*, const transcribe_model_load_params*,
          transcribe_model** out) -> transcribe_status {
         *out = new transcribe_model();
         // The throw comes after a model was stored in out, so the null check below proves that
         // the pointer is cleared after an exception. An int is not a std::exception and has no
         // text, hence the "unknown" message.
         throw 7;
       },
       TRANSCRIBE_ERR_BACKEND, "transcribe_model_load_file: caught unknown backend exception"},
  };
  const std::string path = write_test_model();
  for (const Case& c : cases) {
    transcribe_arch_ops ops = speech_test::test_arch_ops();
    ops.load = c.load;
    speech_test::install_test_arch(&ops);
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.expected);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << c.message;
  }
}

TEST_F(ModelLoadTest, OlderWhisperMagicGoesToTheLegacyLoaderEvenWhenTruncated) {
  // Static because the loader is passed as a lambda without captures, which can reach a static
  // variable but not an ordinary local.
  static std::string seen_path;
  transcribe::arch_registry_set_test_legacy_loader([](const char* path,
                                                      const transcribe_model_load_params* params,
                                                      transcribe_model** out) -> transcribe_status {
    seen_path = path;
    // The caller below passes null parameters, so the core has to supply a record of its own
    // before it calls the loader.
    EXPECT_NE(params, nullptr);
    *out = new transcribe_model();  // partial: the core must free it
    return TRANSCRIBE_ERR_GGUF_LOAD;
  });
  const std::string path = dir_.file("old.bin");
  // The file holds these four bytes and nothing more. The choice of loader must therefore rest on
  // the magic alone, before any further read could fail.
  ASSERT_TRUE(speech_test::write_file_bytes(path, {0x6C, 0x6D, 0x67, 0x67}));
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(model, nullptr);
  EXPECT_EQ(seen_path, path);
  // The hook is global and TearDown does not name it, so it is cleared here to keep it from later
  // tests.
  transcribe::arch_registry_set_test_legacy_loader(nullptr);
}

TEST_F(ModelLoadTest, ModelAccessorsFollowTheirRules) {
  GgufFixture f;
  speech_test::fill_test_model(f);
  // Each feature is one bit, numbered by its constant. Bit 3 and the ITN bit are set, so the
  // queries below give 1 for those two and 0 for PNC.
  f.set_u32("stt.kit_test.features", (1u << 3) | (1u << TRANSCRIBE_FEATURE_ITN))
      .set_bool("stt.capability.streaming", true)
      .set_bool("stt.capability.translate", true)
      .set_str_array("general.languages", {"en", "de"});
  const std::string path = write(f);
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_OK);

  EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN), 1);
  EXPECT_EQ(transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC), 0);
  EXPECT_EQ(transcribe_model_supports(model, 3), 1);
  // 64 and -1 are no valid bit positions even in a 64-bit mask, and shifting by them is undefined
  // in C++, so the query has to check the range first.
  EXPECT_EQ(transcribe_model_supports(model, 64), 0);
  EXPECT_EQ(transcribe_model_supports(model, -1), 0);
  EXPECT_EQ(transcribe_model_supports(nullptr, 3), 0);
  EXPECT_STREQ(transcribe_model_arch_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_variant_string(model), "kit-default");

  transcribe_capabilities caps;
  // Fills the record with a recognisable byte, so that a field the call did not write can be told
  // from one set to 0.
  std::memset(&caps, 0xAB, sizeof caps);
  caps.struct_size = 31;
  ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
  // The call keeps the size the caller gave and does not replace it with the full size of the
  // record.
  EXPECT_EQ(caps.struct_size, 31u);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.n_languages, 2);
  EXPECT_STREQ(caps.languages[1], "de");
  EXPECT_EQ(caps.translate, 1);
  EXPECT_EQ(caps.streaming, 1);
  EXPECT_EQ(caps.extra_capability, 0xAB);  // byte 31 lies beyond the caller's size
  caps.struct_size = 30;
  // One byte less than the size accepted above, which makes 31 the smallest size allowed.
  EXPECT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(transcribe_model_get_capabilities(model, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Restores a valid size, so that the next refusal can only come from the null model.
  transcribe_capabilities_init(&caps);
  EXPECT_EQ(transcribe_model_get_capabilities(nullptr, &caps), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.max_audio_ms, 30000u);
  // An empty list is a count of 0 together with a null pointer, so callers must go by the count
  // before they read the array.
  EXPECT_EQ(caps.n_target_languages, 0);
  EXPECT_EQ(caps.target_languages, nullptr);
  transcribe_model_free(model);
}

}  // namespace
