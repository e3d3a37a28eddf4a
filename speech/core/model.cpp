// Model and session base types and the C accessors that read them.

#include "speech/core/model.h"

#include <algorithm>
#include <cstring>

#include "speech/core/contain.h"
#include "speech/core/teardown.h"

// The init call comes first because it sets up the whole record; the sample rate is then put on
// top of those defaults.
transcribe_model::transcribe_model() {
  transcribe_capabilities_init(&capabilities);
  capabilities.sample_rate = 16000;
}

transcribe_model::~transcribe_model() = default;

// The body runs before the members are destroyed, so the scheduler and graph context go while the
// session's `cpu` backend still exists. A derived session's own members are already gone by then,
// so freeing these two must not depend on them.
transcribe_session::~transcribe_session() {
  transcribe::free_sched_and_ctx(&sched, &graph_ctx);
}

namespace transcribe {
namespace {

// The pointers refer to the characters inside `strings`, so the strings must already be in their
// final place. Changing or replacing that vector afterwards leaves the pointers dangling until
// this runs again.
void rebuild_pointers(const std::vector<std::string>& strings, std::vector<const char*>* pointers) {
  pointers->clear();
  pointers->reserve(strings.size());
  for (const std::string& s : strings) pointers->push_back(s.c_str());
}

}  // namespace

void set_audio_language_capabilities(transcribe_model& model, int32_t timestamp_kind, bool translate) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamp_kind = timestamp_kind;
  model.capabilities.translate = translate ? 1 : 0;
  // Bit 3 makes transcribe_model_supports(model, 3) answer 1. It is or-ed in, so feature bits set
  // earlier remain.
  model.features |= uint64_t{1} << 3;
  // An empty list sets the count to 0 and the array to null, replacing languages set earlier.
  model_set_languages(&model, {});
}

void model_set_languages(transcribe_model* model, std::vector<std::string> languages) {
  // The move must come before the rebuild, since the pointers have to refer to the strings the
  // model now owns. From here until the capability record is updated below, its old array is
  // stale; a caller holding an earlier copy of the record must fetch it again.
  model->languages = std::move(languages);
  rebuild_pointers(model->languages, &model->language_ptrs);
  model->capabilities.n_languages = static_cast<int32_t>(model->language_ptrs.size());
  model->capabilities.languages = model->language_ptrs.empty() ? nullptr : model->language_ptrs.data();
}

void model_set_target_languages(transcribe_model* model, std::vector<std::string> targets) {
  // Same order as for the source languages: own the strings, rebuild the pointers, then publish
  // count and array together so that they agree.
  model->target_languages = std::move(targets);
  rebuild_pointers(model->target_languages, &model->target_language_ptrs);
  model->capabilities.n_target_languages = static_cast<int32_t>(model->target_language_ptrs.size());
  model->capabilities.target_languages =
      model->target_language_ptrs.empty() ? nullptr : model->target_language_ptrs.data();
}

void model_set_translation_pairs(transcribe_model* model, std::vector<std::string> pairs) {
  // The pairs are not part of the capability record, so there are no pointers to rebuild.
  model->translation_pairs = std::move(pairs);
}

bool model_translation_pair_allowed(const transcribe_model* model, const char* source, const char* target) {
  // This test comes before the null checks, so a model without a table accepts a missing source or
  // target as well. With a table, both must be non-empty.
  if (model->translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
  // The match is exact and directional: "en" and "de" look for "en>de", which an entry "de>en"
  // does not satisfy.
  std::string pair = std::string(source) + ">" + target;
  return std::find(model->translation_pairs.begin(), model->translation_pairs.end(), pair) !=
         model->translation_pairs.end();
}

// Strings handed out earlier by the C accessors point into the session, so they must not be used
// after this call. The stream's sample count and its language and target choices are kept, so a
// stream can clear its results without losing them.
void session_clear_results(transcribe_session* s) {
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->speaker_segments.clear();
  s->text.clear();
  s->raw_text.clear();
  s->language.clear();
  s->timestamp_kind = 0;
  // Closes the results to the C accessors, which answer with empty strings, zero counts and zeroed
  // views until the flag is set again.
  s->valid = false;
  s->revision = 0;
  s->stable_segments = s->stable_words = s->stable_tokens = 0;
  s->stream_status = 0;
  s->audio_fed_us = s->audio_processed_us = 0;
  s->stability_mode = s->agreement_depth = 0;
  s->committed.clear();
  s->pending.clear();
  s->stable_len = 0;
  s->hypotheses.clear();
}

}  // namespace transcribe

