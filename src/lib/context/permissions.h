#pragma once
// Which window may call which command of the shell's plugins ("plugin:<plugin>|<command>").
// Built once at start from the application's two grants; read-only afterwards. The
// application's own commands pass without a lookup when they come from the application's
// own pages, and are refused from any other origin.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parlen {

struct CommandGrant {
  std::vector<std::string> windows;  // window labels, matched whole
};

struct PermissionScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::string, PermissionScope> global_scopes;  // by plugin name
  bool has_app_permissions = false;
};

ResolvedPermissions resolve_permissions();

// Refuses with "Command {name} not allowed by ACL" what the table does not grant to the
// calling window (plugin commands), and every command of a page outside the application.
Status check_invoke_access(const ResolvedPermissions& permissions, std::string_view name,
                           std::string_view window_label, bool local_page);

}  // namespace parlen
