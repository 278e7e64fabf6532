// Start-up and memory of the real shell against a bare WebKitGTK window, measured from outside
// as a user gets them:
//   - "ours" is the real brix-bot executable with the bundle built into it; "bare" is
//     bench_gui_bare_window loading a static copy of the shell's first screen of the same size;
//   - each run execs its program with a fresh temporary HOME (no profile, cache or lock of an
//     earlier run) and ends it with its whole process tree;
//   - the clock runs from just before the fork to the moment the X server shows the "Install"
//     button's fill at a spot of the window, read every few milliseconds from this process: a
//     painted window, not a load that finished before anything reached the screen;
//   - the memory is the process tree's PSS a fixed time after that paint, and beside it the
//     tree's resident pages counted once (PSS shares a library's pages with every process of the
//     machine that maps it, so it moves with what else runs; the pages counted once do not);
//   - the two run in interleaved pairs, the order switching every pair so that neither always
//     runs on the warmer machine, and each figure is the median of the pairwise ratios with
//     their lowest and highest.
// The spot is found once per program in an untimed first run, which also warms the disk cache.
// Needs an X display: xvfb-run -a -s "-screen 0 1280x800x24" build/bench/gui/bench_gui_startup

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/context/asset_table.h"
#include "common/launched_process.h"
#include "common/spread.h"
#include "common/tree_memory.h"
#include "gui/first_screen_copy.h"
#include "gui/x_pixel_probe.h"
#include "platform/process.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
using bench::Clock;

