// Serving the app origin from an embedded table: the path rules and fallbacks, content types, the
// policy header with the script hashes, and the answer when there is nothing to serve. The known
// test bundle is used for exact cases; the bundle this build embeds is checked by what it holds.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/context/asset_server.h"
#include "app/context/context.h"
#include "base/crypto.h"
#include "base/text.h"

namespace rorer_edazuri::context::generated {
// Declared outside the unnamed namespace so that it keeps external linkage and binds to the one
// definition; inside it, the name would mean a separate object.
extern const AssetTableData fixture_assets;
}

namespace rorer_edazuri {
namespace {

using context::AssetServer;
using context::AssetTable;

// Built on first use and kept until the process ends, so servers made from it in any test never
// outlive their table.
const AssetTable& fixture() {
  static const AssetTable table(context::generated::fixture_assets);
  return table;
}

std::string header(const host::AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (base::equals_ignore_ascii_case(k, name)) return v;
  }
  // A marker instead of an empty string, so that a missing header can be told from one with an
  // empty value.
  return "<absent>";
}

std::string hash_of(std::string_view bytes) { return "'sha256-" + base::base64_encode(base::sha256(bytes)) + "'"; }

// The directive of a header, or empty.
std::string directive(const std::string& policy, std::string_view name) {
  for (auto piece : base::split(policy, ';')) {
    piece = base::trim(piece);
    // The space after the name keeps "script-src" from matching a longer name such as
    // "script-src-elem". It also means that a directive without sources is not found. Case has to
    // match here, unlike in header().
    if (piece.starts_with(std::string(name) + " ")) return std::string(piece);
  }
  return {};
}

// Dereferences the optional without a check, so it relies on the built context having a policy.
std::string compiled_policy() { return *context::build_context(fixture()).served_policy(); }

// Query, fragment, one leading slash and a trailing slash are cut off, then percent escapes are
// decoded. The byte FF is not valid UTF-8 and becomes U+FFFD, written EF BF BD; the lone '%' in
// "/100%" stays as it is. Another origin, or a host that merely begins with "localhost", leads to
// index.html.
TEST(RequestedAssetPath, FollowsThePathRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"brix://localhost", "index.html"},
      {"brix://localhost/", "index.html"},
      {"brix://localhost/chat/abc?x=1#y", "chat/abc"},
      {"/theme-boot.js?v=2", "theme-boot.js"},
      {"/docs/#top", "docs"},
      {"/notes%20file.txt", "notes file.txt"},
      {"/bad%ff", "bad\xef\xbf\xbd"},
      {"/100%", "100%"},
      {"https://elsewhere.test/theme-boot.js", "index.html"},
      {"brix://localhostile/theme-boot.js", "index.html"},
      {"//double", "/double"},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(context::requested_asset_path(uri), expected) << uri;
}

// A path without an entry of its own is tried with ".html" and with "/index.html" behind it, and
// finally gives the front page: "/about" finds /about.html, "/docs/" finds /docs/index.html,
// "/chat/abc" finds neither. Even a missing script is answered with the page and status 200. The
// type follows the entry served, not the address asked for.
TEST(AssetServer, ServesPathsWithTheirFallbacksAndTypes) {
  const AssetServer server(fixture(), compiled_policy());
  struct Case {
    const char* uri;
    const char* served;  // the table entry whose bytes come back
    const char* type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"brix://localhost", "/index.html", "text/html"},
      {"/chat/abc", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},
      {"/assets/missing-0000.js", "/index.html", "text/html"},
      {"/theme-boot.js?v=2", "/theme-boot.js", "text/javascript"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/manifest.webmanifest", "/manifest.webmanifest", "text/html"},
      {"/notes%20file.txt", "/notes file.txt", "text/plain"},
      {"/favicon.png", "/favicon.png", "image/png"},
      {"/fonts/ui.woff2", "/fonts/ui.woff2", "font/woff2"},
      {"/logos/mark.svg", "/logos/mark.svg", "image/svg+xml"},
      {"/LICENSE", "/LICENSE", "application/octet-stream"},
      {"/assets/index-Ak2Lm9Qp.css", "/assets/index-Ak2Lm9Qp.css", "text/css"},
      {"/assets/pdf.worker.min-F5gH6iJ7.mjs", "/assets/pdf.worker.min-F5gH6iJ7.mjs", "text/javascript"},
      {"/assets/recipe-G8kL9mN0.json", "/assets/recipe-G8kL9mN0.json", "application/json"},
  };
  for (const auto& c : cases) {
    const auto r = server.serve({c.uri, {}});
    EXPECT_EQ(r.status, 200) << c.uri;
    // Holds for pages too because the ones listed here carry no nonce placeholder; /inline.html,
    // whose body changes with each answer, has its own test.
    EXPECT_EQ(r.body, fixture().get(c.served).value()) << c.uri;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.uri;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "brix://localhost") << c.uri;
    // The policy goes by the served name, not by the content type: /manifest.webmanifest is sent
    // as text/html and still carries no policy.
    const bool page = std::string_view(c.served).ends_with(".html");
    EXPECT_EQ(header(r, "Content-Security-Policy") != "<absent>", page) << c.uri;
  }
}

