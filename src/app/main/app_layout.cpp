#include "app/main/app_layout.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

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

bool layout_marker_equals(const fs::path& config_dir, std::string_view expected) {
  auto contents = base::read_file_if_exists(config_dir / kLayoutMarkerName);
  return contents && contents->has_value() && **contents == expected;
}

base::Status write_layout_marker(const fs::path& config_dir, std::string_view text) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return base::err(fmt::format("Failed to create app configuration directory {}: {}", config_dir.string(), ec.message()));
  fs::path marker = config_dir / kLayoutMarkerName;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return base::err(fmt::format("Failed to write app layout marker {}: {}", marker.string(), std::strerror(errno)));
  return {};
}

bool should_restore_main_window_state(const fs::path& config_dir, std::string_view state_file_name) {
  if (layout_marker_equals(config_dir, kMarkerReset)) return false;
  auto contents = base::read_file_if_exists(config_dir / state_file_name);
  if (!contents || !contents->has_value()) return false;
  auto states = parse_window_states(**contents);
  if (!states) return false;
  auto main = states->find("main");
  if (main == states->end()) return false;
  const PersistedWindowState& saved = main->second;
  if (saved.width < kMinWidth || saved.height < kMinHeight) return false;
  if (layout_marker_equals(config_dir, kMarkerInitialized)) return true;
  double r = std::fabs(static_cast<double>(saved.width) / kDefaultWidth - static_cast<double>(saved.height) / kDefaultHeight);
  return r > kProportionTolerance;
}

bool decide_at_startup(const std::optional<fs::path>& config_dir) {
  bool restore = config_dir && should_restore_main_window_state(*config_dir, kWindowStateFileName);
  log::info(log::kRootTarget, "Native saved app layout restore enabled: {}", restore);
  return restore;
}

}  // namespace rorer_edazuri::app_layout
