/*
 * Runs the clipboard on its own Wayland connection. create_data_control_clipboard() finds the
 * globals, then hands display, seat and manager to a DataControlClipboard built on one of the two
 * protocol tables. A read does a roundtrip first, so that `selection_`, `primary_` and `types_`
 * are current, then pulls the bytes through a pipe in a nested main loop. A write registers a
 * Source, and on_send later feeds its payload to readers through a PipeWriter. Once `broken_` is
 * set it stays set, and later reads and writes fail without touching the connection.
 */
#include "platform/linux/clipboard/data_control_clipboard.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/clipboard/data_control_protocols.h"
#include "platform/linux/clipboard/marker_types.h"
#include "platform/linux/clipboard/png_image.h"
#include "platform/linux/clipboard/serve_for.h"

namespace parlen::platform::clipboard {
namespace {

// A clipboard owner answers at once; one that does not must not hold the main thread long.
constexpr guint kReadLimitMs = 3000;

// Text types in the order a read prefers them; Parlen offers all of them.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING",
                                      "TEXT"};
// Images travel as PNG only: a selection that offers just image/jpeg counts as holding no image.
constexpr const char* kImageType = "image/png";

constexpr std::string_view kConnectionLost =
    "Unknown error while interacting with the clipboard: the connection to the Wayland compositor was lost";

// Held by both the Source and the caller's DataControlOffer, so the handle can still be asked
// after the source was cancelled and freed.
struct LazyState {
  LazyOfferCallbacks callbacks;
  std::atomic<bool> owned{true};
};

// Only reports on the offer: dropping this handle does not withdraw the text from the clipboard.
class DataControlOffer : public LazyTextOffer {
 public:
  explicit DataControlOffer(std::shared_ptr<LazyState> state) : state_(std::move(state)) {}
  bool still_owned() const override { return state_->owned.load(); }

