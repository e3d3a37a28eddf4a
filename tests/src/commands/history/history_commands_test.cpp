/*
 * Calls the history commands as plain functions on the fixture's app and manager, with fakes for
 * the transcriber and the post-processing step. A retry goes from the row to its recording, then
 * its samples, the transcriber, the post-processing step, and back to the row with an "updated"
 * event. The tests break that chain at one point after another and check the error, the row and
 * the events. The retention tests show that changing a rule stores the value and trims the rows
 * within the same call.
 */
#include "src/commands/history/history_commands.h"

#include <stdexcept>

#include "src/settings/settings_store.h"
#include "tests/src/lib/headless/wav_test_files.h"
#include "tests/src/managers/history/history_fixture.h"

namespace parlen::commands {
namespace {

using history::HistoryStore;

using testing::put_le;

// A 16 kHz mono 16-bit WAVE file holding `samples`.
std::string wav(const std::vector<int16_t>& samples) {
  // The samples are encoded first because both size fields below depend on their length. The cast
  // keeps the bit pattern of negative values: -100 is written as 65436, low byte first.
  std::string data;
  for (int16_t v : samples) put_le(data, static_cast<uint16_t>(v), 2);
  std::string s = "RIFF";
  // The RIFF size counts everything after its own field: 36 bytes of headers plus the samples.
  // Three samples take 6 bytes, which gives 42.
  put_le(s, static_cast<uint32_t>(36 + data.size()), 4);
  s += "WAVEfmt ";
  put_le(s, 16, 4);
  testing::put_fmt_fields(s, 1, 1, 16000, 16);
  s += "data";
  put_le(s, static_cast<uint32_t>(data.size()), 4);
  return s + data;
}

class FakeTranscriber : public SampleTranscriber {
 public:
  // Has to be set before a retry that gets as far as transcribing, since it is dereferenced
  // without a test. When throw_instead is set the answer is not looked at.
  std::optional<Result<std::string>> answer;
  bool throw_instead = false;
  int load_requests = 0;
  std::vector<float> received;
  void initiate_model_load() override { ++load_requests; }
  Result<std::string> transcribe_samples(std::vector<float> samples) override {
    received = std::move(samples);
    if (throw_instead) throw std::runtime_error("engine crashed");
    return *answer;
  }
};

class FakePostProcess : public PostProcessStep {
 public:
  PostProcessOutcome outcome;
  // Stays empty until the step has run, so a test can tell "not called" from "called with false".
  std::optional<bool> requested;
  PostProcessOutcome post_process_transcription(AppHandle&, const std::string& text,
                                                bool post_process_requested) override {
    requested = post_process_requested;
    // Works on a copy, so the prepared outcome can serve several calls. The final text is replaced
    // by the text received; the other fields go out as the test set them.
    PostProcessOutcome out = outcome;
    out.final_text = text;
    return out;
  }
};

class HistoryCommands : public HistoryStore {
 protected:
  std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
  FakePostProcess post;

  Status retry(int64_t id) {
    return retry_history_entry_transcription(*app, *manager, transcriber, post, id);
  }
  // The name must equal the file name given to add_row, because that is how a retry finds the
  // recording.
  void record(const std::string& name, const std::vector<int16_t>& samples) {
    touch(manager->recordings_dir() / name, wav(samples));
  }
};

TEST_F(HistoryCommands, AudioFilePath) {
  // The test writes no such file first: the command turns a name into a path and does not ask for
  // the file to exist.
  auto ok = get_audio_file_path(*manager, "parlen-1.wav");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (manager->recordings_dir() / "parlen-1.wav").string());
  // Empty names, the two dot names, names with a separator and names with a NUL byte are all
  // refused with the same message. The length 3 is needed for the last: without it the string
  // would end at the NUL and be just "a".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x.wav", "a/b.wav", "/etc/passwd",
                                                         std::string("a\0b", 3)}) {
    auto r = get_audio_file_path(*manager, bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Invalid file path");
  }
}

