// One browser connection through the proxy, end to end on loopback: the head and its limits,
// the early-answered CONNECT to port 80, the granted local origin, the reshaped request, the
// relay with its half-close, and one request per connection.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/browser_net/proxy/proxy_limits.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "browser_net/proxy/scripted_upstreams.h"
#include "support/capture_log.h"
#include "support/loopback_server.h"
#include "support/port_listener.h"
#include "support/process_helpers.h"

namespace rorer_edazuri::testkit {
namespace {

using namespace std::chrono_literals;
using browser_proxy::ProxyRuleSet;
using browser_proxy::SystemProxyConfig;


// An origin at pub.test (a public-looking address the dialer takes to loopback) that keeps each
// request head and answers with a fixed body.
struct PublicOrigin {
  explicit PublicOrigin(ProxyFixture& fixture)
      : peer([this](ScriptedPeer::Connection& c) {
          std::string head = c.read_head();
          {
            std::lock_guard<std::mutex> lock(mutex);
            heads.push_back(head);
          }
          c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
        }) {
    fixture.answer_name("pub.test", {ip("93.184.216.34")});
    fixture.route(ip("93.184.216.34"), peer.port());
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex);
    return heads;
  }
  std::mutex mutex;
  std::vector<std::string> heads;
  ScriptedPeer peer;
};

TEST(RequestIntake, HeadsThatAreNotRequestsGetNothingOr400) {
  base::ScopedTimeLimit short_head(browser_proxy::kRequestHeadLimit, 300ms);
  ProxyFixture fixture;
  {
    // Silence: closed at the head limit, nothing written.
    TcpClient silent(fixture.public_port());
    EXPECT_EQ(silent.read_to_end(10s), "");
    EXPECT_TRUE(silent.closed());
  }
  EXPECT_EQ(fixture.exchange(std::string(16385, 'A')), "") << "more than the head limit without an end";
  EXPECT_EQ(fixture.exchange("GET http://pub.test/\xc3 HTTP/1.1\r\n\r\n"), kBadRequest) << "a request line that is not text";
  EXPECT_EQ(fixture.exchange("GET /origin-form HTTP/1.1\r\nHost: pub.test\r\n\r\n"), kBadRequest);
  EXPECT_EQ(fixture.exchange("CONNECT pub.test:443\r\n\r\n"), kBadRequest);
  EXPECT_EQ(fixture.exchange("GET http://pub.test/ HTTP/1.1\r\nX-A: 1\rHost: inner.test\r\n\r\n"), kBadRequest)
      << "a line break the upstream might read differently";
  EXPECT_EQ(fixture.exchange("POST http://pub.test/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n"),
            kBadRequest)
      << "a body whose end cannot be told is not carried";
}

// Heads that peers read differently are refused with 400; the rest reach the origin with the one
// Host the target names and every other line as the browser sent it, bytes past ASCII included.
TEST(RequestIntake, OddHeadsAreRefusedOrCarriedWithTheTargetsHost) {
  ProxyFixture fixture;
  PublicOrigin origin(fixture);
  struct Case {
    std::string what;
    std::string head;
    std::string reaches;  // empty: refused with 400
  };
  const Case cases[] = {
      {"white space before a colon", "POST http://pub.test/ HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", ""},
      {"a version that is no version", "GET http://pub.test/ HTTP/9\r\n\r\n", ""},
      {"CONNECT with junk for a version", "CONNECT pub.test:443 junk\r\n\r\n", ""},
      {"HTTP/1.2", "GET http://pub.test/ HTTP/1.2\r\n\r\n", ""},
      {"a DEL in a value", "GET http://pub.test/ HTTP/1.1\r\nX-A: 1\x7f\r\n\r\n", ""},
      {"chunked named twice",
       "POST http://pub.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"Transfer-Encoding on HTTP/1.0", "POST http://pub.test/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       ""},
      {"a second Host", "GET http://pub.test/ HTTP/1.1\r\nHost: pub.test\r\nHost: 127.0.0.1:6379\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: pub.test\r\nConnection: close\r\n\r\n"},
      {"a Host that names another", "GET http://pub.test/a HTTP/1.0\r\nHost: inside.test\r\nAccept: */*\r\n\r\n",
       "GET /a HTTP/1.0\r\nHost: pub.test\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"a Latin-1 cookie", "GET http://pub.test/ HTTP/1.1\r\nHost: pub.test\r\nCookie: city=Z\xfcrich\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: pub.test\r\nCookie: city=Z\xfcrich\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = origin.seen().size();
    std::string answer = fixture.exchange(c.head);
    if (c.reaches.empty()) {
      EXPECT_EQ(answer, kBadRequest);
      EXPECT_EQ(origin.seen().size(), before);
    } else {
      EXPECT_NE(answer.find("origin"), std::string::npos) << answer;
      ASSERT_EQ(origin.seen().size(), before + 1);
      EXPECT_EQ(origin.seen().back(), c.reaches);
    }
  }
}

TEST(RequestIntake, AHeadAtTheLimitIsServed) {
  ProxyFixture fixture;
  PublicOrigin origin(fixture);
  std::string head = "GET http://pub.test/ HTTP/1.1\r\nX-Pad: ";
  head += std::string(16384 - head.size(), 'p');
  std::string answer = fixture.exchange(head + "\r\n\r\n");
  EXPECT_NE(answer.find("origin"), std::string::npos);
}

TEST(Forwarding, APlainRequestReachesTheOriginInOriginForm) {
  ProxyFixture fixture;
  PublicOrigin origin(fixture);
  std::string answer = fixture.exchange(
      "GET http://pub.test/a/b?c=d HTTP/1.1\r\nHost: pub.test\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\n"
      "Keep-Alive: 5\r\nProxy-Authorization: Basic c2VjcmV0\r\nX-Hop: secret\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
  ASSERT_EQ(origin.seen().size(), 1u);
  EXPECT_EQ(origin.seen()[0], "GET /a/b?c=d HTTP/1.1\r\nHost: pub.test\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(Forwarding, ABodyGoesOnAfterTheHeadAndNoSecondRequestFollows) {
  ProxyFixture fixture;
  std::string received;
  // An origin that ignores "Connection: close" and would serve a second request on the connection.
  ScriptedPeer keep_alive([&](ScriptedPeer::Connection& c) {
    c.read_head();
    c.read_exact(10);
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c.read_to_end();
  });
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  fixture.route(ip("93.184.216.34"), keep_alive.port());
  TcpClient client(fixture.public_port());
  client.send("POST http://pub.test/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nfirst");
  std::this_thread::sleep_for(50ms);
  client.send("-half");
  EXPECT_NE(client.read_until("ok").find("200 OK"), std::string::npos);
  client.send("GET http://pub.test/again HTTP/1.1\r\nHost: pub.test\r\n\r\n");
  client.read_to_end();
  EXPECT_TRUE(client.closed()) << "the browser side ends once a second request comes";
  EXPECT_TRUE(eventually([&] { return keep_alive.received().find("first-half") != std::string::npos; }));
  EXPECT_EQ(keep_alive.received().find("again"), std::string::npos) << "a second head reached the upstream";
}

// A chunk-size line with junk: the browser gets 400, and nothing of that chunk goes upstream. A
// fault in the first bytes leaves the upstream without even the head; a later one leaves it the
// sound beginning of a body that never ends, and its connection closed.
TEST(Forwarding, ABrokenChunkIsAnswered400AndNothingOfItGoesOn) {
  CapturedLog log;
  ProxyFixture fixture;
  ScriptedPeer origin([](ScriptedPeer::Connection& c) { c.read_to_end(); });
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  fixture.route(ip("93.184.216.34"), origin.port());
  const std::string head = "POST http://pub.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

  EXPECT_EQ(fixture.exchange(head + "5x\r\nhello\r\n0\r\n\r\n"), kBadRequest);
  EXPECT_TRUE(eventually([&] { return origin.connections() == 1; }));
  EXPECT_EQ(origin.received(), "") << "the upstream was sent something of a body that was broken from its start";

  TcpClient client(fixture.public_port());
  client.send(head + "5\r\nhello\r\n");
  ASSERT_TRUE(eventually([&] { return origin.received().ends_with("5\r\nhello"); })) << origin.received();
  client.send("5x\r\nworld\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), kBadRequest);
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(eventually([&] { return held_connections_to(origin.port()) == 0; })) << "the upstream stays open";
  EXPECT_TRUE(origin.received().ends_with("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello"))
      << origin.received();
  // Each refusal is logged, before its answer, with its cause.
  const auto messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("body broke its framing") != std::string::npos; }),
            2);
}

TEST(Forwarding, AnUpgradeFlowsBothWaysOnceAccepted) {
  ProxyFixture fixture;
  ScriptedPeer echo([](ScriptedPeer::Connection& c) {
    std::string head = c.read_head();
    if (head.find("Connection: Upgrade\r\n\r\n") == std::string::npos) return;
    c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    std::string frame = c.read_exact(5);
    c.write("echo:" + frame);
  });
  fixture.answer_name("ws.test", {ip("93.184.216.35")});
  fixture.route(ip("93.184.216.35"), echo.port());
  TcpClient client(fixture.public_port());
  client.send("GET ws://ws.test/chat HTTP/1.1\r\nHost: ws.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_NE(client.read_until("\r\n\r\n").find("101 Switching"), std::string::npos);
  client.send("hello");
  EXPECT_EQ(client.read_until("echo:hello"), "echo:hello");
  EXPECT_NE(echo.received().find("GET /chat HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"),
            std::string::npos);
}

TEST(Forwarding, ATunnelKeepsItsOtherDirectionAfterOneSideEnds) {
  ProxyFixture fixture;
  ScriptedPeer server([](ScriptedPeer::Connection& c) {
    c.write("server-first");
    c.shut_down_sending();
    // The browser's later bytes still arrive after the server ended its side.
    c.read_exact(3 + 4);
  });
  fixture.answer_name("tls.test", {ip("93.184.216.36")});
  fixture.route(ip("93.184.216.36"), server.port());
  TcpClient client(fixture.public_port());
  client.send("CONNECT tls.test:443 HTTP/1.1\r\n\r\n\x16\x03\x01");
  std::string seen = client.read_until("server-first");
  EXPECT_EQ(seen, kEstablished + "server-first");
  EXPECT_EQ(client.read_to_end(5s), "");
  EXPECT_TRUE(client.closed()) << "the browser sees the server's end";
  client.send("late");
  EXPECT_TRUE(eventually([&] { return server.received().find("\x16\x03\x01late") != std::string::npos; }));
}

// Far more than the relay holds at once, in both directions at the same time, with the server
// echoing as it reads: each side waits on the other's full buffers, and every byte arrives once
// and in order.
TEST(Forwarding, ATunnelCarriesLargeStreamsBothWaysIntact) {
  constexpr std::size_t kTotal = 4 << 20;
  std::string pattern(kTotal, '\0');
  for (std::size_t i = 0; i < kTotal; ++i) pattern[i] = static_cast<char>(i * 7 + i / 8191);
  ProxyFixture fixture;
  ScriptedPeer server([](ScriptedPeer::Connection& c) {
    for (std::string chunk; !(chunk = c.read_exact(65536)).empty();) c.write(chunk);
  });
  fixture.answer_name("bulk.test", {ip("93.184.216.37")});
  fixture.route(ip("93.184.216.37"), server.port());
  TcpClient client(fixture.public_port());
  client.send("CONNECT bulk.test:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.read_until("\r\n\r\n"), kEstablished);
  std::thread sender([&] {
    client.send(pattern);
    client.shut_down_sending();
  });
  std::string echoed = client.read_to_end();
  sender.join();
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(echoed == pattern) << "echoed " << echoed.size() << " of " << kTotal << " bytes";
  EXPECT_TRUE(server.received() == pattern) << "the server received " << server.received().size() << " bytes";
}

// A server that reads what comes and never answers or closes, until the test lets it go. Given
// `says`, it answers that much of a request first and then stalls.
struct SilentServer {
  explicit SilentServer(ProxyFixture& fixture, std::string says = {})
      : peer([this, says](ScriptedPeer::Connection& c) {
          if (!says.empty()) {
            c.read_head();
            c.write(says);
          }
          c.read_to_end();
          eventually([this] { return released.load(); }, 30s);
        }) {
    fixture.answer_name("silent.test", {ip("93.184.216.40")});
    fixture.route(ip("93.184.216.40"), peer.port());
  }
  ~SilentServer() { released = true; }
  std::atomic<bool> released{false};
  ScriptedPeer peer;
};

TEST(Abandonment, ABrowserThatLeavesBeforeAnyAnswerByteClosesTheUpstream) {
  ProxyFixture fixture;
  SilentServer silent(fixture);
  const struct {
    std::string request;
    std::string reaches_server;
  } cases[] = {
      {"GET http://silent.test/a HTTP/1.1\r\n\r\n", "GET /a "},
      {"POST http://silent.test/b HTTP/1.1\r\nContent-Length: 100\r\n\r\npart", "part"},
      {"GET ws://silent.test/c HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "GET /c "},
      {"CONNECT silent.test:443 HTTP/1.1\r\n\r\n\x16\x03\x01hello", "\x16\x03\x01hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    {
      TcpClient page(fixture.public_port());
      page.send(c.request);
      ASSERT_TRUE(eventually([&] { return silent.peer.received().find(c.reaches_server) != std::string::npos; }));
      ASSERT_EQ(held_connections_to(silent.peer.port()), 1);
    }  // the page aborts: its connection closes
    EXPECT_TRUE(eventually([&] { return held_connections_to(silent.peer.port()) == 0; }, 10s))
        << "the proxy still holds its connection to the silent server";
  }
}

TEST(Abandonment, ABrowserThatLeavesAStalledAnswerClosesTheUpstream) {
  ProxyFixture fixture;
  SilentServer stalled(fixture, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart");
  {
    TcpClient page(fixture.public_port());
    page.send("GET http://silent.test/a HTTP/1.1\r\n\r\n");
    ASSERT_EQ(page.read_until("part").substr(0, 15), "HTTP/1.1 200 OK");
    ASSERT_EQ(held_connections_to(stalled.peer.port()), 1);
  }  // the page leaves halfway through the answer
  EXPECT_TRUE(eventually([&] { return held_connections_to(stalled.peer.port()) == 0; }, 10s))
      << "the proxy still holds its connection to the stalled server";
}

TEST(Abandonment, ATunnelThatHasSpokenOutlivesTheBrowsersHalfClose) {
  ProxyFixture fixture;
  ScriptedPeer slow([](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 101 Switching Protocols\r\n\r\nfirst");
    c.read_to_end();  // the browser's end of sending, passed on
    c.write("-rest");
  });
  fixture.answer_name("slow.test", {ip("93.184.216.41")});
  fixture.route(ip("93.184.216.41"), slow.port());
  for (std::string request : {"CONNECT slow.test:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                              "GET ws://slow.test/ HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"}) {
    SCOPED_TRACE(request);
    TcpClient page(fixture.public_port());
    page.send(request);
    EXPECT_NE(page.read_until("first").find("first"), std::string::npos);
    page.shut_down_sending();
    EXPECT_EQ(page.read_until("-rest"), "-rest");
  }
}

TEST(ConnectToPort80, APlainRequestInsideIsProxiedLikeAnAbsoluteOne) {
  ProxyFixture fixture;
  PublicOrigin origin(fixture);
  TcpClient client(fixture.public_port());
  client.send("CONNECT pub.test:80 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), kEstablished) << "answered before any upstream exists";
  EXPECT_TRUE(origin.seen().empty());
  client.send("GET /inside?x HTTP/1.1\r\nHost: pub.test\r\nConnection: keep-alive\r\n\r\n");
  std::string answer = client.read_to_end();
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin") << "no second 200";
  ASSERT_EQ(origin.seen().size(), 1u);
  EXPECT_EQ(origin.seen()[0], "GET /inside?x HTTP/1.1\r\nHost: pub.test\r\nConnection: close\r\n\r\n");
}

TEST(ConnectToPort80, WhatCannotBeConvertedIsTunnelledRaw) {
  const std::string inner[] = {
      std::string("\x16\x03\x01\x02\x00", 5),                                  // a TLS client hello
      "GET /chat HTTP/1.1\r\nHost: pub.test\r\nupgrade: websocket\r\n\r\n",    // an Upgrade, any case
      "get /lower HTTP/1.1\r\nHost: pub.test\r\n\r\n",                         // not upper case
  };
  for (const auto& bytes : inner) {
    SCOPED_TRACE(bytes);
    ProxyFixture fixture;
    ScriptedPeer raw([](ScriptedPeer::Connection& c) { c.read_exact(5); });
    fixture.answer_name("pub.test", {ip("93.184.216.34")});
    fixture.route(ip("93.184.216.34"), raw.port());
    TcpClient client(fixture.public_port());
    client.send("CONNECT pub.test:80 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until("\r\n\r\n"), kEstablished);
    client.send(bytes);
    EXPECT_EQ(client.read_to_end(), "") << "no second 200 and no answer of the proxy's own";
    EXPECT_EQ(raw.received(), bytes.substr(0, 5)) << "the bytes arrive unchanged";
  }
}

TEST(ConnectToPort80, AnIncompleteMethodWaitsForTheRest) {
  ProxyFixture fixture;
  PublicOrigin origin(fixture);
  TcpClient client(fixture.public_port());
  client.send("CONNECT pub.test:80 HTTP/1.1\r\n\r\n");
  client.read_until("\r\n\r\n");
  client.send("GE");
  std::this_thread::sleep_for(50ms);
  client.send("T /split HTTP/1.1\r\nHost: pub.test\r\n\r\n");
  EXPECT_NE(client.read_to_end().find("origin"), std::string::npos);
  EXPECT_EQ(origin.seen().at(0).substr(0, 21), "GET /split HTTP/1.1\r\n");
}

TEST(ConnectToPort80, LocalHostsAndEarlyBytesAreNotAnsweredEarly) {
  CapturedLog log;
  ProxyFixture fixture;
  EXPECT_EQ(fixture.exchange("CONNECT localhost:80 HTTP/1.1\r\n\r\n"), kForbidden);
  EXPECT_TRUE(log.contains(log::Level::Info, "browser proxy refused private host localhost"));
  // Bytes after the head make it an ordinary CONNECT, answered only once the upstream stands.
  ScriptedPeer server([](ScriptedPeer::Connection& c) { c.read_exact(3); });
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  fixture.route(ip("93.184.216.34"), server.port());
  TcpClient client(fixture.public_port());
  client.send("CONNECT pub.test:80 HTTP/1.1\r\n\r\nGET");
  EXPECT_EQ(client.read_to_end(), kEstablished);
  EXPECT_EQ(server.received(), "GET");
}

TEST(Routes, UpstreamProxiesShapeThePlainRequest) {
  ProxyFixture fixture;
  ScriptedPeer http_proxy(recording_http_proxy());
  fixture.route(ip("192.0.2.200"), http_proxy.port());
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  SystemProxyConfig settings;
  settings.rule_sets.push_back(ProxyRuleSet({"", "http://user:pa%3Ass@192.0.2.200:3128", "", ""}));
  fixture.use_settings(settings);
  EXPECT_NE(fixture.exchange("GET http://pub.test/x HTTP/1.1\r\nHost: pub.test\r\n\r\n").find("via-proxy"),
            std::string::npos);
  EXPECT_EQ(http_proxy.received(),
            "GET http://pub.test/x HTTP/1.1\r\nHost: pub.test\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"
            "Connection: close\r\n\r\n");

  std::vector<std::string> targets;
  ScriptedPeer socks(recording_socks5_proxy(&targets));
  fixture.route(ip("192.0.2.201"), socks.port());
  SystemProxyConfig via_socks;
  via_socks.rule_sets.push_back(ProxyRuleSet({"socks5h://user:pw@192.0.2.201:1080", "", "", ""}));
  fixture.use_settings(via_socks);
  EXPECT_NE(fixture.exchange("GET http://pub.test/y HTTP/1.1\r\nHost: pub.test\r\n\r\n").find("via-socks"),
            std::string::npos);
  EXPECT_NE(socks.received().find("GET /y HTTP/1.1\r\nHost: pub.test\r\nConnection: close\r\n\r\n"), std::string::npos);
  EXPECT_EQ(socks.received().find("Proxy-Authorization"), std::string::npos);
}

TEST(Routes, AProxyThatCannotBeReachedOrChainedGets502) {
  CapturedLog log;
  ProxyFixture fixture;
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  for (std::string proxy : {"http://192.0.2.250:3128", "socks5://192.0.2.250", "https://secure.example"}) {
    SCOPED_TRACE(proxy);
    SystemProxyConfig settings;
    settings.rule_sets.push_back(ProxyRuleSet({proxy, "", "", ""}));
    fixture.use_settings(settings);
    EXPECT_EQ(fixture.exchange("CONNECT pub.test:443 HTTP/1.1\r\n\r\n"), kBadGateway);
  }
  EXPECT_TRUE(log.contains(log::Level::Info, "browser proxy can't chain to a Some(\"https\") proxy"));
  EXPECT_FALSE(fixture.dialled_ip(ip("93.184.216.34"))) << "a failed proxy never turns into a direct connection";
}

TEST(GrantedOrigin, OnlyTheGrantedLocalOriginGetsThrough) {
  ProxyFixture fixture;
  LoopbackServer local([](const SeenRequest& seen) { return LoopbackServer::answer(200, "OK", "local " + seen.target); });
  auto origin = base::Url::parse("http://localhost:" + std::to_string(local.port()) + "/")->origin();
  auto listener = fixture.proxy().start_view_proxy(origin);
  ASSERT_TRUE(listener) << listener.error();
  auto port = static_cast<std::uint16_t>(std::stoi((*listener)->address().substr(10)));
  // A name is tried at 127.0.0.1 first, then at ::1: here only ::1 answers.
  fixture.route(ip("::1"), local.port());
  TcpClient allowed(port);
  allowed.send("GET http://localhost:" + std::to_string(local.port()) + "/page HTTP/1.1\r\n\r\n");
  EXPECT_NE(allowed.read_to_end().find("local /page"), std::string::npos);
  auto dialled = fixture.dialled();
  ASSERT_EQ(dialled.size(), 2u);
  EXPECT_EQ(dialled[0], (browser_proxy::SocketAddress{ip("127.0.0.1"), local.port()}));
  EXPECT_EQ(dialled[1], (browser_proxy::SocketAddress{ip("::1"), local.port()}));
  TcpClient other_port(port);
  other_port.send("GET http://localhost:" + std::to_string(local.port() + 1) + "/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other_port.read_to_end(), kForbidden);
  // A public tab's listener knows no granted origin.
  EXPECT_EQ(fixture.exchange("GET http://localhost:" + std::to_string(local.port()) + "/ HTTP/1.1\r\n\r\n"), kForbidden);
}

TEST(Listeners, OneSharedListenerAndStoppableTabListeners) {
  ProxyFixture fixture;
  auto first = fixture.proxy().shared_proxy_address();
  ASSERT_TRUE(first);
  EXPECT_EQ(*fixture.proxy().shared_proxy_address(), *first);
  EXPECT_TRUE(first->starts_with("127.0.0.1:"));

  // A download in progress through a tab's listener is cut when the tab's record goes; another
  // tab's goes on.
  ScriptedPeer slow([](ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial");
    c.read_to_end();
  });
  fixture.answer_name("pub.test", {ip("93.184.216.34")});
  fixture.route(ip("93.184.216.34"), slow.port());
  auto origin = base::Url::parse("http://localhost:3000/")->origin();
  auto tab_a = fixture.proxy().start_view_proxy(origin);
  auto tab_b = fixture.proxy().start_view_proxy(origin);
  ASSERT_TRUE(tab_a && tab_b);
  std::uint16_t port_a = port_of((*tab_a)->address());
  TcpClient download_a(port_a);
  TcpClient download_b(port_of((*tab_b)->address()));
  for (auto* client : {&download_a, &download_b}) {
    client->send("GET http://pub.test/big HTTP/1.1\r\n\r\n");
    EXPECT_NE(client->read_until("partial").find("partial"), std::string::npos);
  }
  tab_a->reset();
  download_a.read_to_end();
  EXPECT_TRUE(download_a.closed());
  EXPECT_EQ(download_b.read_to_end(300ms), "");
  EXPECT_FALSE(download_b.closed()) << "another tab's connection goes on";
  EXPECT_TRUE(eventually([&] { return !TcpClient(port_a).connected(); })) << "the stopped listener refuses";
}

TEST(Listeners, AFailedBindIsKeptForTheRunAndFailsEveryTabWithTheSystemsWords) {
  browser_proxy::ProxyOptions options;
  options.blocking = spawn_detached;
  options.listen_address = "192.0.2.1";  // not an address of this machine
  BrowserProxy proxy(options);
  auto first = proxy.shared_proxy_address();
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().empty());
  EXPECT_EQ(proxy.shared_proxy_address().error(), first.error());
  EXPECT_EQ(proxy.start_view_proxy(base::Url::parse("http://localhost:3000/")->origin()).error(), first.error());
}

}  // namespace
}  // namespace rorer_edazuri::testkit

namespace rorer_edazuri::testkit {
namespace {

TEST(PeerCheck, AnotherUsersClientIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a client of another user";
  ProxyFixture fixture;
  std::uint16_t port = fixture.public_port();
  auto theirs = exchange_as_user(kOtherUser, port, "GET http://pub.test/ HTTP/1.1\r\n\r\n", std::chrono::seconds(20));
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(theirs->closed);
  EXPECT_EQ(theirs->received, "");
  // This user's own request on the same listener is answered.
  EXPECT_EQ(fixture.exchange("GET /origin-form HTTP/1.1\r\n\r\n"),
            kBadRequest);
}

}  // namespace
}  // namespace rorer_edazuri::testkit
