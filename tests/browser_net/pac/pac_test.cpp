// The automatic proxy configuration against real scripts served over loopback HTTP: the routes a
// script names, the download's limits (no credentials, redirects to other servers judged by the
// address policy), detection through the name "wpad", hostile scripts stopped at their limits with
// their processes ended, slow answers dropped, the skip after a failed download, and the handler
// following the configuration (or the rule sets when it fails), side by side for parallel requests.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/browser_net/pac/pac_limits.h"
#include "app/browser_net/pac/pac_lookups.h"
#include "app/browser_net/pac/pac_resolution.h"
#include "base/text.h"
#include "browser_net/pac/pac_fixture.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "host/headless/test_driver.h"
#include "host/task_pool.h"
#include "platform/machine.h"
#include "platform/process_table.h"
#include "browser_net/proxy/scripted_upstreams.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"

namespace rorer_edazuri::testkit {
namespace {

using namespace std::chrono_literals;
using namespace browser_proxy::pac;
using namespace browser_proxy::pac::service;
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
  std::vector<std::string> dialled;

  ServiceSeams service() {
    return ServiceSeams{
        lookups_on_threads([this](const std::string& host, std::uint16_t) -> base::Result<std::vector<base::IpAddress>> {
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
        }),
        [this](const browser_proxy::SocketAddress& target) -> std::optional<browser_proxy::SocketAddress> {
          std::lock_guard lock(mutex);
          dialled.push_back(target.ip.to_string());
          auto it = routes.find(target.ip.to_string());
          if (it == routes.end()) return std::nullopt;
          return browser_proxy::SocketAddress{ip("127.0.0.1"), it->second};
        },
        {}};
  }
};

std::optional<std::vector<ProxyRoute>> resolve(PacResolution& resolution, const std::string& url,
                                               const std::optional<std::string>& script, bool detect = false) {
  return resolve_and_wait(resolution, url, script, detect);
}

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

// Threads that run scripts, still alive (by their names).
int run_threads() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "pac-run";
  }
  return count;
}

// Script engine processes of this test, still alive.
int engine_processes() {
  int count = 0;
  for (const auto& entry : platform::process_entries()) {
    if (entry.parent != ::getpid()) continue;
    auto image = platform::process_image_path(entry.pid);
    count += image.ok() && image->filename() == "brix-script" && platform::pid_alive(entry.pid);
  }
  return count;
}

template <class Check>
bool within(std::chrono::milliseconds limit, Check check) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr std::string_view kRouting = R"js(
function FindProxyForURL(url, host) {
  if (dnsDomainIs(host, '.v6.example')) return 'PROXY [2001:db8::5]:3128';
  if (host === 'secure.example') return 'HTTPS secure.example:443';
  if (host === 'here.example') return 'PROXY ' + myIpAddress() + ':3128';
  if (shExpMatch(url, 'http://*/direct/*')) return 'DIRECT';
  if (isPlainHostName(host)) return 'SOCKS5 127.0.0.1:1080; PROXY plain.example';
  if (isInNet(dnsResolve(host), '10.0.0.0', '255.0.0.0')) return 'SOCKS inside.example';
  if (!isResolvable(host)) return 'PROXY 127.0.0.1:3128; SOCKS 127.0.0.1:1080; DIRECT';
  return 'DIRECT; PROXY last.example:8080';
}
)js";

