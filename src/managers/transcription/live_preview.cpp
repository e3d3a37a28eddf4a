// The live preview of a streaming speech-library model: start, the worker that owns the
// stream for one dictation, the end with or without a result.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "src/managers/transcription/log_target.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/settings_store.h"
#include "src/speech_binding/transcribe_binding.h"
#include "src/utils/duration_text.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = kTranscriptionLogTarget;
using Clock = std::chrono::steady_clock;

// The worker's counters, for its performance and final lines.
struct PreviewStats {
  Clock::duration compute{0};
  uint64_t frames = 0;
  uint64_t updates = 0;
  uint64_t samples = 0;
  int64_t audio_ms = 0;
  int64_t processed_ms = 0;
  int64_t lag_ms = 0;
  int32_t revision = 0;

  // Replaces the earlier values instead of adding to them, so the log lines show the last update
  // that succeeded.
  void take(const StreamUpdate& update) {
    revision = update.revision;
    audio_ms = update.audio_ms;
    processed_ms = update.processed_ms;
    lag_ms = update.lag_ms;
  }
  // At 16 kHz, 80000 samples are 5.0 seconds.
  double streamed_secs() const { return static_cast<double>(samples) / 16000.0; }
  double compute_secs() const { return std::chrono::duration<double>(compute).count(); }
  // Ten seconds of audio computed in two give 5.0; before any compute time is recorded the result
  // is 0, which avoids a division by zero.
  double speed() const { return compute_secs() > 0 ? streamed_secs() / compute_secs() : 0.0; }
};

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(fmt::format("\"{}\"", item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Chunks until the channel closes or another message comes; Finish gets an empty reply.
void drain(audio::Receiver<StreamChunkMessage>& chunks) {
  while (auto message = chunks.recv()) {
    if (message->kind == StreamChunkMessage::Kind::Chunk) continue;
    // Wakes finish_live_stream with the answer that means batch transcription, instead of letting
    // it wait until its bound runs out.
    if (message->kind == StreamChunkMessage::Kind::Finish) message->reply.send(std::nullopt);
    return;
  }
}

}  // namespace

// Both the slot's callback and live_sender_ hold the shared sender, so both are cleared under the
// lock. The exchange leaves nulls behind: when finish and cancel both come, only the first gets
// the sender.
TranscriptionManager::PreviewLink TranscriptionManager::take_preview_link() {
  stream_slot_->active.store(false);
  std::lock_guard lock(stream_slot_->mutex);
  stream_slot_->sender = nullptr;
  return {std::exchange(live_sender_, nullptr), std::exchange(live_cancelled_, nullptr)};
}

std::shared_ptr<TranscriptionManager::ChunkSender> TranscriptionManager::take_stream_sender() {
  return take_preview_link().sender;
}

void TranscriptionManager::start_stream() {
  if (stream_slot_->active.load() || active_stream_token_.load() != 0) {
    LOG_WARN(kTarget, "start_stream called while a stream worker is already active");
    return;
  }
  // Zero in active_stream_token_ means that no worker exists, so a worker's token has to be
  // non-zero.
  const uint64_t token = stream_generation_.fetch_add(1);
  uint64_t expected = 0;
  // Two threads can both pass the check above; the exchange from 0 lets one of them continue.
  if (!active_stream_token_.compare_exchange_strong(expected, token)) {
    LOG_WARN(kTarget, "start_stream lost a race with another stream worker");
    return;
  }
  auto [sender, receiver] = audio::make_channel<StreamChunkMessage>();
  auto shared = std::make_shared<ChunkSender>(std::move(sender));
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(stream_slot_->mutex);
    live_sender_ = shared;
    live_cancelled_ = cancelled;
    // The callback owns a share of the sender, so the channel cannot close while the callback
    // remains in the slot.
    stream_slot_->sender = [shared](std::vector<float> samples) {
      shared->send(StreamChunkMessage::chunk(std::move(samples)));
    };
  }
  // Raised after the sender is in place, so that a thread which sees the flag also finds somewhere
  // to send its samples.
  stream_slot_->active.store(true);
  // This flag stands for a begun library stream, not for a running worker; the worker raises it
  // after stream_begin succeeds.
  stream_active_.store(false);
  // Counted by the handle like every job that reaches it: a handle that ends first waits for
  // the worker instead of leaving it a dangling reference.
  app_.spawn_detached(
      [self = shared_from_this(),
       chunks = std::make_shared<audio::Receiver<StreamChunkMessage>>(std::move(receiver)), token,
       cancelled]() mutable { self->live_preview_worker(std::move(*chunks), token, std::move(cancelled)); });
}

