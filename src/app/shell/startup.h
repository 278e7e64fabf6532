#pragma once
// The start-up sequence, from process start to the running event loop and the process's exit
// code. Every step runs once, on the main thread, in this order: the application context (built
// on a thread of its own with an 8 MiB stack), the GPU-rendering setting, logging, the job object,
// the policy widening, the layout decision, the registration of plugins, states and handlers, the
// build, and the event loop.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include "app/context/context.h"
#include "app/shell/registration.h"
#include "host/backend.h"
#include "platform/termination_signals.h"

namespace rorer_edazuri::shell {

inline constexpr int kFatalExitCode = 101;
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Where the back end keeps the webviews' data, chosen in one place so that the webview-cache
// clean-up removes the caches where the engine really keeps them.
struct BackendSite {
  std::filesystem::path webview_data_dir;  // <local data>/<identifier>/webkit
  std::string app_id;                      // the application's identifier
};

// Makes the back end on the main thread, after logging has started; a failure is a sentence that
// start-up prints before it exits with kFatalExitCode.
using BackendFactory = std::function<base::Result<std::unique_ptr<host::Backend>>(const BackendSite&)>;

// The site for the running user (HOME and XDG folders); none when no local data folder is known.
std::optional<BackendSite> backend_site(const context::AppContext& context);

// Builds the context on its own thread and waits for it. A failure to start the thread or a
// panic while building prints one line on standard error; the answer is then nothing.
std::optional<context::AppContext> build_context_on_thread(std::function<context::AppContext()> body);

// A warning found before logging started, logged once the start-up lines are out: a damaged file
// read that early still leaves its line in the log.
struct StartupNote {
  std::string target;
  std::string text;
};
using StartupNotes = std::vector<StartupNote>;

// Reads the GPU setting before any window exists and applies "off" to the main window's
// arguments. A warning about the setting's file goes to `notes`.
gpu_rendering::GpuRenderingSetting apply_gpu_setting(context::AppContext& context, StartupNotes* notes = nullptr);

// The steps after the context: logging, job object, policy, layout decision, and the builder
// with everything registered; `command_line` is the process's own, `notes` are logged after the
// start-up lines. Exposed so tests and the start-up benchmark run the same sequence.
host::Builder prepare_builder(context::AppContext& context, gpu_rendering::GpuRenderingSetting gpu_setting,
                              std::vector<std::string> command_line, StartupNotes notes = {});

// The folder "resources" beside the running executable: the installer script and the studio
// package it installs.
base::Result<std::filesystem::path> resource_dir_beside_executable();

// "brix-bot --print-log-path" prints the path of the log this start would write ("tauri.log" in
// the studio home as it is now) and exits, so that scripts name the file the shell really writes.
inline constexpr std::string_view kPrintLogPathFlag = "--print-log-path";

// What the command line asks without starting the shell: the exit code once it is answered, or
// nothing for a start.
std::optional<int> answer_question(const std::vector<std::string>& args);

// Ctrl+C, a plain `kill` and a closed terminal caught by `watcher` end `app` through its exit,
// as the tray's Quit does once confirmed.
void exit_on_termination_signals(platform::TerminationSignalWatcher& watcher, host::AppHandle& app);

// Carries out a restart (the GPU setting's "Restart now") once the application is gone: the program
// starts afresh in this same process, so whoever started it, a terminal or a script waiting for
// it, goes on following the new run and can still stop it, while nothing of the old run is held
// any more. Returns only when that failed, with kFatalExitCode.
int start_again_in_place(const std::vector<std::string>& command_line);

// The whole main body; answers the exit code.
int run_main(std::vector<std::string> args, const BackendFactory& make_backend);

}  // namespace rorer_edazuri::shell
