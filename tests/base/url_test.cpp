// What the tables do not show: the parts the shell reads (components, origins, default ports),
// the round trip of every accepted table input, and the lenient URI reading.

#include <gtest/gtest.h>

#include "base/url.h"
#include "base/url_tables.h"

namespace rorer_edazuri::base {
namespace {

TEST(Url, PartsOfAParsedUrl) {
  auto url = Url::parse("HTTPS://User:P%40ss@Example.COM:8443/a/../b/./c?q=1#frag");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "P%40ss");
  ASSERT_TRUE(url->host());
  EXPECT_EQ(url->host()->kind(), UrlHost::Kind::Domain);
  EXPECT_EQ(url->host()->name(), "example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->pathname(), "/b/c");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->href(), "https://User:P%40ss@example.com:8443/b/c?q=1#frag");
  EXPECT_EQ(url->serialize(true), "https://User:P%40ss@example.com:8443/b/c?q=1");

  auto default_port = Url::parse("http://example.com:80/");
  EXPECT_EQ(default_port->port(), std::nullopt);
  EXPECT_EQ(default_port->port_or_default(), 80);
  EXPECT_EQ(Url::parse("ftp://h/")->port_or_default(), 21);
  EXPECT_EQ(Url::parse("file:///x")->port_or_default(), std::nullopt);
  EXPECT_EQ(Url::parse("mailto:a@b")->host(), std::nullopt);
  EXPECT_TRUE(Url::parse("mailto:a@b")->has_opaque_path());
  EXPECT_EQ(Url::parse("file:///x")->host()->kind(), UrlHost::Kind::Empty);
  EXPECT_EQ(Url::parse("http://0x7f.1/")->host()->ip(), IpAddress::v4(127, 0, 0, 1));
  EXPECT_EQ(Url::parse("http://[::ffff:127.0.0.1]/")->hostname(), "[::ffff:7f00:1]");
  // An empty query differs from none.
  EXPECT_EQ(Url::parse("http://h/?")->query(), "");
  EXPECT_EQ(Url::parse("http://h/?")->search(), "");
  EXPECT_EQ(Url::parse("http://h/")->query(), std::nullopt);
}

TEST(Url, FailuresNameTheInput) {
  for (const char* bad : {"", "not a url", "http://", "http://exa mple.com/", "http://[::1/", "http://h:65536/",
                          "https://999.1.1.1/", "//relative-without-base"}) {
    auto url = Url::parse(bad);
    ASSERT_FALSE(url) << bad;
    EXPECT_NE(url.error().find(std::string("\"") + bad + "\""), std::string::npos) << url.error();
  }
  EXPECT_FALSE(Url::parse("x", "not a base"));
  EXPECT_EQ(Url::parse("../c?d", "http://h/a/b")->href(), "http://h/c?d");
}

TEST(Url, OriginsAndTheirEquality) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com:443/x", "https://example.com"},
      {"https://example.com:8443/x?y#z", "https://example.com:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"ws://h:80/", "ws://h"},
      {"blob:https://example.com:8443/uuid", "https://example.com:8443"},
      {"blob:ftp://h/uuid", "null"},
      {"file:///etc/hosts", "null"},
      {"data:text/plain,x", "null"},
      {"about:blank", "null"},
  };
  for (const auto& [input, origin] : cases) EXPECT_EQ(Url::parse(input)->origin().serialize(), origin) << input;

