#pragma once
// The base types every architecture derives from. The core works only on these base
// fields; the C interface hands the objects out as opaque pointers.
//
// A model is immutable after loading as far as the C interface is concerned; every
// per-run state lives in a session. Neither type is locked: one thread at a time.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "speech/core/arch_ops.h"
#include "speech/core/results.h"
#include "speech/core/session_compute.h"
#include "speech/include/transcribe.h"

struct ggml_backend;
struct ggml_backend_sched;
struct ggml_context;

namespace transcribe {
struct Tokenizer;

enum StreamState : int32_t {
  kStreamIdle = 0,
  kStreamActive = 1,
  kStreamFinalized = 2,
  kStreamFailed = 3,
};

// Asked by architectures between steps of a long run; true aborts (status 13).
using AbortCallback = bool (*)(void* user_data);
}  // namespace transcribe

struct transcribe_model {
  transcribe_model();
  virtual ~transcribe_model();
  // The architecture's tokenizer, or nullptr.
  virtual const transcribe::Tokenizer* get_tokenizer() const { return nullptr; }

  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;

  const transcribe_arch_ops* ops = nullptr;
  std::string variant;
  std::map<std::string, std::string> metadata;  // every STRING key of the file
  std::string backend_name;                     // primary backend's name
  ggml_backend* primary_backend = nullptr;      // owned by the derived model's selection
  transcribe_capabilities capabilities;         // struct_size 56, sample_rate 16000
  uint64_t features = 0;                        // bit n answers transcribe_model_supports
  int64_t load_time_us = 0;

  // Language tables; the capability record's arrays point into the *_ptrs vectors.
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> target_languages;
  std::vector<const char*> target_language_ptrs;
  std::vector<std::string> translation_pairs;  // "src>dst"
};

struct transcribe_session {
  transcribe_session() = default;
  virtual ~transcribe_session();
  // Called after every transcribe_run so an architecture can drop per-run state.
  virtual void release_compute() {}

  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;

  transcribe_model* model = nullptr;  // not owned
  int32_t n_threads = 0;
  int32_t n_ctx = 0;
  int32_t flash_attn = 0;

  transcribe::AbortCallback abort_callback = nullptr;
  void* abort_user_data = nullptr;
  bool aborted = false;

  transcribe_progress_callback progress_callback = nullptr;
  void* progress_user_data = nullptr;
  int64_t progress_reported_ms = -1;  // the last progress told in the current run

  int64_t frontend_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;

  std::vector<transcribe::TokenResult> tokens;
  std::vector<transcribe::WordResult> words;
  std::vector<transcribe::SegmentResult> segments;
  std::vector<transcribe::SpeakerSegmentResult> speaker_segments;
  std::string text;
  std::string raw_text;
  std::vector<transcribe::UtteranceResult> batch_results;
  std::string language;
  int32_t timestamp_kind = 0;
  bool valid = false;      // results are complete and may be read
  bool truncated = false;  // the last decode hit its cap

  // Streaming (see stream.h).
  int32_t stream_state = transcribe::kStreamIdle;
  int32_t revision = 0;
  int32_t stable_segments = 0;
  int32_t stable_words = 0;
  int32_t stable_tokens = 0;
  int32_t stream_status = 0;
  int64_t audio_fed_us = 0;
  int64_t audio_processed_us = 0;
  int64_t stream_samples = 0;  // fed to the current stream, counted by the core
  int32_t stability_mode = 0;
  int32_t agreement_depth = 0;
  std::string stream_language;
  std::string stream_target;
  std::string committed;
  std::string pending;
  uint64_t stable_len = 0;
  std::deque<std::string> hypotheses;

  // The session's own CPU backend and worker threads; outlive every scheduler below.
  transcribe::SessionCpuBackend cpu;
  // The current run's thread counts, chosen as its scheduler is made (session_compute.h).
  transcribe::RunThreads run_threads;
  // Per-run compute resources; NULL between runs.
  ggml_backend_sched* sched = nullptr;
  ggml_context* graph_ctx = nullptr;
};

namespace transcribe {

// Alias used by the model families for the record their load slot receives.
struct ModelMeta;
using ModelLoadContext = ModelMeta;

// What an audio-language family announces before its file is read: 16 kHz input, the finest
// timestamps it gives, whether it translates, the family's own feature bit 3, no languages.
void set_audio_language_capabilities(transcribe_model& model, int32_t timestamp_kind, bool translate);

// Replace the model's tables; the capability arrays are rebuilt (NULL when empty).
void model_set_languages(transcribe_model* model, std::vector<std::string> languages);
void model_set_target_languages(transcribe_model* model, std::vector<std::string> targets);
void model_set_translation_pairs(transcribe_model* model, std::vector<std::string> pairs);

// True when the model has no pairs; else whether "source>target" is one of them.
bool model_translation_pair_allowed(const transcribe_model* model, const char* source, const char* target);

// Empties the results and the stream text state; leaves the stream state, truncated
// flag, stage times and batch results alone.
void session_clear_results(transcribe_session* session);

}  // namespace transcribe
