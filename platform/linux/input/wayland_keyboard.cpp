/*
 * Simulates key presses on Wayland in two ways, through the virtual keyboard protocol or KWin's
 * fake input, and looks up key codes in the seat's layout. Each user opens its own display
 * connection, and find_globals() collects the seat, the protocol objects and the keymap text into
 * Globals. The keymap, or a US one in its place, translates keysyms to xkb key codes, from which 8
 * is subtracted when a key is sent. The factories release what they gathered when a step fails,
 * and otherwise move it into the simulator.
 */
#include "platform/linux/input/wayland_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake-input-client-protocol.h"
#include "platform/linux/input/named_keysyms.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace parlen::platform::input {
namespace {

constexpr uint32_t kEvdevOffset = 8;  // X11 and xkb key codes are evdev codes plus 8

// Filled by the listeners below while find_globals() waits. It does not release its Wayland
// objects: whoever holds it must destroy them before the display is disconnected.
struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  org_kde_kwin_fake_input* fake_input = nullptr;  // KWin's, bound only when asked for
  bool want_fake_input = false;
  uint32_t seat_capabilities = 0;
  std::string keymap;  // the seat keyboard's keymap, when it has a keyboard
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  // Only the first seat announced is used; a second one would otherwise replace the pointer and
  // leak the first proxy.
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat) {
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (globals->want_fake_input &&
             std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    // Key events came with version 4.
    globals->fake_input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
}
// Removals are ignored, but the listener still needs an entry for the event.
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener kRegistryListener{&on_global, &on_global_remove};

void on_capabilities(void* data, wl_seat*, uint32_t capabilities) {
  static_cast<Globals*>(data)->seat_capabilities = capabilities;
}
void on_seat_name(void*, wl_seat*, const char*) {}
constexpr wl_seat_listener kSeatListener{&on_capabilities, &on_seat_name};

// The descriptor belongs to the receiver, so it is closed whatever the format and whether or not
// the mapping worked. The text is copied out before unmapping, and strnlen() leaves out the
// terminating zero while staying inside the mapping.
void on_keymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      static_cast<Globals*>(data)->keymap.assign(static_cast<const char*>(mapped),
                                                 strnlen(static_cast<const char*>(mapped), size));
      munmap(mapped, size);
    }
  }
  close(fd);
}
// The keyboard is bound only for its keymap. The other events still need handlers, because
// libwayland aborts on an event whose listener entry is null.
void on_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat_info(void*, wl_keyboard*, int32_t, int32_t) {}
constexpr wl_keyboard_listener kKeyboardListener{&on_keymap, &on_enter,     &on_leave,
                                                 &on_key,    &on_modifiers, &on_repeat_info};

// Holds a context for the length of a scope. A keymap keeps its own reference to the context, so
// it can outlive this object.
struct XkbContext {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ~XkbContext() {
    if (context) xkb_context_unref(context);
  }
};

// The keymap the seat's keyboard uses, or the reference one when it has none.
xkb_keymap* load_keymap(xkb_context* context, const std::string& text) {
  // Text that does not compile falls through to the US layout, just like empty text. The caller
  // owns the returned keymap, which is null when that fails as well.
  if (!text.empty()) {
    if (xkb_keymap* keymap = xkb_keymap_new_from_string(context, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS))
      return keymap;
  }
  xkb_rule_names us{nullptr, nullptr, "us", nullptr, nullptr};
  return xkb_keymap_new_from_names(context, &us, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

// The lowest key code whose first level gives `keysym`; 0 when none does.
xkb_keycode_t keycode_of(xkb_keymap* keymap, xkb_keysym_t keysym) {
  // Only the first layout and its unshifted level are searched. In a US keymap "a" gives 38, while
  // "A" gives 0 because it needs Shift.
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    for (int i = 0; i < count; ++i)
      if (syms[i] == keysym) return code;
  }
  return 0;
}

// The key code a simulated key sends in `keymap`: a named key's in the layout, or the one given.
xkb_keycode_t keycode_for(xkb_keymap* keymap, const SimKey& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) return keycode_of(keymap, named_key_keysym(*named));
  // A given code passes unchanged, so it must already be an xkb code, with the offset of 8
  // included.
  return std::get<KeyCode>(key);
}

