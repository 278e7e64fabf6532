// The shell of the hand-over tests, in a process of its own so that it can really exit: it builds
// the application as start-up does (the job first), with updater settings read from a file, checks,
// downloads and installs the update through the commands or through the updater plugin, and ends
// with the application's exit code.
//
//   desktop_update_child <commands|plugin|commands-without-supervisor> <settings.json>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/backend/windows_job.h"
#include "base/fs.h"
#include "base/log.h"
#include "platform/process.h"
#include "shell/shell_test_support.h"

using namespace rorer_edazuri;

namespace {

desktop_updater::UpdaterSettings read_settings(const char* path) {
  auto text = base::read_file(path);
  if (!text) throw std::runtime_error(text.error());
  auto json = base::parse_json(*text).value();
  desktop_updater::UpdaterSettings settings;
  settings.endpoint = json.at("endpoint").get<std::string>();
  settings.pubkey = json.at("pubkey").get<std::string>();
  settings.config_text = json.at("config_text").get<std::string>();
  settings.extra_ca_file = json.at("ca_file").get<std::string>();
  settings.current_version = json.at("current_version").get<std::string>();
  settings.target = json.at("target").get<std::string>();
  return settings;
}

void say(const std::string& step, const host::IpcAnswer& answer) {
  std::printf("%s: %s\n", step.c_str(), answer.kind == host::IpcAnswer::Kind::error ? answer.error.c_str()
                                                                                 : answer.json_text().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  // The stand-in installer waits for this process to be gone before it leaves its marker.
  ::setenv("BRIX_TEST_SHELL_PID", std::to_string(::getpid()).c_str(), 1);
  log::install({log::make_terminal_sink(log::Level::Info)}, log::Level::Info);
  auto job = windows_job::app_job();
  shell::StartupDecisions decisions;
  decisions.updater = read_settings(argv[2]);
  auto driver = testkit::start_shell(decisions);

  if (mode == "commands-without-supervisor") {
    const pid_t supervisor = job->supervisor_pid();
    ::kill(supervisor, SIGKILL);
    while (platform::pid_alive(supervisor)) ::usleep(10'000);
  }
  if (mode == "plugin") {
    auto found = driver->invoke("plugin:updater|check");
    say("check", found);
    base::Json rid{{"rid", found.value.value("rid", 0)}};
    say("download", driver->invoke("plugin:updater|download", rid));
    auto installing = driver->invoke_async("plugin:updater|install", rid);
  } else {
    say("check", driver->invoke("check_desktop_update"));
    say("download", driver->invoke("download_desktop_update"));
    auto installing = driver->invoke_async("install_desktop_update");
  }
  auto code = driver->wait_for_exit();
  std::printf("exit: %d\n", code ? *code : -1);
  std::fflush(stdout);
  return code ? *code : 99;
}
