// How fast the shell learns what its backend does: from the stand-in's death to "server-crashed",
// from its "TAURI_PORT=" line to "server-port", and how long a tree kill of a 20-process group
// takes. Each iteration starts a real stand-in; only the measured stretch is timed.

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/backend/backend_stop.h"
#include "backend/backend_fixture.h"
#include "platform/process.h"

using namespace rorer_edazuri;
using Clock = std::chrono::steady_clock;

namespace {

// The instant the first event named `name` (and holding `fragment`, when given) was seen.
Clock::time_point wait_for(testkit::BackendApp& app, const std::string& name, const std::string& fragment = {}) {
  auto limit = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < limit) {
    for (const auto& e : app.driver->events()) {
      if (e.event != name) continue;
      if (fragment.empty() || (e.payload.is_string() && e.payload.get<std::string>().find(fragment) != std::string::npos)) {
        return Clock::now();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return Clock::now();
}

void BM_DeathToServerCrashed(benchmark::State& state) {
  for (auto _ : state) {
    testkit::BackendApp app;
    (void)process::spawn_backend(app.context, testkit::free_loopback_port());
    wait_for(app, "server-port");
    auto pid = *app.backend_pid();
    auto killed = Clock::now();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    auto seen = wait_for(app, "server-crashed");
    state.SetIterationTime(std::chrono::duration<double>(seen - killed).count());
  }
}
BENCHMARK(BM_DeathToServerCrashed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PortLineToServerPort(benchmark::State& state) {
  for (auto _ : state) {
    testkit::BackendApp app;
    (void)process::spawn_backend(app.context, testkit::free_loopback_port());
    auto line = wait_for(app, "server-log", "TAURI_PORT=");
    auto port = wait_for(app, "server-port");
    state.SetIterationTime(std::chrono::duration<double>(port - line).count());
    (void)process::stop_backend(*app.state, *app.shutdown, nullptr, true);
  }
}
BENCHMARK(BM_PortLineToServerPort)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// A group of 20 (a shell and 19 children), ended by the tree kill, while the machine runs
// state.range(0) more processes of no family of ours: the kill's cost must follow the tree, not
// the machine's process table.
void BM_TreeKillOfTwentyProcesses(benchmark::State& state) {
  (void)platform::become_child_subreaper();
  std::optional<platform::Child> others;
  if (state.range(0) > 0) {
    platform::Command command("/bin/sh");
    command.arg("-c")
        .arg("for i in $(seq " + std::to_string(state.range(0)) + "); do sleep 600 & done; wait")
        .new_process_group();
    auto started = platform::spawn(command);
    if (!started) return state.SkipWithError(started.error().c_str());
    others = std::move(*started);
    while (platform::process_group_members(others->pid()).size() < static_cast<std::size_t>(state.range(0)) + 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (auto _ : state) {
    platform::Command command("/bin/sh");
    command.arg("-c").arg("for i in $(seq 19); do sleep 30 & done; wait").new_process_group();
    auto child = platform::spawn(command);
    while (platform::process_group_members(child->pid()).size() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = Clock::now();
    platform::kill_process_tree(child->pid());
    (void)child->wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["machine_processes"] = static_cast<double>(platform::process_entries().size());
  if (others) {
    platform::kill_process_tree(others->pid());
    (void)others->wait();
  }
}
BENCHMARK(BM_TreeKillOfTwentyProcesses)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
