/*
 * Wraps the speech library's C calls in owning C++ objects and typed errors. A model loads once
 * the library version matches, sessions are created on it, and a session either runs whole sample
 * buffers or begins a stream that is fed, finalized or reset. Sessions of one model share its
 * lock_ and stream_active_: run, stream_begin, feed, finalize and reset take the lock, and an
 * active stream makes run and stream_begin answer ModelBusy. Library records are copied into
 * application types, while progress, stop requests and log lines travel through callbacks.
 */
#include "src/speech_binding/transcribe_binding.h"

#include <fmt/format.h>

#include <climits>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "src/speech_binding/run_params.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

DeviceType device_type_of(int32_t type) {
  switch (type) {
    case TRANSCRIBE_DEVICE_CPU:
      return DeviceType::Cpu;
    case TRANSCRIBE_DEVICE_GPU:
      return DeviceType::Gpu;
    case TRANSCRIBE_DEVICE_IGPU:
      return DeviceType::IntegratedGpu;
    case TRANSCRIBE_DEVICE_ACCEL:
      return DeviceType::Accelerator;
    // A type not listed here is reported as Other rather than as an error.
    default:
      return DeviceType::Other;
  }
}

DeviceInfo copy_device_info(const transcribe_device_info& v, transcribe_device handle,
                            std::optional<int32_t> index) {
  DeviceInfo info;
  info.index = index;
  info.name = owned_text(v.name);
  info.description = owned_text(v.description);
  info.backend = owned_text(v.backend);
  std::string id = owned_text(v.device_id);
  // A null or empty id is left absent, so a present device_id has text in it.
  if (!id.empty()) info.device_id = std::move(id);
  info.memory_total = v.memory_total;
  info.memory_free = v.memory_free;
  info.type = device_type_of(v.type);
  info.handle = handle;
  return info;
}

std::vector<std::string> copy_list(const char* const* list, int32_t count) {
  std::vector<std::string> out;
  // A null list counts as empty whatever count says, and a count of zero or less also gives an
  // empty result.
  if (list == nullptr) return out;
  for (int32_t i = 0; i < count; ++i) out.push_back(owned_text(list[i]));
  return out;
}

StreamUpdate copy_update(const transcribe_stream_update& u) {
  return StreamUpdate{
      u.changed != 0,           u.is_final != 0,       u.revision, u.audio_ms, u.processed_ms, u.lag_ms,
      u.committed_changed != 0, u.pending_changed != 0};
}

// Hands the session's progress reports to a caller's function for one run, and takes the
// callback off the session again when the run is over.
class ProgressForwarding {
 public:
  ProgressForwarding(transcribe_session* session,
                     const std::function<void(int64_t processed_ms, int64_t total_ms)>& sink)
      : session_(session), sink_(sink) {
    // The library gets this object's address and sink_ is a reference, so both this object and the
    // caller's function must stay in place until the destructor has run. An empty function
    // registers nothing.
    if (sink_) transcribe_session_set_progress_callback(session_, &ProgressForwarding::forward, this);
  }
  ~ProgressForwarding() {
    if (sink_) transcribe_session_set_progress_callback(session_, nullptr, nullptr);
  }
  ProgressForwarding(const ProgressForwarding&) = delete;
  ProgressForwarding& operator=(const ProgressForwarding&) = delete;

 private:
  static void forward(int64_t processed_ms, int64_t total_ms, void* self) {
    // No exception may cross the library's C frames.
    try {
      static_cast<ProgressForwarding*>(self)->sink_(processed_ms, total_ms);
    } catch (...) {
    }
  }

  transcribe_session* session_;
  const std::function<void(int64_t processed_ms, int64_t total_ms)>& sink_;
};