void TranscriptionManager::cancel_stream() {
  PreviewLink link = take_preview_link();
  // Raised before the Cancel message goes out: the worker then drops the chunks queued ahead of
  // it instead of feeding them, so a cancelled preview neither keeps the engine from the next
  // dictation nor sends its text to the next dictation's overlay.
  if (link.cancelled) link.cancelled->store(true, std::memory_order_release);
  // The flag alone only makes the worker skip chunks. This message ends its loop and resets the
  // stream.
  if (link.sender) link.sender->send(StreamChunkMessage::cancel());
  stream_active_.store(false, std::memory_order_release);
}

// There are three outcomes: no value means there is no live result and batch transcription should
// take over, a successful Result carries the text, and a failed Result means the bound ran out.
std::optional<Result<LiveStreamResult>> TranscriptionManager::finish_live_stream(
    std::chrono::milliseconds bound) {
  // Taking the sender also empties the slot, so new chunks stop arriving through it, and a second
  // call finds nothing and returns no value.
  auto sender = take_stream_sender();
  if (!sender) return std::nullopt;
  auto [reply_sender, reply] = audio::make_channel<LiveStreamReply>();
  if (!sender->send(StreamChunkMessage::finish(std::move(reply_sender)))) return std::nullopt;
  // Dropping our handle closes the chunk channel from this side once the worker has read Finish.
  sender.reset();
  std::optional<LiveStreamReply> answer;
  switch (reply.recv_until(Clock::now() + bound, answer)) {
    // The outer optional tells whether a message was received, the inner one whether it holds a
    // live result.
    case audio::RecvStatus::Value:
      if (answer && *answer) return Result<LiveStreamResult>(std::move(**answer));
      return std::nullopt;
    // The worker let go of the reply channel without answering, as it does when finalize fails.
    case audio::RecvStatus::Closed:
      return std::nullopt;
    case audio::RecvStatus::Timeout:
      break;
  }
  // The timeout does not stop the worker, which keeps the engine until its own finalize returns.
  stream_active_.store(false);
  return Result<LiveStreamResult>(make_error(
      fmt::format("Timed out waiting {} for live transcription to finalize", debug_duration(bound))));
}

