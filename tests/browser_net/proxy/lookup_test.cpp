// The proxy's own name lookups against a name server stand-in on loopback: names whose server
// never answers hold no thread, hold up only the tab that asked for them, give up at a lookup's
// own limit, and give their places back when their connections stop waiting, and at once when
// the browser leaves them.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/browser_net/proxy/proxy_limits.h"
#include "browser_net/proxy/dns_standin.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::testkit {
namespace {

using namespace std::chrono_literals;

std::size_t threads_of_this_process() { return entries_in("/proc/self/task"); }

// The origin every answered name leads to, and the names that never answer.
struct LookupScene {
  static constexpr int kHung = 16;

  LookupScene() : origin([](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
  }) {
    dns.answer("victim.test", {ip("93.184.216.34")});
    for (int i = 0; i < kHung; ++i) dns.stay_silent_for(hung_name(i));
    fixture.emplace(std::vector<std::string>{dns.server()});
    fixture->route(ip("93.184.216.34"), origin.port());
  }
  static std::string hung_name(int i) { return "hung-" + std::to_string(i) + ".test"; }

  static std::string plain_request(int i) { return "GET http://" + hung_name(i) + "/ HTTP/1.1\r\n\r\n"; }
  // A plain request, a tunnel, and a request whose body the proxy leaves unread while it waits.
  static std::string any_request(int i) {
    const std::string name = hung_name(i);
    switch (i % 3) {
      case 0:
        return plain_request(i);
      case 1:
        return "CONNECT " + name + ":443 HTTP/1.1\r\n\r\n";
      default:
        return "POST http://" + name + "/ HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b');
    }
  }

  // Requests for every silent name from one tab, returned once the server has seen each.
  std::vector<std::unique_ptr<TcpClient>> ask_for_hung_names(std::uint16_t tab_port,
                                                             std::string (*request_for)(int) = plain_request) {
    std::vector<std::unique_ptr<TcpClient>> pages;
    for (int i = 0; i < kHung; ++i) {
      pages.push_back(std::make_unique<TcpClient>(tab_port));
      pages.back()->send(request_for(i));
    }
    EXPECT_TRUE(eventually([&] {
      for (int i = 0; i < kHung; ++i) {
        if (dns.queries_for(hung_name(i)) == 0) return false;
      }
      return true;
    }, 20s)) << "not every lookup reached the name server";
    return pages;
  }

  DnsStandIn dns;
  ScriptedPeer origin;
  std::optional<ProxyFixture> fixture;
};

TEST(Lookups, NamesThatNeverAnswerHoldUpOnlyTheTabThatAskedForThem) {
  LookupScene scene;
  // Two public tabs, each behind its own listener.
  auto hostile_tab = scene.fixture->proxy().start_view_proxy();
  ASSERT_TRUE(hostile_tab);
  std::uint16_t victim_tab = scene.fixture->public_port();
  std::size_t threads_before = threads_of_this_process();
  auto hung = scene.ask_for_hung_names(port_of((*hostile_tab)->address()));
  EXPECT_LT(threads_of_this_process(), threads_before + 4) << "lookups that wait hold threads";

  TcpClient victim(victim_tab);
  victim.send("GET http://victim.test/ HTTP/1.1\r\n\r\n");
  std::string answer = victim.read_to_end(20s);
  EXPECT_NE(answer.find("origin"), std::string::npos) << answer;
  // ... while every hung lookup of the other tab still waits.
  for (auto& page : hung) {
    EXPECT_EQ(page->read_to_end(0ms), "");
    EXPECT_FALSE(page->closed());
  }
}

TEST(Lookups, ATabsLookupsGiveTheirPlacesBackWhenTheirConnectionsStopWaiting) {
  LookupScene scene;
  auto tab = scene.fixture->proxy().start_view_proxy(base::Url::parse("http://127.0.0.1:9/")->origin());
  ASSERT_TRUE(tab);
  std::uint16_t tab_port = port_of((*tab)->address());
  std::vector<std::unique_ptr<TcpClient>> hung;
  {
    // The hung lookups fill the tab's share and give up soon ...
    base::ScopedTimeLimit short_attempt(browser_proxy::kDirectAttemptLimit, 1s);
    hung = scene.ask_for_hung_names(tab_port);
  }
  // ... and the same tab's next lookup, which waits behind them, gets a place once they have.
  TcpClient next(tab_port);
  next.send("GET http://victim.test/ HTTP/1.1\r\n\r\n");
  std::string answer = next.read_to_end(25s);
  EXPECT_NE(answer.find("origin"), std::string::npos) << answer;
  for (auto& page : hung) EXPECT_EQ(page->read_to_end(10s), kBadGateway);
}

TEST(Lookups, ConnectionsTheBrowserLeftGiveTheirPlacesAndDescriptorsBackAtOnce) {
  // Lookups that would otherwise hold their places for longer than the test runs.
  base::ScopedTimeLimit long_lookups(browser_proxy::kNameLookupLimit, 120s);
  LookupScene scene;
  std::uint16_t tab_port = scene.fixture->public_port();
  {
    // The share of the listener fills with lookups that never end, and more wait in its line;
    // then the browser gives up on every one of them.
    auto hung = scene.ask_for_hung_names(tab_port, LookupScene::any_request);
    std::vector<std::unique_ptr<TcpClient>> waiting_in_line;
    for (int i = 0; i < LookupScene::kHung; ++i) {
      waiting_in_line.push_back(std::make_unique<TcpClient>(tab_port));
      waiting_in_line.back()->send(LookupScene::any_request(i));
    }
    EXPECT_TRUE(eventually([&] { return held_connections_to(tab_port) == 2 * LookupScene::kHung; }, 20s));
  }
  EXPECT_TRUE(eventually([&] { return held_connections_to(tab_port) == 0; }, 20s)) << "the proxy still holds them";
  // The same listener's next lookup finds the share free.
  TcpClient victim(tab_port);
  victim.send("GET http://victim.test/ HTTP/1.1\r\n\r\n");
  std::string answer = victim.read_to_end(20s);
  EXPECT_NE(answer.find("origin"), std::string::npos) << answer;
}

TEST(Lookups, ANameThatNeverAnswersFailsAtTheLookupLimit) {
  base::ScopedTimeLimit short_lookup(browser_proxy::kNameLookupLimit, 500ms);
  LookupScene scene;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(scene.fixture->exchange("GET http://" + LookupScene::hung_name(0) + "/ HTTP/1.1\r\n\r\n"), kBadGateway);
  // Well before the whole attempt's limit, and before the resolver's own retries would end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, browser_proxy::kDirectAttemptLimit.get() / 2);
}

TEST(Lookups, TheAddressPolicyJudgesWhatTheNameServerAnswers) {
  LookupScene scene;
  scene.dns.answer("private.test", {ip("10.0.0.5")});
  scene.dns.answer("mixed.test", {ip("93.184.216.34"), ip("192.168.1.1")});
  const struct {
    std::string name;
    std::string answer;
  } cases[] = {
      {"victim.test", "origin"},
      {"private.test", kForbidden},
      {"mixed.test", kForbidden},
      {"missing.test", kBadGateway},
  };
  for (const auto& c : cases) {
    std::string answer = scene.fixture->exchange("GET http://" + c.name + "/ HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.name << ": " << answer;
  }
  EXPECT_FALSE(scene.fixture->dialled_ip(ip("10.0.0.5")));
  EXPECT_FALSE(scene.fixture->dialled_ip(ip("192.168.1.1")));
}

}  // namespace
}  // namespace rorer_edazuri::testkit
