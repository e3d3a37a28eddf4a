#include "platform/linux/input/xtest_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// Xlib names its int result type Status; ours is the result template.
#undef Status

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/input/named_keysyms.h"

namespace parlen::platform::input {
namespace {

constexpr KeyCode kUsLayoutV = 55;  // evdev keycode of the V key

struct DisplayCloser {
  void operator()(Display* display) const {
    if (display) XCloseDisplay(display);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct KeyboardFree {
  void operator()(XkbDescPtr keyboard) const { XkbFreeKeyboard(keyboard, 0, True); }
};
using KeyboardPtr = std::unique_ptr<XkbDescRec, KeyboardFree>;

DisplayPtr open_display(const std::string& name) {
  return DisplayPtr(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    char32_t code = length == 1 ? lead : lead & (0x7f >> length);
    for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out.push_back(code);
    i += length;
  }
  return out;
}

KeySym keysym_for_character(char32_t code) {
  if (code == '\n') return XK_Return;
  if (code == '\t') return XK_Tab;
  if ((code >= 0x20 && code <= 0x7e) || (code >= 0xa0 && code <= 0xff)) return code;
  return 0x1000000 + code;
}

class XTestSimulator : public InputSimulator {
 public:
  explicit XTestSimulator(DisplayPtr display) : display_(std::move(display)) {}

  Status key(SimKey key, Direction direction) override {
    KeyCode code = 0;
    if (auto* named = std::get_if<NamedKey>(&key)) {
      code = XKeysymToKeycode(display_.get(), named_key_keysym(*named));
    } else {
      code = std::get<KeyCode>(key);
    }
    if (code == 0) return make_error("the key has no key code in the current keyboard layout");
    if (direction != Direction::Release) send(code, true);
    if (direction != Direction::Press) send(code, false);
    XSync(display_.get(), False);
    return {};
  }

  Status text(std::string_view utf8) override {
    read_layout();
    Status typed;
    for (char32_t character : decode_utf8(utf8))
      if (typed = type_character(character); !typed) break;
    lock_group(user_group_);
    XSync(display_.get(), False);
    return typed;
  }

 private:
  void send(KeyCode code, bool press) {
    XTestFakeKeyEvent(display_.get(), code, press ? True : False, CurrentTime);
  }

  // Where a keysym is typed: a key, with or without Shift, in a layout group.
  struct KeyPlace {
    KeyCode code = 0;
    bool shifted = false;
    int group = 0;
  };

  // The user's layout group comes first: with "us,ru" and Russian active, "h" is not on the
  // H key of the active group (that one types "р"), but on the same key of group 0. Each
  // key's own group count applies (a key with one group wraps), and its type's levels.
  std::optional<KeyPlace> find_key(KeySym keysym) {
    if (!keyboard_) return std::nullopt;
    std::vector<int> groups{user_group_};
    for (int group = 0; group < group_count_; ++group)
      if (group != user_group_) groups.push_back(group);
    for (int group : groups) {
      for (int code = keyboard_->min_key_code; code <= keyboard_->max_key_code; ++code) {
        for (unsigned int shift : {0u, static_cast<unsigned int>(ShiftMask)}) {
          unsigned int consumed = 0;
          KeySym produced = NoSymbol;
          if (XkbTranslateKeyCode(keyboard_.get(), static_cast<::KeyCode>(code),
                                  XkbBuildCoreState(shift, group), &consumed, &produced) &&
              produced == keysym)
            return KeyPlace{static_cast<KeyCode>(code), shift != 0, group};
        }
      }
    }
    return std::nullopt;
  }

  // The map and the group are read afresh for every text: the user may have switched
  // layouts since the last one.
  void read_layout() {
    keyboard_.reset(XkbGetMap(display_.get(), XkbAllClientInfoMask, XkbUseCoreKbd));
    group_count_ = 1;
    for (int code = keyboard_ ? keyboard_->min_key_code : 1; keyboard_ && code <= keyboard_->max_key_code;
         ++code)
      group_count_ = std::max(group_count_, static_cast<int>(XkbKeyNumGroups(keyboard_.get(), code)));
    XkbStateRec state{};
    if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) state = {};
    user_group_ = state.group;
    user_locked_group_ = state.locked_group;
    locked_group_ = state.locked_group;
  }

  // Types in `group` by locking it, as a layout switch does; the user's group comes back at
  // the end of the text.
  void lock_group(int group) {
    const int locked = group - user_group_ + user_locked_group_;
    if (locked == locked_group_) return;
    XkbLockGroup(display_.get(), XkbUseCoreKbd, static_cast<unsigned int>(locked));
    locked_group_ = locked;
  }

  // Key codes without symbols, lent to characters the layout lacks.
  const std::vector<KeyCode>& spare_keycodes() {
    if (spares_read_) return spares_;
    spares_read_ = true;
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(display_.get(), &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(display_.get(), static_cast<::KeyCode>(min_code),
                                      max_code - min_code + 1, &per_code);
    for (int code = max_code; code >= min_code && map; --code) {
      bool empty = true;
      for (int i = 0; i < per_code; ++i) empty = empty && map[(code - min_code) * per_code + i] == NoSymbol;
      if (empty) spares_.push_back(static_cast<KeyCode>(code));
    }
    if (map) XFree(map);
    return spares_;
  }

  Status type_character(char32_t character) {
    KeySym keysym = keysym_for_character(character);
    if (auto place = find_key(keysym)) {
      lock_group(place->group);
      KeyCode shift = XKeysymToKeycode(display_.get(), XK_Shift_L);
      if (place->shifted) send(shift, true);
      send(place->code, true);
      send(place->code, false);
      if (place->shifted) send(shift, false);
      XSync(display_.get(), False);
      return {};
    }
    const std::vector<KeyCode>& spares = spare_keycodes();
    if (spares.empty()) return make_error("no free key code to type the character U+" + hex(character));
    // Clients look a key up when they handle it, which may be a moment after it was sent:
    // each character keeps its own spare key for as long as possible, and a spare is lent
    // again only after all the others have been.
    KeyCode spare = spares[next_spare_ % spares.size()];
    ++next_spare_;
    KeySym both[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_.get(), spare, 2, both, 1);
    XSync(display_.get(), False);
    // The lent key types `keysym` now: a later character must not be looked for there.
    const int user_group = user_group_, user_locked = user_locked_group_, locked = locked_group_;
    read_layout();
    user_group_ = user_group;
    user_locked_group_ = user_locked;
    locked_group_ = locked;
    send(spare, true);
    send(spare, false);
    XSync(display_.get(), False);
    return {};
  }

  static std::string hex(char32_t code) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(code));
    return buffer;
  }