// A name's addresses serve a script's later runs; a lookup that gave none, or gave up before an
// answer came (as one does that finds no place while a page keeps the lookups busy), is asked
// again once the short reuse of a missing answer has passed, so a script does not route by that
// lack for long.
TEST(PacLookups, AddressesAreKeptAndTheirLackOnlyBriefly) {
  base::ScopedTimeLimit no_missing_answer_reuse(kPacMissingAnswerReuse, 0ms);
  std::map<std::string, int> asked;
  std::mutex mutex;
  PacLookups lookups([&](const std::string& host, SteadyClock::time_point, std::function<void(LookupAnswer)> done) {
    {
      std::lock_guard lock(mutex);
      ++asked[host];
    }
    if (host == "addresses.test") done(std::vector<base::IpAddress>{ip("93.184.216.34")});
    if (host == "none.test") done(std::vector<base::IpAddress>{});
    if (host == "failed.test") done(std::nullopt);
    // gave-up.test never hears back: the wait ends at its deadline.
  });
  const struct {
    std::string host;
    bool answered;
    int asks;
  } cases[] = {{"addresses.test", true, 1}, {"none.test", false, 2}, {"failed.test", false, 2}, {"gave-up.test", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    for (int run = 0; run < 2; ++run) {
      auto answer = lookups.lookup(c.host, SteadyClock::now() + 50ms);
      EXPECT_EQ(answer && !answer->empty(), c.answered);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked[c.host], c.asks);
  }
}

TEST(PacResolution, ScriptsNameRoutesInTheirOrder) {
  CapturedLog log;
  ScriptServer server;
  server.serve("/proxy.pac", std::string(kRouting));
  Seams seams;
  seams.names["intranet.example"] = {ip("10.1.2.3")};
  seams.names["public.example"] = {ip("93.184.216.34")};
  // myIpAddress asks for this machine's own name and answers its first IPv4 address off loopback.
  seams.names[platform::host_name()] = {ip("127.0.1.1"), ip("2001:db8::7"), ip("192.0.2.7")};
  PacResolution resolution(seams.service());
  const std::optional<std::string> script = server.url("/proxy.pac");
  struct Case {
    std::string url;
    std::vector<std::string> routes;
  } cases[] = {
      {"http://a.v6.example/", {"http [2001:db8::5]:3128"}},
      {"https://secure.example/", {}},  // an https proxy is passed over, and nothing else is left
      {"http://here.example/", {"http 192.0.2.7:3128"}},
      {"http://public.example/direct/x", {"direct"}},
      {"http://printer/", {"socks5", "http plain.example:80"}},  // PROXY's port is 80
      {"http://intranet.example/", {"socks4 inside.example:1080"}},
      {"http://unknown.example/", {"http 127.0.0.1:3128", "socks4 127.0.0.1:1080", "direct"}},
      {"https://public.example/", {"direct", "http last.example:8080"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(resolve(resolution, c.url, script)), c.routes) << c.url;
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
  EXPECT_EQ(describe(resolve(resolution, "http://a.example/", std::nullopt, true)), std::vector<std::string>{"none"});
  EXPECT_EQ(records(log), std::vector<std::string>{"12180"});

  base::ScopedTimeLimit no_skip(kPacSkipPeriod, 0ms);
  {
    std::lock_guard lock(seams.mutex);
    seams.names["wpad"] = {ip("203.0.113.7")};
    seams.routes["203.0.113.7"] = server.port();
  }
  EXPECT_EQ(describe(resolve(resolution, "http://a.example/", std::nullopt, true)),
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

  EXPECT_FALSE(resolve(resolution, "http://x.example/", a));
  EXPECT_EQ(records(log), std::vector<std::string>{"12167"});
  // The same configuration is left alone, without a record or a download.
  EXPECT_FALSE(resolve(resolution, "http://y.example/", a));
  EXPECT_EQ(server.hits("/a.pac"), 1);
  EXPECT_EQ(records(log).size(), 1u);
  // Another configuration is asked, and its failure takes the slot: A is asked again at once.
  EXPECT_FALSE(resolve(resolution, "http://x.example/", b));
  EXPECT_FALSE(resolve(resolution, "http://x.example/", a));
  EXPECT_EQ(server.hits("/a.pac"), 2);
  EXPECT_EQ(records(log), (std::vector<std::string>{"12167", "12167", "12167"}));
  // Once the period is over, A is asked again.
  {
    base::ScopedTimeLimit over(kPacSkipPeriod, 0ms);
    EXPECT_FALSE(resolve(resolution, "http://x.example/", a));
    EXPECT_EQ(server.hits("/a.pac"), 3);
  }
  // A working script under the same URL is then used.
  server.serve("/a.pac", "function FindProxyForURL() { return 'PROXY ok.example:1'; }");
  base::ScopedTimeLimit over(kPacSkipPeriod, 0ms);
  EXPECT_EQ(describe(resolve(resolution, "http://x.example/", a)),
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
  // Another server is judged by the address policy: a private or local one is never asked.
  const std::string port = std::to_string(server.port());
  seams.names["inside.example"] = {ip("10.1.2.3")};
  seams.names["mixed.example"] = {ip("93.184.216.34"), ip("192.168.1.9")};
  seams.names["public.example"] = {ip("93.184.216.34")};
  seams.routes["93.184.216.34"] = server.port();
  seams.routes["10.1.2.3"] = server.port();
  server.redirect("/to-private", "http://10.0.0.5:" + port + "/final.pac");
  server.redirect("/to-localhost", "http://localhost:" + port + "/final.pac");
  server.redirect("/to-inside", "http://inside.example:" + port + "/final.pac");
  server.redirect("/to-mixed", "http://mixed.example:" + port + "/final.pac");
  server.redirect("/to-unknown", "http://unknown.example:" + port + "/final.pac");
  server.redirect("/to-public", "http://public.example:" + port + "/final.pac");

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
      {server.url("/to-private"), {"none"}},
      {server.url("/to-localhost"), {"none"}},
      {server.url("/to-inside"), {"none"}},
      {server.url("/to-mixed"), {"none"}},
      {server.url("/to-unknown"), {"none"}},
      {server.url("/to-public"), {"http via.example:1"}},
      {"file:///etc/hostname", {"none"}},
      {"ftp://127.0.0.1/final.pac", {"none"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(resolve(resolution, "http://x.example/", c.url)), c.routes) << c.url;
  }
  for (const auto& request : server.seen()) {
    auto head = base::ascii_lower(request.head);
    EXPECT_EQ(head.find("authorization"), std::string::npos) << request.head;
    EXPECT_EQ(head.find("secret"), std::string::npos) << request.head;
  }
  EXPECT_EQ(server.hits("/auth.pac"), 2) << "the URL with user info is fetched without it";
  EXPECT_EQ(server.hits("/final.pac"), 2) << "only the chain of three redirects and the public server arrive";
  EXPECT_EQ(seams.dialled, std::vector<std::string>{"93.184.216.34"}) << "only the public address is dialled";
  bool public_host_named = false;
  for (const auto& request : server.seen()) {
    public_host_named |= base::ascii_lower(request.head).find("\r\nhost: public.example:" + port + "\r\n") != std::string::npos;
  }
  EXPECT_TRUE(public_host_named) << "the judged address serves the redirect's host";
  for (const auto& code : records(log)) EXPECT_EQ(code, "12167");
}

// Every run ends at its limit whatever the script does, inside the engine's own built-in
// functions and inside host functions too, and its engine process and thread are given back.
TEST(PacResolution, HostileScriptsAreStoppedAndLeaveNothingBehind) {
  CapturedLog log;
  base::ScopedTimeLimit short_run(kPacScriptRunLimit, 500ms);
  base::ScopedTimeLimit short_grace(kPacScriptStopGrace, 500ms);
  base::ScopedTimeLimit no_reuse(kPacScriptReuse, 0ms);
  base::ScopedTimeLimit no_pause(kPacOverrunPause, 0ms);
  base::ScopedTimeLimit no_idle(kPacIdleThread, 0ms);
  ScriptServer server;
  Seams seams;
  PacResolution resolution(seams.service());
  struct Case {
    std::string what;
    std::string script;
  } cases[] = {
      {"an endless loop", "function FindProxyForURL() { for (;;) {} }"},
      {"an endless loop while loading", "for (;;) {} function FindProxyForURL() { return 'DIRECT'; }"},
      {"reversing four billion slots", "function FindProxyForURL() { var a = []; a.length = 4294967295; a.reverse(); }"},
      {"forEach over four billion slots",
       "function FindProxyForURL() { var a = []; a.length = 4294967295; a.forEach(function () {}); }"},
      {"joining four billion slots", "function FindProxyForURL() { return new Array(4294967295).join(''); }"},
      {"allocating at the heap cap without end",
       "function FindProxyForURL() { var k = []; for (;;) { try { k.push(new Array(65536).join('x')); } catch (e) {} } }"},
      {"64 MiB", "function FindProxyForURL() { var b = new ArrayBuffer(64 * 1024 * 1024); return 'DIRECT'; }"},
      {"growth without end", "function FindProxyForURL() { var s = 'x'; for (;;) s = s + s; }"},
      {"a loop over dnsResolve", "function FindProxyForURL() { for (var i = 0;; i++) dnsResolve('n' + i + '.example'); }"},
      {"a loop over isResolvable that swallows errors",
       "function FindProxyForURL() { for (var i = 0;; i++) { try { isResolvable('n' + i + '.example'); } catch (e) {} } }"},
      {"a loop over myIpAddress", "function FindProxyForURL() { for (;;) myIpAddress(); }"},
      {"a syntax error", "function FindProxyForURL( { return 'DIRECT'; }"},
      {"no FindProxyForURL", "var nothing = 1;"},
      {"an answer that is not text", "function FindProxyForURL() { return 42; }"},
      {"a throw", "function FindProxyForURL() { throw new Error('no'); }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.serve("/hostile.pac", c.script);
    EXPECT_FALSE(resolve(resolution, "http://x.example/", server.url("/hostile.pac")));
    // Stopped by the script's own limits (12166), not by the wait for the answer (1460).
    ASSERT_FALSE(records(log).empty());
    EXPECT_EQ(records(log).back(), "12166");
    EXPECT_TRUE(within(10s, [] { return run_threads() == 0; }));
  }
  EXPECT_EQ(server.hits("/hostile.pac"), static_cast<int>(std::size(cases)));
  // The last scripts' engines end with the resolution; the runaways' engines were ended at once.
  EXPECT_TRUE(within(10s, [] { return engine_processes() <= 1; }));
}

// A script that ran past its limit is not downloaded again until its URL changes or the pause ends.
TEST(PacResolution, AScriptThatOverranIsNotReloadedForAWhile) {
  CapturedLog log;
  base::ScopedTimeLimit short_run(kPacScriptRunLimit, 1s);
  base::ScopedTimeLimit short_grace(kPacScriptStopGrace, 1s);
  base::ScopedTimeLimit no_reuse(kPacScriptReuse, 0ms);
  ScriptServer server;
  server.serve("/a.pac", "function FindProxyForURL() { var a = []; a.length = 4294967295; a.reverse(); }");
  server.serve("/b.pac", "function FindProxyForURL() { return 'PROXY b.example:1'; }");
  Seams seams;
  PacResolution resolution(seams.service());
  const std::optional<std::string> a = server.url("/a.pac");

  EXPECT_FALSE(resolve(resolution, "http://x.example/", a));
  server.serve("/a.pac", "function FindProxyForURL() { return 'PROXY a.example:1'; }");
  EXPECT_FALSE(resolve(resolution, "http://y.example/", a));
  EXPECT_EQ(server.hits("/a.pac"), 1);
  EXPECT_EQ(engine_processes(), 0) << "an overrun ends the script's engines";
  // Another URL is another script.
  EXPECT_EQ(describe(resolve(resolution, "http://x.example/", server.url("/b.pac"))), std::vector<std::string>{"http b.example:1"});
  // Once the pause is over, the script is downloaded again.
  base::ScopedTimeLimit no_pause(kPacOverrunPause, 0ms);
  EXPECT_EQ(describe(resolve(resolution, "http://x.example/", a)), std::vector<std::string>{"http a.example:1"});
  EXPECT_EQ(server.hits("/a.pac"), 2);
}

// An engine no run has used for a while ends on its own; the scripts of a configuration the
// settings no longer name end their engines at once.
TEST(PacResolution, IdleEnginesAndThoseOfAnotherConfigurationEnd) {
  ScriptServer server;
  server.serve("/a.pac", "function FindProxyForURL() { return 'PROXY a.example:1'; }");
  server.serve("/b.pac", "function FindProxyForURL() { return 'PROXY b.example:1'; }");
  Seams seams;
  PacResolution resolution(seams.service());
  const std::optional<std::string> a = server.url("/a.pac");
  const std::optional<std::string> b = server.url("/b.pac");
  {
    base::ScopedTimeLimit short_idle(kPacIdleEngine, 200ms);
    EXPECT_EQ(describe(resolve(resolution, "http://x.example/", a)), std::vector<std::string>{"http a.example:1"});
    EXPECT_TRUE(within(10s, [] { return engine_processes() == 0; })) << "an idle engine stays";
    // The script itself is kept: the next run starts an engine for it without a download.
    EXPECT_EQ(describe(resolve(resolution, "http://y.example/", a)), std::vector<std::string>{"http a.example:1"});
    EXPECT_EQ(server.hits("/a.pac"), 1);
    EXPECT_TRUE(within(10s, [] { return engine_processes() == 0; }));
  }
  EXPECT_EQ(describe(resolve(resolution, "http://x.example/", a)), std::vector<std::string>{"http a.example:1"});
  EXPECT_EQ(engine_processes(), 1);
  // Another script URL: the first script's engine goes before the second runs.
  EXPECT_EQ(describe(resolve(resolution, "http://x.example/", b)), std::vector<std::string>{"http b.example:1"});
  EXPECT_EQ(engine_processes(), 1);
  // No automatic configuration any more.
  resolution.note_configuration(std::nullopt);
  EXPECT_TRUE(within(10s, [] { return engine_processes() == 0; }));
  // Named again, the script is found anew.
  EXPECT_EQ(describe(resolve(resolution, "http://x.example/", b)), std::vector<std::string>{"http b.example:1"});
  EXPECT_EQ(server.hits("/b.pac"), 2);
}

TEST(PacResolution, AnswersAfterTheWaitAreDroppedAndNotSkipped) {
  CapturedLog log;
  base::ScopedTimeLimit short_wait(kPacWaitLimit, 300ms);
  base::ScopedTimeLimit long_lookup(kPacDnsResolveLimit, 60s);
  base::ScopedTimeLimit no_idle(kPacIdleThread, 0ms);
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

  EXPECT_FALSE(resolve(resolution, "http://slow.example/", script));
  EXPECT_EQ(records(log), std::vector<std::string>{"1460"});
  // The late answer arrives once the lookup is let go (its run's thread then ends), and changes
  // nothing.
  release.set_value();
  EXPECT_TRUE(within(10s, [] { return run_threads() == 0; }));
  EXPECT_EQ(records(log), std::vector<std::string>{"1460"});
  // A timeout does not skip the configuration: the next request is answered.
  EXPECT_EQ(describe(resolve(resolution, "http://fast.example/", script)),
            std::vector<std::string>{"http late.example:1"});
  EXPECT_EQ(records(log).size(), 1u);
}

TEST(PacResolution, AServiceThatCannotOpenFailsEveryResolutionWithoutSkipping) {
  CapturedLog log;
  PacResolution resolution(ServiceSeams{});  // without seams the service does not open
  EXPECT_EQ(resolution.winhttp_handle(), nullptr);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(resolve(resolution, "http://x.example/", std::nullopt, true));
  EXPECT_EQ(records(log), (std::vector<std::string>{"0", "0"}));
}

// An origin that answers every request with "origin".
ScriptedPeer::Script answers_origin() {
  return [](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
  };
}

// The handler asks the configuration for the routes, tries them in order, and falls back to the
// rule sets when the configuration gives none.
TEST(PacInTheHandler, TheConfigurationDecidesAndAFailureFallsBack) {
  CapturedLog log;
  ProxyFixture fixture;
  ScriptServer server;
  ScriptedPeer origin(answers_origin());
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
  // A proxy on this machine is handed the address the name was judged by, the name kept in Host.
  EXPECT_NE(http_proxy.received().find("GET http://93.184.216.34/page HTTP/1.1\r\nHost: pub.test\r\n"), std::string::npos)
      << http_proxy.received();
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

// The settings of a user whose automatic configuration is the script at `url`.
browser_proxy::SystemProxyConfig automatic_settings(const std::string& url) {
  browser_proxy::SystemProxyConfig settings;
  settings.rule_sets.emplace_back();
  browser_proxy::AutomaticProxySettings automatic;
  automatic.pac_rules = browser_proxy::ProxyRuleSet({.all = std::string(browser_proxy::kPacPlaceholder)});
  automatic.auto_config_url = url;
  settings.automatic = automatic;
  return settings;
}

// Through the proxy: once the settings no longer ask for the automatic configuration, the next
// connection ends the script's engines, which no connection would ask for again.
TEST(PacInTheHandler, TurningTheConfigurationOffEndsItsEngines) {
  ProxyFixture fixture;
  ScriptServer server;
  ScriptedPeer origin(answers_origin());
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  fixture.route(ip("93.184.216.34"), origin.port());
  server.serve("/direct.pac", "function FindProxyForURL() { return 'DIRECT'; }");
  fixture.use_settings(automatic_settings(server.url("/direct.pac")));
  // Requests side by side run in engines side by side.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [&fixture] {
      return fixture.exchange("GET http://pub.test/ HTTP/1.1\r\nHost: pub.test\r\n\r\n");
    }));
  }
  for (auto& answer : answers) EXPECT_NE(answer.get().find("origin"), std::string::npos);
  EXPECT_EQ(server.hits("/direct.pac"), 1);
  EXPECT_GE(engine_processes(), 1);

  browser_proxy::SystemProxyConfig none;
  none.rule_sets.emplace_back();
  fixture.use_settings(none);
  EXPECT_NE(fixture.exchange("GET http://pub.test/ HTTP/1.1\r\nHost: pub.test\r\n\r\n").find("origin"), std::string::npos);
  EXPECT_TRUE(within(10s, [] { return engine_processes() == 0; }));
}

// A corporate script: names of the inside network go direct, everything else through the
// company's proxy. Its name server cannot answer outside names, so every outside request waits
// for a lookup that gets no answer.
constexpr std::string_view kCorporate = R"js(
function FindProxyForURL(url, host) {
  if (isInNet(dnsResolve(host), '10.0.0.0', '255.0.0.0')) return 'DIRECT';
  return 'PROXY corp.example:3128';
}
)js";

// A proxy on the application's own blocking pool (not the thread-per-task pool of the other tests,
// which never runs out), for a user whose configuration is the corporate script.
struct CorporateNetwork {
  host::WorkerPool blocking{"blocking", 0, 64};
  ProxyFixture fixture{[this](std::function<void()> task) { blocking.spawn(std::move(task)); }};
  ScriptServer server;
  ScriptedPeer corp_proxy{recording_http_proxy()};

  CorporateNetwork() {
    server.serve("/corp.pac", std::string(kCorporate));
    fixture.answer_name("corp.example", {ip("93.184.216.40")});
    fixture.route(ip("93.184.216.40"), corp_proxy.port());
    fixture.fail_unknown_names_after(3s);  // past dnsResolve's own limit
    fixture.use_settings(automatic_settings(server.url("/corp.pac")));
  }

  // Whether a task handed to the pool now runs within `limit`.
  bool pool_runs_a_task_within(std::chrono::milliseconds limit) {
    auto canary = std::make_shared<std::promise<void>>();
    auto ran = canary->get_future();
    blocking.spawn([canary] { canary->set_value(); });
    return ran.wait_for(limit) == std::future_status::ready;
  }
};

// Parallel requests do not queue behind each other's lookups, and the pool stays free for
// everything else meanwhile.
TEST(PacInTheHandler, ParallelRequestsThroughACorporateScriptAllReachItsProxy) {
  CorporateNetwork network;
  constexpr int kRequests = 6;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [&network, i] {
      return network.fixture.exchange(fmt::format("GET http://outside{}.test/ HTTP/1.1\r\nHost: outside{}.test\r\n\r\n", i, i));
    }));
  }
  ASSERT_TRUE(within(20s, [&] { return network.fixture.unknown_lookups_running() > 0; }));
  EXPECT_TRUE(network.pool_runs_a_task_within(2s)) << "a blocking task waited behind the lookups";

  for (int i = 0; i < kRequests; ++i) {
    auto answer = answers[i].get();
    EXPECT_NE(answer.find("via-proxy"), std::string::npos) << i << ": " << answer;
    EXPECT_NE(network.corp_proxy.received().find(fmt::format("GET http://outside{}.test/ HTTP/1.1", i)), std::string::npos) << i;
  }
  EXPECT_EQ(network.server.hits("/corp.pac"), 1) << "one download serves the parallel requests";
}

