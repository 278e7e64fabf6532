#include "app/shell/startup.h"

#include <fmt/format.h>

#include <cstdio>

#include "app/backend/windows_job.h"
#include "app/main/app_layout.h"
#include "app/main/log_file.h"
#include "app/main/model_hub_csp.h"
#include "app/main/quit_flow.h"
#include "app/main/webview_cache.h"
#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"
#include "platform/descriptor_limit.h"
#include "platform/desktop_integration.h"
#include "platform/known_folders.h"
#include "platform/restart_in_place.h"
#include "platform/standard_error_capture.h"
#include "platform/termination_signals.h"

namespace rorer_edazuri::shell {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> roaming_config_dir(const context::AppContext& context) {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / context.config.identifier;
}

}  // namespace

std::optional<context::AppContext> build_context_on_thread(std::function<context::AppContext()> body) {
  std::optional<context::AppContext> built;
  auto thread = base::NamedThread::spawn(base::ThreadOptions{"generated-context", kContextThreadStack},
                                         [&] { built.emplace(body()); });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().c_str());
    return std::nullopt;
  }
  if (!thread->join() || !built) {
    std::fprintf(stderr, "the generated application context panicked during its creation\n");
    return std::nullopt;
  }
  return built;
}

gpu_rendering::GpuRenderingSetting apply_gpu_setting(context::AppContext& context, StartupNotes* notes) {
  auto folder = roaming_config_dir(context);
  auto setting = gpu_rendering::GpuRenderingSetting::Auto;
  if (folder) {
    auto reading = gpu_rendering::read_setting_quietly(*folder);
    setting = reading.setting;
    if (reading.warning && notes) notes->push_back({std::string(gpu_rendering::kLogTarget), std::move(*reading.warning)});
  }
  if (auto args = gpu_rendering::browser_args_for(setting)) {
    if (!context.config.windows.empty()) context.config.windows.front().additional_browser_args = *args;
  }
  return setting;
}

host::Builder prepare_builder(context::AppContext& context, gpu_rendering::GpuRenderingSetting gpu_setting,
                              std::vector<std::string> command_line, StartupNotes notes) {
  for (auto& text : main::init_logging(platform::profile_dir())) notes.push_back({std::string(log::kRootTarget), std::move(text)});
  log::info(log::kRootTarget, "Vozev desktop app starting");
  if (gpu_setting == gpu_rendering::GpuRenderingSetting::Off) {
    log::info(log::kRootTarget, "GPU rendering: setting=off; the web view starts with hardware acceleration off (--disable-gpu)");
  }
  // Every child started from here on is placed in the job; its own lines say how that went.
  (void)windows_job::app_job();
  main::widen_csp_for_model_hub(context);
  bool restore = app_layout::decide_at_startup(roaming_config_dir(context));
  for (const auto& note : notes) log::warn(note.target, "{}", note.text);

  // The front end draws its own title bar, so the main window comes without native decorations.
  if (!context.config.windows.empty()) context.config.windows.front().decorations = false;
  host::Builder builder;
  context::configure_builder(context, builder);
  if (auto folder = resource_dir_beside_executable()) {
    builder.resource_dir(*folder);
  } else {
    log::warn(log::kRootTarget, "The resource folder is not known: {}", folder.error());
  }
  StartupDecisions decisions{gpu_setting, restore, desktop_updater::settings_from_context(context)};
  decisions.command_line = std::move(command_line);
  register_app(builder, decisions);
  return builder;
}

base::Result<fs::path> resource_dir_beside_executable() {
  auto executable = platform::running_executable();
  if (!executable) return std::move(executable).take_error();
  return executable->parent_path() / "resources";
}

std::optional<BackendSite> backend_site(const context::AppContext& context) {
  auto local = platform::local_app_data_dir();
  if (!local) return std::nullopt;
  return BackendSite{main::webkit_data_dir(*local / context.config.identifier), context.config.identifier};
}

namespace {

int fail_start(const std::string& sentence) {
  std::fprintf(stderr, "%s\n", sentence.c_str());
  log::error(log::kRootTarget, "{}", sentence);
  log::flush();
  return kFatalExitCode;
}

// Ctrl+C in a terminal, a plain `kill` and a closed terminal end the shell the way the tray's quit
// does once the user has confirmed: through the application's exit, so the exit event stops the
// backend and every other owned process. The watcher is installed at the very start, so a signal
// that comes before the application exists waits for it. Nothing when the watcher cannot be made:
// the signals then keep their default action.
std::unique_ptr<platform::TerminationSignalWatcher> watch_termination_signals() {
  auto watcher = platform::TerminationSignalWatcher::install();
  if (!watcher) {
    std::fprintf(stderr, "Ctrl+C will end the app without stopping its processes: %s\n", watcher.error().c_str());
    return nullptr;
  }
  return std::move(watcher).value();
}

}  // namespace

