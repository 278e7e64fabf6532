// The automatic configuration's pure pieces: the script's answer read into entries, the entries
// turned into routes, the request options, and the text conversions of the resolution service.

#include <gtest/gtest.h>

#include "app/browser_net/pac/pac_prelude.h"
#include "app/browser_net/pac/pac_resolution.h"
#include "app/browser_net/pac/pac_result.h"
#include "base/script_sandbox.h"
#include "support/capture_log.h"

namespace rorer_edazuri::browser_proxy::pac {
namespace {

PacEntry http(std::string host, std::uint16_t port) { return {true, PacScheme::http, std::move(host), port}; }
PacEntry socks(std::string host, std::uint16_t port) { return {true, PacScheme::socks, std::move(host), port}; }
PacEntry https(std::string host, std::uint16_t port) { return {true, PacScheme::https, std::move(host), port}; }
PacEntry socks5(std::string host, std::uint16_t port) { return {true, PacScheme::socks5, std::move(host), port}; }
const PacEntry kDirect{};
const PacEntry kUnusable{true, PacScheme::unusable, {}, 0};

TEST(PacResult, AnswersBecomeEntries) {
  struct Case {
    std::string answer;
    std::vector<PacEntry> entries;
  } cases[] = {
      {"PROXY a.example:8080; SOCKS b.example:1080; DIRECT", {http("a.example", 8080), socks("b.example", 1080), kDirect}},
      {"proxy a.example;HTTP b.example;socks c.example;SOCKS4 d.example;socks5 e.example;SOCKS5 f.example:9050",
       {http("a.example", 80), http("b.example", 80), socks("c.example", 1080), socks("d.example", 1080),
        socks5("e.example", 1080), socks5("f.example", 9050)}},
      {"HTTPS secure.example; HTTPS secure.example:8443", {https("secure.example", 443), https("secure.example", 8443)}},
      {"PROXY [2001:db8::5]:3128; PROXY [2001:db8::6]; PROXY 2001:db8::7", {http("2001:db8::5", 3128), http("2001:db8::6", 80),
                                                                             http("2001:db8::7", 80)}},
      // Unusable: unknown keywords, no address, bad ports, broken brackets. They keep their place,
      // so that a list of nothing else is not read as DIRECT.
      {"QUIC q.example; PROXY; PROXY a.example:0; PROXY a.example:65536; PROXY a.example:x; "
       "PROXY a.example:; PROXY [2001:db8::5; PROXY [::1]x; DIRECT",
       {kUnusable, kUnusable, kUnusable, kUnusable, kUnusable, kUnusable, kUnusable, kUnusable, kDirect}},
      {"  ;;DIRECT ;  direct  ", {kDirect, kDirect}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pac_result(c.answer), c.entries) << c.answer;
}

TEST(PacPrelude, HelperFunctions) {
  base::ScriptSandbox sandbox(base::ScriptLimits{});
  ASSERT_TRUE(sandbox.define_function("dnsResolve", [](const std::vector<std::string>& arguments) -> base::Result<base::Json> {
    if (arguments.at(0) == "intranet.example") return base::Json("10.1.2.3");
    return base::Json(nullptr);
  }));
  ASSERT_TRUE(sandbox.evaluate(pac_prelude()));
  const char* truths[] = {
      "isPlainHostName('printer') && !isPlainHostName('a.example')",
      "dnsDomainIs('www.Example.COM', '.example.com') && !dnsDomainIs('example.com', '.example.com')",
      "!dnsDomainIs('www.example.org', '.example.com') && dnsDomainIs('a.b', '')",
      "localHostOrDomainIs('www', 'www.example.com') && localHostOrDomainIs('www.example.com', 'www.example.com')",
      "!localHostOrDomainIs('www.other.com', 'www.example.com') && !localHostOrDomainIs('home', 'www.example.com')",
      "dnsDomainLevels('www') === 0 && dnsDomainLevels('a.b.c') === 2",
      "isInNet('10.9.8.7', '10.0.0.0', '255.0.0.0') && !isInNet('11.9.8.7', '10.0.0.0', '255.0.0.0')",
      "isInNet('intranet.example', '10.1.0.0', '255.255.0.0') && !isInNet('nowhere.example', '0.0.0.0', '0.0.0.0')",
      "isInNet('192.168.1.200', '192.168.1.128', '255.255.255.128') && convert_addr('1.2.3.4') === 16909060",
      "shExpMatch('http://a.example/x', 'http://*.example/*') && !shExpMatch('http://aXexample/', 'http://a.example/')",
      "shExpMatch('abc', 'a?c') && !shExpMatch('abbc', 'a?c') && shExpMatch('(x)+[y]', '(x)+[y]')",
      "shExpMatch('abc', 'a?c') && shExpMatch('abc', 'a?c')",  // a compiled pattern is used again
      "weekdayRange('SUN', 'SAT') && weekdayRange('SUN', 'SAT', 'GMT') && !weekdayRange('XYZ')",
      "dateRange(1, 31) && dateRange('JAN', 'DEC') && dateRange(1970, 9999) && !dateRange(1970, 1971)",
      "timeRange(0, 24) && timeRange(0, 0, 0, 23, 59, 60, 'GMT') && !timeRange(1, 2, 3, 4, 5)",
  };
  for (const char* expression : truths) EXPECT_EQ(*sandbox.evaluate(expression), base::Json(true)) << expression;
}

namespace service_routes_test {
using namespace service;
using namespace winhttp;

ProxyResultEntry entry(bool proxy, std::optional<std::u16string> host, std::uint32_t scheme, std::uint16_t port) {
  return ProxyResultEntry{proxy, false, std::move(host), scheme, port};
}

std::vector<std::string> describe(const std::vector<ProxyRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& route : routes) {
    if (auto* h = std::get_if<HttpRoute>(&route)) out.push_back("http " + h->authority + (h->authorization ? " auth" : ""));
    if (auto* s = std::get_if<Socks4Route>(&route)) out.push_back("socks4 " + s->authority);
    if (auto* s = std::get_if<Socks5Route>(&route)) out.push_back("socks5 " + s->authority + (s->credentials ? " auth" : ""));
    if (std::holds_alternative<DirectRoute>(route)) out.push_back("direct");
  }
  return out;
}

TEST(PacRoutes, EntriesBecomeRoutesInOrder) {
  const std::u16string bad_utf16{char16_t(0xd800), u'x'};
  struct Case {
    std::vector<ProxyResultEntry> entries;
    std::vector<std::string> routes;
  } cases[] = {
      {{entry(true, to_wide("a.example"), kSchemeHttp, 8080), entry(true, to_wide("b.example"), kSchemeSocks, 1080),
        entry(false, std::nullopt, 0, 0)},
       {"http a.example:8080", "socks4 b.example:1080", "direct"}},
      {{entry(true, to_wide("s.example"), 5, 1080), entry(true, to_wide("::1"), 5, 9050)},
       {"socks5 s.example:1080", "socks5 [::1]:9050"}},
      // Proxies the shell cannot use are passed over; with nothing else the list is empty (the
      // request fails), and only the script's own DIRECT or an answer naming nothing goes direct.
      {{entry(true, to_wide("secure.example"), kSchemeHttps, 443)}, {}},
      {{entry(true, to_wide(""), 0, 0), entry(true, to_wide("ftp.example"), 3, 21)}, {}},
      {{entry(true, to_wide("secure.example"), kSchemeHttps, 443), entry(false, std::nullopt, 0, 0)}, {"direct"}},
      {{}, {"direct"}},
      {{entry(true, to_wide("2001:db8::5"), kSchemeHttp, 3128)}, {"http [2001:db8::5]:3128"}},
      {{entry(true, std::nullopt, kSchemeHttp, 1), entry(true, bad_utf16, kSchemeHttp, 2),
        entry(true, to_wide("c.example"), kSchemeSocks, 3)},
       {"socks4 c.example:3"}},
      {{entry(true, std::nullopt, kSchemeHttp, 1)}, {}},
  };
  testkit::CapturedLog log;
  for (const auto& c : cases) EXPECT_EQ(describe(routes_from_proxy_result(ProxyResult{c.entries})), c.routes);
  // An https proxy is logged as one from the settings is.
  EXPECT_TRUE(log.contains("browser proxy can't chain to a Some(\"https\") proxy"));
}

TEST(PacRoutes, RequestOptionsFollowTheSettings) {
  struct Case {
    PacConfigKey key;
    std::uint32_t flags;
    std::uint32_t detect_flags;
    bool url;
  } cases[] = {
      {{true, std::nullopt}, 1, 3, false},
      {{false, "http://wpad.example/proxy.pac"}, 2, 0, true},
      {{true, "http://wpad.example/proxy.pac"}, 3, 3, true},
  };
  for (const auto& c : cases) {
    auto options = auto_proxy_options(c.key);
    EXPECT_EQ(options.flags, c.flags);
    EXPECT_EQ(options.auto_detect_flags, c.detect_flags);
    EXPECT_EQ(options.auto_config_url.has_value(), c.url);
    if (c.url) {
      EXPECT_EQ(from_wide(*options.auto_config_url), c.key.auto_config_url);
    }
  }
}

TEST(PacRoutes, WideTextRoundTrips) {
  for (std::string text : {"", "plain", "b\xC3\xBC" "cher", "\xE2\x82\xAC", "\xF0\x9F\x98\x80 x"}) {
    auto wide = to_wide(text);
    ASSERT_FALSE(wide.empty());
    EXPECT_EQ(wide.back(), u'\0');
    EXPECT_EQ(from_wide(wide), text);
  }
  EXPECT_EQ(to_wide("\xF0\x9F\x98\x80").size(), 3u) << "a surrogate pair and the NUL";
  EXPECT_FALSE(from_wide(std::u16string{u'a', char16_t(0xdc00)}));
  EXPECT_FALSE(from_wide(std::u16string{char16_t(0xd800)}));
}

}  // namespace service_routes_test

}  // namespace
}  // namespace rorer_edazuri::browser_proxy::pac