TEST_F(HistoryCommands, PagingToggleDeleteReplies) {
  const int64_t id = add_row(1);
  auto page = get_history_entries(*manager, std::nullopt, 10);
  ASSERT_TRUE(page.ok());
  // Twelve characters are exactly the opening of the object up to the bracket of its list, so the
  // test does not depend on the fields of an entry.
  EXPECT_EQ(history::to_json(*page).dump().substr(0, 12), "{\"entries\":[");
  EXPECT_TRUE(toggle_history_entry_saved(*manager, id).ok());
  EXPECT_EQ(toggle_history_entry_saved(*manager, 99).error(), "Query returned no rows");
  EXPECT_TRUE(delete_history_entry(*manager, id).ok());
  // Deleting the same row a second time succeeds too, whereas toggling a row that does not exist,
  // as above, is an error.
  EXPECT_TRUE(delete_history_entry(*manager, id).ok());
}

TEST_F(HistoryCommands, RetentionPeriodTexts) {
  const std::pair<const char*, RecordingRetentionPeriod> accepted[] = {
      {"never", RecordingRetentionPeriod::Never},
      {"preserve_limit", RecordingRetentionPeriod::PreserveLimit},
      {"days3", RecordingRetentionPeriod::Days3},
      {"weeks2", RecordingRetentionPeriod::Weeks2},
      {"months3", RecordingRetentionPeriod::Months3}};
  for (const auto& [text, period] : accepted) {
    ASSERT_TRUE(update_recording_retention_period(*app, *manager, text).ok()) << text;
    EXPECT_EQ(load_stored_settings(*app).recording_retention_period, period);
  }
  // The texts are matched exactly: a capital letter or a leading space is enough for a refusal.
  // Each refusal must leave Months3 in place, the last value of the accepted list, so the order of
  // that list matters here.
  for (const char* bad : {"Days3", " days3", "forever", ""}) {
    Status r = update_recording_retention_period(*app, *manager, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Invalid retention period: ") + bad);
    EXPECT_EQ(load_stored_settings(*app).recording_retention_period, RecordingRetentionPeriod::Months3);
  }
}

TEST_F(HistoryCommands, ChangingTheRuleTrimsAtOnce) {
  // "never" switches trimming off, so the four rows outlast even a limit of 0. Going to
  // "preserve_limit" then applies the stored limit at once and removes all four, without sending
  // any history event.
  ASSERT_TRUE(update_recording_retention_period(*app, *manager, "never").ok());
  for (int64_t t = 1; t <= 4; ++t) add_row(t);
  ASSERT_TRUE(update_history_limit(*app, *manager, 0).ok());
  EXPECT_EQ(load_stored_settings(*app).history_limit, 0u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 4);
  ASSERT_TRUE(update_recording_retention_period(*app, *manager, "preserve_limit").ok());
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM transcription_history"), 0);
  EXPECT_TRUE(history_events().empty());
}

TEST_F(HistoryCommands, RetentionFailureIsTheReplyButTheValueStays) {
  ASSERT_TRUE(update_recording_retention_period(*app, *manager, "never").ok());
  add_row(1);
  // The trigger makes the database itself refuse each delete, so trimming fails with the text
  // 'refused'.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END;");
  // One row under the default limit of 5: nothing to trim yet.
  ASSERT_TRUE(update_recording_retention_period(*app, *manager, "preserve_limit").ok());
  // A limit of 0 makes the single row one too many, and its delete fails. The reply is the
  // database's message, yet the new limit has already been stored.
  Status r = update_history_limit(*app, *manager, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(load_stored_settings(*app).history_limit, 0u);
}

TEST_F(HistoryCommands, RetryReplacesTheTexts) {
  const int64_t id = add_row(1, "old", true, "parlen-1.wav", "old rewrite", true);
  record("parlen-1.wav", {100, -100, 32767});
  transcriber->answer = Result<std::string>(std::string("new text"));
  // The first field is left empty because the fake overwrites it. The other two are the rewrite
  // and the prompt that must end up in the row.
  post.outcome = {"", std::string("New text."), std::string("Polish")};
  ASSERT_TRUE(retry(id).ok());
  EXPECT_EQ(transcriber->load_requests, 1);
  // Samples are divided by 32767, so the largest one becomes exactly 1.0 and 100 becomes about
  // 0.00305. The floats are compared without tolerance, so the loader has to scale in just this
  // way.
  EXPECT_EQ(transcriber->received, (std::vector<float>{100 / 32767.0f, -100 / 32767.0f, 1.0f}));
  EXPECT_EQ(post.requested, true);
  // The outer star unwraps the result and the inner one the optional entry. Neither is tested
  // first, so the row has to exist.
  auto entry = **manager->get_entry_by_id(id);
  EXPECT_EQ(entry.transcription_text, "new text");
  EXPECT_EQ(entry.post_processed_text, "New text.");
  EXPECT_EQ(entry.post_process_prompt, "Polish");
  EXPECT_TRUE(entry.saved);
  EXPECT_EQ(entry.title, "title");
  const auto events = history_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["action"], "updated");
  EXPECT_EQ(events[0]["entry"]["post_processed_text"], "New text.");
}

TEST_F(HistoryCommands, RetryWithoutPostProcessingOutputClearsTheOldRewrite) {
  const int64_t id = add_row(1, "old", false, "parlen-1.wav", "old rewrite", true);
  record("parlen-1.wav", {5});
  // The outcome of the fake is left at its default, without rewrite or prompt. The retry has to
  // clear both columns; otherwise the old rewrite would stand beside a transcription it was not
  // made from.
  transcriber->answer = Result<std::string>(std::string("again"));
  ASSERT_TRUE(retry(id).ok());
  auto entry = **manager->get_entry_by_id(id);
  EXPECT_EQ(entry.transcription_text, "again");
  EXPECT_FALSE(entry.post_processed_text.has_value());
  EXPECT_FALSE(entry.post_process_prompt.has_value());
}

TEST_F(HistoryCommands, RetryFailuresLeaveTheRowAlone) {
  // Three rows that fail before any transcribing: one without a file, one whose file holds no
  // samples, and one whose name leads out of the recordings directory.
  const int64_t id = add_row(1, "old", false, "parlen-1.wav");
  const int64_t empty_id = add_row(2, "old", false, "parlen-2.wav");
  const int64_t outside_id = add_row(3, "old", false, "../history.db");
  record("parlen-2.wav", {});

  Status missing = retry(99);
  EXPECT_EQ(missing.error(), "History entry 99 not found");
  Status no_file = retry(id);
  EXPECT_EQ(no_file.error().rfind("Failed to load audio: ", 0), 0u) << no_file.error();
  Status no_samples = retry(empty_id);
  EXPECT_EQ(no_samples.error(), "Recording has no audio samples");
  // The model is not asked to load until the audio has been read and found not to be empty, so the
  // failures so far cost no model load.
  EXPECT_EQ(transcriber->load_requests, 0);
  Status outside = retry(outside_id);
  EXPECT_EQ(outside.error().rfind("Failed to load audio: ", 0), 0u) << outside.error();

  // The file now exists, so the failures move on to the transcriber. Its error is passed on
  // unchanged, an empty text counts as no speech, and an exception is caught and becomes an error
  // reply.
  record("parlen-1.wav", {1, 2});
  transcriber->answer = Result<std::string>(make_error("Model is not loaded for transcription."));
  EXPECT_EQ(retry(id).error(), "Model is not loaded for transcription.");
  transcriber->answer = Result<std::string>(std::string());
  EXPECT_EQ(retry(id).error(), "Recording contains no speech");
  transcriber->throw_instead = true;
  EXPECT_EQ(retry(id).error(), "Transcription task panicked: engine crashed");

  EXPECT_EQ((**manager->get_entry_by_id(id)).transcription_text, "old");
  EXPECT_TRUE(history_events().empty());
}

TEST_F(HistoryCommands, RetryOfAnEntryDeletedMeanwhile) {
  const int64_t id = add_row(1, "old", false, "parlen-1.wav");
  record("parlen-1.wav", {1});
  // The transcriber deletes the row while it runs, as a concurrent delete command would.
  struct DeletingTranscriber : SampleTranscriber {
    history::HistoryManager* manager;
    int64_t id;
    void initiate_model_load() override {}
    Result<std::string> transcribe_samples(std::vector<float>) override {
      // This runs after the retry has read the row and before it stores the text, which is the
      // moment when the row can vanish.
      EXPECT_TRUE(manager->delete_entry(id).ok());
      return std::string("text");
    }
  };
  auto deleting = std::make_shared<DeletingTranscriber>();
  deleting->manager = manager.get();
  deleting->id = id;
  // Drops the events of the setup, so that those checked below come from the retry alone.
  app->clear_events();
  Status r = retry_history_entry_transcription(*app, *manager, deleting, post, id);
  EXPECT_EQ(r.error(), "History entry 1 not found");
  // The delete may send an event of its own, so the list need not be empty. It just must not
  // announce an update of a row that is gone.
  for (const auto& e : history_events()) EXPECT_NE(e["action"], "updated");
}

}  // namespace
}  // namespace parlen::commands
