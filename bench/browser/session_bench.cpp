// The public tabs' one session against a bare WebKitGTK program's, on the GTK back end. The bench
// starts itself again in a network namespace of its own (it needs root, as CI has), where a name
// server stand-in is the system's resolver and the sites' public address is on the loopback
// device: the shell's proxy and the bare program look names up the same way and reach the same
// server, and nothing leaves the machine.
//
//   - BM_VictimBesideHostileTab/<fetches>/<aborted>: a victim tab's fetch of a name it never asked
//     for while a hostile tab of the same session keeps <fetches> fetches of names whose server
//     never answers waiting (each waited for to its end and asked again), or runs <fetches> loops
//     of such fetches each given up after 100 ms. The shell (two public tabs behind its proxy)
//     against the bare program (two views of one web context, no proxy), in interleaved pairs;
//     median and range of the victim's time and of the pairs' ratio. Goal: at most 1.2 times the
//     bare program's.
//   - BM_PublicTabs/<tabs>: the engine's network processes and the process tree's memory with 1,
//     5 and 10 public tabs, with compositing as the shell runs it (on). Goal: 2 network processes
//     whatever the number of tabs (the main view's and the public tabs' one), and a further tab's
//     memory at most 1.1 times the bare program's (views of one web context).
//
// Each figure is given as the median and range of the pairs, with the machine's load (its
// one-minute average, read at every pair) beside it: a goal is met only if it holds at low and at
// high load, so run it on a quiet machine and again beside a load (stress-ng --cpu 8).
// A goal's figure is checked where it is printed: a missed goal is the benchmark's error.
//   xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- build/bench/browser/bench_browser_session

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/browser/browser_views.h"
#include "app/browser/view_creation.h"
#include "app/browser_net/proxy/browser_proxy.h"
#include "browser_net/proxy/dns_standin.h"
#include "common/machine_load.h"
#include "common/spread.h"
#include "common/tree_memory.h"
#include "gui/gui_bench_support.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
using Clock = std::chrono::steady_clock;
namespace bw = browser_webview;
using bench::spin_until;

namespace {

constexpr int kPairs = 3;
// Victim fetches measured in a run, after the hostile tab filled what it fills.
constexpr int kVictimFetches = 5;
// A victim's fetch that has not answered by then counts as this long (the bare program's, under
// the heaviest hostile page, may wait on the system resolver's threads for minutes).
constexpr auto kVictimLimit = std::chrono::seconds(120);
constexpr double kVictimGoal = 1.2;
constexpr double kTabMemoryGoal = 1.1;
constexpr int kNetworkProcessesGoal = 2;
constexpr const char* kInNamespace = "BRIX_SESSION_BENCH_NAMESPACE";
constexpr const char* kPublicAddress = "93.184.216.34";
constexpr const char* kHungDomain = "hung.test";
constexpr int kWindowWidth = 1000;
constexpr int kWindowHeight = 700;

// What both programs share: the name server and the site on port 80 of the public address.
struct Network {
  testkit::DnsStandIn dns{53};
  testkit::LoopbackServer site{[](const testkit::SeenRequest& request) {
                                 if (request.target == "/ping") {
                                   return testkit::LoopbackServer::answer(
                                       200, "OK", "pong", "Access-Control-Allow-Origin: *\r\nCache-Control: no-store\r\n");
                                 }
                                 return testkit::LoopbackServer::answer(200, "OK", "<!doctype html><title>page</title><p>page",
                                                                        "Content-Type: text/html\r\n");
                               },
                               testkit::LoopbackServer::PortRange{80, 80, true}};
  int fresh = 0;