namespace {

// The gate in front of the result accessors: results of a session that is null or not marked valid
// count as absent, even if some have already been stored.
bool readable(const transcribe_session* s) {
  return s != nullptr && s->valid;
}

// Clears a view after its struct_size and copies `fill` into it when the element exists.
// `write_bytes` bounds what is written (views may be shorter than the library's).
template <class View, class Element, class Fill>
transcribe_status read_view(const transcribe_session* s, int32_t index, View* view, uint64_t minimum,
                            const std::vector<Element>& (*elements)(const transcribe_session*), Fill fill) {
  if (view == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The caller must fill in struct_size before the call, because it tells how much memory may be
  // written.
  if (view->struct_size < minimum) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const uint64_t caller_size = view->struct_size;
  // A caller whose struct is shorter than View receives its leading bytes; one whose struct is
  // longer keeps its extra tail untouched.
  const size_t write_bytes = static_cast<size_t>(std::min<uint64_t>(caller_size, sizeof(View)));
  View full;
  // Clears padding as well as fields, so the byte copy below carries no indeterminate memory to
  // the caller.
  std::memset(static_cast<void*>(&full), 0, sizeof full);
  // An index out of range or an unreadable session is not an error: the caller gets TRANSCRIBE_OK
  // and a zeroed view, so a null text is how a missing segment, word or token shows.
  if (readable(s) && index >= 0) {
    const auto& list = elements(s);
    if (static_cast<size_t>(index) < list.size()) fill(list[static_cast<size_t>(index)], &full);
  }
  // Restored after the clearing, with the caller's own size instead of the library's, so the same
  // view can be passed again.
  full.struct_size = caller_size;
  std::memcpy(static_cast<void*>(view), &full, write_bytes);
  return TRANSCRIBE_OK;
}

// This and the three functions below are handed to read_view as pointers, so the session is
// dereferenced only after it has been found readable. Passing the list itself would touch a null
// session.
const std::vector<transcribe::SegmentResult>& segments_of(const transcribe_session* s) {
  return s->segments;
}
const std::vector<transcribe::WordResult>& words_of(const transcribe_session* s) {
  return s->words;
}
const std::vector<transcribe::TokenResult>& tokens_of(const transcribe_session* s) {
  return s->tokens;
}
const std::vector<transcribe::SpeakerSegmentResult>& speakers_of(const transcribe_session* s) {
  return s->speaker_segments;
}

int32_t count_of(const transcribe_session* s, size_t n) {
  // Counts read as 0 until the results are valid, which agrees with the empty views read_view
  // gives.
  if (!readable(s)) return 0;
  // Clamped before the cast so that a huge size cannot turn into a negative count.
  return static_cast<int32_t>(std::min<size_t>(n, INT32_MAX));
}

}  // namespace

extern "C" {

transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_session_params local;
  // Starts from the defaults, which stand when `params` is null. The caller's values are copied
  // over them field by field, so the checks below and the architecture work on one complete
  // struct.
  transcribe_session_params_init(&local);
  if (params != nullptr) {
    if (params->struct_size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
    local.n_threads = params->n_threads;
    local.flash_attn = params->flash_attn;
    // n_ctx ends at byte 20, so it is read only when the caller's struct reaches that far. A
    // 16-byte struct has no such field and gets 0.
    local.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  }
  if (local.n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, which is above
  // the largest mode.
  if (static_cast<uint32_t>(local.flash_attn) > TRANSCRIBE_FLASH_ON) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (local.n_ctx < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (model->ops == nullptr || model->ops->session_init == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

  // `local` ends with this function, so a session must copy the settings it needs and not keep the
  // pointer.
  return transcribe::contain_creation("transcribe_session_init", out, transcribe_session_free,
                                      [&] { return model->ops->session_init(model, &local, out); });
}

void transcribe_session_free(transcribe_session* session) {
  transcribe::contain_delete("transcribe_session_free", session);
}

transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                    transcribe_capabilities* caps) {
  if (model == nullptr || caps == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (caps->struct_size < 31) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const uint64_t caller_size = caps->struct_size;
  // The copy is shallow: its language arrays still belong to the model and last until the tables
  // are replaced or the model is destroyed.
  transcribe_capabilities copy = model->capabilities;
  copy.struct_size = caller_size;
  // The smaller of the two sizes bounds the write, so a shorter struct receives the leading
  // fields.
  std::memcpy(static_cast<void*>(caps), &copy,
              static_cast<size_t>(std::min<uint64_t>(caller_size, sizeof copy)));
  return TRANSCRIBE_OK;
}

const char* transcribe_model_arch_string(const transcribe_model* model) {
  // A missing name gives an empty string, never null, so the result can be printed without a
  // check.
  if (model == nullptr || model->ops == nullptr || model->ops->name == nullptr) return "";
  return model->ops->name;
}

const char* transcribe_model_variant_string(const transcribe_model* model) {
  return model == nullptr ? "" : model->variant.c_str();
}

const char* transcribe_model_backend(const transcribe_model* model) {
  return model == nullptr ? "" : model->backend_name.c_str();
}

int32_t transcribe_model_supports(const transcribe_model* model, int32_t feature) {
  // The range check must come before the shift, which is undefined for a negative count or one of
  // 64 and more. With features equal to 8, feature 3 gives 1 and feature 2 gives 0.
  if (model == nullptr || feature < 0 || feature > 63) return 0;
  return static_cast<int32_t>((model->features >> feature) & 1u);
}

// The pointer is borrowed from the session and holds until the text is changed or the session
// freed. An empty string may mean no valid results or a valid run without text.
const char* transcribe_full_text(const transcribe_session* s) {
  return readable(s) ? s->text.c_str() : "";
}
const char* transcribe_raw_text(const transcribe_session* s) {
  return readable(s) ? s->raw_text.c_str() : "";
}
const char* transcribe_detected_language(const transcribe_session* s) {
  return readable(s) ? s->language.c_str() : "";
}
int32_t transcribe_returned_timestamp_kind(const transcribe_session* s) {
  return readable(s) ? s->timestamp_kind : 0;
}
int32_t transcribe_n_segments(const transcribe_session* s) {
  // The null test is needed here although count_of has one, because the size argument is evaluated
  // before count_of is entered.
  return s ? count_of(s, s->segments.size()) : 0;
}
int32_t transcribe_n_words(const transcribe_session* s) {
  return s ? count_of(s, s->words.size()) : 0;
}
int32_t transcribe_n_tokens(const transcribe_session* s) {
  return s ? count_of(s, s->tokens.size()) : 0;
}
int32_t transcribe_n_speaker_segments(const transcribe_session* s) {
  return s ? count_of(s, s->speaker_segments.size()) : 0;
}

transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t index,
                                         transcribe_segment* view) {
  return read_view(s, index, view, 48, &segments_of,
                   [](const transcribe::SegmentResult& r, transcribe_segment* v) {
                     v->t0_ms = r.t0_ms;
                     v->t1_ms = r.t1_ms;
                     v->aux0 = r.aux0;
                     v->aux1 = r.aux1;
                     // Borrowed from the session's result, so the view's text does not outlive the
                     // stored segment; words and tokens work the same way.
                     v->text = r.text.c_str();
                     v->speaker = r.speaker;
                   });
}

transcribe_status transcribe_get_word(const transcribe_session* s, int32_t index, transcribe_word* view) {
  return read_view(s, index, view, 48, &words_of, [](const transcribe::WordResult& r, transcribe_word* v) {
    v->t0_ms = r.t0_ms;
    v->t1_ms = r.t1_ms;
    v->extra[0] = r.extra[0];
    v->extra[1] = r.extra[1];
    v->word_index = r.word_index;
    v->text = r.text.c_str();
  });
}

transcribe_status transcribe_get_token(const transcribe_session* s, int32_t index, transcribe_token* view) {
  return read_view(s, index, view, 48, &tokens_of, [](const transcribe::TokenResult& r, transcribe_token* v) {
    v->id = r.id;
    v->p = r.p;
    v->t0_ms = r.t0_ms;
    v->t1_ms = r.t1_ms;
    v->extra[0] = r.extra[0];
    v->extra[1] = r.extra[1];
    v->text = r.text.c_str();
  });
}

transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t index,
                                                 transcribe_speaker_segment* view) {
  // This view holds numbers without a text pointer, so it stays usable after the session's results
  // are cleared.
  return read_view(s, index, view, 32, &speakers_of,
                   [](const transcribe::SpeakerSegmentResult& r, transcribe_speaker_segment* v) {
                     v->t0_ms = r.t0_ms;
                     v->t1_ms = r.t1_ms;
                     v->speaker = r.speaker;
                     v->score = r.score;
                   });
}

// Does not ask whether the results are valid, so stage times can be read after a run that left
// none.
transcribe_status transcribe_get_timings(const transcribe_session* s, transcribe_timings* timings) {
  if (s == nullptr || timings == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (timings->struct_size < 24) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // Stored microseconds become milliseconds: 2500 gives 2.5. The load time belongs to the model,
  // which must therefore still exist when a session refers to it.
  timings->load_ms = s->model != nullptr ? static_cast<float>(s->model->load_time_us) / 1000.0f : 0.0f;
  timings->frontend_ms = static_cast<float>(s->frontend_us) / 1000.0f;
  timings->encode_ms = static_cast<float>(s->encode_us) / 1000.0f;
  timings->decode_ms = static_cast<float>(s->decode_us) / 1000.0f;
  return TRANSCRIBE_OK;
}

}  // extern "C"
