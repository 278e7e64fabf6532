// Whatever names the proxy, the user's settings or their configuration script, a request leaves
// only by a way the user chose: a proxy kind the shell can speak is used, one it cannot is passed
// over for the next entry, and with nothing left the request fails instead of going direct.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/browser_net/proxy/proxy_settings_reader.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "browser_net/proxy/scripted_upstreams.h"
#include "support/capture_log.h"
#include "support/gnome_proxy_store.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {
namespace {

using browser_proxy::ProxyRuleSet;
using browser_proxy::SystemProxyConfig;

TEST(RouteChoice, ScriptEntriesTheShellCannotUseNeverTurnIntoDirect) {
  CapturedLog log;
  ProxyFixture fixture;
  ScriptedPeer origin([](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
  });
  std::vector<std::string> socks_targets;
  ScriptedPeer socks(recording_socks5_proxy(&socks_targets));
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  fixture.route(ip("93.184.216.34"), origin.port());
  fixture.pass_through(ip("127.0.0.1"));

  // The script answers what the test's path asks for.
  std::string answer;
  LoopbackServer scripts([&answer](const SeenRequest&) {
    return LoopbackServer::answer(200, "OK", "function FindProxyForURL(url, host) { return '" + answer + "'; }");
  });
  struct Case {
    std::string answer;
    std::string outcome;  // "origin": reached directly, "socks": through the SOCKS5 proxy, "502"
  };
  const Case cases[] = {
      {"HTTPS secure.example:443", "502"},
      {"QUIC q.example:443; PROXY bad.example:99999", "502"},
      {fmt::format("HTTPS secure.example:443; SOCKS5 127.0.0.1:{}", socks.port()), "socks"},
      {"HTTPS secure.example:443; DIRECT", "origin"},
      {"", "origin"},  // an answer that names nothing goes direct
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    answer = c.answer;
    SystemProxyConfig settings;
    settings.rule_sets.emplace_back();
    browser_proxy::AutomaticProxySettings automatic;
    automatic.pac_rules = ProxyRuleSet({.all = std::string(browser_proxy::kPacPlaceholder)});
    // A URL of its own for each answer, so no script is kept from the case before.
    automatic.auto_config_url = scripts.url("/proxy-" + std::to_string(n++) + ".pac");
    settings.automatic = automatic;
    fixture.use_settings(settings);
    const auto dialled_before = fixture.dialled().size();
    auto reply = fixture.exchange("GET http://pub.test/page HTTP/1.1\r\nHost: pub.test\r\n\r\n");
    bool went_direct = false;
    auto dialled = fixture.dialled();
    for (auto i = dialled_before; i < dialled.size(); ++i) went_direct = went_direct || dialled[i].ip == ip("93.184.216.34");
    if (c.outcome == "502") {
      EXPECT_EQ(reply, kBadGateway);
      EXPECT_FALSE(went_direct);
    } else if (c.outcome == "socks") {
      EXPECT_NE(reply.find("via-socks"), std::string::npos) << reply;
      // A proxy on this machine is handed the address the name was judged by.
      EXPECT_EQ(socks_targets.back(), "93.184.216.34:80");
      EXPECT_FALSE(went_direct);
    } else {
      EXPECT_NE(reply.find("origin"), std::string::npos) << reply;
      EXPECT_TRUE(went_direct);
    }
  }
  EXPECT_TRUE(log.contains(log::Level::Info, "browser proxy can't chain to a Some(\"https\") proxy"));
}

// A proxy the desktop names with a port that is none (out of range, not a number, 0) or a host
// holding a line break is a proxy that cannot be reached, not a setting that names none: the
// request fails rather than leaving directly.
TEST(RouteChoice, ADesktopProxyThatCannotBeUsedFailsTheRequest) {
  ProxyFixture fixture;
  ScriptedPeer proxy(recording_http_proxy());
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  fixture.route(ip("93.184.216.34"), proxy.port());  // were it dialled directly, it would answer
  fixture.pass_through(ip("127.0.0.1"));
  TempDir dir;
  GnomeProxyStore gnome(dir.path() / "gnome");
  const auto kioslaverc = dir.path() / "kioslaverc";
  struct Case {
    std::string what;
    std::string kde_http_proxy;  // a kioslaverc value; empty: GNOME's settings below
    std::string gnome_http = "";
    bool reaches_the_proxy = false;
  } cases[] = {
      {"a port past 65535", "http://127.0.0.1 99999"},
      {"a port with a letter", "http://127.0.0.1 31x8"},
      {"a port with a letter after a colon", "http://127.0.0.1:31x8"},
      {"a negative port", "http://127.0.0.1 -1"},
      {"an IPv6 address whose bracket does not close", "http://[::1"},
      {"an IPv6 address with junk before its port", "http://[::1]x3128"},
      {"a host holding an escaped line break", "http://127.0.0.1\\n 3128"},
      {"a name holding an escaped line break", "http://proxy\\n.example 3128"},
      {"GNOME's port 0 with a host", "", "host='127.0.0.1'\nport=0\n"},
      {"a usable port, for comparison", fmt::format("http://127.0.0.1 {}", proxy.port()), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<platform::DesktopProxySettingsReader> desktop;
    if (c.kde_http_proxy.empty()) {
      if (!gnome.unusable().empty()) continue;
      gnome.write("[system/proxy]\nmode='manual'\n[system/proxy/http]\n" + c.gnome_http);
      desktop = platform::gnome_proxy_settings(gnome.options());
    } else {
      write_file(kioslaverc, "[Proxy Settings]\nProxyType=1\nhttpProxy=" + c.kde_http_proxy + "\n");
      desktop = platform::kde_proxy_settings(kioslaverc);
    }
    browser_proxy::ProxySettingsReader reader({desktop, [](const std::string&) { return std::optional<std::string>(); }});
    fixture.use_settings(reader.read());
    CapturedLog log;
    const int connections_before = proxy.connections();
    auto reply = fixture.exchange("GET http://pub.test/page HTTP/1.1\r\nHost: pub.test\r\n\r\n");
    if (c.reaches_the_proxy) {
      EXPECT_TRUE(reply.ends_with("via-proxy")) << reply;
      continue;
    }
    EXPECT_EQ(reply, kBadGateway);
    EXPECT_EQ(proxy.connections(), connections_before) << "nothing was dialled, the origin least of all";
    EXPECT_TRUE(log.contains(log::Level::Info, "browser proxy can't use the proxy the desktop's settings name"));
  }
}

}  // namespace
}  // namespace rorer_edazuri::testkit