 private:
  std::shared_ptr<LazyState> state_;
};

// Writes `data` to a reader's pipe without blocking the main loop, then closes it.
class PipeWriter {
 public:
  // Takes over `fd`, which the destructor closes. What fits is written at once; only a remainder
  // makes the writer wait on the main loop, and on_ready then deletes it.
  static void start(int fd, std::string data) {
    auto* writer = new PipeWriter(fd, std::move(data));
    if (writer->write_some()) {
      g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), &PipeWriter::on_ready,
                    writer);
    } else {
      delete writer;
    }
  }

 private:
  PipeWriter(int fd, std::string data) : fd_(fd), data_(std::move(data)) {
    // The reader can be receive() on this same thread, so a write that blocked on a full pipe
    // would wait for a read that cannot run.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~PipeWriter() { close(fd_); }

  // Whether more remains to be written once the reader has room.
  bool write_some() {
    // With 100000 bytes and room for 65536, the first pass sets written_ to 65536, the next write
    // gives EAGAIN and the result is true. Empty data skips the loop and gives false, so the pipe
    // is closed at once and the reader sees an empty answer.
    while (written_ < data_.size()) {
      const ssize_t n = write(fd_, data_.data() + written_, data_.size() - written_);
      if (n > 0) {
        written_ += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // Only a full pipe is worth waiting for; any other result ends the transfer, and the
        // caller deletes the writer.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return false;
  }

  static gboolean on_ready(gint, GIOCondition condition, gpointer self) {
    auto* writer = static_cast<PipeWriter*>(self);
    // On an error or hang-up the rest is dropped, since nobody is left to read it.
    if (!(condition & (G_IO_ERR | G_IO_HUP)) && writer->write_some()) return G_SOURCE_CONTINUE;
    delete writer;
    return G_SOURCE_REMOVE;
  }

  int fd_;
  std::string data_;
  size_t written_ = 0;
};

// Reads a pipe to its end while the main loop runs, or gives up after kReadLimitMs.
struct PipeRead {
  std::string data;
  // Set only at end of file. After the time limit or a read error it stays false, and receive()
  // reports an error instead of returning partial data.
  bool complete = false;
  GMainLoop* loop = nullptr;
};

// Empties the pipe on each wake-up, which needs a non-blocking `fd`: the loop ends on EAGAIN, end
// of file or an error.
gboolean on_pipe_readable(gint fd, GIOCondition, gpointer user_data) {
  auto* read_state = static_cast<PipeRead*>(user_data);
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      read_state->data.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe is empty but the owner still holds its end open, so the source stays and waits for
    // more.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    // A read of 0 bytes is the end of the data; a negative result that gets here is a real error.
    read_state->complete = n == 0;
    g_main_loop_quit(read_state->loop);
    return G_SOURCE_REMOVE;
  }
}

// The timer is set once per read, so the limit covers the whole transfer and not the gap between
// two chunks.
gboolean on_read_limit(gpointer user_data) {
  g_main_loop_quit(static_cast<PipeRead*>(user_data)->loop);
  return G_SOURCE_REMOVE;
}

// Filled by on_global during the first roundtrip. A name of 0 stands for a protocol that was not
// announced.
struct Globals {
  wl_seat* seat = nullptr;
  uint32_t ext_name = 0, ext_version = 0;
  uint32_t wlr_name = 0, wlr_version = 0;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  // The first seat wins; a later one is ignored, so a bound seat is not overwritten and leaked.
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat) {
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, ext_data_control_manager_v1_interface.name) == 0) {
    // The managers are only noted here, not bound: which one to use can be decided only once the
    // whole list of globals has arrived.
    globals->ext_name = name;
    globals->ext_version = version;
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    globals->wlr_name = name;
    globals->wlr_version = version;
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener kRegistryListener{&on_global, &on_global_remove};

// Threads: the main thread only, which also serves the connection (`watch_`). The compositor
// tells of every new selection with an offer; `selection_` is the newest, whose types
// `types_` lists. Each source Parlen gave the compositor lives in `sources_` until the
// compositor cancels it (another selection replaced it).
template <class P>
class DataControlClipboard : public Clipboard {
 public:
  // Takes over display, seat and manager, which the destructor releases. `version` is the one the
  // manager was bound with and decides whether the primary selection may be used.
  DataControlClipboard(wl_display* display, wl_seat* seat, typename P::Manager* manager, uint32_t version)
      : display_(display), seat_(seat), manager_(manager), version_(version) {
    device_ = P::get_device(manager_, seat_);
    // The listener has to be in place before the roundtrip, as events for a proxy without one are
    // dropped and the current selection would be missed.
    P::listen(device_, &kDeviceListener, this);
    // The device tells the current selection at once.
    wl_display_roundtrip(display_);
    // From here on, events that arrive between calls, such as another program's read of Parlen's
    // text, are dispatched by the main loop.
    watch_ =
        g_unix_fd_add(wl_display_get_fd(display_), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                      &DataControlClipboard::on_readable, this);
  }

  ~DataControlClipboard() override {
    // `watch_` is 0 once on_readable has removed itself; GLib complains about removing a source
    // that no longer exists.
    if (watch_) g_source_remove(watch_);
    for (auto& source : sources_) P::destroy(source->proxy);
    for (auto& [offer, types] : types_) P::destroy(offer);
    if (device_) P::destroy(device_);
    P::destroy(manager_);
    wl_seat_destroy(seat_);
    // The destroy requests above are only queued; the flush sends them before the connection
    // closes. The proxies must go first, since they belong to this display.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }

  Result<std::string> read_text() override {
    // Another program may have set the clipboard since the last dispatch; the roundtrip updates
    // `selection_` before a type is picked from it.
    if (!sync()) return make_error(std::string(kConnectionLost));
    const char* type = offered_text_type(selection_);
    if (!type) return make_error(std::string(kContentNotAvailable));
    return receive(selection_, type);
  }

  Result<ClipboardImage> read_image() override {
    if (!sync()) return make_error(std::string(kConnectionLost));
    if (!offers(selection_, kImageType)) return make_error(std::string(kContentNotAvailable));
    auto bytes = receive(selection_, kImageType);
    if (!bytes) return std::move(bytes).take_error();
    return decode_png(*bytes);
  }

  Status write_text(std::string_view text) override {
    return offer_source(text_source(std::string(text)), false);
  }

  Status write_selection_text(std::string_view text) override {
    // With wlroots' protocol at version 1 this fails, as primary_since is 2; the ext protocol has
    // the primary selection from version 1.
    if (version_ < P::primary_since)
      return make_error("The selected clipboard is not supported with the current system configuration.");
    return offer_source(text_source(std::string(text)), true);
  }

  Result<std::string> read_selection_text() override {
    if (!sync()) return make_error(std::string(kConnectionLost));
    const char* type = offered_text_type(primary_);
    if (!type) return make_error(std::string(kContentNotAvailable));
    return receive(primary_, type);
  }

  Status clear_selection() override {
    if (broken_) return make_error(std::string(kConnectionLost));
    // Without a primary selection there is nothing of Parlen's to clear, so this succeeds, unlike
    // write_selection_text().
    if (version_ < P::primary_since) return {};
    P::set_primary_selection(device_, nullptr);
    return sync() ? Status{} : Status(make_error(std::string(kConnectionLost)));
  }

  Status write_image(const ClipboardImage& image) override {
    auto bytes = encode_png(image);
    if (!bytes) return std::move(bytes).take_error();
    auto source = std::make_unique<Source>();
    source->payload = std::move(*bytes);
    source->types = {kImageType};
    return offer_source(std::move(source), false);
  }

  Status clear() override {
    if (broken_) return make_error(std::string(kConnectionLost));
    P::set_selection(device_, nullptr);
    return sync() ? Status{} : Status(make_error(std::string(kConnectionLost)));
  }

  void wait_serving(std::chrono::milliseconds duration) override { serve_for(duration); }

  Result<std::shared_ptr<LazyTextOffer>> offer_text_lazily(std::string text,
                                                           LazyOfferCallbacks callbacks) override {
    auto source = text_source(std::move(text));
    // The markers come on top of the text types; on_send answers them with empty content and does
    // not report them as a read of the text.
    for (const char* marker : kMarkerTypes) source->types.push_back(marker);
    auto state = std::make_shared<LazyState>();
    state->callbacks = std::move(callbacks);
    // Must be set before offer_source(), whose roundtrip may already deliver a read or the loss of
    // this source.
    source->lazy = state;
    if (Status offered = offer_source(std::move(source), false); !offered)
      return std::move(offered).take_error();
    return std::shared_ptr<LazyTextOffer>(std::make_shared<DataControlOffer>(state));
  }

  // The protocol has no hand-over; a clipboard manager of the desktop copies each selection
  // as it is set, and without one the content ends with the process.
  void hand_to_manager() override {}

 private:
  // Its address is the listener data of `proxy`, so it lives on the heap and stays put when the
  // unique_ptr moves into `sources_`.
  struct Source {
    DataControlClipboard* owner = nullptr;
    typename P::Source* proxy = nullptr;
    std::vector<std::string> types;
    std::string payload;              // what a read of any but a marker type gets
    std::shared_ptr<LazyState> lazy;  // set when its reads and its loss are reported
  };

  static std::unique_ptr<Source> text_source(std::string text) {
    auto source = std::make_unique<Source>();
    source->payload = std::move(text);
    for (const char* type : kTextTypes) source->types.push_back(type);
    return source;
  }

  // Gives the compositor the source as the selection (or the primary selection); once this
  // returns, reads of the clipboard see it.
  Status offer_source(std::unique_ptr<Source> source, bool primary) {
    if (broken_) return make_error(std::string(kConnectionLost));
    source->owner = this;
    source->proxy = P::create_source(manager_);
    P::listen(source->proxy, &kSourceListener, source.get());
    // The types have to be announced before the source becomes a selection; the protocol treats a
    // later offer as an error.
    for (const std::string& type : source->types) P::offer(source->proxy, type.c_str());
    if (primary) {
      P::set_primary_selection(device_, source->proxy);
    } else {
      P::set_selection(device_, source->proxy);
    }
    // Stored before the roundtrip, because on_send and on_cancelled may run inside it and need the
    // Source alive; on_cancelled also looks for it in this list.
    sources_.push_back(std::move(source));
    return sync() ? Status{} : Status(make_error(std::string(kConnectionLost)));
  }

  // Sends what is queued and takes in what the compositor has told since.
  bool sync() {
    if (broken_) return false;
    // The roundtrip runs the device, offer and source handlers, so the offers, `types_` and
    // `sources_` can change during this call.
    if (wl_display_roundtrip(display_) < 0) broken_ = true;
    return !broken_;
  }

  // `offer`: the selection's or the primary selection's current offer, or null.
  const std::vector<std::string>* offered_types(typename P::Offer* offer) const {
    auto types = offer ? types_.find(offer) : types_.end();
    return types == types_.end() ? nullptr : &types->second;
  }
  bool offers(typename P::Offer* offer, std::string_view type) const {
    const auto* types = offered_types(offer);
    return types && std::find(types->begin(), types->end(), type) != types->end();
  }
  // The offer's text type that a read prefers, or null when it holds no text.
  const char* offered_text_type(typename P::Offer* offer) const {
    // The order of kTextTypes decides, not the owner's: an offer that lists STRING and then
    // text/plain is read as text/plain.
    for (const char* type : kTextTypes)
      if (offers(offer, type)) return type;
    return nullptr;
  }

  // Asks the offer's owner to write `type` into a pipe and collects it in a nested main loop.
  // `offer` must not be null; callers make sure by finding the type in it first. Other main-loop
  // callbacks can run meanwhile and even replace the offer, so it is not used after the request is
  // sent.
  Result<std::string> receive(typename P::Offer* offer, const char* type) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      return make_error(std::string("Unknown error while interacting with the clipboard: ") +
                        std::strerror(errno));
    P::receive(offer, type, fds[1]);
    wl_display_flush(display_);
    // End of file comes only when the last write end is closed; keeping this one open would make
    // every read run into the time limit.
    close(fds[1]);
    PipeRead read_state;
    read_state.loop = g_main_loop_new(nullptr, FALSE);
    const guint reader = g_unix_fd_add(fds[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       &on_pipe_readable, &read_state);
    const guint limit = g_timeout_add(kReadLimitMs, &on_read_limit, &read_state);
    // The loop also serves this connection: a read of what Parlen itself offers is answered.
    g_main_loop_run(read_state.loop);
    // Whichever callback ended the loop has already removed its source, so each id is looked up
    // first. The one left over must go, as it points to `read_state` on this stack.
    for (guint source : {reader, limit})
      if (GSource* pending = g_main_context_find_source_by_id(nullptr, source)) g_source_destroy(pending);
    g_main_loop_unref(read_state.loop);
    close(fds[0]);
    if (!read_state.complete)
      return make_error(
          "Unknown error while interacting with the clipboard: the clipboard's owner did not answer a read");
    return std::move(read_state.data);
  }

  static gboolean on_readable(gint, GIOCondition condition, gpointer self) {
    auto* clipboard = static_cast<DataControlClipboard*>(self);
    if ((condition & (G_IO_ERR | G_IO_HUP)) || wl_display_dispatch(clipboard->display_) < 0) {
      clipboard->broken_ = true;
      // Returning G_SOURCE_REMOVE ends the watch, so the id is forgotten to keep the destructor
      // from removing it again.
      clipboard->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    // Sends the requests that handlers queued during the dispatch, such as the destruction of a
    // replaced offer.
    wl_display_flush(clipboard->display_);
    return G_SOURCE_CONTINUE;
  }

  // Device events.
  static void on_data_offer(void* self, typename P::Device*, typename P::Offer* offer) {
    auto* clipboard = static_cast<DataControlClipboard*>(self);
    // Creates an empty list for the new offer. Its types follow through on_offer_type, and a
    // selection event then tells what the offer is used for.
    clipboard->types_[offer];
    P::listen(offer, &kOfferListener, self);
  }
  // A null offer means that the clipboard is empty; reads then report that no content is
  // available.
  static void on_selection(void* self, typename P::Device*, typename P::Offer* offer) {
    auto* clipboard = static_cast<DataControlClipboard*>(self);
    clipboard->replace(clipboard->selection_, offer);
  }
  static void on_primary_selection(void* self, typename P::Device*, typename P::Offer* offer) {
    auto* clipboard = static_cast<DataControlClipboard*>(self);
    clipboard->replace(clipboard->primary_, offer);
  }
  // The compositor has retired the device. Nulling it keeps the destructor from destroying it
  // twice, and `broken_` stops later calls before they would use it.
  static void on_finished(void* self, typename P::Device*) {
    auto* clipboard = static_cast<DataControlClipboard*>(self);
    P::destroy(clipboard->device_);
    clipboard->device_ = nullptr;
    clipboard->broken_ = true;
  }
  void replace(typename P::Offer*& slot, typename P::Offer* offer) {
    typename P::Offer* previous = slot;
    slot = offer;
    // Tested after the slot has its new value: an offer announced again, or still held by the
    // other slot, is kept. When B follows A in `selection_` and `primary_` is not A, A is
    // forgotten and destroyed.
    if (previous && previous != selection_ && previous != primary_) {
      types_.erase(previous);
      P::destroy(previous);
    }
  }

  // Offer events.
  static void on_offer_type(void* self, typename P::Offer* offer, const char* type) {
    static_cast<DataControlClipboard*>(self)->types_[offer].emplace_back(type);
  }

  // Source events.
  static void on_send(void* data, typename P::Source*, const char* type, int32_t fd) {
    auto* source = static_cast<Source*>(data);
    const bool marker = std::any_of(std::begin(kMarkerTypes), std::end(kMarkerTypes),
                                    [&](const char* name) { return std::strcmp(type, name) == 0; });
    // Runs before the text is handed over, and again for each further read.
    if (!marker && source->lazy && source->lazy->callbacks.on_text_read)
      source->lazy->callbacks.on_text_read();
    // The writer gets its own copy of the payload, so a source cancelled in the middle of a slow
    // transfer does not cut it short.
    PipeWriter::start(fd, marker ? std::string() : source->payload);
  }
  static void on_cancelled(void* data, typename P::Source*) {
    auto* source = static_cast<Source*>(data);
    DataControlClipboard* clipboard = source->owner;
    // Removing the Source below frees it along with its reference, so the state is copied out
    // first.
    std::shared_ptr<LazyState> lazy = source->lazy;
    P::destroy(source->proxy);
    clipboard->sources_.remove_if([&](const std::unique_ptr<Source>& held) { return held.get() == source; });
    if (lazy) {
      // Cleared before the callback, so that still_owned() already answers false inside it. The
      // callback comes last, when the lists are consistent again.
      lazy->owned = false;
      if (lazy->callbacks.on_ownership_lost) lazy->callbacks.on_ownership_lost();
    }
  }

  // The handlers are matched by position, so they must stand in the order of the protocol's
  // events, with finished ahead of primary_selection.
  static constexpr typename P::DeviceListener kDeviceListener{&on_data_offer, &on_selection, &on_finished,
                                                              &on_primary_selection};
  static constexpr typename P::OfferListener kOfferListener{&on_offer_type};
  static constexpr typename P::SourceListener kSourceListener{&on_send, &on_cancelled};

  wl_display* display_;
  wl_seat* seat_;
  typename P::Manager* manager_;
  uint32_t version_;
  typename P::Device* device_ = nullptr;
  guint watch_ = 0;
  bool broken_ = false;
  typename P::Offer* selection_ = nullptr;
  typename P::Offer* primary_ = nullptr;
  std::map<typename P::Offer*, std::vector<std::string>> types_;
  std::list<std::unique_ptr<Source>> sources_;
};

}  // namespace

// Connects to the display named by the environment and picks a protocol, with ext ahead of
// wlroots'.
Result<std::shared_ptr<Clipboard>> create_data_control_clipboard() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return make_error("the Wayland compositor cannot be reached");
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  wl_display_roundtrip(display);
  // For failures before a clipboard exists. Afterwards the clipboard owns seat and display, and
  // calling this would release them twice.
  auto fail = [&](std::string why) -> Result<std::shared_ptr<Clipboard>> {
    if (globals.seat) wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return make_error(std::move(why));
  };
  if (!globals.seat) return fail("the Wayland compositor offers no seat");
  std::shared_ptr<Clipboard> clipboard;
  if (globals.ext_name) {
    auto* manager = static_cast<ext_data_control_manager_v1*>(
        wl_registry_bind(registry, globals.ext_name, ExtProtocol::manager_interface, 1));
    clipboard = std::make_shared<DataControlClipboard<ExtProtocol>>(display, globals.seat, manager, 1);
  } else if (globals.wlr_name) {
    // Binds no higher than both sides know: an announced 1 stays 1, and an announced 3 becomes 2.
    const uint32_t version = std::min(globals.wlr_version, WlrProtocol::max_version);
    auto* manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, globals.wlr_name, WlrProtocol::manager_interface, version));
    clipboard = std::make_shared<DataControlClipboard<WlrProtocol>>(display, globals.seat, manager, version);
  } else {
    return fail("the Wayland compositor offers no data control");
  }
  // The clipboard uses only what was bound from the registry, so the registry itself can go.
  wl_registry_destroy(registry);
  return clipboard;
}

}  // namespace parlen::platform::clipboard
