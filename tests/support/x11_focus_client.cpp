#include "tests/support/x11_focus_client.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace parlen::testing_support {
namespace {

Display* as_display(void* display) {
  return static_cast<Display*>(display);
}

}  // namespace

X11FocusClient::X11FocusClient() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  display_ = display;
  Window root = DefaultRootWindow(display);
  window_ = XCreateSimpleWindow(display, root, 10, 10, 300, 200, 0, 0, 0xffffff);
  XSelectInput(display, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
  XMapRaised(display, window_);
  // Wait until mapped, then take the focus (there is no window manager to give it).
  for (XEvent event;;) {
    XNextEvent(display, &event);
    if (event.type == MapNotify) break;
  }
  XSetInputFocus(display, window_, RevertToParent, CurrentTime);
  XSync(display, False);
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display, True, &detectable);
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ok_ = true;
  thread_ = std::thread(&X11FocusClient::run, this);
}

X11FocusClient::~X11FocusClient() {
  stop_ = true;
  if (wake_[1] >= 0) {
    [[maybe_unused]] auto written = write(wake_[1], "x", 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
  if (display_) XCloseDisplay(as_display(display_));
}

void X11FocusClient::run() {
  Display* display = as_display(display_);
  Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom target_property = XInternAtom(display, "PARLEN_TEST_PASTE", False);
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stop_) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress || event.type == KeyRelease) {
        KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
        bool press = event.type == KeyPress;
        std::string typed;
        bool paste = false;
        if (press) {
          unsigned state = event.xkey.state;
          bool ctrl = state & ControlMask, shift = state & ShiftMask;
          paste = (ctrl && keysym == XK_v) || (shift && !ctrl && keysym == XK_Insert);
          if (!paste && !ctrl && !(state & Mod4Mask) && !(state & Mod1Mask)) {
            char buffer[64];
            KeySym ignored;
            int length = XLookupString(&event.xkey, buffer, sizeof buffer, &ignored, nullptr);
            // XLookupString gives Latin-1; the keysym names any Unicode character.
            KeySym looked = XLookupKeysym(&event.xkey, (state & ShiftMask) ? 1 : 0);
            if (looked >= 0x1000100 && looked <= 0x110ffff) {
              char32_t code = static_cast<char32_t>(looked - 0x1000000);
              std::string utf8_text;
              if (code < 0x800) {
                utf8_text += char(0xc0 | (code >> 6));
                utf8_text += char(0x80 | (code & 0x3f));
              } else if (code < 0x10000) {
                utf8_text += char(0xe0 | (code >> 12));
                utf8_text += char(0x80 | ((code >> 6) & 0x3f));
                utf8_text += char(0x80 | (code & 0x3f));
              } else {
                utf8_text += char(0xf0 | (code >> 18));
                utf8_text += char(0x80 | ((code >> 12) & 0x3f));
                utf8_text += char(0x80 | ((code >> 6) & 0x3f));
                utf8_text += char(0x80 | (code & 0x3f));
              }
              typed = utf8_text;
            } else if (length > 0 && static_cast<unsigned char>(buffer[0]) >= 0x20 &&
                       static_cast<unsigned char>(buffer[0]) != 0x7f) {
              for (int i = 0; i < length; ++i) {
                unsigned char latin = static_cast<unsigned char>(buffer[i]);
                if (latin < 0x80) {
                  typed += char(latin);
                } else {
                  typed += char(0xc0 | (latin >> 6));
                  typed += char(0x80 | (latin & 0x3f));
                }
              }
            }
          }
        }
        {
          std::lock_guard lock(mutex_);
          keys_.push_back({keysym, press, event.xkey.state});
          text_ += typed;
        }
        changed_.notify_all();
        if (paste) XConvertSelection(display, clipboard, utf8, target_property, window_, event.xkey.time);
      } else if (event.type == SelectionNotify && event.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window_, target_property, 0, 1 << 20, True, AnyPropertyType, &type,
                           &format, &count, &after, &data);
        {
          std::lock_guard lock(mutex_);
          if (data) text_.append(reinterpret_cast<char*>(data), count);
          ++pastes_;
        }
        if (data) XFree(data);
        changed_.notify_all();
      } else if (event.type == SelectionNotify) {
        std::lock_guard lock(mutex_);
        ++pastes_;
        changed_.notify_all();
      }
    }
    poll(fds, 2, 100);
    char drain[16];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
  }
}

std::vector<SeenKey> X11FocusClient::keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::string X11FocusClient::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

int X11FocusClient::pastes() const {
  std::lock_guard lock(mutex_);
  return pastes_;
}

bool X11FocusClient::wait_for_press(unsigned long keysym) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    for (const SeenKey& key : keys_)
      if (key.press && key.keysym == keysym) return true;
    return false;
  });
}

bool X11FocusClient::wait_for_text(const std::string& suffix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return text_.ends_with(suffix); });
}

bool X11FocusClient::wait_for_pastes(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pastes_ >= count; });
}

void X11FocusClient::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
  text_.clear();
  pastes_ = 0;
}

XTestKeyboard::XTestKeyboard() : display_(XOpenDisplay(nullptr)) {}

XTestKeyboard::~XTestKeyboard() {
  if (display_) XCloseDisplay(as_display(display_));
}

void XTestKeyboard::key(unsigned long keysym, bool press) {
  Display* display = as_display(display_);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), press ? True : False, CurrentTime);
  XSync(display, False);
}

void XTestKeyboard::tap(unsigned long keysym) {
  key(keysym, true);
  key(keysym, false);
}

void XTestKeyboard::button(unsigned int button, bool press) {
  Display* display = as_display(display_);
  XTestFakeButtonEvent(display, button, press ? True : False, CurrentTime);
  XSync(display, False);
}

void XTestKeyboard::sync() {
  XSync(as_display(display_), False);
}

}  // namespace parlen::testing_support
