/*
 * Loads a GGUF file whole, lets a callback edit one of its string arrays, and writes the result
 * over the same path. The keys and tensors pass through a second, initially empty GGUF context,
 * which is what gets written. A file that cannot be read or lacks the array returns early, before
 * the callback runs or anything is written.
 */
#include "tests/speech/kit/gguf_rewrite.h"

#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace speech_test {

ArrayRewrite rewrite_string_array(const std::string& path, const char* key,
                                  const std::function<void(std::vector<std::string>&)>& edit) {
  ggml_context* data = nullptr;
  // The false is `no_alloc`: tensor data is read into `data` as well, so it is already in memory
  // when the file is overwritten.
  gguf_context_ptr file(gguf_init_from_file(path.c_str(), gguf_init_params{false, &data}));
  ggml_context_ptr tensors(data);
  if (!file) return ArrayRewrite::Failed;
  const int64_t id = gguf_find_key(file.get(), key);
  if (id < 0 || gguf_get_kv_type(file.get(), id) != GGUF_TYPE_ARRAY ||
      gguf_get_arr_type(file.get(), id) != GGUF_TYPE_STRING)
    return ArrayRewrite::Missing;
  std::vector<std::string> entries;
  for (size_t i = 0; i < gguf_get_arr_n(file.get(), id); ++i)
    entries.emplace_back(gguf_get_arr_str(file.get(), id, i));
  edit(entries);
  // These pointers borrow from `entries`, so they are taken only after `edit`, which may resize
  // the vector or change its strings.
  std::vector<const char*> pointers;
  for (const std::string& entry : entries) pointers.push_back(entry.c_str());
  gguf_context_ptr out(gguf_init_empty());
  // Copying all keys must come first: done after the next call, it would put the old array back
  // over the edited one.
  gguf_set_kv(out.get(), file.get());
  gguf_set_arr_str(out.get(), key, pointers.data(), pointers.size());
  for (ggml_tensor* t = ggml_get_first_tensor(data); t != nullptr; t = ggml_get_next_tensor(data, t))
    gguf_add_tensor(out.get(), t);
  return gguf_write_to_file(out.get(), path.c_str(), false) ? ArrayRewrite::Written : ArrayRewrite::Failed;
}

}  // namespace speech_test