// A flood of requests leaves the application's pool free: the proxy's lookups take a few of its
// threads, the scripts' runs none.
TEST(PacInTheHandler, AFloodThroughAScriptLeavesTheBlockingPoolFree) {
  CorporateNetwork network;
  constexpr int kRequests = 72;  // more than the pool has threads
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<TcpClient>(network.fixture.public_port()));
    clients.back()->send(fmt::format("GET http://flood{}.test/ HTTP/1.1\r\nHost: flood{}.test\r\n\r\n", i, i));
  }
  ASSERT_TRUE(within(20s, [&] { return network.fixture.unknown_lookups_running() >= 4; }));
  EXPECT_TRUE(network.pool_runs_a_task_within(2s)) << "a blocking task waited behind the flood";
  // Every request is answered, through the script's proxy or, past the wait, by the rule sets.
  for (auto& client : clients) {
    auto answer = client->read_to_end(60s);
    EXPECT_TRUE(answer.find("via-proxy") != std::string::npos || answer == kBadGateway) << answer;
  }
}

// One page floods the corporate script with names under its own domain that never answer: the
// flood's runs take that domain's share of the script's places, and another site's request, from
// the same shared listener, runs at once, answered well before the first of the flood's lookups
// gives up.
TEST(PacInTheHandler, OneSitesFloodThroughTheScriptNeverQueuesAnotherSitesRequest) {
  CorporateNetwork network;
  network.fixture.answer_name("quick.test", {ip("93.184.216.34")});
  std::vector<std::unique_ptr<TcpClient>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<TcpClient>(network.fixture.public_port()));
    flood.back()->send(fmt::format("GET http://f{}.flood.test/ HTTP/1.1\r\nHost: f{}.flood.test\r\n\r\n", i, i));
  }
  ASSERT_TRUE(within(20s, [&] { return network.fixture.unknown_lookups_running() >= static_cast<int>(kPacRunsPerDomain); }));
  const auto started = std::chrono::steady_clock::now();
  auto answer = network.fixture.exchange("GET http://quick.test/ HTTP/1.1\r\nHost: quick.test\r\n\r\n");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(answer.find("via-proxy"), std::string::npos) << answer;
  EXPECT_LT(took, kPacDnsResolveLimit.get()) << "the request waited behind the flood's runs";
}

