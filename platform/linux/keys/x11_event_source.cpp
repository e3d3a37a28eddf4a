#include "platform/linux/keys/x11_event_source.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/linux/keys/key_delivery_watch.h"
#include "platform/linux/keys/own_key_grabs.h"
#include "platform/linux/keys/x11_keysyms.h"
#include "platform/secure_input/secure_input_probe.h"

namespace parlen::platform::linux_x11 {

using keyhook::Hotkey;
using keyhook::HotkeyErrorKind;
using keyhook::Modifiers;
using keyhook::RawEvent;
using keyhook::RawEventType;

namespace {

struct GrabSpec {
  KeyCode keycode = 0;
  unsigned base = 0;     // the hotkey's modifiers
  unsigned variant = 0;  // the lock modifiers this copy of the grab allows
  unsigned mask() const { return base | variant; }
  auto operator<=>(const GrabSpec&) const = default;
};

struct SideKey {
  KeyCode keycode;
  Modifiers side;
};

// Which X modifier bits stand for the hook's families on this server, and the lock bits
// a grab must be repeated for.
struct ModifierLayout {
  std::vector<SideKey> side_keys;  // every keycode whose first level is a modifier key
  std::array<unsigned, 4> family_masks{ControlMask, Mod1Mask, ShiftMask, Mod4Mask};  // ctrl, opt, shift, cmd
  std::vector<unsigned> lock_variants{0};
};

keyhook::HotkeyError tap_error(std::string text) {
  return keyhook::hotkey_error(HotkeyErrorKind::EventTapCreation, std::move(text));
}

ModifierLayout read_layout(Display* display) {
  ModifierLayout layout;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  for (int code = min_code; code <= max_code; ++code) {
    KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
    if (auto side = modifier_for_keysym(keysym))
      layout.side_keys.push_back({static_cast<KeyCode>(code), *side});
  }

  unsigned num_lock = 0, scroll_lock = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  for (int mod = 0; map && mod < 8; ++mod) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      if (!code) continue;
      KeySym keysym = XkbKeycodeToKeysym(display, code, 0, 0);
      unsigned bit = 1u << mod;
      if (keysym == XK_Num_Lock) num_lock = bit;
      if (keysym == XK_Scroll_Lock) scroll_lock = bit;
      if (keysym == XK_Alt_L && mod >= Mod1MapIndex) layout.family_masks[1] = bit;
      if (keysym == XK_Super_L && mod >= Mod1MapIndex) layout.family_masks[3] = bit;
    }
  }
  if (map) XFreeModifiermap(map);

  for (unsigned lock : {unsigned(LockMask), num_lock, scroll_lock}) {
    if (!lock) continue;
    size_t count = layout.lock_variants.size();
    for (size_t i = 0; i < count; ++i) layout.lock_variants.push_back(layout.lock_variants[i] | lock);
  }
  return layout;
}

uint64_t flags_for(Modifiers held, bool caps_on) {
  uint64_t flags = caps_on ? keyhook::kFlagAlphaShift : 0;
  if (held.intersects(keyhook::CTRL)) flags |= keyhook::kFlagControl;
  if (held.intersects(keyhook::SHIFT)) flags |= keyhook::kFlagShift;
  if (held.intersects(keyhook::CMD)) flags |= keyhook::kFlagCommand;
  if (held.intersects(keyhook::OPT)) flags |= keyhook::kFlagAlternate;
  return flags;
}

}  // namespace

struct X11EventSource::Connection {
  Display* control = nullptr;  // grabs, their events, keyboard queries
  Display* data = nullptr;     // the record stream
  XRecordContext context = 0;
  keyhook::RawEventSink* sink = nullptr;
  ModifierLayout layout;
  Modifiers held;  // as the record stream tells it
  bool caps_on = false;
  std::vector<GrabSpec> grabs;
  // The key of a consumed press whose grab is still active (until its release).
  std::optional<KeyCode> consumed_keycode;
  bool closing = false;    // no event reaches the sink any more
  bool streaming = false;  // counted as a listener that sees every key

  ~Connection() {
    if (consumed_keycode) secure_input::OwnKeyboardGrabs::release();
    if (streaming) KeyDeliveryWatch::full_stream_stopped();
    if (control && context) {
      XRecordDisableContext(control, context);
      XSync(control, False);
    }
    // The record stream still holds what was recorded before the disable, and closing it
    // hands that to on_record; those events are dropped, and the stream is closed while the
    // control connection they would be read with is still open.
    closing = true;
    if (data) XCloseDisplay(data);
    if (control) {
      ungrab(grabs);
      if (context) XRecordFreeContext(control, context);
      XCloseDisplay(control);
    }
  }

