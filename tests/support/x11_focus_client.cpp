/*
 * Opens a focused window on its own X connection and records on a worker thread what reaches it,
 * while a second connection injects keys and buttons through XTest. The constructor maps and
 * focuses the window before it starts run(), which turns key presses into text, requests the
 * clipboard on paste keys and answers requests for a clipboard it owns. Recorded keys, text, paste
 * count and served text sit behind one mutex; the loop signals a condition variable on which the
 * wait_for_ methods sleep. The destructor joins the thread before it closes what the loop uses.
 */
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

// Encodes one code point; each branch puts the length mark in the first byte and six bits in each
// later one. U+20AC takes the third branch: 0xe0 | 2, 0x80 | 0x02 and 0x80 | 0x2c give E2 82 AC.
std::string to_utf8(char32_t code) {
  std::string out;
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xc0 | (code >> 6));
    out += char(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += char(0xe0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3f));
    out += char(0x80 | (code & 0x3f));
  } else {
    out += char(0xf0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3f));
    out += char(0x80 | ((code >> 6) & 0x3f));
    out += char(0x80 | (code & 0x3f));
  }
  return out;
}

// Answers one request for the CLIPBOARD that the client owns: its targets, or `text`.
void answer_request(Display* display, const XSelectionRequestEvent& request, const std::string& text,
                    Atom utf8, Atom targets) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // Old clients name no property: the target's name is the property then.
  const Atom property = request.property != None ? request.property : request.target;
  reply.property = property;
  if (request.target == targets) {
    const Atom offered[] = {targets, utf8};
    // Format 32 means an array of C longs to Xlib, which Atom matches, so the length is 2 elements
    // and not a byte count.
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered), 2);
  } else if (request.target == utf8 || request.target == XA_STRING) {
    XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  } else {
    // A reply with no property tells the requestor that this target is refused; without any reply
    // it would keep waiting.
    reply.property = None;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

}  // namespace

X11FocusClient::X11FocusClient() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  display_ = display;
  Window root = DefaultRootWindow(display);
  window_ = XCreateSimpleWindow(display, root, 10, 10, 300, 200, 0, 0, 0xffffff);
  // Selected before mapping, because the wait below would never end if MapNotify were not
  // reported.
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
  // With detectable auto-repeat a held key reports repeated presses and one release at the end,
  // instead of a release before each repeat.
  XkbSetDetectableAutoRepeat(display, True, &detectable);
  // Non-blocking, so that the loop in run() can drain the pipe until it is empty. On failure ok_
  // stays false and no thread starts, but the destructor still closes the display.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ok_ = true;
  thread_ = std::thread(&X11FocusClient::run, this);
}

// The flag is set before the byte is written, so the woken loop sees it. The pipe and display are
// closed only after the join, since run() polls and reads them until it returns.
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
  Atom targets = XInternAtom(display, "TARGETS", False);
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stop_) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == KeyPress || event.type == KeyRelease) {
        // Group 0, level 0 ignores the modifiers: Shift+A is recorded as the keysym of "a". For
        // the same reason Ctrl+Shift+V still matches XK_v below.
        KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(event.xkey.keycode), 0, 0);
        bool press = event.type == KeyPress;
        std::string typed;
        bool paste = false;
        if (press) {
          unsigned state = event.xkey.state;
          bool ctrl = state & ControlMask, shift = state & ShiftMask;
          paste = (ctrl && keysym == XK_v) || (shift && !ctrl && keysym == XK_Insert);
          // Shortcuts type nothing: a press with Ctrl, Alt (Mod1) or Super (Mod4) held is recorded
          // as a key but adds no text.
          if (!paste && !ctrl && !(state & Mod4Mask) && !(state & Mod1Mask)) {
            char buffer[64];
            KeySym looked = NoSymbol;
            int length = XLookupString(&event.xkey, buffer, sizeof buffer, &looked, nullptr);
            // The keysym names the character: Latin-1 keysyms are their code point, and
            // Unicode keysyms carry it above 0x1000000.
            char32_t code = 0;
            if ((looked >= 0x20 && looked <= 0x7e) || (looked >= 0xa0 && looked <= 0xff)) {
              code = static_cast<char32_t>(looked);
            } else if (looked >= 0x1000100 && looked <= 0x110ffff) {
              code = static_cast<char32_t>(looked - 0x1000000);
            } else if (length > 0 && static_cast<unsigned char>(buffer[0]) >= 0x20) {
              typed.assign(buffer, static_cast<size_t>(length));
            }
            if (code) typed = to_utf8(code);
          }
        }
        {
          std::lock_guard lock(mutex_);
          keys_.push_back({keysym, press, event.xkey.state, event.xkey.keycode});
          text_ += typed;
        }
        changed_.notify_all();
        // Only asks for the content; it arrives later as a SelectionNotify. When this window owns
        // the clipboard itself, the request comes back to this same loop as a SelectionRequest, so
        // waiting for the answer here would block it.
        if (paste) XConvertSelection(display, clipboard, utf8, target_property, window_, event.xkey.time);
      } else if (event.type == SelectionNotify && event.xselection.property != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        // Reads up to 1 << 20 units of four bytes (4 MiB) and deletes the property once it is read
        // whole, leaving it free for the next paste.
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
        // The owner refused or there is none: the attempt still counts, so wait_for_pastes() ends
        // although no text was added.
        ++pastes_;
        changed_.notify_all();
      } else if (event.type == SelectionRequest) {
        std::string served;
        {
          std::lock_guard lock(mutex_);
          // Copied under the lock so that no X call runs while the mutex is held.
          served = served_;
        }
        answer_request(display, event.xselectionrequest, served, utf8, targets);
      }
    }
    // The timeout matters: an XSync on another thread can move events from the socket into Xlib's
    // queue, where poll() does not see them. XPending finds them at most about 100 ms later.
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

// Searches all keys recorded since the last clear(), so a press that came before the call counts
// too.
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

// Call it between steps of a test, or earlier input satisfies the next wait. The text served for
// the clipboard is kept.
void X11FocusClient::clear() {
  std::lock_guard lock(mutex_);
  keys_.clear();
  text_.clear();
  pastes_ = 0;
}

void X11FocusClient::take_clipboard() {
  // On the client's own connection (Xlib is thread-safe here): a selection owner is the
  // connection that took it, and it goes when that connection closes.
  Display* display = as_display(display_);
  XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window_, CurrentTime);
  // Waits until the server has processed the change, so other connections see the new owner once
  // this returns.
  XSync(display, False);
}

void X11FocusClient::serve_clipboard(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    // Stored before ownership is taken, so the first request under the new ownership already gets
    // this text.
    served_ = text;
  }
  take_clipboard();
}

bool X11FocusClient::owns_clipboard() const {
  // A connection of its own asks the server, which makes the answer independent of the event
  // loop's connection.
  Display* display = XOpenDisplay(nullptr);
  bool owned = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)) == window_;
  XCloseDisplay(display);
  return owned;
}

XTestKeyboard::XTestKeyboard() : display_(XOpenDisplay(nullptr)) {}

XTestKeyboard::~XTestKeyboard() {
  if (display_) XCloseDisplay(as_display(display_));
}

void XTestKeyboard::key(unsigned long keysym, bool press) {
  Display* display = as_display(display_);
  // Only the key is sent, not the modifiers its keysym needs: tapping XK_A without Shift held
  // types "a".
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
