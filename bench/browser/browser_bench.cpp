// Public browser tabs on the GTK back end behind the real proxy: creation to load-finished of the
// first tab (which starts the shared profile's context and its network process) and of the tenth
// (which should reuse both), and how many network processes the tenth tab started.
// The page comes from a loopback server; the proxy's resolver and dialer send the tabs' public
// test name there, so nothing leaves the machine and the address policy stays on.
// Needs an X display (xvfb-run -a bench_browser_tabs).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/browser_proxy.h"
#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "gui/gui_bench_support.h"
#include "support/loopback_server.h"

using namespace rorer_edazuri;
using Clock = std::chrono::steady_clock;
namespace bw = browser_webview;
using bench::spin_until;

namespace {

const std::string kPage = "<!doctype html><html><head><title>tab</title></head><body></body></html>";

// WebKit's network processes that are children of this process.
int network_processes() {
  int count = 0;
  for (const auto& [pid, ppid] : bench::process_parents()) {
    if (ppid != getpid()) continue;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (program.find("WebKitNetworkProcess") != std::string::npos) ++count;
  }
  return count;
}

struct TabFigures {
  double first_ms = 0, tenth_ms = 0;
  int network_before_first = 0, network_after_first = 0, network_before_tenth = 0, network_after_tenth = 0;
};

// One fresh application: ten public tabs, one after the other, each timed from creation to its
// first finished load.
std::optional<TabFigures> open_ten_tabs() {
  testkit::LoopbackServer server([](const testkit::SeenRequest&) {
    return testkit::LoopbackServer::answer(200, "OK", kPage, "Content-Type: text/html\r\n");
  });
  auto data = std::filesystem::temp_directory_path() / ("brix-bench-tabs-" + std::to_string(getpid()));
  auto backend = host::gtk::GtkBackend::create({data, "dev.pelmo.vozev.bench"});
  if (!backend) return std::nullopt;
  auto* raw = backend->get();

  browser_proxy::ProxyOptions options;
  const auto public_address = base::IpAddress::parse("93.184.216.34").value();
  options.resolve = [public_address](const std::string&, std::uint16_t) {
    return base::Result<std::vector<base::IpAddress>>(std::vector<base::IpAddress>{public_address});
  };
  const auto port = server.port();
  options.dial = [public_address, port](const browser_proxy::SocketAddress& target)
      -> std::optional<browser_proxy::SocketAddress> {
    if (!(target.ip == public_address)) return std::nullopt;
    return browser_proxy::SocketAddress{base::IpAddress::parse("127.0.0.1").value(), port};
  };
  auto proxy = std::make_shared<BrowserProxy>(options);

  host::Builder builder;
  host::WindowConfig window;
  window.size = {1000, 700};
  host::WebviewConfig view;
  view.label = "main";
  view.url = "/index.html";
  builder.main_window(window, view)
      .asset_handler([](const host::AssetRequest&) {
        return host::AssetResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><body></body>"};
      })
      .manage(std::make_shared<BrowserViews>())
      .manage(proxy)
      .manage(std::shared_ptr<bw::BrowserNetwork>(proxy));
  std::optional<TabFigures> figures;
  builder.setup([&](host::AppHandle& app) -> base::Status {
    auto main = raw->webview("main");
    spin_until([&] { return main->loads_finished() > 0; });
    TabFigures seen;
    bool ok = true;
    for (int tab = 1; tab <= 10 && ok; ++tab) {
      if (tab == 1) seen.network_before_first = network_processes();
      if (tab == 10) seen.network_before_tenth = network_processes();
      const auto id = "t" + std::to_string(tab);
      auto target = base::Url::parse("http://bench.test/" + id).value();
      const auto started = Clock::now();
      auto created = bw::create_browser_view(app, target, *main, id, bw::ViewBounds{0, 0, 600, 400, 1000});
      auto gtk_view = created ? raw->webview(std::string(bw::kLabelPrefix) + id) : nullptr;
      ok = gtk_view && spin_until([&] { return gtk_view->loads_finished() > 0; });
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      if (tab == 1) {
        seen.first_ms = ms;
        seen.network_after_first = network_processes();
      }
      if (tab == 10) {
        seen.tenth_ms = ms;
        seen.network_after_tenth = network_processes();
      }
    }
    if (ok) figures = seen;
    app.state<BrowserViews>().stop_watcher();
    app.exit(0);
    return {};
  });
  auto app = builder.build(std::move(*backend));
  if (app) (*app)->run();
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  return figures;
}

void BM_TabCreationToLoadFinished(benchmark::State& state) {
  for (auto _ : state) {
    auto figures = open_ten_tabs();
    if (!figures) {
      state.SkipWithError("a tab did not load");
      return;
    }
    state.SetIterationTime(figures->tenth_ms / 1000.0);
    state.counters["first_tab_ms"] = figures->first_ms;
    state.counters["tenth_tab_ms"] = figures->tenth_ms;
    state.counters["network_procs_started_by_first"] = figures->network_after_first - figures->network_before_first;
    state.counters["network_procs_started_by_tenth"] = figures->network_after_tenth - figures->network_before_tenth;
  }
}
BENCHMARK(BM_TabCreationToLoadFinished)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_gtk_benchmarks(argc, argv, "bench_browser_tabs");
}