  const auto origin = [](const char* text) { return Url::parse(text)->origin(); };
  EXPECT_EQ(origin("http://localhost:5173/a"), origin("http://LOCALHOST:5173/b?c"));
  EXPECT_NE(origin("http://localhost:5173/"), origin("http://localhost:5174/"));
  EXPECT_NE(origin("http://localhost:5173/"), origin("https://localhost:5173/"));
  EXPECT_NE(origin("http://localhost:5173/"), origin("http://127.0.0.1:5173/"));
  EXPECT_NE(origin("file:///a"), origin("file:///a"));  // opaque origins equal nothing
  EXPECT_EQ(origin("https://h/").effective_port(), 443);
  EXPECT_EQ(origin("http://h:81/").effective_port(), 81);
}

// Serialising and parsing again gives the same URL, for every input of the tables that parses.
TEST(Url, RoundTripOfEveryAcceptedTableInput) {
  auto cases = url_tables::url_table_cases();
  const auto idna = url_tables::idna_table_cases();
  cases.insert(cases.end(), idna.begin(), idna.end());
  int accepted = 0;
  for (const auto& c : cases) {
    auto url = c.base ? Url::parse(c.input, *c.base) : Url::parse(c.input);
    if (!url) continue;
    ++accepted;
    const std::string text = url->href();
    auto again = Url::parse(text);
    ASSERT_TRUE(again) << c.input << " -> " << text;
    EXPECT_EQ(*again, *url) << c.input << " -> " << text << " -> " << again->href();
    EXPECT_EQ(again->href(), text);
    // What the serialiser writes, the lenient URI reader takes, with the same host and port.
    auto uri = parse_uri(text);
    ASSERT_TRUE(uri) << text;
    EXPECT_EQ(uri->has_authority, url->host().has_value()) << text;
    if (url->host()) {
      EXPECT_EQ(uri->host, url->hostname()) << text;
      EXPECT_EQ(uri->port, url->port()) << text;
    }
  }
  EXPECT_GT(accepted, 500);
}

// Readings where Node's URL departs from the URL rules; the differential test lets exactly these
// kinds through, so the rules' own answers are pinned here.
TEST(Url, ReadingsWhereNodeDeparts) {
  EXPECT_EQ(Url::parse("foo://host/..")->href(), "foo://host/");  // ".." leaves an empty segment
  EXPECT_EQ(Url::parse("foo:/.%2e?q")->href(), "foo:/?q");
  EXPECT_FALSE(Url::parse("x?#", "data:text/plain,x"));  // nothing to resolve against
  EXPECT_EQ(Url::parse("#f", "data:text/plain,x")->href(), "data:text/plain,x#f");
  EXPECT_EQ(Url::parse("file:///a:b/..")->href(), "file:///");  // "a:b" is no drive letter
  EXPECT_EQ(Url::parse("file:///a:/..")->href(), "file:///a:/");  // "a:" is one, and stays
}

TEST(Uri, LenientGenericSyntax) {
  auto uri = parse_uri("socks5://us%40er:p@ss@[2001:db8::5]:3128/p?q#f");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "socks5");
  EXPECT_EQ(uri->userinfo, "us%40er:p@ss");  // up to the last "@"
  EXPECT_EQ(uri->host, "[2001:db8::5]");
  EXPECT_EQ(uri->port, 3128);
  EXPECT_EQ(uri->path, "/p");
  EXPECT_EQ(uri->query, "q");
  EXPECT_EQ(uri->fragment, "f");

  for (const char* good : {"http://proxy:8080", "http://proxy", "http://proxy:", "x+y.z-1://h", "foo://{odd}\"host`/",
                           "http://h/a b", "http://h/?|^`#[]"}) {
    EXPECT_TRUE(is_uri_with_authority(good)) << good;
  }
  for (const char* bad : {"proxy:8080/", "http:/h", "mailto:a@b", "http://", "http://user@", "1http://h",
                          "http://h:99999", "http://h:8o", "http://[::1", "http://a b/", "http://h/\x01",
                          "http://h\xC3\xA9/", "://h"}) {
    EXPECT_FALSE(is_uri_with_authority(bad)) << bad;
  }
  EXPECT_TRUE(parse_uri("mailto:a@b"));
  EXPECT_FALSE(parse_uri("mailto:a@b")->has_authority);
}

}  // namespace
}  // namespace rorer_edazuri::base
