// Two public tabs as real WebKitGTK views in the one session behind the shared proxy, one of them
// hostile: its page keeps asking for names under its own domain whose name server never answers,
// either giving each request up after 100 ms or keeping many waiting. The other tab's requests
// for names it has not asked before still answer at their usual speed (the engine lets them
// through, and so must the proxy), and the connections the hostile page gave up do not pile up in
// the shell. Names are answered
// by a name server of the test's own; the public address it gives every answered name is dialled
// on loopback, where the test's site serves the tabs' pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/pac/pac_limits.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "browser_net/proxy/dns_standin.h"
#include "browser_net/proxy/proxy_fixture.h"
#include "gui/gui_harness.h"
#include "support/loopback_server.h"

namespace rorer_edazuri {
namespace {

using namespace std::chrono_literals;
using guitest::GuiContext;
namespace bw = browser_webview;

constexpr std::string_view kHungDomain = "hung.test";

// The pages of both tabs, the victim's answers (readable from any origin) and the configuration
// script, all on one loopback server that every answered name leads to.
struct PublicSites {
  PublicSites()
      : site([this](const testkit::SeenRequest& request) {
          if (request.target == "/proxy.pac") return testkit::LoopbackServer::answer(200, "OK", pac_script);
          if (request.target == "/ping") {
            return testkit::LoopbackServer::answer(200, "OK", "pong", "Access-Control-Allow-Origin: *\r\n");
          }
          return testkit::LoopbackServer::answer(200, "OK", "<!doctype html><title>page</title><p>page",
                                                 "Content-Type: text/html\r\n");
        }) {
    dns.stay_silent_under(std::string(kHungDomain));
    dns.answer("hostile.test", {address});
    dns.answer("victim.test", {address});
  }

  browser_proxy::ProxyOptions proxy_options(const browser_proxy::SystemProxyConfig& settings) {
    browser_proxy::ProxyOptions options;
    options.dns_servers = {dns.server()};
    options.dial = [this](const browser_proxy::SocketAddress& target) -> std::optional<browser_proxy::SocketAddress> {
      if (target.ip == address) return browser_proxy::SocketAddress{base::IpAddress::v4(127, 0, 0, 1), site.port()};
      if (target.ip == base::IpAddress::v4(127, 0, 0, 1)) return target;  // the configuration script's server
      return std::nullopt;
    };
    options.settings = [settings] { return settings; };
    return options;
  }

  // A name never asked for before, answered with the site's address.
  std::string fresh_name() {
    std::string name = "fresh-" + std::to_string(++fresh_names) + ".test";
    dns.answer(name, {address});
    return name;
  }