// Lets a caller's flag stop the session's computation for one run, and takes the callback
// off the session again when the run is over.
class StopForwarding {
 public:
  StopForwarding(transcribe_session* session, const std::atomic<bool>* stop)
      : session_(session), stop_(stop) {
    if (stop_ != nullptr) transcribe_session_set_abort_callback(session_, &StopForwarding::raised, this);
  }
  ~StopForwarding() {
    // Without this the session would keep a pointer to a destroyed stack object and call through
    // it in its next run.
    if (stop_ != nullptr) transcribe_session_set_abort_callback(session_, nullptr, nullptr);
  }
  StopForwarding(const StopForwarding&) = delete;
  StopForwarding& operator=(const StopForwarding&) = delete;

 private:
  static bool raised(void* self) {
    // Relaxed order is enough because only the flag's own value matters; no other data is handed
    // over through it.
    return static_cast<StopForwarding*>(self)->stop_->load(std::memory_order_relaxed);
  }

  transcribe_session* session_;
  const std::atomic<bool>* stop_;
};

// The library takes sample counts as int32_t, so 2147483647 is the largest that fits; a count of
// 2147483648 would turn negative in the cast and is refused with this error.
TranscribeError too_long(size_t count) {
  return TranscribeError(TranscribeError::Kind::InvalidArgument,
                         fmt::format("length {} exceeds i32::MAX", count));
}

}  // namespace

// Keeps the leading digits and dots, then strips dots from the end: "1.2.3-rc1" gives "1.2.3",
// "1.2.-x" gives "1.2", and "dev" gives an empty string.
std::string base_version(const std::string& version) {
  size_t end = 0;
  while (end < version.size() && (version[end] == '.' || (version[end] >= '0' && version[end] <= '9'))) ++end;
  std::string base = version.substr(0, end);
  while (!base.empty() && base.back() == '.') base.pop_back();
  return base;
}

// An empty result means the versions agree. Only the base parts are compared, so "1.2.3-rc1"
// matches "1.2.3", while "1.2.4" does not; the message still shows the loaded version in full.
std::string compare_library_version(const std::string& loaded) {
  const std::string expected = base_version(kExpectedTranscribeVersion);
  if (base_version(loaded) == expected) return {};
  return fmt::format(
      "loaded transcribe library is {}, but these bindings were generated for {} (base versions must match "
      "pre-1.0)",
      loaded, expected);
}

const std::string& check_library_version() {
  // Worked out on the first call and kept for the process; initialization of a local static is
  // thread-safe, so concurrent first calls are fine.
  static const std::string result = compare_library_version(owned_text(transcribe_version()));
  return result;
}

std::vector<DeviceInfo> list_transcribe_devices() {
  std::vector<DeviceInfo> devices;
  const int32_t n = transcribe_device_count();
  for (int32_t i = 0; i < n; ++i) {
    transcribe_device device = transcribe_device_get(i);
    // A device that is null or gives no information is skipped, but the others keep the library's
    // index: if device 1 of 3 is skipped, the entries carry 0 and 2. Position in the list and
    // index may therefore differ.
    if (device == nullptr) continue;
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    if (transcribe_device_get_info(device, &info) != TRANSCRIBE_OK) continue;
    devices.push_back(copy_device_info(info, device, i));
  }
  return devices;
}

// While a run is in progress on this thread, the last error the library logged on it: the
// status names the kind of failure, the library's message says why.
thread_local std::string* run_error_message = nullptr;

// Holds this thread's last logged library error for as long as it lives.
class RunErrorCapture {
 public:
  // The pointer is per thread, so errors logged by runs on other threads do not mix in, and
  // neither does one the library logs from a worker thread of its own. Captures must not be nested
  // on one thread, since the inner one's destructor ends the outer one's capture.
  RunErrorCapture() { run_error_message = &message_; }
  ~RunErrorCapture() { run_error_message = nullptr; }
  RunErrorCapture(const RunErrorCapture&) = delete;
  RunErrorCapture& operator=(const RunErrorCapture&) = delete;
  // Moves the message out, so it is meant to be called once, after the run.
  std::string take() { return std::move(message_); }

 private:
  std::string message_;
};

