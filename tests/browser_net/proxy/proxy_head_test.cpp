// The request head, its framing, the proxy settings, the handshake bytes and which upstream
// addresses are this machine's: the pure pieces of the browser proxy, by tables.

#include <gtest/gtest.h>

#include "app/browser_net/proxy/address_screening.h"
#include "app/browser_net/proxy/body_framing.h"
#include "app/browser_net/proxy/proxy_handshake.h"
#include "app/browser_net/proxy/proxy_head.h"
#include "app/browser_net/proxy/proxy_route.h"
#include "app/browser_net/proxy/proxy_settings.h"
#include "base/text.h"
#include "base/url_host.h"
#include "support/capture_log.h"

namespace rorer_edazuri::browser_proxy {
namespace {

struct HeadCase {
  std::string head;
  bool parses;
  std::string host = "";
  std::uint16_t port = 0;
  bool connect = false;
};

TEST(ProxyHead, RequestLinesAndTargets) {
  const HeadCase cases[] = {
      {"connect example.com:443 HTTP/1.1\r\n\r\n", true, "example.com", 443, true},
      {"CONNECT example.com HTTP/1.1\r\n\r\n", true, "example.com", 80, true},
      {"CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, "[::1]", 8443, true},
      {"CONNECT B\xC3\xBC" "cher.Example:443 HTTP/1.1\r\n\r\n", true, "xn--bcher-kva.example", 443, true},
      {"CONNECT 0x7f.1:443 HTTP/1.1\r\n\r\n", true, "127.0.0.1", 443, true},
      {"  \tCONNECT example.com:443   HTTP/1.1 extra\r\n\r\n", true, "example.com", 443, true},
      {"CONNECT example.com:443\r\n\r\n", false},
      {"CONNECT [fe80::1%25eth0]:443 HTTP/1.1\r\n\r\n", false},
      {"GET http://Example.COM:8080/a?b HTTP/1.1\r\n\r\n", true, "example.com", 8080, false},
      {"GET ws://example.com/chat HTTP/1.1\r\n\r\n", true, "example.com", 80, false},
      {"GET http://example.com/\r\n\r\n", false},
      {"GET /path HTTP/1.1\r\nHost: example.com\r\n\r\n", false},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", false},
      {"GET wss://example.com/ HTTP/1.1\r\n\r\n", false},
      {"GET ftp://example.com/ HTTP/1.1\r\n\r\n", false},
      {"GET http://127.0.0.1%00.x/ HTTP/1.1\r\n\r\n", false},
      {"\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto head = parse_request_head(c.head);
    ASSERT_EQ(head.has_value(), c.parses);
    if (!head) continue;
    EXPECT_EQ(head->host, c.host);
    EXPECT_EQ(head->port, c.port);
    EXPECT_EQ(head->is_connect(), c.connect);
    EXPECT_FALSE(head->plain_tunnel);
  }
}

TEST(ProxyHead, PlainRequestKeepsEndToEndHeadersExactly) {
  auto head = parse_request_head(
      "get ws://example.com/chat?x=1 HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
      "connection: Upgrade\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic eDp5\r\nUPGRADE: websocket\r\n"
      "X-Odd:no-space\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(*head->method, "get");
  EXPECT_EQ(head->version, "HTTP/1.1");
  EXPECT_EQ(head->url->href(), "http://example.com/chat?x=1");
  EXPECT_TRUE(head->upgrade);
  EXPECT_EQ(head->headers, "Host: example.com\r\nUPGRADE: websocket\r\nX-Odd:no-space\r\n");
}

// What a head that HTTP/1.1 frowns on comes to: refused with 400 (nothing), or passed on with
// the one Host line the target names and every other kept line as it came.
TEST(ProxyHead, HeadsPeersReadDifferentlyAreRefusedOrMadeOne) {
  struct Case {
    std::string what;
    std::string head;
    std::optional<std::string> headers;  // nothing: refused
  };
  const Case cases[] = {
      {"white space before a colon", "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding : chunked\r\n\r\n",
       std::nullopt},
      {"a tab before a colon", "GET http://a.example/ HTTP/1.1\r\nContent-Length\t: 5\r\n\r\n", std::nullopt},
      {"a folded line with a colon", "GET http://a.example/ HTTP/1.1\r\nX-A: 1\r\n X-B: 2\r\n\r\n", std::nullopt},
      {"an empty name", "GET http://a.example/ HTTP/1.1\r\n: 1\r\n\r\n", std::nullopt},
      {"a second Host", "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nX: 1\r\nhost: inside.example\r\n\r\n",
       "Host: a.example\r\nX: 1\r\n"},
      {"a Host that names another", "GET http://a.example:8080/x HTTP/1.1\r\nHOST: inside.example\r\n\r\n",
       "Host: a.example:8080\r\n"},
      {"no Host", "GET http://[2001:db8::1]/ HTTP/1.0\r\nAccept: */*\r\n\r\n", "Host: [2001:db8::1]\r\nAccept: */*\r\n"},
      {"a Latin-1 byte in a value", "GET http://a.example/ HTTP/1.1\r\nCookie: city=Z\xfcrich\r\n\r\n",
       "Host: a.example\r\nCookie: city=Z\xfcrich\r\n"},
      {"a Latin-1 byte in a name", "GET http://a.example/ HTTP/1.1\r\nX-\xfc: 1\r\n\r\n", std::nullopt},
      {"a Latin-1 byte in the target", "GET http://a.example/\xfc HTTP/1.1\r\n\r\n", std::nullopt},
      {"HTTP/1.0", "GET http://a.example/ HTTP/1.0\r\n\r\n", "Host: a.example\r\n"},
      {"HTTP/1.2", "GET http://a.example/ HTTP/1.2\r\n\r\n", std::nullopt},
      {"HTTP/1.9", "GET http://a.example/ HTTP/1.9\r\n\r\n", std::nullopt},
      {"HTTP/2.0", "GET http://a.example/ HTTP/2.0\r\n\r\n", std::nullopt},
      {"a DEL in a value", "GET http://a.example/ HTTP/1.1\r\nX-A: 1\x7f" "2\r\n\r\n", std::nullopt},
      {"a vertical tab in a value", "GET http://a.example/ HTTP/1.1\r\nX-A: 1\x0b" "2\r\n\r\n", std::nullopt},
      {"a tab in a value", "GET http://a.example/ HTTP/1.1\r\nX-A: 1\t2\r\n\r\n", "Host: a.example\r\nX-A: 1\t2\r\n"},
      {"a control character in the method", "G\x7f" "ET http://a.example/ HTTP/1.1\r\n\r\n", std::nullopt},
      {"CONNECT with a DEL in a value", "CONNECT a.example:443 HTTP/1.1\r\nX-A: \x7f\r\n\r\n", std::nullopt},
      {"HTTP/0.9", "GET http://a.example/ HTTP/0.9\r\n\r\n", std::nullopt},
      {"a lower-case version", "GET http://a.example/ http/1.1\r\n\r\n", std::nullopt},
      {"a version that is no version", "GET http://a.example/ junk\r\n\r\n", std::nullopt},
      {"CONNECT with junk for a version", "CONNECT a.example:443 junk\r\n\r\n", std::nullopt},
      {"CONNECT with HTTP/1.1x", "CONNECT a.example:443 HTTP/1.10\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto head = parse_request_head(c.head);
    ASSERT_EQ(head.has_value(), c.headers.has_value());
    if (head) {
      EXPECT_EQ(head->headers, *c.headers);
    }
  }
  auto connect = parse_request_head("CONNECT a.example:443 HTTP/1.0\r\nHost: other.example\r\n\r\n");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->host, "a.example");
}

TEST(ProxyHead, HeadersTheConnectionLineNamesStayAtThisHop) {
  auto head = parse_request_head(
      "GET http://example.com/ HTTP/1.1\r\nX-Hop: 1\r\nHost: example.com\r\nConnection: close, x-hop ,X-Other\r\n"
      "x-other: 2\r\nconnection: Upgrade\r\nUpgrade: websocket\r\nX-Hoppy: 3\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers, "Host: example.com\r\nUpgrade: websocket\r\nX-Hoppy: 3\r\n")
      << "every Connection line counts, wherever it stands; Upgrade goes on, declared anew";
  EXPECT_TRUE(head->upgrade);
}

TEST(ProxyHead, MalformedHeadLinesAreRefused) {
  const std::string good = "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n";
  const std::string cases[] = {
      good + "X-A: 1\rX-B: 2\r\n\r\n",                                      // a bare CR inside a line
      good + "X-A: 1\nX-B: 2\r\n\r\n",                                      // a bare LF inside a line
      good + "X-A: 1" + std::string(1, '\0') + "X-B: 2\r\n\r\n",          // a NUL
      good + "X-A: 1\r\r\n\r\n",                                            // a CR before the CR LF
      "GET http://example.com/ HTTP/1.1\nHost: example.com\r\n\r\n",       // the request line's end
      good + "no colon here\r\n\r\n",
      good + " folded continuation\r\n\r\n",
      "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\nX: 1\r\n\r\n",
      "CONNECT example.com:443 HTTP/1.1\r\nno colon\r\n\r\n",
  };
  for (const auto& head : cases) EXPECT_FALSE(parse_request_head(head)) << base::printable_line(head);
  EXPECT_TRUE(parse_request_head(good + "X-Empty:\r\n\r\n"));
}

TEST(ProxyHead, BufferFindsTheEndAndKeepsWhatFollows) {
  // One byte per read: complete exactly with the last byte of the terminator.
  HeadBuffer slow;
  std::string head = "CONNECT a.example:443 HTTP/1.1\r\n\r\n";
  for (std::size_t i = 0; i < head.size(); ++i) {
    slow.append(head.substr(i, 1));
    EXPECT_EQ(slow.state(), i + 1 == head.size() ? HeadBuffer::State::complete : HeadBuffer::State::need_more);
  }
  HeadBuffer with_rest;
  with_rest.append(head + "\x16\x03\x01");
  ASSERT_EQ(with_rest.state(), HeadBuffer::State::complete);
  auto raw = with_rest.take();
  EXPECT_EQ(raw.text, head);
  EXPECT_EQ(raw.rest, "\x16\x03\x01");

  HeadBuffer over;
  over.append(std::string(16385, 'a'));
  EXPECT_EQ(over.state(), HeadBuffer::State::too_large);
  HeadBuffer at_limit;
  at_limit.append(std::string(16384, 'a'));
  EXPECT_EQ(at_limit.state(), HeadBuffer::State::need_more);
  at_limit.append("\r\n\r\n");
  EXPECT_EQ(at_limit.state(), HeadBuffer::State::complete);
}

TEST(ProxyHead, LocalAnswersAreFixed) {
  EXPECT_EQ(local_answer(kForbidden), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

struct FramingCase {
  std::string headers;
  std::optional<std::string> body_then_more;  // nothing: framing refused
  std::size_t body_length = 0;
  std::string version = "HTTP/1.1";
};

TEST(BodyFraming, EndsTheFirstRequest) {
  const std::string chunked_body = "4;ext=1\r\nWiki\r\n5 ; a=\"b\"\r\npedia\r\n0\r\nTrailer: x\r\n\r\n";
  const FramingCase cases[] = {
      {"Host: a\r\n", "GET http://a/ HTTP/1.1\r\n\r\n", 0},
      {"Content-Length: 5\r\n", "hello" "GET /", 5},
      {"Content-Length: 5\r\n", "hello" "GET /", 5, "HTTP/1.0"},
      {"content-length: 5, 5\r\n", "helloX", 5},
      {"Transfer-Encoding: gzip, chunked\r\n", chunked_body + "NEXT", chunked_body.size()},
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\nNEXT", 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", std::nullopt},
      {"Content-Length: -1\r\n", std::nullopt},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Transfer-Encoding: gzip\r\n", std::nullopt},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"Transfer-Encoding: chunked, gzip, Chunked\r\n", std::nullopt},
      {"Transfer-Encoding: chunked\r\n", std::nullopt, 0, "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.headers);
    auto framing = BodyFraming::from_headers(c.version, c.headers);
    ASSERT_EQ(framing.has_value(), c.body_then_more.has_value());
    if (!framing) continue;
    // Fed whole or one byte at a time, the body ends at the same byte, and all of it goes on.
    auto whole = *framing;
    auto portion = whole.take(*c.body_then_more);
    EXPECT_EQ(portion.body, c.body_length);
    EXPECT_EQ(portion.ready, c.body_length);
    EXPECT_TRUE(whole.done());
    std::size_t taken = 0;
    std::string passed;
    for (char byte : *c.body_then_more) {
      auto part = framing->take(std::string_view(&byte, 1));
      taken += part.body;
      passed += part.held + std::string(part.ready, byte);
    }
    EXPECT_EQ(taken, c.body_length);
    EXPECT_EQ(passed, c.body_then_more->substr(0, c.body_length));
  }
}

// A chunked body's framing lines go on once they are whole and sound; a broken one ends the body
// with nothing of it passed on.
TEST(BodyFraming, FramingLinesGoOnOnlyWhenWholeAndSound) {
  enum class End { more, done, broken };
  struct Case {
    std::string what;
    std::string body;
    End end;
    std::string passed;  // what went upstream, fed one byte at a time
  };
  const std::string long_extension = "5;" + std::string(16384, 'e') + "\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {"junk after a chunk size", "5\r\nhello\r\n5x\r\nworld\r\n0\r\n\r\n", End::broken, "5\r\nhello"},
      {"junk at once", "5x\r\nhello\r\n0\r\n\r\n", End::broken, ""},
      {"white space without an extension", "5 x\r\nhello\r\n0\r\n\r\n", End::broken, ""},
      {"no size", "\r\nhello\r\n0\r\n\r\n", End::broken, ""},
      {"a bare LF after the size", "5\nhello\r\n0\r\n\r\n", End::broken, ""},
      {"a control character in an extension", "5;a=\x01\r\nhello\r\n0\r\n\r\n", End::broken, ""},
      {"data longer than its size", "5\r\nhelloXX\r\n0\r\n\r\n", End::broken, "5\r\nhello"},
      {"a DEL in a trailer", "5\r\nhello\r\n0\r\nX: a\x7f\r\n\r\n", End::broken, "5\r\nhello"},
      {"a broken end", "5\r\nhello\r\n0\r\n\rX", End::broken, "5\r\nhello"},
      {"an extension longer than a head", long_extension, End::broken, ""},
      {"a size past 64 bits", "10000000000000000\r\n", End::broken, ""},
      {"a chunk still arriving", "5\r\nhel", End::more, "5\r\nhel"},
      {"a size line still arriving", "5\r\nhello\r\n1f;x", End::more, "5\r\nhello"},
      {"a trailer still arriving", "5\r\nhello\r\n0\r\nX: 1\r\n", End::more, "5\r\nhello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto framing = BodyFraming::chunked();
    std::string passed;
    for (char byte : c.body) {
      auto part = framing.take(std::string_view(&byte, 1));
      EXPECT_TRUE(!framing.broken() || (part.held.empty() && part.ready == 0));
      passed += part.held + std::string(part.ready, byte);
      if (framing.over()) break;
    }
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(framing.broken(), c.end == End::broken);
    EXPECT_EQ(framing.done(), c.end == End::done);
    // Whole, the read that shows the fault passes nothing on.
    auto whole = BodyFraming::chunked();
    auto portion = whole.take(c.body);
    EXPECT_EQ(whole.broken(), c.end == End::broken);
    if (c.end == End::broken) {
      EXPECT_EQ(portion.ready, 0u);
      EXPECT_TRUE(portion.held.empty());
    }
  }
}

ProxyRuleSet rules(std::string all, std::string http, std::string https, std::string no_proxy, bool cgi = false) {
  return ProxyRuleSet(ProxyRuleSet::Inputs{std::move(all), std::move(http), std::move(https), std::move(no_proxy), cgi});
}

TEST(ProxySettings, RuleSetsNameProxiesByScheme) {
  auto set = rules("socks5h://127.0.0.1", "", "https://u:p@secure.example:8443", "");
  EXPECT_EQ(set.proxy_for("http", "a.example")->scheme, "socks5h");
  EXPECT_FALSE(set.proxy_for("http", "a.example")->port);
  EXPECT_EQ(set.proxy_for("https", "a.example")->host, "secure.example");
  EXPECT_FALSE(set.proxy_for("ws", "a.example"));

  auto plain = rules("", "proxy.example:3128", "ftp://x.example", "");
  EXPECT_EQ(plain.proxy_for("http", "a.example")->scheme, "http");
  EXPECT_EQ(plain.proxy_for("http", "a.example")->port, 3128);
  EXPECT_FALSE(plain.proxy_for("https", "a.example")) << "an unusable entry with no all-schemes proxy names none";
  EXPECT_FALSE(rules("p.example:1", "", "", "", true).proxy_for("http", "a.example"));
}

TEST(ProxySettings, NoProxyListExcludesNamesAndAddresses) {
  auto set = rules("p.example:1", "", "", " .intra.example, corp.example,10.0.0.0/8,[bad, ::1 ");
  struct Row {
    std::string host;
    bool excluded;
  } rows[] = {{"intra.example", true},   {"a.intra.example", true}, {"x.corp.example", true}, {"CORP.example", true},
              {"notcorp.example", false}, {"10.1.2.3", true},       {"11.1.2.3", false},      {"[::1]", true},
              {"ten.example", false}};
  for (const auto& row : rows) EXPECT_EQ(!set.proxy_for("http", row.host), row.excluded) << row.host;
  auto star = rules("p.example:1", "", "", "*");
  EXPECT_FALSE(star.proxy_for("http", "any.example"));
  EXPECT_TRUE(star.proxy_for("http", "10.1.2.3")) << "the asterisk excludes names, not addresses";
}

TEST(ProxyRoutes, ProxyUrlsBecomeRoutes) {
  testkit::CapturedLog log;
  auto head = *parse_request_head("CONNECT target.example:443 HTTP/1.1\r\n\r\n");
  auto route_of = [&](std::string value) {
    SystemProxyConfig config;
    config.rule_sets.push_back(rules(value, "", "", ""));
    return routes_from_rule_sets(config, head);
  };
  auto http = route_of("http://us%20er:p%40ss@proxy.example");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(std::get<HttpRoute>(http[0]).authority, "proxy.example:80");
  EXPECT_EQ(std::get<HttpRoute>(http[0]).authorization, "Basic dXMgZXI6cEBzcw==");  // "us er:p@ss"
  auto socks = route_of("socks5h://a:b@[2001:db8::1]");
  EXPECT_EQ(std::get<Socks5Route>(socks[0]).authority, "[2001:db8::1]:1080");
  EXPECT_EQ(std::get<Socks5Route>(socks[0]).credentials->password, "b");
  EXPECT_EQ(std::get<Socks4Route>(route_of("socks4a://s.example:9050")[0]).authority, "s.example:9050");
  EXPECT_TRUE(std::holds_alternative<DirectRoute>(route_of("")[0]));
  // An https proxy cannot be chained to: no route at all (the request fails), never direct.
  EXPECT_TRUE(route_of("https://secure.example").empty());
  EXPECT_TRUE(log.contains(log::Level::Info, "browser proxy can't chain to a Some(\"https\") proxy"));
}

TEST(ProxyRoutes, RouteUrlFollowsTheRequest) {
  auto connect = *parse_request_head("CONNECT [2001:db8::1]:80 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(route_url(connect), "https://[2001:db8::1]:80/");
  connect.plain_tunnel = true;
  EXPECT_EQ(route_url(connect), "http://[2001:db8::1]:80/");
  auto plain = *parse_request_head("GET http://a.example:80/x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(route_url(plain), "http://a.example/x");
}

base::UrlHost host_of(std::string_view text) { return *base::parse_url_host(text, true); }

TEST(ProxyHandshakes, MessagesAreExact) {
  EXPECT_EQ(http_connect_request("[2001:db8::1]:443", "[2001:db8::1]:443", std::string("Basic eDp5")),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
  EXPECT_EQ(http_answer_status("HTTP/1.0 204 No Content\r\n\r\n"), "204");
  EXPECT_EQ(http_answer_status("\r\n\r\n"), "");
  EXPECT_FALSE(http_status_opens_tunnel("407"));
  EXPECT_TRUE(http_status_opens_tunnel("299"));

  EXPECT_EQ(socks5::greeting(false), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(socks5::greeting(true), std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(*socks5::password_message({"ab", ""}), std::string("\x01\x02" "ab" "\x00", 5));
  EXPECT_FALSE(socks5::password_message({std::string(256, 'u'), "p"}));
  EXPECT_EQ(*socks5::connect_request(host_of("10.1.2.3"), 443), std::string("\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb", 10));
  auto v6 = *socks5::connect_request(host_of("[2001:db8::1]"), 80);
  EXPECT_EQ(v6.size(), 4u + 16 + 2);
  EXPECT_EQ(v6[3], '\x04');
  std::string name255(251, 'a');
  name255 += ".com";
  auto named = *socks5::connect_request(base::UrlHost::domain(name255), 443);
  EXPECT_EQ(static_cast<unsigned char>(named[4]), 255u);
  EXPECT_FALSE(socks5::connect_request(base::UrlHost::domain(name255 + "m"), 443));
  EXPECT_EQ(socks5::bound_address_size(0x03, 0), 2u);
  EXPECT_EQ(socks5::bound_address_size(0x01, 0), 6u);
  EXPECT_EQ(socks5::bound_address_size(0x04, 0), 18u);
  EXPECT_FALSE(socks5::bound_address_size(0x05, 0));

  EXPECT_EQ(*socks4::connect_request(host_of("example.com"), 443),
            std::string("\x04\x01\x01\xbb\x00\x00\x00\x01\x00" "example.com" "\x00", 21));
  EXPECT_EQ(*socks4::connect_request(host_of("93.184.216.34"), 80), std::string("\x04\x01\x00\x50\x5d\xb8\xd8\x22\x00", 9));
  EXPECT_FALSE(socks4::connect_request(host_of("[2001:db8::1]"), 443));
}

// An upstream is on this machine at a loopback or unspecified address, or at any address of the
// machine's interfaces, also in its IPv4-mapped form; a NAT64 form goes to a gateway elsewhere.
TEST(ProxyRoutes, UpstreamsOnThisMachine) {
  const std::vector<base::IpAddress> own = {*base::IpAddress::parse("10.0.0.5"), *base::IpAddress::parse("2001:db8::5")};
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},        {"127.3.2.1", true},   {"0.0.0.0", true},          {"::1", true},
      {"::", true},               {"::ffff:127.0.0.1", true}, {"10.0.0.5", true}, {"::ffff:10.0.0.5", true},
      {"2001:db8::5", true},      {"10.0.0.6", false},   {"64:ff9b::a00:5", false},  {"93.184.216.34", false},
      {"2001:db8::6", false},
  };
  const OwnAddressCheck check = [&](const base::IpAddress& ip) { return std::find(own.begin(), own.end(), ip) != own.end(); };
  for (const auto& [text, here] : cases) EXPECT_EQ(is_on_this_machine(*base::IpAddress::parse(text), check), here) << text;
}

}  // namespace
}  // namespace rorer_edazuri::browser_proxy
