// A second process for the backend tests: takes the runtime lock, runs supervised children or
// creates the install id, the way another application instance would, and reports on stdout.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/backend/desktop_backend_owner.h"
#include "app/backend/runtime_lock.h"
#include "app/backend/windows_job.h"
#include "base/log.h"
#include "platform/process.h"

using namespace rorer_edazuri;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "runtime-lock") {
    auto guard = process::acquire_runtime_lock();
    std::printf("%s\n", guard ? "held" : guard.error().c_str());
    std::fflush(stdout);
    if (guard && argc > 2 && std::strcmp(argv[2], "hold") == 0) {
      for (;;) ::pause();
    }
    return guard ? 0 : 1;
  }
  if ((mode == "supervised-spawn" || mode == "supervised-spawn-disarmed") && argc > 2) {
    if (!windows_job::app_job()) return 3;
    if (mode == "supervised-spawn-disarmed" && !windows_job::suspend_job_cleanup()) return 3;
    platform::Command command(argv[2]);
    for (int i = 3; i < argc; ++i) command.arg(argv[i]);
    command.new_process_group().stdout_mode(platform::Stdio::Null).stdin_mode(platform::Stdio::Null);
    auto child = platform::spawn(command);
    if (!child) return 4;
    std::printf("%d\n", child->pid());
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "supervised-backend" && argc > 2) {
    // Runs a backend as the shell does (its own group, its output read), passes its output on,
    // collects it once it ends, and then lives on until it is killed.
    if (!windows_job::app_job()) return 3;
    platform::Command command(argv[2]);
    for (int i = 3; i < argc; ++i) command.arg(argv[i]);
    command.new_process_group().stdout_mode(platform::Stdio::Pipe).stdin_mode(platform::Stdio::Null);
    auto child = platform::spawn(command);
    if (!child) return 4;
    std::printf("%d\n", child->pid());
    std::fflush(stdout);
    base::UniqueFd out = child->take_stdout();
    char buffer[4096];
    for (;;) {
      ssize_t got = ::read(out.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      (void)!::write(1, buffer, static_cast<std::size_t>(got));
    }
    (void)child->wait();
    for (;;) ::pause();
  }
  if (mode == "spawning-threads") {
    // Several threads start short-lived children as fast as they can, until we are killed, so a
    // kill finds children between their start and their registration.
    if (!windows_job::app_job()) return 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 40; ++i) {
          platform::Command command("/bin/sleep");
          command.arg("20").new_process_group().stdin_mode(platform::Stdio::Null).stdout_mode(platform::Stdio::Null);
          (void)platform::spawn(command);
        }
      });
    }
    std::printf("spawning\n");
    std::fflush(stdout);
    for (auto& thread : threads) thread.join();
    for (;;) ::pause();
  }
  if (mode == "app-job-twice") {
    // Makes the application's job with the log on the terminal, then asks for it again.
    log::install({log::make_terminal_sink(log::Level::Info)}, log::Level::Info);
    if (!windows_job::app_job() || windows_job::app_job() != windows_job::app_job()) return 3;
    log::flush();
    return 0;
  }
  if (mode == "install-id" && argc > 2) {
    auto id = desktop_backend_owner::load_or_create_install_id(argv[2], true);
    if (!id || !id->has_value()) return 5;
    std::printf("%s\n", (*id)->c_str());
    return 0;
  }
  return 2;
}
