/*
 * Implements a scripted speech architecture as a table of callbacks that work from one global
 * script. The load, session, run and stream callbacks bump counters there and then answer with the
 * status, exception or results the script holds; the validate callbacks return a scripted status
 * and nothing else. A load builds a KitModel from GGUF keys and places its weights on the chosen
 * backend, a run spreads scripted words over the audio, and a stream replays hypotheses through a
 * cursor kept in the session. The script and the installed table are process-wide and unlocked,
 * and they last until reset_test_script() and uninstall_test_arch() clear them.
 */
#include "tests/speech/kit/test_arch.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/arch_registry.h"
#include "speech/core/backends.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/model.h"
#include "speech/core/weights.h"

namespace speech_test {
namespace {

constexpr const char* kCaller = "kit_test";

TestScript g_script;
// Table given to each model at load. Only the pointer is kept, so a custom table must outlive the
// models loaded while it is installed.
const transcribe_arch_ops* g_installed_ops = nullptr;

// The int thrown for Unknown does not derive from std::exception, so a handler for that base class
// misses it and only a catch-all (or a catch of int) stops it.
void maybe_throw(Throw kind) {
  switch (kind) {
    case Throw::None:
      return;
    case Throw::BadAlloc:
      throw std::bad_alloc();
    case Throw::Runtime:
      throw std::runtime_error("scripted failure");
    case Throw::Unknown:
      throw 42;
  }
}

struct KitModel : transcribe_model {
  transcribe::BackendSelection selection;
  ggml_context* weights = nullptr;
  ggml_backend_buffer_t buffer = nullptr;

