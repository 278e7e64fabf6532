/*
 * Checks the glob matcher and the permission lookup built on it, with tables made in memory and no
 * application running. A command name selects its grant entries, whose patterns are compared with
 * the caller's webview label. The decision then says whether the call is admitted and which scopes
 * came with it. Denied entries are looked at as well as allowed ones.
 */
#include "host/acl.h"

#include <gtest/gtest.h>

namespace rorer_edazuri::host {
namespace {

TEST(GlobMatch, WholeTextCaseSensitive) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"https://*", "https://example.com/a?b=c", true},
      {"https://*", "http://example.com", false},
      {"mailto:*", "mailto:someone@example.com", true},
      {"http://*", "tel:+123", false},
      {"vozev-browser-*", "vozev-browser-1", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"?", "", false},
      {"*", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

// The text holds no b, so a matcher that tries each way of splitting 20000 letters among the stars
// would practically never end. No time is measured: such a matcher shows up as a hanging test.
TEST(GlobMatch, PathologicalPatternStaysFast) {
  std::string text(20000, 'a');
  EXPECT_FALSE(glob_match("*a*a*a*a*a*a*a*a*b", text));
}

// Grants two commands to the webview main: show without a scope, open_url tied to scope 1.
AclTable one_grant() {
  AclTable table;
  GrantEntry entry;
  entry.webviews = {"main"};
  table.allowed["plugin:window|show"] = {entry};
  GrantEntry scoped = entry;
  scoped.scope_id = 1;
  table.allowed["plugin:opener|open_url"] = {scoped};
  table.scopes[1] = CommandScope{{base::Json{{"url", "https://*"}}}, {}};
  return table;
}

TEST(CheckAcl, GrantMatchesWebviewLabelAndLocalPageOnly) {
  auto table = one_grant();
  CallerInfo main{"main", "main", true, "brix://localhost"};
  EXPECT_TRUE(check_acl(table, "plugin:window|show", main, true).admitted);
  // Only the last argument differs from the admitted call above.
  EXPECT_FALSE(check_acl(table, "plugin:window|show", main, false).admitted);
  EXPECT_FALSE(check_acl(table, "plugin:window|hide", main, true).admitted);
  // A child webview inside window "main" holds no grant: the entry names no window pattern.
  CallerInfo child{"vozev-browser-1", "main", true, "brix://localhost"};
  EXPECT_FALSE(check_acl(table, "plugin:window|show", child, true).admitted);
}

TEST(CheckAcl, AdmittingEntryHandsItsScopeAndDenialsWin) {
  auto table = one_grant();
  CallerInfo main{"main", "main", true, "brix://localhost"};
  auto decision = check_acl(table, "plugin:opener|open_url", main, true);
  ASSERT_TRUE(decision.admitted);
  ASSERT_EQ(decision.scopes.size(), 1u);
  EXPECT_EQ(decision.scopes[0]->allow.at(0).at("url"), "https://*");
  GrantEntry deny;
  deny.webviews = {"*"};
  // The grant for main stays in the table, so the refusal below shows that a matching denial
  // overrides it.
  table.denied["plugin:window|show"] = {deny};
  EXPECT_FALSE(check_acl(table, "plugin:window|show", main, true).admitted);
  EXPECT_EQ(acl_refusal("plugin:window|show"), "Command plugin:window|show not allowed by ACL");
}

}  // namespace
}  // namespace rorer_edazuri::host
