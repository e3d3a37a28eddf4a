/*
 * Builds the table of plugin commands that the application's windows may call, and decides for a
 * single call whether it may run. resolve_permissions flattens the rows of grant_rows into a map
 * keyed by the full command name, where each key holds a list of grants. check_invoke_access looks
 * the called name up there and passes when one of those grants lists the calling window. Neither
 * function keeps state: the caller holds the table and hands it in for each check. A plugin
 * command without a row is refused, so a page can use a new one only after it has been added here.
 */
#include "src/lib/context/permissions.h"

#include <fmt/format.h>

#include <algorithm>

namespace parlen {

namespace {

// A row grants each of its commands to each of its windows, so a command meant for fewer windows
// needs a row of its own.
struct GrantRow {
  // Becomes part of the lookup key, so it must be spelled exactly as in the calls, hyphens
  // included, as in "global-shortcut".
  const char* plugin;
  std::vector<const char*> commands;
  std::vector<std::string> windows;
};

// Compared whole and case-sensitively with the caller's label; a window whose label changes loses
// its grants until it is changed here too.
const std::vector<std::string> kBothWindows = {"main", "recording_overlay"};
const std::vector<std::string> kMainOnly = {"main"};

// In resolution order: a command granted twice holds two grants.
std::vector<GrantRow> grant_rows() {
  // A later row for the same plugin adds grants and never narrows an earlier one.
  // "plugin:updater|check" ends up with one grant for both windows and one for "main", so
  // "recording_overlay" passes through the first.
  return {
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"},
       kBothWindows},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, kBothWindows},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, kBothWindows},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"},
       kBothWindows},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       kBothWindows},
      {"resources", {"close"}, kBothWindows},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"},
       kBothWindows},
      {"webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       kBothWindows},
      {"window",
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "activity_name",
        "scene_identifier",   "internal_toggle_maximize"},
       kBothWindows},
      {"dialog", {"ask", "confirm", "message", "save", "open"}, kBothWindows},
      {"fs",
       {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"},
       kBothWindows},
      {"fs",
       {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
        "seek", "stat", "lstat", "fstat", "exists"},
       kBothWindows},
      {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}, kBothWindows},
      {"log", {"log"}, kBothWindows},
      {"macos-permissions",
       {"check_accessibility_permission", "request_accessibility_permission",
        "check_full_disk_access_permission", "request_full_disk_access_permission",
        "check_screen_recording_permission", "request_screen_recording_permission",
        "check_microphone_permission", "request_microphone_permission", "check_camera_permission",
        "request_camera_permission", "check_input_monitoring_permission",
        "request_input_monitoring_permission"},
       kBothWindows},
      {"opener", {"open_url", "reveal_item_in_dir"}, kBothWindows},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, kBothWindows},
      {"process", {"exit", "restart"}, kBothWindows},
      {"store",
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries",
        "length", "reload", "save"},
       kBothWindows},
      {"updater", {"check", "download", "install", "download_and_install"}, kBothWindows},
      {"autostart", {"enable", "disable", "is_enabled"}, kMainOnly},
      {"updater", {"check", "download", "install", "download_and_install"}, kMainOnly},
  };
}

}  // namespace

ResolvedPermissions resolve_permissions() {
  ResolvedPermissions permissions;
  // The map creates an empty list at the first use of a key and appends after that, so repeated
  // commands need no special case. The row "log" with its command "log" yields the key
  // "plugin:log|log".
  for (const auto& row : grant_rows())
    for (const char* command : row.commands)
      permissions.allowed_commands[fmt::format("plugin:{}|{}", row.plugin, command)].push_back({row.windows});
  // Pages read recordings, nothing else of the data folder (it holds the settings and the
  // history database); the resource folder holds only bundled files.
  permissions.global_scopes["fs"] = {{"$RESOURCE", "$RESOURCE/**", "$RECORDINGS", "$RECORDINGS/**/*"}, {}};
  // Scopes are keyed by plugin and hold for both windows alike; the second, empty list is the deny
  // list. check_invoke_access does not consult them, as it decides on command name and window
  // only.
  permissions.global_scopes["opener"] = {{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return permissions;
}

// The order of the tests matters: the origin comes first, so a remote page is turned away even for
// a command its window label is granted.
Status check_invoke_access(const ResolvedPermissions& permissions, std::string_view name,
                           std::string_view window_label, bool local_page) {
  const bool plugin = name.starts_with("plugin:");
  auto refused = [&] { return make_error(fmt::format("Command {} not allowed by ACL", name)); };
  if (!local_page) return refused();  // no grant admits a remote page, and no application command either
  // Says nothing about whether the application command exists; any name without the prefix passes
  // here, from any window label.
  if (!plugin) return {};
  // The map's default ordering takes only std::string keys, hence the copy of the view.
  auto it = permissions.allowed_commands.find(std::string(name));
  if (it == permissions.allowed_commands.end()) return refused();
  // Grants are alternatives, and one match is enough. For "plugin:autostart|enable" called from
  // "recording_overlay", the single grant lists only "main", so the loop ends without a match and
  // the call is refused.
  for (const auto& grant : it->second)
    if (std::find(grant.windows.begin(), grant.windows.end(), window_label) != grant.windows.end()) return {};
  return refused();
}

}  // namespace parlen