  Window root() const { return DefaultRootWindow(control); }

  Modifiers held_now() const {
    char keys[32] = {};
    XQueryKeymap(control, keys);
    Modifiers down;
    for (const SideKey& side_key : layout.side_keys)
      if (keys[side_key.keycode / 8] & (1 << (side_key.keycode % 8))) down |= side_key.side;
    return down;
  }

  void read_initial_state() {
    held = held_now();
    // Keys already down when the stream starts count as seen: their presses came before us.
    char keys[32] = {};
    XQueryKeymap(control, keys);
    for (unsigned code = 0; code < 256; ++code)
      if (keys[code / 8] & (1 << (code % 8))) KeyDeliveryWatch::delivered(code, true);
    XkbStateRec state{};
    if (XkbGetState(control, XkbUseCoreKbd, &state) == Success) caps_on = (state.locked_mods & LockMask) != 0;
  }

  // One device event from the record stream.
  void on_device_event(int type, int detail) {
    RawEvent event;
    if (type == KeyPress || type == KeyRelease) {
      bool press = type == KeyPress;
      KeyDeliveryWatch::delivered(static_cast<unsigned>(detail), press);
      KeySym keysym = XkbKeycodeToKeysym(control, static_cast<KeyCode>(detail), 0, 0);
      if (auto side = modifier_for_keysym(keysym)) {
        held = press ? (held | *side) : held.without(*side);
        event.type = RawEventType::FlagsChanged;
        event.modifier = side;
        event.modifier_down = press;
      } else if (keysym == XK_Caps_Lock) {
        if (!press) return;
        caps_on = !caps_on;
        event.type = RawEventType::FlagsChanged;
        event.key = keyhook::Key::CapsLock;
      } else {
        event.type = press ? RawEventType::KeyDown : RawEventType::KeyUp;
        event.key = key_for_keysym(keysym);
      }
    } else if (type == ButtonPress || type == ButtonRelease) {
      bool press = type == ButtonPress;
      switch (detail) {
        case 1:
          event.type = press ? RawEventType::LeftMouseDown : RawEventType::LeftMouseUp;
          break;
        case 3:
          event.type = press ? RawEventType::RightMouseDown : RawEventType::RightMouseUp;
          break;
        case 2:
        case 8:
        case 9:
          event.type = press ? RawEventType::OtherMouseDown : RawEventType::OtherMouseUp;
          event.button = detail == 2 ? 2 : detail == 8 ? 3 : 4;
          break;
        default:
          return;  // wheel steps
      }
    } else {
      return;
    }
    event.flags = flags_for(held, caps_on);
    sink->on_raw_event(event);
  }

  // A press that one of our passive grabs caught; the keyboard is frozen until decided.
  void on_grabbed_press(const XKeyEvent& press) {
    if (consumed_keycode) {
      // Inside the active grab of a consumed press (auto-repeat, or other keys meanwhile).
      XAllowEvents(control, AsyncKeyboard, press.time);
      return;
    }
    KeySym keysym = XkbKeycodeToKeysym(control, static_cast<KeyCode>(press.keycode), 0, 0);
    Modifiers held_keys = held_now();
    bool modifier_press = modifier_for_keysym(keysym).has_value();
    bool consume = false;
    if (modifier_press) {
      consume = sink->should_swallow(std::nullopt, held_keys);
    } else if (auto key = key_for_keysym(keysym)) {
      consume = sink->should_swallow(key, held_keys);
    }
    if (!consume) {
      XAllowEvents(control, ReplayKeyboard, press.time);
    } else if (modifier_press) {
      // Only the completing press is kept back; holding the grab would take every key
      // typed with the modifiers from the focused application. Ungrabbing while still frozen
      // hands the keys queued meanwhile to the focus; thawing first would deliver them to us.
      XUngrabKeyboard(control, CurrentTime);
    } else {
      XAllowEvents(control, AsyncKeyboard, press.time);
      consumed_keycode = static_cast<KeyCode>(press.keycode);
      secure_input::OwnKeyboardGrabs::hold();
    }
    XFlush(control);
  }

