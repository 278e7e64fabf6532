// The desktop's proxy settings: GNOME's through GSettings on a key file and a schema folder of the
// test's own, KDE's kioslaverc as a table of texts, and which desktop is which.

#include <gtest/gtest.h>

#include "platform/desktop_proxy_settings.h"
#include "support/gnome_proxy_store.h"
#include "support/temp_home.h"

namespace rorer_edazuri::platform {

// Failures show the settings, not their bytes.
void PrintTo(const DesktopProxy& proxy, std::ostream* out) {
  *out << proxy.host << ":" << proxy.port << (proxy.username ? " as " + *proxy.username : "")
       << (proxy.usable ? "" : " (unusable)");
}
// GoogleTest finds this by the namespace of its argument, so it has to stay outside the unnamed
// namespace below. The optional proxies go through PrintToString, which in turn uses the PrintTo
// for a single proxy.
void PrintTo(const DesktopProxySettings& settings, std::ostream* out) {
  *out << "mode " << static_cast<int>(settings.mode) << " http " << ::testing::PrintToString(settings.http) << " https "
       << ::testing::PrintToString(settings.https) << " socks " << ::testing::PrintToString(settings.socks) << " ignore "
       << ::testing::PrintToString(settings.ignore_hosts) << " url '" << settings.autoconfig_url << "'";
}

namespace {

using Mode = DesktopProxySettings::Mode;

// The usable flag is left at its default here, while unusable() passes false for it. Both leave
// the user name and password unset.
DesktopProxy proxy(std::string host, std::uint16_t port) { return DesktopProxy{std::move(host), port, {}, {}}; }
// A proxy named with a port, or a host, that no connection can use.
DesktopProxy unusable(std::string host) { return DesktopProxy{std::move(host), 0, {}, {}, false}; }

// A proxy passed as nullopt is one the desktop does not name, which is different from one that is
// named but unusable. The script URL keeps its default, so a reader that fills it in manual mode
// fails the comparison.
DesktopProxySettings manual(std::optional<DesktopProxy> http, std::optional<DesktopProxy> https,
                            std::optional<DesktopProxy> socks, std::vector<std::string> ignore = {}) {
  DesktopProxySettings settings;
  settings.mode = Mode::manual;
  settings.http = std::move(http);
  settings.https = std::move(https);
  settings.socks = std::move(socks);
  settings.ignore_hosts = std::move(ignore);
  return settings;
}

// An empty URL stands for automatic mode without a script address, the form the tests below expect
// for detection.
DesktopProxySettings automatic(std::string url) {
  DesktopProxySettings settings;
  settings.mode = Mode::automatic;
  settings.autoconfig_url = std::move(url);
  return settings;
}

// The store is built from the path of dir_, so dir_ must be declared first. It is then also
// destroyed last, after the store that uses its folder.
class GnomeSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so where the store cannot work the tests
    // are reported as skipped with its reason, not as failed.
    if (!store_.unusable().empty()) GTEST_SKIP() << store_.unusable();
  }
  testkit::TempDir dir_;
  testkit::GnomeProxyStore store_{dir_.path()};
};

