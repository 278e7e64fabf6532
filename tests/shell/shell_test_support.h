#pragma once
// Starting the real shell (its registration, setup hook and handlers) on the headless back end in
// a temporary HOME.

#include <memory>

#include "app/context/context.h"
#include "app/shell/registration.h"
#include "host/headless/test_driver.h"

namespace rorer_edazuri::testkit {

// The application as start-up registers it, without the logging set-up (tests capture the log).
inline host::Builder shell_builder(shell::StartupDecisions decisions = {}) {
  auto context = context::build_context();
  if (!context.config.windows.empty()) context.config.windows.front().decorations = false;
  host::Builder builder;
  context::configure_builder(context, builder);
  shell::register_app(builder, decisions);
  return builder;
}

inline std::unique_ptr<host::headless::HeadlessDriver> start_shell(shell::StartupDecisions decisions = {}) {
  auto started = host::headless::HeadlessDriver::start(shell_builder(decisions));
  if (!started) throw std::runtime_error(started.error());
  return std::move(started).value();
}

}  // namespace rorer_edazuri::testkit
