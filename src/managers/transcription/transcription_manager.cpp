/*
 * Carries one speech engine through its life: built by load_model, taken out of the slot by
 * transcribe for the length of a run, put back or destroyed by drop_stale_engine, and dropped by
 * unload_model or the idle watcher. The current model's id decides the hand-back: clearing or
 * changing it while an engine is out makes that engine be dropped on return. Loads announce
 * themselves with is_loading_, and transcribe waits for it to fall before it looks at the slot. In
 * transcribe the samples pass through a file check, language resolution, the engine, the choice of
 * language evidence and text cleaning, in that order.
 */
#include "src/managers/transcription/transcription_manager.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include "src/audio_toolkit/text/clean_with_settings.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/model/model_state_event.h"
#include "src/managers/transcription/device_selection.h"
#include "src/managers/transcription/language.h"
#include "src/managers/transcription/log_target.h"
#include "src/managers/transcription/model_path.h"
#include "src/settings/settings_store.h"
#include "src/utils/exception_text.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = kTranscriptionLogTarget;

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Idle limit in seconds of each unload timeout; none for "never" and "immediately".
std::optional<uint64_t> idle_limit_secs(ModelUnloadTimeout timeout) {
  // The watcher compares these seconds with the idle time. The two cases without a limit differ:
  // "never" keeps the engine, while "immediately" is served by maybe_unload_immediately after each
  // use.
  switch (timeout) {
    case ModelUnloadTimeout::Never:
    case ModelUnloadTimeout::Immediately:
      return std::nullopt;
    case ModelUnloadTimeout::Sec15:
      return 15;
    case ModelUnloadTimeout::Min2:
      return 120;
    case ModelUnloadTimeout::Min5:
      return 300;
    case ModelUnloadTimeout::Min10:
      return 600;
    case ModelUnloadTimeout::Min15:
      return 900;
    case ModelUnloadTimeout::Hour1:
      return 3600;
  }
  return std::nullopt;
}

}  // namespace

uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
  // huge time; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Clears the loading flag and wakes every waiter when dropped. Keeps the manager alive.
class TranscriptionManager::LoadingGuard : public LoadingClaim {
 public:
  explicit LoadingGuard(std::shared_ptr<TranscriptionManager> manager) : manager_(std::move(manager)) {}
  // The body runs before manager_ is released, so the manager is still alive here even when this
  // guard holds the last reference.
  ~LoadingGuard() override { manager_->clear_loading(); }

 private:
  std::shared_ptr<TranscriptionManager> manager_;
};

std::shared_ptr<TranscriptionManager> TranscriptionManager::create(AppHandle& app,
                                                                   std::shared_ptr<ModelManager> models) {
  return create(app, std::move(models), Options{});
}

std::shared_ptr<TranscriptionManager> TranscriptionManager::create(AppHandle& app,
                                                                   std::shared_ptr<ModelManager> models,
                                                                   Options options) {
  // The constructor is private, out of reach of std::make_shared, hence the plain new. The watcher
  // starts only after construction has finished, so it sees every member initialised.
  std::shared_ptr<TranscriptionManager> manager(
      new TranscriptionManager(app, std::move(models), std::move(options)));
  // The watcher borrows the manager: it must never be what keeps it alive, or the last
  // release would happen on the watcher thread, which would then have to join itself.
  manager->watcher_ = std::thread([raw = manager.get()] { raw->idle_watcher_loop(); });
  return manager;
}

// Idle time counts from construction. Reading options_ for last_activity_ relies on the order of
// declaration in the class, where options_ comes first.
TranscriptionManager::TranscriptionManager(AppHandle& app, std::shared_ptr<ModelManager> models,
                                           Options options)
    : app_(app),
      models_(std::move(models)),
      options_(std::move(options)),
      last_activity_(options_.now_ms()) {}

TranscriptionManager::~TranscriptionManager() {
  // The thread must be joined or detached before watcher_ is destroyed, since destroying a
  // joinable std::thread terminates the process.
  stop_idle_watcher();
}

