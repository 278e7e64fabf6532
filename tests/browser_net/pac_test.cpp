// The automatic proxy configuration against real scripts served over loopback HTTP: the routes a
// script names, the download's limits (no credentials, checked redirects), detection through the
// name "wpad", hostile scripts stopped, slow answers dropped, the skip after a failed download,
// and the handler following the configuration (or the rule sets when it fails).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/browser_net/pac_limits.h"
#include "app/browser_net/pac_resolution.h"
#include "base/text.h"
#include "browser_net/proxy_fixture.h"
#include "browser_net/scripted_upstreams.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"

namespace rorer_edazuri::testkit {
namespace {

using namespace std::chrono_literals;
using namespace browser_proxy::pac;
using namespace browser_proxy::pac::winhttp;
using browser_proxy::ProxyRoute;

constexpr std::string_view kRecord = "browser proxy couldn't use the automatic proxy setup: ";

// Serves scripts and answers by path, keeping every request it saw.
class ScriptServer {
 public:
  ScriptServer()
      : server_([this](const SeenRequest& request) {
          std::lock_guard lock(mutex_);
          seen_.push_back(request);
          auto it = answers_.find(request.target);
          return it == answers_.end() ? LoopbackServer::answer(404, "Not Found", "") : it->second;
        }) {}

  void serve(const std::string& path, const std::string& script) {
    answer(path, LoopbackServer::answer(200, "OK", script, "Content-Type: application/x-ns-proxy-autoconfig\r\n"));
  }
  void answer(const std::string& path, const std::string& raw) {
    std::lock_guard lock(mutex_);
    answers_[path] = raw;
  }
  void redirect(const std::string& path, const std::string& location) {
    answer(path, LoopbackServer::answer(302, "Found", "", "Location: " + location + "\r\n"));
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::uint16_t port() const { return server_.port(); }
  int hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& request : seen_) count += request.target == path;
    return count;
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<SeenRequest> seen_;
  LoopbackServer server_;
};

// The resolver and dialer seams of the resolution service: names answer from a table, a name may
// be held until the test lets it go, and dialling maps addresses to loopback ports.
struct Seams {
  std::mutex mutex;
  std::map<std::string, std::vector<base::IpAddress>> names;
  std::map<std::string, std::shared_future<void>> held;
  std::map<std::string, std::uint16_t> routes;  // address text -> loopback port

  ServiceSeams service() {
    return ServiceSeams{
        [this](const std::string& host, std::uint16_t) -> base::Result<std::vector<base::IpAddress>> {
          std::shared_future<void> gate;
          {
            std::lock_guard lock(mutex);
            if (auto it = held.find(host); it != held.end()) gate = it->second;
          }
          if (gate.valid()) gate.wait();
          std::lock_guard lock(mutex);
          auto it = names.find(host);
          if (it == names.end()) return base::err("no such name");
          return it->second;
        },
        [this](const browser_proxy::SocketAddress& target) -> std::optional<browser_proxy::SocketAddress> {
          std::lock_guard lock(mutex);
          auto it = routes.find(target.ip.to_string());
          if (it == routes.end()) return std::nullopt;
          return browser_proxy::SocketAddress{ip("127.0.0.1"), it->second};
        }};
  }
};

std::vector<std::string> describe(const std::optional<std::vector<ProxyRoute>>& routes) {
  if (!routes) return {"none"};
  std::vector<std::string> out;
  for (const auto& route : *routes) {
    if (auto* h = std::get_if<browser_proxy::HttpRoute>(&route)) out.push_back("http " + h->authority);
    if (auto* s = std::get_if<browser_proxy::Socks4Route>(&route)) out.push_back("socks4 " + s->authority);
    if (std::holds_alternative<browser_proxy::Socks5Route>(route)) out.push_back("socks5");
    if (std::holds_alternative<browser_proxy::DirectRoute>(route)) out.push_back("direct");
  }
  return out;
}

std::vector<std::string> records(const CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& record : log.records()) {
    if (record.target == "rorer_edazuri::browser_proxy::pac::winhttp" && record.message.starts_with(kRecord)) {
      out.push_back(record.message.substr(kRecord.size()));
    }
  }
  return out;
}

// Threads of the resolution service still running (by their names).
int service_threads() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name.starts_with("pac-");
  }
  return count;
}

