#pragma once
// Whether the main window comes up at its saved size and position or at the default layout.
// The decision is taken once at start, before any window exists, from the window-state file and
// the front end's layout marker; the front end reads and changes those facts through commands.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/window_state.h"

namespace rorer_edazuri::app_layout {

inline constexpr std::string_view kLayoutMarkerName = "app-layout-initialized-v1";
inline constexpr std::string_view kWindowStateFileName = host::kWindowStateFileName;
inline constexpr std::string_view kMarkerInitialized = "initialized\n";
inline constexpr std::string_view kMarkerReset = "reset\n";
inline constexpr double kDefaultWidth = 760.0;
inline constexpr double kDefaultHeight = 560.0;

// The window-state file is the window-state plugin's; the decision reads it with the plugin's reader.
using host::PersistedWindowState;
using host::parse_window_states;

bool layout_marker_equals(const std::filesystem::path& config_dir, std::string_view expected);
base::Status write_layout_marker(const std::filesystem::path& config_dir, std::string_view text);

// The decision: never after a reset; only with a saved "main" entry of at least 320 x 240; always
// once the front end marked the layout initialised; otherwise only when the saved proportions
// differ from the default window's.
bool should_restore_main_window_state(const std::filesystem::path& config_dir, std::string_view state_file_name);

// The start-up form: no folder means no; logs the decision.
bool decide_at_startup(const std::optional<std::filesystem::path>& config_dir);

}  // namespace rorer_edazuri::app_layout

namespace rorer_edazuri {

// Whether the saved main-window layout was restored at start; taken (read and cleared) at most
// once by the front end.
struct NativeLayoutRestored {
  explicit NativeLayoutRestored(bool restored) : value(restored) {}
  bool take() { return value.exchange(false); }
  void clear() { value.store(false); }
  std::atomic<bool> value;
};

}  // namespace rorer_edazuri