void TranscriptionManager::stop_idle_watcher() {
  // Held through the join, so a second caller waits, then finds watcher_ no longer joinable and
  // returns.
  std::lock_guard stopping(watcher_stop_mutex_);
  {
    // Setting the flag under the watcher's mutex closes the gap between its test of the flag and
    // its sleep; otherwise the notification could fall there and the join would last up to a whole
    // check period.
    std::lock_guard lock(watcher_mutex_);
    shutdown_requested_ = true;
  }
  watcher_cv_.notify_all();
  if (!watcher_.joinable()) return;
  // The watcher itself may be what ends the process (a fatal path inside a check).
  if (watcher_.get_id() == std::this_thread::get_id()) {
    // A thread that joins itself gets an exception from join, so it is detached instead and ends
    // by itself once it sees the flag.
    watcher_.detach();
    return;
  }
  watcher_.join();
  LOG_DEBUG(kTarget, "Idle watcher thread joined successfully");
}

void TranscriptionManager::set_current_model(std::optional<std::string> model_id) {
  std::lock_guard lock(current_model_mutex_);
  current_model_ = std::move(model_id);
}

std::optional<std::string> TranscriptionManager::get_current_model() const {
  std::lock_guard lock(current_model_mutex_);
  return current_model_;
}

// Gives none while a run has the engine out of the slot, not only when no model is loaded.
std::optional<std::string> TranscriptionManager::loaded_backend_name() const {
  auto slot = lock_engine();
  if (!engine_) return std::nullopt;
  return engine_->backend_name();
}

// Tells only whether the slot is filled. An engine held by a preview worker shows up in
// engine_holder_token instead, so callers that ask whether a model is loaded test both.
bool TranscriptionManager::has_engine() const {
  auto slot = lock_engine();
  return engine_ != nullptr;
}

bool TranscriptionManager::is_loading() const {
  std::lock_guard lock(loading_mutex_);
  return is_loading_;
}

// The test and the raising of the flag happen under one lock, so of two callers at once only one
// gets a claim and the other gets null. The flag stays up until the claim is destroyed.
std::unique_ptr<LoadingClaim> TranscriptionManager::try_claim_loading() {
  {
    std::lock_guard lock(loading_mutex_);
    if (is_loading_) return nullptr;
    is_loading_ = true;
  }
  return std::make_unique<LoadingGuard>(shared_from_this());
}

void TranscriptionManager::clear_loading() {
  {
    std::lock_guard lock(loading_mutex_);
    is_loading_ = false;
  }
  // All waiters are woken because several transcribe calls may be waiting for the same load.
  loading_cv_.notify_all();
}

Result<std::unique_ptr<LoadedEngine>> TranscriptionManager::build_loaded_engine(
    const std::string& model_id, const ModelInfo& model, std::filesystem::path path,
    std::optional<uint64_t> device_index) {
  EngineBuildRequest request{model, std::move(path), device_index, *models_};
  // Turns an exception of the builder into an ordinary error, so load_model can emit
  // "loading_failed" and background_model_load reaches its clear_loading. An error the builder
  // returns itself passes through without the prefix added below.
  try {
    return options_.engine_builder(request, app_);
  } catch (...) {
    return make_error(
        fmt::format("Failed to load model {}: {}", model_id, exception_text(std::current_exception())));
  }
}

