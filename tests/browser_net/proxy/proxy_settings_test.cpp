// The user's proxy settings as the reader gathers them from the desktop and the environment: which
// proxy the Internet settings and the environment give an http and an https URL, when the
// automatic configuration is asked, how GNOME's and KDE's settings map onto the Internet
// settings, and the desktop read anew for every connection.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "app/browser_net/proxy/proxy_settings_reader.h"
#include "support/gnome_proxy_store.h"
#include "support/temp_home.h"

namespace rorer_edazuri::browser_proxy {
namespace {

using platform::DesktopProxy;
using platform::DesktopProxySettings;
using Environment = std::map<std::string, std::string>;

EnvironmentReader environment(Environment env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

SystemProxyConfig config(const std::optional<InternetSettings>& settings, Environment env = {}) {
  return proxy_config_from(settings, ProxyEnvironment(environment(std::move(env))));
}

// What the one rule set names for a URL of `scheme` and `host`: "scheme://host:port" or "none".
std::string proxy(const SystemProxyConfig& config, std::string_view scheme, std::string_view host = "site.example") {
  EXPECT_EQ(config.rule_sets.size(), 1u);
  auto server = config.rule_sets.front().proxy_for(scheme, host);
  if (!server) return "none";
  std::string credentials = server->username ? *server->username + ":" + server->password.value_or("") + "@" : "";
  return fmt::format("{}://{}{}:{}", server->scheme, credentials, server->host,
                     server->port ? std::to_string(*server->port) : "-");
}

InternetSettings fixed(std::string server, std::string override_list = {}) {
  return InternetSettings{true, std::move(server), std::move(override_list), std::nullopt, false};
}

TEST(InternetSettingsRules, SettingsAndEnvironmentTables) {
  struct Case {
    std::string what;
    std::optional<InternetSettings> settings;
    Environment env;
    std::string http;
    std::string https;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, {}, "none", "none"},
      {"one proxy for every scheme", fixed("proxy.example:3128"), {}, "http://proxy.example:3128",
       "http://proxy.example:3128"},
      {"per-scheme entries", fixed(" http = a.example:1 ; https=b.example:2;socks=c.example:3"), {}, "http://a.example:1",
       "http://b.example:2"},
      {"https without its entry takes ALL_PROXY", fixed("http=a.example:1"), {{"ALL_PROXY", "all.example:9"}},
       "http://a.example:1", "http://all.example:9"},
      {"keys ignore case but not length", fixed("HTTP=a.example:1"), {}, "http://a.example:1", "none"},
      {"an https key never serves http", fixed("https=b.example:2"), {}, "none", "http://b.example:2"},
      {"the environment comes before the entries", fixed("http=a.example:1;https=b.example:2"),
       {{"HTTP_PROXY", "socks5://env.example:5"}}, "socks5://env.example:5", "http://b.example:2"},
      {"empty HTTP_PROXY gives way to http_proxy beside per-scheme entries", fixed("http=a.example:1"),
       {{"HTTP_PROXY", ""}, {"http_proxy", "lower.example:8"}}, "http://lower.example:8", "none"},
      {"empty HTTP_PROXY holds in the standard rules, which then take ProxyServer", fixed("reg.example:3"),
       {{"HTTP_PROXY", ""}, {"http_proxy", "lower.example:8"}}, "http://reg.example:3", "http://reg.example:3"},
      {"empty HTTP_PROXY with proxying off names nothing", InternetSettings{false, "reg.example:3", "", std::nullopt, false},
       {{"HTTP_PROXY", ""}, {"http_proxy", "lower.example:8"}}, "none", "none"},
      {"HTTP_PROXY that is not Unicode counts as unset", std::nullopt,
       {{"HTTP_PROXY", "\xff\xfe"}, {"http_proxy", "lower.example:8"}}, "http://lower.example:8", "none"},
      {"HTTPS_PROXY with proxying off", InternetSettings{}, {{"HTTPS_PROXY", "socks5h://127.0.0.1:1080"}}, "none",
       "socks5h://127.0.0.1:1080"},
      {"REQUEST_METHOD turns the standard rules off", InternetSettings{},
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "env.example:1"}}, "none", "none"},
      {"REQUEST_METHOD leaves per-scheme entries and the environment in force", fixed("https=b.example:2"),
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "env.example:1"}}, "http://env.example:1", "http://b.example:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = config(c.settings, c.env);
    EXPECT_EQ(proxy(result, "http"), c.http);
    EXPECT_EQ(proxy(result, "https"), c.https);
    EXPECT_FALSE(result.automatic);
  }
}

