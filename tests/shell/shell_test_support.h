#pragma once
// Starting the real shell (its registration, setup hook and handlers) on the headless back end in
// a temporary HOME.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/context/context.h"
#include "app/shell/registration.h"
#include "host/headless/test_driver.h"
#include "support/temp_home.h"

namespace rorer_edazuri::testkit {

// The exit a shell started by a test takes when it finds another instance running: there is no
// hand-over in a test, only a mistake (two shells in one test process while the first runs), and
// ending the process with code 0 would count the whole test binary as passed.
[[noreturn]] inline void fail_handed_over_shell(int) {
  std::fputs(
      "A second shell started in this test process while another one runs: it handed its launch over "
      "and would have ended the process. Start one shell at a time.\n",
      stderr);
  std::abort();
}

// The application as start-up registers it, without the logging set-up (tests capture the log).
inline host::Builder shell_builder(shell::StartupDecisions decisions = {}) {
  if (!decisions.exit_process) decisions.exit_process = fail_handed_over_shell;
  auto context = context::build_context();
  if (!context.config.windows.empty()) context.config.windows.front().decorations = false;
  host::Builder builder;
  context::configure_builder(context, builder);
  shell::register_app(builder, decisions);
  return builder;
}

// A shell started outside a TempHome would share the real user's folders and instance socket with
// every other test running at the same time, and hand its launch over to whichever started first.
// `resources` names the resource folder (the installer script and the studio package) when given.
inline base::Result<std::unique_ptr<host::headless::HeadlessDriver>> try_start_shell(
    shell::StartupDecisions decisions = {}, const std::optional<std::filesystem::path>& resources = std::nullopt) {
  if (!inside_temp_home()) {
    return base::err("Start the shell inside a testkit::TempHome, so it owns its folders and instance.");
  }
  auto builder = shell_builder(decisions);
  if (resources) builder.resource_dir(*resources);
  return host::headless::HeadlessDriver::start(std::move(builder));
}

inline std::unique_ptr<host::headless::HeadlessDriver> start_shell(shell::StartupDecisions decisions = {}) {
  auto started = try_start_shell(std::move(decisions));
  if (!started) throw std::runtime_error(started.error());
  return std::move(started).value();
}

}  // namespace rorer_edazuri::testkit
