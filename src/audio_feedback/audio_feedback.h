#pragma once
// Feedback sounds of the application: which file a theme plays, playing it on the output
// device of the settings at their volume, and telling the overlay that audio flows.

#include <filesystem>
#include <optional>

#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

// "custom_start.wav"/"custom_stop.wav" in the application data folder for the custom
// theme (not checked for existence); otherwise the bundled "resources/<theme>_start.wav"
// or "_stop.wav". None when the folder cannot be resolved.
std::optional<std::filesystem::path> resolve_sound_path(AppHandle& app, SoundTheme theme, bool stop);

// Plays the file to the end on the configured output device at the configured volume;
// a failure is logged ("Failed to play sound '{}': {}") and not passed on.
void play_sound_file(AppHandle& app, const std::filesystem::path& path);

// Tells the recording overlay that the microphone delivers audio (on the main thread).
void emit_recording_ready(AppHandle& app);

}  // namespace parlen
