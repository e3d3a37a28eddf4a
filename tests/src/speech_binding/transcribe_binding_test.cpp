// The binding over the library with the kit's test architecture: loading, runs, streams,
// the per-model lock, error mapping, devices and the log sink.

#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

#include "speech/core/model.h"
#include "src/speech_binding/transcribe_binding.h"
#include "src/utils/log_service.h"
#include "tests/speech/kit/fake_devices.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/test_arch.h"

namespace parlen {
namespace {

using speech_test::test_script;

// One second of silence at 16 kHz: 16000 samples, which the progress test sees as 1000 ms.
const std::vector<float> kAudio(16000, 0.0f);

// The test architecture and its script are shared by the whole process, so they are reset and
// installed before a test and uninstalled after it.
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_test::reset_test_script();
    speech_test::install_test_arch();
    // Removes any log callback, so library messages do not reach a sink installed by another test.
    transcribe_log_set(nullptr, nullptr);
  }
  void TearDown() override { speech_test::uninstall_test_arch(); }

  // Writes a small model file whose metadata decides what the binding reports: whether streaming
  // is offered and which languages are known. Calls within a test overwrite the same path. The
  // write is checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string write_model(bool streaming = true) {
    speech_test::GgufFixture f;
    speech_test::fill_test_model(f);
    f.set_bool("stt.capability.streaming", streaming).set_str_array("general.languages", {"en", "de"});
    const std::string path = dir_.file("kit.gguf");
    EXPECT_TRUE(f.write(path));
    return path;
  }
  std::shared_ptr<TranscribeModel> load() {
    auto model = TranscribeModel::load(write_model(), BackendRequest::Cpu);
    EXPECT_TRUE(model) << (model ? "" : model.error().to_string());
    return model.value();
  }
  // Sessions share ownership of the model. Several may be made from one model, which the tests of
  // the per-model lock depend on.
  std::unique_ptr<TranscribeSession> session(const std::shared_ptr<TranscribeModel>& model) {
    auto s = TranscribeSession::create(model);
    EXPECT_TRUE(s);
    return std::move(s).value();
  }

  speech_test::TempDir dir_;
};

TEST_F(BindingTest, LoadsAndDescribesAModel) {
  auto model = load();
  EXPECT_EQ(model->arch_name(), "kit_test");
  EXPECT_EQ(model->variant_name(), "kit-default");
  EXPECT_FALSE(model->backend_name().empty());
  EXPECT_TRUE(model->supports(3));
  EXPECT_FALSE(model->supports(TRANSCRIBE_FEATURE_PNC));
  EXPECT_FALSE(model->supports(64));
  const ModelCapabilities caps = model->capabilities();
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_TRUE(caps.streaming);
  EXPECT_EQ(caps.timestamp_kind, 4);
  auto device = model->device_info();
  ASSERT_TRUE(device);
  EXPECT_EQ(device.value().backend, "cpu");
  // The device of a loaded model carries no list index here, unlike the entries of
  // list_transcribe_devices.
  EXPECT_FALSE(device.value().index.has_value());
}

TEST_F(BindingTest, CapabilityOddities) {
  auto model = load();
  // Edits the library's own structure to produce values a model file would not normally give. A
  // null language becomes an empty text and keeps its place in the list, and the out-of-range
  // timestamp kind 7 is read as 0.
  model->raw()->language_ptrs[1] = nullptr;
  model->raw()->capabilities.timestamp_kind = 7;
  const ModelCapabilities caps = model->capabilities();
  EXPECT_EQ(caps.languages, (std::vector<std::string>{"en", ""}));
  EXPECT_EQ(caps.timestamp_kind, 0);
}

