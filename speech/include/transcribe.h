/*
 * transcribe.h - on-device speech recognition over ggml.
 *
 * A model file (GGUF, or the older single-file whisper format) is opened with
 * transcribe_model_load_file. Its key "general.architecture" picks the code that runs it.
 * A session holds one caller's working state; transcribe_run transcribes a whole
 * recording, transcribe_stream_* decode audio as it arrives. Results are read back
 * through the accessors below and stay valid until the session's next run or stream call.
 *
 * Conventions
 *  - Every function returns a transcribe_status unless it says otherwise;
 *    transcribe_status_string gives its text.
 *  - Every record that crosses this interface begins with struct_size (uint64), the size
 *    the caller built it with. Fill records with their *_init function first.
 *      input records  (load, session, run, stream parameters): NULL means defaults; a
 *                     struct_size below the minimum is refused with
 *                     TRANSCRIBE_ERR_STRUCT_SIZE; fields beyond struct_size count as
 *                     their defaults.
 *      output records (capabilities, timings, views, stream update/text, device info):
 *                     the library writes at most min(struct_size, own size) bytes and
 *                     keeps the caller's struct_size.
 *  - Objects are created and freed in pairs: model_load_file/model_free,
 *    session_init/session_free. Free every session of a model before the model.
 *  - No C++ exception ever leaves a function: exhausted memory is
 *    TRANSCRIBE_ERR_OUT_OF_MEMORY, anything else TRANSCRIBE_ERR_BACKEND.
 *  - Models, sessions and streams are not locked: use one session from one thread at a
 *    time.
 *  - Audio is 16 kHz mono float samples in [-1, 1]. Times in results are milliseconds
 *    from the start of the audio given to the run. Texts are UTF-8.
 */
#ifndef TRANSCRIBE_H
#define TRANSCRIBE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TRANSCRIBE_API
#else
#define TRANSCRIBE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------- */
/* Status codes                                                                        */

typedef int32_t transcribe_status;

enum {
  TRANSCRIBE_OK = 0,
  TRANSCRIBE_ERR_INVALID_ARGUMENT = 1,
  TRANSCRIBE_ERR_NOT_IMPLEMENTED = 2,
  TRANSCRIBE_ERR_FILE_NOT_FOUND = 3,
  TRANSCRIBE_ERR_GGUF_LOAD = 4,
  TRANSCRIBE_ERR_UNSUPPORTED_ARCH = 5,
  TRANSCRIBE_ERR_UNSUPPORTED_VARIANT = 6,
  TRANSCRIBE_ERR_OUT_OF_MEMORY = 7,
  TRANSCRIBE_ERR_BACKEND = 8,
  TRANSCRIBE_ERR_SAMPLE_RATE = 9,
  TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE = 10,
  TRANSCRIBE_ERR_UNSUPPORTED_TASK = 11,
  TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS = 12,
  TRANSCRIBE_ERR_ABORTED = 13,
  TRANSCRIBE_ERR_STRUCT_SIZE = 14,
  TRANSCRIBE_ERR_PNC_UNSUPPORTED = 15, /* reserved; never returned */
  TRANSCRIBE_ERR_ITN_UNSUPPORTED = 16, /* reserved; never returned */
  TRANSCRIBE_ERR_INPUT_TOO_LONG = 17,
  TRANSCRIBE_ERR_OUTPUT_TRUNCATED = 18
};

/* Static text of a status; "unknown status" for any other value. */
TRANSCRIBE_API const char* transcribe_status_string(int32_t status);

/* The library version, "0.2.3". */
TRANSCRIBE_API const char* transcribe_version(void);

/* ---------------------------------------------------------------------------------- */
/* Logging                                                                             */

typedef enum transcribe_log_level {
  TRANSCRIBE_LOG_NONE = 0,
  TRANSCRIBE_LOG_INFO = 1,
  TRANSCRIBE_LOG_WARN = 2,
  TRANSCRIBE_LOG_ERROR = 3,
  TRANSCRIBE_LOG_DEBUG = 4,
  TRANSCRIBE_LOG_CONT = 5 /* continuation of the previous line */
} transcribe_log_level;

/* The message is valid only during the call and carries no trailing newline. The
 * callback runs on whichever thread logs; it must be thread-safe. */
typedef void (*transcribe_log_callback)(int32_t level, const char* message, void* user_data);

