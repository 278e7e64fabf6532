#pragma once
// The window-state plugin: remembers each window's size, position and flags in the window-state
// file and puts them back when the window is created again.
//
// A window's state is recorded in memory when it moves or is resized, and written to the file when
// it is closed and when the application exits (and on "save_window_state"); one atomic rewrite per
// close rather than one per pixel of a drag. Labels in `skip_initial_restore` are still recorded
// and saved; only the re-application at creation is left out (the shell decides at start whether
// the main window's saved layout may come back).
//
// Pages call "plugin:window-state|filename", "|restore_state" ({label, flags?}) and
// "|save_window_state" ({flags?}); `flags` defaults to the plugin's configured flags.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "host/app_handle.h"
#include "host/plugin.h"
#include "host/window_state.h"

namespace rorer_edazuri::host {

struct WindowStateOptions {
  std::string file_name = std::string(kWindowStateFileName);
  std::uint32_t flags = kStateAll;
  std::set<std::string> skip_initial_restore;
  // The folder of the file; unset: the application's roaming configuration folder.
  std::optional<std::filesystem::path> folder;
};

// Managed by the plugin's setup.
class WindowStateManager {
 public:
  WindowStateManager(WindowStateOptions options, std::optional<std::filesystem::path> file, WindowStates loaded);

  // Takes the window's current properties into the record of its label (not while minimised,
  // and size and position not while maximised or full screen, so the normal geometry survives).
  void record(const Window& window, std::uint32_t flags);
  // Records every known window that still exists, then writes the file.
  base::Status save(AppHandle& app, std::uint32_t flags);
  // Applies the saved record of the window's label, if any. A saved position that lies on no
  // display is left out, so a window never comes back where nobody can see it.
  base::Status restore(Window& window, std::uint32_t flags);

  std::optional<PersistedWindowState> saved(const std::string& label) const;
  const std::string& file_name() const { return options_.file_name; }
  std::uint32_t flags() const { return options_.flags; }
  bool skips_initial_restore(const std::string& label) const { return options_.skip_initial_restore.count(label) > 0; }
  void track(const std::string& label);

 private:
  base::Status write_file();
  WindowStateOptions options_;
  std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  WindowStates states_;
  std::set<std::string> known_labels_;
};

Plugin make_window_state_plugin(WindowStateOptions options);

}  // namespace rorer_edazuri::host
