#include "gui_bench_support.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

std::map<int, int> process_parents() {
  std::map<int, int> parent_of;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold spaces; the state and parent follow the last ')'.
    auto close = line.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent_of[std::stoi(name)] = ppid;
  }
  return parent_of;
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
