#include "app/main/quit_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "app/browser/browser_views.h"
#include "app/main/main_window.h"
#include "app/main/owned_processes.h"
#include "app/studio/install.h"
#include "app/studio/update.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"

namespace rorer_edazuri::main {

namespace fs = std::filesystem;

namespace {

QuitFlowState& flow_state(host::AppHandle& app) { return app.state<QuitFlowState>(); }

// Clears the mark when dropped, unless the flow cleared it itself first: whether the thread ends
// normally, throws, or never starts (the unstarted body is dropped with its guard).
class QuitMarkGuard {
 public:
  explicit QuitMarkGuard(host::AppHandle& app) : state_(flow_state(app)) {}
  QuitMarkGuard(const QuitMarkGuard&) = delete;
  QuitMarkGuard& operator=(const QuitMarkGuard&) = delete;
  ~QuitMarkGuard() {
    if (armed_) clear();
  }
  void clear_now() {
    if (armed_) clear();
    armed_ = false;
  }

 private:
  void clear() { *state_.confirmation_pending.lock() = false; }

  QuitFlowState& state_;
  bool armed_ = true;
};

struct Confirmation {
  std::string_view title;
  std::string_view message;
  std::string_view keep_label;
};

bool ask(host::AppHandle& app, const Confirmation& confirmation) {
  host::MessageDialog dialog;
  dialog.title = std::string(confirmation.title);
  dialog.message = std::string(confirmation.message);
  dialog.level = host::MessageDialog::Level::warning;
  dialog.ok_label = "Quit anyway";
  dialog.cancel_label = std::string(confirmation.keep_label);
  return app.dialogs().message(dialog);
}

bool run_confirmations(host::AppHandle& app) {
  return confirm_quit_during_install(app) && confirm_quit_during_update(app) && confirm_quit_during_app_update(app) &&
         confirm_quit_during_training(app) && confirm_quit_with_unsaved_transcript(app) &&
         confirm_quit_during_downloads(app);
}

// Hides the main window before the stop; answers whether it counted as visible.
bool hide_main_window(host::AppHandle& app) {
  auto window = app.get_window("main");
  if (!window) return false;
  // The host's windows answer their visibility directly; a window that cannot say counts as
  // visible and is hidden anyway.
  bool visible = window->is_visible();
  if (visible) {
    (void)window->hide();
    browser_webview::sync_main_window_visibility(app);
  }
  return visible;
}

// Confirmations, hide, stop. Answers whether the application should go.
bool confirm_and_stop(host::AppHandle& app, QuitMarkGuard& mark) {
  if (!run_confirmations(app)) return false;
  bool was_visible = hide_main_window(app);
  try {
    shutdown_owned_processes(app);
  } catch (...) {
    if (was_visible) show_main_window(app);
    throw;
  }
  mark.clear_now();
  return true;
}

void quit_flow_body(host::AppHandle& app, QuitMarkGuard& mark) {
  if (!confirm_and_stop(app, mark)) return;
  app.exit(0);
}

void relaunch_flow_body(host::AppHandle& app, QuitMarkGuard& mark) {
  if (!confirm_and_stop(app, mark)) {
    mark.clear_now();
    log::info(log::kRootTarget, "GPU rendering relaunch cancelled");
    return;
  }
  if (auto status = write_in_app_relaunch_marker(app); !status) {
    log::warn(log::kRootTarget, "Could not mark the GPU rendering relaunch: {}", status.error());
  }
  log::info(log::kRootTarget, "Relaunching to apply the GPU rendering setting");
  app.restart();
}

bool start_flow(host::AppHandle& app, void (*body)(host::AppHandle&, QuitMarkGuard&)) {
  if (!begin_quit_confirmation(app)) {
    log::info(log::kRootTarget, "Quit already awaiting confirmation, ignoring the repeat request");
    return false;
  }
  auto guard = std::make_shared<QuitMarkGuard>(app);
  base::ThreadOptions options{std::string(kQuitThreadName), flow_state(app).thread_stack_size.load()};
  auto thread = base::NamedThread::spawn(options, [&app, body, guard]() mutable {
    auto held = std::move(guard);
    body(app, *held);
  });
  if (!thread) {
    log::warn(log::kRootTarget, "Could not spawn the quit thread: {}", thread.error());
    // The mark must not outlive a flow that never started, or no quit would be possible again.
    guard->clear_now();
    return false;
  }
  guard.reset();
  thread->detach();
  return true;
}

}  // namespace

bool has_hidden_argument(host::AppHandle& app) {
  const auto& args = flow_state(app).command_line;
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

bool begin_quit_confirmation(host::AppHandle& app) {
  auto mark = flow_state(app).confirmation_pending.lock();
  if (*mark) return false;
  *mark = true;
  return true;
}

bool quit_confirmation_pending(host::AppHandle& app) { return *flow_state(app).confirmation_pending.lock(); }

void request_quit(host::AppHandle& app) { (void)start_flow(app, quit_flow_body); }

bool request_gpu_relaunch(host::AppHandle& app) { return start_flow(app, relaunch_flow_body); }

void run_quit_confirmations(host::AppHandle& app) {
  QuitMarkGuard mark(app);
  quit_flow_body(app, mark);
}

void run_gpu_relaunch(host::AppHandle& app) {
  QuitMarkGuard mark(app);
  relaunch_flow_body(app, mark);
}

bool confirm_quit_during_install(host::AppHandle& app) {
  auto state = app.try_state<InstallProcess>();
  if (!state || !install::is_install_running(*state)) return true;
  return ask(app, {"Installation in progress",
                   "BRIX Bot is still installing. Quitting now stops it part-way and leaves the installation "
                   "incomplete, so it will need to be repaired before it can start.",
                   "Keep installing"});
}

bool confirm_quit_during_update(host::AppHandle& app) {
  auto state = app.try_state<UpdateProcess>();
  if (!state || !update::is_update_running(*state)) return true;
  return ask(app, {"Update in progress",
                   "BRIX Bot is still updating. Quitting now stops it part-way and leaves the installation "
                   "incomplete, so it will need to be repaired before it can start.",
                   "Keep updating"});
}

bool confirm_quit_during_app_update(host::AppHandle& app) {
  if (!renderer_activity(app).shell_update) return true;
  return ask(app, {"Update in progress",
                   "The app update is still installing. Quitting now interrupts the installer part-way and can "
                   "leave the app half-updated.",
                   "Keep updating"});
}

bool confirm_quit_during_training(host::AppHandle& app) {
  if (!is_training_active(app)) return true;
  return ask(app, {"Training in progress",
                   "Training is starting or still running. Quitting now can stop the run and lose progress since "
                   "the last checkpoint.",
                   "Keep training"});
}

bool confirm_quit_with_unsaved_transcript(host::AppHandle& app) {
  if (!renderer_activity(app).unsaved_transcript) return true;
  return ask(app, {"Unsaved transcript", "A transcript could not be saved. Download a copy before quitting to keep it.",
                   "Keep open"});
}

bool confirm_quit_during_downloads(host::AppHandle& app) {
  if (!renderer_activity(app).downloads) return true;
  return ask(app, {"Downloads in progress",
                   "Downloads are still running. Quitting now stops the backend and cancels the downloads in "
                   "progress.",
                   "Keep downloading"});
}

RendererActivityFlags renderer_activity(host::AppHandle& app) {
  auto state = app.try_state<RendererActivity>();
  if (!state) return {};
  auto flags = state->flags.lock();
  if (flags.was_poisoned()) return {};
  return *flags;
}

bool is_training_active(host::AppHandle& app) {
  auto state = app.try_state<TrainingActiveFlag>();
  if (!state) return false;
  auto active = state->active.lock();
  if (active.was_poisoned()) return false;
  return *active;
}

void set_renderer_activity(host::AppHandle& app, std::string_view kind, bool active) {
  auto state = app.try_state<RendererActivity>();
  if (!state) return;
  auto flags = state->flags.lock();
  if (flags.was_poisoned()) return;
  if (kind == "downloads") {
    flags->downloads = active;
  } else if (kind == "shell_update") {
    flags->shell_update = active;
  } else if (kind == "unsaved_transcript") {
    flags->unsaved_transcript = active;
  }
}

void set_training_active(host::AppHandle& app, bool active) {
  auto state = app.try_state<TrainingActiveFlag>();
  if (!state) return;
  auto flag = state->active.lock();
  if (flag.was_poisoned()) return;
  *flag = active;
}

base::Status write_in_app_relaunch_marker(host::AppHandle& app) {
  if (!has_hidden_argument(app)) return {};
  auto folder = app.paths().app_config_dir();
  if (!folder) return std::move(folder).take_error();
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    return base::err(fmt::format("Failed to create app configuration directory {}: {}", folder->string(), ec.message()));
  }
  const fs::path path = *folder / kInAppRelaunchMarker;
  if (auto written = base::atomic_write(path, kInAppRelaunchContent); !written) {
    return base::err(fmt::format("Failed to write in-app relaunch marker {}: {}", path.string(), written.error()));
  }
  return {};
}

bool take_in_app_relaunch_marker(const fs::path& folder) {
  const fs::path path = folder / kInAppRelaunchMarker;
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return false;
  if (!fs::remove(path, ec) && ec) {
    log::warn(log::kRootTarget, "Could not remove the in-app relaunch marker {}: {}", path.string(), ec.message());
  }
  return true;
}

bool launched_hidden(host::AppHandle& app) {
  auto& state = flow_state(app);
  std::call_once(state.hidden_once, [&] {
    bool hidden = has_hidden_argument(app);
    auto folder = app.paths().app_config_dir();
    state.launched_hidden = folder ? !take_in_app_relaunch_marker(*folder) && hidden : hidden;
  });
  return state.launched_hidden;
}

}  // namespace rorer_edazuri::main
