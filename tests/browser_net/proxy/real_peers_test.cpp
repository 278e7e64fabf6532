// The proxy against real peers from Debian: nginx as the origin, socat as an echo behind a
// tunnel, and tinyproxy (with BasicAuth), squid, microsocks (with a user name and password) and
// dante (SOCKS4) as the user's upstream proxies. Each test runs in a network namespace of its
// own with only a loopback interface, where the origin's public-looking address is a local one:
// nothing can leave the machine. The peers resolve the test's names from a hosts file of their
// own, which the proxy's resolver seam answers alike; the rebinding test has one name server of
// its own answer the proxy and the peers.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "app/browser_net/proxy/proxy_settings_reader.h"
#include "browser_net/proxy/dns_standin.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "platform/desktop_proxy_settings.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {
namespace {

using browser_proxy::ProxyRuleSet;
using browser_proxy::SystemProxyConfig;

constexpr const char* kOriginAddress = "93.184.216.34";
constexpr std::uint16_t kNginxPort = 8080;
constexpr std::uint16_t kEchoPort = 7007;

// The namespace, the origin's address on its loopback interface, nginx and the echo, and the
// hosts file the upstream peers read.
class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!can_use_private_hosts()) GTEST_SKIP() << "needs root for private namespaces";
    if (!enter_private_network_namespace(why)) GTEST_SKIP() << why;
    for (auto program : {"nginx", "socat", "tinyproxy", "squid", "microsocks", "danted", "ip"}) {
      if (!program_installed(program)) GTEST_SKIP() << program << " is not installed (scripts/setup.sh installs it)";
    }
    ASSERT_EQ(run_program({"ip", "addr", "add", std::string(kOriginAddress) + "/32", "dev", "lo"}), 0);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    hosts_ = dir_.path() / "hosts";
    // The peers resolve rebind.test to their own loopback, where the proxy's resolver answers the
    // origin's address: the worst a name that answers in turn can do.
    write_file(hosts_, std::string(kOriginAddress) + " origin.test\n127.0.0.1 localhost\n127.0.0.1 rebind.test\n");
    write_file(dir_.path() / "nginx.conf",
               "daemon off; master_process on; worker_processes 2; pid " + path("nginx.pid") +
                   "; error_log stderr;\nevents { worker_connections 1024; }\n"
                   "http { access_log off; client_body_temp_path " + path("body") + "; proxy_temp_path " +
                   path("proxy") + ";\n  server { listen " + kOriginAddress + ":" + std::to_string(kNginxPort) +
                   "; location / { return 200 \"nginx-ok\"; } location /host { return 200 \"host $http_host\"; } } }\n");
    start("nginx", {"nginx", "-p", dir_.path().string(), "-c", path("nginx.conf"), "-e", "stderr"}, kNginxPort,
          kOriginAddress);
    start("socat",
          {"socat", "TCP-LISTEN:" + std::to_string(kEchoPort) + ",bind=" + kOriginAddress + ",fork,reuseaddr",
           "EXEC:cat"},
          kEchoPort, kOriginAddress);
    fixture_.answer_name("origin.test", {ip(kOriginAddress)});
    // The dialer passes the real addresses of this namespace through unchanged.
    fixture_.pass_through(ip(kOriginAddress));
    fixture_.pass_through(ip("127.0.0.1"));
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  void start(const std::string& name, std::vector<std::string> argv, std::uint16_t port,
             const std::string& address = "127.0.0.1", bool private_hosts = false) {
    if (private_hosts) argv = with_private_hosts(hosts_, std::move(argv), resolv_conf_);
    peers_.push_back(std::make_unique<PeerProcess>(std::move(argv), dir_.path() / (name + ".log")));
    ASSERT_TRUE(peers_.back()->wait_until_listening(address, port)) << name << " did not start:\n" << peers_.back()->output();
  }

  void use_proxy(const std::string& setting) {
    SystemProxyConfig settings;
    settings.rule_sets.push_back(ProxyRuleSet({setting, "", "", ""}));
    fixture_.use_settings(settings);
  }

  // A GET to nginx and a tunnel to the echo, both through the proxy.
  void expect_both_ways_work() {
    std::string page = fixture_.exchange("GET http://origin.test:" + std::to_string(kNginxPort) +
                                         "/page HTTP/1.1\r\nHost: origin.test\r\n\r\n");
    EXPECT_NE(page.find(" 200 "), std::string::npos) << page;
    EXPECT_TRUE(page.ends_with("nginx-ok")) << page;
    TcpClient tunnel(fixture_.public_port());
    tunnel.send("CONNECT origin.test:" + std::to_string(kEchoPort) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnel.read_until("\r\n\r\n"), kEstablished);
    tunnel.send("ping through the tunnel");
    EXPECT_EQ(tunnel.read_until("tunnel"), "ping through the tunnel");
  }

  // Squid on 127.0.0.1:3129, and on port 3129 of every address of `also_on`.
  void start_squid(const std::vector<std::string>& also_on = {}) {
    std::string ports = "http_port 127.0.0.1:3129\n";
    for (const auto& address : also_on) ports += "http_port " + address + ":3129\n";
    write_file(dir_.path() / "squid.conf",
               ports + "acl all src all\nhttp_access allow all\ncache deny all\nhosts_file " +
                   hosts_.string() + "\npid_filename " + path("squid.pid") + "\ncache_log " + path("cache.log") +
                   "\naccess_log none\ncache_store_log none\ncoredump_dir " + dir_.path().string() +
                   "\nshutdown_lifetime 0 seconds\npinger_enable off\nvisible_hostname brix-test\n"
                   "dns_nameservers 127.0.0.1\n");
    start("squid", {"squid", "-N", "-f", path("squid.conf")}, 3129);
    for (const auto& address : also_on) {
      ASSERT_TRUE(peers_.back()->wait_until_listening(address, 3129)) << peers_.back()->output();
    }
  }

  TempDir dir_;
  std::filesystem::path hosts_;
  // The name server the peers started with private hosts ask; none: the machine's.
  std::filesystem::path resolv_conf_;
  std::vector<std::unique_ptr<PeerProcess>> peers_;
  ProxyFixture fixture_;
};