/* Routes the library's and ggml's messages to the callback. Until the first call they go
 * to standard error; after a call with NULL the library is silent. Latest call wins. */
TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data);

/* ---------------------------------------------------------------------------------- */
/* Opaque objects                                                                      */

typedef struct transcribe_model transcribe_model;
typedef struct transcribe_session transcribe_session;
/* A registered compute device; valid for the life of the process. */
typedef struct transcribe_device_opaque* transcribe_device;

/* ---------------------------------------------------------------------------------- */
/* Enumerations used by the records                                                    */

typedef enum transcribe_backend_request {
  TRANSCRIBE_BACKEND_AUTO = 0,
  TRANSCRIBE_BACKEND_CPU = 1, /* CPU only */
  TRANSCRIBE_BACKEND_METAL = 2,
  TRANSCRIBE_BACKEND_VULKAN = 3,
  TRANSCRIBE_BACKEND_CPU_ACCEL = 4, /* CPU plus accelerator devices */
  TRANSCRIBE_BACKEND_CUDA = 5,
  TRANSCRIBE_BACKEND_ROCM = 6
} transcribe_backend_request;

typedef enum transcribe_backend_kind {
  TRANSCRIBE_BACKEND_KIND_UNKNOWN = 0,
  TRANSCRIBE_BACKEND_KIND_CPU = 1,
  TRANSCRIBE_BACKEND_KIND_METAL = 2,
  TRANSCRIBE_BACKEND_KIND_VULKAN = 3,
  TRANSCRIBE_BACKEND_KIND_CUDA = 4,
  TRANSCRIBE_BACKEND_KIND_ROCM = 5,
  TRANSCRIBE_BACKEND_KIND_SYCL = 6,
  TRANSCRIBE_BACKEND_KIND_ACCEL = 7,
  TRANSCRIBE_BACKEND_KIND_GPU = 8
} transcribe_backend_kind;

typedef enum transcribe_flash_attn {
  TRANSCRIBE_FLASH_AUTO = 0,
  TRANSCRIBE_FLASH_OFF = 1,
  TRANSCRIBE_FLASH_ON = 2
} transcribe_flash_attn;

typedef enum transcribe_task {
  TRANSCRIBE_TASK_TRANSCRIBE = 0,
  TRANSCRIBE_TASK_TRANSLATE = 1
} transcribe_task;

typedef enum transcribe_timestamp_granularity {
  TRANSCRIBE_TIMESTAMPS_NONE = 0,
  TRANSCRIBE_TIMESTAMPS_DEFAULT = 1,
  TRANSCRIBE_TIMESTAMPS_SEGMENT = 2,
  TRANSCRIBE_TIMESTAMPS_WORD = 3,
  TRANSCRIBE_TIMESTAMPS_TOKEN = 4
} transcribe_timestamp_granularity;

typedef enum transcribe_toggle {
  TRANSCRIBE_TOGGLE_DEFAULT = 0,
  TRANSCRIBE_TOGGLE_OFF = 1,
  TRANSCRIBE_TOGGLE_ON = 2
} transcribe_toggle;

/* Bit numbers of the model's feature mask (transcribe_model_supports). Bits 0 to 3 are
 * set by architectures for their own purposes. */
typedef enum transcribe_feature {
  TRANSCRIBE_FEATURE_PNC = 4,
  TRANSCRIBE_FEATURE_ITN = 5,
  TRANSCRIBE_FEATURE_DIARIZATION = 6
} transcribe_feature;

/* Extension kinds an architecture is asked about. */
typedef enum transcribe_ext_kind { TRANSCRIBE_EXT_RUN = 0, TRANSCRIBE_EXT_STREAM = 1 } transcribe_ext_kind;

typedef enum transcribe_device_type {
  TRANSCRIBE_DEVICE_CPU = 0,
  TRANSCRIBE_DEVICE_GPU = 1,
  TRANSCRIBE_DEVICE_IGPU = 2,
  TRANSCRIBE_DEVICE_ACCEL = 3
} transcribe_device_type;

/* A FourCC whose first character is the lowest byte: TRANSCRIBE_FOURCC('W','H','R','N')
 * is 0x4E524857. */
#define TRANSCRIBE_FOURCC(a, b, c, d)                                                        \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
   ((uint32_t)(uint8_t)(d) << 24))

