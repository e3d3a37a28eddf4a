#include "platform/linux/keys/portal_shortcuts.h"

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <unistd.h>
// Xlib names its int result type Status; ours is the result template.
#undef Status

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/keys/global_shortcuts.h"
#include "platform/linux/keys/portal_shortcut_list.h"
#include "platform/linux/keys/x11_keysyms.h"

namespace parlen::platform::keys {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSessionToken = "parlen";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// The portal answers the version query at once, but may first have to be started by the bus.
constexpr int kProbeTimeoutMs = 5000;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A Request's Response (response code, results), on the client's thread.
using ResponseHandler = std::function<void(guint32 code, GVariant* results)>;

std::string response_problem(const char* what, guint32 code) {
  if (code == 1) return std::string(what) + " was cancelled by the user";
  return std::string(what) + " failed in the portal (response " + std::to_string(code) + ")";
}

// Reads the portal's list of shortcuts, a(sa{sv}), into id -> trigger description.
PortalTriggers read_triggers(GVariant* shortcuts) {
  PortalTriggers triggers;
  for (const ShortcutListEntry& entry : read_shortcut_list(shortcuts))
    triggers[entry.id] = entry.property("trigger_description");
  return triggers;
}

class PortalClient : public ShortcutPortal {
 public:
  explicit PortalClient(GDBusConnection* connection) : connection_(connection) {
    context_ = g_main_context_new();
    cancellable_ = g_cancellable_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      // Calls still waiting for the portal end now, so their replies free what they hold.
      g_cancellable_cancel(cancellable_);
      // Subscriptions are dropped on the thread that made them, where their callbacks run.
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
      subscriptions_.clear();
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }

  ~PortalClient() override {
    on_thread([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  void set_callbacks(PortalCallbacks callbacks) override {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
  }

  Status bind(std::vector<PortalShortcut> shortcuts) override {
    {
      std::lock_guard lock(mutex_);
      if (bind_started_) return make_error("the portal session's shortcuts are bound already");
      bind_started_ = true;
    }
    on_thread([this, shortcuts = std::move(shortcuts)]() mutable { create_session(std::move(shortcuts)); });
    return {};
  }

  PortalTriggers triggers() const override {
    std::lock_guard lock(mutex_);
    return triggers_;
  }

 private:
  // Runs `job` on the client's thread, after what is queued there already.
  void on_thread(std::function<void()> job) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  std::string new_token() {
    return "parlen" + std::to_string(::getpid()) + "_" + std::to_string(++token_counter_);
  }

  // The Request object the portal makes for a handle_token: .../request/SENDER/TOKEN, where
  // SENDER is our unique name without its ':' and with '.' written as '_'.
  std::string request_path(const std::string& token) const {
    std::string sender = g_dbus_connection_get_unique_name(connection_);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender)
      if (c == '.') c = '_';
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
  }

  void fail(const std::string& problem) {
    std::function<void(const std::string&)> report;
    {
      std::lock_guard lock(mutex_);
      report = callbacks_.failure;
    }
    if (report) report(problem);
  }

  guint subscribe(const char* interface, const char* member, const char* path,
                  std::function<void(GVariant*)> handler) {
    auto* owned = new std::function<void(GVariant*)>(std::move(handler));
    guint id = g_dbus_connection_signal_subscribe(
        connection_, kPortalName, interface, member, path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) { (*static_cast<std::function<void(GVariant*)>*>(data))(parameters); },
        owned, [](gpointer data) { delete static_cast<std::function<void(GVariant*)>*>(data); });
    subscriptions_.push_back(id);
    return id;
  }

  void unsubscribe(guint id) {
    std::erase(subscriptions_, id);
    g_dbus_connection_signal_unsubscribe(connection_, id);
  }

  // Calls a GlobalShortcuts method that answers through a Request; `params` ends with the options
  // vardict, which gets the handle_token. The Response is subscribed before the call, so it
  // cannot be missed.
  void request(const char* method, const char* what,
               const std::function<GVariant*(const char* token)>& make_params, ResponseHandler on_response) {
    const std::string token = new_token();
    struct Pending {
      PortalClient* self;
      std::string what;
      guint subscription = 0;
      ResponseHandler on_response;
    };
    auto pending = std::make_shared<Pending>(Pending{this, what, 0, std::move(on_response)});
    pending->subscription = subscribe(kRequestInterface, "Response", request_path(token).c_str(),
                                      [pending](GVariant* parameters) {
                                        pending->self->unsubscribe(pending->subscription);
                                        guint32 code = 2;
                                        GVariant* results = nullptr;
                                        g_variant_get(parameters, "(u@a{sv})", &code, &results);
                                        pending->on_response(code, results);
                                        g_variant_unref(results);
                                      });
    auto* call = new std::shared_ptr<Pending>(pending);
    g_dbus_connection_call(
        connection_, kPortalName, kPortalPath, kShortcutsInterface, method, make_params(token.c_str()),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Pending>> owned(static_cast<std::shared_ptr<Pending>*>(data));
          Pending& call_state = **owned;
          GError* raw = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          ErrorPtr error(raw);
          if (!reply) {
            // Cancelled: the client is going away and wants no more callbacks.
            if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            call_state.self->unsubscribe(call_state.subscription);
            call_state.self->fail(call_state.what + " failed: " + error->message);
            return;
          }
          g_variant_unref(reply);
        },
        call);
  }