  void on_control_event(XEvent& event) {
    if (event.type == KeyPress) {
      on_grabbed_press(event.xkey);
    } else if (event.type == KeyRelease && consumed_keycode == event.xkey.keycode) {
      consumed_keycode.reset();
      secure_input::OwnKeyboardGrabs::release();
    } else if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      layout = read_layout(control);
    }
  }

  std::vector<GrabSpec> grabs_for(const Hotkey& hotkey) const {
    std::vector<GrabSpec> specs;
    if (hotkey.modifiers.contains(keyhook::FN)) return specs;  // no X modifier stands for fn
    unsigned mask = 0;
    for (size_t i = 0; i < 4; ++i) {
      const auto& family = keyhook::kModifierFamilies[i];
      if (hotkey.modifiers.intersects(family.left | family.right)) mask |= layout.family_masks[i];
    }
    auto add = [&](KeyCode code, unsigned base) {
      for (unsigned variant : layout.lock_variants) specs.push_back({code, base, variant});
    };
    if (hotkey.key) {
      auto keysym = keysym_for_key(*hotkey.key);
      if (!keysym) return specs;
      if (KeyCode code = XKeysymToKeycode(control, *keysym)) add(code, mask);
      return specs;
    }
    // A modifier-only hotkey completes with the press of any of its sides, while the other
    // families are held.
    for (size_t i = 0; i < 4; ++i) {
      const auto& family = keyhook::kModifierFamilies[i];
      for (Modifiers side : {family.left, family.right}) {
        if (!hotkey.modifiers.contains(side)) continue;
        for (const SideKey& side_key : layout.side_keys)
          if (side_key.side == side) add(side_key.keycode, mask & ~layout.family_masks[i]);
      }
    }
    return specs;
  }

  void ungrab(const std::vector<GrabSpec>& specs) {
    for (const GrabSpec& grab : specs) {
      XUngrabKey(control, grab.keycode, grab.mask(), root());
      if (grab.variant == 0) OwnKeyGrabs::remove({grab.keycode, grab.base});
    }
    XSync(control, False);
  }

  void apply(const std::vector<Hotkey>& hotkeys) {
    std::vector<GrabSpec> wanted;
    for (const Hotkey& hotkey : hotkeys)
      for (const GrabSpec& grab : grabs_for(hotkey)) wanted.push_back(grab);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

    std::vector<GrabSpec> gone, added;
    std::set_difference(grabs.begin(), grabs.end(), wanted.begin(), wanted.end(), std::back_inserter(gone));
    std::set_difference(wanted.begin(), wanted.end(), grabs.begin(), grabs.end(), std::back_inserter(added));
    ungrab(gone);
    // Checked requests, so a combination another client holds (BadAccess) is answered here
    // rather than by the process-wide Xlib error handler; it stays watched, not consumed.
    xcb_connection_t* xcb = XGetXCBConnection(control);
    std::vector<GrabSpec> placed;
    for (const GrabSpec& grab : added) {
      auto cookie = xcb_grab_key_checked(xcb, 0, root(), static_cast<uint16_t>(grab.mask()), grab.keycode,
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
      if (xcb_generic_error_t* error = xcb_request_check(xcb, cookie)) {
        free(error);
        continue;
      }
      placed.push_back(grab);
      if (grab.variant == 0) OwnKeyGrabs::add({grab.keycode, grab.base});
    }
    std::vector<GrabSpec> kept;
    std::set_intersection(grabs.begin(), grabs.end(), wanted.begin(), wanted.end(), std::back_inserter(kept));
    kept.insert(kept.end(), placed.begin(), placed.end());
    std::sort(kept.begin(), kept.end());
    grabs = std::move(kept);
  }
};

namespace {

void on_record(XPointer closure, XRecordInterceptData* data) {
  auto* connection = reinterpret_cast<X11EventSource::Connection*>(closure);
  if (data->category == XRecordFromServer && data->data_len > 0 && !connection->closing) {
    const unsigned char* raw = data->data;
    connection->on_device_event(raw[0] & 0x7f, raw[1]);
  }
  XRecordFreeData(data);
}

}  // namespace

X11EventSource::X11EventSource(std::string display_name) : display_name_(std::move(display_name)) {}

X11EventSource::~X11EventSource() {
  stop();
}

