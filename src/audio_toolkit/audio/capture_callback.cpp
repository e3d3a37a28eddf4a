#include "src/audio_toolkit/audio/capture_callback.h"

namespace parlen::audio {

namespace {
template <class T>
platform::audio::InputDataCallback callback_for(CaptureTarget target) {
  return [target = std::move(target)](const void* data, size_t len) {
    capture_buffer<T>(target, static_cast<const T*>(data), len);
  };
}
}  // namespace

std::optional<platform::audio::InputDataCallback> make_capture_callback(platform::audio::SampleFormat format,
                                                                        CaptureTarget target) {
  using platform::audio::SampleFormat;
  switch (format) {
    case SampleFormat::I8:
      return callback_for<int8_t>(std::move(target));
    case SampleFormat::I16:
      return callback_for<int16_t>(std::move(target));
    case SampleFormat::I32:
      return callback_for<int32_t>(std::move(target));
    case SampleFormat::U8:
      return callback_for<uint8_t>(std::move(target));
    case SampleFormat::F32:
      return callback_for<float>(std::move(target));
    default:
      return std::nullopt;
  }
}

}  // namespace parlen::audio
