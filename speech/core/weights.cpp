/*
 * Finds weights by name, checks them against what a family expects and moves their data from the
 * model file into memory. While a WeightLookups object lives, find_weight notes each tensor found
 * on that thread, which lets the placement code allocate just those. load_tensor_data then fills
 * the placed tensors from the file, and read_f32_tensor_host reads a single tensor into a plain
 * vector without any backend. promote_conv_pw_f32 works on weights already loaded, replacing F16
 * ones by F32 copies on a CPU backend.
 */
#include "speech/core/weights.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"
#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/model_file.h"
#include "speech/core/teardown.h"

namespace transcribe {
namespace {

// fseeko takes a signed offset; larger positions cannot exist in a readable file.
bool seek_to(std::FILE* file, uint64_t position) {
  // Beyond INT64_MAX the cast below could not keep the value as a positive offset.
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  return ::fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

// Absolute file position of a GGUF tensor's data, false when the sum overflows.
bool tensor_position(const gguf_context* gguf, int64_t id, uint64_t* out) {
  // A tensor's offset in GGUF counts from the start of the data section, so the section's own
  // offset is added: 4096 and 512 give 4608.
  const uint64_t base = gguf_get_data_offset(gguf);
  const uint64_t offset = gguf_get_tensor_offset(gguf, id);
  return !__builtin_add_overflow(base, offset, out);
}

// Owns the open file so that each early return closes it. Copying is deleted because two owners
// would close the same handle twice. get() is null when opening failed, which callers test before
// they read.
class File {
 public:
  File(const std::string& path, const char* caller) : file_(open_model_file(path.c_str(), caller)) {}
  ~File() {
    if (file_ != nullptr) std::fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

}  // namespace

// The innermost live recorder of this thread, null when there is none. Being per thread, it keeps
// loads on different threads from recording into each other.
static thread_local WeightLookups* t_lookups = nullptr;

// Recorders form a stack: the constructor remembers the one in force and the destructor puts it
// back. They must therefore end in reverse order and on the thread that created them, as scoped
// locals do. A lookup goes to the innermost one alone.
WeightLookups::WeightLookups() : outer_(t_lookups) {
  t_lookups = this;
}

WeightLookups::~WeightLookups() {
  t_lookups = outer_;
}

// Compares addresses, not names, in a linear search.
bool WeightLookups::contains(const ggml_tensor* tensor) const {
  return std::find(found_.begin(), found_.end(), tensor) != found_.end();
}

// Bindings have to look tensors up through here: one fetched directly from ggml goes unrecorded
// and gets no memory once others are on record. A null context or an unknown name gives null and
// records nothing.
ggml_tensor* find_weight(ggml_context* weights, const char* name) {
  ggml_tensor* tensor = weights != nullptr ? ggml_get_tensor(weights, name) : nullptr;
  if (tensor != nullptr && t_lookups != nullptr) t_lookups->add(tensor);
  return tensor;
}

// Walks the context's tensors and looks each up by name in the file, so file tensors without a
// description in the context are ignored. The first failure ends the load, with the tensors before
// it already filled.
transcribe_status load_tensor_data(const ModelMeta* meta, const gguf_context* gguf, ggml_context* weights,
                                   const char* caller, bool placed_only) {
  File file(meta->path, caller);
  if (file.get() == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen %s for tensor data", caller, meta->path.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<unsigned char> scratch;
  for (ggml_tensor* tensor = ggml_get_first_tensor(weights); tensor != nullptr;
       tensor = ggml_get_next_tensor(weights, tensor)) {
    // Skips only tensors with neither buffer nor data. One that has just one of the two goes on to
    // the check below and fails there, as does any unplaced tensor when placed_only is false.
    if (placed_only && tensor->buffer == nullptr && tensor->data == nullptr) continue;
    const char* name = ggml_get_name(tensor);
    const int64_t id = gguf_find_tensor(gguf, name);
    if (id < 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", caller, name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The file decides nothing about the destination: type and byte size must agree
    // before a byte is copied, and the tensor must live in a backend buffer.
    const size_t nbytes = ggml_nbytes(tensor);
    const ggml_type file_type = gguf_get_tensor_type(gguf, id);
    const size_t file_bytes = gguf_get_tensor_size(gguf, id);
    if (file_type != tensor->type || file_bytes != nbytes) {
      log_printf(TRANSCRIBE_LOG_ERROR,
                 "%s: tensor \"%s\" in the file is %s (%zu bytes) but the model expects %s (%zu bytes)",
                 caller, name, ggml_type_name(file_type), file_bytes, ggml_type_name(tensor->type), nbytes);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (tensor->buffer == nullptr || tensor->data == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has no backend buffer to load into", caller, name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    uint64_t position = 0;
    // The order matters: tensor_position sets the position that seek_to uses, and || stops before
    // the seek when the sum overflowed.
    if (!tensor_position(gguf, id, &position) || !seek_to(file.get(), position)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", caller, name);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Host memory takes the bytes directly; a device's buffer through the scratch copy.
    const bool host = ggml_backend_buffer_is_host(tensor->buffer);
    // The scratch only grows and is shared by all tensors, so its size ends at that of the largest
    // tensor read through it.
    if (!host && scratch.size() < nbytes) scratch.resize(nbytes);
    void* destination = host ? tensor->data : scratch.data();
    // With an item size of 1 fread returns bytes, so a file that ends early shows as a smaller
    // count.
    if (std::fread(destination, 1, nbytes, file.get()) != nbytes) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", caller, name, nbytes);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!host) ggml_backend_tensor_set(tensor, scratch.data(), 0, nbytes);
  }
  return TRANSCRIBE_OK;
}

// Gives 0 on success, 1 when the tensor is absent, 2 for a type other than F32, 3 for a wrong size
// and 4 when the file cannot be opened, positioned or read in full. Absence is not logged, which
// lets a caller treat the tensor as optional. The vector is empty after every failure.
int read_f32_tensor_host(const gguf_context* gguf, const ModelMeta* meta, const char* name,
                         size_t expected_count, const char* caller, std::vector<float>* out) {
  out->clear();
  const int64_t id = gguf_find_tensor(gguf, name);
  if (id < 0) return 1;
  const ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", caller, name,
               static_cast<int>(type), static_cast<int>(GGML_TYPE_F32));
    return 2;
  }
  const size_t nbytes = gguf_get_tensor_size(gguf, id);
  if (nbytes == 0 || nbytes % sizeof(float) != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", caller, name,
               nbytes, sizeof(float));
    return 3;
  }
  const size_t count = nbytes / sizeof(float);
  // An expected_count of 0 accepts any length. Otherwise the count must match exactly: 1024 bytes
  // are 256 floats, so 257 expected gives 3.
  if (expected_count != 0 && count != expected_count) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", caller, name, count,
               expected_count);
    return 3;
  }
  File file(meta->path, caller);
  if (file.get() == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", caller, meta->path.c_str(),
               name);
    return 4;
  }
  uint64_t position = 0;
  if (!tensor_position(gguf, id, &position) || !seek_to(file.get(), position)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", caller, name);
    return 4;
  }
  out->resize(count);
  const size_t got = std::fread(out->data(), 1, nbytes, file.get());
  if (got != nbytes) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", caller, name,
               got, nbytes);
    // Removes the partly filled values so that a caller cannot take them for data.
    out->clear();
    return 4;
  }
  return 0;
}

// Returns the tensor only if its type is among the allowed ones and its shape matches, and
// otherwise logs the reason and gives null. The lookup goes through find_weight, so the tensor is
// on record for placement even when a later check rejects it.
ggml_tensor* lookup_tensor_checked(ggml_context* weights, const char* name, const int* allowed_types,
                                   size_t n_allowed, const int64_t* expected_ne, size_t n_expected,
                                   const char* caller) {
  ggml_tensor* tensor = find_weight(weights, name);
  if (tensor == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", caller, name);
    return nullptr;
  }
  // With n_allowed 0 nothing matches and each tensor is refused.
  bool allowed = false;
  for (size_t i = 0; i < n_allowed; ++i)
    allowed = allowed || allowed_types[i] == static_cast<int>(tensor->type);
  if (!allowed) {
    char names[192] = "";
    size_t used = 0;
    for (size_t i = 0; i < n_allowed && used + 1 < sizeof names; ++i) {
      const int t = allowed_types[i];
      const char* type_name =
          (t >= 0 && t < GGML_TYPE_COUNT) ? ggml_type_name(static_cast<ggml_type>(t)) : "?";
      const int written = std::snprintf(names + used, sizeof names - used, "%s%s", i > 0 ? "," : "",
                                        type_name != nullptr ? type_name : "?");
      if (written < 0) break;
      // snprintf returns the length the text would have had, even when it was cut. If used is 188
      // and 6 more characters were wanted, the sum of 194 is held at 191, which ends the loop and
      // keeps sizeof names - used from wrapping.
      used = std::min(sizeof names - 1, used + static_cast<size_t>(written));
    }
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", caller,
               name, names, ggml_type_name(tensor->type));
    return nullptr;
  }
  // ggml tensors have four dimensions; a larger count would read past ne in the loop below.
  if (n_expected < 1 || n_expected > 4) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: bad expected_ne size %zu for \"%s\"", caller, n_expected, name);
    return nullptr;
  }
  for (size_t i = 0; i < n_expected; ++i) {
    if (tensor->ne[i] != expected_ne[i]) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld",
                 caller, name, i, static_cast<long long>(expected_ne[i]),
                 static_cast<long long>(tensor->ne[i]));
      return nullptr;
    }
  }
  // Dimensions the caller left out must be 1. An expected {80, 512} accepts ne {80, 512, 1, 1} but
  // refuses {80, 512, 3, 1}.
  for (size_t i = n_expected; i < 4; ++i) {
    if (tensor->ne[i] != 1) {
      log_printf(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)",
                 caller, name, i, static_cast<long long>(tensor->ne[i]));
      return nullptr;
    }
  }
  return tensor;
}

