// The GTK back end against a bare WebKitGTK window, side by side in one run:
//   - start to load-finished and the process tree's PSS after load: each measured in a fresh
//     child process of this executable ("--child=ours" / "--child=bare"), so neither inherits the
//     other's web processes or caches;
//   - IPC: the p50 round trip of a small command, and an 8 MiB raw chunk, timed in the page.
// Needs an X display (xvfb-run -a bench_gui_host).

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "host/app.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_webview.h"
#include "gui/gui_bench_support.h"

using namespace rorer_edazuri;
using Clock = std::chrono::steady_clock;
using bench::spin_until;

namespace {

const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bench</title></head>"
    "<body style=\"margin:0;background:#fff\"><h1>BRIX Bot</h1></body></html>";

// PSS in KiB of this process and every descendant (the web, network and GPU processes).
long tree_pss_kib() {
  auto parent_of = bench::process_parents();
  auto in_tree = [&](int pid) {
    for (int at = pid; at > 1; at = parent_of.count(at) ? parent_of[at] : 0) {
      if (at == getpid()) return true;
    }
    return false;
  };
  long total = 0;
  for (const auto& [pid, ppid] : parent_of) {
    if (!in_tree(pid)) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.rfind("Pss:", 0) == 0) total += std::stol(line.substr(4));
    }
  }
  return total;
}

// One child: start to load-finished of the page, then the tree's PSS. Prints "<ms> <kib>".
int run_child(bool ours, Clock::time_point started) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  auto data = std::filesystem::temp_directory_path() / ("brix-bench-" + std::to_string(getpid()));
  double ms = 0;
  long pss = 0;
  if (ours) {
    auto backend = host::gtk::GtkBackend::create({data, "dev.pelmo.vozev.bench"});
    if (!backend) return 2;
    auto* raw = backend->get();
    host::Builder builder;
    host::WindowConfig window;
    window.size = {760, 560};
    host::WebviewConfig view;
    view.label = "main";
    view.url = "/index.html";
    builder.main_window(window, view).asset_handler([](const host::AssetRequest&) {
      return host::AssetResponse{200, {{"Content-Type", "text/html"}}, kPage};
    });
    builder.setup([&](host::AppHandle& app) -> base::Status {
      auto main = raw->webview("main");
      spin_until([&] { return main->loads_finished() > 0; });
      ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      pss = tree_pss_kib();
      app.exit(0);
      return {};
    });
    auto app = builder.build(std::move(*backend));
    if (!app) return 2;
    (*app)->run();
  } else {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 760, 560);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                     }),
                     &loaded);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, kPage, "http://localhost/");
    spin_until([&] { return loaded; });
    ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    pss = tree_pss_kib();
    gtk_widget_destroy(window);
  }
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  std::printf("%.3f %ld\n", ms, pss);
  return 0;
}

std::string self_path;

std::optional<std::pair<double, long>> measure_child(const char* kind) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    execl(self_path.c_str(), self_path.c_str(), kind, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, got);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  (void)started;
  double ms = 0;
  long pss = 0;
  if (std::sscanf(out.c_str(), "%lf %ld", &ms, &pss) != 2) return std::nullopt;
  return std::pair{ms, pss};
}

void BM_StartToLoadFinished(benchmark::State& state, const char* kind) {
  for (auto _ : state) {
    auto result = measure_child(kind);
    if (!result) {
      state.SkipWithError("the child process did not report");
      return;
    }
    state.SetIterationTime(result->first / 1000.0);
    state.counters["load_ms"] = result->first;
    state.counters["tree_pss_MiB"] = result->second / 1024.0;
  }
}
BENCHMARK_CAPTURE(BM_StartToLoadFinished, bare_webkit, "--child=bare")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartToLoadFinished, brix_host, "--child=ours")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The page times its own calls; the benchmark reports the page's median.
void BM_Ipc(benchmark::State& state, const char* script) {
  auto data = std::filesystem::temp_directory_path() / ("brix-bench-ipc-" + std::to_string(getpid()));
  auto backend = host::gtk::GtkBackend::create({data, "dev.pelmo.vozev.bench"});
  if (!backend) {
    state.SkipWithError("no display");
    return;
  }
  auto* raw = backend->get();
  host::Builder builder;
  host::WebviewConfig view;
  view.label = "main";
  view.url = "/index.html";
  builder.main_window(host::WindowConfig{}, view)
      .asset_handler([](const host::AssetRequest&) {
        return host::AssetResponse{200, {{"Content-Type", "text/html"}}, kPage};
      })
      .commands(std::move(host::CommandContract::make({{"ping", host::CommandMode::sync}})).value(),
                {{"ping", [](host::CommandContext& context) -> host::CommandResult {
                    const auto* raw = context.call().raw();
                    return host::reply(raw ? base::Json(raw->bytes.size()) : base::Json("pong"));
                  }}});
  builder.setup([&](host::AppHandle& app) -> base::Status {
    auto main = raw->webview("main");
    spin_until([&] { return main->loads_finished() > 0; });
    for (auto _ : state) {
      std::optional<double> median;
      main->eval(std::string("window.__median = undefined; (") + script + ")().then(m => { window.__median = m; }); null",
                 [](base::Result<base::Json>) {});
      spin_until([&] {
        std::optional<base::Result<base::Json>> polled;
        main->eval("window.__median === undefined ? null : window.__median",
                   [&](base::Result<base::Json> r) { polled.emplace(std::move(r)); });
        spin_until([&] { return polled.has_value(); });
        if (*polled && (*polled)->is_number()) median = (*polled)->get<double>();
        return median.has_value();
      });
      if (!median) {
        state.SkipWithError("the page did not report");
        break;
      }
      state.SetIterationTime(*median / 1000.0);
      state.counters["p50_ms"] = *median;
    }
    app.exit(0);
    return {};
  });
  auto app = builder.build(std::move(*backend));
  if (app) (*app)->run();
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
}

// The page's clock is coarse (WebKit rounds it to a millisecond), so small calls are timed in
// batches of ten and the median batch gives the per-call figure.
constexpr const char* kSmallCalls =
    "async () => { const times = []; for (let b = 0; b < 61; b++) { const t = performance.now();"
    " for (let i = 0; i < 10; i++) await __BRIX_HOST__.invoke('ping', {n: i});"
    " times.push((performance.now() - t) / 10); } times.sort((a, b) => a - b); return times[30]; }";
constexpr const char* kRawChunks =
    "async () => { const chunk = new Uint8Array(8388608); for (let i = 0; i < chunk.length; i += 4096) chunk[i] = i & 255;"
    " const times = []; for (let i = 0; i < 9; i++) { const t = performance.now();"
    " await __BRIX_HOST__.invoke('ping', chunk, {headers: {'x-vozev-save-token': 'bench'}});"
    " times.push(performance.now() - t); } times.sort((a, b) => a - b); return times[4]; }";

BENCHMARK_CAPTURE(BM_Ipc, small_command_round_trip, kSmallCalls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ipc, raw_chunk_8MiB, kRawChunks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  self_path = std::filesystem::read_symlink("/proc/self/exe").string();
  auto started = Clock::now();
  if (argc == 2 && std::string(argv[1]) == "--child=ours") return run_child(true, started);
  if (argc == 2 && std::string(argv[1]) == "--child=bare") return run_child(false, started);
  return bench::run_gtk_benchmarks(argc, argv, "bench_gui_host");
}