  DisplayPtr display_;
  KeyboardPtr keyboard_;
  int group_count_ = 1;
  int user_group_ = 0;         // the effective group when the text began
  int user_locked_group_ = 0;  // and its locked part, put back at the end
  int locked_group_ = 0;       // the locked group now
  std::vector<KeyCode> spares_;
  bool spares_read_ = false;
  size_t next_spare_ = 0;
};

class XkbLayout : public KeyboardLayout {
 public:
  explicit XkbLayout(std::string display_name) : display_name_(std::move(display_name)) {}

  Result<KeyCode> keycode_for(char32_t character) override {
    std::lock_guard lock(mutex_);
    if (!display_) display_ = open_display(display_name_);
    if (!display_) return make_error("the X display cannot be opened");
    // The layout may have changed since the last chord: the map and the group are read afresh.
    // (The connection's own copy of the map would stay as it was: nothing reads its events.)
    KeyboardPtr keyboard(XkbGetMap(display_.get(), XkbAllClientInfoMask, XkbUseCoreKbd));
    if (!keyboard) return make_error("the keyboard layout cannot be read");
    XkbStateRec state{};
    if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success) state = {};
    const KeySym wanted = keysym_for_character(character);
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
      unsigned int consumed = 0;
      KeySym produced = NoSymbol;
      if (XkbTranslateKeyCode(keyboard.get(), static_cast<::KeyCode>(code), XkbBuildCoreState(0, state.group),
                              &consumed, &produced) &&
          produced == wanted)
        return static_cast<KeyCode>(code);
    }
    return make_error("no key of the current keyboard layout yields the character");
  }

 private:
  std::mutex mutex_;  // guards display_
  std::string display_name_;
  DisplayPtr display_;
};

}  // namespace

bool xtest_available(std::string display_name) {
  DisplayPtr display = open_display(display_name);
  int event_base, error_base, major, minor;
  return display && XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor);
}

Result<std::unique_ptr<InputSimulator>> create_xtest_simulator(std::string display_name) {
  DisplayPtr display = open_display(display_name);
  if (!display) return make_error("the X display cannot be opened");
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor))
    return make_error("the X display has no XTEST extension");
  return std::unique_ptr<InputSimulator>(new XTestSimulator(std::move(display)));
}

std::shared_ptr<KeyboardLayout> create_xkb_layout(std::string display_name) {
  return std::make_shared<XkbLayout>(std::move(display_name));
}

std::optional<WindowClass> focused_window_class(std::string display_name) {
  DisplayPtr display = open_display(display_name);
  if (!display) return std::nullopt;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display.get(), &focus, &revert);
  // The focus may rest on a child of the application's window (xterm's text area, a toolkit's
  // inner window): the class is on the top-level window above it.
  for (::Window window = focus; window != None && window != PointerRoot;) {
    XClassHint hint{};
    if (XGetClassHint(display.get(), window, &hint)) {
      WindowClass names{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      return names;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display.get(), window, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return std::nullopt;
}

InputBackend xtest_input_backend() {
  return InputBackend{[] { return create_xtest_simulator(); }, create_xkb_layout(), kUsLayoutV,
                      [] { return focused_window_class(); }};
}

}  // namespace parlen::platform::input
