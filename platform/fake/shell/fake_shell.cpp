/*
 * Windows keep their state in plain fields and log most actions by name, while the shell owns them
 * by label and queues main-thread work. Queued jobs run on whichever thread calls drain() or
 * run(). The shell's mutex covers only the quit flag and exit code, so windows, popups and the
 * other records need to be used from one thread at a time.
 */
#include "platform/fake/shell/fake_shell.h"

#include "platform/fake/locked_access.h"

namespace parlen::platform::shell {

Status FakeWindow::show() {
  visible_ = true;
  calls_.push_back("show");
  return {};
}

Status FakeWindow::hide() {
  visible_ = false;
  // A hidden window loses the focus, and show() does not give it back.
  focused_ = false;
  calls_.push_back("hide");
  return {};
}

Status FakeWindow::focus() {
  // Refused before anything changes, so a failed focus leaves no entry in calls().
  if (!options_.focusable) return make_error("window " + options_.label + " does not take the focus");
  focused_ = true;
  calls_.push_back("focus");
  return {};
}

Status FakeWindow::unminimize() {
  calls_.push_back("unminimize");
  return {};
}

Status FakeWindow::set_size(Size size) {
  size_ = size;
  calls_.push_back("size");
  return {};
}

Status FakeWindow::set_position(Position position) {
  position_ = position;
  calls_.push_back("move");
  return {};
}

Status FakeWindow::set_theme(Theme theme) {
  theme_ = theme;
  return {};
}

Status FakeWindow::set_skip_taskbar(bool skip) {
  skip_taskbar_ = skip;
  return {};
}

WindowState FakeWindow::state() const {
  WindowState state;
  state.title = options_.title;
  // A window never given a position reports a default one here, while position() still returns
  // nothing. Inner and outer values match because no frame is simulated.
  state.inner_position = state.outer_position = position_.value_or(Position{});
  state.inner_size = state.outer_size = size_;
  state.visible = visible_;
  state.focused = focused_;
  state.maximized = maximized_;
  state.decorated = options_.decorations;
  state.resizable = options_.resizable;
  state.always_on_top = options_.always_on_top;
  // Theme::System counts as not dark.
  state.dark = theme_ == Theme::Dark;
  return state;
}

Status FakeWindow::toggle_maximize() {
  if (!options_.resizable) return make_error("window " + options_.label + " is not resizable");
  maximized_ = !maximized_;
  calls_.push_back(maximized_ ? "maximize" : "unmaximize");
  return {};
}

Status FakeShell::popup_menu(std::string_view window_label, std::vector<MenuEntry> entries,
                             std::optional<Position> at, std::function<void(const std::string& id)> chosen) {
  // Nothing is recorded for an unknown window.
  if (!fake_window(window_label)) return make_error("window not found: " + std::string(window_label));
  popups_.push_back(Popup{std::string(window_label), std::move(entries), at, std::move(chosen)});
  return {};
}

Result<Window*> FakeShell::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label))
    return make_error("a window labelled " + options.label + " already exists");
  auto window = std::make_unique<FakeWindow>(options);
  // Taken before the move below empties the unique_ptr; it stays valid while the map holds the
  // window.
  Window* made = window.get();
  windows_.emplace(options.label, std::move(window));
  return made;
}

Window* FakeShell::window(std::string_view label) {
  return fake_window(label);
}

FakeWindow* FakeShell::fake_window(std::string_view label) {
  auto it = windows_.find(std::string(label));
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> FakeShell::window_labels() const {
  std::vector<std::string> labels;
  // The order is that of the map's sorted labels, not of creation.
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

bool FakeShell::run_on_main_thread(std::function<void()> job) {
  return jobs_.push(std::move(job));
}

size_t FakeShell::drain() {
  return jobs_.drain();
}

// quit() may come from a job or another thread. It is looked at only between drains, so the drain
// under way finishes first; if it was called before run(), no job is drained here.
int FakeShell::run() {
  while (!quit_requested()) drain();
  jobs_.close();
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void FakeShell::quit(int exit_code) {
  // Flag and code change under one lock, so once run() sees the flag it also finds the code set
  // with it.
  std::lock_guard lock(mutex_);
  quit_ = true;
  exit_code_ = exit_code;
}

bool FakeShell::quit_requested() const {
  return fake::read_locked(mutex_, quit_);
}

}  // namespace parlen::platform::shell
