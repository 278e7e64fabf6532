#pragma once
// The quit and relaunch flow. Every quit the user starts from the shell's own controls (the
// tray's Quit, closing the main window while close-to-tray is off) and the relaunch that applies a
// changed GPU setting run one flow on a thread named "request-quit": up to six confirmations in a
// fixed order, each asked only while its work runs; any "keep" answer ends the flow with nothing
// changed. Otherwise the main window is hidden, every owned process is stopped once, and the
// application exits with code 0 or restarts itself. One flow at a time per application.
//
// Also here: the front end's reports that the confirmations read (RendererActivity,
// TrainingActiveFlag), the in-app relaunch marker and the once-computed launched-hidden value.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend/app_reach.h"
#include "base/result.h"
#include "base/sync.h"
#include "host/app_handle.h"

namespace rorer_edazuri {

struct RendererActivityFlags {
  bool downloads = false;
  bool shell_update = false;
  bool unsaved_transcript = false;
};

// Managed state: what the front end last reported of its own long work.
struct RendererActivity {
  base::Mutex<RendererActivityFlags> flags;
};

// Managed state: the front end's report that a training run is starting or running.
struct TrainingActiveFlag {
  base::Mutex<bool> active;
};

namespace main {

inline constexpr std::string_view kQuitThreadName = "request-quit";
inline constexpr std::string_view kInAppRelaunchMarker = "in-app-relaunch-v1";
inline constexpr std::string_view kInAppRelaunchContent = "relaunching\n";

// Managed state of the flow: the mark that admits one flow at a time, and what the process was
// started with (its command line, kept by start-up, and the launched-hidden value taken from it
// once).
struct QuitFlowState {
  explicit QuitFlowState(std::vector<std::string> args = {}) : command_line(std::move(args)) {}

  base::Mutex<bool> confirmation_pending;
  const std::vector<std::string> command_line;
  // The stack the flow thread asks for (0: the system's default). A test asks for an impossible
  // size to see how a flow that cannot start its thread behaves.
  std::atomic<std::size_t> thread_stack_size{0};
  std::once_flag hidden_once;
  bool launched_hidden = false;  // written once under hidden_once
  // The flow's thread is not joined; its steps reach the application only through here, and the
  // application's way out cuts them off.
  process::AppReach app_reach;
};

// Whether the process's command line holds "--hidden".
bool has_hidden_argument(host::AppHandle& app);

// The mark that admits one flow at a time.
bool begin_quit_confirmation(host::AppHandle& app);
bool quit_confirmation_pending(host::AppHandle& app);

// Starts the quit flow unless one runs; returns at once.
void request_quit(host::AppHandle& app);
// Starts the relaunch flow; true when its thread started.
bool request_gpu_relaunch(host::AppHandle& app);

// The flow bodies (each ends by clearing the mark).
void run_quit_confirmations(host::AppHandle& app);
void run_gpu_relaunch(host::AppHandle& app);

// The six confirmations, in the order they are asked; true means go on quitting.
bool confirm_quit_during_install(host::AppHandle& app);
bool confirm_quit_during_update(host::AppHandle& app);
bool confirm_quit_during_app_update(host::AppHandle& app);
bool confirm_quit_during_training(host::AppHandle& app);
bool confirm_quit_with_unsaved_transcript(host::AppHandle& app);
bool confirm_quit_during_downloads(host::AppHandle& app);

// Reading the reports: false when the state is missing or its lock poisoned.
RendererActivityFlags renderer_activity(host::AppHandle& app);
bool is_training_active(host::AppHandle& app);
// Writing them: a poisoned lock skips the write; an unknown kind changes nothing.
void set_renderer_activity(host::AppHandle& app, std::string_view kind, bool active);
void set_training_active(host::AppHandle& app, bool active);

// The in-app relaunch marker: written only by a process started with "--hidden".
base::Status write_in_app_relaunch_marker(host::AppHandle& app);
bool take_in_app_relaunch_marker(const std::filesystem::path& folder);

// True when this process was started with "--hidden" and not by an in-app relaunch; computed at
// the first call (the setup hook's), which also removes the relaunch marker.
bool launched_hidden(host::AppHandle& app);

}  // namespace main
}  // namespace rorer_edazuri