// Does not touch the loading flag itself: background_model_load and reload_if_model_file_changed
// run it with the flag already raised. Each return after "loading_started" is preceded by
// "loading_completed" or "loading_failed", so a listener is not left waiting.
Status TranscriptionManager::load_model(const std::string& model_id, std::optional<uint64_t> device_index) {
  apply_accelerator_settings(app_);
  const auto start = std::chrono::steady_clock::now();
  LOG_DEBUG(kTarget, "Starting to load model: {}", model_id);
  emit_model_state_changed(app_, {"loading_started", model_id, std::nullopt, std::nullopt});

  auto model = models_->get_model_info(model_id);
  // What the registry last saw may be old: a file moved away and put back, or copied in since.
  if (!model || !model->is_downloaded) {
    if (models_->look_again(model_id)) model = models_->get_model_info(model_id);
  }
  if (!model) {
    std::string message = fmt::format("Model not found: {}", model_id);
    emit_model_state_changed(app_, {"loading_failed", model_id, std::nullopt, message});
    return make_error(std::move(message));
  }
  // Defined only after the check for a missing model, because it reads the model's name.
  auto fail = [&](std::string message) -> Status {
    emit_model_state_changed(app_, {"loading_failed", model_id, model->name, message});
    return make_error(std::move(message));
  };
  if (!model->is_downloaded) return fail("Model not downloaded");

  // Resolve before dropping the old engine: a missing file leaves the loaded model in place.
  auto path = resolve_model_path(*models_, model_id);
  if (!path.ok()) return fail(path.error());

  // The old engine goes before the new one is built, so two models never share memory.
  std::unique_ptr<LoadedEngine> previous;
  {
    auto slot = lock_engine();
    previous = std::move(engine_);
  }
  // Destroyed outside the lock, so that has_engine and other users of the slot do not wait while
  // the model is freed. From here on a failed build leaves no model loaded.
  previous.reset();
  // With no current model during the build, a run that returns the old engine now drops it in
  // drop_stale_engine.
  set_current_model(std::nullopt);

  // Taken before the build, so that a change while the model loads is seen at the next run.
  LoadedFrom from{model_id, path.value(), ModelFileIdentity::of(path.value()), device_index};
  // The path is moved away here, so the record above must take its copy first.
  auto built = build_loaded_engine(model_id, *model, std::move(path.value()), device_index);
  if (!built.ok()) return fail(built.error());

  // The slot was emptied above, but a run that compared model ids just before they were cleared
  // may have filled it again. Whatever lies there is moved out and destroyed after the lock is
  // released.
  std::unique_ptr<LoadedEngine> replaced;
  {
    auto slot = lock_engine();
    replaced = std::move(engine_);
    engine_ = std::move(built.value());
    // Stored under the same lock as the engine, so that a file check never compares the new engine
    // with the old file's identity.
    loaded_from_ = std::move(from);
  }
  replaced.reset();
  set_current_model(model_id);
  // Idle time restarts when the load ends. Without this, a model loaded after a long pause could
  // be unloaded at the watcher's next check.
  last_activity_.store(options_.now_ms(), std::memory_order_release);
  emit_model_state_changed(app_, {"loading_completed", model_id, model->name, std::nullopt});
  LOG_DEBUG(kTarget, "Successfully loaded transcription model: {} (took {}ms)", model_id, elapsed_ms(start));
  return {};
}

bool TranscriptionManager::loaded_model_file_changed() const {
  std::optional<LoadedFrom> from;
  {
    auto slot = lock_engine();
    // The engine has to be tested too, because unload_model leaves loaded_from_ in place.
    if (!engine_ || !loaded_from_) return false;
    from = loaded_from_;
  }
  // The file system is read after the engine lock is released, on a copy of the record, so slow
  // storage does not block the slot.
  return !(ModelFileIdentity::of(from->path) == from->identity);
}

// Waits for a running load, compares the file, and when it differs loads the same model on the
// same device index, whatever model the settings select by now. Must be called without
// loading_mutex_ held.
Status TranscriptionManager::reload_if_model_file_changed() {
  // Under the loading flag, as every load: no background load starts beside this one.
  std::unique_lock loading(loading_mutex_);
  loading_cv_.wait(loading, [this] { return !is_loading_; });
  if (!loaded_model_file_changed()) return {};
  std::optional<LoadedFrom> from;
  {
    auto slot = lock_engine();
    from = loaded_from_;
  }
  // Raised before the mutex is released, so no other load can claim the flag in between. The mutex
  // must be free before the guard ends, since clear_loading locks it and a std::mutex cannot be
  // locked twice by one thread.
  is_loading_ = true;
  loading.unlock();
  // Lowers the flag on both the success and the failure return, after load_model has finished.
  const LoadingGuard claim(shared_from_this());
  // What lies there now is what the user put there: a model copied over the old one is run, a
  // file cut short or removed is reported, never run on weights the file no longer holds.
  LOG_INFO(kTarget, "The file of model '{}' changed since it was loaded ({}); loading it again",
           from->model_id, from->path.string());
  if (auto reloaded = load_model(from->model_id, from->device_index); !reloaded.ok())
    return make_error(
        fmt::format("The model file changed on disk and could not be loaded again: {}", reloaded.error()));
  return {};
}

// Also works when the engine is out on a run: the slot is then empty, but clearing the current
// model makes drop_stale_engine destroy the engine when it comes back.
void TranscriptionManager::unload_model() {
  const auto start = std::chrono::steady_clock::now();
  LOG_DEBUG(kTarget, "Starting to unload model");
  std::unique_ptr<LoadedEngine> dropped;
  {
    auto slot = lock_engine();
    dropped = std::move(engine_);
  }
  dropped.reset();
  set_current_model(std::nullopt);
  emit_model_state_changed(app_, {"unloaded", std::nullopt, std::nullopt, std::nullopt});
  LOG_DEBUG(kTarget, "Model unloaded manually (took {}ms)", elapsed_ms(start));
}

