/*
 * Decides whether a caller may run a command by looking the command up in the denied entries first
 * and the allowed ones second. Both lists go through entry_matches, which tests the page context
 * and then the labels. A command with no entry at all is refused, because the decision starts as
 * not admitted.
 */
#include "host/acl.h"

#include <fmt/format.h>

namespace rorer_edazuri::host {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice and never recursive, so a hostile
  // pattern or URL cannot blow the stack.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take in one more character and retries the pattern just after it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// An empty list matches nothing, so an entry naming neither windows nor webviews applies to no
// caller.
bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, label)) return true;
  }
  return false;
}

bool entry_matches(const GrantEntry& entry, const CallerInfo& caller, bool local_page) {
  if (entry.local) {
    if (!local_page) return false;
  } else if (!caller.top_frame || !glob_match(entry.remote_url, caller.origin)) {
    return false;
  }
  return any_match(entry.webviews, caller.webview_label) || any_match(entry.windows, caller.window_label);
}

}  // namespace

AclDecision check_acl(const AclTable& table, std::string_view command, const CallerInfo& caller, bool local_page) {
  AclDecision decision;
  const std::string key(command);
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& entry : denied->second) {
      // The decision is still untouched here: not admitted and without scopes.
      if (entry_matches(entry, caller, local_page)) return decision;
    }
  }
  auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) return decision;
  // Does not stop at the first match, because each admitting entry may contribute its own scope.
  // The pointers collected refer into the table, which must outlive the decision.
  for (const auto& entry : allowed->second) {
    if (!entry_matches(entry, caller, local_page)) continue;
    decision.admitted = true;
    if (entry.scope_id) {
      if (auto scope = table.scopes.find(*entry.scope_id); scope != table.scopes.end()) {
        decision.scopes.push_back(&scope->second);
      }
    }
  }
  return decision;
}

std::string acl_refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace rorer_edazuri::host