TEST_F(BindingTest, LoadErrorsAreMapped) {
  auto missing = TranscribeModel::load(dir_.file("none.gguf"), BackendRequest::Auto);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TranscribeError::Kind::ModelFileNotFound);
  // The full text is built in layers: the description of the kind, the operation with its path,
  // then the library's message and status number.
  EXPECT_EQ(missing.error().to_string(),
            "model file not found: load " + dir_.file("none.gguf") + ": file not found (status 3)");

  // A path with a NUL cannot be passed on as a C string, so it gets its own error kind and not
  // "file not found".
  auto nul = TranscribeModel::load(std::string("a\0b", 3), BackendRequest::Auto);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), TranscribeError::Kind::InteriorNul);

  speech_test::GgufFixture f;
  // The file can be read but names an architecture that is not registered, so the failure is a
  // different kind from a missing file.
  f.set_str("general.architecture", "nonesuch");
  ASSERT_TRUE(f.write(dir_.file("other.gguf")));
  auto unknown = TranscribeModel::load(dir_.file("other.gguf"), BackendRequest::Metal);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), TranscribeError::Kind::ModelLoadFailed);
}

TEST_F(BindingTest, RunCollectsEveryResult) {
  auto model = load();
  auto s = session(model);
  // The script decides what the test architecture "recognises"; the checks below follow these two
  // words through text, tokens, words and segments.
  test_script().words = {"one", "two"};
  RunOptions options;
  options.language = "de";
  auto result = s->run(kAudio, options);
  ASSERT_TRUE(result) << result.error().to_string();
  const RunResult& r = result.value();
  EXPECT_EQ(r.text, "one two");
  EXPECT_EQ(r.raw_text, "<raw>one two");
  EXPECT_EQ(r.language, std::optional<std::string>("de"));
  EXPECT_EQ(r.timestamp_kind, 4);
  ASSERT_EQ(r.tokens.size(), 2u);
  // Tokens keep their leading space, while the entries in words do not.
  EXPECT_EQ(r.tokens[1].text, " two");
  EXPECT_EQ(r.tokens[1].start_ms, 500);
  ASSERT_EQ(r.words.size(), 2u);
  EXPECT_EQ(r.words[0].text, "one");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].speaker, 1);
  ASSERT_EQ(r.speaker_segments.size(), 1u);
  EXPECT_FLOAT_EQ(r.timings.decode_ms, 3.5f);
  // Shows that the requested language reached the architecture and was not just copied into the
  // result.
  EXPECT_EQ(test_script().last_language, "de");
}

TEST_F(BindingTest, RunErrorsAndPartialResults) {
  auto model = load();
  auto s = session(model);
  RunOptions options;
  // The model written by the fixture lists "en" and "de", so "fr" has to be refused.
  options.language = "fr";
  auto refused = s->run(kAudio, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TranscribeError::Kind::UnsupportedRequest);
  EXPECT_EQ(refused.error().message(), "run: unsupported language (status 10)");

  // A truncated run is an error, but the text gathered so far is kept in partial(). An aborted run
  // keeps a partial result in the same way, while a backend error carries none.
  test_script().set_truncated = true;
  auto truncated = s->run(kAudio, RunOptions{});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), TranscribeError::Kind::OutputTruncated);
  ASSERT_NE(truncated.error().partial(), nullptr);
  EXPECT_EQ(truncated.error().partial()->text, "hello world");

  // Script settings last until they are changed, so truncation is switched off before the next
  // failure is tried.
  test_script().set_truncated = false;
  test_script().run_status = TRANSCRIBE_ERR_ABORTED;
  auto aborted = s->run(kAudio, RunOptions{});
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind(), TranscribeError::Kind::Aborted);
  ASSERT_NE(aborted.error().partial(), nullptr);

  test_script().run_status = TRANSCRIBE_ERR_BACKEND;
  auto failed = s->run(kAudio, RunOptions{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TranscribeError::Kind::BackendError);
  EXPECT_EQ(failed.error().partial(), nullptr);

  // INT32_MAX + 1 is 2147483648, one more than the library's length type can hold. The buffer has
  // just 16000 samples, so the length must be refused before any of them is read.
  auto too_long = s->run(kAudio.data(), static_cast<size_t>(INT32_MAX) + 1, RunOptions{});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "length 2147483648 exceeds i32::MAX");
}