struct DisplayCloser {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayCloser>;

// The seat and the manager on `display`, with the seat keyboard's keymap when there is one.
// The seat keeps `globals` as its listener's data: it must stay where it is while the seat lives.
void find_globals(wl_display* display, Globals& globals) {
  // Each round trip waits for the events the next step depends on: first the globals, then the
  // seat's capabilities, then the keymap. Listeners are added before the wait, or their events
  // would be missed.
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  wl_display_roundtrip(display);
  if (globals.seat) {
    wl_seat_add_listener(globals.seat, &kSeatListener, &globals);
    wl_display_roundtrip(display);
    // Asking a seat that never had a keyboard for one is a protocol error, which would end the
    // connection.
    if (globals.seat_capabilities & WL_SEAT_CAPABILITY_KEYBOARD) {
      wl_keyboard* keyboard = wl_seat_get_keyboard(globals.seat);
      wl_keyboard_add_listener(keyboard, &kKeyboardListener, &globals);
      wl_display_roundtrip(display);
      wl_keyboard_destroy(keyboard);
    }
  }
  // Objects already bound stay valid without the registry.
  wl_registry_destroy(registry);
}

// Sends keys through a virtual keyboard that was given the same keymap as `keymap_`, so both sides
// read a key code alike. It owns everything passed to it, and `state_` tracks the modifiers its
// own keys leave active.
class WaylandKeySimulator : public InputSimulator {
 public:
  WaylandKeySimulator(DisplayPtr display, std::unique_ptr<Globals> globals, zwp_virtual_keyboard_v1* keyboard,
                      xkb_keymap* keymap)
      : display_(std::move(display)),
        globals_(std::move(globals)),
        keyboard_(keyboard),
        keymap_(keymap),
        state_(xkb_state_new(keymap)) {}
  ~WaylandKeySimulator() override {
    // The proxies go before the connection, which closes when `display_` is destroyed after this
    // body. The last round trip lets the compositor process the destroy requests.
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    zwp_virtual_keyboard_v1_destroy(keyboard_);
    zwp_virtual_keyboard_manager_v1_destroy(globals_->manager);
    wl_seat_destroy(globals_->seat);
    wl_display_roundtrip(display_.get());
  }

  Status key(SimKey key, Direction direction) override {
    const xkb_keycode_t code = keycode_for(keymap_, key);
    // Codes below 8 have no evdev counterpart, and the unsigned subtraction in send() would wrap.
    // This also catches the 0 of a failed lookup.
    if (code < kEvdevOffset) return make_error("the key has no key code in the current keyboard layout");
    // Press sends only the first half and Release only the second; any other direction sends both.
    if (direction != Direction::Release) send(code, true);
    if (direction != Direction::Press) send(code, false);
    // The round trip pushes the requests out and shows whether the connection still stands.
    if (wl_display_roundtrip(display_.get()) < 0)
      return make_error("the Wayland compositor closed the virtual keyboard's connection");
    return {};
  }

  Status text(std::string_view) override {
    return make_error("the virtual keyboard sends key chords only; text goes through a typing tool");
  }

 private:
  // The key, and the modifier state it leaves, as the keymap's own modifier masks say.
  void send(xkb_keycode_t code, bool down) {
    // The protocol expects evdev codes: xkb code 50, the left Shift of a usual PC keymap, goes out
    // as 42.
    zwp_virtual_keyboard_v1_key(keyboard_, 0, code - kEvdevOffset,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    // The virtual keyboard protocol carries modifiers in a request of their own. Pressing Control
    // changes the depressed mask, so the new masks follow the key; a plain letter changes none and
    // sends the key alone.
    const xkb_state_component changed = xkb_state_update_key(state_, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    if (changed & (XKB_STATE_MODS_DEPRESSED | XKB_STATE_MODS_LATCHED | XKB_STATE_MODS_LOCKED))
      zwp_virtual_keyboard_v1_modifiers(keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED), 0);
  }

  // Declared first so that it is destroyed last, after the listener data.
  DisplayPtr display_;
  std::unique_ptr<Globals> globals_;  // the seat's listener data
  zwp_virtual_keyboard_v1* keyboard_;
  xkb_keymap* keymap_;
  xkb_state* state_;
};

// The key of the seat's layout that gives `keysym`, at its first level or with Shift at its
// second; no code when none does.
struct LayoutKey {
  xkb_keycode_t code = 0;
  bool shifted = false;
};
LayoutKey layout_key(xkb_keymap* keymap, xkb_keysym_t keysym) {
  // The level is the outer loop, so an unshifted key wins over a shifted one even if its key code
  // is higher.
  for (xkb_level_index_t level : {0u, 1u})
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap);
         ++code) {
      const xkb_keysym_t* syms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
      for (int i = 0; i < count; ++i)
        if (syms[i] == keysym) return {code, level == 1};
    }
  return {};
}

// The code points of UTF-8 text; an invalid byte stands for itself.
std::u32string code_points(std::string_view utf8) {
  std::u32string points;
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 1;
    // The mask strips the length bits from the lead byte. For the bytes C3 A9 the length is 2 and
    // the mask 1F, so 3 is shifted by 6 and joined with 29 (hex), giving U+00E9.
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    // The bound on `i + k` keeps a sequence cut off at the end of the text from reading past it.
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    points.push_back(point);
    i += length;
  }
  return points;
}

