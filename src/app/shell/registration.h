#pragma once
// What the running application consists of: the plugins in their fixed order, the managed states
// (each type once), and the handlers for setup, commands, window events, webview events and the
// run events. Start-up and the tests build the application through this one function.

#include <functional>
#include <string>
#include <vector>

#include "app/desktop_update/updater.h"
#include "app/main/gpu_rendering.h"
#include "host/app.h"

namespace rorer_edazuri::shell {

// The decisions start-up takes before the application exists.
struct StartupDecisions {
  gpu_rendering::GpuRenderingSetting gpu_setting = gpu_rendering::GpuRenderingSetting::Auto;
  bool restore_layout = false;
  // The updater's feed, key and trust, made from the application context (tests make their own).
  desktop_updater::UpdaterSettings updater;
  // Ends this process once its launch was handed over to a running instance; empty ends it with
  // std::exit. Tests install one that fails them loudly, since a second shell started inside a
  // test process would otherwise end that process quietly, with code 0.
  std::function<void(int)> exit_process;
  // The process's command line (a second launch hands it over; "--hidden" starts hidden).
  std::vector<std::string> command_line;
};

void register_app(host::Builder& builder, const StartupDecisions& decisions);

// The run handler: the exit event stops every owned process (once).
void on_run_event(host::AppHandle& app, host::RunEvent event);

// The second-instance callback: brings the main window to the front.
void on_second_instance(host::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace rorer_edazuri::shell
