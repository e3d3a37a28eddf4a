// Conventions every entry point shares: status texts, records and their initialisers,
// extension headers and the log sink.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "speech/core/log.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/log_capture.h"

namespace {

// Pins down what C callers depend on: status texts, record sizes and defaults, the check of
// extension headers, and where log messages go. Records are filled with 0xFF before their
// initialiser runs, so a field it leaves alone shows up. The log tests share one sink for the
// whole process; each sets the state it needs before it writes.
TEST(StatusStringTest, EveryCodeHasItsText) {
  const std::vector<std::pair<int32_t, const char*>> cases = {
      {0, "ok"},
      {1, "invalid argument"},
      {2, "not implemented"},
      {3, "file not found"},
      {4, "gguf load error"},
      {5, "unsupported architecture"},
      {6, "unsupported variant"},
      {7, "out of memory"},
      {8, "backend error"},
      {9, "sample rate mismatch"},
      {10, "unsupported language"},
      {11, "unsupported task"},
      {12, "unsupported timestamp granularity"},
      {13, "aborted by callback"},
      {14, "caller-owned struct missing or has bad struct_size"},
      {15, "model does not support runtime PNC control (reserved; not currently returned)"},
      {16, "model does not support runtime ITN control (reserved; not currently returned)"},
      {17, "input audio too long for model context"},
      {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {19, "unknown status"},
      {-1, "unknown status"},
      {INT32_MIN, "unknown status"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(transcribe_status_string(code), text) << code;
}

TEST(VersionTest, IsTheLibraryVersion) {
  EXPECT_STREQ(transcribe_version(), "0.2.3");
}

// Each initialiser: its size, and a record full of 0xFF comes back zeroed except the
// documented defaults.
template <class Record>
void expect_initialised(void (*init)(Record*), uint64_t size) {
  Record record;
  // With this fill, a byte that the initialiser forgets reads as 255, whereas fresh stack memory
  // might happen to be zero and hide it.
  std::memset(static_cast<void*>(&record), 0xFF, sizeof record);
  init(&record);
  EXPECT_EQ(record.struct_size, size);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
  // The first 8 bytes hold struct_size, checked above. Going byte by byte covers the padding
  // between fields too, so an initialiser that only sets the fields one after another could fail
  // here.
  for (size_t i = 8; i < sizeof record; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  init(nullptr);  // no effect, no crash
}

// The sizes are written as numbers and not as sizeof, so that a field added, removed or widened
// fails the test instead of quietly changing the layout that compiled callers rely on.
TEST(RecordInitTest, SizesAndZeroDefaults) {
  expect_initialised(&transcribe_model_load_params_init, 24);
  expect_initialised(&transcribe_session_params_init, 24);
  expect_initialised(&transcribe_stream_params_init, 24);
  expect_initialised(&transcribe_capabilities_init, 56);
  expect_initialised(&transcribe_timings_init, 24);
  expect_initialised(&transcribe_stream_update_init, 48);
  expect_initialised(&transcribe_stream_text_init, 64);
  expect_initialised(&transcribe_segment_init, 56);
  expect_initialised(&transcribe_device_info_init, 64);
  expect_initialised(&transcribe_word_init, 48);
  expect_initialised(&transcribe_token_init, 48);
  expect_initialised(&transcribe_speaker_segment_init, 32);
  expect_initialised(&transcribe_whisper_chunk_trace_init, 48);
}

// Not part of the list above because two defaults are not zero: timestamps starts at 1 and
// arch_option at -1.
TEST(RecordInitTest, RunParamsDefaults) {
  transcribe_run_params p;
  std::memset(&p, 0xFF, sizeof p);
  transcribe_run_params_init(&p);
  EXPECT_EQ(p.struct_size, 72u);
  EXPECT_EQ(p.task, 0);
  EXPECT_EQ(p.timestamps, 1);
  EXPECT_EQ(p.pnc, 0);
  EXPECT_EQ(p.language, nullptr);
  EXPECT_EQ(p.keep_special_tokens, 0);
  EXPECT_EQ(p.ext, nullptr);
  EXPECT_EQ(p.arch_option, -1);
  transcribe_run_params_init(nullptr);
}

// These records start with a size and a type tag, and the tag tells which extension follows. The
// initialiser sets both, so a caller who skips it would be refused by the header check.
TEST(RecordInitTest, ExtensionRecords) {
  transcribe_whisper_run_ext w;
  std::memset(&w, 0xFF, sizeof w);
  transcribe_whisper_run_ext_init(&w);
  EXPECT_EQ(w.struct_size, 80u);
  EXPECT_EQ(w.ext_type, 0x4E524857u);
  EXPECT_EQ(w.initial_prompt, nullptr);
  EXPECT_EQ(w.prompt_tokens, nullptr);
  EXPECT_EQ(w.n_prompt_tokens, 0u);
  EXPECT_EQ(w.prompt_condition, 0);
  EXPECT_EQ(w.condition_on_prev_tokens, 0);
  EXPECT_EQ(w.max_prompt_tokens, 223);
  EXPECT_FLOAT_EQ(w.temperature, 0.0f);
  EXPECT_FLOAT_EQ(w.temperature_step, 0.2f);
  EXPECT_FLOAT_EQ(w.compression_ratio_limit, 2.4f);
  EXPECT_FLOAT_EQ(w.avg_logprob_limit, -1.0f);
  EXPECT_FLOAT_EQ(w.nospeech_prob_limit, 0.6f);
  EXPECT_EQ(w.seed, 0u);
  EXPECT_FLOAT_EQ(w.initial_timestamp_limit, 1.0f);
  transcribe_whisper_run_ext_init(nullptr);

  transcribe_sortformer_stream_ext s;
  std::memset(&s, 0xFF, sizeof s);
  transcribe_sortformer_stream_ext_init(&s);
  EXPECT_EQ(s.struct_size, 24u);
  EXPECT_EQ(s.ext_type, TRANSCRIBE_FOURCC('S', 'F', 'S', 'T'));
  EXPECT_EQ(s.preset, 0u);
  EXPECT_EQ(s.reserved1, 0u);
}

TEST(ExtCheckTest, OrderOfChecks) {
  // The first three fields make a header of 16 bytes, and body brings the record to 24, the
  // minimum that most rows ask for.
  struct Record {
    uint64_t struct_size;
    uint32_t type;
    uint32_t pad;
    uint64_t body;
  };
  const uint32_t kind = TRANSCRIBE_FOURCC('A', 'B', 'C', 'D');
  const uint32_t other = TRANSCRIBE_FOURCC('W', 'X', 'Y', 'Z');
  struct Case {
    uint64_t size;
    uint32_t type;
    uint64_t min_size;
    transcribe_status expected;
  };
  const Case cases[] = {
      {8, kind, 16, TRANSCRIBE_ERR_STRUCT_SIZE},         // shorter than a header
      {16, other, 24, TRANSCRIBE_ERR_INVALID_ARGUMENT},  // wrong type wins over short size
      {16, kind, 24, TRANSCRIBE_ERR_STRUCT_SIZE},
      {24, kind, 24, TRANSCRIBE_OK},
      {4096, kind, 24, TRANSCRIBE_OK},
  };
  for (const Case& c : cases) {
    // The size is only what the record claims: 4096 passes although r has 24 bytes, so the check
    // goes by the header alone and accepts records larger than it knows.
    Record r{c.size, c.type, 0, 0};
    EXPECT_EQ(transcribe_ext_check(&r, kind, c.min_size), c.expected) << c.size << " " << c.type;
  }
  // No extension at all is valid, whatever the minimum size.
  EXPECT_EQ(transcribe_ext_check(nullptr, kind, 1000), TRANSCRIBE_OK);
  // The first letter lands in the lowest byte: W is 0x57, H 0x48, R 0x52 and N 0x4E, which read
  // from the top give 0x4E524857.
  EXPECT_EQ(TRANSCRIBE_FOURCC('W', 'H', 'R', 'N'), 0x4E524857u);
}

TEST(LogTest, LibraryMessagesReachTheCallback) {
  speech_test::LogCapture log;
  transcribe::log_printf(TRANSCRIBE_LOG_WARN, "value %d", 42);
  // Longer than a message may be: of the 2000 characters, 1023 arrive, and the rest is dropped and
  // not sent as a second line.
  const std::string long_text(2000, 'x');
  transcribe::log_printf(TRANSCRIBE_LOG_INFO, "%s", long_text.c_str());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, TRANSCRIBE_LOG_WARN);
  EXPECT_EQ(lines[0].text, "value 42");
  EXPECT_EQ(lines[1].text.size(), 1023u);
}

TEST(LogTest, GgmlMessagesLoseOneTrailingNewlineAndMapLevels) {
  speech_test::LogCapture log;
  struct Case {
    int ggml_level;
    const char* text;
    int32_t level;
    const char* expected;
  };
  // Only one newline goes, so "info\n\n" keeps its second. The level 9, which ggml does not
  // define, is passed on as info.
  const Case cases[] = {
      {1, "debug\n", TRANSCRIBE_LOG_DEBUG, "debug"}, {2, "info\n\n", TRANSCRIBE_LOG_INFO, "info\n"},
      {3, "warn", TRANSCRIBE_LOG_WARN, "warn"},      {4, "error\n", TRANSCRIBE_LOG_ERROR, "error"},
      {5, "cont", TRANSCRIBE_LOG_CONT, "cont"},      {0, "none", TRANSCRIBE_LOG_NONE, "none"},
      {9, "odd", TRANSCRIBE_LOG_INFO, "odd"},
  };
  for (const Case& c : cases) transcribe::ggml_log_bridge(c.ggml_level, c.text, nullptr);
  // A null text adds no line, which is why the count below equals the number of cases.
  transcribe::ggml_log_bridge(2, nullptr, nullptr);  // ignored
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, cases[i].level) << i;
    EXPECT_EQ(lines[i].text, cases[i].expected) << i;
  }
}

TEST(LogTest, AThrowingCallbackLosesOnlyItsMessage) {
  // The exception must not leave log_printf. The message, already formatted, goes to standard
  // error with a note, so its text is not lost there.
  transcribe_log_set([](int32_t, const char*, void*) { throw std::runtime_error("sink"); }, nullptr);
  testing::internal::CaptureStderr();
  transcribe::log_printf(TRANSCRIBE_LOG_ERROR, "lost %s", "line");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "transcribe: log callback threw; message dropped: lost line\n");
  // The sink is shared by the process, so the throwing callback has to go before other tests log.
  transcribe_log_set(nullptr, nullptr);
}

TEST(LogTest, NullCallbackSilences) {
  // Setting a null callback is a choice to be silent. It differs from never having set one, the
  // state the next test brings back through log_replace_sink, where messages go to standard error.
  transcribe_log_set(nullptr, nullptr);
  testing::internal::CaptureStderr();
  transcribe::log_printf(TRANSCRIBE_LOG_ERROR, "hidden");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogTest, WithoutAnyCallbackMessagesGoToStandardErrorOnePerLine) {
  transcribe::log_replace_sink(nullptr, nullptr);  // the state of a fresh process
  testing::internal::CaptureStderr();
  transcribe::log_printf(TRANSCRIBE_LOG_INFO, "first");
  transcribe::log_printf(TRANSCRIBE_LOG_INFO, "second");
  // The messages carry no newline of their own; the default output adds one to each.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\nsecond\n");
}

}  // namespace
