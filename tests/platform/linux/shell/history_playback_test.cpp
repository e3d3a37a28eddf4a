// A recording in the History section of the real parlen (WebKitGTK) plays on the first press:
// its sound reaches the sound server within 2 s, however long the row was shown before. The
// player once set its source as the row came into view, and WebKitGTK then started the sound
// late by as long as it had sat ready (7–11 s after a row shown that long).

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"
#include "tests/support/x11_focus_client.h"

namespace parlen::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Listens to everything the null sink plays (its monitor) and notes when the first loud chunk
// arrives, read 10 ms at a time.
class SinkListener {
 public:
  SinkListener() {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    const pa_buffer_attr attributes{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                    static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), 320};
    stream_ = pa_simple_new(nullptr, "parlen-test", PA_STREAM_RECORD, "nullsink.monitor", "listener", &spec,
                            nullptr, &attributes, nullptr);
    if (!stream_) return;
    thread_ = std::thread([this] {
      std::vector<int16_t> chunk(160);
      while (!stop_) {
        if (pa_simple_read(stream_, chunk.data(), chunk.size() * sizeof(int16_t), nullptr) < 0) return;
        for (int16_t sample : chunk) {
          if (std::abs(static_cast<int>(sample)) > 4000 && !heard_) {
            heard_at_ = Clock::now().time_since_epoch().count();
            heard_ = true;
          }
        }
      }
    });
  }
  ~SinkListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
  }
  bool ok() const { return stream_ != nullptr; }
  std::optional<Clock::time_point> heard() const {
    if (!heard_) return std::nullopt;
    return Clock::time_point(Clock::duration(heard_at_.load()));
  }

 private:
  pa_simple* stream_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> heard_{false};
  std::atomic<Clock::rep> heard_at_{0};
};

class HistoryPlayback : public ParlenOnDesktop {
 protected:
  HistoryPlayback() : ParlenOnDesktop({.sound_server = true}) {}

  void press(unsigned long keysym, int times = 1) {
    for (int i = 0; i < times; ++i) {
      keyboard_->tap(keysym);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  std::unique_ptr<testing_support::XTestKeyboard> keyboard_;
};

TEST_F(HistoryPlayback, TheFirstPressPlaysAtOnceAfterTheRowWasShownAWhile) {
  ASSERT_TRUE(session_.ready()) << "Xvfb, dbus-daemon or the sound server did not start";
  write_settings(R"({"settings": {"onboarding_completed": true, "show_whats_new_on_update": false,)"
                 R"( "audio_feedback": false}})");
  // Three seconds of a loud tone, stored as a dictation's recording.
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 440.0 * i / 16000.0);
  std::filesystem::create_directories(data() / "recordings");
  ASSERT_TRUE(whisper_test::write_wav16((data() / "recordings/parlen-1700000000.wav").string(), tone));

  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  ASSERT_TRUE(wait_count("Main page painted", 1)) << read_file(session_.root() / "parlen.err") << log();
  // The history exists now; the entry goes in as a dictation would have put it.
  query(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
      "VALUES ('parlen-1700000000.wav', 1700000000, 0, 'Recording', 'hello there')");
  ASSERT_EQ(query("SELECT COUNT(*) FROM transcription_history"), "1");

  session_.enter();
  keyboard_ = std::make_unique<testing_support::XTestKeyboard>();
  ASSERT_TRUE(keyboard_->ok());
  X11Client x11(session_.display());
  ASSERT_TRUE(wait_until([&] {
    auto window = x11.find_window("Parlen");
    return window && x11.is_viewable(*window);
  }));
  x11.focus(*x11.find_window("Parlen"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SinkListener listener;
  ASSERT_TRUE(listener.ok());

  // Sidebar: General, then History, which shows the entry and fetches its recording.
  press(XK_Tab, 2);
  press(XK_Return);
  // The row stays on screen a while, as a user reads it before pressing play.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_FALSE(listener.heard()) << "sound before the press";
  // The rest of the sidebar, the folder button, the row's copy, star, re-transcribe and delete
  // buttons, then its play button.
  press(XK_Tab, 9);
  const Clock::time_point pressed = Clock::now();
  keyboard_->tap(XK_space);
  ASSERT_TRUE(wait_until([&] { return listener.heard().has_value(); }, std::chrono::seconds(20)))
      << "no sound reached the sound server\n"
      << log();
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(*listener.heard() - pressed);
  EXPECT_LT(late.count(), 2000) << "the sound began " << late.count() << " ms after the press";
}

}  // namespace
}  // namespace parlen::testing
