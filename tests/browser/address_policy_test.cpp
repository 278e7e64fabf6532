// The address policy and the proxy's host check against the one classification table, and the
// rules the table does not show: grants by exact origin, and what opens without a grant.

#include <gtest/gtest.h>

#include <string>

#include "app/browser/address_policy.h"
#include "app/browser_net/proxy/public_host.h"
#include "browser/address_table.h"

namespace rorer_edazuri {
namespace {

using address_table::Class;

std::string browser_text(const address_table::Row& row) {
  return "http://" + std::string(row.host) + ":" + std::to_string(row.port) + "/";
}

// What the browser makes of an address typed in a tab, before grants are looked at.
Class classify_in_browser(const base::Url& url) {
  auto own = browser_webview::check_not_own_address(url, address_table::own_ports());
  if (!own) {
    EXPECT_EQ(own.error(), browser_webview::kOwnAddressError);
    return Class::Own;
  }
  if (*own) {
    EXPECT_EQ(*own, browser_webview::loopback_origin(url));
    EXPECT_TRUE(browser_webview::is_web_target(url, true));
    EXPECT_FALSE(browser_webview::is_web_target(url, false));
    return Class::Loopback;
  }
  if (browser_webview::opens_without_grant(url)) {
    EXPECT_TRUE(browser_webview::is_web_target(url, false));
    return Class::Public;
  }
  EXPECT_FALSE(browser_webview::is_web_target(url, true));
  return Class::Local;
}

Class classify_by_proxy(const browser_proxy::PublicHost& verdict) {
  if (const auto* refusal = std::get_if<browser_proxy::HostRefusal>(&verdict)) {
    return *refusal == browser_proxy::HostRefusal::Invalid ? Class::Invalid : Class::Local;
  }
  return Class::Public;
}

Class expected_by_proxy(Class c) { return c == Class::Own || c == Class::Loopback ? Class::Local : c; }

TEST(AddressClassification, EveryRowInTheBrowser) {
  ASSERT_GE(address_table::rows().size(), 60u);
  for (const auto& row : address_table::rows()) {
    const std::string text = browser_text(row);
    auto url = base::Url::parse(text);
    if (!url) {
      EXPECT_EQ(row.expected, Class::Invalid) << text << " does not parse";
      continue;
    }
    EXPECT_EQ(url->hostname(), row.canonical) << text;
    EXPECT_EQ(address_table::name(classify_in_browser(*url)), address_table::name(row.expected)) << text;
  }
}

TEST(AddressClassification, EveryRowAtTheProxy) {
  for (const auto& row : address_table::rows()) {
    const auto verdict = browser_proxy::parse_public_host(row.host);
    EXPECT_EQ(address_table::name(classify_by_proxy(verdict)), address_table::name(expected_by_proxy(row.expected)))
        << "host text \"" << row.host << "\"";
    if (const auto* host = std::get_if<base::UrlHost>(&verdict)) {
      EXPECT_EQ(host->serialize(), row.canonical);
    }
    // A CONNECT target reads "http://" + target + "/"; its host text gets the same verdict.
    auto target = base::Url::parse(browser_text(row));
    if (target) {
      EXPECT_EQ(classify_by_proxy(browser_proxy::parse_public_host(target->hostname())), classify_by_proxy(verdict))
          << row.host;
    }
  }
}

TEST(AddressPolicy, GrantsHoldForExactlyOneOrigin) {
  struct Case {
    const char* granted;
    const char* target;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173/", "http://localhost:5173/any/path?q=1#f", true},
      {"http://localhost:5173/", "http://LOCALHOST:5173/", true},
      {"http://localhost:5173/", "http://localhost:5174/", false},
      {"http://localhost:5173/", "https://localhost:5173/", false},
      {"http://localhost:5173/", "http://127.0.0.1:5173/", false},
      {"http://localhost:5173/", "http://localhost.:5173/", false},
      {"http://localhost/", "http://localhost:80/x", true},
      {"http://127.0.0.1:5173/", "http://0x7f.1:5173/", true},
      {"http://[::1]:5173/", "http://[0::1]:5173/", true},
      {"http://localhost:5173/", "about:blank", true},
      {"http://localhost:5173/", "data:text/html,hi", true},
      {"http://localhost:5173/", "blob:http://localhost:5173/0b1e", true},
      {"http://localhost:5173/", "file:///etc/passwd", false},
      {"http://localhost:5173/", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    const auto granted = browser_webview::loopback_origin(*base::Url::parse(c.granted));
    ASSERT_TRUE(granted) << c.granted;
    auto target = base::Url::parse(c.target);
    ASSERT_TRUE(target) << c.target;
    EXPECT_EQ(browser_webview::allowed_in_granted_tab(*target, *granted), c.allowed) << c.granted << " -> " << c.target;
  }
}

TEST(AddressPolicy, SchemesThatOpenWithoutAGrant) {
  struct Case {
    const char* url;
    bool without_grant;
    bool web_target;
  } cases[] = {
      {"about:blank", true, false},
      {"data:text/plain,x", true, false},
      {"blob:https://example.com/0b1e", true, false},
      {"https://example.com/", true, true},
      {"http://example.com./", true, true},
      {"ftp://example.com/", false, false},
      {"ws://example.com/", false, false},
      {"file:///etc/hosts", false, false},
      {"javascript:alert(1)", false, false},
      {"http://printer/", false, false},
      {"https://localhost:5173/", false, false},
  };
  for (const auto& c : cases) {
    auto url = base::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(browser_webview::opens_without_grant(*url), c.without_grant) << c.url;
    EXPECT_EQ(browser_webview::is_web_target(*url, false), c.web_target) << c.url;
    EXPECT_FALSE(browser_webview::loopback_origin(*url) && !url->host()) << c.url;
  }
  // The own-address rule concerns loopback web addresses only.
  auto public_url = base::Url::parse("https://example.com:8888/");
  EXPECT_EQ(*browser_webview::check_not_own_address(*public_url, address_table::own_ports()), std::nullopt);
  EXPECT_FALSE(browser_webview::loopback_origin(*base::Url::parse("ftp://localhost/")));
}

TEST(AddressPolicy, HostNamesByTheirText) {
  // Hosts that reach the predicates as names although they read as addresses or as nothing.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true}, {"", true}, {"...", true}, {"example.com", false}, {"Example.COM..", false},
      {"93.184.216.34", false}, {"::ffff:10.0.0.1", true}, {"nas.LOCAL", true}, {"home.arpa", true},
      {"notlocal", true}, {"corp.example", false},
  };
  for (const auto& [name, local] : cases) {
    EXPECT_EQ(browser_webview::is_local_host_name(base::UrlHost::domain(name)), local) << name;
  }
  EXPECT_TRUE(browser_webview::is_local_host_name(base::UrlHost::empty()));
  EXPECT_TRUE(browser_webview::is_non_public_ip(*base::IpAddress::parse("10.0.0.1")));
  EXPECT_FALSE(browser_webview::is_non_public_ip(*base::IpAddress::parse("2606:4700::1111")));
}

}  // namespace
}  // namespace rorer_edazuri
