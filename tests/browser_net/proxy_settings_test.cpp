// The user's proxy settings as the reader gathers them from the registry stand-in and the
// environment, in a temporary HOME: which proxy each source gives an http and an https URL, and
// when the automatic configuration is asked.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "app/browser_net/proxy_settings_reader.h"
#include "support/temp_home.h"

namespace rorer_edazuri::browser_proxy {
namespace {

using platform::RegistryValue;

using Values = std::vector<std::pair<std::string, RegistryValue>>;
using Environment = std::map<std::string, std::string>;

// Feeds a settings reader from a registry file in a temporary HOME and from a map that plays the
// environment, then checks the rule sets and the automatic configuration it returns. A test writes
// registry values with store, builds a reader with its environment, calls read and passes the
// result to proxy, which turns the answer for one URL into text that can be compared. The registry
// is looked at during read and not when the reader is built, so store has to run before read but
// may run after reader. The environment is fixed once a reader exists, so another environment
// needs another reader. The table tests run their rows in one HOME, which store clears between
// them.
class ProxySettingsReading : public ::testing::Test {
 protected:
  // Replaces the Internet Settings key with `values` (none: no key at all).
  void store(const Values& values) {
    auto registry = platform::open_file_registry(*platform::user_registry_folder());
    // Values left by an earlier row would otherwise mix with the new ones, as a table test keeps
    // one HOME for its rows. The first store of a test deletes a key that does not exist yet, so
    // that has to count as success too. With no values the loop below does nothing and the key
    // stays absent.
    ASSERT_TRUE(registry->delete_key(platform::RegistryHive::current_user, kInternetSettingsKey));
    for (const auto& [name, value] : values) {
      // A failed ASSERT leaves only this helper; the calling test is marked failed but goes on
      // with a half-written key.
      ASSERT_TRUE(registry->set_value(platform::RegistryHive::current_user, kInternetSettingsKey, name, value));
    }
  }

  ProxySettingsReader reader(Environment env) {
    // Only the environment is swapped out; the other sources stay as the application would get
    // them.
    auto sources = user_proxy_settings_sources();
    // The lambda owns the map, so the reader can outlive the argument. A missing name gives
    // nullopt and an empty value gives an empty string; the rows with an empty HTTP_PROXY depend
    // on that difference.
    sources.environment = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return ProxySettingsReader(std::move(sources));
  }

  // What the one rule set names for a URL of `scheme` and `host`: "scheme://host:port" or "none".
  static std::string proxy(const SystemProxyConfig& config, std::string_view scheme, std::string_view host = "site.example") {
    EXPECT_EQ(config.rule_sets.size(), 1u);
    auto server = config.rule_sets.front().proxy_for(scheme, host);
    if (!server) return "none";
    // A server without a port shows as "-", so a lost port fails the comparison instead of passing
    // for some number.
    return fmt::format("{}://{}:{}", server->scheme, server->host, server->port ? std::to_string(*server->port) : "-");
  }

  testkit::TempHome home_;
};

RegistryValue on() { return RegistryValue::dword(1); }

TEST_F(ProxySettingsReading, RegistryAndEnvironmentTables) {
  struct Case {
    std::string what;
    Values values;
    Environment env;
    // Written in the form proxy() returns, where "none" means that the rule set names no server
    // for the URL.
    std::string http;
    std::string https;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, "none", "none"},
      {"one proxy for every scheme",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("proxy.example:3128")}},
       {},
       "http://proxy.example:3128",
       "http://proxy.example:3128"},
      {"per-scheme entries",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string(" http = a.example:1 ; https=b.example:2;socks=c.example:3")}},
       {},
       "http://a.example:1",
       "http://b.example:2"},
      {"https without its entry takes ALL_PROXY",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("http=a.example:1")}},
       {{"ALL_PROXY", "all.example:9"}},
       "http://a.example:1",
       "http://all.example:9"},
      {"keys ignore case but not length",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("HTTP=a.example:1")}},
       {},
       "http://a.example:1",
       "none"},
      {"an https key never serves http",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("https=b.example:2")}},
       {},
       "none",
       "http://b.example:2"},
      {"the environment comes before the key's entries",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("http=a.example:1;https=b.example:2")}},
       {{"HTTP_PROXY", "socks5://env.example:5"}},
       "socks5://env.example:5",
       "http://b.example:2"},
      {"empty HTTP_PROXY gives way to http_proxy beside per-scheme entries",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("http=a.example:1")}},
       {{"HTTP_PROXY", ""}, {"http_proxy", "lower.example:8"}},
       "http://lower.example:8",
       "none"},
      {"empty HTTP_PROXY holds in the standard rules, which then take ProxyServer",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("reg.example:3")}},
       {{"HTTP_PROXY", ""}, {"http_proxy", "lower.example:8"}},
       "http://reg.example:3",
       "http://reg.example:3"},
      {"empty HTTP_PROXY with proxying off names nothing",
       {{"ProxyEnable", RegistryValue::dword(0)}, {"ProxyServer", RegistryValue::string("reg.example:3")}},
       {{"HTTP_PROXY", ""}, {"http_proxy", "lower.example:8"}},
       "none",
       "none"},
      {"HTTP_PROXY that is not Unicode counts as unset",
       {},
       {{"HTTP_PROXY", "\xff\xfe"}, {"http_proxy", "lower.example:8"}},
       "http://lower.example:8",
       "none"},
      {"HTTPS_PROXY with proxying off",
       {{"ProxyEnable", RegistryValue::dword(0)}},
       {{"HTTPS_PROXY", "socks5h://127.0.0.1:1080"}},
       "none",
       "socks5h://127.0.0.1:1080"},
      {"REQUEST_METHOD turns the standard rules off",
       {{"ProxyEnable", RegistryValue::dword(0)}},
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "env.example:1"}},
       "none",
       "none"},
      {"REQUEST_METHOD leaves per-scheme entries and the environment in force",
       {{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("https=b.example:2")}},
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "env.example:1"}},
       "http://env.example:1",
       "http://b.example:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.values);
    // The reader is built anew because each row brings its own environment.
    auto config = reader(c.env).read();
    EXPECT_EQ(proxy(config, "http"), c.http);
    EXPECT_EQ(proxy(config, "https"), c.https);
    // No row stores AutoDetect or AutoConfigURL, so proxy settings alone must not bring up the
    // automatic configuration.
    EXPECT_FALSE(config.automatic);
  }
}