namespace {

// The application's level for each of the library's; a line at a level not listed is dropped.
constexpr std::pair<int32_t, log::Level> kLibraryLogLevels[] = {
    {TRANSCRIBE_LOG_INFO, log::Level::Info},   {TRANSCRIBE_LOG_WARN, log::Level::Warn},
    {TRANSCRIBE_LOG_ERROR, log::Level::Error}, {TRANSCRIBE_LOG_DEBUG, log::Level::Debug},
    {TRANSCRIBE_LOG_CONT, log::Level::Info},
};

std::optional<log::Level> app_log_level(int32_t level) {
  for (const auto& [library, app] : kLibraryLogLevels)
    if (library == level) return app;
  // No level means that binding_log_sink drops the line.
  return std::nullopt;
}

}  // namespace

// Called by the library for its log lines, on whichever thread logs them. The text is only viewed
// here, without its trailing newlines, so "failed\n" is logged as "failed".
void binding_log_sink(int32_t level, const char* message, void*) {
  if (message == nullptr) return;
  std::string_view text(message);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Comes before the level filter, so a run's error keeps its explanation even when the log does
  // not record errors. Each new error replaces the last, and assign copies the text because the
  // view ends with this call.
  if (level == TRANSCRIBE_LOG_ERROR && run_error_message != nullptr) run_error_message->assign(text);
  const std::optional<log::Level> app_level = app_log_level(level);
  if (!app_level || !log::enabled(*app_level, kTranscribeLogTarget)) return;
  log::write(*app_level, kTranscribeLogTarget, text);
}

void install_transcribe_log_sink() {
  transcribe_log_set(&binding_log_sink, nullptr);
}

TranscribeResult<std::monostate> init_transcribe_backends() {
  const transcribe_status status = transcribe_init_backends_default();
  if (status != TRANSCRIBE_OK)
    return TranscribeError::from_status(status, std::string("init_backends_default"));
  return std::monostate{};
}

// ---------------------------------------------------------------------------------------
// TranscribeModel

TranscribeResult<std::shared_ptr<TranscribeModel>> TranscribeModel::load(const std::string& path,
                                                                         BackendRequest request,
                                                                         transcribe_device device) {
  // Checked before any record is passed to the load call, since a library of another base version
  // may lay out its structures differently.
  const std::string& mismatch = check_library_version();
  if (!mismatch.empty()) return TranscribeError(TranscribeError::Kind::VersionMismatch, mismatch);
  // c_str() would end at the NUL and name a different file, so such a path is refused.
  if (const size_t at = path.find('\0'); at != std::string::npos) return TranscribeError::interior_nul(at);
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = backend_request_value(request);
  params.device = device;
  transcribe_model* raw = nullptr;
  const transcribe_status status = transcribe_model_load_file(path.c_str(), &params, &raw);
  if (status != TRANSCRIBE_OK) return TranscribeError::from_status(status, fmt::format("load {}", path));
  // From here the wrapper owns the raw model and frees it in its destructor.
  return std::shared_ptr<TranscribeModel>(new TranscribeModel(raw));
}

TranscribeModel::~TranscribeModel() {
  transcribe_model_free(raw_);
}

std::string TranscribeModel::backend_name() const {
  return owned_text(transcribe_model_backend(raw_));
}
std::string TranscribeModel::arch_name() const {
  return owned_text(transcribe_model_arch_string(raw_));
}
std::string TranscribeModel::variant_name() const {
  return owned_text(transcribe_model_variant_string(raw_));
}
bool TranscribeModel::supports(uint32_t feature) const {
  // Features above 63 are answered with false without asking the library; the bound also keeps the
  // cast to int32_t from turning negative.
  return feature <= 63 && transcribe_model_supports(raw_, static_cast<int32_t>(feature)) != 0;
}