  Network() {
    dns.stay_silent_under(kHungDomain);
    for (const char* name : {"hostile.test", "victim.test"}) dns.answer(name, {*base::IpAddress::parse(kPublicAddress)});
  }
  std::string fresh_name() {
    std::string name = "fresh-" + std::to_string(++fresh) + ".test";
    dns.answer(name, {*base::IpAddress::parse(kPublicAddress)});
    return name;
  }
};

// One for the whole run: the site's port would be taken again while its last connections linger.
Network& the_network() {
  static Network network;
  return network;
}

// The value a page's async function body answers, as text; nothing when it failed or took longer
// than `limit`.
std::optional<std::string> call_in_page(WebKitWebView* view, const std::string& body,
                                        std::chrono::seconds limit = std::chrono::seconds(120)) {
  // Outlives a call given up on: the engine answers it later (or cancels it with its view), and
  // the answer then frees it.
  struct Outcome {
    bool done = false;
    bool abandoned = false;
    std::optional<std::string> value;
  };
  auto* outcome = new Outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          char* text = jsc_value_to_string(value);
          out->value = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
        if (out->abandoned) delete out;
      },
      outcome);
  if (!spin_until([&] { return outcome->done; }, limit)) {
    outcome->abandoned = true;
    return std::nullopt;
  }
  auto value = std::move(outcome->value);
  delete outcome;
  return value;
}

bool page_shown(WebKitWebView* view) {
  const char* title = webkit_web_view_get_title(view);
  return title && std::string_view(title) == "page";
}

// The hostile page's script: `fetches` fetches always waiting, or that many loops of fetches
// given up after 100 ms, each for a name never asked before under the domain that never answers.
std::string hostile_script(int fetches, bool aborted) {
  const std::string name = "'h' + Math.random().toString(36).slice(2) + '." + std::string(kHungDomain) + "'";
  const std::string one = aborted ? "const stop = new AbortController(); const pause = new Promise(d => setTimeout(d, 100));"
                                    " setTimeout(() => stop.abort(), 100);"
                                    " await fetch('http://' + " + name + " + '/', {signal: stop.signal, mode: 'no-cors', cache: 'no-store'}).catch(() => {});"
                                    " await pause;"
                                  : "await fetch('http://' + " + name + " + '/', {mode: 'no-cors', cache: 'no-store'}).catch(() => {});";
  return "for (let i = 0; i < " + std::to_string(fetches) + "; ++i) (async () => { for (;;) { " + one + " } })(); return true;";
}

// One run's victim times, in milliseconds: the median of kVictimFetches fetches of fresh names,
// once the hostile page's names have been asked for at least `fetches` times.
std::optional<double> victim_median(Network& network, WebKitWebView* hostile, WebKitWebView* victim, int fetches,
                                    bool aborted) {
  const int asked_before = network.dns.queries_under(kHungDomain);
  if (!call_in_page(hostile, hostile_script(fetches, aborted))) return std::nullopt;
  if (!spin_until([&] { return network.dns.queries_under(kHungDomain) >= asked_before + fetches; })) return std::nullopt;
  std::vector<double> took;
  for (int i = 0; i < kVictimFetches; ++i) {
    auto ms = call_in_page(victim, "const started = performance.now(); await (await fetch('http://" + network.fresh_name() +
                                       "/ping', {cache: 'no-store'})).text(); return performance.now() - started;",
                           kVictimLimit);
    took.push_back(ms ? std::atof(ms->c_str()) : std::chrono::duration<double, std::milli>(kVictimLimit).count());
  }
  return bench::spread_of(took).median;
}

// The shell as it runs: the browser's states, its proxy with the system's resolver, and `body`
// as the setup hook.
void run_shell(const std::function<void(host::AppHandle&, host::gtk::GtkBackend&)>& body) {
  auto proxy = std::make_shared<BrowserProxy>();
  auto ran = bench::run_bench_app(
      [&](host::Builder& builder) {
        host::WindowConfig window;
        window.size = {kWindowWidth, kWindowHeight};
        builder.main_window(window, host::WebviewConfig{.label = "main", .url = "/index.html"})
            .asset_handler([](const host::AssetRequest&) {
              return host::AssetResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><body></body>"};
            })
            .manage(std::make_shared<BrowserViews>())
            .manage(std::shared_ptr<bw::BrowserNetwork>(proxy));
      },
      [&](host::AppHandle& app, host::gtk::GtkBackend& backend) {
        body(app, backend);
        app.state<BrowserViews>().stop_watcher();
      });
  if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
}