TEST_F(ProxySettingsReading, EveryValueTypeOfTheSwitchAndTheServer) {
  struct Case {
    RegistryValue enable;
    RegistryValue server;
    bool proxied;
  };
  // One server for all schemes. The form of ProxyServer decides which switch types count: a
  // big-endian 1 leaves this one off, while a big-endian 7 turns on the per-scheme list further
  // down.
  const auto single = RegistryValue::string("reg.example:3128");
  // The 64-bit rows mark the range of the switch: 0xffffffff still fits 32 bits and turns the
  // proxy on, 1 << 32 is one step past it and does not, though it is not zero. The binary row
  // holds the bytes of a little-endian 1 and is still off, because the type decides and not the
  // bytes; its explicit length keeps the zero bytes in the string.
  const Case cases[] = {
      {RegistryValue::dword(1), single, true},
      {RegistryValue::dword(0), single, false},
      {RegistryValue::dword_big_endian(1), single, false},  // the standard rules know only the little-endian kind
      {RegistryValue::qword(1), single, true},
      {RegistryValue::qword(0xffffffffull), single, true},
      {RegistryValue::qword(1ull << 32), single, false},
      {RegistryValue::string("1"), single, false},
      {RegistryValue::binary(std::string("\x01\x00\x00\x00", 4)), single, false},
      {RegistryValue::dword(1), RegistryValue::expand_string("reg.example:3128"), true},
      {RegistryValue::dword(1), RegistryValue::multi_string({"reg.example:3128"}), true},
      {RegistryValue::dword(1), RegistryValue::dword(3128), false},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the trace identifies them by value types and the switch's number.
    SCOPED_TRACE(fmt::format("{} {} / {}", platform::registry_type_name(c.enable.type), c.enable.number,
                             platform::registry_type_name(c.server.type)));
    store({{"ProxyEnable", c.enable}, {"ProxyServer", c.server}});
    EXPECT_EQ(proxy(reader({}).read(), "http"), c.proxied ? "http://reg.example:3128" : "none");
  }
  // Per-scheme entries are taken under a switch of either 32-bit kind, and under no other.
  const auto per_scheme = RegistryValue::string("http=a.example:1");
  // The 7 shows that a value other than 1 turns the switch on as well.
  for (const auto& [enable, proxied] : {std::pair{RegistryValue::dword(1), true}, {RegistryValue::dword_big_endian(7), true},
                                        {RegistryValue::dword_big_endian(0), false}}) {
    store({{"ProxyEnable", enable}, {"ProxyServer", per_scheme}});
    EXPECT_EQ(proxy(reader({}).read(), "http"), proxied ? "http://a.example:1" : "none");
  }
}

