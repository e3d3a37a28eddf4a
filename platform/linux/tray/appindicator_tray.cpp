#include "platform/linux/tray/appindicator_tray.h"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>

#include "platform/linux/tray/xembed_tray_probe.h"

namespace parlen::platform::tray {

namespace {

void without_fallback(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  indicator_class->fallback = nullptr;
  indicator_class->unfallback = nullptr;
}

// Without a StatusNotifier host AppIndicator falls back to a GtkStatusIcon, an XEmbed icon
// that only an X display can show; under Wayland that icon has no widget, and each
// change of its image logs a GTK critical. This type leaves the fallback out.
GType indicator_without_fallback_type() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(APP_INDICATOR_TYPE, "ParlenIndicatorWithoutFallback",
                                         parent.class_size, without_fallback, parent.instance_size, nullptr,
                                         GTypeFlags(0));
  }();
  return type;
}

AppIndicator* new_indicator(const char* id, const char* icon) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display))
    return app_indicator_new(id, icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  return APP_INDICATOR(g_object_new(indicator_without_fallback_type(), "id", id, "category",
                                    "ApplicationStatus", "icon-name", icon, nullptr));
}

// The item names its icon as a theme icon in a folder of its own (IconThemePath and IconName):
// every host looks an icon up that way, where a file path in the name is drawn by some hosts
// only (swaybar shows its "missing icon" face for one).
std::string icon_name(const TrayImage& image) {
  return std::filesystem::path(image.path).stem().string();
}
std::string icon_folder(const TrayImage& image) {
  return std::filesystem::path(image.path).parent_path().string();
}

class AppIndicatorIcon : public TrayIcon {
 public:
  AppIndicatorIcon(const TrayImage& image, std::string_view tooltip, MenuHandler on_menu)
      : on_menu_(std::move(on_menu)) {
    indicator_ = new_indicator("com.parlen.desktop", icon_name(image).c_str());
    app_indicator_set_icon_theme_path(indicator_, icon_folder(image).c_str());
    app_indicator_set_title(indicator_, std::string(tooltip).c_str());
    // An indicator without a menu is not shown at all; start with an empty one.
    (void)set_menu({});
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~AppIndicatorIcon() override {
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
  }

  Status set_image(const TrayImage& image) override {
    app_indicator_set_icon_theme_path(indicator_, icon_folder(image).c_str());
    app_indicator_set_icon_full(indicator_, icon_name(image).c_str(), "Parlen");
    return {};
  }

  Status set_menu(const std::vector<MenuEntry>& entries) override {
    GtkWidget* menu = build_menu(entries);
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
    return {};
  }

  Status set_tooltip(std::string_view text) override {
    app_indicator_set_title(indicator_, std::string(text).c_str());
    return {};
  }

  Status set_visible(bool visible) override {
    app_indicator_set_status(indicator_,
                             visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

 private:
  GtkWidget* build_menu(const std::vector<MenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      GtkWidget* item = nullptr;
      const std::string label =
          entry.accelerator.empty() ? entry.text : entry.text + "\t" + entry.accelerator;  // shown, not bound
      switch (entry.kind) {
        case MenuEntry::Kind::Separator:
          item = gtk_separator_menu_item_new();
          break;
        case MenuEntry::Kind::Check:
          item = gtk_check_menu_item_new_with_label(label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
          break;
        case MenuEntry::Kind::Submenu:
          item = gtk_menu_item_new_with_label(label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(entry.children));
          break;
        case MenuEntry::Kind::Item:
          item = gtk_menu_item_new_with_label(label.c_str());
          break;
      }
      gtk_widget_set_sensitive(item, entry.enabled);
      if (entry.kind == MenuEntry::Kind::Item || entry.kind == MenuEntry::Kind::Check) {
        // Connected after the check state is set, so building the menu fires nothing.
        g_object_set_data_full(G_OBJECT(item), "parlen-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&AppIndicatorIcon::on_activate), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
    }
    return menu;
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* icon = static_cast<AppIndicatorIcon*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "parlen-id"));
    if (icon->on_menu_ && id) icon->on_menu_(id);
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  MenuHandler on_menu_;
};

class AppIndicatorHost : public TrayHost {
 public:
  Result<TrayImage> decode_image(const std::string& path) override {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf) {
      std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      return make_error(message);
    }
    g_object_unref(pixbuf);
    return TrayImage{path};
  }

  Result<std::unique_ptr<TrayIcon>> create_icon(const TrayImage& image, std::string_view tooltip,
                                                MenuHandler on_menu) override {
    return std::unique_ptr<TrayIcon>(std::make_unique<AppIndicatorIcon>(image, tooltip, std::move(on_menu)));
  }

  // AppIndicator shows its icon through a StatusNotifierWatcher that has a host registered, or
  // falls back to an XEmbed tray (the owner of the system-tray selection); without either the
  // icon exists but nobody draws it.
  Status find_host() override {
    if (status_notifier_host_registered()) return {};
    if (xembed_tray_owned()) return {};
    return make_error(
        "no StatusNotifierWatcher with a registered host on the session bus and no owner of the "
        "_NET_SYSTEM_TRAY_S0 selection");
  }

 private:
  static bool status_notifier_host_registered() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
  }
};

}  // namespace

std::unique_ptr<TrayHost> create_appindicator_tray_host() {
  return std::make_unique<AppIndicatorHost>();
}

}  // namespace parlen::platform::tray