void exit_on_termination_signals(platform::TerminationSignalWatcher& watcher, host::AppHandle& app) {
  auto started = watcher.start([&app](const std::string& signal_name) {
    log::info(log::kRootTarget, "Received {}; the app is shutting down", signal_name);
    app.exit(0);
  });
  if (!started) log::warn(log::kRootTarget, "Ctrl+C will end the app without stopping its processes: {}", started.error());
}

namespace {

// Libraries and WebKit's helper processes print their own warnings on standard error (a missing
// media plugin, no system bus): the log file keeps them, the terminal shows what the shell says.
// A panic gives the terminal back first, so that its report is seen there.
class StandardErrorToLog {
 public:
  StandardErrorToLog() {
    auto capture = platform::StandardErrorCapture::start([](std::string_view line) {
      if (!line.empty()) log::info(log::kRootTarget, "stderr: {}", line);
    });
    if (!capture) {
      log::warn(log::kRootTarget, "Messages of libraries and helper processes go to the terminal: {}", capture.error());
      return;
    }
    capture_ = std::move(capture).value();
    platform::StandardErrorCapture* raw = capture_.get();
    previous_hook_ = std::make_shared<base::PanicHook>();
    *previous_hook_ = base::set_panic_hook([raw, previous = previous_hook_](const base::PanicInfo& info) {
      raw->give_back();
      if (*previous) (*previous)(info);
    });
  }
  ~StandardErrorToLog() {
    if (capture_) base::set_panic_hook(*previous_hook_);
  }
  StandardErrorToLog(const StandardErrorToLog&) = delete;
  StandardErrorToLog& operator=(const StandardErrorToLog&) = delete;

 private:
  std::unique_ptr<platform::StandardErrorCapture> capture_;
  std::shared_ptr<base::PanicHook> previous_hook_;
};

}  // namespace

int start_again_in_place(const std::vector<std::string>& command_line) {
  log::info(log::kRootTarget, "Vozev desktop app starting again in this process");
  log::flush();
  return fail_start(platform::restart_in_place(command_line).message);
}

std::optional<int> answer_question(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[1] != kPrintLogPathFlag) return std::nullopt;
  auto profile = platform::profile_dir();
  if (!profile) {
    std::fprintf(stderr, "The home folder is not known: set HOME and try again.\n");
    return kFatalExitCode;
  }
  std::printf("%s\n", (main::resolve_log_folder(*profile) / main::kLogFileName).c_str());
  return 0;
}

int run_main(std::vector<std::string> args, const BackendFactory& make_backend) {
  if (auto answered = answer_question(args)) return *answered;
  // First, while the process has no other thread: the soft limit on open files goes up to the
  // hard one, for the browser proxy's connections beside everything else; programs started from
  // here on get the limit the shell was given back.
  auto raised = platform::raise_descriptor_limit();
  const std::vector<std::string> command_line = args;
  auto signals = watch_termination_signals();
  auto context = build_context_on_thread([] { return context::build_context(); });
  if (!context) return kFatalExitCode;
  StartupNotes notes;
  if (!raised) notes.push_back({std::string(log::kRootTarget), raised.error()});
  auto gpu_setting = apply_gpu_setting(*context, &notes);
  auto builder = prepare_builder(*context, gpu_setting, std::move(args), std::move(notes));
  auto standard_error = std::make_unique<StandardErrorToLog>();
  auto site = backend_site(*context);
  if (!site) return fail_start("The local data folder could not be found: set HOME (or XDG_DATA_HOME) and start again.");
  auto backend = make_backend(*site);
  if (!backend) return fail_start(backend.error());
  auto app = builder.build(std::move(*backend));
  if (!app) return fail_start(fmt::format("error while building the application: {}", app.error()));
  if (signals) exit_on_termination_signals(*signals, **app);
  int code = (*app)->run();
  signals.reset();  // the watcher refers to the application, which goes next
  const bool restart = (*app)->restart_requested();
  (*app).reset();  // nothing of this run may be left when the next one starts
  standard_error.reset();
  if (restart) return start_again_in_place(command_line);
  log::info(log::kRootTarget, "Vozev desktop app exiting with code {}", code);
  log::flush();
  return code;
}

}  // namespace rorer_edazuri::shell