bool no_service_threads_within(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (service_threads() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr std::string_view kRouting = R"js(
function FindProxyForURL(url, host) {
  if (dnsDomainIs(host, '.v6.example')) return 'PROXY [2001:db8::5]:3128';
  if (host === 'secure.example') return 'HTTPS secure.example:443';
  if (shExpMatch(url, 'http://*/direct/*')) return 'DIRECT';
  if (isPlainHostName(host)) return 'SOCKS5 127.0.0.1:1080; PROXY plain.example';
  if (isInNet(dnsResolve(host), '10.0.0.0', '255.0.0.0')) return 'SOCKS inside.example';
  if (!isResolvable(host)) return 'PROXY 127.0.0.1:3128; SOCKS 127.0.0.1:1080; DIRECT';
  return 'DIRECT; PROXY last.example:8080';
}
)js";

TEST(PacResolution, ScriptsNameRoutesInTheirOrder) {
  CapturedLog log;
  ScriptServer server;
  server.serve("/proxy.pac", std::string(kRouting));
  Seams seams;
  seams.names["intranet.example"] = {ip("10.1.2.3")};
  seams.names["public.example"] = {ip("93.184.216.34")};
  PacResolution resolution(seams.service());
  const std::optional<std::string> script = server.url("/proxy.pac");
  struct Case {
    std::string url;
    std::vector<std::string> routes;
  } cases[] = {
      {"http://a.v6.example/", {"http [2001:db8::5]:3128"}},
      {"https://secure.example/", {"direct"}},  // an https proxy is skipped, and nothing else is left
      {"http://public.example/direct/x", {"direct"}},
      {"http://printer/", {"http plain.example:80"}},  // SOCKS5 is not a keyword; PROXY's port is 80
      {"http://intranet.example/", {"socks4 inside.example:1080"}},
      {"http://unknown.example/", {"http 127.0.0.1:3128", "socks4 127.0.0.1:1080", "direct"}},
      {"https://public.example/", {"direct", "http last.example:8080"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(resolution.resolve_proxy_for_url(c.url, script, false)), c.routes) << c.url;
  }
  EXPECT_EQ(server.hits("/proxy.pac"), 1) << "the script is downloaded once and kept for a while";
  EXPECT_TRUE(records(log).empty());
}

TEST(PacResolution, DetectionAsksForTheNameWpad) {
  CapturedLog log;
  ScriptServer server;
  server.serve("/wpad.dat", "function FindProxyForURL(url, host) { return 'PROXY detected.example:8080'; }");
  Seams seams;
  PacResolution resolution(seams.service());
  // No such name: detection fails, and is left alone for a while.
  EXPECT_EQ(describe(resolution.resolve_proxy_for_url("http://a.example/", std::nullopt, true)), std::vector<std::string>{"none"});
  EXPECT_EQ(records(log), std::vector<std::string>{"12180"});

  base::ScopedTimeLimit no_skip(kPacSkipPeriod, 0ms);
  {
    std::lock_guard lock(seams.mutex);
    seams.names["wpad"] = {ip("203.0.113.7")};
    seams.routes["203.0.113.7"] = server.port();
  }
  EXPECT_EQ(describe(resolution.resolve_proxy_for_url("http://a.example/", std::nullopt, true)),
            std::vector<std::string>{"http detected.example:8080"});
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/wpad.dat");
  EXPECT_NE(base::ascii_lower(seen[0].head).find("\r\nhost: wpad\r\n"), std::string::npos) << seen[0].head;
}

TEST(PacResolution, FailedDownloadsAreSkippedForAWhile) {
  CapturedLog log;
  ScriptServer server;  // answers 404 to everything
  Seams seams;
  PacResolution resolution(seams.service());
  const std::optional<std::string> a = server.url("/a.pac");
  const std::optional<std::string> b = server.url("/b.pac");

  EXPECT_FALSE(resolution.resolve_proxy_for_url("http://x.example/", a, false));
  EXPECT_EQ(records(log), std::vector<std::string>{"12167"});
  // The same configuration is left alone, without a record or a download.
  EXPECT_FALSE(resolution.resolve_proxy_for_url("http://y.example/", a, false));
  EXPECT_EQ(server.hits("/a.pac"), 1);
  EXPECT_EQ(records(log).size(), 1u);
  // Another configuration is asked, and its failure takes the slot: A is asked again at once.
  EXPECT_FALSE(resolution.resolve_proxy_for_url("http://x.example/", b, false));
  EXPECT_FALSE(resolution.resolve_proxy_for_url("http://x.example/", a, false));
  EXPECT_EQ(server.hits("/a.pac"), 2);
  EXPECT_EQ(records(log), (std::vector<std::string>{"12167", "12167", "12167"}));
  // Once the period is over, A is asked again.
  {
    base::ScopedTimeLimit over(kPacSkipPeriod, 0ms);
    EXPECT_FALSE(resolution.resolve_proxy_for_url("http://x.example/", a, false));
    EXPECT_EQ(server.hits("/a.pac"), 3);
  }
  // A working script under the same URL is then used.
  server.serve("/a.pac", "function FindProxyForURL() { return 'PROXY ok.example:1'; }");
  base::ScopedTimeLimit over(kPacSkipPeriod, 0ms);
  EXPECT_EQ(describe(resolution.resolve_proxy_for_url("http://x.example/", a, false)),
            std::vector<std::string>{"http ok.example:1"});
}

TEST(PacResolution, TheScriptServerGetsNoCredentialsAndRedirectsAreChecked) {
  CapturedLog log;
  ScriptServer server;
  Seams seams;
  PacResolution resolution(seams.service());
  base::ScopedTimeLimit no_skip(kPacSkipPeriod, 0ms);
  const std::string ok = "function FindProxyForURL() { return 'PROXY via.example:1'; }";
  server.answer("/auth.pac", LoopbackServer::answer(401, "Unauthorized", "", "WWW-Authenticate: Basic realm=\"pac\"\r\n"));
  server.serve("/final.pac", ok);
  server.redirect("/r1", "/r2");
  server.redirect("/r2", server.url("/r3"));
  server.redirect("/r3", "final.pac");
  server.redirect("/r0", "/r1");  // four in a row
  server.redirect("/to-ftp", "ftp://127.0.0.1/final.pac");
  server.redirect("/to-user", "http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/final.pac");

  struct Case {
    std::string url;
    std::vector<std::string> routes;
  } cases[] = {
      {"http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/auth.pac", {"none"}},
      {server.url("/auth.pac"), {"none"}},
      {server.url("/r1"), {"http via.example:1"}},
      {server.url("/r0"), {"none"}},
      {server.url("/to-ftp"), {"none"}},
      {server.url("/to-user"), {"none"}},
      {"file:///etc/hostname", {"none"}},
      {"ftp://127.0.0.1/final.pac", {"none"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(resolution.resolve_proxy_for_url("http://x.example/", c.url, false)), c.routes) << c.url;
  }
  for (const auto& request : server.seen()) {
    auto head = base::ascii_lower(request.head);
    EXPECT_EQ(head.find("authorization"), std::string::npos) << request.head;
    EXPECT_EQ(head.find("secret"), std::string::npos) << request.head;
  }
  EXPECT_EQ(server.hits("/auth.pac"), 2) << "the URL with user info is fetched without it";
  EXPECT_EQ(server.hits("/final.pac"), 1) << "only the chain of three redirects arrives";
  for (const auto& code : records(log)) EXPECT_EQ(code, "12167");
}

TEST(PacResolution, HostileScriptsAreStoppedAndLeaveNoThreadBehind) {
  CapturedLog log;
  base::ScopedTimeLimit short_run(kPacScriptRunLimit, 200ms);
  base::ScopedTimeLimit no_reuse(kPacScriptReuse, 0ms);
  ScriptServer server;
  Seams seams;
  PacResolution resolution(seams.service());
  struct Case {
    std::string what;
    std::string script;
  } cases[] = {
      {"an endless loop", "function FindProxyForURL() { for (;;) {} }"},
      {"an endless loop while loading", "for (;;) {} function FindProxyForURL() { return 'DIRECT'; }"},
      {"64 MiB", "function FindProxyForURL() { var b = new ArrayBuffer(64 * 1024 * 1024); return 'DIRECT'; }"},
      {"growth without end", "function FindProxyForURL() { var s = 'x'; for (;;) s = s + s; }"},
      {"a syntax error", "function FindProxyForURL( { return 'DIRECT'; }"},
      {"no FindProxyForURL", "var nothing = 1;"},
      {"an answer that is not text", "function FindProxyForURL() { return 42; }"},
      {"a throw", "function FindProxyForURL() { throw new Error('no'); }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.serve("/hostile.pac", c.script);
    EXPECT_FALSE(resolution.resolve_proxy_for_url("http://x.example/", server.url("/hostile.pac"), false));
    // Stopped by the script's own limit (12166), not by the wait for the answer (1460).
    ASSERT_FALSE(records(log).empty());
    EXPECT_EQ(records(log).back(), "12166");
    EXPECT_TRUE(no_service_threads_within(10s));
  }
  EXPECT_EQ(server.hits("/hostile.pac"), static_cast<int>(std::size(cases))) << "a script error is not skipped";
}

TEST(PacResolution, AnswersAfterTheWaitAreDroppedAndNotSkipped) {
  CapturedLog log;
  base::ScopedTimeLimit short_wait(kPacWaitLimit, 300ms);
  base::ScopedTimeLimit long_lookup(kPacDnsResolveLimit, 60s);
  ScriptServer server;
  server.serve("/slow.pac",
               "function FindProxyForURL(url, host) { return dnsResolve(host) ? 'PROXY late.example:1' : 'DIRECT'; }");
  Seams seams;
  std::promise<void> release;
  seams.held["slow.example"] = release.get_future().share();
  seams.names["slow.example"] = {ip("93.184.216.34")};
  seams.names["fast.example"] = {ip("93.184.216.35")};
  PacResolution resolution(seams.service());
  const std::optional<std::string> script = server.url("/slow.pac");

  EXPECT_FALSE(resolution.resolve_proxy_for_url("http://slow.example/", script, false));
  EXPECT_EQ(records(log), std::vector<std::string>{"1460"});
  // The late answer arrives once the lookup is let go, and changes nothing.
  release.set_value();
  EXPECT_TRUE(no_service_threads_within(10s));
  EXPECT_EQ(records(log), std::vector<std::string>{"1460"});
  // A timeout does not skip the configuration: the next request is answered.
  EXPECT_EQ(describe(resolution.resolve_proxy_for_url("http://fast.example/", script, false)),
            std::vector<std::string>{"http late.example:1"});
  EXPECT_EQ(records(log).size(), 1u);
}

TEST(PacResolution, AServiceThatCannotOpenFailsEveryResolutionWithoutSkipping) {
  CapturedLog log;
  PacResolution resolution(ServiceSeams{});  // without seams the service does not open
  EXPECT_EQ(resolution.winhttp_handle(), nullptr);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(resolution.resolve_proxy_for_url("http://x.example/", std::nullopt, true));
  EXPECT_EQ(records(log), (std::vector<std::string>{"0", "0"}));
}

// The handler asks the configuration for the routes, tries them in order, and falls back to the
// rule sets when the configuration gives none.
TEST(PacInTheHandler, TheConfigurationDecidesAndAFailureFallsBack) {
  CapturedLog log;
  ProxyFixture fixture;
  ScriptServer server;
  ScriptedPeer origin([](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
  });
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  fixture.answer_name("skip.test", {ip("93.184.216.34")});
  fixture.route(ip("93.184.216.34"), origin.port());
  ScriptedPeer http_proxy(recording_http_proxy());
  fixture.pass_through(ip("127.0.0.1"));
  std::uint16_t closed_port;
  {
    ScriptedPeer gone([](ScriptedPeer::Connection&) {});
    closed_port = gone.port();
  }
  server.serve("/proxy.pac", fmt::format("function FindProxyForURL(url, host) {{ return 'PROXY 127.0.0.1:{}; PROXY 127.0.0.1:{}; DIRECT'; }}",
                                         closed_port, http_proxy.port()));

  browser_proxy::SystemProxyConfig settings;
  settings.rule_sets.emplace_back();
  browser_proxy::AutomaticProxySettings automatic;
  automatic.pac_rules = browser_proxy::ProxyRuleSet({.all = std::string(browser_proxy::kPacPlaceholder), .no_proxy = "skip.test"});
  automatic.auto_config_url = server.url("/proxy.pac");
  settings.automatic = automatic;
  fixture.use_settings(settings);

  // The first proxy cannot be reached; the second carries the request.
  auto answer = fixture.exchange("GET http://pub.test/page HTTP/1.1\r\nHost: pub.test\r\n\r\n");
  EXPECT_NE(answer.find("via-proxy"), std::string::npos) << answer;
  EXPECT_NE(http_proxy.received().find("GET http://pub.test/page HTTP/1.1"), std::string::npos);
  // A list whose every proxy cannot be reached ends with 502, never direct.
  server.serve("/all-gone.pac", fmt::format("function FindProxyForURL() {{ return 'PROXY 127.0.0.1:{}; SOCKS 127.0.0.1:{}'; }}",
                                            closed_port, closed_port));
  auto all_gone = settings;
  all_gone.automatic->auto_config_url = server.url("/all-gone.pac");
  fixture.use_settings(all_gone);
  EXPECT_EQ(fixture.exchange("GET http://pub.test/ HTTP/1.1\r\nHost: pub.test\r\n\r\n"), kBadGateway);
  fixture.use_settings(settings);
  // NO_PROXY's hosts go by the rule sets (direct here) without asking the configuration.
  int asked = server.hits("/proxy.pac");
  answer = fixture.exchange("GET http://skip.test/ HTTP/1.1\r\nHost: skip.test\r\n\r\n");
  EXPECT_NE(answer.find("origin"), std::string::npos) << answer;
  // A configuration that cannot be downloaded leaves the choice to the rule sets.
  server.answer("/proxy.pac", LoopbackServer::answer(500, "Internal Server Error", ""));
  base::ScopedTimeLimit no_reuse(kPacScriptReuse, 0ms);
  answer = fixture.exchange("GET http://pub.test/ HTTP/1.1\r\nHost: pub.test\r\n\r\n");
  EXPECT_NE(answer.find("origin"), std::string::npos) << answer;
  EXPECT_EQ(server.hits("/proxy.pac"), asked + 1);
  EXPECT_EQ(records(log), std::vector<std::string>{"12167"});
}

}  // namespace
}  // namespace rorer_edazuri::testkit