  void create_session(std::vector<PortalShortcut> shortcuts) {
    // KDE keeps the keys the user assigns under the session's token (it names the shortcut
    // component by it): a token that changed with each start would lose them, so the first
    // session of the connection always has the same one.
    const std::string session_token = sessions_opened_++ == 0 ? std::string(kSessionToken) : new_token();
    request(
        "CreateSession", "Opening the global-shortcut session",
        [&](const char* token) -> GVariant* {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
          g_variant_builder_add(&options, "{sv}", "session_handle_token",
                                g_variant_new_string(session_token.c_str()));
          return g_variant_new("(a{sv})", &options);
        },
        [this, shortcuts = std::move(shortcuts)](guint32 code, GVariant* results) mutable {
          if (code != 0) return fail(response_problem("Opening the global-shortcut session", code));
          // Version 1 of the interface answers the handle as a string, later ones as a path.
          const char* handle = nullptr;
          if (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
              !g_variant_lookup(results, "session_handle", "&o", &handle))
            return fail("The portal opened a global-shortcut session without naming it");
          session_ = handle;
          watch_session();
          bind_shortcuts(std::move(shortcuts));
        });
  }

  void watch_session() {
    for (const char* member : {"Activated", "Deactivated"}) {
      const bool pressed = std::string_view(member) == "Activated";
      subscribe(kShortcutsInterface, member, kPortalPath, [this, pressed](GVariant* parameters) {
        const char* session = nullptr;
        const char* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        if (session_ != session) return;
        std::function<void(const std::string&, bool)> activation;
        {
          std::lock_guard lock(mutex_);
          activation = callbacks_.activation;
        }
        if (activation) activation(id, pressed);
      });
    }
    subscribe(kShortcutsInterface, "ShortcutsChanged", kPortalPath, [this](GVariant* parameters) {
      const char* session = nullptr;
      GVariant* shortcuts = nullptr;
      g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
      if (session_ == session) publish(read_triggers(shortcuts));
      g_variant_unref(shortcuts);
    });
  }

