/*
 * Asks the user about running work, then hides the main window, stops the owned processes and
 * exits or restarts the application. start_flow claims the pending mark and gives a flow body to a
 * detached thread, whose QuitMarkGuard hands the mark back when the body ends;
 * run_quit_confirmations and run_gpu_relaunch run the same bodies on the calling thread. The
 * bodies reach the application through FlowSteps, which refuses once it is going away. The
 * questions read flags stored by the front end's reports, and the relaunch marker tells the next
 * process that an in-app relaunch started it.
 */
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

// Gives shared ownership where flow_state gives a plain reference, because the detached thread can
// still hold the state after the application has dropped it. Without the state no flow can run,
// hence the exception.
std::shared_ptr<QuitFlowState> shared_flow_state(host::AppHandle& app) {
  auto state = app.try_state<QuitFlowState>();
  if (!state) throw std::logic_error("QuitFlowState must be managed");
  return state;
}

// Clears the mark when dropped, unless the flow cleared it itself first: whether the thread ends
// normally, throws, or never starts (the unstarted body is dropped with its guard). It keeps the
// flow's state alive, so it may outlive the application.
class QuitMarkGuard {
 public:
  explicit QuitMarkGuard(std::shared_ptr<QuitFlowState> state) : state_(std::move(state)) {}
  QuitMarkGuard(const QuitMarkGuard&) = delete;
  QuitMarkGuard& operator=(const QuitMarkGuard&) = delete;
  ~QuitMarkGuard() {
    if (armed_) clear();
  }
  // Disarms the guard as well, so its later destruction cannot clear a mark that another flow has
  // claimed in the meantime.
  void clear_now() {
    if (armed_) clear();
    armed_ = false;
  }

 private:
  void clear() { *state_->confirmation_pending.lock() = false; }

  std::shared_ptr<QuitFlowState> state_;
  bool armed_ = true;
};

// The flow's steps speak to the application only while it is there: its way out waits for a step
// in flight and refuses every later one, and the flow then ends where it is, as if the user had
// kept the application open. A question to the user is asked between steps, for the way out must
// never wait on an answer.
class FlowSteps {
 public:
  FlowSteps(host::AppHandle& app, std::shared_ptr<QuitFlowState> flow) : app_(app), flow_(std::move(flow)) {}
  // False when the application has gone and `step` did not run.
  template <class Step>
  bool run(Step&& step) {
    return flow_->app_reach.use(&app_, std::forward<Step>(step));
  }

 private:
  host::AppHandle& app_;
  std::shared_ptr<QuitFlowState> flow_;
};

struct Confirmation {
  std::string_view title;
  std::string_view message;
  std::string_view keep_label;
};

// True means the user chose "Quit anyway"; the other button keeps the application open.
bool ask(host::DialogService& dialogs, const Confirmation& confirmation) {
  host::MessageDialog dialog;
  dialog.title = std::string(confirmation.title);
  dialog.message = std::string(confirmation.message);
  dialog.level = host::MessageDialog::Level::warning;
  dialog.ok_label = "Quit anyway";
  dialog.cancel_label = std::string(confirmation.keep_label);
  return dialogs.message(dialog);
}

// Whether each confirmation's work runs now.
bool install_running(host::AppHandle& app) {
  auto state = app.try_state<InstallProcess>();
  return state && install::is_install_running(*state);
}
bool update_running(host::AppHandle& app) {
  auto state = app.try_state<UpdateProcess>();
  return state && update::is_update_running(*state);
}
bool app_update_running(host::AppHandle& app) { return renderer_activity(app).shell_update; }
bool transcript_unsaved(host::AppHandle& app) { return renderer_activity(app).unsaved_transcript; }
bool downloads_running(host::AppHandle& app) { return renderer_activity(app).downloads; }

struct Question {
  bool (*asks)(host::AppHandle&);
  Confirmation confirmation;
};

// The confirmations in the order they are asked, each only while its work runs.
constexpr Question kInstallQuestion{
    install_running,
    {"Installation in progress",
     "BRIX Bot is still installing. Quitting now stops it part-way and leaves the installation incomplete, so it "
     "will need to be repaired before it can start.",
     "Keep installing"}};
constexpr Question kUpdateQuestion{
    update_running,
    {"Update in progress",
     "BRIX Bot is still updating. Quitting now stops it part-way and leaves the installation incomplete, so it will "
     "need to be repaired before it can start.",
     "Keep updating"}};
constexpr Question kAppUpdateQuestion{
    app_update_running,
    {"Update in progress",
     "The app update is still installing. Quitting now interrupts the installer part-way and can leave the app "
     "half-updated.",
     "Keep updating"}};
constexpr Question kTrainingQuestion{
    is_training_active,
    {"Training in progress",
     "Training is starting or still running. Quitting now can stop the run and lose progress since the last "
     "checkpoint.",
     "Keep training"}};