// A run's progress reaches the caller's function; the function is the run's alone, and a
// run that fails never reports the end.
TEST_F(BindingTest, ProgressReachesTheRunsOwnFunction) {
  auto model = load();
  auto s = session(model);
  std::vector<std::pair<int64_t, int64_t>> calls;
  RunOptions options;
  options.on_progress = [&calls](int64_t processed_ms, int64_t total_ms) {
    calls.emplace_back(processed_ms, total_ms);
  };
  ASSERT_TRUE(s->run(kAudio, options));
  ASSERT_EQ(calls.size(), 1u);  // the test architecture takes the audio in one piece
  // 16000 samples at 16 kHz are 1000 ms, so the single call reports the whole second as both
  // processed and total.
  EXPECT_EQ(calls[0], std::make_pair(int64_t{1000}, int64_t{1000}));

  // A later run on the same session without a function must not call the earlier one, so the count
  // stays at 1.
  ASSERT_TRUE(s->run(kAudio, RunOptions{}));
  EXPECT_EQ(calls.size(), 1u);

  test_script().run_status = TRANSCRIBE_ERR_BACKEND;
  EXPECT_FALSE(s->run(kAudio, options));
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(BindingTest, AStreamMakesTheModelBusy) {
  auto model = load();
  auto s = session(model);
  // A second session on the same model: the stream blocks the model as a whole, not just the
  // session that opened it.
  auto other = session(model);
  test_script().hypotheses = {speech_test::Hypothesis{"hi"}};
  auto stream = s->stream_begin(RunOptions{});
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_TRUE(model->stream_active());

  auto second = other->stream_begin(RunOptions{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), TranscribeError::Kind::ModelBusy);
  EXPECT_EQ(second.error().to_string(), "model busy: a stream is already active on this model");

  auto run = other->run(kAudio, RunOptions{});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(),
            "model busy: a stream is active on this model; finish or drop it before run()");
  // The run was turned away before it reached the architecture, so the active stream was not
  // disturbed.
  EXPECT_EQ(test_script().runs, 0);

  // The first stream still works.
  auto update = stream.value()->feed(kAudio);
  ASSERT_TRUE(update);
  EXPECT_TRUE(update.value().changed);
  EXPECT_EQ(stream.value()->text().text, "hi");
  auto final_update = stream.value()->finalize();
  ASSERT_TRUE(final_update);
  EXPECT_TRUE(final_update.value().is_final);
  // Finalizing frees the model at once, even though the stream object still exists, and the other
  // session can run.
  EXPECT_FALSE(model->stream_active());
  EXPECT_TRUE(other->run(kAudio, RunOptions{}));
}

TEST_F(BindingTest, DroppingStreamsClearsTheFlagOnce) {
  auto model = load();
  auto s = session(model);
  auto other = session(model);
  {
    auto stream = s->stream_begin(RunOptions{});
    ASSERT_TRUE(stream);
  }  // dropped without finalize
  EXPECT_FALSE(model->stream_active());
  // Dropping the stream has to reset it in the library. The check is for at least one reset, as
  // further ones do no harm.
  EXPECT_GE(test_script().resets, 1);

  auto first = s->stream_begin(RunOptions{});
  ASSERT_TRUE(first);
  // Finalizing clears the flag, which lets the other session open its stream while the first
  // object is still held.
  ASSERT_TRUE(first.value()->finalize());
  auto second = other->stream_begin(RunOptions{});
  ASSERT_TRUE(second);
  // This resets the owning pointer and so destroys the first stream; two lines below, the arrow
  // calls the stream's own reset() and leaves the object in place to be asked whether it is
  // active.
  first.value().reset();  // the finalized stream's drop must not clear the new stream's flag
  EXPECT_TRUE(model->stream_active());
  second.value()->reset();
  EXPECT_FALSE(model->stream_active());
  EXPECT_FALSE(second.value()->active());
}