// The worker waits for a load in progress, claims the engine, feeds the stream and hands the
// engine back. The early exits drain the channel, so that a Finish already queued still gets its
// empty reply.
void TranscriptionManager::live_preview_worker(audio::Receiver<StreamChunkMessage> chunks, uint64_t token,
                                               std::shared_ptr<const std::atomic<bool>> cancelled) {
  // Runs on every way out, also when the worker throws, so later previews can start.
  struct ExitGuard {
    TranscriptionManager& manager;
    uint64_t token;
    // Each release applies only while the value is still this worker's token, so a later worker's
    // claim is left alone. A failed exchange overwrites its expected value, hence a fresh copy for
    // each. active_stream_token_ goes last because its return to 0 is what admits the next
    // start_stream.
    ~ExitGuard() {
      if (manager.active_stream_token_.load() == token) manager.stream_active_.store(false);
      uint64_t held = token;
      manager.engine_holder_token_.compare_exchange_strong(held, 0);
      uint64_t active = token;
      manager.active_stream_token_.compare_exchange_strong(active, 0);
    }
  } exit_guard{*this, token};
  // Once the slot is empty, finish_live_stream finds no sender and returns at once, and drain ends
  // when the channel closes.
  auto clear_slot = [this] { (void)take_stream_sender(); };

  {
    // A preview may start while its model is still loading; the recorder's chunks queue in the
    // channel meanwhile.
    std::unique_lock loading(loading_mutex_);
    loading_cv_.wait(loading, [this] { return !is_loading_; });
  }
  // Read after the wait, so that the id belongs to the model that has just finished loading.
  const std::string model_id = get_current_model().value_or("");
  // The model is loaded again when this dictation ends, from what its file holds now.
  if (loaded_model_file_changed()) {
    LOG_INFO(
        kTarget,
        "Live preview: the file of model '{}' changed since it was loaded; this dictation is transcribed "
        "when it ends",
        model_id);
    clear_slot();
    return drain(chunks);
  }

  uint64_t free_holder = 0;
  // Claimed before engine_ is emptied, so that the engine has a recorded holder for the whole time
  // it is out of its slot.
  if (!engine_holder_token_.compare_exchange_strong(free_holder, token)) {
    LOG_WARN(kTarget, "Live preview: another worker already holds the transcription engine");
    clear_slot();
    return drain(chunks);
  }
  std::unique_ptr<LoadedEngine> engine;
  {
    // The lock covers only the move. From here the worker owns the engine, and feeding runs
    // without the lock.
    auto slot = lock_engine();
    engine = std::move(engine_);
  }
  if (!engine) {
    LOG_INFO(kTarget,
             "Live preview: model '{}' was unloaded before streaming could begin; falling back to batch "
             "transcription",
             model_id);
    // Released before draining and not left to the exit guard, since this worker has no engine to
    // hold.
    uint64_t held = token;
    engine_holder_token_.compare_exchange_strong(held, 0);
    // The engine lock is not held while draining: loads, status commands and the idle watcher
    // must not wait for the rest of the recording.
    clear_slot();
    return drain(chunks);
  }
  // Moves the engine away, so the session and model obtained from it must not be used after this
  // call.
  auto give_back = [&] { drop_stale_engine(std::move(engine), model_id); };

  TranscribeSession* session = engine->stream_session();
  if (!session) {
    LOG_INFO(kTarget,
             "Live preview: model '{}' is not a speech-library model; streaming is unavailable, using "
             "batch transcription",
             model_id);
    give_back();
    clear_slot();
    return drain(chunks);
  }
  const TranscribeModel& model = session->model();
  const ModelCapabilities caps = model.capabilities();
  if (log::enabled(log::Level::Info, kTarget))
    LOG_INFO(kTarget,
             "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} "
             "languages={}",
             model_id, model.arch_name(), model.variant_name(), caps.streaming, caps.translate,
             quoted_list(caps.languages));
  if (!caps.streaming) {
    give_back();
    clear_slot();
    return drain(chunks);
  }

  const AppSettings settings = load_stored_settings(app_);
  // The intent is fitted to the registry record's languages, or stays the raw choice when there is
  // no record. The code below is then checked against the languages the loaded model itself
  // reports.
  std::string intent = settings.selected_language;
  if (auto info = models_->get_model_info(model_id))
    intent = resolve_language_intent(settings.selected_language, info->supported_languages,
                                     info->supports_language_detection);
  const LanguageCode code =
      resolve_language_code(settings.translate_to_english, intent, caps.languages, caps.translate);
  const bool translated = code.target_language == std::optional<std::string>("en");
  // This can still be Unknown, for example when a model with several languages is left to detect;
  // the Finish branch then tries to refine it.
  OutputLanguageEvidence evidence =
      derive_output_language_evidence(settings.selected_language, code.language, caps.languages, translated);

  RunOptions options;
  options.language = code.language;
  options.target_language = code.target_language;
  options.task = code.translate ? TRANSCRIBE_TASK_TRANSLATE : TRANSCRIBE_TASK_TRANSCRIBE;
  options.timestamps = 1;
  const std::string backend = model.backend_name();

  // The cancel may have come during the wait for loading or the setup above. The Cancel message is
  // still on its way, and drain ends on it.
  if (cancelled->load(std::memory_order_acquire)) {
    LOG_DEBUG(kTarget, "Live preview cancelled before its stream began");
    give_back();
    return drain(chunks);
  }
  auto begun = session->stream_begin(options);
  if (!begun.ok()) {
    LOG_ERROR(kTarget, "Failed to begin stream: {}", begun.error().to_string());
    give_back();
    // The slot was not emptied here, so drain discards chunks as they come until Finish gets the
    // empty reply, Cancel arrives or the channel closes.
    return drain(chunks);
  }
  std::unique_ptr<TranscribeStream> stream = std::move(begun).value();
  stream_active_.store(true);
  last_activity_.store(options_.now_ms(), std::memory_order_release);
  LOG_INFO(kTarget, "Live streaming transcription started (model '{}', backend '{}')", model_id, backend);

  PreviewStats stats;
  uint64_t dropped = 0;
  auto perf_clock = Clock::now();
  // Kept outside the loop because the answer goes out only after the engine has been given back.
  std::optional<audio::Sender<LiveStreamReply>> reply;
  std::optional<LiveStreamResult> result;
  while (auto message = chunks.recv()) {
    if (message->kind == StreamChunkMessage::Kind::Chunk) {
      // Skips instead of leaving the loop, because the Cancel message behind these chunks does the
      // reset. With 40 chunks fed and 6 still queued, the log reports 40 and 6.
      if (cancelled->load(std::memory_order_acquire)) {
        ++dropped;
        continue;
      }
      const StreamChunkMessage* chunk = &*message;
      last_activity_.store(options_.now_ms(), std::memory_order_release);
      // Counted before the feed, so a chunk whose feed fails is included in the frames and the
      // streamed seconds.
      ++stats.frames;
      stats.samples += chunk->samples.size();
      const auto fed_at = Clock::now();
      auto fed = stream->feed(chunk->samples);
      stats.compute += Clock::now() - fed_at;
      // A failed feed does not end the preview: the next chunk is tried on the same stream.
      if (!fed.ok()) {
        LOG_WARN(kTarget, "stream feed failed: {}", fed.error().to_string());
        continue;
      }
      stats.take(fed.value());
      // A cancel that came during the feed: its text belongs to no dictation any more.
      if ((fed.value().committed_changed || fed.value().pending_changed) &&
          !cancelled->load(std::memory_order_acquire)) {
        const StreamText text = stream->text();
        ++stats.updates;
        EventPayload payload;
        payload["committed"] = text.committed;
        payload["tentative"] = text.pending;
        (void)app_.emit("stream-text-event", payload);
      }
      // Checked only after a successful feed, so no line appears while no audio arrives. The
      // counters run from the start of the stream and are not reset with the clock.
      if (Clock::now() - perf_clock >= std::chrono::seconds(5)) {
        LOG_DEBUG(
            kTarget,
            "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
            "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
            "updates emitted",
            stats.streamed_secs(), stats.compute_secs(), stats.speed(), stats.audio_ms / 1000.0,
            stats.processed_ms / 1000.0, stats.lag_ms, stats.revision, stats.frames, stats.updates);
        perf_clock = Clock::now();
      }
    } else if (message->kind == StreamChunkMessage::Kind::Finish) {
      // Moved out because the message ends with this pass of the loop, while the reply is needed
      // after it.
      reply = std::move(message->reply);
      const auto finalize_at = Clock::now();
      auto finalized = stream->finalize();
      stats.compute += Clock::now() - finalize_at;
      // Stays 0 when finalize fails, since the summary line below is logged in both cases.
      size_t chars = 0;
      if (finalized.ok()) {
        stats.take(finalized.value());
        // As for a batch run: with nothing else to go by, the language the model heard decides.
        if (evidence.kind == OutputLanguageEvidence::Kind::Unknown) {
          // Read after finalize and before the engine is given back, because the session belongs
          // to that engine.
          const RunResult run = RunResult::collect(session->raw());
          if (run.language && !run.language->empty() && *run.language != "auto")
            evidence = OutputLanguageEvidence::model_detected(*run.language);
        }
        const StreamText text = stream->text();
        chars = text.text.size();
        result = LiveStreamResult{evidence, text.text, caps.languages};
      } else {
        LOG_ERROR(kTarget, "stream finalize failed: {}; falling back to batch transcription",
                  finalized.error().to_string());
      }
      LOG_INFO(
          kTarget,
          "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
          "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
          "updates emitted, {} chars",
          stats.compute_secs(), stats.streamed_secs(), stats.speed(), stats.audio_ms / 1000.0,
          stats.processed_ms / 1000.0, stats.lag_ms, stats.revision, stats.frames, stats.updates, chars);
      break;
    } else {
      // A cancelled preview sets neither reply nor result, so nothing is sent at the end.
      stream->reset();
      LOG_DEBUG(kTarget, "Live preview cancelled after {} frames fed; {} queued chunks dropped", stats.frames,
                dropped);
      break;
    }
  }
  // The stream was begun on the engine's session, so it has to be destroyed before the engine is
  // handed back.
  stream.reset();
  give_back();
  // Sent after the engine is returned, so that whoever receives the text does not find this worker
  // still using it. Without a result the reply is dropped unsent, and finish_live_stream sees a
  // closed channel.
  if (reply && result) reply->send(std::move(result));
}

}  // namespace parlen