/* ---------------------------------------------------------------------------------- */
/* Input records                                                                       */

/* 24 bytes, minimum 24. */
typedef struct transcribe_model_load_params {
  uint64_t struct_size;
  int32_t backend;          /* transcribe_backend_request; 7 or more is invalid */
  transcribe_device device; /* from transcribe_device_get, or NULL */
} transcribe_model_load_params;

/* 24 bytes, minimum 16. */
typedef struct transcribe_session_params {
  uint64_t struct_size;
  int32_t n_threads;  /* 0 automatic; negative is invalid */
  int32_t flash_attn; /* transcribe_flash_attn */
  int32_t n_ctx;      /* 0 model default; read only when struct_size >= 20 */
  int32_t reserved0;
} transcribe_session_params;

/* 72 bytes, minimum 68. */
typedef struct transcribe_run_params {
  uint64_t struct_size;
  int32_t task;       /* transcribe_task */
  int32_t timestamps; /* transcribe_timestamp_granularity; default 1 */
  int32_t pnc;        /* transcribe_toggle */
  int32_t itn;        /* transcribe_toggle */
  int32_t diarize;    /* transcribe_toggle */
  int32_t reserved0;
  const char* language;        /* source language code; NULL lets the model decide */
  const char* target_language; /* translation target code (task 1) */
  uint8_t keep_special_tokens; /* 1 keeps special and control tokens in the text */
  uint8_t reserved1[7];
  const void* ext;     /* architecture run extension (begins with transcribe_ext_header) */
  int32_t arch_option; /* architecture-specific; -1 = architecture default */
  int32_t reserved2;
} transcribe_run_params;

/* 24 bytes, minimum 16. */
typedef struct transcribe_stream_params {
  uint64_t struct_size;
  const void* ext;         /* architecture stream extension */
  int32_t stability_mode;  /* 0..2; 1 = no interim stability; read when struct_size >= 20 */
  int32_t agreement_depth; /* 0..32, 0 means 3; read when struct_size >= 24 */
} transcribe_stream_params;

/* Head of every extension record; the architecture's own fields follow. */
typedef struct transcribe_ext_header {
  uint64_t struct_size;
  uint32_t ext_type; /* FourCC */
  uint32_t reserved0;
} transcribe_ext_header;

/* ---------------------------------------------------------------------------------- */
/* Output records                                                                      */

/* 56 bytes, minimum 31. String arrays point into the model. */
typedef struct transcribe_capabilities {
  uint64_t struct_size;
  int32_t sample_rate;
  int32_t n_languages;
  const char* const* languages; /* NULL when none */
  int32_t timestamp_kind;       /* finest granularity: 0 none, 2 segment, 3 word, 4 token */
  uint8_t lang_detect;
  uint8_t translate;
  uint8_t streaming;
  uint8_t extra_capability;
  uint64_t max_audio_ms;
  int32_t n_target_languages;
  int32_t reserved0;
  const char* const* target_languages; /* NULL when none */
} transcribe_capabilities;

/* 24 bytes, minimum 24. */
typedef struct transcribe_timings {
  uint64_t struct_size;
  float load_ms;
  float frontend_ms;
  float encode_ms;
  float decode_ms;
} transcribe_timings;

/* 48 bytes, minimum 40. */
typedef struct transcribe_stream_update {
  uint64_t struct_size;
  uint8_t changed;  /* something visible changed in this call */
  uint8_t is_final; /* set by transcribe_stream_finalize */
  uint8_t reserved0[2];
  int32_t revision;
  int64_t audio_ms;          /* audio received so far */
  int64_t processed_ms;      /* audio consumed by the decoder so far */
  int64_t lag_ms;            /* audio_ms - processed_ms */
  uint8_t committed_changed; /* written only when struct_size >= 41 */
  uint8_t pending_changed;   /* written only when struct_size >= 42 */
  uint8_t reserved1[6];
} transcribe_stream_update;

/* 64 bytes, minimum 64. Lengths in bytes; texts NUL-terminated. */
typedef struct transcribe_stream_text {
  uint64_t struct_size;
  const char* text;
  uint64_t text_len;
  const char* committed; /* only ever grows during one stream */
  uint64_t committed_len;
  const char* pending; /* may still change */
  uint64_t pending_len;
  uint64_t stable_len;
} transcribe_stream_text;