  // Frees the buffer before the context whose tensors point into it. Either one is null when the
  // load stopped early or the file has no tensors.
  ~KitModel() override {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (weights != nullptr) ggml_free(weights);
  }
};

struct KitSession : transcribe_session {
  // Cursor into the scripted hypotheses. It is rewound by begin and reset and may run past the
  // end, since the feed clamps it.
  size_t next_hypothesis = 0;
  void release_compute() override { ++g_script.releases; }
};

// Builds the weight context from the file's tensor directory and streams the data.
transcribe_status load_weights(const transcribe::ModelMeta* meta, KitModel* model) {
  const gguf_context* gguf = meta->gguf;
  const int64_t n = gguf_get_n_tensors(gguf);
  if (n == 0) return TRANSCRIBE_OK;
  // Room for one tensor header per directory entry plus some slack. The final true is no_alloc:
  // the context holds metadata only, and the data lives in the backend buffer allocated below.
  ggml_init_params params{ggml_tensor_overhead() * static_cast<size_t>(n) + 256, nullptr, true};
  model->weights = ggml_init(params);
  if (model->weights == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t* ne = gguf_get_tensor_ne(gguf, i);
    // A crafted directory can claim more elements than int64 holds; ggml would abort on it.
    int64_t elements = ne[0];
    for (int d = 1; d < GGML_MAX_DIMS; ++d) {
      // Skipping sizes of one or less also keeps a zero dimension from becoming the divisor on the
      // next line.
      if (ne[d] <= 1) continue;
      // Dividing tests the product without overflowing: for 2^40 x 2^30 elements, INT64_MAX / 2^30
      // is 2^33 - 1, which is below 2^40, so the file is refused before the multiplication.
      if (INT64_MAX / ne[d] <= elements) return TRANSCRIBE_ERR_GGUF_LOAD;
      elements *= ne[d];
    }
    ggml_tensor* t = ggml_new_tensor(model->weights, gguf_get_tensor_type(gguf, i), GGML_MAX_DIMS, ne);
    ggml_set_name(t, gguf_get_tensor_name(gguf, i));
  }
  // Allocates for every tensor in the context at once, so all of them must be created before this
  // call, and it must come before the data is loaded into them.
  model->buffer = ggml_backend_alloc_ctx_tensors(model->weights, model->selection.primary);
  if (model->buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
  return transcribe::load_tensor_data(meta, gguf, model->weights, kCaller);
}

transcribe_status kit_load(const transcribe::ModelMeta* meta, const transcribe_model_load_params* params,
                           transcribe_model** out) {
  ++g_script.loads;
  const int64_t start = ggml_time_us();
  // Handed out through *out before the first step that can fail. Error returns leave a partly
  // built model there and nothing here deletes it, so that falls to the caller.
  auto* model = new KitModel();
  *out = model;
  model->ops = g_installed_ops != nullptr ? g_installed_ops : &test_arch_ops();
  model->variant = meta->variant.empty() ? "kit-default" : meta->variant;
  model->features = 1u << 3;
  model->capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  model->capabilities.max_audio_ms = 30000;

  uint32_t value = 0;
  // A result of 1 means the key was read; with any other result the default set above stays.
  if (transcribe::gguf_kv_try_u32(meta->gguf, "stt.kit_test.timestamp_kind", &value) == 1) {
    model->capabilities.timestamp_kind = static_cast<int32_t>(value);
  }
  if (transcribe::gguf_kv_try_u32(meta->gguf, "stt.kit_test.features", &value) == 1) model->features = value;
  if (transcribe::gguf_kv_try_u32(meta->gguf, "stt.kit_test.max_audio_ms", &value) == 1) {
    model->capabilities.max_audio_ms = value;
  }
  transcribe_status status = transcribe::gguf_read_capabilities(meta->gguf, &model->capabilities);
  if (status == TRANSCRIBE_OK) status = transcribe::gguf_read_languages(meta->gguf, model);
  // The first failure sticks and skips the later steps. The backends must be selected before
  // load_weights, which allocates on selection.primary.
  if (status == TRANSCRIBE_OK) {
    status = transcribe::select_backends(params->backend, params->device, kCaller, &model->selection);
  }
  if (status != TRANSCRIBE_OK) return status;
  model->primary_backend = model->selection.primary;
  model->backend_name = ggml_backend_name(model->selection.primary);
  status = load_weights(meta, model);
  if (status != TRANSCRIBE_OK) return status;
  // Checked after the weights are in place, so a scripted failure leaves a fully populated model
  // to clean up. A stored value of 0 counts as no failure.
  if (transcribe::gguf_kv_try_u32(meta->gguf, "stt.kit_test.load_status", &value) == 1 && value != 0) {
    return static_cast<transcribe_status>(value);
  }
  model->load_time_us = ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

transcribe_status kit_session_init(transcribe_model* model, const transcribe_session_params* params,
                                   transcribe_session** out) {
  ++g_script.sessions;
  auto* session = new KitSession();
  *out = session;
  session->model = model;
  session->n_threads = params->n_threads;
  session->flash_attn = params->flash_attn;
  session->n_ctx = params->n_ctx;
  g_script.last_session_n_threads = params->n_threads;
  g_script.last_session_flash = params->flash_attn;
  g_script.last_session_n_ctx = params->n_ctx;
  // Comes last, so even when this throws or returns an error the session is already in *out and
  // its parameters are recorded.
  maybe_throw(g_script.session_init_throw);
  return g_script.session_init_status;
}

// Splits the audio evenly with integer bounds, each word starting where the previous one ends:
// 16000 samples and three words give 0-333, 333-666 and 666-1000 ms. With no scripted words the
// loop, and so the division by n, is skipped, but one segment with empty text is still added.
// Results are appended; nothing is cleared first.
void fill_words(transcribe_session* s, int32_t n_samples) {
  // Widened before multiplying, because a 32-bit product would overflow after about 134 seconds of
  // audio.
  const int64_t duration_ms = static_cast<int64_t>(n_samples) * 1000 / 16000;
  const int64_t n = static_cast<int64_t>(g_script.words.size());
  std::string text;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t t0 = duration_ms * i / n;
    const int64_t t1 = duration_ms * (i + 1) / n;
    const std::string& word = g_script.words[static_cast<size_t>(i)];
    transcribe::TokenResult token;
    token.id = static_cast<int32_t>(100 + i);
    token.text = " " + word;
    // Cycles through 0.5, 0.6, 0.7, 0.8 and 0.9, so neighbouring tokens have different,
    // predictable probabilities.
    token.p = 0.5f + 0.1f * static_cast<float>(i % 5);
    token.t0_ms = t0;
    token.t1_ms = t1;
    token.extra[0] = 0;
    token.extra[1] = static_cast<int32_t>(i);
    s->tokens.push_back(token);
    transcribe::WordResult w;
    w.text = word;
    w.t0_ms = t0;
    w.t1_ms = t1;
    w.extra[0] = 0;
    w.extra[1] = static_cast<int32_t>(i);
    w.word_index = static_cast<int32_t>(i);
    s->words.push_back(w);
    text += (i > 0 ? " " : "") + word;
  }
  transcribe::SegmentResult segment;
  segment.text = text;
  segment.t0_ms = 0;
  segment.t1_ms = duration_ms;
  segment.aux0 = 0;
  segment.aux1 = n;
  segment.speaker = 1;
  s->segments.push_back(segment);
  transcribe::SpeakerSegmentResult speaker;
  speaker.t0_ms = 0;
  speaker.t1_ms = duration_ms;
  speaker.speaker = 1;
  speaker.score = 0.75f;
  s->speaker_segments.push_back(speaker);
  s->text = text;
  s->raw_text = "<raw>" + text;
}

transcribe_status kit_run(transcribe_session* s, const float* samples, int32_t n_samples,
                          const transcribe_run_params* params) {
  ++g_script.runs;
  g_script.last_n_samples = n_samples;
  g_script.last_run_params = *params;
  // The copied parameters hold only the caller's pointer, so the text is copied separately and can
  // still be read after the call.
  g_script.last_language = params->language != nullptr ? params->language : "";
  // Made before the scripted throw, so a failing run leaves a context on the session too.
  if (g_script.make_compute) {
    ggml_init_params p{1024, nullptr, true};
    s->graph_ctx = ggml_init(p);
  }
  maybe_throw(g_script.run_throw);
  (void)samples;
  // Results are filled in before run_status is looked at, so a run scripted to fail still leaves
  // them in the session.
  fill_words(s, n_samples);
  s->language = params->language != nullptr ? params->language : g_script.language;
  s->timestamp_kind = s->model->capabilities.timestamp_kind;
  s->frontend_us = 1500;
  s->encode_us = 2500;
  s->decode_us = 3500;
  s->truncated = g_script.set_truncated;
  s->valid = !g_script.leave_invalid;
  // A scripted status wins over truncation: with both set, the caller sees run_status while
  // s->truncated stays true.
  if (g_script.run_status != TRANSCRIBE_OK) return g_script.run_status;
  return s->truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status kit_run_validate(transcribe_session*, const transcribe_run_params*) {
  return g_script.run_validate_status;
}

// Each code is accepted only with its own kind; the run code offered as a stream extension is
// refused.
bool kit_ext_check(const transcribe_model*, int32_t kind, uint32_t fourcc) {
  return (kind == TRANSCRIBE_EXT_RUN && fourcc == kTestRunExt) ||
         (kind == TRANSCRIBE_EXT_STREAM && fourcc == kTestStreamExt);
}

transcribe_status kit_stream_validate(transcribe_session*, const transcribe_run_params*,
                                      const transcribe_stream_params*) {
  return g_script.stream_validate_status;
}

transcribe_status kit_stream_begin(transcribe_session* s, const transcribe_run_params* run,
                                   const transcribe_stream_params* stream) {
  ++g_script.begins;
  g_script.last_run_params = *run;
  g_script.last_stream_params = *stream;
  g_script.last_language = run->language != nullptr ? run->language : "";
  // The cast is unchecked and relies on the session having come from kit_session_init. The rewind
  // happens even when begin_status is an error.
  static_cast<KitSession*>(s)->next_hypothesis = 0;
  return g_script.begin_status;
}

// Replaces the whole token list. Ids are just positions, and the remaining token fields keep their
// defaults.
void apply_pieces(transcribe_session* s, const std::vector<std::string>& pieces) {
  s->tokens.clear();
  for (size_t i = 0; i < pieces.size(); ++i) {
    transcribe::TokenResult token;
    token.id = static_cast<int32_t>(i);
    token.text = pieces[i];
    s->tokens.push_back(token);
  }
}

transcribe_status kit_stream_feed(transcribe_session* s, const float*, int32_t n_samples,
                                  transcribe_stream_update* update) {
  ++g_script.feeds;
  maybe_throw(g_script.feed_throw);
  // A failed feed is counted but moves neither the audio clock nor the cursor, so the next good
  // feed delivers the hypothesis this one would have.
  if (g_script.feed_status != TRANSCRIBE_OK) return g_script.feed_status;
  auto* session = static_cast<KitSession*>(s);
  s->audio_fed_us += static_cast<int64_t>(n_samples) * 1000000 / 16000;
  // Pretends to be half way through the audio, which gives a lag to check: after 1600 samples, 100
  // ms are fed, 50 ms processed and 50 ms lag.
  s->audio_processed_us = s->audio_fed_us / 2;
  if (!g_script.hypotheses.empty()) {
    // Two hypotheses are delivered as 0, 1, 1, and so on. The emptiness check above keeps size() -
    // 1 from wrapping around.
    const size_t index = std::min(session->next_hypothesis, g_script.hypotheses.size() - 1);
    ++session->next_hypothesis;
    const Hypothesis& h = g_script.hypotheses[index];
    s->text = h.text;
    apply_pieces(s, h.token_pieces);
    // Default-constructed entries, since only their number is scripted. The counts must not be
    // negative, as they are cast to size_t.
    s->words.assign(static_cast<size_t>(h.n_words), transcribe::WordResult{});
    s->segments.assign(static_cast<size_t>(h.n_segments), transcribe::SegmentResult{});
    s->stable_tokens = h.stable_tokens;
    s->stable_words = h.stable_words;
    s->stable_segments = h.stable_segments;
    s->valid = h.valid;
    if (h.bump_revision) ++s->revision;
    if (h.mark_changed && update != nullptr) update->changed = 1;
  }
  if (update != nullptr) {
    update->audio_ms = s->audio_fed_us / 1000;
    update->processed_ms = s->audio_processed_us / 1000;
    update->lag_ms = update->audio_ms - update->processed_ms;
  }
  return TRANSCRIBE_OK;
}

transcribe_status kit_stream_finalize(transcribe_session* s, transcribe_stream_update* update) {
  ++g_script.finalizes;
  if (g_script.finalize_status != TRANSCRIBE_OK) return g_script.finalize_status;
  // Falls back to the last scripted hypothesis even if no feed has reached it; with neither
  // scripted, the session's text stays as it was. Tokens change only when final pieces are given.
  if (!g_script.final_text.empty()) {
    s->text = g_script.final_text;
  } else if (!g_script.hypotheses.empty()) {
    s->text = g_script.hypotheses.back().text;
  }
  if (!g_script.final_token_pieces.empty()) apply_pieces(s, g_script.final_token_pieces);
  s->valid = true;
  s->audio_processed_us = s->audio_fed_us;
  if (update != nullptr) {
    update->audio_ms = s->audio_fed_us / 1000;
    update->processed_ms = s->audio_processed_us / 1000;
    update->lag_ms = 0;
  }
  return TRANSCRIBE_OK;
}

void kit_stream_reset(transcribe_session* s) {
  ++g_script.resets;
  // Throws before the rewind, so a throwing reset leaves the cursor where it was.
  maybe_throw(g_script.reset_throw);
  static_cast<KitSession*>(s)->next_hypothesis = 0;
}

// Entries are matched by position, so their order must follow the fields of transcribe_arch_ops.
// The fifth slot is deliberately null.
const transcribe_arch_ops kTestArchOps = {
    kTestArchName,     &kit_load,        &kit_session_init,
    &kit_run,          nullptr,          &kit_stream_validate,
    &kit_stream_begin, &kit_stream_feed, &kit_stream_finalize,
    &kit_stream_reset, &kit_ext_check,   &kit_run_validate,
};

}  // namespace

TestScript& test_script() {
  return g_script;
}
// Clears the recorded counters along with the scripted answers. The object itself stays, so
// references from test_script() remain valid; the installed table is not touched.
void reset_test_script() {
  g_script = TestScript{};
}
const transcribe_arch_ops& test_arch_ops() {
  return kTestArchOps;
}

// The same pointer goes to the registry and to kit_load, so a loaded model carries the table the
// core looked up.
void install_test_arch(const transcribe_arch_ops* ops) {
  g_installed_ops = ops != nullptr ? ops : &kTestArchOps;
  transcribe::arch_registry_set_test_ops(g_installed_ops);
}

void uninstall_test_arch() {
  g_installed_ops = nullptr;
  transcribe::arch_registry_set_test_ops(nullptr);
}

}  // namespace speech_test

#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {
// Sets none of the optional kit keys, so kit_load starts from its built-in defaults.
void fill_test_model(GgufFixture& fixture) {
  fixture.set_str("general.architecture", kTestArchName).add_f32_tensor("kit.weight", {4, 3}, 5);
}
}  // namespace speech_test