TEST_F(ProxySettingsReading, OverridesAndNoProxyExcludeHosts) {
  // Semicolons become commas, blanks go, and the leading "*." is dropped, which leaves a domain
  // that covers itself and its subdomains. "<local>" is carried over as it stands, and the host
  // table below shows that it excludes neither localhost nor a bare name such as printer.
  EXPECT_EQ(no_proxy_from_override(" *.intra.example ;<local>"), "intra.example,<local>");
  // The key is matched after trimming and without regard to case, and the first match wins, so
  // "second:3" is not reached.
  EXPECT_EQ(proxy_server_entry("ftp=f:1; Http =h:2;http=second:3", "http"), "h:2");
  // The whole key has to match: "https" begins with "http" but does not serve it. Empty text means
  // there is no entry.
  EXPECT_EQ(proxy_server_entry("https=s:1", "http"), "");

  store({{"ProxyEnable", on()},
         {"ProxyServer", RegistryValue::string("http=a.example:1")},
         {"ProxyOverride", RegistryValue::string("*.intra.example;<local>")}});
  auto config = reader({}).read();
  // The match runs from the end of the name and stops at a dot: deep.sub.intra.example is
  // excluded, myintra.example is not, and neither is intra.example.com, where the domain is not at
  // the end.
  for (const auto& [host, excluded] : std::vector<std::pair<std::string, bool>>{
           {"intra.example", true}, {"deep.sub.intra.example", true}, {"intra.example.com", false},
           {"myintra.example", false}, {"localhost", false}, {"printer", false}}) {
    EXPECT_EQ(proxy(config, "http", host) == "none", excluded) << host;
  }
  // NO_PROXY replaces the override; addresses match by block, the asterisk matches names only.
  config = reader({{"NO_PROXY", "10.0.0.0/8"}}).read();
  // The override is still in the registry here, so a proxied intra.example proves that NO_PROXY
  // took its place instead of adding to it.
  EXPECT_EQ(proxy(config, "http", "intra.example"), "http://a.example:1");
  // A /8 block compares the first 8 bits only, so any address that begins with 10 is inside it.
  EXPECT_EQ(proxy(config, "http", "10.1.2.3"), "none");
  EXPECT_EQ(proxy(config, "http", "ten.example"), "http://a.example:1");
  config = reader({{"NO_PROXY", "*"}}).read();
  EXPECT_EQ(proxy(config, "http", "any.example"), "none");
  EXPECT_EQ(proxy(config, "http", "10.1.2.3"), "http://a.example:1");
}

TEST_F(ProxySettingsReading, AutomaticConfigurationAndItsPrecedence) {
  store({{"AutoDetect", on()}});
  // No HTTP_PROXY is given, so only https has a proxy of its own; the checks below rest on that
  // difference.
  auto config = reader({{"HTTPS_PROXY", "https-proxy.example:3"}, {"NO_PROXY", "skip.example"}}).read();
  ASSERT_TRUE(config.automatic);
  EXPECT_TRUE(config.automatic->auto_detect);
  EXPECT_FALSE(config.automatic->auto_config_url);
  // https: the environment names a proxy, so the rule set decides (NO_PROXY included).
  EXPECT_FALSE(config.consults_automatic("https", "site.example"));
  EXPECT_EQ(proxy(config, "https", "site.example"), "http://https-proxy.example:3");
  EXPECT_FALSE(config.consults_automatic("https", "skip.example"));
  EXPECT_EQ(proxy(config, "https", "skip.example"), "none");
  // http: hosts in NO_PROXY go by the rule set, the others ask the automatic configuration.
  EXPECT_FALSE(config.consults_automatic("http", "skip.example"));
  EXPECT_TRUE(config.consults_automatic("http", "site.example"));
  EXPECT_TRUE(config.consults_automatic("http", "10.1.2.3"));
  // Neither the environment nor the registry names a proxy for ftp, and still the automatic
  // configuration is not asked for it.
  EXPECT_FALSE(config.consults_automatic("ftp", "site.example"));

  // A script URL alone, even an empty one, asks for the automatic configuration; detection off
  // and no URL do not.
  store({{"AutoConfigURL", RegistryValue::string("")}, {"AutoDetect", RegistryValue::dword(0)}});
  config = reader({}).read();
  ASSERT_TRUE(config.automatic);
  // The URL is present but empty, which is not the same as the absent one checked above.
  EXPECT_EQ(config.automatic->auto_config_url, "");
  EXPECT_FALSE(config.automatic->auto_detect);
  // A script URL stored as a number does not count as a URL, and with detection off nothing is
  // left to ask for.
  store({{"AutoDetect", RegistryValue::dword(0)}, {"AutoConfigURL", RegistryValue::dword(1)}});
  EXPECT_FALSE(reader({}).read().automatic);
}

TEST_F(ProxySettingsReading, EveryConnectionSeesTheCurrentStore) {
  // Built before the first store on purpose: the same reader has to follow each later change to
  // the file.
  auto settings = reader({});
  store({{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("one.example:1")}});
  EXPECT_EQ(proxy(settings.read(), "http"), "http://one.example:1");
  EXPECT_EQ(proxy(settings.read(), "http"), "http://one.example:1");
  // A change of the same size, made at once, is seen by the next read.
  store({{"ProxyEnable", on()}, {"ProxyServer", RegistryValue::string("two.example:2")}});
  // "one.example:1" and "two.example:2" are equally long, so neither the file's size nor a coarse
  // time stamp would give the change away to a cache.
  EXPECT_EQ(proxy(settings.read(), "http"), "http://two.example:2");
  // So is the store's removal, and a damaged store counts as none.
  std::filesystem::remove(*platform::user_registry_folder() / platform::kRegistryFileName);
  EXPECT_EQ(proxy(settings.read(), "http"), "none");
  // The text is cut off after its opening brace; the read has to give an answer without a proxy
  // rather than fail.
  testkit::write_file(*platform::user_registry_folder() / platform::kRegistryFileName, "{ damaged");
  EXPECT_EQ(proxy(settings.read(), "http"), "none");
}

}  // namespace
}  // namespace rorer_edazuri::browser_proxy