// The shell: two public tabs behind its proxy, in the one public session.
std::optional<double> shell_victim(Network& network, int fetches, bool aborted) {
  std::optional<double> result;
  run_shell(
      [&](host::AppHandle& app, host::gtk::GtkBackend& backend) {
        auto main = backend.webview("main");
        WebKitWebView* views[2] = {};
        const char* tabs[2] = {"hostile", "victim"};
        for (int i = 0; i < 2; ++i) {
          auto target = base::Url::parse(std::string("http://") + tabs[i] + ".test/").value();
          auto created = bw::create_browser_view(app, target, *main, tabs[i], bw::ViewBounds{i * 500.0, 0, 480, 400, kWindowWidth});
          auto view = created ? backend.webview(std::string(bw::kLabelPrefix) + tabs[i]) : nullptr;
          if (!view || !spin_until([&] { return page_shown(view->view()); })) return;
          views[i] = view->view();
        }
        result = victim_median(network, views[0], views[1], fetches, aborted);
      });
  return result;
}

// The bare program: a window with a base view, and views of one web context over it whose data
// lives in a folder, as a browser keeps it; no proxy.
struct BareWindow {
  testkit::TempHome home;
  std::set<int> earlier_helpers = bench::webkit_helpers();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  WebKitWebContext* context = nullptr;

  BareWindow() {
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    GtkWidget* base_view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(overlay), base_view);
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(base_view), "<!doctype html><body></body>", "about:blank");
    const auto data = (home.data_dir() / "bare").string();
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  ~BareWindow() {
    gtk_widget_destroy(window);
    g_object_unref(context);
    bench::wait_for_webkit_helpers_to_end(earlier_helpers);
  }
  WebKitWebView* open(const std::string& url) {
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_widget_set_size_request(view, 300, 300);
    gtk_box_pack_start(GTK_BOX(box), view, FALSE, FALSE, 0);
    gtk_widget_show(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    return spin_until([&] { return page_shown(WEBKIT_WEB_VIEW(view)); }) ? WEBKIT_WEB_VIEW(view) : nullptr;
  }
};

std::optional<double> bare_victim(Network& network, int fetches, bool aborted) {
  BareWindow bare;
  WebKitWebView* hostile = bare.open("http://hostile.test/");
  WebKitWebView* victim = bare.open("http://victim.test/");
  if (!hostile || !victim) return std::nullopt;
  return victim_median(network, hostile, victim, fetches, aborted);
}

// The machine's load over the pairs, as counters and in the summary line.
std::string report_load(benchmark::State& state, const std::vector<double>& loads) {
  const auto load = bench::spread_of(loads);
  bench::count_spread(state, "load", load);
  return "load " + bench::spread_text(load, "%.1f");
}

