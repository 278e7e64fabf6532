// The upstream handshakes byte for byte, against proxies scripted to answer each case: HTTP
// CONNECT answers (early bytes, other 2xx, refusals, empty, silence), the SOCKS5 method, reply
// and bound-address matrix with user name and password, and SOCKS4 with its SOCKS4a form.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/browser_net/proxy/proxy_head.h"
#include "app/browser_net/proxy/proxy_limits.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "browser_net/proxy/scripted_upstreams.h"
#include "support/capture_log.h"

namespace rorer_edazuri::testkit {
namespace {

using namespace std::chrono_literals;
using browser_proxy::ProxyRuleSet;
using browser_proxy::SystemProxyConfig;


// A proxy at a documentation address that the dialer takes to the scripted peer, configured as
// the proxy for every scheme.
struct ScriptedProxy {
  ScriptedProxy(ProxyFixture& fixture, const std::string& setting_scheme, ScriptedPeer::Script script,
                const std::string& user_part = "")
      : peer(std::move(script)) {
    fixture.route(ip("192.0.2.210"), peer.port());
    fixture.answer_name("pub.test", {ip("93.184.216.34")});
    SystemProxyConfig settings;
    settings.rule_sets.push_back(ProxyRuleSet({setting_scheme + "://" + user_part + "192.0.2.210:1080", "", "", ""}));
    fixture.use_settings(settings);
  }
  ScriptedPeer peer;
};

// A CONNECT whose tunnel stays open: what the browser has read once `expected` arrived.
std::string open_tunnel(ProxyFixture& fixture, const std::string& target, const std::string& expected) {
  TcpClient client(fixture.public_port());
  client.send("CONNECT " + target + " HTTP/1.1\r\n\r\n");
  return client.read_until(expected, 10s);
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(HttpConnect, AnswersOfTheProxy) {
  struct Case {
    std::string answer;  // what the proxy writes after reading the CONNECT
    std::string browser_gets;
    std::string record;  // a log record the case must leave, if any
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nVia: p\r\n\r\nEARLY-BYTES", kEstablished + "EARLY-BYTES", ""},
      {"HTTP/1.0 204 No Content\r\n\r\n", kEstablished, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", kBadGateway, "system proxy answered 407 for pub.test:443"},
      {"\r\n\r\n", kBadGateway, "system proxy answered  for pub.test:443"},
      {"HTTP/1.1 200 OK\r\nno end of head", kBadGateway, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    CapturedLog log;
    ProxyFixture fixture;
    ScriptedProxy proxy(fixture, "http", [&c](ScriptedPeer::Connection& conn) {
      conn.read_head();
      conn.write(c.answer);
      conn.shut_down_sending();
      conn.read_to_end();
    });
    TcpClient client(fixture.public_port());
    client.send("CONNECT pub.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_until(c.browser_gets, 10s), c.browser_gets);
    EXPECT_EQ(proxy.peer.received(), "CONNECT pub.test:443 HTTP/1.1\r\nHost: pub.test:443\r\n\r\n");
    if (!c.record.empty()) {
      EXPECT_TRUE(log.contains(log::Level::Info, c.record)) << c.record;
    }
  }
}

TEST(HttpConnect, TheTargetAuthorityKeepsItsBrackets) {
  ProxyFixture fixture;
  ScriptedProxy proxy(fixture, "http", recording_http_proxy(), "user:pw@");
  EXPECT_EQ(fixture.exchange("CONNECT [2606:4700::1111]:443 HTTP/1.1\r\n\r\n"), kEstablished);
  EXPECT_EQ(proxy.peer.received(),
            "CONNECT [2606:4700::1111]:443 HTTP/1.1\r\nHost: [2606:4700::1111]:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n");
}

TEST(HttpConnect, ASilentProxyFailsAtTheAttemptLimit) {
  base::ScopedTimeLimit short_attempt(browser_proxy::kUpstreamAttemptLimit, 300ms);
  ProxyFixture fixture;
  ScriptedProxy proxy(fixture, "http", [](ScriptedPeer::Connection& conn) { conn.read_to_end(); });
  EXPECT_EQ(fixture.exchange("CONNECT pub.test:443 HTTP/1.1\r\n\r\n"), kBadGateway);
}

TEST(HttpConnect, ANameTheLocalResolverCannotAnswerStillGoesToTheProxy) {
  ProxyFixture fixture;
  ScriptedProxy proxy(fixture, "http", recording_http_proxy());
  EXPECT_EQ(fixture.exchange("CONNECT only-the-proxy-knows.test:443 HTTP/1.1\r\n\r\n"), kEstablished);
}

// A SOCKS5 proxy scripted by its replies: the method it chooses, the authentication status (when
// asked), the reply head and the bound address that follows it, then a tunnel that says "TUNNEL".
ScriptedPeer::Script socks5_script(std::string method_reply, std::string auth_reply, std::string reply) {
  return [=](ScriptedPeer::Connection& conn) {
    std::string greeting = conn.read_exact(2);
    if (greeting.size() < 2) return;
    conn.read_exact(static_cast<unsigned char>(greeting[1]));
    conn.write(method_reply);
    if (method_reply == bytes({5, 2})) {
      std::string version_and_user = conn.read_exact(2);
      if (version_and_user.size() < 2) return;
      conn.read_exact(static_cast<unsigned char>(version_and_user[1]));
      std::string password_length = conn.read_exact(1);
      if (password_length.empty()) return;
      conn.read_exact(static_cast<unsigned char>(password_length[0]));
      conn.write(auth_reply);
    }
    if (read_socks5_target(conn).empty()) return;
    conn.write(reply + "TUNNEL");
    conn.read_to_end();
  };
}

TEST(Socks5, MethodReplyAndBoundAddressMatrix) {
  const std::string granted_v4 = bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});
  struct Case {
    std::string name;
    std::string user_part;
    std::string method_reply;
    std::string auth_reply;
    std::string reply;
    bool connects;
    std::string record = "";
  } cases[] = {
      {"no authentication", "", bytes({5, 0}), "", granted_v4, true},
      {"credentials offered, none asked", "u:p@", bytes({5, 0}), "", granted_v4, true},
      {"user name and password", "u:p@", bytes({5, 2}), bytes({1, 0}), granted_v4, true},
      {"password refused", "u:p@", bytes({5, 2}), bytes({1, 1}), granted_v4, false},
      {"password asked without credentials", "", bytes({5, 2}), bytes({1, 0}), granted_v4, false},
      {"no acceptable method", "", bytes({5, 0xff}), "", granted_v4, false},
      {"wrong version", "", bytes({4, 0}), "", granted_v4, false},
      {"bound IPv6 address", "", bytes({5, 0}), "", bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({1, 187}), true},
      {"bound name of length 0", "", bytes({5, 0}), "", bytes({5, 0, 0, 3, 0, 0, 80}), true},
      {"bound name", "", bytes({5, 0}), "", bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 80}), true},
      {"unknown address type", "", bytes({5, 0}), "", bytes({5, 0, 0, 9, 0, 0}), false},
      {"connection refused", "", bytes({5, 0}), "", bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), false,
       "SOCKS proxy answered 5 for pub.test:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    ProxyFixture fixture;
    ScriptedProxy proxy(fixture, "socks5h", socks5_script(c.method_reply, c.auth_reply, c.reply), c.user_part);
    TcpClient client(fixture.public_port());
    client.send("CONNECT pub.test:443 HTTP/1.1\r\n\r\n");
    // The tunnel starts exactly after the reply: its first bytes reach the browser whole.
    std::string expected = c.connects ? kEstablished + "TUNNEL" : kBadGateway;
    EXPECT_EQ(client.read_until(expected, 10s), expected);
    if (!c.record.empty()) {
      EXPECT_TRUE(log.contains(log::Level::Info, c.record));
    }
    std::string greeting = c.user_part.empty() ? bytes({5, 1, 0}) : bytes({5, 2, 0, 2});
    EXPECT_TRUE(proxy.peer.received().starts_with(greeting));
  }
}

TEST(Socks5, RequestsAreExactAndLimitsHoldBeforeAnythingIsSent) {
  {
    ProxyFixture fixture;
    ScriptedProxy proxy(fixture, "socks5", socks5_script(bytes({5, 2}), bytes({1, 0}), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})),
                        "us%3Aer:p%40ss@");
    EXPECT_EQ(open_tunnel(fixture, "pub.test:443", kEstablished + "TUNNEL"), kEstablished + "TUNNEL");
    EXPECT_EQ(proxy.peer.received(), bytes({5, 2, 0, 2}) + bytes({1, 5}) + "us:er" + bytes({4}) + "p@ss" +
                                         bytes({5, 1, 0, 3, 8}) + "pub.test" + bytes({1, 187}));
  }
  {
    // A user name over 255 bytes: the greeting and the method reply, then nothing more.
    ProxyFixture fixture;
    ScriptedProxy proxy(fixture, "socks5", socks5_script(bytes({5, 2}), bytes({1, 0}), ""),
                        std::string(256, 'u') + ":p@");
    EXPECT_EQ(fixture.exchange("CONNECT pub.test:443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_EQ(proxy.peer.received(), bytes({5, 2, 0, 2}));
  }
  {
    // A target name over 255 bytes is not sent.
    ProxyFixture fixture;
    ScriptedProxy proxy(fixture, "socks5", socks5_script(bytes({5, 0}), "", bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})));
    std::string long_name;
    for (int i = 0; i < 4; ++i) long_name += std::string(63, 'a' + i) + ".";
    long_name += "test";  // 260 bytes
    EXPECT_EQ(fixture.exchange("CONNECT " + long_name + ":443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_EQ(proxy.peer.received(), bytes({5, 1, 0}));
  }
}

ScriptedPeer::Script socks4_script(int code) {
  return [code](ScriptedPeer::Connection& conn) {
    std::string head = conn.read_exact(8);
    if (head.size() < 8) return;
    conn.read_exact(1);  // the empty user id's end
    if (head.substr(4, 3) == std::string(3, '\0')) {  // the SOCKS4a form: the name follows
      while (conn.read_exact(1) != std::string(1, '\0')) {
      }
    }
    conn.write(bytes({0, code, 0, 0, 0, 0, 0, 0}) + "TUNNEL");
    conn.read_to_end();
  };
}

TEST(Socks4, NamesGoInTheSocks4aFormAndRefusalsAreRecorded) {
  {
    ProxyFixture fixture;
    ScriptedProxy proxy(fixture, "socks4a", socks4_script(0x5a));
    EXPECT_EQ(open_tunnel(fixture, "example.com:443", kEstablished + "TUNNEL"), kEstablished + "TUNNEL");
    EXPECT_EQ(proxy.peer.received(), bytes({4, 1, 1, 187, 0, 0, 0, 1, 0}) + "example.com" + bytes({0}));
  }
  {
    CapturedLog log;
    ProxyFixture fixture;
    ScriptedProxy proxy(fixture, "socks4", socks4_script(0x5b));
    EXPECT_EQ(fixture.exchange("CONNECT 93.184.216.34:443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_EQ(proxy.peer.received(), bytes({4, 1, 1, 187, 93, 184, 216, 34, 0}));
    EXPECT_TRUE(log.contains(log::Level::Info, "SOCKS4 proxy answered 91 for 93.184.216.34:443"));
  }
  {
    // SOCKS4 cannot carry an IPv6 target: nothing is written.
    ProxyFixture fixture;
    ScriptedProxy proxy(fixture, "socks4", socks4_script(0x5a));
    EXPECT_EQ(fixture.exchange("CONNECT [2606:4700::1111]:443 HTTP/1.1\r\n\r\n"), kBadGateway);
    EXPECT_EQ(proxy.peer.received(), "");
  }
}

// The answer to a name that did not resolve here, on its way to a proxy on this machine.
std::string unresolved_answer(const std::string& name) {
  return browser_proxy::local_answer(
      browser_proxy::kBadGateway,
      "The name " + name + " could not be resolved on this computer, and the shell does not send a name it could not "
      "check to a proxy running on this computer. Check the address and this computer's network settings, then try again.");
}

// A proxy on this machine would resolve a name again, where it may answer a loopback address the
// proxy's own lookup never saw: it is handed the address the name was judged by, and a name the
// proxy's own lookup could not judge is not handed to it at all. A proxy elsewhere keeps the
// name, and so does a name the proxy's own lookup cannot answer.
TEST(ProxyOnThisMachine, IsHandedTheJudgedAddressInPlaceOfTheName) {
  const std::string socks5_granted = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::string what;
    std::string scheme;
    std::string proxy_host;  // 127.0.0.1 is dialled as it is; 192.0.2.210 stands for another machine
    std::string request;
    std::string proxy_receives;
    std::string browser_gets;
  } cases[] = {
      {"CONNECT through HTTP here", "http", "127.0.0.1", "CONNECT pub.test:443 HTTP/1.1\r\n\r\n",
       "CONNECT 93.184.216.34:443 HTTP/1.1\r\nHost: pub.test:443\r\n\r\n", kEstablished},
      {"CONNECT through HTTP elsewhere", "http", "192.0.2.210", "CONNECT pub.test:443 HTTP/1.1\r\n\r\n",
       "CONNECT pub.test:443 HTTP/1.1\r\nHost: pub.test:443\r\n\r\n", kEstablished},
      {"CONNECT of an IPv6 answer here", "http", "127.0.0.1", "CONNECT v6.test:443 HTTP/1.1\r\n\r\n",
       "CONNECT [2606:4700::1111]:443 HTTP/1.1\r\nHost: v6.test:443\r\n\r\n", kEstablished},
      {"a name only a proxy here would know", "http", "127.0.0.1", "CONNECT only-the-proxy-knows.test:443 HTTP/1.1\r\n\r\n",
       "", unresolved_answer("only-the-proxy-knows.test")},
      {"a name with no addresses, here", "socks5h", "127.0.0.1", "CONNECT empty.test:443 HTTP/1.1\r\n\r\n", "",
       unresolved_answer("empty.test")},
      {"a name only the proxy elsewhere knows", "http", "192.0.2.210",
       "CONNECT only-the-proxy-knows.test:443 HTTP/1.1\r\n\r\n",
       "CONNECT only-the-proxy-knows.test:443 HTTP/1.1\r\nHost: only-the-proxy-knows.test:443\r\n\r\n", kEstablished},
      {"GET through HTTP here", "http", "127.0.0.1", "GET http://pub.test:8080/p?q HTTP/1.1\r\nHost: pub.test:8080\r\n\r\n",
       "GET http://93.184.216.34:8080/p?q HTTP/1.1\r\nHost: pub.test:8080\r\nConnection: close\r\n\r\n", ""},
      {"GET through HTTP elsewhere", "http", "192.0.2.210", "GET http://pub.test/p HTTP/1.1\r\nHost: pub.test\r\n\r\n",
       "GET http://pub.test/p HTTP/1.1\r\nHost: pub.test\r\nConnection: close\r\n\r\n", ""},
      {"SOCKS5 here", "socks5h", "127.0.0.1", "CONNECT pub.test:443 HTTP/1.1\r\n\r\n",
       bytes({5, 1, 0, 5, 1, 0, 1, 93, 184, 216, 34, 1, 187}), kEstablished + "TUNNEL"},
      {"SOCKS5 elsewhere", "socks5h", "192.0.2.210", "CONNECT pub.test:443 HTTP/1.1\r\n\r\n",
       bytes({5, 1, 0, 5, 1, 0, 3, 8}) + "pub.test" + bytes({1, 187}), kEstablished + "TUNNEL"},
      {"SOCKS4 here", "socks4a", "127.0.0.1", "CONNECT pub.test:443 HTTP/1.1\r\n\r\n",
       bytes({4, 1, 1, 187, 93, 184, 216, 34, 0}), kEstablished + "TUNNEL"},
      {"SOCKS4 here, with no IPv4 address to carry", "socks4a", "127.0.0.1", "CONNECT v6.test:443 HTTP/1.1\r\n\r\n", "",
       kBadGateway},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyFixture fixture;
    fixture.answer_name("pub.test", {ip("93.184.216.34")});
    fixture.answer_name("v6.test", {ip("2606:4700::1111")});
    fixture.answer_name("empty.test", {});
    ScriptedPeer peer([&c, &socks5_granted](ScriptedPeer::Connection& conn) {
      if (c.scheme == "http") return recording_http_proxy()(conn);
      if (c.scheme == "socks4a") return socks4_script(0x5a)(conn);
      socks5_script(bytes({5, 0}), "", socks5_granted)(conn);
    });
    std::uint16_t port = 1080;
    if (c.proxy_host == "127.0.0.1") {
      fixture.pass_through(ip("127.0.0.1"));
      port = peer.port();
    } else {
      fixture.route(ip(c.proxy_host), peer.port());
    }
    SystemProxyConfig settings;
    settings.rule_sets.push_back(
        ProxyRuleSet({fmt::format("{}://{}:{}", c.scheme, c.proxy_host, port), "", "", ""}));
    fixture.use_settings(settings);
    TcpClient client(fixture.public_port());
    client.send(c.request);
    if (c.browser_gets.empty()) {
      EXPECT_TRUE(client.read_to_end(10s).ends_with("via-proxy"));
    } else {
      EXPECT_EQ(client.read_until(c.browser_gets, 10s), c.browser_gets);
    }
    EXPECT_EQ(peer.received(), c.proxy_receives);
  }
}

}  // namespace
}  // namespace rorer_edazuri::testkit