TEST_F(GnomeSettings, ModesProxiesAndCredentialsAsTheDesktopKeepsThem) {
  // One reader serves the whole test. Every write below is followed by a read through it, which
  // shows that it does not hold on to earlier values.
  auto reader = gnome_proxy_settings(store_.options());
  // Nothing written: the schema's defaults, no proxy.
  EXPECT_EQ(reader->read(), DesktopProxySettings{});

  // The password holds a semicolon and an equals sign, both of which mean something in a key file,
  // and must come through whole. The IPv6 host is written without brackets and is expected back
  // that way.
  store_.write(
      "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.intra.example', '10.0.0.0/8']\n"
      "use-same-proxy=false\n"
      "[system/proxy/http]\nhost='proxy.example'\nport=3128\nuse-authentication=true\n"
      "authentication-user='ann'\nauthentication-password='p;w=d'\n"
      "[system/proxy/https]\nhost='2001:db8::5'\nport=3129\n"
      "[system/proxy/socks]\nhost='socks.example'\nport=0\n");
  auto expected = manual(DesktopProxy{"proxy.example", 3128, "ann", "p;w=d"}, proxy("2001:db8::5", 3129),
                         unusable("socks.example"), {"localhost", "*.intra.example", "10.0.0.0/8"});
  // A proxy with a host and port 0 is named, and cannot be used; the next read sees the file as it
  // is now.
  EXPECT_EQ(reader->read(), expected);

  // Credentials count only with authentication switched on and a user name.
  store_.write(
      "[system/proxy]\nmode='manual'\n"
      "[system/proxy/http]\nhost='proxy.example'\nport=8080\nuse-authentication=false\nauthentication-user='ann'\n"
      "[system/proxy/https]\nhost=''\nport=443\n"
      "[system/proxy/socks]\nhost='socks.example'\nport=1080\n");
  // The user name is dropped because authentication is off. An empty host names no proxy, even
  // with port 443 beside it, so https is nullopt and not unusable. This text leaves out
  // ignore-hosts, so the list is the schema's default again and not the one written earlier.
  EXPECT_EQ(reader->read(), manual(proxy("proxy.example", 8080), std::nullopt, proxy("socks.example", 1080),
                                   {"localhost", "127.0.0.0/8", "::1"}));

  store_.write("[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.example/proxy.pac'\n");
  EXPECT_EQ(reader->read(), automatic("http://wpad.example/proxy.pac"));
  store_.write("[system/proxy]\nmode='auto'\n[system/proxy/http]\nhost='ignored.example'\nport=1\n");
  // Without a URL the mode is still automatic, and the http host in the file must not appear in
  // the result, since it belongs to manual mode.
  EXPECT_EQ(reader->read(), automatic(""));
  // A value the schema does not allow counts as the default.
  store_.write("[system/proxy]\nmode='sometimes'\n");
  EXPECT_EQ(reader->read(), DesktopProxySettings{});
}

// The answer is nullopt, not default settings: default settings would say that the desktop wants
// no proxy, while nullopt says that it has nothing to tell. A folder without a schema and a folder
// that does not exist give the same answer.
TEST_F(GnomeSettings, NoSchemaMeansNoSettings) {
  testkit::TempDir empty;
  EXPECT_EQ(gnome_proxy_settings({empty.path(), store_.keyfile()})->read(), std::nullopt);
  EXPECT_EQ(gnome_proxy_settings({empty.path() / "missing", store_.keyfile()})->read(), std::nullopt);
}