  const base::IpAddress address = testkit::ip("93.184.216.34");
  std::string pac_script;
  int fresh_names = 0;
  testkit::DnsStandIn dns;
  testkit::LoopbackServer site;
};

void run_tabs(browser_proxy::ProxyOptions options, const std::function<void(GuiContext&)>& body) {
  testkit::TempHome home;
  guitest::run_app(
      guitest::standard_bundle(),
      [&](host::Builder& builder) {
        auto proxy = std::make_shared<BrowserProxy>(std::move(options));
        builder.manage(std::make_shared<BrowserViews>()).manage(std::shared_ptr<bw::BrowserNetwork>(proxy));
      },
      [&](GuiContext& gui) {
        ASSERT_TRUE(guitest::wait_loaded(*gui.main_view()));
        body(gui);
        gui.app.state<BrowserViews>().stop_watcher();
      });
}

// The tab's view once its page is there.
std::shared_ptr<host::gtk::GtkHostWebview> open_public_tab(GuiContext& gui, const std::string& tab, const std::string& url) {
  auto created = bw::create_browser_view(gui.app, base::Url::parse(url).value(), *gui.app.get_webview("main"), tab,
                                         bw::ViewBounds{0, 0, 400, 300, 760});
  EXPECT_TRUE(created) << created.error();
  auto view = gui.backend.webview(std::string(bw::kLabelPrefix) + tab);
  if (!created || !view) return nullptr;
  const bool shown = guitest::spin_until([&] {
    auto title = guitest::eval(*view, "document.readyState === 'complete' ? document.title : ''");
    return title && *title == "page";
  });
  return shown ? view : nullptr;
}

// How long the tab's fetch of a name it never asked for took to answer.
std::chrono::milliseconds fetch_fresh_name(host::Webview& view, PublicSites& sites) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = guitest::eval_async(view, "fetch('http://" + sites.fresh_name() +
                                              "/ping', {cache: 'no-store'}).then(r => r.text())");
  EXPECT_TRUE(answer && *answer == "pong") << (answer ? answer->dump() : answer.error());
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

// What the hostile page does, each request for a name never asked before under the domain whose
// server never answers.
struct HostilePage {
  const char* what;
  // Sets window.hostileRequests going; counts the requests that ended.
  std::string script;
  // Requests the page keeps waiting on the proxy at once, at most.
  std::size_t held;
};

// Two loops of requests, over http and over https, each given up after 100 ms.
const HostilePage kAbortingPage{"two loops of requests given up after 100 ms", R"(
  window.hostileRequests = 0;
  for (const scheme of ['http', 'https']) {
    (async () => {
      for (;;) {
        const stop = new AbortController();
        const pause = new Promise(done => setTimeout(done, 100));
        setTimeout(() => stop.abort(), 100);
        const name = 'h' + Math.random().toString(36).slice(2) + '.hung.test';
        await fetch(scheme + '://' + name + '/', {signal: stop.signal, mode: 'no-cors', cache: 'no-store'}).catch(() => {});
        await pause;
        window.hostileRequests++;
      }
    })();
  }
  true
)", 2};

// Many requests at once, each waited for to its end: more than a small share of lookups would
// take, fewer than the connections the engine keeps open for its session.
const HostilePage kHoldingPage{"24 requests always waiting", R"(
  window.hostileRequests = 0;
  for (let i = 0; i < 24; ++i) {
    (async () => {
      for (;;) {
        const name = 'h' + Math.random().toString(36).slice(2) + '.hung.test';
        await fetch('http://' + name + '/', {mode: 'no-cors', cache: 'no-store'}).catch(() => {});
        window.hostileRequests++;
      }
    })();
  }
  true
)", 24};

// The victim's fetches answer as fast as before the hostile page began, the shell holds no more
// descriptors than the requests the hostile page keeps waiting, and none of them once its tab
// is closed.
void victim_keeps_its_speed(PublicSites& sites, const browser_proxy::SystemProxyConfig& settings,
                            const HostilePage& page, std::chrono::milliseconds longest) {
  SCOPED_TRACE(page.what);
  run_tabs(sites.proxy_options(settings), [&](GuiContext& gui) {
    auto hostile = open_public_tab(gui, "hostile", "http://hostile.test/");
    auto victim = open_public_tab(gui, "victim", "http://victim.test/");
    ASSERT_TRUE(hostile && victim);
    // The victim's usual speed on this machine now: the slowest of a few fetches. A fetch held up
    // behind the hostile page waits for the lookups ahead of it to give up, seconds at least.
    std::chrono::milliseconds usual{0};
    for (int i = 0; i < 3; ++i) usual = std::max(usual, fetch_fresh_name(*victim, sites));
    const auto limit = std::clamp(usual * 20, longest / 2, longest);
    const std::size_t descriptors_before = testkit::entries_in("/proc/self/fd");

    ASSERT_TRUE(guitest::eval(*hostile, page.script));
    // Enough of the hostile page's requests to fill any line they share with the victim's.
    const std::string hung(kHungDomain);
    ASSERT_TRUE(guitest::spin_until([&] { return sites.dns.queries_under(hung) >= 40; }));
    for (int i = 0; i < 3; ++i) {
      auto took = fetch_fresh_name(*victim, sites);
      EXPECT_LE(took, limit) << "usually " << usual.count() << " ms";
    }
    ASSERT_TRUE(guitest::spin_until([&] { return sites.dns.queries_under(hung) >= 100; }));
    // What the hostile page gave up must not stay open.
    EXPECT_LE(testkit::entries_in("/proc/self/fd"), descriptors_before + page.held + 30) << "before: " << descriptors_before;
    ASSERT_TRUE(bw::forget_browser_view(gui.app, *hostile));
    hostile.reset();
    EXPECT_TRUE(guitest::spin_until([&] { return testkit::entries_in("/proc/self/fd") <= descriptors_before + 10; }))
        << "before: " << descriptors_before << ", now: " << testkit::entries_in("/proc/self/fd");
  });
}

TEST(HostileTab, NamesThatNeverAnswerHoldUpNoOtherPublicTab) {
  for (const auto* page : {&kAbortingPage, &kHoldingPage}) {
    PublicSites sites;
    victim_keeps_its_speed(sites, {}, *page, std::chrono::milliseconds(5s));
  }
}

// An ordinary corporate script: every request of both tabs asks it, and each of the hostile page's
// runs waits for its lookup to give up. The victim's own runs never wait behind them: the hostile
// domain's runs take only their share of the script's places, so the victim's fetches answer
// within a second or two, where a line in arrival order would keep them until the script's wait
// gave up.
TEST(HostileTab, ACorporateScriptsRunsForOneSiteHoldUpNoOtherSite) {
  // The script's idle engines, each with its pipes in the shell, end soon after the hostile tab.
  base::ScopedTimeLimit idle_engines(browser_proxy::pac::kPacIdleEngine, 2s);
  for (const auto* page : {&kAbortingPage, &kHoldingPage}) {
    PublicSites sites;
    sites.pac_script = R"js(
function FindProxyForURL(url, host) {
  if (isInNet(dnsResolve(host), '10.0.0.0', '255.0.0.0')) return 'PROXY 127.0.0.1:9';
  return 'DIRECT';
}
)js";
    browser_proxy::SystemProxyConfig settings;
    settings.rule_sets.emplace_back();
    browser_proxy::AutomaticProxySettings automatic;
    automatic.pac_rules = browser_proxy::ProxyRuleSet({.all = std::string(browser_proxy::kPacPlaceholder)});
    automatic.auto_config_url = sites.site.url("/proxy.pac");
    settings.automatic = automatic;
    victim_keeps_its_speed(sites, settings, *page, std::chrono::milliseconds(2s));
  }
}

}  // namespace
}  // namespace rorer_edazuri
