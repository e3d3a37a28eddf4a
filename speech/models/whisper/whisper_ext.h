/* Whisper run extension ("WHRN") and the per-window trace record.
 *
 * Attach a transcribe_whisper_run_ext to transcribe_run_params.ext to steer a whisper
 * run: the prompt, conditioning on earlier windows, the temperature fallback and its
 * thresholds, the sampling seed and the latest allowed first timestamp of a window.
 * Always initialise it with transcribe_whisper_run_ext_init before setting fields. */
#ifndef TRANSCRIBE_WHISPER_EXT_H
#define TRANSCRIBE_WHISPER_EXT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TRANSCRIBE_WHISPER_API
#define TRANSCRIBE_WHISPER_API __attribute__((visibility("default")))
#endif

/* The FourCC "WHRN", first character in the lowest byte. */
#define TRANSCRIBE_WHISPER_RUN_EXT_TYPE 0x4E524857u

enum transcribe_whisper_prompt_condition {
    /* The prompt conditions the first window, then ages out of the previous text. */
    TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT = 0,
    /* The prompt precedes the previous text of every window; needs condition_on_prev_tokens. */
    TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS = 1
};

typedef struct transcribe_whisper_run_ext {
    uint64_t struct_size;               /* 80 */
    uint32_t ext_type;                  /* TRANSCRIBE_WHISPER_RUN_EXT_TYPE */
    uint32_t reserved;                  /* not read */
    const char* initial_prompt;         /* UTF-8 prompt text, or NULL */
    const int32_t* prompt_tokens;       /* prompt as token ids (wins over initial_prompt), or NULL;
                                           must not begin with <|startofprev|>, which the library adds */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;           /* transcribe_whisper_prompt_condition; other values: first window only */
    uint8_t condition_on_prev_tokens;   /* 1: each window sees the text of earlier windows */
    int32_t max_prompt_tokens;          /* cap on prompt + previous text; < 1: half the decoder context - 1 */
    float temperature;                  /* first decoding temperature; 0 is greedy */
    float temperature_step;             /* fallback ladder increment; <= 0: no fallback */
    float compression_ratio_limit;      /* attempts above this are retried */
    float avg_logprob_limit;            /* attempts below this are retried */
    float nospeech_prob_limit;          /* with a low avg_logprob, windows above this are dropped as silent */
    uint32_t seed;                      /* sampling seed; 0 lets the run choose */
    float initial_timestamp_limit;      /* latest first timestamp of a window, seconds; < 0, inf or NaN: none */
} transcribe_whisper_run_ext;

/* One record per decoded window of the last long-form run. */
typedef struct transcribe_whisper_chunk_trace {
    uint64_t struct_size;      /* 48 */
    int64_t start_ms;          /* window start */
    int64_t end_ms;            /* window end */
    float temperature;         /* temperature of the kept attempt */
    float compression_ratio;   /* of the kept attempt */
    float avg_logprob;         /* of the kept attempt */
    float nospeech_prob;       /* of the window */
    uint8_t skipped;           /* 1: dropped as silent */
    int32_t temperature_index; /* index of the kept attempt in the temperature ladder */
} transcribe_whisper_chunk_trace;

/* Zeroes the record and sets its size, type and defaults (NULL: nothing happens). */
TRANSCRIBE_WHISPER_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext);

/* Zeroes every field after struct_size and sets struct_size to 48 (NULL: nothing happens). */
TRANSCRIBE_WHISPER_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace);

#ifdef __cplusplus
}
#endif

#endif /* TRANSCRIBE_WHISPER_EXT_H */
