/*
 * Plays a sound file through an output stream in one blocking pass: choose the device, open its
 * stream, decode the file, fit the samples to the stream's rate and channels, then write and
 * drain. Samples are interleaved floats throughout, so a buffer holds frames times channels
 * values. Each step hands its error to the caller, and the first failure ends the playback.
 */
#include "src/audio_feedback/sound_player.h"

#include <sndfile.h>
#include <soxr.h>

#include <cmath>

#include "src/utils/log.h"

namespace parlen::audio_feedback {

namespace {
constexpr const char* kTarget = "parlen_app_lib::audio_feedback";
}

Result<DecodedSound> decode_sound_file(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // No handle exists after a failed open, so the error text is asked for with null.
  if (!file) return make_error(sf_strerror(nullptr));
  DecodedSound sound;
  sound.sample_rate = static_cast<uint32_t>(info.samplerate);
  sound.channels = static_cast<uint16_t>(info.channels);
  sound.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t read = sf_readf_float(file, sound.samples.data(), info.frames);
  // The buffer was sized from the header's frame count; a shorter read is trimmed here so that no
  // silent tail is played.
  sound.samples.resize(static_cast<size_t>(read) * static_cast<size_t>(info.channels));
  sf_close(file);
  // prepare_for_output divides by both values, so a sound with either at zero must not leave this
  // function.
  if (sound.sample_rate == 0 || sound.channels == 0)
    return make_error("sound file has no audio: " + path.string());
  return sound;
}

Result<std::vector<float>> prepare_for_output(const DecodedSound& sound, uint32_t rate, uint16_t channels,
                                              float volume) {
  if (rate == 0 || channels == 0) return make_error("invalid output format");
  // Channel layout first, at the sound's own rate: one channel (or the source channels
  // when they already match).
  const size_t frames = sound.samples.size() / sound.channels;
  // Stereo to stereo keeps 2 channels; mono to stereo, or 6 channels to stereo, goes through 1.
  const uint16_t work_channels = sound.channels == channels ? channels : 1;
  std::vector<float> shaped;
  if (work_channels == sound.channels) {
    shaped = sound.samples;
  } else {
    shaped.resize(frames);
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (size_t c = 0; c < sound.channels; ++c) sum += sound.samples[f * sound.channels + c];
      // Averaging instead of summing keeps the mix within the range of its source channels.
      shaped[f] = sum / static_cast<float>(sound.channels);
    }
  }
  std::vector<float> resampled;
  if (sound.sample_rate == rate) {
    resampled = std::move(shaped);
  } else {
    // Room for the converted length plus 16 spare frames: 44100 frames going from 44100 to 48000
    // Hz get 48016. The count actually produced comes back in done and trims the buffer
    // afterwards.
    const size_t out_frames = static_cast<size_t>(std::ceil(double(frames) * rate / sound.sample_rate)) + 16;
    resampled.resize(out_frames * work_channels);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (soxr_error_t err = soxr_oneshot(sound.sample_rate, rate, work_channels, shaped.data(), frames,
                                        nullptr, resampled.data(), out_frames, &done, &io, &quality, nullptr))
      return make_error(std::string("cannot resample the sound: ") + err);
    resampled.resize(done * work_channels);
  }
  std::vector<float> out;
  const size_t out_frames = resampled.size() / work_channels;
  out.resize(out_frames * channels);
  // Volume is applied while spreading to the output layout: a mono buffer repeats its one sample
  // in every channel, and otherwise channel c is copied to channel c.
  for (size_t f = 0; f < out_frames; ++f)
    for (size_t c = 0; c < channels; ++c)
      out[f * channels + c] = volume * resampled[f * work_channels + (work_channels == 1 ? 0 : c)];
  return out;
}

Result<platform::audio::DeviceHandle> choose_output_device(platform::audio::AudioHost& host,
                                                           const std::optional<std::string>& selected) {
  if (!selected || *selected == "Default") {
    LOG_DEBUG(kTarget, "Using default device");
    return host.default_output_device();
  }
  auto devices = host.devices();
  if (!devices.ok()) return std::move(devices).take_error();
  for (const auto& device : *devices) {
    auto output = host.supports_output(device);
    // A device that cannot play, or whose check fails, is passed over, so an input device of the
    // same name is not chosen.
    if (!output.ok() || !*output) continue;
    auto name = host.device_name(device);
    if (!name.ok()) return std::move(name).take_error();
    if (*name == *selected) return device;
  }
  // A selected device that is no longer present does not fail the playback.
  LOG_WARN(kTarget, "Device '{}' not found, using default device", *selected);
  return host.default_output_device();
}

Status play_sound(platform::audio::AudioHost& host, const std::filesystem::path& path,
                  const std::optional<std::string>& selected_output_device, float volume) {
  auto device = choose_output_device(host, selected_output_device);
  if (!device.ok()) return std::move(device).take_error();
  auto stream = host.open_output_stream(*device);
  if (!stream.ok()) return std::move(stream).take_error();
  auto sound = decode_sound_file(path);
  if (!sound.ok()) return std::move(sound).take_error();
  // The stream had to be opened before this step, since its actual rate and channel count decide
  // the conversion.
  auto samples = prepare_for_output(*sound, (*stream)->sample_rate(), (*stream)->channels(), volume);
  if (!samples.ok()) return std::move(samples).take_error();
  if (auto st = (*stream)->write(*samples); !st.ok()) return st;
  // Waits for the written samples to play out before the local stream goes out of scope.
  return (*stream)->drain();
}

}  // namespace parlen::audio_feedback
