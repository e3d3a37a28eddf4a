/*
 * Keeps pop-up menus as trees of shared nodes and lets pages create, edit and show them by
 * resource id. A call enters through handle, which takes the lock, finds the node by rid and kind,
 * and then reads or changes it. popup turns the tree into shell entries and gives the shell a
 * callback; when an item is chosen, the callback finds it again by id, flips a check item and
 * emits the event to the window. The tree must stay free of cycles, because several helpers walk
 * it recursively.
 */
#include "src/lib/plugins/menu_plugin.h"

#include <fmt/format.h>

#include <algorithm>

#include "src/lib/invoke/command_args.h"
#include "src/lib/invoke/dispatch.h"

namespace parlen {

using nlohmann::ordered_json;

// One struct serves all kinds, and kind decides which fields count. Nodes are shared: a menu's
// list and the page's resource id lead to the same object, so set_text through the id also changes
// what the menu shows at its next popup.
struct MenuPlugin::Node {
  std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon" or "Predefined"
  std::string id;
  std::string text;
  std::string accelerator;
  // Empty means that the event named by the popup call is used.
  std::string on_event;
  bool enabled = true;
  bool checked = false;
  // Set in create for a Predefined item named "Separator" and nowhere else.
  bool separator = false;
  // The number is the item's resource id, kept beside the node so that answers can name the item
  // to the page.
  std::vector<std::pair<uint64_t, std::shared_ptr<Node>>> items;  // Menu and Submenu only
};

namespace {

using Node = MenuPlugin::Node;

// Declares var in the calling scope and leaves the calling function with the error if there is
// one. Afterwards var is still a Result, so the value is *var. It expands to several statements
// and therefore cannot be the unbraced body of an if.
#define MENU_ARG(var, expr) \
  auto var = (expr);        \
  if (!var) return std::move(var).take_error();

constexpr std::string_view kKinds[] = {"Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"};

bool holds_items(const Node& node) {
  return node.kind == "Menu" || node.kind == "Submenu";
}

// The form in which a page receives an item, for example [7, "menu-3", "Check"].
ordered_json item_json(uint64_t rid, const Node& node) {
  return ordered_json::array({rid, node.id, node.kind});
}

// Builds the entries from the tree as it stands at this moment, submenus included, so each popup
// picks up the edits made before it. The recursion ends only because handle refuses to make a menu
// contain itself.
std::vector<platform::shell::MenuEntry> entries_of(const Node& menu) {
  std::vector<platform::shell::MenuEntry> entries;
  for (const auto& [rid, item] : menu.items) {
    platform::shell::MenuEntry entry{.id = item->id,
                                     .text = item->text,
                                     .enabled = item->enabled,
                                     .separator = item->separator,
                                     .checkable = item->kind == "Check",
                                     .checked = item->checked};
    if (item->kind == "Submenu") entry.submenu = entries_of(*item);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Whether `target` is `holder` or lies anywhere inside it.
bool contains(const Node& holder, const Node* target) {
  // Compares addresses and not ids, since pages choose ids and two nodes may carry the same one.
  if (&holder == target) return true;
  for (const auto& [rid, item] : holder.items)
    if (contains(*item, target)) return true;
  return false;
}

// Searches depth first in list order, so with equal ids the first one met wins: an item inside an
// earlier submenu comes before a later item of the menu itself. Gives null when no item has the
// id.
std::shared_ptr<Node> find_item(const Node& menu, std::string_view id) {
  for (const auto& [rid, item] : menu.items) {
    if (item->id == id) return item;
    if (holds_items(*item))
      if (auto found = find_item(*item, id)) return found;
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<Node>> MenuPlugin::node_of(const Invoke& invoke, std::string_view rid_key,
                                                  std::string_view kind_key) {
  auto rid = command_arg_u64(invoke.command, rid_key, invoke.body);
  if (!rid) return std::move(rid).take_error();
  auto kind = command_arg_text(invoke.command, kind_key, invoke.body);
  if (!kind) return std::move(kind).take_error();
  auto node = resources_.get<Node>(*rid);
  if (!node) return std::move(node).take_error();
  // The page must name the kind along with the id, so an id that belongs to another kind of item
  // is refused and not acted on.
  if ((*node)->kind != *kind) return make_error(fmt::format("resource id {} is not a {}", *rid, *kind));
  return node;
}

// The [rid, kind] pairs of the `items` argument, each an existing item.
Result<std::vector<std::pair<uint64_t, std::shared_ptr<Node>>>> MenuPlugin::items_of(const Invoke& invoke) {
  auto given = command_arg_lookup(invoke.command, "items", invoke.body);
  if (!given) return std::move(given).take_error();
  std::vector<std::pair<uint64_t, std::shared_ptr<Node>>> items;
  if (!(*given)->is_array()) return make_error("items must be a list of [rid, kind] pairs");
  for (const auto& pair : **given) {
    // is_number_unsigned turns away negative and fractional ids, such as -1 or 2.5, before the
    // conversion to uint64_t below.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_string())
      return make_error("items must be a list of [rid, kind] pairs");
    const uint64_t rid = pair[0].get<uint64_t>();
    auto node = resources_.get<Node>(rid);
    if (!node) return std::move(node).take_error();
    // A "Menu" is refused even when the page names its kind correctly: it can only be a root, and
    // nesting is done with "Submenu".
    if ((*node)->kind != pair[1].get<std::string>() || (*node)->kind == "Menu")
      return make_error(fmt::format("resource id {} cannot be a menu item", rid));
    items.emplace_back(rid, *node);
  }
  return items;
}

// Fills a new node from the options and registers it as the very last step, so a refused option or
// child leaves no resource behind. Options of the wrong JSON type are treated as absent; only the
// kind, the event name and the children can make the creation fail once the arguments are read.
PluginReply MenuPlugin::create(const Invoke& invoke) {
  const std::string_view name = invoke.command;
  MENU_ARG(kind, command_arg_text(name, "kind", invoke.body));
  MENU_ARG(options, command_arg_lookup(name, "options", invoke.body, true));
  if (std::find(std::begin(kKinds), std::end(kKinds), *kind) == std::end(kKinds))
    return make_error(fmt::format("unknown menu kind: {}", *kind));
  auto node = std::make_shared<Node>();
  node->kind = *kind;
  // given refers either to the page's options or to this object, so it has to be a named value
  // that lives as long as given does.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& given = *options && (*options)->is_object() ? **options : empty;
  auto text_of = [&](const char* key) {
    auto it = given.find(key);
    return it != given.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag_of = [&](const char* key, bool fallback) {
    auto it = given.find(key);
    return it != given.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  node->id = text_of("id");
  // The counter moves only when an id is made up: the first item without one becomes "menu-1", the
  // next "menu-2".
  if (node->id.empty()) node->id = fmt::format("menu-{}", next_id_++);
  node->text = text_of("text");
  node->accelerator = text_of("accelerator");
  node->on_event = text_of("onEvent");
  // Checked now because the callback in popup ignores the result of emit_to, where a bad name
  // would go unnoticed.
  if (!node->on_event.empty() && !AppHandle::is_valid_event_name(node->on_event))
    return make_error(fmt::format("invalid event name: {}", node->on_event));
  node->enabled = flag_of("enabled", true);
  node->checked = flag_of("checked", false);
  if (*kind == "Predefined") {
    // Only the separator has a meaning of its own here; other predefined items act as plain items.
    auto item = given.find("item");
    // {"item": "Separator"} gives a separator, while {"item": "Copy"} without a text gives an item
    // labelled "Copy". An item that is not a string adds neither.
    node->separator = item != given.end() && item->is_string() && item->get<std::string>() == "Separator";
    if (!node->separator && node->text.empty() && item != given.end() && item->is_string())
      node->text = item->get<std::string>();
  }
  if (given.contains("items")) {
    if (!holds_items(*node)) return make_error(fmt::format("a {} holds no items", *kind));
    // items_of reads "items" from the top level of a body, but here the list sits inside the
    // options, so it is wrapped in a body of its own. No reply handle is needed, as items_of
    // returns its errors.
    Invoke nested{.app = invoke.app,
                  .window_label = invoke.window_label,
                  .command = invoke.command,
                  .body = nlohmann::json{{"items", given["items"]}},
                  .reply = nullptr};
    MENU_ARG(items, items_of(nested));
    node->items = std::move(*items);
  }
  const uint64_t rid = resources_.add(node);
  return ordered_json::array({rid, node->id});
}

// Expects the lock to be free, since the callback it gives the shell takes the same lock.
PluginReply MenuPlugin::popup(const Invoke& invoke, const std::shared_ptr<Node>& menu,
                              platform::shell::Shell* shell) {
  const std::string_view name = invoke.command;
  if (!shell) return make_error("menus need the desktop shell");
  MENU_ARG(window, command_arg_optional_text(name, "window", invoke.body));
  MENU_ARG(fallback_event, command_arg_optional_text(name, "onEvent", invoke.body));
  MENU_ARG(at, command_arg_lookup(name, "at", invoke.body, true));
  std::optional<platform::shell::Position> position;
  // Anything but an object leaves position empty, and the shell then gets no position at all.
  if (*at && (*at)->is_object()) {
    // {x, y} in logical points, or the shell's tagged forms {Logical: {x, y}} / {Physical: {x, y}}.
    const nlohmann::json* point = *at;
    // The contains tests must come first, because operator[] on a const JSON value may not be used
    // with a missing key. For {"Logical": {"x": 10, "y": 20}} point moves to the inner object and
    // the position is (10, 20).
    if (point->contains("Logical")) point = &(*point)["Logical"];
    if (point->contains("Physical")) point = &(*point)["Physical"];
    if (point->contains("x") && point->contains("y") && (*point)["x"].is_number() &&
        (*point)["y"].is_number())
      position = platform::shell::Position{(*point)["x"].get<double>(), (*point)["y"].get<double>()};
  }
  // Without a window argument the menu belongs to the window that made the call; the same label
  // later receives the event.
  const std::string label = window->value_or(invoke.window_label);
  std::weak_ptr<AppHandle> weak = invoke.app;
  // The callback may run after popup has returned, so it shares ownership of the menu and the
  // mutex instead of referring to the plugin. The application is held weakly, so a menu left open
  // does not keep it alive.
  auto chosen = [weak, menu, label, fallback = fallback_event->value_or(""),
                 mutex = mutex_](const std::string& id) {
    std::string event;
    {
      std::lock_guard lock(*mutex);
      // The item is looked up in the present tree, so one removed while the menu was open is
      // ignored.
      auto item = find_item(*menu, id);
      if (!item) return;
      // Flipped before the event goes out, so a page that asks is_checked on receiving it reads
      // the new state.
      if (item->kind == "Check") item->checked = !item->checked;
      event = item->on_event.empty() ? fallback : item->on_event;
    }
    // The lock has been released by now, so whatever emit_to sets off can call the plugin again
    // without blocking on it.
    auto app = weak.lock();
    if (app && !event.empty()) (void)app->emit_to(label, event, ordered_json{{"id", id}});
  };
  if (auto shown = shell->popup_menu(label, entries_of(*menu), position, chosen); !shown)
    return std::move(shown).take_error();
  return ordered_json(nullptr);
}

// Narrows the command down step by step: refused calls, "new" (which has no node yet), unknown
// names, commands for any kind of node, and last those that need a list of items. Each stage
// relies on the earlier ones having returned.
PluginReply MenuPlugin::handle(const Invoke& invoke, std::string_view command,
                               platform::shell::Shell* shell) {
  const std::string_view name = invoke.command;
  if (command == "create_default" || command.starts_with("set_as_"))
    return make_error(fmt::format("{} is not available on Linux: pages show menus with popup", command));
  std::unique_lock lock(*mutex_);
  if (command == "new") return create(invoke);

  // The end of this function treats whatever is left as append, prepend or insert. A name added
  // here therefore needs its own branch further down, or it would insert items.
  static const std::string_view kItemCommands[] = {
      "append",          "prepend", "insert",   "remove",     "remove_at",   "items",      "get",
      "popup",           "text",    "set_text", "is_enabled", "set_enabled", "is_checked", "set_checked",
      "set_accelerator", "set_icon"};
  if (std::find(std::begin(kItemCommands), std::end(kItemCommands), command) == std::end(kItemCommands))
    return make_error(command_not_found_text(command));
  MENU_ARG(node, node_of(invoke, "rid", "kind"));
  Node& n = **node;

  if (command == "text") return ordered_json(n.text);
  if (command == "is_enabled") return ordered_json(n.enabled);
  if (command == "is_checked") {
    if (n.kind != "Check") return make_error("only check items have a checked state");
    return ordered_json(n.checked);
  }
  if (command == "set_text") {
    MENU_ARG(text, command_arg_text(name, "text", invoke.body));
    n.text = *text;
    return ordered_json(nullptr);
  }
  if (command == "set_enabled") {
    MENU_ARG(enabled, command_arg_flag(name, "enabled", invoke.body));
    n.enabled = *enabled;
    return ordered_json(nullptr);
  }
  if (command == "set_checked") {
    MENU_ARG(checked, command_arg_flag(name, "checked", invoke.body));
    if (n.kind != "Check") return make_error("only check items have a checked state");
    n.checked = *checked;
    return ordered_json(nullptr);
  }
  if (command == "set_accelerator") {
    MENU_ARG(accelerator, command_arg_optional_text(name, "accelerator", invoke.body));
    n.accelerator = accelerator->value_or("");
    return ordered_json(nullptr);
  }
  if (command == "set_icon") return make_error("menu items show no icons on Linux");

  // Everything below works on n.items, which only a Menu or Submenu uses.
  if (!holds_items(n)) return make_error(fmt::format("a {} holds no items", n.kind));
  if (command == "popup") {
    lock.unlock();  // a shell that answers at once calls back into the menu
    return popup(invoke, *node, shell);
  }
  if (command == "items") {
    ordered_json list = ordered_json::array();
    for (const auto& [rid, item] : n.items) list.push_back(item_json(rid, *item));
    return list;
  }
  // Looks at the menu's own items only, not into submenus, and answers null when none matches.
  if (command == "get") {
    MENU_ARG(id, command_arg_text(name, "id", invoke.body));
    for (const auto& [rid, item] : n.items)
      if (item->id == *id) return item_json(rid, *item);
    return ordered_json(nullptr);
  }
  if (command == "remove_at") {
    MENU_ARG(position, command_arg_usize(name, "position", invoke.body));
    // A position past the end is no error: with three items, 0 to 2 remove one and 3 answers null.
    if (*position >= n.items.size()) return ordered_json(nullptr);
    // Copied before the erase, which destroys the list's entry; the copy keeps the node alive for
    // the answer.
    auto removed = n.items[*position];
    n.items.erase(n.items.begin() + static_cast<std::ptrdiff_t>(*position));
    return item_json(removed.first, *removed.second);
  }
  if (command == "remove") {
    MENU_ARG(item, command_arg_lookup(name, "item", invoke.body));
    // The pair needs two elements, but only the rid is used to find the entry.
    if (!(*item)->is_array() || (*item)->size() != 2 || !(**item)[0].is_number_unsigned())
      return make_error("item must be a [rid, kind] pair");
    const uint64_t rid = (**item)[0].get<uint64_t>();
    // Finds the first entry with this id; if the item is listed twice, the second one stays.
    auto it =
        std::find_if(n.items.begin(), n.items.end(), [&](const auto& entry) { return entry.first == rid; });
    if (it == n.items.end())
      return make_error(fmt::format("resource id {} is not an item of this menu", rid));
    n.items.erase(it);
    return ordered_json(nullptr);
  }
  MENU_ARG(items, items_of(invoke));
  size_t at = command == "prepend" ? 0 : n.items.size();
  if (command == "insert") {
    MENU_ARG(position, command_arg_usize(name, "position", invoke.body));
    // Clamped, so with three items position 1 inserts before the second and position 9 appends.
    at = std::min<size_t>(*position, n.items.size());
  }
  // Tests all new items before any is inserted, so a refusal leaves the list as it was. If A
  // already holds B, appending A to B is refused here, because B lies inside A; otherwise
  // entries_of and find_item would recurse without end.
  for (const auto& [rid, item] : *items)
    if (contains(*item, &n)) return make_error("a menu cannot hold itself");
  n.items.insert(n.items.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  return ordered_json(nullptr);
}

}  // namespace parlen