void TranscriptionManager::maybe_unload_immediately(const std::string& reason) {
  const AppSettings settings = load_stored_settings(app_);
  if (settings.model_unload_timeout != ModelUnloadTimeout::Immediately) return;
  // Without an engine in the slot or with a preview worker there is nothing to drop, and
  // "unloaded" would be emitted for nothing.
  if (!has_engine() && engine_holder_token() == 0) return;
  LOG_INFO(kTarget, "Immediately unloading model after {}", reason);
  unload_model();
}

void TranscriptionManager::drop_stale_engine(std::unique_ptr<LoadedEngine> engine,
                                             const std::string& model_id) {
  // Read before the engine lock is taken, since the two mutexes are never held together. If the
  // run began with model "a" and the current one is now "b" or none, the engine is destroyed; if
  // it is still "a", it goes back.
  const auto current = get_current_model();
  if (!current || *current != model_id) {
    LOG_INFO(kTarget, "Model changed/unloaded during transcription; dropping stale engine (was '{}')",
             model_id);
    engine.reset();
    return;
  }
  std::unique_ptr<LoadedEngine> replaced;
  {
    auto slot = lock_engine();
    // An engine found in the slot is swapped out and destroyed at the end of the function, once
    // the lock is gone.
    replaced = std::exchange(engine_, std::move(engine));
  }
}

Result<std::string> TranscriptionManager::transcribe_samples(std::vector<float> samples) {
  return transcribe_samples(std::move(samples), {});
}

Result<std::string> TranscriptionManager::transcribe_samples(
    std::vector<float> samples, std::function<void(int64_t processed_ms, int64_t total_ms)> on_progress) {
  auto transcript = transcribe(std::move(samples), std::move(on_progress));
  // Only the text goes on from here; callers that need the cut-short warning call transcribe
  // directly.
  if (!transcript) return std::move(transcript).take_error();
  return std::move(transcript->text);
}

std::string cut_short_warning(std::string_view reason) {
  return fmt::format("The transcript may be cut short: the model stopped at its output limit ({})", reason);
}

