// Start-up of the real brix-bot executable on the headless back end, from just before the fork to
// the log line that says the setup hook has finished ("Setup finished; the shell is running"),
// read from its standard output. Every run has a fresh temporary HOME, so it is a first launch:
// exec, the dynamic loader, the context build, the start-up sequence and the log's first lines
// are all in the figure. The goal is under 60 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/launched_process.h"
#include "common/spread.h"
#include "platform/process.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;

namespace {

constexpr int kRuns = 21;
constexpr auto kReadyLimit = std::chrono::seconds(60);
constexpr auto kExitGrace = std::chrono::seconds(10);
constexpr const char* kReadyLine = "Setup finished; the shell is running";

// One launch in a fresh HOME; the milliseconds to the ready line, or why it never came.
base::Result<double> exec_until_ready() {
  testkit::TempHome home;
  home.env().set("BRIX_HOST_BACKEND", "headless");
  home.env().set("BRIX_TERMINAL_LOG", "info");  // the ready line is read on its terminal
  auto program = bench::LaunchedProcess::start(BRIX_BOT_EXE, {}, {});
  if (!program) return std::move(program).take_error();
  const auto ready = (*program)->wait_for_line(kReadyLine, kReadyLimit);
  (*program)->end(kExitGrace);
  if (!ready) return base::err("brix-bot never logged \"" + std::string(kReadyLine) + "\" within the time limit.");
  return std::chrono::duration<double, std::milli>(*ready - (*program)->started()).count();
}

void BM_HeadlessExecToSetupFinished(benchmark::State& state) {
  if (auto reaper = platform::become_child_subreaper(); !reaper) {
    state.SkipWithError(("This process cannot adopt its programs' orphans: " + reaper.error()).c_str());
    return;
  }
  for (auto _ : state) {
    // The first launch warms the disk cache and is not counted.
    if (auto warm = exec_until_ready(); !warm) {
      state.SkipWithError(warm.error().c_str());
      return;
    }
    std::vector<double> times;
    for (int run = 0; run < kRuns; ++run) {
      auto ms = exec_until_ready();
      if (!ms) {
        state.SkipWithError(ms.error().c_str());
        return;
      }
      times.push_back(*ms);
    }
    const auto spread = bench::spread_of(times);
    state.SetIterationTime(spread.median / 1000.0);
    state.counters["runs"] = kRuns;
    state.counters["median_ms"] = spread.median;
    state.counters["low_ms"] = spread.low;
    state.counters["high_ms"] = spread.high;
  }
}
// One iteration holds all the runs; its time is their median.
BENCHMARK(BM_HeadlessExecToSetupFinished)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