/* 56 bytes, minimum 48 (a 48-byte view receives everything up to text). */
typedef struct transcribe_segment {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int64_t aux0; /* architecture-defined */
  int64_t aux1; /* architecture-defined */
  const char* text;
  int32_t speaker;
  int32_t reserved0;
} transcribe_segment;

/* 48 bytes, minimum 48. */
typedef struct transcribe_word {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t extra[2]; /* architecture-defined */
  int32_t word_index;
  int32_t reserved0;
  const char* text;
} transcribe_word;

/* 48 bytes, minimum 48. */
typedef struct transcribe_token {
  uint64_t struct_size;
  int32_t id;
  float p;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t extra[2]; /* architecture-defined */
  const char* text;
} transcribe_token;

/* 32 bytes, minimum 32. */
typedef struct transcribe_speaker_segment {
  uint64_t struct_size;
  int64_t t0_ms;
  int64_t t1_ms;
  int32_t speaker;
  float score;
} transcribe_speaker_segment;

/* 64 bytes, minimum 32. */
typedef struct transcribe_device_info {
  uint64_t struct_size;
  const char* name;
  const char* description;
  const char* backend; /* backend kind name: "cpu", "metal", "vulkan", ... */
  const char* device_id;
  uint64_t memory_total;
  uint64_t memory_free;
  int32_t type; /* transcribe_device_type */
  int32_t reserved0;
} transcribe_device_info;

/* Record initialisers: NULL does nothing; otherwise zero the record, set struct_size to
 * the library's size and the non-zero defaults (run params: timestamps 1, arch_option -1). */
TRANSCRIBE_API void transcribe_model_load_params_init(transcribe_model_load_params* p);
TRANSCRIBE_API void transcribe_session_params_init(transcribe_session_params* p);
TRANSCRIBE_API void transcribe_run_params_init(transcribe_run_params* p);
TRANSCRIBE_API void transcribe_stream_params_init(transcribe_stream_params* p);
TRANSCRIBE_API void transcribe_capabilities_init(transcribe_capabilities* p);
TRANSCRIBE_API void transcribe_timings_init(transcribe_timings* p);
TRANSCRIBE_API void transcribe_stream_update_init(transcribe_stream_update* p);
TRANSCRIBE_API void transcribe_stream_text_init(transcribe_stream_text* p);
TRANSCRIBE_API void transcribe_segment_init(transcribe_segment* p);
TRANSCRIBE_API void transcribe_device_info_init(transcribe_device_info* p);
TRANSCRIBE_API void transcribe_word_init(transcribe_word* p);
TRANSCRIBE_API void transcribe_token_init(transcribe_token* p);
TRANSCRIBE_API void transcribe_speaker_segment_init(transcribe_speaker_segment* p);

/* Checks an extension record's header: NULL -> OK; struct_size < 16 -> STRUCT_SIZE;
 * another type -> INVALID_ARGUMENT; struct_size < min_size -> STRUCT_SIZE. */
TRANSCRIBE_API transcribe_status transcribe_ext_check(const void* ext, uint32_t expected_type,
                                                      uint64_t min_size);

/* ---------------------------------------------------------------------------------- */
/* Process and devices                                                                 */

/* One-time process initialisation (idempotent); does no device work. */
TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void);
/* Registered compute devices; 0 / NULL on failure. */
TRANSCRIBE_API int32_t transcribe_device_count(void);
TRANSCRIBE_API transcribe_device transcribe_device_get(int32_t index);
TRANSCRIBE_API transcribe_status transcribe_device_get_info(transcribe_device device,
                                                            transcribe_device_info* info);

/* ---------------------------------------------------------------------------------- */
/* Models                                                                              */

/* Opens a model file. On any failure *out is NULL and nothing stays allocated.
 * TRANSCRIBE_ERR_FILE_NOT_FOUND: the file does not exist; TRANSCRIBE_ERR_GGUF_LOAD: unreadable
 * or malformed; TRANSCRIBE_ERR_UNSUPPORTED_ARCH: unknown architecture. */
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path,
                                                            const transcribe_model_load_params* params,
                                                            transcribe_model** out);
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);

TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                                   transcribe_capabilities* caps);
/* Strings point into the model; "" for NULL. */
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_variant_string(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_backend(const transcribe_model* model);
/* 1 when bit `feature` (0..63) of the model's feature mask is set. */
TRANSCRIBE_API int32_t transcribe_model_supports(const transcribe_model* model, int32_t feature);
/* The device the model computes on, or NULL. */
TRANSCRIBE_API transcribe_device transcribe_model_device(const transcribe_model* model);

/* ---------------------------------------------------------------------------------- */
/* Sessions and offline runs                                                           */

TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model,
                                                         const transcribe_session_params* params,
                                                         transcribe_session** out);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);

/* Transcribes (or translates) one complete recording. TRANSCRIBE_ERR_INPUT_TOO_LONG: input too
 * long for the model; TRANSCRIBE_ERR_OUTPUT_TRUNCATED: output truncated (partial results stay
 * readable). */
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* samples,
                                                int32_t n_samples, const transcribe_run_params* params);

/* ---------------------------------------------------------------------------------- */
/* Progress of offline runs                                                            */

/* How far transcribe_run has come: processed_ms of the total_ms of audio given to the run
 * are transcribed. Calls of one run come in non-decreasing order of processed_ms on the
 * thread that called transcribe_run; a run that succeeds (or is truncated) ends with a call
 * where processed_ms == total_ms. Architectures that take the audio in one piece make only
 * that last call. The callback must not call into the session. */
typedef void (*transcribe_progress_callback)(int64_t processed_ms, int64_t total_ms, void* user_data);

/* Sets the session's progress callback for its later runs; NULL stops the calls. Latest
 * call wins. INVALID_ARGUMENT for a NULL session. */
TRANSCRIBE_API transcribe_status transcribe_session_set_progress_callback(
    transcribe_session* session, transcribe_progress_callback callback, void* user_data);

/* ---------------------------------------------------------------------------------- */
/* Stopping a run                                                                      */

/* Asked while a run or stream call of the session computes: between steps on the calling
 * thread, and between the nodes of every graph on the CPU by ggml's compute threads. A true
 * answer ends the call with TRANSCRIBE_ERR_ABORTED (13). It may be answered from a flag that
 * another thread raises; it must be thread-safe, cheap, and must not call into the session. */
typedef bool (*transcribe_abort_callback)(void* user_data);

/* Sets the session's abort callback for its later calls; NULL removes it. Latest call wins.
 * Not to be called while the session computes. INVALID_ARGUMENT for a NULL session. */
TRANSCRIBE_API transcribe_status transcribe_session_set_abort_callback(transcribe_session* session,
                                                                       transcribe_abort_callback callback,
                                                                       void* user_data);

/* ---------------------------------------------------------------------------------- */
/* Results of the last run or stream. Before a run, or after a failed one, they read as
 * empty: "" texts, 0 counts, zeroed views with status TRANSCRIBE_OK.                  */

TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_raw_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_returned_timestamp_kind(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* session, int32_t index,
                                                        transcribe_segment* view);
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* session, int32_t index,
                                                     transcribe_word* view);
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* session, int32_t index,
                                                      transcribe_token* view);
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(const transcribe_session* session,
                                                                int32_t index,
                                                                transcribe_speaker_segment* view);
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* session,
                                                        transcribe_timings* timings);

/* ---------------------------------------------------------------------------------- */
/* Streaming: begin, feed any number of chunks, finalize (or reset). After every call the
 * text splits into a committed part, which only grows, and a pending part.             */

TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session,
                                                         const transcribe_run_params* run_params,
                                                         const transcribe_stream_params* stream_params);
TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session, const float* samples,
                                                        int32_t n_samples, transcribe_stream_update* update);
TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session,
                                                            transcribe_stream_update* update);