TEST_F(RealPeers, Direct) { expect_both_ways_work(); }

TEST_F(RealPeers, TinyproxyWithBasicAuth) {
  write_file(dir_.path() / "tinyproxy.conf",
             "Port 3128\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nBasicAuth user secret\nUser nobody\nGroup nogroup\n");
  start("tinyproxy", {"tinyproxy", "-d", "-c", path("tinyproxy.conf")}, 3128, "127.0.0.1", true);
  use_proxy("http://user:secret@127.0.0.1:3128");
  expect_both_ways_work();
  CapturedLog log;
  use_proxy("http://user:wrong@127.0.0.1:3128");
  EXPECT_EQ(fixture_.exchange("CONNECT origin.test:" + std::to_string(kEchoPort) + " HTTP/1.1\r\n\r\n"),
            kBadGateway);
  // Tinyproxy answers wrong credentials with 401 (and missing ones with 407).
  EXPECT_TRUE(log.contains(log::Level::Info, "system proxy answered 401 for origin.test:7007"))
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(log.contains("secret") || log.contains("wrong"), false) << "no credential reaches the log";
}

TEST_F(RealPeers, Squid) {
  start_squid();
  use_proxy("http://127.0.0.1:3129");
  expect_both_ways_work();
}

// How a user names an upstream proxy: the desktop's settings (KDE's, a file), the proxy
// variables, or the answer of a configuration script.
enum class NamedBy { desktop, variables, script };

struct Upstream {
  std::string what;
  std::string kind;  // "http" or "socks5"
  std::string host;
  std::uint16_t port;
};