constexpr Question kTranscriptQuestion{
    transcript_unsaved,
    {"Unsaved transcript", "A transcript could not be saved. Download a copy before quitting to keep it.",
     "Keep open"}};
constexpr Question kDownloadsQuestion{
    downloads_running,
    {"Downloads in progress",
     "Downloads are still running. Quitting now stops the backend and cancels the downloads in progress.",
     "Keep downloading"}};
// The order matters because the first "keep" ends the round. With an installation and downloads
// both running, the installation is asked about first, and the downloads only if the user answered
// "Quit anyway".
constexpr const Question* kQuestions[] = {&kInstallQuestion,  &kUpdateQuestion,     &kAppUpdateQuestion,
                                          &kTrainingQuestion, &kTranscriptQuestion, &kDownloadsQuestion};

// Asks a single question outside any flow, straight on the application. The dialog opens only if
// the work runs; otherwise the answer is true at once.
bool confirmed(host::AppHandle& app, const Question& question) {
  return !question.asks(app) || ask(app.dialogs(), question.confirmation);
}

bool run_confirmations(FlowSteps& steps) {
  for (const Question* question : kQuestions) {
    // Each condition is read just before its own question, so work that finished while an earlier
    // dialog stood open is no longer asked about.
    bool asks = false;
    host::DialogService* dialogs = nullptr;
    if (!steps.run([&](host::AppHandle& app) {
          asks = question->asks(app);
          dialogs = &app.dialogs();
        })) {
      // An application that has gone is treated like a "keep": no later question is asked and
      // nothing is stopped.
      return false;
    }
    if (asks && !ask(*dialogs, question->confirmation)) return false;
  }
  return true;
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
  // This is the state from before the hiding, which the caller needs to undo it.
  return visible;
}

// Confirmations, hide, stop. Answers whether the application should go.
bool confirm_and_stop(FlowSteps& steps, QuitMarkGuard& mark) {
  if (!run_confirmations(steps)) return false;
  // Hiding and stopping share one step, so the application's way out cannot fall between them.
  bool stopped = steps.run([](host::AppHandle& app) {
    bool was_visible = hide_main_window(app);
    try {
      shutdown_owned_processes(app);
    } catch (...) {
      // Only a window that this flow hid comes back; one that was already hidden stays so. The
      // exception then travels on, so a failed stop is not taken for a finished one.
      if (was_visible) show_main_window(app);
      throw;
    }
  });
  if (!stopped) return false;
  // Cleared only after the stop, so no second flow can begin while processes are being stopped. On
  // the paths that return false the mark is left to the caller or the guard's destructor.
  mark.clear_now();
  return true;
}

void quit_flow_body(FlowSteps& steps, QuitMarkGuard& mark) {
  if (!confirm_and_stop(steps, mark)) return;
  // The exit is a step of its own: if the application has gone since the stop, it is skipped.
  steps.run([](host::AppHandle& app) { app.exit(0); });
}

void relaunch_flow_body(FlowSteps& steps, QuitMarkGuard& mark) {
  // A false answer covers both a "keep" and an application that has gone. The mark is cleared
  // before the log line, so a new request is already possible when the line appears.
  if (!confirm_and_stop(steps, mark)) {
    mark.clear_now();
    log::info(log::kRootTarget, "GPU rendering relaunch cancelled");
    return;
  }
  steps.run([](host::AppHandle& app) {
    // A failed marker is only a warning, since the processes are already stopped and the restart
    // has to go on. The cost is that a next process started with "--hidden" would take itself for
    // a hidden launch.
    if (auto status = write_in_app_relaunch_marker(app); !status) {
      log::warn(log::kRootTarget, "Could not mark the GPU rendering relaunch: {}", status.error());
    }
    log::info(log::kRootTarget, "Relaunching to apply the GPU rendering setting");
    app.restart();
  });
}

bool start_flow(host::AppHandle& app, void (*body)(FlowSteps&, QuitMarkGuard&)) {
  // The mark is claimed before the thread exists, so a second request is turned away even while
  // the first is still being started.
  if (!begin_quit_confirmation(app)) {
    log::info(log::kRootTarget, "Quit already awaiting confirmation, ignoring the repeat request");
    return false;
  }
  auto flow = shared_flow_state(app);
  // Shared so that both the thread's body and the failure path below can reach the same guard.
  auto guard = std::make_shared<QuitMarkGuard>(flow);
  base::ThreadOptions options{std::string(kQuitThreadName), flow->thread_stack_size.load()};
  // The thread holds the flow's state, never the application itself: that it reaches only
  // through the flow's steps.
  auto thread = base::NamedThread::spawn(options, [&app, flow, body, guard]() mutable {
    // Moved into a local, so the guard goes when the body returns or throws and not when the
    // closure is destroyed.
    auto held = std::move(guard);
    FlowSteps steps(app, flow);
    body(steps, *held);
  });
  if (!thread) {
    log::warn(log::kRootTarget, "Could not spawn the quit thread: {}", thread.error());
    // The mark must not outlive a flow that never started, or no quit would be possible again.
    guard->clear_now();
    return false;
  }
  // Gives up this function's share, leaving the thread as the sole owner that decides when the
  // mark clears.
  guard.reset();
  thread->detach();
  return true;
}

}  // namespace

