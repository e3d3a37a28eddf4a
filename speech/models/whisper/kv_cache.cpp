/*
 * Allocates, sizes and frees two kinds of decoder key/value storage: the main cache, single or
 * batched, and the per-candidate self-attention cache. Both main initializers check the element
 * type, choose how many cross rows to reserve and hand over to make_cache, which creates the
 * tensors and resets the counters. The candidate cache is asked for through an ensure call that
 * keeps a fitting cache and otherwise frees and rebuilds it. Both free functions reset the struct
 * to its defaults, so they can be called on an empty or already freed cache.
 */
#include "speech/models/whisper/kv_cache.h"

#include "ggml-alloc.h"
#include "speech/core/kv_tensors.h"
#include "speech/core/log.h"

namespace transcribe::whisper {
namespace {

bool make_cache(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d,
                int32_t n_layers, int32_t B, int32_t cross_capacity, int kv_type, bool batched) {
  // Anything other than kKvF16 becomes F32 here, so both callers reject unknown types first.
  const ggml_type type = kv_type == kKvF16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  // The product starts in 64 bits so large batches do not overflow 32. With d 512, 6 layers, 448
  // rows and B 1 it is 1,376,256 elements.
  const int64_t self_n = int64_t{d} * n_layers * n_ctx * B;
  const int64_t cross_n = int64_t{d} * n_layers * cross_capacity * B;
  static const char* const names[2][4] = {{"kv_self_k", "kv_self_v", "kv_cross_k", "kv_cross_v"},
                                          {"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"}};
  const KvSlots slots{
      &cache.ctx, &cache.buffer, {&cache.self_k, &cache.self_v, &cache.cross_k, &cache.cross_v}};
  const char* who = batched ? "whisper kv_cache(batched)" : "whisper kv_cache";
  // A failure returns before the sizes and counters below are written.
  if (make_kv_tensors(backend, type, self_n, cross_n, names[batched ? 1 : 0], who, slots) !=
      KvTensorsResult::kMade)
    return false;
  cache.n_ctx = n_ctx;
  cache.n_batch = B;
  cache.n_past = 0;
  cache.n_past_copy = 0;
  // T is the encoder length asked for, while cross_capacity is the rows reserved per layer, which
  // can be larger in the single cache.
  cache.T = T;
  cache.cross_capacity = cross_capacity;
  cache.cross_ready = false;
  return true;
}

}  // namespace

bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d,
                   int32_t n_layers, int kv_type) {
  if (kv_type != kKvF32 && kv_type != kKvF16) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
    return false;
  }
  // Rounds up to whole blocks of 256: T 1500 gives 1755 / 256 = 6 blocks, so 1536 rows, and T 1536
  // stays 1536.
  const int32_t capacity = ((T + 255) / 256) * 256;
  return make_cache(cache, backend, n_ctx, T, d, n_layers, 1, capacity, kv_type, false);
}

bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d,
                           int32_t n_layers, int32_t B, int kv_type) {
  if (B <= 1) return kv_cache_init(cache, backend, n_ctx, T, d, n_layers, kv_type);
  if (kv_type != kKvF32 && kv_type != kKvF16) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", kv_type);
    return false;
  }
  // Runs after the type check, so an unsupported type leaves the existing cache as it was.
  kv_cache_free(cache);
  return make_cache(cache, backend, n_ctx, T, d, n_layers, B, T, kv_type, true);
}

void kv_cache_free(WhisperKvCache& cache) {
  if (cache.buffer) ggml_backend_buffer_free(cache.buffer);
  if (cache.ctx) ggml_free(cache.ctx);
  cache = WhisperKvCache{};
}

bool candidate_cache_ensure(WhisperCandidateCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t d,
                            int32_t n_heads, int32_t n_layers, int32_t B, int kv_type) {
  const int32_t hd = d / n_heads;
  // Rows may exceed the request, but everything else must match exactly. The layer count is
  // compared before self_k[0] is read. A kept cache comes back with its old contents and its own,
  // possibly larger, n_ctx.
  if (cache.ctx != nullptr && cache.n_ctx >= n_ctx && cache.n_candidates == B && cache.type == kv_type &&
      cache.self_k.size() == static_cast<size_t>(n_layers) && cache.self_k[0]->ne[0] == hd &&
      cache.self_k[0]->ne[2] == n_heads)
    return true;
  candidate_cache_free(cache);
  // Room for the metadata of two tensors per layer plus a little slack; no_alloc is true because
  // the data lives in the backend buffer allocated below.
  ggml_init_params params{2 * static_cast<size_t>(n_layers) * ggml_tensor_overhead() + 256, nullptr, true};
  cache.ctx = ggml_init(params);
  if (cache.ctx == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper candidate cache: ggml_init failed");
    return false;
  }
  const ggml_type type = kv_type == kKvF16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  for (int32_t l = 0; l < n_layers; ++l) {
    cache.self_k.push_back(ggml_new_tensor_4d(cache.ctx, type, hd, n_ctx, n_heads, B));
    cache.self_v.push_back(ggml_new_tensor_4d(cache.ctx, type, hd, n_ctx, n_heads, B));
  }
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper candidate cache: buffer alloc failed");
    // Also drops the context and the tensor pointers, so the next call starts from an empty cache.
    candidate_cache_free(cache);
    return false;
  }
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = n_ctx;
  cache.n_candidates = B;
  cache.type = kv_type;
  return true;
}

void candidate_cache_free(WhisperCandidateCache& cache) {
  if (cache.buffer) ggml_backend_buffer_free(cache.buffer);
  if (cache.ctx) ggml_free(cache.ctx);
  cache = WhisperCandidateCache{};
}

}  // namespace transcribe::whisper