TEST(InternetSettingsRules, OverridesAndNoProxyExcludeHosts) {
  EXPECT_EQ(no_proxy_from_override(" *.intra.example ;<local>"), "intra.example,<local>");
  // A removal that brings another "*." together removes that one too.
  EXPECT_EQ(no_proxy_from_override("**..a.example"), "a.example");
  EXPECT_EQ(no_proxy_from_override("**.."), "");
  EXPECT_EQ(proxy_server_entry("ftp=f:1; Http =h:2;http=second:3", "http"), "h:2");
  EXPECT_EQ(proxy_server_entry("https=s:1", "http"), "");

  auto settings = fixed("http=a.example:1", "*.intra.example;<local>");
  auto result = config(settings);
  for (const auto& [host, excluded] : std::vector<std::pair<std::string, bool>>{
           {"intra.example", true}, {"deep.sub.intra.example", true}, {"intra.example.com", false},
           {"myintra.example", false}, {"localhost", false}, {"printer", false}}) {
    EXPECT_EQ(proxy(result, "http", host) == "none", excluded) << host;
  }
  // NO_PROXY replaces the override; addresses match by block, the asterisk matches names only.
  result = config(settings, {{"NO_PROXY", "10.0.0.0/8"}});
  EXPECT_EQ(proxy(result, "http", "intra.example"), "http://a.example:1");
  EXPECT_EQ(proxy(result, "http", "10.1.2.3"), "none");
  EXPECT_EQ(proxy(result, "http", "ten.example"), "http://a.example:1");
  result = config(settings, {{"NO_PROXY", "*"}});
  EXPECT_EQ(proxy(result, "http", "any.example"), "none");
  EXPECT_EQ(proxy(result, "http", "10.1.2.3"), "http://a.example:1");
}

TEST(InternetSettingsRules, AutomaticConfigurationAndItsPrecedence) {
  auto result = config(InternetSettings{false, "", "", std::nullopt, true},
                       {{"HTTPS_PROXY", "https-proxy.example:3"}, {"NO_PROXY", "skip.example"}});
  ASSERT_TRUE(result.automatic);
  EXPECT_TRUE(result.automatic->auto_detect);
  EXPECT_FALSE(result.automatic->auto_config_url);
  // https: the environment names a proxy, so the rule set decides (NO_PROXY included).
  EXPECT_FALSE(result.consults_automatic("https", "site.example"));
  EXPECT_EQ(proxy(result, "https", "site.example"), "http://https-proxy.example:3");
  EXPECT_FALSE(result.consults_automatic("https", "skip.example"));
  EXPECT_EQ(proxy(result, "https", "skip.example"), "none");
  // http: hosts in NO_PROXY go by the rule set, the others ask the automatic configuration.
  EXPECT_FALSE(result.consults_automatic("http", "skip.example"));
  EXPECT_TRUE(result.consults_automatic("http", "site.example"));
  EXPECT_TRUE(result.consults_automatic("http", "10.1.2.3"));
  EXPECT_FALSE(result.consults_automatic("ftp", "site.example"));

  // A script URL alone, even an empty one, asks for the automatic configuration.
  result = config(InternetSettings{false, "", "", "", false});
  ASSERT_TRUE(result.automatic);
  EXPECT_EQ(result.automatic->auto_config_url, "");
  EXPECT_FALSE(result.automatic->auto_detect);
  EXPECT_FALSE(config(InternetSettings{}).automatic);
}

