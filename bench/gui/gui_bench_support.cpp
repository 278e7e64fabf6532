#include "gui_bench_support.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "host/gtk/gtk_webview.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/temp_home.h"

namespace rorer_edazuri::bench {

bool spin_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  // The wake-up timer runs at the lowest priority and pending work runs before each look, so a
  // slow condition never starves GTK's redraws.
  guint tick = g_timeout_add_full(G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
                                  nullptr);
  while (!condition() && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  }
  g_source_remove(tick);
  return condition();
}

std::set<int> webkit_helpers() {
  std::set<int> helpers;
  const auto self = platform::current_process_id();
  for (const auto& process : platform::process_entries()) {
    if (process.parent != self || process.ended()) continue;
    auto line = platform::process_command_line(process.pid);
    if (line && !line->empty() && line->front().find("WebKit") != std::string::npos) helpers.insert(process.pid);
  }
  return helpers;
}

bool wait_for_webkit_helpers_to_end(const std::set<int>& kept, std::chrono::seconds limit) {
  return spin_until(
      [&] {
        for (int pid : webkit_helpers()) {
          if (!kept.contains(pid)) return false;
        }
        return true;
      },
      limit);
}

base::Status run_bench_app(const std::function<void(host::Builder&)>& configure,
                           const std::function<void(host::AppHandle&, host::gtk::GtkBackend&)>& body,
                           const BenchAppOptions& options) {
  // The application's own folders (browser views' data, settings) go to the temporary HOME too.
  testkit::TempHome home;
  const auto earlier_helpers = webkit_helpers();
  auto backend = host::gtk::GtkBackend::create({.data_dir = home.data_dir() / "webview",
                                                .app_id = "dev.pelmo.vozev.bench",
                                                .page_messages = options.page_messages});
  if (!backend) return std::move(backend).take_error();
  auto* raw = backend->get();
  host::Builder builder;
  configure(builder);
  bool loaded = false;
  builder.setup([&](host::AppHandle& app) -> base::Status {
    auto main = raw->webview("main");
    loaded = main && spin_until([&] { return main->loads_finished() > 0; });
    if (loaded) body(app, *raw);
    app.exit(0);
    return {};
  });
  auto app = builder.build(std::move(*backend));
  if (!app) return std::move(app).take_error();
  (*app)->run();
  app->reset();
  // WebKit's helper processes outlive the views for a moment and still write into the data
  // folder as they go (the storage's origin files): the HOME is removed once they have ended.
  wait_for_webkit_helpers_to_end(earlier_helpers);
  if (!loaded) return base::err("The main window's page did not load.");
  return {};
}

int run_gtk_benchmarks(int argc, char** argv, const char* name) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("NO_AT_BRIDGE", "1", 0);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "%s needs an X display: run it under xvfb-run -a\n", name);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace rorer_edazuri::bench