void BM_VictimBesideHostileTab(benchmark::State& state) {
  const int fetches = static_cast<int>(state.range(0));
  const bool aborted = state.range(1) != 0;
  Network& network = the_network();
  for (auto _ : state) {
    std::vector<double> shell, bare, ratios, loads;
    for (int pair = 0; pair < kPairs; ++pair) {
      const bool shell_first = pair % 2 == 0;
      loads.push_back(bench::load_average());
      std::optional<double> first = shell_first ? shell_victim(network, fetches, aborted) : bare_victim(network, fetches, aborted);
      std::optional<double> second = shell_first ? bare_victim(network, fetches, aborted) : shell_victim(network, fetches, aborted);
      const std::optional<double>& shell_ms = shell_first ? first : second;
      const std::optional<double>& bare_ms = shell_first ? second : first;
      if (!shell_ms || !bare_ms) {
        const std::string which = !shell_ms ? "the shell's" : "the bare program's";
        state.SkipWithError((which + " run failed: a tab did not open, or its hostile page's fetches never all reached the "
                             "name server").c_str());
        return;
      }
      const double s = *shell_ms;
      const double b = *bare_ms;
      std::fprintf(stderr, "%s %3d, pair %d: shell %8.1f ms, bare %8.1f ms, load %.1f\n", aborted ? "aborted" : "held",
                   fetches, pair + 1, s, b, loads.back());
      shell.push_back(s);
      bare.push_back(b);
      // A bare fetch of a few milliseconds is the floor both share: the ratio is taken over it.
      ratios.push_back(std::max(s, 1.0) / std::max(b, 1.0));
    }
    const auto ratio = bench::spread_of(ratios);
    const auto s = bench::spread_of(shell);
    const auto b = bench::spread_of(bare);
    bench::count_spread(state, "shell_ms", s);
    bench::count_spread(state, "bare_ms", b);
    bench::count_spread(state, "ratio", ratio);
    const auto load = report_load(state, loads);
    std::fprintf(stderr, "%s %d: victim's fetch shell %s ms, bare %s ms, ratio %s; %s\n", aborted ? "aborted" : "held",
                 fetches, bench::spread_text(s, "%.1f").c_str(), bench::spread_text(b, "%.1f").c_str(),
                 bench::spread_text(ratio, "%.3f").c_str(), load.c_str());
    state.SetIterationTime(s.median / 1000.0);
    // Past a few milliseconds both ways, the victim waited on something: the goal is the ratio.
    if (ratio.median > kVictimGoal && s.median > 50) {
      state.SkipWithError(("goal missed: the victim's fetch took " + std::to_string(ratio.median) +
                           " times the bare program's (goal at most 1.2)").c_str());
    }
  }
}
BENCHMARK(BM_VictimBesideHostileTab)
    ->ArgsProduct({{24, 100}, {0, 1}})
    ->ArgNames({"fetches", "aborted"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// WebKit's network processes that are children of this process, less those of `earlier` (the
// default web context's, which the bare program's base view starts, lives as long as the process).
int network_processes(const std::set<int>& earlier) {
  int count = 0;
  for (int pid : bench::webkit_helpers()) {
    if (earlier.contains(pid)) continue;
    std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program;
    std::getline(command, program, '\0');
    count += program.find("WebKitNetworkProcess") != std::string::npos;
  }
  return count;
}

struct TabsFigures {
  double pss_mib = 0;  // the tree's, with every tab open and settled
  int network = 0;     // network processes then
};

// Opens `tabs` views with `open` (false: it failed), then reads the figures a second later.
std::optional<TabsFigures> tabs_figures(int tabs, const std::set<int>& earlier, const std::function<bool(int)>& open) {
  for (int tab = 1; tab <= tabs; ++tab) {
    if (!open(tab)) return std::nullopt;
  }
  const auto settled = Clock::now() + std::chrono::seconds(1);
  spin_until([&] { return Clock::now() >= settled; });
  return TabsFigures{static_cast<double>(bench::tree_pss_kib(getpid())) / 1024.0, network_processes(earlier)};
}

std::optional<TabsFigures> shell_tabs(int tabs) {
  std::optional<TabsFigures> result;
  const auto earlier = bench::webkit_helpers();
  run_shell(
      [&](host::AppHandle& app, host::gtk::GtkBackend& backend) {
        auto main = backend.webview("main");
        result = tabs_figures(tabs, earlier, [&](int tab) {
          const std::string id = "t" + std::to_string(tab);
          auto target = base::Url::parse("http://victim.test/" + id).value();
          auto created = bw::create_browser_view(app, target, *main, id, bw::ViewBounds{0, 0, 300, 300, kWindowWidth});
          auto view = created ? backend.webview(std::string(bw::kLabelPrefix) + id) : nullptr;
          return view && spin_until([&] { return page_shown(view->view()); });
        });
      });
  return result;
}

std::optional<TabsFigures> bare_tabs(int tabs) {
  BareWindow bare;
  return tabs_figures(tabs, bare.earlier_helpers, [&](int tab) { return bare.open("http://victim.test/t" + std::to_string(tab)) != nullptr; });
}

void BM_PublicTabs(benchmark::State& state) {
  the_network();
  for (auto _ : state) {
    // Per pair, the memory of a further tab: the growth from 1 tab to 10, over 9.
    std::vector<double> shell_tab, bare_tab, ratios, loads;
    std::vector<int> shell_network;
    for (int pair = 0; pair < kPairs; ++pair) {
      std::optional<TabsFigures> shell[3], bare[3];
      const int counts[3] = {1, 5, 10};
      for (int i = 0; i < 3; ++i) {
        const bool shell_first = (pair + i) % 2 == 0;
        loads.push_back(bench::load_average());
        if (shell_first) shell[i] = shell_tabs(counts[i]);
        bare[i] = bare_tabs(counts[i]);
        if (!shell_first) shell[i] = shell_tabs(counts[i]);
        if (!shell[i] || !bare[i]) {
          state.SkipWithError("a tab did not open");
          return;
        }
        std::fprintf(stderr, "pair %d, %2d tabs: shell %6.1f MiB PSS, %d network processes; bare %6.1f MiB PSS, %d; load %.1f\n",
                     pair + 1, counts[i], shell[i]->pss_mib, shell[i]->network, bare[i]->pss_mib, bare[i]->network,
                     loads.back());
        shell_network.push_back(shell[i]->network);
      }
      const double s = (shell[2]->pss_mib - shell[0]->pss_mib) / 9;
      const double b = (bare[2]->pss_mib - bare[0]->pss_mib) / 9;
      shell_tab.push_back(s);
      bare_tab.push_back(b);
      ratios.push_back(s / b);
    }
    const auto ratio = bench::spread_of(ratios);
    const auto shell_spread = bench::spread_of(shell_tab);
    const auto bare_spread = bench::spread_of(bare_tab);
    state.counters["tab_shell_PSS_MiB"] = shell_spread.median;
    state.counters["tab_bare_PSS_MiB"] = bare_spread.median;
    bench::count_spread(state, "tab_ratio", ratio);
    const auto most = *std::max_element(shell_network.begin(), shell_network.end());
    const auto least = *std::min_element(shell_network.begin(), shell_network.end());
    state.counters["network_procs_most"] = most;
    state.counters["network_procs_least"] = least;
    const auto load = report_load(state, loads);
    std::fprintf(stderr, "a further tab: shell %s MiB PSS, bare %s MiB, ratio %s; %d to %d network processes; %s\n",
                 bench::spread_text(shell_spread, "%.1f").c_str(), bench::spread_text(bare_spread, "%.1f").c_str(),
                 bench::spread_text(ratio, "%.3f").c_str(), least, most, load.c_str());
    state.SetIterationTime(1e-3);
    if (most != kNetworkProcessesGoal || least != kNetworkProcessesGoal) {
      state.SkipWithError(("goal missed: the shell ran " + std::to_string(least) + " to " + std::to_string(most) +
                           " network processes (goal 2 whatever the number of tabs)").c_str());
    } else if (ratio.median > kTabMemoryGoal) {
      state.SkipWithError(("goal missed: a further tab costs " + std::to_string(ratio.median) +
                           " times the bare program's memory (goal at most 1.1)").c_str());
    }
  }
}
BENCHMARK(BM_PublicTabs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Starts this program again in a network namespace of its own (and a mount namespace, for the
// resolver's configuration), where the loopback device carries the public address and the
// stand-in is the name server. Answers the exit code, or nothing when this is that run.
std::optional<int> run_in_namespace(int argc, char** argv) {
  if (std::getenv(kInNamespace)) {
    const std::filesystem::path resolv = std::filesystem::temp_directory_path() / "bench-session-resolv.conf";
    std::ofstream(resolv) << "nameserver 127.0.0.1\n";
    const std::string setup = "ip link set lo up && ip addr add " + std::string(kPublicAddress) +
                              "/32 dev lo && mount --bind " + resolv.string() + " /etc/resolv.conf";
    if (std::system(setup.c_str()) != 0) {
      std::fprintf(stderr, "The bench could not set up its network namespace (%s).\n", setup.c_str());
      return 1;
    }
    return std::nullopt;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "The bench needs root for a network namespace of its own: run it as root, as CI does.\n");
    return 1;
  }
  setenv(kInNamespace, "1", 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--mount"),
                          const_cast<char*>("--fork"), const_cast<char*>("--"), self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  std::perror("unshare");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = run_in_namespace(argc, argv)) return *code;
  // The shell runs its views with compositing on (the GUI benches' default turns it off).
  setenv("NO_AT_BRIDGE", "1", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_browser_session needs an X display: run it under xvfb-run -a\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
