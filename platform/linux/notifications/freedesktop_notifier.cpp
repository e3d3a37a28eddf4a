#include "platform/linux/notifications/freedesktop_notifier.h"

#include <gio/gio.h>

#include <mutex>
#include <optional>

namespace parlen::platform::notifications {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// How long a call may wait for the server (and for its start on demand).
constexpr int kCallTimeoutMs = 5000;

std::string markup_escaped(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = escaped;
  g_free(escaped);
  return out;
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class FreedesktopNotifier : public Notifier {
 public:
  FreedesktopNotifier(std::string application_name, std::string icon)
      : application_name_(std::move(application_name)), icon_(std::move(icon)) {}

  Status notify(const Notification& notification) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return make_error("no session bus: " + take_error(error, "unknown error"));
    // Both texts are plain: a server that reads markup in the body would take an error
    // text's or a model name's "<" or "&" as markup, and such servers (dunst, mako) lay out the
    // summary in the same markup.
    std::string summary = notification.title;
    std::string body = notification.body;
    if (reads_markup(bus)) {
      summary = markup_escaped(summary);
      body = markup_escaped(body);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("parlen"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kService, kPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", application_name_.c_str(), 0u, icon_.c_str(), summary.c_str(),
                      body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply)
      return make_error("the notification server did not take it: " + take_error(error, "no reply"));
    g_variant_unref(reply);
    return {};
  }

 private:
  // Asked once per server: whether it reads the body as markup.
  bool reads_markup(GDBusConnection* bus) {
    std::lock_guard lock(mutex_);
    if (markup_) return *markup_;
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "GetCapabilities",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, nullptr);
    // Unknown: escaping is the safe side.
    if (!reply) return true;
    bool markup = false;
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &capability))
      if (g_strcmp0(capability, "body-markup") == 0) markup = true;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    markup_ = markup;
    return markup;
  }

  const std::string application_name_;
  const std::string icon_;
  std::mutex mutex_;  // guards markup_
  std::optional<bool> markup_;
};

}  // namespace

std::unique_ptr<Notifier> create_freedesktop_notifier(std::string application_name, std::string icon) {
  return std::make_unique<FreedesktopNotifier>(std::move(application_name), std::move(icon));
}

}  // namespace parlen::platform::notifications