TEST(DesktopSettings, MapOntoTheInternetSettings) {
  auto manual = [](std::optional<DesktopProxy> http, std::optional<DesktopProxy> https, std::optional<DesktopProxy> socks,
                   std::vector<std::string> ignore = {}) {
    DesktopProxySettings settings;
    settings.mode = DesktopProxySettings::Mode::manual;
    settings.http = std::move(http);
    settings.https = std::move(https);
    settings.socks = std::move(socks);
    settings.ignore_hosts = std::move(ignore);
    return settings;
  };
  auto at = [](std::string host, std::uint16_t port) { return DesktopProxy{std::move(host), port, {}, {}}; };
  DesktopProxySettings automatic;
  automatic.mode = DesktopProxySettings::Mode::automatic;
  DesktopProxySettings script = automatic;
  script.autoconfig_url = "http://wpad.example/proxy.pac";
  struct Case {
    std::string what;
    DesktopProxySettings desktop;
    InternetSettings settings;
  };
  const Case cases[] = {
      {"no proxy", DesktopProxySettings{}, InternetSettings{}},
      {"manual without any proxy", manual(std::nullopt, std::nullopt, std::nullopt, {"localhost"}), InternetSettings{}},
      {"http only: https URLs use it too", manual(at("proxy.example", 3128), std::nullopt, std::nullopt, {"localhost", "*.intra.example"}),
       fixed("http=http://proxy.example:3128;https=http://proxy.example:3128", "localhost;*.intra.example")},
      {"each kind its own; the https proxy is spoken to in plain HTTP",
       manual(at("a.example", 1), at("b.example", 2), at("c.example", 3)),
       fixed("http=http://a.example:1;https=http://b.example:2")},
      {"SOCKS alone serves both", manual(std::nullopt, std::nullopt, at("c.example", 1080)),
       fixed("http=socks5://c.example:1080;https=socks5://c.example:1080")},
      {"https only", manual(std::nullopt, at("b.example", 2), std::nullopt), fixed("https=http://b.example:2")},
      {"credentials are encoded, IPv6 bracketed, odd hosts kept unusable",
       manual(DesktopProxy{"[2001:db8::5]", 3128, "ann@corp", "p;w=d:x"}, at(" 2001:db8::6 ", 3129), at("bad;host=x", 1)),
       fixed("http=http://ann%40corp:p%3Bw%3Dd%3Ax@[2001:db8::5]:3128;https=http://[2001:db8::6]:3129")},
      {"detection", automatic, InternetSettings{false, "", "", std::nullopt, true}},
      {"a script URL", script, InternetSettings{false, "", "", "http://wpad.example/proxy.pac", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(internet_settings_from_desktop(c.desktop), c.settings) << c.what;

  // What a proxy URL made from an odd host names is still a proxy, never none.
  auto result = config(internet_settings_from_desktop(manual(at("bad;host=x", 1), std::nullopt, std::nullopt)));
  EXPECT_EQ(proxy(result, "http"), "http://bad%3Bhost%3Dx:1");
  EXPECT_EQ(proxy(result, "https"), "http://bad%3Bhost%3Dx:1");
  // Credentials reach the rule set decoded.
  result = config(internet_settings_from_desktop(manual(DesktopProxy{"p.example", 3128, "ann@corp", "p;w=d:x"}, std::nullopt,
                                                        std::nullopt)));
  EXPECT_EQ(proxy(result, "https"), "http://ann@corp:p;w=d:x@p.example:3128");
}

// Desktop readers of the test's own, through the reader the connections use.
class DesktopReading : public ::testing::Test {
 protected:
  ProxySettingsReader reader(std::shared_ptr<platform::DesktopProxySettingsReader> desktop, Environment env = {}) {
    return ProxySettingsReader({std::move(desktop), environment(std::move(env))});
  }
  testkit::TempHome home_;
};

TEST_F(DesktopReading, GnomeSettingsApplyToTheNextConnection) {
  testkit::GnomeProxyStore store(home_.home() / "gnome");
  if (!store.unusable().empty()) GTEST_SKIP() << store.unusable();
  // The application's managed reader, with GNOME's reader in its place as a test puts it there.
  auto state = std::make_shared<DesktopProxySettingsState>(nullptr);
  state->replace(platform::gnome_proxy_settings(store.options()));
  auto settings = reader(state, {{"NO_PROXY", "skip.example"}});
  EXPECT_EQ(proxy(settings.read(), "http"), "none");

  store.write("[system/proxy]\nmode='manual'\nignore-hosts=['*.intra.example']\n"
              "[system/proxy/http]\nhost='squid.example'\nport=3128\n");
  auto now = settings.read();
  EXPECT_EQ(proxy(now, "http"), "http://squid.example:3128");
  EXPECT_EQ(proxy(now, "https"), "http://squid.example:3128");
  EXPECT_EQ(proxy(now, "http", "skip.example"), "none") << "NO_PROXY comes before the ignored hosts";
  EXPECT_EQ(proxy(now, "http", "a.intra.example"), "http://squid.example:3128");

  store.write("[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad.example/proxy.pac'\n");
  now = settings.read();
  ASSERT_TRUE(now.automatic);
  EXPECT_EQ(now.automatic->auto_config_url, "http://wpad.example/proxy.pac");
  EXPECT_TRUE(now.consults_automatic("http", "site.example"));
  EXPECT_EQ(proxy(now, "http"), "none");

  store.write("[system/proxy]\nmode='auto'\n");
  now = settings.read();
  ASSERT_TRUE(now.automatic);
  EXPECT_TRUE(now.automatic->auto_detect);
  EXPECT_FALSE(now.automatic->auto_config_url);

  store.write("[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='squid.example'\nport=3128\n");
  now = settings.read();
  EXPECT_EQ(proxy(now, "http"), "none");
  EXPECT_FALSE(now.automatic);
}

TEST_F(DesktopReading, KdeSettingsAndTheEnvironmentBesideThem) {
  const auto file = home_.config_dir() / "kioslaverc";
  auto settings = reader(platform::kde_proxy_settings(file), {{"HTTP_PROXY", "env.example:1"}});
  testkit::write_file(file, "[Proxy Settings]\nProxyType=1\nhttpProxy=http://kde.example 3128\n"
                            "socksProxy=socks://socks.example 1080\nNoProxyFor=.intra.example\n");
  auto now = settings.read();
  // The environment's http proxy comes first; https URLs take the desktop's http proxy.
  EXPECT_EQ(proxy(now, "http"), "http://env.example:1");
  EXPECT_EQ(proxy(now, "https"), "http://kde.example:3128");
  EXPECT_EQ(proxy(now, "https", "a.intra.example"), "none");
  testkit::write_file(file, "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad.example/proxy.pac\n");
  now = settings.read();
  ASSERT_TRUE(now.automatic);
  EXPECT_EQ(now.automatic->auto_config_url, "http://wpad.example/proxy.pac");
  // No file: the environment alone.
  std::filesystem::remove(file);
  now = settings.read();
  EXPECT_EQ(proxy(now, "https"), "none");
  EXPECT_EQ(proxy(now, "http"), "http://env.example:1");
}

// What was built from the settings serves the connections until the settings change: the
// desktop's, or any proxy variable of the environment.
TEST_F(DesktopReading, TheBuiltSettingsFollowEveryChange) {
  struct Desktop final : platform::DesktopProxySettingsReader {
    std::mutex mutex;
    DesktopProxySettings settings;
    std::optional<DesktopProxySettings> read() override {
      std::lock_guard lock(mutex);
      return settings;
    }
  };
  auto desktop = std::make_shared<Desktop>();
  desktop->settings.mode = DesktopProxySettings::Mode::manual;
  desktop->settings.http = DesktopProxy{"squid.example", 3128};
  desktop->settings.ignore_hosts = {"*.intra.example"};
  auto env = std::make_shared<Environment>();
  ProxySettingsReader settings({desktop, [env](const std::string& name) -> std::optional<std::string> {
                                  auto it = env->find(name);
                                  return it == env->end() ? std::nullopt : std::optional<std::string>(it->second);
                                }});
  EXPECT_EQ(proxy(settings.read(), "http"), "http://squid.example:3128");
  EXPECT_EQ(proxy(settings.read(), "http", "a.intra.example"), "none");
  (*env)["http_proxy"] = "env.example:1";
  EXPECT_EQ(proxy(settings.read(), "http"), "http://env.example:1");
  (*env)["NO_PROXY"] = "site.example";
  EXPECT_EQ(proxy(settings.read(), "http"), "none");
  env->clear();
  EXPECT_EQ(proxy(settings.read(), "http"), "http://squid.example:3128");
  {
    std::lock_guard lock(desktop->mutex);
    desktop->settings.ignore_hosts = {"*.intra.example", "site.example"};
  }
  EXPECT_EQ(proxy(settings.read(), "http"), "none");
  EXPECT_EQ(proxy(settings.read(), "http", "other.example"), "http://squid.example:3128");
}

}  // namespace
}  // namespace rorer_edazuri::browser_proxy
