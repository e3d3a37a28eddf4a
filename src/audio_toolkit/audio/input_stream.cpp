#include "src/audio_toolkit/audio/input_stream.h"

#include <chrono>
#include <stdexcept>

#include "src/audio_toolkit/audio/time_format.h"
#include "src/utils/log.h"

namespace parlen::audio {

namespace {
constexpr const char* kTarget = "parlen_app_lib::audio_toolkit::audio::recorder";

using platform::audio::InputConfig;
using platform::audio::SampleFormat;

int format_score(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I16:
      return 3;
    case SampleFormat::I32:
      return 2;
    default:
      return 1;
  }
}

std::string debug_name(const Result<std::string>& name) {
  if (name.ok()) return fmt::format("Ok(\"{}\")", *name);
  return fmt::format("Err({})", name.error());
}
}  // namespace

Result<InputConfig> choose_input_config(platform::audio::AudioHost& host,
                                        const platform::audio::DeviceHandle& device) {
  auto fallback = host.default_input_config(device);
  if (!fallback.ok()) return fallback;
  const InputConfig& def = *fallback;
  auto ranges = host.supported_input_configs(device);
  if (!ranges.ok()) {
    LOG_WARN(kTarget, "Could not enumerate input configs ({}), using device default", ranges.error());
    return fallback;
  }
  const platform::audio::InputConfigRange* best = nullptr;
  for (const auto& range : *ranges) {
    if (range.min_sample_rate > def.sample_rate || def.sample_rate > range.max_sample_rate) continue;
    if (!best || format_score(range.format) > format_score(best->format)) best = &range;
  }
  if (!best) {
    LOG_WARN(kTarget, "No supported config matched device default rate {}, using default config",
             def.sample_rate);
    return fallback;
  }
  return InputConfig{def.sample_rate, best->channels, best->format, best->buffer_size};
}

Result<OpenedInputStream> open_input_stream(platform::audio::AudioHost& host,
                                            const platform::audio::DeviceHandle& device,
                                            InputConfigCache& cache, std::optional<size_t> selected_channel,
                                            std::shared_ptr<CaptureControl> control,
                                            std::shared_ptr<std::atomic<bool>> stream_failed) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto looked_up = host.device_name(device);
  const std::string name = looked_up.ok() ? *looked_up : std::string();

  std::optional<InputConfig> config;
  bool cached = false;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.device_name && !name.empty() && *cache.device_name == name && cache.config) {
      config = cache.config;
      cached = true;
    }
  }
  if (!config) {
    auto chosen = choose_input_config(host, device);
    if (!chosen.ok()) return make_error("Failed to fetch preferred config: " + chosen.error());
    config = *chosen;
  }
  const auto fetched = Clock::now();

  LOG_INFO(kTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}",
           debug_name(host.device_name(device)), config->sample_rate, config->channels,
           platform::audio::sample_format_name(config->format));

  const size_t n = config->channels;
  std::optional<size_t> channel;
  if (selected_channel && *selected_channel < n) {
    LOG_INFO(kTarget, "Using selected input channel: {}", *selected_channel + 1);
    channel = selected_channel;
  } else if (selected_channel) {
    LOG_WARN(
        kTarget,
        "Selected input channel {} is out of range for a {}-channel device; averaging all channels instead",
        *selected_channel + 1, n);
  } else {
    LOG_INFO(kTarget, "Averaging all {} input channels", n);
  }

  switch (config->format) {
    case SampleFormat::I8:
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U8:
    case SampleFormat::F32:
      break;
    default:
      return make_error(
          fmt::format("Unsupported sample format: {}", platform::audio::sample_format_name(config->format)));
  }

  const size_t capacity = 2 * static_cast<size_t>(config->sample_rate);
  auto ring = std::make_shared<CaptureRing>(capacity);
  // Touch every slot once so the first real-time writes do not fault memory in.
  if (ring->free_slots() != capacity)
    throw std::logic_error("new audio ring has its full capacity available");
  ring->push_with(capacity, [](size_t) { return 0.0f; });
  if (ring->available() != capacity) throw std::logic_error("pre-filled audio ring is readable");
  ring->release(capacity);

  CaptureTarget target{ring, std::move(control), config->channels, channel};
  auto on_data = make_capture_callback(config->format, std::move(target));
  auto on_error = [stream_failed](std::string_view) {
    stream_failed->store(true, std::memory_order_release);
  };
  auto built = host.build_input_stream(device, *config, std::move(*on_data), on_error);
  if (!built.ok()) return make_error("Failed to build input stream: " + built.error());
  const auto built_at = Clock::now();
  std::unique_ptr<platform::audio::InputStream> stream = std::move(*built);
  if (auto st = stream->start(); !st.ok()) {
    stream.reset();
    return make_error("Failed to start microphone stream: " + st.error());
  }
  const auto played = Clock::now();
  LOG_DEBUG(kTarget, "mic worker init: fetch_config={} (cached={}) build_stream={} play={}",
            format_duration(fetched - started), cached, format_duration(built_at - fetched),
            format_duration(played - built_at));

  if (!cached && !name.empty()) {
    std::lock_guard lock(cache.mutex);
    cache.device_name = name;
    cache.config = config;
  }
  return OpenedInputStream{std::move(stream), config->sample_rate, std::move(ring)};
}

}  // namespace parlen::audio
