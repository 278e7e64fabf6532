#pragma once
// The permission check for the framework's own commands ("plugin:<plugin>|<command>").
//
// A table maps each command key to grant entries; a call is admitted when an entry matches the
// caller (its page context and its webview or window label). Denials win over grants. Entries may
// name a scope (for example the URLs an opener may open), which the command receives with the call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/ipc.h"

namespace rorer_edazuri::host {

struct GrantEntry {
  // Local: pages of the application's own origin (top frame). Remote: pages whose URL matches
  // `remote_url` (a glob).
  bool local = true;
  std::string remote_url;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  std::optional<std::uint64_t> scope_id;
};

struct CommandScope {
  std::vector<base::Json> allow;
  std::vector<base::Json> deny;
};

struct AclTable {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, CommandScope> scopes;
};

struct AclDecision {
  bool admitted = false;
  std::vector<const CommandScope*> scopes;  // of the admitting entries, in table order
};

// `local_page`: the call came from the top frame of a page of the application's own origin.
AclDecision check_acl(const AclTable& table, std::string_view command, const CallerInfo& caller, bool local_page);

// "Command <name> not allowed by ACL"
std::string acl_refusal(std::string_view command);

// Glob match over the whole text, case-sensitive: "*" matches any run of characters ("/"
// included), "?" any one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace rorer_edazuri::host
