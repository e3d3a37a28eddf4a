#include "src/transcription_coordinator/transcription_coordinator.h"

#include <fmt/format.h>

#include "src/settings/enum_names.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::transcription_coordinator";
}  // namespace

std::string describe(const CoordinatorInput& input) {
  switch (input.kind) {
    case CoordinatorInput::Kind::Input:
      return fmt::format(
          "input binding={} hotkey={} pressed={} activation={} hold_threshold_ms={} debounce_exempt={}",
          input.binding_id, input.hotkey, input.pressed, stored_name(input.activation),
          input.hold_threshold.count(), input.debounce_exempt);
    case CoordinatorInput::Kind::Cancel:
      return fmt::format("cancel recording_was_active={}", input.recording_was_active);
    case CoordinatorInput::Kind::ProcessingFinished:
      return "processing finished";
  }
  return "unknown";
}

bool CoordinatorChannel::send(CoordinatorInput input) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(input));
  }
  ready_.notify_one();
  return true;
}

std::optional<CoordinatorInput> CoordinatorChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  CoordinatorInput input = std::move(queue_.front());
  queue_.pop_front();
  return input;
}

void CoordinatorChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void send_to_coordinator(const TranscriptionCoordinator& coordinator, std::string_view binding_id,
                         std::string_view hotkey, bool pressed, ShortcutActivation activation,
                         std::chrono::milliseconds hold_threshold, bool debounce_exempt) {
  CoordinatorInput input;
  input.binding_id = binding_id;
  input.hotkey = hotkey;
  input.pressed = pressed;
  input.activation = activation;
  input.hold_threshold = hold_threshold;
  input.debounce_exempt = debounce_exempt;
  if (!coordinator.send(std::move(input))) LOG_WARN(kTarget, "Transcription coordinator channel closed");
}

void coordinator_loop(std::shared_ptr<AppHandle> /*app*/, std::shared_ptr<CoordinatorChannel> channel) {
  while (auto input = channel->receive()) LOG_INFO(kTarget, "Coordinator received {}", describe(*input));
}

}  // namespace parlen