ModelCapabilities TranscribeModel::capabilities() const {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ModelCapabilities out;
  // On failure the caller gets the defaults: no languages, a zero sample rate and every capability
  // false.
  if (transcribe_model_get_capabilities(raw_, &caps) != TRANSCRIBE_OK) return out;
  out.languages = copy_list(caps.languages, caps.n_languages);
  out.target_languages = copy_list(caps.target_languages, caps.n_target_languages);
  out.sample_rate = caps.sample_rate;
  out.lang_detect = caps.lang_detect != 0;
  out.translate = caps.translate != 0;
  out.streaming = caps.streaming != 0;
  out.extra_capability = caps.extra_capability != 0;
  out.max_audio_ms = caps.max_audio_ms;
  out.timestamp_kind =
      caps.timestamp_kind >= 0 && caps.timestamp_kind <= 4 ? static_cast<uint8_t>(caps.timestamp_kind) : 0;
  return out;
}

TranscribeResult<DeviceInfo> TranscribeModel::device_info() const {
  transcribe_device device = transcribe_model_device(raw_);
  if (device == nullptr)
    return TranscribeError(TranscribeError::Kind::BackendError, "model has no resolved device");
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  const transcribe_status status = transcribe_device_get_info(device, &info);
  if (status != TRANSCRIBE_OK) return TranscribeError::from_status(status, std::string("device_get_info"));
  // The index is left absent because this device comes from the model and not from a walk over the
  // device list.
  return copy_device_info(info, device, std::nullopt);
}

bool TranscribeModel::stream_active() const {
  std::lock_guard lock(lock_);
  return stream_active_;
}

// ---------------------------------------------------------------------------------------
// TranscribeSession

TranscribeResult<std::unique_ptr<TranscribeSession>> TranscribeSession::create(
    std::shared_ptr<TranscribeModel> model) {
  // The init call supplies defaults for the whole record; the three fields set after it are fixed
  // here and not open to callers.
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = 0;
  params.flash_attn = TRANSCRIBE_FLASH_AUTO;
  params.n_ctx = 0;
  transcribe_session* raw = nullptr;
  const transcribe_status status = transcribe_session_init(model->raw(), &params, &raw);
  if (status != TRANSCRIBE_OK) return TranscribeError::from_status(status, std::string("session init"));
  // The session takes over the caller's share of the model, which keeps the model alive while the
  // session needs it.
  return std::unique_ptr<TranscribeSession>(new TranscribeSession(std::move(model), raw));
}

TranscribeSession::~TranscribeSession() {
  // A destructor's body runs before its members are destroyed, so the raw session is freed before
  // this object gives up its model.
  transcribe_session_free(raw_);
}

TranscribeResult<RunResult> TranscribeSession::run(const std::vector<float>& samples,
                                                   const RunOptions& options) {
  return run(samples.data(), samples.size(), options);
}

TranscribeResult<RunResult> TranscribeSession::run(const float* samples, size_t count,
                                                   const RunOptions& options) {
  // Bad options and oversized counts are refused before the lock is taken, so such calls do not
  // wait for another run to end.
  auto params = OwnedRunParams::build(options);
  if (!params) return std::move(params).take_error();
  if (count > static_cast<size_t>(INT32_MAX)) return too_long(count);
  transcribe_status status;
  // Declared outside the locked block so that the message outlives the run and can be attached to
  // the error below.
  RunErrorCapture logged;
  {
    std::lock_guard lock(model_->lock_);
    // Read under the same lock that guards its changes, so no stream can begin between this check
    // and the run.
    if (model_->stream_active_) {
      return TranscribeError(TranscribeError::Kind::ModelBusy,
                             "a stream is active on this model; finish or drop it before run()");
    }
    // Locals are destroyed in reverse order: the stop callback comes off first, then the progress
    // callback, and the lock is released last. The session is thus free of both before another
    // call on this model can start.
    ProgressForwarding progress(raw_, options.on_progress);
    StopForwarding stop(raw_, options.stop);
    status = transcribe_run(raw_, samples, static_cast<int32_t>(count), params.value()->get());
  }
  if (status == TRANSCRIBE_OK) return RunResult::collect(raw_);
  TranscribeError error = TranscribeError::from_status(status, std::string("run"));
  error.set_library_message(logged.take());
  // A stopped or truncated run may have produced text already, so what the session holds is
  // attached to the error; other failures carry only the status and the library's message.
  if (status == TRANSCRIBE_ERR_ABORTED || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
    error.set_partial(RunResult::collect(raw_));
  }
  return error;
}