TEST(AssetServer, PagePolicyAddsEveryScriptHashAndKeepsTheRest) {
  const std::string policy = compiled_policy();
  const AssetServer server(fixture(), policy);
  const auto r = server.serve({"/chat/abc", {}});
  const std::string csp = header(r, "Content-Security-Policy");

  // The configured policy has no script-src: it is created with 'self' first, at the end.
  ASSERT_TRUE(csp.starts_with(policy + "; script-src 'self' ")) << csp;
  const std::string scripts = directive(csp, "script-src");
  EXPECT_NE(scripts.find(hash_of(fixture().get("/theme-boot.js").value())), std::string::npos);

  // Every script file of the table, one source each, duplicates of equal files kept.
  std::size_t listed = 0;
  for (const auto& entry : fixture().entries()) {
    if (!entry.path.ends_with(".js") && !entry.path.ends_with(".mjs")) continue;
    ++listed;
    EXPECT_NE(scripts.find(hash_of(fixture().get(entry.path).value())), std::string::npos) << entry.path;
  }
  // The words are the directive name, 'self' and one hash for each script, so three scripts would
  // give five words. The exact count shows that equal files are not merged and that no nonce or
  // inline hash slipped in for this page.
  EXPECT_EQ(base::split(scripts, ' ').size(), 2 + listed);
}

TEST(AssetServer, InlineScriptsAndNoncesOfAPage) {
  const AssetServer server(fixture(), compiled_policy());
  // The same page is asked for twice, so that the two nonces can be compared at the end.
  const auto first = server.serve({"/inline.html", {}});
  const auto second = server.serve({"/inline.html", {}});
  const std::string scripts = directive(header(first, "Content-Security-Policy"), "script-src");

  EXPECT_NE(scripts.find(hash_of("window.__fixtureInline = 1;")), std::string::npos);
  EXPECT_NE(scripts.find(hash_of("\n  console.log(\"second\");\n")), std::string::npos);
  // The placeholder becomes a fresh number in the page and in the policy, per answer.
  EXPECT_EQ(first.body.find(context::kScriptNoncePlaceholder), std::string::npos);
  const auto nonce_at = scripts.find("'nonce-");
  ASSERT_NE(nonce_at, std::string::npos);
  // Skips the 7 characters of "'nonce-" and reads up to the closing quote. With "'nonce-42'" at
  // position 0 the quote is at 9, so 9 - 0 - 7 = 2 characters, "42", are taken.
  const std::string number = scripts.substr(nonce_at + 7, scripts.find('\'', nonce_at + 7) - nonce_at - 7);
  EXPECT_NE(first.body.find("nonce=\"" + number + "\""), std::string::npos);
  // Both answers carry the same hashes, so a difference between the headers can come only from the
  // nonces.
  EXPECT_NE(header(first, "Content-Security-Policy"), header(second, "Content-Security-Policy"));
}

