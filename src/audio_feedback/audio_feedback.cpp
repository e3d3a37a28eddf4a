/*
 * Turns a sound theme into a file path and plays files with the stored output device and volume.
 * resolve_sound_path only builds the path, while play_sound_file accepts any path and reads the
 * settings anew on each call, so a change applies from the next sound. Playback blocks the calling
 * thread.
 */
#include "src/audio_feedback/audio_feedback.h"

#include "src/audio_feedback/sound_player.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib::audio_feedback";

const char* theme_name(SoundTheme theme) {
  switch (theme) {
    case SoundTheme::Marimba:
      return "marimba";
    case SoundTheme::Pop:
      return "pop";
    case SoundTheme::Custom:
      return "custom";
  }
  return "marimba";
}
}  // namespace

std::optional<std::filesystem::path> resolve_sound_path(AppHandle& app, SoundTheme theme, bool stop) {
  const char* which = stop ? "stop" : "start";
  if (theme == SoundTheme::Custom) {
    auto dir = app.app_data_dir();
    if (!dir.ok()) return std::nullopt;
    // With stop true this gives custom_stop.wav in the data folder; Pop with stop false gives
    // resources/pop_start.wav below.
    return *dir / (std::string("custom_") + which + ".wav");
  }
  auto path = app.resolve_resource(std::string("resources/") + theme_name(theme) + "_" + which + ".wav");
  if (path.empty()) return std::nullopt;
  return path;
}

void play_sound_file(AppHandle& app, const std::filesystem::path& path) {
  const AppSettings settings = load_stored_settings(app);
  // A missing audio host becomes an error status, so it ends in the same log line as a failed
  // playback.
  auto host = app.try_state<platform::audio::AudioHost>();
  Status played = host ? audio_feedback::play_sound(*host, path, settings.selected_output_device,
                                                    settings.audio_feedback_volume)
                       : Status(make_error("no audio device layer is available"));
  if (!played.ok()) LOG_ERROR(kTarget, "Failed to play sound '{}': {}", path.string(), played.error());
}

void emit_recording_ready(AppHandle& app) {
  (void)app.emit_to(kRecordingOverlayLabel, "recording-ready", nullptr);
}

}  // namespace parlen