keyhook::HotkeyResult<void> X11EventSource::start(keyhook::RawEventSink& sink) {
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return tap_error("Failed to create wake-up pipe");
  sink_ = &sink;
  auto started = std::make_shared<std::promise<keyhook::HotkeyResult<void>>>();
  auto answer = started->get_future();
  {
    std::lock_guard lock(request_mutex_);
    thread_running_ = true;
  }
  thread_ = std::thread(&X11EventSource::run, this, started);
  auto result = answer.get();
  if (!result) {
    thread_.join();
    std::lock_guard lock(request_mutex_);
    thread_running_ = false;
  }
  return result;
}

void X11EventSource::stop() {
  {
    std::lock_guard lock(request_mutex_);
    stopping_ = true;
  }
  if (wake_pipe_[1] >= 0) {
    [[maybe_unused]] auto written = write(wake_pipe_[1], "x", 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void X11EventSource::set_consumed(const std::vector<Hotkey>& hotkeys) {
  std::unique_lock lock(request_mutex_);
  if (!thread_running_ || stopping_) return;
  requested_ = hotkeys;
  uint64_t generation = ++requested_generation_;
  [[maybe_unused]] auto written = write(wake_pipe_[1], "x", 1);
  request_done_.wait(lock, [&] { return applied_generation_ >= generation || !thread_running_; });
}

void X11EventSource::run(std::shared_ptr<std::promise<keyhook::HotkeyResult<void>>> started) {
  auto finish = [&] {
    std::lock_guard lock(request_mutex_);
    thread_running_ = false;
    request_done_.notify_all();
  };
  Connection connection;
  connection.sink = sink_;
  const char* name = display_name_.empty() ? nullptr : display_name_.c_str();
  std::string shown = name ? display_name_ : (getenv("DISPLAY") ? getenv("DISPLAY") : "");
  connection.control = XOpenDisplay(name);
  connection.data = connection.control ? XOpenDisplay(name) : nullptr;
  if (!connection.control || !connection.data) {
    started->set_value(tap_error("Cannot open X display '" + shown + "'"));
    return;
  }
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(connection.control, &major, &minor)) {
    started->set_value(tap_error("X display '" + shown + "' has no RECORD extension"));
    return;
  }
  connection.layout = read_layout(connection.control);
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(connection.control, True, &detectable);

  XRecordRange* range = XRecordAllocRange();
  range->device_events.first = KeyPress;
  range->device_events.last = ButtonRelease;
  XRecordClientSpec clients = XRecordAllClients;
  connection.context = XRecordCreateContext(connection.control, 0, &clients, 1, &range, 1);
  XFree(range);
  XSync(connection.control, False);
  if (!connection.context || !XRecordEnableContextAsync(connection.data, connection.context, on_record,
                                                        reinterpret_cast<XPointer>(&connection))) {
    started->set_value(tap_error("Failed to record the keyboard of X display '" + shown + "'"));
    return;
  }
  connection.read_initial_state();
  KeyDeliveryWatch::full_stream_started();
  connection.streaming = true;
  started->set_value({});

  std::array<pollfd, 3> fds{{{ConnectionNumber(connection.control), POLLIN, 0},
                             {ConnectionNumber(connection.data), POLLIN, 0},
                             {wake_pipe_[0], POLLIN, 0}}};
  while (true) {
    std::optional<std::vector<Hotkey>> request;
    uint64_t generation = 0;
    {
      std::lock_guard lock(request_mutex_);
      if (stopping_) break;
      if (requested_generation_ > applied_generation_) {
        request = requested_;
        generation = requested_generation_;
      }
    }
    if (request) {
      connection.apply(*request);
      std::lock_guard lock(request_mutex_);
      applied_generation_ = generation;
      request_done_.notify_all();
    }
    while (XPending(connection.control)) {
      XEvent event;
      XNextEvent(connection.control, &event);
      connection.on_control_event(event);
    }
    XRecordProcessReplies(connection.data);
    if (XPending(connection.control)) continue;
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    char drain[64];
    while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
    }
  }
  finish();
}

keyhook::RawEventSourceFactory x11_event_source_factory(std::string display_name) {
  return [display_name]() -> keyhook::HotkeyResult<std::unique_ptr<keyhook::RawEventSource>> {
    return std::unique_ptr<keyhook::RawEventSource>(new X11EventSource(display_name));
  };
}

}  // namespace parlen::platform::linux_x11
