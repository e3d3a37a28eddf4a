// Status texts, the version, record initialisers and the extension-header check.

#include <cstddef>
#include <cstring>

#include "speech/include/transcribe.h"

namespace {

// Indexed directly by the status number, so the order is fixed: 0 gives "ok" and 4 gives "gguf
// load error". A text inserted in the middle would shift every later one.
constexpr const char* kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
};
// Follows the table by itself: 19 texts make 18 the highest known status. The signed type lets it
// be compared with a status without conversion.
constexpr int32_t kStatusCount = static_cast<int32_t>(sizeof kStatusTexts / sizeof kStatusTexts[0]);

// Zero-fills the whole record and stamps the library's size.
template <class Record>
void init_record(Record* record) {
  // Null is left alone, which lets the one-line initialisers below pass their argument on
  // unchecked.
  if (record == nullptr) return;
  // Overwrites sizeof(Record) bytes as this library was built, so the caller's storage must be at
  // least that large.
  std::memset(static_cast<void*>(record), 0, sizeof(Record));
  // Has to follow the fill, which would otherwise wipe the size.
  record->struct_size = sizeof(Record);
}

}  // namespace

// Layouts are part of the interface: callers built against older or newer headers rely
// on these exact offsets.
static_assert(sizeof(transcribe_model_load_params) == 24);
static_assert(sizeof(transcribe_session_params) == 24);
// A size check alone misses two fields of equal width trading places, so selected fields have
// their offsets pinned as well.
static_assert(offsetof(transcribe_session_params, n_ctx) == 16);
static_assert(sizeof(transcribe_run_params) == 72);
static_assert(offsetof(transcribe_run_params, language) == 32);
static_assert(offsetof(transcribe_run_params, keep_special_tokens) == 48);
static_assert(offsetof(transcribe_run_params, ext) == 56);
static_assert(offsetof(transcribe_run_params, arch_option) == 64);
static_assert(sizeof(transcribe_stream_params) == 24);
static_assert(offsetof(transcribe_stream_params, stability_mode) == 16);
static_assert(offsetof(transcribe_stream_params, agreement_depth) == 20);
static_assert(sizeof(transcribe_capabilities) == 56);
static_assert(offsetof(transcribe_capabilities, streaming) == 30);
static_assert(offsetof(transcribe_capabilities, max_audio_ms) == 32);
static_assert(offsetof(transcribe_capabilities, target_languages) == 48);
static_assert(sizeof(transcribe_timings) == 24);
static_assert(sizeof(transcribe_stream_update) == 48);
static_assert(offsetof(transcribe_stream_update, revision) == 12);
static_assert(offsetof(transcribe_stream_update, committed_changed) == 40);
static_assert(sizeof(transcribe_stream_text) == 64);
static_assert(sizeof(transcribe_segment) == 56);
static_assert(offsetof(transcribe_segment, text) == 40);
static_assert(offsetof(transcribe_segment, speaker) == 48);
static_assert(sizeof(transcribe_word) == 48);
static_assert(offsetof(transcribe_word, word_index) == 32);
static_assert(sizeof(transcribe_token) == 48);
static_assert(offsetof(transcribe_token, extra) == 32);
static_assert(sizeof(transcribe_speaker_segment) == 32);
static_assert(sizeof(transcribe_device_info) == 64);
static_assert(offsetof(transcribe_device_info, type) == 56);
// transcribe_ext_check refuses any extension that claims fewer bytes than this.
static_assert(sizeof(transcribe_ext_header) == 16);
static_assert(sizeof(transcribe_whisper_run_ext) == 80);
static_assert(offsetof(transcribe_whisper_run_ext, condition_on_prev_tokens) == 44);
static_assert(offsetof(transcribe_whisper_run_ext, max_prompt_tokens) == 48);
static_assert(offsetof(transcribe_whisper_run_ext, seed) == 72);
static_assert(sizeof(transcribe_whisper_chunk_trace) == 48);
static_assert(sizeof(transcribe_sortformer_stream_ext) == 24);

