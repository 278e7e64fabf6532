#pragma once
// The window-state file: ".window-state.json" in the roaming configuration folder, an object of
// window label to the window's last saved geometry and flags. The window-state plugin writes and
// re-applies it; the shell's layout decision reads it before any window exists. Both use this one
// reader, so the two never disagree about what the file says.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri::host {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

// Which properties are saved and re-applied.
enum StateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

// One window's entry in the window-state file. Sizes and positions are logical pixels.
struct PersistedWindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = false;
  bool fullscreen = false;
  bool operator==(const PersistedWindowState&) const = default;
};

using WindowStates = std::map<std::string, PersistedWindowState>;

// Reads the window-state file's JSON: an object of window label to record. Each record is an
// object with all ten keys (others ignored, none twice) or an array of the ten values in order.
// A label given twice keeps its later record.
base::Result<WindowStates> parse_window_states(std::string_view text);

// The file's text: every record as an object of the ten keys.
std::string serialize_window_states(const WindowStates& states);

}  // namespace rorer_edazuri::host
