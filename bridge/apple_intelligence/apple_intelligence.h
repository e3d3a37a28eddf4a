/* The on-device language-model bridge.
 *
 * Three functions with C linkage and plain C types. A processing call always returns a new
 * record, which the caller hands back to free_apple_llm_response; exactly one of its strings
 * is set: `response` with `success` 1, or `error_message` with `success` 0. Every string and
 * the record itself come from the C allocator.
 *
 * On systems without the on-device model (every Linux system) availability is 0 and a
 * processing call fails with "Apple Intelligence requires macOS 26 or newer." */
#ifndef PARLEN_BRIDGE_APPLE_INTELLIGENCE_H
#define PARLEN_BRIDGE_APPLE_INTELLIGENCE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AppleLLMResponse {
  char* response;      /* NUL-terminated UTF-8 text, or NULL */
  int32_t success;     /* 1 when response holds the result, else 0 */
  char* error_message; /* NUL-terminated UTF-8 text, or NULL */
} AppleLLMResponse;

/* 1 when the on-device model can be used now, else 0. */
int32_t is_apple_intelligence_available(void);

/* Rewrites `user_text` following `system_prompt` (both read only during the call). A positive
 * `max_tokens` cuts the answer to that many words; 0 or less leaves it whole. Blocks until the
 * model has answered. Never returns NULL. */
AppleLLMResponse* process_text_with_system_prompt_apple(const char* system_prompt, const char* user_text,
                                                        int32_t max_tokens);

/* Releases a record returned above, with its strings. NULL is accepted and ignored. */
void free_apple_llm_response(AppleLLMResponse* response);

#ifdef __cplusplus
}
#endif

#endif /* PARLEN_BRIDGE_APPLE_INTELLIGENCE_H */
