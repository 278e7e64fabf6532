// The costs of following the user's proxy configuration: reading the settings for a connection
// (GNOME's through GSettings on a key file opened anew for each read, and KDE's kioslaverc; a
// desktop whose exception list holds 200,000 hosts, read and matched), one
// call of a 200-line configuration script with the helper functions loaded, one whole resolution
// through the resolution service, and one request through the proxy with the automatic
// configuration on and off.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "app/browser_net/pac/pac_prelude.h"
#include "app/browser_net/pac/pac_resolution.h"
#include "app/browser_net/proxy/proxy_settings_reader.h"
#include "base/script_sandbox.h"
#include "browser_net/pac/pac_fixture.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "support/gnome_proxy_store.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

using namespace rorer_edazuri;
using namespace rorer_edazuri::browser_proxy;

EnvironmentReader bench_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name == "NO_PROXY") return "localhost,127.0.0.1";
    return std::nullopt;
  };
}

void BM_ReadSettingsFromGnome(benchmark::State& state) {
  testkit::TempDir dir;
  testkit::GnomeProxyStore store(dir.path());
  if (!store.unusable().empty()) {
    state.SkipWithError(store.unusable().c_str());
    return;
  }
  store.write(
      "[system/proxy]\nmode='manual'\nignore-hosts=['localhost', '*.corp.example', '*.intra.example', '10.0.0.0/8']\n"
      "[system/proxy/http]\nhost='proxy.corp.example'\nport=3128\n"
      "[system/proxy/https]\nhost='proxy.corp.example'\nport=3129\n");
  ProxySettingsReader reader({platform::gnome_proxy_settings(store.options()), bench_environment()});
  for (auto _ : state) {
    auto config = reader.read();
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ReadSettingsFromGnome);

void BM_ReadSettingsFromKde(benchmark::State& state) {
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "kioslaverc",
                      "[Proxy Settings]\nNoProxyFor=localhost,.corp.example,.intra.example,10.0.0.0/8\n"
                      "Proxy Config Script=\nProxyType=1\nReversedException=false\n"
                      "httpProxy=http://proxy.corp.example 3128\nhttpsProxy=http://proxy.corp.example 3129\n"
                      "socksProxy=\nftpProxy=\n");
  ProxySettingsReader reader({platform::kde_proxy_settings(dir.path() / "kioslaverc"), bench_environment()});
  for (auto _ : state) {
    auto config = reader.read();
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ReadSettingsFromKde);

// No proxy variable set: the desktop's exceptions apply.
EnvironmentReader empty_environment() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

// A desktop that hands over a fixed proxy with 200,000 hosts that bypass it, as a desktop store
// read in place would, so that what is measured is the proxy's own share.
class LongExceptionList final : public platform::DesktopProxySettingsReader {
 public:
  LongExceptionList() {
    settings_.mode = platform::DesktopProxySettings::Mode::manual;
    settings_.http = platform::DesktopProxy{"proxy.corp.example", 3128};
    for (int i = 0; i < 200000; ++i) settings_.ignore_hosts.push_back(fmt::format("*.host{}.example", i));
  }
  std::optional<platform::DesktopProxySettings> read() override { return settings_; }

 private:
  platform::DesktopProxySettings settings_;
};

// Reading the settings for a connection: what was built from the same settings is kept.
void BM_ReadSettingsWithLongExceptionList(benchmark::State& state) {
  ProxySettingsReader reader({std::make_shared<LongExceptionList>(), empty_environment()});
  for (auto _ : state) {
    auto config = reader.read();
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ReadSettingsWithLongExceptionList)->Unit(benchmark::kMillisecond);

// Building the settings from that list, as is done once after each change.
void BM_BuildSettingsWithLongExceptionList(benchmark::State& state) {
  const auto desktop = LongExceptionList().read();
  for (auto _ : state) {
    auto config = proxy_config_from(internet_settings_from_desktop(*desktop), ProxyEnvironment(empty_environment()));
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_BuildSettingsWithLongExceptionList)->Unit(benchmark::kMillisecond);

// Choosing a request's proxy against that list: a host it names and one it does not.
void BM_ProxyForHostWithLongExceptionList(benchmark::State& state) {
  ProxySettingsReader reader({std::make_shared<LongExceptionList>(), empty_environment()});
  const auto config = reader.read();
  const ProxyRuleSet& rules = config.rule_sets.front();
  for (auto _ : state) {
    auto listed = rules.proxy_for("http", "www.host199999.example");
    auto other = rules.proxy_for("http", "www.elsewhere.example");
    if (listed || !other) state.SkipWithError("the list was not followed");
    benchmark::DoNotOptimize(other);
  }
}
BENCHMARK(BM_ProxyForHostWithLongExceptionList);

// A configuration script of 200 lines in the shape such scripts take: many domain tests, some
// patterns and address blocks, then a default.
std::string two_hundred_lines() {
  std::string script = "function FindProxyForURL(url, host) {\n  host = host.toLowerCase();\n";
  for (int i = 0; i < 150; ++i) {
    script += fmt::format("  if (dnsDomainIs(host, '.site{}.example')) return 'PROXY proxy{}.corp.example:8080';\n", i, i % 7);
  }
  for (int i = 0; i < 40; ++i) {
    script += fmt::format("  if (shExpMatch(url, 'http://*.cdn{}.example/*')) return 'DIRECT';\n", i);
  }
  script += "  if (isPlainHostName(host)) return 'DIRECT';\n";
  script += "  if (localHostOrDomainIs(host, 'intranet.corp.example')) return 'DIRECT';\n";
  script += "  if (dnsDomainLevels(host) > 6) return 'DIRECT';\n";
  script += "  return 'PROXY proxy.corp.example:8080; SOCKS socks.corp.example:1080; DIRECT';\n}\n";
  return script;
}

void BM_PacScriptCall(benchmark::State& state) {
  base::ScriptSandbox sandbox(base::ScriptLimits{16 * 1024 * 1024, std::chrono::seconds(2)});
  if (!sandbox.evaluate(pac::pac_prelude()) || !sandbox.evaluate(two_hundred_lines())) {
    state.SkipWithError("the script did not load");
    return;
  }
  const std::vector<std::string> arguments = {"https://www.public.example/", "www.public.example"};
  for (auto _ : state) {
    auto answer = sandbox.call("FindProxyForURL", arguments);
    if (!answer) state.SkipWithError("the script failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PacScriptCall);

struct ServedScript {
  ServedScript()
      : server([](const testkit::SeenRequest&) { return testkit::LoopbackServer::answer(200, "OK", two_hundred_lines()); }) {}
  testkit::LoopbackServer server;
};

void BM_PacResolution(benchmark::State& state) {
  ServedScript served;
  pac::winhttp::PacResolution resolution(pac::service::ServiceSeams{
      testkit::lookups_on_threads([](const std::string&, std::uint16_t) -> base::Result<std::vector<base::IpAddress>> {
        return base::err("no names");
      }),
      [](const SocketAddress& target) { return std::optional<SocketAddress>(target); },
      {}});
  const std::optional<std::string> url = served.server.url("/proxy.pac");
  for (auto _ : state) {
    auto routes = testkit::resolve_and_wait(resolution, "https://www.public.example/", url, false);
    if (!routes) state.SkipWithError("no routes");
    benchmark::DoNotOptimize(routes);
  }
}
BENCHMARK(BM_PacResolution)->UseRealTime();

// One request through the proxy (c1: one client at a time), the configuration answering DIRECT.
void BM_RequestWithAutomaticConfiguration(benchmark::State& state) {
  const bool automatic = state.range(0) != 0;
  testkit::ProxyFixture fixture;
  testkit::ScriptedPeer origin([](testkit::ScriptedPeer::Connection& c) {
    c.read_head();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nConnection: close\r\n\r\n" + std::string(1024, 'x'));
  });
  fixture.answer_name("origin.bench", {testkit::ip("93.184.216.34")});
  fixture.route(testkit::ip("93.184.216.34"), origin.port());
  testkit::LoopbackServer script([](const testkit::SeenRequest&) {
    return testkit::LoopbackServer::answer(200, "OK", "function FindProxyForURL(url, host) { return 'DIRECT'; }");
  });
  SystemProxyConfig settings;
  settings.rule_sets.emplace_back();
  if (automatic) {
    AutomaticProxySettings configuration;
    configuration.pac_rules = ProxyRuleSet({.all = std::string(kPacPlaceholder)});
    configuration.auto_config_url = script.url("/proxy.pac");
    settings.automatic = configuration;
  }
  fixture.use_settings(settings);
  std::uint16_t proxy = fixture.public_port();
  for (auto _ : state) {
    testkit::TcpClient client(proxy);
    client.send("GET http://origin.bench/1k HTTP/1.1\r\nHost: origin.bench\r\n\r\n");
    auto answer = client.read_to_end();
    if (answer.size() < 1024) state.SkipWithError("short answer");
  }
}
BENCHMARK(BM_RequestWithAutomaticConfiguration)->ArgName("pac")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
