#pragma once
// The application's binding of the speech library: owned handles over the C interface.
//
// Calling order: load a model, create a session on it, then either run (any number of
// times) or begin one stream, feed it, read its text, and finalize or reset it. Drop the
// stream before its session; sessions keep their model alive.

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "speech/include/transcribe.h"
#include "src/speech_binding/records.h"
#include "src/speech_binding/transcribe_result.h"

namespace parlen {

// The version the binding was made for.
inline constexpr const char* kExpectedTranscribeVersion = "0.2.3";

// The leading run of '.' and digits, trailing dots removed ("0.2.3-rc1" -> "0.2.3").
std::string base_version(const std::string& version);
// Compares `loaded` with the expected version; empty when they agree, else the message.
std::string compare_library_version(const std::string& loaded);
// The comparison for the loaded library, computed once per process; empty when it agrees.
const std::string& check_library_version();

// Every registered compute device in index order (unreadable devices left out).
std::vector<DeviceInfo> list_transcribe_devices();

// The log callback installed with transcribe_log_set: forwards the library's messages to
// the application log under the target "transcribe".
void binding_log_sink(int32_t level, const char* message, void* user_data);
inline constexpr const char* kTranscribeLogTarget = "transcribe";

// Installs binding_log_sink as the library's log callback (before backend initialisation).
void install_transcribe_log_sink();
// The library's one-time initialisation; a failure carries the label "init_backends_default".
TranscribeResult<std::monostate> init_transcribe_backends();

class TranscribeModel {
 public:
  static TranscribeResult<std::shared_ptr<TranscribeModel>> load(const std::string& path,
                                                                 BackendRequest request,
                                                                 transcribe_device device = nullptr);
  ~TranscribeModel();
  TranscribeModel(const TranscribeModel&) = delete;
  TranscribeModel& operator=(const TranscribeModel&) = delete;

  std::string backend_name() const;
  std::string arch_name() const;
  std::string variant_name() const;
  bool supports(uint32_t feature) const;
  ModelCapabilities capabilities() const;
  TranscribeResult<DeviceInfo> device_info() const;

  transcribe_model* raw() const { return raw_; }
  bool stream_active() const;

 private:
  friend class TranscribeSession;
  friend class TranscribeStream;
  explicit TranscribeModel(transcribe_model* raw) : raw_(raw) {}

  // Serialises transcribe_run and the stream calls of every session of this model (a
  // batch run and a live-preview stream run on different threads); held for one library
  // call plus the flag test or update, never across two calls. Guards stream_active_.
  mutable std::mutex lock_;
  bool stream_active_ = false;
  transcribe_model* const raw_;
};

class TranscribeStream;

class TranscribeSession {
 public:
  static TranscribeResult<std::unique_ptr<TranscribeSession>> create(std::shared_ptr<TranscribeModel> model);
  ~TranscribeSession();
  TranscribeSession(const TranscribeSession&) = delete;
  TranscribeSession& operator=(const TranscribeSession&) = delete;

  // Samples: 32-bit float, 16 kHz mono.
  TranscribeResult<RunResult> run(const std::vector<float>& samples, const RunOptions& options);
  TranscribeResult<RunResult> run(const float* samples, size_t count, const RunOptions& options);
  TranscribeResult<std::unique_ptr<TranscribeStream>> stream_begin(const RunOptions& options);

  TranscribeModel& model() const { return *model_; }
  transcribe_session* raw() const { return raw_; }

 private:
  friend class TranscribeStream;
  TranscribeSession(std::shared_ptr<TranscribeModel> model, transcribe_session* raw)
      : model_(std::move(model)), raw_(raw) {}
  std::shared_ptr<TranscribeModel> model_;
  transcribe_session* const raw_;
};

// An active stream of one session. Dropping it resets the stream.
class TranscribeStream {
 public:
  ~TranscribeStream();
  TranscribeStream(const TranscribeStream&) = delete;
  TranscribeStream& operator=(const TranscribeStream&) = delete;

  TranscribeResult<StreamUpdate> feed(const std::vector<float>& samples);
  TranscribeResult<StreamUpdate> feed(const float* samples, size_t count);
  StreamText text() const;
  TranscribeResult<StreamUpdate> finalize();
  void reset();
  bool active() const { return active_; }

 private:
  friend class TranscribeSession;
  explicit TranscribeStream(TranscribeSession& session) : session_(session) {}
  // Clears the model's stream-active flag once; the model lock must be held.
  void release_locked();

  TranscribeSession& session_;
  bool active_ = true;
};

}  // namespace parlen