// Where the user's upstream runs on this machine, it shares the machine's name service: here one
// name server on this namespace's port 53 answers the shell and the upstreams alike, and its
// rebinding names answer each lookup in turn, with nothing to be kept. A name whose first answer
// is public and whose next is loopback reaches the origin, the upstream being handed the address
// the shell judged; a name whose first lookup fails and whose next answers loopback gets 502,
// saying why, and reaches no upstream at all. Nothing listening on the loopback sees a single
// connection, however the upstream is named, and wherever on this machine it runs: on a loopback
// address, by the name localhost, or on another address of the machine's own interfaces. The
// origin is reached through the upstream only: the shell may not dial it itself.
TEST_F(RealPeers, ARebindingNameNeverLeadsAProxyOnThisMachineToItsLoopback) {
  const std::string other_address = "10.0.0.5";
  ASSERT_EQ(run_program({"ip", "link", "add", "brix0", "type", "veth", "peer", "name", "brix1"}), 0);
  ASSERT_EQ(run_program({"ip", "addr", "add", other_address + "/24", "dev", "brix0"}), 0);
  ASSERT_EQ(run_program({"ip", "link", "set", "brix0", "up"}), 0);
  ASSERT_EQ(run_program({"ip", "link", "set", "brix1", "up"}), 0);
  DnsStandIn dns(53);
  dns.answer("origin.test", {ip(kOriginAddress)});
  resolv_conf_ = dir_.path() / "resolv.conf";
  write_file(resolv_conf_, "nameserver 127.0.0.1\n");
  auto recorder = [](std::uint16_t port) {
    return std::make_unique<LoopbackServer>(
        [](const SeenRequest&) { return LoopbackServer::answer(200, "OK", "loopback"); },
        LoopbackServer::PortRange{port, port});
  };
  auto page_recorder = recorder(kNginxPort);
  auto echo_recorder = recorder(kEchoPort);
  auto service_recorder = recorder(6379);
  start_squid({other_address});
  start("microsocks", {"microsocks", "-i", "127.0.0.1", "-p", "1081"}, 1081, "127.0.0.1", true);
  start("microsocks-other", {"microsocks", "-i", other_address, "-p", "1081"}, 1081, other_address, true);
  write_file(dir_.path() / "danted.conf",
             "logoutput: stderr\ninternal: 127.0.0.1 port = 1082\nexternal: lo\nclientmethod: none\nsocksmethod: none\n"
             "user.privileged: root\nuser.unprivileged: nobody\n"
             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
  start("danted", {"danted", "-f", path("danted.conf")}, 1082, "127.0.0.1", true);
  std::map<std::string, std::string> scripts;
  std::mutex scripts_mutex;
  LoopbackServer script_server([&](const SeenRequest& seen) {
    std::lock_guard lock(scripts_mutex);
    return LoopbackServer::answer(200, "OK", scripts[seen.target]);
  });
  ProxyFixture proxy({dns.server()});
  proxy.pass_through(ip("127.0.0.1"));
  proxy.pass_through(ip(other_address));

  const Upstream upstreams[] = {
      {"squid", "http", "127.0.0.1", 3129},
      {"microsocks", "socks5", "127.0.0.1", 1081},
      {"danted", "socks5", "127.0.0.1", 1082},
      {"squid on another address of this machine", "http", other_address, 3129},
      {"microsocks on another address of this machine", "socks5", other_address, 1081},
      {"squid named localhost", "http", "localhost", 3129},
  };
  int round = 0;
  for (NamedBy named_by : {NamedBy::desktop, NamedBy::variables, NamedBy::script}) {
    for (const auto& upstream : upstreams) {
      ++round;
      const std::string authority = upstream.host + ":" + std::to_string(upstream.port);
      SCOPED_TRACE(::testing::Message() << upstream.what << " named by "
                                        << (named_by == NamedBy::desktop     ? "the desktop"
                                            : named_by == NamedBy::variables ? "the variables"
                                                                             : "a script"));
      const bool socks = upstream.kind == "socks5";
      if (named_by == NamedBy::desktop) {
        const std::string value = (socks ? "socks://" : "http://") + upstream.host + " " + std::to_string(upstream.port);
        write_file(dir_.path() / "kioslaverc", "[Proxy Settings]\nProxyType=1\n" +
                                                   (socks ? "socksProxy=" + value : "httpProxy=" + value + "\nhttpsProxy=" + value) +
                                                   "\n");
        browser_proxy::ProxySettingsReader reader(
            {platform::kde_proxy_settings(dir_.path() / "kioslaverc"), [](const std::string&) { return std::optional<std::string>(); }});
        proxy.use_settings(reader.read());
      } else if (named_by == NamedBy::variables) {
        const std::string value = (socks ? "socks5h://" : "http://") + authority;
        browser_proxy::ProxySettingsReader reader({nullptr, [value, socks](const std::string& name) {
                                                     const bool named = socks ? name == "ALL_PROXY" : (name == "HTTP_PROXY" || name == "HTTPS_PROXY");
                                                     return named ? std::optional<std::string>(value) : std::nullopt;
                                                   }});
        proxy.use_settings(reader.read());
      } else {
        const std::string path = "/" + std::to_string(round) + ".pac";
        {
          std::lock_guard lock(scripts_mutex);
          scripts[path] = "function FindProxyForURL(url, host) { return '" + std::string(socks ? "SOCKS5 " : "PROXY ") +
                          authority + "'; }";
        }
        SystemProxyConfig settings;
        settings.rule_sets.emplace_back();
        browser_proxy::AutomaticProxySettings automatic;
        automatic.pac_rules = ProxyRuleSet({.all = std::string(browser_proxy::kPacPlaceholder)});
        automatic.auto_config_url = script_server.url(path);
        settings.automatic = automatic;
        proxy.use_settings(settings);
      }

      // The upstream carries an ordinary name.
      std::string page = proxy.exchange("GET http://origin.test:" + std::to_string(kNginxPort) +
                                        "/page HTTP/1.1\r\nHost: origin.test\r\n\r\n");
      EXPECT_TRUE(page.ends_with("nginx-ok")) << page;

      // A name that answers the shell a public address, then loopback: the upstream is handed the
      // judged address. Through SOCKS the origin sees the name in Host; squid writes Host anew
      // from the request target, as HTTP asks of a proxy.
      const std::string public_first = "public-first-" + std::to_string(round) + ".test";
      dns.answer_in_turn(public_first, {std::vector{ip(kOriginAddress)}, std::vector{ip("127.0.0.1")}});
      const std::string named = public_first + ":" + std::to_string(kNginxPort);
      page = proxy.exchange("GET http://" + named + "/host HTTP/1.1\r\nHost: " + named + "\r\n\r\n");
      EXPECT_TRUE(page.ends_with(socks ? "host " + named : "host " + std::string(kOriginAddress) + ":" +
                                                                std::to_string(kNginxPort)))
          << page;
      const std::string tunnelled = "public-first-tunnel-" + std::to_string(round) + ".test";
      dns.answer_in_turn(tunnelled, {std::vector{ip(kOriginAddress)}, std::vector{ip("127.0.0.1")}});
      TcpClient tunnel(proxy.public_port());
      tunnel.send("CONNECT " + tunnelled + ":" + std::to_string(kEchoPort) + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(tunnel.read_until("\r\n\r\n"), kEstablished);
      tunnel.send("ping through the tunnel");
      EXPECT_EQ(tunnel.read_until("tunnel"), "ping through the tunnel");

      // A name whose first lookup fails, then answers loopback: a page's POST, body and all, and a
      // tunnel to the same service both get 502.
      const std::string failing_first = "failing-first-" + std::to_string(round) + ".test";
      const std::string failing_tunnel = "failing-first-tunnel-" + std::to_string(round) + ".test";
      for (const auto& name : {failing_first, failing_tunnel}) {
        dns.answer_in_turn(name, {std::nullopt, std::vector{ip("127.0.0.1")}});
      }
      std::string refused = proxy.exchange("POST http://" + failing_first + ":6379/ HTTP/1.1\r\nHost: " + failing_first +
                                           "\r\nContent-Length: 25\r\n\r\nSET owned 1\r\nQUIT\r\n\r\n\r\n");
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << refused;
      EXPECT_NE(refused.find("The name " + failing_first + " could not be resolved on this computer"), std::string::npos)
          << refused;
      EXPECT_TRUE(proxy.exchange("CONNECT " + failing_tunnel + ":6379 HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 502 "));
    }
  }
  EXPECT_EQ(page_recorder->connections_accepted(), 0);
  EXPECT_EQ(echo_recorder->connections_accepted(), 0);
  EXPECT_EQ(service_recorder->connections_accepted(), 0);
}

TEST_F(RealPeers, MicrosocksWithUserAndPassword) {
  start("microsocks", {"microsocks", "-i", "127.0.0.1", "-p", "1081", "-u", "user", "-P", "secret"}, 1081, "127.0.0.1",
        true);
  use_proxy("socks5h://user:secret@127.0.0.1:1081");
  expect_both_ways_work();
  use_proxy("socks5://user:wrong@127.0.0.1:1081");
  EXPECT_EQ(fixture_.exchange("CONNECT origin.test:" + std::to_string(kEchoPort) + " HTTP/1.1\r\n\r\n"),
            kBadGateway);
}

TEST_F(RealPeers, DanteSocks4) {
  write_file(dir_.path() / "danted.conf",
             "logoutput: stderr\ninternal: 127.0.0.1 port = 1082\nexternal: lo\nclientmethod: none\nsocksmethod: none\n"
             "user.privileged: root\nuser.unprivileged: nobody\n"
             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\nsocks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
  start("danted", {"danted", "-f", path("danted.conf")}, 1082, "127.0.0.1", true);
  use_proxy("socks4://127.0.0.1:1082");
  // Dante speaks SOCKS4 without the SOCKS4a form, so the target is an address.
  TcpClient tunnel(fixture_.public_port());
  tunnel.send(std::string("CONNECT ") + kOriginAddress + ":" + std::to_string(kEchoPort) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(tunnel.read_until("\r\n\r\n"), kEstablished);
  tunnel.send("ping via socks4");
  EXPECT_EQ(tunnel.read_until("socks4"), "ping via socks4");
}

// The automatic configuration names a proxy that is not running, then dante, then DIRECT: the
// stopped proxy is passed over and the request reaches the origin through dante.
TEST_F(RealPeers, ConfigurationScriptWithAStoppedProxyGoesThroughDante) {
  write_file(dir_.path() / "danted.conf",
             "logoutput: stderr\ninternal: 127.0.0.1 port = 1082\nexternal: lo\nclientmethod: none\nsocksmethod: none\n"
             "user.privileged: root\nuser.unprivileged: nobody\n"
             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
             "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  start("danted", {"danted", "-f", path("danted.conf")}, 1082, "127.0.0.1", true);
  LoopbackServer script([](const SeenRequest&) {
    // Nothing listens on tinyproxy's port in this namespace.
    return LoopbackServer::answer(200, "OK",
                                  "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:3128; SOCKS 127.0.0.1:1082; DIRECT'; }");
  });
  SystemProxyConfig settings;
  settings.rule_sets.emplace_back();
  browser_proxy::AutomaticProxySettings automatic;
  automatic.pac_rules = ProxyRuleSet({.all = std::string(browser_proxy::kPacPlaceholder)});
  automatic.auto_config_url = script.url("/proxy.pac");
  settings.automatic = automatic;
  fixture_.use_settings(settings);

  // Dante speaks SOCKS4 without the SOCKS4a form, so the target is an address.
  const std::string target = std::string(kOriginAddress) + ":" + std::to_string(kNginxPort);
  std::string page = fixture_.exchange("GET http://" + target + "/page HTTP/1.1\r\nHost: origin.test\r\n\r\n");
  EXPECT_TRUE(page.ends_with("nginx-ok")) << page;
  // Dante logged the connection it made for us.
  const std::string dante_target = std::string(kOriginAddress) + "." + std::to_string(kNginxPort);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (peers_.back()->output().find(dante_target) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(peers_.back()->output().find(dante_target), std::string::npos) << peers_.back()->output();
}

}  // namespace
}  // namespace rorer_edazuri::testkit