// Blocks the calling thread for any load under way and for the whole run. The engine is moved out
// of the slot, so no lock is held while it computes, and it is handed back before the text is
// cleaned.
Result<Transcript> TranscriptionManager::transcribe(
    std::vector<float> samples, std::function<void(int64_t processed_ms, int64_t total_ms)> on_progress) {
  last_activity_.store(options_.now_ms(), std::memory_order_release);
  // Lowered first, so that a failure of the run itself, unlike one reported through the lambda
  // below, leaves it false.
  failed_on_model_load_.store(false, std::memory_order_relaxed);
  auto model_load_failure = [this](std::string message) {
    failed_on_model_load_.store(true, std::memory_order_relaxed);
    return make_error(std::move(message));
  };
  const auto start = std::chrono::steady_clock::now();
  LOG_DEBUG(kTarget, "Audio vector length: {}", samples.size());
  if (samples.empty()) {
    LOG_DEBUG(kTarget, "Empty audio vector");
    maybe_unload_immediately("empty audio");
    // Empty audio succeeds with an empty text and needs no loaded model.
    return Transcript{};
  }

  {
    // Waiting first lets a dictation that ends before its model is ready still be transcribed.
    // Both locks end with this block, because reload_if_model_file_changed locks loading_mutex_
    // again.
    std::unique_lock loading(loading_mutex_);
    loading_cv_.wait(loading, [this] { return !is_loading_; });
    auto slot = lock_engine();
    if (!engine_) return model_load_failure("Model is not loaded for transcription.");
  }
  if (auto current = reload_if_model_file_changed(); !current.ok())
    return model_load_failure(current.error());

  const AppSettings settings = load_stored_settings(app_);
  // The id can be missing if the model was unloaded since the check above; the selected model then
  // stands in for the lookups below.
  const std::string model_id = get_current_model().value_or(settings.selected_model);

  // Stays the user's raw setting when the registry does not know the model.
  std::string intent = settings.selected_language;
  if (auto info = models_->get_model_info(model_id)) {
    intent = resolve_language_intent(settings.selected_language, info->supported_languages,
                                     info->supports_language_detection);
    if (intent != settings.selected_language)
      LOG_DEBUG(kTarget, "Language intent '{}' resolved to '{}' for model '{}'", settings.selected_language,
                intent, model_id);
  }

  std::unique_ptr<LoadedEngine> engine;
  {
    auto slot = lock_engine();
    engine = std::move(engine_);
  }
  // The slot may have been emptied since the first check, for example by unload_model on another
  // thread.
  if (!engine)
    return model_load_failure(
        "Model failed to load after auto-load attempt. Please check your model settings.");

  EngineRunRequest request;
  request.intent = intent;
  request.translate_to_english = settings.translate_to_english;
  request.custom_words = settings.custom_words;
  if (auto info = models_->get_model_info(model_id)) request.registry_languages = info->supported_languages;
  request.on_progress = std::move(on_progress);
  // Both stop signals are reset before the engine sees them, so a cancel meant for an earlier run
  // does not end this one.
  run_stop_.store(false, std::memory_order_relaxed);
  request.stop = &run_stop_;
  run_terminator_.reset();
  request.terminator = &run_terminator_;

  // Exactly one of run and panic is filled: run when the engine returned, even with an error, and
  // panic when it threw. The code after the panic branch may therefore use run without testing it.
  std::optional<Result<EngineRunOutput>> run;
  std::optional<std::string> panic;
  try {
    run.emplace(engine->transcribe(samples, request));
  } catch (...) {
    panic = exception_text(std::current_exception());
  }

  if (panic) {
    LOG_ERROR(kTarget, "Transcription engine panicked: {}. Model has been unloaded.", *panic);
    set_current_model(std::nullopt);
    emit_model_state_changed(
        app_, {"unloaded", std::nullopt, std::nullopt, fmt::format("Engine panicked: {}", *panic)});
    // An engine that threw is not put back, as its state is unknown. One that returned an error is
    // kept, through the hand-back below.
    engine.reset();
    return make_error(fmt::format(
        "Transcription engine panicked: {}. The model has been unloaded and will reload on next attempt.",
        *panic));
  }

  // Read now because the next line gives the engine away.
  const EngineType type = engine->engine_type();
  drop_stale_engine(std::move(engine), model_id);
  if (!run->ok())
    return make_error(fmt::format("{} transcription failed: {}", engine_failure_label(type), run->error()));
  EngineRunOutput& output = run->value();
  // For the other engine types the language list comes from the registry; the speech library's own
  // list is left as the engine reported it.
  if (type != EngineType::SpeechLibrary) output.model_languages = request.registry_languages;

  OutputLanguageEvidence evidence = derive_output_language_evidence(
      settings.selected_language, output.handed_language, output.model_languages, output.translated);
  // The engine's reported language is used only when nothing stronger was derived. With unknown
  // evidence, a report of "de" counts as detected German, while an empty report or "auto" names no
  // language and changes nothing.
  if (evidence.kind == OutputLanguageEvidence::Kind::Unknown && output.reported_language &&
      !output.reported_language->empty() && *output.reported_language != "auto")
    evidence = OutputLanguageEvidence::model_detected(*output.reported_language);
  LOG_DEBUG(kTarget, "Output language evidence: {}", evidence_debug_text(evidence));

  std::string text = text::clean_transcript_text(std::move(output.text), settings, output.is_whisper,
                                                 evidence, output.model_languages);

  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At 16000 samples a second, 48000 samples are 3 s of audio; finished in 1.5 s, that logs as
  // 2.00x real-time. The elapsed time includes waiting for a load and cleaning the text.
  const double audio_secs = static_cast<double>(samples.size()) / 16000.0;
  const double speed = elapsed > 0 ? audio_secs / elapsed : 0.0;
  LOG_INFO(kTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}",
           elapsed > 0 ? elapsed : 0.0, audio_secs, speed,
           settings.translate_to_english ? " (translated)" : "");
  if (text.empty()) {
    LOG_INFO(kTarget, "Transcription result is empty");
  } else {
    LOG_INFO(kTarget, "Transcription result: {}", "[REDACTED]");
  }
  Transcript transcript{std::move(text), std::nullopt};
  if (output.cut_short) {
    transcript.cut_warning = cut_short_warning(*output.cut_short);
    LOG_WARN(kTarget, "{}", *transcript.cut_warning);
  }
  // Comes after the hand-back, so the engine is in the slot again and can be dropped.
  maybe_unload_immediately("transcription");
  return transcript;
}