// Keys through KWin's fake input: KWin takes them as a keyboard of its seat, applying the
// seat's own keymap and modifiers, so keys go by evdev code and text by the keys of the seat's
// layout (with Shift for the second level). Text the layout cannot give is refused whole.
class KwinFakeInputSimulator : public InputSimulator {
 public:
  KwinFakeInputSimulator(DisplayPtr display, std::unique_ptr<Globals> globals, xkb_keymap* keymap)
      : display_(std::move(display)), globals_(std::move(globals)), keymap_(keymap) {}
  ~KwinFakeInputSimulator() override {
    xkb_keymap_unref(keymap_);
    org_kde_kwin_fake_input_destroy(globals_->fake_input);
    // Unlike the virtual keyboard, fake input can be created without a seat, so the seat may be
    // null.
    if (globals_->seat) wl_seat_destroy(globals_->seat);
    wl_display_roundtrip(display_.get());
  }

  Status key(SimKey key, Direction direction) override {
    const xkb_keycode_t code = keycode_for(keymap_, key);
    if (code < kEvdevOffset) return make_error("the key has no key code in the current keyboard layout");
    if (direction != Direction::Release) send(code, true);
    if (direction != Direction::Press) send(code, false);
    return flush();
  }

  Status text(std::string_view utf8) override {
    // All characters are resolved before the first key goes out, so a character without a key
    // leaves nothing half typed.
    std::vector<LayoutKey> keys;
    for (char32_t point : code_points(utf8)) {
      // Line ends and tabs are typed with the keys that produce them.
      const xkb_keysym_t keysym = point == U'\n'   ? XKB_KEY_Return
                                  : point == U'\t' ? XKB_KEY_Tab
                                                   : xkb_utf32_to_keysym(point);
      // A character without a keysym gets the empty LayoutKey, whose code 0 fails the check below.
      const LayoutKey found = keysym == XKB_KEY_NoSymbol ? LayoutKey{} : layout_key(keymap_, keysym);
      if (found.code < kEvdevOffset)
        return make_error("the keyboard layout has no key for a character of the text (U+" + hex(point) +
                          ")");
      keys.push_back(found);
    }
    const xkb_keycode_t shift = keycode_of(keymap_, XKB_KEY_Shift_L);
    for (const LayoutKey& found : keys) {
      if (found.shifted && shift >= kEvdevOffset) send(shift, true);
      send(found.code, true);
      send(found.code, false);
      if (found.shifted && shift >= kEvdevOffset) send(shift, false);
      // Waiting after each character notices a lost connection early; what was sent before that
      // stays typed.
      if (Status sent = flush(); !sent) return sent;
    }
    return {};
  }

 private:
  static std::string hex(char32_t point) {
    char text[16];
    // Pads to at least four digits, so U+00E9 reads "00E9".
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(point));
    return text;
  }
  // No modifier request follows here, since KWin works out the modifiers from the keys themselves.
  void send(xkb_keycode_t code, bool down) {
    org_kde_kwin_fake_input_keyboard_key(
        globals_->fake_input, code - kEvdevOffset,
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  Status flush() {
    if (wl_display_roundtrip(display_.get()) < 0) return make_error("KWin closed the fake-input connection");
    return {};
  }

  DisplayPtr display_;
  std::unique_ptr<Globals> globals_;  // the seat's listener data
  xkb_keymap* keymap_;
};

// Opens a fresh connection for each lookup and keeps no keymap, so a layout changed in the
// meantime is taken into account.
class WaylandLayout : public KeyboardLayout {
 public:
  Result<KeyCode> keycode_for(char32_t character) override {
    XkbContext xkb;
    if (!xkb.context) return make_error("xkbcommon has no context");
    std::string text;
    {
      // If no compositor can be reached, `text` stays empty and the lookup uses the US layout.
      DisplayPtr display(wl_display_connect(nullptr));
      if (display) {
        Globals globals;
        find_globals(display.get(), globals);
        // Copied out because `globals` ends with this scope. The seat is destroyed inside it too,
        // so its listener data outlives it.
        text = globals.keymap;
        if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
        if (globals.seat) wl_seat_destroy(globals.seat);
      }
    }
    xkb_keymap* keymap = load_keymap(xkb.context, text);
    if (!keymap) return make_error("no keymap could be compiled");
    const xkb_keycode_t code = keycode_of(keymap, xkb_utf32_to_keysym(character));
    xkb_keymap_unref(keymap);
    if (code == 0) return make_error("no key gives the character at the first level");
    // The result keeps the xkb offset, which is what the simulators' key() expects: "a" on a US
    // layout returns 38, and sending it subtracts 8 to give 30.
    return static_cast<KeyCode>(code);
  }
};

}  // namespace

