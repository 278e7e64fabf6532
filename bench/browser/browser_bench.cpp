// Public browser tabs on the GTK back end behind the real proxy: creation to load-finished of the
// first tab (which starts the shared profile's context and its network process) and of the tenth
// (which should reuse both), and how many network processes the first and the tenth tab started.
// The page comes from a loopback server; the proxy's resolver and dialer send the tabs' public
// test name there, so nothing leaves the machine and the address policy stays on.
// Each run is a fresh application with its ten tabs; the figures are the median and range of the
// runs, with the machine's load (its one-minute average, read at every run) beside them: run it on
// a quiet machine and again beside a load (stress-ng --cpu 8). The goal (one network process for
// every public tab, started by the first) is checked where it is printed.
// Needs an X display (xvfb-run -a bench_browser_tabs).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "browser/browser_bench_app.h"
#include "common/machine_load.h"
#include "common/spread.h"
#include "gui/gui_bench_support.h"
#include "platform/process_table.h"

using namespace rorer_edazuri;
using Clock = std::chrono::steady_clock;
namespace bw = browser_webview;
using bench::spin_until;

namespace {

const std::string kPage = "<!doctype html><html><head><title>tab</title></head><body></body></html>";

// WebKit's network processes that are children of this process.
int network_processes() {
  int count = 0;
  for (const auto& process : platform::process_entries()) {
    if (process.parent != getpid()) continue;
    std::ifstream cmdline("/proc/" + std::to_string(process.pid) + "/cmdline");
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
  std::optional<TabFigures> figures;
  bench::run_browser_bench_app(kPage, {1000, 700}, [&](host::AppHandle& app, host::gtk::GtkBackend& backend) {
    auto main = backend.webview("main");
    TabFigures seen;
    bool ok = true;
    for (int tab = 1; tab <= 10 && ok; ++tab) {
      if (tab == 1) seen.network_before_first = network_processes();
      if (tab == 10) seen.network_before_tenth = network_processes();
      const auto id = "t" + std::to_string(tab);
      auto target = base::Url::parse("http://bench.test/" + id).value();
      const auto started = Clock::now();
      auto created = bw::create_browser_view(app, target, *main, id, bw::ViewBounds{0, 0, 600, 400, 1000});
      auto gtk_view = created ? backend.webview(std::string(bw::kLabelPrefix) + id) : nullptr;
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
  });
  return figures;
}

constexpr int kRuns = 5;

void BM_TabCreationToLoadFinished(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> first, tenth, loads;
    int most_by_first = 0, most_by_tenth = 0;
    for (int run = 1; run <= kRuns; ++run) {
      loads.push_back(bench::load_average());
      auto figures = open_ten_tabs();
      if (!figures) {
        state.SkipWithError("a tab did not load");
        return;
      }
      const int by_first = figures->network_after_first - figures->network_before_first;
      const int by_tenth = figures->network_after_tenth - figures->network_before_tenth;
      std::fprintf(stderr, "run %d: first tab %7.1f ms, tenth %7.1f ms, network processes started %d and %d; load %.1f\n", run,
                   figures->first_ms, figures->tenth_ms, by_first, by_tenth, loads.back());
      first.push_back(figures->first_ms);
      tenth.push_back(figures->tenth_ms);
      most_by_first = std::max(most_by_first, by_first);
      most_by_tenth = std::max(most_by_tenth, by_tenth);
      // The public tabs share one session: the first starts its network process, and no later
      // tab starts another.
      if (by_first != 1 || by_tenth != 0) {
        state.SkipWithError(("goal missed: the first tab started " + std::to_string(by_first) + " network processes and the "
                             "tenth " + std::to_string(by_tenth) + " (goal 1 and 0: one session for every public tab)").c_str());
        return;
      }
    }
    const auto first_spread = bench::spread_of(first);
    const auto tenth_spread = bench::spread_of(tenth);
    const auto load = bench::spread_of(loads);
    state.SetIterationTime(tenth_spread.median / 1000.0);
    bench::count_spread(state, "first_tab_ms", first_spread);
    bench::count_spread(state, "tenth_tab_ms", tenth_spread);
    state.counters["network_procs_started_by_first"] = most_by_first;
    state.counters["network_procs_started_by_tenth"] = most_by_tenth;
    bench::count_spread(state, "load", load);
    std::fprintf(stderr, "first tab %s ms, tenth %s ms; load %s\n", bench::spread_text(first_spread, "%.1f").c_str(),
                 bench::spread_text(tenth_spread, "%.1f").c_str(), bench::spread_text(load, "%.1f").c_str());
  }
}
BENCHMARK(BM_TabCreationToLoadFinished)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_gtk_benchmarks(argc, argv, "bench_browser_tabs");
}