TRANSCRIBE_API void transcribe_stream_reset(transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_stream_get_text(const transcribe_session* session,
                                                            transcribe_stream_text* text);

/* ---------------------------------------------------------------------------------- */
/* Architecture extension records                                                      */

#define TRANSCRIBE_EXT_WHISPER_RUN TRANSCRIBE_FOURCC('W', 'H', 'R', 'N')
#define TRANSCRIBE_EXT_SORTFORMER_STREAM TRANSCRIBE_FOURCC('S', 'F', 'S', 'T')
#define TRANSCRIBE_EXT_PARAKEET_STREAM TRANSCRIBE_FOURCC('P', 'K', 'S', 'T')
#define TRANSCRIBE_EXT_PARAKEET_BUFFERED TRANSCRIBE_FOURCC('P', 'K', 'B', 'S')
#define TRANSCRIBE_EXT_MOONSHINE_STREAMING_STREAM TRANSCRIBE_FOURCC('M', 'S', 'S', 'T')
#define TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM TRANSCRIBE_FOURCC('V', 'R', 'S', 'T')

typedef enum transcribe_whisper_prompt_condition {
  TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0,
  TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1 /* needs condition_on_prev_tokens */
} transcribe_whisper_prompt_condition;

/* Whisper run extension ("WHRN", 80 bytes). */
typedef struct transcribe_whisper_run_ext {
  uint64_t struct_size;
  uint32_t ext_type;
  uint32_t reserved0;
  const char* initial_prompt;   /* UTF-8 prompt text, or NULL */
  const int32_t* prompt_tokens; /* token ids used as prompt, or NULL */
  uint64_t n_prompt_tokens;
  int32_t prompt_condition; /* transcribe_whisper_prompt_condition */
  uint8_t condition_on_prev_tokens;
  uint8_t reserved1[3];
  int32_t max_prompt_tokens;     /* below 1: decoder positions / 2 - 1; default 223 */
  float temperature;             /* default 0.0 */
  float temperature_step;        /* default 0.2; 0 or less: no fallback */
  float compression_ratio_limit; /* default 2.4 */
  float avg_logprob_limit;       /* default -1.0 */
  float nospeech_prob_limit;     /* default 0.6 */
  uint32_t seed;                 /* 0 leaves the choice to the run */
  float initial_timestamp_limit; /* seconds; default 1.0; negative/inf/NaN: no limit */
} transcribe_whisper_run_ext;

/* One decoded whisper window (48 bytes). */
typedef struct transcribe_whisper_chunk_trace {
  uint64_t struct_size;
  int64_t start_ms;
  int64_t end_ms;
  float temperature;
  float compression_ratio;
  float avg_logprob;
  float nospeech_prob;
  uint8_t skipped;
  uint8_t reserved0[3];
  int32_t temperature_index;
} transcribe_whisper_chunk_trace;

/* Sortformer diarizer run extension ("SFST", 24 bytes). */
typedef struct transcribe_sortformer_stream_ext {
  uint64_t struct_size;
  uint32_t ext_type;
  uint32_t reserved0;
  uint32_t preset; /* 0 model settings, 1 very high latency, 2 high latency, 3 low latency */
  uint32_t reserved1;
} transcribe_sortformer_stream_ext;

/* Streaming Moonshine stream extension ("MSST", 24 bytes; no initialiser). */
typedef struct transcribe_moonshine_streaming_stream_ext {
  uint64_t struct_size;
  uint32_t ext_type;
  uint32_t reserved0;
  int32_t decode_interval_ms; /* -1: 240 ms; 0 or more: as given (0: after every new frame) */
  int32_t reserved1;
} transcribe_moonshine_streaming_stream_ext;

/* Voxtral realtime stream extension ("VRST", 24 bytes; no initialiser). */
typedef struct transcribe_voxtral_realtime_stream_ext {
  uint64_t struct_size;
  uint32_t ext_type;
  uint32_t reserved0;
  int32_t num_delay_tokens;    /* -1: the model's default; else 1..15 or 30 */
  int32_t process_interval_ms; /* -1: 1000 ms; 0 or more: as given (0: on every feed) */
} transcribe_voxtral_realtime_stream_ext;

/* Parakeet cache-aware stream extension ("PKST", 24 bytes; no initialiser). */
typedef struct transcribe_parakeet_stream_ext {
  uint64_t struct_size;
  uint32_t ext_type;
  uint32_t reserved0;
  int32_t att_context_right; /* -1 model default; >= 0 a right context of the model's menu */
  int32_t reserved1;
} transcribe_parakeet_stream_ext;

/* Parakeet buffered stream extension ("PKBS", 32 bytes; no initialiser). Each time is -1
 * for the model default or a non-negative multiple of the encoder frame. */
typedef struct transcribe_parakeet_buffered_ext {
  uint64_t struct_size;
  uint32_t ext_type;
  uint32_t reserved0;
  int32_t left_ms;
  int32_t chunk_ms;
  int32_t right_ms;
  int32_t reserved1;
} transcribe_parakeet_buffered_ext;

TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);
TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace);
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_H */