TEST(KdeSettings, KioslavercTexts) {
  struct Case {
    std::string what;
    std::string text;
    // Unset when the text has no proxy group at all. A group that switches the proxy off, or
    // leaves it to the environment, gives default settings instead.
    std::optional<DesktopProxySettings> settings;
  };
  const Case cases[] = {
      {"no proxy group", "[General]\nProxyType=1\n", std::nullopt},
      {"no proxy", "[Proxy Settings]\nProxyType=0\nhttpProxy=http://proxy.example 3128\n", DesktopProxySettings{}},
      {"manual, as the settings module writes it",
       "[Proxy Settings]\nNoProxyFor=localhost,127.0.0.1, .intra.example\nProxy Config Script=\nProxyType=1\n"
       "ReversedException=false\nftpProxy=http://ftp.example 21\nhttpProxy=http://proxy.example 3128\n"
       "httpsProxy=http://secure.example 3129\nsocksProxy=socks://socks.example 1080\n",
       manual(proxy("proxy.example", 3128), proxy("secure.example", 3129), proxy("socks.example", 1080),
              {"localhost", "127.0.0.1", ".intra.example"})},
      {"colon ports, bracketed and bare IPv6, no port, empty values",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example:8080/\nhttpsProxy=[2001:db8::5]:3129\n"
       "socksProxy=socks://::1\nNoProxyFor=\n",
       manual(proxy("proxy.example", 8080), proxy("[2001:db8::5]", 3129), proxy("::1", 1080))},
      {"a host with a port that is none names a proxy that cannot be used",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example 99999\nhttpsProxy=http://s.example:x\n"
       "socksProxy=socks://127.0.0.1 -1\n",
       manual(unusable("proxy.example"), unusable("s.example"), unusable("127.0.0.1"))},
      {"a host holding an escaped line break cannot be used; an empty value names nothing",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy\\n.example 3128\nhttpsProxy=http://127.0.0.1 31x8\n"
       "socksProxy=\n",
       manual(DesktopProxy{"proxy\n.example", 3128, {}, {}, false}, unusable("127.0.0.1"), std::nullopt)},
      {"an IPv6 address whose bracket does not close, or with junk before its port, cannot be used",
       "[Proxy Settings]\nProxyType=1\nhttpProxy=http://[::1\nhttpsProxy=http://[::1]x3128\nsocksProxy=socks://[::1\n",
       manual(unusable("[::1"), unusable("[::1]x3128"), unusable("[::1"))},
      {"a bracketed IPv6 address written as a URL", "[Proxy Settings]\nProxyType=1\nhttpProxy=http://[::1]/\n",
       manual(proxy("[::1]", 80), std::nullopt, std::nullopt)},
      {"reversed exceptions: every host uses the proxy",
       "[Proxy Settings]\nProxyType=1\nReversedException=true\nNoProxyFor=only.example\n"
       "httpProxy=http://proxy.example 3128\n",
       manual(proxy("proxy.example", 3128), std::nullopt, std::nullopt)},
      {"a script URL, with escapes, comments, other groups and a later line winning",
       "# user settings\n[Proxy Settings]\nProxyType=1\n[Other]\nProxyType=0\n[Proxy Settings][$i]\n"
       "Proxy Config Script = http://wpad.example/a\\sb.pac\nProxyType=2\n",
       automatic("http://wpad.example/a b.pac")},
      {"detection", "[Proxy Settings]\nProxyType=3\nProxy Config Script=http://unused.example/\n", automatic("")},
      {"an empty script URL is detection too", "[Proxy Settings]\nProxyType=2\n", automatic("")},
      {"the environment's own mode leaves it to the environment",
       "[Proxy Settings]\nProxyType=4\nhttpProxy=HTTP_PROXY\n", DesktopProxySettings{}},
  };
  // In the script row, ProxyType=0 under Other is passed over, and the group header ending in [$i]
  // continues the proxy group, so its ProxyType=2 replaces the earlier 1. The escape \s in the URL
  // becomes a space.
  for (const auto& c : cases) EXPECT_EQ(parse_kioslaverc(c.text), c.settings) << c.what;
}

TEST(KdeSettings, TheFileIsReadAtEveryRead) {
  testkit::TempDir dir;
  // The reader is made before the file exists, so creating it must neither fail nor settle the
  // answer.
  auto reader = kde_proxy_settings(dir.path() / "kioslaverc");
  // A missing file counts like a text without the proxy group: nothing is known, which is not the
  // same as no proxy.
  EXPECT_EQ(reader->read(), std::nullopt);
  testkit::write_file(dir.path() / "kioslaverc", "[Proxy Settings]\nProxyType=3\n");
  EXPECT_EQ(reader->read(), automatic(""));
  testkit::write_file(dir.path() / "kioslaverc", "[Proxy Settings]\nProxyType=0\n");
  EXPECT_EQ(reader->read(), DesktopProxySettings{});
}

TEST(DesktopNames, KdeIsNamedAmongOthers) {
  // The value is a list separated by colons, and a whole item has to match, in either case:
  // ubuntu:KDE counts, KDEish does not.
  for (const auto& [value, kde] : std::vector<std::pair<std::string, bool>>{
           {"KDE", true}, {"kde", true}, {"ubuntu:KDE", true}, {"GNOME", false}, {"", false}, {"KDEish", false},
           {"X-Cinnamon", false}}) {
    EXPECT_EQ(names_kde(value), kde) << value;
  }
}

}  // namespace
}  // namespace rorer_edazuri::platform
