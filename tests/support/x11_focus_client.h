#pragma once
// A small X client for desktop tests: a window that owns the keyboard focus and keeps what
// reaches it. It writes typed characters into its text, and pastes the clipboard into it
// on Ctrl+V, Ctrl+Shift+V and Shift+Insert, the way an editor would; it can also own the
// clipboard with a text of its own. Its own thread runs its event loop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace parlen::testing_support {

struct SeenKey {
  unsigned long keysym = 0;  // first-level keysym of the key
  bool press = false;
  unsigned state = 0;  // X modifier state before the event
  unsigned keycode = 0;
};

class X11FocusClient {
 public:
  X11FocusClient();
  ~X11FocusClient();

  bool ok() const { return ok_; }
  std::vector<SeenKey> keys() const;
  std::string text() const;
  int pastes() const;
  // Waits until a press of `keysym` has reached the window (true) or 10 s passed.
  bool wait_for_press(unsigned long keysym);
  // Waits until the text ends with `suffix` (true) or `timeout` passed.
  bool wait_for_text(const std::string& suffix, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_pastes(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void clear();
  // Takes the CLIPBOARD selection, as a user copying something elsewhere does.
  void take_clipboard();
  // The same, and answers requests for it with `text` (UTF-8), as an editor that copied it does.
  void serve_clipboard(const std::string& text);
  bool owns_clipboard() const;
  unsigned long window() const { return window_; }

 private:
  void run();

  void* display_ = nullptr;
  unsigned long window_ = 0;
  bool ok_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenKey> keys_;
  std::string text_;
  int pastes_ = 0;
  std::string served_;  // what the client answers for its CLIPBOARD
};

// Key injection through XTest on a connection of its own.
class XTestKeyboard {
 public:
  XTestKeyboard();
  ~XTestKeyboard();
  bool ok() const { return display_ != nullptr; }
  void key(unsigned long keysym, bool press);
  void tap(unsigned long keysym);
  void button(unsigned int button, bool press);
  void sync();

 private:
  void* display_ = nullptr;
};

}  // namespace parlen::testing_support
