// The start-up sequence inside this process on the headless back end, from the context build to
// the end of the setup hook, in a temporary HOME. The process is warm: no exec, no dynamic
// loading, the code and the disk cache hot from the run before. It shows what the sequence itself
// costs and how that grows with what an earlier update left behind; what a user waits for from
// exec is bench_shell_headless_exec.
// The second case leaves large rollback folders of an old update behind, the third a backup of
// 100,000 files that an update already rolled back: both are removed on threads of their own, so
// start-up should not grow with them (as the launch-time probe, which also runs on its own
// thread). The last two time the setup hook's recovery step alone, with and without that backup.
//
// The log goes to a discarding sink, so the numbers are not those of a terminal.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <spdlog/sinks/null_sink.h>

#include "app/context/context.h"
#include "app/main/quit_flow.h"
#include "app/shell/setup.h"
#include "app/shell/startup.h"
#include "app/studio/staged_update.h"
#include "base/log.h"
#include "host/headless/test_driver.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;

namespace {

// A fresh HOME with its XDG folders for the whole run of one benchmark, removed with the
// environment restored when it ends.
struct BenchHome {
  testkit::TempHome home;
  fs::path studio() const { return home.studio_home(); }
};

void leave_rollback_folders(const fs::path& studio, int folders, int files_each) {
  for (int f = 0; f < folders; ++f) {
    fs::path folder = studio / (".update-rollback-stage-" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < files_each; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".py")) << "x = 1\n";
  }
}

// A backup of an update that was rolled back: its marker and `files` files of the replaced
// environment, a thousand to a folder.
void leave_rolled_back_backup(const fs::path& studio, int files) {
  const fs::path backup = studio / ".update-prev";
  for (int i = 0; i < files; ++i) {
    fs::path folder = backup / "vozev_studio" / "lib" / ("pkg-" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("module-" + std::to_string(i) + ".py")) << "x = 1\n";
  }
  std::ofstream(backup / "ROLLED_BACK.json") << "{}\n";
}

// The removals of the last run have ended: the next run starts on a quiet disk.
void wait_for_background_removals(const fs::path& studio) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (staged_update::rollback_quarantines(studio).empty() && !fs::exists(studio / ".update-prev")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

using Leftovers = std::function<void(const fs::path& studio)>;

void start_until_ready(benchmark::State& state, const BenchHome& home, const Leftovers& leave) {
  log::install({std::make_shared<spdlog::sinks::null_sink_mt>()}, log::Level::Info);
  for (auto _ : state) {
    state.PauseTiming();
    wait_for_background_removals(home.studio());
    if (leave) leave(home.studio());
    state.ResumeTiming();

    auto context = shell::build_context_on_thread([] { return context::build_context(); });
    if (!context) {
      state.SkipWithError("the application context could not be built");
      return;
    }
    auto setting = shell::apply_gpu_setting(*context);
    auto driver = host::headless::HeadlessDriver::start(shell::prepare_builder(*context, setting, {"brix-bot", "--hidden"}));
    if (!driver) {
      state.SkipWithError(driver.error().c_str());
      return;
    }

    state.PauseTiming();
    (*driver)->app().exit(0);
    (*driver)->wait_for_exit();
    driver->reset();
    state.ResumeTiming();
  }
  // The last run's removals end before the HOME they work in goes.
  wait_for_background_removals(home.studio());
}

constexpr int kBackupFiles = 100'000;

void BM_InProcessStartupToSetupEnd(benchmark::State& state) {
  BenchHome home;
  start_until_ready(state, home, {});
}
BENCHMARK(BM_InProcessStartupToSetupEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessStartupToSetupEndWithOldRollbackFolders(benchmark::State& state) {
  BenchHome home;
  start_until_ready(state, home, [](const fs::path& studio) { leave_rollback_folders(studio, 20, 200); });
}
BENCHMARK(BM_InProcessStartupToSetupEndWithOldRollbackFolders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessStartupToSetupEndWithARolledBackBackup(benchmark::State& state) {
  BenchHome home;
  start_until_ready(state, home, [](const fs::path& studio) { leave_rolled_back_backup(studio, kBackupFiles); });
}
BENCHMARK(BM_InProcessStartupToSetupEndWithARolledBackBackup)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The setup hook's recovery step by itself, with `backup_files` files in a rolled-back backup
// (none: no backup at all).
void recovery_step(benchmark::State& state, int backup_files) {
  BenchHome home;
  log::install({std::make_shared<spdlog::sinks::null_sink_mt>()}, log::Level::Info);
  fs::create_directories(home.studio());
  for (auto _ : state) {
    state.PauseTiming();
    wait_for_background_removals(home.studio());
    if (backup_files > 0) leave_rolled_back_backup(home.studio(), backup_files);
    state.ResumeTiming();
    // The application hands the removals to its blocking pool; a thread of their own stands in.
    shell::recover_staged_runtime_update([](std::function<void()> task) { std::thread(std::move(task)).detach(); });
  }
  // Outside the timed loop: the last run's removals end before the HOME they work in goes.
  wait_for_background_removals(home.studio());
  log::uninstall_for_tests();
}

void BM_RecoveryStepWithoutABackup(benchmark::State& state) { recovery_step(state, 0); }
BENCHMARK(BM_RecoveryStepWithoutABackup)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RecoveryStepWithARolledBackBackup(benchmark::State& state) {
  recovery_step(state, kBackupFiles);
}
BENCHMARK(BM_RecoveryStepWithARolledBackBackup)->Iterations(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