namespace {

constexpr int kPairs = 16;
// Often enough to place the paint within a few milliseconds, seldom enough not to load the
// X server that is painting.
constexpr auto kPollInterval = std::chrono::milliseconds(3);
// Generous: a loaded 2-core machine starts WebKit's processes in seconds.
constexpr auto kPaintLimit = std::chrono::seconds(60);
// Long enough for the web processes to settle after the first paint.
constexpr auto kMemoryAfterPaint = std::chrono::seconds(2);
constexpr auto kExitGrace = std::chrono::seconds(10);

struct Side {
  const char* name;
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<bench::WindowSpot> spot;  // where the fill is watched for, once found
};

struct Run {
  double paint_ms = 0;
  double pss_mib = 0;
  std::optional<double> once_mib;
};

using Answer = base::Result<Run>;

// One run of `side` in a fresh HOME. Without a spot yet, it looks for the fill over the whole
// window and keeps where it found it; the run is then not a measurement.
Answer run_once(Side& side, bench::XPixelProbe& probe) {
  testkit::TempHome home;
  auto program = bench::LaunchedProcess::start(side.program, side.args, {home.home() / "output.txt"});
  if (!program) return std::move(program).take_error();
  auto& launched = **program;
  const auto deadline = launched.started() + kPaintLimit;
  std::optional<unsigned long> window;
  std::optional<Clock::time_point> painted;
  while (!painted && Clock::now() < deadline && launched.running()) {
    if (!window) window = probe.viewable_window_of(launched.pid());
    if (window && side.spot && probe.shows(*window, *side.spot, bench::kInstallButtonFill)) painted = Clock::now();
    if (window && !side.spot) {
      side.spot = probe.find_fill(*window, bench::kInstallButtonFill);
      if (side.spot) painted = Clock::now();
    }
    if (!painted) std::this_thread::sleep_for(kPollInterval);
  }
  if (!painted) {
    const auto output = testkit::read_file(home.home() / "output.txt");
    launched.end(kExitGrace);
    return base::err(std::string(side.name) + (window ? " showed its window but never the Install button" : " never showed its window") +
                       " within the time limit; its output:\n" + output);
  }
  std::this_thread::sleep_until(*painted + kMemoryAfterPaint);
  Run run;
  run.paint_ms = std::chrono::duration<double, std::milli>(*painted - launched.started()).count();
  run.pss_mib = static_cast<double>(bench::tree_pss_kib(launched.pid())) / 1024.0;
  if (auto once = bench::tree_resident_once_kib(launched.pid())) run.once_mib = static_cast<double>(*once) / 1024.0;
  launched.end(kExitGrace);
  return run;
}

void BM_ExecToPaintedWindow(benchmark::State& state) {
  auto probe = bench::XPixelProbe::open();
  if (!probe) {
    state.SkipWithError("No X display could be opened: run the benchmark under xvfb-run -a.");
    return;
  }
  if (auto reaper = platform::become_child_subreaper(); !reaper) {
    state.SkipWithError(("This process cannot adopt its programs' orphans: " + reaper.error()).c_str());
    return;
  }
  // The bare page is written once; only HOME changes between runs.
  testkit::TempDir pages;
  const auto copy = pages.path() / "first-screen.html";
  testkit::write_file(copy, bench::first_screen_copy(context::embedded_assets()));
  Side ours{"brix-bot", BRIX_BOT_EXE, {}, std::nullopt};
  Side bare{"the bare window", BRIX_BARE_WINDOW_EXE, {copy.string()}, std::nullopt};

  for (auto _ : state) {
    for (Side* side : {&ours, &bare}) {
      if (auto first = run_once(*side, *probe); !first) {
        state.SkipWithError(first.error().c_str());
        return;
      }
    }
    std::vector<double> ours_ms, bare_ms, time_ratios, ours_mib, bare_mib, memory_ratios, ours_once, bare_once,
        once_ratios;
    for (int pair = 0; pair < kPairs; ++pair) {
      const bool ours_first = pair % 2 == 0;
      Answer first = run_once(ours_first ? ours : bare, *probe);
      if (!first) {
        state.SkipWithError(first.error().c_str());
        return;
      }
      Answer second = run_once(ours_first ? bare : ours, *probe);
      if (!second) {
        state.SkipWithError(second.error().c_str());
        return;
      }
      const Run& o = ours_first ? *first : *second;
      const Run& b = ours_first ? *second : *first;
      std::fprintf(stderr, "pair %2d: brix-bot %7.1f ms %6.1f MiB PSS %6.1f MiB once, bare %7.1f ms %6.1f MiB PSS %6.1f MiB once\n",
                   pair + 1, o.paint_ms, o.pss_mib, o.once_mib.value_or(0), b.paint_ms, b.pss_mib, b.once_mib.value_or(0));
      ours_ms.push_back(o.paint_ms);
      bare_ms.push_back(b.paint_ms);
      time_ratios.push_back(o.paint_ms / b.paint_ms);
      ours_mib.push_back(o.pss_mib);
      bare_mib.push_back(b.pss_mib);
      memory_ratios.push_back(o.pss_mib / b.pss_mib);
      if (o.once_mib && b.once_mib) {
        ours_once.push_back(*o.once_mib);
        bare_once.push_back(*b.once_mib);
        once_ratios.push_back(*o.once_mib / *b.once_mib);
      }
    }
    const auto time_ratio = bench::spread_of(time_ratios);
    const auto memory_ratio = bench::spread_of(memory_ratios);
    state.SetIterationTime(bench::spread_of(ours_ms).median / 1000.0);
    state.counters["pairs"] = kPairs;
    state.counters["ours_ms"] = bench::spread_of(ours_ms).median;
    state.counters["bare_ms"] = bench::spread_of(bare_ms).median;
    state.counters["ratio"] = time_ratio.median;
    state.counters["ratio_low"] = time_ratio.low;
    state.counters["ratio_high"] = time_ratio.high;
    state.counters["ours_MiB"] = bench::spread_of(ours_mib).median;
    state.counters["bare_MiB"] = bench::spread_of(bare_mib).median;
    state.counters["pss_ratio"] = memory_ratio.median;
    state.counters["pss_ratio_low"] = memory_ratio.low;
    state.counters["pss_ratio_high"] = memory_ratio.high;
    if (!once_ratios.empty()) {
      const auto once_ratio = bench::spread_of(once_ratios);
      state.counters["ours_once_MiB"] = bench::spread_of(ours_once).median;
      state.counters["bare_once_MiB"] = bench::spread_of(bare_once).median;
      state.counters["once_ratio"] = once_ratio.median;
      state.counters["once_ratio_low"] = once_ratio.low;
      state.counters["once_ratio_high"] = once_ratio.high;
    }
    state.counters["page_KiB"] = static_cast<double>(std::filesystem::file_size(copy)) / 1024.0;
  }
}
// One iteration holds all the pairs; its time is the shell's median.
BENCHMARK(BM_ExecToPaintedWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
