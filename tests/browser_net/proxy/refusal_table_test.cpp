// Which destinations the proxy refuses, on a direct route and through HTTP and SOCKS5 proxies
// alike: every row checks the answer the browser gets and that a refused address was never
// dialled (and that no proxy was even contacted for it).

#include <gtest/gtest.h>

#include "app/browser_net/proxy/proxy_limits.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "browser_net/proxy/scripted_upstreams.h"
#include "support/loopback_server.h"

namespace rorer_edazuri::testkit {
namespace {

using browser_proxy::ProxyRuleSet;
using browser_proxy::SystemProxyConfig;

// What the browser must see for a row: refused means exactly kForbidden, bad_request means exactly
// kBadRequest, and allowed means the request got through by the route under test.
enum class Verdict { refused, allowed, bad_request };

// One destination with its expected verdict, tried on each route as a GET and as a CONNECT. An
// empty resolves_to means the fixture is given no answer for the host, as with address literals
// and names refused for what they are.
struct Row {
  std::string host;  // as it stands in the request's URL
  Verdict verdict;
  // For names: what the resolver answers, in order.
  std::vector<std::string> resolves_to = {};
};


// Builds the table afresh on each call. The test calls it twice, first to register the names'
// answers and then to send the requests, so it must give the same rows each time.
std::vector<Row> rows() {
  std::vector<Row> table;
  for (std::string host : {"127.0.0.1", "127.1", "0x7f.1", "0177.0.0.1", "2130706433", "017700000001", "127.0.0.1.",
                           "%31%32%37.0.0.1", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E"
                           "\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x91",
                           "0", "0.0.0.0", "10.0.0.1", "172.31.255.255", "192.168.1.1", "100.64.0.1", "100.127.255.255",
                           "169.254.169.254", "192.0.0.1", "192.0.2.1", "198.51.100.1", "203.0.113.1", "224.0.0.1",
                           "240.0.0.1", "255.255.255.255", "198.18.0.7"}) {
    table.push_back({host, Verdict::refused});
  }
  for (std::string host : {"[::1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:a9fe:a9fe]", "[::10.0.0.1]", "[64:ff9b::a00:1]",
                           "[64:ff9b:1::1]", "[fe80::1]", "[fec0::1]", "[fd00::1]", "[ff02::1]", "[2002:c000:204::1]",
                           "[2001:0:4136:e378::1]", "[2001:db8::1]", "[3ff5::1]"}) {
    table.push_back({host, Verdict::refused});
  }
  // These names get no resolver answer, so the refusal has to come from the name itself, whatever
  // its case or trailing dot.
  for (std::string host : {"localhost", "LOCALHOST", "localhost.", "a.localhost", "\xE2\x93\x9B" "ocalhost", "printer",
                           "nas.local", "router.home.arpa.", "x.internal", "y.lan", "z.corp"}) {
    table.push_back({host, Verdict::refused});
  }
  table.push_back({"r1.test", Verdict::refused, {"10.0.0.5"}});
  table.push_back({"r2.test", Verdict::refused, {"fe80::1"}});
  table.push_back({"r3.test", Verdict::refused, {"::ffff:192.168.1.1"}});
  table.push_back({"r4.test", Verdict::refused, {"64:ff9b::a9fe:a9fe"}});
  table.push_back({"r5.test", Verdict::refused, {"100.64.1.1"}});
  table.push_back({"r6.test", Verdict::refused, {"0.0.0.0"}});
  // One private address among the answers refuses the whole name. Both orders are listed, so a
  // check of only the first or only the last answer would fail one of the two rows.
  table.push_back({"r7.test", Verdict::refused, {"93.184.216.34", "10.0.0.5"}});
  table.push_back({"r8.test", Verdict::refused, {"10.0.0.5", "93.184.216.34"}});
  table.push_back({"fake.test", Verdict::refused, {"198.18.0.7"}});  // the probe finds no fake resolver
  for (std::string host : {"93.184.216.34", "100.128.0.1", "172.32.0.1", "[2606:4700::1111]", "[::ffff:93.184.216.34]",
                           "[64:ff9b::5db8:d822]"}) {
    table.push_back({host, Verdict::allowed});
  }
  table.push_back({"pub.test", Verdict::allowed, {"93.184.216.34"}});
  // %25 is an escaped percent sign, which makes this an address with a zone. It and the escaped
  // zero byte below are malformed hosts, so the answer is kBadRequest and not kForbidden.
  table.push_back({"[fe80::1%25eth0]", Verdict::bad_request});
  table.push_back({"127.0.0.1%00.x", Verdict::bad_request});
  return table;
}

// The address a row's host stands for, when it is a literal (for the never-dialled check).
std::optional<base::IpAddress> literal_of(const std::string& host) {
  auto parsed = base::parse_url_host(host, true);
  // A name and a host that does not parse both give nullopt, and the caller then skips the
  // never-dialled check.
  if (!parsed || !parsed->is_address()) return std::nullopt;
  return parsed->ip();
}

class RefusalTable : public ::testing::TestWithParam<std::string> {};

TEST_P(RefusalTable, EveryRowOnEveryRoute) {
  ProxyFixture fixture;
  LoopbackServer origin([](const SeenRequest&) { return LoopbackServer::answer(200, "OK", "origin"); });
  // Declared before socks_proxy, whose script keeps a pointer to it, so that it is destroyed after
  // the peer.
  std::vector<std::string> socks_targets;
  ScriptedPeer http_proxy(recording_http_proxy());
  ScriptedPeer socks_proxy(recording_socks5_proxy(&socks_targets));
  // The proxies stand at documentation addresses the dialer takes to their loopback ports.
  fixture.route(ip("192.0.2.200"), http_proxy.port());
  fixture.route(ip("192.0.2.201"), socks_proxy.port());
  // Covers every address among the allowed rows, pub.test's included, so that the direct route
  // ends at the loopback origin. A new allowed address needs an entry here.
  for (auto public_ip : {"93.184.216.34", "100.128.0.1", "172.32.0.1", "2606:4700::1111", "::ffff:93.184.216.34",
                         "64:ff9b::5db8:d822"}) {
    fixture.route(ip(public_ip), origin.port());
  }
  SystemProxyConfig settings;
  const std::string route = GetParam();
  // For "direct" neither condition holds, and the settings stay without a rule set.
  if (route == "http") settings.rule_sets.push_back(ProxyRuleSet({"http://192.0.2.200:3128", "", "", ""}));
  if (route == "socks5") settings.rule_sets.push_back(ProxyRuleSet({"socks5://192.0.2.201:1080", "", "", ""}));
  fixture.use_settings(settings);

  // All names are registered before the first request is sent.
  for (const auto& row : rows()) {
    std::vector<base::IpAddress> answer;
    for (const auto& text : row.resolves_to) answer.push_back(ip(text));
    if (!row.resolves_to.empty()) fixture.answer_name(row.host, answer);
  }

  for (const auto& row : rows()) {
    for (bool connect : {false, true}) {
      SCOPED_TRACE(::testing::Message() << route << " " << (connect ? "CONNECT " : "GET ") << row.host);
      // The peers live through the whole table and their counts keep growing, so each request is
      // compared with the count just before it.
      int http_before = http_proxy.connections();
      int socks_before = socks_proxy.connections();
      std::string request = connect ? "CONNECT " + row.host + ":443 HTTP/1.1\r\nHost: x\r\n\r\n"
                                    : "GET http://" + row.host + "/page HTTP/1.1\r\nHost: x\r\n\r\n";
      TcpClient client(fixture.public_port());
      client.send(request);
      // A granted CONNECT leaves a tunnel that may stay open, so only the head is read. A plain
      // answer is read until the connection ends.
      std::string answer = connect ? client.read_until("\r\n\r\n") : client.read_to_end();
      switch (row.verdict) {
        case Verdict::refused:
          EXPECT_EQ(answer, kForbidden);
          EXPECT_EQ(http_proxy.connections(), http_before) << "the proxy was contacted for a refused target";
          EXPECT_EQ(socks_proxy.connections(), socks_before) << "the proxy was contacted for a refused target";
          if (auto literal = literal_of(row.host)) {
            EXPECT_FALSE(fixture.dialled_ip(*literal));
          }
          for (const auto& resolved : row.resolves_to) {
            // The public address in the mixed rows is left out, because allowed rows dial it on
            // the direct route through this same fixture.
            if (resolved != "93.184.216.34") {
              EXPECT_FALSE(fixture.dialled_ip(ip(resolved)));
            }
          }
          break;
        case Verdict::bad_request:
          EXPECT_EQ(answer, kBadRequest);
          break;
        case Verdict::allowed:
          if (connect) {
            EXPECT_EQ(answer, kEstablished);
          } else if (route == "direct") {
            EXPECT_NE(answer.find("origin"), std::string::npos) << answer;
          } else {
            EXPECT_NE(answer.find(route == "http" ? "via-proxy" : "via-socks"), std::string::npos) << answer;
          }
          break;
      }
    }
  }
  if (route == "http") {
    // The proxy saw the allowed targets only, the plain requests in absolute form.
    EXPECT_NE(http_proxy.received().find("GET http://93.184.216.34/page HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(http_proxy.received().find("CONNECT [2606:4700::1111]:443 HTTP/1.1\r\n"), std::string::npos);
    EXPECT_EQ(http_proxy.received().find("10.0.0.5"), std::string::npos);
  }
  if (route == "socks5") {
    // This proxy stands at an address that is not this machine's, so it is handed the name and not
    // the address it resolved to. The port tells the requests apart: 443 comes from the CONNECT,
    // 80 from the plain GET.
    EXPECT_NE(std::find(socks_targets.begin(), socks_targets.end(), "pub.test:443"), socks_targets.end());
    EXPECT_NE(std::find(socks_targets.begin(), socks_targets.end(), "[2606:4700::1111]:80"), socks_targets.end());
  }
}

// The test body compares these strings. Another value would run with no proxy set and yet expect
// "via-socks", so a new route needs its own branches there.
INSTANTIATE_TEST_SUITE_P(Routes, RefusalTable, ::testing::Values("direct", "http", "socks5"));

TEST(FakeAddressVerdict, BenchmarkingAddressesPassOnlyBehindAFakeResolver) {
  ProxyFixture fixture;
  LoopbackServer origin([](const SeenRequest&) { return LoopbackServer::answer(200, "OK", "origin"); });
  fixture.route(ip("198.18.0.7"), origin.port());
  fixture.answer_name("fake.test", {ip("198.18.0.7")});
  fixture.answer_name("mixed.test", {ip("198.18.0.7"), ip("127.0.0.1")});
  fixture.answer_probe(std::vector<base::IpAddress>{ip("198.18.0.99")});
  EXPECT_NE(fixture.exchange("GET http://fake.test/ HTTP/1.1\r\n\r\n").find("origin"), std::string::npos);
  EXPECT_NE(fixture.exchange("GET http://fake.test/ HTTP/1.1\r\n\r\n").find("origin"), std::string::npos);
  EXPECT_EQ(fixture.probes(), 1) << "a verdict is reused within its minute";
  EXPECT_EQ(fixture.exchange("GET http://mixed.test/ HTTP/1.1\r\n\r\n"), kForbidden);
  EXPECT_EQ(fixture.probes(), 1) << "a private address refuses without any probe";
  EXPECT_EQ(fixture.exchange("GET http://198.18.0.7/ HTTP/1.1\r\n\r\n"), kForbidden)
      << "an address literal in the block is local whatever the resolver does";
}

TEST(FakeAddressVerdict, AStaleVerdictProbesAgain) {
  // With a reuse time of zero the first verdict is already stale at the second request, hence two
  // probes. The probe finds nothing, so both requests are refused.
  base::ScopedTimeLimit no_reuse(browser_proxy::kFakeAddressVerdictReuse, std::chrono::milliseconds(0));
  ProxyFixture fixture;
  fixture.answer_name("fake.test", {ip("198.18.0.7")});
  fixture.answer_probe(std::nullopt);
  EXPECT_EQ(fixture.exchange("GET http://fake.test/ HTTP/1.1\r\n\r\n"), kForbidden);
  EXPECT_EQ(fixture.exchange("GET http://fake.test/ HTTP/1.1\r\n\r\n"), kForbidden);
  EXPECT_EQ(fixture.probes(), 2);
}

TEST(ParserTricks, OnlyTheRealHostIsDialled) {
  ProxyFixture fixture;
  LoopbackServer origin([](const SeenRequest& seen) { return LoopbackServer::answer(200, "OK", seen.target); });
  fixture.route(ip("93.184.216.34"), origin.port());
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  for (std::string url : {"http://127.0.0.1:80@pub.test/", "http://pub.test#@127.0.0.1/", "http://pub.test\\@127.0.0.1/"}) {
    SCOPED_TRACE(url);
    std::string answer = fixture.exchange("GET " + url + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  }
  // This loop would pass on an empty list; the 200 answers above are what show that the origin was
  // reached.
  for (const auto& target : fixture.dialled()) EXPECT_EQ(target.ip, ip("93.184.216.34"));
}

TEST(ParserTricks, ARebindingNameIsDialledAtItsFirstAnswerOnly) {
  ProxyFixture fixture;
  LoopbackServer origin([](const SeenRequest&) { return LoopbackServer::answer(200, "OK", "origin"); });
  fixture.route(ip("93.184.216.34"), origin.port());
  fixture.answer_name_in_turn("rebind.test", {{ip("93.184.216.34")}, {ip("127.0.0.1")}});
  EXPECT_NE(fixture.exchange("GET http://rebind.test/ HTTP/1.1\r\n\r\n").find("origin"), std::string::npos);
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(fixture.dialled().size(), 1u);
  EXPECT_EQ(fixture.dialled()[0].ip, ip("93.184.216.34"));
}

}  // namespace
}  // namespace rorer_edazuri::testkit