// The loading mutex is held across all the checks, so two calls at once start one load. A
// requested reload skips the checks for an engine already present.
void TranscriptionManager::initiate_model_load() {
  std::lock_guard loading(loading_mutex_);
  if (is_loading_) return;
  const bool reload = reload_requested_.load(std::memory_order_acquire);
  if (!reload) {
    if (has_engine()) return;
    if (engine_holder_token() != 0) return;
  }
  // Raised on the caller's thread, before the load's own thread exists, so a transcribe call that
  // follows at once waits for the load instead of finding an empty slot.
  is_loading_ = true;
  // Counted by the handle: the load reads the settings and sends its events through it, and a
  // handle that ends first waits for the load instead of leaving it a dangling reference.
  app_.spawn_detached([self = shared_from_this(), reload] { self->background_model_load(reload); });
}

void TranscriptionManager::background_model_load(bool reload) {
  // Lowered before the settings are read, so a request that arrives during the load stays up and
  // makes the next start reload again.
  if (reload) reload_requested_.store(false, std::memory_order_release);
  const AppSettings settings = load_stored_settings(app_);
  if (auto loaded = load_model(settings.selected_model, std::nullopt); !loaded.ok())
    LOG_ERROR(kTarget, "Failed to load model: {}", loaded.error());
  // Reached after a failed load too; waiting transcribe calls then wake, and report the missing
  // model if the slot is empty.
  clear_loading();
}

void TranscriptionManager::idle_watcher_loop() {
  LOG_DEBUG(kTarget, "Idle watcher thread started");
  while (true) {
    {
      std::unique_lock lock(watcher_mutex_);
      // Returns early only on shutdown; otherwise a full period passes between checks. The lock
      // ends before idle_check, so stop_idle_watcher can raise the flag during a check, and its
      // join waits for that check to finish.
      watcher_cv_.wait_for(lock, options_.idle_check_period, [this] { return shutdown_requested_; });
      if (shutdown_requested_) break;
    }
    idle_check();
  }
  LOG_DEBUG(kTarget, "Idle watcher thread shutting down gracefully");
}

bool TranscriptionManager::recording_in_progress() const {
  if (options_.is_recording) return options_.is_recording();
  // Looked up on every check: the recording manager is built after this manager at start-up.
  auto audio = app_.try_state<AudioRecordingManager>();
  return audio && audio->is_recording();
}

// Runs on the watcher thread. Recording is looked at before the limit, so a long recording keeps
// moving the last activity forward and idle time starts only after it ends.
void TranscriptionManager::idle_check() {
  auto settings = try_load_stored_settings(app_);
  // Settings that cannot be read skip this check, leaving the model loaded until a later one
  // succeeds.
  if (!settings.ok()) return;
  const ModelUnloadTimeout timeout = settings.value().model_unload_timeout;
  if (timeout == ModelUnloadTimeout::Immediately) return;
  if (recording_in_progress()) {
    last_activity_.store(options_.now_ms(), std::memory_order_release);
    return;
  }
  const auto limit = idle_limit_secs(timeout);
  if (!limit) return;
  const uint64_t now = options_.now_ms();
  const uint64_t last = last_activity_.load(std::memory_order_acquire);
  // The wall clock can be set back, or another thread may record activity after now was read; the
  // subtraction would then wrap to a huge idle time, so it counts as 0.
  const uint64_t idle = now > last ? now - last : 0;
  // The limit is in seconds and the idle time in milliseconds. With a limit of 120, an idle time
  // of 120000 ms still keeps the model and 120001 ms unloads it.
  if (idle <= *limit * 1000) return;
  // Without this, each check after the limit would emit "unloaded" again.
  if (!has_engine() && engine_holder_token() == 0) return;

  const auto start = std::chrono::steady_clock::now();
  LOG_INFO(kTarget, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit);
  unload_model();
  LOG_INFO(kTarget, "Model unloaded due to inactivity (took {}ms)", elapsed_ms(start));
}

}  // namespace parlen
