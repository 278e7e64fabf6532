/*
 * Questions the main webview's access table directly through host::check_acl, without starting an
 * application. The tests go from the listed commands, through chosen plugin commands on both sides
 * of the grant, to the URL scope that comes with a granted command.
 */
#include "app/context/permissions.h"

#include <gtest/gtest.h>

#include <set>

namespace rorer_edazuri::context {
namespace {

// The caller that the table admits. Tests swap one property of it at a time, so a refusal can be
// traced to that property.
const host::CallerInfo kMain{"main", "main", true, "brix://localhost"};

// With the defaults this asks about the main webview on a local page. Locality is an argument of
// its own, so a test can turn it off while the origin stays the same. The scopes of the decision
// are dropped here.
bool admitted(const std::string& command, const host::CallerInfo& caller = kMain, bool local = true) {
  return host::check_acl(main_webview_permissions(), command, caller, local).admitted;
}

TEST(MainWebviewPermissions, GrantsEachListedCommandOnceToTheMainWebviewOnly) {
  auto keys = granted_commands();
  ASSERT_FALSE(keys.empty());
  // A set drops duplicates, so equal sizes mean that no command is listed twice.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "a command is listed twice";
  EXPECT_EQ(main_webview_permissions().allowed.size(), keys.size());
  EXPECT_TRUE(main_webview_permissions().denied.empty());
  // Differs from kMain in the webview label alone: sharing the main window is not enough to be
  // admitted.
  const host::CallerInfo tab{"vozev-browser-1", "main", true, "brix://localhost"};
  for (const auto& key : keys) {
    EXPECT_TRUE(admitted(key)) << key;
    EXPECT_FALSE(admitted(key, tab)) << key << " reaches a browser tab";
    EXPECT_FALSE(admitted(key, kMain, false)) << key << " reaches a remote page";
  }
}

TEST(MainWebviewPermissions, AdmitsAndRefusesByCommand) {
  for (const char* command :
       {"plugin:event|listen", "plugin:window|set_size", "plugin:window|toggle_maximize",
        "plugin:window|internal_toggle_maximize", "plugin:window|unmaximize", "plugin:clipboard-manager|write_text",
        "plugin:notification|notify", "plugin:opener|open_url", "plugin:deep-link|get_current",
        "plugin:process|restart", "plugin:window-state|restore_state", "plugin:webview|set_webview_zoom"}) {
    EXPECT_TRUE(admitted(command)) << command;
  }
  // Several of these sit next to a granted command, such as open_path beside open_url or maximize
  // beside toggle_maximize, so a grant does not spread to its plugin. The last name has a trailing
  // blank and must not match.
  for (const char* command :
       {"plugin:window|maximize", "plugin:window|set_title", "plugin:window|create", "plugin:dialog|message",
        "plugin:dialog|open", "plugin:autostart|enable", "plugin:clipboard-manager|read_text",
        "plugin:notification|show", "plugin:opener|reveal_item_in_dir", "plugin:opener|open_path",
        "plugin:vozev-page-guard|x", "plugin:window|show "}) {
    EXPECT_FALSE(admitted(command)) << command;
  }
}

TEST(MainWebviewPermissions, OnlyWebviewMainOnLocalPages) {
  EXPECT_FALSE(admitted("plugin:window|hide", {"vozev-browser-1", "main", true, "brix://localhost"}));
  EXPECT_FALSE(admitted("plugin:event|listen", kMain, false));
  auto table = main_webview_permissions();
  auto decision = host::check_acl(table, "plugin:opener|open_url", kMain, true);
  // Asserted before scopes[0] is read. The patterns are compared in order, so reordering them in
  // the table fails here as well.
  ASSERT_EQ(decision.scopes.size(), 1u);
  std::vector<std::string> urls;
  for (const auto& entry : decision.scopes[0]->allow) urls.push_back(entry.at("url"));
  EXPECT_EQ(urls, (std::vector<std::string>{"https://*", "http://*", "mailto:*"}));
}

}  // namespace
}  // namespace rorer_edazuri::context
