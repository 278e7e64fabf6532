// How fast the shell learns what its backend does: from the stand-in's death to "server-crashed",
// from its "TAURI_PORT=" line to "server-port", and how long a tree kill of a 20-process group
// takes against a plain group kill. Each iteration starts a real stand-in; only the measured stretch is timed.

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <chrono>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/backend/backend_stop.h"
#include "backend/backend_fixture.h"
#include "common/spread.h"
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

// A group of 20 (a shell and 19 children) started in a group of its own; answers its leader once
// all 20 are running.
platform::Child twenty_in_a_group() {
  platform::Command command("/bin/sh");
  command.arg("-c").arg("for i in $(seq 19); do sleep 30 & done; wait").new_process_group();
  auto child = platform::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  while (platform::process_group_members(child->pid()).size() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::move(*child);
}

// The peer: what a program that only knows the group does, one SIGKILL to the group and a wait for
// each of its 20 members (the 19 children are handed to us, the subreaper, when the shell dies).
double plain_group_kill_ms(platform::Child& leader) {
  const auto start = Clock::now();
  ::kill(-static_cast<pid_t>(leader.pid()), SIGKILL);
  (void)leader.wait();
  while (::waitpid(-static_cast<pid_t>(leader.pid()), nullptr, 0) > 0 || errno == EINTR) {
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double tree_kill_ms(platform::Child& leader) {
  const auto start = Clock::now();
  platform::kill_process_tree(leader.pid());
  (void)leader.wait();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The group of 20 ended by the tree kill, against the same group ended by a plain group kill, the
// two alternating (the order switching each time), while the machine runs state.range(0) more
// processes of no family of ours: the kill's cost must follow the tree, not the machine's process
// table. The tree kill does more than the peer (it finds members that left the group or lost
// their parent, and signals each through a checked pidfd): the ratio says what that costs.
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
  std::vector<double> tree, plain, ratios;
  for (auto _ : state) {
    const bool tree_first = tree.size() % 2 == 0;
    double tree_ms = 0, plain_ms = 0;
    for (int turn = 0; turn < 2; ++turn) {
      auto leader = twenty_in_a_group();
      if ((turn == 0) == tree_first) {
        tree_ms = tree_kill_ms(leader);
      } else {
        plain_ms = plain_group_kill_ms(leader);
      }
    }
    tree.push_back(tree_ms);
    plain.push_back(plain_ms);
    ratios.push_back(tree_ms / plain_ms);
    state.SetIterationTime(tree_ms / 1000.0);
  }
  const auto ratio = bench::spread_of(ratios);
  state.counters["tree_ms"] = bench::spread_of(tree).median;
  state.counters["group_kill_ms"] = bench::spread_of(plain).median;
  state.counters["ratio"] = ratio.median;
  state.counters["ratio_low"] = ratio.low;
  state.counters["ratio_high"] = ratio.high;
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
