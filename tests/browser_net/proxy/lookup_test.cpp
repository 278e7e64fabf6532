// The proxy's own name lookups against a name server stand-in on loopback: names whose server
// never answers hold no thread, delay another site's lookup by one turn at most, give up at a
// lookup's own limit, and give their places back when their connections stop waiting, and at
// once when the browser leaves them. The listeners here have a small share of lookups, so that a
// few names fill it.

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
  // A listener's lookups at once: a quarter of the hung names.
  static constexpr std::size_t kShare = 4;

  LookupScene() : origin([](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
  }) {
    dns.answer("victim.test", {ip("93.184.216.34")});
    dns.stay_silent_under(std::string(kHungDomain));
    fixture.emplace(std::vector<std::string>{dns.server()}, kShare);
    fixture->route(ip("93.184.216.34"), origin.port());
  }
  // Every hung name is under one registrable domain, as a page makes them up under its own.
  static constexpr std::string_view kHungDomain = "hung.test";
  static std::string hung_name(int i) { return "h" + std::to_string(i) + "." + std::string(kHungDomain); }
  // How many of the hung names the name server has been asked for.
  int hung_names_asked() const {
    int asked = 0;
    for (int i = 0; i < kHung; ++i) asked += dns.queries_for(hung_name(i)) > 0;
    return asked;
  }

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

  // Requests for every silent name from one tab, returned once the server has seen `asked` of them
  // (every one by default).
  std::vector<std::unique_ptr<TcpClient>> ask_for_hung_names(std::uint16_t tab_port,
                                                             std::string (*request_for)(int) = plain_request,
                                                             int asked = kHung) {
    std::vector<std::unique_ptr<TcpClient>> pages;
    for (int i = 0; i < kHung; ++i) {
      pages.push_back(std::make_unique<TcpClient>(tab_port));
      pages.back()->send(request_for(i));
    }
    EXPECT_TRUE(eventually([&] { return hung_names_asked() >= asked; }, 20s))
        << "not every lookup reached the name server";
    return pages;
  }

  DnsStandIn dns;
  ScriptedPeer origin;
  std::optional<ProxyFixture> fixture;
};

TEST(Lookups, NamesThatNeverAnswerDelayAnotherSiteByOneTurnAtMost) {
  // The hung names' lookups give up in rounds, a share's worth at a time.
  base::ScopedTimeLimit rounds(browser_proxy::kNameLookupLimit, 2s);
  LookupScene scene;
  // One public page asks for every hung name through the listener all public tabs share: the
  // first few fill the share, and the rest wait in its line.
  std::uint16_t shared = scene.fixture->public_port();
  std::size_t threads_before = threads_of_this_process();
  auto hung = scene.ask_for_hung_names(shared, LookupScene::plain_request, LookupScene::kShare);
  EXPECT_LT(threads_of_this_process(), threads_before + 4) << "lookups that wait hold threads";

  // Another tab's request for another site takes the first place given back after the one the
  // hung domain's turn takes, not the place after all of its names.
  TcpClient victim(shared);
  victim.send("GET http://victim.test/ HTTP/1.1\r\n\r\n");
  std::string answer = victim.read_to_end(20s);
  EXPECT_NE(answer.find("origin"), std::string::npos) << answer;
  EXPECT_LT(scene.hung_names_asked(), LookupScene::kHung) << "the request waited behind every hung name";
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
    hung = scene.ask_for_hung_names(tab_port, LookupScene::plain_request, LookupScene::kShare);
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
    auto hung = scene.ask_for_hung_names(tab_port, LookupScene::any_request, LookupScene::kShare);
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
