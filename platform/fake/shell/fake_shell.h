#pragma once
// A shell without a display for tests: windows are records of what was asked of them,
// main-thread jobs queue until drained, pages are simulated by calling page_message.

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/job_queue.h"
#include "platform/shell/shell.h"

namespace parlen::platform::shell {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(WindowOptions options) : options_(std::move(options)), visible_(options_.visible) {}
  const std::string& label() const override { return options_.label; }
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status unminimize() override;
  Result<bool> is_visible() const override { return visible_; }
  Status set_size(Size size) override;
  Result<Size> inner_size() const override { return size_; }
  Status set_position(Position position) override;
  Status set_theme(Theme theme) override;
  Status set_skip_taskbar(bool skip) override;
  Result<bool> is_dark() const override { return theme_ == Theme::Dark; }
  WindowState state() const override;
  Status toggle_maximize() override;
  void evaluate_script(std::string script) override { scripts_.push_back(std::move(script)); }

  const WindowOptions& options() const { return options_; }
  const std::vector<std::string>& scripts() const { return scripts_; }
  void clear_scripts() { scripts_.clear(); }
  std::optional<Position> position() const { return position_; }
  Theme theme() const { return theme_; }
  bool focused() const { return focused_; }
  bool skip_taskbar() const { return skip_taskbar_; }
  // What happened to the window, in order: "show", "hide", "focus", "unminimize", "size", "move".
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  WindowOptions options_;
  bool visible_;
  bool focused_ = false;
  bool skip_taskbar_ = false;
  bool maximized_ = false;
  Size size_ = options_.size;
  std::optional<Position> position_ = options_.position;
  Theme theme_ = Theme::System;
  std::vector<std::string> scripts_;
  std::vector<std::string> calls_;
};

class FakeShell : public Shell {
 public:
  void set_asset_source(AssetSource source) override { assets_ = std::move(source); }
  void set_callbacks(ShellCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void set_application_icon(const std::string& icon_theme_dir, const std::string& name) override {
    icon_theme_dir_ = icon_theme_dir;
    icon_name_ = name;
  }
  const std::string& icon_theme_dir() const { return icon_theme_dir_; }
  const std::string& icon_name() const { return icon_name_; }
  Result<Window*> create_window(const WindowOptions& options) override;
  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  std::vector<Monitor> monitors() const override { return monitors_; }
  std::optional<Position> cursor_position() const override { return cursor_; }
  void set_cursor_position(std::optional<Position> at) { cursor_ = at; }
  // Menus are recorded, not shown; the test chooses for the user with choose().
  struct Popup {
    std::string window_label;
    std::vector<MenuEntry> entries;
    std::optional<Position> at;
    std::function<void(const std::string& id)> chosen;
  };
  Status popup_menu(std::string_view window_label, std::vector<MenuEntry> entries, std::optional<Position> at,
                    std::function<void(const std::string& id)> chosen) override;
  const std::vector<Popup>& popups() const { return popups_; }
  // Refused once run() has returned.
  bool run_on_main_thread(std::function<void()> job) override;
  Status set_clipboard_text(std::string_view text) override {
    clipboard_ = text;
    return {};
  }
  const std::string& clipboard() const { return clipboard_; }
  // Questions are answered with the scripted answer, at once; each is recorded.
  void ask(const AskOptions& options, std::function<void(bool yes)> answer) override {
    asked_.push_back(options);
    answer(answer_yes_);
  }
  void set_ask_answer(bool yes) { answer_yes_ = yes; }
  // Messages are recorded and count as closed at once.
  void tell(const AskOptions& options) override { told_.push_back(options); }
  const std::vector<AskOptions>& told() const { return told_; }
  const std::vector<AskOptions>& asked() const { return asked_; }
  // Drains the main-thread queue until quit.
  int run() override;
  void quit(int exit_code) override;

  // Runs queued jobs (and those they queue) until none is left; returns how many ran.
  size_t drain();
  FakeWindow* fake_window(std::string_view label);
  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
  const ShellCallbacks& callbacks() const { return callbacks_; }
  const AssetSource& assets() const { return assets_; }
  bool quit_requested() const;

 private:
  AssetSource assets_;
  ShellCallbacks callbacks_;
  std::string icon_theme_dir_;
  std::string icon_name_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows_;
  std::vector<Monitor> monitors_;
  std::optional<Position> cursor_;
  std::vector<Popup> popups_;
  mutable std::mutex mutex_;  // guards quit_, exit_code_
  JobQueue jobs_;
  bool quit_ = false;
  std::string clipboard_;
  std::vector<AskOptions> asked_;
  std::vector<AskOptions> told_;
  bool answer_yes_ = false;
  int exit_code_ = 0;
};

}  // namespace parlen::platform::shell
