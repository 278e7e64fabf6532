// Start-up on the headless back end, from the context build to the end of the setup hook (the
// moment the application is ready): the same sequence the executable runs, in a temporary HOME.
// The second case leaves large rollback folders of an old update behind: their removal runs on
// a thread of its own, so start-up should not grow with them (as the launch-time probe, which
// also runs on its own thread).
//
// The log goes to a discarding sink, so the numbers are not those of a terminal.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <spdlog/sinks/null_sink.h>

#include "app/context/context.h"
#include "app/main/quit_flow.h"
#include "app/shell/startup.h"
#include "base/log.h"
#include "host/headless/test_driver.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;

namespace {

// A fresh HOME with its XDG folders for the whole run of one benchmark.
struct BenchHome {
  fs::path root;
  explicit BenchHome(const char* name) {
    root = fs::temp_directory_path() / ("brix-bench-startup-" + std::to_string(::getpid())) / name;
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / ".local" / "share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  }
  ~BenchHome() { fs::remove_all(root); }
  fs::path studio() const { return root / ".vozev-ai" / "studio"; }
};

void leave_rollback_folders(const fs::path& studio, int folders, int files_each) {
  for (int f = 0; f < folders; ++f) {
    fs::path folder = studio / (".update-rollback-stage-" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < files_each; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".py")) << "x = 1\n";
  }
}

void start_until_ready(benchmark::State& state, const BenchHome& home, int rollback_folders) {
  log::install({std::make_shared<spdlog::sinks::null_sink_mt>()}, log::Level::Info);
  for (auto _ : state) {
    state.PauseTiming();
    if (rollback_folders > 0) leave_rollback_folders(home.studio(), rollback_folders, 200);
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
}

void BM_StartupToSetupEnd(benchmark::State& state) {
  BenchHome home("plain");
  start_until_ready(state, home, 0);
}
BENCHMARK(BM_StartupToSetupEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StartupToSetupEndWithOldRollbackFolders(benchmark::State& state) {
  BenchHome home("rollback");
  start_until_ready(state, home, 20);
}
BENCHMARK(BM_StartupToSetupEndWithOldRollbackFolders)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