  void bind_shortcuts(std::vector<PortalShortcut> shortcuts) {
    request(
        "BindShortcuts", "Binding the global shortcuts",
        [&](const char* token) -> GVariant* {
          std::vector<ShortcutListEntry> list;
          for (const PortalShortcut& shortcut : shortcuts) {
            ShortcutListEntry entry{shortcut.id, {{"description", shortcut.description}}};
            // A binding text the portal's form cannot carry leaves the choice to the desktop.
            if (auto trigger = portal_trigger_text(shortcut.preferred_trigger))
              entry.properties.emplace_back("preferred_trigger", *trigger);
            list.push_back(std::move(entry));
          }
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
          return g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(), build_shortcut_list(list), "",
                               &options);
        },
        [this, shortcuts](guint32 code, GVariant* results) {
          if (code != 0) return fail(response_problem("Binding the global shortcuts", code));
          GVariant* assigned = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
          if (!assigned) return fail("The portal bound the global shortcuts without listing them");
          PortalTriggers triggers = read_triggers(assigned);
          g_variant_unref(assigned);
          if (triggers.empty() && on_kde()) list_in_kde_settings(shortcuts);
          publish(std::move(triggers));
        });
  }

  static bool on_kde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop && std::string_view(desktop).find("KDE") != std::string_view::npos;
  }

  // KDE's portal (5.27) binds nothing itself: the user assigns the keys in System Settings, which
  // lists the actions kglobalaccel knows under the component the portal session is named by.
  // Registering them there (without keys: those are the user's choice) puts them under
  // Parlen's name. Without kglobalaccel nothing is listed, and the portal works as before.
  void list_in_kde_settings(const std::vector<PortalShortcut>& shortcuts) {
    for (const PortalShortcut& shortcut : shortcuts) {
      const char* names[] = {kSessionToken, shortcut.id.c_str(), "Parlen", shortcut.description.c_str()};
      g_dbus_connection_call(connection_, "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel",
                             "doRegister", g_variant_new("(@as)", g_variant_new_strv(names, 4)), nullptr,
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }
  }

  void publish(PortalTriggers triggers) {
    std::function<void(const PortalTriggers&)> changed;
    {
      std::lock_guard lock(mutex_);
      // ShortcutsChanged may list only the shortcuts that changed.
      for (auto& [id, trigger] : triggers) triggers_[id] = trigger;
      triggers = triggers_;
      changed = callbacks_.triggers_changed;
    }
    if (changed) changed(triggers);
  }

  GDBusConnection* connection_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  std::thread thread_;
  // Client thread only.
  std::string session_;
  std::vector<guint> subscriptions_;
  unsigned token_counter_ = 0;
  unsigned sessions_opened_ = 0;

  mutable std::mutex mutex_;  // guards callbacks_, triggers_ and bind_started_
  PortalCallbacks callbacks_;
  PortalTriggers triggers_;
  bool bind_started_ = false;
};

}  // namespace

Result<std::shared_ptr<ShortcutPortal>> connect_shortcut_portal() {
  // A connection of the client's own rather than GLib's shared one: it is closed with the client,
  // and follows the bus address the process has now.
  GError* raw = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!address) return make_error(std::string("no session bus: ") + error->message);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  g_free(address);
  error.reset(raw);
  if (!connection) return make_error(std::string("no session bus: ") + error->message);
  GVariant* version = g_dbus_connection_call_sync(
      connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kProbeTimeoutMs, nullptr, &raw);
  error.reset(raw);
  if (!version) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return make_error(std::string("the desktop portal offers no global shortcuts (") + error->message + ")");
  }
  g_variant_unref(version);
  return std::shared_ptr<ShortcutPortal>(std::make_shared<PortalClient>(connection));
}

Result<std::string> portal_trigger_text(std::string_view binding) {
  auto shortcut = parse_service_shortcut(binding);
  if (!shortcut) return make_error(shortcut.error());
  auto keysym = linux_x11::keysym_for_key(shortcut->key);
  const char* name = keysym ? XKeysymToString(*keysym) : nullptr;
  if (!name) return make_error("the key has no keysym name");
  std::string text;
  if (shortcut->modifiers & kServiceControl) text += "CTRL+";
  if (shortcut->modifiers & kServiceAlt) text += "ALT+";
  if (shortcut->modifiers & kServiceShift) text += "SHIFT+";
  if (shortcut->modifiers & kServiceSuper) text += "LOGO+";
  return text + name;
}

}  // namespace parlen::platform::keys
