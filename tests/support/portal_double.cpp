/*
 * Plays the desktop's GlobalShortcuts portal on the bus at a given address, so that a client can
 * open a session, bind shortcuts and receive their signals without a real desktop. One thread owns
 * the bus connection and runs a GLib main loop; method calls arrive there, are recorded in State
 * and answered twice, first with a request path and then with a Response signal on that path. The
 * public methods either read the records under the mutex or send a signal by running a job on that
 * thread and waiting for it. A client has to bind at least one shortcut before signals can be
 * sent.
 */
#include "tests/support/portal_double.h"

#include <gio/gio.h>

#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/keys/portal_shortcut_list.h"

namespace parlen::testing_support {
namespace {

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// GDBus checks incoming calls against this description and rejects unknown methods and wrong
// argument types itself. That is why call() unpacks its parameters unchecked and takes whatever is
// not CreateSession to be BindShortcuts.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// "&s" lends a pointer into `options`, so the text is copied before the caller releases the
// variant. A missing key, or a value that is not a string, gives "".
std::string option_text(GVariant* options, const char* key) {
  const char* value = nullptr;
  return g_variant_lookup(options, key, "&s", &value) ? std::string(value) : std::string();
}

// The unique name as it appears in a Request's path: without ':' and with '_' for '.'.
std::string path_part(const char* sender) {
  // For example ":1.42" becomes "1_42".
  std::string out = sender[0] == ':' ? sender + 1 : sender;
  for (char& c : out)
    if (c == '.') c = '_';
  return out;
}

}  // namespace

// Turns the trigger a client asks for into the text a desktop would show: "CTRL+ALT+space" gives
// "Ctrl+Alt+Space", and "LOGO+a" gives "Meta+A". Modifiers are matched in capitals; other parts
// just get a capital first letter.
std::string describe_trigger(const std::string& preferred_trigger) {
  static const std::map<std::string, std::string> kModifiers = {
      {"CTRL", "Ctrl"}, {"ALT", "Alt"}, {"SHIFT", "Shift"}, {"LOGO", "Meta"}};
  std::string out;
  size_t start = 0;
  // `<=` lets a last, empty part through, so "CTRL+" keeps its plus sign and gives "Ctrl+". An
  // empty trigger makes one pass and gives "".
  while (start <= preferred_trigger.size()) {
    const size_t plus = preferred_trigger.find('+', start);
    std::string part =
        preferred_trigger.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (auto found = kModifiers.find(part); found != kModifiers.end()) {
      part = found->second;
    } else if (!part.empty()) {
      // toupper is undefined for negative values, which a plain char can hold, hence the cast.
      part[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(part[0])));
    }
    out += (out.empty() ? "" : "+") + part;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

// The members above the mutex are set while the constructor runs or waits, so later readers need
// no lock for them. Those below it are written on the double's thread and read from the test's.
struct PortalDouble::State {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  guint registration = 0;
  bool owned = false;

  mutable std::mutex mutex;  // guards everything below
  int create_session_calls = 0;
  int bind_calls = 0;
  std::vector<BoundShortcut> bound;
  std::map<std::string, std::string> triggers;
  std::string client;   // unique name of the client that opened the session
  std::string session;  // its session handle

  // Runs `job` on the double's thread and waits for it.
  template <class T>
  T on_thread(std::function<T()> job) {
    // The task lives on the caller's stack, and result.get() keeps it there until the job has run.
    // Calling this from the double's own thread would wait forever, as that thread could not reach
    // the job.
    std::packaged_task<T()> task(std::move(job));
    auto result = task.get_future();
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::packaged_task<T()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        &task, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
    return result.get();
  }

  // Sends to one client by its unique name, not to the whole bus. A floating `parameters` is taken
  // over by the call, and the flush pushes the message out before returning.
  void emit(const std::string& destination, const char* path, const char* interface, const char* member,
            GVariant* parameters) {
    g_dbus_connection_emit_signal(connection, destination.c_str(), path, interface, member, parameters,
                                  nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  // Answers a Request after the method's reply has gone out, as the portal does.
  void respond_later(const std::string& destination, const std::string& request, GVariant* results) {
    // The job is on the heap because this function returns before it runs; the source's destroy
    // function deletes it. Strings are captured by value for the same reason, and "@a{sv}" takes
    // over the floating `results`. The 0 is the portal's code for success.
    auto* job = new std::function<void()>([this, destination, request, results] {
      emit(destination, request.c_str(), "org.freedesktop.portal.Request", "Response",
           g_variant_new("(u@a{sv})", 0u, results));
    });
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  // The caller must hold the mutex: this reads `bound` and `triggers` and does not lock, as the
  // mutex is not recursive. An entry shows the current trigger description, which change_trigger
  // may have altered, not the trigger the client preferred.
  GVariant* shortcut_list() {
    std::vector<platform::keys::ShortcutListEntry> list;
    for (const BoundShortcut& shortcut : bound)
      list.push_back(
          {shortcut.id,
           {{"description", shortcut.description}, {"trigger_description", triggers[shortcut.id]}}});
    return platform::keys::build_shortcut_list(list);
  }

  // Runs on the double's thread. The request path is built from the sender and its own token, so a
  // client can work it out and listen for the Response before it calls: ":1.42" with token "t1"
  // gives a path ending in "request/1_42/t1".
  void call(GDBusMethodInvocation* invocation, const char* method, GVariant* parameters) {
    const char* sender = g_dbus_method_invocation_get_sender(invocation);
    const std::string prefix = std::string(kPortalPath) + "/";
    if (std::string_view(method) == "CreateSession") {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      const std::string handle =
          prefix + "session/" + path_part(sender) + "/" + option_text(options, "session_handle_token");
      const std::string request =
          prefix + "request/" + path_part(sender) + "/" + option_text(options, "handle_token");
      g_variant_unref(options);
      {
        // Recorded before the reply goes out, so a test that has seen the reply also sees the new
        // count. A later session replaces the client and handle that signals are sent to.
        std::lock_guard lock(mutex);
        ++create_session_calls;
        client = sender;
        session = handle;
      }
      // The reply carries just the request path; the session handle follows in the Response.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      // Version 1 of the interface answers the handle as a string.
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(handle.c_str()));
      respond_later(sender, request, g_variant_builder_end(&results));
      return;
    }
    // BindShortcuts
    GVariant* shortcuts = nullptr;
    GVariant* options = nullptr;
    // The null pointers skip the session handle and the parent window. The "@" parts come back as
    // new references, which are released below.
    g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", nullptr, &shortcuts, nullptr, &options);
    const std::string request =
        prefix + "request/" + path_part(sender) + "/" + option_text(options, "handle_token");
    g_variant_unref(options);
    GVariant* results_list = nullptr;
    {
      std::lock_guard lock(mutex);
      ++bind_calls;
      // A bind replaces the former list instead of adding to it.
      bound.clear();
      for (const auto& entry : platform::keys::read_shortcut_list(shortcuts)) {
        BoundShortcut shortcut{entry.id, entry.property("description"), entry.property("preferred_trigger")};
        // Binding an id again overwrites a description set by change_trigger. This line has to
        // stay before the move, which empties `shortcut`.
        triggers[shortcut.id] = describe_trigger(shortcut.preferred_trigger);
        bound.push_back(std::move(shortcut));
      }
      // Built under the lock, sent after it is released.
      results_list = shortcut_list();
    }
    g_variant_unref(shortcuts);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "shortcuts", results_list);
    respond_later(sender, request, g_variant_builder_end(&results));
  }

  // Returns false, sending nothing, while no shortcut is bound. `id` is not looked up in the list,
  // and true means that the signal was sent, not that the client has handled it.
  bool session_signal(const char* member, const std::string& id) {
    return on_thread<bool>([&] {
      std::string destination, handle;
      {
        // The addresses are copied so that the lock is not held while emit() waits for the flush.
        std::lock_guard lock(mutex);
        if (bound.empty()) return false;
        destination = client;
        handle = session;
      }
      // The monotonic clock counts microseconds, so dividing by 1000 gives milliseconds. The cast
      // matters because "t" reads a 64-bit argument from a variadic call.
      emit(destination, kPortalPath, kInterface, member,
           g_variant_new("(ost@a{sv})", handle.c_str(), id.c_str(), guint64(g_get_monotonic_time() / 1000),
                         g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
      return true;
    });
  }
};

PortalDouble::PortalDouble(const std::string& bus_address) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  std::promise<void> started;
  // `started` is a local captured by reference; the wait at the end of the constructor keeps it
  // alive until the thread has set it.
  s.thread = std::thread([&s, &started, bus_address] {
    // GDBus delivers calls on an object to the context that is the thread's default when the
    // object is registered, so this has to come first. Otherwise they would go to the global
    // context, which this loop does not run.
    g_main_context_push_thread_default(s.context);
    s.connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Without a connection the loop still runs, so the destructor works the same way, and ok()
    // stays false.
    if (s.connection) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable kVTable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer data) { static_cast<State*>(data)->call(invocation, method, parameters); },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
             gpointer) -> GVariant* { return g_variant_new_uint32(1); },
          nullptr,
          {}};
      // The object is registered before the name is requested, so a client that sees the name
      // appear finds the interface already there.
      s.registration = g_dbus_connection_register_object(s.connection, kPortalPath, node->interfaces[0],
                                                         &kVTable, &s, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* reply = g_dbus_connection_call_sync(
          s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* DO_NOT_QUEUE */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        // With DO_NOT_QUEUE the bus answers at once when the name is taken, with a code other than
        // 1.
        s.owned = s.registration != 0 && code == 1;  // PRIMARY_OWNER
        g_variant_unref(reply);
      }
    }
    // Reached on failure as well, so the constructor does not hang.
    started.set_value();
    g_main_loop_run(s.loop);
    if (s.connection) {
      if (s.registration) g_dbus_connection_unregister_object(s.connection, s.registration);
      g_dbus_connection_close_sync(s.connection, nullptr, nullptr);
      g_object_unref(s.connection);
    }
    while (g_main_context_iteration(s.context, FALSE)) {
    }
    g_main_context_pop_thread_default(s.context);
  });
  started.get_future().wait();
}

PortalDouble::~PortalDouble() {
  // The loop is stopped from inside itself: g_main_loop_run marks the loop as running when it
  // starts, so a quit from another thread that came before that would be lost.
  state_->on_thread<bool>([this] {
    g_main_loop_quit(state_->loop);
    return true;
  });
  // The thread uses the loop and the context until it ends, so both are released after the join.
  state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

// Needs no lock: `owned` is last written before the constructor's wait ends.
bool PortalDouble::ok() const {
  return state_->owned;
}

int PortalDouble::create_session_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->create_session_calls;
}

int PortalDouble::bind_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->bind_calls;
}

std::vector<BoundShortcut> PortalDouble::bound() const {
  std::lock_guard lock(state_->mutex);
  return state_->bound;
}

bool PortalDouble::activate(const std::string& id) {
  return state_->session_signal("Activated", id);
}
bool PortalDouble::deactivate(const std::string& id) {
  return state_->session_signal("Deactivated", id);
}

// The new text is used as given, without describe_trigger. For an id that is not bound the signal
// still goes out, but its list is unchanged, since the list is made from the bound shortcuts. With
// nothing bound it returns false and stores nothing.
bool PortalDouble::change_trigger(const std::string& id, const std::string& trigger_description) {
  return state_->on_thread<bool>([&] {
    std::string destination, handle;
    GVariant* list = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->bound.empty()) return false;
      state_->triggers[id] = trigger_description;
      destination = state_->client;
      handle = state_->session;
      list = state_->shortcut_list();
    }
    state_->emit(destination, kPortalPath, kInterface, "ShortcutsChanged",
                 g_variant_new("(o@a(sa{sv}))", handle.c_str(), list));
    return true;
  });
}

}  // namespace parlen::testing_support
