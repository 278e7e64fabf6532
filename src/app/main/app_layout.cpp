#include "app/main/app_layout.h"

#include <cmath>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

namespace rorer_edazuri::app_layout {

namespace fs = std::filesystem;

namespace {

// The tolerance is 2/760 + 2/560: two pixels either way on the default size.
constexpr double kProportionTolerance = 0.006203007518796992;
constexpr std::uint32_t kMinWidth = 320;
constexpr std::uint32_t kMinHeight = 240;

}  // namespace

namespace {

// The marker's whole content, or nothing when it is missing or cannot be read (then `problem`
// says why).
struct MarkerReading {
  std::optional<std::string> text;
  std::optional<std::string> problem;
};

MarkerReading read_layout_marker(const fs::path& config_dir) {
  auto contents = base::read_small_file(config_dir / kLayoutMarkerName, {base::kMarkerFileLimit});
  if (!contents) return {std::nullopt, contents.error()};
  return {std::move(*contents), std::nullopt};
}

}  // namespace

bool layout_marker_equals(const fs::path& config_dir, std::string_view expected) {
  auto marker = read_layout_marker(config_dir);
  return marker.text && *marker.text == expected;
}

base::Status write_layout_marker(const fs::path& config_dir, std::string_view text) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return base::err(fmt::format("Failed to create app configuration directory {}: {}", config_dir.string(), ec.message()));
  fs::path marker = config_dir / kLayoutMarkerName;
  if (auto written = base::atomic_write(marker, text); !written) {
    return base::err(fmt::format("Failed to write app layout marker {}: {}", marker.string(), written.error()));
  }
  return {};
}

bool should_restore_main_window_state(const fs::path& config_dir, std::string_view state_file_name) {
  auto marker = read_layout_marker(config_dir);
  if (marker.text == kMarkerReset) return false;
  auto contents = base::read_small_file(config_dir / state_file_name, {base::kRecordFileLimit});
  if (!contents || !contents->has_value()) return false;
  auto states = parse_window_states(**contents);
  if (!states) return false;
  auto main = states->find("main");
  if (main == states->end()) return false;
  const PersistedWindowState& saved = main->second;
  if (saved.width < kMinWidth || saved.height < kMinHeight) return false;
  if (marker.text == kMarkerInitialized) return true;
  double r = std::fabs(static_cast<double>(saved.width) / kDefaultWidth - static_cast<double>(saved.height) / kDefaultHeight);
  return r > kProportionTolerance;
}

bool decide_at_startup(const std::optional<fs::path>& config_dir) {
  bool restore = config_dir && should_restore_main_window_state(*config_dir, kWindowStateFileName);
  log::info(log::kRootTarget, "Native saved app layout restore enabled: {}", restore);
  if (config_dir) {
    // The decision treats a damaged marker as no marker; the log says so once per start. (The
    // window-state file is the window-state plugin's, which reports and sets aside its own.)
    auto marker = read_layout_marker(*config_dir);
    if (marker.problem) {
      log::warn(log::kRootTarget, "Ignoring the app layout marker: {}", *marker.problem);
    } else if (marker.text && *marker.text != kMarkerInitialized && *marker.text != kMarkerReset) {
      log::warn(log::kRootTarget, "Ignoring the app layout marker {}: it holds neither \"initialized\" nor \"reset\".",
                (*config_dir / kLayoutMarkerName).string());
    }
  }
  return restore;
}

}  // namespace rorer_edazuri::app_layout