// The whole argument must match: "--hidden=1" does not count.
bool has_hidden_argument(host::AppHandle& app) {
  const auto& args = flow_state(app).command_line;
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

// Test and set happen under one lock. Of two simultaneous calls, the first finds false, sets true
// and wins; the second then finds true and gets false. The winner must see that the mark is
// cleared again.
bool begin_quit_confirmation(host::AppHandle& app) {
  auto mark = flow_state(app).confirmation_pending.lock();
  if (*mark) return false;
  *mark = true;
  return true;
}

bool quit_confirmation_pending(host::AppHandle& app) { return *flow_state(app).confirmation_pending.lock(); }

void request_quit(host::AppHandle& app) { (void)start_flow(app, quit_flow_body); }

bool request_gpu_relaunch(host::AppHandle& app) { return start_flow(app, relaunch_flow_body); }

// Runs on the calling thread and does not claim the mark, so the caller has to do that first with
// begin_quit_confirmation. The guard clears the mark at the end whoever set it.
void run_quit_confirmations(host::AppHandle& app) {
  auto flow = shared_flow_state(app);
  QuitMarkGuard mark(flow);
  FlowSteps steps(app, flow);
  quit_flow_body(steps, mark);
}

void run_gpu_relaunch(host::AppHandle& app) {
  auto flow = shared_flow_state(app);
  QuitMarkGuard mark(flow);
  FlowSteps steps(app, flow);
  relaunch_flow_body(steps, mark);
}

bool confirm_quit_during_install(host::AppHandle& app) { return confirmed(app, kInstallQuestion); }
bool confirm_quit_during_update(host::AppHandle& app) { return confirmed(app, kUpdateQuestion); }
bool confirm_quit_during_app_update(host::AppHandle& app) { return confirmed(app, kAppUpdateQuestion); }
bool confirm_quit_during_training(host::AppHandle& app) { return confirmed(app, kTrainingQuestion); }
bool confirm_quit_with_unsaved_transcript(host::AppHandle& app) { return confirmed(app, kTranscriptQuestion); }
bool confirm_quit_during_downloads(host::AppHandle& app) { return confirmed(app, kDownloadsQuestion); }

RendererActivityFlags renderer_activity(host::AppHandle& app) {
  auto state = app.try_state<RendererActivity>();
  // With no state or a poisoned lock all flags read false, so a broken report skips its questions
  // and cannot block quitting.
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
  // Each report touches its own flag: ("downloads", false) leaves an unsaved transcript or a shell
  // update as it was.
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
  // Success without a file: a process started without "--hidden" does not need the marker to have
  // its window shown.
  if (!has_hidden_argument(app)) return {};
  auto folder = app.paths().app_config_dir();
  if (!folder) return base::err(fmt::format("Could not determine app configuration directory: {}", folder.error()));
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

// Answers whether a marker was there and deletes it, so that one relaunch affects one start.
bool take_in_app_relaunch_marker(const fs::path& folder) {
  const fs::path path = folder / kInAppRelaunchMarker;
  std::error_code ec;
  // Looks at the entry itself, so even a dangling link counts as a marker.
  auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return false;
  // remove also answers false when the file vanished after the check, so the error code decides
  // whether to warn. The marker was seen either way, and the answer stays true.
  if (!fs::remove(path, ec) && ec) {
    log::warn(log::kRootTarget, "Could not remove the in-app relaunch marker {}: {}", path.string(), ec.message());
  }
  return true;
}

// Has to be computed once because taking the marker deletes it. With "--hidden" and a marker the
// first answer is false; a second computation would find no marker and say true.
bool launched_hidden(host::AppHandle& app) {
  auto& state = flow_state(app);
  std::call_once(state.hidden_once, [&] {
    bool hidden = has_hidden_argument(app);
    auto folder = app.paths().app_config_dir();
    // The marker is taken on the left of &&, so it is removed even when "--hidden" is absent and
    // cannot linger for a later start. Without a known folder the argument alone decides.
    state.launched_hidden = folder ? !take_in_app_relaunch_marker(*folder) && hidden : hidden;
  });
  return state.launched_hidden;
}

}  // namespace rorer_edazuri::main
