#pragma once
// Playing one feedback sound to the end on an output device, at a volume.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/audio/audio_host.h"

namespace parlen::audio_feedback {

// Interleaved float samples decoded from a file.
struct DecodedSound {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;
};

// Decodes any format libsndfile recognises from the content.
Result<DecodedSound> decode_sound_file(const std::filesystem::path& path);

// Converts a sound to a stream's rate and channel count (a mono sound goes to every channel;
// otherwise channels are averaged to mono first when the counts differ) and applies the gain.
Result<std::vector<float>> prepare_for_output(const DecodedSound& sound, uint32_t rate, uint16_t channels,
                                              float volume);

// The device for a configured output name: none or exactly "Default" is the system default;
// another name is looked up among the output devices and, when absent, warned about and
// replaced by the default.
Result<platform::audio::DeviceHandle> choose_output_device(platform::audio::AudioHost& host,
                                                           const std::optional<std::string>& selected);

// Plays the file and returns when it has played or failed.
Status play_sound(platform::audio::AudioHost& host, const std::filesystem::path& path,
                  const std::optional<std::string>& selected_output_device, float volume);

}  // namespace parlen::audio_feedback