TEST(AssetServer, PolicyHeaderFollowsThePolicy) {
  // Without a policy there is no header at all; hashes alone do not bring one into being.
  AssetServer server(fixture(), std::nullopt);
  EXPECT_EQ(header(server.serve({"/", {}}), "Content-Security-Policy"), "<absent>");

  // The uneven spaces and the empty directive vanish when the policy is joined again. The hashes
  // go behind the last source of the script-src already there, which keeps its place before
  // img-src.
  server.set_policy("default-src 'self';  script-src 'self' https://cdn.test ;; img-src data:");
  const std::string csp = header(server.serve({"/", {}}), "Content-Security-Policy");
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self' https://cdn.test 'sha256-")) << csp;
  EXPECT_TRUE(csp.ends_with("; img-src data:")) << csp;
  EXPECT_EQ(server.page_policy("/index.html"), csp);
}

TEST(ExtendPolicy, CreatesOnlyDirectivesThatReceiveSources) {
  // With nothing to add, the text is still tidied: outer spaces and the last semicolon go, and no
  // directive is created.
  EXPECT_EQ(context::extend_policy(" default-src 'self' ;", {}, {}), "default-src 'self'");
  EXPECT_EQ(context::extend_policy("default-src 'self'", {"'sha256-a'"}, {"'nonce-1'"}),
            "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'self' 'nonce-1'");
  // The directive is found whatever its case and keeps its spelling. 'none' stays in front of the
  // hash; browsers ignore it once another source stands beside it. style-src receives no sources
  // and is unchanged.
  EXPECT_EQ(context::extend_policy("Script-Src 'none'; style-src x", {"'sha256-a'"}, {}),
            "Script-Src 'none' 'sha256-a'; style-src x");
}

TEST(AssetServer, NothingToServeIsAnError) {
  // Null pointers and zero counts: the table must answer lookups without touching its storage.
  static const context::AssetTableData empty{};
  const AssetTable table(empty);
  const AssetServer server(table, "default-src 'self'");
  const auto r = server.serve({"/", {}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(header(r, "Content-Type"), "text/plain");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "brix://localhost");
  // The message names the last path tried, the front page that every other path falls back to.
  EXPECT_NE(r.body.find("/index.html"), std::string::npos);
}

// Whatever bundle this build carries: every entry expands to its recorded size, and the script
// hash list is exactly the hashes of its script files.
TEST(EmbeddedBundle, HashesMatchTheEmbeddedBytes) {
  const AssetTable& table = context::embedded_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  std::vector<std::string> expected;
  for (const auto& entry : table.entries()) {
    const auto bytes = table.get(entry.path);
    ASSERT_TRUE(bytes.has_value());
    // Compares the length after expansion with the recorded one, so a wrong size in an entry shows
    // up for any file.
    EXPECT_EQ(bytes->size(), entry.expanded_size);
    if (entry.path.ends_with(".js") || entry.path.ends_with(".mjs")) expected.push_back(hash_of(*bytes));
  }
  std::sort(expected.begin(), expected.end());
  const auto listed = table.script_hashes();
  // Comparing with both end iterators also compares the lengths, so a missing or surplus hash
  // fails. The expected list is sorted first because the table keeps its hashes in sorted order.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), listed.begin(), listed.end()));

  const auto context = context::build_context();
  const auto r = context::make_asset_handler(context)({"/", {}});
  EXPECT_EQ(r.status, 200);
  // A page is sent as text, so bytes that are not valid UTF-8 would come back replaced; the
  // expected body is passed through the same conversion.
  EXPECT_EQ(r.body, base::utf8_lossy(table.get("/index.html").value()));
  // The boot script is checked only when the bundle has one, so the test holds for bundles without
  // it.
  if (const auto boot = table.get("/theme-boot.js")) {
    EXPECT_NE(header(r, "Content-Security-Policy").find(hash_of(*boot)), std::string::npos);
  }
}

}  // namespace
}  // namespace rorer_edazuri
