/*
 * Loads a written model and opens two-thread sessions on it, either one at construction or several
 * on request, and moves float vectors into and out of backend tensors. Failures are reported as
 * non-fatal test failures, so construction runs on and a handle may be null afterwards. The owner
 * frees its sessions first and then the model they were opened on.
 */
#include "tests/speech/kit/loaded_session.h"

#include <gtest/gtest.h>

#include "ggml-backend.h"

namespace speech_test {

LoadedSession::LoadedSession(const std::function<bool(const std::string& path)>& write,
                             const SessionOptions& options) {
  EXPECT_TRUE(write(dir_.file("m.gguf")));
  EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
  if (model_ == nullptr) return;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  // An option is written only when it holds a value, so an empty one keeps what the init call set,
  // while an explicit 0 is still passed on.
  if (options.flash_attn) sp.flash_attn = *options.flash_attn;
  if (options.n_ctx) sp.n_ctx = *options.n_ctx;
  EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
}

LoadedSession::~LoadedSession() {
  transcribe_session_free(session_);
  transcribe_model_free(model_);
}

LoadedModelSessions::LoadedModelSessions(const std::function<bool(const std::string& path)>& write) {
  EXPECT_TRUE(write(dir_.file("m.gguf")));
  EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
}

LoadedModelSessions::~LoadedModelSessions() {
  for (transcribe_session* s : sessions_) transcribe_session_free(s);
  transcribe_model_free(model_);
}

transcribe_session* LoadedModelSessions::session(int32_t n_ctx, int32_t flash) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.n_ctx = n_ctx;
  sp.flash_attn = flash;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(model_, &sp, &s), TRANSCRIBE_OK);
  // Recorded for the destructor, so the caller must not free the returned session.
  sessions_.push_back(s);
  return s;
}

std::vector<float> read(const ggml_tensor* t) {
  // The tensor must be F32, since the byte count assumes four bytes an element: extents 3 by 2
  // give six floats, 24 bytes.
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

void upload(ggml_tensor* t, const std::vector<float>& v) {
  if (t->type == GGML_TYPE_F16) {
    // Half floats take two bytes each, so six values upload 12 bytes. In both branches the size
    // comes from `v`, which should therefore hold as many values as the tensor has elements.
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
  }
}

}  // namespace speech_test
