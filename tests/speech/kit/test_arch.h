#pragma once
// A test-only architecture, "kit_test", registered after the real ones by
// install_test_arch(). Its load reads a generated GGUF (capabilities, languages, weights
// onto the selected backends); its run turns samples into the scripted words (one token,
// word and shared segment each, spread over the audio); its stream replays scripted
// hypotheses. Everything it does is steered by test_script() and recorded there.
//
// GGUF keys it reads besides the core's: stt.kit_test.timestamp_kind (u32, default 4),
// stt.kit_test.features (u32, default 0b1000), stt.kit_test.max_audio_ms (u32),
// stt.kit_test.load_status (u32: fail the load with this status after building a model).

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/arch_ops.h"
#include "speech/include/transcribe.h"

namespace speech_test {

constexpr const char* kTestArchName = "kit_test";
constexpr uint32_t kTestRunExt = TRANSCRIBE_FOURCC('K', 'I', 'T', 'R');
constexpr uint32_t kTestStreamExt = TRANSCRIBE_FOURCC('K', 'I', 'T', 'S');

// One scripted stream hypothesis, delivered by one feed (the last one repeats).
struct Hypothesis {
  std::string text;
  std::vector<std::string> token_pieces;  // token results (for the stable-count rule)
  int32_t stable_tokens = 0;
  int32_t stable_words = 0;
  int32_t stable_segments = 0;
  int32_t n_words = 0;     // word results to create
  int32_t n_segments = 0;  // segment results to create
  bool valid = true;
  bool mark_changed = false;   // set update->changed itself
  bool bump_revision = false;  // raise the revision itself
};

enum class Throw { None, BadAlloc, Runtime, Unknown };

struct TestScript {
  // Offline run.
  std::vector<std::string> words = {"hello", "world"};
  std::string language = "en";
  transcribe_status run_status = TRANSCRIBE_OK;
  bool set_truncated = false;
  bool leave_invalid = false;
  Throw run_throw = Throw::None;
  bool make_compute = false;  // leave a graph context on the session for the core to free
  transcribe_status run_validate_status = TRANSCRIBE_OK;
  transcribe_status session_init_status = TRANSCRIBE_OK;
  Throw session_init_throw = Throw::None;

  // Streaming.
  std::vector<Hypothesis> hypotheses;
  std::string final_text;  // empty: the last hypothesis' text
  std::vector<std::string> final_token_pieces;
  transcribe_status stream_validate_status = TRANSCRIBE_OK;
  transcribe_status begin_status = TRANSCRIBE_OK;
  transcribe_status feed_status = TRANSCRIBE_OK;
  transcribe_status finalize_status = TRANSCRIBE_OK;
  Throw feed_throw = Throw::None;
  Throw reset_throw = Throw::None;

  // Recorded calls.
  int loads = 0, sessions = 0, runs = 0, begins = 0, feeds = 0, finalizes = 0, resets = 0, releases = 0;
  int32_t last_n_samples = 0;
  transcribe_run_params last_run_params{};
  transcribe_stream_params last_stream_params{};
  std::string last_language;  // language seen by run / stream_begin ("" for NULL)
  int32_t last_session_n_threads = -1, last_session_flash = -1, last_session_n_ctx = -1;
};

TestScript& test_script();
void reset_test_script();

// The table; tests may copy it and clear slots to exercise the core's answers.
const transcribe_arch_ops& test_arch_ops();

// Registers `ops` (default: the kit's table) after the real architectures.
void install_test_arch(const transcribe_arch_ops* ops = nullptr);
void uninstall_test_arch();

}  // namespace speech_test

namespace speech_test {
class GgufFixture;
// A GGUF fixture of a minimal "kit_test" model: the architecture key and one F32 tensor.
void fill_test_model(GgufFixture& fixture);
}  // namespace speech_test