Result<std::unique_ptr<InputSimulator>> create_wayland_key_simulator() {
  DisplayPtr display(wl_display_connect(nullptr));
  if (!display) return make_error("the Wayland compositor cannot be reached");
  // On the heap so that its address, which the seat's listener keeps, stays the same when
  // ownership moves to the simulator.
  auto held = std::make_unique<Globals>();
  Globals& globals = *held;
  find_globals(display.get(), globals);
  // Covers the bound globals only; the keymap, the descriptor and the keyboard are released
  // separately on the paths where they exist.
  auto release = [&] {
    if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
    if (globals.seat) wl_seat_destroy(globals.seat);
  };
  if (!globals.manager || !globals.seat) {
    release();
    return make_error("the Wayland compositor offers no virtual keyboard");
  }
  XkbContext xkb;
  xkb_keymap* keymap = xkb.context ? load_keymap(xkb.context, globals.keymap) : nullptr;
  // The compiled keymap is written back to text, so the compositor gets exactly what the simulator
  // uses, even when that is the US fallback.
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
  if (!text) {
    if (keymap) xkb_keymap_unref(keymap);
    release();
    return make_error("no keymap for the virtual keyboard could be compiled");
  }
  // The terminating zero is part of the keymap size handed over.
  const size_t size = std::strlen(text) + 1;
  const int fd = memfd_create("parlen-keymap", MFD_CLOEXEC);
  // A short write counts as a failure, since a truncated keymap would not compile.
  const bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
  free(text);
  if (!written) {
    if (fd >= 0) close(fd);
    xkb_keymap_unref(keymap);
    release();
    return make_error("the virtual keyboard's keymap could not be handed over");
  }
  zwp_virtual_keyboard_v1* keyboard =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
  // The keymap must come before any key, or the compositor raises a protocol error. libwayland
  // duplicates the descriptor when the request is queued, so ours can be closed at once.
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  close(fd);
  // Requests have no direct reply; a refusal shows as a connection error on this round trip.
  if (wl_display_roundtrip(display.get()) < 0) {
    zwp_virtual_keyboard_v1_destroy(keyboard);
    xkb_keymap_unref(keymap);
    release();
    return make_error("the Wayland compositor refused the virtual keyboard");
  }
  // Applications bind the seat's keyboard when one appears; keys sent before they have would
  // be lost.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return std::unique_ptr<InputSimulator>(
      std::make_unique<WaylandKeySimulator>(std::move(display), std::move(held), keyboard, keymap));
}

Result<std::unique_ptr<InputSimulator>> create_kwin_fake_input_simulator() {
  DisplayPtr display(wl_display_connect(nullptr));
  if (!display) return make_error("the Wayland compositor cannot be reached");
  auto held = std::make_unique<Globals>();
  // Set before find_globals(), because the registry callback decides there whether to bind the
  // interface.
  held->want_fake_input = true;
  find_globals(display.get(), *held);
  // The virtual keyboard manager is not used on this route, and the simulator never touches the
  // pointer again.
  if (held->manager) zwp_virtual_keyboard_manager_v1_destroy(held->manager);
  if (!held->fake_input) {
    if (held->seat) wl_seat_destroy(held->seat);
    return make_error("KWin offers this program no fake input (its desktop entry must declare it)");
  }
  XkbContext xkb;
  // This keymap serves only to look up key codes here; it is not sent to KWin.
  xkb_keymap* keymap = xkb.context ? load_keymap(xkb.context, held->keymap) : nullptr;
  if (!keymap) {
    org_kde_kwin_fake_input_destroy(held->fake_input);
    if (held->seat) wl_seat_destroy(held->seat);
    return make_error("no keymap for the fake input could be compiled");
  }
  // Introduces the program to KWin with a name and a reason, ahead of any key.
  org_kde_kwin_fake_input_authenticate(held->fake_input, "Parlen", "Pastes and types dictated text");
  if (wl_display_roundtrip(display.get()) < 0) {
    xkb_keymap_unref(keymap);
    return make_error("KWin refused the fake input");
  }
  return std::unique_ptr<InputSimulator>(
      std::make_unique<KwinFakeInputSimulator>(std::move(display), std::move(held), keymap));
}

// Connects to nothing yet; that happens in each lookup.
std::shared_ptr<KeyboardLayout> create_wayland_layout() {
  return std::make_shared<WaylandLayout>();
}

}  // namespace parlen::platform::input
