// The proxy against real peers from Debian: nginx as the origin, socat as an echo behind a
// tunnel, and tinyproxy (with BasicAuth), squid, microsocks (with a user name and password) and
// dante (SOCKS4) as the user's upstream proxies. Each test runs in a network namespace of its
// own with only a loopback interface, where the origin's public-looking address is a local one:
// nothing can leave the machine. The peers resolve the test's names from a hosts file of their
// own; the proxy's resolver seam (or a name server of the test's) answers the same, but for the
// one name the test has them see apart.

#include <gtest/gtest.h>

#include <thread>

#include "browser_net/proxy/dns_standin.h"
#include "browser_net/proxy/proxy_fixture.h"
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
    if (private_hosts) argv = with_private_hosts(hosts_, std::move(argv));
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

  void start_squid() {
    write_file(dir_.path() / "squid.conf",
               "http_port 127.0.0.1:3129\nacl all src all\nhttp_access allow all\ncache deny all\nhosts_file " +
                   hosts_.string() + "\npid_filename " + path("squid.pid") + "\ncache_log " + path("cache.log") +
                   "\naccess_log none\ncache_store_log none\ncoredump_dir " + dir_.path().string() +
                   "\nshutdown_lifetime 0 seconds\npinger_enable off\nvisible_hostname brix-test\n"
                   "dns_nameservers 127.0.0.1\n");
    start("squid", {"squid", "-N", "-f", path("squid.conf")}, 3129);
  }

  TempDir dir_;
  std::filesystem::path hosts_;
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

// A name the proxy's own lookup judges public while this machine resolves it to its loopback, as
// a name that answers a public address and then a loopback one does: squid and microsocks here
// are handed the judged address, so the page and the tunnel reach the origin, and nothing
// listening on the loopback sees a single connection. Through SOCKS the origin sees the name in
// Host; squid writes Host anew from the request target, as HTTP asks of a proxy.
TEST_F(RealPeers, ARebindingNameNeverLeadsAProxyOnThisMachineToItsLoopback) {
  auto recorder = [](std::uint16_t port) {
    return std::make_unique<LoopbackServer>(
        [](const SeenRequest&) { return LoopbackServer::answer(200, "OK", "loopback"); },
        LoopbackServer::PortRange{port, port});
  };
  auto page_recorder = recorder(kNginxPort);
  auto echo_recorder = recorder(kEchoPort);
  start_squid();
  start("microsocks", {"microsocks", "-i", "127.0.0.1", "-p", "1081"}, 1081, "127.0.0.1", true);
  // The proxy's own resolver asks a name server of the test's, which answers the origin's address.
  DnsStandIn dns;
  dns.answer("rebind.test", {ip(kOriginAddress)});
  ProxyFixture proxy({dns.server()});
  proxy.pass_through(ip(kOriginAddress));
  proxy.pass_through(ip("127.0.0.1"));
  for (std::string setting : {"http://127.0.0.1:3129", "socks5h://127.0.0.1:1081"}) {
    SCOPED_TRACE(setting);
    SystemProxyConfig settings;
    settings.rule_sets.push_back(ProxyRuleSet({setting, "", "", ""}));
    proxy.use_settings(settings);
    const std::string authority = "rebind.test:" + std::to_string(kNginxPort);
    std::string page = proxy.exchange("GET http://" + authority + "/host HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    const bool socks = setting.starts_with("socks");
    EXPECT_TRUE(page.ends_with(socks ? "host " + authority : "host " + std::string(kOriginAddress) + ":" +
                                                                 std::to_string(kNginxPort)))
        << page;
    TcpClient tunnel(proxy.public_port());
    tunnel.send("CONNECT rebind.test:" + std::to_string(kEchoPort) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(tunnel.read_until("\r\n\r\n"), kEstablished);
    tunnel.send("ping through the tunnel");
    EXPECT_EQ(tunnel.read_until("tunnel"), "ping through the tunnel");
  }
  EXPECT_EQ(page_recorder->connections_accepted(), 0);
  EXPECT_EQ(echo_recorder->connections_accepted(), 0);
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