TEST_F(BindingTest, StreamErrorsAreMapped) {
  auto model = load();
  auto s = session(model);
  RunOptions translate;
  translate.task = 1;
  auto refused = s->stream_begin(translate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stream begin: unsupported task (status 11)");
  // A begin that fails must give the model back, or later streams and runs would find it busy.
  EXPECT_FALSE(model->stream_active());

  auto stream = s->stream_begin(RunOptions{});
  ASSERT_TRUE(stream);
  // After a failed feed the library no longer has an active stream, so finalize reports an invalid
  // argument. Even then the model must be free again.
  test_script().feed_status = TRANSCRIBE_ERR_BACKEND;
  auto failed = stream.value()->feed(kAudio);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stream feed: backend error (status 8)");
  auto finalize = stream.value()->finalize();  // the stream failed: not active any more
  ASSERT_FALSE(finalize);
  EXPECT_EQ(finalize.error().message(), "stream finalize: invalid argument (status 1)");
  EXPECT_FALSE(model->stream_active());
}

TEST_F(BindingTest, StreamingUnsupportedIsNotImplemented) {
  // The file is written without the streaming capability; it still loads, and the refusal comes
  // when a stream is begun.
  auto model = TranscribeModel::load(write_model(false), BackendRequest::Auto);
  ASSERT_TRUE(model);
  auto s = session(model.value());
  auto stream = s->stream_begin(RunOptions{});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), TranscribeError::Kind::NotImplemented);
}

TEST_F(BindingTest, DeviceListSkipsUnreadableDevices) {
  using namespace speech_test;
  // A device that throws when its properties are read is left out, and the listing goes on. The
  // others keep their original index: "Good" is second in the result but has index 2.
  FakeDevice broken = fake_gpu("Broken");
  broken.properties_throw = true;
  ScopedFakeDevices fake({fake_cpu(), broken, fake_gpu("Good", "CUDA")});
  const std::vector<DeviceInfo> devices = list_transcribe_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].index, 0);
  EXPECT_EQ(devices[0].type, DeviceType::Cpu);
  EXPECT_FALSE(devices[0].device_id.has_value());
  EXPECT_EQ(devices[1].index, 2);
  EXPECT_EQ(devices[1].name, "Good");
  // The backend name is given in lower case, "cuda" for the "CUDA" of the fake device.
  EXPECT_EQ(devices[1].backend, "cuda");
  EXPECT_EQ(devices[1].device_id, std::optional<std::string>("0000:01:00.0"));
  EXPECT_EQ(devices[1].type, DeviceType::Gpu);
}

// Collects what the log service forwards. The forwarder points to the fixture, so TearDown has to
// remove it before the fixture is destroyed.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_frontend_forwarder(
        [this](const log::FrontendLogRecord& record) { lines_.push_back(record.message); });
  }
  void TearDown() override { log::set_frontend_forwarder({}); }
  std::vector<std::string> lines_;
};

TEST_F(LogSinkTest, LevelsTargetAndTrailingLineFeeds) {
  // Trailing line feeds are removed, both of them here, but a carriage return stays. Of the five
  // calls, two give a line: levels 0 and 6 and a null text are dropped.
  binding_log_sink(TRANSCRIBE_LOG_WARN, "careful\n\n", nullptr);
  binding_log_sink(TRANSCRIBE_LOG_ERROR, "keeps\r", nullptr);
  binding_log_sink(0, "dropped", nullptr);
  binding_log_sink(6, "dropped", nullptr);
  binding_log_sink(TRANSCRIBE_LOG_INFO, nullptr, nullptr);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("WARN"), std::string::npos);
  EXPECT_NE(lines_[0].find("transcribe"), std::string::npos);
  // The line ends with the message after a prefix that may vary, so just the last 7 characters,
  // the length of "careful", are compared.
  EXPECT_EQ(lines_[0].substr(lines_[0].size() - 7), "careful");
  EXPECT_EQ(lines_[1].substr(lines_[1].size() - 6), "keeps\r");
}

TEST_F(LogSinkTest, LibraryMessagesArriveThroughTheCallback) {
  install_transcribe_log_sink();
  EXPECT_TRUE(init_transcribe_backends());
  transcribe_model* raw = nullptr;
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  // An invalid backend makes the load fail on its arguments, so the path need not exist. The
  // failure is used to make the library log a message through the installed callback.
  params.backend = 9;
  EXPECT_EQ(transcribe_model_load_file("/x", &params, &raw), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_FALSE(lines_.empty());
  // Starting the backends may have logged lines as well, so the last line is the one checked.
  EXPECT_NE(lines_.back().find("transcribe_model_load_file: invalid backend request 9"), std::string::npos);
  // The callback is global to the library and is taken out again, so later tests do not log
  // through it.
  transcribe_log_set(nullptr, nullptr);
}

}  // namespace
}  // namespace parlen