// The application ends while its proxy works: requests wait on lookups in the application's
// blocking pool, and the corporate script's runs wait on their names. The end stops the proxy's
// lanes and listeners before the pools go, so no lookup reaches a pool that is gone, and no script
// engine starts after it. The port refuses connections as soon as the application has ended, though
// an engine started a moment before may not have let go of its copy of the listening socket yet.
// And the proxy's core is freed with its lanes and what its tasks held, while the application's
// caller still holds the proxy; its script engines and threads end.
TEST(PacInTheHandler, AnApplicationEndsWhileRequestsAndScriptRunsAreInFlight) {
  ScriptServer server;
  server.serve("/corp.pac", std::string(kCorporate));
  auto lookups = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Held by the options' resolver alone, and so by the proxy's core while it lives.
    auto seams_hold = std::make_shared<int>(0);
    std::weak_ptr<int> seams = seams_hold;
    auto proxy = [&] {
      browser_proxy::ProxyOptions options;
      options.io_threads = 2;
      // Every name holds a thread of the application's blocking pool for a while, then fails.
      options.resolve = [lookups, seams_hold = std::move(seams_hold)](const std::string&, std::uint16_t)
          -> base::Result<std::vector<base::IpAddress>> {
        ++*lookups;
        std::this_thread::sleep_for(20ms);
        return base::err("no answer");
      };
      options.dial = [](const browser_proxy::SocketAddress& target) -> std::optional<browser_proxy::SocketAddress> {
        if (target.ip == ip("127.0.0.1")) return target;  // the script's server
        return std::nullopt;
      };
      options.settings = [url = server.url("/corp.pac")] { return automatic_settings(url); };
      return std::make_shared<BrowserProxy>(std::move(options));
    }();
    host::Builder builder;
    builder.manage(std::shared_ptr<browser_webview::BrowserNetwork>(proxy));
    auto driver = host::headless::HeadlessDriver::start(std::move(builder));
    ASSERT_TRUE(driver) << driver.error();
    auto address = proxy->shared_proxy_address((*driver)->app());
    ASSERT_TRUE(address) << address.error();
    const int before = lookups->load();
    std::vector<std::unique_ptr<TcpClient>> requests;
    for (int i = 0; i < 8; ++i) {
      requests.push_back(std::make_unique<TcpClient>(port_of(*address)));
      requests.back()->send(fmt::format("GET http://r{}.end.test/ HTTP/1.1\r\nHost: r{}.end.test\r\n\r\n", i, i));
    }
    // The script's runs ask for their names (and, past them, the requests for theirs).
    ASSERT_TRUE(within(20s, [&] { return lookups->load() > before; }));
    driver->reset();
    EXPECT_FALSE(TcpClient(port_of(*address)).connected()) << "the listening port still accepts after the end";
    EXPECT_FALSE(proxy->start_view_proxy()) << "a listener started after the end";
    EXPECT_TRUE(within(10s, [&] { return seams.expired(); })) << "the proxy's core outlived the application";
    EXPECT_TRUE(within(10s, [] { return engine_processes() == 0 && run_threads() == 0; }))
        << engine_processes() << " script engines and " << run_threads() << " threads running scripts outlived the proxy";
  }
}

// A list of thousands of unreachable proxies costs a request the first few attempts only.
TEST(PacInTheHandler, ARequestTriesAtMostThirtyTwoRoutes) {
  ProxyFixture fixture;
  ScriptServer server;
  std::uint16_t closed_port;
  {
    ScriptedPeer gone([](ScriptedPeer::Connection&) {});
    closed_port = gone.port();
  }
  fixture.pass_through(ip("127.0.0.1"));
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  server.serve("/many.pac", fmt::format(R"js(
function FindProxyForURL() {{
  var list = [];
  for (var i = 0; i < 5000; i++) list.push('PROXY 127.0.0.1:{}');
  return list.join('; ');
}})js",
                                         closed_port));
  fixture.use_settings(automatic_settings(server.url("/many.pac")));
  EXPECT_EQ(fixture.exchange("GET http://pub.test/ HTTP/1.1\r\nHost: pub.test\r\n\r\n"), kBadGateway);
  int proxies_dialled = 0;
  for (const auto& target : fixture.dialled()) proxies_dialled += target.port == closed_port;
  EXPECT_EQ(proxies_dialled, static_cast<int>(kPacMaxRoutes));
}

}  // namespace
}  // namespace rorer_edazuri::testkit
