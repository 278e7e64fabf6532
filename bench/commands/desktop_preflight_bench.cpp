// The desktop preflight end to end with the stand-in installed and no backend on the usual ports
// (in a network namespace of its own when the machine allows one): the first preflight after the
// launch-time probes (no child of its own), one with the capability cache warm (the "-h" child
// only) and one with the cache cold (both children, started together). The goals: reuse well under
// 20 ms, and cold within 1.5 times warm, since the two children run side by side.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/commands/desktop_preflight.h"
#include "app/studio/capability_cache.h"
#include "app/studio/launch_cli_probe.h"
#include "platform/process.h"
#include "app/backend/preflight_backend.h"
#include "support/netns.h"
#include "support/studio_standin.h"
#include "support/temp_home.h"
#include "support/tool_invocations.h"

using namespace rorer_edazuri;
using Clock = std::chrono::steady_clock;

namespace {

struct Machine {
  testkit::TempHome home;
  testkit::ToolInvocations calls{home.home() / "invocations.jsonl"};
  commands::PreflightStates states;

  Machine() {
    testkit::install_standin(home.studio_home());
    home.env().set("STUDIO_STANDIN_FAULTS", calls.fault());
    states.state = std::make_shared<BackendProcess>();
    states.shutdown = std::make_shared<ShutdownFlag>();
    states.update = std::make_shared<UpdateProcess>();
    states.install = std::make_shared<InstallProcess>();
    states.diagnostics = std::make_shared<DiagnosticsSnapshot>();
  }
  void preflight(benchmark::State& state) {
    auto report = commands::run_desktop_preflight(states);
    if (!report || report->disposition != preflight::PreflightDisposition::managed_ready) {
      state.SkipWithError("the preflight did not find the ready install");
    }
  }
};

// The launch probes as set-up starts them, on threads of their own that count the work they have
// finished; waits until everything they hand over is ready, so that the preflight timed next
// waits for none of it.
void launch_and_settle(preflight::managed::LaunchProbeSlot& slot) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  preflight::managed::start_launch_cli_probe(slot, [finished, started](std::function<void()> task) {
    ++*started;
    std::thread([finished, task = std::move(task)] {
      task();
      ++*finished;
    }).detach();
  });
  auto receiver = preflight::managed::take_launch_receiver(slot);
  if (!receiver) return;
  receiver->wait();  // sent once the work is on its way
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (*finished < *started && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  *slot.receiver.lock() = std::move(*receiver);
}

void BM_FirstPreflightAfterLaunch(benchmark::State& state) {
  Machine m;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(*preflight::managed::capability_cache_path());
    preflight::managed::LaunchProbeSlot slot;
    const auto before = m.calls.count();
    launch_and_settle(slot);
    m.states.launch = &slot;
    state.ResumeTiming();
    m.preflight(state);
    state.PauseTiming();
    m.states.launch = nullptr;
    if (m.calls.count() != before + 2) state.SkipWithError("the first preflight started a tool of its own");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstPreflightAfterLaunch)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WarmCache(benchmark::State& state) {
  Machine m;
  m.preflight(state);  // fills the cache
  for (auto _ : state) m.preflight(state);
}
BENCHMARK(BM_WarmCache)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ColdCache(benchmark::State& state) {
  Machine m;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(*preflight::managed::capability_cache_path());
    state.ResumeTiming();
    m.preflight(state);
  }
}
BENCHMARK(BM_ColdCache)->Unit(benchmark::kMillisecond)->Iterations(10);

// The part of every preflight that no reuse saves: the scan of the usual ports.
void BM_PortScanAlone(benchmark::State& state) {
  Machine m;
  for (auto _ : state) preflight::backend::run_backend_preflight({});
}
BENCHMARK(BM_PortScanAlone)->Unit(benchmark::kMillisecond)->Iterations(10);
}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!testkit::enter_private_network_namespace(why)) {
    std::cerr << "No private network namespace (" << why << "); a backend on the usual ports may change the results.\n";
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