TranscribeResult<std::unique_ptr<TranscribeStream>> TranscribeSession::stream_begin(
    const RunOptions& options) {
  auto params = OwnedRunParams::build(options);
  if (!params) return std::move(params).take_error();
  transcribe_stream_params stream_params;
  transcribe_stream_params_init(&stream_params);
  stream_params.ext = nullptr;
  stream_params.stability_mode = 0;
  stream_params.agreement_depth = 0;
  // Held from the check to the setting of stream_active_, so of two sessions beginning a stream on
  // one model at the same time only one succeeds.
  std::lock_guard lock(model_->lock_);
  if (model_->stream_active_) {
    return TranscribeError(TranscribeError::Kind::ModelBusy, "a stream is already active on this model");
  }
  const transcribe_status status = transcribe_stream_begin(raw_, params.value()->get(), &stream_params);
  if (status != TRANSCRIBE_OK) return TranscribeError::from_status(status, std::string("stream begin"));
  // Set only after the library has accepted the stream, so a failed begin leaves the model free.
  // finalize or reset clears it through release_locked.
  model_->stream_active_ = true;
  return std::unique_ptr<TranscribeStream>(new TranscribeStream(*this));
}

// ---------------------------------------------------------------------------------------
// TranscribeStream

TranscribeStream::~TranscribeStream() {
  // Ends a stream that was dropped without finalize, so the model does not stay busy.
  reset();
}

void TranscribeStream::release_locked() {
  // The caller must hold the model's lock. active_ lets each stream release the model only once:
  // after finalize another session may have begun its own stream, and the later reset from this
  // destructor must not clear that stream's flag.
  if (active_) {
    session_.model_->stream_active_ = false;
    active_ = false;
  }
}

TranscribeResult<StreamUpdate> TranscribeStream::feed(const std::vector<float>& samples) {
  return feed(samples.data(), samples.size());
}

TranscribeResult<StreamUpdate> TranscribeStream::feed(const float* samples, size_t count) {
  if (count > static_cast<size_t>(INT32_MAX)) return too_long(count);
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  transcribe_status status;
  {
    // Held for one chunk at a time, so calls on other sessions of the model get their turn between
    // feeds; a run that does so is answered with ModelBusy.
    std::lock_guard lock(session_.model_->lock_);
    status = transcribe_stream_feed(session_.raw_, samples, static_cast<int32_t>(count), &update);
  }
  if (status != TRANSCRIBE_OK) return TranscribeError::from_status(status, std::string("stream feed"));
  return copy_update(update);
}

StreamText TranscribeStream::text() const {
  transcribe_stream_text view;
  transcribe_stream_text_init(&view);
  StreamText out;
  // If the library has no text to give, all three parts are returned empty instead of an error.
  if (transcribe_stream_get_text(session_.raw_, &view) != TRANSCRIBE_OK) return out;
  out.text = owned_text(view.text);
  out.committed = owned_text(view.committed);
  out.pending = owned_text(view.pending);
  return out;
}

TranscribeResult<StreamUpdate> TranscribeStream::finalize() {
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  transcribe_status status;
  {
    std::lock_guard lock(session_.model_->lock_);
    status = transcribe_stream_finalize(session_.raw_, &update);
    // Released whatever the status, so a stream that fails to finalize does not block later runs
    // on the model.
    release_locked();
  }
  if (status != TRANSCRIBE_OK) return TranscribeError::from_status(status, std::string("stream finalize"));
  return copy_update(update);
}

void TranscribeStream::reset() {
  std::lock_guard lock(session_.model_->lock_);
  // The library's stream is reset before the model is marked free, all under one lock, so no other
  // session sees the model free while this stream is still open.
  transcribe_stream_reset(session_.raw_);
  release_locked();
}

}  // namespace parlen