extern "C" {

const char* transcribe_status_string(int32_t status) {
  // Both ends are checked before indexing: -1 and 19 give the fallback text, 18 the last entry.
  // The pointer returned refers to static storage, so callers must not free it.
  if (status < 0 || status >= kStatusCount) return "unknown status";
  return kStatusTexts[status];
}

const char* transcribe_version(void) {
  return "0.2.3";
}

void transcribe_model_load_params_init(transcribe_model_load_params* p) {
  init_record(p);
}
void transcribe_session_params_init(transcribe_session_params* p) {
  init_record(p);
}
void transcribe_run_params_init(transcribe_run_params* p) {
  init_record(p);
  // init_record tolerates null but does not report it, so the test is repeated before the writes
  // below.
  if (p == nullptr) return;
  p->timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
  // The zero fill leaves 0 here, so -1 must be written after init_record, not before.
  p->arch_option = -1;
}
void transcribe_stream_params_init(transcribe_stream_params* p) {
  init_record(p);
}
void transcribe_capabilities_init(transcribe_capabilities* p) {
  init_record(p);
}
void transcribe_timings_init(transcribe_timings* p) {
  init_record(p);
}
void transcribe_stream_update_init(transcribe_stream_update* p) {
  init_record(p);
}
void transcribe_stream_text_init(transcribe_stream_text* p) {
  init_record(p);
}
void transcribe_segment_init(transcribe_segment* p) {
  init_record(p);
}
void transcribe_device_info_init(transcribe_device_info* p) {
  init_record(p);
}
void transcribe_word_init(transcribe_word* p) {
  init_record(p);
}
void transcribe_token_init(transcribe_token* p) {
  init_record(p);
}
void transcribe_speaker_segment_init(transcribe_speaker_segment* p) {
  init_record(p);
}

// Checks the header in an order that reads no further than the caller's stated size allows. A size
// of 8 fails before the type is touched; a size of 16 with the wrong type is an invalid argument;
// a size of 16 with the right type and a min_size of 80 is a size error.
transcribe_status transcribe_ext_check(const void* ext, uint32_t expected_type, uint64_t min_size) {
  // A null extension passes, so success does not mean there is a record to read; callers still
  // have to test the pointer before using it.
  if (ext == nullptr) return TRANSCRIBE_OK;
  transcribe_ext_header header;
  // Copying the bytes works at any alignment and does not assume what type the pointer really
  // refers to.
  std::memcpy(&header.struct_size, ext, sizeof header.struct_size);
  if (header.struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  // Read only after the size is known to cover the header. The 8 is the offset of ext_type written
  // by hand and must move with the field.
  std::memcpy(&header.ext_type, static_cast<const char*>(ext) + 8, sizeof header.ext_type);
  if (header.ext_type != expected_type) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Comes after the type check because min_size is meaningful only for the expected type. Larger
  // sizes pass, so a record with further fields at its end is accepted.
  if (header.struct_size < min_size) return TRANSCRIBE_ERR_STRUCT_SIZE;
  return TRANSCRIBE_OK;
}

// Stamps ext_type along with the size, since transcribe_ext_check compares both; init_record sets
// only the size.
void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  if (ext == nullptr) return;
  std::memset(static_cast<void*>(ext), 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->ext_type = TRANSCRIBE_EXT_WHISPER_RUN;
  // This and the defaults below must stay after the fill, which would reset them to 0.
  ext->max_prompt_tokens = 223;
  ext->temperature = 0.0f;
  ext->temperature_step = 0.2f;
  ext->compression_ratio_limit = 2.4f;
  ext->avg_logprob_limit = -1.0f;
  ext->nospeech_prob_limit = 0.6f;
  ext->initial_timestamp_limit = 1.0f;
}

void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
  init_record(trace);
}

// Size and type are the only values set after the fill; every other field starts as zero bytes.
void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext) {
  if (ext == nullptr) return;
  std::memset(static_cast<void*>(ext), 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->ext_type = TRANSCRIBE_EXT_SORTFORMER_STREAM;
}

}  // extern "C"