// Gives each F16 slot an F32 copy in a new buffer and points the slot's weight at it. The values
// are read from the source's buffer, so the weights must be loaded first. The sources are neither
// changed nor freed. With another kind of backend or nothing to convert, it returns OK and leaves
// the slots and both outputs untouched, so callers must accept null outputs on success.
transcribe_status promote_conv_pw_f32(const BackendSelection* selection,
                                      const std::vector<PromotionSlot>& slots, const char* caller,
                                      ggml_context** out_ctx, ggml_backend_buffer** out_buffer) {
  if (selection == nullptr || selection->primary == nullptr ||
      selection->primary_kind != TRANSCRIBE_BACKEND_KIND_CPU || slots.empty()) {
    return TRANSCRIBE_OK;
  }
  // Only F16 sources are converted: a slot pointing at anything else keeps its weight.
  std::vector<const PromotionSlot*> work;
  for (const PromotionSlot& slot : slots) {
    if (slot.weight != nullptr && slot.source != nullptr && slot.source->type == GGML_TYPE_F16 &&
        slot.source->buffer != nullptr) {
      work.push_back(&slot);
    }
  }
  if (work.empty()) return TRANSCRIBE_OK;
  // The context holds descriptions only, so it needs the overhead of each tensor and a little
  // spare room; the values go into the backend buffer allocated below.
  ggml_init_params params{ggml_tensor_overhead() * work.size() + 256, nullptr, /*no_alloc=*/true};
  ggml_context_ptr ctx(ggml_init(params));
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<ggml_tensor*> copies;
  for (const PromotionSlot* slot : work) {
    // One copy is made per slot, so two slots sharing a source get separate copies. Passing all
    // the dimensions keeps the shape of the source.
    ggml_tensor* copy = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, GGML_MAX_DIMS, slot->source->ne);
    if (copy == nullptr) return TRANSCRIBE_ERR_BACKEND;
    ggml_set_name(copy, ggml_get_name(slot->source));
    copies.push_back(copy);
  }
  contained_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), selection->primary));
  if (buffer == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", caller);
    return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
  // No slot has been repointed yet, so returning here leaves the model on its F16 weights.
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", caller);
    return TRANSCRIBE_OK;  // the buffer goes before the context that describes it
  }
  std::vector<unsigned char> source_bytes;
  std::vector<float> converted;
  // Nothing from here on returns an error. That matters because slots are repointed one by one,
  // and a failure midway would free copies that earlier slots already use.
  for (size_t i = 0; i < work.size(); ++i) {
    const ggml_tensor* source = work[i]->source;
    const int64_t n = ggml_nelements(source);
    // Both vectors are reused from tensor to tensor. For 1000 elements the source takes 2000 bytes
    // and the converted values 4000.
    source_bytes.resize(ggml_nbytes(source));
    converted.resize(static_cast<size_t>(n));
    ggml_backend_tensor_get(source, source_bytes.data(), 0, source_bytes.size());
    traits->to_float(source_bytes.data(), converted.data(), n);
    ggml_backend_tensor_set(copies[i], converted.data(), 0, ggml_nbytes(copies[i]));
    *work[i]->weight = copies[i];
  }
  *out_ctx = ctx.release();
  *out_buffer = buffer.release();
  log_printf(TRANSCRIBE_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend",
             caller, work.size());
  return TRANSCRIBE_OK;
}

// Hands the new context and buffer to a store that owns them. They stay null when nothing was
// promoted or a step failed, and the store then keeps what it held. The copies live only as long
// as the store, so it must outlast each use of the repointed weights.
transcribe_status promote_conv_pw_f32(const BackendSelection* selection,
                                      const std::vector<PromotionSlot>& slots, const char* caller,
                                      TensorStore& out) {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer* buffer = nullptr;
  const transcribe_status status = promote_conv_pw_f32(selection, slots, caller, &ctx, &buffer);
  if (ctx != nullptr) out.ctx.reset(ctx);
  if (buffer != nullptr) out.buffer.reset(buffer);
  return status;
}

}  // namespace transcribe
