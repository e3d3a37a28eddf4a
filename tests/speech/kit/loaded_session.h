// A fixture's model file written to a temporary file and loaded through the C interface,
// with one two-thread session on it, and the typed views of both that graph and run tests
// need; reading and filling host copies of graph tensors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {

// The session parameters a test sets; those left empty keep their defaults.
struct SessionOptions {
  std::optional<int32_t> flash_attn;
  std::optional<int32_t> n_ctx;
};

class LoadedSession {
 public:
  // `write` writes the model file at the path it is given; a failed write or load fails the
  // test and leaves no session.
  explicit LoadedSession(const std::function<bool(const std::string& path)>& write,
                         const SessionOptions& options = {});
  ~LoadedSession();
  LoadedSession(const LoadedSession&) = delete;
  LoadedSession& operator=(const LoadedSession&) = delete;

  transcribe_model* raw_model() const { return model_; }
  transcribe_session* raw_session() const { return session_; }

 private:
  TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

template <class Model, class Session>
class TypedSession : public LoadedSession {
 public:
  using LoadedSession::LoadedSession;
  Model& model() const { return *static_cast<Model*>(raw_model()); }
  Session& session() const { return *static_cast<Session*>(raw_session()); }
};

// A fixture's model file written and loaded once, with any number of two-thread sessions opened
// on it as a test asks; all are freed with it.
class LoadedModelSessions {
 public:
  // `write` as for LoadedSession; a failed write or load fails the test.
  explicit LoadedModelSessions(const std::function<bool(const std::string& path)>& write);
  ~LoadedModelSessions();
  LoadedModelSessions(const LoadedModelSessions&) = delete;
  LoadedModelSessions& operator=(const LoadedModelSessions&) = delete;

  transcribe_model* raw_model() const { return model_; }
  // A new session with `n_ctx` positions (0: the model's choice) and the flash choice `flash`.
  transcribe_session* session(int32_t n_ctx = 0, int32_t flash = TRANSCRIBE_FLASH_AUTO);

 private:
  TempDir dir_;
  transcribe_model* model_ = nullptr;
  std::vector<transcribe_session*> sessions_;
};

// Writes `tiny` with its family fixture's `write_gguf` (found in the fixture's own namespace),
// changed by `keys`.
template <class Tiny>
std::function<bool(const std::string& path)> fixture_writer(const Tiny& tiny,
                                                            std::function<void(GgufFixture&)> keys = {}) {
  return [tiny, keys](const std::string& path) { return write_gguf(tiny, path, keys); };
}

// A family fixture `tiny` changed by `keys` (written with its family's `write_gguf`), loaded
// with one session of `n_ctx` positions (0: the model's choice), and the texts of its last run.
template <class Model, class Session>
class FixtureRun : public TypedSession<Model, Session> {
 public:
  template <class Tiny>
  explicit FixtureRun(const Tiny& tiny, int32_t n_ctx = 0, const std::function<void(GgufFixture&)>& keys = {})
      : TypedSession<Model, Session>(fixture_writer(tiny, keys), {{}, n_ctx}) {}
  std::string text() const { return transcribe_full_text(this->raw_session()); }
  std::string raw() const { return transcribe_raw_text(this->raw_session()); }
};

// A session on the family fixture `tiny` at the flash choice `flash_attn`, with the scheduler
// its family's `EnsureScheduler` readies, as the graph tests want it.
template <class Model, class Session, bool (*EnsureScheduler)(Session&, const Model&)>
class ScheduledSession : public TypedSession<Model, Session> {
 public:
  template <class Tiny>
  explicit ScheduledSession(const Tiny& tiny, int32_t flash_attn = TRANSCRIBE_FLASH_AUTO)
      : TypedSession<Model, Session>(fixture_writer(tiny), {flash_attn, {}}) {
    EXPECT_TRUE(EnsureScheduler(this->session(), this->model()));
  }
};

// A graph tensor's values as floats (F32 tensors).
std::vector<float> read(const ggml_tensor* t);
// Sets an F32 or F16 graph tensor from floats.
void upload(ggml_tensor* t, const std::vector<float>& v);

}  // namespace speech_test
