// An install as the user waits for it: from the moment the shell is asked to install to the moment
// "install-complete" has its turn on the application's loop (where the page receives it), against
// the same resources/install.sh run alone with the same inputs (exec to exit, its output on pipes
// read to the end), in alternating pairs, each run into a fresh studio home. The counters give the median of each side
// and the median and spread of the pairwise ratios; the manual time is the shell's run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <vector>

#include "app/backend/child_environment.h"
#include "app/backend/managed_executable.h"
#include "app/studio/install.h"
#include "app/studio_home/studio_home.h"
#include "shell/shell_test_support.h"

using namespace rorer_edazuri;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The script as the shell starts it for a new install (program, arguments, working folder, the
// studio home beside the profile and the variables that go with that choice), with its output read
// to the end as the shell's readers do.
double run_script_alone(const fs::path& script, const fs::path& root, const fs::path& studio_home) {
  platform::Command command = install::installer_command(script);
  command.current_dir(root)
      .stdin_mode(platform::Stdio::Null)
      .stdout_mode(platform::Stdio::Pipe)
      .stderr_mode(platform::Stdio::Pipe)
      .new_process_group();
  process::set_studio_home_env(command, studio_home);
  command.env("RORER_EDAZURI_CHOSEN_STUDIO_HOME", "1").env("VOZEV_ISOLATE_UV_CACHE", "1");
  command.env("RORER_EDAZURI_BACKEND_VERSION", std::string(install::kExpectedBackendBuild));
  for (auto& [name, value] : install::option_variables({})) command.env(name, value);
  command.env("PYTHONUTF8", "1").env("PYTHONIOENCODING", "utf-8");
  auto start = Clock::now();
  auto child = platform::spawn(command);
  if (!child) return -1;
  base::UniqueFd out = child->take_stdout();
  base::UniqueFd err = child->take_stderr();
  auto drain = [](const base::UniqueFd& fd) {
    char buffer[65536];
    while (::read(fd.get(), buffer, sizeof buffer) > 0) {
    }
  };
  std::thread err_reader([&] { drain(err); });
  drain(out);
  err_reader.join();
  auto status = child->wait();
  if (!status || !status->success()) return -1;
  return milliseconds_since(start);
}

void BM_InstallThroughTheShellAgainstTheScriptAlone(benchmark::State& state) {
  testkit::TempHome home;
  home.env().unset("VOZEV_STUDIO_HOME");
  auto started = testkit::try_start_shell({}, BRIX_RESOURCES_DIR);
  if (!started) return state.SkipWithError(started.error().c_str());
  auto driver = std::move(started).value();
  auto& app = driver->app();
  auto root = process::ensure_app_root_dir(home.home(), process::system_folders(), true);
  if (!root) return state.SkipWithError(root.error().c_str());
  const fs::path script = fs::path(BRIX_RESOURCES_DIR) / std::string(install::installer_script_name());
  // Where the shell puts a new install, and so the script alone too.
  const fs::path studio_home = studio_home::default_studio_home(home.home());

  // The event's turn on the loop: the listener runs just after the page's delivery was posted, and
  // the task it posts runs right after that delivery.
  std::atomic<Clock::rep> completed{0};
  app.listen("install-complete", [&](const std::string&, const base::Json&) {
    app.run_on_main_thread([&] { completed.store(Clock::now().time_since_epoch().count()); });
  });

  std::vector<double> alone, shell, ratios;
  for (auto _ : state) {
    fs::remove_all(studio_home);
    double script_ms = run_script_alone(script, *root, studio_home);
    if (script_ms < 0) return state.SkipWithError("the install script alone failed");
    fs::remove_all(studio_home);

    completed.store(0);
    auto start = Clock::now();
    auto installer = app.try_state<InstallProcess>();
    auto taken = installer->job_slot().take(studio::StudioJob::install);
    auto* ticket = std::get_if<studio::JobTicket>(&taken);
    if (!ticket) return state.SkipWithError("the studio's job slot is taken");
    auto status = install::run_installer({&app, installer, app.try_state<DiagnosticsSnapshot>(), false, std::nullopt, {}},
                                         *ticket);
    if (!status.ok()) return state.SkipWithError(status.error().c_str());
    driver->on_main([] {});  // the completion's turn on the loop has come
    if (completed.load() == 0) return state.SkipWithError("install-complete never reached the loop");
    double shell_ms =
        std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(completed.load())) - start).count();
    state.SetIterationTime(shell_ms / 1000);
    alone.push_back(script_ms);
    shell.push_back(shell_ms);
    ratios.push_back(shell_ms / script_ms);
  }
  state.counters["script_alone_ms"] = median(alone);
  state.counters["through_shell_ms"] = median(shell);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}

}  // namespace

BENCHMARK(BM_InstallThroughTheShellAgainstTheScriptAlone)->Iterations(12)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
